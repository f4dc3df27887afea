// Server identity markers: owners and modes, reading back, repairs after an
// interrupted change, and markers planted by other users or through links.
// Most cases change file ownership and so need root; they skip elsewhere.
#include "ks/srvident.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stdio_capture.h"

namespace {

namespace fs = std::filesystem;

// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test body. From a helper it would leave just the helper. TearDown still runs after a skip.
#define ROOT_REQUIRED()                                                                            \
    do {                                                                                           \
        if (geteuid() != 0) GTEST_SKIP() << "needs root: markers are owned by other ids";          \
    } while (0)

// Takes the numeric credentials first and converts them, so the tests can name plain ids while the
// server calls get the sid form. With no groups the count passed is zero.
credutl_sid_credentials_t ident(int uid, int gid, std::vector<int> groups = {}) {
    credutl_credentials_t c;
    credutl_init_credentials(uid, gid, static_cast<int>(groups.size()), groups.data(), &c);
    credutl_sid_credentials_t s;
    credutl_credentials_to_sid_credentials(&c, &s);
    return s;
}

struct ids {
    int uid, gid;
    std::vector<int> groups;
};
// The way back from ident(), used to compare results. The groups are copied from the counted array
// into a vector, so an equality check on them is sensitive to order as well as content.
ids unix_of(const credutl_sid_credentials_t& s) {
    credutl_credentials_t c;
    credutl_sid_credentials_to_credentials(&s, &c);
    return {c.uid, c.gid, std::vector<int>(c.groups, c.groups + c.count)};
}

// Gives a test its own storage directory. The helpers are public because the spoil functions
// further down reach them through a const Identity&, which protected access would not allow from a
// derived test class.
class Identity : public ::testing::Test {
public:
    void SetUp() override {
        // A writable array is needed, since mkdtemp replaces the six X characters in place. A
        // failure here keeps the test body from running.
        char t[] = "/tmp/velka_srvident_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // mkdtemp makes the directory 0700. With 0755, ids other than the owner can still search
        // it, which matters once calls run with switched effective ids.
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        // This global switch is set by one of the tests. Clearing it here also covers a test that
        // left early through an ASSERT, so the next one starts with identity-owned group markers.
        root_own_group_file = 0;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string& rel) const { return dir + "/" + rel; }
    // Uses lstat, so a link shows up as a link and not as its target. If the call fails, the
    // expectation is recorded and a zeroed struct comes back, so the caller goes on with zeros.
    struct stat lst(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(lstat(at(rel).c_str(), &st), 0) << rel;
        return st;
    }
    // Reads the identity; the status and the messages printed.
    int read(ids* out, std::string* messages = nullptr) const {
        credutl_sid_credentials_t s{};
        stdio_capture err(2);
        // Standard error is captured around this call alone. The text is dropped when the caller
        // passes no messages pointer, and out is written only on status 0, so a reused ids
        // variable keeps its former values after a failure.
        const int rc = server_get_ids(dir.c_str(), &s);
        const std::string text = err.finish();
        if (messages != nullptr) *messages = text;
        if (rc == 0 && out != nullptr) *out = unix_of(s);
        return rc;
    }
    void plant(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) const {
        // O_EXCL makes the file new and refuses a name that is already there, even a link. Tests
        // that replace a marker therefore remove the old one first.
        const int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << rel;
        // The owner is set before the mode because changing the owner can clear set-id bits: 04400
        // set first could end up as 0400. fchmod also sidesteps the umask that applies to open.
        ASSERT_EQ(fchown(fd, uid, gid), 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }
    std::string dir;
};

TEST_F(Identity, SaveRecordsTheProcessAndReadsBack) {
    // Needs no root, as the process records its own ids and so gives nothing away to another user.
    ASSERT_EQ(server_save_ids(dir.c_str()), 0);
    const struct stat d = lst(".identity");
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 0700u);
    const struct stat u = lst(".identity/uid");
    EXPECT_EQ(u.st_mode & 07777, 04400u);
    EXPECT_EQ(u.st_uid, geteuid());
    // The marker is empty: the id is carried by the file's owner, and for the gid marker by its
    // group, not by content.
    EXPECT_EQ(u.st_size, 0);
    const struct stat g = lst(".identity/gid");
    EXPECT_EQ(g.st_gid, getegid());
    ids got;
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.uid, static_cast<int>(geteuid()));
    EXPECT_EQ(got.gid, static_cast<int>(getegid()));
    // A second save finds .identity there.
    stdio_capture err(2);
    // The status is the error number itself. The capture above keeps messages out of the test
    // output.
    EXPECT_EQ(server_save_ids(dir.c_str()), EEXIST);
}

