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
// per call (mode - off) and the ratio mode / off.
//
//   lib_db_stats_bench [--benchmark_filter=...]
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "db_bench.h"

namespace {

enum mode { OFF, COLLECT, ALL, MODES };
const char* const mode_name[MODES] = {"off", "collect", "all"};
const char* const mode_conf[MODES] = {"", "-collect -1\n", "-collect -1\n-cache\n-locks_wait\n"};
enum call { CLIENT_VERSION, GEN_NUM, CALLS };
const char* const call_name[CALLS] = {"client_version", "get_db_gen_num"};

// The settings are the process's: each mode gets a database with its own
// db.conf, made when the mode's first benchmark runs.
std::unique_ptr<db_bench::qib_db> current_db;
int current_mode = -1;

db_bench::qib_db& db_of(int m) {
    if (current_mode != m) {
        current_db.reset();
        current_db = std::make_unique<db_bench::qib_db>(mode_conf[m]);
        current_mode = m;
    }
    return *current_db;
}

void BM_Call(benchmark::State& state, int m, int c) {
    db_bench::qib_db& d = db_of(m);
    if (!d.err.empty()) {
        state.SkipWithError(d.err.c_str());
        return;
    }
    if (c == GEN_NUM && db_start_trans(d.h, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) {
        state.SkipWithError("cannot start the read transaction");
        return;
    }
    std::uint32_t gen = 0;
    for (auto _ : state) {
        const int r =
            c == CLIENT_VERSION ? db_client_version(d.h, 2) : db_get_db_gen_num(d.h, &gen);
        if (r != DB_OK) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(gen);
    }
    if (c == GEN_NUM) db_end_trans(d.h);
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// BM_<mode>/calls/<call>
class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("calls_per_s") {}

protected:
    void record(const std::string& m, const std::string&, const std::string& c,
                double rate) override {
        rates()[m + "/" + c] = rate;
    }
};

void register_all() {
    for (int c = 0; c < CALLS; ++c)
        for (int m = 0; m < MODES; ++m)
            benchmark::RegisterBenchmark(
                (std::string("BM_") + mode_name[m] + "/calls/" + call_name[c]).c_str(), BM_Call, m,
                c)
                ->UseRealTime()
                ->Unit(benchmark::kNanosecond);
}

void print_table() {
    auto ns = [](int m, int c) {
        const double rate = rates()[std::string(mode_name[m]) + "/" + call_name[c]];
        return rate > 0 ? 1e9 / rate : 0.0;
    };
    std::printf("\nnanoseconds per public call; cost of the statistics = mode - off\n");
    std::printf("%-16s %-8s %10s %10s %10s\n", "call", "mode", "ns/call", "cost", "ratio");
    for (int c = 0; c < CALLS; ++c) {
        const double off = ns(OFF, c);
        for (int m = 0; m < MODES; ++m) {
            const double v = ns(m, c);
            std::printf("%-16s %-8s %10.1f %10.1f %10.2f\n", call_name[c], mode_name[m], v, v - off,
                        off > 0 ? v / off : 0.0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        current_db.reset();
        print_table();
    });
}
