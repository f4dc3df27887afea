// qib_scrubber: the records its passes, its event clean-up and its report
// share.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks/imsg.h"
#include "tbs/types.h"

struct qibinfo;

// ---- Limits -----------------------------------------------------------------------------

inline constexpr int QSCRUB_OP_COUNT = 135;            // operation codes 0 .. 134
inline constexpr int QSCRUB_MTYPE_MAX = 64;            // meta-type codes counted
inline constexpr int QSCRUB_EVKIND_MAX = 10;           // event kinds 0 .. 9
inline constexpr int QSCRUB_PARAM_LINE_MAX = 5095;     // characters of a parameter line
inline constexpr int QSCRUB_KEEP_SET_MAX = 1000;       // events of the keep set
inline constexpr int QSCRUB_CHANGED_BATCH = 50;        // records per what-changed call
inline constexpr int QSCRUB_OBJ_BATCH = 1024;          // object dbids per scan call
inline constexpr int QSCRUB_EVENT_BATCH = 16;          // events per scan call
inline constexpr int QSCRUB_EXPORT_BATCH = 10;         // export times per call
inline constexpr int QSCRUB_TRSIZE_DEFAULT = 20;       // events per deletion transaction
inline constexpr int QSCRUB_TRSIZE_MAX = 100;          // the largest transaction size
inline constexpr int QSCRUB_WAIT_DEFAULT = 5;          // minutes waited for a locked qib
inline constexpr int QSCRUB_STOP_DEFAULT = 720;        // minutes before locked qibs are given up
inline constexpr std::int32_t QSCRUB_WEEK = 604800;    // a lock older than this is given up
inline constexpr std::int32_t QSCRUB_DAY = 86400;

// ---- Messages ----------------------------------------------------------------------------

extern const imsg_msg_table _qscrub_qib_scrubber_msg_table;

enum qscrub_msg : int {
    QSCRUB_MSG_USAGE = 0,
    QSCRUB_MSG_STARTED = 1,
    QSCRUB_MSG_DONE = 2,
    QSCRUB_MSG_STARTED_QIB = 3,
    QSCRUB_MSG_FINISHED_QIB = 4,
    QSCRUB_MSG_EVENTS_DONE = 5,
    QSCRUB_MSG_EVENTS_NOT_DONE = 6,
    QSCRUB_MSG_STATS_DONE = 7,
    QSCRUB_MSG_STATS_NOT_DONE = 8,
    QSCRUB_MSG_HDR_STATS = 9,
    QSCRUB_MSG_HDR_STATS_LONG = 10,
    QSCRUB_MSG_RULE_STATS = 11,
    QSCRUB_MSG_HDR = 12,
    QSCRUB_MSG_HDR_LONG = 13,
    QSCRUB_MSG_RULE = 14,
    QSCRUB_MSG_TWO_BLANKS = 15,
    QSCRUB_MSG_NUMBER = 16,
    QSCRUB_MSG_TWELVE_BLANKS = 17,
    QSCRUB_MSG_UNKNOWN_OP = 18,
    QSCRUB_MSG_TOTAL = 19,
    QSCRUB_MSG_PARAM_ERRORS = 20,
    QSCRUB_MSG_BAD_OP = 21,
    QSCRUB_MSG_UNSUPPORTED_OP = 22,
    QSCRUB_MSG_DUP_OP = 23,
    QSCRUB_MSG_DAYS_REQUIRED = 24,
    QSCRUB_MSG_BAD_DAYS = 25,
    QSCRUB_MSG_KEEP_LAST_LOW = 26,
    QSCRUB_MSG_DUP_OPTION = 27,
    QSCRUB_MSG_BAD_OPTION = 28,
    QSCRUB_MSG_KEEP_ALL_REQUIRED = 29,
    QSCRUB_MSG_SCRUBBING = 30,
    QSCRUB_MSG_USING_PARAMS = 31,
    QSCRUB_MSG_BAD_KEYWORD = 32,
    QSCRUB_MSG_KEEP_REQUIRED = 33,
    QSCRUB_MSG_OPLOG_DONE = 34,
    QSCRUB_MSG_OPLOG_NOT_DONE = 35,
    QSCRUB_MSG_OPLOG_TRIMMED = 36,
    QSCRUB_MSG_EXPORT_DELETED = 37,
    QSCRUB_MSG_EXPORT_DENIED = 38,
    QSCRUB_MSG_TRSIZE_INVALID = 39,
    QSCRUB_MSG_SCRUB_SECONDS = 40,
    QSCRUB_MSG_DELETE_SECONDS = 41,
    QSCRUB_MSG_TRSIZE_TOO_BIG = 45,
    QSCRUB_MSG_NOTHING_TO_DO = 47,
    QSCRUB_MSG_OUT_OF_MEMORY = 48,
    QSCRUB_MSG_TRSIZE_TOO_SMALL = 49,
    QSCRUB_MSG_LOCKED_LIST = 53,
    QSCRUB_MSG_LOCKED_WEEK = 54,
    QSCRUB_MSG_FAILED_LIST = 55,
    QSCRUB_MSG_NOT_SCRUBBED_LOCKED = 57,
    QSCRUB_MSG_NOT_LOCAL = 58,
    QSCRUB_MSG_NOT_PRIVILEGED = 59,
    QSCRUB_MSG_COUNT = 60,
};

