// Bounds on provoked output lines.
#include "ks/rate_limit.h"

#include <time.h>

#include <mutex>

namespace {
std::mutex rate_mutex;

std::int64_t now_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Never 0, which marks a limit that has not written yet.
    return static_cast<std::int64_t>(ts.tv_sec) + 1;
}
}  // namespace

bool ks_rate_allow(ks_rate_limit* limit, int* held) {
    const std::int64_t now = now_seconds();
    std::lock_guard<std::mutex> lock(rate_mutex);
    if (limit->window_start == 0 || now - limit->window_start >= limit->window_seconds) {
        limit->window_start = now;
        limit->used = 0;
    }
    if (limit->used >= limit->per_window) {
        ++limit->held;
        return false;
    }
    ++limit->used;
    if (held != nullptr) *held = limit->held;
    limit->held = 0;
    return true;
}
