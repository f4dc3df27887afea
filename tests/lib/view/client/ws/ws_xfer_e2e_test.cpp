// Workspace file transfers against the real servers: the example qib laid
// out, the stand-in broker listing qib_server and zephfs_server for it.  The
// qib lies on this host, whose files the library reaches directly; its
// registered handle is marked as another host's, so that its files move
// through the file-transfer server as a remote qib's do.  The stand-in view
// server serves a view whose cleartexts it names from canned replies.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "broker_env.h"
#include "server_env.h"
#include "qib/handle.h"
#include "qib/qib_ob.h"
#include "tbs/status.h"
#include "view/view_proto.h"
#include "view/view_stg.h"
#include "view/view_ws.h"
#include "view_stg_env.h"
#include "view/ws_xfer.h"
#include "ws_test_util.h"

BROKER_ENV_MAIN()

namespace {

class WsXfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        q_ = new server_test::layout(server_test::lay_out_qib("qib"));
        if (!q_->error.empty()) return;
        view_env::prepare_views();
        const std::string r = server_test::uuid_text(q_->replica);
        broker_env::seed("a", "registry/qib_object",
                         "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(q_->qib_oid) +
                             ";-hostname=localhost;-local_path=" + q_->stg + ";\n");
        broker_env::seed("a", "registry/qib_tag",
                         "-tag=far;-qib_replica=" + r + ";-hostname=localhost;-global_path=" +
                             q_->stg + ";-region=r1;\n");
        ASSERT_NO_FATAL_FAILURE(make_view());
        const std::string pools = q_->bin + "/qib_server " + q_->stg + "\n";
        const std::string files = q_->bin + "/zephfs_server -d 1 " + q_->stg + "\n";
        // A kept connection is one of the unshared program's.
        const std::string own = q_->bin + "/zephfs_server -d 1 -1 " + q_->stg + "\n";
        broker_.capture_stderr = true;
        ASSERT_TRUE(view_env::start_lorvex(broker_, "a", "127.0.0.1", vstg(),
                                           "390514 3 udp " + pools + "390514 3 tcp " + pools +
                                               "390527 1 tcp " + files + "390528 1 tcp " + own));
        ::mkdir((q_->stg + "/zx").c_str(), 0755);
        const tbs_oid_t none{};
        ASSERT_EQ(qib_ob_register_replica(&q_->replica, &none, "", "", 1, &qibh_), 0)
            << server_log();
        qibh_->locality_known = 1;
        qibh_->is_local = 0;
    }
    static void TearDownTestSuite() { broker_.stop(); }
    static tbs_uuid_t view_uuid() {
        tbs_uuid_t u{};
        u.time_low[0] = 0x5f;
        u.node[5] = 0x17;
        return u;
    }
    static std::string vstg() { return broker_env::root_dir() + "/views/far"; }
    // The view's storage and its registry entries.
    static void make_view() {
        ASSERT_NO_FATAL_FAILURE(view_env::make_storage(vstg(), view_uuid(), 1));
        broker_env::seed("a", "registry/view_tag",
                         view_env::tag_line("far", view_uuid(), "127.0.0.1", vstg()));
        broker_env::seed("a", "registry/view_object",
                         view_env::object_line(view_uuid(), "127.0.0.1", vstg(), "snapshot"));
    }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        if (!q_->error.empty()) GTEST_SKIP() << q_->error;
        root = s.mk("ws");
        ws_test::write_marker(root, ws_test::OID1, ws_test::UUID1);
        ASSERT_EQ(ws_get_handle(root.c_str(), 1, &h), 0);
        ::mkdir((root + "/src").c_str(), 0755);
    }
    void TearDown() override {
        ws_free_handle(&h);
        if (HasFailure()) std::fprintf(stderr, "broker:\n%s\n", server_log().c_str());
    }
    static std::string server_log() {
        return broker_env::read_file(broker_.folder() + "/stderr");
    }
    // The broker's child serving the unshared program (its "-1" argument).
    static pid_t unshared_server() {
        DIR* d = ::opendir("/proc");
        if (d == nullptr) return -1;
        pid_t found = -1;
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            const std::string dir = std::string("/proc/") + e->d_name;
            const std::string stat = broker_env::read_file(dir + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
                ppid != broker_.pid())
                continue;
            std::string cmd = broker_env::read_file(dir + "/cmdline");
            for (char& c : cmd)
                if (c == '\0') c = ' ';
            if (cmd.find("zephfs_server") != std::string::npos &&
                cmd.find(" -1 ") != std::string::npos)
                found = pid;
        }
        ::closedir(d);
        return found;
    }
    template <class F>
    static bool eventually(F f) {
        for (int i = 0; i < 100; ++i) {
            if (f()) return true;
            ::usleep(50000);
        }
        return f();
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // A file in the qib's storage, by its storage-relative name.
    static void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(q_->stg + "/" + rel, std::ios::binary | std::ios::trunc) << bytes;
    }
    view_ws_wso_upd_info_t upd(const std::string& from, std::int64_t size) const {
        view_ws_wso_upd_info_t u{};
        u.action = WS_UPD_OVERWRITE;
        u.flags = WS_WSO_NEED_CKSUM_ATTR_UPD;
        u.fstat.kind = WS_FKIND_FILE;
        u.fstat.mode = 0444;
        u.fstat.size = size;
        u.fstat.times[2].tv_sec = 1'000'000'000;
        u.replica = q_->replica;
        std::strncpy(u.pname, from.c_str(), sizeof u.pname - 1);
        return u;
    }
    static server_test::layout* q_;
    static qibinfo* qibh_;
    static broker_env::broker broker_;
    ws_test::scratch s;
    std::string root;
    ws_handle h = nullptr;
};
server_test::layout* WsXfer::q_ = nullptr;
qibinfo* WsXfer::qibh_ = nullptr;
broker_env::broker WsXfer::broker_;

