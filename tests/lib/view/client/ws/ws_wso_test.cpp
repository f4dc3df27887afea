// Objects on disk: adds, renames aside, removals, checksums, and names from
// the view server that would lead outside the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../view_env.h"
#include "view/view_proto.h"
#include "view/view_ws.h"
#include "ws_test_util.h"

using namespace ws_test;

namespace {
// The leaf whose creation as a directory fails as a full disk would (even
// for root), or null.
const char* failing_mkdir_leaf = nullptr;
}  // namespace

// Directory creations of this program pass here first.
extern "C" int mkdirat(int fd, const char* path, mode_t mode) noexcept {
    if (failing_mkdir_leaf != nullptr) {
        const char* slash = std::strrchr(path, '/');
        struct stat sb {};
        // A name still taken answers as it would; only a creation fails.
        if (std::strcmp(slash != nullptr ? slash + 1 : path, failing_mkdir_leaf) == 0 &&
            ::fstatat(fd, path, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = ENOSPC;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_mkdirat, fd, path, mode));
}

namespace {

class WsWso : public ::testing::Test {
protected:
    void SetUp() override {
        root = s.mk("ws");
        write_marker(root, OID1, UUID1);
        ASSERT_EQ(ws_get_handle(root.c_str(), 1, &h), 0);
        src = s.dir + "/cleartext";
        write_file(src, "123456789");
    }
    void TearDown() override { ws_free_handle(&h); }
    view_ws_wso_upd_info_t upd(std::int32_t action, const std::string& from, std::int64_t size,
                               const char* renamed = "") {
        view_ws_wso_upd_info_t u{};
        u.action = action;
        u.flags = WS_WSO_NEED_CKSUM_ATTR_UPD;
        u.fstat.kind = 1;
        u.fstat.mode = 0444;
        u.fstat.size = size;
        u.fstat.times[2].tv_sec = 1'000'000'000;
        std::strncpy(u.pname, from.c_str(), sizeof u.pname - 1);
        std::strncpy(u.new_name, renamed, sizeof u.new_name - 1);
        return u;
    }
    bool exists(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
    scratch s;
    std::string root;
    std::string src;
    ws_handle h = nullptr;
};

TEST_F(WsWso, OverwriteLoadsWholeFilesWithTimeModeAndChecksum) {
    write_file(root + "/f", "old contents");
    auto u = upd(WS_UPD_OVERWRITE, src, 9);
    std::uint32_t crc = 0;
    ASSERT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), 0);
    EXPECT_EQ(read_file(root + "/f"), "123456789");
    EXPECT_EQ(crc, 0xCBF43926u);  // the check value of the CRC-32 of "123456789"
    struct stat st {};
    ASSERT_EQ(::stat((root + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    EXPECT_FALSE(exists(root + "/f.loading"));
    // An empty file's CRC is 0: stored as 1, since 0 means "no checksum".
    write_file(s.dir + "/empty", "");
    auto e = upd(WS_UPD_OVERWRITE, s.dir + "/empty", 0);
    ASSERT_EQ(ws_add_wso_file(h, "e", &e, nullptr, nullptr, &crc), 0);
    EXPECT_EQ(crc, 1u);
    EXPECT_EQ(ws_compute_wso_cksum(root.c_str(), "e", &crc), 0);
    EXPECT_EQ(crc, 1u);
    s.mk("ws/d");
    EXPECT_EQ(ws_compute_wso_cksum(root.c_str(), "d", &crc), 0);
    EXPECT_EQ(crc, 0u);
}

// The checksum is the CRC-32 with zlib's polynomial, initial value and
// final inversion, held against values worked out apart from this code: a
// file longer than one read, and a file of nine bytes and four chosen ones
// whose CRC is 0 (stored as 1).
TEST_F(WsWso, ChecksumsAreZlibsCrc32) {
    struct row {
        std::string bytes;
        std::uint32_t crc;     // of the bytes
        std::uint32_t stored;  // as the workspace records it
    };
    for (const row& r : {row{std::string(100000, 'a'), 0x1BE2FA87u, 0x1BE2FA87u},
                         row{std::string("workspace\x84\x0aM\xe0", 13), 0u, 1u}}) {
        write_file(root + "/c", r.bytes);
        std::uint32_t crc = 7;
        ASSERT_EQ(fileutl_crc((root + "/c").c_str(), &crc), 0);
        EXPECT_EQ(crc, r.crc) << r.bytes.size();
        ASSERT_EQ(ws_compute_wso_cksum(root.c_str(), "c", &crc), 0);
        EXPECT_EQ(crc, r.stored) << r.bytes.size();
    }
}

// A relative pathname in the record names a file in the repository's
// storage, never one beside the process's working folder: without a
// replica it is a view-private copy-in, which is not done, and the loaded
// file stays.
TEST_F(WsWso, ARelativeRecordPathnameIsNotCopiedFromTheWorkingFolder) {
    write_file(root + "/f", "old contents");
    write_file(s.dir + "/beside", "beside cwd");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(s.dir.c_str()), 0);
    auto u = upd(WS_UPD_OVERWRITE, "beside", 10);
    std::uint32_t crc = 0;
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(err.find("NYI: copyin view private objects."), std::string::npos) << err;
    EXPECT_EQ(read_file(root + "/f"), "old contents");
    EXPECT_FALSE(exists(root + "/f.loading"));
}

TEST_F(WsWso, AFailedFetchKeepsTheLoadedFile) {
    write_file(root + "/f", "old contents");
    struct row {
        std::string from;
        std::int64_t size;
    };
    const row rows[] = {{s.dir + "/no-such-cleartext", 9}, {src, 10}};  // missing; size mismatch
    for (const row& r : rows) {
        SCOPED_TRACE(r.from);
        auto u = upd(WS_UPD_OVERWRITE, r.from, r.size);
        std::uint32_t crc = 0;
        EXPECT_NE(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), 0);
        EXPECT_EQ(read_file(root + "/f"), "old contents");
        EXPECT_FALSE(exists(root + "/f.loading"));
    }
    // A directory in the way goes only once the new file is whole.
    s.mk("ws/dirtarget/sub");
    auto bad = upd(WS_UPD_OVERWRITE, s.dir + "/no-such-cleartext", 9);
    std::uint32_t c = 0;
    EXPECT_NE(ws_add_wso_file(h, "dirtarget", &bad, nullptr, nullptr, &c), 0);
    EXPECT_TRUE(exists(root + "/dirtarget/sub"));
    auto good = upd(WS_UPD_OVERWRITE, src, 9);
    EXPECT_EQ(ws_add_wso_file(h, "dirtarget", &good, nullptr, nullptr, &c), 0);
    EXPECT_EQ(read_file(root + "/dirtarget"), "123456789");
    // A ".loading" left by someone else is not taken over.
    write_file(root + "/f.loading", "theirs");
    auto u = upd(WS_UPD_OVERWRITE, src, 9);
    std::uint32_t crc = 0;
    ASSERT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), 0);
    EXPECT_EQ(read_file(root + "/f.loading"), "theirs");
    EXPECT_EQ(read_file(root + "/f"), "123456789");
}

