// Utilities on repository objects: the first file status of a new object,
// the pools of a kind, the mastered copy of an object, the listing of a
// replica's epoch row, the group of a new element and user lists.
#include <sys/time.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_user.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/ob.h"
#include "qib/obj_master.h"
#include "qib/pool.h"
#include "qib/replica.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// Collects helpers that read a repository through its qibinfo handle and report by status. Some
// fill a caller's record or arrays, and one follows an object to the replica that masters it. The
// epoch listing runs its own read transaction, copies what it needs, closes the transaction and
// only then sorts and prints. The group choice and the user test compare security identifiers,
// falling back to the current caller when no credentials are passed. The group-list switch is
// shared state, kept in utl_switches.
constexpr int WK_THIS_REPLICA = 21;

// The group-list switch, read once.
bool use_grplist() {
    // A negative value means not read yet. The answer is kept in utl_switches, so a later change
    // of the environment has no effect, and a value of 0 or 1 set there beforehand wins over the
    // variable. Only "True", in upper or lower case, turns the switch on.
    int& grplist = utl_switches.grplist;
    if (grplist < 0) {
        const char* v = std::getenv("CORVANDEL_MKELEM_USE_GRPLIST");
        grplist = v != nullptr && *v != '\0' && strcasecmp(v, "True") == 0 ? 1 : 0;
    }
    return grplist == 1;
}

bool tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(UTL_SUBSYS, level) != 0;
}

// The line is passed in because the failing step lies earlier than this call. A TBS_ST_NOT_FOUND
// status adds a second trace after the general one.
void failure_traces(const char* routine, tbs_status_t st, int line) {
    if (!tracing(1)) return;
    imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, routine,
                      __FILE__, line);
    if (st == TBS_ST_NOT_FOUND)
        imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_ABORT_NOT_FOUND,
                          routine);
}

// The fields the two file-status forms share.
template <class Rec>
tbs_status_t fstat_fill(qibinfo* qibh, const char* routine, qib_mtype_t mtype,
                        const utl_sid_pair_t* sids, std::uint32_t mode, Rec* rec) {
    // Credentials may be left out except for metatypes 2, 5 and 7. That is why the branch without
    // them further down has to tell apart only metatypes 3 and 11.
    if (rec == nullptr || (sids == nullptr && (mtype == 2 || mtype == 5 || mtype == 7)))
        return utl_invalid_args(UTL_SUBSYS, routine, __FILE__, __LINE__);
    std::memset(rec, 0, sizeof *rec);
    // Without credentials these values stay, so the record then names nobody as owner and group
    // instead of whatever a zeroed identifier would mean.
    rec->owner = CREDUTL_SID_NOBODY;
    rec->group = CREDUTL_SID_NOBODY;
    if (sids != nullptr) {
        // Metatype 5 gives kind 2, metatype 7 gives kind 5 and metatype 8, for one, gives kind 1.
        // Metatypes 3 and 11 give 2 here as well as in the branch without credentials.
        rec->kind = mtype == 2 || mtype == 3 || mtype == 5 || mtype == 11 ? 2u
                    : mtype == 7                                          ? 5u
                                                                          : 1u;
        rec->owner = sids->owner;
        rec->group = sids->group;
    } else {
        rec->kind = mtype == 3 || mtype == 11 ? 2u : 1u;
    }
    rec->mode = mode;
    struct timeval now {};
    // The time is asked of the repository handle, not of the local clock. When this fails the rest
    // of the record is already filled, so the caller must go by the status and not by the
    // contents.
    const tbs_status_t st = ob_get_time(qibh, &now);
    if (st != TBS_STATUS_OK) return st;
    const tbs_timeval_t t{static_cast<std::int32_t>(now.tv_sec),
                          static_cast<std::int32_t>(now.tv_usec)};
    // One reading serves three slots, so they are equal to the microsecond; times[1] keeps the
    // zero from the memset.
    rec->times[0] = t;
    rec->times[2] = t;
    rec->times[3] = t;
    return TBS_STATUS_OK;
}

template <class T>
bool store(T** array, std::uint32_t index, T value) {
    // The array call takes the address of a void pointer and may replace the array, so it works on
    // a local copy. The caller's pointer is updated only on success and otherwise keeps its old
    // value.
    void* elems = *array;
    if (stg_array_store(&elems, index, &value) != 0) return false;
    *array = static_cast<T*>(elems);
    return true;
}

