// The broker client against stand-in brokers in a network of the test's own:
// handles and their cache, registration and lookup, servers the broker
// starts, older brokers, a broker that died, and time zones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "brenx/brenx_service.h"
#include "brenx/clnt_tz.h"
#include "broker_env.h"
#include "ks/credutl_client.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "tbs/status.h"

namespace {

constexpr std::uint32_t test_prog = 0x20004242;

const tbs_uuid_t some_uuid = {{1, 2, 3, 4}, {5, 6}, {7, 8}, 9, 10, {11, 12, 13, 14, 15, 16}};
const tbs_uuid_t other_uuid = {{9, 9, 9, 9}, {9, 9}, {9, 9}, 9, 9, {9, 9, 9, 9, 9, 9}};

std::atomic<time_t> fake_now{0};
time_t fake_clock() {
    return fake_now.load();
}

void serve(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    int v = 0;
    if (rq->rq_proc != 1 || !KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_int), &v)) {
        ks_svcerr_noproc(xprt);
        return;
    }
    v += 1;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &v);
}

// Calls procedure 1 of the program at the address; -1 when the call fails.
int call_inc(const brenx_sockaddr_t& addr, std::uint32_t prog, int protocol, int value) {
    int fd = -1;
    CLIENT* c = protocol == BRENX_PROTOCOL_TCP
                    ? ks_clnttcp_create_sockaddr(&addr.sa, prog, 1, &fd, 0, 0)
                    : ks_clntudp_create_sockaddr(&addr.sa, prog, 1, {1, 0}, &fd);
    if (c == nullptr) return -1;
    int out = -1;
    struct timeval t = {10, 0};
    if (clnt_call(c, 1, ks_xdrproc(xdr_int), reinterpret_cast<char*>(&value), ks_xdrproc(xdr_int),
                  reinterpret_cast<char*>(&out), t) != RPC_SUCCESS)
        out = -1;
    CLNT_DESTROY(c);
    return out;
}

int call_pid(const brenx_sockaddr_t& addr, std::uint32_t prog) {
    int fd = -1;
    CLIENT* c = ks_clnttcp_create_sockaddr(&addr.sa, prog, 1, &fd, 0, 0);
    if (c == nullptr) return -1;
    int out = -1;
    struct timeval t = {10, 0};
    if (clnt_call(c, 2, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_int),
                  reinterpret_cast<char*>(&out), t) != RPC_SUCCESS)
        out = -1;
    CLNT_DESTROY(c);
    return out;
}

class Broker : public ::testing::Test {
protected:
    void SetUp() override { BROKER_ENV_REQUIRE(); }
    void TearDown() override {
        brenx_set_clock_for_test(nullptr);
        brenx_reset_handles_for_test();
        b.stop();
    }
    broker_env::broker b;
};

TEST_F(Broker, HandlesToOneHostShareOneRecordAndParkOnce) {
    ASSERT_TRUE(b.start("share"));
    brenx_handle* h1 = nullptr;
    brenx_handle* h2 = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &h1), TBS_STATUS_OK);
    ASSERT_EQ(brenx_get_handle("localhost", &h2), TBS_STATUS_OK);
    EXPECT_EQ(h1->shared, h2->shared);
    EXPECT_EQ(brenx_handle_refcount_for_test(h1), 2);
    EXPECT_EQ(brenx_get_server_protocol_version(h1), 6);
    // Another transport or authentication flag is another record.
    brenx_handle* tcp = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &tcp), TBS_STATUS_OK);
    EXPECT_NE(tcp->shared, h1->shared);
    brenx_free_handle(h1);
    EXPECT_EQ(brenx_cache_stats_for_test().parked, 0);
    brenx_free_handle(h2);
    brenx_free_handle(tcp);
    const brenx_cache_stats s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 2);
    EXPECT_EQ(s.parked_open, 2);
    EXPECT_EQ(s.hashed, 2);
}

