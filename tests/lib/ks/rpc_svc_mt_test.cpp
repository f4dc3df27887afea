// The server's worker pool: options, start, hand-over of ready transports to
// workers and the wake-up pipe that brings a served descriptor back into the
// event loop's set.  No program switches the pool on; these tests do, in
// this test program only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "rpc_test_util.h"

namespace {

constexpr rpcprog_t prog = 0x20000321;
const struct timeval five_s = {5, 0};

// Waits (at most 5 seconds) for a state another thread brings about.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int task_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// With the thread mode off the start does nothing, once.  (Before the
// fixture below starts the pool in this process.)
TEST(RpcWorkerPoolStart, ModeOffStartsNothing) {
    const std::string r = child_run::run([]() -> std::string {
        int v = 0;
        if (!ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &v) || v != 0) return "mode not 0";
        if (ks_svc_setup_threads() != 1) return "first start not 1";
        if (ks_svc_pipe_read_fd() != -1) return "a pipe was made";
        if (ks_svc_setup_threads() != 0) return "second start not 0";
        v = 1;
        if (ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &v)) return "mode changed after start";
        return "";
    });
    EXPECT_EQ(r, "");
}

// The fifth worker cannot be started: the four started ones end, the start
// answers 0 and stays refused.
TEST(RpcWorkerPoolStart, FailedStartStopsTheStartedWorkers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run under a fresh user id";
    const std::string r = child_run::run([]() -> std::string {
        // A user id of its own, so the process limit counts only this child.
        if (setgid(54321) != 0 || setuid(54321) != 0) return "skip: cannot change the user id";
        const int before = task_count();
        struct rlimit rl {
            static_cast<rlim_t>(before + 4), static_cast<rlim_t>(before + 4)
        };
        if (setrlimit(RLIMIT_NPROC, &rl) != 0) return "skip: cannot limit the processes";
        int v = 1;
        if (!ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &v)) return "mode refused";
        v = 8;
        if (!ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &v)) return "thread count refused";
        if (ks_svc_setup_threads() != 0) return "start did not fail";
        // A stopped worker may still be leaving the kernel's task list for a
        // moment after it was told to end; only one that stays is a fault.
        for (int i = 0; i < 500 && task_count() != before; ++i) usleep(10000);
        if (task_count() != before) return "workers left: " + std::to_string(task_count() - before);
        if (ks_svc_pipe_read_fd() != -1) return "a pipe was made";
        if (ks_svc_setup_threads() != 0) return "second start not refused";
        return "";
    });
    if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
    EXPECT_EQ(r, "");
}

// Calls held in the dispatch routine until the gate opens.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = true;
int entered = 0;
std::thread::id served_by;

void set_gate(bool open) {
    std::lock_guard<std::mutex> g(gate_mutex);
    gate_open = open;
    if (open) gate_cv.notify_all();
}
int entered_count() {
    std::lock_guard<std::mutex> g(gate_mutex);
    return entered;
}
bool wait_entered(int n) {
    std::unique_lock<std::mutex> g(gate_mutex);
    return gate_cv.wait_for(g, std::chrono::seconds(5), [n] { return entered >= n; });
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == 1) {
        std::lock_guard<std::mutex> g(gate_mutex);
        served_by = std::this_thread::get_id();
    }
    if (rpc_test::serve_null_or_inc(rq, xprt)) return;
    switch (rq->rq_proc) {
    case 2: {
        {
            std::unique_lock<std::mutex> g(gate_mutex);
            ++entered;
            gate_cv.notify_all();
            gate_cv.wait(g, [] { return gate_open; });
        }
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    default: ks_svcerr_noproc(xprt);
    }
}

