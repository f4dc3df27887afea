// The storage-server client as far as the handle layer needs it.  No client
// is made yet, so a handle to release is a fault of the caller.
#include "qib/qibsvr.h"

#include "tbs/cmsg.h"
#include "tbs/log.h"

void qibsvr_free_handle(qibsvr_handle* client) {
    if (client == nullptr) return;
    tbs_log_int_error("qib/pool", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, __FILE__,
                      __LINE__, nullptr, "qibsvr_free_handle", "not available");
}
