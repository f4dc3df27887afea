// The checks of the operations on elements, branches, versions,
// directories, symbolic links, derived objects, hyperlinks, labels,
// attributes, triggers and pools.  Each takes the request's caller, the
// mastership the operation needs, the lock objects that could stop it
// (tested under its operation) and then the permission: by caller classes,
// or where ACLs govern the kind (mostly the file elements' kind, whatever
// the object is) by an ACL, which refuses with 1001 after its report.
#include "acc/acc_frame.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/branch.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/map_msgs.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

using acc_internal::bad_args;
using acc_internal::caller_creds;
using acc_internal::check_locks_of;
using acc_internal::who_may;
using creds_t = credutl_whole_credentials_t;

// Not the master of the object.
constexpr tbs_status_t ACC_ST_NOT_MASTER = 1041;

constexpr qib_mtype_t MT_QIB = 1;
constexpr qib_mtype_t MT_DIR_ELEM = 2;
constexpr qib_mtype_t MT_FILE_ELEM = 5;
constexpr qib_mtype_t MT_VERSION = 8;
constexpr qib_mtype_t MT_BRANCH = 11;
constexpr qib_mtype_t MT_POOL = 12;

constexpr int WK_MAIN_BRTYPE = 3;
constexpr int WK_LOST_FOUND = 17;
constexpr int WK_THIS_REPLICA = 21;
constexpr int WK_HLTYPE_35 = 35;
constexpr int WK_HLTYPE_66 = 66;

// Replica preserve modes: identities and permissions, permissions only.
constexpr std::int32_t PRESERVE_ALL = 1;
constexpr std::int32_t PRESERVE_PERMS = 3;

constexpr std::uint32_t MODE_SETUID = 0x800;
constexpr std::uint32_t MODE_SETGID = 0x400;

// Permission bits on elements and the qib object.
constexpr std::uint32_t PERM_MOD_CHECKOUT = 0x1;
constexpr std::uint32_t PERM_MOD_TRIG = 0x2;
constexpr std::uint32_t PERM_MOD_BRANCH = 0x4;
// Shares its value with PERM_MOD_BRANCH. The two do not clash because this bit is asked of the qib
// object's ACL and the other of an element's.
constexpr std::uint32_t PERM_RMELEM = 0x4;
constexpr std::uint32_t PERM_RMVER = 0x8;
constexpr std::uint32_t PERM_MOD_LABEL = 0x10;
constexpr std::uint32_t PERM_MOD_TASK = 0x20;
constexpr std::uint32_t PERM_MOD_PROPS = 0x8000;
constexpr std::uint32_t PERM_DELETE = 0x10000;
constexpr std::uint32_t PERM_MOD_ATTR = 0x1000000;
constexpr std::uint32_t PERM_MOD_HLINK = 0x2000000;
constexpr std::uint32_t PERM_LOCK = 0x4000000;

constexpr int W_EG = ACC_WHO_ELEM_GROUP, W_EO = ACC_WHO_ELEM_OWNER, W_QO = ACC_WHO_QIB_OWNER,
              W_PR = ACC_WHO_PRIVILEGED, W_OO = ACC_WHO_OBJ_OWNER, W_OC = ACC_WHO_OBJ_CREATOR,
              W_OG = ACC_WHO_OBJ_GROUP;
// The number in each name is the mask's value, with bit k for class k: MASK_1C8 is 0x8 (element
// group) + 0x40 (element owner) + 0x80 (qib owner) + 0x100 (privileged). Each of the masks
// includes the last two.
constexpr int MASK_180 = W_QO | W_PR;
constexpr int MASK_188 = W_EG | W_QO | W_PR;
constexpr int MASK_1A0 = W_OO | W_QO | W_PR;
constexpr int MASK_1A4 = W_OG | W_OO | W_QO | W_PR;
constexpr int MASK_1C0 = W_EO | W_QO | W_PR;
constexpr int MASK_1C8 = W_EG | W_EO | W_QO | W_PR;
constexpr int MASK_1D0 = W_OC | W_EO | W_QO | W_PR;

bool is_version(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}
bool is_element(qib_mtype_t m) {
    return m == MT_DIR_ELEM || m == MT_FILE_ELEM;
}

// Whether ACLs govern the kind.
tbs_status_t acls(qibinfo* qibh, qib_mtype_t m, bool* yes) {
    int enforced = 0;
    const tbs_status_t st = acc_check_acls_enforced(qibh, m, &enforced);
    *yes = enforced != 0;
    // Callers must test the status before *yes: after a failure false does not mean that the
    // classes govern.
    return st;
}

// The ACL decision of a check: 1001 after the report when nothing grants.
tbs_status_t acl_decides(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, tbs_dbid_t elem,
                         int sources, std::uint32_t obj_bit, std::uint32_t elem_bit) {
    int granted = 0;
    // Element checks pass elem with elem_bit, while object and qib checks pass obj_bit, with obj 0
    // for the qib; the unused pair stays 0. TBS_ST_ERROR can thus mean that nothing was granted,
    // which acc_check_rmelem uses to try a second ACL.
    const tbs_status_t st = acc_check_permission_acl(qibh, access, obj, 0, elem, 0, sources,
                                                     obj_bit, elem_bit, 0, &granted);
    if (st != TBS_STATUS_OK) return st;
    return granted ? TBS_STATUS_OK : TBS_ST_ERROR;
}

// The element's ACL with the bit.
tbs_status_t elem_acl(qibinfo* qibh, qib_op_t access, tbs_dbid_t elem, std::uint32_t bit) {
    return acl_decides(qibh, access, 0, elem, ACC_ACL_SRC_ELEM, 0, bit);
}