// Holds copies of the name, the number and the oid text, so the listing can be sorted and printed
// after the row is freed and the transaction has ended.
struct epoch_entry {
    std::string name;
    std::uint32_t epoch;
    char oid[TBS_UUID_STR_SIZE];
};

}  // namespace

tbs_status_t utl_fstat_init(qibinfo* qibh, qib_mtype_t mtype, const utl_sid_pair_t* sids,
                            std::uint32_t mode, tbs_fstat_db_t* fstat) {
    return fstat_fill(qibh, "utl_fstat_init", mtype, sids, mode, fstat);
}

tbs_status_t utl_fstat_full_init(qibinfo* qibh, qib_mtype_t mtype, const utl_sid_pair_t* sids,
                                 std::uint32_t mode, std::uint32_t extra,
                                 utl_fstat_full_t* fstat) {
    const tbs_status_t st = fstat_fill(qibh, "utl_fstat_full_init", mtype, sids, mode, fstat);
    // The extra field is set after the shared filling, because that clears the whole record first.
    if (st == TBS_STATUS_OK) fstat->extra = extra;
    return st;
}

// Fills parallel arrays: paths[i] belongs to pools[i], and paths may be null when only the ids are
// wanted. With no pool of the kind the status is OK, the count is 0 and the arrays exist but hold
// nothing. After a failure midway the arrays stay with the caller, and count covers the pools
// stored so far.
tbs_status_t utl_get_all_pools(qibinfo* qibh, stg_area area, std::int32_t kind, int* count,
                               tbs_dbid_t** pools, char*** paths) {
    if (count == nullptr || pools == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_get_all_pools", __FILE__, __LINE__);
    *count = 0;
    *pools = static_cast<tbs_dbid_t*>(stg_array_create(area, sizeof(tbs_dbid_t), 1));
    if (*pools == nullptr) return TBS_ST_ENOMEM;
    if (paths != nullptr) {
        *paths = static_cast<char**>(stg_array_create(area, sizeof(char*), 1));
        if (*paths == nullptr) return TBS_ST_ENOMEM;
    }
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[UTL_POOL_BATCH];
    std::uint32_t n = 0;
    do {
        int got = 0;
        // The cursor carries the position from one batch to the next, so it must stay untouched
        // between calls.
        tbs_status_t st = ob_next_objs(qibh, 12, &cursor, UTL_POOL_BATCH, batch, &got);
        if (st != TBS_STATUS_OK) {
            if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
            return st;
        }
        // A null cursor after a successful call ends the scan, and got is not looked at in that
        // case.
        if (cursor == nullptr) break;
        for (int i = 0; i < got; ++i) {
            std::int32_t k = 0;
            if ((st = pool_get_poolkind(qibh, batch[i], &k)) != TBS_STATUS_OK) {
                // The cursor is still open in the middle of a batch, so an early return from this
                // loop has to close it first.
                ob_cursor_close(qibh, &cursor);
                return st;
            }
            if (k != kind) continue;
            char* path = nullptr;
            if (paths != nullptr) {
                char buf[UTL_POOL_PATH_SIZE];
                if ((st = pool_get_pname(qibh, batch[i], 1, sizeof buf, buf)) != TBS_STATUS_OK) {
                    ob_cursor_close(qibh, &cursor);
                    return st;
                }
                path = stg_area_strdup(area, buf);
                if (path == nullptr || !store(paths, n, path)) {
                    // Only a heap string is freed by itself; in another area the string belongs to
                    // that area and stays there.
                    if (area == STG_AREA_HEAP) stg_free(path);
                    ob_cursor_close(qibh, &cursor);
                    return TBS_ST_ENOMEM;
                }
            }
            // The path is already stored at index n, but n and count rise only after this store
            // succeeds, so a failure here leaves that path outside the count.
            if (!store(pools, n, batch[i])) {
                ob_cursor_close(qibh, &cursor);
                return TBS_ST_ENOMEM;
            }
            *count = static_cast<int>(++n);
        }
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

// The outputs start as the given handle and object. They change only once the object has been
// found in the other replica, so a failure at any step leaves them naming the copy that was passed
// in.
tbs_status_t utl_get_mastered_obj(qibinfo* qibh, tbs_dbid_t obj, qibinfo** master_qibh,
                                  tbs_dbid_t* master_obj) {
    if (master_qibh == nullptr || master_obj == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_get_mastered_obj", __FILE__, __LINE__);
    *master_qibh = qibh;
    *master_obj = obj;
    tbs_dbid_t master = 0, self = 0;
    if (obj_get_master(qibh, obj, 0, &master) != TBS_STATUS_OK ||
        map_get_wk_obj(qibh, WK_THIS_REPLICA, &self) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    // Both ids come from the same qib and can be compared directly. Equal means the object is
    // mastered here, and the preset outputs are the answer.
    if (master == self) return TBS_STATUS_OK;
    // A dbid is looked up within one qib, so it cannot be carried to the other replica. The
    // object's oid is taken here and turned back into a dbid there, while the master's oid becomes
    // the uuid that finds the replica in the registry.
    tbs_oid_t master_oid{}, obj_oid{};
    if (map_obj_get_oid(qibh, master, &master_oid) != TBS_STATUS_OK ||
        map_obj_get_oid(qibh, obj, &obj_oid) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    tbs_uuid_t replica{};
    tbs_oid_to_uuid(&master_oid, &replica);
    qibinfo* other = nullptr;
    tbs_dbid_t there = 0;
    if (map_register_replica_from_rgy(&replica, nullptr, nullptr, 1, &other) != TBS_STATUS_OK ||
        other == nullptr || map_obj_oid_to_dbid(other, &obj_oid, &there) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    *master_qibh = other;
    *master_obj = there;
    return TBS_STATUS_OK;
}

int utl_cmp_row_entries_for_sort(const char* a, const char* b) {
    // The order follows the process's collation locale, so it can differ from plain byte order.
    return std::strcoll(a, b);
}

tbs_status_t utl_print_epoch_row(qibinfo* qibh, tbs_dbid_t replica) {
    static constexpr const char* routine = "utl_print_epoch_row";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (imsg_get_desired_verbosity() > 2 && imsg_should_trace(UTL_SUBSYS, 3) != 0)
        imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_CALLED, routine);
    // The listing starts and ends a transaction of its own, so it refuses to run inside one that
    // the caller has open.
    if (map_db_trans_in_progress(qibh) != 0) {
        tbs_log_int_error(UTL_SUBSYS, &_utl_qib_msg_table, UTL_MSG_OP_IN_TRANS, __FILE__, __LINE__,
                          nullptr, routine);
        return TBS_ST_ERROR;
    }
    db_handle* dbh = nullptr;
    if ((st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh)) != TBS_STATUS_OK)
        return st;
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    // Remembers where the latest step was tried, so that the single failure exit below can trace
    // the step and not itself.
    int line = __LINE__;
    std::vector<epoch_entry> entries;
    st = replica_get_epoch_row(qibh, replica, STG_AREA_HEAP, &row, &n);
    if (st == TBS_STATUS_OK) {
        try {
            // A negative count is treated as an empty row. An allocation failure becomes a status
            // here, because an exception leaving this function would skip freeing the row and
            // aborting the transaction.
            entries.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        } catch (const std::bad_alloc&) {
            line = __LINE__;
            st = TBS_ST_ENOMEM;
        }
        for (int i = 0; st == TBS_STATUS_OK && i < n; ++i) {
            epoch_entry& e = entries[static_cast<std::size_t>(i)];
            e.epoch = static_cast<std::uint32_t>(row[i].oplog_id);
            char name[UTL_NAME_BUF_SIZE];
            // A replica removed since keeps its place, unnamed.
            e.name = map_obj_get_name(qibh, row[i].replica, sizeof name, name) == TBS_STATUS_OK
                         ? name
                         : "?";
            tbs_oid_t oid{};
            line = __LINE__;
            // Unlike a missing name, a missing oid ends the listing: the loop condition stops at
            // the first bad status.
            if ((st = map_obj_get_oid(qibh, row[i].replica, &oid)) == TBS_STATUS_OK)
                tbs_oid_to_str(&oid, e.oid);
        }
        // The row is released even when the loop failed, and an error from the release counts only
        // if nothing went wrong before it.
        const tbs_status_t freed = replica_free_epoch_row(qibh, replica, row);
        if (st == TBS_STATUS_OK && freed != TBS_STATUS_OK) {
            line = __LINE__;
            st = freed;
        }
    }
    if (st == TBS_STATUS_OK) {
        line = __LINE__;
        st = map_db_end_trans(qibh, &dbh);
    }
    if (st != TBS_STATUS_OK) {
        failure_traces(routine, st, line);
        // A null handle means there is no transaction left to abort; the ending call above gets
        // the handle's address and may have cleared it.
        if (dbh != nullptr) map_db_abort_trans(qibh, &dbh);
        return st;
    }
    // The stable sort keeps entries of equal name, such as several "?" ones, in the order of the
    // row. Nothing has been printed up to here, so a failed call leaves no partial listing.
    std::stable_sort(entries.begin(), entries.end(), [](const epoch_entry& a, const epoch_entry& b) {
        return utl_cmp_row_entries_for_sort(a.name.c_str(), b.name.c_str()) < 0;
    });
    for (const epoch_entry& e : entries)
        imsg_print(IMSG_OK, &_utl_qib_msg_table, UTL_MSG_EPOCH_ENTRY, e.oid,
                   static_cast<unsigned long>(e.epoch), e.name.c_str());
    return TBS_STATUS_OK;
}

// With the switch off the caller's primary group is returned without any comparison. With it on,
// the order of preference is the caller's primary group if the other side has it, then a caller's
// group equal to the other side's primary group, then the first caller's group found in the other
// side's list.
tbs_status_t utl_pick_group_for_object(const credutl_whole_credentials_t* caller,
                                       const credutl_sid_credentials_t* against,
                                       credutl_sid_t* group) {
    if (caller == nullptr) caller = &qib_caller_current()->whole;
    if (against == nullptr || group == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_pick_group_for_object", __FILE__, __LINE__);
    if (!use_grplist()) {
        *group = caller->group_sid;
        return TBS_STATUS_OK;
    }
    // The count is held to the range of the fixed groups array, so the loops below cannot run past
    // it.
    const int their_count = std::clamp(against->count, 0, CREDUTL_MAX_GROUPS);
    auto acceptable = [&](const credutl_sid_t& g) {
        if (credutl_sid_eq(&g, &against->group_sid) != 0) return true;
        for (int j = 0; j < their_count; ++j)
            if (credutl_sid_eq(&g, &against->groups[j]) != 0) return true;
        return false;
    };
    if (acceptable(caller->group_sid)) {
        *group = caller->group_sid;
        return TBS_STATUS_OK;
    }
    const int my_count = caller->groups != nullptr && caller->count > 0 ? caller->count : 0;
    const credutl_sid_t* candidate = nullptr;
    for (int i = 0; i < my_count && candidate == nullptr; ++i)
        if (credutl_sid_eq(&caller->groups[i], &against->group_sid) != 0)
            candidate = &caller->groups[i];
    // Says that another group would have matched too. If the caller lists A and B and the other
    // side lists both but has C as primary group, A is the candidate, B sets this flag, and the
    // result is A with UTL_ST_GROUP_CHOSEN. That status therefore comes with a valid group.
    bool several = false;
    for (int i = 0; i < my_count; ++i) {
        for (int j = 0; j < their_count; ++j) {
            if (credutl_sid_eq(&caller->groups[i], &against->groups[j]) == 0) continue;
            if (candidate == nullptr)
                candidate = &caller->groups[i];
            // The same group met again is no second choice.
            else if (credutl_sid_eq(candidate, &caller->groups[i]) == 0)
                several = true;
        }
    }
    // Without a common group the output is left unwritten.
    if (candidate == nullptr) return TBS_ST_NOT_FOUND;
    *group = *candidate;
    return several ? UTL_ST_GROUP_CHOSEN : TBS_STATUS_OK;
}

int utl_user_in_nuser_list(const credutl_sid_credentials_t* creds, const char* const* names,
                           int count) {
    if (count <= 0 || names == nullptr) return 0;
    // Without credentials the user is the request's caller (outside a
    // request the process): a server asking about itself would test the
    // storage owner's identity against the list.
    const credutl_whole_credentials_t* caller =
        creds == nullptr ? &qib_caller_current()->whole : nullptr;
    for (int i = 0; i < count; ++i) {
        credutl_sid_t sid{};
        // A null name or one that resolves to no user is skipped, so one bad entry does not keep
        // later names from matching.
        if (names[i] == nullptr || sysutl_user_to_usid(names[i], 1, &sid) != 0) continue;
        if ((caller != nullptr ? credutl_has_user(&sid, caller)
                               : credutl_has_user_sid(&sid, creds)) != 0)
            return 1;
    }
    return 0;
}
