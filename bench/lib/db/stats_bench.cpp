// What the handle statistics cost a public call: the same calls with
// statistics off and with per-call collection on ("-collect -1": collected,
// never printed, as the statistics switch of db.conf leaves it), and with
// everything on (also "-cache" and lock statistics), in one run.
//
// Calls: db_client_version (the call frame and nothing else: the
// statistics' share is at its largest) and db_get_db_gen_num inside an open
// read transaction (one record read through the engine).
//
// After the runs a table gives nanoseconds per call, the statistics' cost
// per call (on - off) and the ratio on / off.
//
//   lib_db_stats_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_runs.h"
#include "conf/conf.h"
#include "db/db.h"
#include "ks/ks_product.h"
#include "ks/testing.h"

namespace {

namespace fs = std::filesystem;

const char* const modes[] = {"off", "collect", "all"};
const char* const mode_conf[] = {"", "-collect -1\n", "-collect -1\n-cache\n-locks_wait\n"};
const char* const calls[] = {"client_version", "get_db_gen_num"};
constexpr int mode_count = 3;
constexpr int call_count = 2;

class database {
public:
    database() {
        char tmpl[] = "/tmp/qibdb_stats_bench.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* d : {"host", "host/config", "host/log", "db"})
            ::mkdir((dir_ / d).c_str(), 0755);
        ::setenv("CORVANDELHOME", VELKA_PRODUCT_DIR, 1);
        host_ = (dir_ / "host").string();
        candidates_[0] = host_.c_str();
        ks_product_reset_for_test(candidates_, 1);
        db_conf_reset_for_test();
        const std::string db = (dir_ / "db").string();
        if (db_create_db_schema(nullptr, db.c_str(), nullptr, DB_SCHEMA_80) != DB_OK) {
            err = "cannot create the database";
            return;
        }
        if (db_open_db_skip_host_check("bench", db.c_str(), DB_INTENT_UPDATE, 9, &h) != DB_OK)
            err = "cannot open the database";
    }
    ~database() {
        if (h != nullptr) db_close_db(h);
        ks_product_reset_for_test(nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // db.conf of the mode, read at once and applied by the next call.
    void set_mode(int mode) {
        std::FILE* f = std::fopen((dir_ / "host/config/db.conf").c_str(), "w");
        if (f != nullptr) {
            std::fputs(mode_conf[mode], f);
            std::fclose(f);
        }
        db_conf_reset_for_test();
        get_config_options();
        db_client_version(h, 2);
    }
    db_handle* h = nullptr;
    std::string err;

private:
    fs::path dir_;
    std::string host_;
    const char* candidates_[1] = {nullptr};
};

database& db() {
    static database d;
    return d;
}

void BM_Call(benchmark::State& state, int mode, int call) {
    database& d = db();
    if (!d.err.empty()) {
        state.SkipWithError(d.err.c_str());
        return;
    }
    d.set_mode(mode);
    if (call == 1 && db_start_trans(d.h, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) {
        state.SkipWithError("cannot start the read transaction");
        return;
    }
    std::uint32_t gen = 0;
    for (auto _ : state) {
        const int r = call == 0 ? db_client_version(d.h, 2) : db_get_db_gen_num(d.h, &gen);
        if (r != DB_OK) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(gen);
    }
    if (call == 1) db_end_trans(d.h);
}

void print_table(const bench::runs_reporter& runs) {
    auto ns = [&](int mode, int call) {
        return runs.real_time(std::string("BM_Call/") + modes[mode] + "/" + calls[call]);
    };
    std::printf("\nnanoseconds per public call; cost of the statistics = mode - off\n");
    std::printf("%-16s %-8s %10s %10s %10s\n", "call", "mode", "ns/call", "cost", "ratio");
    for (int c = 0; c < call_count; ++c) {
        const double off = ns(0, c);
        for (int m = 0; m < mode_count; ++m) {
            const double v = ns(m, c);
            std::printf("%-16s %-8s %10.1f %10.1f %10.2f\n", calls[c], modes[m], v, v - off,
                        off > 0 ? v / off : 0.0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int c = 0; c < call_count; ++c)
        for (int m = 0; m < mode_count; ++m)
            benchmark::RegisterBenchmark(
                (std::string("BM_Call/") + modes[m] + "/" + calls[c]).c_str(), BM_Call, m, c)
                ->UseRealTime()
                ->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::runs_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_table(rep);
    benchmark::Shutdown();
    return 0;
}
