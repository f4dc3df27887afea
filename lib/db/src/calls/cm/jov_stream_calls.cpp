// Public calls on jov streams: their names, places and legacy folder dbids,
// the listings of what a stream or a project holds, and the tests of whether
// a stream holds anything.
#include "calls/cm/jov.h"
#include "base/frame/frame.h"
#include "db/db_jov.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"

// Serves the public calls on streams: reading and writing their records and legacy folder dbids,
// paging through what a stream or project holds, and answering yes or no about a stream's
// children. Calls on one stream pass through db::call with the stream among the input dbids, and
// their body checks the arguments before the operation picked for the schema runs. Paged listings
// use DB_JOV_SCAN, recursive ones DB_JOV_WALK, and both continue from the caller's token. The
// yes-or-no tests are stamped out by a macro, as their bodies differ only in name.
int db_jov_stream_set_info(db_handle* h, tbs_dbid_t stream, const qib_jov_stream_info_t* info) {
    return db::call(h, db::update_call("db_jov_stream_set_info"), {stream}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_stream_set_info)(h, stream, info);
        return DB_OK;
    });
}

int db_jov_stream_get_info(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info) {
    return db::call(h, db::read_call("db_jov_stream_get_info"), {stream}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_stream_get_info)(h, stream, info);
        return DB_OK;
    });
}

// Callable without a handle. The null test makes freeing an absent record harmless, and the
// operation is then never run.
int db_jov_stream_free_info(qib_jov_stream_info_t* info) {
    return db::bare_free_call(nullptr, "db_jov_stream_free_info", [&](auto s) {
        if (info != nullptr) DB_JOV_BUILD(s, db__jov_stream_free_info)(info);
    });
}

int db_jov_stream_template_set_info(db_handle* h, tbs_dbid_t stream,
                                    const qib_jov_stream_info_t* info) {
    // Shares its info struct with the plain set but runs a separate operation. Unlike the project
    // template's set, it declares its object as an input dbid.
    return db::call(h, db::update_call("db_jov_stream_template_set_info"), {stream}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_stream_template_set_info)(h, stream, info);
        return DB_OK;
    });
}

int db_jov_stream_get_all_streams(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                  int* count) {
    // Covers all streams, so no input dbid is given; the cursor behind the token carries the
    // position from one batch to the next.
    return db::scan_call(h, db::read_call("db_jov_stream_get_all_streams"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             db::require_args(h, out);
                             DB_JOV_BUILD(s, db__jov_stream_get_all_streams)
                             (h, c, batch, out, count);
                         });
}

int db_jov_stream_get_child_streams(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count) {
    // The stream is given in both trailing places, where the activity and timeline listings below
    // give 0 as the second.
    return DB_JOV_SCAN("db_jov_stream_get_child_streams", db__jov_stream_get_child_streams, stream,
                       token, batch, out, count, stream, stream);
}

int db_jov_stream_get_child_activities(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                       int batch, tbs_dbid_t* out, int* count) {
    return DB_JOV_SCAN("db_jov_stream_get_child_activities", db__jov_stream_get_child_activities,
                       stream, token, batch, out, count, stream, 0);
}

int db_jov_stream_get_child_activities_with_modcount(db_handle* h, tbs_dbid_t stream,
                                                     std::uint32_t* token, int batch,
                                                     qib_jov_activity_modcount_t* out, int* count) {
    // The output array holds qib_jov_activity_modcount_t records, not bare dbids, so the caller
    // must size it in those records. Otherwise the scan has the same shape as the plain activity
    // listing.
    return DB_JOV_SCAN("db_jov_stream_get_child_activities_with_modcount",
                       db__jov_stream_get_child_activities_with_modcount, stream, token, batch, out,
                       count, stream, 0);
}

int db_jov_stream_get_child_timelines(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                      int batch, tbs_dbid_t* out, int* count) {
    // Passes 0 in the last place, like the activity listings.
    return DB_JOV_SCAN("db_jov_stream_get_child_timelines", db__jov_stream_get_child_timelines,
                       stream, token, batch, out, count, stream, 0);
}

int db_jov_project_get_child_streams(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                     int batch, tbs_dbid_t* out, int* count) {
    // Starts from a project and not a stream, so the project is what stands in every object
    // position of the macro.
    return DB_JOV_SCAN("db_jov_project_get_child_streams", db__jov_project_get_child_streams,
                       project, token, batch, out, count, project, project);
}