// A handle still held when the cache is reset (as a test that ended early
// holds its own) is left out of the cache with a name of its own: the next
// handle to the host gets a record of its own, and each is freed once.
TEST_F(Broker, AHandleHeldOverAResetIsLeftOutOfTheCache) {
    ASSERT_TRUE(b.start("reset"));
    brenx_handle* held = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &held), TBS_STATUS_OK);
    brenx_reset_handles_for_test();
    EXPECT_EQ(brenx_cache_stats_for_test().hashed, 0);
    EXPECT_EQ(brenx_handle_bucket_for_test(held), -1);
    brenx_handle* next = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &next), TBS_STATUS_OK);
    EXPECT_NE(next->shared, held->shared);
    EXPECT_EQ(brenx_get_server_protocol_version(held), 6) << "the held handle still works";
    brenx_free_handle(held);
    brenx_free_handle(next);
    const brenx_cache_stats s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.hashed, 1);
    EXPECT_EQ(s.parked, 1);
}

TEST_F(Broker, ParkedRecordsAreEvictedAndTrimmed) {
    ASSERT_TRUE(b.start("evict"));
    // Six records: each spelling of the host that lands in another bucket
    // is a record of its own.
    const char* names[] = {"localhost", "127.0.0.1", "LOCALHOST", "Localhost", "lOcalhost",
                           "loCalhost", "locAlhost", "locaLhost", "localHost", "localhOst"};
    std::vector<brenx_handle*> hs;
    for (const char* n : names) {
        brenx_handle* h = nullptr;
        ASSERT_EQ(brenx_get_handle_proto(n, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK) << n;
        bool dup = false;
        for (brenx_handle* o : hs) dup = dup || o->shared == h->shared;
        if (dup) {
            brenx_free_handle(h);
            continue;
        }
        hs.push_back(h);
        if (hs.size() == 6) break;
    }
    ASSERT_EQ(hs.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) brenx_free_handle(hs[i]);
    brenx_cache_stats s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 3);
    EXPECT_EQ(s.parked_open, 2);  // the oldest lost its socket
    EXPECT_EQ(brenx_handle_has_client_for_test(hs[3]), 1);
    for (std::size_t i = 3; i < 6; ++i) brenx_free_handle(hs[i]);
    s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 5);  // the sixth evicted the oldest
    EXPECT_EQ(s.hashed, 5);
    EXPECT_EQ(s.parked_open, 2);
    EXPECT_EQ(s.timer_armed, 1);
    // A trimmed record is contacted again when taken back.
    brenx_handle* again = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(names[1], BRENX_PROTOCOL_TCP, &again), TBS_STATUS_OK);
    EXPECT_EQ(brenx_handle_has_client_for_test(again), 1);
    brenx_free_handle(again);
}

TEST_F(Broker, IdleRecordsCloseAfterSixtySeconds) {
    ASSERT_TRUE(b.start("idle"));
    fake_now = 1000;
    brenx_set_clock_for_test(fake_clock);
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &h), TBS_STATUS_OK);
    brenx_free_handle(h);
    fake_now = 1060;
    brenx_free_cached_handles();
    EXPECT_EQ(brenx_cache_stats_for_test().parked, 1);
    fake_now = 1061;
    brenx_cached_handle_close_check(nullptr);
    const brenx_cache_stats s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 0);
    EXPECT_EQ(s.hashed, 0);
    EXPECT_EQ(s.timer_armed, 0);
}