// An obj of 0 never matches, even if the well-known object itself reads as 0, so callers may pass
// an optional dbid unchecked.
tbs_status_t wk_is(qibinfo* qibh, tbs_dbid_t obj, int index, bool* yes) {
    *yes = false;
    tbs_dbid_t d = 0;
    const tbs_status_t st = map_get_wk_obj(qibh, index, &d);
    if (st != TBS_STATUS_OK) return st;
    *yes = obj != 0 && d == obj;
    return TBS_STATUS_OK;
}

// Whether the version is checked out, and the replica its checkout
// records (0 when it is not checked out).
tbs_status_t ckout_master(qibinfo* qibh, tbs_dbid_t ver, bool* checked_out, tbs_dbid_t* master) {
    *checked_out = false;
    *master = 0;
    qib_ckout_info_t info{};
    tbs_status_t st = ver_get_ckout_info(qibh, ver, &info);
    // Not found is the normal answer for a version that is not checked out, so it becomes OK with
    // both outputs at their cleared values.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    *checked_out = true;
    return ver_ckout_get_master(qibh, &info, master);
}

// A checked-out version needs its branch mastered here.
tbs_status_t master_ckout_branch(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t m, qib_op_t op) {
    if (!is_version(m)) return TBS_STATUS_OK;
    int out = 0;
    tbs_status_t st = ver_is_checked_out(qibh, obj, &out);
    // Returns OK for a version that is not checked out, and the failure otherwise. Kinds that are
    // not versions passed above.
    if (st != TBS_STATUS_OK || !out) return st;
    tbs_dbid_t branch = 0;
    if ((st = ver_get_branch(qibh, obj, &branch)) != TBS_STATUS_OK) return st;
    return acc_check_master(qibh, branch, op, 0);
}

// A type whose instances take its mastership must be mastered here.
tbs_status_t master_by_type(qibinfo* qibh, tbs_dbid_t type, qib_op_t op, bool* by_type) {
    // A false *by_type with OK means that nothing was checked: a caller that needs mastership must
    // then test the instance's own object, as acc_check_modify_md does.
    const tbs_status_t st = acc_internal::type_masters_instances(qibh, type, by_type);
    if (st != TBS_STATUS_OK || !*by_type) return st;
    return acc_check_master(qibh, type, op, 0);
}

// The set-id rules of checkout and checkin: *decided set when a set-id
// mode bit decided (st the answer).
tbs_status_t setid_rules(qibinfo* qibh, tbs_dbid_t elem, qib_op_t op, const creds_t* creds,
                         bool checkout, bool* decided) {
    *decided = false;
    tbs_fstat_db_t fs{};
    tbs_status_t st = obj_get_fstat_db(qibh, elem, TBS_TEXT_MODE_RAW, &fs);
    if (st != TBS_STATUS_OK) return st;
    // With neither bit set the rules decide nothing. On checkout a set bit always decides, by
    // grant or by refusal. On checkin only a refusal decides, and a pass leaves the later tests of
    // acc_check_checkin to run.
    const bool setuid = (fs.mode & MODE_SETUID) != 0, setgid = (fs.mode & MODE_SETGID) != 0;
    if (setuid) {
        if ((st = who_may(qibh, 0, elem, MASK_1C0, op, creds)) != TBS_STATUS_OK) {
            // Only a refusal gets the set-id explanation; a failed look-up is returned without it.
            if (st == TBS_ST_ERROR)
                imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_SETID_RESTRICTED);
            *decided = true;
            return st;
        }
        // Set-uid alone settles a checkout. With set-gid as well, the group rule below must also
        // pass.
        if (!setgid && checkout) {
            *decided = true;
            return TBS_STATUS_OK;
        }
    }
    if (setgid) {
        // The mask names the element's group and not its owner. An owner outside that group passes
        // the set-uid test but fails here, unless he is also the qib owner or privileged.
        if ((st = who_may(qibh, 0, elem, MASK_188, op, creds)) != TBS_STATUS_OK) {
            if (st == TBS_ST_ERROR)
                imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_SETID_RESTRICTED);
            *decided = true;
            return st;
        }
        if (checkout) *decided = true;
    }
    return TBS_STATUS_OK;
}

// Each check in this file starts here: the handle is validated first, then the request's caller is
// read into the check's own copy, which the lock and class tests share.
tbs_status_t frame_creds(qibinfo* qibh, creds_t* creds) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return caller_creds(creds);
}

}  // namespace

// Tests locks and, when a group is given, its place in the qib's group list; it makes no
// mastership, class or ACL test. Either object may be 0 and then adds no locks.
tbs_status_t acc_check_mkelem(qibinfo* qibh, tbs_dbid_t first, tbs_dbid_t second,
                              tbs_dbid_t rolemap, const credutl_sid_t* group) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    // The list is shared by the whole process. Objects left from an earlier check would be tested
    // as well if it were not emptied before collecting.
    acc_empty_lock_objs();
    for (tbs_dbid_t o : {first, second}) {
        if (o != 0 && (st = acc_collect_lock_objs(qibh, o, 0)) != TBS_STATUS_OK) return st;
    }
    // The element does not exist yet, so its role map is found by kind, with object 0, or taken
    // from the caller.
    if ((st = acc_collect_controlling_rolemap_locks(qibh, 0, MT_FILE_ELEM, rolemap, 0)) !=
        TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, 11, &creds)) != TBS_STATUS_OK) return st;
    if (group == nullptr) return TBS_STATUS_OK;
    return acc_internal::in_qib_group_list(qibh, group, ACC_MSG_GROUP_NOT_IN_LIST_CREATE);
}