// A pool of two workers; the event loop waits without a time-out, so only
// a wake-up byte or a ready descriptor brings it round again.
class RpcWorkerPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The pool starts once per process (also under --gtest_repeat).
        static const bool started = [] {
            int v = 1;
            if (!ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &v)) return false;
            v = 2;
            return ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &v) && ks_svc_setup_threads() == 1;
        }();
        ASSERT_TRUE(started);
        tcp = ks_svctcp_create(-1, 0, 0);
        udp = ks_svcudp_create(-1);
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(udp, nullptr);
        ASSERT_EQ(ks_svc_register(tcp, prog, 1, dispatch, 0), 1);
        loop.start(-1);
        loop_id = loop.id();
    }
    static void TearDownTestSuite() {
        loop.stop();
        ks_svc_unregister(prog, 1);
        KS_SVC_DESTROY(tcp);
        KS_SVC_DESTROY(udp);
    }
    void SetUp() override {
        std::lock_guard<std::mutex> g(gate_mutex);
        gate_open = true;
        entered = 0;
        served_by = std::thread::id();
    }
    void TearDown() override { set_gate(true); }

    static CLIENT* tcp_client(int* fd) {
        struct sockaddr_in a = rpc_test::loopback4(tcp->xp_port);
        *fd = -1;
        return ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 1, fd, 0,
                                          0);
    }
    // The server's connection transport of a client socket, by the peer port.
    static int server_fd_of(int client_fd) {
        struct sockaddr_in me {};
        socklen_t len = sizeof me;
        getsockname(client_fd, reinterpret_cast<struct sockaddr*>(&me), &len);
        for (int fd = 0; fd <= ks_svc_maxfd; ++fd) {
            ks_svcxprt* x = ks_svc_xprt_at(fd);
            if (x == nullptr || x == tcp || x == udp || x->xp_rtaddr.buf == nullptr) continue;
            struct sockaddr_in peer {};
            std::memcpy(&peer, x->xp_rtaddr.buf,
                        std::min<std::size_t>(sizeof peer, x->xp_rtaddr.len));
            if (peer.sin_family == AF_INET && peer.sin_port == me.sin_port) return fd;
        }
        return -1;
    }
    static int inc(CLIENT* cl, int v) {
        int out = 0;
        EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                            ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out), five_s),
                  RPC_SUCCESS);
        return out;
    }
    static enum clnt_stat held_call(CLIENT* cl) {
        return clnt_call(cl, 2, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                         five_s);
    }

    static ks_svcxprt* tcp;
    static ks_svcxprt* udp;
    static rpc_test::serve_thread loop;
    static std::thread::id loop_id;
};
ks_svcxprt* RpcWorkerPool::tcp;
ks_svcxprt* RpcWorkerPool::udp;
rpc_test::serve_thread RpcWorkerPool::loop;
std::thread::id RpcWorkerPool::loop_id;

TEST_F(RpcWorkerPool, OptionsAfterTheStart) {
    EXPECT_EQ(ks_svc_setup_threads(), 0);
    int v = 0;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &v));
    v = 4;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &v));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_THRMAX_GET, &v));
    EXPECT_EQ(v, 2);
    // The record size still changes (for listeners made later).
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_CONNMAXREC_GET, &v));
    const int old = v;
    v = 9000;
    EXPECT_TRUE(ks_rpc_control(KS_RPC_SVC_CONNMAXREC_SET, &v));
    v = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_CONNMAXREC_GET, &v));
    EXPECT_EQ(v, 9000);
    if (old >= 1) ks_rpc_control(KS_RPC_SVC_CONNMAXREC_SET, const_cast<int*>(&old));
    // The wake-up pipe is watched by the event loop.
    const int pfd = ks_svc_pipe_read_fd();
    ASSERT_GE(pfd, 0);
    EXPECT_TRUE(ks_fd_isset(&ks_svc_fdset, pfd));
}

TEST_F(RpcWorkerPool, WorkersServeTcpAndUdp) {
    int fd = -1;
    CLIENT* cl = tcp_client(&fd);
    ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("tcp");
    // Several calls on one connection: each needs the descriptor back in the
    // set and the loop woken to wait on it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(inc(cl, i), i + 1);
    {
        std::lock_guard<std::mutex> g(gate_mutex);
        EXPECT_NE(served_by, std::thread::id());
        EXPECT_NE(served_by, loop_id);
        EXPECT_NE(served_by, std::this_thread::get_id());
        served_by = std::thread::id();
    }
    CLNT_DESTROY(cl);

    // A datagram goes to a worker as a clone; the transport stays watched.
    struct sockaddr_in u = rpc_test::loopback4(udp->xp_port);
    fd = -1;
    cl = ks_clntudp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&u), prog, 1, {1, 0}, &fd);
    ASSERT_NE(cl, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inc(cl, 10 * i), 10 * i + 1);
    EXPECT_TRUE(ks_fd_isset(&ks_svc_fdset, udp->xp_fd));
    {
        std::lock_guard<std::mutex> g(gate_mutex);
        EXPECT_NE(served_by, std::thread::id());
        EXPECT_NE(served_by, loop_id);
    }
    CLNT_DESTROY(cl);
}

