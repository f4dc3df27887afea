// The container procedures of qib_server as a real process under the
// stand-in broker, through the storage-pool client: paths confined to the
// storage directory, creation, permanence, protections, links, the group
// check and deferred deletion with its list file across restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../qibrpc_server/server_env.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "ks/sysutl_acl.h"
#include "tbs/acl.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

namespace {

const char* const host = "localhost";

bool there(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void write_file(const std::string& p, const std::string& text) {
    std::ofstream(p) << text;
}

class QibServerContainers : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        BROKER_ENV_REQUIRE();
        // Each test's pool of its own, in each pool kind.
        src = "s/" + name;
        dop = "d/" + name;
        for (const std::string& d : {std::string("s"), std::string("d"), std::string("c"), src, dop})
            ::mkdir((q->stg + "/" + d).c_str(), 0755);
        outside = broker_env::root_dir() + "/outside_" + name;
        ::mkdir(outside.c_str(), 0755);
        write_file(outside + "/victim", "keep me\n");
    }
    void TearDown() override {
        if (h != nullptr) qibsvr_free_handle(h);
        h = nullptr;
        if (q != nullptr && !IsSkipped()) {
            ::unlink((q->stg + "/qib_server.conf").c_str());
            ::unlink((q->stg + "/db/delete_list.db").c_str());
        }
        ServerTest::TearDown();
    }
    void start() {
        const std::string s = q->bin + "/qib_server " + q->stg;
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n"));
        ASSERT_EQ(qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &h), 0);
        ASSERT_EQ(qibsvr_get_qib_owner(h, &owner), 0);
    }
    // Stops the server (the list is saved at its end) and lets the next
    // call start a new one.
    void restart() {
        const pid_t before = std::stoi(broker_env::read_file(at(".pid")));
        ASSERT_EQ(qibsvr_exit(h), 0);
        qibsvr_free_handle(h);
        h = nullptr;
        ASSERT_TRUE(eventually([&] { return ::kill(before, 0) != 0; }));
        ASSERT_TRUE(eventually([&] {
            ::testing::internal::CaptureStderr();
            const bool ok = qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &h) == 0;
            ::testing::internal::GetCapturedStderr();
            return ok;
        }));
    }
    std::string at(const std::string& rel) const { return q->stg + "/" + rel; }
    tbs_status_t create(const std::string& rel, int kind = 1, int unique = 0,
                        std::string* final_path = nullptr, int size = 1024, int mode = 0644) {
        char buf[1024] = "";
        const tbs_status_t st = qibsvr_create_container(h, rel.c_str(), unique, &owner, kind, mode,
                                                        size, buf);
        if (final_path != nullptr) *final_path = buf;
        return st;
    }

    qibsvr_handle* h = nullptr;
    credutl_sid_credentials_t owner{};
    std::string src, dop, outside;
};

