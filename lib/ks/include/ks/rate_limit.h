// A bound on how often one kind of line may be written: lines that outside
// parties can provoke (a bad request, a refused claim, a failed accept) must
// not let them fill a server's output at will.
//
//     static ks_rate_limit limit = KS_RATE_LIMIT_INIT(10, 60);
//     int held = 0;
//     if (ks_rate_allow(&limit, &held)) ... write the line (and held, if any) ...
#pragma once

#include <cstdint>

struct ks_rate_limit {
    int per_window;             // lines allowed in one window
    int window_seconds;         // its length
    std::int64_t window_start;  // monotonic seconds; 0 before the first line
    int used;                   // lines written in the current window
    int held;                   // lines held back since the last one written
};

#define KS_RATE_LIMIT_INIT(per_window, seconds)                                                    \
    { (per_window), (seconds), 0, 0, 0 }

// True when a line may be written now; *held (when not null) then receives
// the number of lines held back since the last one written, so that the
// line can say so.  Safe from any thread.
bool ks_rate_allow(ks_rate_limit* limit, int* held);
