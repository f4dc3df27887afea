// Hosts, addresses and sockets: host names and address lookups against fake
// hosts, socket addresses and their text forms, RPC clients by address with
// their descriptors moved out of the standard-I/O range, and the NFS flush.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "id_fixture.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// Checks the host and socket helpers at three levels: address functions on records built in
// memory, socket functions on real loopback sockets and socket pairs, and host look-ups against
// fake hosts. The builders v4addr and v6addr take the port in host order and store it in network
// order. Most address results are compared as text through text_of, which shows address and port
// together. Helpers that take a generic address get it through sa. The look-up tests share the
// Hosts fixture, which needs the fake hosts in place and takes the IP version setting out of the
// environment afterwards.
struct sockaddr_in v4addr(const char* text, int port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

struct sockaddr_in6 v6addr(const char* text, int port) {
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

const struct sockaddr* sa(const void* p) {
    return static_cast<const struct sockaddr*>(p);
}

// The text is copied into the returned string before the local buffer goes.
std::string text_of(const void* addr) {
    char buf[300];
    return sysutl_sockaddr_to_str(sa(addr), sizeof buf, buf);
}

TEST(Sockaddr, TextForms) {
    const struct sockaddr_in a = v4addr("10.1.2.3", 371);
    EXPECT_EQ(text_of(&a), "[10.1.2.3]:371");
    const struct sockaddr_in6 b = v6addr("fd00::1", 8080);
    EXPECT_EQ(text_of(&b), "[fd00::1]:8080");
    struct sockaddr other {};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(text_of(&other), "<unresolvable address>");
    // Room for seven characters and the terminator, so the text is cut but still ends properly.
    char small[8];
    EXPECT_STREQ(sysutl_sockaddr_to_str(sa(&a), sizeof small, small), "[10.1.2");

    struct netbuf nb {};
    struct sockaddr_in copy = a;
    nb.buf = &copy;
    nb.len = nb.maxlen = sizeof copy;
    char buf[64];
    EXPECT_STREQ(sysutl_netbuf_to_str(&nb, sizeof buf, buf), "[10.1.2.3]:371");
    // maxlen keeps the full size, so it is len that has to be checked against the family.
    nb.len = 4;  // too short for its family
    EXPECT_STREQ(sysutl_netbuf_to_str(&nb, sizeof buf, buf), "<unresolvable address>");

    char host[64], serv[16];
    EXPECT_EQ(sysutl_host_numeric(sa(&b), sizeof host, host, sizeof serv, serv), 0);
    EXPECT_STREQ(host, "fd00::1");
    EXPECT_STREQ(serv, "8080");
    // A marker that shows whether a failing call writes to the host buffer; it must not.
    std::strcpy(host, "untouched");
    EXPECT_EQ(sysutl_host_numeric(&other, sizeof host, host, sizeof serv, serv), 1);
    EXPECT_STREQ(host, "untouched");
}

TEST(Sockaddr, Ipv4MappedRoundTrip) {
    const struct sockaddr_in in4 = v4addr("192.0.2.1", 371);
    // Starts with a port and scope of its own, to show that the conversion replaces only the
    // address: the result keeps 999 and does not take the 371 of the IPv4 record.
    struct sockaddr_in6 in6 = v6addr("::", 999);
    in6.sin6_scope_id = 3;
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&in6)), 0);
    ASSERT_EQ(sysutl_set_ipv4_as_ipv6mapped(&in4, &in6), 0);
    EXPECT_EQ(text_of(&in6), "[::ffff:192.0.2.1]:999");  // port kept
    EXPECT_EQ(in6.sin6_scope_id, 3u);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&in6)), 1);
    struct in_addr back {};
    ASSERT_EQ(sysutl_get_v4mapped_addr(sa(&in6), &back), 0);
    EXPECT_EQ(back.s_addr, in4.sin_addr.s_addr);
    // A plain IPv4 address is not a mapped one, so there is nothing to extract and the call
    // answers 1.
    EXPECT_EQ(sysutl_get_v4mapped_addr(sa(&in4), &back), 1);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(&in4)), 0);
}

