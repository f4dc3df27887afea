// Clients and servers of this runtime end to end over loopback, and against
// the platform library's client and server as peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstring>
#include <string>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "rpc_test_util.h"

namespace {

// The suite serves versions 2 and 4 of this program and leaves 3 out, prog + 1 has no server, and
// the peers written by hand below accept connections for it without looking at the number.
constexpr rpcprog_t prog = 0x20000123;

// The helper returns true once it has sent a reply of its own, so the switch must not run after
// it: each request gets one reply.
void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rpc_test::serve_null_or_inc(rq, xprt)) return;
    switch (rq->rq_proc) {
    case 2: {  // a split reply: 1, then 2 and 3, then 4
        int a = 1, b = 2, c = 3, d = 4;
        // The pieces must go out in the order start, stream, finish. XDR puts no marks between
        // items, so the client reads the three pieces as four consecutive integers, 1 2 3 4, with
        // xdr_four.
        ks_svc_sendreply_start(xprt, ks_xdrproc(xdr_int), &a);
        XDR* x = ks_svc_sendreply_get_xdrs(xprt);
        xdr_int(x, &b);
        xdr_int(x, &c);
        ks_svc_sendreply_finish(xprt, ks_xdrproc(xdr_int), &d);
        return;
    }
    case 3: {  // the uid of an AUTH_UNIX caller
        // A caller with any other flavour gets -1, so a reply goes out either way.
        int uid = -1;
        // The type behind rq_clntcred depends on the flavour, so the cast is valid only after this
        // check.
        if (rq->rq_cred.oa_flavor == AUTH_UNIX)
            uid = static_cast<int>(static_cast<struct authunix_parms*>(rq->rq_clntcred)->aup_uid);
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &uid);
        return;
    }
    default: ks_svcerr_noproc(xprt);
    }
}

struct four {
    int v[4];
};
// One routine encodes and decodes, as the direction is held in the XDR stream. The array has a
// fixed size and no length in front, which lets it match the split reply of procedure 2. The first
// integer that fails ends it.
bool_t xdr_four(XDR* x, four* f) {
    for (int& i : f->v)
        if (!xdr_int(x, &i)) return FALSE;
    return TRUE;
}

// The runtime's server on loopback, served by a thread of the test.
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tcp = ks_svctcp_create(-1, 0, 0);
        udp = ks_svcudp_create(-1);
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(udp, nullptr);
        // Protocol 0 keeps the registration local, without rpcbind; the tests take the port from
        // the transport instead. No call names the UDP transport, yet UDP clients are served too,
        // since requests are matched by program and version.
        ASSERT_EQ(ks_svc_register(tcp, prog, 2, dispatch, 0), 1);
        ASSERT_EQ(ks_svc_register(tcp, prog, 4, dispatch, 0), 1);
        // Started last, so that the thread finds both transports and both versions in place.
        loop.start(20);
    }
    static void TearDownTestSuite() {
        // The thread must be gone before the transports are destroyed, or it could still be
        // serving one of them.
        loop.stop();
        ks_svc_unregister(prog, 2);
        ks_svc_unregister(prog, 4);
        KS_SVC_DESTROY(tcp);
        KS_SVC_DESTROY(udp);
    }
    static struct sockaddr_in addr4(u_short port) { return rpc_test::loopback4(port); }
    static ks_svcxprt* tcp;
    static ks_svcxprt* udp;
    // Shared by all tests of the fixture, which expect to find it running. A test that stops it
    // has to start it again before it returns.
    static rpc_test::serve_thread loop;
};
ks_svcxprt* Server::tcp;
ks_svcxprt* Server::udp;
rpc_test::serve_thread Server::loop;

// An upper limit for calls that are expected to be answered; the tests of time-outs bring their
// own shorter values.
const struct timeval five_s = {5, 0};

// Uses EXPECT because the ASSERT macros need a function returning void. After a failed call the
// result stays 0 and the caller's comparison is reported as well.
int call_inc(CLIENT* cl, int v) {
    int out = 0;
    EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                        ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out), five_s),
              RPC_SUCCESS);
    return out;
}

