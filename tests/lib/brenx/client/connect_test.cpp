// Connecting to a server through its broker over TCP and UDP, the
// fall-back over a host's addresses, the reachability test of a broker port
// and the server-group substitution switch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brenx/brenx_connect.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "broker_env.h"
#include "ks/credutl_client.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "tbs/status.h"

namespace {

// SetUp registers this program number alone, which makes PROG + 1 a program the broker has no
// entry for.
constexpr std::uint32_t PROG = 390600;
const tbs_uuid_t null_uuid{};

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        const std::string exe = broker_env::bin_dir() + "/brenx_test_server";
        // One line for each protocol, both naming the same executable with PROG among its
        // arguments, so a test can reach the server over either protocol through trait().
        const std::string servers = std::to_string(PROG) + " 1 udp " + exe + " " +
                                    std::to_string(PROG) + " - udp\n" + std::to_string(PROG) +
                                    " 1 tcp " + exe + " " + std::to_string(PROG) + " - tcp\n";
        // The broker runs under the name of the current test. A fatal failure here keeps the test
        // body from running, but TearDown still runs and calls b.stop() on the broker that did not
        // start.
        ASSERT_TRUE(
            b.start(::testing::UnitTest::GetInstance()->current_test_info()->name(), servers));
    }
    // The variable is cleared here rather than at the end of the test that sets it, because a
    // failed ASSERT leaves that test early and the setting would then reach later tests of the
    // process.
    void TearDown() override {
        ::unsetenv("TOVIN_IP_VERSION");
        // The next test starts a broker of its own, so handles the library kept for this one must
        // not outlive it.
        brenx_reset_handles_for_test();
        b.stop();
    }
    broker_env::broker b;
};

brenx_rpc_trait_t trait(int protocol) {
    return {PROG, 1, protocol};
}

// Procedure 1 of the test server answers its argument plus one.
int plus_one(CLIENT* c, int v) {
    int out = -1;
    const struct timeval t = {10, 0};
    // Any status other than RPC_SUCCESS becomes -1. That is also the right answer to an argument
    // of -2, so callers must pass something else; they use 41 and 1 and expect 42 and 2.
    if (clnt_call(c, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&v), ks_xdrproc(xdr_int),
                  reinterpret_cast<char*>(&out), t) != RPC_SUCCESS)
        return -1;
    return out;
}

brenx_server_conn new_conn(bool tcp) {
    brenx_server_conn c{};
    // A marker no test expects back: after a failed connect the tests look for -1, which shows
    // that the call itself wrote the field and did not merely leave it.
    c.fd = 99;
    c.tcp = tcp ? 1 : 0;
    c.udp_retry = 1;
    return c;
}

// Clears the pointer after destroying the client, so a connection can be dropped twice or used
// again. The address list stays as it was, and some tests rely on that.
void drop(brenx_server_conn* c) {
    if (c->clnt != nullptr) CLNT_DESTROY(c->clnt);
    c->clnt = nullptr;
}

// A port on 127.0.0.1 that refuses connections.
struct refusing_port {
    refusing_port() {
        // Bound below but never listening, so a TCP connect to it is refused. Keeping the socket
        // open for the object's lifetime stops another process from taking the port and answering
        // on it.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which leaves the choice of a free one to the kernel; getsockname
        // then reads back which it was.
        brenx_sockaddr_t a{};
        a.in4.sin_family = AF_INET;
        a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, &a.sa, sizeof a.in4);
        socklen_t len = sizeof a;
        ::getsockname(fd, &a.sa, &len);
        addr = a;
    }
    ~refusing_port() { ::close(fd); }
    int fd;
    brenx_sockaddr_t addr{};
};

TEST_F(Connect, OverTcpAndUdp) {
    for (bool tcp : {true, false}) {
        brenx_server_conn c = new_conn(tcp);
        const brenx_rpc_trait_t t = trait(tcp ? BRENX_PROTOCOL_TCP : BRENX_PROTOCOL_UDP);
        // The address list of a fresh connection is empty, so the call has to ask the broker first
        // and then connect to what it found.
        ASSERT_EQ(
            brenx_connect_to_server("localhost", &t, &c, &null_uuid, nullptr, "brenx_test_server"),
            0)
            << tcp;
        ASSERT_NE(c.clnt, nullptr);
        EXPECT_GE(c.fd, 0);
        // The addresses found are left in the connection, where other tests pick them up to
        // connect again without the broker.
        ASSERT_GE(c.addrs.count, 1u);
        // A pointer that is not null would not prove much; a call that turns 41 into 42 shows the
        // client really reaches the server.
        EXPECT_EQ(plus_one(c.clnt, 41), 42) << tcp;
        drop(&c);
    }
}

