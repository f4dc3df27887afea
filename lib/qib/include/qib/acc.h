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

// May create a role map implementing the policy (none: may create role
// maps at all) under the controlling role map (none: the default one).
tbs_status_t acc_check_mkrolemap(qibinfo* qibh, tbs_dbid_t policy, tbs_dbid_t rolemap, int quiet,
                                 int* allowed);
// 0 when the caller may create a type of the meta-type (a policy under the
// role map given, none for the default one); 1063 when an ACL refuses,
// 1072 for a meta-type that is no type here, else a status.
tbs_status_t acc_check_mktype(qibinfo* qibh, qib_mtype_t mtype, tbs_dbid_t rolemap);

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

// ---- Operation checks ------------------------------------------------------------------
//
// Each answers 0 (allowed), 1001 (refused, after the refusal lines), 1040
// (a lock blocks) or the status of a failed look-up, for the request's
// caller (qib/caller.h).

// May change the containers of the pool (no mastership, no caller class:
// only locks, of the pool alone when it is a cleartext pool).
tbs_status_t acc_check_modpool_data(qibinfo* qibh, tbs_dbid_t pool);

// Simple operations on the qib: 0 (the qib's lock), 70 reconstruct (the
// qib's lock, qib owner or privileged), 38 rmqib (qib owner or privileged).
tbs_status_t acc_check_simple(qib_op_t op, qibinfo* qibh);
// Creating an object of type type (or none) by op (28, 34, 45, 59, 60, 64,
// 79); a derived object's group must be in the qib's group list.
tbs_status_t acc_check_simple_create(qib_op_t op, qibinfo* qibh, tbs_dbid_t type);
tbs_status_t acc_check_do_create(qib_op_t op, qibinfo* qibh, const credutl_sid_t* group);
// Modifying or removing an object by an operation of the simple-modify set
// (6, 35, 36, 40, 47, 66, 67, 80 to 87, 106, 109, 120, 124, 126, 130, 131):
// predefined objects, mastership, locks, then object owner, qib owner or
// privileged.
tbs_status_t acc_check_simple_modify(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, int skip_classes);
tbs_status_t acc_check_simple_modify_perm_opt_master_opt(qib_op_t op, qibinfo* qibh,
                                                         tbs_dbid_t obj, int skip_classes,
                                                         int skip_master);
tbs_status_t acc_check_simple_modify_no_root(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj,
                                             int skip_classes, int pass_no_priv);
tbs_status_t acc_check_simple_modify_perm_opt_master_opt_int(
    qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int skip_priv_test,
    int skip_classes, int skip_master, int remote_owner, int keep_list, int pass_no_priv);
// Modifying (35) or removing (6) a type; under ACLs the type's own ACL.
tbs_status_t acc_check_modify_type(qib_op_t op, qibinfo* qibh, tbs_dbid_t type, int skip_classes,
                                   int remote_owner);
tbs_status_t acc_check_modify_type_int(qib_op_t op, qibinfo* qibh, tbs_dbid_t type,
                                       int skip_classes, int remote_owner, int keep_list);
// Modifying (130) or removing (124) a policy.
tbs_status_t acc_check_modify_policy(qib_op_t op, qibinfo* qibh, tbs_dbid_t policy, int ignored,
                                     int check_master);
// Modifying (131, to implement new_policy) or removing (126) a role map.
tbs_status_t acc_check_modify_rolemap(qib_op_t op, qibinfo* qibh, int ignored, tbs_dbid_t rolemap,
                                      tbs_dbid_t new_policy, tbs_dbid_t old_policy, int ignored2,
                                      int check_master);
// Making, removing and modifying the change-management objects (metatypes
// 35 to 41); another metatype is refused with 1001.
tbs_status_t acc_check_mk_jov_qib_obj(qibinfo* qibh, qib_mtype_t mtype);
tbs_status_t acc_check_rm_jov_qib_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype);
tbs_status_t acc_check_mod_jov_qib_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype);
// The caller may act when it passes for any one of the objects (none
// entries skipped); an empty list is refused.
tbs_status_t acc_check_sum_permission(qibinfo* qibh, int count, const tbs_dbid_t* objs);

// ---- Checks of the version-tree operations -----------------------------------------------
//
// Mastership, locks, then caller classes or, where ACLs govern the kind,
// an ACL.  Group identities are those of new objects or new protections
// (none: not checked; type don't-care: unchanged).

tbs_status_t acc_check_mkelem(qibinfo* qibh, tbs_dbid_t first, tbs_dbid_t second,
                              tbs_dbid_t rolemap, const credutl_sid_t* group);
tbs_status_t acc_check_mkbranch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t brtype,
                                int skip_master);
tbs_status_t acc_check_rmelem(qibinfo* qibh, tbs_dbid_t elem);
tbs_status_t acc_check_rmslink(qibinfo* qibh, tbs_dbid_t slink);
tbs_status_t acc_check_rmbranch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch);
// A version labelled with a type that refuses its removal goes only for a
// privileged caller; the label types are read this many at a time.
inline constexpr int ACC_RMVER_LABEL_BATCH = 16;
tbs_status_t acc_check_rmver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t ver);
tbs_status_t acc_check_rmdo(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t lock_obj,
                            int qib_owner_and_privileged_only);
