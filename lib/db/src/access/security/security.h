// Access control: security policies (metatype 43) and role maps (44), the
// principals they name, the effective ACL of every role map, the
// permission decision with its access-log entries, and the queries that ask
// which policies and role maps name an identity.
//
// Records (schema 80 only):
//   - a policy holds one policy ACL record (9) per object kind, owning its
//     entries (8) in set 1: {principal, permission mask};
//   - a role map holds one role map record (11), owning one role binding
//     (12) per role in set 3, each owning its bound identities (13) in set 2;
//   - every distinct identity is one principal record (10) with a reference
//     count: one per policy entry, binding, bound identity and effective-ACL
//     entry that names it;
//   - a role map's effective ACL is record 14 {dbid, role map, policy, entry
//     count} with its entries (15) {effective ACL, principal, object kind,
//     mask}: the policy's entries with every Role replaced by the identities
//     the role map binds to it.  Objects keep the effective ACL's dbid in
//     their role-map link, so every rebuild keeps that dbid.
//
// Identities are stored by kind: User and Group by their security
// identifier, Owner-User and Owner-Group under the nobody identifier
// whatever the entry carries (they stand for whoever owns the object),
// Everyone under the empty name, Role by its name.  Domain identities and
// kinds outside 1..7 cannot be stored: such input is refused (message 87,
// result 1) before anything is written.
//
// Schema 54 has none of these records: its builds refuse, but for the
// operations that only free memory and the creation and deletion of
// policy and role map objects, which have no records to make or remove.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "db/db_security.h"
#include "ks/credutl_cred.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

// db_policy_info_t, db_eacl_query_t and db_eacl_query_whole_t: db/db_security.h.

// Batch of the policy reads: -1 asks for all (45, one per object kind).
inline constexpr int DB_POLICY_MAX_ACLS = 45;
// Object kinds an ACL may apply to: the metatypes 0..44.
inline constexpr qib_mtype_t DB_ACL_KIND_MAX = 44;

// Operation kinds that never write an access-log entry: visibility (128),
// reading (129), searching a directory (133), reading a role map (134) and
// the checks of the object layer (0).
inline constexpr int DB_OP_NONE = 0;
inline constexpr int DB_OP_VISIBLE = 128;
inline constexpr int DB_OP_READ = 129;
inline constexpr int DB_OP_SEARCH_DIR = 133;
inline constexpr int DB_OP_READ_ROLEMAP = 134;

// ---- Policies and role maps -----------------------------------------------------------------------
void db__security_policy_create_obj_80(db_handle* h, tbs_dbid_t policy);
void db__security_policy_create_obj_54(db_handle* h, tbs_dbid_t policy);
void db__security_policy_delete_obj_80(db_handle* h, tbs_dbid_t policy);
void db__security_policy_delete_obj_54(db_handle* h, tbs_dbid_t policy);
// Replaces the policy's ACLs and rebuilds the effective ACL of every role
// map that uses the policy; *regenerated 1, *failed_rolemap 0.
void db__security_policy_set_info_80(db_handle* h, tbs_dbid_t policy, const db_policy_info_t* info,
                                     std::uint32_t* regenerated, tbs_dbid_t* failed_rolemap);
void db__security_policy_set_info_54(db_handle* h, tbs_dbid_t policy, const db_policy_info_t* info,
                                     std::uint32_t* regenerated, tbs_dbid_t* failed_rolemap);
// Up to batch ACLs (-1, or above 45: 45; 0 and other negatives are
// refused) from the cursor's position; 0, or 8 when a resumed read finds
// its last object kind gone.  The cursor closes on a short batch.
int db__security_policy_get_info_80(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                    db_policy_info_t* info, int batch);
int db__security_policy_get_info_54(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                    db_policy_info_t* info, int batch);
void db__security_policy_free_data_80(db_policy_info_t* info);
void db__security_policy_free_data_54(db_policy_info_t* info);
// The next role maps whose effective ACL was computed from the policy, in
// role map dbid order (batch at least 1).
void db__security_policy_get_rolemaps_80(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                         int batch, tbs_dbid_t* out, int* count);
void db__security_policy_get_rolemaps_54(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                         int batch, tbs_dbid_t* out, int* count);

void db__security_rolemap_create_obj_80(db_handle* h, tbs_dbid_t rolemap);
void db__security_rolemap_create_obj_54(db_handle* h, tbs_dbid_t rolemap);
void db__security_rolemap_delete_obj_80(db_handle* h, tbs_dbid_t rolemap);
void db__security_rolemap_delete_obj_54(db_handle* h, tbs_dbid_t rolemap);
// Replaces the bindings and the policy (0: keep the current one) and
// rebuilds the effective ACL under its dbid; *regenerated 1.
void db__security_rolemap_set_info_80(db_handle* h, tbs_dbid_t rolemap,
                                      const qib_rolemap_info_t* info, std::uint32_t* regenerated);
void db__security_rolemap_set_info_54(db_handle* h, tbs_dbid_t rolemap,
                                      const qib_rolemap_info_t* info, std::uint32_t* regenerated);
