// The statistics of one database handle as the process hands them out to
// its server's statistics request: the handle's database path and client
// name, the elapsed and CPU times of its timed public calls, and its waits
// for and holds of the two lock areas.  The accumulators are all zero for a
// handle that is not collecting statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "svrstats/num_stats.h"

// Layout (2,592 bytes, the host's byte order and alignment):
//   0     char[1024]   database path, NUL-terminated (cut to 1,023 characters)
//   1024  char[1024]   client name, likewise
//   2048  num_stats_d  elapsed seconds per timed call (40 bytes)
//   2088  num_stats_i  CPU clock ticks per timed call (20 bytes), 4 bytes pad
//   2112  num_stats_d[12] seconds: waits for area 1 in 'r', 'w', 'i', waits
//                      for area 2 in 'r', 'w', 'i', then holds in the same
//                      order
struct db_handle_stats_t {
    char db_path[1024];
    char client[1024];
    num_stats_d elapsed;
    num_stats_i cpu;
    num_stats_d locks[12];
};
static_assert(sizeof(db_handle_stats_t) == 2592);
static_assert(offsetof(db_handle_stats_t, elapsed) == 2048);
static_assert(offsetof(db_handle_stats_t, cpu) == 2088);
static_assert(offsetof(db_handle_stats_t, locks) == 2112);

// Indexes into db_handle_stats_t::locks.
inline constexpr int DB_STATS_LOCK_WAIT = 0;  // + 3 × (area − 1) + mode index
inline constexpr int DB_STATS_LOCK_HOLD = 6;
inline constexpr int db_stats_lock_index(int kind, int area, char mode) {
    const int m = mode == 'r' ? 0 : mode == 'w' ? 1 : mode == 'i' ? 2 : -1;
    return m < 0 ? -1 : kind + (area == 1 ? 0 : 3) + m;
}