TEST_F(RpcWorkerPool, ServedConnectionLeavesTheSetUntilDone) {
    int cfd = -1;
    CLIENT* cl = tcp_client(&cfd);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(inc(cl, 1), 2);  // the connection exists on the server now
    const int sfd = server_fd_of(cfd);
    ASSERT_GE(sfd, 0);
    // The worker puts it back just after sending the reply.
    EXPECT_TRUE(eventually([&] { return ks_fd_isset(&ks_svc_fdset, sfd); }));

    set_gate(false);
    enum clnt_stat st = RPC_FAILED;
    std::thread caller([&] { st = held_call(cl); });
    ASSERT_TRUE(wait_entered(1));
    EXPECT_FALSE(ks_fd_isset(&ks_svc_fdset, sfd));
    EXPECT_NE(ks_svc_xprt_at(sfd), nullptr);
    set_gate(true);
    caller.join();
    EXPECT_EQ(st, RPC_SUCCESS);
    // Back in the set, and the loop waits on it again.
    EXPECT_EQ(inc(cl, 7), 8);
    EXPECT_TRUE(eventually([&] { return ks_fd_isset(&ks_svc_fdset, sfd); }));
    CLNT_DESTROY(cl);
}

TEST_F(RpcWorkerPool, MainThreadWaitsForAnIdleWorker) {
    constexpr int n = 3;  // one more than there are workers
    CLIENT* cls[n];
    int fds[n];
    for (int i = 0; i < n; ++i) {
        cls[i] = tcp_client(&fds[i]);
        ASSERT_NE(cls[i], nullptr);
        EXPECT_EQ(inc(cls[i], i), i + 1);
    }
    set_gate(false);
    enum clnt_stat st[n] = {RPC_FAILED, RPC_FAILED, RPC_FAILED};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { st[i] = held_call(cls[i]); });
    ASSERT_TRUE(wait_entered(2));
    callers.emplace_back([&] { st[2] = held_call(cls[2]); });
    // Both workers are held: the third call is not served meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(entered_count(), 2);
    set_gate(true);
    for (std::thread& t : callers) t.join();
    for (enum clnt_stat s : st) EXPECT_EQ(s, RPC_SUCCESS);
    EXPECT_EQ(entered_count(), 3);
    for (CLIENT* c : cls) CLNT_DESTROY(c);
}

// A client that resets its connection while a worker serves it: the worker
// destroys the transport and does not put the descriptor back.
TEST_F(RpcWorkerPool, ConnectionDyingWhileServed) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = rpc_test::loopback4(tcp->xp_port);
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    // One record: a call of procedure 2 with AUTH_NONE.
    const std::uint32_t words[] = {0x80000028, 77, 0, 2, prog, 1, 2, 0, 0, 0, 0};
    std::uint32_t wire[11];
    for (int i = 0; i < 11; ++i) wire[i] = htonl(words[i]);
    set_gate(false);
    ASSERT_EQ(write(s, wire, sizeof wire), static_cast<ssize_t>(sizeof wire));
    ASSERT_TRUE(wait_entered(1));
    const int sfd = server_fd_of(s);
    ASSERT_GE(sfd, 0);
    struct linger lg {
        1, 0
    };
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);  // a reset
    set_gate(true);
    EXPECT_TRUE(eventually([&] { return ks_svc_xprt_at(sfd) == nullptr; }));
    EXPECT_FALSE(ks_fd_isset(&ks_svc_fdset, sfd));
    // The server still serves.
    int fd = -1;
    CLIENT* cl = tcp_client(&fd);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(inc(cl, 1), 2);
    CLNT_DESTROY(cl);
}

}  // namespace
