// The specification language: what each good line compiles to, each error
// with its line, the walks over rules and load rules, and the selection of
// an element's rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "tbs/status.h"

namespace {

// A rule as one line of text, independent of the compiler's own forms.
std::string show(const cfs_rule_t& r) {
    // Each text field is read only under the kind or selector that uses it, since a null pointer
    // must not reach std::string. A load rule gets no selector part and shows its pathnames alone.
    std::string s;
    switch (r.kind) {
    case CFS_RULE_ELEMENT: s = "element [" + std::string(r.pattern) + "]"; break;
    case CFS_RULE_DEFAULT: s = "default"; break;
    case CFS_RULE_LOAD: s = "load"; break;
    // A kind outside the three is shown by its number, so a failed comparison tells what was
    // found.
    default: s = "kind " + std::to_string(r.kind);
    }
    switch (r.sel_kind) {
    case CFS_SEL_LATEST: s += " latest [" + std::string(r.branch) + "]"; break;
    case CFS_SEL_LABEL: s += " label [" + std::string(r.label) + "]"; break;
    case CFS_SEL_VERSION:
        s += " version [" + std::string(r.branch) + "] " + std::to_string(r.version);
        break;
    default: break;
    }
    // A null node asks list_next for the first entry, and passing the last node gives the one
    // after it. The entry's data comes back through the third argument.
    void* data = nullptr;
    for (list_node* n = list_next(r.pnames, nullptr, &data); n != nullptr;
         n = list_next(r.pnames, n, &data))
        s += " [" + std::string(static_cast<const char*>(data)) + "]";
    return s;
}

// Frees its handle on scope exit, so a test can stop at a failed ASSERT without leaking. After a
// failed parse the handle is still null when it is freed.
struct spec {
    cfs_spec_h h = nullptr;
    ~spec() { cfs_free(&h); }
};

// Every rule, walked, with its position and line.
std::vector<std::string> walk(cfs_spec_h h, bool scopes) {
    // Follows the cursor protocol: start from a null cursor, repeat until status 0 comes with a
    // null rule, then close. The flag picks the walk over load rules in place of the one over all
    // rules. Entries look like "1@3 load [/proj/doc]", with the position counted from 0 and the
    // line from 1.
    std::vector<std::string> out;
    cfs_cursor_h c = nullptr;
    for (;;) {
        const cfs_rule_t* r = nullptr;
        const tbs_status_t st = scopes ? cfs_next_scope_rule(h, &c, &r) : cfs_next_rule(h, &c, &r);
        EXPECT_EQ(st, 0);
        // ASSERT cannot be used in a function that returns a value, so an error is recorded by the
        // EXPECT and the loop is left by hand. Otherwise a failing walk would go on for ever.
        if (st != 0 || r == nullptr) break;
        out.push_back(std::to_string(r->position) + "@" + std::to_string(r->line) + " " + show(*r));
    }
    cfs_cursor_close(&c);
    EXPECT_EQ(c, nullptr);
    return out;
}

// The length is passed along with the data, so a NUL byte inside the text reaches the parser and
// does not end the source. A null err is allowed.
tbs_status_t parse(const std::string& text, spec& s, cfs_error_t* err) {
    return cfs_parse_text(text.data(), text.size(), nullptr, nullptr, &s.h, err);
}

// Parses one line at a time and compares the rule in the form that show gives it, so quotes,
// blanks and comments must be gone from the result.
TEST(CfsParse, GoodLines) {
    struct row {
        const char* text;
        const char* rule;  // the one rule, or "" for none
    };
    // The row with five "..." sits exactly at the wildcard limit: five "...", five "*", five "?"
    // and one bracket class make 16. Quote marks and "#" count as special only at the start of a
    // word, which is why it's and a#b stay whole. One carriage return at the end of the line is
    // dropped.
    const row rows[] = {
        {"element * latest /main", "element [*] latest [/main]"},
        {"element src/... latest /main/dev", "element [src/...] latest [/main/dev]"},
        {"element *.c label REL_1.2", "element [*.c] label [REL_1.2]"},
        {"element /doc/readme version /main/4", "element [/doc/readme] version [/main] 4"},
        {"element x version /main/b-1/0", "element [x] version [/main/b-1] 0"},
        {"element x version /main/2147483647", "element [x] version [/main] 2147483647"},
        {"element .../.../.../.../.../*?*?*?*?*?[a] latest /m",
         "element [.../.../.../.../.../*?*?*?*?*?[a]] latest [/m]"},
        {"element \"with blank/*\" label _L", "element [with blank/*] label [_L]"},
        {"default latest /main", "default latest [/main]"},
        {"default label BASE", "default label [BASE]"},
        {"default version /main/dev/12", "default version [/main/dev] 12"},
        {"load /proj/src", "load [/proj/src]"},
        {"load a b\t'c d' \"e\tf\"", "load [a] [b] [c d] [e\tf]"},
        {"load it's", "load [it's]"},
        {"load a#b", "load [a#b]"},
        {"  \tload x   # the sources", "load [x]"},
        {"load x\r", "load [x]"},
        {"# a comment", ""},
        {"   ", ""},
        {"", ""},
        {"#load x", ""},
    };
    for (const row& r : rows) {
        spec s;
        cfs_error_t err;
        ASSERT_EQ(parse(r.text, s, &err), 0) << r.text << ": " << err.reason;
        const std::vector<std::string> got = walk(s.h, false);
        // An empty expectation means the line must parse well and still give no rule, which
        // differs from being refused.
        if (r.rule[0] == '\0') {
            EXPECT_TRUE(got.empty()) << r.text;
        } else {
            ASSERT_EQ(got.size(), 1u) << r.text;
            EXPECT_EQ(got[0], std::string("0@1 ") + r.rule) << r.text;
        }
    }
}

// Each source has one mistake, and the test checks status, line and a part of the reason. Matching
// only a part leaves the rest of the wording free to change.
TEST(CfsParse, ErrorsGiveTheirLine) {
    struct row {
        std::string text;
        std::int32_t line;
        const char* reason;  // a part of the reason
    };
    const std::string ok = "element * latest /main\n# fine\n\n";
    // Many rows sit one step past a limit: a label of 256, a pathname of 1024, 17 wildcards,
    // version 2147483648. The overlong line has 5 + (CFS_LINE_MAX - 5) + 1 bytes and must be
    // refused for its length, though its pathname is too long as well. "version 5" has no slash
    // and is a bad version id, while "version /5" splits into the number 5 and an empty branch. In
    // the last row the open quote must not run on into the next line.
    const row rows[] = {
        {ok + "elem * latest /main", 4, "unknown rule \"elem\""},
        {ok + "Element * latest /main", 4, "unknown rule"},
        {ok + "element", 4, "without a pattern"},
        {ok + "element *", 4, "missing selector"},
        {ok + "element * latest", 4, "missing selector"},
        {ok + "element * newest /main", 4, "unknown selector \"newest\""},
        {ok + "element * latest /main extra", 4, "unexpected \"extra\""},
        {ok + "element * latest main", 4, "bad branch"},
        {ok + "element * latest /", 4, "bad branch"},
        {ok + "element * latest /main//dev", 4, "bad branch"},
        {ok + "element * latest /main/..", 4, "bad branch"},
        {ok + "element * latest /ma!n", 4, "bad branch"},
        {ok + "element * label 1REL", 4, "bad label"},
        {ok + "element * label RE/L", 4, "bad label"},
        {ok + "element * label " + std::string(256, 'L'), 4, "label longer than 255"},
        {ok + "element * version /main", 4, "bad version id"},
        {ok + "element * version /main/", 4, "bad version id"},
        {ok + "element * version /main/01", 4, "bad version id"},
        {ok + "element * version /main/-1", 4, "bad version id"},
        {ok + "element * version /main/2147483648", 4, "too large"},
        {ok + "element * version 5", 4, "bad version id"},
        {ok + "element * version /5", 4, "bad branch"},
        {ok + "element [ab latest /main", 4, "bad pattern"},
        {ok + "element a/../b latest /main", 4, "\"..\" in the pattern"},
        {ok + "element " + std::string(17, '*') + " latest /main", 4, "more than 16 wildcards"},
        {ok + "element .../.../.../.../.../*?*?*?*?*?[a]* latest /main", 4,
         "more than 16 wildcards"},
        {ok + "element " + std::string(1024, 'p') + " latest /main", 4, "pattern longer than 1023"},
        {ok + "default", 4, "missing selector"},
        {ok + "default latest /main\ndefault label X", 5,
         "second default rule (the first is on line 4)"},
        {ok + "load", 4, "without a pathname"},
        {ok + "load ..", 4, "\"..\" in the pathname"},
        {ok + "load a/../../etc", 4, "\"..\" in the pathname"},
        {ok + "load \"\"", 4, "empty pathname"},
        {ok + "load " + std::string(1024, 'a'), 4, "pathname longer than 1023"},
        {ok + "load \"a b", 4, "no closing double quote"},
        {ok + "load 'a b", 4, "no closing single quote"},
        {ok + "load \"a\"b", 4, "text after a closing quote"},
        {ok + "load a\x01"
              "b",
         4, "control character 1"},
        {ok + "load a\rb", 4, "control character 13"},
        {ok + std::string("load a\0b", 8), 4, "NUL byte"},
        {ok + "load " + std::string(CFS_LINE_MAX - 5, 'a') + "x", 4, "line longer than 4096"},
        {"\n\n\nload \"unclosed\nload x\n", 4, "no closing"},
    };
    for (const row& r : rows) {
        spec s;
        cfs_error_t err;
        // No row expects -1, so a parser that forgot to set the line would be noticed.
        err.line = -1;
        EXPECT_EQ(parse(r.text, s, &err), CFS_ST_SPEC_ERROR) << r.text;
        EXPECT_EQ(s.h, nullptr);
        EXPECT_EQ(err.line, r.line) << r.text;
        EXPECT_NE(std::string(err.reason).find(r.reason), std::string::npos)
            << r.text << " gave: " << err.reason;
    }
    // The longest line is good.
    spec t;
    // Built from many five-letter pathnames because a single one may not exceed 1023 bytes. With a
    // limit of 4096, "load" and 682 times six bytes give 4 + 4092 = 4096.
    std::string longest = "load";
    while (longest.size() + 6 <= CFS_LINE_MAX) longest += " " + std::string(5, 'a');
    // Fills whatever is left up to the limit with blanks, so the length stays exact if the limit
    // is changed.
    longest.resize(CFS_LINE_MAX, ' ');
    EXPECT_EQ(parse(longest, t, nullptr), 0);
}

TEST(CfsParse, RulesAndScopeRulesWalkInOrder) {
    const std::string text = "# a view of the release\n"
                             "element doc/... label REL_2\r\n"
                             "load /proj/doc\n"
                             "\n"
                             "element *.c version /main/dev/7\n"
                             "load /proj/src \"/proj/my tools\"\n"
                             "default latest /main\n"
                             "load /proj/lib";  // no final newline
    spec s;
    ASSERT_EQ(parse(text, s, nullptr), 0);
    EXPECT_EQ(cfs_rule_count(s.h), 6);
    const std::vector<std::string> all = {
        "0@2 element [doc/...] label [REL_2]",
        "1@3 load [/proj/doc]",
        "2@5 element [*.c] version [/main/dev] 7",
        "3@6 load [/proj/src] [/proj/my tools]",
        "4@7 default latest [/main]",
        "5@8 load [/proj/lib]",
    };
    EXPECT_EQ(walk(s.h, false), all);
    // Load rules keep their position among all rules and are not counted anew: 1, 3 and 5.
    EXPECT_EQ(walk(s.h, true), (std::vector<std::string>{all[1], all[3], all[5]}));

    // The end stays the end; a cursor of one walk is refused by the other
    // and by another specification.
    cfs_cursor_h c = nullptr;
    const cfs_rule_t* r = nullptr;
    // Takes the cursor to the third and last load rule. The two calls after it must both succeed
    // with a null rule, so asking again at the end neither fails nor starts over.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cfs_next_scope_rule(s.h, &c, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cfs_next_scope_rule(s.h, &c, &r), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(cfs_next_scope_rule(s.h, &c, &r), 0);
    EXPECT_EQ(r, nullptr);
    // The cursor is bound to the kind of walk and to the specification it was started with. Using
    // it elsewhere is an error even when it has already reached its end.
    EXPECT_EQ(cfs_next_rule(s.h, &c, &r), TBS_ST_EINVAL);
    spec other;
    ASSERT_EQ(parse("load /x", other, nullptr), 0);
    EXPECT_EQ(cfs_next_scope_rule(other.h, &c, &r), TBS_ST_EINVAL);
    cfs_cursor_close(&c);
    EXPECT_EQ(c, nullptr);
    cfs_cursor_close(&c);  // a closed cursor is ignored
    // A null specification is refused before a cursor is made, so there is nothing to close
    // afterwards.
    EXPECT_EQ(cfs_next_rule(nullptr, &c, &r), TBS_ST_EINVAL);
    EXPECT_EQ(c, nullptr);
}

// The specification is freed in the middle of a walk, and the rule from the first step is read
// after that. Its pathnames must stay valid while the cursor is open, so the read comes before the
// close.
TEST(CfsParse, ACursorOutlivesItsSpecification) {
    spec s;
    ASSERT_EQ(parse("load a\nload b\n", s, nullptr), 0);
    cfs_cursor_h c = nullptr;
    const cfs_rule_t* r = nullptr;
    ASSERT_EQ(cfs_next_scope_rule(s.h, &c, &r), 0);
    cfs_free(&s.h);
    EXPECT_EQ(s.h, nullptr);
    cfs_free(&s.h);  // a freed specification is ignored
    // The rule read before the free is still whole (the sanitizers tell).
    void* data = nullptr;
    list_next(r->pnames, nullptr, &data);
    EXPECT_STREQ(static_cast<const char*>(data), "a");
    cfs_cursor_close(&c);
}

// Goes to each limit and then one past it, to show that the limit itself is still allowed.
TEST(CfsParse, RuleAndSourceLimits) {
    std::string text;
    // A repeated load rule is no error, so the same short line can fill the specification.
    for (std::int32_t i = 0; i < CFS_RULES_MAX; ++i) text += "load a\n";
    spec most;
    ASSERT_EQ(parse(text, most, nullptr), 0);
    EXPECT_EQ(cfs_rule_count(most.h), CFS_RULES_MAX);
    text += "# a comment is no rule\nload b\n";
    spec over;
    cfs_error_t err;
    EXPECT_EQ(parse(text, over, &err), CFS_ST_SPEC_ERROR);
    EXPECT_EQ(err.line, CFS_RULES_MAX + 2);
    EXPECT_STREQ(err.reason, "more than 65536 rules");

    // Newlines alone make no rules and no long lines, so the size of the source is the one limit
    // in play.
    std::string big(CFS_SOURCE_MAX, '\n');
    spec full;
    EXPECT_EQ(parse(big, full, nullptr), 0);
    big += "\n";
    spec past;
    EXPECT_EQ(parse(big, past, &err), CFS_ST_SPEC_ERROR);
    EXPECT_EQ(err.line, 0);
    EXPECT_EQ(past.h, nullptr);
}

// No rules is a valid specification: the parse succeeds with a handle, and both walks end at their
// first step.
TEST(CfsParse, EmptySourceHasNoRules) {
    spec s;
    ASSERT_EQ(parse("", s, nullptr), 0);
    EXPECT_EQ(cfs_rule_count(s.h), 0);
    EXPECT_TRUE(walk(s.h, false).empty());
    EXPECT_TRUE(walk(s.h, true).empty());
}

// Covers what parse above does not: reading from a path, handing a view uuid through, and refusing
// things that are not a readable regular file of allowed size.
TEST(CfsParse, SourceFileAndViewUuid) {
    char dir[] = "/tmp/cfs_parse_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/config_spec";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is parsed.
    std::ofstream(path) << "element * latest /main\nload /a\n";
    tbs_uuid_t u{};
    for (int i = 0; i < 16; ++i)
        reinterpret_cast<unsigned char*>(&u)[i] = static_cast<unsigned char>(i + 1);
    spec s;
    ASSERT_EQ(cfs_parse(path.c_str(), &u, &s.h, nullptr), 0);
    EXPECT_EQ(std::memcmp(cfs_view_uuid(s.h), &u, sizeof u), 0);
    EXPECT_EQ(walk(s.h, true), std::vector<std::string>{"1@2 load [/a]"});

    // Missing, a folder, too large: refused with the file as a whole (line 0).
    cfs_error_t err;
    // One handle serves all the failing calls. It is checked for null after several of them, and a
    // call that stored something would be caught there.
    spec m;
    EXPECT_EQ(cfs_parse((path + ".none").c_str(), &u, &m.h, &err), TBS_ST_ENOENT);
    EXPECT_EQ(err.line, 0);
    EXPECT_EQ(cfs_parse(dir, &u, &m.h, &err), TBS_ST_EISDIR);
    // A pipe is no source: refused at once, not waited on.
    const std::string fifo = std::string(dir) + "/fifo";
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. A parser
    // that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(cfs_parse(fifo.c_str(), &u, &m.h, &err), TBS_ST_EINVAL);
    {
        std::ofstream big(path, std::ios::trunc);
        const std::string comment = "# " + std::string(1000, 'c') + "\n";
        // Writes lines of 1003 bytes as long as the count is not past the limit, so the final size
        // is above it by less than one line. They are all short comments, leaving the size as the
        // one reason to refuse. The stream closes with the block, before the parse.
        for (std::size_t n = 0; n <= CFS_SOURCE_MAX; n += comment.size()) big << comment;
    }
    EXPECT_EQ(cfs_parse(path.c_str(), &u, &m.h, &err), CFS_ST_SPEC_ERROR);
    EXPECT_EQ(err.line, 0);
    EXPECT_NE(std::string(err.reason).find("larger than"), std::string::npos);
    EXPECT_EQ(m.h, nullptr);
    // Printed when the caller takes no error record: the file and its line.
    std::ofstream(path, std::ios::trunc) << "\nbogus\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfs_parse(path.c_str(), &u, &m.h, nullptr), CFS_ST_SPEC_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path + ":2: unknown rule \"bogus\" (element, default or load)\n");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// Element rules are tried in source order and the first match wins. The default is used only when
// none matches, wherever it stands: here it is at position 1, yet the element rules at 2 and 3 are
// still found.
TEST(CfsSelect, FirstMatchingElementRuleElseTheDefault) {
    spec s;
    ASSERT_EQ(parse("element doc/... label DOCS\n"
                    "default latest /main\n"
                    "element *.c version /main/3\n"
                    "element /src/*/Makefile label MK\n",
                    s, nullptr),
              0);
    struct row {
        const char* pname;
        std::int32_t position;  // -1: no rule
    };
    const row rows[] = {
        {"doc", 0},    {"doc/a/b.c", 0},   {"/doc/x", 0},           {"src/a.c", 2},
        {"a.c", 2},    {"deep/er/x.c", 2}, {"src/lib/Makefile", 3}, {"src/Makefile", 1},
        {"docs/x", 1}, {"x.cc", 1},
    };
    for (const row& r : rows) {
        const cfs_rule_t* got = cfs_select_rule(s.h, r.pname);
        // Checked before the rule is used, so a missing match is reported with its name and does
        // not crash the test.
        ASSERT_NE(got, nullptr) << r.pname;
        EXPECT_EQ(got->position, r.position) << r.pname;
    }
    spec nodefault;
    // The load rule names "a" but plays no part in the selection. Without a default, a name that
    // no element rule matches gives null.
    ASSERT_EQ(parse("element a latest /main\nload a", nodefault, nullptr), 0);
    EXPECT_EQ(cfs_select_rule(nodefault.h, "b"), nullptr);
    EXPECT_EQ(cfs_select_rule(nodefault.h, "x/a")->position, 0);

    EXPECT_EQ(cfs_pattern_match("*", "any/thing"), 1);
    EXPECT_EQ(cfs_pattern_match("a/*", "a/b/c"), 0);
    EXPECT_EQ(cfs_pattern_match("/.../c", "a/b/c"), 1);
    // A malformed pattern matches nothing, not even a name spelled the same.
    EXPECT_EQ(cfs_pattern_match("[bad", "[bad"), 0);
    EXPECT_EQ(cfs_pattern_match("a\\*", "a*"), 1);  // a backslash takes the next as itself
    EXPECT_EQ(cfs_pattern_match("a\\*", "ab"), 0);
    EXPECT_EQ(cfs_pattern_match("\\[x\\]", "[x]"), 1);
    EXPECT_EQ(cfs_pattern_match("\\[x]", "[x]"), 0);  // a bare "]" is no pattern
    EXPECT_EQ(cfs_pattern_match(nullptr, "x"), 0);
    // Names up to 1023 bytes can match. At 1024 even "*" fails, and the selection below gives null
    // although the specification has a default.
    EXPECT_EQ(cfs_pattern_match("*", std::string(1023, 'a').c_str()), 1);
    EXPECT_EQ(cfs_pattern_match("*", std::string(1024, 'a').c_str()), 0);
    EXPECT_EQ(cfs_select_rule(s.h, std::string(1024, 'a').c_str()), nullptr);
}

// Pins down the final "/...": it takes the directory itself, with or without a closing slash, and
// what lies below it at any depth.
TEST(CfsSelect, AFinalDotsTakesTheDirectoryAndEverythingBelow) {
    struct row {
        const char* pattern;
        const char* pname;
        int match;
    };
    // Parts are compared whole, so "docs/a" is not below "doc" and "a/bb/c" holds no part "b". The
    // match starts at the front of the name, which is why "x/doc/a" fails for "doc/...". A "..."
    // may also stand for no part at all: "a/.../z/..." takes "a/z", and ".../b/..." takes "b".
    const row rows[] = {
        {"doc/...", "doc", 1},           {"doc/...", "doc/", 1},
        {"doc/...", "doc/a", 1},         {"doc/...", "doc/a/b/c", 1},
        {"doc/...", "docs/a", 0},        {"doc/...", "x/doc/a", 0},
        {"doc/...", "do", 0},            {"d*/...", "doc/a/b", 1},
        {"d*/...", "x/doc", 0},          {"*/b/...", "a/b/c/d", 1},
        {"*/b/...", "a/x/b/c", 0},       {".../b/...", "a/x/b/c", 1},
        {".../b/...", "b", 1},           {".../b/...", "a/bb/c", 0},
        {"a/.../z/...", "a/z", 1},       {"a/.../z/...", "a/q/r/z/s/t", 1},
        {"a/.../z/...", "a/q/r/zz/s", 0}, {"/...", "any/thing", 1},
        {"src/?/...", "src/a/b", 1},     {"src/?/...", "src/ab/c", 0},
        {"src/[ab]/...", "src/b", 1},    {"src/[ab]/...", "src/c/x", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(cfs_pattern_match(r.pattern, r.pname), r.match) << r.pattern << " " << r.pname;
}

}  // namespace