tbs_status_t acc_check_mkbranch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t brtype,
                                int skip_master) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0 || brtype == 0) return bad_args("acc_check_mkbranch", __FILE__, __LINE__);
    bool main_type = false;
    if ((st = wk_is(qibh, brtype, WK_MAIN_BRTYPE, &main_type)) != TBS_STATUS_OK) return st;
    // The main branch type is exempt from the mastership test, as is any type when the caller asks
    // to skip it.
    if (!skip_master && !main_type && (st = acc_check_master(qibh, brtype, 12, 0)) != TBS_STATUS_OK)
        return st;
    // The second number of each pair asks for the pool's locks too: here a locked pool stops the
    // branch as a locked element or type does.
    if ((st = check_locks_of(qibh, 12, &creds, {{elem, 1}, {brtype, 1}})) != TBS_STATUS_OK)
        return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    // The element takes the object's place in this call, so the bit goes in the object position
    // and not in the element one as in elem_acl.
    if (a) return acl_decides(qibh, 12, elem, 0, ACC_ACL_SRC_OBJ, PERM_MOD_BRANCH, 0);
    return who_may(qibh, 0, elem, MASK_1C8, 12, &creds);
}

// Runs mastership, then locks, then permission. The locks take in the element, its pool and the
// role map that controls it, so the kind has to be read before they are collected.
tbs_status_t acc_check_rmelem(qibinfo* qibh, tbs_dbid_t elem) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0) return bad_args("acc_check_rmelem", __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, elem, 14, 0)) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, elem, &m)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, elem, 1)) != TBS_STATUS_OK) return st;
    if ((st = acc_collect_controlling_rolemap_locks(qibh, elem, m, 0, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, 14, &creds)) != TBS_STATUS_OK) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    if (!a) return who_may(qibh, 0, elem, MASK_1C0, 14, &creds);
    // Delete on the element, or rmelem on the qib object.
    st = acl_decides(qibh, 14, elem, 0, ACC_ACL_SRC_OBJ, PERM_DELETE, 0);
    // Only a refusal goes on to the second ACL; a grant or a failed look-up is final. A caller
    // without delete on the element is thus still admitted by rmelem on the qib object.
    if (st != TBS_ST_ERROR) return st;
    return acl_decides(qibh, 14, 0, 0, ACC_ACL_SRC_QIB, PERM_RMELEM, 0);
}

tbs_status_t acc_check_rmslink(qibinfo* qibh, tbs_dbid_t slink) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (slink == 0) return bad_args("acc_check_rmslink", __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, slink, 55, 0)) != TBS_STATUS_OK) return st;
    // Object 0 collects the qib object alone, so only the qib's lock is tested and not one on the
    // link.
    if ((st = check_locks_of(qibh, 55, &creds, {{0, 0}})) != TBS_STATUS_OK) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    // With ACLs on, the link's owner has no claim of his own; the qib object's ACL decides with
    // the same bit as for removing elements.
    if (a) return acl_decides(qibh, 55, 0, 0, ACC_ACL_SRC_QIB, PERM_RMELEM, 0);
    return who_may(qibh, slink, 0, MASK_1A0, 55, &creds);
}

tbs_status_t acc_check_rmbranch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0 || branch == 0) return bad_args("acc_check_rmbranch", __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, branch, 15, 0)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, 15, &creds, {{branch, 1}})) != TBS_STATUS_OK) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    if (a) return elem_acl(qibh, 15, elem, PERM_MOD_BRANCH);
    // Passing the branch as the object lets its creator remove it, next to the element's owner.
    // Under ACLs neither class counts and the element's ACL decides alone.
    return who_may(qibh, branch, elem, MASK_1D0, 15, &creds);
}

tbs_status_t acc_check_rmver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t ver) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0 || ver == 0) return bad_args("acc_check_rmver", __FILE__, __LINE__);
    // The mastership that counts for a version is its branch's, so the branch is looked up first.
    tbs_dbid_t branch = 0;
    if ((st = ver_get_branch(qibh, ver, &branch)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_master(qibh, branch, 16, 0)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, 16, &creds, {{ver, 1}})) != TBS_STATUS_OK) return st;
    // A version labelled with a locked type goes only with its labels'
    // consent, unless the caller is privileged.
    if (map_is_privileged(qibh, 1) != TBS_STATUS_OK && !map_is_replaying(qibh)) {
        // A null cursor starts the walk and a null one ends it. A batch may come back empty while
        // the cursor is still open; the loop then just asks again.
        qib_cursor_h_t cursor = nullptr;
        tbs_dbid_t lbtypes[ACC_RMVER_LABEL_BATCH];
        do {
            int n = 0;
            if ((st = ver_next_labels(qibh, ver, &cursor, ACC_RMVER_LABEL_BATCH, lbtypes, &n)) !=
                TBS_STATUS_OK) {
                // An exit from the middle of the walk must close the cursor. The normal end needs
                // no close, as the cursor is null by then.
                ob_cursor_close(qibh, &cursor);
                return st;
            }
            for (int i = 0; i < n; ++i) {
                // Tests the locks of the label type and the version, then the right to modify the
                // version. The call empties and refills the process-wide lock list, so this
                // check's own lock test has to be finished before the loop. Operation 16 takes no
                // mastership test there.
                if ((st = acc_check_modify_md(16, qibh, ver, lbtypes[i])) != TBS_STATUS_OK) {
                    ob_cursor_close(qibh, &cursor);
                    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_RMVER_LABELED_LOCKED);
                    return st;
                }
            }
        } while (cursor != nullptr);
    }
    bool a = false;
    // Asks about the versions' kind, where the neighbouring checks ask about file elements, so the
    // two can be governed differently.
    if ((st = acls(qibh, MT_VERSION, &a)) != TBS_STATUS_OK) return st;
    if (a) return elem_acl(qibh, 16, elem, PERM_RMVER);
    return who_may(qibh, ver, elem, MASK_1D0, 16, &creds);
}

