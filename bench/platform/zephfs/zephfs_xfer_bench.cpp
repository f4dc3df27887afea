// Retrieve and store throughput of a 1 GiB file through the file-transfer
// client and the test server (started by the stand-in broker in a private
// network of the benchmark's own), beside, in the same run, cp of the same
// file and a plain sendfile copy over a loopback TCP socket into a file,
// and that copy forced to disk as a transfer forces the file it receives.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh platform_zephfs_zephfs_xfer_bench.
#include <sys/stat.h>

#include <string>

#include "../../../tests/platform/zephfs/zephfs_test_env.h"
#include "fstat/fstat_cvt.h"
#include "qib/map.h"
#include "xfer_bench_frame.h"
#include "zephfs/zephfs.h"

namespace {

using xfer_anchors::per_file;

broker_env::broker broker;
xfer_anchors::bench_files files{std::int64_t{1} << 30, {}, {}, {}};
std::string stg;
tbs_uuid_t replica{};
zephfs_handle* h = nullptr;

bool set_up() {
    stg = broker_env::root_dir() + "/stg";
    files.loc = broker_env::root_dir() + "/loc";
    const std::string ctl = broker_env::root_dir() + "/ctl";
    ::mkdir(files.loc.c_str(), 0755);
    files.src = files.loc + "/src";
    if (!xfer_anchors::make_source(files.src, files.bytes)) return false;
    if (!zephfs_test::start(broker, "bench", stg, ctl, 0x2327b, &replica)) return false;
    if (zephfs_get_handle_flags("localhost", &replica, stg.c_str(), 0, 0, &h) != 0) return false;
    tbs_fstat_db_t fs{};
    int err = 0;
    return tbs_get_fstat_db(files.src.c_str(), 1, &fs, &err) == 0 &&
           zephfs_store_file(h, files.src.c_str(), "stored", &fs) == 0;
}

void BM_zephfs_retrieve(benchmark::State& state) {
    const std::string to = files.loc + "/back";
    per_file(state, files, [&] { return zephfs_retrieve_file(h, "stored", to.c_str()) == 0; });
}
BENCHMARK(BM_zephfs_retrieve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_zephfs_store(benchmark::State& state) {
    tbs_fstat_db_t fs{};
    int err = 0;
    tbs_get_fstat_db(files.src.c_str(), 1, &fs, &err);
    per_file(state, files,
             [&] { return zephfs_store_file(h, files.src.c_str(), "again", &fs) == 0; });
}
BENCHMARK(BM_zephfs_store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return xfer_anchors::run_main(argc, argv, "zephfs_xfer_bench", files, broker, h, true, set_up,
                                  "BM_zephfs_retrieve/iterations:3/real_time",
                                  "BM_zephfs_store/iterations:3/real_time");
}
