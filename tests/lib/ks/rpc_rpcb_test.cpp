// The address look-up through rpcbind: the port mapper, the version-4
// address list over a datagram transport and the get-address fall-back,
// against a scripted rpcbind of this runtime and against the host's rpcbind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "rpc_test_util.h"

namespace {

// How the scripted rpcbind answers.
enum class script {
    full,          // version 4 with a fitting address-list entry
    only_v3,       // version 4 refused with the range 3..3
    list_unfit,    // version 4, but no list entry serves the asked transport
    unregistered,  // an empty list and empty addresses
};

std::atomic<script> mode{script::full};
std::atomic<int> list_calls{0};
std::atomic<int> getaddr_calls{0};
std::atomic<int> last_getaddr_vers{0};
std::mutex seen_mutex;
std::string seen_netid;
std::string seen_addr;

constexpr u_short list_port = 4242;   // what the address list says
constexpr u_short getaddr_port = 77;  // what get-address says

bool is_v6(const std::string& netid) {
    return !netid.empty() && netid.back() == '6';
}

// The loopback universal address of the netid's family.
std::string uaddr_of(const std::string& netid, u_short port) {
    return std::string(is_v6(netid) ? "::1." : "127.0.0.1.") + std::to_string(port >> 8) + "." +
           std::to_string(port & 0xff);
}

void fake_rpcbind(ks_svc_req* rq, ks_svcxprt* xprt) {
    const script m = mode.load();
    if (m == script::only_v3 && rq->rq_vers == KS_RPCBVERS4) {
        ks_svcerr_progvers(xprt, KS_RPCBVERS3, KS_RPCBVERS3);
        return;
    }
    if (rq->rq_proc == NULLPROC) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    rpcb parms{};
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_ks_rpcb), &parms)) {
        ks_svcerr_decode(xprt);
        return;
    }
    const std::string netid = parms.r_netid;
    {
        std::lock_guard<std::mutex> g(seen_mutex);
        seen_netid = netid;
        seen_addr = parms.r_addr;
    }
    if (rq->rq_proc == RPCBPROC_GETADDRLIST) {
        ++list_calls;
        // An entry of another transport, an entry without address, then the
        // one that fits the asked connection transport.
        const bool v6 = is_v6(netid);
        std::string other = uaddr_of(netid, 1111), fit = uaddr_of(netid, list_port);
        std::string asked = netid, dg = v6 ? "udp6" : "udp", fam = v6 ? "inet6" : "inet";
        char udp[] = "udp", tcp[] = "tcp", empty[] = "";
        rpcb_entry_list e3{{fit.data(), asked.data(), NC_TPI_COTS_ORD, fam.data(), tcp}, nullptr};
        rpcb_entry_list e2{{empty, asked.data(), NC_TPI_COTS_ORD, fam.data(), tcp},
                           m == script::full ? &e3 : nullptr};
        rpcb_entry_list e1{{other.data(), dg.data(), NC_TPI_CLTS, fam.data(), udp}, &e2};
        rpcb_entry_list_ptr head = m == script::unregistered ? nullptr : &e1;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_ks_rpcb_entry_list_ptr), &head);
    } else if (rq->rq_proc == RPCBPROC_GETADDR) {
        ++getaddr_calls;
        last_getaddr_vers = static_cast<int>(rq->rq_vers);
        std::string a = m == script::unregistered ? "" : uaddr_of(netid, getaddr_port);
        char* p = a.data();
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_wrapstring), &p);
    } else {
        ks_svcerr_noproc(xprt);
    }
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xdr_ks_rpcb), &parms);
}

