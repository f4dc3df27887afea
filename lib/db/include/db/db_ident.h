// The object database: public calls on users, work entries, role maps and
// domains (both schemas), the jov view associations (schema 80) and the
// well-known type of an object.
//
// Results and classes as in db/db_obj.h.  The get calls that hand back
// memory (texts, images, member and user lists) have a free call of their
// own that takes what the get call filled.
//
// Work entries: in a schema-80 database an entry is a jov view association
// (a view's current activity or its stream, with the fixed user of that
// kind); in schema 54 a record of its own, unique on (target, user, view).
// The listing's selectors (each 0 for any) that cannot name an entry, a
// schema-54 entry that already exists and a role member that is neither a
// user nor a role are refused (result 1, nothing written).
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// ---- Users -------------------------------------------------------------------------------------
// Replaces the name, the second text and every local identity; each
// identity's domain is an input dbid.
int db_user_set_info(db_handle* h, tbs_dbid_t user, const qib_user_info_t* info);
// New copies; no identities: local null and n 0.
int db_user_get_info(db_handle* h, tbs_dbid_t user, qib_user_info_t* info);
int db_user_free_info(db_handle* h, qib_user_info_t* info);
int db_user_set_image(db_handle* h, tbs_dbid_t user, qib_image_kind_t kind, const void* bytes,
                      std::int32_t length);
int db_user_get_image(db_handle* h, tbs_dbid_t user, qib_image_kind_t* kind, char** bytes,
                      std::int32_t* length);
int db_user_free_image(db_handle* h, char* bytes);
// 2 and *user 0 when no user has the login name (identity) in the domain.
int db_user_lookup_login_name(db_handle* h, tbs_dbid_t domain, const char* login, tbs_dbid_t* user);
int db_user_lookup_identity(db_handle* h, tbs_dbid_t domain, const char* identity,
                            tbs_dbid_t* user);

// ---- Work entries ------------------------------------------------------------------------------
// Schema 80: *entry is not written (the view keeps an association it has).
int db_work_create_entry(db_handle* h, tbs_dbid_t target, tbs_dbid_t user, tbs_dbid_t view,
                         tbs_dbid_t* entry);
int db_work_delete_entry(db_handle* h, tbs_dbid_t entry);
int db_work_get_entry(db_handle* h, tbs_dbid_t entry, tbs_dbid_t* target, tbs_dbid_t* user,
                      tbs_dbid_t* view);
int db_work_next_entries(db_handle* h, tbs_dbid_t target, tbs_dbid_t user, tbs_dbid_t view,
                         std::uint32_t* token, int batch, tbs_dbid_t* entries, int* count);

// ---- Role maps ---------------------------------------------------------------------------------
int db_role_set_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, std::int32_t count,
                    const tbs_dbid_t* members);
// 2 with null and 0 when the object has no map for the role.
int db_role_get_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** members,
                    std::int32_t* count);
int db_role_free_map(db_handle* h, tbs_dbid_t* members, std::int32_t count);
// role 0: every map of the object.
int db_role_delete_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role);
// object 0: every object.
int db_role_next_map_entries(db_handle* h, tbs_dbid_t object, std::uint32_t* token, int batch,
                             tbs_dbid_t* objects, tbs_dbid_t* roles, int* count);
// 2 with null and 0 when the role's users cannot be determined.
int db_role_get_users(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** users,
                      std::int32_t* count);
int db_role_free_users(db_handle* h, tbs_dbid_t* users, std::int32_t count);

// ---- Domains -----------------------------------------------------------------------------------
int db_domain_set_info(db_handle* h, tbs_dbid_t domain, const qib_domain_info_t* info);
int db_domain_get_info(db_handle* h, tbs_dbid_t domain, qib_domain_info_t* info);
int db_domain_free_info(db_handle* h, qib_domain_info_t* info);

// ---- Jov view associations (schema 80) ---------------------------------------------------------
// A view has at most one stream and one current activity.  A set on a view
// that has one of the kind changes nothing; the target must exist (8).
// Each association holds a reference on the view and on the well-known
// user of its kind (60 for streams, 59 for activities); removing the last
// reference of a view deletes it.
int db_jov_view_set_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t stream);
// 0 for none.
int db_jov_view_get_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t* stream);
int db_jov_view_remove_stream(db_handle* h, tbs_dbid_t view);
int db_jov_view_set_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t activity);
int db_jov_view_get_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t* activity);
int db_jov_view_remove_activity(db_handle* h, tbs_dbid_t view);
// Every (view, activity) or (view, stream) pair, in the order the
// associations were made.
int db_jov_view_get_all_activity_assocs(db_handle* h, std::uint32_t* token, int batch,
                                        qib_jov_view_assoc_t* assocs, int* count);
int db_jov_view_get_all_stream_assocs(db_handle* h, std::uint32_t* token, int batch,
                                      qib_jov_view_assoc_t* assocs, int* count);

// ---- Well-known type (both schemas) ------------------------------------------------------------
// The well-known index of the object's type: 0 for object 0, an untyped
// object, or any object of a schema-54 database.
int db_obj_get_wkobj_type(db_handle* h, tbs_dbid_t object, qib_wkobj_t* type);
