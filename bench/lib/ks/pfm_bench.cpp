// Arming and releasing a failure frame against a bare try/catch, on the
// normal path (no raise) and with a raise caught each time; and one raise
// inhibit entered and left against a plain mutex taken and released around
// the same stretch, on one thread and on four at once.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "ks/pfm.h"
#include "ratio_report.h"

namespace {

struct plain_error {
    int status;
};

// Kept out of line so that the compiler cannot see at the call that i is non-negative and remove
// the try block being measured.
[[gnu::noinline]] void maybe_throw_plain(int i) {
    if (i < 0) throw plain_error{i};
}
[[gnu::noinline]] void maybe_raise(int i) {
    // The sign is flipped: -5 raises status 5, while the plain version above throws -5 itself.
    if (i < 0) pfm_raise(-i);
}

void BM_frame_arm_release(benchmark::State& state) {
    pfm_init();
    // Counting up from 0 keeps the argument non-negative, so the call returns normally and the
    // handler is not entered.
    int i = 0;
    for (auto _ : state) {
        PFM_TRY {
            maybe_raise(i++);
        }
        PFM_CATCH(st) {
            pfm_enable();
        }
        PFM_END;
    }
}

void BM_bare_try_catch(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        try {
            maybe_throw_plain(i++);
        } catch (const plain_error&) {
        }
    }
}

void BM_frame_raise_caught(benchmark::State& state) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so pfm_init runs more than once in a process.
    pfm_init();
    for (auto _ : state) {
        PFM_TRY {
            maybe_raise(-5);
        }
        PFM_CATCH(st) {
            benchmark::DoNotOptimize(st);
            // The same call that leaves an inhibit in BM_inhibit_enable; here the handler makes it
            // before the frame ends, so its cost is part of the measured catch.
            pfm_enable();
        }
        PFM_END;
    }
}

void BM_bare_throw_caught(benchmark::State& state) {
    for (auto _ : state) {
        try {
            maybe_throw_plain(-5);
        } catch (const plain_error& e) {
            benchmark::DoNotOptimize(e.status);
        }
    }
}

void BM_inhibit_enable(benchmark::State& state) {
    pfm_init();
    for (auto _ : state) {
        pfm_inhibit();
        // A compiler barrier standing in for the protected stretch: pending writes cannot be moved
        // across it.
        benchmark::ClobberMemory();
        pfm_enable();
    }
}

// Shared at namespace scope so that the four-thread run contends for one lock; a local mutex would
// give each thread its own.
pthread_mutex_t plain_mutex = PTHREAD_MUTEX_INITIALIZER;

void BM_mutex_lock_unlock(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&plain_mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&plain_mutex);
    }
}

BENCHMARK(BM_frame_arm_release);
BENCHMARK(BM_bare_try_catch);
BENCHMARK(BM_frame_raise_caught);
BENCHMARK(BM_bare_throw_caught);
// Threads() adds "/threads:1" and "/threads:4" to the run names, and main looks the results up by
// those full names.
BENCHMARK(BM_inhibit_enable)->Threads(1)->Threads(4);
BENCHMARK(BM_mutex_lock_unlock)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
    // The callback runs after the benchmarks have finished. A name that matches no run, for
    // instance one left out by a filter, prints no line, so renaming a benchmark means changing
    // its string here too.
    return run_with_ratios(argc, argv, [](const ratio_reporter& rep) {
        rep.ratio("frame arm+release / bare try", "BM_frame_arm_release", "BM_bare_try_catch");
        rep.ratio("frame raise+catch / bare throw+catch", "BM_frame_raise_caught",
                  "BM_bare_throw_caught");
        rep.ratio("inhibit+enable / mutex lock+unlock, 1 thread", "BM_inhibit_enable/threads:1",
                  "BM_mutex_lock_unlock/threads:1");
        rep.ratio("inhibit+enable / mutex lock+unlock, 4 threads", "BM_inhibit_enable/threads:4",
                  "BM_mutex_lock_unlock/threads:4");
    });
}
