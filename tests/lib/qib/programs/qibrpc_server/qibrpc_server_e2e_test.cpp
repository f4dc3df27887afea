// qibrpc_server as a real process: started by the broker and by hand, its
// command line and refusals, the contact call and the opening of the qib,
// unservable requests, the parent-directory
// scans, statistics, SIGHUP and who may stop it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "brenx/brenx_proto.h"
#include "ks/credutl_sid.h"
#include "ks/credutl_xdr.h"
#include "ks/rpc_msg.h"
#include "qib/acc.h"
#include "qib/elem.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/obj.h"
#include "qib/ver.h"
#include "server_env.h"
#include "svrstats/svrstats.h"
#include "tbs/status.h"

namespace {

using namespace server_test;
using qibrpc_raw::client;

constexpr std::uint32_t NULL_QIBH = 0x7FFFFFFF;

std::string run_output(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int st = ::pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

class ServerProcess : public ServerTest {};

TEST_F(ServerProcess, StartedByTheBrokerItIsFoundCalledCountedAndEndsWithTheBroker) {
    start_broker(true);
    struct sockaddr_in addr {};
    ASSERT_TRUE(find(&addr));
    client a;
    ASSERT_TRUE(a.connect(addr)) << broker_env::read_file(broker_.folder() + "/stderr")
                                 << broker_env::read_file(q->host + "/log/qibrpc_server_log")
                                 << ntohs(addr.sin_port);
    EXPECT_EQ(contact(a, 7), (words{0, 1, 7}));
    EXPECT_EQ(open_qib(a, q->replica, q->stg), (words{0, 1, 0}));
    // Well-known object 1, the qib object: the example's repository object.
    words reply;
    ASSERT_EQ(a.call(27, with_handle(0, {1}), &reply), RPC_SUCCESS);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0u);
    EXPECT_EQ(reply[1], 1u);
    const std::uint32_t qib_obj = reply[2];
    // Its oid is the qib's.
    ASSERT_EQ(a.call(33, with_handle(0, {qib_obj}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, qibrpc_raw::cat({{0, 1}, uuid_words(q->qib_oid)}));

    // One busy report at the first call of the first client.
    EXPECT_TRUE(eventually([&] { return broker_calls(BRENX_PROC_SERVER_BUSY) == 1; }));
    EXPECT_TRUE(broker_lines("sched").empty());
    // A second client's first call sends the count 2 at once.
    client b;
    ASSERT_TRUE(b.connect(addr));
    EXPECT_EQ(contact(b, 7), (words{0, 1, 7}));
    ASSERT_TRUE(eventually([&] { return broker_lines("sched").size() == 1; }));
    const std::string sched = broker_lines("sched")[0];
    const pid_t pid = reported_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sched, std::to_string(pid) + " " + uuid_text(q->replica) + " 2 0");
    EXPECT_EQ(broker_calls(BRENX_PROC_SERVER_BUSY), 1);
    // Idle once both have left, with the flag 0.
    a.close();
    EXPECT_TRUE(broker_lines("idle").empty());
    b.close();
    ASSERT_TRUE(eventually([&] { return !broker_lines("idle").empty(); }));
    EXPECT_EQ(broker_lines("idle"), (std::vector<std::string>{std::to_string(pid) + " 0"}));
    // Ending the broker ends the server (the lifeline).
    broker_.stop();
    EXPECT_TRUE(broker_env::wait_gone(pid));
}

TEST_F(ServerProcess, TheClientProgramFindsTheServerThroughTheBrokerAndRunsNamedProcedures) {
    start_broker(true);
    int st = -1;
    const std::string out =
        run_output(q->bin + "/qibrpc_client " + uuid_text(q->replica) + " " + q->stg +
                       " qib_ob_get_wk_obj:1 27,g2:1 qib_type_get_occurs:5",
                   &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("1 ok: 0 1 7\n58 ok: 0 1 0\n27 ok: 0 1 "), std::string::npos) << out;
    // Object 5 of the example is a type: its occurrence word.
    EXPECT_NE(out.find("\n41 ok: 0 1 "), std::string::npos) << out;
    // An unknown procedure is a usage error.
    run_output(q->bin + "/qibrpc_client " + uuid_text(q->replica) + " " + q->stg + " no_such", &st);
    EXPECT_EQ(st, 2);
}

TEST_F(ServerProcess, ByHandItMakesItsOwnSocketsAndEndsIdleWhenNobodyCalls) {
    start_broker(false);
    ::unlink((q->host + "/log/qibrpc_server_log").c_str());
    process p;
    start_by_hand(&p, {"-d"}, false, {"VELKA_TEST_QIBRPC_CONNECT_TIMEOUT=2"}, 0,
                  VELKA_SEAMED_BIN_DIR);
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    // Statistics requests make no client: the time-out stands.
    {
        struct sockaddr_in a = addr;
        int sock = RPC_ANYSOCK;
        CLIENT* s = clnttcp_create(&a, SVRSTATS_PROGRAM, SVRSTATS_VERSION, &sock, 0, 0);
        ASSERT_NE(s, nullptr);
        svrstats_reply_t r{};
        struct timeval tv {
            10, 0
        };
        EXPECT_EQ(clnt_call(s, SVRSTATS_PROC_GET, ks_xdrproc(xdr_void), nullptr,
                            reinterpret_cast<xdrproc_t>(xdr_svrstats_reply_t),
                            reinterpret_cast<char*>(&r), tv),
                  RPC_SUCCESS);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_svrstats_reply_t), reinterpret_cast<char*>(&r));
        auth_destroy(s->cl_auth);
        clnt_destroy(s);
    }
    EXPECT_EQ(broker_calls(BRENX_PROC_REGISTER_SERVER), 1);
    const std::string idle0 = std::to_string(p.pid) + " 0";
    const std::string idle1 = std::to_string(p.pid) + " 1";
    EXPECT_EQ(broker_lines("idle"), (std::vector<std::string>{idle0}));
    EXPECT_EQ(p.wait_exit(30), 0) << broker_env::read_file(p.out);
    EXPECT_EQ(broker_lines("idle"), (std::vector<std::string>{idle0, idle1}));
    EXPECT_EQ(broker_calls(BRENX_PROC_SERVER_BUSY), 0);
    // In debug mode the statistics were printed at the start, no log file.
    const std::string out = broker_env::read_file(p.out);
    EXPECT_NE(out.find(": 0 clients, busy   0.00"), std::string::npos) << out;
    EXPECT_EQ(::access((q->host + "/log/qibrpc_server_log").c_str(), F_OK), -1);
}

