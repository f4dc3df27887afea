// The access layer's decisions, as far as they stand yet: opening a qib is
// admitted; the ACL enforcement question is not answered yet, so a caller
// that needs it fails rather than reads unchecked.
#include "qib/acc.h"

#include "qib/map_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

tbs_status_t acc_check_open_qib(qibinfo* qibh, int /*quiet*/, int* allowed) {
    if (allowed != nullptr) *allowed = 0;
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (allowed != nullptr) *allowed = 1;
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_acls_enforced(qibinfo* /*qibh*/, qib_mtype_t /*mtype*/, int* enforced) {
    if (enforced != nullptr) *enforced = 1;
    tbs_log_int_error("qib/acc", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, __FILE__,
                      __LINE__, nullptr, "acc_check_acls_enforced", "not available");
    return TBS_ST_ERROR;
}

void acc_clear_type_locked() {}
