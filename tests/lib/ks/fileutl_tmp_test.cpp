// Unique names and temporary files and directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/fileutl.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// The library keeps the default directory and the name counters for the whole process. Resetting
// them on both sides of a test lets each one set its own TMPDIR and numbers, and keeps a path
// inside a scratch tree from outliving that tree.
class FileTmp : public ::testing::Test {
protected:
    void SetUp() override { fileutl_tmp_reset_for_test(); }
    void TearDown() override { fileutl_tmp_reset_for_test(); }
    scratch_tree tree_;
};

// Cuts at the last separator, which suits the full paths made here. A name without one would come
// back whole.
std::string dir_of(const char* name) {
    std::string s = name;
    return s.substr(0, s.rfind('/'));
}

TEST_F(FileTmp, DefaultDirectoryComesFromTmpdirOnce) {
    scoped_env env("TMPDIR", (tree_.root() + "//").c_str());
    char out[1024];
    std::size_t len = 0;
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), tree_.root());  // trailing separators removed
    // The reported length leaves out the terminator and is taken after the trailing separators are
    // gone.
    EXPECT_EQ(len, tree_.root().size());
    // Read once: a later change has no effect.
    scoped_env env2("TMPDIR", "/");
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), tree_.root());
    // A usable preferred directory wins; an unusable one does not.
    tree_.dir("pref");
    // The preferred directory is judged anew on each call and isn't stored: the next call, with a
    // missing one, falls back to the remembered default.
    EXPECT_EQ(fileutl_get_tmpdir(tree_.path("pref/").c_str(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), tree_.path("pref"));
    EXPECT_EQ(fileutl_get_tmpdir(tree_.path("missing").c_str(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), tree_.root());
    // The default itself must leave 15 bytes.
    char small[8];
    errno = 0;
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, small, sizeof small, &len), 2);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A directory path of exactly len characters naming the tree's root ("/."
// steps, with one "//." when the parity needs it).
std::string padded_to(const std::string& root, std::size_t len) {
    // Each "/." adds two characters, so an odd gap first needs the three of "//.". From a root of
    // 20 characters to 1007 the gap is 987: one "//." leaves 984, which is 492 steps. The root
    // must not be longer than len, nor exactly one character shorter.
    std::string p = root;
    if ((len - p.size()) % 2 != 0) p += "//.";
    while (p.size() < len) p += "/.";
    return p;
}

TEST_F(FileTmp, DirectoriesMustLeaveRoomForANameOfFifteenBytes) {
    // A preferred directory is used while its length and 15 stay below the
    // output's size; at that size the default is taken instead.
    scoped_env env("TMPDIR", tree_.root().c_str());
    tree_.dir("pref");
    const std::string pref = tree_.path("pref");
    std::vector<char> out(2048);
    // With a size of length + 16, length + 15 is still below it and the directory is used. One
    // byte less makes the two equal and rules it out. The default, shorter by the five characters
    // of "/pref", still fits in that buffer.
    ASSERT_EQ(fileutl_get_tmpdir(pref.c_str(), out.data(), pref.size() + 16, nullptr), 0);
    EXPECT_EQ(std::string(out.data()), pref);
    ASSERT_EQ(fileutl_get_tmpdir(pref.c_str(), out.data(), pref.size() + 15, nullptr), 0);
    EXPECT_EQ(std::string(out.data()), tree_.root());
    // The same rule for the default itself.
    errno = 0;
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out.data(), tree_.root().size() + 16, nullptr), 0);
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out.data(), tree_.root().size() + 15, nullptr), 2);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // TMPDIR is the default while it leaves 15 bytes of a 1023-byte path:
    // 1007 characters do, 1008 do not.
    const std::string fallback = access("/var/tmp", W_OK) == 0 ? "/var/tmp" : "/tmp";
    // 1007 + 15 is 1022, below 1023; 1008 + 15 reaches 1023 and fails.
    for (std::size_t len : {1007u, 1008u}) {
        const std::string dir = padded_to(tree_.root(), len);
        ASSERT_EQ(dir.size(), len);
        // Without this reset the second round would still see the directory remembered from the
        // first.
        fileutl_tmp_reset_for_test();
        scoped_env long_env("TMPDIR", dir.c_str());
        EXPECT_EQ(fileutl_get_tmpdir(nullptr, out.data(), out.size(), nullptr), 0);
        EXPECT_EQ(std::string(out.data()), len == 1007 ? dir : fallback) << len;
    }
}

