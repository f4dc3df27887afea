// Walk, copy and remove of a tree of 10,000 files (100 directories of 100
// files of 256 bytes) against nftw, "cp -a" and "rm -r".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ks/fileutl.h"
#include "ratio_report.h"

namespace {

constexpr int DIRS = 100;
constexpr int FILES = 100;

// Makes one temporary directory on the first call. mkdtemp overwrites the XXXXXX in tmpl itself,
// so the returned string is the real path. An empty TMPDIR counts as unset.
std::string base_dir() {
    static std::string dir = [] {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(t != nullptr && t[0] != '\0' ? t : "/tmp") + "/ks_tree_bench_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        return tmpl;
    }();
    return dir;
}

// The source tree, made once.
const std::string& source() {
    static std::string src = [] {
        std::string s = base_dir() + "/src";
        mkdir(s.c_str(), 0755);
        const std::string text(256, 'x');
        for (int d = 0; d < DIRS; ++d) {
            std::string dir = s + "/d" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < FILES; ++f) {
                std::string p = dir + "/f" + std::to_string(f);
                int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // A short write aborts too, because a tree with missing bytes would make the copy
                // figures meaningless.
                if (fd < 0 ||
                    write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    std::abort();
                close(fd);
            }
        }
        return s;
    }();
    return src;
}

std::string dest() {
    return base_dir() + "/dst";
}

// For set-up and the command peers; a non-zero status ends the whole program.
void shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// user points to the caller's long. Returning 0 lets the walk go on.
int count_cb(void* user, const char*, const char*, const char*, const char*, const struct stat*,
             int, int) {
    ++*static_cast<long*>(user);
    return 0;
}

// A global because nftw passes no user pointer to its callback; it is set to zero before each
// walk.
long nftw_count = 0;
int nftw_cb(const char*, const struct stat*, int, FTW*) {
    ++nftw_count;
    return 0;
}

void BM_fileutl_walk(benchmark::State& state) {
    const std::string& src = source();
    for (auto _ : state) {
        long n = 0;
        fileutl_walk_node node{nullptr, FILEUTL_NODE_PRE, count_cb, &n};
        if (fileutl_walk_tree(src.c_str(), &node, FILEUTL_RECURSIVE) != 0)
            state.SkipWithError("walk");
        benchmark::DoNotOptimize(n);
    }
    // Counts each directory with its files: 100 * (100 + 1) = 10,100 entries per walk. The top
    // directory is left out, here and in the nftw run alike.
    state.SetItemsProcessed(state.iterations() * DIRS * (FILES + 1));
}

void BM_nftw_walk(benchmark::State& state) {
    const std::string& src = source();
    for (auto _ : state) {
        nftw_count = 0;
        // Up to 64 directories may be held open, and FTW_PHYS keeps symbolic links from being
        // followed.
        if (nftw(src.c_str(), nftw_cb, 64, FTW_PHYS) != 0) state.SkipWithError("nftw");
        benchmark::DoNotOptimize(nftw_count);
    }
    state.SetItemsProcessed(state.iterations() * DIRS * (FILES + 1));
}

// Times op over the iterations; before and after run outside the timing.
template <typename Before, typename Op, typename After>
void timed(benchmark::State& state, Before before, Op op, After after) {
    for (auto _ : state) {
        state.PauseTiming();
        before();
        state.ResumeTiming();
        // Only op lies between ResumeTiming and PauseTiming, so making or removing the destination
        // is not charged to it.
        if (!op()) state.SkipWithError("operation failed");
        state.PauseTiming();
        after();
        state.ResumeTiming();
    }
    // Files only, 10,000 per iteration, unlike the walks, which count directories as well.
    state.SetItemsProcessed(state.iterations() * DIRS * FILES);
}

void nothing() {}
void remove_dest() {
    shell("rm -rf '" + dest() + "'");
}
// The destination must not exist yet: cp would then place the tree inside it as dst/src. Each
// timed run therefore leaves no dst behind, either by its own removal or through remove_dest.
void make_dest() {
    shell("cp -a '" + source() + "' '" + dest() + "'");
}

// Copies with modes and times, without the per-file fsync (as "cp -a").
void BM_fileutl_cp(benchmark::State& state) {
    const int flags =
        FILEUTL_RECURSIVE | FILEUTL_CP_MODE | FILEUTL_CP_TIMES | FILEUTL_CP_NOSYNC | FILEUTL_QUIET;
    timed(
        state, nothing, [&] { return fileutl_cp(source().c_str(), dest().c_str(), flags) == 0; },
        remove_dest);
}

void BM_cp_a(benchmark::State& state) {
    timed(
        state, nothing,
        [] {
            // Needs no status check, since shell aborts on failure. The measured time includes
            // starting the shell and cp.
            make_dest();
            return true;
        },
        remove_dest);
}

void BM_fileutl_rm(benchmark::State& state) {
    // Each iteration needs a fresh copy, because the operation consumes it; nothing is left to
    // clean up afterwards.
    timed(
        state, make_dest,
        [] { return fileutl_rm(dest().c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET) == 0; }, nothing);
}

void BM_rm_r(benchmark::State& state) {
    timed(
        state, make_dest,
        [] {
            shell("rm -r '" + dest() + "'");
            return true;
        },
        nothing);
}

}  // namespace

// Wall time is used because the work of cp and rm happens in child processes and would not show in
// this process's CPU time.
BENCHMARK(BM_fileutl_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_nftw_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fileutl_cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_cp_a)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_fileutl_rm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_rm_r)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
    int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // UseRealTime and Iterations(5) add /real_time and /iterations:5 to the names, so changing
        // a registration above means changing the names here.
        r.ratio("walk: fileutl_walk_tree / nftw", "BM_fileutl_walk/real_time",
                "BM_nftw_walk/real_time");
        r.ratio("copy: fileutl_cp / cp -a", "BM_fileutl_cp/iterations:5/real_time",
                "BM_cp_a/iterations:5/real_time");
        r.ratio("remove: fileutl_rm / rm -r", "BM_fileutl_rm/iterations:5/real_time",
                "BM_rm_r/iterations:5/real_time");
    });
    // Runs after all benchmarks, as the source tree is shared by them and lies under this
    // directory.
    shell("rm -rf '" + base_dir() + "'");
    return rc;
}
