// Query evaluation on a small real qib at feature levels 6, 7 and 8: one
// table of queries with their kinds, start objects and selections (or
// statuses and messages), the operand order of the logical operators, the
// one-version rule, the maximum count, and the same queries as "{query}"
// leaves of version id strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <set>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "qib/elem.h"
#include "qib/query.h"
#include "qib/utl_restart.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// The standard tree with, besides: an element type and a trigger type on
// the element, a second element of another type in a pool of kind 1; the
// integer attribute A on the element (1), /main/dev (7), /main/3 (3),
// /main/4 (9) and /main/dev/0 (5); B only on /main/dev/1; a merge
// hyperlink from /main/dev/1 to /main/4; creation events of /main/0 to 4
// by jdoe at 100 to 500 s and of the /main/dev versions and the dev
// branch by asmith at 150, 160 and 140 s.
struct world {
    tree t;
    tbs_dbid_t src_t = 0, bin_t = 0, other = 0, trt = 0, trt2 = 0, pool = 0, pool2 = 0;
    tbs_dbid_t a = 0, bt = 0, merge_t = 0, hl = 0;
};

class QueryEval : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        saved_locale_ = std::setlocale(LC_COLLATE, nullptr);
        std::setlocale(LC_COLLATE, "C.UTF-8");
    }
    void TearDown() override {
        std::setlocale(LC_COLLATE, saved_locale_.c_str());
        InfoTest::TearDown();
    }

    world build() {
        world w;
        w.t = qib_build::standard_tree(b());
        const tree& t = w.t;
        w.src_t = b().type(13, "c_source");
        w.bin_t = b().type(13, "binary");
        tbs_dbid_t m = 0;
        w.other = b().element(t.main_t, 5, "o.bin", w.bin_t, &m);
        w.pool = b().object(12, "sdft");
        w.pool2 = b().object(12, "other_pool");
        w.trt = b().object(17, "pre_ci");
        w.trt2 = b().object(17, "unused_trigger");
        qib_pool_info_t info{};
        info.kind = 1;
        info.text = const_cast<char*>("");
        const tbs_dbid_t pools[] = {0, w.pool, w.pool2};
        EXPECT_EQ(q->update([&](auto) { return db_pool_set_info(q->h, w.pool, &info); }), DB_OK);
        EXPECT_EQ(q->update([&](auto) { return db_pool_set_info(q->h, w.pool2, &info); }), DB_OK);
        EXPECT_EQ(q->update([&](auto) { return db_elem_set_info(q->h, w.other, pools, 3); }), DB_OK);
        EXPECT_EQ(q->update([&](auto) { return db_obj_set_type(q->h, t.elem, w.src_t); }), DB_OK);
        EXPECT_EQ(q->update([&](auto) { return db_obj_add_trtype(q->h, t.elem, w.trt, 0); }), DB_OK);
        w.a = b().attr_type("A");
        w.bt = b().attr_type("B");
        b().attr(t.elem, w.a, 1);
        b().attr(t.dev, w.a, 7);
        b().attr(t.mainv[3], w.a, 3);
        b().attr(t.mainv[4], w.a, 9);
        b().attr(t.devv[0], w.a, 5);
        b().attr(t.devv[1], w.bt, 2);
        w.merge_t = b().type(16, "Merge");
        b().well_known(13, w.merge_t);
        w.hl = b().type(16, "Link");
        b().hyperlink(w.merge_t, t.devv[1], t.mainv[4], qib_oid);
        for (int i = 0; i < 5; ++i) b().event(t.mainv[i], t.elem, 1, 100 * (i + 1), 0, "jdoe");
        b().event(t.dev, t.elem, 1, 140, 0, "asmith");
        b().event(t.devv[0], t.elem, 1, 150, 0, "asmith");
        b().event(t.devv[1], t.elem, 1, 160, 0, "asmith");
        return w;
    }

    struct outcome {
        tbs_status_t status = 0;
        std::vector<tbs_dbid_t> objs;
        std::string printed;
    };
    outcome eval(tbs_dbid_t elem, const char* text, int qkind, tbs_dbid_t start = 0, int max = -1) {
        outcome o;
        capture();
        tbs_dbid_t* result = reinterpret_cast<tbs_dbid_t*>(1);
        int count = 77;
        o.status = elem_eval_query(h, elem, start, text, qkind, max, STG_AREA_HEAP, &result, &count);
        o.printed = captured();
        o.printed += error_log();
        if (o.status == 0) {
            EXPECT_EQ(count == 0, result == nullptr);
            o.objs.assign(result, result + count);
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(count, 0);
        }
        stg_free(result);
        expect_clean();
        return o;
    }

    void run_table();