TEST_F(Identity, SetIdsOwnersModesAndGroups) {
    ROOT_REQUIRED();
    // The groups are deliberately unsorted and include the primary group. Reading back must give
    // 7001, 7002: ascending, with 6001 left out.
    const auto s = ident(5001, 6001, {7002, 7001, 6001});
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    // .identity.old exists while a change is under way. Left behind, it would be taken by a later
    // group edit as a sign of an interrupted change.
    EXPECT_FALSE(fs::exists(at(".identity.old")));
    // 04400 is set-user-id plus owner read; 02410 is set-group-id, owner read and group execute.
    // The group files share the identity's uid and differ in their gid, which is the value they
    // record.
    struct {
        const char* rel;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } want[] = {
        {".identity", 5001, 6001, 0700},
        {".identity/uid", 5001, 6001, 04400},
        {".identity/gid", 5001, 6001, 02410},
        {".identity/group.7001", 5001, 7001, 02410},
        {".identity/group.7002", 5001, 7002, 02410},
    };
    for (const auto& w : want) {
        const struct stat st = lst(w.rel);
        EXPECT_EQ(st.st_uid, w.uid) << w.rel;
        EXPECT_EQ(st.st_gid, w.gid) << w.rel;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
    }
    EXPECT_FALSE(fs::exists(at(".identity/group.6001")));  // the primary group is no group file
    // The storage directory itself changes hands too. Reading switches to its owner, who must be
    // able to enter the 0700 .identity.
    const struct stat top = lst("");
    EXPECT_EQ(top.st_uid, 5001u);
    EXPECT_EQ(top.st_gid, 6001u);
    ids got;
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.uid, 5001);
    EXPECT_EQ(got.gid, 6001);
    EXPECT_EQ(got.groups, (std::vector<int>{7001, 7002}));

    // With root-owned group markers.
    root_own_group_file = 1;
    // This second call replaces an existing identity. The final group list of just 7003 shows that
    // the markers for 7001 and 7002 did not survive it.
    const auto t = ident(5002, 6002, {7003});
    ASSERT_EQ(server_set_ids(dir.c_str(), &t), 0);
    EXPECT_EQ(lst(".identity/gid").st_uid, 0u);
    // With root as owner the read permission moves from the owner to the group: 02050 is
    // set-group-id with group read and execute, against 02410 before.
    EXPECT_EQ(lst(".identity/gid").st_mode & 07777, 02050u);
    EXPECT_EQ(lst(".identity/group.7003").st_mode & 07777, 02050u);
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.uid, 5002);
    EXPECT_EQ(got.groups, (std::vector<int>{7003}));
}

TEST_F(Identity, RootReadsAsTheStorageOwner) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001);
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    // Storage owned by someone else than the identity: the reader, switched
    // to the storage owner, may not look into .identity, and says nothing.
    ASSERT_EQ(chown(dir.c_str(), 5002, 6002), 0);
    std::string msgs;
    // .identity still belongs to 5001 with mode 0700, so uid 5002 gets EACCES. The real uid 0 does
    // not help, because the check goes by the effective ids.
    EXPECT_EQ(read(nullptr, &msgs), EACCES);
    EXPECT_EQ(msgs, "");
    EXPECT_EQ(geteuid(), 0u);  // and the ids come back afterwards
    EXPECT_EQ(getegid(), 0u);
    // A storage directory that is no directory.
    const std::string file = at("plain");
    // The temporary stream is destroyed at the end of the statement, so the file is closed before
    // the call below looks at it.
    std::ofstream(file) << "x";
    credutl_sid_credentials_t out{};
    stdio_capture err(2);
    EXPECT_EQ(server_get_ids(file.c_str(), &out), ENOTDIR);
    EXPECT_NE(err.finish().find("is not a directory."), std::string::npos);
}

