// A small server on the runtime's defaults (TCP and UDP on loopback, the
// runtime's own loop, one thread) under attack by hostile clients: slow and
// endless records, idle connections, connect bursts, a process out of
// descriptors and credentials built to make it write.  Every attack is
// bounded in count and time and goes to loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/ks_product.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "child_run.h"
#include "rpc/rpc_svc_internal.h"
#include "rpc_test_util.h"
#include "stdio_capture.h"

namespace {

constexpr rpcprog_t prog = 0x20000650;
const struct timeval deadline = {3, 0};  // a call of the good client must be answered by then

// Procedure 2 answers 64 KiB: a few of its replies fill a socket.
constexpr u_int big_reply = 64 * 1024;
bool_t xdr_big(XDR* xdrs, void*) {
    static char data[big_reply];
    return xdr_opaque(xdrs, data, big_reply);
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == 2) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_big), nullptr);
        return;
    }
    if (!rpc_test::serve_null_or_inc(rq, xprt)) ks_svcerr_noproc(xprt);
}

// Room for a thousand connections at both ends.
void raise_descriptor_limit() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
        rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int connect_to(u_short port) {
    struct sockaddr_in a = rpc_test::loopback4(port);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void put32(std::string& b, std::uint32_t v) {
    v = htonl(v);
    b.append(reinterpret_cast<const char*>(&v), 4);
}

// A null call of prog as one record, its body split at will.
std::string null_call_body() {
    std::string b;
    for (std::uint32_t w : {7u, 0u, 2u, static_cast<std::uint32_t>(prog), 1u, 0u, 0u, 0u, 0u, 0u})
        put32(b, w);
    return b;
}

// Whether the server closed the connection (EOF or reset) within the wait.
bool closed_by_server(int fd, int wait_ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    for (int waited = 0;; waited += 50) {
        if (poll(&p, 1, wait_ms > 0 ? 50 : 0) > 0) {
            char c;
            const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        if (waited >= wait_ms) return false;
    }
}

// Connections the server holds (its connection transports).
int held_connections() {
    int n = 0;
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    for (int fd = 0; fd <= ks_svc_maxfd && __ks_svc_xports != nullptr; ++fd)
        if (ks_svc_is_connection(__ks_svc_xports[fd])) ++n;
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    return n;
}

// The highest descriptor the process has open.
int highest_open_fd() {
    int high = 2;
    for (int fd = 0; fd < 65536; ++fd)
        if (fcntl(fd, F_GETFD) != -1) high = fd;
    return high;
}

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        raise_descriptor_limit();
        tcp = ks_svctcp_create(-1, 0, 0);
        udp = ks_svcudp_create(-1);
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(udp, nullptr);
        ASSERT_EQ(ks_svc_register(tcp, prog, 1, dispatch, 0), 1);
    }
    static void TearDownTestSuite() {
        ks_svc_unregister(prog, 1);
        KS_SVC_DESTROY(tcp);
        KS_SVC_DESTROY(udp);
    }
    void SetUp() override { loop.start(50); }
    void TearDown() override {
        loop.stop();
        while (__ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE)) {
        }
    }

    // Six calls of a well-behaved client over TCP, each answered within the
    // deadline; the number answered.
    static int good_calls() {
        struct sockaddr_in a = rpc_test::loopback4(tcp->xp_port);
        int fd = -1;
        CLIENT* cl =
            ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 1, &fd, 0, 0);
        if (cl == nullptr) return 0;
        int answered = 0;
        for (int i = 0; i < 6; ++i) {
            int v = i, out = -1;
            if (clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                          ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out),
                          deadline) == RPC_SUCCESS &&
                out == i + 1)
                ++answered;
        }
        CLNT_DESTROY(cl);
        return answered;
    }

    static ks_svcxprt* tcp;
    static ks_svcxprt* udp;
    static rpc_test::serve_thread loop;
};
ks_svcxprt* Hostile::tcp;
ks_svcxprt* Hostile::udp;
rpc_test::serve_thread Hostile::loop;