// Makes no mastership test and asks no ACL. lock_obj may be 0, and then only the qib object's lock
// counts.
tbs_status_t acc_check_rmdo(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t lock_obj,
                            int qib_owner_and_privileged_only) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (dobj == 0) return bad_args("acc_check_rmdo", __FILE__, __LINE__);
    if ((st = check_locks_of(qibh, 31, &creds, {{lock_obj, 0}})) != TBS_STATUS_OK) return st;
    // The flag drops the object's owner and group from those admitted, leaving the qib owner and
    // privileged callers.
    return who_may(qibh, dobj, 0, qib_owner_and_privileged_only ? MASK_180 : MASK_1A4, 31, &creds);
}

tbs_status_t acc_check_checkout(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch, int first,
                                int second) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0 || branch == 0) return bad_args("acc_check_checkout", __FILE__, __LINE__);
    // Mastership is skipped only for first 0 with second not 0. For example, (0, 0), (1, 0) and
    // (1, 1) all require the branch to be mastered here, and (0, 1) does not.
    if ((first != 0 || second == 0) &&
        (st = acc_check_master(qibh, branch, 10, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = check_locks_of(qibh, 10, &creds, {{branch, 0}})) != TBS_STATUS_OK) return st;
    bool decided = false;
    st = setid_rules(qibh, elem, 10, &creds, true, &decided);
    // A set-id verdict is final in both directions. The ACL or class test below is reached only
    // for elements with neither mode bit.
    if (st != TBS_STATUS_OK || decided) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    if (a) return elem_acl(qibh, 10, elem, PERM_MOD_CHECKOUT);
    return who_may(qibh, 0, elem, MASK_1C8, 10, &creds);
}

tbs_status_t acc_check_modcheckout(qib_op_t op, qibinfo* qibh, tbs_dbid_t branch) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 37 && op != 41) || branch == 0)
        return bad_args("acc_check_modcheckout", __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, branch, op, 0)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, op, &creds, {{branch, 0}})) != TBS_STATUS_OK) return st;
    // Only the branch is given, so the element whose ACL or classes decide is derived from it.
    tbs_dbid_t elem = 0;
    if ((st = branch_get_elem(qibh, branch, &elem)) != TBS_STATUS_OK) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    // The ACL is asked under operation 10, checkout, whichever of 37 and 41 is being checked; the
    // class test keeps the real operation.
    if (a) return elem_acl(qibh, 10, elem, PERM_MOD_CHECKOUT);
    return who_may(qibh, 0, elem, MASK_1C8, op, &creds);
}

tbs_status_t acc_check_uncheckout(qibinfo* qibh, tbs_dbid_t ver) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (ver == 0) return bad_args("acc_check_uncheckout", __FILE__, __LINE__);
    tbs_dbid_t branch = 0, elem = 0, master = 0;
    if ((st = ver_get_branch(qibh, ver, &branch)) != TBS_STATUS_OK) return st;
    if ((st = ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK) return st;
    bool out = false;
    if ((st = ckout_master(qibh, ver, &out, &master)) != TBS_STATUS_OK) return st;
    // The replica recorded by the checkout is passed as the master, so a checkout is judged by
    // where it was made. For a version not checked out it is 0, and the branch's own master is
    // read.
    if ((st = acc_check_master(qibh, branch, 27, master)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, 27, &creds, {{branch, 0}})) != TBS_STATUS_OK) return st;
    // No ACL is asked here even where ACLs govern elements. Under operation 27 the creator class
    // also makes its look-up in a different way.
    return who_may(qibh, ver, elem, MASK_1D0, 27, &creds);
}

