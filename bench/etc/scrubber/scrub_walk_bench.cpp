// The pool walk's files per second on a tree shaped like a pool (two
// levels of hash directories), beside find and du on the same tree, in one
// run: the walk reads every entry's status as du does, and holds a
// descriptor per directory as find does.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "scrub/scrub.h"

namespace {

constexpr int LEVEL1 = 16, LEVEL2 = 16, PER_DIR = 64;  // 16,384 files
constexpr int FILES = LEVEL1 * LEVEL2 * PER_DIR;

const std::string& tree() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/scrub_walk_bench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        const std::string root = tmpl;
        for (int a = 0; a < LEVEL1; ++a) {
            const std::string d1 = root + "/" + std::to_string(a);
            ::mkdir(d1.c_str(), 0755);
            for (int b = 0; b < LEVEL2; ++b) {
                const std::string d2 = d1 + "/" + std::to_string(b);
                ::mkdir(d2.c_str(), 0755);
                for (int f = 0; f < PER_DIR; ++f)
                    std::ofstream(d2 + "/container-" + std::to_string(f)) << "x";
            }
        }
        return root;
    }();
    return dir;
}

void done(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * FILES);
}

void BM_scrub_walk(benchmark::State& state) {
    scrub_pool pool;
    pool.name = "bench";
    pool.pname = tree();
    for (auto _ : state) {
        if (scrub_open_pool(&pool) != TBS_STATUS_OK || scrub_walk(&pool) != TBS_STATUS_OK ||
            pool.files.size() != static_cast<std::size_t>(FILES)) {
            state.SkipWithError("the walk failed");
            break;
        }
        scrub_close_pool(&pool);
    }
    done(state);
}

// The command with the tree between its two parts.
void run_command(benchmark::State& state, const std::string& command,
                 const std::string& after = "") {
    const std::string line = command + " " + tree() + " " + after + " >/dev/null";
    for (auto _ : state)
        if (std::system(line.c_str()) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
    done(state);
}

void BM_find(benchmark::State& state) {
    run_command(state, "find");
}

void BM_du(benchmark::State& state) {
    run_command(state, "du -sk");
}

// find reading what the walk reads of each file: its size and access time.
void BM_find_sizes_and_times(benchmark::State& state) {
    run_command(state, "find -P", "-type f -printf '%s %A@\\n'");
}

// Wall time: the commands' work is done in children.
BENCHMARK(BM_scrub_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_find_sizes_and_times)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_du)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf " + tree()).c_str());
    return 0;
}