TEST_F(Hostile, ARecordThatNeverCompletesStallsNobody) {
    const std::string body = null_call_body();
    std::string half_header;
    put32(half_header, 0x80000000u | static_cast<std::uint32_t>(body.size()));
    half_header.resize(2);
    std::string huge;
    put32(huge, 0x7fffffffu);  // a fragment of 2 GiB, not the last
    std::string partial;
    put32(partial, 0x80000000u | 1000u);
    partial += std::string(500, 'x');
    struct {
        const char* what;
        std::string sent;
        bool closed;  // the server ends the connection at once
    } cases[] = {
        {"half a header", half_header, false},
        {"a header of 0x7fffffff", huge, true},
        {"half of a 1,000-byte record", partial, false},
    };
    for (const auto& c : cases) {
        const int fd = connect_to(tcp->xp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent.data(), c.sent.size()));
        EXPECT_EQ(good_calls(), 6) << c.what;
        if (c.closed) {
            EXPECT_TRUE(closed_by_server(fd, 3000)) << c.what;
        }
        close(fd);
    }
}

TEST_F(Hostile, SlowAndEndlessSendersStallNobody) {
    // One byte at a time, 100 ms apart, of valid records: a record takes
    // longer than a good call may wait.
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        const int fd = connect_to(tcp->xp_port);
        if (fd < 0) return;
        std::string rec;
        const std::string body = null_call_body();
        put32(rec, 0x80000000u | static_cast<std::uint32_t>(body.size()));
        rec += body;
        for (std::size_t i = 0; !stop && i < 400; ++i) {
            if (!send_all(fd, &rec[i % rec.size()], 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    });
    EXPECT_EQ(good_calls(), 6) << "beside a client sending one byte at a time";
    stop = true;
    drip.join();

    // A call whose record goes on in fragments that are never the last, 64
    // KiB each, without end: the record passes the bound and the connection
    // is closed (a server that answered the call's head would wait for the
    // record's end meanwhile).
    stop = false;
    std::atomic<bool> cut{false};
    std::thread flood([&] {
        const int fd = connect_to(tcp->xp_port);
        if (fd < 0) return;
        std::string first;
        put32(first, 65536u);
        first += null_call_body();
        first.resize(4 + 65536, 'y');
        if (!send_all(fd, first.data(), first.size())) cut = true;
        std::string frag;
        put32(frag, 65536u);
        frag += std::string(65536, 'y');
        const std::size_t bound = 2 * static_cast<std::size_t>(KS_SVC_DEFAULT_MAXREC);
        for (std::size_t sent = 0; !cut && !stop && sent < bound; sent += frag.size()) {
            if (!send_all(fd, frag.data(), frag.size())) {
                cut = true;
                break;
            }
        }
        if (!cut) cut = closed_by_server(fd, 5000);
        close(fd);
    });
    EXPECT_EQ(good_calls(), 6) << "beside a client sending an endless record";
    flood.join();
    EXPECT_TRUE(cut) << "an endless record must close its connection";
}

TEST_F(Hostile, IdleConnectionsAreClosedByTheLoopAfterTheTimeOut) {
    int was = 0, one = 1;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_GET, &was));
    EXPECT_EQ(was, KS_SVC_DEFAULT_IDLE_TIMEOUT);  // on by default
    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connect_to(tcp->xp_port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_SET, &one));
    // Every connection idle for more than a second is closed; a good
    // client's calls go on being served.
    std::vector<bool> gone(clients.size(), false);
    int closed = 0;
    for (int round = 0; round < 300 && closed < 1000; ++round) {  // 15 s at most
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (!gone[i] && closed_by_server(clients[i], 0)) {
                gone[i] = true;
                ++closed;
            }
    }
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_SET, &was));
    EXPECT_EQ(closed, 1000);
    for (int fd : clients) close(fd);
    EXPECT_EQ(good_calls(), 6);
    int bad = -1;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_SET, &bad));
}

// The event loop's hook of a server, and a look every 100 ms that ends the
// loop once the server holds no connection or the bound has passed.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}
std::chrono::steady_clock::time_point look_bound;
void look(void*) {
    if (held_connections() == 0 || std::chrono::steady_clock::now() > look_bound) {
        rt_shutdown();
        return;
    }
    const struct timeval again = {0, 100000};
    rt_sched_rel(look, nullptr, &again);
}