// What "rpcinfo -t" checks, on the server's own port: a null call of
// program 390518 version 2 (the system's rpcinfo asks rpcbind for the
// program first, and the server registers with the broker only).
TEST_F(ServerProcess, ByHandItAnswersTheNullCallOnItsOwnPortAndStopsOn76) {
    start_broker(false);
    process p;
    start_by_hand(&p, {"-d"});
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    int sock = RPC_ANYSOCK;
    CLIENT* ping = clnttcp_create(&addr, 390518, 2, &sock, 0, 0);
    ASSERT_NE(ping, nullptr);
    struct timeval tv {
        10, 0
    };
    EXPECT_EQ(clnt_call(ping, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, tv),
              RPC_SUCCESS);
    // Version 1 is not served.
    auth_destroy(ping->cl_auth);
    clnt_destroy(ping);
    sock = RPC_ANYSOCK;
    CLIENT* v1 = clnttcp_create(&addr, 390518, 1, &sock, 0, 0);
    ASSERT_NE(v1, nullptr);
    EXPECT_NE(clnt_call(v1, 0, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, tv),
              RPC_SUCCESS);
    auth_destroy(v1->cl_auth);
    clnt_destroy(v1);
    client c;
    ASSERT_TRUE(c.connect(addr));
    words reply;
    ASSERT_EQ(c.call(76, {}, &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0}));
    EXPECT_EQ(p.wait_exit(20), 0);
}

// Without "-d" the output goes to the server's log, copied there after
// each reply.
TEST_F(ServerProcess, ASighupPrintsTheLoadOnceAndThenTheTableOfTheTimeSince) {
    start_broker(false);
    const std::string log = q->host + "/log/qibrpc_server_log";
    ::unlink(log.c_str());
    process p;
    start_by_hand(&p, {});
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    client c;
    ASSERT_TRUE(c.connect(addr));
    ASSERT_EQ(contact(c, 7), (words{0, 1, 7}));
    ASSERT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    words reply;
    const auto logged = [&](const std::string& text) {
        return eventually([&] {
            c.call(27, with_handle(0, {1}), &reply);
            return broker_env::read_file(log).find(text) != std::string::npos;
        });
    };
    ::kill(p.pid, SIGHUP);
    ASSERT_TRUE(logged(": 1 clients, busy")) << broker_env::read_file(log);
    EXPECT_NE(broker_env::read_file(log).find("sbrk = "), std::string::npos);
    EXPECT_EQ(broker_env::read_file(log).find("calls--q/call"), std::string::npos);
    // The second prints the calls since the first.
    ::kill(p.pid, SIGHUP);
    ASSERT_TRUE(logged("Totals for")) << broker_env::read_file(log);
    const std::string text = broker_env::read_file(log);
    EXPECT_NE(text.find("calls--q/call-cpu/call-rt/call--%rt"), std::string::npos) << text;
    EXPECT_NE(text.find("qib_ob_get_wk_obj() [OUT]"), std::string::npos) << text;
    ASSERT_EQ(c.call(76, {}, &reply), RPC_SUCCESS);
    EXPECT_EQ(p.wait_exit(20), 0) << broker_env::read_file(log) << broker_env::read_file(p.out);
}

TEST_F(ServerProcess, CommandLineBannersAndRefusals) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* shows;
    };
    const row rows[] = {
        {{"-Ver"}, 0, "qibrpc_server"},
        {{"-VERSION"}, 0, "qibrpc_server"},
        {{"-verall"}, 0, "qibrpc_server"},
        {{}, 1, "qibrpc_server: [-d] <qib_pathname>"},
        {{"-d"}, 1, "qibrpc_server: [-d] <qib_pathname>"},
        {{"-x", "/tmp"}, 1, "qibrpc_server: [-d] <qib_pathname>"},
        {{"-d", "/tmp", "/tmp"}, 1, "qibrpc_server: [-d] <qib_pathname>"},
        {{"-d", "/nonexistent/qib"}, 1, "Unable to open file \"/nonexistent/qib\""},
    };
    for (const row& r : rows) {
        std::string cmd = q->bin + "/qibrpc_server";
        for (const std::string& a : r.args) cmd += " " + a;
        SCOPED_TRACE(cmd);
        int st = -1;
        const std::string out = run_output(cmd, &st);
        EXPECT_EQ(st, r.status);
        EXPECT_NE(out.find(r.shows), std::string::npos) << out;
    }
}

TEST_F(ServerProcess, AStorageDirectoryOfAnotherHostIsRefusedBeforeTheBrokerHearsOfIt) {
    const std::string other = broker_env::root_dir() + "/" + name + ".stg";
    ASSERT_EQ(std::system(("bash -c 'source \"" + std::string(VELKA_TEST_DATA_DIR) +
                           "/../../../scripts/qib-layout.sh\"; qib_layout_storage \"" + other +
                           "\"' && echo elsewhere > \"" + other + "/.hostname\"")
                              .c_str()),
              0);
    start_broker(false);
    process p;
    start_by_hand(&p, {"-d", other}, true);
    EXPECT_EQ(p.wait_exit(20), 1);
    const std::string out = broker_env::read_file(p.out);
    EXPECT_NE(out.find("specifies incorrect hostname for server; expected hostname: elsewhere"),
              std::string::npos)
        << out;
    EXPECT_EQ(broker_calls(BRENX_PROC_REGISTER_SERVER), 0);
    EXPECT_TRUE(broker_lines("idle").empty());
}

