// Wildcard patterns: compiling, matching, globbing, and the warning lines.
#include "ks/wildcard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/stg.h"
#include "stdio_capture.h"
#include "strutl_locale.h"

namespace {

// Patterns work in two stages: wild_compile_pattern turns the text into a byte form in which \x01
// introduces each special, and wild_match compares that form with a name. The helpers compiled and
// match wrap these stages for the tables of cases. The glob helper expands words against a
// directory tree that each test builds for itself, where the order and the quoting of the results
// count too. Tests of relative names change the current directory, which the whole process shares,
// and go back before they end.
std::string compiled(const char* pat, int* is_pattern = nullptr) {
    char buf[256];
    int rc = wild_compile_pattern(pat, sizeof buf, buf, is_pattern);
    EXPECT_GT(rc, 0) << pat;
    if (rc <= 0) return {};
    // The return value counts the terminating null, so "abc" gives 4.
    EXPECT_EQ(static_cast<std::size_t>(rc), std::strlen(buf) + 1) << pat;
    return std::string(buf, static_cast<std::size_t>(rc) - 1);
}

// With path_mode 1 a "*" stops at a slash, so "*.c" does not match "d/a.c", though "?" still takes
// a slash. A pattern that fails to compile is recorded as a failure and then matched as an empty
// one.
int match(const char* pat, const char* name, int path_mode) {
    std::string c = compiled(pat);
    return wild_match(c.c_str(), name, path_mode);
}

TEST(WildCompile, ByteForm) {
    struct row {
        const char* pat;
        std::string form;
        int is_pattern;
    };
    // After \x01 comes 2 for "*", 3 for "?", 4 for a set that the next \x01 closes, and 5 for
    // "...", which is special only as a whole path component. A literal \x01 is doubled. The set's
    // literal is split because "\x04a" would be read as one hex escape.
    const row rows[] = {
        {"abc", "abc", 0},
        {"*.c", "\x01\x02.c", 1},
        {"a?", "a\x01\x03", 1},
        {"[a-c]x",
         std::string("\x01\x04"
                     "a-c\x01x"),
         1},
        {".../x", std::string("\x01\x05/x"), 1},
        {"a/.../b", std::string("a/\x01\x05/b"), 1},
        {"a...", "a...", 0},
        {"a/...b", "a/...b", 0},
        {"\\*", "*", 0},
        {"a\\", "a\\", 0},
        {"\x01", std::string("\x01\x01"), 0},
        {"[*?/]", std::string("\x01\x04*?/\x01"), 1},
    };
    for (const row& r : rows) {
        int p = -1;
        EXPECT_EQ(compiled(r.pat, &p), r.form) << r.pat;
        EXPECT_EQ(p, r.is_pattern) << r.pat;
    }
}

TEST(WildCompile, Errors) {
    char buf[64];
    for (const char* bad : {"a]", "[a[b]", "[ab", "["})
        EXPECT_EQ(wild_compile_pattern(bad, sizeof buf, buf, nullptr), WILD_SYNTAX_ERROR) << bad;
    // Four bytes at the end stay free: "abc" needs 3 + 1 + 4.
    EXPECT_EQ(wild_compile_pattern("abc", 8, buf, nullptr), 4);
    // One byte short of the 8 needed. The empty pattern below needs 0 + 1 + 4 = 5 and gets 4.
    EXPECT_EQ(wild_compile_pattern("abc", 7, buf, nullptr), WILD_NO_ROOM);
    EXPECT_EQ(wild_compile_pattern("", 4, buf, nullptr), WILD_NO_ROOM);
}

TEST(WildMatch, Table) {
    struct row {
        const char* pat;
        const char* name;
        int path_mode;
        int want;
    };
    // Some rows are easy to misread: an empty set "[]" matches nothing, not even an empty name,
    // and a "-" first or last in a set stands for itself. In path mode "..." may stand for no
    // level at all, a run of slashes in the pattern matches a shorter run, and "a/" matches "a".
    const row rows[] = {
        {"*.c", "a.c", 0, 1},       {"*.c", ".c", 0, 1},        {"*.c", "d/a.c", 1, 0},
        {"*.c", "d/a.c", 0, 1},     {"?", "/", 0, 1},           {"?", "/", 1, 1},
        {"a?b", "a/b", 1, 1},       {"[a-c]x", "bx", 0, 1},     {"[a-c]x", "dx", 0, 0},
        {"[-a]", "-", 0, 1},        {"[-a]", "a", 0, 1},        {"[a-]", "-", 0, 1},
        {"[]", "", 0, 0},           {"x[]", "xa", 0, 0},        {"/.../x", "/x", 1, 1},
        {"/.../x", "/a/x", 1, 1},   {"/.../x", "/a/b/x", 1, 1}, {"/.../x", "/a/b/y", 1, 0},
        {"a...", "a...", 1, 1},     {"a...", "abc", 1, 0},      {"a/...b", "a/...b", 1, 1},
        {"a/...b", "a/xb", 1, 0},   {"\\*", "*", 0, 1},         {"\\*", "a", 0, 0},
        {"a//b", "a/b", 1, 1},      {"a///b", "a//b", 1, 1},    {"a/...", "a", 1, 1},
        {"a/", "a", 1, 1},          {"a/*", "a/", 1, 0},        {"*", "", 0, 1},
        {"a*b*c", "aXbYbZc", 0, 1}, {"a*", "a/b", 1, 0},        {"*/b", "a/b", 1, 1},
        {"abc", "abcd", 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(match(r.pat, r.name, r.path_mode), r.want)
            << r.pat << " ~ " << r.name << " path " << r.path_mode;
}

TEST(WildMatch, ManyStarsOrDotsDoNotMultiplyTheTries) {
    // Tried naively, each of these takes longer than anyone waits.
    std::string stars, dots, name(300, 'a'), deep;
    for (int i = 0; i < 20; ++i) stars += "*a";
    for (int i = 0; i < 20; ++i) dots += ".../";
    for (int i = 0; i < 150; ++i) deep += "a/";
    // Nor stars by the hundred against a long name.
    std::string many(100, '*'), lots(500, 'a');
    // The name has no "b", so the match can fail only after the ways to spread the stars over 300
    // letters are ruled out.
    EXPECT_EQ(match((stars + "*b").c_str(), name.c_str(), 0), 0);
    EXPECT_EQ(match((stars + "*b").c_str(), (name + "b").c_str(), 1), 1);
    EXPECT_EQ(match((dots + "x").c_str(), (deep + "y").c_str(), 1), 0);
    EXPECT_EQ(match((dots + "x").c_str(), (deep + "x").c_str(), 1), 1);
    for (int i = 0; i < 50; ++i) many += "a*";
    many += "b";
    // The 256 bytes in compiled() are too few here: 150 stars at two bytes each, 51 letters, the
    // null and the 4 spare bytes make 356.
    char buf[4096];
    ASSERT_GT(wild_compile_pattern(many.c_str(), sizeof buf, buf, nullptr), 0);
    EXPECT_EQ(wild_match(buf, lots.c_str(), 1), 0);
    EXPECT_EQ(wild_match(buf, (lots + "b").c_str(), 1), 1);
}

TEST(WildMatch, MultibyteCharactersAreWhole) {
    REQUIRE_UTF8_LOCALE(loc);
    EXPECT_EQ(match("?", "\xc3\xa4", 0), 1);  // one character of two bytes
    EXPECT_EQ(match("??", "\xc3\xa4", 0), 0);
    EXPECT_EQ(match("[\xc3\xa4]x", "\xc3\xa4x", 0), 1);
    // Both characters begin with the byte c3 and differ only in the second, so comparing first
    // bytes is not enough.
    EXPECT_EQ(match("[\xc3\xa4]x", "\xc3\xa5x", 0), 0);
}

TEST(WildPredicates, AnyPatternAndSymbols) {
    EXPECT_TRUE(wild_is_any_pat(compiled("*").c_str()));
    EXPECT_FALSE(wild_is_any_pat(compiled("**").c_str()));
    EXPECT_FALSE(wild_is_any_pat(compiled("\\*").c_str()));
    // This test takes the raw text, not the compiled form, and only looks for symbols: "a[" would
    // not compile, and the dots in "a...b" are literal, yet both count.
    for (const char* t : {"a[", "?", "x*", "~u", "a...b"})
        EXPECT_TRUE(wild_contains_wildcard_symbols(t)) << t;
    for (const char* t : {"abc", "a..b", "/x/y"})
        EXPECT_FALSE(wild_contains_wildcard_symbols(t)) << t;
    EXPECT_FALSE(wild_contains_wildcard_symbols(nullptr));
}

std::string glob(const char* text, const std::string& base, int* rc, bool split = true) {
    // A pointer that is not null, so the check below proves that a failing call sets it to null
    // itself. It is never followed or freed, since failure returns early.
    char* r = reinterpret_cast<char*>(1);
    *rc = split ? wild_glob(text, base.c_str(), &r) : wild_glob_single(text, base.c_str(), &r);
    if (*rc != 0) {
        EXPECT_EQ(r, nullptr);
        return {};
    }
    std::string s = r;
    stg_free(r);
    return s;
}

TEST(WildGlob, DotNamesOnlyForDotPatterns) {
    scratch_tree t;
    t.file(".profile");
    int rc = 0;
    // The tree holds only .profile, and "*" does not match names with a leading dot, so the result
    // is no match and not an empty list.
    glob("*", t.root(), &rc);
    EXPECT_EQ(rc, WILD_NO_MATCH);
    std::string base = t.root();
    EXPECT_EQ(glob(".*", base, &rc), base + "/. " + base + "/.. " + base + "/.profile");
    EXPECT_EQ(rc, 0);
    // From the current directory the names come bare.
    char cwd[4096];
    // Remembered so the test can return: the current directory would otherwise stay inside the
    // scratch tree for later tests.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(base.c_str()), 0);
    char* r = nullptr;
    EXPECT_EQ(wild_glob(".*", nullptr, &r), 0);
    EXPECT_STREQ(r, ". .. .profile");
    stg_free(r);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(WildGlob, RelativeToCurrentDirectory) {
    scratch_tree t;
    t.file("b.c");
    t.file("a.c");
    t.file("x.h");
    t.dir("d");
    t.file("d/y.c");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.root().c_str()), 0);
    int rc = 0;
    char* r = nullptr;
    // Results keep the order of the words and are sorted within each word, so b.c, made first,
    // comes second. The two blanks shrink to one, and "plain" passes through although no such file
    // exists.
    rc = wild_glob("*.c  plain */*.c", nullptr, &r);
    EXPECT_EQ(rc, 0);
    if (r != nullptr) {
        EXPECT_STREQ(r, "a.c b.c plain d/y.c");
    }
    stg_free(r);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(WildGlob, WordsQuotesAndSpecials) {
    scratch_tree t;
    t.file("a b.c");
    t.file("q\"x.c");
    t.dir("sub");
    t.file("sub/f");
    int rc = 0;
    const std::string b = t.root();
    // Matches that hold blanks or quotes come back quoted for re-reading.
    EXPECT_EQ(glob("a*", b, &rc), "\"" + b + "/a b.c\"");
    // A quote alone is escaped with a backslash, whereas the blank above had the whole path put in
    // quotes.
    EXPECT_EQ(glob("q*", b, &rc), b + "/q\\\"x.c");
    // Quoted words are literal, a word without wildcards too (existing or not).
    EXPECT_EQ(glob("'*' \"a b\" nothing", b, &rc), "'*' \"a b\" nothing");
    // A word ending in "/" gives directories with a "/" behind.
    EXPECT_EQ(glob("s*/", b, &rc), b + "/sub/");
    // The single-word form keeps blanks inside the word.
    EXPECT_EQ(glob("a b*", b, &rc, false), "\"" + b + "/a b.c\"");
    // Empty text is a success with an empty result, unlike a pattern that finds nothing.
    EXPECT_EQ(glob("", b, &rc), "");
    EXPECT_EQ(rc, 0);
    glob("[ab", b, &rc);
    EXPECT_EQ(rc, WILD_SYNTAX_ERROR);
    glob("zz*", b, &rc);
    EXPECT_EQ(rc, WILD_NO_MATCH);
    glob("*", t.path("missing"), &rc);
    EXPECT_EQ(rc, WILD_BAD_START);
    // An unknown user after "~" has its own code, so the caller can tell it from a pattern without
    // matches.
    glob("~no_such_user_ks_test/x*", b, &rc);
    EXPECT_EQ(rc, WILD_NO_HOME);
}

TEST(WildGlob, DotsComponent) {
    scratch_tree t;
    t.dir("a");
    t.dir("a/b");
    t.file("x");
    t.file("a/x");
    t.file("a/b/x");
    t.dir("other");
    t.file("other/x");
    t.link(t.path("other"), "a/lnk");
    int rc = 0;
    const std::string b = t.root();
    // Zero levels first, then each directory below; the link is entered but
    // not followed further down.
    EXPECT_EQ(glob(".../x", b, &rc),
              b + "/x " + b + "/a/x " + b + "/a/b/x " + b + "/a/lnk/x " + b + "/other/x");
    EXPECT_EQ(rc, 0);
    // "..." at the end: the directory and every real directory below it.
    EXPECT_EQ(glob("a/...", b, &rc), b + "/a " + b + "/a/b");
    // Absolute words start from the root directory given.
    char* r = nullptr;
    EXPECT_EQ(wild_glob_ext("/a/*", nullptr, b.c_str(), 1, &r), 0);
    if (r != nullptr) {
        EXPECT_EQ(std::string(r), b + "/a/b " + b + "/a/lnk " + b + "/a/x");
    }
    stg_free(r);
}

TEST(WildGlob, HomeDirectory) {
    scratch_tree t;
    t.file("h1");
    scoped_env home("HOME", t.root().c_str());
    int rc = 0;
    std::string r = glob("~", t.root(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(r.empty());
    // Checks only that the path is absolute, so the test holds whether the home directory comes
    // from HOME or from the account entry.
    EXPECT_EQ(r[0], '/');
}

TEST(KsWarn, KeepsErrnoAndAddsItsText) {
    stdio_capture cap(2);
    // Set after the capture has begun, because redirecting the stream may itself change errno.
    // Only ks_warn adds the error text, after a colon without a blank; ks_warnx prints just its
    // message.
    errno = ENOENT;
    ks_warn("cannot read %s", "f");
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    ks_warnx("plain %d", 7);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(cap.finish(), std::string("cannot read f:") + std::strerror(ENOENT) + "\nplain 7\n");
}

}  // namespace
