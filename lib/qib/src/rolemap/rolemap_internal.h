// The message table of the role-map module.
#pragma once

#include "ks/imsg.h"
#include "qib/rolemap.h"

extern const imsg_msg_table _rolemap_qib_msg_table;
enum : int {
    ROLEMAP_MSG_OWNER_IN_QIB_ACL = 8,
    ROLEMAP_MSG_COUNT = 9,
};
