// The public entry frame's cost: a guarded entry around an operation that
// does nothing, with tracing off, beside a direct call of the same
// operation and the same call in a bare try/catch; and a warm
// qib_obj_get_name beside the handle layer's map_obj_get_name that it runs.
#include <benchmark/benchmark.h>

#include <string>

#include "entry/qib_entry.h"
#include "ks/pfm.h"
#include "qib/map_cache.h"
#include "qib/qib_obj.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int objects = 4;

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects);
    return q;
}

// The operation: opaque to the optimiser, so each way calls it once.
__attribute__((noinline)) tbs_status_t nothing(int* seen) {
    benchmark::DoNotOptimize(seen);
    ++*seen;
    return TBS_STATUS_OK;
}

void BM_direct_call(benchmark::State& state) {
    int seen = 0;
    for (auto _ : state) benchmark::DoNotOptimize(nothing(&seen));
}
BENCHMARK(BM_direct_call);

void BM_bare_try_catch(benchmark::State& state) {
    int seen = 0;
    for (auto _ : state) {
        tbs_status_t st = TBS_ST_ERROR;
        try {
            st = nothing(&seen);
        } catch (const pfm_raise_exception& e) {
            st = e.status();
        }
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_bare_try_catch);

void BM_guarded_entry(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    int seen = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qib_entry_guarded(q.h, "bench", __FILE__, __LINE__, [&] { return nothing(&seen); }));
}
BENCHMARK(BM_guarded_entry);

void BM_map_obj_get_name(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    char buf[256];
    const tbs_dbid_t d = q.objects[0];
    for (auto _ : state)
        if (map_obj_get_name(q.h, d, sizeof buf, buf) != 0) {
            state.SkipWithError("name");
            break;
        }
}
BENCHMARK(BM_map_obj_get_name);

void BM_qib_obj_get_name(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    char buf[256];
    const tbs_dbid_t d = q.objects[0];
    for (auto _ : state)
        if (qib_obj_get_name(q.h, d, sizeof buf, buf) != 0) {
            state.SkipWithError("name");
            break;
        }
}
BENCHMARK(BM_qib_obj_get_name);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("guarded entry / direct call", "BM_guarded_entry", "BM_direct_call");
        r.ratio("guarded entry / bare try-catch", "BM_guarded_entry", "BM_bare_try_catch");
        r.ratio("qib_obj_get_name / map_obj_get_name (warm)", "BM_qib_obj_get_name",
                "BM_map_obj_get_name");
    });
}
