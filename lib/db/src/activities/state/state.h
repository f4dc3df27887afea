// States (metatype 30): the states that change-management records name.
// Each state object has one state record with a reference count; a state
// that is referred to is not deleted (15).  In schema 80 a state that was
// ever referred to keeps a count of at least 1; in schema 54 the count goes
// back to 0.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__state_create_obj, (db_handle * h, tbs_dbid_t dbid))
// 0 when deleted, 15 while the state is referred to (nothing deleted).
DB_DECLARE_BUILDS(int, db__state_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__state_add_ref, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__state_drop_ref, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__state_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