// One table of paths: the lexical refusals, the storage root and pool
// roots, a link inside the storage that leads out; each refused with 1063
// by every procedure that names a container, and nothing anywhere changes.
TEST_F(QibServerContainers, PathsConfinedToTheStorage) {
    start();
    ASSERT_EQ(::symlink(outside.c_str(), at(src + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("../../..", at(src + "/up").c_str()), 0);
    ASSERT_EQ(create(src + "/keep"), 0);
    // Refused by every procedure: the lexical refusals and links that lead
    // out of the storage.
    const std::vector<std::string> lexical = {
        "/a", "..", "../a", "./a", "a/../b", "ab/..", src + "/x/../../y", src + "/out/victim",
        src + "/up/x", src + "/up/" + src + "/keep", outside + "/victim"};
    // Refused where a container would go: the storage root and pool roots.
    const std::vector<std::string> roots = {".", "s/.", "s", "d", src, dop, src + "/.", "s//"};
    for (const auto* table : {&lexical, &roots})
        for (const std::string& p : *table) {
            SCOPED_TRACE(p);
            EXPECT_EQ(qibsvr_remove_container(h, p.c_str()), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_replace_container(h, p.c_str(), nullptr), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_replace_container(h, (src + "/keep").c_str(), p.c_str()),
                      TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_rename_container(h, p.c_str(), (src + "/r").c_str()), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_rename_container(h, (src + "/keep").c_str(), p.c_str()),
                      TBS_ST_EACCES);
            if (table == &roots) continue;
            EXPECT_EQ(create(p), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_remove_container_rights(h, p.c_str(), 0222), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_fsync_container(h, p.c_str()), TBS_ST_EACCES);
            EXPECT_EQ(qibsvr_protect_container(h, p.c_str(), &owner, 0600, nullptr),
                      TBS_ST_EACCES);
        }
    EXPECT_EQ(create("."), TBS_ST_EACCES);
    // The storage directory's own files are no containers: the database,
    // the identity and lock files and the settings, by name or through a
    // link in a pool that leads back up to the storage directory.
    ASSERT_EQ(::symlink("../..", at(src + "/top").c_str()), 0);
    for (const std::string& p :
         {std::string("db"), std::string("qib_oid"), std::string(".pid"), std::string("x"),
          std::string("db/delete_list.db"), src + "/top/db", src + "/top/qib_oid",
          src + "/top/" + src + "/keep"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(qibsvr_remove_container(h, p.c_str()), TBS_ST_EACCES);
        EXPECT_EQ(qibsvr_rename_container(h, p.c_str(), (src + "/r").c_str()), TBS_ST_EACCES);
        EXPECT_EQ(qibsvr_protect_container(h, p.c_str(), &owner, 0600, nullptr), TBS_ST_EACCES);
        EXPECT_EQ(create(p), TBS_ST_EACCES);
        EXPECT_EQ(qibsvr_symlink(h, "s", p.c_str()), TBS_ST_EACCES);
    }
    EXPECT_TRUE(there(at("qib_oid")));
    EXPECT_TRUE(there(at(".pid")));
    EXPECT_FALSE(there(at("x")));
    EXPECT_NE(mode_of(at("qib_oid")), 0600u);
    // A path longer than the server's buffers: 1084, nothing done.
    const std::string longer = src + "/" + std::string(1100, 'l');
    EXPECT_EQ(qibsvr_remove_container(h, longer.c_str()), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(create(longer), TBS_ST_ENAMETOOLONG);
    // Everything is still there, inside and outside.
    EXPECT_TRUE(there(at(src + "/keep")));
    EXPECT_TRUE(there(at(src)));
    EXPECT_TRUE(there(at("s")));
    EXPECT_TRUE(there(at("db")));
    EXPECT_EQ(broker_env::read_file(outside + "/victim"), "keep me\n");
    EXPECT_EQ(mode_of(outside + "/victim"), 0644u);
    // A path that ends in "/." or has a name beginning with ".." is a
    // container's.
    EXPECT_EQ(create(src + "/dir/.", 2, 0, nullptr, 1024, 0755), 0);
    EXPECT_TRUE(there(at(src + "/dir")));
    EXPECT_EQ(create(src + "/..x"), 0);
    EXPECT_TRUE(there(at(src + "/..x")));
    EXPECT_EQ(qibsvr_remove_container(h, (src + "/..x").c_str()), 0);
    EXPECT_FALSE(there(at(src + "/..x")));
}

// Link texts may not lead out of the link's pool kind directory; the link's
// own path is checked like any other.
TEST_F(QibServerContainers, SymbolicLinks) {
    start();
    struct row {
        std::string text, path;
        tbs_status_t status;
    };
    for (const row& r : {row{"../x", src + "/l1", 0}, row{"x", src + "/l2", 0},
                         row{"../../x", src + "_l3", TBS_ST_EACCES},
                         row{"/etc/passwd", src + "/l4", TBS_ST_EACCES},
                         row{"a/../../x", src + "/l5", 0},
                         row{"a/../../../x", src + "/l7", TBS_ST_EACCES},
                         row{"../../x", src + "/l8", TBS_ST_EACCES},
                         row{"../../" + src + "/x", "d/" + name + "/l9", TBS_ST_EACCES},
                         row{"x", "s", TBS_ST_EACCES}, row{"x", "l10", TBS_ST_EACCES},
                         row{"x", "../l6", TBS_ST_EACCES}, row{"x", src + "/l2", TBS_ST_EEXIST}}) {
        SCOPED_TRACE(r.text + " at " + r.path);
        EXPECT_EQ(qibsvr_symlink(h, r.text.c_str(), r.path.c_str()), r.status);
        if (r.status == TBS_ST_EACCES) {
            struct stat sb {};
            if (r.path == "s")  // the pool kind directory stays one
                EXPECT_TRUE(::lstat(at(r.path).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode));
            else
                EXPECT_FALSE(there(at(r.path)));
        }
    }
    char text[64] = "";
    ASSERT_GT(::readlink(at(src + "/l1").c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "../x");
}

// Create: unique names ".1", ".2"; 1067 without the flag; a result buffer
// too small leaves nothing; kind 3 is refused.
TEST_F(QibServerContainers, Create) {
    start();
    for (int tcp : {1, 0}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        if (tcp == 0) {
            qibsvr_free_handle(h);
            h = nullptr;
            ASSERT_EQ(qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 0, &h), 0);
        }
        const std::string d = src + (tcp ? "/t" : "/u");
        ASSERT_EQ(create(d, 2, 0, nullptr, 1024, 0755), 0);
        EXPECT_EQ(mode_of(at(d)), 0755u);
        std::string got;
        ASSERT_EQ(create(d + "/f", 1, 0, &got), 0);
        EXPECT_EQ(got, d + "/f");
        EXPECT_EQ(mode_of(at(d + "/f")), 0644u);
        EXPECT_EQ(create(d + "/f"), TBS_ST_EEXIST);
        EXPECT_EQ(create(d + "/f", 1, 1, &got), 0);
        EXPECT_EQ(got, d + "/f.1");
        EXPECT_EQ(create(d + "/f", 1, 1, &got), 0);
        EXPECT_EQ(got, d + "/f.2");
        EXPECT_TRUE(there(at(d + "/f.2")));
        // The set-id and sticky bits of a file's mode are not taken.
        EXPECT_EQ(create(d + "/g", 1, 0, &got, 1024, 07644), 0);
        EXPECT_EQ(mode_of(at(d + "/g")), 0644u);
        EXPECT_EQ(create(d + "/small", 1, 0, &got, 3), TBS_ST_ENAMETOOLONG);
        EXPECT_EQ(got, "");
        EXPECT_FALSE(there(at(d + "/small")));
        EXPECT_EQ(create(d + "/k3", 3), TBS_ST_EINVAL);
        EXPECT_FALSE(there(at(d + "/k3")));
        EXPECT_EQ(create(d + "/missing/f"), TBS_ST_ENOENT);
        // A directory is removed with everything below it.
        ASSERT_EQ(create(d + "/sub", 2, 0, nullptr, 1024, 0755), 0);
        ASSERT_EQ(create(d + "/sub/x"), 0);
        EXPECT_EQ(qibsvr_remove_container(h, d.c_str()), 0);
        EXPECT_FALSE(there(at(d)));
    }
}

// A group that is not one of the qib's is refused before anything is made
// or changed; the qib's own group is taken.
TEST_F(QibServerContainers, RequestGroupChecked) {
    start();
    ASSERT_EQ(create(src + "/mine"), 0);
    credutl_sid_credentials_t foreign = owner;
    foreign.group_sid = credutl_gid_to_sid(4242);
    char buf[256] = "";
    EXPECT_EQ(qibsvr_create_container(h, (src + "/theirs").c_str(), 0, &foreign, 1, 0644,
                                      sizeof buf, buf),
              TBS_ST_EACCES);
    EXPECT_FALSE(there(at(src + "/theirs")));
    EXPECT_EQ(qibsvr_protect_container(h, (src + "/mine").c_str(), &foreign, 0600, nullptr),
              TBS_ST_EACCES);
    EXPECT_EQ(mode_of(at(src + "/mine")), 0644u);
    const char* paths[] = {(src + "/mine").c_str()};
    const std::string p0 = src + "/mine";
    paths[0] = p0.c_str();
    int failed = -1;
    EXPECT_EQ(qibsvr_protect_container_list(h, 1, paths, &foreign, 0600, nullptr, &failed),
              TBS_ST_EACCES);
    EXPECT_EQ(mode_of(at(src + "/mine")), 0644u);
    EXPECT_EQ(qibsvr_protect_container(h, (src + "/mine").c_str(), &owner, 0600, nullptr), 0);
    EXPECT_EQ(mode_of(at(src + "/mine")), 0600u);
}

// Protections: the mode adjustment, the list's failing index, checks of a
// missing and of a misprotected container, removed rights.
TEST_F(QibServerContainers, ProtectAndCheck) {
    start();
    for (const char* n : {"/a", "/b", "/c"}) ASSERT_EQ(create(src + n), 0);
    struct mrow {
        int asked;
        mode_t got;
    };
    for (const mrow& m : {mrow{02644, 02644}, mrow{02755, 0755}, mrow{04755, 0755},
                          mrow{01644, 0644}, mrow{06640, 02640}}) {
        EXPECT_EQ(qibsvr_protect_container(h, (src + "/a").c_str(), &owner, m.asked, nullptr), 0);
        EXPECT_EQ(mode_of(at(src + "/a")), m.got) << std::oct << m.asked;
    }
    const std::string a = src + "/a", bad = "../b", c = src + "/c";
    const char* list[] = {a.c_str(), bad.c_str(), c.c_str()};
    int failed = -1;
    EXPECT_EQ(qibsvr_protect_container_list(h, 3, list, &owner, 0444, nullptr, &failed),
              TBS_ST_EACCES);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(mode_of(at(a)), 0444u);
    EXPECT_EQ(mode_of(at(c)), 0644u);
    std::uint32_t flags = 9;
    char* report = nullptr;
    // Missing, also when a folder on its way is missing.
    for (const std::string& none : {src + "/none", src + "/nodir/none", src + "/nodir/x/none"}) {
        SCOPED_TRACE(none);
        flags = 9;
        EXPECT_EQ(qibsvr_check_container_protections(h, none.c_str(), &owner, 0644, nullptr,
                                                     &flags, &report),
                  0);
        EXPECT_EQ(flags, 1u);
    }
    EXPECT_EQ(qibsvr_check_container_protections(h, c.c_str(), &owner, 0644, nullptr, &flags,
                                                 &report),
              0);
    EXPECT_EQ(flags, 0u);
    if (report != nullptr) ::free(report);
    report = nullptr;
    EXPECT_EQ(qibsvr_check_container_protections(h, c.c_str(), &owner, 0600, nullptr, &flags,
                                                 &report),
              0);
    EXPECT_EQ(flags, 2u);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report).find("mode"), std::string::npos) << report;
    ::free(report);
    EXPECT_EQ(qibsvr_remove_container_rights(h, c.c_str(), 0222), 0);
    EXPECT_EQ(mode_of(at(c)), 0444u);
    // The file-system ACL test leaves no test file behind.
    int answer = -1;
    EXPECT_EQ(qibsvr_check_fs_acls(h, src.c_str(), nullptr, &answer), 0);
    EXPECT_TRUE(answer == 0 || answer == QIBSVR_ST_ACL_REFUSED) << answer;
    EXPECT_FALSE(there(at(src + "/tmp_fs_acls_test")));
}

// Make permanent: read-only under the new name; onto an existing target
// 1067 with the source left read-only; with the unique flag a tag is
// added.  Rename and fsync.
TEST_F(QibServerContainers, MakePermanentRenameFsync) {
    start();
    ASSERT_EQ(create(src + "/tmp_1"), 0);
    write_file(at(src + "/tmp_1"), "12345");
    EXPECT_EQ(qibsvr_fsync_container(h, (src + "/tmp_1").c_str()), 0);
    char result[256] = "";
    std::uint64_t size = 0;
    struct timeval when {};
    ASSERT_EQ(qibsvr_make_container_permanent(h, (src + "/tmp_1").c_str(), (src + "/perm").c_str(),
                                              0, sizeof result, result, 0, &owner, 0444, nullptr,
                                              &size, &when),
              0);
    EXPECT_EQ(std::string(result), src + "/perm");
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(mode_of(at(src + "/perm")), 0444u);
    EXPECT_FALSE(there(at(src + "/tmp_1")));
    ASSERT_EQ(create(src + "/tmp_2"), 0);
    EXPECT_EQ(qibsvr_make_container_permanent(h, (src + "/tmp_2").c_str(),
                                              (src + "/perm").c_str(), 0, sizeof result, result, 0,
                                              &owner, 0444, nullptr, &size, &when),
              TBS_ST_EEXIST);
    EXPECT_EQ(mode_of(at(src + "/tmp_2")), 0444u);
    EXPECT_EQ(broker_env::read_file(at(src + "/perm")).substr(0, 5), "12345");
    ASSERT_EQ(qibsvr_make_container_permanent(h, (src + "/tmp_2").c_str(),
                                              (src + "/perm").c_str(), 1, sizeof result, result, 0,
                                              &owner, 0444, nullptr, &size, &when),
              0);
    const std::string tagged = result;
    ASSERT_EQ(tagged.size(), (src + "/perm").size() + 3) << tagged;
    EXPECT_EQ(tagged.substr(0, src.size() + 6), src + "/perm-");
    EXPECT_TRUE(there(at(tagged)));
    // Rename: onto an existing name 1067; otherwise moved.
    EXPECT_EQ(qibsvr_rename_container(h, tagged.c_str(), (src + "/perm").c_str()), TBS_ST_EEXIST);
    EXPECT_EQ(qibsvr_rename_container(h, tagged.c_str(), (src + "/moved").c_str()), 0);
    EXPECT_TRUE(there(at(src + "/moved")));
    EXPECT_FALSE(there(at(tagged)));
    EXPECT_EQ(qibsvr_fsync_container(h, (src + "/nothing").c_str()), TBS_ST_ENOENT);
}

// Deferred deletion through the server: X replaced by Y is held, Y by Z
// goes at once, the removal of Z takes X; derived-object containers go at
// once; the list survives a restart, an expired line is deleted at load
// and a planted line naming a path outside the storage is refused.
TEST_F(QibServerContainers, DeferredDeletion) {
    write_file(at("qib_server.conf"),
               "DeferredSourceContainerDeletion=yes\nDeferredSourceContainerDeletionTimeout=30\n");
    start();
    const std::string x = src + "/X", y = src + "/Y", z = src + "/Z";
    for (const std::string& p : {x, y, z}) ASSERT_EQ(create(p), 0);
    ASSERT_EQ(qibsvr_replace_container(h, x.c_str(), y.c_str()), 0);
    EXPECT_TRUE(there(at(x)));
    int preserving = -1;
    ASSERT_EQ(qibsvr_preserving_container(h, x.c_str(), &preserving), 0);
    EXPECT_EQ(preserving, 1);
    ASSERT_EQ(qibsvr_preserving_container(h, y.c_str(), &preserving), 0);
    EXPECT_EQ(preserving, 0);
    ASSERT_EQ(qibsvr_replace_container(h, y.c_str(), z.c_str()), 0);
    EXPECT_FALSE(there(at(y)));
    EXPECT_TRUE(there(at(x)));
    // A derived-object container is never held.
    ASSERT_EQ(create(dop + "/do1"), 0);
    ASSERT_EQ(create(dop + "/do2"), 0);
    EXPECT_EQ(qibsvr_replace_container(h, (dop + "/do1").c_str(), (dop + "/do2").c_str()), 0);
    EXPECT_FALSE(there(at(dop + "/do1")));
    // A path with white space is not held either.
    ASSERT_EQ(create(src + "/a b"), 0);
    EXPECT_EQ(qibsvr_replace_container(h, (src + "/a b").c_str(), z.c_str()), 0);
    EXPECT_FALSE(there(at(src + "/a b")));

    // The list is saved at the end and read at the start.
    restart();
    const std::string list = broker_env::read_file(at("db/delete_list.db"));
    EXPECT_NE(list.find(" " + x + " " + z + "\n"), std::string::npos) << list;
    ASSERT_EQ(qibsvr_preserving_container(h, x.c_str(), &preserving), 0);
    EXPECT_EQ(preserving, 1);
    ASSERT_EQ(qibsvr_remove_container(h, z.c_str()), 0);
    EXPECT_FALSE(there(at(z)));
    EXPECT_FALSE(there(at(x)));

    // Lines written by hand: one whose time has passed, one naming a path
    // outside the storage, one climbing out; only the first deletes.
    ASSERT_EQ(create(src + "/old"), 0);
    ASSERT_EQ(create(src + "/new"), 0);
    // The server ends (saving its list) before the list is written.
    const pid_t before = std::stoi(broker_env::read_file(at(".pid")));
    ASSERT_EQ(qibsvr_exit(h), 0);
    qibsvr_free_handle(h);
    h = nullptr;
    ASSERT_TRUE(eventually([&] { return ::kill(before, 0) != 0; }));
    write_file(at("db/delete_list.db"),
               "5f5e1000 5f5e1001 " + src + "/old " + src + "/new\n" + "5f5e1000 5f5e1001 " +
                   outside + "/victim " + src + "/new\n" + "5f5e1000 5f5e1001 " + src +
                   "/../../../outside_" + name + "/victim " + src + "/new\n" +
                   "5f5e1000 5f5e1001 s/" + name + "/up/victim " + src + "/new\n");
    ASSERT_EQ(::symlink(outside.c_str(), at(src + "/up").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
        ::testing::internal::CaptureStderr();
        const bool ok = qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &h) == 0;
        ::testing::internal::GetCapturedStderr();
        return ok;
    }));
    EXPECT_EQ(qibsvr_contact_call(h), 0);
    EXPECT_FALSE(there(at(src + "/old")));
    EXPECT_TRUE(there(at(src + "/new")));
    EXPECT_EQ(broker_env::read_file(outside + "/victim"), "keep me\n");
}

