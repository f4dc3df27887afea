// Whether a replica awaits recovery: the access checks' locks ask it.
#include "replica_internal.h"

tbs_status_t replica_is_awaiting_recovery(qibinfo* qibh, tbs_dbid_t replica, int* flag) {
    return replica_detail::state_flag(qibh, "replica_is_awaiting_recovery", replica,
                                      REPLICA_FLAG_AWAITING_RECOVERY, flag);
}
