// Command-line parser: descriptor matching, walking the arguments, the
// tokenizer, joining, the command stack and the history log.
#include "ks/clp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "scratch_files.h"
#include "stdio_capture.h"

namespace {

// Drives the command-line parser through its public calls and checks return codes, delivered
// values and the text on standard error. The matching and walking tests mostly share one flag
// table, with args supplying a writable argument vector and walk() running a handle until it
// stops. The tokenizer and joining tests also check who owns the returned memory. The command
// stack and the history log keep state for the whole process, so the stack test has to start on an
// empty stack and the history fixture resets its state before and after each test.
enum { F_SCHEMA = 1, F_SCH = 2, F_VERBOSE = 3, F_ALL = 4, F_NONE = 5, F_OLD = 6, F_OUT = 7 };

// Order decides between overlapping entries. Brackets mark the optional tail, so "-sch" fits both
// "-sch[ema]" and "-s[chool]", and the first entry wins. An alias has the value of a flag above
// it, and inside an exclusion group that flag must be in the same group.
const clp_flag_desc flags[] = {
    {"-sch[ema]", F_SCHEMA, 0},
    {"-s[chool]", F_SCH, 0},
    {"-v[erbose]", F_VERBOSE, CLP_REPEAT_FLAG},
    {"-nobody", F_OUT, 0},
    {"-verb", F_VERBOSE, CLP_ALIAS_FLAG},
    CLP_START_MUTUAL_EXCLUSION,
    {"-a[ll]", F_ALL, 0},
    {"-everything", F_ALL, CLP_ALIAS_FLAG},
    {"-n[one]", F_NONE, CLP_REPEAT_FLAG},
    CLP_END_MUTUAL_EXCLUSION,
    {"-old", F_OLD, CLP_OBSOLETE_FLAG},
    {nullptr, 0, 0},
};

// Mutable argument vector for a handle.
struct args {
    // The pointers are taken in a second loop, after the store has stopped growing, because a
    // reallocation would move the strings and leave earlier pointers dangling. For the same reason
    // a copy of this struct would still point into the original's strings. The closing null is not
    // counted by argc().
    explicit args(std::initializer_list<const char*> list) {
        for (const char* s : list) store.emplace_back(s);
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

// Takes flags until the parser stops; records values and the stop code.
struct walk_result {
    std::vector<int> values;
    // 1 after an error, 2 when no further flag is there to take.
    int stop;
    std::string err;
};

// Runs the shared table over the list with CORVANDEL_OBSO_SYN set to mode. A null mode removes the
// variable, so a value inherited from the caller's environment cannot change the outcome.
walk_result walk(std::initializer_list<const char*> list, const char* mode = nullptr) {
    if (mode != nullptr)
        setenv("CORVANDEL_OBSO_SYN", mode, 1);
    else
        unsetenv("CORVANDEL_OBSO_SYN");
    args a(list);
    walk_result r{};
    stdio_capture cap(2);
    clp_handle* h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, nullptr);
    EXPECT_NE(nullptr, h);
    // Return code 0 means one flag value was delivered; the first other code ends the loop and is
    // kept as the stop code.
    int v;
    while ((r.stop = clp_get_next_flag_value(h, 0, &v)) == 0) r.values.push_back(v);
    clp_destroy_hdl(&h);
    EXPECT_EQ(nullptr, h);
    // The capture ends after the handle is destroyed, so text printed during destruction would be
    // seen too.
    r.err = cap.finish();
    unsetenv("CORVANDEL_OBSO_SYN");
    return r;
}

// Each row walks a single argument. A recognized flag gives its value and then stop code 2 at the
// end of the arguments, an unrecognized one gives 1 at once, and a plain word such as "file" gives
// 2 with no value.
TEST(ClpMatch, TypedFlagsAgainstTheTable) {
    struct row {
        const char* typed;
        int value;  // -1: no flag (stop code in stop)
        int stop;
    };
    // A typed flag needs at least the part before the bracket and may not run past the full name:
    // "-sc" is too short for "-sch[ema]" and falls through to "-s[chool]", while "-schemas" fits
    // nothing. "-nobody" has no brackets, so "-nobod" fails. Case matters.
    const row rows[] = {
        {"-sch", F_SCHEMA, 2},     {"-sche", F_SCHEMA, 2},  {"-schem", F_SCHEMA, 2},
        {"-schema", F_SCHEMA, 2},  {"-sc", F_SCH, 2},  // -s[chool] takes -sc
        {"-s", F_SCH, 2},          {"-schemas", -1, 1},     {"-SCH", -1, 1},
        {"-Schema", -1, 1},        {"-nobody", F_OUT, 2},   {"-nobod", -1, 1},
        {"-nobodyx", -1, 1},       {"-verb", F_VERBOSE, 2},  // -v[erbose] comes first
        {"-everything", F_ALL, 2}, {"file", -1, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        walk_result w = walk({r.typed});
        EXPECT_EQ(r.stop, w.stop);
        if (r.value < 0) {
            EXPECT_TRUE(w.values.empty());
        } else {
            ASSERT_EQ(1u, w.values.size());
            EXPECT_EQ(r.value, w.values[0]);
        }
        if (r.stop == 1) {
            // The message quotes the argument as typed, not a table entry.
            EXPECT_NE(std::string::npos,
                      w.err.find(std::string("Unrecognized option \"") + r.typed + "\""));
        }
    }
}

TEST(ClpMatch, UnrecognizedLeavesTheCursorAndQuietSuppressesTheMessage) {
    args a({"-zz", "x"});
    clp_handle* h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, nullptr);
    // Starts at 7 so that the -1 expected below proves the call wrote to it.
    int v = 7;
    stdio_capture cap(2);
    // The second argument, 1, asks for quiet: the code is still 1 but standard error stays empty.
    EXPECT_EQ(1, clp_get_next_flag_value(h, 1, &v));
    EXPECT_EQ(-1, v);
    EXPECT_EQ("", cap.finish());
    const char* arg = nullptr;
    // The refused flag was not consumed, so it can still be fetched as an ordinary argument.
    EXPECT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("-zz", arg);
    EXPECT_EQ(0, clp_unget_arg(h));
    // The first unget went back to the start, so a second one has nothing to give back and must
    // return 2.
    EXPECT_EQ(0, clp_unget_arg(h) == 2 ? 0 : 1);
    clp_destroy_hdl(&h);
}

TEST(ClpWalk, DoubleDashEndsTheFlags) {
    args a({"-v", "--", "-sch", "x"});
    clp_handle* h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, nullptr);
    int v;
    EXPECT_EQ(0, clp_get_next_flag_value(h, 0, &v));
    EXPECT_EQ(F_VERBOSE, v);
    // The "--" is swallowed here. Asking again must still give 2 and not take "-sch" as a flag,
    // although the table knows it.
    EXPECT_EQ(2, clp_get_next_flag_value(h, 0, &v));
    EXPECT_EQ(2, clp_get_next_flag_value(h, 0, &v));
    const char* arg;
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("-sch", arg);
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("x", arg);
    // Past the last argument the call returns 2 and sets the pointer to null.
    EXPECT_EQ(2, clp_get_next_arg(h, &arg));
    EXPECT_EQ(nullptr, arg);
    clp_destroy_hdl(&h);
}

TEST(ClpWalk, DuplicatesAliasesAndExclusionGroups) {
    // Repeatable flag twice: fine.
    walk_result w = walk({"-v", "-verbose"});
    EXPECT_EQ(2, w.stop);
    EXPECT_EQ((std::vector<int>{F_VERBOSE, F_VERBOSE}), w.values);
    // Non-repeatable twice, the second through a prefix: named as written.
    w = walk({"-sch", "-schema"});
    EXPECT_EQ(1, w.stop);
    // The message shows the table's spelling, "-sch[ema]", although "-schema" was typed.
    EXPECT_NE(std::string::npos, w.err.find("Illegal duplicate use of flag \"-sch[ema]\""));
    // Alias after its target counts as the same flag.
    w = walk({"-a", "-everything"});
    EXPECT_EQ(1, w.stop);
    EXPECT_NE(std::string::npos, w.err.find("Illegal duplicate use of flag \"-everything\""));
    // Two members of one group.
    w = walk({"-n", "-a"});
    EXPECT_EQ(1, w.stop);
    EXPECT_NE(std::string::npos,
              w.err.find("Illegal use of mutually exclusive flags \"-a[ll]\" and \"-n[one]\""));
    // The same repeatable member twice.
    w = walk({"-n", "-none"});
    // "-n[one]" carries the repeat mark, and a group member does not exclude itself, so both uses
    // are delivered.
    EXPECT_EQ(2, w.stop);
    EXPECT_EQ(2u, w.values.size());
}

TEST(ClpWalk, ObsoleteModesFromTheEnvironment) {
    struct row {
        const char* mode;
        int stop;
        const char* text;  // expected in standard error, "" for nothing
    };
    // An unset variable behaves like "warn": the flag is accepted with a warning and the walk ends
    // with 2. "fail" turns the same flag into an error with stop code 1, and "off" accepts it
    // silently. The value is compared without regard to case.
    const row rows[] = {
        {nullptr, 2, "Warning: Obsolete command or flag: \"-old\""},
        {"warn", 2, "Warning: Obsolete command or flag: \"-old\""},
        {"WaRn", 2, "Warning: Obsolete command or flag: \"-old\""},
        {"FAIL", 1, "Error: Obsolete command or flag: \"-old\""},
        {"fail", 1, "Error: Obsolete command or flag: \"-old\""},
        {"off", 2, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode != nullptr ? r.mode : "(unset)");
        walk_result w = walk({"-old"}, r.mode);
        EXPECT_EQ(r.stop, w.stop);
        if (r.text[0] == '\0') {
            EXPECT_EQ("", w.err);
        } else {
            EXPECT_NE(std::string::npos, w.err.find(r.text)) << w.err;
        }
    }
    setenv("CORVANDEL_OBSO_SYN", "fail", 1);
    {
        stdio_capture cap(2);
        // In "fail" mode the separate check for obsolete syntax reports 1 and prints its own
        // message; with the unknown value "other" below it returns 0.
        EXPECT_EQ(1, clp_check_obsolete());
        EXPECT_NE(std::string::npos, cap.finish().find("Obsolete syntax was used."));
    }
    setenv("CORVANDEL_OBSO_SYN", "other", 1);
    EXPECT_EQ(0, clp_check_obsolete());
    unsetenv("CORVANDEL_OBSO_SYN");
}

TEST(ClpWalk, SubargumentsLastFlagNameSaveAndRestore) {
    args a({"-sche", "a,b,c", "rest"});
    clp_handle* h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, nullptr);
    char name[32];
    // No flag has been taken yet, so there is no last name and the result is 2.
    EXPECT_EQ(2, clp_get_last_flag_name(h, 1, sizeof name, name));
    int v;
    ASSERT_EQ(0, clp_get_next_flag_value(h, 0, &v));
    // Saved while the cursor stands on "a,b,c", so the restore below comes back to that operand
    // after it has been split and passed.
    clp_handle* saved = clp_save_hdl(h);
    ASSERT_NE(nullptr, saved);
    const char* piece;
    std::vector<std::string> pieces;
    while (clp_get_next_subarg(h, &piece) == 0) pieces.emplace_back(piece);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), pieces);
    const char* arg;
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("rest", arg);
    // With 1 the name comes out in full without brackets, "-schema", even though "-sche" was
    // typed; with 0 it is the table's own spelling.
    ASSERT_EQ(0, clp_get_last_flag_name(h, 1, sizeof name, name));
    EXPECT_STREQ("-schema", name);
    ASSERT_EQ(0, clp_get_last_flag_name(h, 0, sizeof name, name));
    EXPECT_STREQ("-sch[ema]", name);
    // A size of 5 leaves room for four characters and the terminator, so the name is cut to
    // "-sch".
    ASSERT_EQ(0, clp_get_last_flag_name(h, 1, 5, name));
    EXPECT_STREQ("-sch", name);
    clp_restore_hdl(h, saved);
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("a", arg);  // the operand was cut at its commas in place
    clp_destroy_hdl(&h);
}

