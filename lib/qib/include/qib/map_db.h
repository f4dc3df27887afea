// The database connection of a qib handle: the qib's database opened in the
// process itself the first time it is needed, its intent, the closes and
// their refusals, the idle close 60 seconds after the last transaction, the
// process-wide closes, the accessor that hands the database handle to the
// object layer, and the mapping of the database's results to status codes
// with the message that tells the user what happened.
//
// Intents: 1 read, 2 write, 3 write; the database knows only 1 and 2, so 3
// is passed to it as 2 while the handle records 3.
#pragma once

#include "qib/handle.h"

// Idle rules.
inline constexpr int MAP_IDLE_CLOSE_SECONDS = 60;   // after the last transaction
inline constexpr int MAP_IDLE_SWEEP_SECONDS = 300;  // map_db_close_idle
// The client version the handle layer opens databases with.
inline constexpr int MAP_DB_CLIENT_VERSION = 9;

tbs_status_t map_db_open(qibinfo* qibh, int intent);
tbs_status_t map_update_intent(qibinfo* qibh, int intent);
// 1001 while cursors are open (message 88) or a transaction is in progress
// (message 23); 0 otherwise, also when the close itself failed.
tbs_status_t map_db_close(qibinfo* qibh);
tbs_status_t map_db_close_resources(qibinfo** qibh);
tbs_status_t map_db_close_qib(qibinfo** qibh);
tbs_status_t map_db_close_all();
// Closes every database open, outside a transaction and unused for more than
// 300 seconds, and releases its storage-server client.
tbs_status_t map_db_close_idle();
qibinfo* map_db_enable_idle_timeout(qibinfo* qibh, int on);
// The idle timer's routine.
void map_db_tmo_callback(void* qibh);
tbs_status_t map_get_dbh(qibinfo* qibh, int open_if_closed, int require_trans,
                         db_handle** dbh);
// Cursors open on the handle's database: the closes refuse while any is.
tbs_status_t map_new_open_cursor(qibinfo* qibh);
void map_removed_open_cursor(qibinfo* qibh);

// Maps a database result to a status with the user's message naming the qib
// (a null or bad handle is named "?").
tbs_status_t map_db_report_error(qibinfo* qibh, int db_result);
// The same, then "Unexpected error ("%s":%d)." traced at level 1 of subsys.
tbs_status_t map_db_report_error_trace(qibinfo* qibh, int db_result, const char* subsys,
                                       const char* file, int line);

// ---- Nested transactions and operation groups ----------------------------------
//
// Map-level transactions nest: the outermost start opens the database
// transaction (or, for a read on an open database with nothing new to tell
// it, leaves it to the database's own read transactions), inner starts only
// count, and the end of the outermost level commits.  An abort at any level
// ends the database transaction at once; the outer levels then only count
// down.  Callers abort only a level that their own start opened and that is
// still open.  Explicit transactions (the _ext forms, operation groups) are
// ordinary levels also counted in the explicit count, which
// map_db_abort_if_trans leaves open.
//
// The states a handle cannot go on from (a nested start on a level without
// a transaction, an outermost start finding a transaction marked in
// progress) are internal errors with status 1001; the handle is left without
// a transaction, never the process ended.

// An operation group's read transaction ends this long after the group
// started (later calls do not push it back).
inline constexpr int MAP_GROUP_TIMEOUT_USEC = 50000;

tbs_status_t map_db_start_trans(qibinfo* qibh, int area, int intent, db_handle** dbh);
tbs_status_t map_db_end_trans(qibinfo* qibh, db_handle** dbh);
tbs_status_t map_db_abort_trans(qibinfo* qibh, db_handle** dbh);
tbs_status_t map_db_start_trans_ext(qibinfo* qibh, int area, int intent);
tbs_status_t map_db_end_trans_ext(qibinfo* qibh);
tbs_status_t map_db_abort_trans_ext(qibinfo* qibh);
tbs_status_t map_db_update_trans_check(qibinfo* qibh, int n);
// After a public entry's operation: a level left open without a caller-held
// transaction is aborted (message 21) and the entry reports 1001.
tbs_status_t map_db_abort_if_trans(qibinfo* qibh);
// When a raise passes a public entry: every level aborted.
tbs_status_t map_db_abort_all_trans(qibinfo* qibh);
int map_db_trans_in_progress(qibinfo* qibh);
int map_db_write_trans_in_progress(qibinfo* qibh);
tbs_status_t map_get_curr_trans_info(qibinfo* qibh, int* area, int* intent, int* level);
// Commits through all levels at once, reporting how many there were.
tbs_status_t map_really_end_trans(qibinfo* qibh, int* levels);
tbs_status_t map_restart_trans_at_level(qibinfo* qibh, int area, int intent, int n);
tbs_status_t map_db_start_op_group(qibinfo* qibh);
tbs_status_t map_db_stop_op_group(qibinfo* qibh);
// The operation-group timer's routine.
void map_timeout_group_trans(void* qibh);
tbs_status_t map_half_trans_committed(qibinfo* qibh, int* flag);
tbs_status_t map_set_half_trans_committed(qibinfo* qibh, int flag);
