// Null-procedure round trips over loopback TCP and UDP, this runtime's client
// and server (impl 0) against the platform library's client and server
// (impl 1), in the same run; and 1,000 idle connections held and cleaned.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ratio_report.h"

namespace {

constexpr rpcprog_t prog = 0x20000999;
constexpr rpcvers_t vers = 1;
const struct timeval tout = {5, 0};

struct sockaddr_in loopback(u_short port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// ---- This runtime's server, served by a thread while a benchmark runs --------

void ks_null_dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == NULLPROC)
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
    else
        ks_svcerr_noproc(xprt);
}

ks_svcxprt* ks_tcp = nullptr;
ks_svcxprt* ks_udp = nullptr;

void ks_server_once() {
    if (ks_tcp != nullptr) return;
    ks_tcp = ks_svctcp_create(-1, 0, 0);
    ks_udp = ks_svcudp_create(-1);
    if (ks_tcp == nullptr || ks_udp == nullptr ||
        !ks_svc_register(ks_tcp, prog, vers, ks_null_dispatch, 0)) {
        std::fprintf(stderr, "rpc_bench: cannot make this runtime's server\n");
        std::exit(1);
    }
}

class ks_server_loop {
public:
    ks_server_loop() {
        ks_server_once();
        thread_ = std::thread([this] {
            while (!stop_) ks_svc_poll_once(20);
        });
    }
    ~ks_server_loop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- The platform library's server, in a child process ---------------------------

pid_t platform_pid = -1;
u_short platform_ports[2] = {0, 0};  // tcp, udp

void platform_dispatch(struct svc_req* rq, SVCXPRT* xp) {
    if (rq->rq_proc == NULLPROC)
        svc_sendreply(xp, ks_xdrproc(xdr_void), nullptr);
    else
        svcerr_noproc(xp);
}

void start_platform_server() {
    int p[2];
    if (pipe(p) != 0) std::exit(1);
    platform_pid = fork();
    if (platform_pid == 0) {
        close(p[0]);
        SVCXPRT* t = svctcp_create(RPC_ANYSOCK, 0, 0);
        SVCXPRT* u = svcudp_create(RPC_ANYSOCK);
        if (t == nullptr || u == nullptr || !svc_register(t, prog, vers, platform_dispatch, 0) ||
            !svc_register(u, prog, vers, platform_dispatch, 0))
            _exit(2);
        const u_short ports[2] = {t->xp_port, u->xp_port};
        if (write(p[1], ports, sizeof ports) != sizeof ports) _exit(3);
        svc_run();
        _exit(0);
    }
    close(p[1]);
    if (read(p[0], platform_ports, sizeof platform_ports) != sizeof platform_ports) {
        std::fprintf(stderr, "rpc_bench: the platform server did not start\n");
        std::exit(1);
    }
    close(p[0]);
}

void stop_platform_server() {
    if (platform_pid > 0) {
        kill(platform_pid, SIGKILL);
        waitpid(platform_pid, nullptr, 0);
    }
}

// ---- Round trips ----------------------------------------------------------------------

void run_null_calls(benchmark::State& state, CLIENT* cl, void (*destroy)(CLIENT*)) {
    if (cl == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        if (clnt_call(cl, NULLPROC, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                      tout) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    destroy(cl);
}

void ks_destroy(CLIENT* cl) {
    CLNT_DESTROY(cl);
}
void platform_destroy(CLIENT* cl) {
    clnt_destroy(cl);
}

void BM_null_tcp(benchmark::State& state) {
    if (state.range(0) == 0) {
        ks_server_loop loop;
        struct sockaddr_in a = loopback(ks_tcp->xp_port);
        int fd = -1;
        run_null_calls(state,
                       ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog,
                                                  vers, &fd, 0, 0),
                       ks_destroy);
    } else {
        struct sockaddr_in a = loopback(platform_ports[0]);
        int sock = RPC_ANYSOCK;
        run_null_calls(state, clnttcp_create(&a, prog, vers, &sock, 0, 0), platform_destroy);
    }
}
BENCHMARK(BM_null_tcp)->ArgName("impl")->Arg(0)->Arg(1)->UseRealTime();

void BM_null_udp(benchmark::State& state) {
    const struct timeval wait = {1, 0};
    if (state.range(0) == 0) {
        ks_server_loop loop;
        struct sockaddr_in a = loopback(ks_udp->xp_port);
        int fd = -1;
        run_null_calls(state,
                       ks_clntudp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog,
                                                  vers, wait, &fd),
                       ks_destroy);
    } else {
        struct sockaddr_in a = loopback(platform_ports[1]);
        int sock = RPC_ANYSOCK;
        run_null_calls(state, clntudp_create(&a, prog, vers, wait, &sock), platform_destroy);
    }
}
BENCHMARK(BM_null_udp)->ArgName("impl")->Arg(0)->Arg(1)->UseRealTime();

// Null calls over TCP on a listener of this runtime whose connections
// gather records without blocking (0, the default) or read them with
// blocking reads (1, the old path, asked for with a maximum record size of 0).
void BM_null_tcp_gathering(benchmark::State& state) {
    const bool blocking = state.range(0) == 1;
    ks_server_loop loop;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(s, 64) != 0 || getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("no listener");
        return;
    }
    ks_svcxprt* listener = ks_svc_vc_create(s, 0, 0);
    int zero = 0;
    if (listener == nullptr ||
        (blocking && !KS_SVC_CONTROL(listener, KS_SVCSET_CONNMAXREC, &zero))) {
        state.SkipWithError("no transport");
        return;
    }
    int fd = -1;
    run_null_calls(
        state,
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, vers, &fd, 0, 0),
        ks_destroy);
    KS_SVC_DESTROY(listener);
}
BENCHMARK(BM_null_tcp_gathering)->ArgName("blocking")->Arg(0)->Arg(1)->UseRealTime();

