// Operations of the record modules (well-known objects, versions,
// checkouts, branches) that the core calls before those modules exist in a
// build.  Each is filled by its module with DB_REGISTER_OP (base/core/ops.h);
// an empty one refuses the call (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/ops.h"
#include "tbs/types.h"

struct db_cursor;

namespace db::hook {

// Well-known objects.
extern schema_op<void(db_handle*, int index, tbs_dbid_t dbid)> obj_add_wk_obj;
extern schema_op<tbs_dbid_t(db_handle*, int index)> obj_lookup_wk_obj;
extern schema_op<void(db_handle*, db_cursor** cursor, int* index, tbs_dbid_t* dbid)>
    obj_next_wk_obj;
extern schema_op<void(db_handle*, int index)> obj_drop_wk_obj;
// The well-known index bound to a dbid (the schema-54 build answers 0).
extern schema_op<int(db_handle*, tbs_dbid_t dbid)> obj_get_wk_obj_id;

// Versions: the creation time is the record's pair of 32-bit words.
extern schema_op<void(db_handle*, tbs_dbid_t version, tbs_timeval_t* ctime)> ver_get_ctime;
extern schema_op<void(db_handle*, tbs_dbid_t version, const tbs_timeval_t* ctime)> ver_set_ctime;
// The latest version of a branch (0 if none) and its number.
extern schema_op<tbs_dbid_t(db_handle*, tbs_dbid_t branch, const tbs_timeval_t* as_of,
                            int* is_latest, std::uint32_t* number)>
    ver_get_latest_bra_ver_modified;

// Checkouts.
extern schema_op<void(db_handle*, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                      tbs_dbid_t view, int reserved, std::uint32_t word)>
    ckout_store_ckout;

// Branch version counters.
extern schema_op<void(db_handle*, tbs_dbid_t branch, std::uint32_t number)> bra_set_next_gen_num;
extern schema_op<void(db_handle*, tbs_dbid_t branch, std::uint32_t number, int force)>
    bra_set_next_gen_num_force;

}  // namespace db::hook