TEST_F(Hostile, AQuietServerOnTheEventLoopClosesIdleConnections) {
    loop.stop();  // the event loop of the main thread serves instead
    ks_system_init();
    int was = 0, one = 1;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_GET, &was));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_SET, &one));
    ASSERT_EQ(rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                               nullptr),
              1);
    // Connections that never send anything: once they are accepted nothing
    // is ready again, and still they are closed after the time-out.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_to(tcp->xp_port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    for (int i = 0; i < 100 && held_connections() < 3; ++i) rt_poll();
    EXPECT_EQ(held_connections(), 3);
    look_bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const struct timeval soon = {0, 100000};
    rt_sched_rel(look, nullptr, &soon);
    rt_run();
    EXPECT_EQ(held_connections(), 0);
    for (int fd : clients) {
        EXPECT_TRUE(closed_by_server(fd, 0));
        close(fd);
    }
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_READ, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset)), 1);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_IDLETIMEOUT_SET, &was));
    loop.start(50);
}

// The backlog the kernel keeps for the listening socket on the port.
int kernel_backlog(u_short port) {
    struct inet_diag_msg m {};
    if (!rpc_test::tcp_socket_info(port, 0, 1u << 10, &m)) return -1;  // listening
    return static_cast<int>(m.idiag_wqueue);
}

TEST_F(Hostile, ABurstOfConnectsIsAcceptedWhole) {
    // A caller's listening socket keeps the backlog it was given.
    struct sockaddr_in a;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    a = rpc_test::loopback4(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(s, 777), 0);
    ks_svcxprt* own = ks_svctcp_create(s, 0, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(kernel_backlog(ntohs(a.sin_port)), 777);
    KS_SVC_DESTROY(own);
    // One the runtime makes listen gets the system's maximum.
    int system_max = SOMAXCONN;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int v = 0;
        if (std::fscanf(f, "%d", &v) == 1 && v < system_max) system_max = v;
        std::fclose(f);
    }
    EXPECT_EQ(kernel_backlog(tcp->xp_port), system_max);
    if (system_max < 1000)
        GTEST_SKIP() << "the system allows a backlog of " << system_max << " only";

    // A thousand connects at once: with that backlog every one is accepted
    // (none waits for a SYN that a short backlog dropped to come again).
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> clients;
    struct sockaddr_in to = rpc_test::loopback4(tcp->xp_port);
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        const int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
        clients.push_back(fd);
    }
    int held = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        held = held_connections();
        if (held >= 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(held, 1000);
    for (int fd : clients) close(fd);
}

TEST_F(Hostile, BadCredentialLengthsWriteNothing) {
    // An AUTH_UNIX body whose machine name claims more bytes than it has.
    std::string cred;
    put32(cred, 0);    // stamp
    put32(cred, 200);  // machine name length, with 8 bytes following
    put32(cred, 0);
    put32(cred, 0);
    std::string call;
    for (std::uint32_t w : {9u, 0u, 2u, static_cast<std::uint32_t>(prog), 1u, 0u, 1u,
                            static_cast<std::uint32_t>(cred.size())})
        put32(call, w);
    call += cred;
    put32(call, 0);
    put32(call, 0);
    std::string rec;
    put32(rec, 0x80000000u | static_cast<std::uint32_t>(call.size()));
    rec += call;
    stdio_capture out(1);
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to(tcp->xp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, rec.data(), rec.size()));
        char reply[64];
        EXPECT_GT(recv(fd, reply, sizeof reply, 0), 0);  // refused: AUTH_ERROR
        close(fd);
    }
    EXPECT_EQ(out.finish(), "");
}