TEST(Sockaddr, CompareCopySizePort) {
    struct sockaddr_in6 a = v6addr("fd00::7", 1), b = v6addr("fd00::7", 2);
    // Port and scope now both differ while the address is the same: the host comparison ignores
    // them and the full comparison does not.
    b.sin6_scope_id = 9;
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(&a), sa(&b)), 1);
    EXPECT_EQ(sysutl_sockaddr_equal(sa(&a), sa(&b)), 0);
    const struct sockaddr_in c = v4addr("10.0.0.1", 1), d = v4addr("10.0.0.1", 1);
    EXPECT_EQ(sysutl_sockaddr_equal(sa(&c), sa(&d)), 1);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(&a), sa(&c)), 0);

    EXPECT_EQ(sysutl_sockaddr_size(sa(&a)), 28);  // the system's IPv6 record
    EXPECT_EQ(sysutl_sockaddr_size(sa(&c)), 16);
    struct sockaddr_storage st;
    // The pattern shows where the copy ends. An IPv4 record is 16 bytes, so byte 16 must still be
    // 0xee.
    std::memset(&st, 0xee, sizeof st);
    ASSERT_EQ(sysutl_copy_sockaddr(reinterpret_cast<struct sockaddr*>(&st), sa(&c)), 0);
    EXPECT_EQ(std::memcmp(&st, &c, sizeof c), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&st)[sizeof c], 0xee);
    struct sockaddr bad {};
    bad.sa_family = AF_UNIX;
    EXPECT_EQ(sysutl_copy_sockaddr(reinterpret_cast<struct sockaddr*>(&st), &bad), 1);
    EXPECT_EQ(sysutl_sockaddr_size(&bad), 0);

    in_port_t port = 0;
    // The port goes in and comes out in network order, so callers convert it themselves.
    ASSERT_EQ(sysutl_sockaddr_set_port(reinterpret_cast<struct sockaddr*>(&a), htons(371)), 0);
    ASSERT_EQ(sysutl_sockaddr_get_port(sa(&a), &port), 0);
    EXPECT_EQ(port, htons(371));
    EXPECT_EQ(sysutl_sockaddr_get_port(&bad, &port), 1);

    struct sockaddr_in6 any, loop;
    // Filled with junk so that the port of 0 in the text below must come from the initialiser.
    std::memset(&any, 0x11, sizeof any);
    ASSERT_EQ(sysutl_sockaddr_any_init(AF_INET6, reinterpret_cast<struct sockaddr*>(&any)), 0);
    EXPECT_EQ(text_of(&any), "[::]:0");
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET6, reinterpret_cast<struct sockaddr*>(&loop)),
              0);
    EXPECT_EQ(text_of(&loop), "[::1]:0");
    struct sockaddr_in loop4;
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET, reinterpret_cast<struct sockaddr*>(&loop4)),
              0);
    EXPECT_EQ(text_of(&loop4), "[127.0.0.1]:0");
    EXPECT_EQ(sysutl_sockaddr_any_init(AF_UNIX, reinterpret_cast<struct sockaddr*>(&loop4)), 1);

    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET), 1);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET6), 2);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_UNIX), 0);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(2), AF_INET6);
    // A value outside the table becomes AF_UNSPEC, just as an unknown system family becomes 0 in
    // the other direction.
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(7), AF_UNSPEC);
    EXPECT_STREQ(ks_addrfamily_names[1], "IPv4");
    EXPECT_STREQ(ks_addrfamily_names[2], "IPv6");
}