TEST_F(Broker, RegisteredServerIsFoundAndAnswersOverTcpAndUdp) {
    ASSERT_TRUE(b.start("e2e"));
    brenx_socket_desc tcp[2], udp[2];
    int ntcp = 0, nudp = 0;
    ASSERT_EQ(brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, test_prog, tcp, &ntcp), TBS_STATUS_OK);
    ASSERT_EQ(brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, test_prog, udp, &nudp), TBS_STATUS_OK);
    std::vector<ks_svcxprt*> xprts;
    for (int i = 0; i < ntcp; ++i) xprts.push_back(ks_svctcp_create(tcp[i].fd, 0, 0));
    for (int i = 0; i < nudp; ++i) xprts.push_back(ks_svcudp_create(udp[i].fd));
    for (ks_svcxprt* x : xprts) {
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(ks_svc_register(x, test_prog, 1, serve, 0), 1);
    }
    struct loop_thread {
        std::atomic<bool> stop{false};
        std::thread t{[this] {
            while (!stop) ks_svc_poll_once(20);
        }};
        ~loop_thread() {
            stop = true;
            t.join();
        }
    };
    auto loop = std::make_unique<loop_thread>();
    const brenx_rpc_trait_t ttcp{test_prog, 1, BRENX_PROTOCOL_TCP};
    const brenx_rpc_trait_t tudp{test_prog, 1, BRENX_PROTOCOL_UDP};
    EXPECT_EQ(brenx_register_server(nullptr, &ttcp, &some_uuid, "/qib/a", tcp, ntcp),
              TBS_STATUS_OK);
    EXPECT_EQ(brenx_register_server(nullptr, &tudp, &some_uuid, "/qib/a", udp, nudp),
              TBS_STATUS_OK);
    EXPECT_EQ(brenx_server_idle(nullptr, 0), TBS_STATUS_OK);
    EXPECT_EQ(brenx_server_busy(nullptr, &some_uuid), TBS_STATUS_OK);
    EXPECT_EQ(brenx_server_alternate_uuid(nullptr, &other_uuid), TBS_STATUS_OK);

    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &h), TBS_STATUS_OK);
    brenx_addr_block_t found{};
    ASSERT_EQ(brenx_find_server(h, &ttcp, &some_uuid, "/qib/a", &found), TBS_STATUS_OK);
    ASSERT_EQ(found.count, 1u);  // the broker is reached over IPv4 only
    EXPECT_EQ(found.addrs[0].sa.sa_family, AF_INET);
    EXPECT_EQ(found.addrs[0].in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(call_inc(found.addrs[0], test_prog, BRENX_PROTOCOL_TCP, 41), 42);
    ASSERT_EQ(brenx_find_server(h, &tudp, &other_uuid, "", &found), TBS_STATUS_OK);
    EXPECT_EQ(call_inc(found.addrs[0], test_prog, BRENX_PROTOCOL_UDP, 7), 8);
    // Unknown servers.
    const brenx_rpc_trait_t none{test_prog + 1, 1, BRENX_PROTOCOL_TCP};
    EXPECT_EQ(brenx_find_server(h, &none, &some_uuid, "", &found), TBS_ST_NOT_FOUND);
    brenx_free_handle(h);
    // Without a handle the lookup asks the local broker.
    found = brenx_addr_block_t{};
    ASSERT_EQ(brenx_find_server(nullptr, &ttcp, &some_uuid, "/qib/a", &found), TBS_STATUS_OK);
    EXPECT_EQ(call_inc(found.addrs[0], test_prog, BRENX_PROTOCOL_TCP, 5), 6);
    EXPECT_EQ(brenx_find_server(nullptr, &none, &some_uuid, "", &found), TBS_ST_NOT_FOUND);

    loop.reset();
    for (ks_svcxprt* x : xprts) KS_SVC_DESTROY(x);
    ks_svc_unregister(test_prog, 1);
}

