// Absolute path names with links resolved, and the current directory.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/fileutl.h"
#include "ks/fileutl_mnt.h"
#include "ks/ks_product.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// The physical path of the scratch root (its parents may hold links).
std::string real(const std::string& p) {
    // realpath needs a buffer of PATH_MAX bytes. If it fails, the name is returned unchanged.
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? buf : p;
}

// Gives each test a scratch tree, the tree's link-free root for building expected names, and the
// working directory to return to. Tests may change directory and the automount prefix freely,
// since both are put back afterwards.
class AbsPn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        root_ = real(tree_.root());
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the process has left the tree by the time
        // tree_ goes away.
        ASSERT_EQ(chdir(saved_), 0);
        fileutl_autoprefix_reset_for_test(nullptr);
    }
    // Returns the resolved name, or "<fail>", which cannot be mistaken for a result because it
    // does not start with a slash. The raw return code is stored only if the caller asks for it.
    std::string abs(const std::string& p, int* rc = nullptr) {
        char out[1024];
        int r = fileutl_abspn(p.c_str(), out, sizeof out);
        if (rc != nullptr) *rc = r;
        return r == 0 ? out : "<fail>";
    }
    scratch_tree tree_;
    std::string root_;
    char saved_[PATH_MAX];
};

TEST_F(AbsPn, DirectoriesFilesAndMissingObjects) {
    tree_.dir("a");
    tree_.dir("a/b");
    tree_.file("a/b/f");
    EXPECT_EQ(abs(tree_.path("a/b")), root_ + "/a/b");
    // The object exists, so the dots are folded. Compare the missing names below, which keep
    // theirs.
    EXPECT_EQ(abs(tree_.path("a/./b/../b/f")), root_ + "/a/b/f");
    EXPECT_EQ(abs("/"), "/");
    ASSERT_EQ(chdir(tree_.path("a").c_str()), 0);
    EXPECT_EQ(abs("b/f"), root_ + "/a/b/f");
    EXPECT_EQ(abs("."), root_ + "/a");
    EXPECT_EQ(abs(".."), root_);
    // Missing: unchanged when absolute, after the current directory when
    // relative, nothing folded.
    EXPECT_EQ(abs("/no/such/../x"), "/no/such/../x");
    EXPECT_EQ(abs("no/../such"), root_ + "/a/no/../such");
}

TEST_F(AbsPn, LinksAreResolved) {
    tree_.dir("d");
    tree_.dir("d/sub");
    tree_.file("d/sub/target", "t");
    tree_.link("sub/target", "d/rel");           // relative to the link's directory
    tree_.link(tree_.path("d/sub"), "dirlink");  // a link in the directory part
    tree_.link("../rel", "d/sub/up");
    EXPECT_EQ(abs(tree_.path("d/rel")), root_ + "/d/sub/target");
    EXPECT_EQ(abs(tree_.path("dirlink/target")), root_ + "/d/sub/target");
    EXPECT_EQ(abs(tree_.path("dirlink")), root_ + "/d/sub");
    // Takes two steps, each relative to the directory of the link being followed: up leads to
    // ../rel, which is d/rel, and that leads to sub/target below d.
    EXPECT_EQ(abs(tree_.path("d/sub/up")), root_ + "/d/sub/target");
    // A dangling link resolves to the name it points at.
    tree_.link("nowhere", "d/dangling");
    EXPECT_EQ(abs(tree_.path("d/dangling")), root_ + "/d/nowhere");
}