// The broker hands over TCP sockets only: anything else is described and
// the server ends with status 1.
TEST_F(ServerProcess, AnInheritedSocketThatIsNotTcpEndsTheStartUp) {
    start_broker(false);
    int lifeline[2];
    ASSERT_EQ(::pipe(lifeline), 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    struct sockaddr_in a = qibrpc_raw::loopback(0);
    ASSERT_EQ(::bind(udp, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    process p;
    start_by_hand(
        &p, {"-d", q->stg, "-S" + std::to_string(lifeline[0]) + ":" + std::to_string(udp) + ",udp"},
        true);
    EXPECT_EQ(p.wait_exit(20), 1);
    const std::string out = broker_env::read_file(p.out);
    EXPECT_NE(out.find("AF_INET"), std::string::npos) << out;
    EXPECT_NE(out.find("UDP"), std::string::npos) << out;
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    ::close(udp);
    EXPECT_EQ(broker_calls(BRENX_PROC_REGISTER_SERVER), 0);
}

// Out of descriptors the server warns, stops watching its sockets for a
// moment and serves the connections it has; once some go, it accepts again.
TEST_F(ServerProcess, RunningOutOfDescriptorsIsAWarningAndTheServerGoesOn) {
    start_broker(false);
    process p;
    start_by_hand(&p, {"-d"}, false, {}, 64);
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    client first;
    ASSERT_TRUE(first.connect(addr));
    ASSERT_EQ(contact(first, 7), (words{0, 1, 7}));
    // More connections than the server has descriptors for.
    std::vector<int> extra;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
            extra.push_back(fd);
        else
            ::close(fd);
    }
    EXPECT_TRUE(eventually([&] {
        return broker_env::read_file(p.out).find("Accept failed: Too many open files") !=
               std::string::npos;
    }));
    words reply;
    EXPECT_EQ(first.call(1, {0, 7}, &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, 7}));
    EXPECT_TRUE(p.alive());
    for (int fd : extra) ::close(fd);
    // Room again: a new client is served.
    client later;
    ASSERT_TRUE(later.connect(addr));
    EXPECT_EQ(later.call(1, {0, 7}, &reply, 20), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, 7}));
    ASSERT_EQ(later.call(76, {}, &reply), RPC_SUCCESS);
    EXPECT_EQ(p.wait_exit(20), 0);
}

// One server by hand for the requests' edge cases.
class Requests : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        start_broker(false);
        start_by_hand(&p, {"-d"});
        ASSERT_TRUE(wait_registered(&addr));
    }
    void TearDown() override {
        p.kill();
        ServerTest::TearDown();
    }
    process p;
    struct sockaddr_in addr {};
};

TEST_F(Requests, ContactTypesAndTheOpenOfTheServedReplicaOnly) {
    client c;
    ASSERT_TRUE(c.connect(addr));
    // Before any contact call the connection is refused the qib.
    EXPECT_EQ(open_qib(c, q->replica, q->stg), (words{1007, 1, NULL_QIBH}));
    // An unknown type is kept, answered with 7 and 1007, and still refused.
    EXPECT_EQ(contact(c, 3), (words{1007, 1, 7}));
    EXPECT_EQ(open_qib(c, q->replica, q->stg), (words{1007, 1, NULL_QIBH}));
    EXPECT_EQ(contact(c, 7), (words{0, 1, 7}));
    // Another replica, or another storage path: permission denied.
    tbs_uuid_t other = q->replica;
    other.node[0] ^= 1;
    EXPECT_EQ(open_qib(c, other, q->stg), (words{1063, 1, NULL_QIBH}));
    EXPECT_EQ(open_qib(c, q->replica, "/elsewhere"), (words{1063, 1, NULL_QIBH}));
    // No replica at all: invalid arguments.
    words reply;
    ASSERT_EQ(c.call(58,
                     qibrpc_raw::cat(
                         {{0, 0, 0}, qibrpc_raw::str8("localhost"), qibrpc_raw::str8(q->stg), {1}}),
                     &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{1072, 1, NULL_QIBH}));
    // The served one, with a trailing slash as well.
    EXPECT_EQ(open_qib(c, q->replica, q->stg + "/"), (words{0, 1, 0}));
    EXPECT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    // A new connection starts without a contact type.
    client d;
    ASSERT_TRUE(d.connect(addr));
    EXPECT_EQ(open_qib(d, q->replica, q->stg), (words{1007, 1, NULL_QIBH}));
}