// Two files of one replica with one cache pointer: the second goes over the
// first one's connection, which the server sees open throughout (no new
// connection, never idle between them).
TEST_F(WsXfer, TwoTransfersFromOneReplicaShareOneConnection) {
    put("zx/one", "first file\n");
    put("zx/two", std::string(200000, 'b'));
    ws_xfer_cache_t* cache = nullptr;
    const std::string l1 = s.dir + "/one", l2 = s.dir + "/two";
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/one", l1.c_str(), &cache), 0);
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(cache->zh, nullptr);
    EXPECT_TRUE(tbs_uuid_eq(&cache->replica, &q_->replica));
    zephfs_handle* const first = cache->zh;
    ASSERT_TRUE(eventually([] { return count(server_log(), "/zx/one' completed.") == 1; }));
    const std::string before = server_log();
    // The absolute form beneath the storage is the same file.
    const std::string abs = q_->stg + "/zx/two";
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, abs.c_str(), l2.c_str(), &cache), 0);
    EXPECT_EQ(cache->zh, first);
    ASSERT_TRUE(eventually([] { return count(server_log(), "/zx/two' completed.") == 1; }));
    const std::string after = server_log().substr(before.size());
    EXPECT_EQ(count(after, "Wake! Open"), 0u) << after;
    EXPECT_EQ(count(after, "IDLE"), 0u) << after;
    EXPECT_EQ(count(after, "BUSY: 2+"), 0u) << after;
    EXPECT_EQ(ws_test::read_file(l1), "first file\n");
    EXPECT_EQ(ws_test::read_file(l2), std::string(200000, 'b'));
    // A transfer that fails (no such file) frees the record and the
    // connection: the server sees its last connection go.
    ::testing::internal::CaptureStderr();
    EXPECT_NE(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/none", l1.c_str(), &cache), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache, nullptr);
    EXPECT_NE(err.find("Unable to copy \"zx/none\" to \"" + l1 + "\""), std::string::npos) << err;
    EXPECT_EQ(ws_test::read_file(l1), "first file\n");
    EXPECT_TRUE(eventually([&] { return count(server_log().substr(before.size()), "IDLE") > 0; }));
    ws_xfer_free_cache(nullptr);
}

