// Inside qibrpc_server: the process-wide values of the program, its message
// table, the connections with their load reports, the statistics and the
// entries table the dispatcher reaches.
#pragma once

#include <sys/time.h>
#include <sys/times.h>

#include <cstdint>

#include "brenx/brenx_handle.h"
#include "ks/imsg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "qib/entries.h"
#include "svrstats/svrstats.h"
#include "tbs/uuid.h"

// ---- Set at start-up --------------------------------------------------------------

extern char* qibrpc_server_name;           // the program name the start-up returned
extern const char* qib_path;               // the storage directory as given
extern tbs_uuid_t replica_uuid;            // from the directory's "replica_uuid"
extern tbs_oid_t qib_uuid;                 // from its "qib_oid"
extern brenx_handle* server_brenx_handle;  // to the local broker
extern int debug;                          // "-d": no log file, statistics every minute
extern rt_event* client_connect_event;     // the start-up time-out

// Seconds the server waits for its first repository call.
inline constexpr int QIBRPC_CONNECT_TIMEOUT_SECONDS = 60;
// The start-up time-out in force: QIBRPC_CONNECT_TIMEOUT_SECONDS, which
// only the program's test build shortens (its seam, before main).
extern int qibrpc_connect_timeout_seconds;
// Seconds between load reports while a client is counted.
inline constexpr int QIBRPC_LOAD_REPORT_SECONDS = 10;
// Seconds between statistics printed in debug mode.
inline constexpr int QIBRPC_DEBUG_STATS_SECONDS = 60;
// Seconds between the server's own scans for connections the runtime
// closed outside a serving pass (its idle cleaning runs on a timer).
inline constexpr int QIBRPC_CLOSED_SCAN_SECONDS = 60;
// Descriptors the connection table and its bitmap cover.
inline constexpr int QIBRPC_MAX_FDS = 16384;
// Sockets the broker may hand over.
inline constexpr int QIBRPC_MAX_SOCKETS = 22;

// The program's messages ("qib_lib", "qibrpc", set 51, 34 messages).
extern const imsg_msg_table _qibrpc_qib_msg_table;
enum qibrpc_msg : int {
    QIBRPC_MSG_ACCEPT_FAILED = 0,
    QIBRPC_MSG_NO_FD_SERVICE = 1,
    QIBRPC_MSG_NO_REGISTER = 2,
    QIBRPC_MSG_USAGE = 3,
    QIBRPC_MSG_GET_HANDLE = 4,
    QIBRPC_MSG_LISTEN = 8,
    QIBRPC_MSG_HANDLE_FD = 9,
    QIBRPC_MSG_HANDLE_FDSET = 10,
    QIBRPC_MSG_SCHED_TIMEOUT = 11,
    QIBRPC_MSG_SCHED_LOAD = 12,
    QIBRPC_MSG_DB_STATS = 24,
};

// Asks the event loop to stop after the current pass (the status is not
// used).
void server_exit(int status);

// ---- Connections and load reports ---------------------------------------------------

void client_connect(int fd, void* arg);
void client_rpc(rt_fd_set* ready, void* arg);
void client_connect_timeout(void* arg);
void qibrpc_server_idle(int flag);
void qibrpc_dispatch_cb(void* ignored, ks_svcxprt* xprt);
void close_known_qibhs();
// The listening descriptors the server watches (for pausing them when
// descriptors run out).
void qibrpc_set_listeners(const int* fds, int count);
// Counted connections and the smoothed busy time, for the statistics.
int qibrpc_num_clients();
int qibrpc_cur_smooth_busy();
// For tests: busy time for the next load report, and that report now.
void qibrpc_add_busy_for_test(int usec);
void qibrpc_load_report_for_test();

// ---- Statistics ------------------------------------------------------------------------

void qibrpc_c_call_exit_log1(int procedure, const char* text, const void* args, const void* result);
void qibrpc_c_call_exit_log2(int procedure, const char* text, const void* args, const void* result);
int qibrpc_stats_cb(stg_area area, std::uint32_t* count, std::uint32_t** words);
int qibrpc_stats_db_cb(stg_area area, std::uint32_t* count, svrstats_db_stats_t** records);
int qibrpc_clients_cb(stg_area area, std::uint32_t* count, svrstats_client_t** entries);
extern const svrstats_callbacks_t qibrpc_stats_callbacks;
// The clocks of the call statistics: the time of day and the process's
// processor times (tests give their own; null members keep the system's).
struct qibrpc_stats_clock_t {
    int (*time_of_day)(struct timeval* now, void* unused);
    clock_t (*cpu_times)(struct tms* now);
};
void qibrpc_stats_set_clock(const qibrpc_stats_clock_t* clock);
void debug_print_stats(void* arg = nullptr);
void sig_hup_catcher(int sig);

// ---- Entries ---------------------------------------------------------------------------

// The entries table: the repository library's entries this build has, and
// for every other one a function that logs an internal error naming it and
// answers 1001.
const qib_entries_t* qibrpc_server_entries();

// Calls a server replaces (qibrpc_entries.cpp).  A mount directory names
// nothing a server may use: these three log an internal error naming the
// path and answer 1001.  The library's teskm_mount_pname_to_qib_info is a
// weak default that this definition takes the place of.
tbs_status_t teskm_mount_pname_to_qib_info(const char* mount_dir, tbs_uuid_t* replica_uuid,
                                           tbs_oid_t* qib_oid, int gpath_len, char* gpath,
                                           int host_len, char* host, int local_len,
                                           char* local_path);
tbs_status_t map_mount_pname_to_qibh(const char* mount_dir, int skip_check, int quiet,
                                     qibinfo** qibh);
tbs_status_t map_get_default_qibtag_by_pname(const char* path, int quiet, int size, char* tag);
// A server keeps no view client handles: these do nothing.
void view_free_cached_handles();
tbs_status_t view_clnt_cache_all_action(int action);
