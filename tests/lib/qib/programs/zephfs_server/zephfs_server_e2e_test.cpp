// zephfs_server as a real process on real TCP sockets: started by the
// stand-in broker in this test's own network (or by hand) on the qib the
// server tests lay out, reached through the file-transfer client.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../qibrpc_server/server_env.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "zephfs/zephfs_sockutl.h"
#include "fstat/fstat_cvt.h"
#include "ks/srvident.h"
#include "ks/sysutl_acl.h"
#include "tbs/status.h"
#include "zephfs/zephfs.h"
#include "zephfs/zephfs_proto.h"

namespace {

const char* const host = "localhost";

std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A plain RPC connection to the server, with the caller's uid and gid of
// the test's choice.
struct raw_client {
    CLIENT* clnt = nullptr;
    int fd = RPC_ANYSOCK;
    bool connect(const tbs_uuid_t& replica, const std::string& stg, int uid, int gid = 0) {
        brenx_handle* b = nullptr;
        if (brenx_get_handle(nullptr, &b) != 0) return false;
        const brenx_rpc_trait_t t{ZEPHFS_PROGRAM_SHARED, ZEPHFS_VERSION, BRENX_PROTOCOL_TCP};
        brenx_addr_block_t found{};
        const tbs_status_t st = brenx_find_server(b, &t, &replica, stg.c_str(), &found);
        brenx_free_handle(b);
        if (st != 0 || found.count == 0 || found.addrs[0].sa.sa_family != AF_INET) return false;
        struct sockaddr_in a = found.addrs[0].in4;
        clnt = clnttcp_create(&a, ZEPHFS_PROGRAM_SHARED, ZEPHFS_VERSION, &fd, 0, 0);
        if (clnt == nullptr) return false;
        auth_destroy(clnt->cl_auth);
        clnt->cl_auth = authunix_create(const_cast<char*>("localhost"), uid, gid, 0, nullptr);
        return true;
    }
    ~raw_client() {
        if (clnt == nullptr) return;
        auth_destroy(clnt->cl_auth);
        clnt_destroy(clnt);
    }
    template <class Req, class Reply>
    enum clnt_stat call(std::uint32_t proc, bool_t (*xreq)(XDR*, Req*), Req* req,
                        bool_t (*xrep)(XDR*, Reply*), Reply* reply) {
        struct timeval tv {10, 0};
        return clnt_call(clnt, proc, reinterpret_cast<xdrproc_t>(xreq),
                         reinterpret_cast<char*>(req), reinterpret_cast<xdrproc_t>(xrep),
                         reinterpret_cast<char*>(reply), tv);
    }
    // Whether the server closed the connection within the seconds given.
    bool closed_within(int seconds) const {
        struct pollfd p {fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, seconds * 1000) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
    }
};

bool_t garbage_request(XDR* x, zephfs_null_req_t* r) {
    // A path that claims 100,000 bytes that never come.
    std::uint32_t length = 100000;
    return xdr_zephfs_hdr_req_t(x, &r->hdr) && xdr_u_int(x, &length);
}

class ZephfsServer : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        rel = "zfs_" + name;
        dir = q->stg + "/" + rel;
        ::mkdir(dir.c_str(), 0755);
        loc = broker_env::root_dir() + "/" + name + ".local";
        ::mkdir(loc.c_str(), 0755);
    }
    void TearDown() override {
        if (h != nullptr) zephfs_free_handle(h);
        ::unlink((q->stg + "/qib_server.conf").c_str());
        ServerTest::TearDown();
    }
    // The broker lists the server of the program (flags "-1" for the
    // unshared one).
    void start(const std::string& flags = "") {
        const std::string prog = flags == "-1" ? "390528" : "390527";
        const std::string s = q->bin + "/zephfs_server -d 1 " + flags + " " + q->stg;
        // The qib's registry entries, for the server's own opening of it.
        const std::string r = server_test::uuid_text(q->replica);
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_object",
                                     "-qib_replica=" + r + ";-qib_family=" +
                                         server_test::uuid_text(q->qib_oid) +
                                         ";-hostname=localhost;-local_path=" + q->stg + ";\n"));
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag",
                                     "-tag=small;-qib_replica=" + r +
                                         ";-hostname=localhost;-global_path=" + q->stg +
                                         ";-region=r1;\n"));
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, prog + " 1 tcp " + s + "\n"));
    }
    tbs_status_t connect(zephfs_handle** out, int flags = 0) {
        return zephfs_get_handle_flags(host, &q->replica, q->stg.c_str(), flags, 0, out);
    }
    // zephfs_server by hand with its output in a file; its exit status.
    int run(const std::vector<std::string>& args, std::string* out) {
        server_test::process p;
        p.out = broker_env::root_dir() + "/" + name + ".out";
        const std::string exe = q->bin + "/zephfs_server";
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        p.pid = ::fork();
        if (p.pid == 0) {
            const int fd = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        const int st = p.wait_exit(10);
        *out = broker_env::read_file(p.out);
        return st;
    }
    std::string stderr_text() const {
        return broker_env::read_file(broker_env::folder_of(name) + "/stderr");
    }

    zephfs_handle* h = nullptr;
    std::string rel, dir, loc;
};

