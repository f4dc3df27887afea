// Jov baselines (metatype 41): a baseline's record (record 17) keeps two
// texts and a change-set list, and hangs under a timeline (set 5) or a
// component (set 4).  Schema 80 keeps checkpoints (metatype 33) in baseline
// records too (cm/checkpoint/checkpoint.h).
//
// Info (qib_jov_baseline_info_t): dbid the owner, mtype its kind (40
// timeline, 35 component; read only), text1 and text2.  Set info attaches
// the baseline to the owner it names unless it has an owner in that set
// already; get info answers the timeline first.  A baseline under no owner
// cannot be read (not connected).
//
// The change-set list holds qib_jov_baseline_cset_list_t entries, 8 bytes
// {dbid, word}, back to back in host order.
//
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// the two free operations, which work in both.
#pragma once

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_baseline_create_obj_80(db_handle* h, tbs_dbid_t baseline);
void db__jov_baseline_create_obj_54(db_handle* h, tbs_dbid_t baseline);
void db__jov_baseline_set_info_80(db_handle* h, tbs_dbid_t baseline,
                                  const qib_jov_baseline_info_t* info);
void db__jov_baseline_set_info_54(db_handle* h, tbs_dbid_t baseline,
                                  const qib_jov_baseline_info_t* info);
// The texts are new strings, released by free info.
void db__jov_baseline_get_info_80(db_handle* h, tbs_dbid_t baseline, qib_jov_baseline_info_t* info);
void db__jov_baseline_get_info_54(db_handle* h, tbs_dbid_t baseline, qib_jov_baseline_info_t* info);
void db__jov_baseline_free_info_80(qib_jov_baseline_info_t* info);
void db__jov_baseline_free_info_54(qib_jov_baseline_info_t* info);
void db__jov_baseline_set_changeset_80(db_handle* h, tbs_dbid_t baseline, int n,
                                       const qib_jov_baseline_cset_list_t* entries);
void db__jov_baseline_set_changeset_54(db_handle* h, tbs_dbid_t baseline, int n,
                                       const qib_jov_baseline_cset_list_t* entries);
// A new copy of the list, freed with db__jov_baseline_free_changeset.
void db__jov_baseline_get_changeset_80(db_handle* h, tbs_dbid_t baseline, int* n,
                                       qib_jov_baseline_cset_list_t** entries);
void db__jov_baseline_get_changeset_54(db_handle* h, tbs_dbid_t baseline, int* n,
                                       qib_jov_baseline_cset_list_t** entries);
void db__jov_baseline_free_changeset_80(qib_jov_baseline_cset_list_t* entries);
void db__jov_baseline_free_changeset_54(qib_jov_baseline_cset_list_t* entries);
// Deletes the record, its three strings and the baseline's process
// variables.  No mastership check: the object layer's delete of a stored
// 41 runs db__checkpoint_delete_obj, which checks first.
void db__jov_baseline_delete_obj_80(db_handle* h, tbs_dbid_t baseline);
void db__jov_baseline_delete_obj_54(db_handle* h, tbs_dbid_t baseline);
// Every baseline record by ascending dbid (the metatype is not looked at).
void db__jov_baseline_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
void db__jov_baseline_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
