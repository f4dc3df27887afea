// Making types and role maps: the qib object's locks (and, for policies
// and role maps, those of the controlling role map), then the caller
// classes below ACL feature levels or the qib object's ACL above them.
#include "acc/acc_frame.h"
#include "qib/acc.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "tbs/status.h"

namespace {

// ACLs exist from this feature level on.
constexpr std::int32_t ACL_FEATURE_LEVEL = 8;
constexpr qib_mtype_t MT_TRIGGER_TYPE = 17;
constexpr qib_mtype_t MT_POLICY = 43;
constexpr qib_mtype_t MT_ROLEMAP = 44;
constexpr std::uint32_t PERM_MKPOLICY = 0x1;
constexpr std::uint32_t PERM_MKROLEMAP = 0x2;

}  // namespace

tbs_status_t acc_check_mktype(qibinfo* qibh, qib_mtype_t mtype, tbs_dbid_t rolemap) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    const bool acl_level = fl >= ACL_FEATURE_LEVEL;
    // Role maps have a check of their own.
    if (!acc_internal::type_mtype(mtype) || (acl_level && mtype == MT_ROLEMAP))
        return acc_internal::bad_args("acc_check_mktype", __FILE__, __LINE__);
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    credutl_whole_credentials_t creds{};
    if ((st = acc_internal::caller_creds(&creds)) != TBS_STATUS_OK) return st;
    const bool policy = acl_level && mtype == MT_POLICY;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, 0, 0)) != TBS_STATUS_OK) return st;
    if (policy &&
        (st = acc_collect_controlling_rolemap_locks(qibh, 0, 0, rolemap, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, policy ? 123 : 5, &creds)) != TBS_STATUS_OK) return st;
    int granted = 0;
    if (policy) {
        st = acc_check_permission_acl(qibh, 123, 0, 0, 0, 0, ACC_ACL_SRC_QIB, PERM_MKPOLICY, 0, 0,
                                      &granted);
    } else {
        int enforced = 0;
        if (acl_level && (st = acc_check_acls_enforced(qibh, mtype, &enforced)) != TBS_STATUS_OK)
            return st;
        if (!enforced) {
            // Only trigger types, which run programs, need the qib owner
            // or a privileged caller.
            if (mtype != MT_TRIGGER_TYPE) return TBS_STATUS_OK;
            return acc_internal::who_may(qibh, 0, 0, ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED, 5,
                                         &creds);
        }
        st = acc_check_type_operation_acl(qibh, 5, 0, mtype, &granted);
    }
    if (st != TBS_STATUS_OK) return st;
    return granted ? TBS_STATUS_OK : TBS_ST_EACCES;
}

tbs_status_t acc_check_mkrolemap(qibinfo* qibh, tbs_dbid_t policy, tbs_dbid_t rolemap, int quiet,
                                 int* allowed) {
    if (allowed == nullptr)
        return acc_internal::bad_args("acc_check_mkrolemap", __FILE__, __LINE__);
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (map_is_replaying(qibh)) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    credutl_whole_credentials_t creds{};
    if ((st = acc_internal::caller_creds(&creds)) != TBS_STATUS_OK) return st;
    // Asked before a policy is chosen (may the caller make role maps at
    // all?), the policy's mastership and locks are not in question.
    if (policy != 0 && (st = acc_check_master(qibh, policy, 125, 0)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if (policy != 0 && (st = acc_collect_lock_objs(qibh, policy, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_collect_controlling_rolemap_locks(qibh, 0, 0, rolemap, 0)) != TBS_STATUS_OK)
        return st;
    if ((st = acc_check_locks(qibh, 125, &creds)) != TBS_STATUS_OK) return st;
    return acc_check_permission_acl(qibh, 125, 0, 0, 0, 0, ACC_ACL_SRC_QIB, PERM_MKROLEMAP, 0,
                                    quiet, allowed);
}