private:
    std::string saved_locale_;
};

std::set<tbs_dbid_t> as_set(const std::vector<tbs_dbid_t>& v) {
    return {v.begin(), v.end()};
}

// A clock ten seconds on at every reading: each time check of an
// evaluation's restart record commits its read transaction and starts a
// new one.
std::int32_t fast_now = 0;
int fast_readings = 0;
std::int32_t fast_clock() {
    ++fast_readings;
    return fast_now += 10;
}

void QueryEval::run_table() {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    const std::vector<tbs_dbid_t> all_branches{t.main, t.dev, t.fix, t.a, t.ab, t.abfix};
    std::vector<tbs_dbid_t> all_vers = t.mainv;
    all_vers.insert(all_vers.end(), t.devv.begin(), t.devv.end());
    for (tbs_dbid_t v : {t.fixv, t.av, t.abv, t.abfixv}) all_vers.push_back(v);
    const auto minus = [](std::vector<tbs_dbid_t> from, std::set<tbs_dbid_t> less) {
        from.erase(std::remove_if(from.begin(), from.end(),
                                  [&](tbs_dbid_t d) { return less.count(d) != 0; }),
                   from.end());
        return std::set<tbs_dbid_t>(from.begin(), from.end());
    };
    struct row {
        const char* query;
        int qkind;
        tbs_dbid_t start;
        std::set<tbs_dbid_t> want;
        tbs_status_t status = 0;
        const char* message = "";
    };
    const std::vector<row> rows = {
        // Element-level predicates.
        {"eltype(c_source)", 1, 0, {t.elem}},
        {"eltype(binary)", 1, 0, {}},
        {"eltype(nosuchtype)", 1, 0, {}},
        {"!eltype(binary)", 1, 0, {t.elem}},
        {"!eltype(c_source)", 1, 0, {}},
        {"eltype(c_source)", 2, 0, {all_branches.begin(), all_branches.end()}},
        {"eltype(c_source)", 3, t.dev, {t.devv[0], t.devv[1]}},
        {"trtype(pre_ci)", 1, 0, {t.elem}},
        {"trtype(unused_trigger)", 1, 0, {}},
        {"pool(sdft)", 1, 0, {}},
        // Branch types.
        {"brtype(fix)", 1, 0, {t.elem}},
        {"brtype(other)", 1, 0, {}},
        {"brtype(fix)", 2, 0, {t.fix, t.abfix}},
        {"brtype(fix)", 3, 0, {t.fixv, t.abfixv}},
        {"brtype(dev)", 3, t.dev, {t.devv[0], t.devv[1]}},
        {"brtype(dev)", 2, t.main, {}},
        {"brtype(main)", 3, t.main, {t.mainv.begin(), t.mainv.end()}},  // the checkout too
        {"brtype(nosuch)", 2, 0, {}},
        // Labels.
        {"lbtype(REL1)", 1, 0, {}},
        {"lbtype_sub(REL1)", 1, 0, {t.elem}},
        {"lbtype(REL1)", 3, 0, {t.mainv[2], t.devv[1]}},
        {"lbtype(REL1)", 3, t.dev, {t.devv[1]}},
        {"lbtype(REL1)", 3, t.mainv[2], {t.mainv[2]}},
        {"lbtype(REL1)", 3, t.mainv[3], {}},
        {"lbtype_sub(REL1)", 2, 0, {t.main, t.dev}},
        {"lbtype(REL1)", 2, 0, {}},
        {"lbtype(NOSUCH)", 3, 0, {}},
        {"!lbtype(REL1)", 3, t.dev, {t.devv[0]}},
        // Attribute comparisons and types.
        {"A == 1", 1, 0, {t.elem}},
        {"A > 5", 1, 0, {}},  // the element's own A only
        {"A > 5", 2, 0, {t.dev}},
        {"A > 4", 3, 0, {t.mainv[4], t.devv[0]}},
        {"A >= 3", 3, t.main, {t.mainv[3], t.mainv[4]}},
        {"A < 4", 3, 0, {t.mainv[3]}},
        {"A <= 3", 3, 0, {t.mainv[3]}},
        {"A != 9", 3, 0, {t.mainv[3], t.devv[0]}},
        {"A == 9", 3, 0, {t.mainv[4]}},
        {"A == 0x9", 3, 0, {t.mainv[4]}},
        {"A == 011", 3, 0, {t.mainv[4]}},
        {"A == 9", 3, t.mainv[3], {}},
        {"A == 9", 4, t.mainv[4], {t.mainv[4]}},
        {"attype(A)", 1, 0, {t.elem}},
        {"attype(B)", 1, 0, {}},
        {"attype_sub(B)", 1, 0, {t.elem}},
        {"attype(A)", 2, 0, {t.dev}},
        {"attype(A)", 3, 0, {t.mainv[3], t.mainv[4], t.devv[0]}},
        {"attype(NoSuch)", 3, 0, {}},
        {"attr_sub(A, >, 5)", 1, 0, {t.elem}},  // through /main/dev and /main/4
        {"attr_sub(A, >, 100)", 1, 0, {}},
        {"attr_sub(A, ==, 5)", 1, 0, {t.elem}},
        {"attr_sub(A, >, 4)", 2, 0, {t.dev, t.main}},
        {"attr_sub(A, eq, 5)", 1, 0, {}, TBS_ST_ERROR, "Unrecognized operator: \"eq\""},
        {"attr_sub(A, eltype, 5)", 1, 0, {}, TBS_ST_ERROR, "not supported"},
        {"A == \"x\"", 3, 0, {}, TBS_ST_ERROR, ""},
        // Creation events.
        {"created_by(jdoe)", 3, 0, {t.mainv.begin(), t.mainv.begin() + 5}},
        {"created_by(asmith)", 3, 0, {t.devv[0], t.devv[1]}},
        {"created_by(asmith)", 2, 0, {t.dev}},
        {"created_by(nobody)", 3, 0, {}},
        {"created_since(01-Jan-1970.00:05:00UTC)", 3, 0, {t.mainv[2], t.mainv[3], t.mainv[4]}},
        {"created_since(01-Jan-1970.00:02:35UTC)", 3, t.dev, {t.devv[1]}},
        {"created_since(01-Jan-1970.00:01:40UTC)", 2, 0, {t.dev}},
        {"created_since(bad)", 3, 0, {}, TBS_ST_ERROR, "Invalid query: \"bad\""},
        // Hyperlinks.
        {"hltype(Merge)", 3, 0, {t.devv[1], t.mainv[4]}},
        {"hltype(Merge, ->)", 3, 0, {t.devv[1]}},
        {"hltype(Merge, <-)", 3, 0, {t.mainv[4]}},
        {"hltype(Link)", 3, 0, {}},
        {"hltype(Merge, x)", 3, 0, {}, TBS_ST_ERROR, "Unrecognized operator: \"x\""},
        {"merge(/main/dev, /main)", 1, 0, {t.elem}},
        {"merge(/main/dev/1, /main/4)", 1, 0, {t.elem}},
        {"merge(/main/dev/0, /main)", 1, 0, {}},
        {"merge(/main, /main/dev)", 1, 0, {}},
        {"merge(/main/nosuch, /main)", 1, 0, {}},
        {"needs_merge(/main, /main)", 1, 0, {}},
        // Versions.
        {"version(/main/3)", 3, 0, {t.mainv[3]}},
        {"version(/main/3)", 2, 0, {t.main}},
        {"version(/main/3)", 1, 0, {t.elem}},
        {"version(/main/3)", 3, t.dev, {}},
        {"version(/main/99)", 3, 0, {}},
        {"version(REL2)", 3, 0, {t.mainv[3]}},
        {"version(/main/LATEST)", 3, 0, {t.mainv[4]}},
        {"version(/main/4)", 3, t.main, {t.mainv[4]}},
        // Logical operators.
        {"lbtype(REL1) && A == 9", 3, 0, {}},
        {"lbtype(REL1) || A == 9", 3, 0, {t.mainv[2], t.devv[1], t.mainv[4]}},
        {"(lbtype(REL1) || A == 9) && brtype(main)", 3, 0, {t.mainv[2], t.mainv[4]}},
        {"brtype(main) && (lbtype(REL1) || A == 9)", 3, 0, {t.mainv[2], t.mainv[4]}},
        {"brtype(dev) && !lbtype(REL1)", 3, 0, {t.devv[0]}},
        {"!(brtype(main) || brtype(dev))", 3, 0, {t.fixv, t.av, t.abv, t.abfixv}},
        {"!lbtype(NOSUCH)", 3, 0, {all_vers.begin(), all_vers.end()}},
        {"!brtype(fix)", 2, 0, minus(all_branches, {t.fix, t.abfix})},
        {"brtype(a) || brtype(b)", 2, 0, {t.a, t.ab}},
        // Bad start objects and kinds.
        {"eltype(c_source)", 1, t.main, {}, TBS_ST_ERROR, ""},
        {"eltype(c_source)", 2, t.mainv[0], {}, TBS_ST_ERROR, ""},
        {"eltype(c_source)", 5, 0, {}, TBS_ST_ERROR, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.query) + " kind " + std::to_string(r.qkind) + " start " +
                     std::to_string(r.start));
        const outcome o = eval(t.elem, r.query, r.qkind, r.start);
        EXPECT_EQ(o.status, r.status) << o.printed;
        EXPECT_EQ(as_set(o.objs), r.want);
        EXPECT_EQ(o.objs.size(), as_set(o.objs).size());  // no duplicates
        if (r.message[0] != '\0') {
            EXPECT_NE(o.printed.find(r.message), std::string::npos) << o.printed;
        }
    }
    // The second element: its type and its pool.
    EXPECT_EQ(as_set(eval(w.other, "eltype(binary) && pool(sdft)", 1).objs),
              std::set<tbs_dbid_t>{w.other});
    EXPECT_EQ(eval(w.other, "pool(other_pool)", 1).objs.size(), 0u);
    EXPECT_EQ(eval(w.other, "pool(nosuch)", 1).objs.size(), 0u);
}

