// The message table of the access checks ("qib_lib", subsystem "qib/acc",
// set 22).  Messages are addressed by their 0-based index; catalog numbers
// are the indexes plus one.
#pragma once

#include "ks/imsg.h"

extern const imsg_msg_table _acc_qib_msg_table;

inline constexpr const char* ACC_SUBSYS = "qib/acc";

// Indexes of _acc_qib_msg_table.
enum : int {
    ACC_MSG_NO_PERMISSION = 0,
    ACC_MSG_MUST_BE_ONE_OF = 1,
    ACC_MSG_ELEM_GROUP = 2,
    ACC_MSG_ELEM_OWNER = 3,
    ACC_MSG_OBJ_OWNER = 4,
    ACC_MSG_OBJ_CREATOR = 5,
    ACC_MSG_QIB_OWNER = 6,
    ACC_MSG_ROOT = 7,
    ACC_MSG_MODIFY_QIB = 14,
    ACC_MSG_OBJ_GROUP = 15,
    ACC_MSG_EVENT_USER = 19,
    ACC_MSG_NO_REMOTE_OWNER = 40,
    ACC_MSG_ROOT_ON_SERVER = 41,
    ACC_MSG_ACL_NO_GRANT = 43,
    ACC_MSG_ACL_RECOVERY = 46,
    ACC_MSG_ACL_NO_GRANT_ROLEMAP = 47,
    ACC_MSG_COUNT = 48,
    ACC_MSG_MEMBER_OF_NEW_GROUP = 13,
    ACC_MSG_SETID_RESTRICTED = 17,
    ACC_MSG_GROUP_NOT_IN_LIST_CHANGE = 35,
    ACC_MSG_GROUP_NOT_IN_LIST_CREATE = 36,
    ACC_MSG_RMVER_LABELED_LOCKED = 39,
    ACC_MSG_NO_ARTIFICIAL_EVENT = 16,
    ACC_MSG_NO_PROCENG_OVERRIDE = 31,
    ACC_MSG_NO_PROCENG_OVERRIDE_IN = 32,
    ACC_MSG_MUST_BE_ROOT = 33,
};
