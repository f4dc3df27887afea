// Statistics of a handle's database work: per public call, lock waits and
// holds, the engine's page cache, and slow RPC requests.
//
// Each handle owns one record, linked into a process-wide list of all
// records.  The settings come from db.conf (base/conf/conf.h: db_stats_state) and
// take effect at the next public call: the call frame runs the collection
// test, the conditional print and the start of the call at entry and the end
// of the call at exit; the transaction code reports lock requests, grants,
// promotions and releases; the repository server brackets each request with
// the RPC timing calls.
//
// Per-call statistics ("-collect [N]"): a table from call name to its
// counters; a delta report every N seconds (N > 0), an overall report when
// the handle closes or collection stops (N >= 0); a negative N collects
// without printing, for the server's statistics request
// (db__stats_get_all_stats).  Page-cache statistics ("-cache") belong to the
// first record that starts them, since the engine has one cache callback per
// process.  With "-retain" a closed handle's record stays for exactly one
// fetch.
//
// Statistics never fail a call: only a record, table or bitmap that cannot
// be allocated, or a failing engine cache call, is an internal error.
#pragma once

#include <sys/time.h>
#include <sys/times.h>

#include <cstdint>
#include <string>

#include "db/db_stats.h"
#include "ks/hash.h"
#include "ks/list.h"
#include "ks/stg.h"

struct db_handle;

// Counters of one public call: the snapshot taken at the last print, then
// the running totals.  Eight 32-bit integers, the call table's data.
struct db_call_counter {
    std::int32_t snap_calls, snap_secs, snap_usecs, snap_cpu;
    std::int32_t calls, secs, usecs, cpu;  // usecs below 1,000,000
};
static_assert(sizeof(db_call_counter) == 32);

// The page bitmap: 2^21 bits, most significant bit of each byte first.  Bit
// ((file mod 8) × 65,536 + (page mod 65,536)) × 2 is set when the engine
// reads the page into its cache, the next bit when it writes the page out.
inline constexpr std::uint32_t DB_STATS_BITMAP_BYTES = (1u << 21) / 8;

struct db_stats {
    llist_d links{};           // in the process-wide list
    int closed = 0;            // the handle is gone; kept for "-retain"
    int collecting = 0;        // per-call statistics running
    int cache_collecting = 0;  // owns the engine's cache callback
    timeval period_start{};
    timeval call_start{};
    clock_t cpu_start[4]{};  // user, system, children's user, children's system
    char lock_mode = 0;      // held on lock_area: 'r', 'w', 'i'; 0 none
    int lock_area = 0;
    timeval lock_request{};
    timeval hold_start{};
    num_stats_d elapsed{};            // seconds per timed call
    num_stats_i cpu{};                // clock ticks per timed call
    num_stats_d locks[12]{};          // db_handle_stats_t::locks
    const char* call_name = nullptr;  // current call (the table's copy of its name)
    db_call_counter* call_entry = nullptr;
    hash_table* calls = nullptr;
    unsigned char* bitmap = nullptr;
    // The names come from the handle until pre-free copies them.
    const db_handle* handle = nullptr;
    bool owns_names = false;
    std::string db_path, client;
};

db_stats* db__stats_alloc(db_handle* h);
void db__stats_pre_free(db_stats* s);
void db__stats_free(db_stats** s);
void db__stats_collect_test(db_stats* s);
void db__stats_print_cond(db_stats* s);
void db__stats_start_call(db_stats* s, const char* call);
void db__stats_end_call(db_stats* s, const char* call);
void db__stats_abort_call(db_stats* s, const char* call);
void db__stats_print(db_stats* s, int delta);
void db__stats_zero(db_stats* s);
void db__stats_request_locks(db_stats* s);
void db__stats_locks_granted(db_stats* s, db_handle* h, int failed, int area, char mode);
void db__stats_locks_promoted(db_stats* s, db_handle* h, int flag);
void db__stats_locks_freed(db_stats* s, db_handle* h);
void db__stats_rpc_start();
void db__stats_rpc_copy_Sover(int procedure, const void* bytes, int length);
void db__stats_rpc_end(int procedure, const void* client);
// The entries of all records, from the area (count 0 and *stats untouched
// when there is none); closed records are freed once reported.  Answers 0.
int db__stats_get_all_stats(stg_area area, std::uint32_t* count, db_handle_stats_t** stats);
// The engine's page-cache callback: flag 0 read, 1 written.  Answers 1.
int db__stats_cache_callback(db_stats* s, int flag, int file, std::int64_t page);

// The three steps every public call runs at entry.
inline void db__stats_enter_call(db_stats* s, const char* call) {
    db__stats_collect_test(s);
    db__stats_print_cond(s);
    db__stats_start_call(s, call);
}

// Test support: the time of day the statistics read (null: gettimeofday),
// and a fresh start (the closed records freed, the request copy emptied and
// the RPC start cleared, the remembered "-retain" cleared, the real clock
// back).
void db_stats_set_clock_for_test(void (*now)(timeval*));
void db_stats_reset_for_test();