TEST_P(QueryEval, TheQueryTable) {
    run_table();
}

// The same table when the long read transaction is committed and started
// again at every candidate and every batch, scope lists and sub-records
// included.
TEST_P(QueryEval, TheQueryTableAcrossTransactionRestarts) {
    fast_readings = 0;
    utl_restart_set_clock_for_test(fast_clock);
    run_table();
    utl_restart_set_clock_for_test(nullptr);
    EXPECT_GT(fast_readings, 100);
}

TEST_P(QueryEval, OneVersionRuleAndMaximum) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    // With a start branch: the highest number wins; the checkout never.
    outcome o = eval(t.elem, "brtype(main)", 4, t.main);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{t.mainv[4]});
    o = eval(t.elem, "A == 3 || A == 9", 4, t.main);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{t.mainv[4]});
    // Without one: a second version is an error.
    o = eval(t.elem, "lbtype(REL1)", 4);
    EXPECT_EQ(o.status, TBS_ST_ERROR);
    EXPECT_NE(o.printed.find("Query selects more than one version of element: \"lbtype(REL1)\"."),
              std::string::npos)
        << o.printed;
    o = eval(t.elem, "lbtype(REL2)", 4);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{t.mainv[3]});
    // Nothing selected: status 0, no array.
    o = eval(t.elem, "lbtype(NOSUCH)", 4);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.objs.empty());
    // Maximum 1 of three results: the first of the list; 0: none.
    const outcome all = eval(t.elem, "created_since(01-Jan-1970.00:05:00UTC)", 3);
    ASSERT_EQ(all.objs.size(), 3u);
    o = eval(t.elem, "created_since(01-Jan-1970.00:05:00UTC)", 3, 0, 1);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{all.objs[0]});
    o = eval(t.elem, "created_since(01-Jan-1970.00:05:00UTC)", 3, 0, 0);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.objs.empty());
}

