// The registry entry cache: per binding and registry database, the answers
// of one-entry lookup steps by string key or by uuid key.
//
// One remembered step per key and table.  A step answers again while it is
// fresh (5 seconds after it was stored, or after any later fill of the same
// database cache), the server stamp the cache saw last is the one the step
// came with, and the lookup is the same: item, the cursor's stamp and
// position before the step, the batch size and the region (null and ""
// differ).  A stale step is dropped when it is looked up; a database cache
// without a fill for 60 seconds is dropped when it is next asked for;
// switching caching off makes everything stored so far stale.  Only steps
// that returned at most one entry are stored (the lookups decide).
//
// Freshness of a time T for a lifetime L at the time N: N - T (seconds plus
// microseconds, single precision) is not negative, the last switch-off came
// before T, and the whole-second age N - T is at most L.
//
// Callers hold registry_cache_lock (rgy_binding.h); rgy_cache_action takes
// it itself.  Adding a key already stored is a programming error.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "ks/hash.h"
#include "tbs/uuid.h"

inline constexpr int RGY_CACHE_ENT_LIFETIME = 5;
inline constexpr int RGY_CACHE_IDLE_LIFETIME = 60;

// One remembered step.
struct rgy_cache_ent {
    struct timeval stored_time;
    char* region;     // heap copy, or null
    int item;         // item index of the key
    const void* key;  // the table's key (text or 16 bytes)
    int max;          // entries asked for
    int count;        // entries returned
    rgy_svr_cursor_h_t svr_cursor_before;
    rgy_svr_cursor_h_t svr_cursor_after;
    rgy_id_t id_before;
    rgy_id_t id_after;
    rgy_svr_entry_t* elist;  // max records, owned by the entry
};

struct rgy_db_cache {
    hash_table* uuid_hash;    // 16-byte keys copied by the table
    hash_table* string_hash;  // text keys: heap copies owned by the cache
    rgy_id_t id;              // stamp after the most recent stored step
    struct timeval fill_time;
};

// Counters of one key kind, in this order.
struct rgy_cache_counters {
    std::int32_t hits;
    std::int32_t misses;  // fills + repl
    std::int32_t fills;   // key not stored
    std::int32_t timo;    // entry and cache both too old
    std::int32_t dtm;     // the cursor's stamp differs from the entry's
    std::int32_t itemcoll;
    std::int32_t repl;     // stale entry removed
    std::int32_t svrdtm;   // the cache saw a newer server stamp
    std::int32_t dtmsave;  // an old entry revived by a fresh fill
};
struct rgy_rpc_stats_t {
    rgy_cache_counters strings;
    rgy_cache_counters uuids;
    std::int32_t idleflush;
    std::int32_t tsflush;
};

extern int rgy_cache_enabled;
extern int rgy_cache_ent_lifetime;
extern int rgy_cache_idle_lifetime;
extern rgy_rpc_stats_t rgy_rpc_stats;

// The binding's cache of the database, made when missing and caching is
// on; null for a database above 11 or when caching is off.
rgy_db_cache* rgy_rpc_get_cache(const rgy_rpc_handle_t* handle, int db);
// 1 and the stored step when it answers this one; 0 otherwise (a stale
// step for the key is dropped).
int rgy_rpc_cache_find_string(rgy_db_cache* cache, const char* key, const char* region, int item,
                              const rgy_cursor* cursor, int max, rgy_cache_ent** ent);
int rgy_rpc_cache_find_uuid(rgy_db_cache* cache, const tbs_uuid_t* key, const char* region,
                            int item, const rgy_cursor* cursor, int max, rgy_cache_ent** ent);
// Stores a step; the elist (max records) belongs to the cache from now on
// (freed at once when caching is off or the cache is null).
void rgy_rpc_cache_add_string(rgy_db_cache* cache, const char* key, const char* region, int item,
                              int max, int count, rgy_svr_cursor_h_t before,
                              rgy_svr_cursor_h_t after, const rgy_id_t* id_before,
                              const rgy_id_t* id_after, rgy_svr_entry_t* elist);
void rgy_rpc_cache_add_uuid(rgy_db_cache* cache, const tbs_uuid_t* key, const char* region,
                            int item, int max, int count, rgy_svr_cursor_h_t before,
                            rgy_svr_cursor_h_t after, const rgy_id_t* id_before,
                            const rgy_id_t* id_after, rgy_svr_entry_t* elist);
// Drops the database's cache on every row of the handle's host; nothing
// for a database above 11.
void rgy_rpc_flush_cache(const rgy_rpc_handle_t* handle, int db);
// Switches caching on (non-zero) or off (0); the previous setting.
int rgy_cache_action(int enable);

// Destroys a cache and clears the slot that held it (null does nothing).
void rgy_rpc_destroy_cache(rgy_db_cache** slot);
// Traces the counters (message 80) when "registry" is traced at level 3.
void rgy_rpc_trace_stats();

// ---- Test support -----------------------------------------------------------------

// The clock of the cache (null: the time of day).
using rgy_cache_clock_fn = void (*)(struct timeval* now);
void rgy_cache_set_clock_for_test(rgy_cache_clock_fn fn);
// Counters to zero, caching on, no switch-off seen.
void rgy_cache_reset_for_test();
