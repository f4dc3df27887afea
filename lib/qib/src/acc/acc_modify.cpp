// The checks that whole families of operations share: simple operations on
// the qib, creating objects, modifying or removing objects, types,
// policies and role maps, the change-management objects, and a check over
// several objects at once.  Each takes the request's caller, the
// mastership it needs, the lock objects it names (tested under its
// operation) and then its permission decision, and stops at the first
// refusal or failure.
#include "acc/acc_frame.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_priv.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

using acc_internal::bad_args;
using acc_internal::caller_creds;
using acc_internal::check_locks_of;
using acc_internal::who_may;

// Runs the shared access checks as a fixed chain in which each step returns its status at once
// unless it is TBS_STATUS_OK. Static tables and predicates first map an operation or metatype to
// the steps it needs; the public functions are then mostly thin wrappers around
// simple_create_subr, rm_or_mod_jov and acc_check_simple_modify_perm_opt_master_opt_int. The lock
// list is state shared between calls: it must be emptied, filled and tested in that order, unless
// a caller asks for its entries to be kept. The decision itself comes from the caller classes or,
// for policies, role maps and types with enforced ACLs, from the type's ACL.
constexpr int QIB_OWNER_OR_PRIVILEGED = ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED;
constexpr int OWNER_QIB_OWNER_OR_PRIVILEGED =
    ACC_WHO_OBJ_OWNER | ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED;

// Gate for the general modify check: an operation missing here is rejected as a bad argument. 80
// to 87 are all accepted, so 82 and 83, which are refused on predefined objects, need no case of
// their own.
bool in_simple_modify_set(qib_op_t op) {
    switch (op) {
    case 6:
    case 35:
    case 36:
    case 40:
    case 47:
    case 66:
    case 67:
    case 106:
    case 109:
    case 120:
    case 124:
    case 126:
    case 130:
    case 131: return true;
    default: return op >= 80 && op <= 87;
    }
}

// Operations whose controlling role map's locks count too.
bool counts_rolemap_locks(qib_op_t op) {
    // All six are also in in_simple_modify_set, and none is in refused_on_predefined, so in the
    // general check an operation takes at most one of those two extra steps.
    return op == 6 || op == 40 || op == 106 || op == 109 || op == 124 || op == 126;
}

// Operations refused on predefined objects.
bool refused_on_predefined(qib_op_t op) {
    return op == 35 || op == 67 || op == 82 || op == 83 || op == 130 || op == 131;
}

// Types whose instances may take the type's mastership.
bool shared_master_type_mtype(qib_mtype_t m) {
    return m == 15 || m == 16 || m == 20 || m == 27 || m == 29;
}

// Looks the metatype up only when the caller left it 0, which saves a look-up for callers that
// already know it. A nonzero value is used unchecked against the object.
tbs_status_t mtype_of(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t* m) {
    if (*m != 0) return TBS_STATUS_OK;
    return map_obj_get_mtype(qibh, obj, m);
}

// The operation that the change-management object's metatype names, by
// column (0 make, 1 remove, 2 modify); 0 for a metatype without one.
qib_op_t jov_op(qib_mtype_t m, int column) {
    // Rows start at metatype 35, so metatype 38 with column 1 reads ops[3][1], which is 75. A new
    // row must keep the metatypes consecutive.
    static constexpr qib_op_t ops[7][3] = {
        {105, 106, 115},  // 35 component
        {107, 109, 108},  // 36 folder
        {102, 104, 103},  // 37 project
        {58, 75, 63},     // 38 activity
        {96, 98, 97},     // 39 stream
        {118, 119, 114},  // 40 timeline
        {99, 101, 100},   // 41 baseline
    };
    // Keeps the row index within 0 to 6. The column is not tested, so callers must pass 0, 1 or 2.
    if (m < 35 || m > 41) return 0;
    return ops[m - 35][column];
}