// Mastership of the branch unless first is 0 and second set; set-id modes
// of the element narrow the callers.
tbs_status_t acc_check_checkout(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch, int first,
                                int second);
// Reserving (37) or unreserving (41) a checkout on the branch.
tbs_status_t acc_check_modcheckout(qib_op_t op, qibinfo* qibh, tbs_dbid_t branch);
tbs_status_t acc_check_uncheckout(qibinfo* qibh, tbs_dbid_t ver);
// Every mastership refusal becomes 1041.
tbs_status_t acc_check_checkin(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t branch, tbs_dbid_t ver);
// Adding (32) or removing (17) a name in the directory version.
tbs_status_t acc_check_moddir(qib_op_t op, qibinfo* qibh, tbs_dbid_t dirver, int skip_classes,
                              int check_master);
tbs_status_t acc_check_chtype(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_type,
                              int include_pool);
tbs_status_t acc_check_chpool(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t first_pool,
                              tbs_dbid_t second_pool);
tbs_status_t acc_check_protect(qibinfo* qibh, tbs_dbid_t obj, const credutl_sid_t* new_group,
                               int perms_change);
// Locking (8) or unlocking (9) the object.
tbs_status_t acc_check_lock_unlock(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, int check_master);
// Making (21) or removing (25) a hyperlink on the object; *remote_owner
// (or a flag of the check's own when none) is the caller classes'.
tbs_status_t acc_check_modify_hlink(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t hltype,
                                    tbs_dbid_t other_end, int skip_master, int skip_locks,
                                    int end_early, int refuse_exemption, int* remote_owner);
// Labels, attributes and triggers (16, 19, 20, 22, 23, 24, 26) of the type
// on the object.
tbs_status_t acc_check_modify_md(qib_op_t op, qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t type);
tbs_status_t acc_check_mkvermap(qibinfo* qibh, tbs_dbid_t lbtype);
tbs_status_t acc_check_rmvermap(qibinfo* qibh, tbs_dbid_t lbtype);
tbs_status_t acc_check_mkslink(qibinfo* qibh, const credutl_sid_t* group);
tbs_status_t acc_check_modtask(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op);
tbs_status_t acc_check_modpvar(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, int check_master);
// The locks of every object (with its element's pool) under op.
tbs_status_t acc_check_referenced_objs(qibinfo* qibh, qib_op_t op, int count,
                                       const tbs_dbid_t* objs);
tbs_status_t acc_check_independent_guard(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op);

// ---- Repository-wide and administrative operations --------------------------------------
//
// Each returns 0 when the request's caller may perform the operation, else
// the refusal's status (1001 as a rule, after the refusal lines) or that of
// a failed look-up; an operation outside a check's codes is 1072.

tbs_status_t acc_check_set_rolemap(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                   tbs_dbid_t rolemap, int preserve, int* allowed);
tbs_status_t acc_check_rmreplica(qibinfo* qibh, tbs_dbid_t replica);
tbs_status_t acc_check_chevent(qibinfo* qibh, tbs_dbid_t event);
// Changing the qib's protection: privileged callers only, unblocked by the
// qib object's locks.
tbs_status_t acc_check_protectqib(qibinfo* qibh);
tbs_status_t acc_check_protectqib_atomic_checkin(qibinfo* qibh);
tbs_status_t acc_check_protectqib_srfm(qibinfo* qibh);
tbs_status_t acc_check_protectqib_evil_twin(qibinfo* qibh);
tbs_status_t acc_check_mkactivity(qibinfo* qibh, tbs_dbid_t activity_type);
tbs_status_t acc_check_rmactivity(qibinfo* qibh, tbs_dbid_t activity);
tbs_status_t acc_check_modactivity(qibinfo* qibh, tbs_dbid_t activity);
tbs_status_t acc_check_modactivity_int(qibinfo* qibh, tbs_dbid_t activity, int full,
                                       int skip_master);
// users: records whose first word is the object.
tbs_status_t acc_check_mkuser(qibinfo* qibh, const tbs_dbid_t* users, std::size_t stride,
                              int count);
tbs_status_t acc_check_moduser(qibinfo* qibh, tbs_dbid_t user, tbs_dbid_t second,
                               int check_master);
tbs_status_t acc_check_mkcheckpoint();
tbs_status_t acc_check_rmcheckpoint(qibinfo* qibh, tbs_dbid_t checkpoint);
tbs_status_t acc_check_modcheckpoint(qibinfo* qibh, tbs_dbid_t checkpoint);
tbs_status_t acc_check_modbaseline(qibinfo* qibh, tbs_dbid_t baseline);
tbs_status_t acc_check_setwork(qib_op_t op, qibinfo* qibh, tbs_dbid_t target,
                               const tbs_dbid_t* objs, int count);
tbs_status_t acc_check_setstream(qib_op_t op, qibinfo* qibh);
tbs_status_t acc_check_setactivity(qib_op_t op, qibinfo* qibh, tbs_dbid_t activity);
tbs_status_t acc_check_chstream(qibinfo* qibh, tbs_dbid_t stream);
tbs_status_t acc_check_chstream_int(qibinfo* qibh, tbs_dbid_t stream, int full);
// Overriding process rules (qibh may be null): a refusal is 1002, printed
// as warnings.
tbs_status_t acc_check_proceng_override(qibinfo* qibh);
