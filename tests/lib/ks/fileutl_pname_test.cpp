// Path names as text: folding, relative and absolute forms, splitting,
// comparisons, search lists and suffix pattern lists.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/fileutl.h"
#include "ks/list.h"
#include "ks/stg.h"

namespace {

// A null result becomes the text "<null>", because building a std::string from a null pointer is
// undefined. The default size is one less than the buffer, since the limit counts characters and
// leaves out the terminator.
std::string dots(const char* in, std::size_t size = 1023) {
    char out[1024];
    const char* r = fileutl_remove_embedded_dots(in, out, size);
    return r == nullptr ? "<null>" : r;
}

TEST(PnameDots, Table) {
    struct row {
        const char* in;
        const char* out;
    };
    // Folding works on the text alone and takes a cautious view of "..": it cancels a component
    // only in an absolute path. Thus "a/.." and "x/../y" stay as they are, and a ".." with nothing
    // before it is kept, so "/a/../../b" loses "a" to the first ".." and ends as "/../b". Doubled
    // and trailing separators survive, and names such as "..." or ".hid" are ordinary components.
    const row rows[] = {
        {"/a/./b/../c", "/a/c"},  {"/.", "/"},
        {"/a/..", "/"},           {"/../a", "/../a"},
        {"a/..", "a/.."},         {"/a/../../b", "/../b"},
        {"/a//b/", "/a//b/"},     {"/a/...b", "/a/...b"},
        {"/a/.../b", "/a/.../b"}, {"", "/"},
        {"a/./b", "a/b"},         {"/a/b/..", "/a"},
        {"/a/../..", "/.."},      {"/a/.hid", "/a/.hid"},
        {"x/../y", "x/../y"},
    };
    for (const row& r : rows) EXPECT_EQ(dots(r.in), r.out) << r.in;
    // The limit of 4 is a count of characters: "/abc" fills it exactly, while the fifth character
    // of "/abcd" makes the call return null instead of a cut path.
    EXPECT_EQ(dots("/abc", 4), "/abc");
    EXPECT_EQ(dots("/abcd", 4), "<null>");
}

// The three integers steer the result: eq lets equal paths become ".", clean drops a trailing
// separator from a path that is returned in full, and climb is the largest number of ".." steps
// allowed.
std::string rel(const char* path, const char* base, int eq, int clean, int climb) {
    char out[1024];
    return fileutl_make_rel_pn(out, sizeof out, path, base, eq, clean, climb);
}

TEST(PnameRelative, Table) {
    EXPECT_EQ(rel("/a/b/c", "/a", 0, 0, 0), "b/c");
    // The common part is "/a", and one step up leaves "x", so a climb limit of 1 is enough. From
    // "/a/x/y" two steps are needed: with a limit of 1 the path comes back absolute, with 2 it
    // becomes "../../b/c".
    EXPECT_EQ(rel("/a/b/c", "/a/x", 0, 0, 1), "../b/c");
    EXPECT_EQ(rel("/a/b/c", "/a/x/y", 0, 0, 1), "/a/b/c");
    EXPECT_EQ(rel("/a/b/c", "/a/x/y", 0, 0, 2), "../../b/c");
    EXPECT_EQ(rel("/a/b", "/a/b", 1, 0, 0), ".");
    // With eq at 0 an equal path is not shortened, even when it differs from the base by a
    // trailing separator; it comes back as given, or without that separator when clean is set.
    EXPECT_EQ(rel("/a/b/", "/a/b", 0, 0, 0), "/a/b/");
    EXPECT_EQ(rel("/a/b/", "/a/b", 0, 1, 0), "/a/b");
    EXPECT_EQ(rel("/a/b", "/", 0, 0, 0), "a/b");
    EXPECT_EQ(rel("/ab", "/a", 0, 0, 0), "/ab");  // not a component prefix
    EXPECT_EQ(rel("/a//b", "/a/", 0, 0, 0), "b");
    EXPECT_EQ(rel("/a/b", "/a/./c/..", 0, 0, 0), "b");  // the base is folded
    // When the path is a parent of the base, nothing remains after the climb, and the result is a
    // bare ".." with no separator behind it.
    EXPECT_EQ(rel("/a", "/a/b", 0, 0, 1), "..");
    char small[4];
    // A result that doesn't fit is cut, not refused: four bytes hold "/ab" and the terminator.
    // Callers get no null here, unlike with fileutl_make_abs_pn.
    EXPECT_STREQ(fileutl_make_rel_pn(small, sizeof small, "/abcdef", "/x", 0, 0, 0), "/ab");
}

// The name comes first and the directory second, as in the call below. Null, the failure result,
// is mapped to "<null>" so that the table can compare it as text.
std::string absn(const char* r, const char* d) {
    char out[1024];
    const char* p = fileutl_make_abs_pn(out, sizeof out, r, d);
    return p == nullptr ? "<null>" : p;
}

TEST(PnameAbsolute, Table) {
    EXPECT_EQ(absn("../x", "/"), "/x");
    EXPECT_EQ(absn("a/./b", "/d"), "/d/a/b");
    // Going up from the single relative component "d" would leave no path at all, so the call
    // fails. From "d/e" the same ".." leaves "d", and under an absolute directory extra steps stop
    // at "/".
    EXPECT_EQ(absn("..", "d"), "<null>");
    // An empty directory counts as the root, whereas a null one is an error for a relative name.
    // An absolute name doesn't need the directory, so null is accepted there.
    EXPECT_EQ(absn("x", ""), "/x");
    EXPECT_EQ(absn("/abs", nullptr), "/abs");
    EXPECT_EQ(absn("../../..", "/a/b"), "/");
    EXPECT_EQ(absn("..", "d/e"), "d");
    EXPECT_EQ(absn(nullptr, "/d"), "/d");
    // Unlike fileutl_remove_embedded_dots, this call also collapses doubled separators and drops
    // the trailing one.
    EXPECT_EQ(absn("x//y/", "/d"), "/d/x/y");
    // A directory given with a trailing separator: ".." leaves the last
    // component, not only the separator.
    EXPECT_EQ(absn("..", "/d/e/"), "/d");
    EXPECT_EQ(absn("x", nullptr), "<null>");
    // The full result "/d/xyz" takes six characters and a terminator, so five bytes are too few.
    // The call returns null with ENAMETOOLONG and doesn't hand back a shortened path.
    char small[5];
    EXPECT_EQ(fileutl_make_abs_pn(small, sizeof small, "xyz", "/d"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Both splits run over the same inputs, so one row shows how they differ. The leaf split drops the
// separators between its two parts, while base and suffix joined together give the name back
// without its trailing separators.
TEST(PnameSplit, LeafAndSuffix) {
    struct row {
        const char* in;
        const char* dir;
        const char* leaf;
        const char* base;
        const char* suffix;
    };
    // The suffix starts at the last dot of the last component: "a.tar.gz" gives ".gz", and the dot
    // in "a.b/c" belongs to a directory and doesn't count. A leading dot does count, so
    // "/a/.profile" has the base "/a/" and the suffix ".profile". For a path made of separators
    // the directory is "/" and the leaf is empty.
    const row rows[] = {
        {"", "", "", "", ""},
        {"/", "/", "", "/", ""},
        {"//", "/", "", "/", ""},
        {"a", "", "a", "a", ""},
        {"a/", "", "a", "a", ""},
        {"/a", "/", "a", "/a", ""},
        {"/a/", "/", "a", "/a", ""},
        {".x", "", ".x", "", ".x"},
        {"a.b/c", "a.b", "c", "a.b/c", ""},
        {"/a/b/", "/a", "b", "/a/b", ""},
        {"a//b", "a", "b", "a//b", ""},
        {"//a", "/", "a", "//a", ""},
        {"/a/.profile", "/a", ".profile", "/a/", ".profile"},
        {"a.tar.gz", "", "a.tar.gz", "a.tar", ".gz"},
        {"a.b/", "", "a.b", "a", ".b"},
    };
    for (const row& r : rows) {
        char d[64], l[64], b[64], s[64];
        EXPECT_EQ(fileutl_strip_leaf(r.in, sizeof d, d, sizeof l, l), 0) << r.in;
        EXPECT_STREQ(d, r.dir) << r.in;
        EXPECT_STREQ(l, r.leaf) << r.in;
        EXPECT_EQ(fileutl_strip_suffix(r.in, sizeof b, b, sizeof s, s), 0) << r.in;
        EXPECT_STREQ(b, r.base) << r.in;
        EXPECT_STREQ(s, r.suffix) << r.in;
    }
    // The directory "/ab" needs four bytes and gets two, while the leaf has ample room, so the
    // failure must come from the directory part.
    char d[2], l[64];
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("/ab/c", sizeof d, d, sizeof l, l), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(PnameSplit, HostRootAndSeparators) {
    struct row {
        const char* in;
        const char* host;
        const char* path;
    };
    // A host is the text before a colon, provided it isn't empty and no separator comes before the
    // colon. That is why ":/p" and "/a:b" are returned whole as paths, while "h:" is a host with
    // an empty path.
    const row rows[] = {
        {"h:/p", "h", "/p"}, {":/p", "", ":/p"}, {"/a:b", "", "/a:b"},
        {"h:", "h", ""},     {"p", "", "p"},
    };
    for (const row& r : rows) {
        char h[64], p[64];
        EXPECT_EQ(fileutl_strip_hostname(r.in, sizeof h, h, sizeof p, p), 0) << r.in;
        EXPECT_STREQ(h, r.host) << r.in;
        EXPECT_STREQ(p, r.path) << r.in;
    }
    // Two bytes are the least that hold "/" and its terminator. The size of 1 tried below ends the
    // process, and EXPECT_DEATH looks for "root_path_size" in the message; it runs the call in a
    // child process, so this test goes on.
    char root[2], rest[8];
    fileutl_root_split("/a/b", root, sizeof root, rest, sizeof rest);
    EXPECT_STREQ(root, "/");
    EXPECT_STREQ(rest, "a/b");
    EXPECT_DEATH(fileutl_root_split("/a/b", root, 1, rest, sizeof rest), "root_path_size");

    // These are arrays and not pointers to literals because the separators are removed in place. A
    // string made up of separators is left whole, so "///" doesn't become empty.
    char s1[] = "/a/b//", s2[] = "///", s3[] = "a";
    fileutl_strip_pname_sep(s1);
    fileutl_strip_pname_sep(s2);
    fileutl_strip_pname_sep(s3);
    EXPECT_STREQ(s1, "/a/b");
    EXPECT_STREQ(s2, "///");
    EXPECT_STREQ(s3, "a");
    const char* p = "ab/c/";
    // Both finders return a pointer into the string they were given, so the addresses are
    // compared: offset 2 is the first separator of "ab/c/", offset 4 the one at its end.
    EXPECT_EQ(fileutl_find_pname_sep_left(p), p + 2);
    EXPECT_EQ(fileutl_find_pname_sep_left("abc"), nullptr);
    EXPECT_EQ(fileutl_match_trailing_sep(p), p + 4);
    EXPECT_EQ(fileutl_match_trailing_sep("ab"), nullptr);
    // A length of -1 stands for the whole string. With 4, the check sees "/a/." and ignores the
    // "x" behind it. The root form "/." is excluded and gives 0.
    EXPECT_EQ(fileutl_ends_with_slash_dot("/a/.", -1), 1);
    EXPECT_EQ(fileutl_ends_with_slash_dot("/.", -1), 0);
    EXPECT_EQ(fileutl_ends_with_slash_dot("/a/.x", 4), 1);
}

TEST(PnameCompare, EqualParentAndScope) {
    EXPECT_EQ(fileutl_pname_equal("/a", "/a"), 1);
    EXPECT_EQ(fileutl_pname_equal("/a", "/a/"), 0);
    // The parent is the first argument, and it must end at a component boundary: "/a" covers
    // "/a/b" but not "/ab". The root covers "/x" although it already ends in a separator.
    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/a/b"), 1);
    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/ab"), 0);
    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/a"), 1);
    EXPECT_EQ(fileutl_pname_equal_or_parent("/", "/x"), 1);
    const char* list[] = {"/x", "/a/b", "/a"};
    // The result is an index into the list, or -1 when no entry covers the path. "/a/b/c" lies
    // under both "/a/b" and "/a", and the answer is 1, the earlier of the two.
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 3, "/a/b/c"), 1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 3, "/a/c"), 2);
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 3, "/y"), -1);
    // On a match the return value points at what follows the prefix and its separator. Equal paths
    // therefore give an empty string, which callers must tell apart from the null that means no
    // match. Doubled and trailing separators in the prefix don't matter.
    EXPECT_STREQ(is_pn_prefix("/a//b", "/a/b/c"), "c");
    EXPECT_EQ(is_pn_prefix("/a/b", "/a/bc"), nullptr);
    EXPECT_STREQ(is_pn_prefix("/a/b//", "/a/b"), "");
}