TEST_F(Broker, RegistrationRefusesThreeSocketsAndFindsGuardGenericHandles) {
    ASSERT_TRUE(b.start("refuse"));
    brenx_socket_desc three[3] = {};
    for (auto& d : three) {
        d.addr.in4.sin_family = AF_INET;
        d.protocol = BRENX_PROTOCOL_TCP;
    }
    const brenx_rpc_trait_t t{test_prog, 1, BRENX_PROTOCOL_TCP};
    EXPECT_EQ(brenx_register_server(nullptr, &t, &some_uuid, "", three, 3), TBS_ST_ERROR);
    brenx_handle* g = nullptr;
    ASSERT_EQ(brenx_get_generic_service_handle(nullptr, BRENX_PROTOCOL_UDP, 390520, &g),
              TBS_STATUS_OK);
    brenx_addr_block_t found{};
    const brenx_rpc_trait_t storage{390514, 3, BRENX_PROTOCOL_UDP};
    EXPECT_EQ(brenx_find_server(g, &storage, &some_uuid, "", &found), TBS_ST_ERROR);
    const brenx_rpc_trait_t generic{390520, 1, BRENX_PROTOCOL_UDP};
    EXPECT_EQ(brenx_find_server(g, &generic, &some_uuid, "", &found), TBS_ST_NOT_FOUND);
    // A plain handle to the same broker is no generic one, and the other
    // way round: the restriction belongs to the handles that asked for it.
    brenx_handle* plain = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_UDP, &plain), TBS_STATUS_OK);
    EXPECT_NE(plain->shared, g->shared);
    EXPECT_EQ(brenx_find_server(plain, &storage, &some_uuid, "", &found), TBS_ST_NOT_FOUND);
    brenx_free_handle(g);
    ASSERT_EQ(brenx_get_generic_service_handle(nullptr, BRENX_PROTOCOL_UDP, 390520, &g),
              TBS_STATUS_OK);
    EXPECT_NE(plain->shared, g->shared);
    EXPECT_EQ(brenx_find_server(g, &storage, &some_uuid, "", &found), TBS_ST_ERROR);
    brenx_free_handle(g);
    brenx_free_handle(plain);
}

// The broker starts the listed server on a find; the server takes its
// sockets from its last argument, registers and answers; when the broker
// ends, the lifeline ends the server.
class BrokerStart : public Broker, public ::testing::WithParamInterface<int> {};

TEST_P(BrokerStart, FindStartsTheServerAndTheLifelineEndsIt) {
    const int protocol = GetParam();
    const std::string proto = protocol == BRENX_PROTOCOL_TCP ? "tcp" : "udp";
    const std::string line = std::to_string(test_prog) + " 1 " + proto + " " +
                             broker_env::bin_dir() + "/brenx_test_server " +
                             std::to_string(test_prog) + " -\n";
    ASSERT_TRUE(b.start("start_" + proto, line));
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, protocol, &h), TBS_STATUS_OK);
    const brenx_rpc_trait_t t{test_prog, 1, protocol};
    const tbs_uuid_t null_uuid{};
    brenx_addr_block_t found{};
    ASSERT_EQ(brenx_find_server(h, &t, &null_uuid, "", &found), TBS_STATUS_OK);
    brenx_free_handle(h);
    EXPECT_EQ(call_inc(found.addrs[0], test_prog, protocol, 99), 100);
    int pid = -1;
    if (protocol == BRENX_PROTOCOL_TCP) {
        pid = call_pid(found.addrs[0], test_prog);
        ASSERT_GT(pid, 0);
    }
    // The second find answers from the registration, without a new server.
    ASSERT_EQ(brenx_get_handle_proto(nullptr, protocol, &h), TBS_STATUS_OK);
    brenx_addr_block_t again{};
    ASSERT_EQ(brenx_find_server(h, &t, &null_uuid, "", &again), TBS_STATUS_OK);
    EXPECT_EQ(again.addrs[0].in4.sin_port, found.addrs[0].in4.sin_port);
    brenx_free_handle(h);
    b.stop();
    if (pid > 0) {
        EXPECT_TRUE(broker_env::wait_gone(pid));
    }
}

// The pipes a process holds open.
int pipes_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        const std::string link = dir + "/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "pipe:", 5) == 0)
            ++n;
    }
    return n;
}