TEST_F(Hostile, OutOfDescriptorsTheLoopNeitherSpinsNorStops) {
    loop.stop();  // this test drives the loop itself, one pass at a time
    // Sockets of the clients, made while descriptors are to be had.
    std::vector<int> pending;
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        pending.push_back(fd);
    }
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    // No connection to give up: the listener stops being watched, and the
    // loop waits instead of turning.
    struct sockaddr_in to = rpc_test::loopback4(tcp->xp_port);
    ASSERT_EQ(connect(pending[0], reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 3 && ks_fd_isset(&ks_svc_fdset, tcp->xp_fd); ++i) ks_svc_poll_once(100);
    EXPECT_FALSE(ks_fd_isset(&ks_svc_fdset, tcp->xp_fd));
    EXPECT_EQ(ks_svc_paused_listeners(), 1);
    EXPECT_EQ(held_connections(), 0);

    // A freed descriptor: within a moment the listener is watched again and
    // the connection is taken.
    close(fillers.back());
    fillers.pop_back();
    for (int i = 0; i < 40 && held_connections() == 0; ++i) ks_svc_poll_once(100);
    EXPECT_EQ(held_connections(), 1);
    EXPECT_TRUE(ks_fd_isset(&ks_svc_fdset, tcp->xp_fd));

    // Short again, with a connection held: the longest-idle connection makes
    // room for the newcomer, which is then served.
    ASSERT_EQ(connect(pending[1], reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 10 && !closed_by_server(pending[0], 0); ++i) ks_svc_poll_once(100);
    EXPECT_TRUE(closed_by_server(pending[0], 0)) << "the longest-idle connection is closed";
    for (int i = 0; i < 10 && held_connections() == 0; ++i) ks_svc_poll_once(100);
    EXPECT_EQ(held_connections(), 1);
    std::string rec;
    const std::string body = null_call_body();
    put32(rec, 0x80000000u | static_cast<std::uint32_t>(body.size()));
    rec += body;
    ASSERT_TRUE(send_all(pending[1], rec.data(), rec.size()));
    char reply[64];
    ssize_t got = -1;
    for (int i = 0; i < 10 && got < 0; ++i) {
        ks_svc_poll_once(100);
        got = recv(pending[1], reply, sizeof reply, MSG_DONTWAIT);
    }
    EXPECT_GT(got, 0) << "the newcomer is answered";

    for (int fd : fillers) close(fd);
    for (int fd : pending) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    loop.start(50);
}

}  // namespace

// ---- Memory held by unfinished records ----------------------------------------------------

// A connection whose sender has authenticated: a null call with AUTH_UNIX
// credentials answered on it.  The client handle keeps the descriptor; raw
// bytes are written on it after.
struct authed_conn {
    CLIENT* cl = nullptr;
    int fd = -1;
    explicit authed_conn(u_short port) {
        struct sockaddr_in a = rpc_test::loopback4(port);
        cl = ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 1, &fd, 0, 0);
        if (cl == nullptr) return;
        cl->cl_auth = ks_authunix_create_default();
        if (clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                      deadline) != RPC_SUCCESS)
            fd = -1;
    }
    ~authed_conn() {
        if (cl == nullptr) return;
        auth_destroy(cl->cl_auth);
        CLNT_DESTROY(cl);
    }
};

// Waits until the server's count of unfinished records settles on `want`
// or the wait ends; the count seen last.
std::int64_t partial_settles_on(std::int64_t want, int wait_ms) {
    std::int64_t now = ks_svc_partial_total();
    for (int waited = 0; now != want && waited < wait_ms; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = ks_svc_partial_total();
    }
    return now;
}

// Sixteen authenticated connections each send 200 KiB of a 512 KiB record
// against a budget of 1 MiB for all: the server never holds more than the
// budget, closes the connections with the largest unfinished records as
// others would pass it, keeps serving, and holds nothing once they are gone.
TEST_F(Hostile, UnfinishedRecordsOfAllConnectionsStayWithinTheServersBudget) {
    int budget = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PARTIALBUDGET_GET, &budget));
    EXPECT_EQ(budget, KS_SVC_DEFAULT_PARTIAL_BUDGET);
    int small = 1 << 20;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PARTIALBUDGET_SET, &small));
    int zero = 0;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_PARTIALBUDGET_SET, &zero));
    stdio_capture quiet(2);
    constexpr int kConns = 16;
    constexpr std::size_t kSent = 200 * 1024;
    std::vector<std::unique_ptr<authed_conn>> conns;
    std::string head;
    put32(head, 0x80000000u | (512u * 1024u));
    const std::string data(kSent, 'p');
    std::int64_t most = 0;
    for (int i = 0; i < kConns; ++i) {
        conns.push_back(std::make_unique<authed_conn>(tcp->xp_port));
        ASSERT_GE(conns.back()->fd, 0) << i;
        ASSERT_TRUE(send_all(conns.back()->fd, head.data(), head.size()));
        // The rest may not go in once the server closed the connection.
        (void)send_all(conns.back()->fd, data.data(), data.size());
        for (int k = 0; k < 10; ++k) {
            most = std::max(most, ks_svc_partial_total());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_LE(most, small);
    int closed = 0;
    for (auto& c : conns) closed += closed_by_server(c->fd, 200) ? 1 : 0;
    // 1 MiB holds five of the 200 KiB pieces at most.
    EXPECT_GE(closed, kConns - 5);
    EXPECT_LT(closed, kConns);
    EXPECT_EQ(good_calls(), 6);
    conns.clear();
    EXPECT_EQ(partial_settles_on(0, 3000), 0);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PARTIALBUDGET_SET, &budget));
    EXPECT_NE(quiet.finish().find("the server's budget for unfinished records (1048576 bytes) is "
                                  "spent"),
              std::string::npos);
}