TEST_F(Identity, GroupFilesCarryTheirGroupAndAreBounded) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001);
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    // The name says 100 but the file's gid is 200, and 200 is what must come back.
    plant(".identity/group.100", 5001, 200, 02410);  // the name is not read
    // Root-owned markers are accepted even with root_own_group_file at 0. The switch affects how
    // markers are written, and reading takes both forms.
    plant(".identity/group.6001", 0, 6001, 02050);   // duplicates the primary group
    ids got;
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.groups, (std::vector<int>{200}));
    for (int i = 0; i < 30; ++i)
        plant(".identity/group." + std::to_string(8000 + i), 5001, 8000 + i, 02410);
    ASSERT_EQ(read(&got), 0);  // 32 files, one of them the primary group
    // Two planted files and thirty from the loop make 32. Gid 6001 drops out as the primary group,
    // which leaves 200 and 8000 to 8029, 31 in all.
    EXPECT_EQ(got.groups.size(), 31u);
    plant(".identity/group.9999", 5001, 9999, 02410);
    std::string msgs;
    // The 33rd group file goes over the limit, and the whole read fails with a message instead of
    // returning a shortened list.
    EXPECT_EQ(read(&got, &msgs), 1);
    EXPECT_NE(msgs.find("too many groups in group list"), std::string::npos) << msgs;
}

TEST_F(Identity, MalformedAndPlantedMarkersAreRefused) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001);
    // The table holds plain function pointers, so the lambdas cannot capture and get the fixture
    // as an argument. The message is matched as a substring of what is printed.
    struct {
        const char* name;
        void (*spoil)(const Identity&);
        const char* message;
    } cases[] = {
        {"uid is a link to a good marker",
         [](const Identity& t) {
             // The target has the right owner and mode, so the link itself is the sole reason for
             // refusing it.
             t.plant("good", 5001, 6001, 04400);
             fs::remove(t.at(".identity/uid"));
             fs::create_symlink(t.at("good"), t.at(".identity/uid"));
         },
         "is not a regular file"},
        {"uid has two links",
         [](const Identity& t) {
             // An ASSERT inside a lambda returns from the lambda only; the loop below would go on
             // to its own checks.
             ASSERT_EQ(link(t.at(".identity/uid").c_str(), t.at("x").c_str()), 0);
         },
         "has more than one hard link"},
        {"uid without set-user-id",
         [](const Identity& t) { chmod(t.at(".identity/uid").c_str(), 0400); }, "is not set-id"},
        {"uid planted by another user",
         [](const Identity& t) {
             // The marker is well formed, but its owner 5002 differs from the 5001 that owns the
             // directory. Believed, it would turn the identity into 5002.
             fs::remove(t.at(".identity/uid"));
             t.plant(".identity/uid", 5002, 6001, 04400);
         },
         "Operation not permitted"},
        {"gid planted by another user",
         [](const Identity& t) {
             fs::remove(t.at(".identity/gid"));
             // A marker like this would hand out group 0, so the file's owner has to be checked
             // and not just its gid.
             t.plant(".identity/gid", 5002, 0, 02410);
         },
         "Operation not permitted"},
        {"group file planted by another user",
         [](const Identity& t) { t.plant(".identity/group.0", 5002, 0, 02410); },
         "Operation not permitted"},
        {".identity is a link",
         [](const Identity& t) {
             // The markers behind the link are the genuine ones, moved along with their directory.
             // Reaching them through a link is enough for refusal.
             fs::rename(t.at(".identity"), t.at("elsewhere"));
             fs::create_symlink(t.at("elsewhere"), t.at(".identity"));
         },
         "unable to access file"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Leftovers go before the identity is made anew: plant() and link() fail on an existing
        // name. remove_all on a link deletes the link and leaves its target.
        fs::remove_all(at(".identity"), ec);
        fs::remove_all(at("elsewhere"), ec);
        fs::remove(at("good"), ec);
        fs::remove(at("x"), ec);
        // A fresh, valid identity for every case means that the spoiled part is the one thing
        // wrong with it.
        ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0) << c.name;
        c.spoil(*this);
        std::string msgs;
        EXPECT_NE(read(nullptr, &msgs), 0) << c.name;
        EXPECT_NE(msgs.find(c.message), std::string::npos) << c.name << ": " << msgs;
    }
}