// The operation by which the several-objects check decides on an object.
qib_op_t sum_op(qib_mtype_t m) {
    // For 36 to 41 these equal the modify column of jov_op, and the two should be kept in step.
    // Metatype 35 has no entry here and yields 0, which the caller turns into an error.
    switch (m) {
    case 28:
    case 38:
    case 42: return 63;
    case 33: return 72;
    case 36: return 108;
    case 37: return 103;
    case 39: return 97;
    case 40: return 114;
    case 41: return 100;
    default: return 0;
    }
}

// Common body of the two create checks. The public functions check the handle before calling, and
// pass their own name in check so that a bad operation is logged under it.
tbs_status_t simple_create_subr(qib_op_t op, qibinfo* qibh, tbs_dbid_t type,
                                const credutl_sid_t* group, const char* check) {
    switch (op) {
    case 28:
    case 34:
    case 45:
    case 59:
    case 60:
    case 64:
    case 79: break;
    default: return bad_args(check, __FILE__, __LINE__);
    }
    credutl_whole_credentials_t creds{};
    tbs_status_t st = caller_creds(&creds);
    if (st != TBS_STATUS_OK) return st;
    // Without a type there is no mastership to test, and the lock test below then names object 0,
    // the qib itself.
    if (type != 0) {
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, type, &m)) != TBS_STATUS_OK) return st;
        bool by_type = false;
        // The type's mastership matters only when its metatype is one of the shared ones and
        // type_masters_instances says so for this type; otherwise creation goes on without asking
        // for it.
        if (shared_master_type_mtype(m) &&
            ((st = acc_internal::type_masters_instances(qibh, type, &by_type)) != TBS_STATUS_OK ||
             (by_type && (st = acc_check_master(qibh, type, op, 0)) != TBS_STATUS_OK)))
            return st;
    }
    if ((st = check_locks_of(qibh, op, &creds, {{type, 0}})) != TBS_STATUS_OK) return st;
    if (op == 28 || op == 45 || op == 64)
        return who_may(qibh, 0, 0, QIB_OWNER_OR_PRIVILEGED, op, &creds);
    // Operation 34 depends on the group being in the qib's list, but only when a group was given.
    // Operations 59, 60 and 79, and 34 without a group, are decided by the locks alone.
    if (op == 34 && group != nullptr)
        return acc_internal::in_qib_group_list(qibh, group, ACC_MSG_GROUP_NOT_IN_LIST_CREATE);
    return TBS_STATUS_OK;
}

}  // namespace

// Three operations take different paths: 0 is decided by locks alone, 38 by caller class alone,
// and 70 needs both.
tbs_status_t acc_check_simple(qib_op_t op, qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (op != 0 && op != 38 && op != 70) return bad_args("acc_check_simple", __FILE__, __LINE__);
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    // Removing the qib is not stopped by its lock: the lock goes with it.
    if (op != 38 && (st = check_locks_of(qibh, op, &creds, {{0, 0}})) != TBS_STATUS_OK) return st;
    if (op == 0) return TBS_STATUS_OK;
    return who_may(qibh, 0, 0, QIB_OWNER_OR_PRIVILEGED, op, &creds);
}

tbs_status_t acc_check_simple_create(qib_op_t op, qibinfo* qibh, tbs_dbid_t type) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return simple_create_subr(op, qibh, type, nullptr, "acc_check_simple_create");
}

// Passes type 0, so no type mastership is tested and only the qib's own locks are named. The group
// has an effect only for operation 34.
tbs_status_t acc_check_do_create(qib_op_t op, qibinfo* qibh, const credutl_sid_t* group) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return simple_create_subr(op, qibh, 0, group, "acc_check_do_create");
}

