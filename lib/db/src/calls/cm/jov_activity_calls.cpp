// Public calls on jov activities: their records, change-set counts and
// change sets, and the listings and questions about them.
#include "calls/cm/jov.h"
#include "calls/common/list.h"
#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "db/db_jov.h"
#include "cm/jovact/jovact.h"
#include "cm/stream/stream.h"

// Wraps the record operations on activities as public calls that answer with a result code. A call
// gives db::call a spec marking it as a read or an update, the list of input dbids, and a generic
// body that runs with a schema tag; DB_JOV_BUILD uses that tag to pick the operation. Arguments
// are checked inside the body, ahead of the operation, and a body that reaches its end answers
// DB_OK. Listings go through a scan instead, whose place is kept under the caller's token, and the
// free calls take no handle and use bare_free_call.
int db_jov_activity_get_info(db_handle* h, tbs_dbid_t activity, qib_jov_activity_info_t* info) {
    return db::call(h, db::read_call("db_jov_activity_get_info"), {activity}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_activity_get_info)(h, activity, info);
        return DB_OK;
    });
}

// With no handle in the signature, the free runs with a null one. A null info is let through as
// nothing to free, so a caller may clean up without testing first.
int db_jov_activity_free_info(qib_jov_activity_info_t* info) {
    return db::bare_free_call(nullptr, "db_jov_activity_free_info", [&](auto s) {
        if (info != nullptr) DB_JOV_BUILD(s, db__jov_activity_free_info)(info);
    });
}

int db_jov_activity_set_info(db_handle* h, tbs_dbid_t activity,
                             const qib_jov_activity_info_t* info) {
    return db::call(h, db::update_call("db_jov_activity_set_info"), {activity}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_activity_set_info)(h, activity, info);
        return DB_OK;
    });
}

int db_jov_activity_cset_set_count(db_handle* h, tbs_dbid_t activity, std::uint32_t count) {
    return db::call(h, db::update_call("db_jov_activity_cset_set_count"), {activity}, [&](auto s) {
        // The same access operation both reads and writes the count: 1 as its third argument
        // stores the value, 0 fetches it. That is why the count goes in by address even for a
        // write.
        DB_JOV_BUILD(s, db__jov_activity_access_cset_count)(h, activity, 1, &count);
        return DB_OK;
    });
}

int db_jov_activity_increment_cset_count(db_handle* h, tbs_dbid_t activity, std::uint32_t* count) {
    // The read and the write share one update call. With a stored count of 4, the first access
    // sets n to 4, the increment makes it 5, and the second access stores 5 before the caller sees
    // it.
    return db::call(h, db::update_call("db_jov_activity_increment_cset_count"), {activity},
                    [&](auto s) {
                        db::require_args(h, count);
                        const auto access = DB_JOV_BUILD(s, db__jov_activity_access_cset_count);
                        std::uint32_t n = 0;
                        access(h, activity, 0, &n);
                        // The wrap to 0 is refused by the write as a count going down.
                        ++n;
                        // The caller's count is assigned only after this write has returned, so a
                        // refused write leaves it as it was.
                        access(h, activity, 1, &n);
                        *count = n;
                        return DB_OK;
                    });
}

int db_jov_activity_set_changeset(db_handle* h, tbs_dbid_t activity, std::uint32_t n,
                                  const qib_jov_activity_cset_t* entries) {
    return db::call(h, db::update_call("db_jov_activity_set_changeset"), {activity}, [&](auto s) {
        // The entries go before their count here, the reverse of the baseline list calls.
        // entry_count refuses a count above the largest int and a nonzero count with null entries;
        // n = 0 with null entries passes as 0.
        DB_JOV_BUILD(s, db__jov_activity_set_changeset)
        (h, activity, entries, db::entry_count(h, n, entries));
        return DB_OK;
    });
}

int db_jov_activity_get_changeset(db_handle* h, tbs_dbid_t activity, std::uint32_t* n,
                                  qib_jov_activity_cset_t** entries) {
    return db::call(h, db::read_call("db_jov_activity_get_changeset"), {activity}, [&](auto s) {
        db::require_args(h, n, entries);
        // The operation counts in int while the public call reports unsigned, hence the local. The
        // caller's n is set only once the operation has returned.
        int got = 0;
        DB_JOV_BUILD(s, db__jov_activity_get_changeset)(h, activity, &got, entries);
        *n = static_cast<std::uint32_t>(got);
        return DB_OK;
    });
}

// The count parameter is unnamed and plays no part: the release works from the array pointer
// alone.
int db_jov_activity_free_changeset(std::uint32_t, qib_jov_activity_cset_t* entries) {
    return db::bare_free_call(nullptr, "db_jov_activity_free_changeset", [&](auto s) {
        DB_JOV_BUILD(s, db__jov_activity_free_changeset)(entries);
    });
}

int db_jov_activity_get_all_activities(db_handle* h, std::uint32_t* token, int batch,
                                       tbs_dbid_t* out, int* count) {
    // The input list is empty because the listing starts from no particular object.
    return db::scan_call(h, db::read_call("db_jov_activity_get_all_activities"), token, batch,
                         count, {}, [&](auto s, db_cursor** c) {
                             db::require_args(h, out);
                             DB_JOV_BUILD(s, db__jov_activity_get_all_activities)
                             (h, c, batch, out, count);
                         });
}

int db_jov_stream_get_child_activities_rec(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                           int batch, tbs_dbid_t* out, int* count) {
    // Unlike the other recursive listings of folders, projects and streams, which use DB_JOV_WALK,
    // this one is an ordinary DB_JOV_SCAN.
    return DB_JOV_SCAN("db_jov_stream_get_child_activities_rec",
                       db__jov_stream_get_child_activities_rec, stream, token, batch, out, count,
                       stream, 0);
}

int db_jov_activity_is_parent_stream(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity,
                                     tbs_boolean_t* answer) {
    return db::call(
        h, db::read_call("db_jov_activity_is_parent_stream"), {stream, activity}, [&](auto s) {
            db::require_args(h, answer);
            // The test only compares the stream's dbid: a missing one
            // answers 8 as the input dbid it is.
            if constexpr (decltype(s)::schema == 80)
                db::eng(h).find_dbid(decltype(s)::jov_stream::dbid, stream);
            // Under schema 80 this is reached only when the stream was found, so a missing stream
            // never gets a yes or no.
            DB_JOV_BUILD(s, db__jov_activity_is_parent_stream)(h, stream, activity, answer);
            return DB_OK;
        });
}

int db_jov_activity_has_changeset(db_handle* h, tbs_dbid_t activity, tbs_boolean_t* answer) {
    return db::call(h, db::read_call("db_jov_activity_has_changeset"), {activity}, [&](auto s) {
        db::require_args(h, answer);
        DB_JOV_BUILD(s, db__jov_activity_has_changeset)(h, activity, answer);
        return DB_OK;
    });
}

int db_jov_activity_get_view(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* view) {
    return db::call(h, db::read_call("db_jov_activity_get_view"), {activity}, [&](auto s) {
        db::require_args(h, view);
        // The views are searched by the activity's dbid alone: a missing
        // activity answers 8 as the input dbid it is.
        if constexpr (decltype(s)::schema == 80)
            db::eng(h).find_dbid(decltype(s)::jov_activity::dbid, activity);
        // The find has to come first: afterwards, a search that matches no view can no longer be
        // mistaken for an activity that does not exist.
        DB_JOV_BUILD(s, db__jov_activity_get_view)(h, activity, view);
        return DB_OK;
    });
}