// Covers two failures that return the same status: a broker that answers but does not know the
// program, and a host where no broker answers. The text on stderr is what tells them apart.
TEST_F(Connect, AnUnknownServerAndABrokerThatCannotBeReached) {
    brenx_server_conn c = new_conn(false);
    const brenx_rpc_trait_t other = {PROG + 1, 1, BRENX_PROTOCOL_UDP};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        brenx_connect_to_server("localhost", &other, &c, &null_uuid, "/some/path", "other_server"),
        TBS_ST_NOT_FOUND);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The message is checked in two pieces, leaving out the text of the uuid between them.
    EXPECT_NE(err.find("Unable to find other_server (uuid: "), std::string::npos) << err;
    EXPECT_NE(err.find(" path: /some/path) in brenx_server on host localhost."), std::string::npos)
        << err;
    // The 99 from new_conn() has been replaced, so a caller does not mistake an old number for an
    // open descriptor.
    EXPECT_EQ(c.fd, -1);
    const brenx_rpc_trait_t t = trait(BRENX_PROTOCOL_UDP);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(brenx_connect_to_server("127.0.0.9", &t, &c, &null_uuid, nullptr, "x"),
              TBS_ST_NOT_FOUND);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to find brenx_server on host '127.0.0.9'"), std::string::npos)
        << err;
}

