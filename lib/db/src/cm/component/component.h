// Jov components (metatype 35): a component's record (record 18) owns its
// baselines (set 4) and keeps a baseline list of timed references to
// baselines, qib_baseline_t entries of 8 bytes {time in seconds, baseline
// dbid} stored back to back in host order.
//
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// freeing a list, which works in both.
#pragma once

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_component_create_obj_80(db_handle* h, tbs_dbid_t component);
void db__jov_component_create_obj_54(db_handle* h, tbs_dbid_t component);
// Deletes the record, its list and the component's process variables.
void db__jov_component_delete_obj_80(db_handle* h, tbs_dbid_t component);
void db__jov_component_delete_obj_54(db_handle* h, tbs_dbid_t component);
// Every component by ascending dbid (a first call for another metatype
// than 35 is refused).
void db__jov_component_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                    tbs_dbid_t* out, int* count);
void db__jov_component_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                    tbs_dbid_t* out, int* count);
void db__jov_component_set_baseline_80(db_handle* h, tbs_dbid_t component, int n,
                                       const qib_baseline_t* entries);
void db__jov_component_set_baseline_54(db_handle* h, tbs_dbid_t component, int n,
                                       const qib_baseline_t* entries);
// A new copy of the list, freed with db__jov_component_free_baseline.
void db__jov_component_get_baseline_80(db_handle* h, tbs_dbid_t component, int* n,
                                       qib_baseline_t** entries);
void db__jov_component_get_baseline_54(db_handle* h, tbs_dbid_t component, int* n,
                                       qib_baseline_t** entries);
void db__jov_component_free_baseline_80(qib_baseline_t* entries);
void db__jov_component_free_baseline_54(qib_baseline_t* entries);