// By hand with -d: refusals name the path in the server's messages, and
// SIGHUP reports the deferred-deletion statistics after the calls'.
TEST_F(QibServerContainers, MessagesAndTheReport) {
    write_file(at("qib_server.conf"), "DeferredSourceContainerDeletion=yes\n");
    start_broker(false);
    server_test::process p;
    p.out = broker_env::root_dir() + "/" + name + ".out";
    const std::string exe = q->bin + "/qib_server";
    p.pid = ::fork();
    if (p.pid == 0) {
        const int fd = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(exe.c_str(), exe.c_str(), "-d", q->stg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
        ::testing::internal::CaptureStderr();
        const bool ok = qibsvr_get_handle(host, q->stg.c_str(), &q->replica, 1, &h) == 0;
        ::testing::internal::GetCapturedStderr();
        return ok;
    })) << broker_env::read_file(p.out);
    ASSERT_EQ(qibsvr_get_qib_owner(h, &owner), 0);
    ASSERT_EQ(create(src + "/A"), 0);
    ASSERT_EQ(create(src + "/B"), 0);
    write_file(at(src + "/A"), std::string(3000, 'a'));
    ASSERT_EQ(qibsvr_replace_container(h, (src + "/A").c_str(), (src + "/B").c_str()), 0);
    EXPECT_EQ(qibsvr_remove_container(h, "s/../x"), TBS_ST_EACCES);
    credutl_sid_credentials_t foreign = owner;
    foreign.group_sid = credutl_gid_to_sid(4243);
    char buf[64];
    EXPECT_EQ(qibsvr_create_container(h, (src + "/C").c_str(), 0, &foreign, 1, 0644, sizeof buf,
                                      buf),
              TBS_ST_EACCES);
    ::kill(p.pid, SIGHUP);
    EXPECT_TRUE(eventually([&] {
        const std::string text = broker_env::read_file(p.out);
        return text.find("Total size of files on list = 3k") != std::string::npos;
    })) << broker_env::read_file(p.out);
    const std::string text = broker_env::read_file(p.out);
    for (const char* line :
         {"Deferred deletion activated, deferral time is 30 minutes",
          "Illegal attempt to access container s/../x: Not in QIB",
          "Group \"4243\" is not in the QIB's group list", "replace_container",
          "Deferred deletion activated.", "Deferral time is 30 minutes",
          "Number of files on list = 1"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    qibsvr_free_handle(h);
    h = nullptr;
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait_exit(10), 0);
    EXPECT_NE(broker_env::read_file(at("db/delete_list.db")).find(" " + src + "/A " + src + "/B\n"),
              std::string::npos);
}