TEST_F(Server, TcpAndUdpClientsByAddress) {
    ASSERT_NE(tcp->xp_port, 0);
    struct sockaddr_in a = addr4(tcp->xp_port);
    // With -1 the creator opens a socket of its own and stores the descriptor here, which the
    // check below relies on.
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("tcp");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(call_inc(cl, 41), 42);
    four f{};
    ASSERT_EQ(clnt_call(cl, 2, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_four),
                        reinterpret_cast<char*>(&f), five_s),
              RPC_SUCCESS);
    // Decimal weights fold the four values into one number that also shows their order: 1 + 20 +
    // 300 + 4000 = 4321, while a swap of the first two would give 4312.
    EXPECT_EQ(f.v[0] + 10 * f.v[1] + 100 * f.v[2] + 1000 * f.v[3], 4321);
    EXPECT_EQ(
        clnt_call(cl, 9, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, five_s),
        RPC_PROCUNAVAIL);
    // The identifier set by request 11 is the one the next call carries.
    uint32_t xid = 500, got = 0;
    ASSERT_TRUE(CLNT_CONTROL(cl, KS_CLSET_XID, &xid));
    EXPECT_EQ(call_inc(cl, 1), 2);
    // The value read back is the identifier the last call used, still 500 and not the one that
    // would follow it.
    ASSERT_TRUE(CLNT_CONTROL(cl, KS_CLGET_XID, &got));
    EXPECT_EQ(got, 500u);
    // AUTH_UNIX credentials reach the dispatch routine.
    gid_t g = 7;
    // 4242 differs from both the client's initial 0 and the server's fallback of -1, so it can
    // only have come out of the credentials.
    cl->cl_auth = ks_authunix_create("h13", 4242, 7, 1, &g);
    int uid = 0;
    EXPECT_EQ(clnt_call(cl, 3, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_int),
                        reinterpret_cast<char*>(&uid), five_s),
              RPC_SUCCESS);
    EXPECT_EQ(uid, 4242);
    // The credentials are reached through the handle, so they are released before it.
    AUTH_DESTROY(cl->cl_auth);
    CLNT_DESTROY(cl);

    struct sockaddr_in u = addr4(udp->xp_port);
    fd = -1;
    // The pair {1, 0} is the wait before a request is sent again, while the time-out given to each
    // call bounds the whole exchange. The descriptor was set back to -1 so that a new socket is
    // opened.
    cl = ks_clntudp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&u), prog, 2, {1, 0}, &fd);
    ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("udp");
    EXPECT_EQ(call_inc(cl, 9), 10);
    xid = 500;
    ASSERT_TRUE(CLNT_CONTROL(cl, KS_CLSET_XID, &xid));
    EXPECT_EQ(call_inc(cl, 1), 2);
    ASSERT_TRUE(CLNT_CONTROL(cl, KS_CLGET_XID, &got));
    EXPECT_EQ(got, 500u);
    CLNT_DESTROY(cl);
}

TEST_F(Server, ProgramAndVersionMismatch) {
    struct sockaddr_in a = addr4(tcp->xp_port);
    int fd = -1;
    // Creation succeeds although version 7 is not served: connecting carries no program or
    // version, so the mismatch shows only in the reply to a call.
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 7, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(
        clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, five_s),
        RPC_PROGVERSMISMATCH);
    struct rpc_err e {};
    // The details live in the handle and must be read before it is destroyed. The range names just
    // the lowest and highest version, so 3 lies within 2 to 4 although nobody registered it.
    clnt_geterr(cl, &e);
    EXPECT_EQ(e.re_vers.low, 2u);
    EXPECT_EQ(e.re_vers.high, 4u);
    CLNT_DESTROY(cl);
    fd = -1;
    // Here no version of the program is registered at all, which is reported as an unavailable
    // program, with no version range to give.
    cl = ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog + 1, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(
        clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, five_s),
        RPC_PROGUNAVAIL);
    CLNT_DESTROY(cl);
}

