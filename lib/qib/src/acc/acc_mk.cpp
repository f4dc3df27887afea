// Making types and role maps: the qib object's locks (and the policy's and
// role map's), then caller classes below ACLs and the qib object's ACL
// above, decided for the request's caller.
#include "map/map_internal.h"
#include "qib/acc.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Decides whether the request's caller may make a type, a policy or a role map. Both entry points
// check the handle, let a replaying handle through, fetch the caller's credentials and then work
// on a lock list kept outside these functions: acc_num_lock_objs is zeroed, objects are collected,
// and acc_check_locks tests the list under the operation's number. That order must hold, and the
// permission decision comes only after the locks have passed. acc_check_mktype gives its answer as
// a status, while acc_check_mkrolemap also fills *allowed.
constexpr int WK_DEFAULT_ROLEMAP = 81;
constexpr std::int32_t ACL_FEATURE_LEVEL = 8;
constexpr qib_mtype_t MT_TRTYPE = 17;
constexpr qib_mtype_t MT_POLICY = 43;
constexpr qib_mtype_t MT_ROLEMAP = 44;
constexpr qib_op_t OP_MKTYPE = 5;
constexpr qib_op_t OP_MKPOLICY = 123;
constexpr qib_op_t OP_MKROLEMAP = 125;
// Rights on the qib object: making policies and role maps.
constexpr std::uint32_t PERM_MKPOLICY = 0x1;
constexpr std::uint32_t PERM_MKROLEMAP = 0x2;

// Metatype 19 fails although 18 and 20 pass. Both 43 and 44 are accepted here, so acc_check_mktype
// has to turn 44 away itself once ACLs are in force.
bool is_type_mtype(qib_mtype_t m) {
    return (m >= 13 && m <= 18) || m == 20 || m == 27 || m == 29 || m == 43 || m == 44;
}

tbs_status_t bad_args(const char* call, tbs_status_t st) {
    tbs_log_int_error("qib/acc", &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                      __LINE__, nullptr, call);
    return st;
}

}  // namespace

// The caller has to look at both the status and *allowed: an early failure leaves *allowed at 0.
tbs_status_t acc_check_mkrolemap(qibinfo* qibh, tbs_dbid_t policy, tbs_dbid_t rolemap, int quiet,
                                 int* allowed) {
    if (allowed == nullptr) return bad_args("acc_check_mkrolemap", TBS_ST_EINVAL);
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Replay skips credentials, mastership, locks and ACL alike; *allowed was zeroed above, so it
    // has to be set here.
    if (map_is_replaying(qibh)) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    credutl_whole_credentials_t whole{};
    if (map_internal::caller_whole(&whole) != TBS_STATUS_OK) return TBS_ST_ERROR;
    if ((st = acc_check_master(qibh, policy, OP_MKROLEMAP, 0)) != TBS_STATUS_OK) return st;
    // A role map of 0 stands for the default one, whose id is needed before its locks can be
    // collected.
    if (rolemap == 0 && (st = map_get_wk_obj(qibh, WK_DEFAULT_ROLEMAP, &rolemap)) != TBS_STATUS_OK)
        return st;
    // Drops whatever an earlier check left on the list, which would otherwise be tested under this
    // operation too.
    acc_num_lock_objs = 0;
    if ((st = acc_collect_lock_objs(qibh, policy, 0)) != TBS_STATUS_OK ||
        (st = acc_collect_lock_objs(qibh, rolemap, 0)) != TBS_STATUS_OK ||
        (st = acc_check_locks(qibh, OP_MKROLEMAP, &whole)) != TBS_STATUS_OK)
        return st;
    return acc_check_permission_acl(qibh, OP_MKROLEMAP, 0, 0, 0, 0, ACC_ACL_SRC_QIB, PERM_MKROLEMAP,
                                    0, quiet, allowed);
}

tbs_status_t acc_check_mktype(qibinfo* qibh, qib_mtype_t mtype, tbs_dbid_t rolemap) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    // Level 7 leaves the decision to caller classes; level 8 is the first to consult ACLs.
    const bool acls = fl >= ACL_FEATURE_LEVEL;
    // Role maps have a check of their own.
    if (!is_type_mtype(mtype) || (acls && mtype == MT_ROLEMAP))
        return bad_args("acc_check_mktype", TBS_ST_EINVAL);
    // Comes after the argument test, so an unsuitable metatype is refused even during replay.
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    credutl_whole_credentials_t whole{};
    if (map_internal::caller_whole(&whole) != TBS_STATUS_OK) return TBS_ST_ERROR;
    const bool policy = acls && mtype == MT_POLICY;
    acc_num_lock_objs = 0;
    // Object id 0 stands for the qib object itself.
    if ((st = acc_collect_lock_objs(qibh, 0, 0)) != TBS_STATUS_OK) return st;
    if (policy) {
        if (rolemap == 0 &&
            (st = map_get_wk_obj(qibh, WK_DEFAULT_ROLEMAP, &rolemap)) != TBS_STATUS_OK)
            return st;
        if ((st = acc_collect_lock_objs(qibh, rolemap, 0)) != TBS_STATUS_OK) return st;
    }
    if ((st = acc_check_locks(qibh, policy ? OP_MKPOLICY : OP_MKTYPE, &whole)) != TBS_STATUS_OK)
        return st;
    // Trigger types run programs: the qib owner or a privileged caller
    // only; other types are anybody's to make.
    const auto by_class = [&]() -> tbs_status_t {
        if (mtype != MT_TRTYPE) return TBS_STATUS_OK;
        int remote_owner = 1;
        return acc_check_permission(qibh, 0, ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED, OP_MKTYPE,
                                    &whole, &remote_owner);
    };
    if (!acls) return by_class();
    int granted = 0;
    if (policy) {
        if ((st = acc_check_permission_acl(qibh, OP_MKPOLICY, 0, 0, 0, 0, ACC_ACL_SRC_QIB,
                                           PERM_MKPOLICY, 0, 0, &granted)) != TBS_STATUS_OK)
            return st;
        return granted ? TBS_STATUS_OK : TBS_ST_EACCES;
    }
    int enforced = 0;
    // Even at an ACL level a metatype may not have its ACLs enforced; the caller classes then
    // decide as they do below level 8.
    if ((st = acc_check_acls_enforced(qibh, mtype, &enforced)) != TBS_STATUS_OK) return st;
    if (!enforced) return by_class();
    if ((st = acc_check_type_operation_acl(qibh, OP_MKTYPE, 0, mtype, &granted)) != TBS_STATUS_OK)
        return st;
    return granted ? TBS_STATUS_OK : TBS_ST_EACCES;
}

