// Checkouts: the working state of a version being made in a view.  The
// version exists already, carries the checked-out flag and no number; its
// checkout record ties it to the branch, the view, the number of the version
// it was checked out from and whether the checkout is reserved.  A branch
// has at most one reserved checkout; unreserved ones may stand beside it.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// pred_num: number on the branch of the version checked out, -1 for none.
DB_DECLARE_BUILDS(void, db__ckout_store_ckout,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                   tbs_dbid_t view, int reserved, std::uint32_t word))
// The version of the branch's first reserved checkout, 0 if none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__ckout_find_locking_ckout, (db_handle * h, tbs_dbid_t branch))
// The version checked out on the branch in the view, 0 if none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__ckout_find_view_ckout,
                  (db_handle * h, tbs_dbid_t branch, tbs_dbid_t view))
// Any out pointer may be null.  The predecessor version is 0 for number -1
// or when that version no longer exists.
DB_DECLARE_BUILDS(void, db__ckout_get_ckout,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t* branch, tbs_dbid_t* pred,
                   std::int32_t* pred_num, tbs_dbid_t* view, int* reserved, std::uint32_t* word))
DB_DECLARE_BUILDS(void, db__ckout_set_info,
                  (db_handle * h, tbs_dbid_t version, int reserved, std::uint32_t word))
// Checkouts in (element, view, version) order: of one element when elem is
// not 0, of one view when view is not 0.
DB_DECLARE_BUILDS(void, db__ckout_next_ckouts,
                  (db_handle * h, tbs_dbid_t elem, tbs_dbid_t view, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// Deletes the checkout; its version returns to the new state.
DB_DECLARE_BUILDS(void, db__ckout_delete_ckout, (db_handle * h, tbs_dbid_t version))
