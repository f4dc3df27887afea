// Trigger types on fixture qibs at feature levels 6, 7 and 8: the record in
// the current layout whatever the level (the operation vector's words 5 to
// 8 zero below level 7), the second flag from the object's flags, lists
// copied to the heap or an area; the comparison of records; the attached
// objects in batches and the existence test over both attachment kinds;
// bad input refused with the caller's record untouched and no transaction
// or cursor left.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "fixture/scan_drain.h"
#include "fixture/traced_source.h"
#include "ks/stg.h"
#include "qib/ob.h"
#include "qib/trtype.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using set = std::multiset<tbs_dbid_t>;

// A record with lists of its own (the texts point at the given strings).
struct record {
    // info only points into these vectors, so they must outlive each use of it, and a change of
    // their size or storage leaves info stale until point() runs.
    std::vector<qib_trtype_action_t> actions;
    std::vector<char*> names;
    std::vector<qib_trtype_restriction_t> restrictions;
    qib_trtype_info_t info{};

    // The operation words are nonzero in both halves of the vector (0x8 in the fourth, 0x10 in the
    // fifth), so a layout that drops the upper four shows up on reading.
    record(std::vector<qib_trtype_action_t> a, std::vector<char*> n,
           std::vector<qib_trtype_restriction_t> r)
        : actions(std::move(a)), names(std::move(n)), restrictions(std::move(r)) {
        info.flag1 = 1;
        info.kind = 1;
        info.obj_kind = 2;
        const std::uint32_t words[8] = {0x1, 0, 0, 0x8, 0x10, 0x20, 0, 0x80000000u};
        for (int i = 0; i < 8; ++i) info.ops.w[i] = words[i];
        point();
    }
    // Copying info alone would leave it pointing into the lists of o; point() turns it to this
    // record's own copies. The texts themselves stay shared.
    record(const record& o)
        : actions(o.actions), names(o.names), restrictions(o.restrictions), info(o.info) {
        point();
    }
    // Sets counts and pointers from the vectors and leaves the flags, kinds and operation words
    // alone, so it can be called again after any change.
    void point() {
        info.n_actions = static_cast<std::int32_t>(actions.size());
        info.actions = actions.data();
        info.n_names = static_cast<std::int32_t>(names.size());
        info.names = names.data();
        info.n_restrictions = static_cast<std::int32_t>(restrictions.size());
        info.restrictions = restrictions.data();
    }
};

// Writable arrays rather than literals, because the lists hold plain char pointers.
char pre[] = "echo pre", attr[] = "Attr=1", other_attr[] = "Attr=2", one[] = "one",
     two[] = "two";

class Trtypes : public InfoTest {
protected:
    // Stores the record and, when flags is not 0, the object's flags in the same update. A failure
    // to store the record is returned before the flags are tried.
    tbs_dbid_t trtype(const std::string& name, const qib_trtype_info_t& info,
                      std::uint32_t flags = 0) {
        const tbs_dbid_t t = b().object(17, name);
        EXPECT_EQ(q->update([&](auto) {
                      const int r = db_trtype_set_info(q->h, t, &info);
                      return r != DB_OK || flags == 0 ? r : db_obj_set_info(q->h, t, flags);
                  }),
                  DB_OK);
        return t;
    }
    void attach(tbs_dbid_t obj, tbs_dbid_t t, std::int32_t kind) {
        ASSERT_EQ(q->update([&](auto) { return db_obj_add_trtype(q->h, obj, t, kind); }), DB_OK);
    }
};

