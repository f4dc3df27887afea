// The access layer's decisions that the handle layer asks for: whether the
// caller may open a qib, whether ACLs govern objects of a meta-type, and the
// end-of-transaction reset of the locked-type count.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// 0 with *allowed set when the caller may open the qib (cleared when not);
// another status when the decision failed.
tbs_status_t acc_check_open_qib(qibinfo* qibh, int quiet, int* allowed);
// 0 with *enforced 1 when ACLs govern objects of the meta-type.
tbs_status_t acc_check_acls_enforced(qibinfo* qibh, qib_mtype_t mtype, int* enforced);
// Forgets the count of locked types at the end of a transaction.
void acc_clear_type_locked();
// 0 when the request's caller may stamp events with a chosen identity and
// date; until the access checks stand, every caller is refused with 1001.
tbs_status_t acc_check_setevent(qibinfo* qibh);
// The user object of the qib that the request's caller is on this host
// (outside a request, the process's user); until the access checks stand,
// 1001 with *user 0.
tbs_status_t acc_caller_user(qibinfo* qibh, tbs_dbid_t* user);

// ---- Checks of the caller on one object ------------------------------------------------
//
// Each sets *flag (cleared first) when the request's caller (qib/caller.h)
// may do what it asks; 0, or the status of a decision that failed.

// May read the object's role map (permission 0x20000).
tbs_status_t acc_check_get_rolemap(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int flag,
                                   int* allowed);
// May create a role map (rolemap and policy 0 here).
tbs_status_t acc_check_mkrolemap(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t policy, int flag,
                                 int* allowed);
// 0 when the caller may create a type of the meta-type, else a status.
tbs_status_t acc_check_mktype(qibinfo* qibh, qib_mtype_t mtype, tbs_dbid_t type);
// May read the object (permission 0x4000); kind is an access kind or a
// meta-type.
tbs_status_t acc_check_obj_readability(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int flag,
                                       int* readable);
// May see the object (permission 0x2000).
tbs_status_t acc_check_obj_visibility(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int flag,
                                      int* visible);