// The arguments hold "-sch" twice, which one table would refuse as a duplicate. Switching to the
// other table and back lets the second one through, while the cursor keeps its place between
// switches.
TEST(ClpWalk, SwitchFlagsTakesANewTableAndClearsSeenMarks) {
    static const clp_flag_desc other[] = {{"-x", 1, 0}, {nullptr, 0, 0}};
    args a({"-sch", "-x", "-sch"});
    clp_handle* h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, nullptr);
    int v;
    ASSERT_EQ(0, clp_get_next_flag_value(h, 0, &v));
    ASSERT_EQ(0, clp_switch_flags(h, other, nullptr));
    char name[8];
    // The switch also forgets the last flag, so no name is available until another flag is taken.
    EXPECT_EQ(2, clp_get_last_flag_name(h, 0, sizeof name, name));
    ASSERT_EQ(0, clp_get_next_flag_value(h, 0, &v));
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, clp_switch_flags(h, flags, nullptr));
    EXPECT_EQ(0, clp_get_next_flag_value(h, 0, &v));  // seen marks were cleared
    clp_destroy_hdl(&h);

    // A handle in a caller's area has no area of its own to switch in.
    stg_area area = stg_create_area(1000);
    h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, area);
    stdio_capture cap(2);
    EXPECT_EQ(1, clp_switch_flags(h, other, nullptr));
    EXPECT_NE(std::string::npos, cap.finish().find("NULL STORAGE AREA"));
    // The handle was created in the caller's area, so it is destroyed before that area is deleted.
    clp_destroy_hdl(&h);
    stg_delete_area(&area);
}

