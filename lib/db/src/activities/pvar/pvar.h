// Process variables: named values that a change-management process keeps on
// an object (a name, a value, a kind and a metatype word), at most one of a
// name per object.  The same records in both schemas (schema 80: record 80,
// schema 54: record 62).
//
// Setting a variable replaces one of the same name; setting an empty (or
// null) value removes it.  A name must be a nonempty text (refused: message
// 87, result 1).  A missing variable or object is never an error: get
// answers 0 and the deletes do nothing.  The inherited get climbs the
// object's parent activities (activities/activity/parent.h), whose lookup fails the
// call when an object on the way has no activity record.
//
// Values handed out are new NUL-terminated buffers, released with the free
// operations.  The variables of an object are listed one per call, in the
// order of their name strings' ids (not alphabetical).
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Bytes of a value kept in the variable's record; the rest is a string.
inline constexpr int DB_PVAR_INLINE = 86;

DB_DECLARE_BUILDS(void, db__process_set_var,
                  (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t kind,
                   std::int32_t word, const char* value))
// 1 with the fields and a new value; 0 when there is none (*value null,
// *word 0, *kind left alone).
DB_DECLARE_BUILDS(int, db__process_get_var,
                  (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                   std::int32_t* word, char** value))
// As get, on the object or else on the nearest parent activity that has the
// variable; 0 for object 0, and (schema 80) 0 when the parents lead back to
// an object already climbed.
DB_DECLARE_BUILDS(int, db__process_inherited_get_var,
                  (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                   std::int32_t* word, char** value))
DB_DECLARE_BUILDS(void, db__process_free_var, (char** value))
// The next variable of the object; after the last one the cursor is closed
// and name and value are null.
DB_DECLARE_BUILDS(void, db__process_next_vars,
                  (db_handle * h, tbs_dbid_t object, db_cursor** cursor, char** name,
                   std::int32_t* kind, std::int32_t* word, char** value))
DB_DECLARE_BUILDS(void, db__process_free_next_vars, (char** name, char** value))
DB_DECLARE_BUILDS(void, db__process_delete_var,
                  (db_handle * h, tbs_dbid_t object, const char* name))
// Every variable of the object (the deletion of a change-management object).
DB_DECLARE_BUILDS(void, db__process_delete_var_all, (db_handle * h, tbs_dbid_t object))