TEST_F(Requests, UnservedAndUndecodableRequestsLeaveTheServerServing) {
    client c;
    ASSERT_TRUE(c.connect(addr));
    ASSERT_EQ(contact(c, 7), (words{0, 1, 7}));
    ASSERT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    words reply;
    EXPECT_EQ(c.call(0, {}, &reply), RPC_SUCCESS);
    EXPECT_TRUE(reply.empty());
    for (std::uint32_t proc : {11u, 14u, 62u, 87u, 1000u})
        EXPECT_EQ(c.call(proc, with_handle(0, {1}), &reply), RPC_PROCUNAVAIL) << proc;
    // A handle index past the table, a header with low bits set.
    EXPECT_EQ(c.call(27, with_handle(1, {1}), &reply), RPC_CANTDECODEARGS);
    EXPECT_EQ(c.call(27, {0x101, 0, 0, 1}, &reply), RPC_CANTDECODEARGS);
    EXPECT_EQ(c.call(27, {0x100, 0, 0, 1}, &reply), RPC_SUCCESS);
    // Every entry is there: the occurrence word of a type of the example
    // (object 5), and an object that is not there answered by the entry
    // with the place of its value present.
    EXPECT_EQ(c.call(41, with_handle(0, {5}), &reply), RPC_SUCCESS);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0u);
    EXPECT_EQ(c.call(41, with_handle(0, {0x7fff0000}), &reply), RPC_SUCCESS);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_NE(reply[0], 0u);
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("is not available"), std::string::npos) << log;
    // Still serving.
    EXPECT_EQ(c.call(27, with_handle(0, {1}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply[0], 0u);
}

TEST_F(Requests, StatisticsOnTheServersOwnConnections) {
    client c;
    ASSERT_TRUE(c.connect(addr));
    ASSERT_EQ(contact(c, 7), (words{0, 1, 7}));
    ASSERT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    words reply;
    ASSERT_EQ(c.call(27, with_handle(0, {1}), &reply), RPC_SUCCESS);
    // A connection of the statistics service's own program.
    struct sockaddr_in a = addr;
    int sock = RPC_ANYSOCK;
    CLIENT* s = clnttcp_create(&a, SVRSTATS_PROGRAM, SVRSTATS_VERSION, &sock, 0, 0);
    ASSERT_NE(s, nullptr);
    auto ask = [&](svrstats_reply_t* r) {
        *r = {};
        struct timeval tv {
            10, 0
        };
        return clnt_call(s, SVRSTATS_PROC_GET, ks_xdrproc(xdr_void), nullptr,
                         reinterpret_cast<xdrproc_t>(xdr_svrstats_reply_t),
                         reinterpret_cast<char*>(r), tv);
    };
    auto value = [](const svrstats_reply_t& r, std::uint32_t key) -> long {
        for (std::uint32_t i = 0; i + 1 < r.n_words; i += 2)
            if (r.words[i] == key) return r.words[i + 1];
        return -1;
    };
    svrstats_reply_t r1, r2;
    ASSERT_EQ(ask(&r1), RPC_SUCCESS);
    EXPECT_EQ(r1.status, 0);
    ASSERT_EQ(r1.n_words, 28u);
    EXPECT_EQ(r1.words[0], 0u);
    EXPECT_EQ(r1.words[1], 390518u);
    EXPECT_EQ(value(r1, 2), 3);   // procedures 1, 58 and 27
    EXPECT_EQ(value(r1, 41), 1);  // the statistics connection is not counted
    EXPECT_EQ(value(r1, 6), sysconf(_SC_CLK_TCK));
    EXPECT_EQ(std::memcmp(&r1.uuid, &q->replica, sizeof r1.uuid), 0);
    // The database of the handle, merged into one record.
    ASSERT_EQ(r1.n_db, 1u);
    EXPECT_NE(std::string(r1.db[0].db_path).find(q->stg), std::string::npos);
    // The connections: at most the counted ones, each with its addresses.
    ASSERT_EQ(r1.n_clients, 1u);
    EXPECT_EQ(r1.clients[0].kind, 1);
    // No call in between: the longest call is 0 in the second answer.
    ASSERT_EQ(ask(&r2), RPC_SUCCESS);
    EXPECT_EQ(value(r2, 39), 0);
    EXPECT_EQ(value(r2, 40), 0);
    EXPECT_EQ(value(r2, 2), 3);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_svrstats_reply_t), reinterpret_cast<char*>(&r1));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_svrstats_reply_t), reinterpret_cast<char*>(&r2));
    auth_destroy(s->cl_auth);
    clnt_destroy(s);
    // Only the repository client was ever counted.
    EXPECT_EQ(broker_calls(BRENX_PROC_SERVER_BUSY), 1);
    EXPECT_TRUE(broker_lines("sched").empty());
}

TEST_F(Requests, OnlyRootOrTheStorageOwnerStopsTheServer) {
    // Another user of this host, by the kernel's word.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
        client c;
        if (!c.connect(addr, 54321, 54321)) ::_exit(3);
        words reply;
        if (c.call(76, {}, &reply) != RPC_SUCCESS) ::_exit(4);
        ::_exit(reply == words{1051} ? 0 : 5);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no other user to become";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(p.alive());
    // Root may.
    client c;
    ASSERT_TRUE(c.connect(addr));
    words reply;
    ASSERT_EQ(c.call(76, {}, &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0}));
    const pid_t pid = p.pid;
    EXPECT_EQ(p.wait_exit(20), 0);
    EXPECT_EQ(broker_lines("idle").back(), std::to_string(pid) + " 1");
}

