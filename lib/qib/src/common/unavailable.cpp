// The common answer of a service that is not there yet.
#include "qib/unavailable.h"

#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

tbs_status_t qib_unavailable(const char* subsys, const char* call, const char* file, int line) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, file, line,
                      nullptr, call, "not available");
    return TBS_ST_ERROR;
}
