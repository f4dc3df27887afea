// Public calls on activity types and activities: the information records,
// the time stamp and change-set count, the ancestor test, timelines and the
// three listings of the activity tree.
#include "activities/activity/activity.h"
#include "activities/activity/actype.h"
#include "calls/cm/jov.h"
#include "calls/common/list.h"
#include "base/frame/frame.h"
#include "db/db_activity.h"

// Stores the record of an activity type after checking the dbid inside it. The type is covered by
// the call's dbid list; info->dbid is not, so it gets its own input check and lookup once info is
// known to be non-null.
int db_actype_set_info(db_handle* h, tbs_dbid_t type, const qib_actype_info_t* info) {
    return db::call(h, db::update_call("db_actype_set_info"), {type}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // The object the setting names must exist: a dangling reference
        // would be stored as it is.
        db__err_input_dbids({info->dbid});
        // Runs for every schema tag, as there is no schema test around it.
        db::require_present<decltype(s)>(h, {info->dbid});
        db__activity_type_set_info<decltype(s)>(h, type, info);
        return DB_OK;
    });
}

int db_actype_get_info(db_handle* h, tbs_dbid_t type, qib_actype_info_t* info) {
    return db::call(h, db::read_call("db_actype_get_info"), {type}, [&](auto s) {
        // The test must precede the clearing below, which writes through info. The clearing leaves
        // zero or null in fields the read does not fill, so that db_actype_free_info is not handed
        // stray pointers.
        if (info == nullptr) db::refuse(h);
        *info = {};
        db__activity_type_get_info<decltype(s)>(h, type, info);
        return DB_OK;
    });
}

// Has no dbid to name, since it works on the caller's memory. A null info frees nothing and still
// answers DB_OK.
int db_actype_free_info(db_handle* h, qib_actype_info_t* info) {
    return db::call(h, db::free_call("db_actype_free_info"), {}, [&](auto s) {
        if (info != nullptr) DB_JOV_BUILD(s, db__activity_type_free_info)(info);
        return DB_OK;
    });
}

// Updates the fields that mask selects. The same mask decides which dbids are checked here and is
// then passed down whole, so a new mask bit that brings a dbid needs a matching entry in the
// check.
int db_activity_set_info(db_handle* h, tbs_dbid_t activity, qib_act_update_t mask,
                         const qib_activity_info_t* info) {
    return db::call(h, db::update_call("db_activity_set_info"), {activity}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // A field whose bit is not set is replaced by 0, so leftover contents do not fail the
        // call. With mask equal to DB_ACT_STATE the list is 0, info->dbid4, 0, whatever dbid1 and
        // dbid3 hold. Note that the field numbers do not follow the order of the bits.
        db__err_input_dbids({(mask & DB_ACT_PARENT) ? info->dbid1 : 0,
                             (mask & DB_ACT_STATE) ? info->dbid4 : 0,
                             (mask & DB_ACT_ROLE) ? info->dbid3 : 0});
        // A list the record code refuses is not read here either.
        if ((mask & DB_ACT_USERS) && info->dbids != nullptr)
            db__err_input_dbid_array(info->dbids, info->n);
        db__activity_set_info<decltype(s)>(h, activity, mask, info);
        return DB_OK;
    });
}

// info, dtsm and cset_count are handed to the record code as given; this level refuses none of
// them. mask is passed along with them to choose what is fetched.
int db_activity_get_info(db_handle* h, tbs_dbid_t activity, qib_act_fetch_t mask,
                         qib_activity_info_t* info, std::int32_t* dtsm, std::uint32_t* cset_count) {
    return db::call(h, db::read_call("db_activity_get_info"), {activity}, [&](auto s) {
        db__activity_get_info<decltype(s)>(h, activity, mask, info, dtsm, cset_count);
        return DB_OK;
    });
}

// The body tests info itself, so a null pointer ends in DB_OK without reaching the record code.
int db_activity_free_info(db_handle* h, qib_activity_info_t* info) {
    return db::call(h, db::free_call("db_activity_free_info"), {}, [&](auto s) {
        if (info != nullptr) DB_JOV_BUILD(s, db__activity_free_info)(info);
        return DB_OK;
    });
}

int db_activity_touch(db_handle* h, tbs_dbid_t activity, std::int32_t* now) {
    return db::call(h, db::update_call("db_activity_touch"), {activity}, [&](auto s) {
        db__activity_touch<decltype(s)>(h, activity, now);
        return DB_OK;
    });
}

// The caller supplies the time here, whereas db_activity_touch passes a pointer and no time of the
// caller's choosing.
int db_activity_set_dtsm(db_handle* h, tbs_dbid_t activity, std::int32_t time) {
    return db::call(h, db::update_call("db_activity_set_dtsm"), {activity}, [&](auto s) {
        db__activity_set_dtsm<decltype(s)>(h, activity, time);
        return DB_OK;
    });
}

// Raises the change-set count by one and reports the new value. Read, increment and write sit in
// one update call. With 4 stored, n becomes 4, then 5, 5 is written, and *count is set to 5.
int db_activity_cset_modify(db_handle* h, tbs_dbid_t activity, std::uint32_t* count) {
    return db::call(h, db::update_call("db_activity_cset_modify"), {activity}, [&](auto s) {
        // Tested before the read so that the count is not raised when there is nowhere to report
        // it.
        if (count == nullptr) db::refuse(h);
        std::uint32_t n = 0;
        // The 0 argument makes this a read into n; the same function with 1 below writes n.
        db__activity_access_cset_count<decltype(s)>(h, activity, 0, &n);
        // The wrap to 0 is refused by the write as a count going down.
        ++n;
        // *count is assigned after this write, so a refused write does not hand the caller a count
        // that was not stored.
        db__activity_access_cset_count<decltype(s)>(h, activity, 1, &n);
        *count = n;
        return DB_OK;
    });
}