tbs_status_t acc_check_checkin(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch, tbs_dbid_t ver) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0 || branch == 0 || ver == 0)
        return bad_args("acc_check_checkin", __FILE__, __LINE__);
    // Whatever refuses the mastership, the caller learns that this replica
    // does not master the branch.
    if ((st = acc_check_master(qibh, branch, 13, 0)) != TBS_STATUS_OK)
        return st == TBS_ST_ERROR ? ACC_ST_NOT_MASTER : st;
    if ((st = check_locks_of(qibh, 13, &creds, {{branch, 1}})) != TBS_STATUS_OK) return st;
    bool decided = false;
    // The rules can only refuse a checkin: when they pass, the classes and the ACL below must
    // still agree.
    st = setid_rules(qibh, elem, 13, &creds, false, &decided);
    if (st != TBS_STATUS_OK) return st;
    // Unlike checkout, the classes are tested even where ACLs govern. The caller must be the
    // version's creator, the element's owner, the qib owner or privileged, and must then also pass
    // the element's ACL.
    if ((st = who_may(qibh, ver, elem, MASK_1D0, 13, &creds)) != TBS_STATUS_OK) return st;
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    if (a) return elem_acl(qibh, 13, elem, PERM_MOD_CHECKOUT);
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_moddir(qib_op_t op, qibinfo* qibh, tbs_dbid_t dirver, int skip_classes,
                              int check_master) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 32 && op != 17) || dirver == 0)
        return bad_args("acc_check_moddir", __FILE__, __LINE__);
    tbs_dbid_t elem = 0, master = 0;
    if ((st = ver_get_elem(qibh, dirver, &elem)) != TBS_STATUS_OK) return st;
    bool out = false;
    if ((st = ckout_master(qibh, dirver, &out, &master)) != TBS_STATUS_OK) return st;
    // Stays 0 when the caller does not ask for the mastership test, which skips the whole block
    // below.
    int replicated = 0;
    if (check_master && (st = map_is_replicated(qibh, &replicated)) != TBS_STATUS_OK) return st;
    if (replicated) {
        // The lost+found directory is exempt from mastership, so it can be changed at any replica.
        bool lost_found = false;
        if ((st = wk_is(qibh, elem, WK_LOST_FOUND, &lost_found)) != TBS_STATUS_OK) return st;
        tbs_dbid_t branch = 0;
        // master is the replica recorded by the checkout, or 0 when the version is not checked
        // out, in which case the branch's master is read.
        if (!lost_found && ((st = ver_get_branch(qibh, dirver, &branch)) != TBS_STATUS_OK ||
                            (st = acc_check_master(qibh, branch, op, master)) != TBS_STATUS_OK))
            return st;
    }
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, 0, 0)) != TBS_STATUS_OK) return st;
    // A directory version that is already checked out is not stopped by its element's lock; only
    // the qib object's lock applies then.
    if (!out && (st = acc_collect_lock_objs(qibh, elem, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    // Reached only after mastership and locks have passed, so the flag skips the caller's classes
    // and nothing else.
    if (skip_classes) return TBS_STATUS_OK;
    return who_may(qibh, dirver, 0, MASK_180, op, &creds);
}

// The new type, the object and the caller are tested in turn. Mastership may be needed for both
// the type and the object, and the class test depends on the object's kind.
tbs_status_t acc_check_chtype(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_type,
                              int include_pool) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (obj == 0 || new_type == 0) return bad_args("acc_check_chtype", __FILE__, __LINE__);
    qib_mtype_t m = 0, tm = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    if ((st = map_obj_get_mtype(qibh, new_type, &tm)) != TBS_STATUS_OK) return st;
    // A branch needs its new type mastered here in any case. For the type kinds listed below,
    // mastership is needed only if the type masters its instances; for other type kinds the type's
    // mastership is not tested.
    if (m == MT_BRANCH) {
        if ((st = acc_check_master(qibh, new_type, 18, 0)) != TBS_STATUS_OK) return st;
    } else if (tm == 15 || tm == 16 || tm == 20 || tm == 27 || tm == 29) {
        bool by_type = false;
        if ((st = master_by_type(qibh, new_type, 18, &by_type)) != TBS_STATUS_OK) return st;
    }
    // This comes on top of the type's test: an object whose kind carries a mastership of its own
    // must be mastered here too.
    if (acc_internal::mastered_mtype(m) &&
        (st = acc_check_master(qibh, obj, 18, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = check_locks_of(qibh, 18, &creds, {{obj, include_pool ? 1 : 0}, {new_type, 0}})) !=
        TBS_STATUS_OK)
        return st;
    // Of the kinds, only elements are put to an ACL here. The element is passed as the element in
    // the class test, so that its owner is found under the element owner class.
    if (is_element(m)) {
        bool a = false;
        if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
        if (a) return acl_decides(qibh, 18, obj, 0, ACC_ACL_SRC_OBJ, PERM_MOD_PROPS, 0);
        return who_may(qibh, 0, obj, MASK_1C0, 18, &creds);
    }
    if (m == MT_BRANCH) {
        tbs_dbid_t elem = 0;
        if ((st = branch_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
        return who_may(qibh, obj, elem, MASK_1D0, 18, &creds);
    }
    // Exempt activities and checkpoints are admitted at this point, after their mastership and
    // locks have been tested.
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    return who_may(qibh, obj, 0, MASK_1A0, 18, &creds);
}

tbs_status_t acc_check_chpool(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t first_pool,
                              tbs_dbid_t second_pool) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (elem == 0) return bad_args("acc_check_chpool", __FILE__, __LINE__);
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, elem, &m)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, elem, 0)) != TBS_STATUS_OK) return st;
    // The first pool's lock is ignored for a directory element. The second pool's lock counts for
    // both kinds of element.
    if (m != MT_DIR_ELEM && first_pool != 0 &&
        (st = acc_collect_lock_objs(qibh, first_pool, 0)) != TBS_STATUS_OK)
        return st;
    if (second_pool != 0 && (st = acc_collect_lock_objs(qibh, second_pool, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, 29, &creds)) != TBS_STATUS_OK) return st;
    // The object and element are passed as 0 because the mask names only the qib owner and
    // privileged, which need neither.
    return who_may(qibh, 0, 0, MASK_180, 29, &creds);
}

