// Retrieve and store throughput of a 256 MiB file through zephfs_server (a
// process started by the stand-in broker in a private network of the
// benchmark's own, on the qib the server's tests lay out) and the
// file-transfer client, beside, in the same run, cp of the same file and a
// plain sendfile copy over a loopback TCP socket into a file forced to disk
// (a store forces the file it receives, the client the file it retrieves).
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_zephfs_server_bench.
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

#include "../ks/ratio_report.h"
#include "../../platform/zephfs/xfer_anchors.h"
#include "fstat/fstat_cvt.h"
#include "programs/qibrpc_server/server_env.h"
#include "zephfs/zephfs.h"

namespace {

constexpr std::int64_t FILE_BYTES = std::int64_t{256} << 20;

broker_env::broker broker;
std::string loc, src, rel, why_not;
zephfs_handle* h = nullptr;

bool set_up() {
    const server_test::layout& l = server_test::the_layout();
    if (!l.error.empty()) {
        why_not = l.error;
        return false;
    }
    loc = broker_env::root_dir() + "/loc";
    ::mkdir(loc.c_str(), 0755);
    rel = "bench";
    ::mkdir((l.stg + "/" + rel).c_str(), 0755);
    src = loc + "/src";
    if (!xfer_anchors::make_source(src, FILE_BYTES)) return false;
    const std::string r = server_test::uuid_text(l.replica);
    broker_env::seed("bench", "registry/qib_object",
                     "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(l.qib_oid) +
                         ";-hostname=localhost;-local_path=" + l.stg + ";\n");
    broker_env::seed("bench", "registry/qib_tag",
                     "-tag=small;-qib_replica=" + r + ";-hostname=localhost;-global_path=" + l.stg +
                         ";-region=r1;\n");
    if (!broker.start("bench", "390527 1 tcp " + l.bin + "/zephfs_server " + l.stg + "\n"))
        return false;
    if (zephfs_get_handle_flags("localhost", &l.replica, l.stg.c_str(), 0, 0, &h) != 0) return false;
    tbs_fstat_db_t fs{};
    int err = 0;
    return tbs_get_fstat_db(src.c_str(), 1, &fs, &err) == 0 &&
           zephfs_store_file(h, src.c_str(), (rel + "/stored").c_str(), &fs) == 0;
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

void BM_zephfs_server_retrieve(benchmark::State& state) {
    const std::string to = loc + "/back";
    per_file(state, [&] {
        return zephfs_retrieve_file(h, (rel + "/stored").c_str(), to.c_str()) == 0;
    });
}
BENCHMARK(BM_zephfs_server_retrieve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_zephfs_server_store(benchmark::State& state) {
    tbs_fstat_db_t fs{};
    int err = 0;
    tbs_get_fstat_db(src.c_str(), 1, &fs, &err);
    per_file(state, [&] {
        return zephfs_store_file(h, src.c_str(), (rel + "/again").c_str(), &fs) == 0;
    });
}
BENCHMARK(BM_zephfs_server_store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_cp(benchmark::State& state) {
    const std::string to = loc + "/cp_copy";
    per_file(state, [&] { return xfer_anchors::cp_copy(src, to); });
}
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
    else if (!set_up() && why_not.empty())
        why_not = "the broker or the file-transfer server did not start";
    if (!why_not.empty()) std::fprintf(stderr, "zephfs_server_bench: %s\n", why_not.c_str());
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("retrieve / sendfile over loopback, forced",
                "BM_zephfs_server_retrieve/iterations:3/real_time",
                "BM_sendfile_loopback_forced/iterations:3/real_time");
        r.ratio("store / sendfile over loopback, forced",
                "BM_zephfs_server_store/iterations:3/real_time",
                "BM_sendfile_loopback_forced/iterations:3/real_time");
        r.ratio("retrieve / cp", "BM_zephfs_server_retrieve/iterations:3/real_time",
                "BM_cp/iterations:3/real_time");
        r.ratio("store / cp", "BM_zephfs_server_store/iterations:3/real_time",
                "BM_cp/iterations:3/real_time");
    });
    zephfs_free_handle(h);
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}
