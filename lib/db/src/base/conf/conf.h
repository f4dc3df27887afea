// The host-wide tuning of the object database, from "db.conf" in the host's
// configuration directory.
//
// The settings are process-wide variables with built-in defaults; the file
// only overrides them.  The file is read at most once per 60 seconds, and
// only when its modification time (in seconds) changed; each read starts
// from the defaults, so a key removed from the file returns to its default.
// A missing file after a read puts every default back.
//
// File: one key per line (there are no comment lines).  Leading white space
// is skipped; the key is the first run of non-white characters; the value is
// the rest of the line after the one white-space character that ends the key.
#pragma once

#include <ctime>
#include <string>

// Statistics switches and thresholds, in this order.
struct db_stats_settings {
    int collect;        // "-collect": per-call statistics
    int collect_value;  // its print interval in seconds
    int cache;          // "-cache"
    int retain;         // "-retain"
    int locks;          // "-locks_held" or "-locks_wait"
    int rpc_timing;     // "-rpc_time"
    int lock_held_threshold;
    int lock_wait_threshold;
    int rpc_threshold;  // milliseconds
    int journal_limit;  // "-journal_file_limit", bytes; 0 none
};

inline constexpr int DB_TIMEOUT_NEVER = 31536000;  // a year: in effect none
inline constexpr int DB_MIN_TRANSACTION_TIMEOUT = 240;
inline constexpr int DB_DEFAULT_DEADMAN = 60;
inline constexpr int DB_MIN_JOURNAL_LIMIT = 5000000;

extern int db_transaction_timeout;  // "-timeout", seconds
extern int db_deadman_timeout;      // "-deadman", seconds; DB_TIMEOUT_NEVER is off
extern db_stats_settings db_stats_state;
extern int suppress_str_file_dsync;  // "-suppress_dsync"
extern std::string db_quorl_path;    // "-quorl_path"; empty: none
extern int db_taf_sleep;             // "-taf_sleep", milliseconds
extern int db_taf_retries;           // "-taf_retries"

// Reads the file when due.
void get_config_options();
// The first open, creation, removal or schema query of the process reads
// the file; later ones do not.
void db__conf_read_once();

// Test support: the clock (seconds) the reader's 60-second gate uses, null
// for the time of day; and a fresh start (defaults, nothing read yet,
// statistics lines off and forgotten).
void db_conf_set_clock_for_test(std::time_t (*now)());
void db_conf_reset_for_test();
