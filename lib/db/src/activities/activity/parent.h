// The parent of an activity as its legacy activity record keeps it (schema
// 80: record 65, schema 54: record 47): the climb of process-variable
// inheritance and role resolution.  An activity without a record ends the
// call through the dbid-miss path (8 for an input dbid, else message 103 and
// 1); schema 80 never stores legacy activity records.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;

// *parent: the parent activity, 0 for none.
DB_DECLARE_BUILDS(void, db__activity_get_parent_activity,
                  (db_handle * h, tbs_dbid_t activity, tbs_dbid_t* parent))