TEST(ClpTable, SameValueIsRefusedAndBadGroupsAbort) {
    // Two entries may share a value only when the later one is marked as an alias; here neither
    // is, so creation returns null rather than aborting.
    static const clp_flag_desc same[] = {{"-a", 1, 0}, {"-b", 1, 0}, {nullptr, 0, 0}};
    args a({"-a"});
    stdio_capture cap(2);
    EXPECT_EQ(nullptr, clp_create_hdl_using_argv(a.argc(), a.argv(), same, nullptr));
    EXPECT_NE(std::string::npos,
              cap.finish().find("Bad flag descriptors: \"-a\" and \"-b\" have the same value."));

    // In this style each death test runs the test program again in a child, so the statements
    // above it are executed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const clp_flag_desc nested[] = {
        CLP_START_MUTUAL_EXCLUSION, CLP_START_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    static const clp_flag_desc stray_end[] = {
        {"-a", 1, 0}, CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    // The alias has value 2, but the one entry before it has value 1, so it has no target.
    static const clp_flag_desc orphan[] = {
        {"-a", 1, 0}, {"-b", 2, CLP_ALIAS_FLAG}, {nullptr, 0, 0}};
    static const clp_flag_desc fenced[] = {{"-a", 1, 0},
                                           CLP_START_MUTUAL_EXCLUSION,
                                           {"-b", 1, CLP_ALIAS_FLAG},
                                           CLP_END_MUTUAL_EXCLUSION,
                                           {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), nested, nullptr), "nested");
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), stray_end, nullptr),
                 "without matching");
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), orphan, nullptr),
                 "alias flag \"-b\" defined without");
    // The backward search for an alias's target stops at its group's start.
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), fenced, nullptr),
                 "alias flag \"-b\" defined without");
    EXPECT_DEATH(
        {
            clp_handle bad{};
            int v;
            clp_get_next_flag_value(&bad, 0, &v);
        },
        "BAD MAGIC");
}