TEST_F(FileTmp, UnusableTmpdirFallsBack) {
    const std::string fallback = access("/var/tmp", W_OK) == 0 ? "/var/tmp" : "/tmp";
    const std::string too_long(1008, 'x');
    // One value names a missing directory, the other is 1009 characters long with its leading
    // separator. Neither is an error: the call returns 0 with the fallback.
    for (const std::string& v : {tree_.path("not_there"), "/" + too_long}) {
        fileutl_tmp_reset_for_test();
        scoped_env env("TMPDIR", v.c_str());
        char out[1024];
        EXPECT_EQ(fileutl_get_tmpdir(nullptr, out, sizeof out, nullptr), 0);
        EXPECT_EQ(std::string(out), fallback) << v.size();
    }
}

TEST_F(FileTmp, FilesAreNumberedAndExclusive) {
    scoped_env env("TMPDIR", tree_.root().c_str());
    // The first number is the file counter, the second the directory counter. A call uses the
    // number after the stored one, so 99998 yields 99999, and then the five digits wrap to 00000.
    fileutl_tmp_set_counters_for_test(99998, -1);
    char n1[1024], n2[1024], n3[1024];
    std::FILE* f1 = fileutl_tmpfile_ext(nullptr, "pre", "txt", n1, sizeof n1);
    std::FILE* f2 = fileutl_tmpfile_ext(nullptr, "pre", "txt", n2, sizeof n2);
    // The counter is shared by all prefixes and by the text and binary calls, hence 00001 here.
    // Without a prefix the name starts with "tmp", and without an extension the dot is left out
    // too.
    std::FILE* f3 = fileutl_tmpfile_ext_binary(nullptr, nullptr, nullptr, n3, sizeof n3);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    ASSERT_NE(f3, nullptr);
    EXPECT_EQ(std::string(n1), tree_.path("pre99999.txt"));
    EXPECT_EQ(std::string(n2), tree_.path("pre00000.txt"));
    EXPECT_EQ(std::string(n3), tree_.path("tmp00001"));
    // The stream reads and writes.
    std::fputs("hello", f1);
    // A stream open for both needs a positioning call between writing and reading; rewind does
    // that and also goes back to the first byte.
    std::rewind(f1);
    char buf[16] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f1), nullptr);
    EXPECT_STREQ(buf, "hello");
    std::fclose(f1);
    std::fclose(f2);
    std::fclose(f3);

    // A taken number is passed over.
    fileutl_tmp_set_counters_for_test(41, -1);
    // The next number, 42, already exists as a file. Creation must skip it without opening or
    // truncating it, which the read of its contents below confirms.
    tree_.file("tmp00042");
    char n4[1024];
    std::FILE* f4 = fileutl_tmpfile_ext(tree_.root().c_str(), nullptr, nullptr, n4, sizeof n4);
    ASSERT_NE(f4, nullptr);
    EXPECT_EQ(std::string(n4), tree_.path("tmp00043"));
    EXPECT_EQ(tree_.read("tmp00042"), "");
    std::fclose(f4);

    // Mode of the new file.
    char n5[1024];
    std::FILE* f5 = fileutl_tmpfile_ext_opt(nullptr, "m", nullptr, n5, sizeof n5, 0, 0600);
    ASSERT_NE(f5, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(n5, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::fclose(f5);
}

TEST_F(FileTmp, AnonymousFileHasNoName) {
    scoped_env env("TMPDIR", tree_.root().c_str());
    // With no buffer for the name, the caller could not remove the file later, so no entry may
    // stay in the directory while the stream is still open.
    std::FILE* f = fileutl_tmpfile_ext(nullptr, "anon", nullptr, nullptr, 0);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> left;
    char** names = nullptr;
    int n = fileutl_read_whole_dir(tree_.root().c_str(), STG_AREA_HEAP, &names);
    EXPECT_EQ(n, 2);  // "." and ".." only
    // The strings and the array that holds them are separate heap blocks, so each string is freed
    // before the array.
    for (int i = 0; i < n; ++i) stg_free(names[i]);
    stg_array_free(names);
    std::fputs("still usable", f);
    std::fclose(f);
}

TEST_F(FileTmp, LongNamesAndTooSmallBuffers) {
    // A 300-character directory is used whole.
    std::string deep = tree_.root();
    // mkdir creates one level at a time, so the path grows by components of at most 50 characters.
    // The last is shortened to land on 300: at 280 characters, a separator and 19 letters are
    // added.
    while (deep.size() < 300) {
        deep += "/" + std::string(std::min<std::size_t>(50, 300 - deep.size() - 1), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(deep.size(), 300u);
    scoped_env env("TMPDIR", deep.c_str());
    char name[1024];
    std::FILE* f = fileutl_tmpfile_ext(nullptr, nullptr, nullptr, name, sizeof name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dir_of(name), deep);
    std::fclose(f);

    // A name buffer of 8 bytes with a directory of 10 characters.
    tree_.dir("tenletters");
    std::string ten = tree_.path("tenletters");
    char tiny[8];
    errno = 0;
    EXPECT_EQ(fileutl_tmpfile_ext(ten.c_str(), nullptr, nullptr, tiny, sizeof tiny), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The prefix is cut to what fits.
    const std::size_t size = ten.size() + 1 + 2 + 5 + 1;
    std::vector<char> exact(size);
    f = fileutl_tmpfile_ext(ten.c_str(), "prefix", nullptr, exact.data(), exact.size());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(exact.data()).substr(ten.size() + 1, 2), "pr");
    std::fclose(f);
}

TEST_F(FileTmp, TemporaryDirectories) {
    scoped_env env("TMPDIR", tree_.root().c_str());
    // This time the directory counter is set, and 7 makes the first name end in 00008. The
    // existing work00009 is then passed over, as with files.
    fileutl_tmp_set_counters_for_test(-1, 7);
    char n1[1024], n2[1024];
    EXPECT_EQ(fileutl_tmpdir(nullptr, "work", n1, sizeof n1, -1), 0);
    EXPECT_EQ(std::string(n1), tree_.path("work00008"));
    tree_.dir("work00009");
    // An empty directory argument means the default one, just like null.
    EXPECT_EQ(fileutl_tmpdir("", "work", n2, sizeof n2, 0700), 0);
    EXPECT_EQ(std::string(n2), tree_.path("work00010"));
    struct stat st {};
    ASSERT_EQ(stat(n2, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Unlike a temporary file, a directory is of use only through its name, so a null buffer is
    // refused.
    EXPECT_EQ(fileutl_tmpdir(nullptr, "w", nullptr, 0, -1), 1);
    char tiny[8];
    EXPECT_EQ(fileutl_tmpdir(nullptr, "w", tiny, sizeof tiny, -1), 1);
}

TEST_F(FileTmp, ThreadsNeverShareANumber) {
    scoped_env env("TMPDIR", tree_.root().c_str());
    // All 200 slots exist before the threads start, and thread t writes just the slots from t * 25
    // to t * 25 + 24. The vector isn't resized and no slot is shared, so no lock is needed.
    std::vector<std::string> names(8 * 25);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                char n[1024];
                std::FILE* f = fileutl_tmpfile_ext(nullptr, "thr", nullptr, n, sizeof n);
                if (f != nullptr) {
                    names[static_cast<std::size_t>(t * 25 + i)] = n;
                    std::fclose(f);
                }
            }
        });
    for (auto& th : ts) th.join();
    // std::unique finds equal neighbours only, so the names must be sorted first. Sorting also
    // brings an empty slot, left by a failed creation, to the front, where the last check sees it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_FALSE(names.front().empty());
}

TEST_F(FileTmp, RenameUniqueNeverReplaces) {
    tree_.file("report", "current");
    char out[1024];
    // A stale value is planted to show that success sets errno to 0 and doesn't merely leave it
    // alone.
    errno = 5;
    EXPECT_EQ(fileutl_rename_unique(tree_.path("report").c_str(), ".old", sizeof out, out), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(out), tree_.path("report.old"));
    // The rename took the file away, so it is created again with new contents. The different texts
    // later prove that no earlier copy was replaced.
    tree_.file("report", "second");
    EXPECT_EQ(fileutl_rename_unique(tree_.path("report").c_str(), ".old", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), tree_.path("report.old.1"));
    tree_.file("report", "third");
    EXPECT_EQ(fileutl_rename_unique(tree_.path("report").c_str(), ".old", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), tree_.path("report.old.2"));
    EXPECT_EQ(tree_.read("report.old"), "current");
    EXPECT_EQ(tree_.read("report.old.1"), "second");
    EXPECT_EQ(tree_.read("report.old.2"), "third");

    // An empty suffix numbers the name itself, with the separator given.
    tree_.file("log", "l");
    // With an empty suffix the first candidate is the file's own name, which is taken by the file
    // itself, so numbering starts at once with "-1".
    EXPECT_EQ(fileutl_rename_unique_ext(tree_.path("log").c_str(), "", '-', sizeof out, out), 0);
    EXPECT_EQ(std::string(out), tree_.path("log-1"));

    // A dangling link holds its name too.
    tree_.file("data", "d");
    // A check that follows links would find nothing at "data.bak" and call the name free, and
    // rename would then replace the link.
    tree_.link("/nonexistent", "data.bak");
    EXPECT_EQ(fileutl_rename_unique(tree_.path("data").c_str(), ".bak", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), tree_.path("data.bak.1"));

    // An output too small: nothing moves.
    tree_.file("keep", "k");
    char tiny[4];
    errno = 0;
    // The failure has to come before the rename, otherwise the file would have moved to a name the
    // caller can't learn.
    EXPECT_EQ(fileutl_rename_unique(tree_.path("keep").c_str(), ".x", sizeof tiny, tiny), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(tree_.read("keep"), "k");
    // A missing file fails with rename's errno.
    EXPECT_EQ(fileutl_rename_unique(tree_.path("gone").c_str(), ".x", sizeof out, out), 1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTmp, MakeUniqueName) {
    char out[1024];
    const std::string base = tree_.path("name");
    // The third argument picks the form: 1 adds the suffix and, if that name is taken, a number; 0
    // adds a date and time; other values, such as 2, are rejected.
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".s", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".s");
    tree_.file("name.s");
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".s", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".s.1");
    EXPECT_FALSE(tree_.exists("name.s.1"));  // not reserved

    // Date-time form: "." and a token that is safe in a path.
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), nullptr, 0, sizeof out, out), 0);
    std::string dt = out;
    ASSERT_GT(dt.size(), base.size() + 1);
    EXPECT_EQ(dt.substr(0, base.size() + 1), base + ".");
    // The search begins after the base, whose own separators would otherwise be found.
    EXPECT_EQ(dt.find('/', base.size()), std::string::npos);

    // Every numbered name taken up to 998: the call gives up.
    for (int i = 1; i <= 998; ++i) tree_.file("name.s." + std::to_string(i));
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".s", 1, sizeof out, out), 1);

    // Both streams are captured and joined, so the check holds whichever of them receives the
    // message.
    stdio_capture_both cap;
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".s", 2, sizeof out, out), 1);
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_NE(all.find("bad suffix control value '2'"), std::string::npos) << all;
}

}  // namespace