// A pool mapped elsewhere by the tag registry entry's options: its
// containers live at the map's target, the target itself is a pool root,
// and a link there cannot lead further out.
TEST_F(QibServerContainers, MappedPool) {
    using server_test::uuid_text;
    const std::string pool = broker_env::root_dir() + "/mapped_" + name;
    ::mkdir(pool.c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (pool + "/esc").c_str()), 0);
    const std::string r = uuid_text(q->replica);
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_object",
                                 "-qib_replica=" + r + ";-qib_family=" + uuid_text(q->qib_oid) +
                                     ";-hostname=localhost;-local_path=" + q->stg + ";\n"));
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag",
                                 "-tag=small;-qib_replica=" + r +
                                     ";-hostname=localhost;-global_path=" + q->stg +
                                     ";-region=r1;-mount_options=rw,poolmap=s/m" + name + ":" +
                                     pool + ";\n"));
    start();
    const std::string m = "s/m" + name;
    std::string got;
    ASSERT_EQ(create(m + "/f", 1, 0, &got), 0);
    EXPECT_EQ(got, m + "/f");
    EXPECT_TRUE(there(pool + "/f"));
    EXPECT_FALSE(there(at(m + "/f")));
    EXPECT_EQ(qibsvr_rename_container(h, (m + "/f").c_str(), (m + "/g").c_str()), 0);
    EXPECT_TRUE(there(pool + "/g"));
    for (const std::string& p : {m, m + "/.", m + "/esc/victim"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(qibsvr_remove_container(h, p.c_str()), TBS_ST_EACCES);
        EXPECT_EQ(qibsvr_rename_container(h, p.c_str(), (m + "/h").c_str()), TBS_ST_EACCES);
    }
    EXPECT_EQ(qibsvr_protect_container(h, (m + "/esc/victim").c_str(), &owner, 0600, nullptr),
              TBS_ST_EACCES);
    EXPECT_TRUE(there(pool));
    EXPECT_EQ(broker_env::read_file(outside + "/victim"), "keep me\n");
    EXPECT_EQ(mode_of(outside + "/victim"), 0644u);
    EXPECT_EQ(qibsvr_remove_container(h, (m + "/g").c_str()), 0);
    EXPECT_FALSE(there(pool + "/g"));
}

