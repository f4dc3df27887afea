// Object attributes: the values that objects carry, at most one of each
// attribute type per object, and the queries over them.
//
// One record per (object, attribute type) holds the value's stored form
// (objects/attrtype/attrtype.h), its first 81 bytes inline and the rest as a shared
// overflow string, with the hash of the whole stored form.  Keys: (object,
// attribute type) for every record; for versions (metatype 3, 6, 8 when the
// value was set) (attribute type, hash, element, branch, order) and
// (attribute type, element, branch, order); for other objects (attribute
// type, hash, object).  The order is a version's number, the negative of
// the record's own dbid while the version is checked out, and the record's
// dbid for other objects; it descends in the keys, so a branch's versions
// come from the highest number down, then an unnumbered version (-1), then
// the checked-out ones.  When a version is put on its branch its values
// move to its number (the versions module calls db__attr_append_ver_to_bra).
//
// Values are equal when their stored forms are equal byte for byte: -0.0 is
// not 0.0, a NaN equals a NaN of the same bits, strings compare with case
// and terminator.
//
// Scope of the listings: 0 for all versions, an element (metatype 2 or 5)
// for its versions, a branch (11) for its versions; any other object is
// refused (message 87, result 1).  The skip flag leaves out versions whose
// order is negative (checked out, or not yet numbered).
#pragma once

#include <cstdint>

#include "objects/attrtype/attrtype.h"
#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Bytes of a stored form kept in the record itself.
inline constexpr int DB_ATTR_INLINE = 81;

// Sets the object's value of the attribute type, replacing an existing one.
DB_DECLARE_BUILDS(void, db__attr_set_obj_attr,
                  (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                   const db_attr_value_t* value))
// 1 and the value (strings as a new bytes handle) when the object has one, else 0.
DB_DECLARE_BUILDS(int, db__attr_get_obj_attr,
                  (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type, db_attr_value_t* value))
// 1 when a value was removed, 0 when there was none.
DB_DECLARE_BUILDS(int, db__attr_drop_obj_attr,
                  (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type))
// The object's values in attribute-type dbid order.
DB_DECLARE_BUILDS(void, db__attr_next_obj_attrs,
                  (db_handle * h, tbs_dbid_t obj, db_cursor** cursor, int n, tbs_dbid_t* attr_types,
                   db_attr_value_t* values, int* count))
// Drops every value of the object, freeing each value's bytes (a step of
// object deletion).
DB_DECLARE_BUILDS(void, db__attr_drop_obj_attrs, (db_handle * h, tbs_dbid_t obj))

// The non-version objects that carry the attribute type, by value hash.
DB_DECLARE_BUILDS(void, attr_next_non_vers,
                  (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// The versions that carry it, element by element and branch by branch.
DB_DECLARE_BUILDS(void, attr_next_vers,
                  (db_handle * h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                   db_cursor** cursor, int n, tbs_dbid_t* out, int* count))
// All objects that carry it: non-versions first (without a scope), then
// versions.  A call may hand out fewer than n, even none, with the cursor
// open: the listing has ended only when the cursor is null.
DB_DECLARE_BUILDS(void, db__attr_next_objs,
                  (db_handle * h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                   db_cursor** cursor, int n, tbs_dbid_t* out, int* count))
// The objects whose value of the attribute type equals the value, in the
// same two phases.
DB_DECLARE_BUILDS(void, next_attr_value_non_vers,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                   db_cursor** cursor, int n, tbs_dbid_t* out, int* count))
DB_DECLARE_BUILDS(void, next_attr_value_vers,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                   tbs_dbid_t scope, int skip, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
DB_DECLARE_BUILDS(void, db__attr_next_attr_value_objs,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                   tbs_dbid_t scope, int skip, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// Close routine of the value-query cursors: frees the query's copy of the
// stored form.
void close_next_attr_value_objs_cursor_80(db_handle* h, db_cursor** cursor);
void close_next_attr_value_objs_cursor_54(db_handle* h, db_cursor** cursor);

// Re-keys the values of a version just numbered on its branch.
DB_DECLARE_BUILDS(void, db__attr_append_ver_to_bra, (db_handle * h, tbs_dbid_t version))
