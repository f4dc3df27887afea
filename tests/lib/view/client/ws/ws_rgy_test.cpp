// The per-user registry as a new user meets it, and two processes at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../view_env.h"
#include "view/view_ws.h"
#include "ws_test_util.h"

using namespace ws_test;

namespace {

// Exercises the registry by calling the library and then comparing the registry file, named by
// s.rgy(), with the exact text or lines expected. An entry is one line: a dotted uuid, a blank and
// the root's pathname. Registering a root not yet listed appends a line, while registering a
// listed one rewrites the file, and many checks turn on that difference. Tests plant markers with
// workspace() first, since a registration takes its uuid from there. The library keeps caches
// inside the process, so two tests reset them after changing a marker or HOME.
class WsRgy : public ::testing::Test {
protected:
    // A workspace root with a marker naming view uuid.
    std::string workspace(const std::string& rel, const char* uuid = UUID1) {
        const std::string ws = s.mk(rel);
        write_marker(ws, OID1, uuid);
        return ws;
    }
    // getline drops the newline, so a complete last line and a torn one look alike here; compare
    // read_file() where that matters.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(read_file(s.rgy()));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // A miss is still status 0. found starts at -1, so an answer the library never wrote does not
    // pass for a hit.
    bool quick(const std::string& path, std::string* root = nullptr) {
        int found = -1;
        char buf[WS_PNAME_SIZE];
        buf[0] = '\0';
        EXPECT_EQ(ws_quick_check(path.c_str(), &found, sizeof buf, buf), 0);
        if (root != nullptr) *root = buf;
        return found == 1;
    }
    scratch s;
};

TEST_F(WsRgy, ANewUserRegistersAWorkspace) {
    const std::string ws = workspace("ws");
    struct stat st {};
    // The registry file does not exist yet, and the quick check below must answer "not found"
    // rather than fail.
    ASSERT_NE(::stat(s.rgy().c_str(), &st), 0);
    EXPECT_FALSE(quick(ws));
    // Trailing slashes are cut before the root is stored: "ws///" is listed as "ws".
    EXPECT_EQ(ws_register((ws + "///").c_str()), 0);
    EXPECT_EQ(read_file(s.rgy()), std::string(UUID1_DOTTED) + " " + ws + "\n");
    std::string root;
    EXPECT_TRUE(quick(ws + "/src/x.c", &root));
    EXPECT_EQ(root, ws);
    // Again under either name: no new line; the uuid follows the marker.
    write_marker(ws, OID1, UUID2);
    ws_reset_caches_for_test();  // as in a later process
    // The root is already listed, so its line is replaced with the uuid now in the marker; the
    // call with a slash must match that same line.
    EXPECT_EQ(ws_register(ws.c_str()), 0);
    EXPECT_EQ(ws_register((ws + "/").c_str()), 0);
    EXPECT_EQ(read_file(s.rgy()), std::string(UUID2_DOTTED) + " " + ws + "\n");
    // Found by its uuid.
    tbs_uuid_t u{};
    ASSERT_EQ(tbs_str_to_uuid(UUID2, &u), 0);
    char buf[WS_PNAME_SIZE];
    EXPECT_EQ(ws_get_view_by_uuid(&u, sizeof buf, buf, 0, nullptr), 1);
    EXPECT_EQ(std::string(buf), ws);
    // ws.size() leaves no byte for the terminating NUL, and the answer is then 0, not a shortened
    // pathname.
    EXPECT_EQ(ws_get_view_by_uuid(&u, ws.size(), buf, 0, nullptr), 0);  // does not fit
    // Not a workspace: nothing registered, the handle's status returned.
    const std::string plain = s.mk("plain");
    EXPECT_EQ(ws_register(plain.c_str()), TBS_ST_NOT_OBJECT);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(WsRgy, ARootCoversItsSubtreeOnly) {
    write_file(s.rgy(), std::string(UUID1_DOTTED) + " /a/b\n");
    struct row {
        const char* path;
        bool found;
    };
    // A match must end at a pathname component: "/a/bc" begins with "/a/b" but goes on with "c"
    // instead of "/", so it lies outside.
    const row rows[] = {{"/a/b", true},  {"/a/b/c", true}, {"/a/b/", true},
                        {"/a/bc", false}, {"/a", false},    {"/a/c/b", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(quick(r.path), r.found);
    }
}

TEST_F(WsRgy, LinesThatDoNotParseAreSkippedAndDroppedAtARewrite) {
    const std::string ws = workspace("with blanks/ws");
    const std::string other = workspace("other", UUID2);
    // Five lines, of which only the one for other parses. Its uuid has no dots, which is accepted
    // on reading. The last line lacks the blank between uuid and pathname.
    write_file(s.rgy(), std::string("garbage line\n\n") + UUID2 + " " + other + "\n" +
                            "4a1f03c2 /short\n" + UUID1_DOTTED + "/no/blank\n");
    EXPECT_TRUE(quick(other + "/f"));
    EXPECT_FALSE(quick("/short/x"));
    EXPECT_EQ(ws_register(ws.c_str()), 0);  // an append keeps the file as it was
    // The five lines above plus the one appended.
    EXPECT_EQ(lines().size(), 6u);
    EXPECT_TRUE(quick(ws + "/x y"));
    // other is already listed, so the file is written anew: the four bad lines go, the order
    // stays, and the undotted uuid comes out dotted. The blank inside ws survives because only the
    // first one separates.
    EXPECT_EQ(ws_register(other.c_str()), 0);  // a full rewrite
    EXPECT_EQ(read_file(s.rgy()), std::string(UUID2_DOTTED) + " " + other + "\n" +
                                      UUID1_DOTTED + " " + ws + "\n");
}

TEST_F(WsRgy, UnregisterMatchingNothingLeavesTheFile) {
    const std::string ws = workspace("ws");
    ASSERT_EQ(ws_register(ws.c_str()), 0);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(s.rgy().c_str(), &before), 0);
    EXPECT_EQ(ws_unregister((s.dir + "/elsewhere").c_str()), 0);
    ASSERT_EQ(::stat(s.rgy().c_str(), &after), 0);
    // The same inode shows that the file was not replaced by a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(ws_unregister(ws.c_str()), 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(ws_unregister(std::string(WS_PNAME_SIZE, 'x').c_str()), TBS_ST_EINVAL);
}

TEST_F(WsRgy, ATornLastLineDoesNotSwallowTheNextRegistration) {
    const std::string ws = workspace("ws");
    // No newline at the end: a plain append would run the new entry's uuid into "/cut/sho" and
    // spoil both lines.
    write_file(s.rgy(), std::string(UUID2_DOTTED) + " /cut/sho");
    EXPECT_EQ(ws_register(ws.c_str()), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string(UUID2_DOTTED) + " /cut/sho",
                                                 std::string(UUID1_DOTTED) + " " + ws}));
}

