// qib_server as a real process on real UDP and TCP sockets: started by the
// stand-in broker in this test's own network, or by hand, on the qib the
// server tests lay out; reached through the storage-pool client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../qibrpc_server/server_env.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

namespace {

const char* const host = "localhost";

// A feature-check request whose name claims 100,000 bytes that never come.
bool_t bad_feature_request(XDR* x, qibsvr_null_req_t* r) {
    std::uint32_t present = 1, length = 100000;
    return xdr_qibsvr_hdr_req_t(x, &r->hdr) && xdr_u_int(x, &present) && xdr_u_int(x, &length);
}

class QibServer : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        BROKER_ENV_REQUIRE();
    }
    void TearDown() override {
        qibsvr_set_lock_wait_for_test(0);
        ServerTest::TearDown();
    }
    void start_listed() {
        const std::string s = q->bin + "/qib_server " + q->stg;
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n"));
    }
    // The listed server started through a UDP handle, and its address.
    void listed_address(brenx_sockaddr_t* addr) {
        start_listed();
        qibsvr_handle* h = handle(0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qibsvr_get_addr(h, addr), 0);
        qibsvr_free_handle(h);
    }
    qibsvr_handle* handle(int tcp) {
        qibsvr_handle* h = nullptr;
        EXPECT_EQ(qibsvr_get_handle(host, q->stg.c_str(), &q->replica, tcp, &h), 0);
        return h;
    }
    // qib_server by hand with -d (its output in a file); its exit status.
    int run(const std::vector<std::string>& args, std::string* out, int seconds = 10) {
        server_test::process p;
        start_by_hand_server(&p, args);
        const int st = p.wait_exit(seconds);
        *out = broker_env::read_file(p.out);
        return st;
    }
    void start_by_hand_server(server_test::process* p, const std::vector<std::string>& args) {
        p->out = broker_env::root_dir() + "/" + name + ".out";
        const std::string exe = q->bin + "/qib_server";
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        p->pid = ::fork();
        if (p->pid == 0) {
            const int fd = ::open(p->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }
};

TEST_F(QibServer, CommandLine) {
    std::string out;
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string stg = q->stg;
    for (const row& r : {row{{}, 1, "usage:"}, row{{"-d", stg, "extra"}, 1, "usage:"},
                         row{{"-x", stg}, 1, "usage:"}, row{{"-W"}, 1, "usage:"},
                         row{{"-Ver"}, 0, "qib_server"}, row{{"-version"}, 0, "qib_server"},
                         row{{"-VerAll"}, 0, "qib_server"},
                         row{{"-d", "/nonexistent/stg"}, 1, "/nonexistent/stg"}}) {
        std::string joined;
        for (const std::string& a : r.args) joined += a + " ";
        EXPECT_EQ(run(r.args, &out), r.status) << joined << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << joined << out;
    }
    // Nothing was left behind in the storage directory by a refusal.
    EXPECT_NE(::access((stg + "/qib_server.conf").c_str(), F_OK), 0);
}

// The server-level procedures through the client, over UDP and TCP.
TEST_F(QibServer, ServerProceduresThroughTheClient) {
    start_listed();
    for (int tcp : {0, 1}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        qibsvr_handle* h = handle(tcp);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qibsvr_get_server_version(h), 5);
        struct timeval now {};
        EXPECT_EQ(qibsvr_get_time(h, &now), 0);
        EXPECT_GT(now.tv_sec, 1600000000);
        credutl_sid_credentials_t owner{};
        ASSERT_EQ(qibsvr_get_qib_owner(h, &owner), 0);
        struct row {
            const char* name;
            int version, answer;
        };
        for (const row& r : {row{"checkqib", 1, 0}, row{"checkqib", 2, 2}, row{"checkqib", 0, 3},
                             row{"other", 1, 1}, row{nullptr, 1, 1}}) {
            int answer = -1;
            char* text = reinterpret_cast<char*>(1);
            ASSERT_EQ(qibsvr_feature_check(h, r.name, r.version, &answer, &text), 0);
            EXPECT_EQ(answer, r.answer) << (r.name ? r.name : "none") << " " << r.version;
            EXPECT_EQ(text, nullptr);
        }
        EXPECT_EQ(qibsvr_contact_call(h), 0);
        EXPECT_EQ(qibsvr_geterror(h), 0);
        qibsvr_free_handle(h);
    }
    // Another qib's replica: the server of this one is not it.
    tbs_uuid_t other = q->replica;
    other.node[0] ^= 0x55;
    qibsvr_handle* h = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(qibsvr_get_handle(host, q->stg.c_str(), &other, 1, &h), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
}

// The connection lock: a second TCP client is refused while the first
// holds it, and its connection is closed when the first lets go.
TEST_F(QibServer, ConnectionLock) {
    start_listed();
    qibsvr_handle* first = handle(1);
    qibsvr_handle* second = handle(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(qibsvr_lock_server(first), 0);
    EXPECT_EQ(qibsvr_lock_server(first), 0);  // the holder again
    qibsvr_set_lock_wait_for_test(200);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        qibsvr_free_handle(first);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qibsvr_lock_server(second), QIBSVR_ST_LOCK_RELEASED);
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
    qibsvr_free_handle(second);
    // Free again: a locked handle comes at once.
    qibsvr_handle* h = nullptr;
    ASSERT_EQ(qibsvr_get_handle_locked(host, q->stg.c_str(), &q->replica, &h), 0);
    qibsvr_free_handle(h);
}

// A UDP retransmission (same stamp and sequence number) is answered from
// the cache: the same time comes back, the operation not run again.
TEST_F(QibServer, RetransmissionAnsweredFromTheCache) {
    brenx_sockaddr_t addr{};
    ASSERT_NO_FATAL_FAILURE(listed_address(&addr));
    int fd = -1;
    CLIENT* c = ks_clntudp_create_sockaddr(&addr.sa, QIBSVR_PROGRAM, QIBSVR_VERSION,
                                           timeval{1, 0}, &fd);
    ASSERT_NE(c, nullptr);
    c->cl_auth = authunix_create_default();
    qibsvr_null_req_t req{};
    req.hdr.stamp = 4711;
    req.hdr.seq = 9;
    req.hdr.uuid = q->replica;
    qibsvr_get_time_reply_t a{}, b{}, d{};
    const struct timeval tv {5, 0};
    auto call = [&](qibsvr_get_time_reply_t* r) {
        return clnt_call(c, QIBSVR_PROC_GET_TIME, ks_xdrproc(xdr_qibsvr_null_req_t),
                         reinterpret_cast<char*>(&req), ks_xdrproc(xdr_qibsvr_get_time_reply_t),
                         reinterpret_cast<char*>(r), tv);
    };
    ASSERT_EQ(call(&a), RPC_SUCCESS);
    ::usleep(20000);
    ASSERT_EQ(call(&b), RPC_SUCCESS);
    EXPECT_EQ(a.time.tv_sec, b.time.tv_sec);
    EXPECT_EQ(a.time.tv_usec, b.time.tv_usec);
    req.hdr.seq = 10;
    ASSERT_EQ(call(&d), RPC_SUCCESS);
    EXPECT_NE(d.time.tv_usec + 1000000 * static_cast<long>(d.time.tv_sec),
              a.time.tv_usec + 1000000 * static_cast<long>(a.time.tv_sec));
    // Contact versions: 4 and 5 are spoken, another gets 1007, version 5
    // and no uuid.
    struct vrow {
        std::uint32_t offer, status, version;
        bool uuid;
    };
    for (const vrow& v : {vrow{5, 0, 5, true}, vrow{4, 0, 4, true}, vrow{3, 1007, 5, false},
                          vrow{6, 1007, 5, false}}) {
        qibsvr_contact_req_t creq{req.hdr, v.offer};
        creq.hdr.seq = 100 + v.offer;
        qibsvr_contact_reply_t crep{};
        ASSERT_EQ(clnt_call(c, QIBSVR_PROC_CONTACT, ks_xdrproc(xdr_qibsvr_contact_req_t),
                            reinterpret_cast<char*>(&creq), ks_xdrproc(xdr_qibsvr_contact_reply_t),
                            reinterpret_cast<char*>(&crep), tv),
                  RPC_SUCCESS);
        EXPECT_EQ(static_cast<std::uint32_t>(crep.hdr.status), v.status) << v.offer;
        EXPECT_EQ(crep.version, v.version) << v.offer;
        EXPECT_EQ(tbs_uuid_eq(&crep.replica_uuid, &q->replica) != 0, v.uuid) << v.offer;
    }
    // A request that does not decode (a feature name longer than the bytes
    // that follow): GARBAGE_ARGS, and the server goes on.
    qibsvr_null_req_t bad = req;
    bad.hdr.seq = 200;
    qibsvr_feature_check_reply_t frep{};
    EXPECT_EQ(clnt_call(c, QIBSVR_PROC_FEATURE_CHECK, ks_xdrproc(bad_feature_request),
                        reinterpret_cast<char*>(&bad), ks_xdrproc(xdr_qibsvr_feature_check_reply_t),
                        reinterpret_cast<char*>(&frep), tv),
              RPC_CANTDECODEARGS);
    // The lock over UDP: 1072 from the server itself.
    qibsvr_null_reply_t lk{};
    req.hdr.seq = 11;
    ASSERT_EQ(clnt_call(c, QIBSVR_PROC_LOCK_SERVER, ks_xdrproc(xdr_qibsvr_null_req_t),
                        reinterpret_cast<char*>(&req), ks_xdrproc(xdr_qibsvr_null_reply_t),
                        reinterpret_cast<char*>(&lk), tv),
              RPC_SUCCESS);
    EXPECT_EQ(lk.hdr.status, TBS_ST_EINVAL);
    // Another qib's uuid in the header: PROG_UNAVAIL.
    req.hdr.uuid.node[1] ^= 1;
    EXPECT_EQ(call(&d), RPC_PROGUNAVAIL);
    // Procedures without a handler.
    req.hdr.uuid = q->replica;
    for (rpcproc_t p : {4u, 13u, 35u, 43u})
        EXPECT_EQ(clnt_call(c, p, ks_xdrproc(xdr_qibsvr_null_req_t), reinterpret_cast<char*>(&req),
                            ks_xdrproc(xdr_qibsvr_null_reply_t), reinterpret_cast<char*>(&d), tv),
                  RPC_PROCUNAVAIL)
            << p;
    // Without AUTH_UNIX: too weak, for all but the contact.
    auth_destroy(c->cl_auth);
    c->cl_auth = authnone_create();
    EXPECT_EQ(call(&d), RPC_AUTHERROR);
    auth_destroy(c->cl_auth);
    c->cl_auth = nullptr;
    clnt_destroy(c);
}

// Exit and setup refused to a caller who is neither root nor the storage
// owner (a user the test becomes, where it may), and the server lives; the
// owner stops it, and the next server takes its ".pid".
TEST_F(QibServer, ExitOnlyForAPrivilegedCaller) {
    start_listed();
    // The test's own tree (made private) must be readable to the other user.
    ::chmod(broker_env::root_dir().c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
        qibsvr_handle* u = nullptr;
        if (qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &u) != 0) ::_exit(2);
        if (qibsvr_exit(u) != TBS_ST_EACCES) ::_exit(3);
        if (qibsvr_setup(u, 0) != TBS_ST_EACCES) ::_exit(4);
        // Claiming root's uid does not help: the kernel says who it is.
        brenx_sockaddr_t addr{};
        if (qibsvr_get_addr(u, &addr) != 0) ::_exit(6);
        int fd = -1;
        CLIENT* c = ks_clnttcp_create_sockaddr(&addr.sa, QIBSVR_PROGRAM, QIBSVR_VERSION, &fd, 0, 0);
        if (c == nullptr) ::_exit(7);
        gid_t none[1] = {0};
        c->cl_auth = authunix_create(const_cast<char*>("localhost"), 0, 0, 0, none);
        qibsvr_null_req_t req{};
        req.hdr.uuid = q->replica;
        qibsvr_null_reply_t rep{};
        const struct timeval wait {10, 0};
        if (clnt_call(c, QIBSVR_PROC_EXIT, ks_xdrproc(xdr_qibsvr_null_req_t),
                      reinterpret_cast<char*>(&req), ks_xdrproc(xdr_qibsvr_null_reply_t),
                      reinterpret_cast<char*>(&rep), wait) != RPC_SUCCESS ||
            rep.hdr.status != TBS_ST_EACCES)
            ::_exit(8);
        ::_exit(qibsvr_contact_call(u) == 0 ? 0 : 5);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) != 77) {
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_NE(::access((q->stg + "/qib_server.conf").c_str(), F_OK), 0);
    }
    qibsvr_handle* t = handle(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qibsvr_contact_call(t), 0);
    EXPECT_EQ(qibsvr_exit(t), 0);
    qibsvr_free_handle(t);
    qibsvr_handle* again = handle(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qibsvr_contact_call(again), 0);
    EXPECT_EQ(qibsvr_exit(again), 0);
    qibsvr_free_handle(again);
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no second user to be here (not root)";
}