// Works through predefined objects, mastership, locks and then caller classes. The skip flags drop
// single steps, but the lock test has no flag and is always reached unless an earlier step fails.
// An mtype of 0 means it is looked up from the object.
tbs_status_t acc_check_simple_modify_perm_opt_master_opt_int(qib_op_t op, qibinfo* qibh,
                                                             tbs_dbid_t obj, qib_mtype_t mtype,
                                                             int skip_priv_test, int skip_classes,
                                                             int skip_master, int remote_owner,
                                                             int keep_list, int pass_no_priv) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (!in_simple_modify_set(op) || obj == 0)
        return bad_args("acc_check_simple_modify_perm_opt_master_opt_int", __FILE__, __LINE__);
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    if ((st = mtype_of(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    if (refused_on_predefined(op) && (st = acc_check_predefined(qibh, obj, op)) != TBS_STATUS_OK)
        return st;
    // Mastership is asked for only when the metatype is one that is mastered, so the metatype must
    // be known by this point.
    if (!skip_master && acc_internal::mastered_mtype(mtype) &&
        (st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK)
        return st;
    // With keep_list set, objects the caller put on the list beforehand are tested together with
    // this one, under the same operation.
    if (!keep_list) acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, obj, 0)) != TBS_STATUS_OK) return st;
    if (counts_rolemap_locks(op) &&
        (st = acc_collect_controlling_rolemap_locks(qibh, obj, mtype, 0, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, mtype, &applies)) != TBS_STATUS_OK) return st;
    if (applies && !skip_classes)
        return acc_check_permission_full_int(qibh, obj, 0, 0, OWNER_QIB_OWNER_OR_PRIVILEGED, op,
                                             &creds, 0, &remote_owner);
    // Reached with applies set only if skip_classes was given. pass_no_priv then accepts the
    // caller even for a remote-guarded operation.
    if (applies && pass_no_priv) return TBS_STATUS_OK;
    // With the caller classes skipped, an operation a remote qib owner is
    // held back from still needs a privileged caller or the qib owner.
    if (skip_priv_test || !acc_op_is_remote_guarded(op)) return TBS_STATUS_OK;
    return map_is_privileged(qibh, 0);
}

// Fills in the usual defaults: metatype looked up, privilege test kept, remote_owner 1 and a fresh
// lock list.
tbs_status_t acc_check_simple_modify_perm_opt_master_opt(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj,
                                                         int skip_classes, int skip_master) {
    return acc_check_simple_modify_perm_opt_master_opt_int(op, qibh, obj, 0, 0, skip_classes,
                                                           skip_master, 1, 0, 0);
}

tbs_status_t acc_check_simple_modify(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, int skip_classes) {
    return acc_check_simple_modify_perm_opt_master_opt(op, qibh, obj, skip_classes, 0);
}

tbs_status_t acc_check_simple_modify_no_root(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj,
                                             int skip_classes, int pass_no_priv) {
    return acc_check_simple_modify_perm_opt_master_opt_int(op, qibh, obj, 0, 0, skip_classes, 0, 1,
                                                           0, pass_no_priv);
}

// Takes only operations 35 and 6. Whether ACLs are enforced for the type's metatype chooses
// between the plain modify check and the type's ACL, and both routes pass through the same
// mastership and lock steps.
tbs_status_t acc_check_modify_type_int(qib_op_t op, qibinfo* qibh, tbs_dbid_t type,
                                       int skip_classes, int remote_owner, int keep_list) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 35 && op != 6) || type == 0)
        return bad_args("acc_check_modify_type_int", __FILE__, __LINE__);
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, type, &m)) != TBS_STATUS_OK) return st;
    int enforced = 0;
    if ((st = acc_check_acls_enforced(qibh, m, &enforced)) != TBS_STATUS_OK) return st;
    // The metatype already found is handed on, so it is not looked up twice. The privilege test
    // stays on here, since no ACL will decide.
    if (!enforced)
        return acc_check_simple_modify_perm_opt_master_opt_int(op, qibh, type, m, 0, skip_classes,
                                                               0, remote_owner, keep_list, 0);
    // Under ACLs the type's own ACL decides; mastership, predefined
    // objects and locks still apply.
    if ((st = acc_check_simple_modify_perm_opt_master_opt_int(
             op, qibh, type, m, 1, 1, 0, remote_owner, keep_list, 0)) != TBS_STATUS_OK)
        return st;
    int allowed = 0;
    if ((st = acc_check_type_operation_acl(qibh, op, type, m, &allowed)) != TBS_STATUS_OK)
        return st;
    // A denial by the ACL comes back as TBS_ST_ERROR, not TBS_ST_EACCES as in acc_check_mktype, so
    // callers cannot tell the two checks' refusals by one code.
    return allowed ? TBS_STATUS_OK : TBS_ST_ERROR;
}