// Sources that cannot be transferred: a view-private object, a replica no
// registry knows, a pathname outside the storage; each clears the cache.
TEST_F(WsXfer, RefusedSourcesClearTheCache) {
    put("zx/r", "r\n");
    const std::string local = s.dir + "/r";
    ws_xfer_cache_t* cache = nullptr;
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/r", local.c_str(), &cache), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_xfer_recvfile(WS_XFER_SRC_VIEW_PRIVATE, &q_->replica, "zx/r", local.c_str(),
                               &cache),
              TBS_ST_ERROR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NYI: xfering view private objects."), std::string::npos) << err;
    EXPECT_EQ(cache, nullptr);
    tbs_uuid_t unknown{};
    unknown.time_low[0] = 0x99;
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/r", local.c_str(), &cache), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_NE(ws_xfer_recvfile(WS_XFER_SRC_QIB, &unknown, "zx/r", local.c_str(), &cache), 0);
    err = ::testing::internal::GetCapturedStderr();
    char text[TBS_UUID_STR_SIZE];
    EXPECT_NE(err.find(std::string("Unable to connect to QIB \"") + tbs_uuid_to_str(&unknown, text)),
              std::string::npos)
        << err;
    EXPECT_EQ(cache, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_NE(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "/etc/passwd", local.c_str(),
                               nullptr),
              0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ws_test::read_file(local), "r\n");
    // One that climbs out is refused here, before any server is asked.
    const std::string asked = server_log();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/../../r", local.c_str(),
                               nullptr),
              TBS_ST_EINVAL);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(server_log().substr(asked.size()), "Received RPC"), 0u);
    EXPECT_EQ(ws_test::read_file(local), "r\n");
}

// A file whose cleartext is not yet made: the view server is asked for it
// and names it in the replica's storage, whence it is fetched; the time and
// the checksum go back to the view server.
TEST_F(WsXfer, TheViewServerMakesTheCleartextAndItIsFetched) {
    // The workspace of the view.
    const std::string vroot = s.mk("vws");
    const tbs_uuid_t u = view_uuid();
    char dense[TBS_UUID_DSTR_SIZE];
    ws_test::write_marker(vroot, ws_test::OID1, tbs_uuid_to_dstr(&u, dense));
    ws_handle vh = nullptr;
    ASSERT_EQ(ws_get_handle(vroot.c_str(), 0, &vh), 0);
    ::mkdir((vroot + "/src").c_str(), 0755);
    put("zx/made", "made by the server\n");
    // Cleartext (12): status 0, word 0, "zx/made", a repository object's.
    // Attributes (75): status 0.
    broker_env::write_file(vstg() + "/lorvex_replies",
                           "12 00000000 00000000 00000007 7a782f6d 61646500 00000001\n"
                           "75 00000000\n");
    view_ws_wso_upd_info_t rec = upd("", 19);
    rec.flags = WS_WSO_CLTXT_NOT_FETCHED | WS_WSO_NEED_CKSUM_ATTR_UPD | WS_WSO_NEED_MTIME_ATTR_UPD;
    view_fhandle_t fh{};
    fh.uuid = u;
    ws_xfer_cache_t* cache = nullptr;
    // Without a handle to ask with: an internal error, nothing loaded.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_add_wso(vh, "src/m.c", "src", "m.c", &rec, 0, nullptr, nullptr, &cache),
              TBS_ST_ERROR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Server provided no cleartext when required for \"src/m.c\"."),
              std::string::npos)
        << err;
    struct stat st {};
    EXPECT_NE(::lstat((vroot + "/src/m.c").c_str(), &st), 0);
    ASSERT_EQ(ws_add_wso(vh, "src/m.c", "src", "m.c", &rec, 0, &fh, nullptr, &cache), 0)
        << broker_env::read_file(vstg() + "/lorvex_calls");
    EXPECT_EQ(ws_test::read_file(vroot + "/src/m.c"), "made by the server\n");
    EXPECT_NE(cache, nullptr);
    ASSERT_EQ(::stat((vroot + "/src/m.c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    EXPECT_TRUE(eventually([] {
        return count(server_log(), "/zx/made' completed.") == 1;
    }));
    // The attributes sent: kind 3 (time and checksum), zlib's CRC of the
    // bytes, the record's time.
    EXPECT_TRUE(eventually([&] {
        const std::string req = broker_env::read_file(vstg() + "/lorvex_requests");
        return req.find("00000003 9593655a 3b9aca00\n") != std::string::npos;
    })) << broker_env::read_file(vstg() + "/lorvex_requests");
    ws_xfer_free_cache(cache);
    ws_free_handle(&vh);
}