TEST_F(ZephfsServer, CommandLine) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string stg = q->stg;
    for (const row& r : {row{{}, 1, "usage:"}, row{{"-d", "1", stg, "extra"}, 1, "usage:"},
                         row{{"-x", stg}, 1, "usage:"}, row{{"-d"}, 1, "usage:"},
                         row{{"-Ver"}, 0, "zephfs_server"}, row{{"-version"}, 0, "zephfs_server"},
                         row{{"-d", "1", "/nonexistent/stg"}, 1,
                             "Invalid storage directory: /nonexistent/stg"}}) {
        std::string joined, out;
        for (const std::string& a : r.args) joined += a + " ";
        EXPECT_EQ(run(r.args, &out), r.status) << joined << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << joined << out;
    }
}

// Retrieve, store and status over one connection, which stays in service
// after every transfer and every refusal.
TEST_F(ZephfsServer, TransfersOverOneConnection) {
    start();
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
    put(dir + "/big", data);
    for (int round = 0; round < 2; ++round) {
        ::unlink((loc + "/got").c_str());
        ASSERT_EQ(zephfs_retrieve_file(h, (rel + "/big").c_str(), (loc + "/got").c_str()), 0)
            << stderr_text();
        EXPECT_EQ(bytes_of(loc + "/got"), data);
    }
    put(loc + "/up", "stored bytes\n");
    ::chmod((loc + "/up").c_str(), 06755);
    tbs_fstat_db_t fs{};
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db((loc + "/up").c_str(), 1, &fs, &err), 0);
    ASSERT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), (rel + "/up").c_str(), &fs), 0)
        << stderr_text();
    EXPECT_EQ(bytes_of(dir + "/up"), "stored bytes\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/up").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id and sticky bits never come from a client";
    tbs_fstat_db_t got{};
    ASSERT_EQ(zephfs_get_fstat(h, (rel + "/big").c_str(), 1, &got), 0);
    EXPECT_EQ(got.size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(zephfs_get_fstat(h, (rel + "/none").c_str(), 1, &got), TBS_ST_ENOENT);
    EXPECT_EQ(zephfs_contact(h), 0);
}

