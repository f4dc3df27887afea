// Requests for mastership: the check at the master, the denial switches,
// the blockers of a branch type's transfer and their warnings, and whether
// this replica masters an object.
#include "qib/obj_reqmaster.h"

#include <cstring>

#include "common/query_frame.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/brtype.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj_master.h"
#include "qib/type.h"
#include "qib/utl_lock.h"
#include "qib/ver.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Decides whether a replica's request for mastership of an object can go ahead, either stopping at
// the first obstacle or, with report set, filling a record with one verdict per check.
// obj_chk_req_master_genl drives the rest: access check, denial switches, then blocking checkouts
// and, for a branch type, the blockers of its branches. The blocker list is filled, turned into
// warnings and verdicts, and freed in that order. The report record is passed along and updated by
// each stage, so it must be reset first and the access check's locks stored before the blockers'
// locks are appended.
constexpr const char* SUBSYS = "qib/obj";
constexpr const char* source = "lib/qib/src/obj/obj_reqmaster.cpp";
constexpr int WK_THIS_REPLICA = 21;
constexpr qib_mtype_t MT_REPLICA = 24, MT_BRANCH = 11, MT_BRTYPE = 14;

// Object types a request may name: the version types 3, 6 and 8, which obj_chk_req_master_genl
// replaces by their branch, and MT_BRANCH (11) and MT_BRTYPE (14), which it takes as they are.
bool request_mtype(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8 || m == 11 || m == 14;
}
bool version_mtype(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}

tbs_status_t bad_args(const char* op, int line) {
    return qib_query::bad_args(SUBSYS, op, source, line, TBS_ST_EINVAL);
}

// Zeroes the record, then marks each verdict as not evaluated, so that a check never reached can
// be told from one that came out clear.
void reset(qib_reqmaster_report_t* rec) {
    std::memset(rec, 0, sizeof *rec);
    for (std::int32_t& v : rec->verdicts) v = OBJ_VERDICT_NOT_EVALUATED;
}

std::int32_t verdict(bool against) {
    return against ? OBJ_VERDICT_AGAINST : OBJ_VERDICT_CLEAR;
}

tbs_status_t flag_of(qibinfo* qibh, tbs_dbid_t obj, std::uint32_t bit, bool* set) {
    std::uint32_t flags = 0;
    // The output is written even when the read fails, so callers must test the status before they
    // use it.
    const tbs_status_t st = map_obj_get_flags(qibh, obj, &flags);
    *set = (flags & bit) != 0;
    return st;
}

// Adds one blocker to the list. The array pointer is handed over by address and stored back
// because storing may move the array. The counters rise only after the store has succeeded.
tbs_status_t append(obj_chmaster_blockers_t* list, tbs_dbid_t obj, std::uint32_t reasons) {
    const obj_chmaster_blocker_t e{obj, reasons};
    void* elems = list->entries;
    if (stg_array_store(&elems, list->count, &e) != 0) return TBS_ST_ERROR;
    list->entries = static_cast<obj_chmaster_blocker_t*>(elems);
    ++list->count;
    // One entry can raise several counters: a branch with both a checkout and a lock adds 1 to
    // count, 1 to n_ckouts and 1 to n_locked, so the three need not sum to count.
    if (reasons & OBJ_BLOCK_CKOUTS) ++list->n_ckouts;
    if (reasons & OBJ_BLOCK_LOCKED) ++list->n_locked;
    if (reasons & OBJ_BLOCK_DENIED) ++list->n_denied;
    return TBS_STATUS_OK;
}

// The lock check of the transfer: 1 in *locked for 1040, another failure
// returned.
tbs_status_t locked_against(qibinfo* qibh, tbs_dbid_t obj, bool* locked) {
    // Needs a caller whose credentials were read; obj_brtype_has_chmaster_blockers turns away a
    // caller marked nobody before it gets here.
    const credutl_whole_credentials_t& whole = qib_caller_current()->whole;
    credutl_sid_credentials_t sid{};
    credutl_init_sid_credentials(&whole.user_sid, &whole.group_sid, whole.count, whole.groups,
                                 &sid);
    const tbs_status_t st =
        acc_check_locks_on_obj_genl(qibh, obj, 0, OBJ_REQMASTER_LOCK_OP, &sid, 1);
    *locked = st == OBJ_ST_LOCKS_PREVENT;
    // A lock is a finding and not a failure, which lets the walk over the branches go on and
    // collect the remaining blockers.
    return st == OBJ_ST_LOCKS_PREVENT ? TBS_STATUS_OK : st;
}

