// The replica module's message table ("qib_lib", subsystem "qib/replica",
// set 49) and the state-flag read its operations share.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "qib/replica.h"

extern const imsg_msg_table _replica_qib_msg_table;
enum : int {
    REPLICA_MSG_DELETED = 1,
    REPLICA_MSG_REPLAY_DELETED = 2,
    REPLICA_MSG_NO_IMPORT_DELETED = 3,
    REPLICA_MSG_COUNT = 4,
};

namespace replica_detail {

// The flag of the replica (1 when any bit of mask is set) in the read
// frame of op, the replica checked to be one.
tbs_status_t state_flag(qibinfo* qibh, const char* op, tbs_dbid_t replica, std::uint32_t mask,
                        int* flag);

}  // namespace replica_detail