// Before its sender authenticates, a connection's record may be 64 KiB at
// most: a header naming one byte more closes it at once, 64 KiB does not.
// Once a call with AUTH_UNIX credentials was answered on it, the
// connection's own maximum applies.
TEST_F(Hostile, BeforeItsSenderAuthenticatesARecordStaysSmall) {
    struct {
        const char* what;
        bool authenticate;
        std::uint32_t length;
        bool closed;
    } cases[] = {
        {"anonymous, the bound", false, KS_SVC_PREAUTH_MAXREC, false},
        {"anonymous, one byte more", false, KS_SVC_PREAUTH_MAXREC + 1, true},
        {"authenticated, one byte more", true, KS_SVC_PREAUTH_MAXREC + 1, false},
        {"authenticated, the connection's maximum", true, KS_SVC_DEFAULT_MAXREC, false},
        {"authenticated, one byte more than that", true, KS_SVC_DEFAULT_MAXREC + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<authed_conn> a;
        int fd = -1;
        if (c.authenticate) {
            a = std::make_unique<authed_conn>(tcp->xp_port);
            fd = a->fd;
        } else {
            fd = connect_to(tcp->xp_port);
            // An AUTH_NONE call answered does not count.
            const std::string body = null_call_body();
            std::string rec;
            put32(rec, 0x80000000u | static_cast<std::uint32_t>(body.size()));
            rec += body;
            ASSERT_TRUE(send_all(fd, rec.data(), rec.size()));
            char reply[64];
            ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
        }
        ASSERT_GE(fd, 0);
        std::string head;
        put32(head, 0x80000000u | c.length);
        head += std::string(100, 'q');
        ASSERT_TRUE(send_all(fd, head.data(), head.size()));
        EXPECT_EQ(closed_by_server(fd, c.closed ? 3000 : 300), c.closed);
        if (!c.authenticate) close(fd);
    }
    EXPECT_EQ(partial_settles_on(0, 3000), 0);
}

// A claim the kernel contradicts does not count: a sender that is not root
// and claims another user (root here) stays bound to the small records,
// while its own uid counts.  The sender is a child that gave up root, so
// that the kernel names it; the test runs as root or is skipped.
TEST_F(Hostile, AFalseClaimLeavesTheRecordsSmall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    constexpr uid_t nobody = 65534;
    for (const uid_t claimed : {uid_t{0}, nobody}) {
        SCOPED_TRACE(claimed);
        const u_short port = tcp->xp_port;
        const std::string report = child_run::run([&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                return "could not become nobody";
            struct sockaddr_in a = rpc_test::loopback4(port);
            int fd = -1;
            CLIENT* cl = ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 1,
                                                    &fd, 0, 0);
            if (cl == nullptr) return "no connection";
            cl->cl_auth = ks_authunix_create("host", claimed, claimed, 0, nullptr);
            if (clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                          deadline) != RPC_SUCCESS)
                return "the claim's call was not answered";
            std::string head;
            put32(head, 0x80000000u | (KS_SVC_PREAUTH_MAXREC + 1));
            head += std::string(100, 'q');
            if (!send_all(fd, head.data(), head.size())) return "send failed";
            const bool closed = closed_by_server(fd, claimed == 0 ? 3000 : 300);
            if (closed != (claimed == 0))
                return closed ? "closed although the claim is true"
                              : "kept although the claim is false";
            return "";
        });
        EXPECT_EQ(report, "");
    }
    EXPECT_EQ(partial_settles_on(0, 3000), 0);
}

// Calls of procedure 2 as records, xids from `xid` on.
std::string big_calls(int count, std::uint32_t xid) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string body;
        for (std::uint32_t w : {xid + static_cast<std::uint32_t>(i), 0u, 2u,
                                static_cast<std::uint32_t>(prog), 1u, 2u, 0u, 0u, 0u, 0u})
            put32(body, w);
        put32(out, 0x80000000u | static_cast<std::uint32_t>(body.size()));
        out += body;
    }
    return out;
}

// The reply bytes a connection may hold: the bound and one reply (its
// record mark, header and result).
constexpr std::int64_t reply_room = KS_SVC_REPLY_QUEUE_BOUND + big_reply + 64;

