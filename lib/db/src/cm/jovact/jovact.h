// Jov activities (metatype 38): the change-management activities of schema
// 80.  An activity's record (record 16) keeps its name, its change-set
// count, its change set and its state, and is a member of its stream's set
// 6.  The change set is a list of qib_cset_ent_t entries, 12 bytes {time in
// seconds, kind, dbid} stored back to back in host order.
//
// Info (qib_jov_activity_info_t): name (null for none), dbid1 the stream,
// value the change-set count, dbid2 the state.  On writing, a null or zero
// field leaves the stored value as it is; a nonzero stream moves the
// activity to that stream.
//
// The change-set count never goes down: a count below the stored one (also
// the wrap of an increment from 0xffffffff to 0) is refused as caller input
// (message 87, result 1) and the stored count kept.
//
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// the two free operations, which work in both.
#pragma once

#include <cstdint>

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_activity_create_obj_80(db_handle* h, tbs_dbid_t activity);
void db__jov_activity_create_obj_54(db_handle* h, tbs_dbid_t activity);
// Deletes the record, its name and change-set strings and the activity's
// process variables.
void db__jov_activity_delete_obj_80(db_handle* h, tbs_dbid_t activity);
void db__jov_activity_delete_obj_54(db_handle* h, tbs_dbid_t activity);
// An activity under no stream fails (not connected).  The name is a new
// string, released by free info.
void db__jov_activity_get_info_80(db_handle* h, tbs_dbid_t activity, qib_jov_activity_info_t* info);
void db__jov_activity_get_info_54(db_handle* h, tbs_dbid_t activity, qib_jov_activity_info_t* info);
void db__jov_activity_free_info_80(qib_jov_activity_info_t* info);
void db__jov_activity_free_info_54(qib_jov_activity_info_t* info);
void db__jov_activity_set_info_80(db_handle* h, tbs_dbid_t activity,
                                  const qib_jov_activity_info_t* info);
void db__jov_activity_set_info_54(db_handle* h, tbs_dbid_t activity,
                                  const qib_jov_activity_info_t* info);
// write 0: *count becomes the stored count; write 1: stores *count.
void db__jov_activity_access_cset_count_80(db_handle* h, tbs_dbid_t activity, int write,
                                           std::uint32_t* count);
void db__jov_activity_access_cset_count_54(db_handle* h, tbs_dbid_t activity, int write,
                                           std::uint32_t* count);
void db__jov_activity_set_changeset_80(db_handle* h, tbs_dbid_t activity,
                                       const qib_cset_ent_t* entries, int n);
void db__jov_activity_set_changeset_54(db_handle* h, tbs_dbid_t activity,
                                       const qib_cset_ent_t* entries, int n);
// A new copy of the change set, freed with db__jov_activity_free_changeset.
void db__jov_activity_get_changeset_80(db_handle* h, tbs_dbid_t activity, int* n,
                                       qib_cset_ent_t** entries);
void db__jov_activity_get_changeset_54(db_handle* h, tbs_dbid_t activity, int* n,
                                       qib_cset_ent_t** entries);
void db__jov_activity_free_changeset_80(qib_cset_ent_t* entries);
void db__jov_activity_free_changeset_54(qib_cset_ent_t* entries);
void db__jov_activity_has_changeset_80(db_handle* h, tbs_dbid_t activity, tbs_boolean_t* out);
void db__jov_activity_has_changeset_54(db_handle* h, tbs_dbid_t activity, tbs_boolean_t* out);
// *out 1 when the activity's stream is the stream.
void db__jov_activity_is_parent_stream_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity,
                                          tbs_boolean_t* out);
void db__jov_activity_is_parent_stream_54(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity,
                                          tbs_boolean_t* out);
// The first view associated with the activity, 0 when none is.
void db__jov_activity_get_view_80(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* view);
void db__jov_activity_get_view_54(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* view);
// Every jov activity by ascending dbid.
void db__jov_activity_get_all_activities_80(db_handle* h, db_cursor** cursor, int batch,
                                            tbs_dbid_t* out, int* count);
void db__jov_activity_get_all_activities_54(db_handle* h, db_cursor** cursor, int batch,
                                            tbs_dbid_t* out, int* count);
void db__jov_activity_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
void db__jov_activity_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count);
