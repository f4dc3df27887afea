// Keyed one-entry registry look-ups through a binding, with the entry cache
// on and off, beside the same look-up sent straight through the broker call
// and a bare null call to the stand-in broker.  Runs in a network of its
// own (the broker port is fixed and privileged).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "../../../../tests/lib/brenx/client/rgy_step.h"
#include "brenx/brenx_handle.h"
#include "broker_bench.h"
#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "ks/rpc_msg.h"

namespace {

constexpr const char* host = "localhost";

void keyed(benchmark::State& state, bool cache) {
    rgy_cache_action(cache ? 1 : 0);
    for (auto _ : state) {
        const rgy_step::result r =
            rgy_step::by_string(host, RGY_DB_QIB_TAG, nullptr, RGY_ITEM_TAG, "alpha");
        if (r.status != TBS_STATUS_OK || r.texts.size() != 1) state.SkipWithError("look-up failed");
    }
    rgy_cache_action(1);
}

void BM_KeyedLookupCacheOn(benchmark::State& state) {
    keyed(state, true);
}
void BM_KeyedLookupCacheOff(benchmark::State& state) {
    keyed(state, false);
}

// The broker call alone, on a handle held throughout.
void BM_BrokerFindByString(benchmark::State& state) {
    brenx_handle* h = nullptr;
    if (brenx_get_handle(host, &h) != TBS_STATUS_OK) {
        state.SkipWithError("no broker handle");
        return;
    }
    rgy_svr_entry_t* elist = rgy_elist_alloc(1);
    for (auto _ : state) {
        rgy_id_t id{};
        rgy_svr_cursor_h_t cursor = 0;
        int count = 0;
        if (brenx_rgy_findbystring_entry(h, RGY_DB_QIB_TAG, 3, "", "-tag", "alpha", &id, &cursor, 1,
                                         elist, &count) != TBS_STATUS_OK ||
            count != 1)
            state.SkipWithError("look-up failed");
        stg_free(elist[0].text);
        elist[0].text = nullptr;
    }
    rgy_elist_free(elist, 1);
    brenx_free_handle(h);
}

void BM_NullCallToBroker(benchmark::State& state) {
    broker_bench::null_calls(state, host);
}

BENCHMARK(BM_KeyedLookupCacheOn);
BENCHMARK(BM_KeyedLookupCacheOff);
BENCHMARK(BM_BrokerFindByString);
BENCHMARK(BM_NullCallToBroker);

}  // namespace

int main(int argc, char** argv) {
    if (!broker_bench::enter(&argc, argv)) return 0;
    broker_env::broker b;
    // A registry of a few hundred tags, the one looked up among them.
    std::string tags;
    for (int i = 0; i < 300; ++i) tags += "-tag=t" + std::to_string(i) + ";-region=r1;\n";
    tags += "-tag=alpha;-region=r1;-global_path=/net/qibs/alpha;\n";
    if (!broker_env::seed("bench", "registry/qib_tag", tags) ||
        !b.start("bench", "", "no_call_log\n")) {
        std::printf("the stand-in broker did not start\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double on = rep.ns["BM_KeyedLookupCacheOn"], off = rep.ns["BM_KeyedLookupCacheOff"],
                 call = rep.ns["BM_BrokerFindByString"], null = rep.ns["BM_NullCallToBroker"];
    if (on > 0 && off > 0 && call > 0 && null > 0)
        std::printf("\nkeyed one-entry look-ups per second: cache on %.0f, cache off %.0f, "
                    "broker call alone %.0f; off/on %.1f, off/broker call %.2f, "
                    "broker call/null call %.2f\n",
                    1e9 / on, 1e9 / off, 1e9 / call, off / on, off / call, call / null);
    rgy_reset_bindings_for_test();
    b.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