// A caller the kernel contradicts is refused before the duplicate cache is
// asked: another user who takes over root's UDP port and sends root's very
// bytes again (its credentials and header) gets 1063, not root's reply.
TEST_F(QibServer, RefusedCallerNeverAnsweredFromTheCache) {
    brenx_sockaddr_t addr{};
    ASSERT_NO_FATAL_FAILURE(listed_address(&addr));
    auto bound_socket = [](std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in me {};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        me.sin_port = htons(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<struct sockaddr*>(&me), sizeof me) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    gid_t none[1] = {0};
    // One credential body for both senders: the child inherits it.
    AUTH* root_auth = authunix_create(const_cast<char*>("localhost"), 0, 0, 0, none);
    ASSERT_NE(root_auth, nullptr);
    qibsvr_null_req_t req{};
    req.hdr.stamp = 90210;
    req.hdr.seq = 3;
    req.hdr.uuid = q->replica;
    const struct timeval wait {5, 0};
    auto ask = [&](int fd, qibsvr_get_time_reply_t* r) {
        int sock = fd;
        CLIENT* c = ks_clntudp_create_sockaddr(&addr.sa, QIBSVR_PROGRAM, QIBSVR_VERSION,
                                               timeval{1, 0}, &sock);
        if (c == nullptr) return RPC_FAILED;
        if (c->cl_auth != nullptr) auth_destroy(c->cl_auth);
        c->cl_auth = root_auth;
        const enum clnt_stat cs =
            clnt_call(c, QIBSVR_PROC_GET_TIME, ks_xdrproc(xdr_qibsvr_null_req_t),
                      reinterpret_cast<char*>(&req), ks_xdrproc(xdr_qibsvr_get_time_reply_t),
                      reinterpret_cast<char*>(r), wait);
        c->cl_auth = nullptr;
        clnt_destroy(c);
        return cs;
    };
    int fd = bound_socket(0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in mine {};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<struct sockaddr*>(&mine), &len), 0);
    const std::uint16_t port = ntohs(mine.sin_port);
    qibsvr_get_time_reply_t first{};
    ASSERT_EQ(ask(fd, &first), RPC_SUCCESS);
    ASSERT_EQ(first.hdr.status, 0);
    ::close(fd);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
        const int theirs = bound_socket(port);
        if (theirs < 0) ::_exit(2);
        qibsvr_get_time_reply_t r{};
        if (ask(theirs, &r) != RPC_SUCCESS) ::_exit(3);
        ::_exit(r.hdr.status == TBS_ST_EACCES ? 0 : 4);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) {
        auth_destroy(root_auth);
        GTEST_SKIP() << "no second user to be here (not root)";
    }
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Root's own retransmission is still answered from the cache.
    fd = bound_socket(port);
    ASSERT_GE(fd, 0);
    qibsvr_get_time_reply_t again{};
    EXPECT_EQ(ask(fd, &again), RPC_SUCCESS);
    ::close(fd);
    auth_destroy(root_auth);
    EXPECT_EQ(again.hdr.status, 0);
    EXPECT_EQ(again.time.tv_sec, first.time.tv_sec);
    EXPECT_EQ(again.time.tv_usec, first.time.tv_usec);
}

