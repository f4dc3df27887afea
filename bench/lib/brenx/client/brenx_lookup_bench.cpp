// Server look-ups through the stand-in broker: with a cached broker handle,
// with a new handle each time, beside a bare null call to the broker.  Runs
// in a network of its own (the broker port is fixed and privileged).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "brenx/brenx_handle.h"
#include "broker_bench.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"

namespace {

// Times finding a registered server through a broker and sets it against a bare RPC to the same
// broker. The main function starts the broker and registers one server under the trait and uuid
// below; the look-ups ask for that same pair, so registration has to come before the benchmarks
// run. The reporter keeps each time by benchmark name, and the closing ratios are read back from
// it.
constexpr std::uint32_t prog = 0x20004343;
const tbs_uuid_t uuid = {{1, 2, 3, 4}, {5, 6}, {7, 8}, 9, 10, {11, 12, 13, 14, 15, 16}};
const brenx_rpc_trait_t trait{prog, 1, BRENX_PROTOCOL_UDP};

// With fresh set, the handles are dropped inside the timed loop, so the reset and the new handle
// both count towards the result.
void lookup(benchmark::State& state, bool fresh) {
    for (auto _ : state) {
        if (fresh) brenx_reset_handles_for_test();
        brenx_handle* h = nullptr;
        if (brenx_get_handle(nullptr, &h) != TBS_STATUS_OK) {
            state.SkipWithError("no broker handle");
            return;
        }
        brenx_addr_block_t found{};
        if (brenx_find_server(h, &trait, &uuid, "", &found) != TBS_STATUS_OK)
            state.SkipWithError("look-up failed");
        // Also reached after a failed look-up, so the handle is given back either way.
        brenx_free_handle(h);
    }
}

void BM_LookupCachedHandle(benchmark::State& state) {
    lookup(state, false);
}
void BM_LookupNewHandle(benchmark::State& state) {
    lookup(state, true);
}

// The handle is fetched once before timing starts, so this compares most directly with the cached
// look-up.
void BM_NullCallToBroker(benchmark::State& state) {
    broker_bench::null_calls(state, nullptr);
}

BENCHMARK(BM_LookupCachedHandle);
BENCHMARK(BM_LookupNewHandle);
BENCHMARK(BM_NullCallToBroker);

}  // namespace

int main(int argc, char** argv) {
    // Exits with 0, so a host without the needed network counts as skipped rather than failed.
    if (!broker_bench::enter(&argc, argv)) return 0;
    broker_env::broker b;
    if (!b.start("bench")) {
        std::printf("the stand-in broker did not start\n");
        return 1;
    }
    brenx_socket_desc d[2];
    int n = 0;
    if (brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, prog, d, &n) != TBS_STATUS_OK ||
        brenx_register_server(nullptr, &trait, &uuid, "/bench", d, n) != TBS_STATUS_OK) {
        std::printf("registration failed\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double cached = rep.ns["BM_LookupCachedHandle"], fresh = rep.ns["BM_LookupNewHandle"],
                 null = rep.ns["BM_NullCallToBroker"];
    // A benchmark left out by a filter reads as 0 from the map, and then no ratios are printed.
    // Times are nanoseconds per call: 20,000 cached and 60,000 new give 50,000 look-ups per second
    // and new/cached 3.00.
    if (cached > 0 && fresh > 0 && null > 0)
        std::printf("\nlook-ups per second: cached handle %.0f, new handle %.0f; "
                    "new/cached %.2f, cached look-up/null call %.2f\n",
                    1e9 / cached, 1e9 / fresh, fresh / cached, cached / null);
    b.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