tbs_status_t acc_check_modify_type(qib_op_t op, qibinfo* qibh, tbs_dbid_t type, int skip_classes,
                                   int remote_owner) {
    return acc_check_modify_type_int(op, qibh, type, skip_classes, remote_owner, 0);
}

// Operation 130 must pass the predefined-object test, while 124 adds the controlling role map's
// locks instead. In both cases the policy's ACL gives the final answer, and it is asked only after
// the locks pass.
tbs_status_t acc_check_modify_policy(qib_op_t op, qibinfo* qibh, tbs_dbid_t policy, int,
                                     int check_master) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if ((op != 130 && op != 124) || policy == 0)
        return bad_args("acc_check_modify_policy", __FILE__, __LINE__);
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    if (check_master && (st = acc_check_master(qibh, policy, op, 0)) != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, policy, &m)) != TBS_STATUS_OK) return st;
    if (op == 130 && (st = acc_check_predefined(qibh, policy, op)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, policy, 0)) != TBS_STATUS_OK) return st;
    if (op == 124 &&
        (st = acc_collect_controlling_rolemap_locks(qibh, policy, 43, 0, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, policy, m, &applies)) != TBS_STATUS_OK) return st;
    int allowed = 0;
    if ((st = acc_check_type_operation_acl(qibh, op, policy, 43, &allowed)) != TBS_STATUS_OK)
        return st;
    return allowed ? TBS_STATUS_OK : TBS_ST_ERROR;
}

// Handles 131 and 126. The policies involved are put on the lock list as well as the role map, so
// a lock on any of them can stop the operation.
tbs_status_t acc_check_modify_rolemap(qib_op_t op, qibinfo* qibh, int, tbs_dbid_t rolemap,
                                      tbs_dbid_t new_policy, tbs_dbid_t old_policy, int,
                                      int check_master) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Modifying needs the policy the role map is to implement.
    if ((op != 131 && op != 126) || rolemap == 0 || (op == 131 && new_policy == 0))
        return bad_args("acc_check_modify_rolemap", __FILE__, __LINE__);
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    if (check_master && (st = acc_check_master(qibh, rolemap, op, 0)) != TBS_STATUS_OK) return st;
    // Must come before the policies are added: the role map's own objects are appended further
    // down, and emptying the list there would lose the policies' locks.
    acc_empty_lock_objs();
    if (op == 126 && old_policy != 0 && (st = acc_add_lock_obj(old_policy)) != TBS_STATUS_OK)
        return st;
    // Only a real change of policy involves the policies. With new_policy 5 and old_policy 0, just
    // 5 is added and tested for mastership; with both 5, neither step runs.
    if (op == 131 && new_policy != old_policy) {
        for (tbs_dbid_t p : {new_policy, old_policy}) {
            if (p != 0 && (st = acc_add_lock_obj(p)) != TBS_STATUS_OK) return st;
        }
        // This test does not depend on check_master, which governs the role map's mastership only.
        for (tbs_dbid_t p : {new_policy, old_policy}) {
            if (p != 0 && (st = acc_check_master(qibh, p, op, 0)) != TBS_STATUS_OK) return st;
        }
    }
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, rolemap, &m)) != TBS_STATUS_OK) return st;
    if (op == 131 && (st = acc_check_predefined(qibh, rolemap, op)) != TBS_STATUS_OK) return st;
    if ((st = acc_collect_lock_objs(qibh, rolemap, 0)) != TBS_STATUS_OK) return st;
    if (op == 126 &&
        (st = acc_collect_controlling_rolemap_locks(qibh, rolemap, 44, 0, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, op, &creds)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, rolemap, m, &applies)) != TBS_STATUS_OK) return st;
    int allowed = 0;
    if ((st = acc_check_type_operation_acl(qibh, op, rolemap, 44, &allowed)) != TBS_STATUS_OK)
        return st;
    return allowed ? TBS_STATUS_OK : TBS_ST_ERROR;
}

