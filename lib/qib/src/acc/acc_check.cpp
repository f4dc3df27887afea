// The checks of the caller on one object: reading, seeing and reading the
// role map, decided by the ACLs.
#include "qib/acc.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// The AclRead right: reading an object's role map.
constexpr std::uint32_t acl_read = 0x20000;


}  // namespace

// Turns three questions about the caller and one object into permission tests that differ in
// operation code and in the right asked for. Readability and visibility share acc_check_obj_subr,
// while the role map check validates its arguments and handle itself before asking the ACL. The
// answer arrives in the out parameter, apart from the status.
tbs_status_t acc_check_obj_readability(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int quiet,
                                       int* readable) {
    return acc_check_obj_subr(qibh, obj, kind, quiet, 129, MAP_PERM_READ_INFO, readable);
}

tbs_status_t acc_check_obj_visibility(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int quiet,
                                      int* visible) {
    return acc_check_obj_subr(qibh, obj, kind, quiet, 128, MAP_PERM_VISIBLE, visible);
}

tbs_status_t acc_check_get_rolemap(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int quiet,
                                   int* allowed) {
    if (allowed == nullptr) {
        tbs_log_int_error("qib/acc", &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "acc_check_get_rolemap");
        return TBS_ST_ERROR;
    }
    *allowed = 0;
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Both modes grant the right without consulting the ACL. The exits between the clearing of
    // allowed and this point leave it at 0.
    if (map_is_replaying(qibh) || map_is_privileged_local_in_recovery(qibh)) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    return acc_check_permission_acl(qibh, 134, obj, mtype, 0, 0, ACC_ACL_SRC_OBJ, acl_read, 0,
                                    quiet, allowed);
}