// The versions come in the order of the tree: each branch's versions in
// order, each followed at once by the versions of the branches sprouted
// from it (those of one version by branch type, then as made), then the
// checkouts.  Two more branches: "other" from /main/1 beside dev, made
// after fix sprouted from /main/2, and "a" again from /main/0, made last.
TEST_P(QueryEval, VersionsComeInTreeOrder) {
    world w = build();
    const tree& t = w.t;
    const tbs_dbid_t other = b().branch(t.mainv[1], t.other_t);
    const tbs_dbid_t otherv = b().version(other, 170);
    const tbs_dbid_t a0 = b().branch(t.mainv[0], t.a_t);
    const tbs_dbid_t a0v = b().version(a0, 180);
    open_handle();
    const std::vector<tbs_dbid_t> want = {
        t.mainv[0], a0v,     t.mainv[1], t.devv[0], t.devv[1], otherv,   t.mainv[2],
        t.fixv,     t.mainv[3], t.av,    t.abv,     t.abfixv,  t.mainv[4], t.mainv[5]};
    EXPECT_EQ(eval(t.elem, "!lbtype(NOSUCH)", 3).objs, want);
}

TEST_P(QueryEval, AndEvaluatesTheLowerRowFirst) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    // "==" is row 12 and eltype row 1: with a bad comparison value the
    // element test runs first and, being false, the comparison never does.
    EXPECT_EQ(eval(t.elem, "A == \"x\" && eltype(binary)", 1).status, 0);
    EXPECT_EQ(eval(t.elem, "eltype(binary) && A == \"x\"", 1).status, 0);
    EXPECT_EQ(eval(t.elem, "A == \"x\" && eltype(c_source)", 1).status, TBS_ST_ERROR);
    // "||" runs both, left first.
    EXPECT_EQ(eval(t.elem, "eltype(c_source) || A == \"x\"", 1).status, TBS_ST_ERROR);
}