// ---- The kernel's word on local callers -------------------------------------------------
//
// A connection from this host is asked of the kernel who is at its other
// end once, when it is accepted; the calls on it pay nothing for that.

void set_peer_lookup(int on) {
    (void)ks_rpc_control(KS_RPC_SVC_PEERLOOKUP_SET, &on);
}

// Connecting, accepting and the first call, with the lookup (1) or without.
// The client's end is reset rather than closed, so that thousands of
// connections leave no TIME_WAIT behind to slow the next connects.
void BM_accept_first_call(benchmark::State& state) {
    set_peer_lookup(static_cast<int>(state.range(0)));
    ks_server_loop loop;
    struct sockaddr_in a = loopback(ks_tcp->xp_port);
    const struct linger reset = {1, 0};
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ||
            connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("no connection");
            break;
        }
        CLIENT* cl = ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, vers,
                                                &fd, 0, 0);
        const bool ok =
            cl != nullptr && clnt_call(cl, NULLPROC, ks_xdrproc(xdr_void), nullptr,
                                       ks_xdrproc(xdr_void), nullptr, tout) == RPC_SUCCESS;
        if (cl != nullptr) CLNT_DESTROY(cl);
        close(fd);
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
    set_peer_lookup(1);
}
BENCHMARK(BM_accept_first_call)->ArgName("lookup")->Arg(0)->Arg(1)->UseRealTime();

// A call on an established connection, accepted with the lookup or without.
void BM_established_call(benchmark::State& state) {
    set_peer_lookup(static_cast<int>(state.range(0)));
    ks_server_loop loop;
    struct sockaddr_in a = loopback(ks_tcp->xp_port);
    int fd = -1;
    run_null_calls(
        state,
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, vers, &fd, 0, 0),
        ks_destroy);
    set_peer_lookup(1);
}
BENCHMARK(BM_established_call)->ArgName("lookup")->Arg(0)->Arg(1)->UseRealTime();

// ---- Idle connections --------------------------------------------------------------------

// A listener of this runtime with room for all connections in its backlog;
// the benchmark thread itself runs the request loop (as a server's main
// thread does), so cleaning never races a dispatch.
struct idle_server {
    ks_svcxprt* listener = nullptr;
    u_short port = 0;

    idle_server() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
            listen(s, 2048) != 0 ||
            getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        listener = ks_svc_vc_create(s, 0, 0);
    }
    ~idle_server() {
        if (listener != nullptr) KS_SVC_DESTROY(listener);
    }
};

