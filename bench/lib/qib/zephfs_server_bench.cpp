// Retrieve and store throughput of a 256 MiB file through zephfs_server (a
// process started by the stand-in broker in a private network of the
// benchmark's own, on the qib the server's tests lay out) and the
// file-transfer client, beside, in the same run, cp of the same file and a
// plain sendfile copy over a loopback TCP socket into a file forced to disk
// (a store forces the file it receives, the client the file it retrieves).
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_zephfs_server_bench.
#include <sys/stat.h>

#include <string>

#include "../../platform/zephfs/xfer_bench_frame.h"
#include "fstat/fstat_cvt.h"
#include "programs/qibrpc_server/server_env.h"
#include "zephfs/zephfs.h"

namespace {

using xfer_anchors::per_file;

broker_env::broker broker;
xfer_anchors::bench_files files{std::int64_t{256} << 20, {}, {}, {}};
std::string rel;
zephfs_handle* h = nullptr;

bool set_up() {
    const server_test::layout& l = server_test::the_layout();
    if (!l.error.empty()) {
        files.why_not = l.error;
        return false;
    }
    files.loc = broker_env::root_dir() + "/loc";
    ::mkdir(files.loc.c_str(), 0755);
    rel = "bench";
    ::mkdir((l.stg + "/" + rel).c_str(), 0755);
    files.src = files.loc + "/src";
    if (!xfer_anchors::make_source(files.src, files.bytes)) return false;
    const std::string r = server_test::uuid_text(l.replica);
    broker_env::seed("bench", "registry/qib_object",
                     "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(l.qib_oid) +
                         ";-hostname=localhost;-local_path=" + l.stg + ";\n");
    broker_env::seed("bench", "registry/qib_tag",
                     "-tag=small;-qib_replica=" + r + ";-hostname=localhost;-global_path=" + l.stg +
                         ";-region=r1;\n");
    if (!broker.start("bench", "390527 1 tcp " + l.bin + "/zephfs_server " + l.stg + "\n"))
        return false;
    if (zephfs_get_handle_flags("localhost", &l.replica, l.stg.c_str(), 0, 0, &h) != 0)
        return false;
    tbs_fstat_db_t fs{};
    int err = 0;
    return tbs_get_fstat_db(files.src.c_str(), 1, &fs, &err) == 0 &&
           zephfs_store_file(h, files.src.c_str(), (rel + "/stored").c_str(), &fs) == 0;
}

void BM_zephfs_server_retrieve(benchmark::State& state) {
    const std::string to = files.loc + "/back";
    per_file(state, files,
             [&] { return zephfs_retrieve_file(h, (rel + "/stored").c_str(), to.c_str()) == 0; });
}
BENCHMARK(BM_zephfs_server_retrieve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_zephfs_server_store(benchmark::State& state) {
    tbs_fstat_db_t fs{};
    int err = 0;
    tbs_get_fstat_db(files.src.c_str(), 1, &fs, &err);
    per_file(state, files, [&] {
        return zephfs_store_file(h, files.src.c_str(), (rel + "/again").c_str(), &fs) == 0;
    });
}
BENCHMARK(BM_zephfs_server_store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return xfer_anchors::run_main(argc, argv, "zephfs_server_bench", files, broker, h, false,
                                  set_up, "BM_zephfs_server_retrieve/iterations:3/real_time",
                                  "BM_zephfs_server_store/iterations:3/real_time");
}
