// Jov streams (metatype 39).  A stream's record (record 20) keeps its text
// and the dbids of its three internal folders (its legacy info), and owns
// its child streams (set 7), jov activities (set 6) and timelines (set 8).
// A stream hangs under a parent stream (set 7) or under a project, as one of
// its streams (set 9) or as a stream template (set 10).
//
// Info (qib_jov_stream_info_t): name the stream's text (on get info a new
// string, null when it has none, released by free info), dbid the parent stream or project, mtype
// 39 for a stream parent and 37 for a project, flag 1 for a stream template
// (mtype and flag are filled by get info only).  Set info only ever adds a
// connection: a stream keeps the owner it has in the target set.  Naming the
// stream itself or one of its descendants as parent would make the tree a
// cycle: refused (DB_REFUSED), nothing written.
//
// Listings answer 0, or 8 when the entry they were to resume after is gone.
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// free info, which works in both.
#pragma once

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_stream_create_obj_80(db_handle* h, tbs_dbid_t stream);
void db__jov_stream_create_obj_54(db_handle* h, tbs_dbid_t stream);
void db__jov_stream_set_info_80(db_handle* h, tbs_dbid_t stream, const qib_jov_stream_info_t* info);
void db__jov_stream_set_info_54(db_handle* h, tbs_dbid_t stream, const qib_jov_stream_info_t* info);
// Stores the text and hangs the stream under the project (info dbid) as a
// stream template, unless it is one.
void db__jov_stream_template_set_info_80(db_handle* h, tbs_dbid_t stream,
                                         const qib_jov_stream_info_t* info);
void db__jov_stream_template_set_info_54(db_handle* h, tbs_dbid_t stream,
                                         const qib_jov_stream_info_t* info);
void db__jov_stream_get_info_80(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info);
void db__jov_stream_get_info_54(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info);
// As get info, but a stream that stands in none of the three places (a
// stream of an older dump that had no parent, or the child of a deleted
// stream) reads parent 0, mtype 0 and flag 0 instead of failing: the dump
// and the activities over the jov kinds read it so, and set info with parent 0 loads it
// back where it was, nowhere.
void db__jov_stream_get_info_or_unplaced_80(db_handle* h, tbs_dbid_t stream,
                                            qib_jov_stream_info_t* info);
void db__jov_stream_free_info_80(qib_jov_stream_info_t* info);
void db__jov_stream_free_info_54(qib_jov_stream_info_t* info);
// Deletes the record, its text and the stream's process variables; its
// children stay, without an owner in sets 6, 7 and 8.
void db__jov_stream_delete_obj_80(db_handle* h, tbs_dbid_t stream);
void db__jov_stream_delete_obj_54(db_handle* h, tbs_dbid_t stream);

// Every stream that is not a template, by ascending dbid.
void db__jov_stream_get_all_streams_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count);
void db__jov_stream_get_all_streams_54(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count);
void db__jov_stream_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count);
void db__jov_stream_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count);

#define DB_JOV_STREAM_LISTING(name, entry)                                                         \
    int name##_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor, int batch, entry* out,      \
                  int* count);                                                                     \
    int name##_54(db_handle* h, tbs_dbid_t stream, db_cursor** cursor, int batch, entry* out,      \
                  int* count);
// The members of set 7, 8 or 6.
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_streams, tbs_dbid_t)
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_timelines, tbs_dbid_t)
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_activities, tbs_dbid_t)
// The members of set 6 with each activity's change-set count.
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_activities_with_modcount,
                      qib_jov_activity_modcount_t)
// The activities of every stream below and then the stream's own.
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_activities_rec, tbs_dbid_t)
// Every stream below, each after its descendants (post-order).
DB_JOV_STREAM_LISTING(db__jov_stream_get_child_streams_rec, tbs_dbid_t)
// The views associated with the stream, by ascending view dbid.
DB_JOV_STREAM_LISTING(db__jov_stream_get_views, tbs_dbid_t)
#undef DB_JOV_STREAM_LISTING

#define DB_JOV_STREAM_TEST(name)                                                                   \
    void name##_80(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out);                           \
    void name##_54(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out);
DB_JOV_STREAM_TEST(db__jov_stream_has_child_activities)
DB_JOV_STREAM_TEST(db__jov_stream_has_child_streams)
// 1 when a timeline of the stream holds an entry of kind 3 (an object).
DB_JOV_STREAM_TEST(db__jov_stream_has_child_baselines)
// 1 when one of the three tests above answers 1.
DB_JOV_STREAM_TEST(db__jov_stream_has_child_objs)
#undef DB_JOV_STREAM_TEST

// The project the stream belongs to: the owner of a template, else the
// project of the first stream on the way up that is one of a project's.
void db__jov_stream_get_project_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* project);
void db__jov_stream_get_project_54(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* project);

// The three internal folders.  Note the orders: written (activity, stream,
// timeline), read back (timeline, activity, stream).
void db__jov_stream_set_legacy_info_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity_folder,
                                       tbs_dbid_t stream_folder, tbs_dbid_t timeline_folder);
void db__jov_stream_set_legacy_info_54(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity_folder,
                                       tbs_dbid_t stream_folder, tbs_dbid_t timeline_folder);
void db__jov_stream_get_legacy_info_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* timeline_folder,
                                       tbs_dbid_t* activity_folder, tbs_dbid_t* stream_folder);
void db__jov_stream_get_legacy_info_54(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* timeline_folder,
                                       tbs_dbid_t* activity_folder, tbs_dbid_t* stream_folder);
