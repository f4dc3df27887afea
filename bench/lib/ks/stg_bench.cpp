// Storage areas against malloc/free and a monotonic buffer resource.
//
// Each round takes a batch of small blocks and then releases them all: one
// clear of the area (keeping its first chunk), one free per block, or one
// release of the resource.  The ratios at the end compare the round times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include "ks/stg.h"

namespace {

constexpr int batch = 1000;

// Sizes cycle through 16, 24, 32, 40, 48, 56 and 64 bytes: i = 6 gives 64 and i = 7 is back to 16.
// A batch of 1000 adds up to 39976 bytes, more than one 8192-byte chunk holds but less than 65536,
// so the two chunk sizes exercise different cases.
std::uint32_t block_size(int i) {
    return 16 + static_cast<std::uint32_t>(i % 7) * 8;
}

void BM_stg_alloc(benchmark::State& state) {
    // The area is created once, outside the timing; rounds after the first start from the chunk
    // that the clear kept.
    stg_area area = stg_create_area(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(stg_alloc(area, block_size(i)));
        stg_free_area(area, 1);
    }
    stg_delete_area(&area);
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_malloc_free(benchmark::State& state) {
    // Sized before the loop so that the vector's own allocation is not timed.
    std::vector<void*> blocks(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            blocks[i] = std::malloc(block_size(i));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void* b : blocks) std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_pmr_monotonic(benchmark::State& state) {
    // No starting buffer is given, so the first allocation goes to the upstream resource.
    // release() returns everything there, and each round has to fetch memory again.
    std::pmr::monotonic_buffer_resource res(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(res.allocate(block_size(i), 8));
        res.release();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_stg_malloc_free(benchmark::State& state) {
    std::vector<void*> blocks(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // The same pattern as BM_malloc_free, block for block, so their ratio compares just
            // the two allocator pairs.
            blocks[i] = stg_malloc(block_size(i));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void* b : blocks) stg_free(b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_stg_alloc)->Arg(8192)->Arg(65536);
BENCHMARK(BM_malloc_free);
BENCHMARK(BM_pmr_monotonic)->Arg(8192)->Arg(65536);
BENCHMARK(BM_stg_malloc_free);

// Keeps the time per round of every run for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as mean and median are skipped. Repetitions of a benchmark share a name,
        // so the last one's time is kept. Times are in each run's own unit, so two benchmarks
        // compared by ratio() must use the same one.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        // The base class prints the usual table; without this call the results would not be shown.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void ratio(const ratio_reporter& rep, const char* what, const std::string& a,
           const std::string& b) {
    auto ia = rep.times.find(a);
    auto ib = rep.times.find(b);
    // A run that was filtered out, or a zero divisor, gives no line. Otherwise 20 against 40
    // prints 0.50.
    if (ia == rep.times.end() || ib == rep.times.end() || ib->second <= 0) return;
    std::printf("%-48s %6.2f\n", what, ia->second / ib->second);
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv first, so whatever remains is an unknown argument
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios of time per round (below 1: the first is faster)\n");
    // The names must match the registered ones exactly, with "/8192" added by Arg and no suffix
    // where there is no argument.
    ratio(rep, "stg_alloc (8 KiB chunks) / malloc+free", "BM_stg_alloc/8192", "BM_malloc_free");
    ratio(rep, "stg_alloc (64 KiB chunks) / malloc+free", "BM_stg_alloc/65536", "BM_malloc_free");
    ratio(rep, "stg_alloc / pmr monotonic (8 KiB)", "BM_stg_alloc/8192", "BM_pmr_monotonic/8192");
    ratio(rep, "stg_alloc / pmr monotonic (64 KiB)", "BM_stg_alloc/65536",
          "BM_pmr_monotonic/65536");
    ratio(rep, "stg_malloc+stg_free / malloc+free", "BM_stg_malloc_free", "BM_malloc_free");
    benchmark::Shutdown();
    return 0;
}