TEST_F(Identity, RepairAfterACrashBetweenTheSteps) {
    ROOT_REQUIRED();
    // Both owned by one uid, so that the storage owner can read either.
    const auto a = ident(5001, 6001);
    // The uids are equal, so the gid tells the two apart below: 6001 is the old identity and 6002
    // the new one.
    const auto b = ident(5001, 6002);
    ASSERT_EQ(server_set_ids(dir.c_str(), &a), 0);

    // Crash after the rename and the new .identity, before .identity.old
    // went: the new one is read, and the next change first restores the old.
    char t[] = "/tmp/velka_srvident_b_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    ASSERT_EQ(server_set_ids(t, &b), 0);
    // The state is built by renames, which keep owners, modes and links of the markers. The second
    // directory is also made under /tmp, since rename does not work across file systems.
    fs::rename(at(".identity"), at(".identity.old"));
    fs::rename(std::string(t) + "/.identity", at(".identity"));
    fs::remove_all(t);
    ids got;
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.gid, 6002);
    const credutl_sid_t g = credutl_gid_to_sid(7100);
    // The repair comes before the edit: .identity.old goes back in place of the new identity, then
    // 7100 is added. That is why the gid below is 6001 again and not 6002.
    ASSERT_EQ(server_add_group_id(dir.c_str(), &g), 0);
    EXPECT_FALSE(fs::exists(at(".identity.old")));
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.gid, 6001);
    EXPECT_EQ(got.groups, (std::vector<int>{7100}));

    // Crash after the rename, before any new .identity: the old one comes
    // back instead of the directory being left without an identity.
    fs::rename(at(".identity"), at(".identity.old"));
    // Removing a group repairs in the same way. Without that step there would be no .identity to
    // edit at this point.
    EXPECT_EQ(server_remove_group_id(dir.c_str(), &g), 0);
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.gid, 6001);
    EXPECT_TRUE(got.groups.empty());

    // A later change leaves no stale .identity.old to be put back over it.
    fs::rename(at(".identity"), at(".identity.old"));
    // Here the old identity is to be dropped, not restored, as the call replaces everything. If it
    // stayed, the add below would put gid 6001 back.
    ASSERT_EQ(server_set_ids(dir.c_str(), &b), 0);
    EXPECT_FALSE(fs::exists(at(".identity.old")));
    ASSERT_EQ(server_add_group_id(dir.c_str(), &g), 0);
    ASSERT_EQ(read(&got), 0);
    EXPECT_EQ(got.gid, 6002);
}