// The facts the open check and the handle-alone procedures give, against
// the same reads made in this process before the server opened the qib.
TEST_F(ServerProcess, TheOpenCheckByContactTypeAndTheQibsFactsAsTheLibraryReadsThem) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&q->replica, nullptr, nullptr, 1, &h), 0);
    std::int32_t acl = -1, feature = -1, min_client = 0;
    int replicated = -1, enforced = -1;
    credutl_sid_credentials_t owner{};
    ASSERT_EQ(map_get_acl_enforcement(h, &acl), 0);
    ASSERT_EQ(map_get_feature_level(h, &feature), 0);
    ASSERT_EQ(ob_get_min_client_flevel(h, &min_client), 0);
    ASSERT_EQ(map_is_replicated_ext(h, &replicated), 0);
    const int pc_line_count = map_is_pc_line_count(h);
    ASSERT_EQ(acc_check_acls_enforced(h, 2, &enforced), 0);
    const tbs_status_t owner_st = map_get_qib_owner(h, &owner);
    map_db_close_qib(&h);

    process p;
    start_by_hand(&p, {"-d"});
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    const auto passes = [&](std::uint32_t type) {
        if (type == 7) return true;
        if (!(acl == 0 || acl == 1 || (acl == 2 && type == 6))) return false;
        if (feature < 7) return true;
        return type == 4 ? min_client < 6 : type == 5 ? min_client < 8 : min_client < 9;
    };
    for (std::uint32_t type : {4u, 5u, 6u, 7u}) {
        SCOPED_TRACE("contact type " + std::to_string(type));
        client c;
        ASSERT_TRUE(c.connect(addr));
        ASSERT_EQ(contact(c, type), (words{0, 1, type}));
        const words expected = passes(type) ? words{0, 1, 0} : words{1007, 1, NULL_QIBH};
        EXPECT_EQ(open_qib(c, q->replica, q->stg), expected);
    }
    client c;
    ASSERT_TRUE(c.connect(addr));
    ASSERT_EQ(contact(c, 7), (words{0, 1, 7}));
    ASSERT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    words reply;
    ASSERT_EQ(c.call(59, with_handle(0, {}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, static_cast<std::uint32_t>(replicated != 0)}));
    ASSERT_EQ(c.call(63, with_handle(0, {}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, static_cast<std::uint32_t>(pc_line_count != 0)}));
    ASSERT_EQ(c.call(78, with_handle(0, {2}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, static_cast<std::uint32_t>(enforced != 0)}));
    // The owner: outer boolean 1, then the inner one and the record.
    ASSERT_EQ(c.call(74, with_handle(0, {}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[0], static_cast<std::uint32_t>(owner_st));
    EXPECT_EQ(reply[1], 1u);
    EXPECT_EQ(reply[2], owner_st == 0 ? 1u : 0u);
}

// A whole cursor scan in this process, a batch of one at a time.
template <typename Scan>
std::vector<tbs_dbid_t> scan_here(qibinfo* h, Scan scan, bool* ok = nullptr) {
    std::vector<tbs_dbid_t> got;
    if (ok != nullptr) *ok = false;
    qib_cursor_h_t cursor = nullptr;
    for (int calls = 0; calls < 64; ++calls) {
        tbs_dbid_t one = 0;
        int n = 0;
        if (scan(h, &cursor, &one, &n) != 0) {
            ob_cursor_close(h, &cursor);
            return {};
        }
        if (cursor == nullptr) {
            if (ok != nullptr) *ok = true;
            break;
        }
        if (n == 1) got.push_back(one);
    }
    return got;
}

// The same scan through the server: the procedure with the fields before
// the cursor, the cursor sent back until a reply carries 0.  Each reply is
// n (optional), status, cursor (optional), the maximum, the items.
std::vector<tbs_dbid_t> scan_there(client& c, std::uint32_t proc, const words& fields,
                                   int* replies) {
    std::vector<tbs_dbid_t> got;
    std::uint32_t cursor = 0;
    *replies = 0;
    for (int calls = 0; calls < 64; ++calls) {
        words w = fields;
        w.insert(w.end(), {1, cursor, 1});
        words reply;
        if (c.call(proc, with_handle(0, w), &reply) != RPC_SUCCESS) return {0xdead};
        ++*replies;
        EXPECT_GE(reply.size(), 7u);
        if (reply.size() < 7 || reply[0] != 1 || reply[2] != 0 || reply[3] != 1) return {0xbad};
        EXPECT_EQ(reply[5], 1u);                 // the maximum as asked
        EXPECT_EQ(reply.size(), 7u + reply[6]);  // the items as counted
        cursor = reply[4];
        if (cursor == 0) break;
        EXPECT_EQ(reply[1], reply[6]);
        for (std::uint32_t i = 0; i < reply[6] && 7 + i < reply.size(); ++i)
            got.push_back(reply[7 + i]);
    }
    return got;
}

// Procedures 37 and 85 run the library's parent-directory scans: the same
// directories, in the same batches, as the scans give in this process.
TEST_F(ServerProcess, TheParentDirectoryScansAnswerAsTheLibrarysScans) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&q->replica, nullptr, nullptr, 1, &h), 0);
    // The first object of the example that some directory names.
    // The first object of the example that some directory names, and one
    // before it that none names.
    tbs_dbid_t named = 0, unnamed = 0;
    std::vector<tbs_dbid_t> elems, vers;
    for (tbs_dbid_t dbid = 1; dbid < 2000 && elems.empty(); ++dbid) {
        bool ok = false;
        elems = scan_here(
            h,
            [&](qibinfo* qh, qib_cursor_h_t* c, tbs_dbid_t* out, int* n) {
                return obj_next_parent_nsdirs(qh, dbid, 1, c, 1, out, n);
            },
            &ok);
        named = dbid;
        if (ok && elems.empty() && unnamed == 0) unnamed = dbid;
    }
    ASSERT_NE(unnamed, 0u);
    ASSERT_FALSE(elems.empty());
    vers = scan_here(h, [&](qibinfo* qh, qib_cursor_h_t* c, tbs_dbid_t* out, int* n) {
        return obj_next_parent_nsdir_vers_byelem(qh, named, elems[0], c, 1, out, n);
    });
    ASSERT_FALSE(vers.empty());
    EXPECT_EQ(h->open_cursors, 0);
    map_db_close_qib(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    int replies = 0;
    EXPECT_EQ(scan_there(c, 37, {named, 1}, &replies), elems);
    EXPECT_EQ(replies, static_cast<int>(elems.size()) + 1);  // the last batch, then the end
    EXPECT_EQ(scan_there(c, 85, {named, elems[0]}, &replies), vers);
    EXPECT_EQ(replies, static_cast<int>(vers.size()) + 1);
    // An object no directory names: one reply, no entries, no cursor.
    words reply;
    ASSERT_EQ(c.call(37, with_handle(0, {unnamed, 1, 1, 0, 1}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[2], 0u);
    EXPECT_EQ(reply[4], 0u);
    // Not an entry that is missing.
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("qib_obj_next_parent_nsdir"), std::string::npos) << log;
}

// Procedures that the library's public entries answer: the same values as
// the entries give in this process, and none of them missing.
TEST_F(ServerProcess, RepositoryAndObjectProceduresAnswerAsTheirEntriesDoInProcess) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    std::uint32_t gen = 0;
    tbs_dbid_t root = 0;
    ASSERT_EQ(qib_ob_get_gen_num(h, &gen), 0);
    ASSERT_EQ(qib_ob_get_root_nsdir_elem(h, &root), 0);
    // Readability as this build decides it (the access checks may not be
    // there yet: then the same failure on both sides).
    int readable = -1;
    const tbs_status_t readable_st = qib_obj_is_readable(h, root, &readable);
    int unknown_readable = -1;
    const tbs_status_t unknown_st = qib_obj_is_readable(h, 0x7fff0000, &unknown_readable);
    EXPECT_NE(unknown_st, 0);
    EXPECT_EQ(unknown_readable, 0);
    // File status of an element, read from its stored record, and of an
    // element type, whose identities come from its creation event.
    tbs_dbid_t elem = 0, eltype = 0;
    for (tbs_dbid_t d = 1; d < 4000 && (elem == 0 || eltype == 0); ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        if (m == 2 && elem == 0) elem = d;
        if (m == 13 && eltype == 0) eltype = d;
    }
    ASSERT_NE(elem, 0u);
    ASSERT_NE(eltype, 0u);
    tbs_fstat_db_t elem_fs{}, eltype_fs{};
    ASSERT_EQ(qib_obj_get_fstat_db(h, elem, 0, &elem_fs), 0);
    ASSERT_EQ(qib_obj_get_fstat_db(h, eltype, 0, &eltype_fs), 0);
    // A view the qib does not know, and the storage host's clock (asked of
    // the storage-pool server, which this test may not run: then the same
    // failure on both sides).
    tbs_uuid_t no_view{};
    tbs_uuid_set_time_low(&no_view, 0x7e57);
    tbs_dbid_t view = 99;
    const tbs_status_t view_st = qib_ob_view_uuid_to_view(h, &no_view, &view);
    timeval before{};
    const tbs_status_t time_st = qib_ob_get_time(h, &before);
    qib_ob_destroy_handle(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    ASSERT_EQ(c.call(24, with_handle(0, {}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, gen}));
    ASSERT_EQ(c.call(25, with_handle(0, {}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, root}));
    ASSERT_EQ(c.call(77, with_handle(0, {root}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(readable_st), 1,
                            static_cast<std::uint32_t>(readable)}));
    ASSERT_EQ(c.call(77, with_handle(0, {0x7fff0000}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(unknown_st), 1, 0}));
    for (auto [obj, fs] : {std::pair{elem, elem_fs}, std::pair{eltype, eltype_fs}}) {
        ASSERT_EQ(c.call(70, with_handle(0, {obj, 0}), &reply), RPC_SUCCESS);
        EXPECT_EQ(reply, qibrpc_raw::cat({{0, 1}, fstat_words(fs)})) << obj;
    }
    ASSERT_EQ(c.call(28, with_handle(0, qibrpc_raw::cat({{1}, uuid_words(no_view)})), &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(view_st), 1, view}));
    ASSERT_EQ(c.call(26, with_handle(0, {}), &reply), RPC_SUCCESS);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], static_cast<std::uint32_t>(time_st));
    if (time_st == 0) {
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_GE(reply[2], static_cast<std::uint32_t>(before.tv_sec));
        EXPECT_LE(reply[2], static_cast<std::uint32_t>(before.tv_sec) + 60);
        EXPECT_LT(reply[3], 1000000u);
    }
    ASSERT_EQ(c.call(70, with_handle(0, {0x7fff0000, 0}), &reply), RPC_SUCCESS);
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(reply[0], 0u);
    EXPECT_NE(reply[0], 1001u);
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    for (const char* entry : {"qib_ob_get_gen_num", "qib_ob_get_root_nsdir_elem",
                              "qib_obj_is_readable", "qib_obj_get_fstat_db",
                              "qib_ob_view_uuid_to_view", "qib_ob_get_time"})
        EXPECT_EQ(log.find(std::string("entry ") + entry + " is not available"),
                  std::string::npos)
            << log;
}