TEST(Sockets, PopcountAndControls) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(1, &set);
    FD_SET(31, &set);
    FD_SET(40, &set);
    // The count works on whole 32-bit words. A limit of 2 covers bits 0 to 31 and so finds 1 and
    // 31; a limit of 33 covers 64 bits and also finds 40; a limit of 0 covers nothing.
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 2), 2);  // rounded up to 32
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 33), 3);
    EXPECT_EQ(sysutl_fd_set_popcount(&set, 0), 0);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "hello", 5), 5);
    int ready = -1;
    EXPECT_EQ(sysutl_socket_bytes_ready(sv[1], &ready), 0);
    EXPECT_EQ(ready, 5);
    EXPECT_EQ(sysutl_set_socket_interrupting(sv[1]), 0);
    // The signal for arriving data goes to the owner of the descriptor, so the process has to be
    // set as well as the flag.
    EXPECT_EQ(fcntl(sv[1], F_GETOWN), getpid());
    EXPECT_NE(fcntl(sv[1], F_GETFL) & O_ASYNC, 0);
    EXPECT_EQ(sysutl_clear_socket_interrupting(sv[1]), 0);
    EXPECT_EQ(fcntl(sv[1], F_GETFL) & O_ASYNC, 0);
    close(sv[0]);
    close(sv[1]);
    // The descriptor is closed by now, so the query fails and answers 1.
    EXPECT_EQ(sysutl_socket_bytes_ready(sv[1], &ready), 1);
    const std::uint32_t a = sysutl_sock_port_uniquifier();
    // The two values are only expected to differ when some time has passed between the calls.
    usleep(1000);
    EXPECT_NE(sysutl_sock_port_uniquifier(), a);
}

// A listening TCP socket on the loopback address.
int listener(struct sockaddr_in* addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    *addr = v4addr("127.0.0.1", 0);
    // Port 0 lets the system choose a free one; getsockname then writes the chosen port into addr,
    // where the caller needs it to connect.
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, sa(addr), sizeof *addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(addr), &len) != 0)
        return -1;
    return fd;
}

TEST(RpcClients, DescriptorsLeaveTheStdioRange) {
    struct sockaddr_in addr;
    const int lfd = listener(&addr);
    ASSERT_GE(lfd, 0);
    int fd = -1;
    // The connection completes in the listen queue, so the client can be made before anything is
    // accepted. The -1 in fd is replaced by the client's descriptor.
    CLIENT* cl = sysutl_clnttcp_create(sa(&addr), 390518, 2, &fd, 0, 0);
    ASSERT_NE(cl, nullptr);
    EXPECT_GE(fd, 256);
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    const int afd = sysutl_accept(lfd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
    EXPECT_GE(afd, 256);
    clnt_destroy(cl);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the client closes its descriptor";
    close(afd);

    int ufd = -1;
    // Nothing answers datagrams on this port, so making the client must not depend on a reply.
    CLIENT* ucl = sysutl_clntudp_create(sa(&addr), 390512, 3, {1, 0}, &ufd);
    ASSERT_NE(ucl, nullptr);
    EXPECT_GE(ufd, 256);
    clnt_destroy(ucl);
    EXPECT_EQ(fcntl(ufd, F_GETFD), -1);

    // Nobody listens any more: one message, no client, no descriptor left.
    close(lfd);
    // Captures descriptor 2, where the failure message is expected.
    stdio_capture err(2);
    fd = -1;
    EXPECT_EQ(sysutl_clnttcp_create_ext(sa(&addr), 390518, 2, &fd, 0, 0), nullptr);
    EXPECT_NE(err.finish().find("Connect failed."), std::string::npos);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    struct sockaddr bad {};
    bad.sa_family = AF_UNIX;
    EXPECT_EQ(sysutl_clnttcp_create(&bad, 1, 1, &fd, 0, 0), nullptr);
}

TEST(NfsFlush, MissingFileFlushesItsParent) {
    char tmpl[] = "/tmp/velka_nfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Non-blocking, so a flush that creates nothing fails the read below at once instead of
    // hanging the test.
    const int in = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_DELETE), 0);
    // Neither "not" nor "not/yet" exists, so the nearest existing directory is the watched one.
    sysutl_nfs_flush((dir + "/not/yet/there.txt").c_str());
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(struct inotify_event) char buf[4096];
    const ssize_t n = read(in, buf, sizeof buf);
    ASSERT_GT(n, 0) << "nothing was created in the nearest existing directory";
    int created = 0, deleted = 0;
    // Events vary in length: a fixed header followed by len bytes of name. The step at the end of
    // the loop has to add both.
    for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        const std::string name = ev->len > 0 ? ev->name : "";
        EXPECT_EQ(name.rfind(".nfs_lock_file.", 0), 0u) << name;
        // The process id in the name keeps the temporary files of different processes apart.
        EXPECT_NE(name.find("." + std::to_string(getpid())), std::string::npos) << name;
        created += (ev->mask & IN_CREATE) != 0;
        deleted += (ev->mask & IN_DELETE) != 0;
        p += sizeof(struct inotify_event) + ev->len;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(deleted, 1);
    close(in);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