TEST_P(QueryEval, NeedsMergeWarnsOnceAndMalformedQueriesChangeNothing) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    const outcome first = eval(t.elem, "needs_merge(/main/dev, /main)", 1);
    const outcome second = eval(t.elem, "needs_merge(/main/dev, /main)", 1);
    const std::string warning = "The 'needs_merge' predicate is obsolete";
    // Another test of the process may have printed it already.
    EXPECT_EQ(second.printed.find(warning), std::string::npos) << second.printed;
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.objs, second.objs);
    for (const char* bad : {"", "a = 1", "{{a==1}}", "eltype(", "A == 1 &&"}) {
        SCOPED_TRACE(bad);
        const outcome o = eval(t.elem, bad, 3);
        EXPECT_EQ(o.status, TBS_ST_ERROR);
        EXPECT_NE(o.printed.find("query"), std::string::npos) << o.printed;
    }
    // Still all there.
    EXPECT_EQ(eval(t.elem, "lbtype(REL1)", 3).objs.size(), 2u);
}

TEST_P(QueryEval, TracedEvaluationDumpsTheRecordAndEachNode) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    imsg_set_trace_verbosity(2);
    imsg_set_trace_subsys("qib/query");
    const outcome o = eval(t.elem, "lbtype(REL1) && !A == 9", 3);
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_EQ(as_set(o.objs), (std::set<tbs_dbid_t>{t.mainv[2], t.devv[1]}));
    for (const char* line : {"parse/query info:", "expr=\"lbtype(REL1) && !A == 9\"", "&&",
                             "  lbtype(REL1)", "qkind=3", "num_objs=2"})
        EXPECT_NE(o.printed.find(line), std::string::npos) << line << "\n" << o.printed;
}