TEST_F(Server, CreatorErrors) {
    struct sockaddr_in6 a6 {};
    a6.sin6_family = AF_INET6;
    // The address is complete except for the port, which stays 0; that is what the creator refuses
    // with EINVAL.
    a6.sin6_addr = in6addr_loopback;
    int fd = -1;
    EXPECT_EQ(
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a6), prog, 2, &fd, 0, 0),
        nullptr);
    // A creator that returns null leaves its reason in a separate record. It is read right after
    // the failure, before another creator can overwrite it.
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_error.re_errno, EINVAL);
    struct sockaddr other {};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(&other, prog, 2, &fd, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_UNKNOWNADDR);
}

TEST_F(Server, Ipv6Clients) {
    // An IPv6 listener of the runtime beside the IPv4 ones.
    struct sockaddr_in6 a6;
    const int s = rpc_test::bound_loopback(SOCK_STREAM, &a6);
    ASSERT_GE(s, 0);
    // Nothing is registered for this transport: the suite's registration of version 4 serves it,
    // as the table is not tied to the listener a request came in on.
    ks_svcxprt* x6 = ks_svc_vc_create(s, 0, 0);
    ASSERT_NE(x6, nullptr);
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a6), prog, 4, &fd, 0, 0);
    ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror("tcp6");
    EXPECT_EQ(call_inc(cl, 1), 2);
    CLNT_DESTROY(cl);
    KS_SVC_DESTROY(x6);
}

TEST_F(Server, PlatformClientCallsThisServer) {
    struct sockaddr_in a = addr4(tcp->xp_port);
    int sock = RPC_ANYSOCK;
    CLIENT* cl = clnttcp_create(&a, prog, 2, &sock, 0, 0);
    ASSERT_NE(cl, nullptr);
    int v = 5, out = 0;
    EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                        ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out), five_s),
              RPC_SUCCESS);
    EXPECT_EQ(out, 6);
    four f{};
    EXPECT_EQ(clnt_call(cl, 2, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_four),
                        reinterpret_cast<char*>(&f), five_s),
              RPC_SUCCESS);
    // The last value is sent by the finishing step of the split reply, so a 4 here shows that the
    // platform's client read all pieces.
    EXPECT_EQ(f.v[3], 4);
    clnt_destroy(cl);
    struct sockaddr_in u = addr4(udp->xp_port);
    sock = RPC_ANYSOCK;
    cl = clntudp_create(&u, prog, 2, {1, 0}, &sock);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                        ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out), five_s),
              RPC_SUCCESS);
    EXPECT_EQ(out, 6);
    clnt_destroy(cl);
}

TEST_F(Server, IdleConnectionsAreCleaned) {
    struct sockaddr_in a = addr4(tcp->xp_port);
    int fds[3] = {-1, -1, -1};
    CLIENT* cls[3];
    for (int i = 0; i < 3; ++i) {
        cls[i] = ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2,
                                            &fds[i], 0, 0);
        ASSERT_NE(cls[i], nullptr);
        // The kernel completes a connect before the server accepts it. Only an answered call
        // proves that the server holds the connection, which the counting below needs.
        EXPECT_EQ(call_inc(cls[i], i), i + 1);
    }
    // Cleaning is the loop thread's own business: it must not destroy a
    // connection the loop is serving.  The test thread stands in for it.
    loop.stop();
    // Time-out 0 closes exactly one connection per pass.
    int before = 0;
    // The bound is inclusive because ks_svc_maxfd is itself a descriptor in use. The set holds
    // listeners as well as connections, so the test compares the difference between two counts and
    // not a total.
    for (int fd = 0; fd <= ks_svc_maxfd; ++fd)
        if (ks_fd_isset(&ks_svc_fdset, fd)) ++before;
    EXPECT_TRUE(__ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE));
    int after = 0;
    for (int fd = 0; fd <= ks_svc_maxfd; ++fd)
        if (ks_fd_isset(&ks_svc_fdset, fd)) ++after;
    EXPECT_EQ(after, before - 1);
    // Connections gather their records without blocking by default, so a
    // pass without the flag for blocking ones closes one too.
    EXPECT_TRUE(__ks_svc_clean_idle(&ks_svc_fdset, 0, FALSE));
    // With one connection closed per pass, the pass with TRUE took the first of the three, the one
    // above the second, and this one the third.
    EXPECT_TRUE(__ks_svc_clean_idle(&ks_svc_fdset, 0, FALSE));
    EXPECT_FALSE(__ks_svc_clean_idle(&ks_svc_fdset, 0, FALSE));  // none left
    for (CLIENT* c : cls) CLNT_DESTROY(c);
    // A listener asked for blocking connections: those are left alone
    // without the flag.
    struct sockaddr_in b;
    const int s = rpc_test::bound_loopback(SOCK_STREAM, &b);
    ASSERT_GE(s, 0);
    ks_svcxprt* blocking = ks_svc_vc_create(s, 0, 0);
    ASSERT_NE(blocking, nullptr);
    int zero = 0;
    // Set on the listener before any client connects, since the connection accepted later takes
    // its mode from it. A maximum of 0 is what selects blocking connections.
    ASSERT_TRUE(KS_SVC_CONTROL(blocking, KS_SVCSET_CONNMAXREC, &zero));
    // The loop has to run for the connection to be accepted and its call answered, then stops
    // again before the cleaning passes.
    loop.start(20);
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&b), prog, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(call_inc(cl, 5), 6);
    loop.stop();
    // Both passes see the same idle connection and differ only in the flag, so the flag alone
    // decides whether it is closed.
    EXPECT_FALSE(__ks_svc_clean_idle(&ks_svc_fdset, 0, FALSE));
    EXPECT_TRUE(__ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE));
    CLNT_DESTROY(cl);
    KS_SVC_DESTROY(blocking);
    // Gives the next test of the fixture the running loop it expects.
    loop.start(20);
}