// The broker hears idle at the start, the load as connections come and go,
// idle again when the last one closed, and the end.
TEST_F(ZephfsServer, LoadReports) {
    start();
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    zephfs_handle* second = nullptr;
    ASSERT_EQ(connect(&second), 0);
    // A transfer on one of two connections: the load the broker hears at
    // its end is still both.
    put(dir + "/f", "x");
    ASSERT_EQ(zephfs_retrieve_file(h, (rel + "/f").c_str(), (loc + "/got").c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        const std::string e = stderr_text();
        const std::size_t done = e.find("Transfer of '" + dir + "/f' completed.");
        return done != std::string::npos && e.find("Still BUSY: ", done) != std::string::npos;
    }));
    EXPECT_NE(stderr_text().find("Still BUSY: 2+0"), std::string::npos) << stderr_text();
    {
        const std::vector<std::string> l = broker_lines("sched");
        ASSERT_FALSE(l.empty());
        std::istringstream in(l.back());
        std::string p, u, a;
        in >> p >> u >> a;
        EXPECT_EQ(a, "2") << stderr_text();
    }
    zephfs_free_handle(second);
    zephfs_free_handle(h);
    h = nullptr;
    ASSERT_TRUE(eventually([&] { return broker_lines("idle").size() >= 2; })) << stderr_text();
    const std::vector<std::string> idle = broker_lines("idle");
    const std::string pid = idle[0].substr(0, idle[0].find(' '));
    EXPECT_EQ(idle[0], pid + " 0");
    EXPECT_EQ(idle[1], pid + " 0");
    // Loads sent: 1 (first connection), 2 (the second), then 1 again
    // (lost), each with the replica's uuid.
    std::vector<std::string> loads;
    for (const std::string& l : broker_lines("sched")) {
        std::istringstream in(l);
        std::string p, u, a, b;
        in >> p >> u >> a >> b;
        EXPECT_EQ(p, pid);
        EXPECT_EQ(u, server_test::uuid_text(q->replica));
        loads.push_back(a);
    }
    ASSERT_GE(loads.size(), 3u) << stderr_text();
    EXPECT_EQ(loads[0], "1");
    EXPECT_NE(std::find(loads.begin(), loads.end(), "2"), loads.end());
    raw_client root;
    ASSERT_TRUE(root.connect(q->replica, q->stg, 0, 0));
    zephfs_null_req_t req{{0, 1}};
    zephfs_null_reply_t reply{};
    ASSERT_EQ(root.call(ZEPHFS_PROC_EXIT, xdr_zephfs_null_req_t, &req, xdr_zephfs_null_reply_t,
                        &reply),
              RPC_SUCCESS);
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> l = broker_lines("idle");
        return !l.empty() && l.back() == pid + " 1";
    }));
    // The server ends cleanly (under the sanitizers: with nothing to report).
    EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }));
    EXPECT_EQ(stderr_text().find("Sanitizer"), std::string::npos) << stderr_text();
}

// Paths that could reach outside the storage directory read and write
// nothing there.
TEST_F(ZephfsServer, PathsOutsideTheStorageAreRefused) {
    start();
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    const std::string outside = broker_env::root_dir() + "/" + name + ".outside";
    put(outside, "secret\n");
    ::symlink(outside.c_str(), (dir + "/link").c_str());
    ::symlink(broker_env::root_dir().c_str(), (dir + "/dirlink").c_str());
    put(loc + "/up", "attack\n");
    tbs_fstat_db_t fs{};
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db((loc + "/up").c_str(), 1, &fs, &err), 0);
    struct row {
        std::string path;
        tbs_status_t status;
    };
    for (const row& r : {row{outside, TBS_ST_EINVAL}, row{rel + "/../../x", TBS_ST_EINVAL},
                         row{"..", TBS_ST_EINVAL}, row{rel + "/link", TBS_ST_EINVAL},
                         row{rel + "/dirlink/" + name + ".outside", TBS_ST_EINVAL}}) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(zephfs_retrieve_file(h, r.path.c_str(), (loc + "/got").c_str()), r.status);
        EXPECT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), r.path.c_str(), &fs), r.status);
        tbs_fstat_db_t got{};
        EXPECT_EQ(zephfs_get_fstat(h, r.path.c_str(), 1, &got), r.status);
    }
    // Not followed, the link leading out is only itself.
    tbs_fstat_db_t got{};
    EXPECT_EQ(zephfs_get_fstat(h, (rel + "/link").c_str(), 0, &got), 0);
    EXPECT_EQ(got.kind, TBS_FSTAT_KIND_SLINK);
    EXPECT_EQ(zephfs_get_fstat(h, (rel + "/dirlink/" + name + ".outside").c_str(), 0, &got),
              TBS_ST_EINVAL);
    EXPECT_EQ(bytes_of(outside), "secret\n");
    struct stat st {};
    EXPECT_NE(::stat((loc + "/got").c_str(), &st), 0);
    // The connection still serves.
    EXPECT_EQ(zephfs_contact(h), 0);
}

