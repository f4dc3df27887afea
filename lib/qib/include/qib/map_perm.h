// The reads that depend on who the caller is (the caller's permission bits
// on an object, an object's stored file status behind the caller's read
// permission, the effective ACLs of a role map) and the repository-wide
// settings the handle keeps once read (the ACL enforcement level, the
// feature level, each replica's preservation mode, whether the database
// takes whole credentials).
//
// "The caller" is the request's (qib/caller.h); outside a request the
// process itself.  ACLs apply to the caller when they govern the object's
// meta-type (acc_check_acls_enforced) and the caller is neither the
// privileged local user in ACL recovery mode, nor working on a replaying
// handle, nor the repository server itself outside any request.
//
// Permission-checked database reads use the whole-credential form while
// the database takes it; when it refuses (result 12) the handle stops
// using it for good and the read is repeated at once with security-
// identifier credentials.  A read the caller may not make answers 1002.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// Permission bits asked of the checked reads.
inline constexpr std::uint32_t MAP_PERM_VISIBLE = 0x2000;    // names
inline constexpr std::uint32_t MAP_PERM_READ_INFO = 0x4000;  // file status

// Replica preservation modes.
inline constexpr int MAP_PRESERVE_IDS_AND_PERMS = 1;
inline constexpr int MAP_PRESERVE_NONE = 2;
inline constexpr int MAP_PRESERVE_PERMS = 3;

// The caller's permission bits on the object.  The permission cache serves
// the one caller whose credentials it recorded; others read the database
// each time.
tbs_status_t map_obj_get_permission(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* bits);
tbs_status_t map_obj_supports_wcreds(qibinfo* qibh, int* flag);
tbs_status_t map_obj_set_wcred_support(qibinfo* qibh, int flag);

// The object's stored file status, with or without the caller's read
// permission checked; 1002 for an object without one or one the caller may
// not read.
tbs_status_t map_obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
tbs_status_t map_obj_get_fstat_db_no_perm(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
tbs_status_t map_obj_get_fstat_db_internal(qibinfo* qibh, tbs_dbid_t dbid, int check,
                                           tbs_fstat_db_t* fstat);

// The qib's ACL enforcement level 0 .. 3 (0 below feature level 8); a
// stored value outside 0 .. 3 gives 1001 and level 0.
tbs_status_t map_get_acl_enforcement(qibinfo* qibh, std::int32_t* level);
// The qib's feature level as the transaction starts keep it, read again
// once it is 300 seconds old.
tbs_status_t map_get_feature_level(qibinfo* qibh, std::int32_t* level);
// The replica's preservation mode (1 .. 3; 0 on failure).
tbs_status_t map_replica_get_wndx_preserve(qibinfo* qibh, tbs_dbid_t replica, std::int32_t* mode);

// The effective ACLs of the role map: at most 4 entries, of meta-types 1,
// 5, 43 and 44 only, each ACL a copy the caller frees.  creds (whole
// credentials of the caller to select for), selector (one meta-type) and
// option (a mask) may be null; without creds and option the answer is the
// same for every caller and the effective-ACL cache serves it.
tbs_status_t map_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                        const credutl_whole_credentials_t* creds,
                                        qib_mtype_t* selector, std::uint32_t* option,
                                        qib_eacl_info_t* info);
// 0 when the role map's entry was removed; 1002 when it was not cached.
tbs_status_t map_effective_acl_info_cache_invalidate(qibinfo* qibh, tbs_dbid_t rolemap);