// Oids beyond OBJ_RM_LOCKED_MAX are dropped and n_locked stays at that limit, so a full array
// means at least that many locks.
void add_locked(qib_reqmaster_report_t* rec, const tbs_oid_t& oid) {
    if (rec->n_locked < OBJ_RM_LOCKED_MAX) rec->locked[rec->n_locked++] = oid;
}

}  // namespace

// Looks at the switches from the widest to the narrowest: replica, branch type, object. Without
// report the first denial ends the search; with report they are all read and each gets its
// verdict. A denial is an answer in *denied with an OK status, not an error. The record is not
// reset here, so a caller wanting a report resets it first.
tbs_status_t obj_reqmaster_is_denied_genl(qibinfo* qibh, tbs_dbid_t obj, int report, int* denied,
                                          qib_reqmaster_report_t* rec) {
    constexpr const char* op = "obj_reqmaster_is_denied_genl";
    qib_query::called(SUBSYS, op);
    if (qibh == nullptr || denied == nullptr || (report && rec == nullptr))
        return bad_args(op, __LINE__);
    *denied = 0;
    qib_query::frame f(qibh, SUBSYS, op, source);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    qib_mtype_t mtype = 0;
    std::int32_t level = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK ||
        (st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Tested before the object type, so below this level an unsuitable object also gets the
    // feature level status.
    if (level < OBJ_REQMASTER_FEATURE_LEVEL) return f.fail(OBJ_ST_FEATURE_LEVEL, __LINE__);
    if (!request_mtype(mtype)) return f.fail(bad_args(op, __LINE__), __LINE__);
    // Replica-wide: requests are enabled on this replica or denied for all.
    tbs_dbid_t self = 0;
    bool set = false;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &self)) != TBS_STATUS_OK ||
        (st = flag_of(qibh, self, OBJ_FLAG_REQMASTER_ENABLED, &set)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // This bit has the opposite sense of the two below: it must be set for requests to be allowed,
    // while the others deny when set.
    if (!set) *denied = 1;
    if (report)
        rec->verdicts[OBJ_RM_REPLICA_SWITCH] = verdict(!set);
    else if (*denied)
        return f.end(__LINE__);
    // Type-wide, for a branch: the global type decides for a local copy.
    if (mtype == MT_BRANCH) {
        tbs_dbid_t type = 0;
        std::uint32_t globalness = 0;
        if ((st = map_obj_get_type(qibh, obj, &type)) != TBS_STATUS_OK ||
            (st = type_get_globalness(qibh, type, &globalness)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // Handle and type change together: with globalness 2 both are replaced by those of the
        // global type, and the flag is read through that handle. Otherwise the local pair stays.
        qibinfo* tqibh = qibh;
        tbs_dbid_t ttype = type;
        if (globalness == 2 && (st = type_find_gtype(qibh, type, &tqibh, &ttype)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if ((st = flag_of(tqibh, ttype, OBJ_FLAG_REQMASTER_DENY_INSTANCES, &set)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (set) *denied = 1;
        // For a branch type this step is skipped, and the type verdict is written only by
        // obj_brtype_report_req_master_blockers, when one of its branches denies requests.
        if (report)
            rec->verdicts[OBJ_RM_TYPE_SWITCH] = verdict(set);
        else if (set)
            return f.end(__LINE__);
    }
    // The object's own switch.
    if ((st = flag_of(qibh, obj, OBJ_FLAG_REQMASTER_DENY_OBJECT, &set)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (set) *denied = 1;
    if (report) rec->verdicts[OBJ_RM_OBJECT_SWITCH] = verdict(set);
    return f.end(__LINE__);
}

tbs_status_t obj_reqmaster_is_denied(qibinfo* qibh, tbs_dbid_t obj, int* denied) {
    return obj_reqmaster_is_denied_genl(qibh, obj, 0, denied, nullptr);
}

// Collects what stands against moving a branch type's mastership: blocking checkouts and locks on
// the branches that follow the type and, with report set, their denial flags and the type's own
// lock. Finding blockers still returns OK; the caller judges by the counters.
tbs_status_t obj_brtype_has_chmaster_blockers(qibinfo* qibh, tbs_dbid_t brtype, int report,
                                              obj_chmaster_blockers_t* list) {
    constexpr const char* op = "obj_brtype_has_chmaster_blockers";
    qib_query::called(SUBSYS, op);
    if (qibh == nullptr || list == nullptr) return bad_args(op, __LINE__);
    // A list without an array is started afresh with zero counters; one that has an array is
    // appended to. The array is made before the later checks, so the caller must free the list
    // even when this call fails.
    if (list->entries == nullptr) {
        list->entries = static_cast<obj_chmaster_blocker_t*>(stg_array_create(
            STG_AREA_HEAP, sizeof(obj_chmaster_blocker_t), OBJ_BLOCKERS_FIRST));
        if (list->entries == nullptr) return TBS_ST_ERROR;
        list->count = list->n_ckouts = list->n_locked = list->n_denied = 0;
        if (qib_query::tracing(SUBSYS, 5))
            imsg_print_shared(IMSG_TRACE, SUBSYS, "    Created objs_p at 0x%08lX.\n", -1,
                              static_cast<unsigned long>(
                                  reinterpret_cast<std::uintptr_t>(list->entries)));
    }
    qib_query::frame f(qibh, SUBSYS, op, source);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    qib_mtype_t mtype = 0;
    if (brtype == 0) return f.fail(bad_args(op, __LINE__), __LINE__);
    if ((st = map_obj_get_mtype(qibh, brtype, &mtype)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (mtype != MT_BRTYPE) return f.fail(bad_args(op, __LINE__), __LINE__);
    // Locks are judged against the request's caller, not the server
    // process: a caller whose credentials could not be read has none to
    // judge them against.
    if (qib_caller_current()->nobody) return f.fail(TBS_ST_ERROR, __LINE__);
    qib_cursor_h_t cursor = nullptr;
    // The cursor starts null and carries the position from one batch to the next; a null cursor
    // after a batch ends the walk.
    do {
        tbs_dbid_t branches[OBJ_BLOCKERS_BATCH];
        int n = 0;
        if ((st = brtype_next_objs(qibh, brtype, 0, &cursor, OBJ_BLOCKERS_BATCH, branches, &n)) !=
            TBS_STATUS_OK)
            break;
        for (int i = 0; i < n && cursor != nullptr && st == TBS_STATUS_OK; ++i) {
            // A branch with a master of its own does not follow the type's.
            tbs_dbid_t master = 0;
            if ((st = obj_get_master(qibh, branches[i], 1, &master)) != TBS_STATUS_OK) break;
            if (master != 0) continue;
            int ckouts = 0;
            bool locked = false, denied = false;
            if ((st = obj_branch_has_blocking_ckouts(qibh, branches[i], &ckouts)) != TBS_STATUS_OK ||
                (st = locked_against(qibh, branches[i], &locked)) != TBS_STATUS_OK)
                break;
            if (report &&
                (st = flag_of(qibh, branches[i], OBJ_FLAG_REQMASTER_DENY_OBJECT, &denied)) !=
                    TBS_STATUS_OK)
                break;
            // The findings are combined into one entry per branch, and a branch with none is left
            // out of the list.
            const std::uint32_t reasons = (ckouts ? OBJ_BLOCK_CKOUTS : 0) |
                                          (locked ? OBJ_BLOCK_LOCKED : 0) |
                                          (denied ? OBJ_BLOCK_DENIED : 0);
            if (reasons != 0) st = append(list, branches[i], reasons);
        }
    } while (st == TBS_STATUS_OK && cursor != nullptr);
    if (st != TBS_STATUS_OK) {
        // Leaving the loop on an error can leave the cursor open, so it is closed before the frame
        // fails.
        if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
        return f.fail(st, __LINE__);
    }
    // The type itself is checked last and can only be entered as locked; its entry is told from
    // those of its branches by its object type.
    if (report) {
        bool locked = false;
        if ((st = locked_against(qibh, brtype, &locked)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        if (locked && (st = append(list, brtype, OBJ_BLOCK_LOCKED)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

// Frees only an array from the heap area but clears the pointer in either case, so a second call
// does nothing. The counters keep their values until the list is next filled.
void obj_brtype_free_chmaster_blockers(qibinfo*, obj_chmaster_blockers_t* list) {
    if (list == nullptr || list->entries == nullptr) return;
    if (stg_array_header(list->entries)->area == STG_AREA_HEAP) stg_array_free(list->entries);
    list->entries = nullptr;
}

// Prints a warning for each reason of each entry, whether or not a report is wanted; the record is
// touched only with report set. Blockers do not make it fail, but a failed lookup stops it with
// the earlier warnings already printed.
tbs_status_t obj_brtype_report_req_master_blockers(qibinfo* qibh,
                                                   const obj_chmaster_blockers_t* list, int report,
                                                   qib_reqmaster_report_t* rec) {
    if (list == nullptr || (report && rec == nullptr))
        return bad_args("obj_brtype_report_req_master_blockers", __LINE__);
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const obj_chmaster_blocker_t& e = list->entries[i];
        tbs_oid_t oid{};
        qib_mtype_t mtype = 0;
        tbs_status_t st;
        if ((st = map_obj_get_oid(qibh, e.obj, &oid)) != TBS_STATUS_OK ||
            (st = map_obj_get_mtype(qibh, e.obj, &mtype)) != TBS_STATUS_OK)
            return st;
        char text[64];
        tbs_oid_to_str(&oid, text);
        const bool branch = mtype == MT_BRANCH;
        if (branch && (e.reasons & OBJ_BLOCK_CKOUTS))
            imsg_print_shared(IMSG_WARNING, SUBSYS,
                              "A checkout on branch with oid:%s prevents transfer of mastership "
                              "of its branch type.\n",
                              -1, text);
        if (e.reasons & OBJ_BLOCK_LOCKED) {
            if (branch)
                imsg_print_shared(IMSG_WARNING, SUBSYS,
                                  "The branch with oid:%s is locked, which prevents transfer of "
                                  "mastership of its branch type.\n",
                                  -1, text);
            else
                imsg_print_shared(IMSG_WARNING, SUBSYS,
                                  "The branch type with oid:%s is locked, which prevents transfer "
                                  "of its mastership.\n",
                                  -1, text);
            // Appended behind the oids the access check stored, so n_locked must already be valid
            // here.
            if (report) add_locked(rec, oid);
        }
        if (e.reasons & OBJ_BLOCK_DENIED) {
            imsg_print_shared(IMSG_WARNING, SUBSYS,
                              "Requests for mastership of the branch with oid:%s are denied, "
                              "which prevents transfer of mastership of its type.\n",
                              -1, text);
            if (report) rec->verdicts[OBJ_RM_TYPE_SWITCH] = OBJ_VERDICT_AGAINST;
        }
    }
    return TBS_STATUS_OK;
}

// Without report the first obstacle comes back as the status. With report obstacles become
// verdicts and the call returns OK, except when this replica is not the master or a step itself
// fails. The record's done flag tells that the evaluation reached a conclusion.
tbs_status_t obj_chk_req_master_genl(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica, int report,
                                     qib_reqmaster_report_t* rec) {
    constexpr const char* op = "obj_chk_req_master_genl";
    qib_query::called(SUBSYS, op);
    if (qibh == nullptr) return bad_args(op, __LINE__);
    qib_query::frame f(qibh, SUBSYS, op, source);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    if (report) {
        if (rec == nullptr) return f.fail(bad_args(op, __LINE__), __LINE__);
        // Done ahead of the object checks, so a failure in them leaves a record with done at 0 and
        // no verdict evaluated.
        reset(rec);
    }
    // The request's replica and object come from the wire: checked always.
    qib_mtype_t rtype = 0, mtype = 0;
    if (replica == 0 || obj == 0) return f.fail(bad_args(op, __LINE__), __LINE__);
    if ((st = map_obj_get_mtype(qibh, replica, &rtype)) != TBS_STATUS_OK ||
        (st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (level < OBJ_REQMASTER_FEATURE_LEVEL) return f.fail(OBJ_ST_FEATURE_LEVEL, __LINE__);
    if (rtype != MT_REPLICA || !request_mtype(mtype))
        return f.fail(bad_args(op, __LINE__), __LINE__);
    if (!report) {
        int n = 0;
        if ((st = acc_check_reqmaster(qibh, obj, replica, 1, nullptr, nullptr, 0, nullptr, &n)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    } else {
        int n = 0;
        // The status is kept, not acted on at once: the verdicts on the requesting replica are
        // still to be recorded. The locks found go straight into the record's array, limited to
        // its size.
        st = acc_check_reqmaster(qibh, obj, replica, 0, nullptr, nullptr, OBJ_RM_LOCKED_MAX,
                                 rec->locked, &n);
        // Elsewhere than at the master the other checks are pointless, so their verdicts stay
        // unevaluated. The frame is ended normally, and the status still tells the caller.
        if (st == OBJ_ST_NOT_MASTER) {
            rec->verdicts[OBJ_RM_MASTERSHIP] = OBJ_VERDICT_AGAINST;
            rec->done = 1;
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            return OBJ_ST_NOT_MASTER;
        }
        bool gone = false;
        // A separate status variable keeps the access check's result in st, which is tested only
        // after both deletion flags have their verdicts.
        tbs_status_t fst = flag_of(qibh, replica, OBJ_FLAG_REPLICA_DELETED_A, &gone);
        if (fst != TBS_STATUS_OK) return f.fail(fst, __LINE__);
        rec->verdicts[OBJ_RM_REPLICA_DELETED_200] = verdict(gone);
        if ((fst = flag_of(qibh, replica, OBJ_FLAG_REPLICA_DELETED_B, &gone)) != TBS_STATUS_OK)
            return f.fail(fst, __LINE__);
        rec->verdicts[OBJ_RM_REPLICA_DELETED_400] = verdict(gone);
        if (st != TBS_STATUS_OK) {
            rec->done = 1;
            return f.fail(st, __LINE__);
        }
        // Limits the count to what the array can hold: -1 becomes 0, and OBJ_RM_LOCKED_MAX + 1
        // becomes OBJ_RM_LOCKED_MAX.
        rec->n_locked = n < 0 ? 0 : n > OBJ_RM_LOCKED_MAX ? OBJ_RM_LOCKED_MAX : n;
        rec->verdicts[OBJ_RM_MASTERSHIP] = OBJ_VERDICT_CLEAR;
        // Final for a branch; for a branch type it is worked out again once the blockers are
        // known.
        rec->verdicts[OBJ_RM_LOCKS] = verdict(rec->n_locked > 0);
    }
    // A version stands for its branch.
    if (version_mtype(mtype)) {
        tbs_dbid_t branch = 0;
        if ((st = ver_get_branch(qibh, obj, &branch)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        // Object and type must change together, since the type selects the path below. The access
        // check above was made on the version itself; the switches and checkouts are judged on the
        // branch.
        obj = branch;
        mtype = MT_BRANCH;
    }
    int denied = 0;
    if ((st = obj_reqmaster_is_denied_genl(qibh, obj, report, &denied, rec)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // With report the denial already stands in the verdicts, and the remaining checks still run.
    if (!report && denied) return f.fail(OBJ_ST_DENIED, __LINE__);
    obj_chmaster_blockers_t list{};
    if (mtype == MT_BRTYPE) {
        // The literal 1 makes a plain check look at the type's own lock too, so a locked type
        // counts in n_locked and is refused below.
        st = obj_brtype_has_chmaster_blockers(qibh, obj, 1, &list);
        if (st == TBS_STATUS_OK) st = obj_brtype_report_req_master_blockers(qibh, &list, report, rec);
        if (st == TBS_STATUS_OK) {
            if (!report) {
                // Locks take precedence: with one locked branch and three with checkouts the
                // status is OBJ_ST_LOCKS_PREVENT.
                if (list.n_locked > 0)
                    st = OBJ_ST_LOCKS_PREVENT;
                else if (list.n_ckouts > 0)
                    st = OBJ_ST_CKOUTS_PREVENT;
            } else {
                // Either source suffices: a lock found by the access check counts even if the list
                // has none.
                if (list.n_locked > 0 || rec->n_locked > 0)
                    rec->verdicts[OBJ_RM_LOCKS] = OBJ_VERDICT_AGAINST;
                else
                    rec->verdicts[OBJ_RM_LOCKS] = OBJ_VERDICT_CLEAR;
                rec->verdicts[OBJ_RM_CKOUTS] = verdict(list.n_ckouts > 0);
            }
        }
        // Runs before the status is tested, so the list is released on failure as well.
        obj_brtype_free_chmaster_blockers(qibh, &list);
        if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    } else {
        // No lock check is made on this path; the locks of a branch come from the access check
        // alone.
        int ckouts = 0;
        if ((st = obj_branch_has_blocking_ckouts(qibh, obj, &ckouts)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (!report && ckouts) return f.fail(OBJ_ST_CKOUTS_PREVENT, __LINE__);
        if (report) rec->verdicts[OBJ_RM_CKOUTS] = verdict(ckouts != 0);
    }
    if (report) rec->done = 1;
    return f.end(__LINE__);
}

tbs_status_t obj_chk_req_master(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica) {
    return obj_chk_req_master_genl(qibh, obj, replica, 0, nullptr);
}

// Compares the object's master with this replica's own object. The flag is cleared before the
// arguments are tested, so it reads 0 after a failure too, and the status must tell that from a
// real no.
tbs_status_t obj_has_local_mastership(qibinfo* qibh, tbs_dbid_t obj, int* flag) {
    if (flag != nullptr) *flag = 0;
    if (qibh == nullptr || obj == 0 || flag == nullptr)
        return bad_args("obj_has_local_mastership", __LINE__);
    tbs_dbid_t master = 0, self = 0;
    tbs_status_t st = map_get_master(qibh, obj, &master);
    if (st == TBS_STATUS_OK) st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &self);
    if (st != TBS_STATUS_OK) return st;
    *flag = master == self ? 1 : 0;
    return TBS_STATUS_OK;
}