// A silent UDP peer: counts the datagrams it is sent.
TEST(RpcDatagram, RetransmissionWithinTotalTime) {
    struct sockaddr_in a;
    // Nobody reads this socket during the call; the datagrams queue up in the kernel and are
    // counted afterwards.
    const int s = rpc_test::bound_loopback(SOCK_DGRAM, &a);
    ASSERT_GE(s, 0);
    int fd = -1;
    CLIENT* cl = ks_clntudp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2,
                                            {0, 100000}, &fd);
    ASSERT_NE(cl, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const struct timeval total = {0, 250000};
    EXPECT_EQ(clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, total),
              RPC_TIMEDOUT);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Slightly under the 250 ms asked for, as the conversion to milliseconds drops fractions.
    EXPECT_GE(ms, 240);
    EXPECT_LT(ms, 600);  // never past the total time (plus scheduling slack)
    int sent = 0;
    char buf[512];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) ++sent;
    // The count also shows that the wait grows. At a steady 100 ms a third datagram would leave at
    // 200 ms; with the wait doubled after the first it would be due at 300 ms, past the total of
    // 250 ms.
    EXPECT_EQ(sent, 2);  // at 0 and after the first 100 ms
    CLNT_DESTROY(cl);
    close(s);
}

// A TCP peer that answers a byte at a time, each well within the wait time:
// the wait time bounds the whole reply, so the call ends when it runs out
// instead of lasting as long as the peer keeps sending.
TEST(RpcConnection, ASlowReplyEndsAtTheWaitTime) {
    struct sockaddr_in a;
    const int s = rpc_test::bound_loopback(SOCK_STREAM, &a);
    ASSERT_GE(s, 0);
    ASSERT_EQ(listen(s, 1), 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        const int c = accept(s, nullptr, nullptr);
        if (c < 0) return;
        // Room for the record mark and the transaction identifier, the only parts of the call the
        // peer needs. The read is repeated because a stream may deliver fewer bytes than asked
        // for.
        unsigned char call[4 + 4];
        std::size_t got = 0;
        while (got < sizeof call) {
            const ssize_t n = read(c, call + got, sizeof call - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Last fragment of 24 bytes: xid, REPLY, MSG_ACCEPTED, null
        // verifier (flavour 0, length 0), SUCCESS.
        unsigned char reply[28] = {0x80, 0, 0, 24};
        // The identifier is copied in wire order, without conversion. A reply with another one
        // would not belong to this call.
        std::memcpy(reply + 4, call + 4, 4);
        // Bytes 8 to 11 hold the message type, most significant byte first, so 1 in the last of
        // them means REPLY. The words after it are all zero already.
        reply[11] = 1;
        // At 40 ms a byte, about 8 of the 28 bytes have gone out when the client's 300 ms are
        // over.
        for (std::size_t i = 0; i < sizeof reply && !stop; ++i) {
            if (write(c, reply + i, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        close(c);
    });
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const struct timeval total = {0, 300000};
    EXPECT_EQ(clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, total),
              RPC_TIMEDOUT);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 290);
    // The full reply would need 1120 ms, so a call that started its wait anew with each byte would
    // miss this limit.
    EXPECT_LT(ms, 800);  // the whole reply takes 28 x 40 ms
    // Lets the peer leave its loop early. The thread uses the test's local variables by reference,
    // so it must be joined before they go out of scope.
    stop = true;
    CLNT_DESTROY(cl);
    peer.join();
    close(s);
}

// The platform library's server in a child process, called by this runtime.
void run_platform_server(int port_pipe) {
    SVCXPRT* x = svctcp_create(RPC_ANYSOCK, 0, 0);
    // _exit ends the forked child without running the exit handlers or flushing the stdio buffers
    // it inherited from the test process. Each failure has its own status.
    if (x == nullptr) _exit(2);
    auto disp = [](struct svc_req* rq, SVCXPRT* xp) {
        if (rq->rq_proc == 1) {
            int v = 0;
            svc_getargs(xp, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v));
            // Doubling tells this server from the runtime's own, which adds one: 21 gives 42 here
            // and would give 22 there.
            v *= 2;
            svc_sendreply(xp, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v));
        } else {
            svc_sendreply(xp, ks_xdrproc(xdr_void), nullptr);
        }
    };
    if (!svc_register(x, prog, 2, disp, 0)) _exit(3);
    const u_short port = x->xp_port;
    // The port is written only after the registration, so once the parent has read it the program
    // is ready to be called.
    if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(4);
    svc_run();
    _exit(0);
}

