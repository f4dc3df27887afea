// Well-known objects: objects bound to a small fixed index (the qib object
// 1, this replica's replica object 21, the default role map 81, the
// predefined types ...), one binding record {index, dbid} each, so that
// code finds them without knowing their dbids.  One object may be bound to
// several indices; an index may be bound more than once (adding does not
// remove an earlier binding), and the look-ups by index take the first.
//
// Binding or unbinding index 21 also writes the control record's
// this-replica field and the handle's cache of it.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

inline constexpr int DB_WK_QIB = 1;
inline constexpr int DB_WK_THIS_REPLICA = 21;
inline constexpr int DB_WK_CHECKPOINT_HLTYPE = 69;
inline constexpr int DB_WK_DEFAULT_ROLEMAP = 81;

DB_DECLARE_BUILDS(void, db__obj_add_wk_obj, (db_handle * h, int index, tbs_dbid_t dbid))
// The dbid bound to the index, 0 when none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_lookup_wk_obj, (db_handle * h, int index))
// One binding per call, in index order (bindings of one index in the order
// they were made); the cursor comes back null after the last.
DB_DECLARE_BUILDS(void, db__obj_next_wk_obj,
                  (db_handle * h, db_cursor** cursor, int* index, tbs_dbid_t* dbid))
// Removes the first binding of the index; an unbound index changes nothing.
DB_DECLARE_BUILDS(void, db__obj_drop_wk_obj, (db_handle * h, int index))
// Removes every binding of the dbid (object deletion).
DB_DECLARE_BUILDS(void, wk_obj_delete, (db_handle * h, tbs_dbid_t dbid))
// The index bound to the dbid; a dbid bound to none is an engine failure
// (message 19, result 1).  The schema-54 build answers 0 without reading.
DB_DECLARE_BUILDS(int, db__obj_get_wk_obj_id, (db_handle * h, tbs_dbid_t dbid))
// The well-known index of the object's type; 0 when the dbid or its type is
// 0 (always 0 in schema 54, after reading the object record).
DB_DECLARE_BUILDS(int, db__obj_get_real_qibobj_type, (db_handle * h, tbs_dbid_t dbid))