// A raise inside a procedure's operation passes the entry, which aborts
// the handle's transactions, and reaches the frame around the event loop:
// the server reports itself idle and ends, and the qib opens in this
// process afterwards with nothing left open.
TEST_F(ServerProcess, ARaiseInsideAnOperationEndsTheServer) {
    start_broker(false);
    const std::string marker = broker_.folder() + "/raise_now";
    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(
        serve_by_hand(&p, &c, {"VELKA_TEST_QIBRPC_RAISE_FILE=" + marker}, VELKA_SEAMED_BIN_DIR));
    words reply;
    ASSERT_EQ(c.call(24, with_handle(0, {}), &reply), RPC_SUCCESS);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0u);
    {
        std::FILE* f = std::fopen(marker.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_NE(c.call(24, with_handle(0, {}), &reply), RPC_SUCCESS);
    EXPECT_EQ(p.wait_exit(30), 0) << broker_env::read_file(p.out);
    EXPECT_TRUE(eventually([&] { return !broker_lines("idle").empty(); }));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the raise was not made";
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    std::uint32_t gen = 0;
    EXPECT_EQ(qib_ob_get_gen_num(h, &gen), 0);
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
    qib_ob_destroy_handle(&h);
}

// Procedures 42, 44, 48 and 69 run the library's version queries: the
// same branch, number, labels and checkout answer as in this process.
TEST_F(ServerProcess, TheVersionProceduresAnswerAsTheLibrarysQueries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&q->replica, nullptr, nullptr, 1, &h), 0);
    // The first version of the example that has a number.
    tbs_dbid_t ver = 0, branch = 0;
    qib_ver_num_t num = 0;
    for (tbs_dbid_t dbid = 1; dbid < 4000 && ver == 0; ++dbid) {
        qib_mtype_t m = 0;
        if (map_obj_get_mtype(h, dbid, &m) != 0 || m != 8) continue;
        if (ver_get_ver_num(h, dbid, &num) == 0 && ver_get_branch(h, dbid, &branch) == 0)
            ver = dbid;
    }
    ASSERT_NE(ver, 0u);
    qib_ckout_info_t info{};
    const tbs_status_t ckout = ver_get_ckout_info(h, ver, &info);
    std::vector<tbs_dbid_t> labels(64);
    qib_cursor_h_t cursor = nullptr;
    int n = 0;
    ASSERT_EQ(ver_next_labels(h, ver, &cursor, 64, labels.data(), &n), 0);
    if (cursor != nullptr) ob_cursor_close(h, &cursor);
    labels.resize(static_cast<std::size_t>(n));
    map_db_close_qib(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    ASSERT_EQ(c.call(42, with_handle(0, {ver}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, branch}));
    ASSERT_EQ(c.call(44, with_handle(0, {ver}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, num}));
    ASSERT_EQ(c.call(69, with_handle(0, {ver}), &reply), RPC_SUCCESS);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], static_cast<std::uint32_t>(ckout));
    int replies = 0;
    EXPECT_EQ(scan_there(c, 48, {ver}, &replies), labels);
    // Not entries that are missing.
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("entry qib_ver_"), std::string::npos) << log;
}

