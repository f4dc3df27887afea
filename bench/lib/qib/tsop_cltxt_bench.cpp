// The construction step of a cleartext (the manager's construct_version
// run through the type-manager runner) for a version of TSOP_BENCH_MB
// megabytes (default 10), with each working manager, beside cp of the same
// data into a new file, which is what a user would do with a whole copy of
// it.  text_file_delta reads the version out of a container that holds it
// after an older version of the same size; whole_copy answers that its
// source container is the cleartext, so only the manager's start is timed.
// The files lie in /dev/shm unless TSOP_BENCH_DIR names another folder.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "qib/tsop.h"
#include "tbs/log.h"
#include "tbs/uuid.h"

extern char** environ;

namespace {

struct files {
    std::string dir, data, cont, out;
    std::size_t bytes = 0;
    tbs_oid_t oid{};

    files() {
        const char* mb_text = std::getenv("TSOP_BENCH_MB");
        const std::size_t mb = mb_text != nullptr && std::atol(mb_text) > 0
                                   ? static_cast<std::size_t>(std::atol(mb_text))
                                   : 10;
        const char* chosen = std::getenv("TSOP_BENCH_DIR");
        if (chosen == nullptr || *chosen == '\0')
            chosen = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(chosen) + "/tsop_bench_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        // The managers, installed as the runner finds them.
        const std::string mgrs = dir + "/product/lib/mgrs";
        for (const char* mgr : {"text_file_delta", "whole_copy"}) {
            const std::string d = mgrs + "/" + mgr;
            if (std::system(("mkdir -p '" + d + "'").c_str()) != 0) std::abort();
            if (::symlink(TYPEMGR_OPS_BIN, (d + "/construct_version").c_str()) != 0) std::abort();
        }
        setenv("VELKAHOME", (dir + "/product").c_str(), 1);
        data = dir + "/data";
        cont = dir + "/cont";
        out = dir + "/out";
        std::mt19937 rng(7);
        const auto text = [&] {
            std::string t;
            t.reserve(mb << 20);
            while (t.size() < (mb << 20)) {
                const std::size_t len = rng() % 121;
                for (std::size_t i = 0; i < len; ++i)
                    t += rng() % 6 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
                t += '\n';
            }
            return t;
        };
        const std::string older = text(), version = text();
        bytes = version.size();
        for (std::size_t i = 0; i < sizeof oid; ++i) reinterpret_cast<unsigned char*>(&oid)[i] =
            static_cast<unsigned char>(i + 1);
        tbs_oid_t first{};
        char a[64] = "", b[64] = "";
        tbs_oid_to_str(&first, a);
        tbs_oid_to_str(&oid, b);
        std::ofstream(data, std::ios::binary) << version;
        std::ofstream(cont, std::ios::binary)
            << "text_file_delta 1\nv " << a << " " << older.size() << "\n"
            << older << "v " << b << " " << version.size() << "\n"
            << version;
    }
    ~files() {
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::perror("rm");
    }
};

files& data() {
    static files f;
    return f;
}

// The output removed outside the timing, so that each run writes anew.
void drop_output(benchmark::State& state) {
    state.PauseTiming();
    ::unlink(data().out.c_str());
    state.ResumeTiming();
}

void count_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data().bytes));
}

void BM_construct(benchmark::State& state, const char* mgr, int want_use) {
    files& f = data();
    for (auto _ : state) {
        int use = -1;
        if (tsop_construct_ver_invoke(mgr, f.cont.c_str(), nullptr, f.out.c_str(), nullptr,
                                      &f.oid, &use) != 0 ||
            use != want_use) {
            state.SkipWithError("construct_version failed");
            break;
        }
        drop_output(state);
    }
    count_bytes(state);
}

void BM_cp(benchmark::State& state) {
    files& f = data();
    for (auto _ : state) {
        std::vector<char*> args = {const_cast<char*>("cp"), f.data.data(), f.out.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, args.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        drop_output(state);
    }
    count_bytes(state);
}

constexpr const char* run_suffix = "/iterations:10/real_time";

}  // namespace

int main(int argc, char** argv) {
    data();  // the files, made before any timing
    const auto setup = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
    };
    setup(benchmark::RegisterBenchmark("BM_construct/text_file_delta", BM_construct,
                                       "text_file_delta", 0));
    setup(benchmark::RegisterBenchmark("BM_construct/whole_copy", BM_construct, "whole_copy", 1));
    setup(benchmark::RegisterBenchmark("BM_cp", BM_cp));
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("text_file_delta construct_version / cp",
                std::string("BM_construct/text_file_delta") + run_suffix,
                std::string("BM_cp") + run_suffix);
        r.ratio("whole_copy construct_version / cp",
                std::string("BM_construct/whole_copy") + run_suffix,
                std::string("BM_cp") + run_suffix);
    });
    std::printf("(%zu bytes of version data)\n", data().bytes);
    return rc;
}