// The object does not exist yet, so there is no mastership to test and only the qib's locks count.
// No caller class is asked for. A metatype outside 35 to 41 gives TBS_ST_ERROR without logging a
// bad argument.
tbs_status_t acc_check_mk_jov_qib_obj(qibinfo* qibh, qib_mtype_t mtype) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    const qib_op_t op = jov_op(mtype, 0);
    if (op == 0) return TBS_ST_ERROR;
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    return check_locks_of(qibh, op, &creds, {{0, 0}});
}

namespace {

// The column picks both the operation number and how strict the check is: folder 36 gives 109 for
// removal and 108 for modification.
tbs_status_t rm_or_mod_jov(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int column) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    const qib_op_t op = jov_op(mtype, column);
    if (op == 0 || obj == 0) return TBS_ST_ERROR;
    credutl_whole_credentials_t creds{};
    if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
    if ((st = check_locks_of(qibh, op, &creds, {{obj, 0}})) != TBS_STATUS_OK) return st;
    // Modifying ends with mastership and locks; only removal goes on to require an owner or a
    // privileged caller.
    if (column == 2) return TBS_STATUS_OK;
    return who_may(qibh, obj, 0, OWNER_QIB_OWNER_OR_PRIVILEGED, op, &creds);
}

}  // namespace

tbs_status_t acc_check_rm_jov_qib_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype) {
    return rm_or_mod_jov(qibh, obj, mtype, 1);
}

tbs_status_t acc_check_mod_jov_qib_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype) {
    return rm_or_mod_jov(qibh, obj, mtype, 2);
}

// Passes as soon as one object lets the caller through, so later objects are not looked at. A
// failing mastership or lock test ends the whole check instead of moving on to the next object.
tbs_status_t acc_check_sum_permission(qibinfo* qibh, int count, const tbs_dbid_t* objs) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (count <= 0 || objs == nullptr) return TBS_ST_ERROR;
    // The refusal is printed once, for the last object decided on, also
    // when entries of none follow it.
    int last = count - 1;
    while (last > 0 && objs[last] == 0) --last;
    // Stands as the answer when every entry is 0, since the loop then decides on nothing.
    tbs_status_t result = TBS_ST_ERROR;
    for (int i = 0; i < count; ++i) {
        const tbs_dbid_t obj = objs[i];
        if (obj == 0) continue;
        credutl_whole_credentials_t creds{};
        if ((st = caller_creds(&creds)) != TBS_STATUS_OK) return st;
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
        const qib_op_t op = sum_op(m);
        if (op == 0) return TBS_ST_ERROR;
        if ((st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
        // Each pass tests the locks of the object it decides on.
        if ((st = check_locks_of(qibh, op, &creds, {{obj, 0}})) != TBS_STATUS_OK) return st;
        // All but the last decision are made quietly. For {7, 0, 9, 0} last is 2, so a refusal on
        // 7 prints nothing and one on 9 is printed.
        result = who_may(qibh, obj, 0, OWNER_QIB_OWNER_OR_PRIVILEGED, op, &creds,
                         i == last ? 0 : 1);
        // TBS_ST_ERROR counts as a refusal and lets the next object be tried; any other status is
        // final.
        if (result != TBS_ST_ERROR) return result;  // passed, or a failed look-up
    }
    return result;
}
