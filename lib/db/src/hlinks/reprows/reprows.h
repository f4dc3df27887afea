// Epoch rows and export rows: what replication keeps, for each replica of
// the family, about the other replicas.
//   - The epoch row of replica R: for each other replica S an epoch number
//     (an operation-log id of S); one record per (R, S).
//   - The export rows of R: one row per export, named by its export time T,
//     holding for each other replica S a number; one record per (R, T, S).
// Rows are handed out as growable heap arrays (ks/stg.h: 8-byte elements
// {other replica, number}, initial capacity 32, doubling) and released with
// the free operations.  An entry for "other replica" 0 is refused (message
// 87, result 1): 0 names no replica, and the reads start their key walks
// there.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

// Initial capacity of a returned row.
inline constexpr std::uint32_t DB_ROW_CAPACITY = 32;
// Key entries the export-time listing steps before it returns at the next
// new time.
inline constexpr int DB_EXPORT_TIME_STEPS = 128;

// entry: the other replica and its epoch number.
DB_DECLARE_BUILDS(void, db__replica_set_epoch_row_entry,
                  (db_handle * h, tbs_dbid_t replica, const qib_epoch_row_entry_t* entry))
// 1 when the entry existed and was deleted, else 0.
DB_DECLARE_BUILDS(int, db__replica_delete_epoch_row_entry,
                  (db_handle * h, tbs_dbid_t replica, tbs_dbid_t other))
// The whole row in ascending order of the other replica (null when empty).
DB_DECLARE_BUILDS(void, db__replica_get_epoch_row,
                  (db_handle * h, tbs_dbid_t replica, qib_epoch_row_entry_t** row, int* count))
DB_DECLARE_BUILDS(void, db__replica_free_epoch_row, (db_handle * h, qib_epoch_row_entry_t* row))
// Writes the n entries into row `time` of the replica; entries of the row
// not in the list stay as they are.
DB_DECLARE_BUILDS(void, db__replica_set_export_row,
                  (db_handle * h, tbs_dbid_t replica, std::int32_t time, int n,
                   const qib_epoch_row_entry_t* entries))
DB_DECLARE_BUILDS(void, db__replica_get_export_row,
                  (db_handle * h, tbs_dbid_t replica, std::int32_t time,
                   qib_epoch_row_entry_t** row, int* count))
// The replica's export times, each once, in ascending order; the cursor is
// null once the listing ended.  A call returns early at the first new time
// after it stepped 128 key entries.
DB_DECLARE_BUILDS(void, db__replica_next_export_times,
                  (db_handle * h, tbs_dbid_t replica, db_cursor** cursor, int n,
                   std::int32_t* times, int* count))
// 1 when any entry of the row was deleted, else 0.
DB_DECLARE_BUILDS(int, db__replica_delete_export_row,
                  (db_handle * h, tbs_dbid_t replica, std::int32_t time))
DB_DECLARE_BUILDS(void, db__replica_free_export_row, (db_handle * h, qib_epoch_row_entry_t* row))

// Deletes every epoch-row and export-row entry that names the replica, as
// the row's owner or as the other replica (the replica's deletion).
DB_DECLARE_BUILDS(void, db__replica_delete_rows_naming, (db_handle * h, tbs_dbid_t replica))
