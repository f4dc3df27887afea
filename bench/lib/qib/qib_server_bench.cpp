// qib_server as a process on loopback (started by the stand-in broker in a
// private network of the benchmark's own, on the qib the server's tests lay
// out): null calls (procedure 0, which no cache sees) and get-time calls
// (through the header check, the callers and the duplicate-request cache,
// a new sequence number each) per second over UDP and TCP; beside them, in
// the same run, the null call of a plain libtirpc svc_run server.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_qib_server_bench.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <string>

#include "../ks/ratio_report.h"
#include "broker_bench_main.h"
#include "tirpc_plain.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "programs/qibrpc_server/server_env.h"
#include "qib/qibsvr.h"

namespace {

// set_up fills the broker and the two addresses, and the benchmarks only read them. A non-empty
// why_not makes the benchmarks of qib_server skip with that text instead of calling an address
// that was not filled.
broker_env::broker broker;
std::string why_not;
brenx_sockaddr_t udp_addr{}, tcp_addr{};

using tirpc_plain::xvoid;

bool set_up() {
    const server_test::layout& l = server_test::the_layout();
    if (!l.error.empty()) {
        why_not = l.error;
        return false;
    }
    const std::string s = l.bin + "/qib_server " + l.stg;
    // One line per transport: the same program, version and command, differing only in udp or tcp,
    // so that both kinds of client find a server.
    if (!broker.start("bench", "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n")) return false;
    for (int tcp : {0, 1}) {
        qibsvr_handle* h = nullptr;
        // The handle is made only to learn where the server listens, so its address is copied out
        // before the handle is freed. Pass 0 fills udp_addr and pass 1 fills tcp_addr.
        if (qibsvr_get_handle("localhost", l.stg.c_str(), &l.replica, tcp, &h) != 0) return false;
        qibsvr_get_addr(h, tcp ? &tcp_addr : &udp_addr);
        qibsvr_free_handle(h);
    }
    return true;
}

// Returns null when no client can be made. Otherwise the caller owns the client and its Unix
// credentials and must give both back through finish.
CLIENT* client(bool tcp) {
    int fd = -1;
    CLIENT* c =
        tcp ? ks_clnttcp_create_sockaddr(&tcp_addr.sa, QIBSVR_PROGRAM, QIBSVR_VERSION, &fd, 0, 0)
            : ks_clntudp_create_sockaddr(&udp_addr.sa, QIBSVR_PROGRAM, QIBSVR_VERSION,
                                         timeval{1, 0}, &fd);
    if (c != nullptr) c->cl_auth = authunix_create_default();
    return c;
}

// clnt_destroy does not free the credentials, so they go first, while the client is still there to
// reach them through.
void finish(CLIENT* c) {
    auth_destroy(c->cl_auth);
    c->cl_auth = nullptr;
    clnt_destroy(c);
}

void null_calls(benchmark::State& state, bool tcp) {
    // The client is made before the timed loop, so connection setup stays out of the figures. With
    // why_not set, no connection is tried.
    CLIENT* c = why_not.empty() ? client(tcp) : nullptr;
    if (c == nullptr) {
        state.SkipWithError(why_not.empty() ? "no client" : why_not.c_str());
        return;
    }
    const struct timeval tv { 10, 0 };
    for (auto _ : state)
        if (clnt_call(c, NULLPROC, xvoid(), nullptr, xvoid(), nullptr, tv) != RPC_SUCCESS) {
            // SkipWithError does not leave a range-based loop by itself. The break does, and
            // finish still runs after it.
            state.SkipWithError("call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    finish(c);
}

void cached_calls(benchmark::State& state, bool tcp) {
    CLIENT* c = why_not.empty() ? client(tcp) : nullptr;
    if (c == nullptr) {
        state.SkipWithError(why_not.empty() ? "no client" : why_not.c_str());
        return;
    }
    qibsvr_null_req_t req{};
    req.hdr.stamp = 77;
    req.hdr.uuid = server_test::the_layout().replica;
    const struct timeval tv { 10, 0 };
    for (auto _ : state) {
        // The header starts zeroed, so the first call carries 1, the next 2, and so on. Within one
        // run no number repeats, so the duplicate-request cache is not handed the same number
        // twice.
        ++req.hdr.seq;
        qibsvr_get_time_reply_t r{};
        // A reply counts only if the RPC succeeded and the server's own status in the header is 0;
        // a refused request also arrives as a successful RPC.
        if (clnt_call(c, QIBSVR_PROC_GET_TIME, ks_xdrproc(xdr_qibsvr_null_req_t),
                      reinterpret_cast<char*>(&req), ks_xdrproc(xdr_qibsvr_get_time_reply_t),
                      reinterpret_cast<char*>(&r), tv) != RPC_SUCCESS ||
            r.hdr.status != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    finish(c);
}

void BM_qib_server_udp_null(benchmark::State& s) {
    null_calls(s, false);
}
void BM_qib_server_tcp_null(benchmark::State& s) {
    null_calls(s, true);
}
void BM_qib_server_udp_cached(benchmark::State& s) {
    cached_calls(s, false);
}
void BM_qib_server_tcp_cached(benchmark::State& s) {
    cached_calls(s, true);
}
// The work is done in another process, so this process's CPU time would miss most of it.
// UseRealTime measures elapsed time and adds "/real_time" to the reported name.
BENCHMARK(BM_qib_server_udp_null)->UseRealTime();
BENCHMARK(BM_qib_server_tcp_null)->UseRealTime();
BENCHMARK(BM_qib_server_udp_cached)->UseRealTime();
BENCHMARK(BM_qib_server_tcp_cached)->UseRealTime();

void BM_tirpc_svc_run_tcp_null(benchmark::State& state) {
    tirpc_plain::null_calls(state);
}
BENCHMARK(BM_tirpc_svc_run_tcp_null)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "qib_server_bench", "qib_server", broker, why_not, set_up,
        [](const ratio_reporter& r) {
            // The ratios look results up by reported name, so the suffix that UseRealTime adds has
            // to be part of it.
            const std::string t = "/real_time";
            // The libtirpc server is measured over TCP only, so that one figure is the base for
            // the UDP ratio as well as the TCP one.
            r.ratio("UDP null / libtirpc svc_run null", "BM_qib_server_udp_null" + t,
                    "BM_tirpc_svc_run_tcp_null" + t);
            r.ratio("TCP null / libtirpc svc_run null", "BM_qib_server_tcp_null" + t,
                    "BM_tirpc_svc_run_tcp_null" + t);
            r.ratio("UDP through the cache / UDP null", "BM_qib_server_udp_cached" + t,
                    "BM_qib_server_udp_null" + t);
            r.ratio("TCP through the cache / TCP null", "BM_qib_server_tcp_cached" + t,
                    "BM_qib_server_tcp_null" + t);
        },
        [] {});
}