TEST_P(Trtypes, TheRecordInTheCurrentLayoutAtEveryFeatureLevel) {
    const tbs_dbid_t lbt = b().lbtype("REL");
    const tbs_dbid_t elt = b().type(13, "text_file");
    record want({{1, pre}, {3, attr}}, {one, two}, {{20, lbt}, {13, elt}});
    const tbs_dbid_t t = trtype("PRE_CI", want.info);
    // Three empty lists, to show how a record without any list entries comes back.
    record bare({}, {}, {});
    bare.info.kind = 2;
    const tbs_dbid_t flagged = trtype("POST", bare.info, TRTYPE_FLAG_SECOND);
    open_handle();
    qib_trtype_info_t got{};
    ASSERT_EQ(trtype_get_info(h, t, STG_AREA_HEAP, &got), 0);
    EXPECT_EQ(got.flag1, 1);
    EXPECT_EQ(got.flag2, 0);
    EXPECT_EQ(got.kind, 1);
    EXPECT_EQ(got.obj_kind, 2);
    // Below level 7 the qib keeps four words of the vector: the rest is 0.
    const bool legacy = fl() < TRTYPE_CURRENT_LAYOUT_LEVEL;
    // At level 6, for example, w[3] still reads 0x8 while w[4] reads 0, although 0x10 was given.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got.ops.w[i], legacy && i >= 4 ? 0u : want.info.ops.w[i]) << i;
    ASSERT_EQ(got.n_actions, 2);
    EXPECT_EQ(got.actions[0].kind, 1);
    EXPECT_STREQ(got.actions[0].text, "echo pre");
    EXPECT_EQ(got.actions[1].kind, 3);
    EXPECT_STREQ(got.actions[1].text, "Attr=1");
    EXPECT_NE(got.actions[0].text, want.actions[0].text);  // a copy of its own
    ASSERT_EQ(got.n_names, 2);
    EXPECT_STREQ(got.names[0], "one");
    EXPECT_STREQ(got.names[1], "two");
    ASSERT_EQ(got.n_restrictions, 2);
    EXPECT_EQ(got.restrictions[0].dbid, lbt);
    EXPECT_EQ(got.restrictions[1].dbid, elt);
    // Whole records can match only in the current layout: below it the operation words already
    // differ, w[4] being 0 against 0x10.
    if (!legacy) {
        EXPECT_EQ(got.restrictions[0].mtype, 20);
        EXPECT_EQ(got.restrictions[1].mtype, 13);
        EXPECT_TRUE(trtype_cmp_info(&got, &want.info));
    }
    // The same record in an area equals the heap's.
    stg_area area = stg_create_area(64);
    qib_trtype_info_t in_area{};
    ASSERT_EQ(trtype_get_info(h, t, area, &in_area), 0);
    EXPECT_TRUE(trtype_cmp_info(&got, &in_area));
    // The lists of in_area go with the area, so the comparison has to come first and
    // trtype_free_info is called only for the heap record.
    stg_delete_area(&area);
    ASSERT_EQ(trtype_free_info(&got), 0);
    EXPECT_EQ(got.actions, nullptr);
    EXPECT_EQ(got.names, nullptr);
    EXPECT_EQ(got.restrictions, nullptr);
    EXPECT_EQ(got.n_actions, 2);  // the counts stay
    // The second flag is the object's flag 0x20, in both layouts.
    ASSERT_EQ(trtype_get_info(h, flagged, STG_AREA_HEAP, &got), 0);
    EXPECT_EQ(got.flag2, 1);
    EXPECT_EQ(got.kind, 2);
    // got still held a count of 2 from the freed record; an empty list must overwrite it with 0
    // and give a null pointer.
    EXPECT_EQ(got.n_actions, 0);
    EXPECT_EQ(got.actions, nullptr);
    ASSERT_EQ(trtype_free_info(&got), 0);
    expect_clean();
}