void db__security_rolemap_set_policy_80(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t policy,
                                        std::uint32_t* regenerated);
void db__security_rolemap_set_policy_54(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t policy,
                                        std::uint32_t* regenerated);
// The policy and up to batch bindings (-1: all; 0: the policy alone);
// 0, or 8 when a resumed read finds its last binding gone.
int db__security_rolemap_get_info_80(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                     qib_rolemap_info_t* info, int batch);
int db__security_rolemap_get_info_54(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                     qib_rolemap_info_t* info, int batch);
void db__security_rolemap_free_data_80(qib_rolemap_info_t* info);
void db__security_rolemap_free_data_54(qib_rolemap_info_t* info);

// ---- Effective ACLs -------------------------------------------------------------------------------
// The dbid of the role map's effective ACL, 0 when it has none.
tbs_dbid_t db__security_rolemap_get_eacl_80(db_handle* h, tbs_dbid_t rolemap);
tbs_dbid_t db__security_rolemap_get_eacl_54(db_handle* h, tbs_dbid_t rolemap);
// The role map's effective ACL (role map 0: the default one) as selected by
// the query; the cursor slot must be empty.  0, or 8 with an empty info
// when the role map has no effective ACL.
int db__security_effective_acl_get_info_whole_80(db_handle* h, tbs_dbid_t rolemap,
                                                 db_cursor** cursor, db_policy_info_t* info,
                                                 int unused, const db_eacl_query_whole_t* query);
int db__security_effective_acl_get_info_whole_54(db_handle* h, tbs_dbid_t rolemap,
                                                 db_cursor** cursor, db_policy_info_t* info,
                                                 int unused, const db_eacl_query_whole_t* query);
int db__security_effective_acl_get_info_80(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                           db_policy_info_t* info, int unused,
                                           const db_eacl_query_t* query);
int db__security_effective_acl_get_info_54(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                           db_policy_info_t* info, int unused,
                                           const db_eacl_query_t* query);
void db__security_effective_acl_free_data_80(db_policy_info_t* info);
void db__security_effective_acl_free_data_54(db_policy_info_t* info);
// The next objects governed by the effective ACL (of one metatype, or all
// with 0) in (metatype, dbid) order; batch at least 1.
void db__security_rolemap_next_objs_80(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype,
                                       db_cursor** cursor, int batch, tbs_dbid_t* out, int* count);
void db__security_rolemap_next_objs_54(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype,
                                       db_cursor** cursor, int batch, tbs_dbid_t* out, int* count);

// ---- Permission checks ----------------------------------------------------------------------------
// *verdict 1 when the credentials hold every bit of the mask on the object,
// else 0; a refusal is logged unless the operation kind is exempt.
void db__obj_check_permission_whole_80(db_handle* h, tbs_dbid_t obj, int op,
                                       const credutl_whole_credentials_t* creds, int mask,
                                       int* verdict);
void db__obj_check_permission_whole_54(db_handle* h, tbs_dbid_t obj, int op,
                                       const credutl_whole_credentials_t* creds, int mask,
                                       int* verdict);
void db__obj_check_permission_80(db_handle* h, tbs_dbid_t obj, int op,
                                 const credutl_sid_credentials_t* creds, int mask, int* verdict);
void db__obj_check_permission_54(db_handle* h, tbs_dbid_t obj, int op,
                                 const credutl_sid_credentials_t* creds, int mask, int* verdict);
// The union of the masks of every entry that applies to the credentials (0
// when none); never logged.
void db__obj_get_permission_whole_80(db_handle* h, tbs_dbid_t obj,
                                     const credutl_whole_credentials_t* creds, std::uint32_t* mask);
void db__obj_get_permission_whole_54(db_handle* h, tbs_dbid_t obj,
                                     const credutl_whole_credentials_t* creds, std::uint32_t* mask);
void db__obj_get_permission_80(db_handle* h, tbs_dbid_t obj, const credutl_sid_credentials_t* creds,
                               std::uint32_t* mask);
void db__obj_get_permission_54(db_handle* h, tbs_dbid_t obj, const credutl_sid_credentials_t* creds,
                               std::uint32_t* mask);

// The name of an operation kind in the access log, cut to the buffer, or
// "op_kind(%d)" for a kind without one.  Returns buf.
char* qib_op_to_str_80(int op, char* buf, int size);

// ---- Principal queries ----------------------------------------------------------------------------
// The policies (role maps) that name the identity, each once, in key
// order; with credentials and the filter flag only those on which the
// credentials hold the mask (never logged).  Count 0 and no array when
// none; release the array with db__security_principal_free_list.
void db__security_principal_get_policies_whole_80(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count);
void db__security_principal_get_policies_whole_54(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count);
void db__security_principal_get_rolemaps_whole_80(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count);
void db__security_principal_get_rolemaps_whole_54(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count);
void db__security_principal_get_policies_80(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count);
void db__security_principal_get_policies_54(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count);
void db__security_principal_get_rolemaps_80(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count);
void db__security_principal_get_rolemaps_54(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count);
void db__security_principal_free_list_80(tbs_dbid_t* list);
void db__security_principal_free_list_54(tbs_dbid_t* list);