// A scripted rpcbind on ::1 and 127.0.0.1 (UDP and TCP each), reached
// through the address cache under the host name "scripted".  It has
// versions 3 and 4 only, so a port-mapper (version 2) call is refused.
class RpcbFindaddr : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const int socks[4] = {rpc_test::bound_loopback(SOCK_DGRAM, &udp_addr),
                              rpc_test::bound_loopback(SOCK_STREAM, &tcp_addr),
                              rpc_test::bound_loopback(SOCK_DGRAM, &udp4_addr),
                              rpc_test::bound_loopback(SOCK_STREAM, &tcp4_addr)};
        for (int i = 0; i < 4; ++i) {
            ASSERT_GE(socks[i], 0);
            xprts[i] =
                i % 2 == 0 ? ks_svc_dg_create(socks[i], 0, 0) : ks_svc_vc_create(socks[i], 0, 0);
            ASSERT_NE(xprts[i], nullptr);
        }
        for (rpcvers_t v : {KS_RPCBVERS3, KS_RPCBVERS4})
            ASSERT_EQ(ks_svc_register(xprts[0], KS_RPCBPROG, v, fake_rpcbind, 0), 1);
        tcp6 = getnetconfigent("tcp6");
        udp6 = getnetconfigent("udp6");
        tcp4 = getnetconfigent("tcp");
        ASSERT_NE(tcp6, nullptr);
        ASSERT_NE(udp6, nullptr);
        ASSERT_NE(tcp4, nullptr);
        loop.start(20);
    }
    static void TearDownTestSuite() {
        loop.stop();
        ks_svc_unregister(KS_RPCBPROG, KS_RPCBVERS3);
        ks_svc_unregister(KS_RPCBPROG, KS_RPCBVERS4);
        for (ks_svcxprt* x : xprts) KS_SVC_DESTROY(x);
        freenetconfigent(tcp6);
        freenetconfigent(udp6);
        freenetconfigent(tcp4);
        ks_rpcb_cache_clear();
    }
    void SetUp() override {
        ks_rpcb_cache_clear();
        struct netbuf ub {
            sizeof udp_addr, sizeof udp_addr, &udp_addr
        };
        struct netbuf tb {
            sizeof tcp_addr, sizeof tcp_addr, &tcp_addr
        };
        struct netbuf ub4 {
            sizeof udp4_addr, sizeof udp4_addr, &udp4_addr
        };
        struct netbuf tb4 {
            sizeof tcp4_addr, sizeof tcp4_addr, &tcp4_addr
        };
        udp_uaddr = uaddr_of("udp6", ntohs(udp_addr.sin6_port));
        udp4_uaddr = uaddr_of("udp", ntohs(udp4_addr.sin_port));
        ks_rpcb_cache_add("scripted", "udp6", &ub, udp_uaddr.c_str());
        ks_rpcb_cache_add("scripted", "tcp6", &tb,
                          uaddr_of("tcp6", ntohs(tcp_addr.sin6_port)).c_str());
        ks_rpcb_cache_add("scripted", "udp", &ub4, udp4_uaddr.c_str());
        ks_rpcb_cache_add("scripted", "tcp", &tb4,
                          uaddr_of("tcp", ntohs(tcp4_addr.sin_port)).c_str());
        list_calls = 0;
        getaddr_calls = 0;
        last_getaddr_vers = 0;
        seen_netid.clear();
        seen_addr.clear();
    }
    // The port of an IPv4 or IPv6 address (the same place in both).
    static u_short port_of(const struct netbuf* nb) {
        struct sockaddr_in a {};
        std::memcpy(&a, nb->buf, sizeof a);
        return ntohs(a.sin_port);
    }
    static struct sockaddr_in6 udp_addr, tcp_addr;
    static struct sockaddr_in udp4_addr, tcp4_addr;
    static ks_svcxprt* xprts[4];
    static struct netconfig* tcp6;
    static struct netconfig* udp6;
    static struct netconfig* tcp4;
    static rpc_test::serve_thread loop;
    std::string udp_uaddr;
    std::string udp4_uaddr;
};
struct sockaddr_in6 RpcbFindaddr::udp_addr, RpcbFindaddr::tcp_addr;
struct sockaddr_in RpcbFindaddr::udp4_addr, RpcbFindaddr::tcp4_addr;
ks_svcxprt* RpcbFindaddr::xprts[4];
struct netconfig* RpcbFindaddr::tcp6;
struct netconfig* RpcbFindaddr::udp6;
struct netconfig* RpcbFindaddr::tcp4;
rpc_test::serve_thread RpcbFindaddr::loop;

constexpr rpcprog_t prog = 0x20000456;

