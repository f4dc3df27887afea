// qib_scrubber as a process on the example qib with many old events of one
// operation on one object (QSCRUB_BENCH_EVENTS, 100,000 by default; the
// qib is loaded and filled afresh, untimed, before each run): events
// examined and deleted per second at deletion transactions of 1, 20 and
// 100 events; beside it, in the same run, the bare db_events_delete of the
// same events in transactions of the same sizes.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh etc_qib_scrubber_qib_scrubber_bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../lib/ks/ratio_report.h"
#include "../../lib/qib/broker_bench_main.h"
#include "db/db.h"
#include "db/db_meta.h"
#include "scrub_env.h"

namespace {

broker_env::broker unused_broker;  // the scrubber's environment keeps its own
std::string why_not;

constexpr std::uint32_t REL1 = 20;  // the label type the events are on
constexpr int BATCH_ADD = 10000;    // events made per transaction

int events_wanted() {
    const char* v = std::getenv("QSCRUB_BENCH_EVENTS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 100000;
}

// The example afresh with n old events: their dbids.
bool fill(int n, std::vector<tbs_dbid_t>* dbids, std::string* why) {
    dbids->clear();
    if (!scrub_test::reload(why)) return false;
    scrub_test::write_file(scrub_test::qib_params(), "event chtype -keep_all 1\n");
    for (int done = 0; done < n; done += BATCH_ADD) {
        const int k = std::min(BATCH_ADD, n - done);
        std::vector<scrub_test::new_event> batch(static_cast<std::size_t>(k),
                                                 scrub_test::new_event{REL1, 6, "chtype", 10});
        const std::vector<tbs_dbid_t> made = scrub_test::add_events(batch, why);
        if (static_cast<int>(made.size()) != k) return false;
        dbids->insert(dbids->end(), made.begin(), made.end());
    }
    return true;
}

// The same, untimed, inside a run: false (the run skipped) on a failure.
bool refill(benchmark::State& state, int n, std::vector<tbs_dbid_t>* dbids) {
    state.PauseTiming();
    std::string why;
    if (!why_not.empty() || !fill(n, dbids, &why)) {
        state.SkipWithError(why_not.empty() ? why.c_str() : why_not.c_str());
        return false;
    }
    state.ResumeTiming();
    return true;
}

void BM_qib_scrubber(benchmark::State& state) {
    const int n = events_wanted();
    const std::string trsize = std::to_string(state.range(0));
    std::vector<tbs_dbid_t> dbids;
    for (auto _ : state) {
        if (!refill(state, n, &dbids)) return;
        std::string why;
        std::string out;
        const int rc = scrub_test::run(
            {"-nlog", "-nkview", "-nooplog", "-trsize", trsize, scrub_test::the_layout().stg}, &out);
        state.PauseTiming();
        if (rc != 0 || !scrub_test::has(out, "Event scrubbing done.\n") ||
            scrub_test::count_events(&why) != 30) {
            state.SkipWithError(("the scrubber did not delete them all: " + out).c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_db_events_delete(benchmark::State& state) {
    const int n = events_wanted();
    const int size = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> dbids;
    for (auto _ : state) {
        if (!refill(state, n, &dbids)) return;
        const std::string dir = scrub_test::the_layout().stg + "/db";
        db_handle* h = nullptr;
        bool ok = db_open_db_no_trans(nullptr, dir.c_str(), DB_INTENT_UPDATE, 512, 0, &h) == DB_OK;
        for (int i = 0; ok && i < n; i += size) {
            const int k = std::min(size, n - i);
            ok = db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) == DB_OK &&
                 db_events_delete(h, dbids.data() + i, k) == DB_OK && db_end_trans(h) == DB_OK;
        }
        if (h != nullptr) db_close_db(h);
        if (!ok) {
            state.SkipWithError("db_events_delete failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_qib_scrubber)->Arg(1)->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_db_events_delete)->Arg(1)->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "qib_scrubber_bench", "qib_server", unused_broker, why_not,
        [] {
            const scrub_test::layout& l = scrub_test::the_layout();
            if (!l.error.empty()) why_not = l.error;
            return l.error.empty();
        },
        [](const ratio_reporter& r) {
            for (const char* t : {"1", "20", "100"})
                r.ratio((std::string("qib_scrubber / db_events_delete, transactions of ") + t).c_str(),
                        std::string("BM_qib_scrubber/") + t + "/iterations:1/real_time",
                        std::string("BM_db_events_delete/") + t + "/iterations:1/real_time");
        },
        [] {});
}
