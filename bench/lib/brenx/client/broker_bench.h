// What the benchmarks against stand-in brokers share: a reporter that keeps
// each run's time for the ratios printed at the end, and a bare null call to
// a broker as the yardstick.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "brenx/brenx_handle.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"

namespace broker_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

// Enters the benchmark's own network and reads the benchmark arguments;
// false (after saying why) when the network cannot be had.
inline bool enter(int* argc, char** argv) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty()) {
        std::printf("skipped: %s\n", broker_env::skip_reason().c_str());
        return false;
    }
    benchmark::Initialize(argc, argv);
    return true;
}

// Null calls to the broker of the host (null: this host's).
inline void null_calls(benchmark::State& state, const char* host) {
    brenx_handle* h = nullptr;
    if (brenx_get_handle(host, &h) != TBS_STATUS_OK) {
        state.SkipWithError("no broker handle");
        return;
    }
    CLIENT* c = brenx_get_rpc_clnt(h);
    struct timeval t = {5, 0};
    for (auto _ : state)
        if (clnt_call(c, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, t) !=
            RPC_SUCCESS)
            state.SkipWithError("null call failed");
    brenx_free_handle(h);
}

}  // namespace broker_bench