class Hosts : public ::testing::Test {
protected:
    void SetUp() override { NSS_WRAP_REQUIRED(); }
    // Also runs after a failed ASSERT, so a version set halfway through a test does not reach the
    // next one.
    void TearDown() override { unsetenv("TOVIN_IP_VERSION"); }
};

TEST_F(Hosts, NamesAndLookups) {
    EXPECT_STREQ(sysutl_myhostname(), "thishost");
    // Compares the pointers, not the text: both calls must return the same buffer.
    EXPECT_EQ(sysutl_myhostname(), sysutl_myhostname());  // read once

    char canon[SYSUTL_CANONICAL_SIZE];
    EXPECT_EQ(sysutl_host_canonical("server-alias", canon), 0);
    EXPECT_STREQ(canon, "server.example.com");
    EXPECT_EQ(sysutl_host_canonical("no-such-host", canon), 1);
    // Unlike sysutl_host_numeric, a failure here does write to the buffer, leaving a placeholder
    // that can be printed.
    EXPECT_STREQ(canon, "<unresolvable canonical name>");

    struct addrinfo* res = nullptr;
    ASSERT_EQ(sysutl_host_addr("server", nullptr, SOCK_STREAM, &res), 0);
    EXPECT_EQ(text_of(res->ai_addr), "[10.0.0.2]:0");
    freeaddrinfo(res);
    ASSERT_EQ(sysutl_host_addr_numeric("10.9.8.7", &res), 0);
    EXPECT_EQ(text_of(res->ai_addr), "[10.9.8.7]:0");
    freeaddrinfo(res);
    // Cleared because the freed list must not be taken for a result of the failing call, which has
    // to leave null.
    res = nullptr;
    EXPECT_NE(sysutl_host_addr_numeric("server", &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_NE(sysutl_host_addr("no-such-host", nullptr, SOCK_DGRAM, &res), 0);

    // The name resolves to an IPv4 address only, so asking for version 6 finds nothing and version
    // 4 works again.
    setenv("TOVIN_IP_VERSION", "6", 1);
    EXPECT_NE(sysutl_host_addr("server", nullptr, SOCK_STREAM, &res), 0);
    setenv("TOVIN_IP_VERSION", "4", 1);
    ASSERT_EQ(sysutl_host_addr("server", "371", SOCK_STREAM, &res), 0);
    EXPECT_EQ(text_of(res->ai_addr), "[10.0.0.2]:371");
    freeaddrinfo(res);
    unsetenv("TOVIN_IP_VERSION");
    ASSERT_EQ(sysutl_host_addr("server", nullptr, 0, &res), 0);
    freeaddrinfo(res);

    const struct sockaddr_in a = v4addr("10.0.0.3", 22);
    char host[256], serv[32];
    ASSERT_EQ(sysutl_host_name(sa(&a), sizeof host, host, sizeof serv, serv), 0);
    EXPECT_NE(std::string(host).find("other"), std::string::npos) << host;
}

TEST_F(Hosts, DomainAndPlatform) {
    char buf[SYSUTL_DOMAIN_SIZE];
    // This text stands for a host without a domain and is reported as a failure, not returned as a
    // name.
    sysutl_set_host_domain_for_test("(none)");
    EXPECT_EQ(sysutl_get_host_domain_name(buf, sizeof buf), 1);
    sysutl_set_host_domain_for_test("eng.example");
    EXPECT_EQ(sysutl_get_host_domain_name(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "eng.example");
    // Too small for the 11 characters of "eng.example" and their terminator, so the call fails
    // instead of returning part of the name.
    char tiny[4];
    EXPECT_EQ(sysutl_get_host_domain_name(tiny, sizeof tiny), 1);  // never cut
    sysutl_set_host_domain_for_test(nullptr);
    char desc[SYSUTL_PLATFORM_DESC_SIZE];
    EXPECT_NE(std::string(sysutl_platform_description(desc)).find(" ("), std::string::npos);
}

}  // namespace

// Placed outside the unnamed namespace, after all the tests.
ID_FIXTURE_MAIN()
