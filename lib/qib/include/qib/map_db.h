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
void map_new_open_cursor(qibinfo* qibh);
void map_removed_open_cursor(qibinfo* qibh);

// Maps a database result to a status with the user's message naming the qib
// (a null or bad handle is named "?").
tbs_status_t map_db_report_error(qibinfo* qibh, int db_result);
// The same, then "Unexpected error ("%s":%d)." traced at level 1 of subsys.
tbs_status_t map_db_report_error_trace(qibinfo* qibh, int db_result, const char* subsys,
                                       const char* file, int line);