// Writes the given count without reading the old one first. &count points at this function's own
// parameter, so nothing the record code does to it shows in the caller's variable.
int db_activity_cset_set_count(db_handle* h, tbs_dbid_t activity, std::uint32_t count) {
    return db::call(h, db::update_call("db_activity_cset_set_count"), {activity}, [&](auto s) {
        db__activity_access_cset_count<decltype(s)>(h, activity, 1, &count);
        return DB_OK;
    });
}

int db_activity_is_anc_activity(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity,
                                tbs_boolean_t* answer) {
    // The list has activity first, while the record call below takes ancestor first. Both are
    // tbs_dbid_t, so the compiler would not notice a swap, and a swap below would reverse the
    // question.
    return db::call(
        h, db::read_call("db_activity_is_anc_activity"), {activity, ancestor}, [&](auto s) {
            if (answer == nullptr) db::refuse(h);
            // The record code answers through an int, so a local one stands between it and the
            // caller's tbs_boolean_t. It starts at 0, the answer no.
            int result = 0;
            db__activity_is_anc_activity<decltype(s)>(h, ancestor, activity, 1, &result);
            *answer = static_cast<tbs_boolean_t>(result);
            return DB_OK;
        });
}

int db_activity_set_timeline(db_handle* h, tbs_dbid_t activity, std::uint32_t n,
                             const qib_timeline_t* entries) {
    return db::call(h, db::update_call("db_activity_set_timeline"), {activity}, [&](auto s) {
        // entry_count takes the unsigned n together with the pointer and gives the count the
        // record code uses, so the pair is judged before any entry is read.
        db__activity_set_timeline<decltype(s)>(h, activity, db::entry_count(h, n, entries),
                                               entries);
        return DB_OK;
    });
}

// Hands out an array and its length. The array is given back through db_activity_free_timeline.
int db_activity_get_timeline(db_handle* h, tbs_dbid_t activity, std::uint32_t* n,
                             qib_timeline_t** entries) {
    return db::call(h, db::read_call("db_activity_get_timeline"), {activity}, [&](auto s) {
        if (n == nullptr || entries == nullptr) db::refuse(h);
        // The record code counts in an int, so a local takes the number and is converted to the
        // caller's unsigned word after the call. *n therefore changes only once the read has come
        // back.
        int got = 0;
        db__activity_get_timeline<decltype(s)>(h, activity, &got, entries);
        *n = static_cast<std::uint32_t>(got);
        return DB_OK;
    });
}

// The count is left unnamed because it is not used: the record code frees from the pointer alone.
// entries goes down without a null test at this level, unlike the two info frees above.
int db_activity_free_timeline(db_handle* h, std::uint32_t, qib_timeline_t* entries) {
    return db::call(h, db::free_call("db_activity_free_timeline"), {}, [&](auto s) {
        DB_JOV_BUILD(s, db__activity_free_timeline)(entries);
        return DB_OK;
    });
}

int db_activity_next_sub_activities(db_handle* h, tbs_dbid_t activity, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count) {
    // scan_result_call is used because the record code returns a result that must reach the
    // caller. out and count are filled by the record code directly, with batch as its limit.
    return db::scan_result_call(h, db::read_call("db_activity_next_sub_activities"), token, batch,
                                count, {activity}, 0, [&](auto s, db_cursor** c) {
                                    return db__activity_next_sub_activities<decltype(s)>(
                                        h, activity, c, batch, out, count);
                                });
}

int db_activity_next_entries(db_handle* h, tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                             tbs_dbid_t role, tbs_dbid_t activity_type, tbs_dbid_t container,
                             std::int32_t work, std::uint32_t* token, int batch, tbs_dbid_t* out,
                             int* count) {
    // All six dbids are in the list for the input check; work is a plain number and stays out. The
    // long run of tbs_dbid_t arguments must keep the same order as in the record call, as the
    // compiler cannot tell them apart.
    return db::scan_result_call(h, db::read_call("db_activity_next_entries"), token, batch, count,
                                {state_type, user, state, role, activity_type, container}, 0,
                                [&](auto s, db_cursor** c) {
                                    return db__activity_next_entries<decltype(s)>(
                                        h, state_type, user, state, role, activity_type, container,
                                        work, c, batch, out, count);
                                });
}

int db_next_order_activities(db_handle* h, std::int32_t reverse, std::int32_t start,
                             tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                             tbs_dbid_t role, tbs_dbid_t object_type, tbs_dbid_t ancestor,
                             std::int32_t work, std::uint32_t* token, int batch, tbs_dbid_t* out,
                             int* count) {
    // Uses scan_call, not scan_result_call: the record function's answer is not returned, so the
    // body ends without a value. reverse, start and work are plain numbers and are left out of the
    // dbid list.
    return db::scan_call(h, db::read_call("db_next_order_activities"), token, batch, count,
                         {state_type, user, state, role, object_type, ancestor},
                         [&](auto s, db_cursor** c) {
                             db__next_order_activities<decltype(s)>(
                                 h, reverse, start, state_type, user, state, role, object_type,
                                 ancestor, work, c, batch, out, count);
                         });
}