TEST(PnameSymlink, TargetAgainstLinkDirectory) {
    scratch_tree t;
    t.file("f");
    t.link("f", "rel");
    t.link("/abs/target", "abs");
    char out[1024];
    // The stored target is just "f"; the result joins it to the directory that holds the link. An
    // absolute target is passed through, whether or not it exists.
    EXPECT_EQ(fileutl_resolve_symlink(t.path("rel").c_str(), sizeof out, out), 0);
    EXPECT_EQ(std::string(out), t.path("f"));
    EXPECT_EQ(fileutl_resolve_symlink(t.path("abs").c_str(), sizeof out, out), 0);
    EXPECT_STREQ(out, "/abs/target");
    // A file that isn't a link is no error: the call returns 0 and leaves an empty string, so a
    // caller must look at the output as well as the result.
    EXPECT_EQ(fileutl_resolve_symlink(t.path("f").c_str(), sizeof out, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(fileutl_resolve_symlink(t.path("none").c_str(), sizeof out, out), 1);
    char small[8];
    // A short buffer and a missing link both return 1; errno is what tells them apart.
    EXPECT_EQ(fileutl_resolve_symlink(t.path("rel").c_str(), sizeof small, small), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(chdir(t.root().c_str()), 0);
    EXPECT_EQ(fileutl_resolve_symlink("rel", sizeof out, out), 0);
    EXPECT_STREQ(out, "f");  // no directory part: the target as it is
    // The working directory belongs to the whole process, so the test moves out of the scratch
    // tree again before it ends.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(PnameSearch, ListsAndExtensions) {
    scratch_tree t;
    t.dir("d1");
    t.dir("d2");
    t.file("d2/tool");
    t.file("d2/tool.sh");
    t.file("d1/cfg.conf");
    // The second entry ends in a separator on purpose, and d3 is never created, so the list also
    // covers a missing directory.
    const std::string list = t.path("d1") + ":" + t.path("d2") + "/:" + t.path("d3");
    char out[1024];
    int idx = -1;
    EXPECT_EQ(fileutl_resolve_pathname(list.c_str(), "tool", F_OK, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), t.path("d2/tool"));  // no "/" added after "d2/"
    // Here 2 means that nothing was found, and a null list gives the same answer.
    EXPECT_EQ(fileutl_resolve_pathname(list.c_str(), "none", F_OK, sizeof out, out), 2);
    EXPECT_EQ(fileutl_resolve_pathname(nullptr, "tool", F_OK, sizeof out, out), 2);
    // The search starts at the given entry and reports the entry that matched. From 1 it finds d2
    // at once; from 2 just the missing d3 is left; 5 lies past the end and is treated as not
    // found.
    EXPECT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 1, F_OK, sizeof out, out, &idx),
              0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 2, F_OK, sizeof out, out, &idx),
              2);
    EXPECT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 5, F_OK, sizeof out, out, &idx),
              2);

    const std::string base = t.path("d1/cfg");
    // Extensions are tried in the order of the colon-separated list: "cfg.x" doesn't exist, so
    // "cfg.conf" is the answer.
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(base.c_str(), F_OK, ".x:.conf", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".conf");
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(base.c_str(), F_OK, ".x", sizeof out, out), 2);
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(base.c_str(), F_OK, nullptr, sizeof out, out), 2);
    EXPECT_EQ(fileutl_resolve_pathname_index_with_ext(list.c_str(), "cfg", 0, F_OK, ".conf",
                                                      sizeof out, out, &idx),
              0);
    EXPECT_EQ(idx, 0);
    // The bare name is tried before extensions, entry by entry.
    EXPECT_EQ(fileutl_resolve_pathname_index_with_ext(list.c_str(), "tool", 0, F_OK, ".sh",
                                                      sizeof out, out, &idx),
              0);
    EXPECT_EQ(std::string(out), t.path("d2/tool"));
    // An empty entry is the current directory.
    ASSERT_EQ(chdir(t.path("d2").c_str()), 0);
    EXPECT_EQ(fileutl_resolve_pathname(":/nonexistent", "tool", F_OK, sizeof out, out), 0);
    EXPECT_STREQ(out, "tool");
    ASSERT_EQ(chdir("/"), 0);
    // A candidate too long for the output is passed over.
    char tiny[8];
    EXPECT_EQ(fileutl_resolve_pathname(list.c_str(), "tool", F_OK, sizeof tiny, tiny), 2);
}