TEST_F(Identity, OnlyAGenuineIdentityOldIsPutBack) {
    ROOT_REQUIRED();
    const auto a = ident(5001, 6001);
    ASSERT_EQ(server_set_ids(dir.c_str(), &a), 0);
    // Another storage directory's identity, of another user, that a link
    // or a copy in the name .identity.old would bring in.
    char t[] = "/tmp/velka_srvident_o_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string other = t;
    const auto b = ident(5002, 6002);
    // A complete identity in its own right, so what must rule it out is that it belongs to another
    // user and not some defect in it.
    ASSERT_EQ(server_set_ids(other.c_str(), &b), 0);
    const credutl_sid_t g = credutl_gid_to_sid(7100);

    // Kinds of planted .identity.old, each made afresh.
    struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to another identity",
         [&] {
             ASSERT_EQ(symlink((other + "/.identity").c_str(), at(".identity.old").c_str()), 0);
         }},
        {"a directory of another user",
         [&] {
             fs::create_directory(at(".identity.old"));
             ASSERT_EQ(chown(at(".identity.old").c_str(), 5002, 6002), 0);
             plant(".identity.old/uid", 5002, 6002, 04400);
             plant(".identity.old/gid", 5002, 6002, 02410);
         }},
        {"the owner's directory with another user's uid marker",
         [&] {
             fs::create_directory(at(".identity.old"));
             // The directory's own owner is right in this case and the markers' owner is wrong, so
             // checking the directory alone would not be enough.
             ASSERT_EQ(chown(at(".identity.old").c_str(), 5001, 6001), 0);
             plant(".identity.old/uid", 5002, 6002, 04400);
             plant(".identity.old/gid", 5002, 6002, 02410);
         }},
    };
    for (const auto& c : cases) {
        c.plant();
        stdio_capture err(2);
        // A planted .identity.old does not block the edit: the call succeeds on the real identity
        // and reports the name it passed over.
        EXPECT_EQ(server_add_group_id(dir.c_str(), &g), 0) << c.what;
        const std::string text = err.finish();
        EXPECT_NE(text.find(".identity.old"), std::string::npos) << c.what << ": " << text;
        // The identity stays the storage's own, a real directory.
        EXPECT_TRUE(S_ISDIR(lst(".identity").st_mode)) << c.what;
        ids got;
        ASSERT_EQ(read(&got), 0) << c.what;
        EXPECT_EQ(got.uid, 5001) << c.what;
        EXPECT_EQ(got.gid, 6001) << c.what;
        std::error_code ec;
        fs::remove_all(at(".identity.old"), ec);  // the link, not what it names
        // Takes 7100 out again so that the next case adds it anew. The planted .identity.old is
        // removed first, which leaves this call nothing to restore.
        ASSERT_EQ(server_remove_group_id(dir.c_str(), &g), 0);
    }
    // The other identity was never touched.
    ids got;
    credutl_sid_credentials_t s{};
    // Called directly, because read() works on the fixture's own directory.
    ASSERT_EQ(server_get_ids(other.c_str(), &s), 0);
    got = unix_of(s);
    EXPECT_EQ(got.uid, 5002);
    fs::remove_all(other);
}

TEST_F(Identity, GroupEditsAndTheOpenMode) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001);
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    const credutl_sid_t g = credutl_gid_to_sid(7200);
    ASSERT_EQ(server_add_group_id(dir.c_str(), &g), 0);
    EXPECT_EQ(lst(".identity/group.7200").st_uid, 5001u);
    {
        stdio_capture err(2);
        // Adding a group twice is no error: the status stays 0 and a message tells of it. Removing
        // an absent group below is treated alike.
        EXPECT_EQ(server_add_group_id(dir.c_str(), &g), 0);
        EXPECT_NE(err.finish().find("(7200) already added"), std::string::npos);
    }
    ASSERT_EQ(server_remove_group_id(dir.c_str(), &g), 0);
    {
        stdio_capture err(2);
        EXPECT_EQ(server_remove_group_id(dir.c_str(), &g), 0);
        EXPECT_NE(err.finish().find("(7200) does not exist."), std::string::npos);
    }
    // .identity swapped for a link to a directory elsewhere that holds a
    // file of the marker's name: that file stays.
    fs::create_directory(at("elsewhere"));
    // The file has exactly the name the removal would build, so following the link would delete
    // it.
    std::ofstream(at("elsewhere/group.7200")) << "keep";
    fs::rename(at(".identity"), at(".identity.moved"));
    fs::create_directory_symlink(at("elsewhere"), at(".identity"));
    {
        stdio_capture err(2);
        EXPECT_NE(server_remove_group_id(dir.c_str(), &g), 0);
        (void)err.finish();
    }
    EXPECT_TRUE(fs::exists(at("elsewhere/group.7200")));
    // Deletes the link alone, which frees the name for the real directory.
    fs::remove(at(".identity"));
    fs::rename(at(".identity.moved"), at(".identity"));
    ASSERT_EQ(server_allow_add_group_id(dir.c_str(), 1), 0);
    // 01777 lets everyone create entries, while the sticky bit keeps users from removing those of
    // others. Closing it brings back 0700.
    EXPECT_EQ(lst(".identity").st_mode & 07777, 01777u);
    ASSERT_EQ(server_allow_add_group_id(dir.c_str(), 0), 0);
    EXPECT_EQ(lst(".identity").st_mode & 07777, 0700u);
    ASSERT_EQ(server_remove_id_dir(dir.c_str()), 0);
    EXPECT_FALSE(fs::exists(at(".identity")));
}

