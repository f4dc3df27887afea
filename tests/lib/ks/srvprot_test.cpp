// Server storage objects: creation, protection masks, links never followed,
// checks and their reports, access by mode bits, trees and the host marker.
#include "ks/srvprot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>
#include <fstream>
#include <string>

#include "ks/fileutl.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

namespace fs = std::filesystem;

// The skip returns from the test body itself, so this stands first, before anything is created or
// given away.
#define ROOT_REQUIRED()                                                                            \
    do {                                                                                           \
        if (geteuid() != 0) GTEST_SKIP() << "needs root: objects are given to other ids";          \
    } while (0)

// The supplementary groups stay empty through the value initialization; just the user and group of
// an object are of interest here.
credutl_sid_credentials_t owner(int uid, int gid) {
    credutl_sid_credentials_t s{};
    s.user_sid = credutl_uid_to_sid(uid);
    s.group_sid = credutl_gid_to_sid(gid);
    return s;
}
// Giving an object to the ids the process already has needs no privilege, so tests built on this
// run as an ordinary user too.
credutl_sid_credentials_t me() {
    return owner(static_cast<int>(geteuid()), static_cast<int>(getegid()));
}

// Gives a test a private directory with mkdtemp's mode 0700. Tests that act in it as another user
// open it up or give it away themselves.
class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/velka_srvprot_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string& rel) const { return dir + "/" + rel; }
    // Takes a whole path, unlike at(), because some tests also look at objects beside the
    // directory. It does not follow a final link.
    static struct stat lst(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    static void touch(const std::string& p, mode_t mode = 0644) {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT, mode);
        ASSERT_GE(fd, 0);
        close(fd);
        // open applies the umask to the mode, so chmod sets the exact bits. An existing file is
        // kept and gets the new mode.
        chmod(p.c_str(), mode);
    }
    std::string dir;
};

TEST_F(Storage, CreateKeepsTheModeWhateverTheMask) {
    // A mask of 022 would cut 0775 to 0755 and 0664 to 0644, so the full modes checked below show
    // that creation makes up for it.
    const mode_t old = umask(022);
    const auto s = me();
    EXPECT_EQ(server_create_fsobj(at("d").c_str(), &s, 0775, 1), 0);
    EXPECT_EQ(server_create_fsobj(at("f").c_str(), &s, 0664, 0), 0);
    // An ordinary owner cannot open this directory for reading, so setting the mode must not
    // depend on such an open.
    EXPECT_EQ(server_create_fsobj(at("wo").c_str(), &s, 0300, 1), 0);  // not readable
    // The mask belongs to the whole process, so it is put back before the checks.
    umask(old);
    EXPECT_EQ(lst(at("wo")).st_mode & 07777, 0300u);
    EXPECT_EQ(lst(at("d")).st_mode & 07777, 0775u);
    EXPECT_EQ(lst(at("f")).st_mode & 07777, 0664u);
    stdio_capture err(2);
    EXPECT_EQ(server_create_fsobj(at("d").c_str(), &s, 0775, 1), EEXIST);
    EXPECT_EQ(server_create_fsobj(at("f").c_str(), &s, 0664, 0), EEXIST);
    // An existing object is reported by status alone, so a caller can treat it as a normal outcome
    // without noise.
    EXPECT_EQ(err.finish(), "");
    // A link in place of the file is not opened through.
    fs::create_symlink(at("f"), at("l"));
    stdio_capture err2(2);
    // The link's target exists and is writable, so an open without an exclusive create would have
    // succeeded.
    EXPECT_EQ(server_create_fsobj(at("l").c_str(), &s, 0600, 0), EEXIST);
}