TEST_P(QueryEval, QueryLeavesOfVersionIdStrings) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    struct row {
        const char* idstr;
        tbs_status_t status;
        tbs_dbid_t want;
        const char* message;
    };
    const std::vector<row> rows = {
        {"/main/{lbtype(REL1)}", 0, t.mainv[2], ""},
        {"/main/dev/{lbtype(REL1)}", 0, t.devv[1], ""},
        {"/main/{brtype(main)}", 0, t.mainv[4], ""},  // the highest, not the checkout
        {"/main/{A > 3}", 0, t.mainv[4], ""},
        {"/main/{version(/main/4)}", 0, t.mainv[4], ""},
        {"/main/{created_by(jdoe) && !created_since(01-Jan-1970.00:03:20UTC)}", 0, t.mainv[0], ""},
        {"/main/{lbtype(NOSUCH)}", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/dev/{A == 9}", TBS_ST_NOT_FOUND, 0, ""},
        {"{lbtype(REL2)}", 0, t.mainv[3], ""},
        {"{lbtype(REL1)}", TBS_ST_ERROR, 0, "Query selects more than one version of element"},
        {"/main/{a = 1}", TBS_ST_ERROR, 0, "query"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.idstr);
        tbs_dbid_t v = 77;
        capture();
        const tbs_status_t st = elem_idstr_to_version(h, t.elem, r.idstr, &v);
        const std::string out = captured();
        EXPECT_EQ(st, r.status) << out;
        if (st == 0) {
            EXPECT_EQ(v, r.want);
        }
        if (r.message[0] != '\0') {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        expect_clean();
    }
}

// A name, branch or version that does not resolve is no match, and the
// evaluation's read transaction goes on: the next operand still answers.
TEST_P(QueryEval, UnresolvedNamesLeaveTheEvaluationRunning) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    struct row {
        const char* query;
        int qkind;
        std::set<tbs_dbid_t> want;
    };
    const std::vector<row> rows = {
        {"eltype(nosuch) || eltype(c_source)", 1, {t.elem}},
        {"version(/main/99) || eltype(c_source)", 1, {t.elem}},
        {"version(/nosuch/3) || eltype(c_source)", 1, {t.elem}},
        {"merge(/main/nosuch, /main) || eltype(c_source)", 1, {t.elem}},
        {"merge(/main/99, /main) || eltype(c_source)", 1, {t.elem}},
        {"needs_merge(/main/nosuch, /main) || eltype(c_source)", 1, {t.elem}},
        {"pool(sdft) || eltype(c_source)", 1, {t.elem}},
        {"!lbtype_sub(NOSUCH) && eltype(c_source)", 1, {t.elem}},
        {"created_by(nobody) || A == 7", 2, {t.dev}},
        {"hltype(NoSuch) || brtype(dev)", 2, {t.dev}},
        {"version(/main/dev/99) || brtype(dev)", 2, {t.dev}},
        {"attype(NoSuch) || A == 9", 3, {t.mainv[4]}},
        {"A == 9 && lbtype(NOSUCH) || lbtype(REL2)", 3, {t.mainv[3]}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        const outcome o = eval(t.elem, r.query, r.qkind);
        EXPECT_EQ(o.status, 0) << o.printed;
        EXPECT_EQ(as_set(o.objs), r.want);
    }
}

// The deepest queries the parser accepts evaluate: a thousand "!" over a
// version predicate, and "&&" nested in parentheses to a thousand levels
// (each "&&" a sub-record of its own).
TEST_P(QueryEval, TheDeepestAcceptedQueriesEvaluate) {
    const world w = build();
    const tree& t = w.t;
    open_handle();
    std::string nots(1000, '!');
    nots += "lbtype(REL2)";
    outcome o = eval(t.elem, nots.c_str(), 3, t.main);
    EXPECT_EQ(o.status, 0) << o.printed.substr(0, 400);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{t.mainv[3]});  // an even count: as if none
    nots.insert(0, "!");
    EXPECT_EQ(eval(t.elem, nots.c_str(), 3, t.main).status, TBS_ST_ERROR);  // 1,001 levels
    const auto ands = [](int n) {
        std::string q;
        for (int i = 0; i < n; ++i) q += "brtype(main) && (";  // two levels each
        return q + "lbtype(REL2)" + std::string(static_cast<std::size_t>(n), ')');
    };
    o = eval(t.elem, ands(500).c_str(), 3);
    EXPECT_EQ(o.status, 0) << o.printed.substr(0, 400);
    EXPECT_EQ(o.objs, std::vector<tbs_dbid_t>{t.mainv[3]});
    EXPECT_EQ(eval(t.elem, ands(501).c_str(), 3).status, TBS_ST_ERROR);
}

