// The access layer's decisions that the handle layer asks for: whether the
// caller may open a qib, whether ACLs govern objects of a meta-type, and the
// end-of-transaction reset of the locked-type count.
#pragma once

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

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

// May create a role map (rolemap and policy 0 here).
tbs_status_t acc_check_mkrolemap(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t policy, int flag,
                                 int* allowed);
// 0 when the caller may create a type of the meta-type, else a status.
tbs_status_t acc_check_mktype(qibinfo* qibh, qib_mtype_t mtype, tbs_dbid_t type);

// ---- Caller classes ------------------------------------------------------------------
//
// An operation names the classes of callers that may perform it (the
// who-may mask, class k being bit 1 << k); the caller passes when it is in
// any of them.  creds are the caller's verified whole credentials
// (qib_caller_current()); a nobody caller is in no class.  *remote_owner
// is set to 1 by the operation check before the call; the qib-owner class
// clears it when it grants.

inline constexpr int ACC_WHO_EVENT_USER = 0x2;
inline constexpr int ACC_WHO_OBJ_GROUP = 0x4;
inline constexpr int ACC_WHO_ELEM_GROUP = 0x8;
inline constexpr int ACC_WHO_OBJ_CREATOR = 0x10;
inline constexpr int ACC_WHO_OBJ_OWNER = 0x20;
inline constexpr int ACC_WHO_ELEM_OWNER = 0x40;
inline constexpr int ACC_WHO_QIB_OWNER = 0x80;
inline constexpr int ACC_WHO_PRIVILEGED = 0x100;

// 0 when the caller may perform op, 1001 when not (the refusal printed
// unless quiet), or the status of a failed look-up.
tbs_status_t acc_check_permission_full_int(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem,
                                           tbs_dbid_t event, int who_may, qib_op_t op,
                                           const credutl_whole_credentials_t* creds, int quiet,
                                           int* remote_owner);
tbs_status_t acc_check_permission_full(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem,
                                       tbs_dbid_t event, int who_may, qib_op_t op,
                                       const credutl_whole_credentials_t* creds,
                                       int* remote_owner);
tbs_status_t acc_check_permission_elem(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem, int who_may,
                                       qib_op_t op, const credutl_whole_credentials_t* creds,
                                       int* remote_owner);
tbs_status_t acc_check_permission(qibinfo* qibh, tbs_dbid_t obj, int who_may, qib_op_t op,
                                  const credutl_whole_credentials_t* creds, int* remote_owner);
// 0 with *is_owner telling whether the caller is the qib's owner; 1001 for
// an owner refused for working remotely.
tbs_status_t acc_check_qib_owner(qibinfo* qibh, const credutl_whole_credentials_t* creds,
                                 qib_op_t op, int quiet, int strict, int* remote_owner,
                                 int* is_owner);
// Whether a qib owner working from another host is held back for op.
bool acc_op_is_remote_guarded(qib_op_t op);
// Prints the privileged class's text with the message type.
void print_msg_who_root(int msg_type, qibinfo* qibh);
// 0 with *yes telling whether a caller-class check applies to the object.
tbs_status_t acc_ok_to_perm_check(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int* yes);

// ---- ACLs --------------------------------------------------------------------------------
//
// From feature level 8 an object's role map gives it an effective ACL.  The
// ACL checks answer 0 with *granted (or *allowed) telling the answer, and a
// status only when the decision failed; quiet suppresses the refusal lines.

// The ACLs one check consults, tried in this order.
inline constexpr int ACC_ACL_SRC_OBJ = 0x2;         // the object's, with the object's bit
inline constexpr int ACC_ACL_SRC_ELEM = 0x4;        // the element's, with the element's bit
inline constexpr int ACC_ACL_SRC_QIB = 0x8;         // the qib object's, with the object's bit
inline constexpr int ACC_ACL_SRC_RESERVED = 0x10;   // an internal error
inline constexpr int ACC_ACL_SRC_PRIVILEGED = 0x20;  // privileged on the server

// Metatypes passed as 0 are looked up.
tbs_status_t acc_check_permission_acl(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj,
                                      qib_mtype_t obj_mtype, tbs_dbid_t elem,
                                      qib_mtype_t elem_mtype, int sources, std::uint32_t obj_bit,
                                      std::uint32_t elem_bit, int quiet, int* granted);
// One object's ACL: the handle's permission cache, then the database.
tbs_status_t acc_check_db_acl(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, qib_mtype_t mtype,
                              std::uint32_t bit, int quiet, int* granted);
// Prints the refusal of the bit on the object.
void acc_report_acl_action(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, qib_mtype_t mtype,
                           std::uint32_t bit);
// May read the object (read-info 0x4000); kind is its meta-type or 0.
tbs_status_t acc_check_obj_readability(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int quiet,
                                       int* readable);
// May see the object (read-name 0x2000).
tbs_status_t acc_check_obj_visibility(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int quiet,
                                      int* visible);
// May add names to the directory (write-dir 0x40) and look names up in it
// (lookup-dir 0x80).
tbs_status_t acc_check_nsdir_writability(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                         int quiet, int* writable);
tbs_status_t acc_check_nsdir_searchability(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                           int quiet, int* searchable);
// May read the object's role map (AclRead 0x20000).
tbs_status_t acc_check_get_rolemap(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int quiet,
                                   int* allowed);
// May make (5, 123, 125), remove (6, 124, 126) or modify (35, 130, 131) a
// policy or role map type; never quiet.
tbs_status_t acc_check_type_operation_acl(qibinfo* qibh, qib_op_t op, tbs_dbid_t type,
                                          qib_mtype_t mtype, int* allowed);
// Whether the credentials given may read the qib object (read-info).
tbs_status_t acc_check_qib_access(qibinfo* qibh, const credutl_whole_credentials_t* creds,
                                  int quiet, int* allowed);
// The object checks behind the readability, visibility and directory
// wrappers: elements by their own ACL, versions by their element's,
// policies and role maps always by their own; other kinds are allowed.
tbs_status_t acc_check_obj_subr(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int quiet,
                                qib_op_t access, std::uint32_t bit, int* allowed);
// May the caller make a branch of the type on the element (skip_master:
// leave out the branch type's mastership check); a refusal is the status.
tbs_status_t acc_check_mkbranch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t brtype,
                                int skip_master);
// May the caller cancel the checkout of the checked-out version.
tbs_status_t acc_check_uncheckout(qibinfo* qibh, tbs_dbid_t ver);