tbs_status_t acc_check_protect(qibinfo* qibh, tbs_dbid_t obj, const credutl_sid_t* new_group,
                               int perms_change) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (obj == 0) return bad_args("acc_check_protect", __FILE__, __LINE__);
    // Replicas that preserve identities (or permissions, when they change)
    // take protections from the object's master only.
    int replicated = 0;
    if ((st = map_is_replicated(qibh, &replicated)) != TBS_STATUS_OK) return st;
    if (replicated) {
        tbs_dbid_t here = 0, master = 0;
        std::int32_t mode = 0, master_mode = 0;
        if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &here)) != TBS_STATUS_OK ||
            (st = map_replica_get_wndx_preserve(qibh, here, &mode)) != TBS_STATUS_OK ||
            (st = obj_get_master(qibh, obj, 0, &master)) != TBS_STATUS_OK)
            return st;
        // When this replica is the master, its mode is already known and serves for both sides.
        if (master == here) {
            master_mode = mode;
        } else if ((st = map_replica_get_wndx_preserve(qibh, master, &master_mode)) !=
                   TBS_STATUS_OK) {
            return st;
        }
        // Mode 1 counts as preserving for any change, mode 3 only for a change of permissions.
        // With mode 3 and perms_change 0, as when only the group changes, the replica is taken as
        // not preserving.
        const auto preserving = [&](std::int32_t md) {
            return md == PRESERVE_ALL || (md == PRESERVE_PERMS && perms_change);
        };
        // Both replicas must be preserving before mastership is required. If either is not, the
        // change is allowed at a replica that does not master the object.
        if (preserving(mode) && preserving(master_mode) &&
            (st = acc_check_master(qibh, obj, 30, master)) != TBS_STATUS_OK)
            return st;
    }
    if ((st = check_locks_of(qibh, 30, &creds, {{obj, 1}})) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (applies && (st = who_may(qibh, obj, 0, MASK_1A0, 30, &creds)) != TBS_STATUS_OK) return st;
    // No group, or one of type DONTCARE, means that the group is not being changed, so the two
    // group rules below do not apply.
    if (new_group == nullptr || new_group->type == CREDUTL_SID_TYPE_DONTCARE) return TBS_STATUS_OK;
    // The privilege is the request's caller's, never the server process's.
    if (!qib_caller_current()->privileged && !map_is_replaying(qibh) &&
        !credutl_has_group_whole(new_group, &creds)) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_PERMISSION, utl_op_to_long_str(30));
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_MEMBER_OF_NEW_GROUP);
        return TBS_ST_ERROR;
    }
    // The kinds whose new group must be in the qib's group list, the same as those without a
    // creator fallback in acc_perm.cpp. A privileged caller skips the membership test above but is
    // still held to this one.
    switch (m) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
    case 26:
        return acc_internal::in_qib_group_list(qibh, new_group, ACC_MSG_GROUP_NOT_IN_LIST_CHANGE);
    default: return TBS_STATUS_OK;
    }
}

