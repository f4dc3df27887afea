// Users (metatype 32): the user and group objects that process rules, role
// map entries and jov view associations name.  Each has one user record
// (schema-80 record 69, schema-54 record 51) with two text values, an image
// (a byte string with a kind word) and a reference count, and owns its
// login entries (record 70 / 52) in the login set (set 18 / 5).  A login
// entry names a domain (holding one reference on it), a login name and an
// identity string, and makes the user findable by either within that
// domain.
//
// A user that is referred to is not deleted (15).  In schema 80 a user that
// was ever referred to keeps a count of at least 1; in schema 54 the count
// goes back to 0.  Both schemas keep the same records.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__user_create_obj, (db_handle * h, tbs_dbid_t dbid))
// 0 when deleted with its login entries and strings, 15 while referred to
// (nothing deleted).
DB_DECLARE_BUILDS(int, db__user_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__user_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// Replaces both texts (name and second text) and every login entry.  Each
// entry's domain must exist; nothing is written when one does not.
DB_DECLARE_BUILDS(void, db__user_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const qib_user_info_t* info))
// New copies of the texts and entries (the entry array null when there are
// none); release with db__user_free_info.
DB_DECLARE_BUILDS(void, db__user_get_info, (db_handle * h, tbs_dbid_t dbid, qib_user_info_t* info))
void db__user_free_info_80(qib_user_info_t* info);
void db__user_free_info_54(qib_user_info_t* info);
DB_DECLARE_BUILDS(void, db__user_set_image,
                  (db_handle * h, tbs_dbid_t dbid, qib_image_kind_t kind, const void* bytes,
                   std::int32_t length))
// The image as a new buffer (release with db__user_free_image); length 0
// for none.
DB_DECLARE_BUILDS(void, db__user_get_image,
                  (db_handle * h, tbs_dbid_t dbid, qib_image_kind_t* kind, char** bytes,
                   std::int32_t* length))
void db__user_free_image_80(char* bytes);
void db__user_free_image_54(char* bytes);
// The user whose login entry in the domain has the login name (identity
// string), 0 when none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__user_lookup_login_name,
                  (db_handle * h, tbs_dbid_t domain, const char* login))
DB_DECLARE_BUILDS(tbs_dbid_t, db__user_lookup_identity,
                  (db_handle * h, tbs_dbid_t domain, const char* identity))
DB_DECLARE_BUILDS(void, db__user_add_ref, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__user_drop_ref, (db_handle * h, tbs_dbid_t dbid))
