// The object database: public calls of access control (schema 80; on a
// schema-54 database they are refused with result 1, but for the free calls
// and the name check of the secured creation).
//
// A policy (metatype 43) holds one SID ACL per object kind; a role map (44)
// names a policy and binds roles to identities; its effective ACL is the
// policy's ACLs with every role replaced by the identities bound to it.
// Objects carry the dbid of their role map's effective ACL; an object
// without one is judged by the default role map (well-known object 81).
//
// The plain forms take client credentials (at most 32 groups; more are
// refused with result 1) and interpret them through the client mapping;
// the _whole forms take interpreted credentials.  Results and classes as in
// db/db_obj.h; the get calls that take a cursor token follow its protocol.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "ks/credutl_cred.h"
#include "tbs/acl.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The ACLs of a policy or of an effective ACL: one per object kind, in
// increasing kind order.  The entry array is a heap block; the free
// calls release it with every ACL.
struct db_policy_info_t {
    qib_policy_obj_acl_t* entries;
    std::uint32_t count;
};

// What an effective-ACL read selects: entries that apply to the credentials
// (null: all identities), of one object kind (a directory element's 2 is
// read as 5 and written back as 5), of one mask.
struct db_eacl_query_t {
    const credutl_sid_credentials_t* credentials;
    qib_mtype_t* mtype;
    std::uint32_t* mask;
};
struct db_eacl_query_whole_t {
    const credutl_whole_credentials_t* credentials;
    qib_mtype_t* mtype;
    std::uint32_t* mask;
};

// ---- Policies, role maps and effective ACLs -----------------------------------------------------
// Replaces the policy's ACLs and regenerates the effective ACL of every role
// map bound to it: *regenerated 1, *failed_rolemap 0.
int db_policy_set_info(db_handle* h, tbs_dbid_t policy, const db_policy_info_t* info,
                       std::uint32_t* regenerated, tbs_dbid_t* failed_rolemap);
// At most max ACLs (-1: 45) in object-kind order; 8 when a continuing call
// no longer finds its position.
int db_policy_get_info(db_handle* h, tbs_dbid_t policy, std::uint32_t* token,
                       db_policy_info_t* info, std::int32_t max);
int db_policy_free_data(db_handle* h, db_policy_info_t* info);
// info->policy 0 keeps the role map's policy.
int db_rolemap_set_info(db_handle* h, tbs_dbid_t rolemap, const qib_rolemap_info_t* info,
                        std::uint32_t* regenerated);
int db_rolemap_set_policy(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t policy,
                          std::uint32_t* regenerated);
// The policy and at most max bindings (-1: all; 0: the policy alone).
int db_rolemap_get_info(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                        qib_rolemap_info_t* info, std::int32_t max);
int db_rolemap_free_data(db_handle* h, qib_rolemap_info_t* info);
// rolemap 0: the default role map.  One ACL per object kind in one call (the
// token comes back 0); 8 when the role map has no effective ACL.
int db_effective_acl_get_info(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                              db_policy_info_t* info, std::int32_t max,
                              const db_eacl_query_t* query);
int db_effective_acl_get_info_whole(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                                    db_policy_info_t* info, std::int32_t max,
                                    const db_eacl_query_whole_t* query);
int db_effective_acl_free_data(db_handle* h, db_policy_info_t* info);
// max below 1 is refused.
int db_policy_get_rolemaps(db_handle* h, tbs_dbid_t policy, std::uint32_t* token, std::int32_t max,
                           tbs_dbid_t* rolemaps, std::uint32_t* count);
// 0 when the role map has no effective ACL.
int db_rolemap_get_eacl(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t* eacl);
// The objects carrying the effective ACL (mtype 0: of every metatype) in
// (metatype, dbid) order; max below 1 is refused.
int db_rolemap_next_objs(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype, std::uint32_t* token,
                         std::int32_t max, tbs_dbid_t* objects, std::uint32_t* count);

// ---- Permissions, secured creation, object role maps, principals -------------------------------
// The union of what the object's effective ACL grants the caller (never
// logged).
int db_obj_get_permission(db_handle* h, tbs_dbid_t object, const credutl_sid_credentials_t* creds,
                          std::uint32_t* mask);
int db_obj_get_permission_whole(db_handle* h, tbs_dbid_t object,
                                const credutl_whole_credentials_t* creds, std::uint32_t* mask);
// *allowed 1 when every required bit is granted; a denial is logged to the
// access log unless the operation kind is one never logged.
int db_obj_check_permission(db_handle* h, tbs_dbid_t object, std::uint32_t op,
                            const credutl_sid_credentials_t* creds, std::uint32_t required,
                            std::uint32_t* allowed);
int db_obj_check_permission_whole(db_handle* h, tbs_dbid_t object, std::uint32_t op,
                                  const credutl_whole_credentials_t* creds, std::uint32_t required,
                                  std::uint32_t* allowed);
// As db_obj_create, with the role map (0: the default one, for the
// metatypes 1, 2, 5, 43 and 44 only).  17 (nothing created, *object not
// written) when an object of the metatype already has the name; on a
// schema-54 database this check runs before the call is refused.
int db_obj_create_with_security(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype,
                                const char* name, tbs_dbid_t type, tbs_dbid_t master,
                                const tbs_fstat_db_t* fstat, tbs_dbid_t rolemap,
                                tbs_dbid_t* object);