// ---- Program arguments -----------------------------------------------------------------

struct qscrub_args {
    bool long_report = false;
    bool lqibs = false;
    bool stats_only = false;
    bool nlog = false;
    bool ndelete = false;
    bool nkview = false;
    bool dump = false;
    bool debug = false;
    int trsize = QSCRUB_TRSIZE_DEFAULT;
    int wait_minutes = QSCRUB_WAIT_DEFAULT;
    int stop_minutes = QSCRUB_STOP_DEFAULT;
    bool noevent = false;
    bool nooplog = false;
};
extern qscrub_args g_args;

// ---- The per-qib record ------------------------------------------------------------------

struct qscrub_event_entry {
    bool named = false;
    std::int32_t keep_all_days = 0;  // -1 forever, 0 not given
    std::int32_t keep_all_cutoff = 0;
    std::int32_t keep_last_days = 0;
    std::int32_t keep_last_cutoff = 0;
};

struct qscrub_counts {
    unsigned long events = 0;
    unsigned long deleted = 0;
};

struct qscrub_stats {
    unsigned long objects[QSCRUB_MTYPE_MAX] = {};
    qscrub_counts by_mtype[QSCRUB_MTYPE_MAX];
    qscrub_counts by_kind[QSCRUB_MTYPE_MAX][QSCRUB_EVKIND_MAX];
    qscrub_counts by_op[QSCRUB_MTYPE_MAX][QSCRUB_EVKIND_MAX][QSCRUB_OP_COUNT];
    unsigned long total_objects = 0;
    qscrub_counts total;
};

struct qscrub_qib_t {
    std::string stg_pname;
    std::unordered_set<tbs_dbid_t> keep_set;
    std::time_t params_time = 0;
    qscrub_event_entry events[QSCRUB_OP_COUNT];
    std::int32_t oplog_days = 0;
    std::int32_t oplog_cutoff = 0;
    std::int32_t export_days = 0;
    std::int32_t export_cutoff = 0;
    qibinfo* qibh = nullptr;
    bool locked = false;
    std::unordered_map<tbs_dbid_t, bool> exists;
    bool not_reported_failed = true;
    qscrub_stats stats;
};

// ---- Calls between the program's sources ------------------------------------------------

// Shows the qib's progress on a terminal: events examined and deleted.
void qscrub_progress(const qscrub_qib_t& rec, unsigned long examined, unsigned long deleted);

// Prints a message of the program's table (the progress line cleared first).
void qscrub_msg(int type, int index, ...);
// An empty line, as a message.
void qscrub_blank_line();

// The wait for a qib that a deletion or trimming found locked: true when it
// is unlocked and the call may be repeated; false when the step must end
// (the qib then is marked locked, and put on the locked list unless the stop
// time has passed).
bool qscrub_wait_in_step(qscrub_qib_t* rec);

// Reads the parameter file into the record: 0 or the failure's status.
tbs_status_t qscrub_read_params(qscrub_qib_t* rec, const char* default_file);
// The event clean-up step: 0 or the first failing status.
tbs_status_t qscrub_event_scrub(qscrub_qib_t* rec);