// Splits text in a temporary area and returns copies, because the tokens go away with the area. On
// failure the result is empty, so a caller that must tell failure from an empty split passes rc.
std::vector<std::string> tokens_of(const char* text, int* rc = nullptr) {
    stg_area area = stg_create_area(1000);
    int count = -1;
    char** toks = nullptr;
    int r = clp_parse_string(text, area, &count, &toks);
    if (rc != nullptr) *rc = r;
    std::vector<std::string> out;
    for (int i = 0; r == 0 && i < count; ++i) out.emplace_back(toks[i]);
    // A successful split into nothing must hand out a null array, not an empty one.
    if (r == 0 && count == 0) {
        EXPECT_EQ(nullptr, toks);
    }
    stg_delete_area(&area);
    return out;
}

TEST(ClpTokens, SplittingTable) {
    using v = std::vector<std::string>;
    struct row {
        const char* text;
        v tokens;
    };
    // Outside quotes a backslash is dropped before a quote or another backslash but kept before
    // other characters, so x\ny stays as it is. Inside double quotes the backslash before a quote
    // stays in the token. An empty pair of quotes gives an empty token, while a lone quote at the
    // end gives none and is no error.
    const row rows[] = {
        {"a \"b c\" d", v{"a", "b c", "d"}},
        {"x\\\"y", v{"x\"y"}},
        {"x\\\\y x\\ny", v{"x\\y", "x\\ny"}},
        {"\"a\\\"b\"", v{"a\\\"b"}},
        {"'it's'", v{"it"}},
        {"   \t ", v{}},
        {"\"\" z", v{"", "z"}},
        {"\"", v{}},
        {"  lead  trail  ", v{"lead", "trail"}},
        {"'one two' three", v{"one two", "three"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        int rc = -1;
        EXPECT_EQ(r.tokens, tokens_of(r.text, &rc));
        EXPECT_EQ(0, rc);
    }
}

TEST(ClpTokens, UnterminatedQuoteAndOverflowFail) {
    int rc = 0;
    stdio_capture cap(2);
    tokens_of("\"abc", &rc);
    EXPECT_EQ(1, rc);
    // The limit of 8192 includes the terminator: 8191 characters still fit in one token, and one
    // more makes the split fail.
    std::string big(8191, 'x');
    EXPECT_EQ(1u, tokens_of(big.c_str(), &rc).size());
    EXPECT_EQ(0, rc);
    big += 'x';
    tokens_of(big.c_str(), &rc);
    EXPECT_EQ(1, rc);
    std::string err = cap.finish();
    EXPECT_NE(std::string::npos, err.find("Bad command line: unterminated quoted string"));
    EXPECT_NE(std::string::npos, err.find("Token buffer overflow, max size is 8192."));
}

// On the heap the caller frees only what is handed out; whatever a failed or
// empty split took must go back (the leak checker of the sanitizer build
// catches what does not).
TEST(ClpTokens, HeapSplitThatHandsOutNothingKeepsNothing) {
    stdio_capture cap(2);
    // In the second case "a" is already split off when the open quote is found, so a finished
    // token has to be released as well.
    const struct {
        const char* text;
        int rc;
    } cases[] = {{"\"abc", 1}, {"a \"b", 1}, {"\"", 0}, {"'", 0}};
    for (const auto& c : cases) {
        int count = -1;
        // A non-null start value, never dereferenced, so the null check below proves that the call
        // itself cleared the pointer.
        char** toks = reinterpret_cast<char**>(&count);
        EXPECT_EQ(c.rc, clp_parse_string(c.text, STG_AREA_NULL, &count, &toks)) << c.text;
        EXPECT_EQ(nullptr, toks) << c.text;
        EXPECT_EQ(0, count) << c.text;
    }
    cap.finish();
    int count = 0;
    char** toks = nullptr;
    ASSERT_EQ(0, clp_parse_string("a 'b c'", STG_AREA_NULL, &count, &toks));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("b c", toks[1]);
    // On the heap each token is a separate block, freed before the array that holds the pointers.
    for (int i = 0; i < count; ++i) stg_free(toks[i]);
    stg_free(toks);
}

TEST(ClpTokens, HandleOverAString) {
    clp_handle* h = clp_create_hdl_using_string("-sch 'my file' -- -v", flags, nullptr);
    ASSERT_NE(nullptr, h);
    // The four are "-sch", "my file", "--" and "-v"; the quoted blank does not split, and "--"
    // counts as an argument.
    EXPECT_EQ(4, clp_get_argc(h));
    int v;
    ASSERT_EQ(0, clp_get_next_flag_value(h, 0, &v));
    const char* arg;
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("my file", arg);
    EXPECT_EQ(2, clp_get_next_flag_value(h, 0, &v));
    ASSERT_EQ(0, clp_get_next_arg(h, &arg));
    EXPECT_STREQ("-v", arg);
    clp_destroy_hdl(&h);
    stdio_capture cap(2);
    EXPECT_EQ(nullptr, clp_create_hdl_using_string("'open", flags, nullptr));
}

TEST(ClpJoin, ArgumentsToAString) {
    args a({"plain", "two words", "'a b'", "g*b", "~x"});
    char* s = nullptr;
    // Arguments with a blank, "*" or "~" are put in double quotes. One that already brings its own
    // quotes gets no second pair; its quotes are prefixed with the given escape character, or left
    // bare when that is 0.
    ASSERT_EQ(0, clp_argv_to_string(a.argc(), a.argv(), STG_AREA_HEAP, '\\', &s));
    EXPECT_STREQ("plain \"two words\" \\'a b\\' \"g*b\" \"~x\"", s);
    stg_free(s);
    ASSERT_EQ(0, clp_argv_to_string(a.argc(), a.argv(), STG_AREA_HEAP, 0, &s));
    EXPECT_STREQ("plain \"two words\" 'a b' \"g*b\" \"~x\"", s);
    stg_free(s);
    // No arguments still give an allocated empty string, which the caller frees.
    ASSERT_EQ(0, clp_argv_to_string(0, a.argv(), STG_AREA_HEAP, 0, &s));
    EXPECT_STREQ("", s);
    stg_free(s);
    args bad({"ok", "\"open"});
    stdio_capture cap(2);
    // An argument with an unclosed quote makes the join fail and sets the result to null, so there
    // is nothing to free.
    EXPECT_EQ(1, clp_argv_to_string(bad.argc(), bad.argv(), STG_AREA_HEAP, '\\', &s));
    EXPECT_EQ(nullptr, s);
}

// The getter returns text when the stack has changed since the generation in gen and updates gen;
// otherwise it returns null. Starting at -1 makes the first call return the still empty stack.
TEST(ClpStack, GenerationsAndTheTenEntryLimit) {
    int gen = -1;
    const char* text = clp_get_cmd_stack(&gen);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    EXPECT_EQ(nullptr, clp_get_cmd_stack(&gen));
    EXPECT_STREQ("a", clp_push_cmd("a"));
    clp_push_cmd("b");
    text = clp_get_cmd_stack(&gen);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("a:b:", text);
    EXPECT_EQ(nullptr, clp_get_cmd_stack(&gen));
    for (int i = 0; i < 9; ++i) clp_push_cmd("c");  // 11 pushes in all
    // Two earlier pushes and nine here make 11, but the text holds ten entries: a, b and eight
    // times c.
    text = clp_get_cmd_stack(&gen);
    EXPECT_STREQ("a:b:c:c:c:c:c:c:c:c:", text);
    // The extra push was still counted, so this pop just undoes it. The stored text stays the
    // same, and so does the generation.
    clp_pop_cmd();  // the eleventh, never stored
    EXPECT_EQ(nullptr, clp_get_cmd_stack(&gen));
    clp_pop_cmd();
    EXPECT_STREQ("a:b:c:c:c:c:c:c:c:", clp_get_cmd_stack(&gen));
    // Nine entries remain after the previous pop, so nine more pops empty the stack.
    for (int i = 0; i < 9; ++i) clp_pop_cmd();
    EXPECT_STREQ("", clp_get_cmd_stack(&gen));
}

// Gives each test a product directory of its own with config and log folders. The product lookup
// and the collectors' remembered switch state are reset on both sides, so neither a path nor an
// answer carries over to another test.
class ClpHistory : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch::make_dir("clp_hist");
        mkdir((dir + "/config").c_str(), 0755);
        mkdir((dir + "/log").c_str(), 0755);
        // Points into dir's buffer, so dir must not be changed after this.
        cand = dir.c_str();
        ks_product_reset_for_test(&cand, 1);
        clp_collectdata_reset_for_test();
    }
    void TearDown() override {
        ks_product_reset_for_test(nullptr, 0);
        clp_collectdata_reset_for_test();
        scratch::remove_tree(dir);
    }
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // call returns.
    void switch_on() { std::ofstream(dir + "/config/collect_history").put('\n'); }
    std::string log() { return scratch::slurp(dir + "/log/corvandel_history"); }
    std::string dir;
    const char* cand = nullptr;
};