TEST_F(RpcbFindaddr, ConnectionEntryUsesTheAddressListOverDatagrams) {
    struct netbuf* nb = __ks_rpcb_findaddr(prog, 3, tcp6, "scripted", nullptr);
    ASSERT_NE(nb, nullptr) << ks_clnt_spcreateerror("findaddr");
    EXPECT_EQ(nb->len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(port_of(nb), list_port);
    ks_netbuf_free(nb);
    EXPECT_EQ(list_calls, 1);
    EXPECT_EQ(getaddr_calls, 0);
    // Asked for the connection transport, with the address used to reach the
    // host over datagrams.
    EXPECT_EQ(seen_netid, "tcp6");
    EXPECT_EQ(seen_addr, udp_uaddr);
}

// An IPv4 connection entry asks the port mapper first; refused, its client
// (over UDP) asks version 4 for the address list.
TEST_F(RpcbFindaddr, RefusedPortMapperGoesOnToTheAddressList) {
    struct netbuf* nb = __ks_rpcb_findaddr(prog, 3, tcp4, "scripted", nullptr);
    ASSERT_NE(nb, nullptr) << ks_clnt_spcreateerror("findaddr");
    EXPECT_EQ(nb->len, sizeof(struct sockaddr_in));
    EXPECT_EQ(port_of(nb), list_port);
    ks_netbuf_free(nb);
    EXPECT_EQ(list_calls, 1);
    EXPECT_EQ(getaddr_calls, 0);
    EXPECT_EQ(seen_netid, "tcp");
    EXPECT_EQ(seen_addr, udp4_uaddr);
}

TEST_F(RpcbFindaddr, FallsBackToGetAddress) {
    struct case_ {
        script m;
        int list_calls;
        int getaddr_vers;
    };
    // Version 4 refused: the address list is skipped and get-address starts
    // at version 3.  No list entry fits: get-address from version 4.
    for (const case_ c : {case_{script::only_v3, 0, 3}, case_{script::list_unfit, 1, 4}}) {
        SetUp();
        mode = c.m;
        struct netbuf* nb = __ks_rpcb_findaddr(prog, 3, tcp6, "scripted", nullptr);
        mode = script::full;
        ASSERT_NE(nb, nullptr) << ks_clnt_spcreateerror("findaddr");
        EXPECT_EQ(port_of(nb), getaddr_port);
        ks_netbuf_free(nb);
        EXPECT_EQ(list_calls, c.list_calls);
        EXPECT_EQ(getaddr_calls, 1);
        EXPECT_EQ(last_getaddr_vers, c.getaddr_vers);
    }
}

TEST_F(RpcbFindaddr, DatagramEntryAsksGetAddressAndHandsBackItsClient) {
    CLIENT* cl = nullptr;
    struct netbuf* nb = __ks_rpcb_findaddr(prog, 3, udp6, "scripted", &cl);
    ASSERT_NE(nb, nullptr) << ks_clnt_spcreateerror("findaddr");
    EXPECT_EQ(port_of(nb), getaddr_port);
    ks_netbuf_free(nb);
    EXPECT_EQ(list_calls, 0);
    EXPECT_EQ(getaddr_calls, 1);
    EXPECT_EQ(seen_netid, "udp6");
    ASSERT_NE(cl, nullptr);
    CLNT_DESTROY(cl);
    // A connection entry's client is never handed back.
    cl = nullptr;
    nb = __ks_rpcb_findaddr(prog, 3, tcp6, "scripted", &cl);
    ASSERT_NE(nb, nullptr);
    ks_netbuf_free(nb);
    EXPECT_EQ(cl, nullptr);
}

TEST_F(RpcbFindaddr, UnregisteredProgram) {
    mode = script::unregistered;
    struct netbuf* nb = __ks_rpcb_findaddr(prog, 3, tcp6, "scripted", nullptr);
    mode = script::full;
    EXPECT_EQ(nb, nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED);
    EXPECT_EQ(list_calls, 1);
    EXPECT_EQ(getaddr_calls, 1);
}

TEST_F(RpcbFindaddr, NullEntry) {
    EXPECT_EQ(__ks_rpcb_findaddr(prog, 3, nullptr, "scripted", nullptr), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_UNKNOWNPROTO);
}

// The host's rpcbind answers the address list for an IPv6 registration.
TEST(RpcbHost, AddressListFromTheHostRpcbind) {
    if (!rpc_test::rpcbind_reachable()) GTEST_SKIP() << "rpcbind is not reachable on loopback";
    ks_rpcb_cache_clear();
    struct sockaddr_in6 a {};
    const int s = rpc_test::bound_loopback(SOCK_STREAM, &a);
    ASSERT_GE(s, 0);
    struct netconfig* tcp6 = getnetconfigent("tcp6");
    ASSERT_NE(tcp6, nullptr);
    const rpcprog_t p = rpc_test::unique_prog(3);
    (void)ks_rpcb_unset(p, 1, tcp6);
    struct netbuf nb {
        sizeof a, sizeof a, &a
    };
    ASSERT_TRUE(ks_rpcb_set(p, 1, tcp6, &nb)) << ks_clnt_spcreateerror("set");
    struct netbuf* found = __ks_rpcb_findaddr(p, 1, tcp6, "::1", nullptr);
    ASSERT_NE(found, nullptr) << ks_clnt_spcreateerror("findaddr");
    EXPECT_EQ(ntohs(static_cast<struct sockaddr_in6*>(found->buf)->sin6_port), ntohs(a.sin6_port));
    ks_netbuf_free(found);
    EXPECT_EQ(__ks_rpcb_findaddr(p + 1, 1, tcp6, "::1", nullptr), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PROGNOTREGISTERED);
    EXPECT_TRUE(ks_rpcb_unset(p, 1, tcp6));
    freenetconfigent(tcp6);
    close(s);
    ks_rpcb_cache_clear();
}

// Clients by host name and network type find this runtime's server through
// the host's rpcbind; over UDP the look-up's own client is reused.
TEST(RpcbHost, ClientsByHostThroughTheHostRpcbind) {
    if (!rpc_test::rpcbind_reachable()) GTEST_SKIP() << "rpcbind is not reachable on loopback";
    ks_rpcb_cache_clear();
    const rpcprog_t p = rpc_test::unique_prog(4);
    ks_svcxprt* t = ks_svctcp_create(-1, 0, 0);
    ks_svcxprt* u = ks_svcudp_create(-1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(ks_svc_register(
                  t, p, 1,
                  [](ks_svc_req* rq, ks_svcxprt* x) {
                      if (!rpc_test::serve_null_or_inc(rq, x)) ks_svcerr_noproc(x);
                  },
                  0),
              1);
    struct {
        const char* netid;
        ks_svcxprt* x;
    } const cases[] = {{"tcp", t}, {"udp", u}};
    for (const auto& c : cases) {
        struct netconfig* nc = getnetconfigent(c.netid);
        ASSERT_NE(nc, nullptr);
        (void)ks_rpcb_unset(p, 1, nc);
        struct sockaddr_in a = rpc_test::loopback4(c.x->xp_port);
        struct netbuf nb {
            sizeof a, sizeof a, &a
        };
        ASSERT_TRUE(ks_rpcb_set(p, 1, nc, &nb)) << ks_clnt_spcreateerror(c.netid);
        freenetconfigent(nc);
    }
    rpc_test::serve_thread loop;
    loop.start(20);
    for (const auto& c : cases) {
        CLIENT* cl = ks_clnt_create("127.0.0.1", p, 1, c.netid);
        ASSERT_NE(cl, nullptr) << ks_clnt_spcreateerror(c.netid);
        int v = 41, out = 0;
        const struct timeval five_s = {5, 0};
        EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v),
                            ks_xdrproc(xdr_int), reinterpret_cast<char*>(&out), five_s),
                  RPC_SUCCESS)
            << c.netid;
        EXPECT_EQ(out, 42) << c.netid;
        CLNT_DESTROY(cl);
    }
    loop.stop();
    for (const auto& c : cases) {
        struct netconfig* nc = getnetconfigent(c.netid);
        EXPECT_TRUE(ks_rpcb_unset(p, 1, nc));
        freenetconfigent(nc);
    }
    ks_svc_unregister(p, 1);
    KS_SVC_DESTROY(t);
    KS_SVC_DESTROY(u);
    ks_rpcb_cache_clear();
}

}  // namespace