TEST(PnameSearch, PatternIndex) {
    scratch_tree t;
    t.dir("e");
    t.dir("d");
    for (const char* n : {"b.c", "a.c", "C.c", "x.h"}) t.file(std::string("d/") + n);
    t.file("single.c");
    const std::string list = t.path("e") + ":" + t.path("d");
    char** res = nullptr;
    int idx = -1;
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*.c", 0, FILEUTL_ACCESS_NONE,
                                            STG_AREA_HEAP, 1, &res, &idx),
              0);
    // The first directory is empty, so the search moves on and reports index 1.
    EXPECT_EQ(idx, 1);
    std::vector<std::string> got;
    for (char** p = res; *p != nullptr; ++p) got.emplace_back(*p);
    // The result is a null-terminated array from the heap. It is released before res is used
    // again, since the next call overwrites the pointer.
    fileutl_resolve_pattern_free(res);
    std::vector<std::string> want = {t.path("d/C.c"), t.path("d/a.c"), t.path("d/b.c")};
    EXPECT_EQ(got, want);  // strcoll order of the C locale

    // A regular file in the list is its own candidate.
    const std::string l2 = t.path("single.c") + ":" + t.path("d");
    // The search stops at the first entry with a match. The directory d also holds three names
    // ending in ".c", yet the array has one element and then null.
    ASSERT_EQ(
        fileutl_resolve_pattern_index(l2.c_str(), "*.c", 0, R_OK, STG_AREA_HEAP, 0, &res, &idx), 0);
    EXPECT_EQ(idx, 0);
    ASSERT_NE(res[0], nullptr);
    EXPECT_EQ(std::string(res[0]), t.path("single.c"));
    EXPECT_EQ(res[1], nullptr);
    fileutl_resolve_pattern_free(res);

    // No wildcards: plain equality; into an area.
    stg_area a = stg_create_area(512);
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "x.h", 0, F_OK, a, 0, &res, &idx), 0);
    EXPECT_EQ(std::string(res[0]), t.path("d/x.h"));
    // The strings came from the area, so deleting it releases them; fileutl_resolve_pattern_free
    // is for the heap results above. The result must be read before this line.
    stg_delete_area(&a);

    // No match gives 2 and resets res to null, so there is nothing to free. A malformed pattern,
    // here an unclosed bracket, gives 1 with EINVAL instead.
    EXPECT_EQ(
        fileutl_resolve_pattern_index(list.c_str(), "*.z", 0, F_OK, STG_AREA_HEAP, 0, &res, &idx),
        2);
    EXPECT_EQ(res, nullptr);
    errno = 0;
    EXPECT_EQ(
        fileutl_resolve_pattern_index(list.c_str(), "[ab", 0, F_OK, STG_AREA_HEAP, 0, &res, &idx),
        1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PnameSuffixPatterns, Table) {
    list_t* l = list_create(STG_AREA_HEAP, 0);
    const char* pats[] = {"a/b/c", "sub/%.c", "y.c", "%.h"};
    for (const char* p : pats) list_append(l, const_cast<char*>(p));
    struct row {
        const char* name;
        int match;
        int exact;
        const char* pattern;
    };
    // A pattern is compared with the trailing components of the name, and the earliest matching
    // cell wins: "x/sub/y.c" fits both "sub/%.c" and "y.c" and gets the former. The "%" may stand
    // for nothing, as in "sub/.c", and the text after it must reach the end of the name, which
    // rules out "y.cc". The exact flag is set for a pattern without "%".
    const row rows[] = {
        {"x/sub/y.c", 1, 0, "sub/%.c"}, {"x/y.c", 1, 1, "y.c"}, {"b/c", 0, 0, nullptr},
        {"q.h", 1, 0, "%.h"},           {"d/q.h", 1, 0, "%.h"}, {"sub/.c", 1, 0, "sub/%.c"},
        {"x/sub/y.cc", 0, 0, nullptr},
    };
    for (const row& r : rows) {
        // Starting at -1, a value neither 0 nor 1, shows that the call really stored the flag. It
        // is checked for matches alone.
        int exact = -1;
        list_node* cell = nullptr;
        EXPECT_EQ(fileutl_patt_list_matched_cell(l, r.name, &cell, &exact), r.match) << r.name;
        if (r.match) {
            EXPECT_EQ(exact, r.exact) << r.name;
            ASSERT_NE(cell, nullptr);
            EXPECT_STREQ(static_cast<const char*>(cell->data), r.pattern) << r.name;
        } else {
            EXPECT_EQ(cell, nullptr);
        }
        EXPECT_EQ(fileutl_patt_list_match(l, r.name, &exact), r.match) << r.name;
    }
    int exact = 0;
    EXPECT_EQ(fileutl_patt_list_match(nullptr, "x", &exact), 0);
    list_destroy(l);
}

}  // namespace
