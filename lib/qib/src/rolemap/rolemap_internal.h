// The message table of the role-map module.
#pragma once

#include "ks/imsg.h"
#include "qib/rolemap.h"

extern const imsg_msg_table _rolemap_qib_msg_table;
enum : int {
    ROLEMAP_MSG_OWNER_IN_QIB_ACL = 8,
    ROLEMAP_MSG_COUNT = 9,
};

// The warning (message 8) for each owner identity, Owner-User then
// Owner-Group, that the effective ACL has an entry for.
void rolemap_warn_owner_entries(tbs_sid_acl_h_t acl);