// A server the broker started and that then ended loses its registration,
// and the broker lets go of its lifeline: the next find starts another one.
TEST_F(Broker, AServerThatEndsLosesItsRegistrationAndItsLifeline) {
    const std::string line = std::to_string(test_prog) + " 1 tcp " + broker_env::bin_dir() +
                             "/brenx_test_server " + std::to_string(test_prog) + " -\n";
    ASSERT_TRUE(b.start("ends", line));
    const int before = pipes_of(b.pid());
    const brenx_rpc_trait_t t{test_prog, 1, BRENX_PROTOCOL_TCP};
    const tbs_uuid_t null_uuid{};
    brenx_addr_block_t found{};
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK);
    ASSERT_EQ(brenx_find_server(h, &t, &null_uuid, "", &found), TBS_STATUS_OK);
    const int first = call_pid(found.addrs[0], test_prog);
    ASSERT_GT(first, 0);
    EXPECT_EQ(pipes_of(b.pid()), before + 1);  // the lifeline's write end
    ::kill(first, SIGKILL);
    ASSERT_TRUE(broker_env::wait_gone(first));
    bool released = false;
    for (int i = 0; i < 400 && !released; ++i) {
        released = pipes_of(b.pid()) == before;
        if (!released) ::usleep(25000);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(brenx_find_server(h, &t, &null_uuid, "", &found), TBS_STATUS_OK);
    brenx_free_handle(h);
    const int second = call_pid(found.addrs[0], test_prog);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

INSTANTIATE_TEST_SUITE_P(Transports, BrokerStart,
                         ::testing::Values(BRENX_PROTOCOL_TCP, BRENX_PROTOCOL_UDP));

TEST_F(Broker, VersionFiveBrokerGivesAUsableHandleAndTheOlderLookup) {
    const std::string line = std::to_string(test_prog) + " 1 tcp " + broker_env::bin_dir() +
                             "/brenx_test_server " + std::to_string(test_prog) + " -\n";
    ASSERT_TRUE(b.start("v5", line, "version 5\n"));
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK);
    EXPECT_EQ(brenx_get_server_protocol_version(h), 5);
    const brenx_rpc_trait_t t{test_prog, 1, BRENX_PROTOCOL_TCP};
    const tbs_uuid_t null_uuid{};
    brenx_addr_block_t found{};
    ASSERT_EQ(brenx_find_server(h, &t, &null_uuid, "", &found), TBS_STATUS_OK);
    EXPECT_EQ(found.count, 1u);
    EXPECT_EQ(found.addrs[0].sa.sa_family, AF_INET);
    EXPECT_EQ(call_inc(found.addrs[0], test_prog, BRENX_PROTOCOL_TCP, 1), 2);
    brenx_free_handle(h);
}

TEST_F(Broker, ACachedRecordWhoseBrokerDiedIsRetriedOnceWithAFreshOne) {
    fake_now = 5000;
    brenx_set_clock_for_test(fake_clock);
    ASSERT_TRUE(b.start("dead1"));
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK);
    brenx_free_handle(h);
    b.stop();
    fake_now = 5010;  // past the contact interval: the record is contacted again
    broker_env::broker second;
    ASSERT_TRUE(second.start("dead2"));
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK);
    // The parked record's connection went with the first broker: only a
    // fresh record reaches the second one.
    EXPECT_EQ(brenx_handle_refcount_for_test(h), 1);
    EXPECT_EQ(brenx_cache_stats_for_test().hashed, 1);
    brenx_free_handle(h);
    second.stop();
    // No broker at all: the fresh record fails too, and nothing stays.
    fake_now = 5020;
    EXPECT_NE(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &h), TBS_STATUS_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(brenx_cache_stats_for_test().hashed, 0);
}

