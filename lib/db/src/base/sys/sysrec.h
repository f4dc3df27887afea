// The system records every qib database starts with: one counter record per
// lock area (next transaction id, persistent lock flag), the control record
// (generation number, this replica's dbid, the replicated flag, the sequence
// counters) and the first free extent of the strings file.
#pragma once

#include <cstdint>

#include "base/core/engine_call.h"
#include "base/core/schema.h"
#include "engine/engine.h"
#include "engine/set.h"
#include "tbs/types.h"

namespace db {

// Makes the control record current: the first member of set 0.  A missing
// control record is an engine error (status 1).
template <class S>
void find_control(eng& e) {
    e.run([&] { return dt_findfm(S::sets::ctrl, e.task(), CURR_DB); });
}

}  // namespace db

// Creates the system records of a new database (run once by creation).
DB_DECLARE_BUILDS(void, db__ctrl_sd_create_db, (db_handle * h))
DB_DECLARE_BUILDS(std::uint32_t, db__misc_get_db_gen_num, (db_handle * h))
DB_DECLARE_BUILDS(void, db__misc_set_db_gen_num, (db_handle * h, std::uint32_t number))
// With set nonzero writes *value into the field, else reads it into *value.
DB_DECLARE_BUILDS(void, db__misc_access_this_replica_dbid,
                  (db_handle * h, int set, tbs_dbid_t* value))
DB_DECLARE_BUILDS(void, db__misc_access_replicated_flag,
                  (db_handle * h, int set, std::uint32_t* value))
// The area's transaction id (consumed) and its persistent lock flag.
DB_DECLARE_BUILDS(std::uint32_t, db__misc_gen_tid,
                  (db_handle * h, int area, std::uint32_t* lock_flag))
// The area's next transaction id, not consumed.
DB_DECLARE_BUILDS(std::uint32_t, db__misc_next_tid, (db_handle * h, int area))
DB_DECLARE_BUILDS(void, db__misc_access_area_lock,
                  (db_handle * h, int area, int set, std::uint32_t* value))