TEST_F(Storage, MaskTable) {
    const auto s = me();
    // The result is the start mode without the clear bits, plus the set bits: 0444 with set 0200
    // gives 0644, and 0777 with clear 022 gives 0755. A clear of -1 drops everything, while a set
    // of -1 adds nothing, so -1 with -1 ends at 0.
    struct {
        mode_t start;
        std::int32_t clear, set;
        mode_t want;
    } cases[] = {
        {0754, -1, 0444, 0444}, {0444, 0, 0200, 0644}, {0754, 0, -1, 0754},
        {0754, 0, 0, 0754},     {0777, 022, 0, 0755},  {0644, -1, -1, 0},
    };
    for (const auto& c : cases) {
        touch(at("m"), c.start);
        EXPECT_EQ(server_protect_fsobj(at("m").c_str(), &s, c.clear, c.set), 0);
        EXPECT_EQ(lst(at("m")).st_mode & 07777, c.want)
            << std::oct << c.start << " " << c.clear << " " << c.set;
        // Removed so that the next case starts from a new file with its own mode.
        fs::remove(at("m"));
    }
}

TEST_F(Storage, OwnershipChangesOnlyWhatIsGivenAndNeverThroughLinks) {
    ROOT_REQUIRED();
    touch(at("f"));
    credutl_sid_credentials_t s = owner(5001, 6001);
    // This value leaves the owner alone. The file was made by root, so uid 0 must remain while the
    // gid changes to 6001.
    s.user_sid = CREDUTL_SID_DONTCARE;
    ASSERT_EQ(server_protect_fsobj(at("f").c_str(), &s, 0, 0), 0);
    EXPECT_EQ(lst(at("f")).st_uid, 0u);
    EXPECT_EQ(lst(at("f")).st_gid, 6001u);

    // A link planted where a storage object should be: the link itself is
    // changed; its target (outside the storage) keeps owner and mode.
    const std::string outside = dir + "_target";
    touch(outside, 0600);
    fs::create_symlink(outside, at("planted"));
    const auto t = owner(5002, 6002);
    // Following the link would give the target to 5002 with mode 0777, so both its owner and its
    // mode are checked.
    ASSERT_EQ(server_protect_fsobj(at("planted").c_str(), &t, -1, 0777), 0);
    EXPECT_EQ(lst(outside).st_uid, 0u);
    EXPECT_EQ(lst(outside).st_mode & 07777, 0600u);
    EXPECT_EQ(lst(at("planted")).st_uid, 5002u);

    // The same in a tree walk, with a link to a directory outside.
    fs::create_directory(at("tree"));
    fs::create_directory(at("tree/sub"));
    touch(at("tree/sub/file"), 0600);
    const std::string outdir = dir + "_outdir";
    fs::create_directory(outdir);
    touch(outdir + "/secret", 0600);
    fs::create_directory_symlink(outdir, at("tree/sub/out"));
    // Opening a fifo for reading waits for a writer, so a walk that opened its entries could hang
    // here.
    ASSERT_EQ(mkfifo(at("tree/sub/fifo").c_str(), 0600), 0);  // changed without being opened
    {
        stdio_capture out(1);
        // Directories and files have separate owners and masks: 0750 ends up on the directory,
        // 0640 on the file and the fifo. Success is 1 here, not 0.
        EXPECT_EQ(server_protect_tree(at("tree").c_str(), &t, &t, -1, 0750, -1, 0640, 0), 1);
        EXPECT_NE(out.finish().find("Protecting \""), std::string::npos);
    }
    EXPECT_EQ(lst(at("tree/sub/file")).st_uid, 5002u);
    EXPECT_EQ(lst(at("tree/sub/file")).st_mode & 07777, 0640u);
    EXPECT_EQ(lst(at("tree/sub")).st_mode & 07777, 0750u);
    EXPECT_EQ(lst(at("tree/sub/fifo")).st_uid, 5002u);
    EXPECT_EQ(lst(at("tree/sub/fifo")).st_mode & 07777, 0640u);
    EXPECT_EQ(lst(at("tree/sub/out")).st_uid, 5002u);  // the link itself
    // Neither the outside directory nor its content may change, though the link leading there was
    // itself given to 5002.
    EXPECT_EQ(lst(outdir).st_uid, 0u);
    EXPECT_EQ(lst(outdir + "/secret").st_uid, 0u);
    EXPECT_EQ(lst(outdir + "/secret").st_mode & 07777, 0600u);
    fs::remove_all(outdir);
    fs::remove(outside);
}