// Connections registered in the table, other than the listeners.
int connections(const idle_server& srv) {
    int n = 0;
    for (int fd = 0; fd <= ks_svc_maxfd; ++fd) {
        ks_svcxprt* x = ks_svc_xprt_at(fd);
        if (x != nullptr && x != srv.listener && x != ks_tcp && x != ks_udp &&
            x->xp_rtaddr.buf != nullptr)
            ++n;
    }
    return n;
}

// Opens count connections and serves the listener until all are held.
bool open_idle(const idle_server& srv, int count, std::vector<int>* clients) {
    struct sockaddr_in a = loopback(srv.port);
    for (int i = 0; i < count; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            if (c >= 0) close(c);
            return false;
        }
        clients->push_back(c);
    }
    for (int tries = 0; tries < 1000; ++tries) {
        while (ks_svc_poll_once(0) > 0) {
        }
        if (connections(srv) >= count) return true;
        ks_svc_poll_once(10);
    }
    return false;
}

void close_clients(std::vector<int>* clients) {
    for (int c : *clients) close(c);
    clients->clear();
}

void drop_all(const idle_server& srv) {
    while (connections(srv) > 0 && __ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE)) {
    }
}

// Accepting and holding the connections.
void BM_idle_hold(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    idle_server srv;
    if (srv.listener == nullptr) {
        state.SkipWithError("no listener");
        return;
    }
    std::vector<int> clients;
    for (auto _ : state) {
        if (!open_idle(srv, count, &clients)) {
            state.SkipWithError("connections not held");
            break;
        }
        state.PauseTiming();
        drop_all(srv);
        close_clients(&clients);
        state.ResumeTiming();
    }
    state.counters["connections"] = count;
}

// Cleaning 1,000 held connections: by idle time (every connection has been
// idle past the 1-second time-out and one pass closes them all), or the
// longest idle one per pass (the server short of descriptors) until none is
// left.
void run_cleaning(benchmark::State& state, bool by_idle_time) {
    const int count = static_cast<int>(state.range(0));
    idle_server srv;
    std::vector<int> clients;
    for (auto _ : state) {
        state.PauseTiming();
        if (srv.listener == nullptr || !open_idle(srv, count, &clients)) {
            state.SkipWithError("connections not held");
            break;
        }
        if (by_idle_time) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        state.ResumeTiming();
        if (by_idle_time) {
            (void)__ks_svc_clean_idle(&ks_svc_fdset, 1, TRUE);
        } else {
            for (int passes = 0; passes < count && __ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE);)
                ++passes;
        }
        state.PauseTiming();
        const int left = connections(srv);
        close_clients(&clients);
        state.ResumeTiming();
        if (left != 0) {
            state.SkipWithError("connections left after cleaning");
            break;
        }
    }
    state.counters["connections"] = count;
}

void BM_idle_clean_timeout(benchmark::State& state) {
    run_cleaning(state, true);
}
void BM_idle_clean_longest(benchmark::State& state) {
    run_cleaning(state, false);
}

BENCHMARK(BM_idle_hold)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_idle_clean_timeout)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_idle_clean_longest)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Room for 1,000 connections at both ends.
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
        rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);
    start_platform_server();
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("null call over TCP: this / platform", "BM_null_tcp/impl:0/real_time",
                "BM_null_tcp/impl:1/real_time");
        r.ratio("null call over UDP: this / platform", "BM_null_udp/impl:0/real_time",
                "BM_null_udp/impl:1/real_time");
        r.ratio("null call over TCP: non-blocking default / blocking reads",
                "BM_null_tcp_gathering/blocking:0/real_time",
                "BM_null_tcp_gathering/blocking:1/real_time");
        r.ratio("null call over TCP: non-blocking default / platform",
                "BM_null_tcp_gathering/blocking:0/real_time", "BM_null_tcp/impl:1/real_time");
        r.ratio("accept and first call: peer lookup / none",
                "BM_accept_first_call/lookup:1/real_time",
                "BM_accept_first_call/lookup:0/real_time");
        r.ratio("call on an established connection: peer lookup / none",
                "BM_established_call/lookup:1/real_time", "BM_established_call/lookup:0/real_time");
    });
    stop_platform_server();
    return rc;
}
