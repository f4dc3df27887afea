// The operation-log module's message table ("qib_lib", subsystem
// "qib/oplog", set 50).
#pragma once

#include "ks/imsg.h"
#include "qib/oplog.h"

extern const imsg_msg_table _oplog_qib_msg_table;
enum : int {
    OPLOG_MSG_NEW_ENTRY_IN_REPLAY = 25,
    OPLOG_MSG_CANNOT_FIND = 26,
    OPLOG_MSG_FIRST_ENTRY_IS = 27,
    OPLOG_MSG_GAP = 28,
    OPLOG_MSG_SCRUBBED = 29,
    OPLOG_MSG_COUNT = 30,
};
