// Retrieve and store throughput of a 1 GiB file through the file-transfer
// client and the test server (started by the stand-in broker in a private
// network of the benchmark's own), beside, in the same run, cp of the same
// file and a plain sendfile copy over a loopback TCP socket into a file,
// and that copy forced to disk as a transfer forces the file it receives.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh platform_zephfs_zephfs_xfer_bench.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/ks/ratio_report.h"
#include "xfer_anchors.h"
#include "../../../tests/platform/zephfs/zephfs_test_env.h"
#include "fstat/fstat_cvt.h"
#include "qib/map.h"
#include "zephfs/zephfs.h"

namespace {

constexpr std::int64_t FILE_BYTES = std::int64_t{1} << 30;

broker_env::broker broker;
std::string stg, loc, src, why_not;
tbs_uuid_t replica{};
zephfs_handle* h = nullptr;

bool set_up() {
    stg = broker_env::root_dir() + "/stg";
    loc = broker_env::root_dir() + "/loc";
    const std::string ctl = broker_env::root_dir() + "/ctl";
    ::mkdir(loc.c_str(), 0755);
    src = loc + "/src";
    if (!xfer_anchors::make_source(src, FILE_BYTES)) return false;
    if (!zephfs_test::start(broker, "bench", stg, ctl, 0x2327b, &replica)) return false;
    if (zephfs_get_handle_flags("localhost", &replica, stg.c_str(), 0, 0, &h) != 0) return false;
    tbs_fstat_db_t fs{};
    int err = 0;
    return tbs_get_fstat_db(src.c_str(), 1, &fs, &err) == 0 &&
           zephfs_store_file(h, src.c_str(), "stored", &fs) == 0;
}

template <class F>
void per_file(benchmark::State& state, F f) {
    if (!why_not.empty()) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    for (auto _ : state)
        if (!f()) {
            state.SkipWithError("transfer failed");
            return;
        }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void BM_zephfs_retrieve(benchmark::State& state) {
    const std::string to = loc + "/back";
    per_file(state, [&] { return zephfs_retrieve_file(h, "stored", to.c_str()) == 0; });
}
BENCHMARK(BM_zephfs_retrieve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_zephfs_store(benchmark::State& state) {
    tbs_fstat_db_t fs{};
    int err = 0;
    tbs_get_fstat_db(src.c_str(), 1, &fs, &err);
    per_file(state, [&] { return zephfs_store_file(h, src.c_str(), "again", &fs) == 0; });
}
BENCHMARK(BM_zephfs_store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_cp(benchmark::State& state) {
    const std::string to = loc + "/cp_copy";
    per_file(state, [&] { return xfer_anchors::cp_copy(src, to); });
}
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_sendfile_loopback(benchmark::State& state) {
    const std::string to = loc + "/sendfile_copy";
    per_file(state, [&] { return xfer_anchors::sendfile_copy(src, to, FILE_BYTES, false); });
}
BENCHMARK(BM_sendfile_loopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_sendfile_loopback_forced(benchmark::State& state) {
    const std::string to = loc + "/sendfile_copy";
    per_file(state, [&] { return xfer_anchors::sendfile_copy(src, to, FILE_BYTES, true); });
}
BENCHMARK(BM_sendfile_loopback_forced)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty())
        why_not = broker_env::skip_reason();
    else if (!set_up())
        why_not = "the broker or the file-transfer server did not start";
    if (!why_not.empty()) std::fprintf(stderr, "zephfs_xfer_bench: %s\n", why_not.c_str());
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("retrieve / plain sendfile over loopback", "BM_zephfs_retrieve/iterations:3/real_time",
                "BM_sendfile_loopback/iterations:3/real_time");
        r.ratio("store / plain sendfile over loopback", "BM_zephfs_store/iterations:3/real_time",
                "BM_sendfile_loopback/iterations:3/real_time");
        r.ratio("retrieve / sendfile over loopback, forced",
                "BM_zephfs_retrieve/iterations:3/real_time",
                "BM_sendfile_loopback_forced/iterations:3/real_time");
        r.ratio("store / sendfile over loopback, forced", "BM_zephfs_store/iterations:3/real_time",
                "BM_sendfile_loopback_forced/iterations:3/real_time");
        r.ratio("retrieve / cp", "BM_zephfs_retrieve/iterations:3/real_time",
                "BM_cp/iterations:3/real_time");
        r.ratio("store / cp", "BM_zephfs_store/iterations:3/real_time",
                "BM_cp/iterations:3/real_time");
    });
    zephfs_free_handle(h);
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}