// A container ACL through the server: protect (38) sets the file ACL the
// SID ACL gives, check (39) finds it matching, make permanent (37) applies
// it to the permanent container.
TEST_F(QibServerContainers, ContainerAcls) {
    start();
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    for (tbs_acl_id_kind_t kind :
         {TBS_ACL_ID_KIND_OWNER_USER, TBS_ACL_ID_KIND_OWNER_GROUP, TBS_ACL_ID_KIND_USER}) {
        tbs_sid_acl_id_t id{};
        id.kind = kind;
        if (kind == TBS_ACL_ID_KIND_USER) id.sid = credutl_uid_to_sid(4321);
        ASSERT_EQ(tbs_sid_acl_set_entry(acl, &id, 0x4000), 0);
    }
    const qib_eacl_obj_mappable_t eacl{{1, acl}, 0x4000};
    const std::string a = src + "/acl";
    ASSERT_EQ(create(a), 0);
    const tbs_status_t st = qibsvr_protect_container(h, a.c_str(), &owner, 0640, &eacl);
    if (st == QIBSVR_ST_ACL_REFUSED) {
        tbs_sid_acl_free(&acl);
        GTEST_SKIP() << "no file ACLs here";
    }
    ASSERT_EQ(st, 0);
    auto acl_text = [](const std::string& path) {
        sysutl_acl_t f = nullptr;
        if (sysutl_acl_get_file(path.c_str(), SYSUTL_ACL_TYPE_ACCESS, &f) != 0) return std::string();
        char* text = nullptr;
        ssize_t len = 0;
        std::string out;
        if (sysutl_acl_to_text(f, &len, &text) == 0 && text != nullptr) out = text;
        if (text != nullptr) sysutl_acl_free(&text);
        sysutl_acl_free(&f);
        return out;
    };
    EXPECT_NE(acl_text(at(a)).find("4321"), std::string::npos) << acl_text(at(a));
    std::uint32_t flags = 9;
    char* report = nullptr;
    ASSERT_EQ(qibsvr_check_container_protections(h, a.c_str(), &owner, 0640, &eacl, &flags,
                                                 &report),
              0);
    EXPECT_EQ(flags, 0u) << (report != nullptr ? report : "");
    if (report != nullptr) ::free(report);
    ASSERT_EQ(create(src + "/tmp_acl"), 0);
    char result[256] = "";
    std::uint64_t size = 0;
    struct timeval when {};
    ASSERT_EQ(qibsvr_make_container_permanent(h, (src + "/tmp_acl").c_str(),
                                              (src + "/perm_acl").c_str(), 0, sizeof result,
                                              result, 1, &owner, 0444, &eacl, &size, &when),
              0);
    EXPECT_NE(acl_text(at(src + "/perm_acl")).find("4321"), std::string::npos);
    // A foreign group with an ACL: refused, the source untouched.
    credutl_sid_credentials_t foreign = owner;
    foreign.group_sid = credutl_gid_to_sid(4244);
    ASSERT_EQ(create(src + "/tmp_f"), 0);
    EXPECT_EQ(qibsvr_make_container_permanent(h, (src + "/tmp_f").c_str(),
                                              (src + "/perm_f").c_str(), 0, sizeof result, result,
                                              1, &foreign, 0444, &eacl, &size, &when),
              TBS_ST_EACCES);
    EXPECT_TRUE(there(at(src + "/tmp_f")));
    EXPECT_EQ(mode_of(at(src + "/tmp_f")), 0644u);
    // The file-system ACL test, where ACLs are taken: accepted with the
    // test ACL and with the request's, and no test file left behind.
    for (const qib_eacl_obj_mappable_t* e : {static_cast<const qib_eacl_obj_mappable_t*>(nullptr),
                                             &eacl}) {
        int answer = -1;
        EXPECT_EQ(qibsvr_check_fs_acls(h, src.c_str(), e, &answer), 0);
        EXPECT_EQ(answer, 0);
        EXPECT_FALSE(there(at(src + "/tmp_fs_acls_test")));
    }
    // A link planted under the test file's name: nothing is set through it.
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), at(src + "/tmp_fs_acls_test").c_str()), 0);
    int answer = -1;
    EXPECT_NE(qibsvr_check_fs_acls(h, src.c_str(), nullptr, &answer), 0);
    const std::string victim = acl_text(outside + "/victim");
    EXPECT_EQ(victim.find("user:"), victim.rfind("user:")) << victim;  // the owner's entry alone
    EXPECT_EQ(mode_of(outside + "/victim"), 0644u);
    tbs_sid_acl_free(&acl);
}