TEST_F(ClpHistory, WrittenOnlyWhileTheSwitchFileExists) {
    args a({"-sch", "my file"});
    clp_log_cl_args("dbexport", a.argc(), a.argv(), nullptr);
    // The command text is built and kept even while the log is switched off; only the writing
    // depends on the switch file.
    EXPECT_STREQ("dbexport '-sch' 'my file'", clp_get_command());
    EXPECT_EQ("", log());
    switch_on();
    clp_log_cl_args("dbexport", a.argc(), a.argv(), " 1.5 s");
    std::string line = log();
    // 2026:12:19:04:32:19.123 (uid=N) (pid=P) dbexport '-sch' 'my file' in DIR took  1.5 s
    ASSERT_GT(line.size(), 24u);
    // The time stamp takes 23 characters: the year ends before index 4, the seconds before the dot
    // at 19, and three digits of milliseconds fill 20 to 22. After the blank at 23 the rest starts
    // at 24.
    EXPECT_EQ(':', line[4]);
    EXPECT_EQ('.', line[19]);
    EXPECT_EQ(' ', line[23]);
    char expect[128];
    std::snprintf(expect, sizeof expect, "(uid=%d) (pid=%d) dbexport '-sch' 'my file' in ",
                  static_cast<int>(getuid()), static_cast<int>(getpid()));
    EXPECT_EQ(24u, line.find(expect)) << line;
    EXPECT_NE(std::string::npos, line.find(" took  1.5 s \n"));
    unlink((dir + "/config/collect_history").c_str());
    // This call looks at the switch file again and writes nothing once it is gone, unlike the
    // collectors, which remember their first answer.
    clp_log_cl_args("again", 0, nullptr, nullptr);
    EXPECT_EQ(line, log());
}