// Buckets worked out by hand: h starts as the transport index and takes
// each byte as h = rotl(h, 5) + c; "localhost" wraps the rotation.
TEST(BrokerHandleBucket, NameAndTransport) {
    struct {
        const char* name;
        int protocol, bucket;
    } cases[] = {
        {"a", 1, 9},          // 1 -> 32 + 97 = 129
        {"ab", 1, 6},         // 129 -> 4128 + 98 = 4226
        {"ab", 2, 0},         // 161 -> 5152 + 98 = 5250
        {"localhost", 1, 3},  // 0x88f65a65
        {"localhost", 2, 5},  // 0x88f67a65
        {"LOCALHOST", 1, 1},  // 0x46e5b53d
        {"", 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brenx_hash_name_and_proto(c.name, c.protocol), c.bucket)
            << c.name << " " << c.protocol;
}

// A broker that answers version 4 refuses the handle with 1007, also when
// the record was cached: the refused record leaves the cache, which stays
// whole for the records that follow.
TEST_F(Broker, VersionFourBrokerRefusesFreshAndCachedRecords) {
    fake_now = 7000;
    brenx_set_clock_for_test(fake_clock);
    ASSERT_TRUE(b.start("v4_before"));
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle(nullptr, &h), TBS_STATUS_OK);
    brenx_free_handle(h);
    b.stop();
    broker_env::broker old;
    ASSERT_TRUE(old.start("v4", "", "version 4\n"));
    fake_now = 7010;  // the parked record is contacted again
    EXPECT_EQ(brenx_get_handle(nullptr, &h), TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(h, nullptr);
    brenx_cache_stats s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 0);
    EXPECT_EQ(s.parked_open, 0);
    EXPECT_EQ(s.hashed, 0);
    // A fresh record is refused the same way.
    EXPECT_EQ(brenx_get_handle(nullptr, &h), TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(brenx_cache_stats_for_test().hashed, 0);
    old.stop();
    broker_env::broker after;
    ASSERT_TRUE(after.start("v4_after"));
    ASSERT_EQ(brenx_get_handle(nullptr, &h), TBS_STATUS_OK);
    EXPECT_EQ(brenx_handle_refcount_for_test(h), 1);
    brenx_free_handle(h);
    s = brenx_cache_stats_for_test();
    EXPECT_EQ(s.parked, 1);
    EXPECT_EQ(s.parked_open, 1);
    EXPECT_EQ(s.hashed, 1);
}

TEST_F(Broker, QuietUnknownHostIsNotFound) {
    brenx_handle* h = nullptr;
    // Without a name service in this network the resolver may only say
    // "try again".
    const tbs_status_t st =
        brenx_get_handle_prim_proto("no-such-host.invalid", BRENX_PROTOCOL_UDP, 0, 1, &h);
    EXPECT_TRUE(st == TBS_ST_NOT_FOUND || st == BRENX_ST_RESOLVER_AGAIN) << st;
    EXPECT_EQ(h, nullptr);
}

TEST_F(Broker, TimeZoneOfABrokerUnderAnotherZone) {
    ASSERT_TRUE(b.start("tz", "", "", {"TZ=EST5EDT,M3.2.0/2,M11.1.0/2"}));
    ::setenv("TZ", "UTC0", 1);
    clnt_tz_info_t rec{};
    ASSERT_EQ(brenx_tzinfo(2007, nullptr, &rec), TBS_STATUS_OK);
    EXPECT_EQ(rec.version, 1);
    EXPECT_EQ(rec.offset, 300);
    EXPECT_EQ(rec.bias, -60);
    EXPECT_STREQ(rec.st_name, "EST");
    EXPECT_STREQ(rec.dt_name, "EDT");
    const clnt_tz_date_t dt{107, 2, 11, 0, 2, 0, 0}, st{107, 10, 4, 0, 2, 0, 0};
    EXPECT_EQ(std::memcmp(&rec.dt_trans, &dt, sizeof dt), 0);
    EXPECT_EQ(std::memcmp(&rec.st_trans, &st, sizeof st), 0);
    // A year the broker refuses.
    EXPECT_EQ(brenx_tzinfo(1970, nullptr, &rec), TBS_ST_EINVAL);
}

TEST_F(Broker, RestartToggleReturnsTheBrokersResult) {
    if (!credutl_is_privileged()) GTEST_SKIP() << "needs a privileged caller";
    ASSERT_TRUE(b.start("toggle"));
    EXPECT_EQ(brenx_toggle_server_restart(1, "qibrpc_server"), 0);
    EXPECT_EQ(brenx_toggle_server_restart(0, "qibrpc_server"), 1);
}

}  // namespace

BROKER_ENV_MAIN()
