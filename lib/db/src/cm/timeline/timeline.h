// Jov timelines (metatype 40): a stream's timeline (a member of the
// stream's set 8) carrying a baseline list of timed entries, each referring
// to a hyperlink arrow (kinds 1 and 2) or an object (kind 3).  The entries
// are qib_timeline_t, 12 bytes {time in seconds, kind, dbid}, stored back to
// back in host order; the record code never looks at the kinds.
//
// Info (qib_jov_timeline_info_t): dbid the owning stream.  The first set
// info that names a stream connects the timeline; later ones change
// nothing.
//
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// freeing a list, which works in both.
#pragma once

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_timeline_create_obj_80(db_handle* h, tbs_dbid_t timeline);
void db__jov_timeline_create_obj_54(db_handle* h, tbs_dbid_t timeline);
// Deletes the record, its list and the timeline's process variables.
void db__jov_timeline_delete_obj_80(db_handle* h, tbs_dbid_t timeline);
void db__jov_timeline_delete_obj_54(db_handle* h, tbs_dbid_t timeline);
// Every timeline by ascending dbid (a first call for another metatype than
// 40 is refused).
void db__jov_timeline_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
void db__jov_timeline_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
void db__jov_timeline_set_info_80(db_handle* h, tbs_dbid_t timeline,
                                  const qib_jov_timeline_info_t* info);
void db__jov_timeline_set_info_54(db_handle* h, tbs_dbid_t timeline,
                                  const qib_jov_timeline_info_t* info);
// A timeline under no stream fails (not connected).
void db__jov_timeline_get_info_80(db_handle* h, tbs_dbid_t timeline, qib_jov_timeline_info_t* info);
void db__jov_timeline_get_info_54(db_handle* h, tbs_dbid_t timeline, qib_jov_timeline_info_t* info);
void db__jov_timeline_set_baseline_80(db_handle* h, tbs_dbid_t timeline, int n,
                                      const qib_timeline_t* entries);
void db__jov_timeline_set_baseline_54(db_handle* h, tbs_dbid_t timeline, int n,
                                      const qib_timeline_t* entries);
// A new copy of the list, freed with db__jov_timeline_free_baseline.
void db__jov_timeline_get_baseline_80(db_handle* h, tbs_dbid_t timeline, int* n,
                                      qib_timeline_t** entries);
void db__jov_timeline_get_baseline_54(db_handle* h, tbs_dbid_t timeline, int* n,
                                      qib_timeline_t** entries);
void db__jov_timeline_free_baseline_80(qib_timeline_t* entries);
void db__jov_timeline_free_baseline_54(qib_timeline_t* entries);
