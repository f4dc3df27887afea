// The query parser: a table of texts and the trees they give, every kind of
// failure with its messages and status, the nesting bound, the scanner's
// tie-breaks and positions, and the operator listing.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "ks/testing.h"
#include "query/query_internal.h"
#include "tbs/status.h"

namespace {

// The tree written out: a node as its operator's name with its arguments
// in parentheses, a missing argument as "-".
std::string show(const query_node* n) {
    std::string s = query_op_info[n->op].name;
    s += "(";
    // Runs to max_args rather than argc, so an optional argument left out is seen: hltype(H) has
    // one argument of two, the second pointer must be null, and the text is "hltype(H,-)".
    for (int i = 0; i < query_op_info[n->op].max_args; ++i) {
        if (i > 0) s += ",";
        if (i >= n->argc) {
            EXPECT_EQ(n->args[i], nullptr);
            s += "-";
        } else if (query_op_info[n->op].logical != 0) {
            // The arguments are untyped pointers, and only the operator's logical flag tells what
            // they point at: child nodes, which recurse, or strings. A wrong flag in the table
            // would make this read text as a node.
            s += show(static_cast<const query_node*>(n->args[i]));
        } else {
            s += static_cast<const char*>(n->args[i]);
        }
    }
    return s + ")";
}

struct parsed {
    tbs_status_t status;
    std::string tree;  // empty on failure
    std::string printed;
};

// Runs one parse with its output captured and reduces it to plain strings. The tree has to be
// written out before query_free, which must also reset the caller's pointer to null.
parsed parse(const std::string& text) {
    db_test::output_capture cap;
    query_pinfo* p = nullptr;
    parsed r;
    r.status = query_parse(text.c_str(), &p);
    if (p != nullptr) {
        r.tree = show(p->root);
        EXPECT_EQ(query_free(&p), TBS_STATUS_OK);
        EXPECT_EQ(p, nullptr);
    }
    r.printed = cap.finish();
    return r;
}

class QueryParse : public ::testing::Test {
protected:
    // The scanner decodes bytes by the current locale, so the rows with accented letters and the
    // euro sign need a UTF-8 one; TearDown sets "C" so that later tests don't inherit it.
    void SetUp() override { std::setlocale(LC_ALL, "C.UTF-8"); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(QueryParse, TextsGiveTheirTrees) {
    // "!" binds tighter than "&&", and "&&" tighter than "||": "a==1 || b==2 && c==3" gives
    // "||(==(a,1),&&(==(b,2),==(c,3)))". Chains of one operator group to the left, and parentheses
    // group without leaving a node. One pair of braces around the whole text is dropped. Words
    // stay as written, quotes and backslashes included, so lbtype(REL1) and lbtype("REL1") give
    // different argument strings.
    const struct {
        const char* text;
        const char* tree;
    } rows[] = {
        {"a==1", "==(a,1)"},
        {"{a==1}", "==(a,1)"},
        {" { a == 1 } ", "==(a,1)"},
        {"a!=\"x y\"", "!=(a,\"x y\")"},
        {"a<b", "<(a,b)"},
        {"a<=b", "<=(a,b)"},
        {"a>b", ">(a,b)"},
        {"a>=b", ">=(a,b)"},
        {"x < -5", "<(x,-5)"},
        {"12==0x1F", "==(12,0x1F)"},
        {"a==-1.5", "==(a,-1.5)"},
        {"a==1.5e-3", "==(a,1.5e-3)"},
        {"a==.5", "==(a,.5)"},
        {"lbtype(REL1)", "lbtype(REL1)"},
        {"lbtype(\"REL1\")", "lbtype(\"REL1\")"},
        {"lbtype(\"a\\\"b\")", "lbtype(\"a\\\"b\")"},
        {"lbtype(\"ab\"cd)", "lbtype(\"ab\"cd)"},
        {"lbtype(\"abc)", "lbtype(\"abc)"},
        {"hltype(H, ->)", "hltype(H,->)"},
        {"hltype(H,<-)", "hltype(H,<-)"},
        {"hltype(H)", "hltype(H,-)"},
        {"attr_sub(A, <=, 3)", "attr_sub(A,<=,3)"},
        {"attr_sub(A,==,\"v\")", "attr_sub(A,==,\"v\")"},
        {"merge(/main/dev, /main)", "merge(/main/dev,/main)"},
        {"needs_merge(a,b)", "needs_merge(a,b)"},
        {"version(/main/LATEST)", "version(/main/LATEST)"},
        {"created_since(25-Dec-2026.10:00)", "created_since(25-Dec-2026.10:00)"},
        {"eltype(file) && pool(p) && trtype(t)", "&&(&&(eltype(file),pool(p)),trtype(t))"},
        {"brtype(b) || attype(x) || attype_sub(y)", "||(||(brtype(b),attype(x)),attype_sub(y))"},
        {"a==1 || b==2 && c==3", "||(==(a,1),&&(==(b,2),==(c,3)))"},
        {"!a==1 && b==2", "&&(!(==(a,1)),==(b,2))"},
        {"!(a==1 && b==2)", "!(&&(==(a,1),==(b,2)))"},
        {"!!created_by(jdoe)", "!(!(created_by(jdoe)))"},
        {"(a==1 || b==2) && lbtype_sub(L)", "&&(||(==(a,1),==(b,2)),lbtype_sub(L))"},
        {"\ta==1\n&&\vb==2\f", "&&(==(a,1),==(b,2))"},
        {"face==add", "==(face,add)"},
        {"\xc3\xa9t\xc3\xa9==\"\xe2\x82\xac\"", "==(\xc3\xa9t\xc3\xa9,\"\xe2\x82\xac\")"},
        {"a==b\rc", "==(a,b\rc)"},
        {"lbtype(a\\b)", "lbtype(a\\b)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const parsed got = parse(r.text);
        EXPECT_EQ(got.status, TBS_STATUS_OK) << got.printed;
        EXPECT_EQ(got.tree, r.tree);
        // A text that parses must print nothing, so a stray scanner echo fails the row even when
        // the tree is right.
        EXPECT_EQ(got.printed, "");
    }
}

TEST_F(QueryParse, FailuresPrintTheirMessagesAndGive1001) {
    // The reported position can be one past the start of the offending word: in "a==1 b==2" the b
    // is character 6 and the message says 7. A character that forms no token, such as a lone "&",
    // is echoed to standard output and skipped, so the error comes later: "a==1 & b==2" fails at
    // the b, reported as 9. Spacing matters too: "x<-5" fails, while "x < -5" is a comparison in
    // the table above.
    const struct {
        const char* text;
        const char* first;  // the message before "Invalid query"; empty: none
        const char* out;    // what the scanner wrote to standard output
    } rows[] = {
        {"", "Syntax error in query (near character 1).", ""},
        {"   ", "Syntax error in query (near character 1).", ""},
        {"{{a==1}}", "Syntax error in query (near character 2).", ""},
        {"a==1}", "Syntax error in query (near character 5).", ""},
        {"{a==1}}", "Syntax error in query (near character 7).", ""},
        {"{a==1", "Syntax error in query (near character 5).", ""},
        {"a = 1", "Syntax error in query (near character 5).", "="},
        {"x<-5", "Syntax error in query (near character 2).", ""},
        {"eltype()", "Syntax error in query (near character 8).", ""},
        {"eltype(", "Syntax error in query (near character 7).", ""},
        {"a==1 &&", "Syntax error in query (near character 6).", ""},
        {"a==1 & b==2", "Syntax error in query (near character 9).", "&"},
        {"a==1 | b==2", "Syntax error in query (near character 9).", "|"},
        {"a", "Syntax error in query (near character 1).", ""},
        {"(a==1", "Syntax error in query (near character 5).", ""},
        {"a==(b)", "Syntax error in query (near character 4).", ""},
        {"a==1 b==2", "Syntax error in query (near character 7).", ""},
        {"lbtype(a,)", "Syntax error in query (near character 10).", ""},
        {"lbtype(REL1, x)", "Too many arguments to operator \"lbtype\".", ""},
        {"hltype(H, ->, x)", "Too many arguments to operator \"hltype\".", ""},
        {"attr_sub(A, ==)", "Not enough arguments to operator \"attr_sub\".", ""},
        {"merge(a)", "Not enough arguments to operator \"merge\".", ""},
        {"foo(x)", "Unrecognized operator: \"foo\".", ""},
        {"LBTYPE(x)", "Unrecognized operator: \"LBTYPE\".", ""},
        // A call node fails at its ")", before anything after it is read.
        {"foo(x) = ", "Unrecognized operator: \"foo\".", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        db_test::output_capture cap;
        // Starts as a non-null dummy, so the null check below proves that a failed parse writes
        // the pointer itself.
        query_pinfo* p = reinterpret_cast<query_pinfo*>(1);
        EXPECT_EQ(query_parse(r.text, &p), TBS_ST_ERROR);
        EXPECT_EQ(p, nullptr);
        cap.finish();
        EXPECT_EQ(cap.out(), r.out);
        const std::string err = cap.err();
        EXPECT_NE(err.find(std::string(r.first) + "\n"), std::string::npos) << err;
        const std::string invalid = std::string("Invalid query: \"") + r.text + "\"";
        EXPECT_NE(err.find(invalid), std::string::npos) << err;
        EXPECT_LT(err.find(r.first), err.find(invalid)) << err;
        // No syntax error for a failing call node.
        if (std::string(r.first).rfind("Syntax", 0) != 0) {
            EXPECT_EQ(err.find("Syntax error"), std::string::npos) << err;
        }
    }
}

TEST_F(QueryParse, AParseAfterAFailedOneSeesOnlyItsOwnText) {
    // Fails with a parenthesis still open, so text, tokens or nesting carried over would spoil the
    // parse of "c==2" that follows.
    EXPECT_EQ(parse("a==1 && (b").status, TBS_ST_ERROR);
    const parsed got = parse("c==2");
    EXPECT_EQ(got.status, TBS_STATUS_OK);
    EXPECT_EQ(got.tree, "==(c,2)");
}

TEST_F(QueryParse, AnUndecodableByteEndsTheInput) {
    // 0xFF occurs in no UTF-8 sequence. The text is cut there, so "&& b==2" is not read and the
    // complete "a==1" before it still parses with OK; only the printed message tells of the cut.
    const parsed got = parse("a==1 \xff && b==2");
    EXPECT_EQ(got.status, TBS_STATUS_OK);
    EXPECT_EQ(got.tree, "==(a,1)");
    EXPECT_NE(got.printed.find("Decoding Error: Unknown character found.\n\n"), std::string::npos);
    // The C locale decodes no byte above 127 either: the input ends before
    // the value.
    std::setlocale(LC_ALL, "C");
    const parsed c = parse("a==\xff");
    EXPECT_EQ(c.status, TBS_ST_ERROR);
    EXPECT_NE(c.printed.find("Decoding Error"), std::string::npos);
    EXPECT_NE(c.printed.find("Syntax error in query (near character 2)."), std::string::npos);
}

TEST_F(QueryParse, NestingStopsAtOneThousandLevels) {
    auto wrapped = [](int n, const char* open, const char* close) {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += "a==1";
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    EXPECT_EQ(parse(wrapped(QUERY_MAX_NESTING, "(", ")")).status, TBS_STATUS_OK);
    // One level too many is refused at the opening that exceeds the bound: the 1001st "(" is
    // character 1001, ahead of "a==1".
    parsed deep = parse(wrapped(QUERY_MAX_NESTING + 1, "(", ")"));
    EXPECT_EQ(deep.status, TBS_ST_ERROR);
    EXPECT_NE(deep.printed.find("Syntax error in query (near character 1001)."), std::string::npos);

    // "!" could begin "!=", so its position is one past it.
    EXPECT_EQ(parse(wrapped(QUERY_MAX_NESTING, "!", "")).status, TBS_STATUS_OK);
    deep = parse(wrapped(QUERY_MAX_NESTING + 1, "!", ""));
    EXPECT_EQ(deep.status, TBS_ST_ERROR);
    EXPECT_NE(deep.printed.find("Syntax error in query (near character 1002)."), std::string::npos);

    // A chain of "&&" deepens the tree as well.
    std::string chain = "a==1";
    // Chains group to the left, so each "&&" takes all before it as its first argument and adds
    // one level. One comparison of 4 characters and 1000 links of 6 make 6004 characters, still
    // accepted; the refused 1001st "&&" starts at character 6005.
    for (int i = 0; i < QUERY_MAX_NESTING; ++i) chain += "&&a==1";
    EXPECT_EQ(parse(chain).status, TBS_STATUS_OK);
    chain += "&&a==1";
    deep = parse(chain);
    EXPECT_EQ(deep.status, TBS_ST_ERROR);
    EXPECT_NE(deep.printed.find("Syntax error in query (near character 6005)."), std::string::npos)
        << deep.printed.substr(0, 200);

    // Far deeper text fails the same way, without exhausting the stack.
    EXPECT_EQ(parse(wrapped(200000, "(", ")")).status, TBS_ST_ERROR);
}

TEST_F(QueryParse, NamesMapToTheirRows) {
    // The result is the operator's row in query_op_info, with 0 meaning no such operator, for the
    // empty name as well.
    EXPECT_EQ(query_name_to_op("eltype"), 1);
    EXPECT_EQ(query_name_to_op("=="), 12);
    EXPECT_EQ(query_name_to_op(">="), 19);
    EXPECT_EQ(query_name_to_op("!"), 24);
    EXPECT_EQ(query_name_to_op(""), 0);
    EXPECT_EQ(query_name_to_op("nosuch"), 0);
}

TEST_F(QueryParse, OperatorsAreListedInCollationOrderOfTheirUsage) {
    std::setlocale(LC_ALL, "C");
    query_op_cursor* cur = nullptr;
    std::vector<std::string> names;
    std::string last_usage;
    // 24 operators and one call more to see the end. The listing starts from a null cursor, and
    // its end is shown by the cursor being null again, not by the status, which stays OK.
    for (int i = 0; i < 25; ++i) {
        // Set afresh for each call, because the last one must leave both alone; a caller has to
        // test the cursor before using them.
        const char* name = "untouched";
        const char* usage = "untouched";
        EXPECT_EQ(query_next_op(&cur, &name, &usage), TBS_STATUS_OK);
        if (i < 24) {
            ASSERT_NE(cur, nullptr);
            EXPECT_LE(last_usage, usage);
            last_usage = usage;
            names.push_back(name);
        } else {
            EXPECT_EQ(cur, nullptr);
            EXPECT_STREQ(name, "untouched");
            EXPECT_STREQ(usage, "untouched");
        }
    }
    // In the C locale, byte order: "! query" first, then the comparisons
    // ("attr-type-name" sorts before "attr_sub").
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names.front(), "!");
    EXPECT_EQ(names[1], "!=");
    // Index 0 is "!" and 1 to 6 are the six comparisons, so 7 is the first operator with a call
    // form.
    EXPECT_EQ(names[7], "attr_sub");
    EXPECT_EQ(names.back(), "version");
}

// Out of memory fails the parse and leaves the process running.
TEST_F(QueryParse, NoMemoryFailsTheParseWith1062) {
    // Only getting memory fails: both allocating functions return null, while the last still
    // frees. Being static, the table outlives its use as the installed allocator.
    static const stg_system_allocator failing = {
        [](std::size_t) -> void* { return nullptr; },
        [](void*, std::size_t) -> void* { return nullptr; },
        [](void* p) { std::free(p); },
    };
    db_test::output_capture cap;
    query_pinfo* p = nullptr;
    stg_set_system_allocator(&failing);
    const tbs_status_t st = query_parse("lbtype(REL1)", &p);
    // The default allocator comes back before finish() and the checks, so that only the parse runs
    // without memory.
    stg_set_system_allocator(nullptr);
    const std::string printed = cap.finish();
    // Lack of memory has its own status, distinct from the TBS_ST_ERROR of a bad query, though the
    // "Invalid query" line is printed in both cases.
    EXPECT_EQ(st, TBS_ST_ENOMEM);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(printed.find("Invalid query: \"lbtype(REL1)\""), std::string::npos) << printed;
    EXPECT_EQ(parse("lbtype(REL1)").tree, "lbtype(REL1)");
}

TEST_F(QueryParse, FreeingNothingIsAnInternalError) {
    db_test::environment env;  // internal errors go to its error log
    db_test::output_capture cap;
    query_pinfo* p = nullptr;
    // The argument is valid but holds null. Unlike free(), query_free treats that as an error, so
    // callers must test the pointer first, as parse() does above.
    EXPECT_EQ(query_free(&p), TBS_ST_ERROR);
    cap.finish();
    std::ifstream in(env.error_log());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Invalid input arguments to \"query_free\"."), std::string::npos) << log;
}

}  // namespace