// A second user of this host reads and writes only what the protections
// give it.
TEST_F(ZephfsServer, AccessOfASecondUser) {
    start();
    put(dir + "/private", "root only\n");
    ::chmod((dir + "/private").c_str(), 0600);
    put(dir + "/public", "anyone\n");
    ::chmod((dir + "/public").c_str(), 0644);
    ::chmod(dir.c_str(), 0755);
    // A readable file in a folder the second user may not search.
    ::mkdir((dir + "/closed").c_str(), 0700);
    put(dir + "/closed/inside", "behind a closed folder\n");
    ::chmod((dir + "/closed/inside").c_str(), 0666);
    // A folder of the second user's own (the test's folders are root's).
    char tmpl[] = "/tmp/zfs_second.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string mine = tmpl;
    ::chmod(mine.c_str(), 0777);
    put(mine + "/up", "from the second user\n");
    ::chmod((mine + "/up").c_str(), 0644);
    // The server's address, found as root (the second user cannot read the
    // test's broker files).
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    struct sockaddr_storage addr {};
    ASSERT_EQ(zephfs_get_addr(h, reinterpret_cast<sockaddr*>(&addr)), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(4321) != 0 || ::setuid(4321) != 0) ::_exit(100);
        zephfs_handle* c = nullptr;
        if (zephfs_get_handle_addr(reinterpret_cast<sockaddr*>(&addr), &c) != 0) ::_exit(101);
        int fails = 0;
        tbs_fstat_db_t fs{};
        if (zephfs_get_fstat(c, (rel + "/private").c_str(), 1, &fs) != TBS_ST_EACCES) fails |= 1;
        if (zephfs_get_fstat(c, (rel + "/public").c_str(), 1, &fs) != 0) fails |= 2;
        if (zephfs_retrieve_file(c, (rel + "/private").c_str(), (mine + "/got").c_str()) !=
            TBS_ST_EACCES)
            fails |= 4;
        if (zephfs_retrieve_file(c, (rel + "/public").c_str(), (mine + "/got").c_str()) != 0)
            fails |= 8;
        int err = 0;
        tbs_get_fstat_db((mine + "/up").c_str(), 1, &fs, &err);
        if (zephfs_store_file(c, (mine + "/up").c_str(), (rel + "/public").c_str(), &fs) !=
            TBS_ST_EACCES)
            fails |= 16;
        if (zephfs_store_file(c, (mine + "/up").c_str(), (rel + "/new").c_str(), &fs) !=
            TBS_ST_EACCES)
            fails |= 32;
        const std::string inside = rel + "/closed/inside";
        if (zephfs_get_fstat(c, inside.c_str(), 1, &fs) != TBS_ST_EACCES) fails |= 64;
        if (zephfs_retrieve_file(c, inside.c_str(), (mine + "/got2").c_str()) != TBS_ST_EACCES)
            fails |= 128;
        if (zephfs_store_file(c, (mine + "/up").c_str(), inside.c_str(), &fs) != TBS_ST_EACCES)
            fails |= 128;
        zephfs_free_handle(c);
        ::_exit(fails);
    }
    int wst = 0;
    ASSERT_EQ(::waitpid(child, &wst, 0), child);
    ASSERT_TRUE(WIFEXITED(wst));
    EXPECT_EQ(WEXITSTATUS(wst), 0) << stderr_text();
    EXPECT_EQ(bytes_of(dir + "/public"), "anyone\n");
    struct stat st {};
    EXPECT_NE(::stat((dir + "/new").c_str(), &st), 0);
    EXPECT_EQ(bytes_of(mine + "/got"), "anyone\n");
    EXPECT_EQ(bytes_of(dir + "/closed/inside"), "behind a closed folder\n");
    EXPECT_NE(::stat((mine + "/got2").c_str(), &st), 0);
    ::unlink((mine + "/got").c_str());
    ::unlink((mine + "/up").c_str());
    ::rmdir(mine.c_str());
}

TEST_F(ZephfsServer, ContactOfAnotherReplica) {
    start();
    tbs_uuid_t other = q->replica;
    other.time_low[0] ^= 1;
    EXPECT_EQ(zephfs_get_handle_flags(host, &other, q->stg.c_str(), 0, 0, &h),
              ZEPHFS_ST_WRONG_QIB);
    EXPECT_EQ(h, nullptr);
}

// "no" in the storage directory's file turns the service off.
TEST_F(ZephfsServer, ServiceTurnedOff) {
    put(q->stg + "/qib_server.conf", "ZephfsServer = no\n");
    start();
    EXPECT_EQ(connect(&h), TBS_ST_NOT_FOUND);
}