TEST_F(Storage, ChecksAndTheirReports) {
    touch(at("f"), 0640);
    const auto s = me();
    int ok = -1;
    // A deliberately bogus pointer: the null checked below must then have been stored by the call.
    // A match produces no report, so there is nothing to free.
    char* text = reinterpret_cast<char*>(1);
    ASSERT_EQ(server_check_fsobj_protections(at("f").c_str(), &s, 0640, &ok, &text), 0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(text, nullptr);

    // A mismatch is a result, not a failure: the status is 0 and ok turns 0. The file has 0640
    // against the expected 0600.
    ASSERT_EQ(server_check_fsobj_protections(at("f").c_str(), &s, 0600, &ok, &text), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    // The caller owns the report and releases it with stg_free, so it is copied into a string
    // first.
    stg_free(text);
    EXPECT_EQ(t.find("Expected protections:\n"), 0u) << t;
    EXPECT_NE(t.find("mode:  0600  \n"), std::string::npos) << t;
    // Just the actual side carries the mark; the expected mode line ends in blanks.
    EXPECT_NE(t.find("mode:  0640  *WRONG*\n"), std::string::npos) << t;

    // Mode -1: ownership only, in the ownership form.
    const auto other = owner(static_cast<int>(geteuid()) + 1, static_cast<int>(getegid()));
    // With -1 the mode is left out of both the comparison and the report, which then has a
    // different heading.
    ASSERT_EQ(server_check_fsobj_protections(at("f").c_str(), &other, -1, &ok, &text), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(text, nullptr);
    t = text;
    stg_free(text);
    EXPECT_EQ(t.find("Expected ownership:\n"), 0u) << t;
    EXPECT_EQ(t.find("mode:"), std::string::npos) << t;
    EXPECT_NE(t.find("*WRONG*"), std::string::npos) << t;
    // A null path is refused before the file is looked at. The null report pointer, used here and
    // below, means that no text is wanted.
    EXPECT_EQ(server_check_fsobj_protections(nullptr, &s, 0, &ok, nullptr), EINVAL);
    stdio_capture err(2);
    EXPECT_EQ(server_check_fsobj_protections(at("none").c_str(), &s, 0, &ok, nullptr), ENOENT);
}

TEST_F(Storage, AccessByTheFirstMatchingClass) {
    touch(at("f"));
    const int u = static_cast<int>(geteuid()), g = static_cast<int>(getegid());
    credutl_sid_t grp = credutl_gid_to_sid(g);
    // The file belongs to the process, so u + 1 and g + 1 stand for a stranger. A read of 1 asks
    // for reading and 0 for writing. Mode 0402 denies the owner a write although others have that
    // bit, and 0404 denies the group a read.
    struct {
        mode_t mode;
        int uid, gid;
        bool with_group;
        int read;
        int allowed;
    } cases[] = {
        {0402, u, g + 1, false, 0, 0},  // the owner class decides, even when it denies
        {0602, u, g + 1, false, 0, 1},
        {0404, u + 1, g, false, 1, 0},     // group class by primary group
        {0044, u + 1, g + 1, true, 1, 1},  // group class by a listed group
        {0004, u + 1, g + 1, false, 1, 1},
        {0002, u + 1, g + 1, false, 1, 0},
    };
    for (const auto& c : cases) {
        chmod(at("f").c_str(), c.mode);
        credutl_whole_credentials_t w{};
        w.user_sid = credutl_uid_to_sid(c.uid);
        w.group_sid = credutl_gid_to_sid(c.gid);
        if (c.with_group) {
            w.count = 1;
            // The credentials point at grp instead of holding a copy, so it is declared outside
            // the loop and outlives them.
            w.groups = &grp;
        }
        int allowed = -1;
        ASSERT_EQ(server_check_fsobj_access(at("f").c_str(), &w, c.read, &allowed), 0);
        // Compared as true or false, so a nonzero value other than 1 also counts as allowed.
        EXPECT_EQ(allowed != 0, c.allowed != 0) << std::oct << c.mode;
    }
}

TEST_F(Storage, RemoveTreeDoesNotFollowLinks) {
    fs::create_directories(at("t/a/b"));
    touch(at("t/a/b/f"));
    const std::string outdir = dir + "_keep";
    fs::create_directory(outdir);
    touch(outdir + "/keep");
    // The link sits deep in the tree, so the walk has to remove it as an entry of its own and not
    // descend through it.
    fs::create_directory_symlink(outdir, at("t/a/link"));
    std::string trace;
    {
        stdio_capture out(1);
        // Success is 0 here, and the trace goes to standard output, which is why descriptor 1 is
        // captured.
        EXPECT_EQ(server_remove_tree(at("t").c_str(), FILEUTL_RECURSIVE | SERVER_TREE_TRACE), 0);
        trace = out.finish();
    }
    EXPECT_FALSE(fs::exists(at("t")));
    EXPECT_TRUE(fs::exists(outdir + "/keep"));
    // The trace names the removed path in full, down to the deepest file.
    EXPECT_NE(trace.find("server_remove_fsobj(" + at("t/a/b/f") + ")\n"), std::string::npos)
        << trace;
    fs::remove_all(outdir);
    EXPECT_EQ(server_remove_fsobj(at("gone").c_str()), ENOENT);
}

TEST_F(Storage, RemoveTreeQuietStillFails) {
    // Root removes anything, so an ordinary user makes the tree and fails.
    chmod(dir.c_str(), 0777);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first: after setuid the process has no privilege left to change its
        // gid. An ordinary user skips both.
        if (geteuid() == 0 && (setgid(6001) != 0 || setuid(5001) != 0)) _exit(10);
        const std::string t = dir + "/t";
        if (mkdir(t.c_str(), 0700) != 0 || mkdir((t + "/locked").c_str(), 0700) != 0) _exit(11);
        const int fd = open((t + "/locked/f").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) _exit(12);
        close(fd);
        // Removing a file needs write permission on its directory, so 0500 on locked makes f
        // impossible to delete.
        chmod((t + "/locked").c_str(), 0500);
        stdio_capture err(2);
        const int rc = server_remove_tree(t.c_str(), FILEUTL_RECURSIVE | SERVER_TREE_QUIET);
        const std::string text = err.finish();
        // Gives the write permission back so that TearDown can delete the tree when the parent is
        // an ordinary user too.
        chmod((t + "/locked").c_str(), 0700);
        // Code 1 means the failure was hidden, 2 that it was reported but the message was printed
        // in spite of the quiet flag, and 0 that both were right.
        _exit(rc == 0 ? 1 : (text.find("Permission denied") != std::string::npos ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Storage, HostMarker) {
    char host[SERVER_HOSTNAME_SIZE];
    {
        stdio_capture err(2);
        // The three results are 1 for this host, -1 for another host and 0 when the marker gives
        // no answer, as with the missing file here.
        EXPECT_EQ(server_validate_hostname(dir.c_str(), host), 0);
        EXPECT_NE(err.finish().find("Unable to open " + dir + "/.hostname"), std::string::npos);
    }
    const auto s = me();
    ASSERT_EQ(server_create_hostname_file(dir.c_str(), sysutl_myhostname(), &s), 0);
    EXPECT_EQ(lst(at(".hostname")).st_mode & 07777, 0444u);
    {
        std::ifstream in(at(".hostname"));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The content is the name and one newline, nothing else.
        EXPECT_EQ(all, std::string(sysutl_myhostname()) + "\n");
    }
    EXPECT_EQ(server_validate_hostname(dir.c_str(), host), 1);
    // An existing marker is replaced and left read-only again.
    ASSERT_EQ(server_create_hostname_file(dir.c_str(), "some-far-host.invalid", &s), 0);
    // The marker was already 0444, so replacing it has to cope with a file that its ordinary owner
    // cannot open for writing.
    EXPECT_EQ(lst(at(".hostname")).st_mode & 07777, 0444u);
    EXPECT_EQ(server_validate_hostname(dir.c_str(), host), -1);
    // On a mismatch the name found in the marker is handed back, so the caller can tell which host
    // it belongs to.
    EXPECT_STREQ(host, "some-far-host.invalid");

    // A name without a newline still matches. An empty file and a lone newline hold no name and
    // give 0, not a mismatch.
    struct {
        std::string content;
        int want;
    } cases[] = {
        {std::string(sysutl_myhostname()), 1},  // no newline
        {"", 0},
        {"\n", 0},
        {std::string(100, 'h'), -1},  // read to 63 characters
    };
    for (const auto& c : cases) {
        // Removed first because the marker is read-only, and opening it for writing would fail for
        // an ordinary user.
        fs::remove(at(".hostname"));
        std::ofstream(at(".hostname")) << c.content;
        EXPECT_EQ(server_validate_hostname(dir.c_str(), host), c.want) << c.content;
    }
    // Holds what the last case left: of the 100 characters, 63 were kept and terminated.
    EXPECT_EQ(std::string(host), std::string(63, 'h'));
}

TEST_F(Storage, HostMarkerWrittenAsTheIdentityGivesRootBack) {
    ROOT_REQUIRED();
    // The marker is created as 5001, who therefore needs write permission on the directory.
    ASSERT_EQ(chown(dir.c_str(), 5001, 6001), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root acting for group 200, which is neither its real nor its saved
        // gid: the marker is written as 5001 and root must come back.
        if (setresgid(100, 200, 100) != 0) _exit(4);
        const auto s = owner(5001, 6001);
        // Code 2 is a failed write and 3 is a root that did not get back both uid 0 and gid 200.
        // The child keeps the test process's own ids out of this.
        if (server_create_hostname_file(dir.c_str(), "hosta", &s) != 0) _exit(2);
        _exit(geteuid() == 0 && getegid() == 200 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The owner shows that the file belongs to the identity and not to root.
    EXPECT_EQ(lst(at(".hostname")).st_uid, 5001u);
}

// ---- ACLs through a fake file system of the POSIX kind ----------------------------

std::vector<sysutl_aclent_t> fake_ents;
// Tests switch this to the kind without ACLs in mid-run, which makes the reading and writing
// functions below fail with ENOTSUP.
int fake_kind = SYSUTL_ACL_KIND_POSIX;
// The functions ignore their target and share one entry list, so whatever file is named, the same
// ACL is read and written. The last two, for the other kind of entries, always refuse.
const sysutl_acl_backend fake = {
    [](const sysutl_acl_target&, int* kind) {
        *kind = fake_kind;
        return 0;
    },
    [](const sysutl_acl_target&, std::vector<sysutl_aclent_t>* out) {
        if (fake_kind != SYSUTL_ACL_KIND_POSIX) return ENOTSUP;
        *out = fake_ents;
        return 0;
    },
    [](const sysutl_acl_target&, const std::vector<sysutl_aclent_t>& in) {
        if (fake_kind != SYSUTL_ACL_KIND_POSIX) return ENOTSUP;
        fake_ents = in;
        return 0;
    },
    [](const sysutl_acl_target&, std::vector<sysutl_ace_t>*) { return ENOTSUP; },
    [](const sysutl_acl_target&, const std::vector<sysutl_ace_t>&) { return ENOTSUP; },
};

class Acl : public Storage {
protected:
    void SetUp() override {
        // The base comes first because touch() below needs the directory.
        Storage::SetUp();
        fake_kind = SYSUTL_ACL_KIND_POSIX;
        // Owner, owning group and others get nothing; group 7001 may read, and the mask of 7 lets
        // that through. The list is set anew since tests modify it.
        fake_ents = {{SYSUTL_ACL_USER_OBJ, -1, 0},
                     {SYSUTL_ACL_GROUP_OBJ, -1, 0},
                     {SYSUTL_ACL_GROUP, 7001, 4},
                     {SYSUTL_ACL_MASK, -1, 7},
                     {SYSUTL_ACL_OTHER, -1, 0}};
        sysutl_acl_set_backend(&fake);
        touch(at("f"), 0600);
    }
    void TearDown() override {
        // The backend is global, so the fake is taken out before the next test runs.
        sysutl_acl_set_backend(nullptr);
        Storage::TearDown();
    }
};

TEST_F(Acl, NamedGroupGrantsReadEvenWhenTheOwnerEntryDenies) {
    credutl_sid_t g = credutl_gid_to_sid(7001);
    credutl_whole_credentials_t w{};
    // The user owns the file, whose owner entry grants nothing. By mode bits that class alone
    // would decide, whereas here the listed group 7001 still gives read access.
    w.user_sid = credutl_uid_to_sid(static_cast<int>(geteuid()));
    w.group_sid = credutl_gid_to_sid(6001);
    w.count = 1;
    w.groups = &g;
    int allowed = -1;
    ASSERT_EQ(server_check_fsobj_access_acl(at("f").c_str(), &w, 1, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    // Entry 4 under mask 7 stays 4, which has no write bit.
    ASSERT_EQ(server_check_fsobj_access_acl(at("f").c_str(), &w, 0, &allowed), 0);
    EXPECT_EQ(allowed, 0);
    // Without the listed group no entry grants anything: the primary group 6001 is not named and
    // the entry for others is 0.
    w.count = 0;
    ASSERT_EQ(server_check_fsobj_access_acl(at("f").c_str(), &w, 1, &allowed), 0);
    EXPECT_EQ(allowed, 0);
    fake_kind = SYSUTL_ACL_KIND_NONE;
    // Without ACL support this check fails outright and does not fall back to the mode bits.
    EXPECT_NE(server_check_fsobj_access_acl(at("f").c_str(), &w, 1, &allowed), 0);
}

TEST_F(Acl, ProtectTrimsTheEntriesAndCheckComparesThem) {
    const auto s = me();
    // The group digit of the set mask reaches the named group too: entry 4 with 6 added becomes 6.
    ASSERT_EQ(server_protect_fsobj_acl(at("f").c_str(), &s, 0, 0060, 1, nullptr), 0);
    // Makes sure the loop met the named group entry; had it been dropped, the loop would pass
    // without checking anything.
    bool seen = false;
    for (const auto& e : fake_ents)
        if (e.tag == SYSUTL_ACL_GROUP) {
            EXPECT_EQ(e.perm, 6);
            seen = true;
        }
    EXPECT_TRUE(seen);

    sysutl_acl_t same = nullptr;
    // A snapshot of the ACL as protected above, used as the expected side. It is independent of
    // later changes to fake_ents and is released at the end.
    ASSERT_EQ(sysutl_acl_get_file(at("f").c_str(), SYSUTL_ACL_TYPE_ACCESS, &same), 0);
    int ok = -1;
    char* text = nullptr;
    ASSERT_EQ(server_check_fsobj_protections_acl(at("f").c_str(), &s, -1, same, &ok, &text), 0);
    EXPECT_EQ(ok, 1);
    // Relies on the entry for others still being last in the list after the protect call wrote it.
    fake_ents.back().perm = 4;  // other gains read
    ASSERT_EQ(server_check_fsobj_protections_acl(at("f").c_str(), &s, -1, same, &ok, &text), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).find("Expected protections:\n"), 0u) << text;
    stg_free(text);
    // Without ACL support the mode is compared instead.
    fake_kind = SYSUTL_ACL_KIND_NONE;
    // The real file started at 0600 and the protect call added 0060, so its mode is 0660 by now:
    // 0640 is a mismatch and 0660 fits. The ACL passed along plays no part here.
    ASSERT_EQ(server_check_fsobj_protections_acl(at("f").c_str(), &s, 0640, same, &ok, nullptr), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_EQ(server_check_fsobj_protections_acl(at("f").c_str(), &s, 0660, same, &ok, nullptr), 0);
    EXPECT_EQ(ok, 1);
    sysutl_acl_free(&same);
}

}  // namespace