// Procedure 54 takes its construction record from the client: a record
// this qib could not have prepared (names outside a version's cleartext,
// a pool that is not its element's, an oid that is no version here) is
// 1072, and nothing in the storage changes.
TEST_F(ServerProcess, AHostileCleanUpRecordChangesNothingInTheStorage) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&q->replica, nullptr, nullptr, 1, &h), 0);
    tbs_dbid_t ver = 0, elem = 0, pool = 0;
    for (tbs_dbid_t dbid = 1; dbid < 4000 && ver == 0; ++dbid) {
        qib_mtype_t m = 0;
        if (map_obj_get_mtype(h, dbid, &m) == 0 && m == 8) ver = dbid;
    }
    ASSERT_NE(ver, 0u);
    ASSERT_EQ(map_ver_get_elem(h, ver, &elem), 0);
    ASSERT_EQ(elem_get_pool(h, elem, 3, &pool), 0);
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, ver, &oid), 0);
    map_db_close_qib(&h);
    // Files a record could name.
    const std::string planted = q->stg + "/c/0/0/tmp_1.1";
    const std::string victim = q->stg + "/c/victim";
    ASSERT_EQ(std::system(("mkdir -p '" + q->stg + "/c/0/0'").c_str()), 0);
    for (const std::string& f : {planted, victim}) {
        std::FILE* fp = std::fopen(f.c_str(), "w");
        ASSERT_NE(fp, nullptr) << f;
        std::fputs("keep", fp);
        std::fclose(fp);
    }
    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    tbs_oid_t stranger{};
    std::memset(&stranger, 0xd7, sizeof stranger);
    struct row {
        const char* what;
        tbs_oid_t oid;
        tbs_dbid_t pool;
        std::string final_name, tmp;
    };
    const std::vector<row> rows = {
        {"dot-dot temporary", oid, pool, "", "0/0/../../victim"},
        {"dot-dot final", oid, pool, "../../victim", "0/0/tmp_1.1"},
        {"absolute temporary", oid, pool, "", victim},
        {"another qib's version", stranger, pool, "", "0/0/tmp_1.1"},
        {"a pool not the element's", oid, pool + 1, "", "0/0/tmp_1.1"},
        {"an element, no version", oid, elem, "", "0/0/tmp_1.1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        words rec = uuid_words(r.oid);
        for (const std::uint32_t w : {0u, r.pool}) rec.push_back(w);
        for (const std::string& text : {std::string("c/p"), r.final_name, std::string("s/p"),
                                        std::string("0/0/x"), std::string("rec"), r.tmp,
                                        std::string()}) {
            const words t = qibrpc_raw::str8(text);
            rec.insert(rec.end(), t.begin(), t.end());
        }
        words reply;
        ASSERT_EQ(c.call(54, with_handle(0, qibrpc_raw::cat({{1}, rec, {1024}})), &reply),
                  RPC_SUCCESS);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 1072u);
        for (const std::string& f : {planted, victim}) {
            std::FILE* fp = std::fopen(f.c_str(), "r");
            ASSERT_NE(fp, nullptr) << f;
            std::fclose(fp);
        }
    }
}

// The words of a record its XDR routine writes, for the arguments a test
// sends as the library's client would.
template <typename T>
words xdr_words(bool_t (*fn)(XDR*, T*), T value) {
    char buf[4096];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(fn(&x, &value));
    const unsigned len = xdr_getpos(&x);
    xdr_destroy(&x);
    words w;
    for (unsigned i = 0; i + 4 <= len; i += 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, buf + i, 4);
        w.push_back(ntohl(v));
    }
    return w;
}

