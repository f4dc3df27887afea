// Object locks (a lock on an object with an exclusion list of names) and
// the locking of a lock area at the start of a transaction.
//
// A lock record holds the locked object's dbid, the string id of its
// exclusion list and the lock flags (stored unchanged).  The exclusion list
// is one shared string of 8 x n bytes holding the string ids of the n names,
// each a shared NUL-terminated string; an empty list is string id 0.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// The exclusion list as the caller sees it.
struct db_lock_info_t {
    int count;
    char** names;  // count NUL-terminated names
};

DB_DECLARE_BUILDS(void, db__lock_set_lock,
                  (db_handle * h, tbs_dbid_t dbid, const db_lock_info_t* info, std::uint32_t flags))
// 1 when any of the dbids has a lock record, else 0.
DB_DECLARE_BUILDS(int, db__lock_check_locks, (db_handle * h, const tbs_dbid_t* dbids, int count))
// 1 and the list and flags when the object is locked; 0 (count 0, no names)
// when not.  Release the list with db__lock_free_lock_info.
DB_DECLARE_BUILDS(int, db__lock_get_lock_info,
                  (db_handle * h, tbs_dbid_t dbid, db_lock_info_t* info, std::uint32_t* flags))
DB_DECLARE_BUILDS(void, db__lock_free_lock_info, (db_handle * h, db_lock_info_t* info))
DB_DECLARE_BUILDS(void, db__lock_delete_lock, (db_handle * h, tbs_dbid_t dbid))
// The locked objects in dbid order, at most `batch` key steps per call; the
// cursor is null once the listing ended.
DB_DECLARE_BUILDS(void, db__lock_next_locks,
                  (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
// Locks every engine file of the area in the lock kind with up to
// `attempts` requests: 1 when locked, 0 when every attempt timed out.
DB_DECLARE_BUILDS(int, db__lock_area, (db_handle * h, int area, char kind, int attempts))
