// Arming and releasing a failure frame against a bare try/catch, on the
// normal path (no raise) and with a raise caught each time.
#include <benchmark/benchmark.h>

#include "ks/pfm.h"
#include "ratio_report.h"

namespace {

struct plain_error {
    int status;
};

[[gnu::noinline]] void maybe_throw_plain(int i) {
    if (i < 0) throw plain_error{i};
}
[[gnu::noinline]] void maybe_raise(int i) {
    if (i < 0) pfm_raise(-i);
}

void BM_frame_arm_release(benchmark::State& state) {
    pfm_init();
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
    pfm_init();
    for (auto _ : state) {
        PFM_TRY {
            maybe_raise(-5);
        }
        PFM_CATCH(st) {
            benchmark::DoNotOptimize(st);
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

BENCHMARK(BM_frame_arm_release);
BENCHMARK(BM_bare_try_catch);
BENCHMARK(BM_frame_raise_caught);
BENCHMARK(BM_bare_throw_caught);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& rep) {
        rep.ratio("frame arm+release / bare try", "BM_frame_arm_release", "BM_bare_try_catch");
        rep.ratio("frame raise+catch / bare throw+catch", "BM_frame_raise_caught",
                  "BM_bare_throw_caught");
    });
}
