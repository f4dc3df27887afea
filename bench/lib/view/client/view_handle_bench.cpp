// View handles against the stand-in view server: a handle from the cache
// (a parked connection, contacted once), one connected through the broker
// each time, and a property round trip, beside a bare null call to the
// same server.  Runs in a network of its own (the broker port is fixed and
// privileged).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "../../brenx/client/broker_bench.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ops.h"
#include "view_bench_env.h"

namespace {

std::string stg;
// The storage is defined with this uuid in main and get asks for the same one, so both uses have
// to stay in step.
const tbs_uuid_t uuid = {{0x5e, 2, 3, 4}, {5, 6}, {7, 8}, 9, 10, {11, 12, 13, 14, 15, 16}};

// Gives null on failure. Otherwise the caller holds the handle until it passes it to
// view_free_handle.
view_handle get() {
    view_handle h = nullptr;
    if (view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &uuid, 1, &h) != 0)
        return nullptr;
    return h;
}

void BM_HandleFromCache(benchmark::State& state) {
    view_handle_reset_for_test();
    // Taking and freeing one handle after the reset parks a connection, so the first timed get
    // already finds it.
    view_free_handle(get());
    for (auto _ : state) {
        view_handle h = get();
        if (h == nullptr) {
            state.SkipWithError("no handle");
            return;
        }
        view_free_handle(h);
    }
}

void BM_HandleThroughBroker(benchmark::State& state) {
    for (auto _ : state) {
        // The reset drops the connection parked by the previous round, forcing get back to the
        // broker. It sits inside the loop, so its own cost is part of the result.
        view_handle_reset_for_test();
        view_handle h = get();
        if (h == nullptr) {
            state.SkipWithError("no handle");
            return;
        }
        view_free_handle(h);
    }
}

void BM_PropertyRoundTrip(benchmark::State& state) {
    // One handle serves the whole run, which keeps the cost of getting it out of the timing.
    view_handle h = get();
    std::uint32_t v = 0;
    for (auto _ : state)
        if (h == nullptr || view_getprop(h, VIEW_PROP_WS_HIJACKED_MODE, &v) != 0)
            state.SkipWithError("property call failed");
    view_free_handle(h);
}

void BM_NullCallToLorvex(benchmark::State& state) {
    view_handle h = get();
    if (h == nullptr) {
        state.SkipWithError("no handle");
        return;
    }
    struct timeval t = {5, 0};
    for (auto _ : state)
        if (clnt_call(h->vsh->conn.clnt, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void),
                      nullptr, t) != RPC_SUCCESS)
            state.SkipWithError("null call failed");
    view_free_handle(h);
}

BENCHMARK(BM_HandleFromCache);
BENCHMARK(BM_HandleThroughBroker);
BENCHMARK(BM_PropertyRoundTrip);
BENCHMARK(BM_NullCallToLorvex);

}  // namespace

int main(int argc, char** argv) {
    if (!broker_bench::enter(&argc, argv)) return 0;
    broker_env::broker b;
    // This fills stg, which get reads, so it has to come before the first handle is asked for.
    if (!view_bench::start(uuid, &stg, &b)) return 1;
    // The first look-up starts the server.
    view_handle first = get();
    if (first == nullptr) {
        std::printf("the stand-in view server did not answer\n");
        return 1;
    }
    // The server is running from here on, so its start is not charged to whichever benchmark runs
    // first.
    view_free_handle(first);
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double cached = rep.ns["BM_HandleFromCache"], broker = rep.ns["BM_HandleThroughBroker"],
                 prop = rep.ns["BM_PropertyRoundTrip"], null = rep.ns["BM_NullCallToLorvex"];
    // Printed only when all four times are above zero, which also rules out a division by zero.
    // With 20,000 ns through the broker and 5,000 ns from the cache, the first ratio is 4.00.
    if (cached > 0 && broker > 0 && prop > 0 && null > 0)
        std::printf("\nthrough the broker / from the cache %.2f; cached handle / null call %.2f; "
                    "property / null call %.2f\n",
                    broker / cached, cached / null, prop / null);
    // Cached connections are dropped while the server can still be there, then the broker stops,
    // and the tree holding the view storage goes last.
    view_handle_reset_for_test();
    b.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
