// Roles (metatype 31) and the role maps that fill them per object.
//
// A role is named by process rules instead of particular users.  An object
// may hold one role map entry per role, binding the role to a list of
// members: users and groups (metatype 32) and further roles.  Resolving a
// role for an object looks at the object's entry for the role and, when it
// has none, at its parent activities; member roles are resolved the same
// way at the object where the entry was found.  These role maps are not the
// security role maps of the access-control records.
//
// Records: one role record (schema-80 record 73, schema-54 record 55) per
// role with a reference count, and one role map entry (74 / 56) per
// (object, role).  Every member holds one reference on its user or role
// record while the entry exists, and the entry's role holds one more; a
// role still referenced is not deleted (15).  In schema 80 a role that was
// ever referenced keeps a count of at least 1; in schema 54 it goes back to
// 0.
//
// A member of another metatype is refused (message 87, result 1) before
// anything is written.  A resolution whose member roles contain each other
// ends: meeting a role again on its own way down gives no result.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Marks a role among the members of a stored member list or principal list.
inline constexpr std::uint32_t DB_ROLE_MEMBER_BIT = 0x8000000u;
// Objects tried when climbing for an entry: the object and 99 ancestors.
inline constexpr int DB_ROLE_MAX_CLIMB = 100;
// The role whose users fall back to the activity's own users.
inline constexpr int DB_WK_ACTIVITY_USERS_ROLE = 54;

DB_DECLARE_BUILDS(void, db__role_create_obj, (db_handle * h, tbs_dbid_t role))
// 0 when deleted, 15 while referenced (nothing deleted).
DB_DECLARE_BUILDS(int, db__role_delete_obj, (db_handle * h, tbs_dbid_t role))
DB_DECLARE_BUILDS(void, db__role_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
DB_DECLARE_BUILDS(void, db__role_add_ref, (db_handle * h, tbs_dbid_t role))
DB_DECLARE_BUILDS(void, db__role_drop_ref, (db_handle * h, tbs_dbid_t role))

// Replaces the object's entry for the role.
DB_DECLARE_BUILDS(void, db__role_set_map,
                  (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, const tbs_dbid_t* members,
                   int count))
// 1 and a new array of the members (roles as their plain dbids), or 0, null
// and 0 when the object has no entry for the role.  Release with
// db__role_free_map.
DB_DECLARE_BUILDS(int, db__role_get_map,
                  (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** members,
                   int* count))
void db__role_free_map_80(tbs_dbid_t* members);
void db__role_free_map_54(tbs_dbid_t* members);
// The object's entry for the role, or all its entries for role 0.
DB_DECLARE_BUILDS(void, db__role_delete_map, (db_handle * h, tbs_dbid_t object, tbs_dbid_t role))
// The next (object, role) pairs of the object's entries (every entry for
// object 0) in order of object, then role; the cursor closes on a short batch.
DB_DECLARE_BUILDS(void, db__role_next_map_entries,
                  (db_handle * h, tbs_dbid_t object, db_cursor** cursor, int batch,
                   tbs_dbid_t* objects, tbs_dbid_t* roles, int* count))
// 1 and a new array of the users and groups that fill the role for the
// object, each once; 0 with a null array and count 0 when none is found.
// Release with db__role_free_users.
DB_DECLARE_BUILDS(int, db__role_get_users,
                  (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** users,
                   int* count))
void db__role_free_users_80(tbs_dbid_t* users);
void db__role_free_users_54(tbs_dbid_t* users);
