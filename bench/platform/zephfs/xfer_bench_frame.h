// The frame both file-transfer benchmarks run in: the per-file loop, the
// anchors registered beside the transfers (cp, and the sendfile copy over
// loopback, plain and forced to disk), and main's start-up and tear-down in
// the private network of the stand-in broker.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../../lib/ks/ratio_report.h"
#include "../../../tests/lib/brenx/client/broker_env.h"
#include "xfer_anchors.h"
#include "zephfs/zephfs.h"

namespace xfer_anchors {

// What a benchmark sets up before its runs and the shared pieces read.
struct bench_files {
    std::int64_t bytes = 0;
    std::string loc;      // local folder of the copies
    std::string src;      // the source file, bytes long
    std::string why_not;  // why the runs are skipped, when they are
};

// One whole-file transfer per iteration; a failed one ends the run.
template <class F>
void per_file(benchmark::State& state, const bench_files& b, F f) {
    if (!b.why_not.empty()) {
        state.SkipWithError(b.why_not.c_str());
        return;
    }
    for (auto _ : state)
        if (!f()) {
            state.SkipWithError("transfer failed");
            return;
        }
    state.SetBytesProcessed(state.iterations() * b.bytes);
}

// The anchors' names as the ratio lines use them.
inline const char* const CP = "BM_cp/iterations:3/real_time";
inline const char* const SENDFILE = "BM_sendfile_loopback/iterations:3/real_time";
inline const char* const SENDFILE_FORCED = "BM_sendfile_loopback_forced/iterations:3/real_time";

inline void register_anchors(const bench_files& b, bool plain_sendfile) {
    const auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
    };
    reg("BM_cp", [&b](benchmark::State& s) {
        per_file(s, b, [&b] { return cp_copy(b.src, b.loc + "/cp_copy"); });
    });
    if (plain_sendfile)
        reg("BM_sendfile_loopback", [&b](benchmark::State& s) {
            per_file(s, b, [&b] {
                return sendfile_copy(b.src, b.loc + "/sendfile_copy", b.bytes, false);
            });
        });
    reg("BM_sendfile_loopback_forced", [&b](benchmark::State& s) {
        per_file(s, b,
                 [&b] { return sendfile_copy(b.src, b.loc + "/sendfile_copy", b.bytes, true); });
    });
}

// The transfers' ratios to the anchors: retrieve and store against the
// plain sendfile copy (when it runs), the forced one and cp.
inline void transfer_ratios(const ratio_reporter& r, const char* retrieve, const char* store,
                            bool plain_sendfile) {
    if (plain_sendfile) {
        r.ratio("retrieve / plain sendfile over loopback", retrieve, SENDFILE);
        r.ratio("store / plain sendfile over loopback", store, SENDFILE);
    }
    r.ratio("retrieve / sendfile over loopback, forced", retrieve, SENDFILE_FORCED);
    r.ratio("store / sendfile over loopback, forced", store, SENDFILE_FORCED);
    r.ratio("retrieve / cp", retrieve, CP);
    r.ratio("store / cp", store, CP);
}

// main of a transfer benchmark: the private network entered, set_up run
// (it may say why_not itself), the runs and their ratios to the anchors
// (retrieve and store name the transfers' runs), the handle, the broker
// and the network's tree gone.
template <class SetUp>
int run_main(int argc, char** argv, const char* program, bench_files& b, broker_env::broker& broker,
             zephfs_handle*& h, bool plain_sendfile, SetUp set_up, const char* retrieve,
             const char* store) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty())
        b.why_not = broker_env::skip_reason();
    else if (!set_up() && b.why_not.empty())
        b.why_not = "the broker or the file-transfer server did not start";
    if (!b.why_not.empty()) std::fprintf(stderr, "%s: %s\n", program, b.why_not.c_str());
    register_anchors(b, plain_sendfile);
    const int rc = run_with_ratios(argc, argv, [&](const ratio_reporter& r) {
        transfer_ratios(r, retrieve, store, plain_sendfile);
    });
    zephfs_free_handle(h);
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}

}  // namespace xfer_anchors