TEST(RpcPlatformPeer, ThisClientCallsPlatformServer) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        run_platform_server(p[1]);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // return 0 and the test fail, where it would otherwise block for ever.
    close(p[1]);
    u_short port = 0;
    ASSERT_EQ(read(p[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(p[0]);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(call_inc(cl, 21), 42);
    CLNT_DESTROY(cl);
    // The child sits in svc_run and does not end by itself. The wait then collects it, so that no
    // zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(RpcBind, RegisterAndLookUpAtLocalRpcbind) {
    if (!rpc_test::rpcbind_reachable()) GTEST_SKIP() << "rpcbind is not reachable on 127.0.0.1:111";
    ks_svcxprt* x = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(x, nullptr);
    struct netconfig* nconf = getnetconfigent("tcp");
    ASSERT_NE(nconf, nullptr);
    const rpcprog_t p = rpc_test::unique_prog(1);
    (void)ks_rpcb_unset(p, 1, nconf);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    // The transport keeps its port in host order and a socket address needs network order; the
    // checks below convert back the same way.
    a.sin_port = htons(x->xp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct netbuf nb {
        sizeof a, sizeof a, &a
    };
    ASSERT_TRUE(ks_rpcb_set(p, 1, nconf, &nb)) << ks_clnt_spcreateerror("set");
    struct sockaddr_in found {};
    // For a result the first field gives the room available and the length starts at 0; the
    // address passed to ks_rpcb_set above has both filled in.
    struct netbuf out {
        sizeof found, 0, &found
    };
    ASSERT_TRUE(ks_rpcb_getaddr(p, 1, nconf, &out, "127.0.0.1"))
        << ks_clnt_spcreateerror("getaddr");
    EXPECT_EQ(ntohs(found.sin_port), x->xp_port);
    struct sockaddr_in pm {};
    pm.sin_family = AF_INET;
    pm.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ks_pmap_getport(&pm, p, 1, IPPROTO_TCP), x->xp_port);
    // The lookup returns the port only as its result and leaves the caller's address as it was.
    EXPECT_EQ(pm.sin_port, 0);
    // 0 means that no port was found, and the creation error tells why: here rpcbind answered but
    // does not know p + 1.
    EXPECT_EQ(ks_pmap_getport(&pm, p + 1, 1, IPPROTO_TCP), 0);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED);
    rpcblist* maps = ks_rpcb_getmaps(nconf, "127.0.0.1");
    bool listed = false;
    for (rpcblist* m = maps; m != nullptr; m = m->rpcb_next) listed |= m->rpcb_map.r_prog == p;
    EXPECT_TRUE(listed);
    // The list is released by the routine that describes its layout, which needs the address of
    // the head pointer.
    xdr_free(ks_xdrproc(xdr_ks_rpcblist_ptr), reinterpret_cast<char*>(&maps));
    // The entry lives in rpcbind and would outlast this process, so the test takes it out itself.
    EXPECT_TRUE(ks_rpcb_unset(p, 1, nconf));
    freenetconfigent(nconf);
    KS_SVC_DESTROY(x);
}

// Debian's own tools see a server of this runtime registered at rpcbind and
// can call it.
TEST(RpcBind, RpcinfoListsAndCallsARegisteredServer) {
    if (!rpc_test::rpcbind_reachable()) GTEST_SKIP() << "rpcbind is not reachable on 127.0.0.1:111";
    const char* rpcinfo = access("/usr/sbin/rpcinfo", X_OK) == 0 ? "/usr/sbin/rpcinfo"
                          : access("/sbin/rpcinfo", X_OK) == 0   ? "/sbin/rpcinfo"
                                                                 : nullptr;
    if (rpcinfo == nullptr) GTEST_SKIP() << "rpcinfo is not installed";
    ks_svcxprt* x = ks_svctcp_create(-1, 0, 0);
    ASSERT_NE(x, nullptr);
    const rpcprog_t p = rpc_test::unique_prog(2);
    // Registers the routine in this process only; rpcbind learns of the server through ks_rpcb_set
    // below.
    ASSERT_EQ(ks_svc_register(x, p, 1, dispatch, 0), 1);
    struct netconfig* nconf = getnetconfigent("tcp");
    ASSERT_NE(nconf, nullptr);
    (void)ks_rpcb_unset(p, 1, nconf);
    struct sockaddr_in a = rpc_test::loopback4(x->xp_port);
    struct netbuf nb {
        sizeof a, sizeof a, &a
    };
    ASSERT_TRUE(ks_rpcb_set(p, 1, nconf, &nb)) << ks_clnt_spcreateerror("set");
    rpc_test::serve_thread loop;
    loop.start(20);
    // Collects all the command prints. The commands redirect their error stream too, so a failed
    // check shows what went wrong. If the command cannot be started the result is empty and the
    // searches fail.
    auto run = [](const std::string& cmd) {
        std::string out;
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
            pclose(f);
        }
        return out;
    };
    const std::string number = std::to_string(p);
    const std::string listing = run(std::string(rpcinfo) + " -p 127.0.0.1 2>&1");
    EXPECT_NE(listing.find(number + "    1   tcp"), std::string::npos) << listing;
    // This makes rpcinfo call the server's null procedure over TCP, so the loop must still be
    // running.
    const std::string call = run(std::string(rpcinfo) + " -t 127.0.0.1 " + number + " 1 2>&1");
    EXPECT_NE(call.find("program " + number + " version 1 ready and waiting"), std::string::npos)
        << call;
    loop.stop();
    EXPECT_TRUE(ks_rpcb_unset(p, 1, nconf));
    freenetconfigent(nconf);
    ks_svc_unregister(p, 1);
    KS_SVC_DESTROY(x);
}

