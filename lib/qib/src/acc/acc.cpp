// Opening a qib, decided for the caller by the qib object's ACL, and whether
// ACLs govern a meta-type: it follows the qib's feature level and ACL
// enforcement level.
#include "qib/acc.h"

#include "ks/imsg.h"
#include "qib/acc_msgs.h"
#include "qib/caller.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr qib_mtype_t MT_QIB = 1;
constexpr std::uint32_t PERM_READ_INFO = 0x4000;

// Meta-types that ACLs can govern: the qib object, directory and file
// elements, the versions, policies and role maps.
bool governed_mtype(qib_mtype_t m) {
    return m == 1 || m == 2 || m == 3 || m == 5 || m == 6 || m == 8 || m == 43 || m == 44;
}

// ACLs exist from this feature level on.
constexpr std::int32_t acl_feature_level = 8;

}  // namespace

tbs_status_t acc_check_open_qib(qibinfo* qibh, int quiet, int* allowed) {
    if (allowed != nullptr) *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (allowed == nullptr) {
        tbs_log_int_error("qib/acc", &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "acc_check_open_qib");
        return TBS_ST_ERROR;
    }
    // A server opens the qib it serves for its own work; the mark grants its
    // clients nothing: each request's open check is decided for the
    // request's caller.
    if (map_is_replaying(qibh) || (map_get_is_server() && !qib_caller_in_request())) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    if (map_is_privileged_local_in_recovery(qibh)) {
        if (!map_is_quiet_acl_recovery(qibh))
            imsg_print(IMSG_WARNING, &_acc_qib_msg_table, ACC_MSG_ACL_RECOVERY);
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    int enforced = 0;
    if ((st = acc_check_acls_enforced(qibh, MT_QIB, &enforced)) != TBS_STATUS_OK) return st;
    if (!enforced) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    return acc_check_permission_acl(qibh, 129, 0, 0, 0, 0, ACC_ACL_SRC_QIB, PERM_READ_INFO, 0,
                                    quiet, allowed);
}

tbs_status_t acc_check_acls_enforced(qibinfo* qibh, qib_mtype_t mtype, int* enforced) {
    if (enforced != nullptr) *enforced = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (enforced == nullptr) {
        tbs_log_int_error("qib/acc", &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "acc_check_acls_enforced");
        return TBS_ST_ERROR;
    }
    // The meta-type is asked first: the other questions may read the
    // database, and their answer cannot change a "no" here.
    if (map_is_making_qib(qibh) || !governed_mtype(mtype)) return TBS_STATUS_OK;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    if (fl < acl_feature_level) return TBS_STATUS_OK;
    if (mtype == 43 || mtype == 44) {
        *enforced = 1;
        return TBS_STATUS_OK;
    }
    std::int32_t level = 0;
    if ((st = map_get_acl_enforcement(qibh, &level)) != TBS_STATUS_OK) return st;
    *enforced = level > 1 ? 1 : 0;
    return TBS_STATUS_OK;
}