TEST_F(ClpHistory, CommandTextIsCutAt256Bytes) {
    std::string cmd(300, 'c');
    clp_log_cl_args(cmd.c_str(), 0, nullptr, nullptr);
    EXPECT_EQ(std::string(256, 'c'), clp_get_command());
    std::string head(240, 'h');
    std::string fits(10, 'f');  // 240 + 13 = 253
    std::string over(2, 'o');   // 253 + 5 = 258
    // An argument costs its length plus 3, for a blank and two quotes. The second would reach 258
    // and is left out whole rather than cut; "z" would make 257 from 253 and is missing too.
    args a({fits.c_str(), over.c_str(), "z"});
    clp_log_cl_args(head.c_str(), a.argc(), a.argv(), nullptr);
    EXPECT_EQ(head + " '" + fits + "'", clp_get_command());
    // An empty command with no arguments reads back as a fixed text instead of an empty string.
    clp_log_cl_args("", 0, nullptr, nullptr);
    EXPECT_STREQ("No command", clp_get_command());
}

// Each of the two collectors asks about the switch file at its own first
// call, so one that first ran while the log was off does not silence the other.
TEST_F(ClpHistory, EachCollectorTestsTheSwitchOnItsOwn) {
    clp_collectdatai("early", 1);
    EXPECT_EQ("", log());
    switch_on();
    clp_collectdatas("later", "text");
    clp_collectdatai("early_again", 2);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find(" later 'text': \n")) << text;
    EXPECT_EQ(std::string::npos, text.find("early_again")) << text;
}

