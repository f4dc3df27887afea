// Versions: one version record per version object (metatypes 3, 6 and 8)
// placing it on a branch of its element with a number, its creation time,
// the container of its data and the checked-out flag.
//
// A version is new (on no branch, number -1), checked out (element and
// branch of its checkout, number -1, flag 1) or on its branch (numbered,
// flag 0).  Numbers come from the branch's counter and are never reused by
// appending.
#pragma once

#include <cstdint>

#include "base/core/ops.h"
#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Number of a version that is on no branch yet.
inline constexpr std::int32_t DB_VER_UNNUMBERED = -1;

DB_DECLARE_BUILDS(void, db__ver_create_obj, (db_handle * h, tbs_dbid_t version))
// Numbers the version on the branch with the branch's counter (which goes
// up by one) and sets its creation time (null: 0).
DB_DECLARE_BUILDS(void, db__ver_append_ver_to_bra,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch,
                   const tbs_timeval_t* ctime))
// The latest version of the branch that is not checked out, as of the time
// when one is given (null: now), 0 if none.  *is_latest (when not null)
// becomes 0 when a later version was passed over for the time.
DB_DECLARE_BUILDS(tbs_dbid_t, db__ver_get_latest_bra_ver,
                  (db_handle * h, tbs_dbid_t branch, const tbs_timeval_t* as_of, int* is_latest))
// The same, and the number of the version found (meaningful when found).
DB_DECLARE_BUILDS(tbs_dbid_t, db__ver_get_latest_bra_ver_modified,
                  (db_handle * h, tbs_dbid_t branch, const tbs_timeval_t* as_of, int* is_latest,
                   std::int32_t* number))
// The version numbered so on the branch, 0 if none or checked out.
DB_DECLARE_BUILDS(tbs_dbid_t, db__ver_gen_num_to_dbid,
                  (db_handle * h, tbs_dbid_t branch, std::int32_t number))
// The predecessor: for a checked-out version the version its checkout was
// made from; for version 0 the sprout version (same_branch 0); else the
// version numbered next below on the branch, or the sprout version.
DB_DECLARE_BUILDS(void, db__ver_get_pred_ver,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t* pred, int* checked_out,
                   int* same_branch))
// Element (from the branch; 0 for branch 0), branch and checked-out flag.
DB_DECLARE_BUILDS(void, db__ver_flag_ckout_ver,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch, int flag))
// Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__ver_get_ver,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t* elem, tbs_dbid_t* branch,
                   std::int32_t* number, tbs_dbid_t* container, int* checked_out))
// The creation time as the record keeps it: two signed 32-bit words.
DB_DECLARE_BUILDS(void, db__ver_get_ctime,
                  (db_handle * h, tbs_dbid_t version, tbs_timeval_t* ctime))
DB_DECLARE_BUILDS(void, db__ver_set_ctime,
                  (db_handle * h, tbs_dbid_t version, const tbs_timeval_t* ctime))
// Moves the version's container reference (0: none).
DB_DECLARE_BUILDS(void, db__ver_set_container,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t container))
// Renumbers the latest version of its branch to a number at or above the
// branch's counter; the counter becomes that number plus one.
DB_DECLARE_BUILDS(void, db__ver_set_gen_num,
                  (db_handle * h, tbs_dbid_t version, std::int32_t number))
// 1 when the handle's mod-master check is on and the version carries a
// label whose type is mod-master locked and mastered by another replica.
DB_DECLARE_BUILDS(int, db__ver_check_mod_master, (db_handle * h, tbs_dbid_t version))
// Removes the version record with the branches sprouted from it, its
// labels, its checkout and its container reference.
DB_DECLARE_BUILDS(void, db__ver_delete_obj, (db_handle * h, tbs_dbid_t version))
// The versions of a branch in number order, checked-out ones left out.
DB_DECLARE_BUILDS(void, db__ver_next_bra_vers,
                  (db_handle * h, tbs_dbid_t branch, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// The branches sprouted from a version.
DB_DECLARE_BUILDS(void, db__ver_next_sprouted_bras,
                  (db_handle * h, tbs_dbid_t version, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// All version objects of metatype 3, 6 or 8.
DB_DECLARE_BUILDS(void, db__ver_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))

namespace db::ver {

// Re-keys the attribute values of a version just numbered on its branch,
// given the element, branch and number the version record now holds.
// Filled by the attribute module (objects/attr/attr.cpp), which includes
// this one.
extern schema_op<void(db_handle*, tbs_dbid_t version, tbs_dbid_t elem, tbs_dbid_t branch,
                      std::int32_t number)>
    attr_append_ver_to_bra;

}  // namespace db::ver
