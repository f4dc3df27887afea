// Public calls on jov baselines, components and timelines: a baseline's
// owner and texts, a timeline's stream, and the three fixed-entry lists (a
// baseline's change set, a component's and a timeline's baselines).
#include "cm/baseline/baseline.h"
#include "calls/cm/jov.h"
#include "calls/common/list.h"
#include "cm/component/component.h"
#include "base/frame/frame.h"
#include "db/db_jov.h"
#include "cm/timeline/timeline.h"

// Carries reads, writes and frees of baseline, component and timeline data from the public
// interface to the record operations. The info calls are written out by hand, while the list calls
// come from one macro that makes a set, a get and a free for each pairing of owner and list. Sets
// run as update calls and gets as read calls, with the owner as the input dbid. Null pointers are
// refused inside the body, and since refuse does not return, the operation after it can rely on
// them. Frees need no handle.
int db_jov_baseline_set_info(db_handle* h, tbs_dbid_t baseline,
                             const qib_jov_baseline_info_t* info) {
    return db::call(h, db::update_call("db_jov_baseline_set_info"), {baseline}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        DB_JOV_BUILD(s, db__jov_baseline_set_info)(h, baseline, info);
        return DB_OK;
    });
}

int db_jov_baseline_get_info(db_handle* h, tbs_dbid_t baseline, qib_jov_baseline_info_t* info) {
    return db::call(h, db::read_call("db_jov_baseline_get_info"), {baseline}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        *info = {};
        // The record was cleared just before, after the null check that makes the clearing
        // possible. A field the operation leaves alone therefore reads as zero or null and not as
        // whatever the caller's memory held.
        DB_JOV_BUILD(s, db__jov_baseline_get_info)(h, baseline, info);
        return DB_OK;
    });
}

// A null info is accepted and does nothing; otherwise the operation releases what the record
// holds, with no handle involved.
int db_jov_baseline_free_info(qib_jov_baseline_info_t* info) {
    return db::bare_free_call(nullptr, "db_jov_baseline_free_info", [&](auto s) {
        if (info != nullptr) DB_JOV_BUILD(s, db__jov_baseline_free_info)(info);
    });
}

int db_jov_timeline_set_info(db_handle* h, tbs_dbid_t timeline,
                             const qib_jov_timeline_info_t* info) {
    return db::call(h, db::update_call("db_jov_timeline_set_info"), {timeline}, [&](auto s) {
        // The check must stay ahead of the operation, which is handed the pointer as it came.
        if (info == nullptr) db::refuse(h);
        DB_JOV_BUILD(s, db__jov_timeline_set_info)(h, timeline, info);
        return DB_OK;
    });
}

int db_jov_timeline_get_info(db_handle* h, tbs_dbid_t timeline, qib_jov_timeline_info_t* info) {
    return db::call(h, db::read_call("db_jov_timeline_get_info"), {timeline}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        *info = {};
        // As with the baseline's record, the caller's struct has been emptied by now, so old
        // contents cannot pass for stored values.
        DB_JOV_BUILD(s, db__jov_timeline_get_info)(h, timeline, info);
        return DB_OK;
    });
}

// The set, get and free calls of one list: db_jov_<kind>_set_<list> and its
// twins over the record operations of the same names.
#define DB_JOV_LIST_CALLS(kind, list, entry_t)                                                     \
    int db_jov_##kind##_set_##list(db_handle* h, tbs_dbid_t owner, std::uint32_t n,                \
                                   const entry_t* entries) {                                       \
        return db::call(h, db::update_call("db_jov_" #kind "_set_" #list), {owner}, [&](auto s) {  \
            DB_JOV_BUILD(s, db__jov_##kind##_set_##list)                                           \
            (h, owner, db::entry_count(h, n, entries), entries);                                   \
            return DB_OK;                                                                          \
        });                                                                                        \
    }                                                                                              \
    int db_jov_##kind##_get_##list(db_handle* h, tbs_dbid_t owner, std::uint32_t* n,               \
                                   entry_t** entries) {                                            \
        return db::call(h, db::read_call("db_jov_" #kind "_get_" #list), {owner}, [&](auto s) {    \
            if (n == nullptr || entries == nullptr) db::refuse(h);                                 \
            int got = 0;                                                                           \
            DB_JOV_BUILD(s, db__jov_##kind##_get_##list)(h, owner, &got, entries);                 \
            *n = static_cast<std::uint32_t>(got);                                                  \
            return DB_OK;                                                                          \
        });                                                                                        \
    }                                                                                              \
    int db_jov_##kind##_free_##list(std::uint32_t, entry_t* entries) {                             \
        return db::bare_free_call(nullptr, "db_jov_" #kind "_free_" #list, [&](auto s) {           \
            DB_JOV_BUILD(s, db__jov_##kind##_free_##list)(entries);                                \
        });                                                                                        \
    }

// Three expansions give nine functions; this one makes db_jov_baseline_set_changeset,
// db_jov_baseline_get_changeset and db_jov_baseline_free_changeset. The kind and list words are
// pasted into both the public name and the db__ operation's name, so a new line needs operations
// spelled to match. In a set, n = 3 with null entries is refused, while n = 0 with null entries is
// passed on as an empty list. A get refuses a null n or entries and writes n after the operation
// returns. A free ignores its count.
DB_JOV_LIST_CALLS(baseline, changeset, qib_jov_baseline_cset_list_t)
DB_JOV_LIST_CALLS(component, baseline, qib_baseline_t)
DB_JOV_LIST_CALLS(timeline, baseline, qib_timeline_t)
#undef DB_JOV_LIST_CALLS