TEST_F(ClpHistory, CollectedDataLinesAndTheExitLogOfChosenPrograms) {
    switch_on();
    // The collector returns the name it was given. A nonzero number is written after the name,
    // padded with blanks, while 0 leaves the name alone, as the "bare" line shows.
    EXPECT_STREQ("phase", clp_collectdatai("phase", 42));
    clp_collectdatas("note", "hello");
    clp_collectdatai("bare", 0);
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find(" phase 'phase                   42': \n")) << text;
    EXPECT_NE(std::string::npos, text.find(" note 'hello': \n"));
    EXPECT_NE(std::string::npos, text.find(" bare 'bare': \n"));
    // The answer is kept for the process: removing the switch changes nothing.
    unlink((dir + "/config/collect_history").c_str());
    clp_collectdatas("still", "on");
    EXPECT_NE(std::string::npos, log().find(" still 'on': \n"));

    // The file was removed above, so it is created again before the exit log is tried.
    switch_on();
    struct timeval start;
    clp_get_starttime(&start);
    args a({"x"});
    imsg_set_app_name("/usr/bin/dbexport");
    const std::size_t before = log().size();
    clp_exit_log_args(a.argc(), a.argv(), &start);
    // The program name decides: under "dbexport" the log must not grow, while the same call under
    // "dravnot_tool" adds a line.
    EXPECT_EQ(before, log().size());
    imsg_set_app_name("dravnot_tool");
    clp_exit_log_args(a.argc(), a.argv(), &start);
    // Looks just at what was added after the recorded size, so earlier lines cannot satisfy the
    // checks.
    text = log().substr(before);
    EXPECT_NE(std::string::npos, text.find(") dravnot_tool 'x' in ")) << text;
    EXPECT_NE(std::string::npos, text.find(" s \n"));
    // Clears the program name, which would otherwise stay set for later tests in the same process.
    imsg_set_app_name(nullptr);
}

}  // namespace
