// The page cache's three paths: a repeated lookup answered by the last
// lookup, a hit found through the hash, and a miss that takes a slot by the
// clock and reads the page from its file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/dbd_builder.h"
#include "dio.h"
#include "engine/engine.h"

namespace {

// One key file of 1 KiB pages, opened in one-user mode in a scratch
// directory, with the data-page table at its default 16 slots.
struct cache_db {
    std::string dir;
    TASK task{};

    cache_db() {
        char tmpl[] = "/tmp/engine_dio_bench_XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        dir = p != nullptr ? p : "";
        dbd::builder b(1024);
        int d = b.file("c.d01", 'd');
        int k = b.file("c.k01", 'k');
        int r = b.record("r", d);
        b.field(r, "x", 'i', 0, {.key = 'u', .keyfile = k});
        b.system_record(d);
        b.write(dir + "/c.dbd");
        dt_opentask(&task);
        dt_dbwdir(dir.c_str(), &task);
        dt_dbuserid("bench", &task);
        dt_open("c", "c", &task);
        dt_initialize(&task, CURR_DB);
        dio_setdef(1);
        char* page = nullptr;
        for (int n = 1; n <= 64; ++n) dio_get(n, &page, 0);  // the file gets 64 pages
    }
    ~cache_db() {
        dt_close(&task);
        dt_closetask(&task);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Lookups cycling over `pages` distinct pages of the key file: 1 is
// answered by the last lookup, 8 are hits through the hash, 64 through the
// 16 slots miss and take a slot by the clock.
void BM_PageLookup(benchmark::State& state) {
    cache_db db;
    const std::int64_t pages = state.range(0);
    char* page = nullptr;
    std::int64_t n = 0;
    for (auto _ : state) {
        dio_get(1 + (n++ % pages), &page, 0);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageLookup)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
