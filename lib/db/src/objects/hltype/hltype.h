// Hyperlink types: beside the type record (objects/type/type.h) one record per
// hyperlink type with three numbers and two texts of the repository layer;
// values 2 and 3 are the type's occurrence pair.  Hyperlink arrows name
// their type by its dbid.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// A record with every field 0 but the dbid.
DB_DECLARE_BUILDS(void, db__hlink_type_create_obj, (db_handle * h, tbs_dbid_t hltype))
// Rewrites the record; the texts are NUL-terminated (null or "": none).
DB_DECLARE_BUILDS(void, db__hlink_type_update_info,
                  (db_handle * h, tbs_dbid_t hltype, std::int32_t value1, const char* string1,
                   std::int32_t value2, const char* string2, std::int32_t value3))
// The string ids as stored (0: none).  Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__hlink_type_get_info,
                  (db_handle * h, tbs_dbid_t hltype, std::int32_t* value1, db_strid_t* string1,
                   std::int32_t* value2, db_strid_t* string2, std::int32_t* value3))
// Deletes the record and drops its strings.
DB_DECLARE_BUILDS(void, db__hlink_type_delete_obj, (db_handle * h, tbs_dbid_t hltype))
// All hyperlink types in dbid order (metatype 16 on the first call).
DB_DECLARE_BUILDS(void, db__hlink_type_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