TEST_F(WsRgy, IsInWsFindsAndRegistersAnUnlistedWorkspace) {
    const std::string ws = workspace("ws");
    s.mk("ws/d");
    int in = -1;
    char root[WS_PNAME_SIZE];
    // Nothing is listed yet, so the root comes from a search upwards, and mode 1 also adds it to
    // the registry.
    EXPECT_EQ(ws_is_in_ws((ws + "/d").c_str(), 1, &in, nullptr, sizeof root, root), 0);
    EXPECT_EQ(in, 1);
    EXPECT_EQ(std::string(root), ws);
    EXPECT_EQ(lines().size(), 1u);
    // Mode 2 checks the root still is one.
    ASSERT_EQ(::unlink((ws + "/.view.dat").c_str()), 0);
    // The registry line is still there, but without the marker the answer turns to 0, with a
    // status of success.
    EXPECT_EQ(ws_is_in_ws((ws + "/d").c_str(), 2, &in, nullptr, sizeof root, root), 0);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(ws_is_in_ws(ws.c_str(), 4, &in, nullptr, 0, nullptr), TBS_ST_EINVAL);
    int flag = -1;
    EXPECT_EQ(ws_is_ws_root(std::string(WS_PNAME_SIZE, 'x').c_str(), &flag),
              TBS_ST_ENAMETOOLONG);
    ws_registered_list_t list{};
    EXPECT_EQ(ws_get_registered_list(&list), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(std::string(list.roots[0]), ws);
    EXPECT_EQ(list.tags[0], nullptr);  // no longer a workspace root
    ws_free_registered_list(&list);
    EXPECT_EQ(list.count, 0);
}

TEST_F(WsRgy, ProcessesRegisteringAtOnceKeepEveryLine) {
    // 6 processes with 8 roots each give 48 lines. A rewrite based on a file read before another
    // process's append would lose that line.
    constexpr int kProcs = 6;
    constexpr int kEach = 8;
    std::vector<std::string> roots;
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kEach; ++i)
            roots.push_back(workspace("p" + std::to_string(p) + "/ws" + std::to_string(i)));
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Any failing status leaves bad nonzero. The child leaves through _exit, so the
            // fixture is torn down in the parent only.
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string& r = roots[p * kEach + i];
                bad |= ws_register(r.c_str());  // an append
                bad |= ws_register(r.c_str());  // a full rewrite
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The order between processes is not fixed, and a multiset still catches a line written twice.
    std::multiset<std::string> want, got;
    for (const std::string& r : roots) want.insert(std::string(UUID1_DOTTED) + " " + r);
    for (const std::string& l : lines()) got.insert(l);
    EXPECT_EQ(got, want);
}

TEST_F(WsRgy, AHomeThatIsNotThereFailsRegistrationWithItsReason) {
    const std::string ws = workspace("ws");
    ::setenv("HOME", (s.dir + "/no-such-home").c_str(), 1);
    ws_reset_caches_for_test();
    EXPECT_EQ(ws_register(ws.c_str()), TBS_ST_ENOENT);
    EXPECT_EQ(ws_unregister(ws.c_str()), 0);  // nothing registered there
    int found = -1;
    // A caller that does not want the root may pass a null buffer of size 0.
    EXPECT_EQ(ws_quick_check(ws.c_str(), &found, 0, nullptr), 0);
    EXPECT_EQ(found, 0);
}

}  // namespace