int db_jov_project_get_child_streams_rec(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                         int batch, tbs_dbid_t* out, int* count) {
    // Ends with DB_NO_SUCH_DBID, where the folder walks pass DB_OK. The two stream walks, from a
    // project and from a stream, agree on this and should be changed together.
    return DB_JOV_WALK("db_jov_project_get_child_streams_rec",
                       db__jov_project_get_child_streams_rec, project, token, batch, out, count,
                       project, project, DB_NO_SUCH_DBID);
}

int db_jov_stream_get_child_streams_rec(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count) {
    // Same walk as the one from a project, but started at a stream, which takes both trailing
    // places.
    return DB_JOV_WALK("db_jov_stream_get_child_streams_rec", db__jov_stream_get_child_streams_rec,
                       stream, token, batch, out, count, stream, stream, DB_NO_SUCH_DBID);
}

// The stream tests: read calls on the stream.
#define DB_JOV_STREAM_TEST_CALL(name)                                                              \
    int db_##name(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* answer) {                        \
        return db::call(h, db::read_call("db_" #name), {stream}, [&](auto s) {                     \
            db::require_args(h, answer);                                                           \
            DB_JOV_BUILD(s, db__##name)(h, stream, answer);                                        \
            return DB_OK;                                                                          \
        });                                                                                        \
    }
// The name is pasted behind db_ for the public function, behind db__ for the operation, and turned
// into the text the call is known by. This line thus defines db_jov_stream_has_child_activities
// over db__jov_stream_has_child_activities. An operation used here must accept the handle, the
// stream and a tbs_boolean_t pointer, in that order.
DB_JOV_STREAM_TEST_CALL(jov_stream_has_child_activities)
DB_JOV_STREAM_TEST_CALL(jov_stream_has_child_streams)
DB_JOV_STREAM_TEST_CALL(jov_stream_has_child_baselines)
DB_JOV_STREAM_TEST_CALL(jov_stream_has_child_objs)
#undef DB_JOV_STREAM_TEST_CALL

int db_jov_stream_get_project(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* project) {
    return db::call(h, db::read_call("db_jov_stream_get_project"), {stream}, [&](auto s) {
        // The check precedes the operation because the operation writes the project's dbid
        // straight through this pointer.
        db::require_args(h, project);
        DB_JOV_BUILD(s, db__jov_stream_get_project)(h, stream, project);
        return DB_OK;
    });
}

// The views are found by their association alone: the stream is never
// looked up, so a dbid that is no stream lists nothing.
int db_jov_stream_get_views(db_handle* h, tbs_dbid_t stream, std::uint32_t* token, int batch,
                            tbs_dbid_t* out, int* count) {
    return DB_JOV_SCAN("db_jov_stream_get_views", db__jov_stream_get_views, stream, token, batch,
                       out, count, stream, stream);
}

int db_jov_stream_set_legacy_info(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity_folder,
                                  tbs_dbid_t stream_folder, tbs_dbid_t timeline_folder) {
    // All four dbids are declared as inputs, the three folders as well as the stream, although the
    // call names only the stream as the thing being updated.
    return db::call(h, db::update_call("db_jov_stream_set_legacy_info"),
                    {stream, activity_folder, stream_folder, timeline_folder}, [&](auto s) {
                        DB_JOV_BUILD(s, db__jov_stream_set_legacy_info)
                        (h, stream, activity_folder, stream_folder, timeline_folder);
                        return DB_OK;
                    });
}

// The folders come back in a different order from the one the set takes: timeline, activity,
// stream here, against activity, stream, timeline there. Since they share one type, the compiler
// will not catch a mix-up. After a set with folders 11, 12 and 13, the matching outputs in this
// signature are 13, 11 and 12.
int db_jov_stream_get_legacy_info(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* timeline_folder,
                                  tbs_dbid_t* activity_folder, tbs_dbid_t* stream_folder) {
    return db::call(h, db::read_call("db_jov_stream_get_legacy_info"), {stream}, [&](auto s) {
        // The three outputs are checked together, before the operation can write to one of them.
        db::require_args(h, timeline_folder, activity_folder, stream_folder);
        DB_JOV_BUILD(s, db__jov_stream_get_legacy_info)
        (h, stream, timeline_folder, activity_folder, stream_folder);
        return DB_OK;
    });
}