TEST(RpcSupport, AddressesTypesAndSizes) {
    EXPECT_EQ(ks_getnettype("TCP"), KS_NETTYPE_TCP);
    EXPECT_EQ(ks_getnettype(""), KS_NETTYPE_NETPATH);
    EXPECT_EQ(ks_getnettype("bogus"), KS_NETTYPE_UNKNOWN);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(2049);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    struct netbuf nb {
        sizeof a, sizeof a, &a
    };
    char* ua = __ks_rpc_ks_taddr2uaddr_af(AF_INET, &nb);
    ASSERT_NE(ua, nullptr);
    // The last two parts are the port's high and low byte: 2049 = 8 x 256 + 1.
    EXPECT_STREQ(ua, "127.0.0.1.8.1");
    // The string belongs to the caller, as does the netbuf below, which has its own release
    // function.
    free(ua);
    struct netbuf* back = __ks_rpc_ks_uaddr2taddr_af(AF_INET, "127.0.0.1.0.111");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ntohs(static_cast<struct sockaddr_in*>(back->buf)->sin_port), 111);
    ks_netbuf_free(back);
    // Without the two port parts the text is refused, not read as port 0.
    EXPECT_EQ(__ks_rpc_ks_uaddr2taddr_af(AF_INET, "127.0.0.1"), nullptr);
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, IPPROTO_TCP, 0), 8192u);
    // A size of 0 selects the default of 8192, while one above the limit is cut down to 262144 and
    // not rejected.
    EXPECT_EQ(__ks_rpc_get_t_size(AF_INET, IPPROTO_TCP, 300000), 262144u);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ks_bindresvport(s, nullptr), 0);
    EXPECT_TRUE(__ks_rpc_sockisbound(s));
    close(s);
    int v = 0;
    EXPECT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(ks_rpc_control(KS_RPC_SVC_THRMAX_GET, &v));
    EXPECT_EQ(v, 16);
    v = 2;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &v));
    v = 0;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &v));
    EXPECT_FALSE(ks_rpc_control(10, &v));  // no such request
}