TEST_P(Trtypes, BadTypesLeaveTheRecordUntouched) {
    const tbs_dbid_t lbt = b().lbtype("REL");
    open_handle();
    // An existing object of another type, the zero id and a very large id are each refused.
    for (tbs_dbid_t bad : {lbt, tbs_dbid_t{0}, tbs_dbid_t{0x7ffffff0}}) {
        SCOPED_TRACE(bad);
        qib_trtype_info_t got{};
        // A marker that a refused call would destroy even if it merely cleared the record.
        got.n_names = 77;
        capture();
        EXPECT_NE(trtype_get_info(h, bad, STG_AREA_HEAP, &got), 0);
        captured();
        EXPECT_EQ(got.n_names, 77);
        EXPECT_EQ(got.names, nullptr);
        expect_clean();
    }
    EXPECT_NE(error_log().find("Operation \"trtype_get_info\" not supported for object of type"),
              std::string::npos);
    // Neither 0 nor 1, so the 0 expected below proves that the failing call wrote the flag, unlike
    // trtype_get_info, which leaves its output alone.
    int flag = 7;
    capture();
    EXPECT_EQ(trtype_triggers_exist(h, lbt, &flag), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(flag, 0);
    expect_clean();
}

TEST(TrtypeCompare, EqualOnlyWithEveryFieldAndListInOrder) {
    const record base({{1, pre}, {3, attr}}, {one, two}, {{20, 5}, {13, 6}});
    // The copy has lists at other addresses, so equality cannot rest on the list pointers.
    const record same(base);
    EXPECT_TRUE(trtype_cmp_info(&base.info, &same.info));
    // The changes capture nothing, which lets each lambda convert to a plain function pointer.
    struct change {
        const char* what;
        void (*apply)(record&);
    };
    // Each row alters a single property of the base record. The replaced text "Attr=2" is as long
    // as "Attr=1", so comparing lengths would not tell them apart.
    const change changes[] = {
        {"second action's text", [](record& r) { r.actions[1].text = other_attr; }},
        {"second action's kind", [](record& r) { r.actions[1].kind = 4; }},
        {"actions reordered", [](record& r) { std::swap(r.actions[0], r.actions[1]); }},
        {"strings reordered", [](record& r) { std::swap(r.names[0], r.names[1]); }},
        {"a string fewer", [](record& r) { r.names.pop_back(); }},
        {"restriction dbid", [](record& r) { r.restrictions[1].dbid = 7; }},
        {"restriction meta-type", [](record& r) { r.restrictions[0].mtype = 21; }},
        {"vector word 8", [](record& r) { r.info.ops.w[7] = 0; }},
        {"vector word 1", [](record& r) { r.info.ops.w[0] = 3; }},
        {"first flag", [](record& r) { r.info.flag1 = 0; }},
        {"second flag", [](record& r) { r.info.flag2 = 1; }},
        {"trigger kind", [](record& r) { r.info.kind = 2; }},
        {"object kind", [](record& r) { r.info.obj_kind = 3; }},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        record other(base);
        c.apply(other);
        // Without this, the row that drops a string would still carry n_names 2 with one name left
        // in the vector.
        other.point();
        // Both orders are tried because a comparison that walked only the first record's count
        // could miss an extra entry in the second.
        EXPECT_FALSE(trtype_cmp_info(&base.info, &other.info));
        EXPECT_FALSE(trtype_cmp_info(&other.info, &base.info));
    }
}

TEST_P(Trtypes, AttachedObjectsInBatchesAndTheExistenceTest) {
    record r({{1, pre}}, {}, {});
    const tbs_dbid_t linked = trtype("LINKED", r.info);
    const tbs_dbid_t only_zero = trtype("ZERO", r.info);
    const tbs_dbid_t none = trtype("NONE", r.info);
    const tbs_dbid_t main_t = b().brtype("main");
    std::vector<tbs_dbid_t> e;
    for (int i = 0; i < 5; ++i) e.push_back(b().element(main_t));
    // linked gets three objects of kind 1 and one of kind 0, only_zero a single one of kind 0, and
    // none stays unattached.
    for (int i = 0; i < 3; ++i) attach(e[static_cast<std::size_t>(i)], linked, 1);
    attach(e[3], linked, 0);
    attach(e[4], only_zero, 0);
    open_handle();
    // Batches hold two ids, so the three objects of linked under kind 1 need more than one call on
    // the same cursor. The multiset ignores order but still catches an object returned twice.
    const auto objs = [&](tbs_dbid_t t, std::int32_t kind) {
        return qib_build::drain(2, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return trtype_next_objs(h, t, kind, c, max, out, n);
        });
    };
    EXPECT_EQ(objs(linked, 1), (set{e[0], e[1], e[2]}));
    EXPECT_EQ(objs(linked, 0), (set{e[3]}));
    EXPECT_EQ(objs(only_zero, 1), set{});
    EXPECT_EQ(objs(none, 0), set{});
    expect_clean();
    // only_zero has nothing under kind 1 and must still report 1, which fails if the existence
    // test looks at that kind alone.
    for (const auto& [t, want] : {std::pair{linked, 1}, std::pair{only_zero, 1},
                                  std::pair{none, 0}}) {
        SCOPED_TRACE(t);
        int flag = 7;
        ASSERT_EQ(trtype_triggers_exist(h, t, &flag), 0);
        EXPECT_EQ(flag, want);
        expect_clean();
    }
}

// A traced failure names the source file of the operation that failed.
TEST_P(Trtypes, TracedFailuresNameTheirSourceFiles) {
    const tbs_dbid_t lbt = b().lbtype("REL");
    open_handle();
    qib_trtype_info_t got{};
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t objs[2];
    int n = 0;
    // The calls capture the locals above by reference and run only in the loop below. Both fail
    // because lbt is not a trigger type.
    const qib_build::traced_call rows[] = {
        {TRTYPE_SUBSYS, "trtype/trtype.cpp",
         [&] { return trtype_get_info(h, lbt, STG_AREA_HEAP, &got); }},
        {TRTYPE_SUBSYS, "trtype/trtype_scan.cpp",
         [&] { return trtype_next_objs(h, lbt, 1, &c, 2, objs, &n); }},
    };
    for (const qib_build::traced_call& r : rows) {
        qib_build::expect_failure_traced_in(r);
        // Checked after each row, so that a transaction or cursor left open is pinned on the call
        // that left it.
        expect_clean();
    }
}

// Repeats the TEST_P cases for each level; the comparison test is a plain TEST and runs once, as
// it needs no qib.
INSTANTIATE_TEST_SUITE_P(Levels, Trtypes, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