TEST_F(Identity, EffectiveIdsSwitchAndComeBack) {
    ROOT_REQUIRED();
    // Starting at -1 makes the 0 checked below proof that the old uid was stored.
    std::int32_t ou = -1, og = -1;
    ASSERT_EQ(server_set_effective_ids(5001, 6001, &ou, &og), 0);
    EXPECT_EQ(geteuid(), 5001u);
    EXPECT_EQ(getegid(), 6001u);
    EXPECT_EQ(ou, 0);
    // Null pointers are accepted when the previous ids are not wanted.
    ASSERT_EQ(server_set_effective_ids(ou, og, nullptr, nullptr), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(server_enable_network_write(), 1);
    int r = 7;
    // r starts at 7 so that the 0 below must have been written by the call.
    EXPECT_EQ(server_take_ownership(nullptr, &r), 1);
    EXPECT_EQ(r, 0);
}

TEST_F(Identity, RootComesBackEvenWhenItsGidIsNeitherRealNorSaved) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001);
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    // The ids are changed in a child, so the test process keeps its own. The child leaves by
    // _exit, which skips TearDown and does not delete the directory under the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A root server acting for group 200: as the storage owner it could
        // not take 200 back, so the uid has to come back first.
        if (setresgid(100, 200, 100) != 0) _exit(4);
        credutl_sid_credentials_t out{};
        // The exit code names the step that failed: 4 for the setup, 2 for the read, 3 for ids not
        // restored after it, 5 for the explicit switch and restore.
        if (server_get_ids(dir.c_str(), &out) != 0) _exit(2);
        int code = geteuid() == 0 && getegid() == 200 ? 0 : 3;
        std::int32_t ou = -1, og = -1;
        if (code == 0 &&
            (server_set_effective_ids(5001, 6001, &ou, &og) != 0 ||
             server_restore_effective_ids(ou, og) != 0 || geteuid() != 0 || getegid() != 200))
            code = 5;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Identity, EstablishTakesTheIdentityForGood) {
    ROOT_REQUIRED();
    const auto s = ident(5001, 6001, {7001});
    ASSERT_EQ(server_set_ids(dir.c_str(), &s), 0);
    // With .identity gone from its place, the child can succeed only if the old one is put back
    // first.
    fs::rename(at(".identity"), at(".identity.old"));  // an interrupted change
    // The change of identity cannot be undone, so it happens in a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (server_establish_identity_substituted(dir.c_str()) != 0) _exit(2);
        gid_t groups[8];
        const int n = getgroups(8, groups);
        // A failing setuid(0) shows that the saved uid was given up as well; a mere change of the
        // effective uid would let root return. A getgroups error gives -1 and fails n >= 1.
        const bool ok =
            getuid() == 5001 && geteuid() == 5001 && getgid() == 6001 && n >= 1 && setuid(0) != 0;
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
