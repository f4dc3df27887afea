// What the activity module's sources share: its message table, the
// meta-types read as activities, and the small steps of its frames.
#pragma once

#include <cstdint>

#include "common/info_frame.h"
#include "ks/imsg.h"
#include "qib/act.h"
#include "tbs/types.h"

// Messages of "qib/act" (set 54; 0-based indexes, catalog numbers the
// indexes plus one).
extern const imsg_msg_table _act_qib_msg_table;
enum : int {
    ACT_MSG_NO_MAPPING = 5,
    ACT_MSG_NO_ASSIGNED_ROLE = 6,
    ACT_MSG_NO_PROCDEF = 16,
    ACT_MSG_NOT_AVAILABLE = 25,
    ACT_MSG_HAS_CHILDREN = 41,
    ACT_MSG_SETWORK_NO_USER = 60,
    ACT_MSG_SETWORK_NOT_ASSIGNED = 61,
    ACT_MSG_SETWORK_NOT_ACTIVE = 62,
    ACT_MSG_SETWORK_PARENT_NOT_ACTIVE = 63,
    ACT_MSG_COUNT = 64,
};

namespace act_internal {

// Meta-types the object database reads as activities: 28, and the
// change-management kinds (component, folder, project, jov activity,
// stream, timeline, internal folder).
inline constexpr qib_info::mtypes ACTIVITY{28, 35, 36, 37, 38, 39, 40, 42};
inline constexpr qib_info::mtypes ACTIVITY_TYPE{27};
inline constexpr qib_info::mtypes STATE_TYPE{29};
inline constexpr qib_info::mtypes STATE{30};
inline constexpr qib_info::mtypes ROLE{31};
inline constexpr qib_info::mtypes USER{32};

// Well-known indexes the decisions use.
inline constexpr int WK_ROLE_ANY = 43;          // every user holds it
inline constexpr int WK_ROLE_NOBODY_USER = 44;  // held by well-known user 42 only
inline constexpr int WK_ROLE_ASSIGNED = 54;     // stands for the assigned users
inline constexpr int WK_USER_NONE = 41;         // no user assigned
inline constexpr int WK_USER_NOBODY = 42;       // no user assigned; holds role 44
inline constexpr int WK_USER_ACTIVITY = 59;
inline constexpr int WK_USER_STREAM = 60;
inline constexpr int WK_STTYPE_ACTIVE = 38;

// The internal error "Unexpected error."; 1001.
tbs_status_t unexpected(const char* source, int line);
// The internal error "Invalid input arguments to "%s"." naming the
// operation (traced as called first); 1072.
tbs_status_t bad_args(const char* op, const char* source, int line);

// The user a decision is made for (qib/act.h): outside a request the one
// given; inside one the caller's user, with *other set when a user other
// than the caller's was named.
tbs_status_t decided_user(qibinfo* qibh, tbs_dbid_t given, tbs_dbid_t* user, bool* other);

// Copies n 4-byte words into a block of the area (the heap: stg_alloc on
// the heap marker); null on exhaustion.
tbs_dbid_t* copy_words(stg_area area, const tbs_dbid_t* words, int n);

// Opens the frame's read transaction and checks the activity argument.
inline tbs_status_t enter_on(qib_info::read_frame& f, tbs_dbid_t activity, int line) {
    const tbs_status_t st = f.enter(line);
    return st != TBS_STATUS_OK ? st : f.check(activity, ACTIVITY, line);
}

// The same, then the user the decision is made for (decided_user).
inline tbs_status_t enter_for_user(qib_info::read_frame& f, tbs_dbid_t activity, tbs_dbid_t given,
                                   tbs_dbid_t* user, bool* other, int line) {
    tbs_status_t st = enter_on(f, activity, line);
    if (st != TBS_STATUS_OK) return st;
    st = decided_user(f.qibh(), given, user, other);
    return st != TBS_STATUS_OK ? f.fail(st, line) : st;
}

// An info record read on the heap, released on every way out.
struct heap_info {
    qibinfo* qibh;
    qib_activity_info_t info{};
    bool held = false;
    explicit heap_info(qibinfo* h) : qibh(h) {}
    ~heap_info() { release(); }
    heap_info(const heap_info&) = delete;
    heap_info& operator=(const heap_info&) = delete;
    tbs_status_t read(tbs_dbid_t activity, qib_act_fetch_t mask, std::uint32_t* dtsm = nullptr) {
        release();
        const tbs_status_t st =
            act_get_info(qibh, activity, mask, STG_AREA_HEAP, &info, dtsm, nullptr);
        held = st == TBS_STATUS_OK;
        return st;
    }
    void release() {
        if (held) act_free_info(qibh, &info);
        held = false;
        info = qib_activity_info_t{};
    }
};

}  // namespace act_internal
