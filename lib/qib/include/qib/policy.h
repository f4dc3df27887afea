// Policies as the role-map queries read them: the ACL templates per
// meta-type, whose Role identities stand for the policy's roles.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// After a read check (flag 1); the ACLs go with policy_free_info.
tbs_status_t policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int flag, qib_policy_info_t* info);
void policy_free_info(qib_policy_info_t* info);
// The element right that counts as read access when an element's ACL is
// carried over to its containers' file-system ACLs: 0x4000 (read-info) for
// kinds 2 and 5, else 1002.
tbs_status_t policy_get_sysutl_acl_read_mapping(qib_mtype_t kind, tbs_acl_permission_set_t* map);