// The host's "zephfs.conf" first, the storage directory's file over it.
TEST_F(ZephfsServer, ConfigurationPrecedence) {
    const std::string host_conf = q->host + "/config";
    ::mkdir(host_conf.c_str(), 0755);
    struct row {
        const char* host_file;
        const char* stg_file;
        const char* flags;
        tbs_status_t contact;
        const char* says;
    };
    const row rows[] = {
        {"ZephfsServer = yes\n", "ZephfsServer = no\n", "", TBS_ST_NOT_FOUND, nullptr},
        {"ZephfsServer = no\n", "zephfsserver = YES\n", "", 0, nullptr},
        {"ZephfsMaxConnections = 4\n", "", "", 0, "Shared: 4 concurrent transfers"},
        {"ZephfsMaxConnections = 4\n", "ZephfsMaxConnections = 0\n", "", 0,
         "Shared: 4 concurrent transfers"},
        {"ZephfsMaxConnections = 4\n", "ZephfsMaxConnections = 6\n", "", 0,
         "Shared: 6 concurrent transfers"},
        {"ZephfsBufferSize = 4096\n", "", "", 0, nullptr},
        {"ZephfsBufferSize = 511\n", "", "-1", 0, "ZephfsBufferSize 511 ignored"},
        {"ZephfsBufferSize = 4096\n", "", "-1", 0, "ZephfsBufferSize = 4096"},
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.host_file) + " | " + r.stg_file + " | " + r.flags);
        put(host_conf + "/zephfs.conf", r.host_file);
        put(q->stg + "/qib_server.conf", r.stg_file);
        const std::string saved = name;
        name = saved + std::to_string(i++);
        start(r.flags);
        const int flags = std::string(r.flags) == "-1" ? ZEPHFS_FLAGS_UNSHARED : 0;
        EXPECT_EQ(connect(&h, flags), r.contact) << stderr_text();
        if (r.says != nullptr) {
            EXPECT_NE(stderr_text().find(r.says), std::string::npos) << stderr_text();
        }
        if (std::string(r.host_file).find("BufferSize = 4096") != std::string::npos &&
            flags == 0) {
            EXPECT_EQ(stderr_text().find("ZephfsBufferSize"), std::string::npos)
                << "the shared program takes no buffer size";
        }
        zephfs_free_handle(h);
        h = nullptr;
        broker_.stop();
        name = saved;
    }
    ::unlink((host_conf + "/zephfs.conf").c_str());
}

// The test build of the server ends 1 second after it last became idle; a
// connection holds it up however long it lasts.
TEST_F(ZephfsServer, IdleExit) {
    const std::string s = std::string(VELKA_SEAMED_BIN_DIR) + "/zephfs_server -d 1 " + q->stg;
    broker_.capture_stderr = true;
    ASSERT_TRUE(broker_.start(name, "390527 1 tcp " + s + "\n", "",
                              {"VELKA_TEST_ZEPHFS_IDLE_EXIT=1"}));
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    ::usleep(1500 * 1000);
    EXPECT_EQ(zephfs_contact(h), 0) << "an open connection keeps the server";
    zephfs_free_handle(h);
    h = nullptr;
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> l = broker_lines("idle");
        return !l.empty() && l.back().size() > 2 && l.back().substr(l.back().size() - 2) == " 1";
    })) << stderr_text();
    // The broker copies the server's output after the server's last report.
    EXPECT_TRUE(eventually([&] {
        return stderr_text().find("No activity for 1 seconds, going down! IDLE: 0+0") !=
               std::string::npos;
    })) << stderr_text();
}

// The unshared program takes one connection at a time.
TEST_F(ZephfsServer, UnsharedRefusesASecondConnection) {
    start("-1");
    ASSERT_EQ(connect(&h, ZEPHFS_FLAGS_UNSHARED), 0) << stderr_text();
    put(dir + "/f", "unshared\n");
    ASSERT_EQ(zephfs_retrieve_file(h, (rel + "/f").c_str(), (loc + "/got").c_str()), 0)
        << stderr_text();
    EXPECT_EQ(bytes_of(loc + "/got"), "unshared\n");
    zephfs_handle* second = nullptr;
    EXPECT_NE(connect(&second, ZEPHFS_FLAGS_UNSHARED), 0);
    zephfs_free_handle(second);
    EXPECT_NE(stderr_text().find("Unable to share a busy zephfs_server."), std::string::npos);
    EXPECT_EQ(zephfs_contact(h), 0);
}