// Procedures 21, 49, 71, 72, 84 and 86 against their entries in this
// process: the same statuses, texts, records and answers.
TEST_F(ServerProcess, CursorDataPathViewInfoAndAccessProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    // A version of a file element, and its element.
    tbs_dbid_t elem = 0, ver = 0;
    for (tbs_dbid_t d = 1; d < 4000 && ver == 0; ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) == 0 && m == 8) ver = d;
    }
    ASSERT_NE(ver, 0u);
    ASSERT_EQ(ver_get_elem(h, ver, &elem), 0);
    char path[1024] = "";
    const tbs_status_t path_st = qib_obj_get_data_pname(h, ver, nullptr, elem, 0, sizeof path, path);
    struct view_info {
        tbs_status_t st;
        tbs_oid_t oid;
        qib_mtype_t mtype;
        tbs_dbid_t dbid, elem;
        tbs_fstat_db_t fs;
        int flag;
    };
    view_info by_dbid{}, by_oid{};
    by_dbid.st = qib_obj_get_view_info(h, ver, 0, 0, 0, &by_dbid.oid, &by_dbid.mtype,
                                       &by_dbid.elem, &by_dbid.fs, &by_dbid.flag);
    ASSERT_EQ(qib_obj_get_oid(h, ver, &by_oid.oid), 0);
    by_oid.st = qib_obj_get_view_info_by_oid(h, &by_oid.oid, 0, 0, 0, &by_oid.dbid, &by_oid.mtype,
                                             &by_oid.elem, &by_oid.fs, &by_oid.flag);
    // Access to the qib for this process's identity and for a stranger.
    credutl_sid_credentials_t mine{}, stranger{};
    mine.user_sid = credutl_uid_to_sid(static_cast<int>(getuid()));
    mine.group_sid = credutl_gid_to_sid(static_cast<int>(getgid()));
    stranger.user_sid = credutl_uid_to_sid(54321);
    stranger.group_sid = credutl_gid_to_sid(54321);
    int mine_ok = -1, stranger_ok = -1, mine_whole_ok = -1;
    const tbs_status_t mine_st = qib_ob_check_qib_access(h, mine, &mine_ok);
    const tbs_status_t stranger_st = qib_ob_check_qib_access(h, stranger, &stranger_ok);
    credutl_whole_credentials_t whole{mine.user_sid, mine.group_sid, 0, nullptr};
    const tbs_status_t whole_st = qib_ob_check_qib_access_whole(h, whole, &mine_whole_ok);
    qib_cursor_h_t cursor = nullptr;
    EXPECT_EQ(qib_ob_cursor_close(h, &cursor), 0);
    qib_ob_destroy_handle(&h);
    // The view reads succeed, so their replies carry the records (the
    // example's versions keep no data container: the path is the same
    // failure on both sides).
    EXPECT_EQ(by_dbid.st, 0);
    EXPECT_EQ(by_oid.st, 0);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    // 49: status, the size asked, the text.
    ASSERT_EQ(c.call(49, with_handle(0, {ver, 0, elem, 0, 1023}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[0], static_cast<std::uint32_t>(path_st));
    if (path_st == 0) {
        EXPECT_EQ(std::vector<std::uint32_t>(reply.begin() + 2, reply.end()),
                  qibrpc_raw::str8(path));
    }
    // 71 and 72: status, then each output as an optional value.
    const auto info_words = [&](const view_info& v, bool oid_first) {
        words w{static_cast<std::uint32_t>(v.st), 1};
        if (oid_first) {
            const words o = uuid_words(v.oid);
            w.insert(w.end(), o.begin(), o.end());
        } else {
            w.push_back(v.dbid);
        }
        w.insert(w.end(), {1, static_cast<std::uint32_t>(v.mtype), 1, v.elem, 1});
        const words f = fstat_words(v.fs);
        w.insert(w.end(), f.begin(), f.end());
        w.insert(w.end(), {1, static_cast<std::uint32_t>(v.flag)});
        return w;
    };
    ASSERT_EQ(c.call(71, with_handle(0, {ver, 0, 0, 0}), &reply), RPC_SUCCESS);
    if (by_dbid.st == 0) {
        EXPECT_EQ(reply, info_words(by_dbid, true));
    } else {
        EXPECT_EQ(reply.at(0), static_cast<std::uint32_t>(by_dbid.st));
    }
    ASSERT_EQ(c.call(72, with_handle(0, qibrpc_raw::cat({{1}, uuid_words(by_oid.oid), {0, 0, 0}})),
                     &reply),
              RPC_SUCCESS);
    if (by_oid.st == 0) {
        EXPECT_EQ(reply, info_words(by_oid, false));
    } else {
        EXPECT_EQ(reply.at(0), static_cast<std::uint32_t>(by_oid.st));
    }
    // 84 and 86: status, the answer.
    ASSERT_EQ(c.call(84, with_handle(0, xdr_words(xdr_credutl_sid_credentials_t, mine)), &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(mine_st), 1,
                            static_cast<std::uint32_t>(mine_ok)}));
    ASSERT_EQ(c.call(84, with_handle(0, xdr_words(xdr_credutl_sid_credentials_t, stranger)), &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(stranger_st), 1,
                            static_cast<std::uint32_t>(stranger_ok)}));
    ASSERT_EQ(c.call(86, with_handle(0, xdr_words(xdr_credutl_whole_credentials_t, whole)), &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{static_cast<std::uint32_t>(whole_st), 1,
                            static_cast<std::uint32_t>(mine_whole_ok)}));
    // 21: a scan's cursor closed, then no cursor at all; both 0.
    words scan_reply;
    ASSERT_EQ(c.call(37, with_handle(0, {elem, 1, 1, 0, 1}), &scan_reply), RPC_SUCCESS);
    ASSERT_GE(scan_reply.size(), 5u);
    const std::uint32_t open_cursor = scan_reply[4];
    if (open_cursor != 0) {
        ASSERT_EQ(c.call(21, with_handle(0, {1, open_cursor}), &reply), RPC_SUCCESS);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 0u);
    }
    ASSERT_EQ(c.call(21, with_handle(0, {0}), &reply), RPC_SUCCESS);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0u);
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    for (const char* entry : {"qib_ob_cursor_close", "qib_obj_get_data_pname", "qib_obj_get_view_info",
                              "qib_ob_check_qib_access"})
        EXPECT_EQ(log.find(std::string("entry ") + entry + " is not available"),
                  std::string::npos)
            << log;
}

}  // namespace

BROKER_ENV_MAIN()