// created_since walks the element's events newest first and stops at the
// first one older than its time: a hundred old events below the bound cost
// no more batches of the walk (each batch one time check of the restart
// record) than none would.
TEST_P(QueryEval, CreatedSinceStopsAtTheFirstOlderEvent) {
    const world w = build();
    const tree& t = w.t;
    for (int i = 0; i < 100; ++i) b().event(t.mainv[0], t.elem, 2, 1 + i, 0, "jdoe");
    open_handle();
    utl_restart_set_clock_for_test(fast_clock);
    const auto readings = [&](const char* query, std::size_t want) {
        fast_readings = 0;
        const outcome o = eval(t.elem, query, 3);
        EXPECT_EQ(o.status, 0) << o.printed;
        EXPECT_EQ(o.objs.size(), want) << query;
        return fast_readings;
    };
    const int recent = readings("created_since(01-Jan-1970.00:05:00UTC)", 3);
    const int all = readings("created_since(01-Jan-1970.00:00:00UTC)", 7);
    utl_restart_set_clock_for_test(nullptr);
    EXPECT_GE(all, recent + 3);  // 108 events: four batches of 32 against one
}

// Comparisons convert their value to the attribute type's value kind:
// times in the date-time syntax and reals, by the value scan for "==" and
// compared one by one otherwise.
TEST_P(QueryEval, TimeAndRealAttributes) {
    const world w = build();
    const tree& t = w.t;
    const tbs_dbid_t tt = b().object(15, "T");
    const tbs_dbid_t rt = b().object(15, "R");
    const auto set = [&](tbs_dbid_t obj, tbs_dbid_t type, const db_attr_value_t& v) {
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_attr(q->h, obj, type, &v); }), DB_OK);
    };
    ASSERT_EQ(q->update([&](auto) {
                  int r = db_attr_type_set_info(q->h, tt, 3, 0);
                  return r != DB_OK ? r : db_attr_type_set_info(q->h, rt, 2, 0);
              }),
              DB_OK);
    db_attr_value_t v{};
    v.time[0] = 200;
    set(t.mainv[1], tt, v);
    v.time[0] = 400;
    set(t.mainv[3], tt, v);
    v.time[0] = 300;
    set(t.dev, tt, v);
    v = db_attr_value_t{};
    v.real = 2.5;
    set(t.mainv[2], rt, v);
    v.real = -1.25;
    set(t.devv[0], rt, v);
    open_handle();
    struct row {
        const char* query;
        int qkind;
        std::set<tbs_dbid_t> want;
        tbs_status_t status = 0;
    };
    const std::vector<row> rows = {
        {"T == 01-Jan-1970.00:03:20UTC", 3, {t.mainv[1]}},
        {"T > 01-Jan-1970.00:03:20UTC", 3, {t.mainv[3]}},
        {"T >= 01-Jan-1970.00:03:20UTC", 3, {t.mainv[1], t.mainv[3]}},
        {"T != 01-Jan-1970.00:03:20UTC", 3, {t.mainv[3]}},
        {"T < 01-Jan-1970.00:06:00UTC", 2, {t.dev}},
        {"attr_sub(T, <, 01-Jan-1970.00:04:00UTC)", 2, {t.main}},  // /main/1; dev's own is 300 s
        {"T == yesterday-ish", 3, {}, TBS_ST_ERROR},
        {"R > 0.5", 3, {t.mainv[2]}},
        {"R < 0.5", 3, {t.devv[0]}},
        {"R == 2.5", 3, {t.mainv[2]}},
        {"attr_sub(R, <=, 2.5)", 1, {t.elem}},
        {"R > x", 3, {}, TBS_ST_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        const outcome o = eval(t.elem, r.query, r.qkind);
        EXPECT_EQ(o.status, r.status) << o.printed;
        EXPECT_EQ(as_set(o.objs), r.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, QueryEval, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
