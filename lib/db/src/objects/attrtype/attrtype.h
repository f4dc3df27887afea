// Attribute types and typed values.
//
// An attribute type (metatype 15) fixes the kind of its values and may hold
// a default value and one restriction: a range (low and high bound) or an
// enumeration (a list of allowed values).  The database only stores the
// restriction; checking values against it is the callers' business.
//
// Values.  An attribute value is the 32-byte record below; it does not
// carry its kind, which every encoding and decoding reads from the
// attribute type.  Its stored form: kind 1 the 4 bytes of the integer,
// kind 2 the 8 bytes of the double, kind 3 seconds then microseconds (8
// bytes), kinds 4 and 5 the bytes of the value's byte string, whatever
// their length (0 included).  Numbers are in the host's byte order.
//
// Bytes handles.  A string or opaque value names its bytes through a bytes
// handle: a nonzero number from the series of the cursor tokens, kept in
// the handle's token list, valid until it is freed or the database handle
// is closed.  Handles come from callers: an unknown one fails the call
// (message 87, result 1) wherever it is used.
//
// Caller input the database cannot serve (a value kind outside 1..5 when a
// value is encoded or decoded, a negative length or count, a range on an
// enumerated type or an enumeration on a ranged one, the default of a type
// that has none) is refused the same way; the process goes on.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "db/db_attr_value.h"
#include "strings/str/str.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Value kinds.
inline constexpr std::int32_t DB_ATTR_INT = 1;
inline constexpr std::int32_t DB_ATTR_REAL = 2;
inline constexpr std::int32_t DB_ATTR_TIME = 3;
inline constexpr std::int32_t DB_ATTR_STRING = 4;
inline constexpr std::int32_t DB_ATTR_OPAQUE = 5;

// Restrictions.
inline constexpr std::int32_t DB_ATTR_RESTRICT_NONE = 1;
inline constexpr std::int32_t DB_ATTR_RESTRICT_ENUM = 2;
inline constexpr std::int32_t DB_ATTR_RESTRICT_RANGE = 3;

// Bound kinds.
inline constexpr std::int32_t DB_ATTR_BOUND_NONE = 1;
inline constexpr std::int32_t DB_ATTR_BOUND_EXCLUSIVE = 2;
inline constexpr std::int32_t DB_ATTR_BOUND_INCLUSIVE = 3;

// ---- Bytes handles (no transaction needed) --------------------------------------------------
// A new handle holding a private copy of the bytes.
DB_DECLARE_BUILDS(std::uint32_t, db__attr_create_bytes_value,
                  (db_handle * h, const void* bytes, int length))
// The handle's bytes (not a copy).
DB_DECLARE_BUILDS(void, db__attr_get_bytes_value,
                  (db_handle * h, std::uint32_t handle, const void** bytes, int* length))
// Frees the bytes and the handle; *handle becomes 0 (0 does nothing).
DB_DECLARE_BUILDS(void, db__attr_free_bytes_value, (db_handle * h, std::uint32_t* handle))

// ---- Encoding and decoding ------------------------------------------------------------------
// The value's stored form by the attribute type's kind: a pointer into the
// value, into the scratch value or into the handle's bytes; no copy.
DB_DECLARE_BUILDS(void, mux_attr_value,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                   db_attr_value_t* scratch, const void** bytes, int* length))
// Decodes a stored form into a zeroed value, taking at most the stored
// bytes; strings and opaque values come back as a new bytes handle.
DB_DECLARE_BUILDS(void, demux_attr_value,
                  (db_handle * h, tbs_dbid_t attr_type, const void* bytes, int length,
                   db_attr_value_t* value))
// A shared string holding the stored form (0 for an empty one).
DB_DECLARE_BUILDS(db_strid_t, store_attr_value,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value))
DB_DECLARE_BUILDS(void, get_attr_value,
                  (db_handle * h, tbs_dbid_t attr_type, db_strid_t strid, db_attr_value_t* value))

// ---- The attribute-type record --------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__attr_create_obj, (db_handle * h, tbs_dbid_t attr_type))
// Kind 0 to 5 (0: not yet set); the flags word is the caller's.
DB_DECLARE_BUILDS(void, db__attr_set_info,
                  (db_handle * h, tbs_dbid_t attr_type, std::int32_t kind, std::int32_t flags))
// Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__attr_get_info,
                  (db_handle * h, tbs_dbid_t attr_type, std::int32_t* kind,
                   std::int32_t* restriction, int* has_default, std::int32_t* flags))

DB_DECLARE_BUILDS(void, db__attr_set_default,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value))
DB_DECLARE_BUILDS(void, db__attr_get_default,
                  (db_handle * h, tbs_dbid_t attr_type, db_attr_value_t* value))
DB_DECLARE_BUILDS(void, db__attr_delete_default, (db_handle * h, tbs_dbid_t attr_type))

// A side of bound kind 1 has no value (the value pointer may be null).
DB_DECLARE_BUILDS(void, db__attr_set_bounds,
                  (db_handle * h, tbs_dbid_t attr_type, std::int32_t low_kind,
                   const db_attr_value_t* low, std::int32_t high_kind, const db_attr_value_t* high))
// Reading leaves the value of an unbounded side as it was.
DB_DECLARE_BUILDS(void, db__attr_get_bounds,
                  (db_handle * h, tbs_dbid_t attr_type, std::int32_t* low_kind,
                   db_attr_value_t* low, std::int32_t* high_kind, db_attr_value_t* high))
DB_DECLARE_BUILDS(void, db__attr_delete_bounds, (db_handle * h, tbs_dbid_t attr_type))

DB_DECLARE_BUILDS(void, db__attr_set_enum,
                  (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* values, int count))
// The enumeration in list order; strings come back as new bytes handles.
DB_DECLARE_BUILDS(void, db__attr_next_enums,
                  (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n,
                   db_attr_value_t* out, int* count))
DB_DECLARE_BUILDS(void, db__attr_delete_enum, (db_handle * h, tbs_dbid_t attr_type))

// Removes the attribute type's values from every object, detaches it from
// every type and deletes its range, enumeration, default and record.
DB_DECLARE_BUILDS(void, db__attr_delete_obj, (db_handle * h, tbs_dbid_t attr_type))
// All attribute types in dbid order (metatype 15 on the first call).
DB_DECLARE_BUILDS(void, db__attr_type_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