// A file stored into the replica's storage through the transfer, and a
// repository that moves no files through the service (its own host's, as
// the library takes it): 1002 without a word, and a load copies the file
// from the storage pathname instead.
TEST_F(WsXfer, SendingAndARepositoryThatDoesNotTransfer) {
    const std::string up = s.dir + "/up";
    ws_test::write_file(up, "sent up\n");
    ASSERT_EQ(ws_xfer_sendfile(WS_XFER_SRC_QIB, &q_->replica, up.c_str(), "zx/sent", nullptr), 0)
        << server_log();
    EXPECT_EQ(ws_test::read_file(q_->stg + "/zx/sent"), "sent up\n");
    put("zx/here", "copied, not sent\n");
    qibh_->is_local = 1;
    ws_xfer_cache_t* cache = nullptr;
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/here",
                                             (s.dir + "/here").c_str(), &cache);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_EQ(err, "");
    EXPECT_EQ(cache, nullptr);
    std::uint32_t crc = 0;
    view_ws_wso_upd_info_t u = upd("zx/here", 17);
    u.flags = 0;
    const tbs_status_t loaded =
        ws_add_wso_file_xfer(h, "src/here", &u, nullptr, nullptr, &cache, &crc);
    qibh_->is_local = 0;
    ASSERT_EQ(loaded, 0);
    EXPECT_EQ(ws_test::read_file(root + "/src/here"), "copied, not sent\n");
    EXPECT_EQ(crc, 0u) << "no checksum asked for";
    EXPECT_EQ(count(server_log(), "/zx/here'"), 0u) << "nothing went through the server";
    ws_xfer_free_cache(cache);
}

// Where the repository does not transfer, the file is copied from its
// storage as this host names it: a pathname from the view server that
// climbs out of the storage, or an absolute one elsewhere, copies nothing
// and leaves the loaded file; an absolute one beneath the storage is taken.
TEST_F(WsXfer, ACopiedCleartextNeverComesFromOutsideTheStorage) {
    const std::string secret = s.dir + "/secret";
    ws_test::write_file(secret, "secret\n");
    ws_test::write_file(root + "/src/keep", "kept\n");
    std::string climb = "zx";
    for (int i = 0; i < 24; ++i) climb += "/..";
    climb += secret;
    qibh_->is_local = 1;
    for (const std::string& from : {climb, secret, q_->stg + "/../secret", q_->stg + "x/secret",
                                    std::string("zx/../zx/here")}) {
        view_ws_wso_upd_info_t u = upd(from, 7);
        u.flags = 0;
        std::uint32_t crc = 0;
        ws_xfer_cache_t* cache = nullptr;
        ::testing::internal::CaptureStderr();
        const tbs_status_t st =
            ws_add_wso_file_xfer(h, "src/keep", &u, nullptr, nullptr, &cache, &crc);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, TBS_ST_EINVAL) << from << "\n" << err;
        EXPECT_NE(err.find("Refusing the name \"" + from + "\""), std::string::npos) << err;
        EXPECT_EQ(ws_test::read_file(root + "/src/keep"), "kept\n") << from;
        EXPECT_EQ(cache, nullptr);
    }
    put("zx/abs", "beneath\n");
    view_ws_wso_upd_info_t u = upd(q_->stg + "/zx/abs", 8);
    u.flags = 0;
    std::uint32_t crc = 0;
    ws_xfer_cache_t* cache = nullptr;
    const tbs_status_t st = ws_add_wso_file_xfer(h, "src/keep", &u, nullptr, nullptr, &cache, &crc);
    qibh_->is_local = 0;
    ASSERT_EQ(st, 0);
    EXPECT_EQ(ws_test::read_file(root + "/src/keep"), "beneath\n");
    ws_xfer_free_cache(cache);
}