// The storage-pool client's container calls in the order its own tests
// make them against their scripted server, over UDP and over TCP, here
// against the real server: every call's status, and what it did on disk.
TEST_F(QibServerContainers, TheClientsContainerCallsOverUdpAndTcp) {
    start();
    for (int tcp : {0, 1}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        qibsvr_handle* c = nullptr;
        ASSERT_EQ(qibsvr_get_handle(host, q->stg.c_str(), &q->replica, tcp, &c), 0);
        EXPECT_EQ(qibsvr_get_protocol(c), tcp ? QIBSVR_PROTO_TCP : QIBSVR_PROTO_UDP);
        const std::string dir = src + (tcp ? "/t1" : "/u1");
        char made[256];
        ASSERT_EQ(qibsvr_create_container(c, dir.c_str(), 0, &owner, 2, 0755, sizeof made, made), 0);
        EXPECT_EQ(std::string(made), dir);
        EXPECT_TRUE(there(at(dir)));
        // An existing one: 1067 without a message; unique: a new name.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(qibsvr_create_container(c, dir.c_str(), 0, &owner, 2, 0755, sizeof made, made),
                  TBS_ST_EEXIST);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(qibsvr_create_container(c, dir.c_str(), 1, &owner, 2, 0755, sizeof made, made), 0);
        EXPECT_EQ(std::string(made), dir + ".1");
        const std::string tmp = dir + "/tmp_1.1";
        ASSERT_EQ(qibsvr_create_container(c, tmp.c_str(), 0, &owner, 1, 0644, sizeof made, made), 0);
        write_file(at(tmp), "12345");
        const std::string perm = dir + "/leaf";
        std::uint64_t size = 0;
        struct timeval when {};
        ASSERT_EQ(qibsvr_make_container_permanent(c, tmp.c_str(), perm.c_str(), 0, sizeof made, made,
                                                  0, &owner, 0444, nullptr, &size, &when),
                  0);
        EXPECT_EQ(std::string(made), perm);
        EXPECT_EQ(size, 5u);
        EXPECT_GT(when.tv_sec, 0);
        EXPECT_FALSE(there(at(tmp)));
        EXPECT_EQ(mode_of(at(perm)), 0444u);
        ASSERT_EQ(qibsvr_protect_container(c, perm.c_str(), &owner, 0440, nullptr), 0);
        EXPECT_EQ(mode_of(at(perm)), 0440u);
        std::uint32_t flags = 9;
        char* report = nullptr;
        ASSERT_EQ(qibsvr_check_container_protections(c, perm.c_str(), &owner, 0440, nullptr, &flags,
                                                     &report),
                  0);
        EXPECT_EQ(flags, 0u);
        stg_free(report);
        report = nullptr;
        ASSERT_EQ(qibsvr_check_container_protections(c, perm.c_str(), &owner, 0444, nullptr, &flags,
                                                     &report),
                  0);
        EXPECT_NE(flags, 0u);
        stg_free(report);
        const std::string moved = dir + "/moved";
        ASSERT_EQ(qibsvr_rename_container(c, perm.c_str(), moved.c_str()), 0);
        EXPECT_TRUE(there(at(moved)));
        EXPECT_FALSE(there(at(perm)));
        EXPECT_EQ(qibsvr_rename_container(c, moved.c_str(), moved.c_str()), TBS_ST_EEXIST);
        EXPECT_EQ(qibsvr_fsync_container(c, moved.c_str()), 0);
        struct timeval now {};
        ASSERT_EQ(qibsvr_get_time(c, &now), 0);
        EXPECT_GT(now.tv_sec, 1600000000);
        credutl_sid_credentials_t qib_owner{};
        ASSERT_EQ(qibsvr_get_qib_owner(c, &qib_owner), 0);
        const char* list[] = {moved.c_str()};
        int failed = 7;
        ASSERT_EQ(qibsvr_protect_container_list(c, 1, list, &owner, 0400, nullptr, &failed), 0);
        EXPECT_EQ(failed, 0);  // the server's index on success
        EXPECT_EQ(mode_of(at(moved)), 0400u);
        EXPECT_EQ(qibsvr_remove_container(c, moved.c_str()), 0);
        EXPECT_FALSE(there(at(moved)));
        EXPECT_EQ(qibsvr_geterror(c), 0);
        qibsvr_free_handle(c);
    }
}

}  // namespace

BROKER_ENV_MAIN()