TEST_F(WsWso, RenameMovesAsideButNeverOntoAnExistingLeaf) {
    write_file(root + "/f", "mine");
    write_file(root + "/taken", "other");
    auto u = upd(WS_UPD_RENAME, src, 9, "taken");
    std::uint32_t crc = 0;
    EXPECT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), TBS_ST_EEXIST);
    EXPECT_EQ(read_file(root + "/f"), "mine");
    EXPECT_EQ(read_file(root + "/taken"), "other");
    auto v = upd(WS_UPD_RENAME, src, 9, "f.keep");
    ASSERT_EQ(ws_add_wso_file(h, "f", &v, nullptr, nullptr, &crc), 0);
    EXPECT_EQ(read_file(root + "/f.keep"), "mine");
    EXPECT_EQ(read_file(root + "/f"), "123456789");
    auto w = upd(WS_UPD_RENAME, src, 9, "");
    EXPECT_EQ(ws_add_wso_file(h, "f", &w, nullptr, nullptr, &crc), TBS_ST_ERROR);
}

TEST_F(WsWso, NamesThatLeadOutsideTheRootAreRefused) {
    const std::string outside = s.mk("outside");
    write_file(outside + "/victim", "safe");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
    s.mk("ws/sub");
    const char* rels[] = {"../outside/victim", "sub/../../outside/victim", "/etc/passwd",
                          "out/victim", "sub/..", "sub/.", ""};
    for (const char* rel : rels) {
        SCOPED_TRACE(rel);
        auto u = upd(WS_UPD_OVERWRITE, src, 9);
        std::uint32_t crc = 0;
        EXPECT_NE(ws_add_wso_file(h, rel, &u, nullptr, nullptr, &crc), 0);
        EXPECT_NE(ws_remove_wso(root.c_str(), rel, WS_REMOVE_REMOVE, 0, nullptr), 0);
        auto l = upd(WS_UPD_OVERWRITE, "/etc", 0);
        EXPECT_NE(ws_add_wso_slink(h, rel, &l), 0);
    }
    // A renamed leaf from the server is a name too.
    write_file(root + "/f", "mine");
    auto u = upd(WS_UPD_RENAME, src, 9, "../outside/moved");
    std::uint32_t crc = 0;
    EXPECT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), TBS_ST_EINVAL);
    EXPECT_EQ(ws_rename_wso(root.c_str(), "", "f", "..", "x"), TBS_ST_EINVAL);
    EXPECT_EQ(ws_rename_wso(root.c_str(), "", "f", "", ".."), TBS_ST_EINVAL);
    EXPECT_EQ(read_file(outside + "/victim"), "safe");
    EXPECT_FALSE(exists(outside + "/moved"));
    EXPECT_EQ(read_file(root + "/f"), "mine");
    struct stat st {};
    EXPECT_EQ(::lstat((root + "/out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(WsWso, RemoveAndRenameObjects) {
    write_file(root + "/a", "a");
    s.mk("ws/dir/deep");
    write_file(root + "/dir/deep/x", "x");
    char moved[WS_PNAME_SIZE];
    EXPECT_EQ(ws_remove_wso(root.c_str(), "a", WS_REMOVE_RENAME, sizeof moved, moved), 0);
    EXPECT_EQ(std::string(moved), root + "/a.unloaded");
    EXPECT_EQ(read_file(root + "/a.unloaded"), "a");
    EXPECT_EQ(ws_remove_wso(root.c_str(), "dir", WS_REMOVE_REMOVE, sizeof moved, moved), 0);
    EXPECT_FALSE(exists(root + "/dir"));
    EXPECT_EQ(ws_remove_wso(root.c_str(), "missing", WS_REMOVE_REMOVE, 0, nullptr), 0);
    EXPECT_EQ(ws_remove_wso(root.c_str(), "a.unloaded", 7, 0, nullptr), TBS_ST_ERROR);
    EXPECT_STREQ(ws_remove_wso_action_to_str(3), "<already removed>");
    EXPECT_STREQ(ws_remove_wso_action_to_str(9), "<\?\?\?>");
    // A taken target is moved to a ".renamed" name first.
    write_file(root + "/s", "source");
    write_file(root + "/t", "target");
    EXPECT_EQ(ws_rename_wso(root.c_str(), "", "s", "", "t"), 0);
    EXPECT_EQ(read_file(root + "/t"), "source");
    EXPECT_EQ(read_file(root + "/t.renamed"), "target");
    EXPECT_EQ(ws_rename_wso(root.c_str(), "", "gone", "", "t2"), 0);  // a missing source
}

TEST_F(WsWso, DirectoriesAndLinks) {
    auto d = upd(WS_UPD_OVERWRITE, "", 0);
    d.fstat.kind = 2;
    EXPECT_EQ(ws_add_wso_dir(h, "d", &d, 0), 0);
    EXPECT_EQ(ws_add_wso_dir(h, "d", &d, 2), 0);  // already there
    write_file(root + "/wasfile", "f");
    EXPECT_EQ(ws_add_wso_dir(h, "wasfile", &d, 1), 0);  // type changed: replaced
    struct stat st {};
    ASSERT_EQ(::stat((root + "/wasfile").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A directory that cannot be made loses nothing in its place, a file or
    // a link, nor leaves a name beside it.
    write_file(root + "/keep", "kept");
    ASSERT_EQ(::symlink("keep", (root + "/keeplink").c_str()), 0);
    for (const char* leaf : {"keep", "keeplink"}) {
        SCOPED_TRACE(leaf);
        failing_mkdir_leaf = leaf;
        EXPECT_EQ(ws_add_wso_dir(h, leaf, &d, leaf[4] == '\0' ? 1 : 3), TBS_ST_ENOSPC);
        failing_mkdir_leaf = nullptr;
    }
    EXPECT_EQ(read_file(root + "/keep"), "kept");
    char kept[16] = {};
    EXPECT_EQ(::readlink((root + "/keeplink").c_str(), kept, sizeof kept - 1), 4);
    EXPECT_STREQ(kept, "keep");
    for (const auto& e : std::filesystem::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".loading"), std::string::npos);
    auto l = upd(WS_UPD_OVERWRITE, "d", 0);
    EXPECT_EQ(ws_add_wso_slink(h, "l", &l), 0);
    char text[64] = {};
    ASSERT_GT(::readlink((root + "/l").c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "d");
    auto bad = upd(9, "d", 0);
    EXPECT_EQ(ws_add_wso_slink(h, "l", &bad), TBS_ST_ERROR);
}

TEST_F(WsWso, DirectoryPathsAreMadeBeneathTheRoot) {
    h->uses_slinks = {1, 0};  // known: links are not reproduced
    EXPECT_EQ(ws_mk_wso_path(h, "a/b/./c"), 0);
    struct stat st {};
    EXPECT_EQ(::stat((root + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(ws_mk_wso_path(h, "a/b"), 0);  // already there
    const std::string outside = s.mk("outside");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
    EXPECT_NE(ws_mk_wso_path(h, "out/x"), 0);
    EXPECT_NE(ws_mk_wso_path(h, "a/../../outside/y"), 0);
    EXPECT_NE(ws_mk_wso_path(h, "/tmp/z"), 0);
    EXPECT_FALSE(exists(outside + "/x"));
    EXPECT_FALSE(exists(outside + "/y"));
}

TEST_F(WsWso, LinkCyclesAgainstTheActiveStack) {
    EXPECT_EQ(ws_slink_is_cycle(h, "/q/src/link", "/q/src"), 1);  // the link's own parent
    EXPECT_EQ(ws_slink_is_cycle(h, "/q/src/link", "/q/src/link"), 1);
    EXPECT_EQ(ws_slink_is_cycle(h, "/q/src/link", "/q/srcx"), 0);
    ws_push_active_dir_slink(h, "/q/other/inner");
    EXPECT_EQ(ws_slink_is_cycle(h, "/q/src/link", "/q/other"), 1);
    for (int i = 0; i < 40; ++i) ws_push_active_dir_slink(h, "/q/x");  // grows past 16
    ws_reset_active_dir_slinks(h);
    EXPECT_EQ(ws_slink_is_cycle(h, "/q/src/link", "/q/other"), 0);
    EXPECT_EQ(ws_pop_active_dir_slink(h), TBS_ST_ERROR);
    ws_push_active_dir_slink(h, "/q/y");
    EXPECT_EQ(ws_pop_active_dir_slink(h), 0);
}

}  // namespace

namespace {

TEST_F(WsWso, ALoadedFileTakesOnlyThePermissionBitsOfTheRecord) {
    // Set-id and sticky bits from the view server would let others run the
    // copy as its owner.
    auto u = upd(WS_UPD_OVERWRITE, src, 9);
    u.fstat.mode = 06755 | 01000;
    std::uint32_t crc = 0;
    ASSERT_EQ(ws_add_wso_file(h, "tool", &u, nullptr, nullptr, &crc), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(WsWso, AFileInPlaceIsNeverALinkFollowedOut) {
    // A link planted under the target's name: "already in place" must not
    // reach the file it points to.
    const std::string outside = s.mk("outside");
    write_file(outside + "/victim", "123456789");
    ASSERT_EQ(::chmod((outside + "/victim").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root + "/f").c_str()), 0);
    auto u = upd(WS_UPD_OVERWRITE, src, 9);
    std::uint32_t crc = 0;
    EXPECT_NE(ws_add_wso_file(h, "f", &u, (root + "/f").c_str(), nullptr, &crc), 0);
    struct stat st {};
    ASSERT_EQ(::stat((outside + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(st.st_mtime, 1'000'000'000);
    // A regular file in place is taken as it is.
    write_file(root + "/g", "123456789");
    EXPECT_EQ(ws_add_wso_file(h, "g", &u, (root + "/g").c_str(), nullptr, &crc), 0);
    EXPECT_EQ(crc, 0xCBF43926u);
    ASSERT_EQ(::stat((root + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
}

TEST_F(WsWso, ASizeMismatchInATextModeViewNamesTheMode) {
    h->text_mode = {1, 2};  // known: "cr_only"
    auto u = upd(WS_UPD_OVERWRITE, src, 10);
    std::uint32_t crc = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is 9, expected 10"), std::string::npos) << err;
    EXPECT_NE(err.find("This is a \"cr_only\" text mode view.  Is the QIB element's text mode "
                       "information correct?"),
              std::string::npos)
        << err;
    h->text_mode = {1, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), TBS_ST_ERROR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("text mode view"), std::string::npos);
}

TEST_F(WsWso, ASourceThatIsNoRegularFileIsRefusedWithoutWaiting) {
    // A pipe or a device named by the view server would block the load or
    // never end; the loaded file stays.
    write_file(root + "/f", "old contents");
    const std::string fifo = s.dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& from : {fifo, std::string("/dev/zero"), s.dir}) {
        SCOPED_TRACE(from);
        auto u = upd(WS_UPD_OVERWRITE, from, 9);
        std::uint32_t crc = 0;
        EXPECT_NE(ws_add_wso_file(h, "f", &u, nullptr, nullptr, &crc), 0);
        EXPECT_EQ(read_file(root + "/f"), "old contents");
        EXPECT_FALSE(exists(root + "/f.loading"));
    }
}

TEST_F(WsWso, ALinkThatCannotBeMadeKeepsWhatWasThere) {
    // An empty link text cannot be made: the object in place must stay.
    write_file(root + "/l", "mine");
    s.mk("ws/d/sub");
    for (const char* rel : {"l", "d"}) {
        SCOPED_TRACE(rel);
        auto bad = upd(WS_UPD_OVERWRITE, "", 0);
        EXPECT_NE(ws_add_wso_slink(h, rel, &bad), 0);
        EXPECT_FALSE(exists(root + "/" + rel + ".loading"));
    }
    EXPECT_EQ(read_file(root + "/l"), "mine");
    EXPECT_TRUE(exists(root + "/d/sub"));
    // A good one replaces them.
    for (const char* rel : {"l", "d"}) {
        auto good = upd(WS_UPD_OVERWRITE, "target", 0);
        ASSERT_EQ(ws_add_wso_slink(h, rel, &good), 0);
        char text[64] = {};
        ASSERT_GT(::readlink((root + "/" + rel).c_str(), text, sizeof text - 1), 0);
        EXPECT_STREQ(text, "target");
    }
}

}  // namespace