// The cache hands out no connection its server has dropped: the next
// transfer goes over a new one.  Another source closes the kept connection
// before its own is opened.
TEST_F(WsXfer, AConnectionWhoseServerWentIsNotReused) {
    put("zx/k1", "one\n");
    put("zx/k2", "two\n");
    const std::string l1 = s.dir + "/k1", l2 = s.dir + "/k2";
    ws_xfer_cache_t* cache = nullptr;
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/k1", l1.c_str(), &cache), 0);
    ASSERT_NE(cache, nullptr);
    const pid_t server = unshared_server();
    ASSERT_GT(server, 0);
    ::kill(server, SIGKILL);
    ASSERT_TRUE(eventually([&] { return unshared_server() != server; }));
    ASSERT_EQ(ws_xfer_recvfile(WS_XFER_SRC_QIB, &q_->replica, "zx/k2", l2.c_str(), &cache), 0)
        << server_log();
    EXPECT_EQ(ws_test::read_file(l2), "two\n");
    ASSERT_NE(cache, nullptr);
    const pid_t second = unshared_server();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, server);
    // Another source kind: the kept connection closes, else the unshared
    // server (one connection at a time) would refuse the new one for good.
    // It may still refuse it once, before it has seen the close: the
    // transfer's busy retry covers that.
    const std::string before = server_log();
    ASSERT_EQ(ws_xfer_recvfile(2, &q_->replica, "zx/k1", l1.c_str(), &cache), 0)
        << server_log().substr(before.size());
    EXPECT_EQ(cache->src_kind, 2);
    EXPECT_NE(cache->zh, nullptr);
    ws_xfer_free_cache(cache);
}

// A loaded file fetched again: a whole fetch replaces it; one whose size is
// not the record's, or that is cut midway, leaves it as it was and nothing
// beside it.
TEST_F(WsXfer, FetchesIntoTheWorkspaceKeepTheOldFileOnFailure) {
    put("zx/v1", "version one\n");
    ws_xfer_cache_t* cache = nullptr;
    std::uint32_t crc = 0;
    view_ws_wso_upd_info_t u = upd("zx/v1", 12);
    ASSERT_EQ(ws_add_wso_file_xfer(h, "src/f.c", &u, nullptr, nullptr, &cache, &crc), 0);
    EXPECT_EQ(ws_test::read_file(root + "/src/f.c"), "version one\n");
    EXPECT_NE(cache, nullptr) << "the connection is kept for the next file";
    std::uint32_t again = 0;
    ASSERT_EQ(ws_compute_wso_cksum(root.c_str(), "src/f.c", &again), 0);
    EXPECT_EQ(crc, again);
    const auto only_f = [&] {
        std::string names;
        for (const char* n : {"/src/f.c.loading", "/src/f.c.loading.1"}) {
            struct stat st {};
            if (::lstat((root + n).c_str(), &st) == 0) names += n;
        }
        return names;
    };
    // The size the record gives is not the file's.
    put("zx/v2", "version two, longer\n");
    u = upd("zx/v2", 12);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_add_wso_file_xfer(h, "src/f.c", &u, nullptr, nullptr, &cache, &crc),
              TBS_ST_ERROR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is 20, expected 12"), std::string::npos) << err;
    EXPECT_EQ(ws_test::read_file(root + "/src/f.c"), "version one\n");
    EXPECT_EQ(only_f(), "");
    // Cut midway: the server ends while a large file streams.
    const std::string big(64 << 20, 'z');
    put("zx/big", big);
    u = upd("zx/big", static_cast<std::int64_t>(big.size()));
    std::atomic<bool> done{false};
    // The server of the kept connection runs in short slices; once bytes
    // have arrived in the workspace's folder (looked at while it is
    // stopped, so that it cannot finish in between), it is killed.
    const pid_t server = unshared_server();
    ASSERT_GT(server, 0);
    std::thread killer([&] {
        const auto arriving = [&] {
            bool any = false;
            if (DIR* d = ::opendir((root + "/src").c_str())) {
                while (dirent* e = ::readdir(d)) {
                    struct stat st {};
                    const std::string n = e->d_name;
                    if (n.find(".loading") != std::string::npos &&
                        ::stat((root + "/src/" + n).c_str(), &st) == 0 && st.st_size > 0)
                        any = true;
                }
                ::closedir(d);
            }
            return any;
        };
        while (!done) {
            ::kill(server, SIGCONT);
            ::usleep(300);
            ::kill(server, SIGSTOP);
            if (arriving()) {
                ::kill(server, SIGKILL);
                break;
            }
        }
        ::kill(server, SIGCONT);
    });
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_add_wso_file_xfer(h, "src/f.c", &u, nullptr, nullptr, &cache, &crc);
    err = ::testing::internal::GetCapturedStderr();
    done = true;
    killer.join();
    EXPECT_NE(st, 0) << err;
    EXPECT_EQ(cache, nullptr);
    EXPECT_TRUE(ws_test::read_file(root + "/src/f.c") == "version one\n")
        << "the loaded file was replaced";
    EXPECT_EQ(only_f(), "");
    ws_xfer_free_cache(cache);
}

}  // namespace