// Clients that pipeline calls with large replies and never read them: the
// loop writes what their sockets take and keeps the rest, stops reading
// their requests once it holds more than the bound for one, answers a good
// client meanwhile at once, and closes them when their replies have waited
// past the reply time-out; nothing is held once they are gone.
TEST_F(Hostile, ClientsThatDoNotReadTheirRepliesStallNobody) {
    int stall = 0, one = 1, zero = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_REPLYSTALL_GET, &stall));
    EXPECT_EQ(stall, KS_SVC_DEFAULT_REPLY_STALL);
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_REPLYSTALL_SET, &zero));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_REPLYSTALL_SET, &one));
    stdio_capture quiet(2);
    constexpr int kDeaf = 5;
    const int before = held_connections();
    std::vector<int> deaf;
    const std::string calls = big_calls(400, 1);
    for (int i = 0; i < kDeaf; ++i) {
        const int fd = connect_to(tcp->xp_port);
        ASSERT_GE(fd, 0);
        int small = 4096;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(send_all(fd, calls.data(), calls.size()));
        deaf.push_back(fd);
    }
    // Each is held back once it has more than the bound waiting.
    std::int64_t most = 0;
    for (int waited = 0; ks_svc_held_readers() < kDeaf && waited < 3000; waited += 10) {
        most = std::max(most, ks_svc_reply_total());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ks_svc_held_readers(), kDeaf);
    // A writer that waited for these peers would hold a good call for
    // seconds each: the good client is answered beside them at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(good_calls(), 6);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    most = std::max(most, ks_svc_reply_total());
    EXPECT_GT(most, static_cast<std::int64_t>(kDeaf) * KS_SVC_REPLY_QUEUE_BOUND);
    EXPECT_LE(most, kDeaf * reply_room);
    // Past the reply time-out they are closed and their replies dropped.
    for (int waited = 0; held_connections() > before && waited < 5000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(held_connections(), before);
    EXPECT_EQ(ks_svc_held_readers(), 0);
    EXPECT_EQ(ks_svc_reply_total(), 0);
    for (int fd : deaf) close(fd);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_REPLYSTALL_SET, &stall));
    EXPECT_NE(quiet.finish().find("not read for 1 s"), std::string::npos);
}

// A client that pipelines calls with large replies and reads them slowly
// gets every reply, whole and in order, as it reads; the server holds no
// more than the bound and one reply for it, and a good client is answered
// meanwhile.
TEST_F(Hostile, ASlowReaderGetsEveryReplyInOrder) {
    constexpr int kCalls = 150;
    const int fd = connect_to(tcp->xp_port);
    ASSERT_GE(fd, 0);
    const std::string calls = big_calls(kCalls, 1000);
    ASSERT_TRUE(send_all(fd, calls.data(), calls.size()));
    std::atomic<int> replies{0}, wrong{0};
    std::thread reader([&] {
        // 8 KiB at a time with a pause between reads.
        std::string in;
        char buf[8 * 1024];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (replies < kCalls && std::chrono::steady_clock::now() < until) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            // A reply comes in fragments; the last one's mark has the top bit.
            for (;;) {
                std::size_t at = 0, len = 0;
                bool whole = false;
                while (in.size() >= at + 4) {
                    std::uint32_t mark = 0;
                    std::memcpy(&mark, in.data() + at, 4);
                    const std::size_t frag = ntohl(mark) & 0x7fffffffu;
                    if (in.size() < at + 4 + frag) break;
                    len += frag;
                    at += 4 + frag;
                    if ((ntohl(mark) & 0x80000000u) != 0) {
                        whole = true;
                        break;
                    }
                }
                if (!whole) break;
                std::uint32_t xid = 0;
                std::memcpy(&xid, in.data() + 4, 4);
                if (ntohl(xid) != 1000u + static_cast<std::uint32_t>(replies.load()) ||
                    len != 24 + big_reply)
                    ++wrong;
                ++replies;
                in.erase(0, at);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::int64_t most = 0;
    EXPECT_EQ(good_calls(), 6) << "beside a slow reader";
    for (int rounds = 0; replies < kCalls && rounds < 12000; ++rounds) {  // a minute at most
        most = std::max(most, ks_svc_reply_total());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_EQ(replies.load(), kCalls);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(most, reply_room);
    close(fd);
}