// Only root or the storage owner from this host ends the server.
TEST_F(ZephfsServer, ExitAskedByAnotherUser) {
    start();
    raw_client other;
    ASSERT_TRUE(other.connect(q->replica, q->stg, 4321, 4321)) << stderr_text();
    zephfs_null_req_t req{{0, 7}};
    zephfs_null_reply_t reply{};
    ASSERT_EQ(other.call(ZEPHFS_PROC_EXIT, xdr_zephfs_null_req_t, &req, xdr_zephfs_null_reply_t,
                         &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply.hdr.status, TBS_ST_EACCES);
    EXPECT_EQ(reply.hdr.xfer_id, 7u);
    // Unknown procedures and bad arguments leave the connection serving.
    EXPECT_EQ(other.call(4, xdr_zephfs_null_req_t, &req, xdr_zephfs_null_reply_t, &reply),
              RPC_PROCUNAVAIL);
    EXPECT_EQ(other.call(ZEPHFS_PROC_RETRIEVE, garbage_request, &req, xdr_zephfs_null_reply_t,
                         &reply),
              RPC_CANTDECODEARGS);
    // Another user of this host claiming root is nobody.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(4321) != 0 || ::setuid(4321) != 0) ::_exit(2);
        raw_client liar;
        if (!liar.connect(q->replica, q->stg, 0, 0)) ::_exit(3);
        zephfs_null_reply_t got{};
        if (liar.call(ZEPHFS_PROC_EXIT, xdr_zephfs_null_req_t, &req, xdr_zephfs_null_reply_t,
                      &got) != RPC_SUCCESS)
            ::_exit(4);
        ::_exit(got.hdr.status == TBS_ST_EACCES ? 0 : 5);
    }
    int wst = 0;
    ASSERT_EQ(::waitpid(child, &wst, 0), child);
    EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << wst;
    raw_client owner;
    ASSERT_TRUE(owner.connect(q->replica, q->stg, 0, 0));
    ASSERT_EQ(owner.call(ZEPHFS_PROC_EXIT, xdr_zephfs_null_req_t, &req, xdr_zephfs_null_reply_t,
                         &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply.hdr.status, 0);
    EXPECT_TRUE(owner.closed_within(10));
}

// A client that asks for a file and never takes it holds one transfer: at
// the configured limit a further retrieve is told to try again while status
// queries answer; after the data time-out the stalled connection closes
// with message 21 and the limit is free again.
TEST_F(ZephfsServer, StalledReaderAndTheTransferLimit) {
    put(q->stg + "/qib_server.conf", "ZephfsMaxConnections = 1\nZephfsDataTimeout = 1\n");
    start();
    put(dir + "/f", std::string(100000, 'x'));
    raw_client stalled;
    ASSERT_TRUE(stalled.connect(q->replica, q->stg, 0, 0)) << stderr_text();
    std::string path = rel + "/f";
    zephfs_retrieve_req_t req{{0, 9}, path.data()};
    zephfs_retrieve_reply_t reply{};
    ASSERT_EQ(stalled.call(ZEPHFS_PROC_RETRIEVE, xdr_zephfs_retrieve_req_t, &req,
                           xdr_zephfs_retrieve_reply_t, &reply),
              RPC_SUCCESS);
    ASSERT_EQ(reply.hdr.status, 0);
    EXPECT_EQ(reply.fstat.size, 100000);
    ASSERT_EQ(connect(&h), 0);
    EXPECT_EQ(zephfs_retrieve_file(h, path.c_str(), (loc + "/got").c_str()), ZEPHFS_ST_BUSY);
    tbs_fstat_db_t fs{};
    EXPECT_EQ(zephfs_get_fstat(h, path.c_str(), 1, &fs), 0);
    EXPECT_TRUE(stalled.closed_within(10));
    EXPECT_TRUE(eventually([&] {
        return stderr_text().find("Transfer of '" + q->stg + "/" + path + "' aborted") !=
               std::string::npos;
    }));
    EXPECT_NE(stderr_text().find("0/100000 bytes"), std::string::npos) << stderr_text();
    EXPECT_EQ(zephfs_retrieve_file(h, path.c_str(), (loc + "/got").c_str()), 0);
    EXPECT_EQ(bytes_of(loc + "/got"), std::string(100000, 'x'));
}

// A file swapped for a link to another one after the request was checked:
// the bytes that come are the checked file's.
TEST_F(ZephfsServer, LinkSwappedMidTransfer) {
    start();
    const std::string outside = broker_env::root_dir() + "/" + name + ".secret";
    put(outside, "the secret, never to be sent\n");
    const std::string data(50000, 'c');
    put(dir + "/f", data);
    raw_client c;
    ASSERT_TRUE(c.connect(q->replica, q->stg, 0, 0)) << stderr_text();
    std::string path = rel + "/f";
    zephfs_retrieve_req_t req{{0, 5}, path.data()};
    zephfs_retrieve_reply_t reply{};
    ASSERT_EQ(c.call(ZEPHFS_PROC_RETRIEVE, xdr_zephfs_retrieve_req_t, &req,
                     xdr_zephfs_retrieve_reply_t, &reply),
              RPC_SUCCESS);
    ASSERT_EQ(reply.hdr.status, 0);
    ASSERT_EQ(::unlink((dir + "/f").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/f").c_str()), 0);
    // READY, then the marker, the size and the bytes, then DONE.
    const std::uint32_t ready[2] = {htonl(ZEPHFS_ACK_READY), 0};
    ASSERT_EQ(::send(c.fd, ready, sizeof ready, MSG_NOSIGNAL), 8);
    std::string got;
    std::uint32_t head[3];
    std::size_t want = sizeof head;
    char buf[8192];
    while (got.size() < want) {
        struct pollfd p {c.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
        if (want == sizeof head && got.size() >= sizeof head) {
            std::memcpy(head, got.data(), sizeof head);
            ASSERT_EQ(ntohl(head[0]), ZEPHFS_SYNC_MARKER);
            want += ntohl(head[2]);
        }
    }
    EXPECT_EQ(got.substr(sizeof head), data);
    const std::uint32_t done[2] = {htonl(ZEPHFS_ACK_DONE), 0};
    ASSERT_EQ(::send(c.fd, done, sizeof done, MSG_NOSIGNAL), 8);
}

// A store cut midway leaves the file it was to replace as it was, and no
// partial file beside it.
TEST_F(ZephfsServer, StoreCutMidway) {
    start();
    put(dir + "/kept", "the original\n");
    ::chmod((dir + "/kept").c_str(), 0640);
    {
        raw_client c;
        ASSERT_TRUE(c.connect(q->replica, q->stg, 0, 0)) << stderr_text();
        std::string path = rel + "/kept";
        zephfs_store_req_t req{};
        req.hdr.xfer_id = 3;
        req.path = path.data();
        req.fstat.kind = TBS_FSTAT_KIND_FILE;
        req.fstat.size = 1000000;
        req.fstat.mode = 0644;
        zephfs_store_reply_t reply{};
        ASSERT_EQ(c.call(ZEPHFS_PROC_STORE, xdr_zephfs_store_req_t, &req, xdr_zephfs_store_reply_t,
                         &reply),
                  RPC_SUCCESS);
        ASSERT_EQ(reply.hdr.status, 0);
        // The stream's opening marker and size, then a part of the bytes.
        const std::uint32_t head[3] = {htonl(ZEPHFS_SYNC_MARKER), 0, htonl(1000000)};
        ASSERT_EQ(::send(c.fd, head, sizeof head, MSG_NOSIGNAL), 12);
        const std::string part(4096, 'n');
        ASSERT_EQ(::send(c.fd, part.data(), part.size(), MSG_NOSIGNAL), 4096);
    }
    EXPECT_TRUE(eventually([&] {
        return stderr_text().find("aborted") != std::string::npos;
    })) << stderr_text();
    EXPECT_EQ(bytes_of(dir + "/kept"), "the original\n");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    // A whole store over it keeps its protection.
    ASSERT_EQ(connect(&h), 0);
    put(loc + "/up", "new\n");
    tbs_fstat_db_t fs{};
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db((loc + "/up").c_str(), 1, &fs, &err), 0);
    fs.mode = 0666;
    ASSERT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), (rel + "/kept").c_str(), &fs), 0);
    EXPECT_EQ(bytes_of(dir + "/kept"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // And its access ACL, with the mask it gives the group bits.
    sysutl_acl_t acl = nullptr;
    ASSERT_EQ(sysutl_acl_from_text("user::rw-,user:4321:rw-,group::r--,mask::rw-,other::---", &acl), 0);
    ASSERT_EQ(sysutl_acl_set_file((dir + "/kept").c_str(), SYSUTL_ACL_TYPE_ACCESS, acl), 0);
    sysutl_acl_free(&acl);
    ASSERT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), (rel + "/kept").c_str(), &fs), 0);
    // The file has its ACL by the time the client is told the store is done:
    // nothing changes it after (a change the client then makes stays).
    std::string text;
    ASSERT_EQ(sysutl_acl_get_file((dir + "/kept").c_str(), SYSUTL_ACL_TYPE_ACCESS, &acl), 0);
    char* t = nullptr;
    ssize_t len = 0;
    if (sysutl_acl_to_text(acl, &len, &t) == 0) text = t;
    sysutl_acl_free(&t);
    sysutl_acl_free(&acl);
    EXPECT_NE(text.find("user:4321:rw-"), std::string::npos) << text << stderr_text();
    ASSERT_EQ(::stat((dir + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A view storage directory: the view's uuid in its ".view", files checked
// by owner, group and mode.
TEST_F(ZephfsServer, ViewStorageDirectory) {
    const std::string view = broker_env::root_dir() + "/" + name + ".vws";
    ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
    tbs_uuid_t vu = q->replica;
    vu.time_low[1] ^= 0x5a;
    put(view + "/.view", "view text\n" + server_test::uuid_text(vu) + "\nmore text\n");
    put(view + "/f", "in the view\n");
    ASSERT_EQ(server_save_ids(view.c_str()), 0);
    broker_.capture_stderr = true;
    ASSERT_TRUE(broker_.start(name, "390527 1 tcp " + q->bin + "/zephfs_server -d 1 " + view + "\n"));
    EXPECT_EQ(zephfs_get_handle_flags(host, &q->replica, view.c_str(), 0, 0, &h),
              ZEPHFS_ST_WRONG_VIEW);
    ASSERT_EQ(zephfs_get_handle_flags(host, &vu, view.c_str(), 0, 0, &h), 0) << stderr_text();
    ASSERT_EQ(zephfs_retrieve_file(h, "f", (loc + "/got").c_str()), 0) << stderr_text();
    EXPECT_EQ(bytes_of(loc + "/got"), "in the view\n");
}

}  // namespace

BROKER_ENV_MAIN()

// Clients that stall inside a request, or announce a request far larger
// than they send, hold up no one: every reply to the others comes, and the
// server's descriptors come back to what they were once they go.
TEST_F(ZephfsServer, StalledRequestsStarveNoOne) {
    start();
    put(dir + "/f", std::string(5000, 'y'));
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    ASSERT_TRUE(eventually([&] { return !broker_lines("sched").empty(); }));
    const pid_t server = std::stoi(broker_lines("sched").back());
    // The first request opens the qib's database files, which stay open.
    tbs_fstat_db_t first{};
    ASSERT_EQ(zephfs_get_fstat(h, (rel + "/f").c_str(), 1, &first), 0);
    const int before = server_test::open_fds(server);
    ASSERT_GT(before, 0);
    struct sockaddr_storage addr {};
    ASSERT_EQ(zephfs_get_addr(h, reinterpret_cast<sockaddr*>(&addr)), 0);
    std::vector<int> bad;
    for (int i = 0; i < 24; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)), 0);
        // Half a record mark; or a last fragment of 2 GiB with 8 bytes of it.
        const unsigned char half[] = {0x80, 0x00};
        const unsigned char huge[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0, 0, 0, 0};
        if (i % 2 == 0)
            ASSERT_EQ(::send(s, half, sizeof half, MSG_NOSIGNAL), 2);
        else
            ASSERT_EQ(::send(s, huge, sizeof huge, MSG_NOSIGNAL), 12);
        bad.push_back(s);
    }
    const std::string path = rel + "/f";
    for (int round = 0; round < 20; ++round) {
        tbs_fstat_db_t fs{};
        ASSERT_EQ(zephfs_get_fstat(h, path.c_str(), 1, &fs), 0) << round;
        ASSERT_EQ(fs.size, 5000) << round;
        ASSERT_EQ(zephfs_retrieve_file(h, path.c_str(), (loc + "/got").c_str()), 0) << round;
        ASSERT_EQ(bytes_of(loc + "/got"), std::string(5000, 'y')) << round;
    }
    for (int s : bad) ::close(s);
    EXPECT_TRUE(eventually([&] { return server_test::open_fds(server) <= before; }))
        << server_test::open_fds(server) << " descriptors, " << before << " before";
    EXPECT_EQ(zephfs_contact(h), 0);
}
