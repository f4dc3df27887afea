// Access facts of one object: its role map and policy, whether the caller
// may see or read it, the caller's permission set on it, and whether the
// caller may create a type or a role map.
//
// "The caller" is the request's (qib/caller.h), with its whole credentials;
// outside a request, the process.  Each query but obj_allowed_to_create_obj
// traces "%s called" at level 3 of "qib/obj" and runs in a read transaction
// of its own.  ACLs exist from feature level 8 on.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"

// Objects that carry a role map: the qib object, directory and file
// elements, policies and role maps.
bool obj_carries_rolemap(qib_mtype_t mtype);

// The default role map (well-known object 81).
inline constexpr int OBJ_WK_DEFAULT_ROLEMAP = 81;

// The object's role map (0 for none; with use_default 1 the default role
// map then).  Unless nocheck, the caller must be allowed to read it
// (flag is handed to that check): 1063 when not.  1072 below feature level
// 8 and for an object that carries no role map.  *rolemap 0 on failure.
tbs_status_t obj_get_rolemap(qibinfo* qibh, tbs_dbid_t obj, int nocheck, int flag,
                             int use_default, tbs_dbid_t* rolemap);
// The policy of the object's role map, 0 for none or below feature level 8;
// no read check.
tbs_status_t obj_get_policy(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t* policy);
// The status of the visibility check; *flag set when visible.
tbs_status_t obj_is_visible(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int* flag);
// Readable without a check below feature level 8 or with ACL enforcement
// below 2; otherwise the status of the read check.
tbs_status_t obj_is_readable(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int* flag);
// The caller's permission mask on the object: 1063 when the caller may not
// read it, 1001 below feature level 8.  While the handle's database takes
// whole credentials they are used; its first refusal switches the handle to
// security-identifier credentials for good.
tbs_status_t obj_get_permission(qibinfo* qibh, tbs_dbid_t obj, std::uint32_t* perms);
// Whether the caller may create an object of the meta-type: role maps and
// type meta-types (1001 when the check fails or refuses a type); 1072 for
// any other meta-type.  No transaction of its own.
tbs_status_t obj_allowed_to_create_obj(qibinfo* qibh, qib_mtype_t mtype, int* flag);
