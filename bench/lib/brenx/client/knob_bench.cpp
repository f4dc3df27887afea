// Knob reads settled at the default, host and site levels, beside what a
// program would do by itself instead: read the one-line host file and
// convert it.  The site level is the registry of a stand-in broker on
// localhost.  Runs in a network of its own (the broker port is fixed and
// privileged).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_knob.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_prop.h"
#include "broker_bench.h"

namespace {

std::string config_file(const char* name) {
    return broker_env::root_dir() + "/hostdata/config/" + name;
}

// server_group_lifetime has no site level: without its host file the
// default decides.
void BM_KnobAtDefault(benchmark::State& state) {
    std::remove(config_file("server_group_lifetime").c_str());
    for (auto _ : state) {
        std::int32_t v = -1;
        if (brenx_knob_get_integer(BRENX_KNOB_SERVER_GROUP_LIFETIME, nullptr, &v) != 0 || v != 0)
            state.SkipWithError("default read failed");
    }
}

void BM_KnobAtHost(benchmark::State& state) {
    broker_env::host_config("server_group_lifetime", "300\n");
    for (auto _ : state) {
        std::int32_t v = -1;
        if (brenx_knob_get_integer(BRENX_KNOB_SERVER_GROUP_LIFETIME, nullptr, &v) != 0 || v != 300)
            state.SkipWithError("host read failed");
    }
    std::remove(config_file("server_group_lifetime").c_str());
}

// view_cache_size without a host file: its site entries decide.
void BM_KnobAtSite(benchmark::State& state) {
    std::remove(config_file("view_cache_size").c_str());
    for (auto _ : state) {
        std::int32_t v = -1;
        if (brenx_knob_get_integer(BRENX_KNOB_VIEW_CACHE_SIZE, nullptr, &v) != 0 || v != 600000)
            state.SkipWithError("site read failed");
    }
}

// The host file read and converted by hand.
void BM_HostFileByHand(benchmark::State& state) {
    broker_env::host_config("server_group_lifetime", "300\n");
    const std::string path = config_file("server_group_lifetime");
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "re");
        char line[1024];
        const bool ok = f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
                        std::strtol(line, nullptr, 10) == 300;
        if (f != nullptr) std::fclose(f);
        if (!ok) state.SkipWithError("file read failed");
    }
    std::remove(path.c_str());
}

BENCHMARK(BM_KnobAtDefault);
BENCHMARK(BM_KnobAtHost);
BENCHMARK(BM_KnobAtSite);
BENCHMARK(BM_HostFileByHand);

}  // namespace

int main(int argc, char** argv) {
    if (!broker_bench::enter(&argc, argv)) return 0;
    broker_env::broker b;
    if (!broker_env::host_config(RGY_HOSTS_CONF, "localhost\n") || !b.start("bench")) {
        std::printf("the stand-in broker did not start\n");
        return 1;
    }
    if (brenx_knoblet_set_integer(BRENX_KNOB_VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr,
                                  600000) != 0) {
        std::printf("the site value could not be set\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double dflt = rep.ns["BM_KnobAtDefault"], host = rep.ns["BM_KnobAtHost"],
                 site = rep.ns["BM_KnobAtSite"], hand = rep.ns["BM_HostFileByHand"];
    if (dflt > 0 && host > 0 && site > 0 && hand > 0)
        std::printf("\nratios of time per read: host/default %.2f, site/default %.2f, "
                    "site/host %.2f, host knob/file by hand %.2f\n",
                    host / dflt, site / dflt, site / host, host / hand);
    rgy_reset_bindings_for_test();
    brenx_reset_handles_for_test();
    b.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
