// Server connection transports: how replies that fail leave the connection,
// and how the compatible creators' transports are taken down; client
// creation by configuration entry and rpcbind time look-ups that find no
// transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "rpc_test_util.h"

namespace {

bool_t xdr_refuse(XDR*, void*) {
    return FALSE;
}

// Reads whole records from a stream socket until `want` records are in or
// nothing more arrives within half a second.  Each record is its bytes
// without the fragment headers.
std::vector<std::string> read_records(int fd, std::size_t want) {
    std::string raw;
    std::vector<std::string> recs;
    std::string cur;
    std::size_t pos = 0;
    while (recs.size() < want) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, 500) <= 0) break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            if (raw.size() - pos < 4) break;
            uint32_t h;
            std::memcpy(&h, raw.data() + pos, 4);
            h = ntohl(h);
            const std::size_t len = h & 0x7fffffffu;
            if (raw.size() - pos - 4 < len) break;
            cur.append(raw, pos + 4, len);
            pos += 4 + len;
            if ((h & 0x80000000u) != 0) {
                recs.push_back(cur);
                cur.clear();
            }
        }
    }
    return recs;
}

// Decodes a record as an accepted SUCCESS reply carrying one int.
bool reply_int(const std::string& rec, int* out) {
    std::vector<char> bytes(rec.begin(), rec.end());
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    struct rpc_msg m {};
    m.acpted_rply.ar_verf = _ks_null_auth;
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(out);
    m.acpted_rply.ar_results.proc = ks_xdrproc(xdr_int);
    const bool ok = xdr_ks_replymsg(&x, &m) && ks_enum_raw(m.rm_reply.rp_stat) == MSG_ACCEPTED &&
                    ks_enum_raw(m.acpted_rply.ar_stat) == SUCCESS && XDR_GETPOS(&x) == bytes.size();
    XDR_DESTROY(&x);
    return ok;
}

class SplitReply : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        xprt = ks_svc_fd_create(sv[0], 0, 0);
        ASSERT_NE(xprt, nullptr);
    }
    void TearDown() override {
        if (xprt != nullptr) KS_SVC_DESTROY(xprt);  // closes sv[0]
        close(sv[1]);
    }
    int sv[2] = {-1, -1};
    ks_svcxprt* xprt = nullptr;
};

// A transport made on a connection the server accepted itself is as idle
// as its age: the idle cleaning leaves a new one alone until its time-out.
TEST_F(SplitReply, ANewConnectionIsNotIdleSinceTheEpoch) {
    const bool cleaned = __ks_svc_clean_idle(&ks_svc_fdset, KS_SVC_DEFAULT_IDLE_TIMEOUT, TRUE);
    EXPECT_FALSE(cleaned);
    if (cleaned)
        xprt = nullptr;  // destroyed, its descriptor closed
    else
        EXPECT_EQ(ks_svc_xprt_at(sv[0]), xprt);
}

// A split reply whose first results fail to encode leaves nothing open: the
// next reply is a record of its own, and a new split reply can start.
TEST_F(SplitReply, FailedStartLeavesNothingOpen) {
    int v = 7;
    EXPECT_FALSE(ks_svc_sendreply_start(xprt, ks_xdrproc(xdr_refuse), &v));
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(xprt), nullptr);
    EXPECT_TRUE(ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &v));
    std::vector<std::string> recs = read_records(sv[1], 2);
    ASSERT_EQ(recs.size(), 2u);
    int got = 0;
    EXPECT_TRUE(reply_int(recs[1], &got));
    EXPECT_EQ(got, 7);

    int w = 9;
    ASSERT_TRUE(ks_svc_sendreply_start(xprt, ks_xdrproc(xdr_int), &w));
    EXPECT_TRUE(ks_svc_sendreply_finish(xprt, ks_xdrproc(xdr_void), nullptr));
    recs = read_records(sv[1], 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(reply_int(recs[0], &got));
    EXPECT_EQ(got, 9);
}

// A finish whose last object fails to encode still closes the record, so the
// transport's next reply reaches the caller intact.
TEST_F(SplitReply, FailedFinishClosesTheRecord) {
    int v = 3;
    ASSERT_TRUE(ks_svc_sendreply_start(xprt, ks_xdrproc(xdr_int), &v));
    EXPECT_FALSE(ks_svc_sendreply_finish(xprt, ks_xdrproc(xdr_refuse), &v));
    int w = 5;
    EXPECT_TRUE(ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &w));
    const std::vector<std::string> recs = read_records(sv[1], 2);
    ASSERT_EQ(recs.size(), 2u);
    int got = 0;
    EXPECT_TRUE(reply_int(recs[0], &got));
    EXPECT_EQ(got, 3);
    EXPECT_TRUE(reply_int(recs[1], &got));
    EXPECT_EQ(got, 5);
}

// The compatible TCP creator on a caller's connected socket gives a
// connection transport that also carries the local port; destroying it must
// free its record stream (the leak checker of the sanitizer build reports
// it otherwise) and close the descriptor.
TEST(CompatTransport, ConnectedSocketTransportIsTakenDownWhole) {
    struct sockaddr_in a;
    const int ls = rpc_test::bound_loopback(SOCK_STREAM, &a);
    ASSERT_GE(ls, 0);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    const int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ks_svcxprt* x = ks_svctcp_create(c, 0, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x->xp_port, 0);
    int v = 11;
    EXPECT_TRUE(ks_svc_sendreply(x, ks_xdrproc(xdr_int), &v));
    const std::vector<std::string> recs = read_records(peer, 1);
    ASSERT_EQ(recs.size(), 1u);
    KS_SVC_DESTROY(x);
    char b;
    EXPECT_EQ(read(peer, &b, 1), 0);  // the transport closed its end
    close(peer);
    close(ls);
}

// Only an entry with orderly-release semantics makes a connection client;
// any other connection kind is refused with a system error.
TEST(ClientByEntry, PlainConnectionSemanticsRefused) {
    struct sockaddr_in a;
    const int ls = rpc_test::bound_loopback(SOCK_STREAM, &a);
    ASSERT_GE(ls, 0);
    struct netbuf nb;
    nb.buf = &a;
    nb.len = nb.maxlen = sizeof a;
    char netid[] = "tcp", fam[] = "inet", proto[] = "tcp", dev[] = "-";
    struct netconfig nc {};
    nc.nc_netid = netid;
    nc.nc_protofmly = fam;
    nc.nc_proto = proto;
    nc.nc_device = dev;
    nc.nc_semantics = NC_TPI_COTS;
    EXPECT_EQ(ks_clnt_tli_create(-1, &nc, &nb, 0x20000999, 1, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_SYSTEMERROR);

    nc.nc_semantics = NC_TPI_COTS_ORD;
    CLIENT* cl = ks_clnt_tli_create(-1, &nc, &nb, 0x20000999, 1, 0, 0);
    ASSERT_NE(cl, nullptr);
    CLNT_DESTROY(cl);
    close(ls);
}

// A time look-up that finds no transport to the host's rpcbind reports an
// unknown protocol, whatever an earlier failure left in the record.
TEST(RpcbTime, NoTransportIsUnknownProtocol) {
    const char* old = std::getenv("NETPATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("NETPATH", "nosuchnetid", 1);
    ks_rpc_set_createerr(RPC_TIMEDOUT, 0);
    time_t t = 0;
    EXPECT_FALSE(ks_rpcb_gettime("127.0.0.1", &t));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_UNKNOWNPROTO);
    if (old != nullptr)
        setenv("NETPATH", saved.c_str(), 1);
    else
        unsetenv("NETPATH");
}

}  // namespace