// By hand: ".pid" held by a running server refuses a second one; SIGHUP
// prints the statistics of the calls made.
TEST_F(QibServer, ByHandLockAndStatistics) {
    start_broker(false);
    server_test::process first;
    start_by_hand_server(&first, {"-d", q->stg});
    bool up = eventually([&] {
        qibsvr_handle* h = nullptr;
        ::testing::internal::CaptureStderr();
        const bool ok = qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &h) == 0;
        ::testing::internal::GetCapturedStderr();
        if (ok) {
            EXPECT_EQ(qibsvr_contact_call(h), 0);
            qibsvr_free_handle(h);
        }
        return ok;
    });
    ASSERT_TRUE(up) << broker_env::read_file(first.out);
    std::string out;
    EXPECT_EQ(run({"-d", q->stg}, &out), 1);
    EXPECT_NE(out.find("Already running as pid " + std::to_string(first.pid)), std::string::npos)
        << out;
    ::kill(first.pid, SIGHUP);
    EXPECT_TRUE(eventually([&] {
        const std::string text = broker_env::read_file(first.out);
        return text.find("----------calls--c/s--rt/call") != std::string::npos &&
               text.find("contact") != std::string::npos &&
               text.find("Totals") != std::string::npos;
    })) << broker_env::read_file(first.out);
    ::kill(first.pid, SIGINT);
    EXPECT_EQ(first.wait_exit(10), 0);
    EXPECT_NE(broker_env::read_file(first.out).find("Exiting, status = 0"), std::string::npos);
}

