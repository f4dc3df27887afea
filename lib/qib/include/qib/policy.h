// Policies: one ACL per kind of object they protect (the qib object,
// elements, policies, role maps), the role maps that implement them, the
// default ACL of each kind, and the per-kind tables that name permission
// bits and map the generic rights onto them.
#pragma once

#include "qib/handle.h"
#include "qib/ob.h"
#include "tbs/acl.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* POLICY_SUBSYS = "qib/policy";

// The permission names of each kind, in print order, and the specific
// rights that the generic rights stand for.
inline constexpr int POLICY_PERM_SET_COUNT = 7;
inline constexpr int ROLEMAP_PERM_SET_COUNT = 7;
inline constexpr int ELEMENT_PERM_SET_COUNT = 14;
inline constexpr int QIBOBJ_PERM_SET_COUNT = 10;
extern const tbs_acl_perm_set_flag_t policy_perm_set_flags[POLICY_PERM_SET_COUNT];
extern const tbs_acl_perm_set_flag_t rolemap_perm_set_flags[ROLEMAP_PERM_SET_COUNT];
extern const tbs_acl_perm_set_flag_t element_perm_set_flags[ELEMENT_PERM_SET_COUNT];
extern const tbs_acl_perm_set_flag_t qibobj_perm_set_flags[QIBOBJ_PERM_SET_COUNT];
extern const tbs_acl_generic_map_t policy_generic_map;
extern const tbs_acl_generic_map_t rolemap_generic_map;
extern const tbs_acl_generic_map_t element_generic_map;
extern const tbs_acl_generic_map_t qibobj_generic_map;
// The element right that counts as reading when element ACLs are carried
// over to the file-system ACLs of containers.
extern const std::uint32_t element_sysutl_acl_read_map;

// The tables of a kind (1, 2, 5, 43, 44); 1002 for another kind.
tbs_status_t policy_get_app_perms(qib_mtype_t kind, int* count,
                                  const tbs_acl_perm_set_flag_t** table,
                                  const tbs_acl_generic_map_t** map);
// The element read mapping for kinds 2 and 5; 1002 for another kind.
tbs_status_t policy_get_sysutl_acl_read_mapping(qib_mtype_t kind, std::uint32_t* mapping);

// The policy's ACLs of kinds 1, 5, 43 and 44 in stored order (at most 4),
// after a read check of the caller when check is set (1063 when not
// readable).  The ACLs go with policy_free_info.
tbs_status_t policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int check, qib_policy_info_t* info);
void policy_free_info(qib_policy_info_t* info);
// The policy's ACL of one kind (2 read as 5), a copy the caller frees;
// 1002 when the policy has none of that kind.
tbs_status_t policy_get_acl(qibinfo* qibh, tbs_dbid_t policy, qib_mtype_t kind,
                            qib_policy_obj_acl_t* acl);
// One batch of the role maps that implement the policy (the cursor frame).
tbs_status_t policy_next_rolemaps(qibinfo* qibh, tbs_dbid_t policy, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* rolemaps, int* count);
// 1 when the two records hold the same kinds with equal ACLs, else 0.
int policy_cmp_info(const qib_policy_info_t* a, const qib_policy_info_t* b);
// A new default ACL of the kind, which the caller frees.
tbs_status_t policy_default_acl(qibinfo* qibh, qib_mtype_t kind, tbs_sid_acl_h_t* acl);
// Warns when the new ACLs of the policy that governs the qib object would
// put owner entries into its effective ACL on a preserving replica.
tbs_status_t policy_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t policy,
                                              const qib_policy_info_t* info);
