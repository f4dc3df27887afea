// Elements: the versioned files and directories (metatypes 2, 4 and 5).
// Each element object has one element record holding its list: entry 0 is
// the crde word, entries 1 to 3 its pools by position, and the count of
// entries in use.
//
// Callers exchange the list as up to four words whose word 0 stands for the
// crde word: 0 on output, and it must be 0 on input; the crde word itself
// has its own pair of operations.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Entries of an element's list, the crde word included.
inline constexpr int DB_ELEM_LIST_MAX = 4;

// The tree element; with the directory (2) and file (5) elements, the
// metatypes whose objects have an element record.
inline constexpr qib_mtype_t DB_MTYPE_TREE_ELEM = 4;
inline bool db_mtype_is_elem(qib_mtype_t m) {
    return m == 2 || m == DB_MTYPE_TREE_ELEM || m == 5;
}

DB_DECLARE_BUILDS(void, db__elem_create_obj, (db_handle * h, tbs_dbid_t elem))
// Stores entries 1 .. count-1 and the count (count 0: nothing happens).
DB_DECLARE_BUILDS(void, db__elem_set_info,
                  (db_handle * h, tbs_dbid_t elem, const std::int32_t* list, int count))
// The list into list[0 .. size-1] and the stored count (which may exceed size).
DB_DECLARE_BUILDS(void, db__elem_get_info,
                  (db_handle * h, tbs_dbid_t elem, int size, std::int32_t* list, int* count))
DB_DECLARE_BUILDS(void, db__elem_set_crde, (db_handle * h, tbs_dbid_t elem, std::int32_t value))
DB_DECLARE_BUILDS(void, db__elem_get_crde, (db_handle * h, tbs_dbid_t elem, std::int32_t* value))
// The element's main branch, 0 if none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__elem_get_main_bra, (db_handle * h, tbs_dbid_t elem))
// Elements whose list names the pool, in dbid order.  Each call examines at
// most max(n, 128) elements, so a call may return fewer than n, even none,
// with the cursor still open.
DB_DECLARE_BUILDS(void, db__elem_next_pool_elems,
                  (db_handle * h, tbs_dbid_t pool, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// Deletes the element's branch objects (their version trees with them) and
// the element record.
DB_DECLARE_BUILDS(void, db__elem_delete_obj, (db_handle * h, tbs_dbid_t elem))
// All elements of metatype 2, 4 or 5.
DB_DECLARE_BUILDS(void, db__elem_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
