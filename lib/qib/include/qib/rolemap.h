// Role maps: their contents and policy, the effective ACLs they yield
// (through the handle's effective-ACL cache), their effective-ACL
// identifier and the objects governed under it, the comparison of two
// contents, and the warnings about the qib object's own ACL in a replica
// that preserves identities.
//
// Reads trace "%s called" at level 3 of "qib/rolemap" and run in a read
// transaction of their own; the role-map argument is checked (given, a role
// map) only while "qib/rolemap" is traced at level 1.  A read check that
// refuses the caller (qib/caller.h) gives 1063.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* ROLEMAP_SUBSYS = "qib/rolemap";

// check non-zero: the caller must be allowed to read the role map.  The
// role-map ACL goes with rolemap_free_info.
tbs_status_t rolemap_get_info(qibinfo* qibh, tbs_dbid_t rolemap, int check,
                              qib_rolemap_info_t* info);
void rolemap_free_info(qib_rolemap_info_t* info);
// nocheck zero: the caller must be allowed to read the role map.
tbs_status_t rolemap_get_policy(qibinfo* qibh, tbs_dbid_t rolemap, int nocheck,
                                tbs_dbid_t* policy);
// The effective ACLs of the role map (selected for the credentials, the
// meta-type and the option mask when given), and the oid of its policy;
// nocheck zero: the caller must be allowed to read the role map and its
// policy.  The ACLs go with rolemap_effective_acl_free_info.
tbs_status_t rolemap_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                            const credutl_whole_credentials_t* creds,
                                            const qib_mtype_t* selector, std::int32_t option,
                                            std::int32_t nocheck, qib_eacl_info_t* info,
                                            tbs_timeval_t* ignored, tbs_oid_t* policy_oid);
void rolemap_effective_acl_free_info(qib_eacl_info_t* info);
// 0 below feature level 8 without a database call.
tbs_status_t rolemap_get_eacl(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t* eacl);
// The objects recorded under the identifier (selection 0: of every
// meta-type), under the library's cursor protocol (qib/ob.h).
tbs_status_t rolemap_next_objs(qibinfo* qibh, tbs_dbid_t eacl, qib_mtype_t selection,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count);
tbs_status_t rolemap_objs_exist(qibinfo* qibh, tbs_dbid_t rolemap, int* flag);
// Same policy and the same bindings (a null role-map ACL equals only a
// null one).
bool rolemap_cmp_info(const qib_rolemap_info_t* a, const qib_rolemap_info_t* b);
// In an identities- and permissions-preserving replica, the warnings when
// the change of the role map that governs the qib object, or the role map
// applied to the qib object, gives its ACL an Owner-User or Owner-Group
// entry.  0 after printing; a status only when a read fails.
tbs_status_t rolemap_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t rolemap,
                                               const qib_rolemap_info_t* info, tbs_dbid_t policy);
tbs_status_t rolemap_warn_if_protecting_qib_acl(qibinfo* qibh, tbs_dbid_t obj,
                                                tbs_dbid_t rolemap);
