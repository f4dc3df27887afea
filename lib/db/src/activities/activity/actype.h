// Activity types (metatype 27): the type objects of activities.  Each keeps
// a name-generation setting (rule, text, sequence number), a referenced
// object and a comment in an activity-type record of its own (schema-80
// record 64, schema-54 record 46), created and deleted with its type object
// and listed with the other objects of metatype 27.
//
// Texts handed out are new NUL-terminated buffers (null for none), released
// with db__activity_type_free_info.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__activity_type_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__activity_type_delete_obj, (db_handle * h, tbs_dbid_t dbid))
// Replaces the whole setting; null texts store none.
DB_DECLARE_BUILDS(void, db__activity_type_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const qib_actype_info_t* info))
DB_DECLARE_BUILDS(void, db__activity_type_get_info,
                  (db_handle * h, tbs_dbid_t dbid, qib_actype_info_t* info))
void db__activity_type_free_info_80(qib_actype_info_t* info);
void db__activity_type_free_info_54(qib_actype_info_t* info);
// The listing of metatype 27 (a first call for another metatype is refused).
DB_DECLARE_BUILDS(void, db__activity_type_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