// 8 when the role map has no effective ACL.
int db_obj_assoc_rolemap(db_handle* h, tbs_dbid_t object, tbs_dbid_t rolemap);
// 0 when the object carries no role map.
int db_obj_get_rolemap(db_handle* h, tbs_dbid_t object, tbs_dbid_t* rolemap);
// The objects of the metatype, policies and role maps only where the
// caller holds the required bits: a batch may come back short, even empty,
// while the token stays.
int db_next_objs_visible(db_handle* h, qib_mtype_t mtype, std::uint32_t* token, std::int32_t max,
                         const credutl_sid_credentials_t* creds, std::uint32_t required,
                         tbs_dbid_t* objects, std::uint32_t* count);
int db_next_objs_visible_whole(db_handle* h, qib_mtype_t mtype, std::uint32_t* token,
                               std::int32_t max, const credutl_whole_credentials_t* creds,
                               std::uint32_t required, tbs_dbid_t* objects, std::uint32_t* count);
// 50 objects of the metatype per call; those without a role map get the
// default one.  *count: the objects walked.
int db_obj_set_default_rolemap(db_handle* h, qib_mtype_t mtype, std::uint32_t* token,
                               std::uint32_t* count);
// The policies (role maps) that name the identity, each once; with
// credentials and filter nonzero only those on which they hold the required
// bits.  None (or no such principal): *count 0 and *list null.  Release the list
// with db_security_principal_free_list (a null list is ignored).
int db_security_principal_get_policies(db_handle* h, tbs_sid_acl_id_t id,
                                       const credutl_sid_credentials_t* creds,
                                       std::uint32_t required, std::uint32_t filter,
                                       tbs_dbid_t** list, std::uint32_t* count);
int db_security_principal_get_policies_whole(db_handle* h, tbs_sid_acl_id_t id,
                                             const credutl_whole_credentials_t* creds,
                                             std::uint32_t required, std::uint32_t filter,
                                             tbs_dbid_t** list, std::uint32_t* count);
int db_security_principal_get_rolemaps(db_handle* h, tbs_sid_acl_id_t id,
                                       const credutl_sid_credentials_t* creds,
                                       std::uint32_t required, std::uint32_t filter,
                                       tbs_dbid_t** list, std::uint32_t* count);
int db_security_principal_get_rolemaps_whole(db_handle* h, tbs_sid_acl_id_t id,
                                             const credutl_whole_credentials_t* creds,
                                             std::uint32_t required, std::uint32_t filter,
                                             tbs_dbid_t** list, std::uint32_t* count);
int db_security_principal_free_list(db_handle* h, tbs_dbid_t* list);

// ---- Evil twins and credential-checked lookups ---------------------------------------------------
// At most one pair per call of a name bound to two elements in the versions
// of one directory element (elem 0: every directory; mtype 0: any element;
// with any_mtype 0 the second element must have the metatype too).
// *out_elem 0: no pair in this call; the search has ended when the token
// comes back 0.  Names compare as the repository's evil-twin case word says.
int db_ns_find_evil_twins(db_handle* h, tbs_dbid_t elem, qib_mtype_t mtype, std::uint32_t* token,
                          tbs_boolean_t any_mtype, tbs_dbid_t* out_elem, tbs_dbid_t* ver_a,
                          tbs_dbid_t* ver_b, tbs_dbid_t* obj_a, tbs_dbid_t* obj_b);
// The permission is checked on perm_object (0: the object) with operation
// kind 0 (never logged): 17 when refused (an empty name in the buffer).
// 1 when the name was cut to size - 1 characters; a size below 1 is
// refused.
int db_obj_get_name_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object, std::int32_t size,
                         const credutl_sid_credentials_t* creds, std::uint32_t required,
                         char* buffer);
int db_obj_get_name_whole_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                               std::int32_t size, const credutl_whole_credentials_t* creds,
                               std::uint32_t required, char* buffer);
int db_obj_get_name_cred_quick(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                               std::int32_t size, const credutl_sid_credentials_t* creds,
                               std::uint32_t required, char* buffer);
int db_obj_get_name_whole_cred_quick(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                                     std::int32_t size, const credutl_whole_credentials_t* creds,
                                     std::uint32_t required, char* buffer);
// 2 not found, 17 refused; *dbid 0 in both.
int db_obj_resolve_name_cred(db_handle* h, qib_mtype_t mtype, const char* name,
                             const credutl_sid_credentials_t* creds, std::uint32_t required,
                             tbs_dbid_t* dbid);
int db_obj_resolve_name_whole_cred(db_handle* h, qib_mtype_t mtype, const char* name,
                                   const credutl_whole_credentials_t* creds, std::uint32_t required,
                                   tbs_dbid_t* dbid);
// 2 when none is stored (zeros with the nobody owner and group); 17 refused
// (the record not written).
int db_obj_get_fstat_db_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                             const credutl_sid_credentials_t* creds, std::uint32_t required,
                             tbs_fstat_db_t* fstat);
int db_obj_get_fstat_db_whole_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                                   const credutl_whole_credentials_t* creds, std::uint32_t required,
                                   tbs_fstat_db_t* fstat);