tbs_status_t acc_check_lock_unlock(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, int check_master) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 8 && op != 9) || obj == 0)
        return bad_args("acc_check_lock_unlock", __FILE__, __LINE__);
    // The mastership test is at the caller's request. The checks below run either way.
    if (check_master && (st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    // Unlocking the qib object is not stopped by the qib's own lock.
    if (!(op == 9 && m == MT_QIB) &&
        (st = check_locks_of(qibh, op, &creds, {{0, 0}})) != TBS_STATUS_OK)
        return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    bool a = false;
    // ACLs are asked about for the object's own kind, so locking a version and locking an element
    // can be governed differently.
    if ((st = acls(qibh, m, &a)) != TBS_STATUS_OK) return st;
    if (a) {
        // For the qib object, privilege is tried first and a grant ends the check. Without one,
        // the qib object's own ACL can still grant the lock bit.
        if (m == MT_QIB) {
            int granted = 0;
            if ((st = acc_check_permission_acl(qibh, op, obj, m, 0, 0, ACC_ACL_SRC_PRIVILEGED, 0, 0,
                                               1, &granted)) != TBS_STATUS_OK)
                return st;
            if (granted) return TBS_STATUS_OK;
        }
        if (m == MT_QIB || is_element(m) || m == 43 || m == 44)
            return acl_decides(qibh, op, obj, 0, ACC_ACL_SRC_OBJ, PERM_LOCK, 0);
        // A version is judged by its element's ACL, so the element has to be looked up first.
        if (is_version(m)) {
            tbs_dbid_t elem = 0;
            if ((st = ver_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
            return elem_acl(qibh, op, elem, PERM_LOCK);
        }
        // Any other kind governed by ACLs is refused with an internal error. A kind newly brought
        // under ACLs needs a branch above before it can be locked or unlocked.
        tbs_log_int_error(ACC_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                          __LINE__, nullptr, "acc_check_lock_unlock", utl_mtype_to_str(m));
        return TBS_ST_ERROR;
    }
    // A pool is treated like the qib itself: its own owner is not enough to lock or unlock it.
    if (m == MT_QIB || m == MT_POOL) return who_may(qibh, 0, 0, MASK_180, op, &creds);
    // An element is passed in the element position, since the mask names the element owner and not
    // the object owner.
    if (is_element(m)) return who_may(qibh, 0, obj, MASK_1C0, op, &creds);
    if (m == MT_BRANCH) {
        tbs_dbid_t elem = 0;
        if ((st = branch_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
        return who_may(qibh, obj, elem, MASK_1D0, op, &creds);
    }
    return who_may(qibh, obj, 0, MASK_1A0, op, &creds);
}

tbs_status_t acc_check_modify_hlink(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t hltype,
                                    tbs_dbid_t other_end, int skip_master, int skip_locks,
                                    int end_early, int refuse_exemption, int* remote_owner) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 21 && op != 25) || obj == 0)
        return bad_args("acc_check_modify_hlink", __FILE__, __LINE__);
    tbs_dbid_t elem = 0;
    if ((st = obj_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
    if (op == 21) {
        // For operation 21 this flag ends the check after the handle, caller, arguments and
        // element look-up, before any mastership, lock or permission test.
        if (end_early) return TBS_STATUS_OK;
        bool by_type = false;
        if (!skip_master && hltype != 0 &&
            (st = master_by_type(qibh, hltype, op, &by_type)) != TBS_STATUS_OK)
            return st;
    } else if (end_early) {
        // For operation 25 the flag leaves at most one test, a mastership for the two hyperlink
        // types below. The locks and classes are not reached.
        if (skip_master) return TBS_STATUS_OK;
        bool is35 = false, is66 = false;
        if ((st = wk_is(qibh, hltype, WK_HLTYPE_35, &is35)) != TBS_STATUS_OK ||
            (st = wk_is(qibh, hltype, WK_HLTYPE_66, &is66)) != TBS_STATUS_OK)
            return st;
        if (!is35 && !is66) return TBS_STATUS_OK;
        // Mastership is asked of the other end when one is given and of the object itself when
        // not.
        return acc_check_master(qibh, other_end != 0 ? other_end : obj, op, 0);
    } else if (!skip_master && other_end != 0 &&
               (st = acc_check_master(qibh, other_end, op, 0)) != TBS_STATUS_OK) {
        return st;
    }
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    // Not covered by skip_master: a checked-out version needs its branch mastered here whatever
    // the caller skips.
    if ((st = master_ckout_branch(qibh, obj, m, op)) != TBS_STATUS_OK) return st;
    if (!skip_locks) {
        acc_empty_lock_objs();
        if (hltype != 0 && (st = acc_collect_lock_objs(qibh, hltype, 0)) != TBS_STATUS_OK)
            return st;
        // An object within an element is stopped by its element's lock. Only an object outside
        // elements is collected itself.
        if ((st = acc_collect_lock_objs(qibh, elem != 0 ? elem : obj, 0)) != TBS_STATUS_OK)
            return st;
        if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    }
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    bool a = false;
    if ((st = acls(qibh, m, &a)) != TBS_STATUS_OK) return st;
    if (a) {
        if (elem != 0) return elem_acl(qibh, op, elem, PERM_MOD_HLINK);
        return acl_decides(qibh, op, obj, 0, ACC_ACL_SRC_OBJ, PERM_MOD_HLINK, 0);
    }
    // A caller that passes no flag gets one set to 1, which turns on the rule for remote owners,
    // since both operations are guarded. A caller that passes its own sees it cleared if the qib
    // owner class is what admits.
    int local_flag = 1;
    int* flag = remote_owner != nullptr ? remote_owner : &local_flag;
    // With an element, the object is passed as 0: the element's group and owner count, not the
    // object's.
    if (elem != 0)
        return acc_check_permission_full_int(qibh, 0, elem, 0, MASK_1C8, op, &creds, 0, flag);
    if (m == MT_QIB) {
        // On the qib object, a hyperlink of this well-known type needs no class at all unless the
        // caller refuses the exemption.
        bool is35 = false;
        if ((st = wk_is(qibh, hltype, WK_HLTYPE_35, &is35)) != TBS_STATUS_OK) return st;
        if (is35 && !refuse_exemption) return TBS_STATUS_OK;
        return acc_check_permission_full_int(qibh, 0, 0, 0, MASK_180, op, &creds, 0, flag);
    }
    return acc_check_permission_full_int(qibh, obj, 0, 0, MASK_1A4, op, &creds, 0, flag);
}

tbs_status_t acc_check_modify_md(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t type) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    switch (op) {
    // This one comes from acc_check_rmver, which asks for each label whether the version may be
    // modified.
    case 16:
    case 19:
    case 20:
    case 22:
    case 23:
    case 24:
    case 26: break;
    default: return bad_args("acc_check_modify_md", __FILE__, __LINE__);
    }
    if (obj == 0) return bad_args("acc_check_modify_md", __FILE__, __LINE__);
    tbs_dbid_t elem = 0, branch = 0;
    qib_mtype_t m = 0;
    if ((st = obj_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
    // Branches exist only within elements; for other objects branch stays 0.
    if (elem != 0 && (st = obj_get_branch(qibh, obj, &branch)) != TBS_STATUS_OK) return st;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    if ((op == 19 || op == 20 || op == 23 || op == 24) && type != 0) {
        bool by_type = false;
        if ((st = master_by_type(qibh, type, op, &by_type)) != TBS_STATUS_OK) return st;
        if (!by_type) {
            // A per-instance type: the object the instance belongs to.
            qib_occurs_t occurs = 0;
            if ((st = type_get_occurs(qibh, type, &occurs)) != TBS_STATUS_OK) return st;
            // With occurs 1 the element is tested, with 2 or 3 the branch. Otherwise the kind
            // chooses: the element itself, the branch for a version or branch, or else the object.
            // A version with occurs 1 thus needs its element mastered here. A result of 0, as for
            // occurs 1 outside an element, means no test.
            tbs_dbid_t by = obj;
            if (occurs == 1) {
                by = elem;
            } else if (occurs == 2 || occurs == 3) {
                by = branch;
            } else if (is_element(m)) {
                by = elem;
            } else if (is_version(m) || m == MT_BRANCH) {
                by = branch;
            }
            if (by != 0 && (st = acc_check_master(qibh, by, op, 0)) != TBS_STATUS_OK) return st;
        }
        // Applies whether or not the type masters its instances, so a checked-out version always
        // needs its branch mastered here as well.
        if ((st = master_ckout_branch(qibh, obj, m, op)) != TBS_STATUS_OK) return st;
    }
    acc_empty_lock_objs();
    if (type != 0 && (st = acc_collect_lock_objs(qibh, type, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_collect_lock_objs(qibh, obj, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    const bool trigger = op == 22 || op == 26;
    // Triggers outside an element always take the object's classes.
    if (trigger && elem == 0) return who_may(qibh, obj, 0, MASK_1A4, op, &creds);
    // Triggers outside an element have returned by now, so this exemption does not reach them.
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    bool a = false;
    if ((st = acls(qibh, m, &a)) != TBS_STATUS_OK) return st;
    if (a) {
        // Operations 20 and 24 take the attribute bit and 22 and 26 the trigger bit. The rest, 19,
        // 23 and the 16 used by acc_check_rmver, take the label bit.
        const std::uint32_t bit = trigger                  ? PERM_MOD_TRIG
                                  : (op == 20 || op == 24) ? PERM_MOD_ATTR
                                                           : PERM_MOD_LABEL;
        if (elem != 0) return elem_acl(qibh, op, elem, bit);
        return acl_decides(qibh, op, obj, 0, ACC_ACL_SRC_OBJ, bit, 0);
    }
    if (elem != 0) return who_may(qibh, 0, elem, MASK_1C8, op, &creds);
    return who_may(qibh, obj, 0, MASK_1A4, op, &creds);
}

namespace {

tbs_status_t vermap_check(qibinfo* qibh, tbs_dbid_t lbtype, qib_op_t op, const char* check) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (lbtype == 0) return bad_args(check, __FILE__, __LINE__);
    bool by_type = false;
    // Called directly and not through master_by_type, because a type that does not master its
    // instances has to be refused here instead of passed over.
    if ((st = acc_internal::type_masters_instances(qibh, lbtype, &by_type)) != TBS_STATUS_OK)
        return st;
    // A version map follows its label type everywhere: only a type that
    // masters its instances can carry one.
    if (!by_type) return bad_args(check, __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, lbtype, op, 0)) != TBS_STATUS_OK) return st;
    // This is the last test: mastership and the label type's locks decide, with no class or ACL
    // test after them.
    return check_locks_of(qibh, op, &creds, {{lbtype, 0}});
}

}  // namespace

// Runs under the same operation number that acc_check_modify_md takes for a single object; 23,
// used below, is the other one they share.
tbs_status_t acc_check_mkvermap(qibinfo* qibh, tbs_dbid_t lbtype) {
    return vermap_check(qibh, lbtype, 19, "acc_check_mkvermap");
}

tbs_status_t acc_check_rmvermap(qibinfo* qibh, tbs_dbid_t lbtype) {
    return vermap_check(qibh, lbtype, 23, "acc_check_rmvermap");
}

tbs_status_t acc_check_mkslink(qibinfo* qibh, const credutl_sid_t* group) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    // The link does not exist yet, so only the qib object's lock can stop it. Without a group this
    // is the last test.
    if ((st = check_locks_of(qibh, 33, &creds, {{0, 0}})) != TBS_STATUS_OK) return st;
    if (group == nullptr) return TBS_STATUS_OK;
    return acc_internal::in_qib_group_list(qibh, group, ACC_MSG_GROUP_NOT_IN_LIST_CREATE);
}

tbs_status_t acc_check_modtask(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (obj == 0) return bad_args("acc_check_modtask", __FILE__, __LINE__);
    if ((st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, op, &creds, {{obj, 0}})) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    tbs_dbid_t elem = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    if ((st = obj_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    // Outside an element no ACL is asked: the object's group and owner, the qib owner and
    // privileged callers are admitted.
    if (elem == 0) return who_may(qibh, obj, 0, MASK_1A4, op, &creds);
    bool a = false;
    if ((st = acls(qibh, MT_FILE_ELEM, &a)) != TBS_STATUS_OK) return st;
    // The ACL is asked under operation 121 whatever op is; the mastership, lock and class tests
    // use op itself.
    if (a) return elem_acl(qibh, 121, elem, PERM_MOD_TASK);
    return who_may(qibh, 0, elem, MASK_1C8, op, &creds);
}

tbs_status_t acc_check_modpvar(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, int check_master) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (obj == 0) return bad_args("acc_check_modpvar", __FILE__, __LINE__);
    // Mastership is tested only on request. The locks of the object then decide, with no class or
    // ACL test.
    if (check_master && (st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
    return check_locks_of(qibh, op, &creds, {{obj, 0}});
}

tbs_status_t acc_check_referenced_objs(qibinfo* qibh, qib_op_t op, int count,
                                       const tbs_dbid_t* objs) {
    creds_t creds{};
    tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    // A count of 0 is valid even with a null array; the lock test then runs on an empty list.
    if (count < 0 || (count > 0 && objs == nullptr))
        return bad_args("acc_check_referenced_objs", __FILE__, __LINE__);
    acc_empty_lock_objs();
    for (int i = 0; i < count; ++i) {
        // The 1 asks for each element's pool as well, so one locked pool among the referenced
        // objects is enough to stop the operation.
        if ((st = acc_collect_lock_objs(qibh, objs[i], 1)) != TBS_STATUS_OK) return st;
    }
    return acc_check_locks(qibh, op, &creds);
}

// Tests the caller's classes alone: the object's owner, the qib owner or privileged. It makes no
// mastership or lock test and asks no ACL, even where ACLs govern the kind.
tbs_status_t acc_check_independent_guard(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op) {
    creds_t creds{};
    const tbs_status_t st = frame_creds(qibh, &creds);
    if (st != TBS_STATUS_OK) return st;
    if (obj == 0) return bad_args("acc_check_independent_guard", __FILE__, __LINE__);
    return who_may(qibh, obj, 0, MASK_1A0, op, &creds);
}