TEST(RpcTable, RegistrationBoundsAndMaxfd) {
    // Only the descriptor number matters to the table, so no socket with such a high number has to
    // be opened.
    ks_svcxprt hi{};
    hi.xp_fd = 16384;
    EXPECT_EQ(ks_xprt_register(&hi), 0);
    // 16383 is the last number accepted, one below the refused 16384.
    hi.xp_fd = 16383;
    EXPECT_EQ(ks_xprt_register(&hi), 1);
    EXPECT_EQ(ks_svc_maxfd, 16383);
    // The table refers to a local variable, so the entry must be gone before the test returns. The
    // highest descriptor in use then drops again.
    ks_xprt_unregister(&hi);
    EXPECT_LT(ks_svc_maxfd, 16383);
    // A non-zero protocol with no transport is refused, while protocol 0 needs none. Repeating an
    // identical registration succeeds, but a second routine for the same program and version does
    // not.
    EXPECT_EQ(ks_svc_register(nullptr, 99, 1, dispatch, 6), 0);
    EXPECT_EQ(ks_svc_register(nullptr, 99, 1, dispatch, 0), 1);
    EXPECT_EQ(ks_svc_register(nullptr, 99, 1, dispatch, 0), 1);
    EXPECT_EQ(ks_svc_register(
                  nullptr, 99, 1, [](ks_svc_req*, ks_svcxprt*) {}, 0),
              0);
    ks_svc_unregister(99, 1);
    // Removing a program that was never registered must do nothing.
    ks_svc_unregister(12345, 1);
}

}  // namespace

namespace {

// A peer that resets each connection once it has read a call: the client's
// next call on the same handle writes to a reset connection and must fail
// with an error, not end the process with SIGPIPE.
TEST(RpcStreamClient, CallAfterResetFailsWithoutSignal) {
    struct sockaddr_in a;
    const int ls = rpc_test::bound_loopback(SOCK_STREAM, &a);
    ASSERT_GE(ls, 0);
    std::thread peer([ls] {
        int c = accept(ls, nullptr, nullptr);
        char buf[512];
        (void)read(c, buf, sizeof buf);
        // Lingering switched on with a time of 0 makes close send a reset instead of an orderly
        // end.
        struct linger lg {
            1, 0
        };
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(c);
    });
    int fd = -1;
    CLIENT* cl =
        ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    const struct timeval one_s = {1, 0};
    EXPECT_NE(clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, one_s),
              RPC_SUCCESS);
    // Once the peer has finished, the connection is certain to have been closed, so the second
    // call meets a dead connection and not one about to fail.
    peer.join();
    EXPECT_NE(clnt_call(cl, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, one_s),
              RPC_SUCCESS);
    CLNT_DESTROY(cl);
    close(ls);
}

}  // namespace