// The pool maps come from the mount options of the replica's tag registry
// entry: options it can crack let the server start, a malformed map ends
// the start-up with 1; without an entry the server warns and goes on.
TEST_F(QibServer, PoolMapsFromTheTagRegistryEntry) {
    using server_test::uuid_text;
    const std::string r = uuid_text(q->replica);
    const std::string objects = "-qib_replica=" + r + ";-qib_family=" + uuid_text(q->qib_oid) +
                                ";-hostname=localhost;-local_path=" + q->stg + ";\n";
    auto tag = [&](const std::string& options) {
        return "-tag=small;-qib_replica=" + r + ";-hostname=localhost;-global_path=" + q->stg +
               ";-region=r1;-mount_options=" + options + ";\n";
    };
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_object", objects));
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag", tag("rw,poolmap=s:x")));
    broker_.capture_stderr = true;
    ASSERT_TRUE(broker_.start(name, ""));
    std::string out;
    EXPECT_EQ(run({"-d", q->stg}, &out), 1);
    EXPECT_NE(out.find("poolmap_crack_mntopts"), std::string::npos) << out;
    broker_.stop();

    for (const bool entry : {true, false}) {
        // A broker folder of its own each time: the one before has kept
        // the registry the server registered in.
        const std::string folder = name + (entry ? "_maps" : "_none");
        ASSERT_TRUE(broker_env::seed(folder, "registry/qib_object", objects));
        ASSERT_TRUE(broker_env::seed(folder, "registry/qib_tag",
                                     entry ? tag("rw,poolmap=s/sdft:/big/sdft") : ""));
        ASSERT_TRUE(broker_.start(folder, ""));
        server_test::process p;
        // The output of the server before is not this one's.
        ::unlink((broker_env::root_dir() + "/" + name + ".out").c_str());
        start_by_hand_server(&p, {"-d", q->stg});
        const bool up = eventually([&] {
            return broker_env::read_file(p.out).find("debug=1") != std::string::npos;
        });
        EXPECT_TRUE(up) << broker_env::read_file(p.out);
        const std::string text = broker_env::read_file(p.out);
        EXPECT_EQ(text.find("Unable to verify mount options in QIB tag registry") !=
                      std::string::npos,
                  !entry)
            << text;
        ::kill(p.pid, SIGINT);
        EXPECT_EQ(p.wait_exit(10), 0);
        broker_.stop();
    }
}

}  // namespace

BROKER_ENV_MAIN()
