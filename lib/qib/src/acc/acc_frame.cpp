// The shared steps of the operation checks.
#include "acc/acc_frame.h"

#include "ks/imsg.h"
#include "ks/sysutl_user.h"
#include "map/map_internal.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/map_priv.h"
#include "qib/type.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace acc_internal {

// Supplies the steps that the operation checks are assembled from, and turns their failures into
// the statuses those checks return. A check first takes its credentials from here, then passes
// them on to the lock and class steps. The lock step works on a list shared by all checks. The
// meta-type and type helpers tell a check whether mastership matters at all.
tbs_status_t caller_creds(credutl_whole_credentials_t* creds) {
    *creds = credutl_whole_credentials_t{};
    return map_internal::caller_whole(creds) == TBS_STATUS_OK ? TBS_STATUS_OK : TBS_ST_ERROR;
}

tbs_status_t check_locks_of(qibinfo* qibh, qib_op_t op, const credutl_whole_credentials_t* creds,
                            std::initializer_list<lock_src> srcs) {
    // Without this, lock objects left by an earlier check would be tested under this operation.
    acc_empty_lock_objs();
    for (const lock_src& s : srcs) {
        const tbs_status_t st = acc_collect_lock_objs(qibh, s.obj, s.pool);
        if (st != TBS_STATUS_OK) return st;
    }
    return acc_check_locks(qibh, op, creds);
}

tbs_status_t bad_args(const char* check, const char* file, int line) {
    tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, file, line,
                      nullptr, check);
    return TBS_ST_EINVAL;
}

tbs_status_t who_may(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem, int mask, qib_op_t op,
                     const credutl_whole_credentials_t* creds, int quiet) {
    int remote_owner = 1;
    // No event is passed, and the remote-owner result is dropped, so a check that needs either has
    // to call the permission check directly.
    return acc_check_permission_full_int(qibh, obj, elem, 0, mask, op, creds, quiet, &remote_owner);
}

bool mastered_mtype(qib_mtype_t m) {
    switch (m) {
    case 1:
    case 2:
    case 5:
    case 7:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 20:
    case 24: return true;
    // For example 28 and 33 answer yes, while 25, 26 and 45 answer no.
    default: return m >= 27 && m <= 44;
    }
}

bool type_mtype(qib_mtype_t m) {
    return (m >= 13 && m <= 18) || m == 20 || m == 27 || m == 29 || m == 43 || m == 44;
}

tbs_status_t type_masters_instances(qibinfo* qibh, tbs_dbid_t type, bool* yes) {
    *yes = false;
    std::uint32_t kind = TYPE_MASTER_NA;
    const tbs_status_t st = type_get_master_kind(qibh, type, &kind);
    if (st != TBS_STATUS_OK) return st;
    *yes = kind == TYPE_MASTER_UNSHARED;
    return TBS_STATUS_OK;
}

tbs_status_t in_qib_group_list(qibinfo* qibh, const credutl_sid_t* group, int msg_index) {
    credutl_sid_credentials_t owner{};
    const tbs_status_t st = map_get_qib_owner(qibh, &owner);
    if (st != TBS_STATUS_OK) return st;
    // Membership is that of the qib's owner, not of the caller.
    if (credutl_has_group_sid(group, &owner)) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, msg_index,
               sysutl_gsid_to_group(group, SYSUTL_SID_NAME, nullptr));
    return TBS_ST_ERROR;
}

}  // namespace acc_internal