TEST_F(AbsPn, TwentyLinksResolveTheTwentyFirstFails) {
    tree_.file("end", "e");
    // l20 -> end, l19 -> l20, ..., l1 -> l2; l0 -> l1 makes 21.
    auto l = [](int i) {
        std::string n(1, 'l');
        n += std::to_string(i);
        return n;
    };
    tree_.link("end", l(20));
    // Runs downwards from l19 -> l20 to l0 -> l1. Starting at l1 follows 20 links, and starting at
    // l0 follows 21.
    for (int i = 19; i >= 0; --i) tree_.link(l(i + 1), l(i));
    EXPECT_EQ(abs(tree_.path("l1")), root_ + "/end");
    int rc = 0;
    errno = 0;
    EXPECT_EQ(abs(tree_.path("l0"), &rc), "<fail>");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ELOOP);
    // A link to itself never reaches an end, so the same limit is what stops it.
    tree_.link("self", "self");
    errno = 0;
    EXPECT_EQ(abs(tree_.path("self")), "<fail>");
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(AbsPn, UpwardWalkPiecesAndLimits) {
    tree_.dir("x");
    tree_.file("x/file");
    char out[1024];
    EXPECT_EQ(dir_abspn(tree_.path("x").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root_ + "/x");
    {
        // Both output streams are captured and searched together, so the test does not depend on
        // which one carries the message.
        stdio_capture_both cap;
        errno = 0;
        EXPECT_EQ(dir_abspn(tree_.path("x/file").c_str(), out, sizeof out), -1);
        EXPECT_EQ(errno, ENOTDIR);
        errno = 0;
        EXPECT_EQ(dir_abspn(tree_.path("none").c_str(), out, sizeof out), -1);
        EXPECT_EQ(errno, ENOENT);
        std::string all = cap.out.finish() + cap.err.finish();
        EXPECT_NE(all.find("Operation stat, " + tree_.path("none")), std::string::npos) << all;
    }
    // Too small an output fails during the walk.
    char small[8];
    errno = 0;
    // The scratch path does not fit in eight bytes, so the call must fail with ERANGE instead of
    // returning a shortened name.
    EXPECT_EQ(dir_abspn(tree_.path("x").c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(fileutl_abspn(tree_.path("x/file").c_str(), small, sizeof small), -1);

    // prepend builds right to left.
    char buf[16];
    // The caller writes the terminator and passes its index. Each call puts a slash and the name
    // to the left of that index and returns the new start: 15 becomes 13 for "/b", then 11 for
    // "/a".
    buf[15] = '\0';
    int pos = prepend(buf, 15, "b");
    pos = prepend(buf, pos, "a");
    EXPECT_STREQ(buf + pos, "/a/b");
    // The name already begins with a slash, so none is added and only four places are used.
    EXPECT_EQ(prepend(buf, pos, "/abs"), pos - 4);
    // "long" and its slash need five places and only two are left.
    EXPECT_EQ(prepend(buf, 2, "long"), -1);
    EXPECT_EQ(errno, ERANGE);

    // Finding a child in its parent.
    struct stat st {};
    ASSERT_EQ(stat(tree_.path("x").c_str(), &st), 0);
    char b2[64];
    b2[63] = '\0';
    int p2 = 63;
    EXPECT_EQ(lookup_obj_by_readdir(tree_.root().c_str(), &st, b2, &p2, 1), 0);
    EXPECT_STREQ(b2 + p2, "/x");
    struct stat none {};
    // The device is right and only the inode number is meant to differ, so a match would show that
    // the inode was ignored.
    none.st_ino = 1;
    none.st_dev = st.st_dev;
    p2 = 63;
    // Set to a non-zero value, so that the 0 below must have been stored by the call.
    errno = 5;
    EXPECT_EQ(lookup_obj_by_readdir(tree_.root().c_str(), &none, b2, &p2, 0), -1);
    EXPECT_EQ(errno, 0);  // not found is errno 0
}

TEST_F(AbsPn, MountPointsComeFromTheMountTable) {
    // Whatever is mounted here: its mount point's absolute path is itself.
    fileutl_mnt_handle* h = fileutl_setmntent();
    ASSERT_NE(h, nullptr);
    std::string mp;
    while (const fileutl_mntent* e = fileutl_getmntent(h)) {
        std::string m = e->mnt_mountp;
        struct stat a {
        }, b{};
        // Accepts a directory whose parent is on another device, which makes it a real crossing.
        // The name must also contain no links, or the expected result would differ from the
        // table's spelling.
        if (m != "/" && stat(m.c_str(), &a) == 0 && S_ISDIR(a.st_mode) &&
            stat((m + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev && real(m) == m) {
            mp = m;
            break;
        }
    }
    fileutl_endmntent(h);
    if (mp.empty()) GTEST_SKIP() << "no mounted directory to cross";
    char out[1024];
    EXPECT_EQ(dir_abspn(mp.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), mp);
}

// A network mount is named from the mount table: a table entry that spells
// the mount point another way shows in the result.
TEST_F(AbsPn, NetworkMountPointFromTheTable) {
    struct stat shm {
    }, dev{};
    // The test needs a directory on a different device from its parent, and it must be able to
    // create an entry there.
    if (stat("/dev/shm", &shm) != 0 || stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable mounted /dev/shm";
    // The process id keeps test runs at the same time from sharing a directory.
    const std::string sub = "/dev/shm/ks_abspn_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The device as major:minor, the form in which mountinfo names it.
    const std::string mm =
        std::to_string(major(shm.st_dev)) + ":" + std::to_string(minor(shm.st_dev));
    // Writes the given text as a mount table in the scratch tree and makes the lookup read it. A
    // later call replaces the earlier table.
    auto table = [&](const std::string& text) {
        const std::string p = tree_.path("mountinfo");
        std::FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        fileutl_mnt_set_table_path(p.c_str());
    };
    char out[1024];
    table("1 1 " + mm + " / /dev//shm rw - nfs host:/x rw\n");
    EXPECT_EQ(dir_abspn(sub.c_str(), out, sizeof out), 0);
    // substr(8) drops the eight characters of "/dev/shm" and keeps the rest. The double slash can
    // only come from the table, so it proves which source was used.
    EXPECT_EQ(std::string(out), "/dev//shm" + sub.substr(8));
    // The name is built from right to left, so the index starts at the terminator in the last
    // byte.
    int pos = static_cast<int>(sizeof out) - 1;
    out[pos] = '\0';
    EXPECT_EQ(lookup_mount_point(&shm, out, &pos), 0);
    EXPECT_STREQ(out + pos, "/dev//shm");

    // Other types, and versioning mounts without a device number, are not
    // asked: the parent's entries are compared instead.
    table("1 1 " + mm + " / /dev//shm rw - tmpfs x rw\n2 1 bad / /dev//shm rw - tesk tesk=v rw\n");
    EXPECT_EQ(dir_abspn(sub.c_str(), out, sizeof out), 0);
    // The table still spells the mount point with two slashes, so the plain name shows that it was
    // not used.
    EXPECT_EQ(std::string(out), sub);
    pos = static_cast<int>(sizeof out) - 1;
    errno = 0;
    EXPECT_EQ(lookup_mount_point(&shm, out, &pos), -1);
    EXPECT_EQ(errno, EINVAL);
    // Returns to the default table before the scratch file is removed with the tree.
    fileutl_mnt_set_table_path(nullptr);
    rmdir(sub.c_str());
}

TEST_F(AbsPn, CurrentDirectoryAndAutomountPrefix) {
    tree_.dir("tmp_mnt");
    tree_.dir("tmp_mnt/home");
    tree_.dir("tmp_mnt/home/x");
    // Begins with the same characters as the prefix but is another directory, so the prefix may
    // only be removed where a path component ends.
    tree_.dir("tmp_mntx");
    const std::string prefix = root_ + "/tmp_mnt";
    tree_.file("prefix", prefix + "\nsecond line ignored\n");
    // Forgets any prefix loaded earlier, so that the next load reads this file.
    fileutl_autoprefix_reset_for_test(tree_.path("prefix").c_str());
    EXPECT_EQ(std::string(fileutl_load_automount_prefix()), prefix);

    char out[1024];
    ASSERT_EQ(chdir(tree_.path("tmp_mnt/home/x").c_str()), 0);
    EXPECT_EQ(fileutl_getcwd(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), prefix + "/home/x");
    EXPECT_EQ(fileutl_getcwd_noauto(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "/home/x");
    ASSERT_EQ(chdir(tree_.path("tmp_mntx").c_str()), 0);
    EXPECT_EQ(fileutl_getcwd_noauto(out, sizeof out), 0);
    // The name is unchanged; cutting by characters alone would have left "x".
    EXPECT_EQ(std::string(out), root_ + "/tmp_mntx");

    // Without the file the prefix is "/tmp_mnt"; an empty first line is an
    // empty prefix, which removes nothing.
    fileutl_autoprefix_reset_for_test(tree_.path("missing").c_str());
    EXPECT_STREQ(fileutl_load_automount_prefix(), "/tmp_mnt");
    tree_.file("empty", "\n");
    fileutl_autoprefix_reset_for_test(tree_.path("empty").c_str());
    EXPECT_STREQ(fileutl_load_automount_prefix(), "");
    ASSERT_EQ(chdir(tree_.path("tmp_mnt/home").c_str()), 0);
    EXPECT_EQ(fileutl_getcwd_noauto(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), prefix + "/home");
}

TEST_F(AbsPn, AutomountPrefixComesFromTheHostConfigurationDirectory) {
    tree_.dir("host");
    tree_.dir("host/config");
    tree_.file("host/config/automount_prefix", "/auto\n");
    const std::string host = tree_.path("host");
    // Holds a pointer into host, so host has to stay alive while the candidate list is in use.
    const char* candidate[] = {host.c_str()};
    // Cleared so that a value from the surrounding environment cannot affect which directory is
    // found.
    unsetenv("TOVIN_HOSTDATA_DIR");
    ks_product_reset_for_test(candidate, 1);
    fileutl_autoprefix_reset_for_test(nullptr);
    EXPECT_STREQ(fileutl_load_automount_prefix(), "/auto");

    // An installation without a host data directory reads no file and goes
    // on with the built-in prefix.
    const char* nowhere[] = {"/nonexistent/hostdata"};
    ks_product_reset_for_test(nowhere, 1);
    fileutl_autoprefix_reset_for_test(nullptr);
    // Standard error is captured because the missing directory must also go unreported: the output
    // has to be empty.
    stdio_capture err(2);
    EXPECT_STREQ(fileutl_load_automount_prefix(), "/tmp_mnt");
    EXPECT_EQ(err.finish(), "");
    // The candidate arrays are local to this test, so they are dropped before it returns.
    ks_product_reset_for_test(nullptr, 0);
}

}  // namespace