TEST_F(Connect, ARefusingFirstAddressThenTheSecondWithAWarning) {
    brenx_server_conn found = new_conn(true);
    const brenx_rpc_trait_t t = trait(BRENX_PROTOCOL_TCP);
    // This first connection serves to learn the server's real address, which becomes the second
    // entry of the list built below.
    ASSERT_EQ(brenx_connect_to_server("localhost", &t, &found, &null_uuid, nullptr, "s"), 0);
    drop(&found);
    // Both are alive at the same time, so the kernel has to give them different ports; the second
    // is needed for the last part of the test.
    refusing_port closed, closed2;
    brenx_server_conn c = new_conn(true);
    c.addrs.count = 2;
    c.addrs.addrs[0] = closed.addr;
    c.addrs.addrs[1] = found.addrs.addrs[0];
    ::testing::internal::CaptureStderr();
    // Called directly with a list filled in by hand, so no broker lookup replaces the addresses.
    ASSERT_EQ(brenx_connect_to_server_tcp(&t, &c), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Reaching the second address makes the call a success, and the refusal of the first is then
    // reported as a warning.
    EXPECT_NE(err.find("Warning: ks_clnttcp_create"), std::string::npos) << err;
    EXPECT_EQ(plus_one(c.clnt, 1), 2);
    // The list survives drop(), so replacing its second entry is enough to make both addresses
    // refuse.
    drop(&c);
    // Nothing answers: the first address's status, nothing printed.
    c.addrs.addrs[1] = closed2.addr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(brenx_connect_to_server_tcp(&t, &c), TBS_ST_ERROR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.fd, -1);
}

TEST_F(Connect, AnIpv6OnlySettingAgainstAnIpv4OnlyServer) {
    const brenx_rpc_trait_t t = trait(BRENX_PROTOCOL_UDP);
    brenx_server_conn c = new_conn(false);
    // Found first, so that the broker's handle holds its IPv4 address.
    ASSERT_EQ(brenx_connect_to_server("localhost", &t, &c, &null_uuid, nullptr, "s"), 0);
    drop(&c);
    ::setenv("TOVIN_IP_VERSION", "6", 1);
    ::testing::internal::CaptureStderr();
    // The server is known by an IPv4 address while the setting now allows IPv6 alone, so no
    // address is left to try.
    EXPECT_EQ(
        brenx_connect_to_server("localhost", &t, &c, &null_uuid, nullptr, "brenx_test_server"),
        TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t only6 = err.find("Environment variable only allows AF_INET6 sockets.");
    const std::size_t none = err.find("Unable to create connection to brenx_test_server on host "
                                      "localhost.");
    ASSERT_NE(only6, std::string::npos) << err;
    ASSERT_NE(none, std::string::npos) << err;
    // The reason for passing over the address comes before the summary that no connection could be
    // made.
    EXPECT_LT(only6, none);
    EXPECT_EQ(c.clnt, nullptr);
    // And the other way round.
    ::setenv("TOVIN_IP_VERSION", "4", 1);
    brenx_server_conn v6 = new_conn(false);
    // An IPv6 address entered by hand, with its port left at zero: the call is expected to stop at
    // the family.
    v6.addrs.count = 1;
    v6.addrs.addrs[0].in6.sin6_family = AF_INET6;
    v6.addrs.addrs[0].in6.sin6_addr = in6addr_loopback;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(brenx_connect_to_server_udp(&t, &v6), TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Environment variable only allows AF_INET4 sockets."),
              std::string::npos);
}

// A listening socket of the family and type on the wildcard address and
// port (IPv6 ones IPv6-only), held until the end of the scope.
struct held_port {
    held_port(int family, int type, in_port_t port) {
        fd = ::socket(family, type, 0);
        int on = 1;
        // Without this an IPv6 wildcard socket could claim the port for IPv4 too, and the test
        // needs 40001 to 40003 held for IPv6 yet free for IPv4.
        if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        brenx_sockaddr_t a{};
        sysutl_sockaddr_any_init(family, &a.sa);
        sysutl_sockaddr_set_port(&a.sa, htons(port));
        // For a stream socket both bind and listen must succeed; a datagram socket has no listen
        // step, so bind alone decides.
        bound = ::bind(fd, &a.sa, static_cast<socklen_t>(sysutl_sockaddr_size(&a.sa))) == 0 &&
                (type != SOCK_STREAM || ::listen(fd, 1) == 0);
    }
    ~held_port() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

// The port the IPv6 socket of a started server takes may be busy for IPv4
// (the families count their ports apart): the server still gets an IPv4
// socket, on a port of its own, and is reached over IPv4.  The test's
// network narrows the ports a bind may pick to four and holds all but the
// first for IPv6 and the first for IPv4, so that the broker's IPv6 socket
// must take the first (the others leave the server room for its own
// sockets).
TEST_F(Connect, AServerWhoseIpv6PortIsBusyForIpv4IsStillReachedOverIpv4) {
    const std::string range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    const std::string saved = broker_env::read_file(range_file);
    if (saved.empty()) GTEST_SKIP() << "no port range to narrow here";
    brenx_handle* h = nullptr;
    // One handle serves both rounds, and it is taken while the port range is still wide.
    ASSERT_EQ(brenx_get_handle("localhost", &h), 0);
    for (int protocol : {BRENX_PROTOCOL_TCP, BRENX_PROTOCOL_UDP}) {
        SCOPED_TRACE(protocol == BRENX_PROTOCOL_TCP ? "tcp" : "udp");
        const brenx_rpc_trait_t t = trait(protocol);
        const int type = brenx_protocol_socktype(protocol);
        brenx_addr_block_t found{};
        {
            broker_env::write_file(range_file, "40000 40003\n");
            // Reading the file back shows whether the write took effect; the kernel separates the
            // two numbers with a tab where a space was written.
            if (broker_env::read_file(range_file) != "40000\t40003\n")
                GTEST_SKIP() << "the port range cannot be narrowed here";
            // This leaves 40000 as the one port free for IPv6, and 40001 to 40003 for IPv4. A
            // socket on IPv6 port 40000 therefore cannot have its IPv4 twin on the same number.
            held_port v4(AF_INET, type, 40000), v6a(AF_INET6, type, 40001),
                v6b(AF_INET6, type, 40002), v6c(AF_INET6, type, 40003);
            ASSERT_TRUE(v4.bound && v6a.bound && v6b.bound && v6c.bound);
            // The status is kept and checked after the range has been restored, because a failed
            // ASSERT would leave the test with the range still narrowed.
            const tbs_status_t st = brenx_find_server(h, &t, &null_uuid, "", &found);
            broker_env::write_file(range_file, saved);
            ASSERT_EQ(st, 0);
        }
        // One address and no more: the server is offered over IPv4 alone.
        ASSERT_EQ(found.count, 1u);
        ASSERT_EQ(found.addrs[0].sa.sa_family, AF_INET);
        const int port = ntohs(found.addrs[0].in4.sin_port);
        // 40000 was held for IPv4, so a port above it shows the server chose another one for its
        // IPv4 socket.
        EXPECT_TRUE(port > 40000 && port <= 40003) << port;
        brenx_server_conn c = new_conn(protocol == BRENX_PROTOCOL_TCP);
        c.addrs = found;
        ASSERT_EQ(protocol == BRENX_PROTOCOL_TCP ? brenx_connect_to_server_tcp(&t, &c)
                                                 : brenx_connect_to_server_udp(&t, &c),
                  0);
        EXPECT_EQ(plus_one(c.clnt, 41), 42);
        drop(&c);
    }
    brenx_free_handle(h);
}

TEST_F(Connect, PingsABrokerPort) {
    EXPECT_EQ(brenx_nonblock_connect_ping("localhost"), 1);
    EXPECT_EQ(brenx_nonblock_connect_ping("127.0.0.5"), 0);  // a closed port
    ::testing::internal::CaptureStderr();
    // Names under .invalid are reserved and do not resolve. The result is 0 as for a closed port,
    // but here the failed lookup is reported on stderr.
    EXPECT_EQ(brenx_nonblock_connect_ping("no-such-host.invalid"), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation \"getaddrinfo()\" failed (\"no-such-host.invalid\"): "),
              std::string::npos)
        << err;
}

// With every descriptor below 16,400 taken, the test's sockets lie past
// any fixed-size set of 16,384 descriptors and are still waited on.
TEST_F(Connect, PingsWithSocketsPastSixteenThousandDescriptors) {
    constexpr int HIGH = 16400;
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // An ordinary process cannot raise its hard limit, so the test is skipped where 16,464
    // descriptors cannot be had.
    if (was.rlim_max != RLIM_INFINITY && was.rlim_max < static_cast<rlim_t>(HIGH + 64)) {
        GTEST_SKIP() << "the descriptor limit stays below " << HIGH + 64;
    }
    struct rlimit more = was;
    // The 64 above HIGH leave room for the sockets that the ping opens once the lower numbers are
    // gone.
    more.rlim_cur = static_cast<rlim_t>(HIGH + 64);
    if (was.rlim_cur < more.rlim_cur) {
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    for (;;) {
        // Each duplicate takes the lowest free number, so the loop closes the gaps on its way up.
        // Once 16,399 is handed out, everything below 16,400 is in use; an earlier failure is
        // caught by the assertions after the loop.
        const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        fillers.push_back(fd);
        if (fd >= HIGH - 1) break;
    }
    ASSERT_FALSE(fillers.empty());
    ASSERT_GE(fillers.back(), HIGH - 1);
    EXPECT_EQ(brenx_nonblock_connect_ping("localhost"), 1);
    EXPECT_EQ(brenx_nonblock_connect_ping("127.0.0.5"), 0);  // refused once waited on
    for (int fd : fillers) ::close(fd);
    ::close(base);
    ::setrlimit(RLIMIT_NOFILE, &was);
}

TEST_F(Connect, ServerGroupSubstitutionFollowsItsKnob) {
    // Neither 0 nor 1, so the check for 0 below proves that the call stored its answer.
    int enabled = 7;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(brenx_enable_server_group_substitution(0, &enabled), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(enabled, 0);
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", "300\n"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(brenx_enable_server_group_substitution(0, &enabled), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server group list substitution enabled, cache lifetime = 300"),
              std::string::npos)
        << out;
    EXPECT_EQ(enabled, 1);
    ::testing::internal::CaptureStdout();
    // With 1 as the first argument the same setting prints nothing, and the caller may pass null
    // when it does not want the answer.
    EXPECT_EQ(brenx_enable_server_group_substitution(1, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", "soon\n"));
    ::testing::internal::CaptureStderr();
    // A value that is not a number is an error, and it also turns the answer from the earlier 1
    // back to 0.
    EXPECT_EQ(brenx_enable_server_group_substitution(0, &enabled), TBS_ST_EINVAL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("brenx_knob_get_integer(server_group_cache_lifetime)"), std::string::npos)
        << err;
    EXPECT_EQ(enabled, 0);
    // The lifetime is put back to 0 and the file removed, so the 300 used above does not carry
    // over into later tests.
    credutl_set_server_group_lifetime(0);
    ::unlink((broker_env::root_dir() + "/hostdata/config/server_group_lifetime").c_str());
}

}  // namespace

BROKER_ENV_MAIN()
