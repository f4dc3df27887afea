// The storage-pool client against the test server of the program (started
// by the stand-in broker in a private network of the benchmark's own):
// calls per second over UDP and TCP, and a protect list of 50 containers
// beside 50 single protect calls.  Beside them, in the same run, a null
// call to a plain libtirpc svc_tcp server on the same loopback.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_qibsvr_clnt_bench.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "tirpc_plain.h"
#include "../../../tests/lib/brenx/client/broker_env.h"
#include "ks/credutl_sid.h"
#include "qib/map.h"
#include "qib/qibsvr.h"

namespace {

// Times calls through two client handles, one over UDP and one over TCP, to a server that set_up
// starts through the broker. main enters the broker's environment, runs set_up, then runs the
// benchmarks, which share the handles, the container names and the owner kept here. A benchmark
// that finds its handle null is skipped with the text in why_not; the libtirpc null call uses none
// of this state. The two protect benchmarks cover the same 50 containers, so their times compare
// one list call with 50 single calls.
broker_env::broker broker;
std::string stg, why_not;
tbs_uuid_t replica{};
qibsvr_handle* udp = nullptr;
qibsvr_handle* tcp = nullptr;
std::vector<std::string> names;
credutl_sid_credentials_t owner{};

bool set_up() {
    stg = broker_env::root_dir() + "/stg";
    const std::string ctl = broker_env::root_dir() + "/ctl";
    ::mkdir(stg.c_str(), 0755);
    ::mkdir(ctl.c_str(), 0755);
    ::mkdir((stg + "/s").c_str(), 0755);
    ::mkdir((stg + "/s/p").c_str(), 0755);
    tbs_uuid_set_time_low(&replica, 0x0badcafe);
    // The replica's UUID goes into the storage directory before the server starts, and the same
    // value is given to both handles below.
    if (map_make_replica_uuid_file(stg.c_str(), &replica) != 0) return false;
    const std::string server = broker_env::bin_dir() + "/qibsvr_test_server " + stg + " " + ctl;
    // One line for each transport, both naming the same server command.
    if (!broker.start("bench", "390514 3 udp " + server + "\n390514 3 tcp " + server + "\n", "",
                      {}, {"127.0.0.1"}))
        return false;
    if (qibsvr_get_handle("localhost", stg.c_str(), &replica, 0, &udp) != 0 ||
        qibsvr_get_handle("localhost", stg.c_str(), &replica, 1, &tcp) != 0)
        return false;
    owner.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
    owner.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
    char made[64];
    // The 50 names must match the count that the list benchmark passes; names keeps the paths
    // asked for, not the ones returned in made.
    for (int i = 0; i < 50; ++i) {
        names.push_back("s/p/c" + std::to_string(i));
        if (qibsvr_create_container(tcp, names.back().c_str(), 0, &owner, 1, 0644, sizeof made,
                                    made) != 0)
            return false;
    }
    return true;
}

void calls(benchmark::State& state, qibsvr_handle* h) {
    if (h == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    struct timeval now {};
    for (auto _ : state)
        if (qibsvr_get_time(h, &now) != 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_qibsvr_udp_get_time(benchmark::State& state) {
    calls(state, udp);
}
// Real time counts the wait for the server, which is another process, and adds the /real_time
// suffix that main looks up.
BENCHMARK(BM_qibsvr_udp_get_time)->UseRealTime();

void BM_qibsvr_tcp_get_time(benchmark::State& state) {
    calls(state, tcp);
}
BENCHMARK(BM_qibsvr_tcp_get_time)->UseRealTime();

void BM_qibsvr_protect_list_50(benchmark::State& state) {
    if (tcp == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    std::vector<const char*> list;
    // The pointers borrow from names, which stays unchanged after set-up; the array is built once,
    // outside the timing.
    for (const std::string& n : names) list.push_back(n.c_str());
    int failed = 0;
    for (auto _ : state)
        if (qibsvr_protect_container_list(tcp, 50, list.data(), &owner, 0444, nullptr, &failed) !=
            0) {
            state.SkipWithError("call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_qibsvr_protect_list_50)->UseRealTime();

void BM_qibsvr_protect_50_singles(benchmark::State& state) {
    if (tcp == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    for (auto _ : state)
        for (const std::string& n : names)
            if (qibsvr_protect_container(tcp, n.c_str(), &owner, 0444, nullptr) != 0) {
                state.SkipWithError("call failed");
                // A break here would leave just the inner loop over the names.
                return;
            }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_qibsvr_protect_50_singles)->UseRealTime();

void BM_tirpc_svc_tcp_null(benchmark::State& state) {
    tirpc_plain::null_calls(state);
}
BENCHMARK(BM_tirpc_svc_tcp_null)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty())
        why_not = broker_env::skip_reason();
    else if (!set_up())
        why_not = "the broker or the storage-pool server did not start";
    // The run goes on after a failed set-up, so the libtirpc benchmark is still run.
    if (!why_not.empty()) std::fprintf(stderr, "qibsvr_clnt_bench: %s\n", why_not.c_str());
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("UDP storage-pool call / libtirpc svc_tcp null", "BM_qibsvr_udp_get_time/real_time",
                "BM_tirpc_svc_tcp_null/real_time");
        r.ratio("TCP storage-pool call / libtirpc svc_tcp null", "BM_qibsvr_tcp_get_time/real_time",
                "BM_tirpc_svc_tcp_null/real_time");
        r.ratio("protect list of 50 / 50 single protects", "BM_qibsvr_protect_list_50/real_time",
                "BM_qibsvr_protect_50_singles/real_time");
    });
    qibsvr_free_handle(udp);
    qibsvr_free_handle(tcp);
    // The server's storage directory lies under the root directory, so the broker is stopped
    // before the tree is removed.
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}
