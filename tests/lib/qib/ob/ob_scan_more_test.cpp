// The scans over derived-object link counts, arrows of every hyperlink
// type, activities and evil twins, and the principal lists, on qibs of both
// schemas at feature levels 6, 7 and 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "security_fixture.h"
#include "tbs/acl.h"
#include "tbs/status.h"

// The storage server of these tests.
#include "fixture/qibsvr_fakes.h"

namespace {

using namespace ob_test;

// Fixture that gives each test a fresh fake storage server and one shared loop for draining
// batched scans. The tests put their data in through q, then call open_handle() and scan through
// h. Most of them end by checking that h has no open cursors and that its level is back at 0, so a
// scan that ends early or fails must clean up too.
class ObScans : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // The fake server is a global shared by the whole process, so it is overwritten with a
        // default one; otherwise state from one test would reach the next.
        qibsvr_fakes::server = qibsvr_fakes::fake_server{};
    }
    // Every batch of a scan until its variable comes back null; the number
    // of calls it took beside.
    template <class T, class Scan>
    std::vector<T> all_of(Scan scan, int max, int* calls_made = nullptr) {
        std::vector<T> all;
        std::vector<T> batch(static_cast<std::size_t>(max));
        // A null cursor asks for a new scan, and null after a call means the end, so the variable
        // must not be touched between calls.
        qib_cursor_h_t cursor = nullptr;
        int calls = 0;
        do {
            // Reset for each call, so a count from the batch before cannot pass for this one's.
            int n = -1;
            EXPECT_EQ(scan(&cursor, max, batch.data(), &n), 0);
            ++calls;
            // Rows count only while the cursor is non-null. The call that returns null is purely
            // the end marker, and its batch is ignored.
            if (cursor != nullptr) all.insert(all.end(), batch.begin(), batch.begin() + n);
        } while (cursor != nullptr && calls < 100);
        if (calls_made != nullptr) *calls_made = calls;
        return all;
    }
};

// Views draw on the same generator as object ids, so the test keeps the numbers apart: 0xd01 and
// up for objects, 0xe01 and up for views.
tbs_uuid_t view_n(unsigned n) {
    return map_test::uuid_n(n);
}

// ---- Derived-object link counts --------------------------------------------------------------

TEST_P(ObScans, LinkCountViewsAndTotals) {
    const tbs_oid_t a = map_test::uuid_n(0xd01), b = map_test::uuid_n(0xd02);
    const tbs_uuid_t v1 = view_n(0xe01), v2 = view_n(0xe02);
    // a: one link in each of two views; b: a total record and no links.
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    ASSERT_EQ(db_do_lc_create(q->h, &a), DB_OK);
    ASSERT_EQ(db_do_lc_create(q->h, &b), DB_OK);
    // Two updates of 1 under different views give a a total of 2, while b keeps the 0 of its bare
    // record. These are the {0, 2} expected at the end.
    ASSERT_EQ(db_do_lc_update(q->h, &a, &v1, 1), DB_OK);
    ASSERT_EQ(db_do_lc_update(q->h, &a, &v2, 1), DB_OK);
    ASSERT_EQ(db_end_trans(q->h), DB_OK);
    open_handle();
    int made = 0;
    // A batch size of 1 makes the scan resume from its cursor between the two views.
    const std::vector<tbs_uuid_t> views = all_of<tbs_uuid_t>(
        [&](qib_cursor_h_t* c, int max, tbs_uuid_t* out, int* n) {
            return ob_next_do_views(h, c, max, out, n);
        },
        1, &made);
    ASSERT_EQ(views.size(), 2u);
    // The views are compared as raw bytes in a set, so the test does not depend on the order in
    // which the scan returns them.
    std::set<std::string> seen;
    for (const tbs_uuid_t& v : views) seen.insert(std::string(reinterpret_cast<const char*>(&v), sizeof v));
    EXPECT_EQ(seen.count(std::string(reinterpret_cast<const char*>(&v1), sizeof v1)), 1u);
    EXPECT_EQ(seen.count(std::string(reinterpret_cast<const char*>(&v2), sizeof v2)), 1u);
    EXPECT_GE(made, 3);  // two batches of one, then the end

    // Totals at most 0: b alone; every object with -1.
    const auto refs = [&](std::int32_t largest, std::vector<std::int32_t>* totals) {
        std::vector<tbs_oid_t> objs;
        totals->clear();
        qib_cursor_h_t cursor = nullptr;
        tbs_oid_t o[4];
        std::int32_t t[4];
        do {
            int n = -1;
            EXPECT_EQ(ob_next_do_oid_refs(h, largest, &cursor, 4, o, t, &n), 0);
            if (cursor != nullptr)
                for (int i = 0; i < n; ++i) {
                    objs.push_back(o[i]);
                    totals->push_back(t[i]);
                }
        } while (cursor != nullptr);
        return objs;
    };
    std::vector<std::int32_t> totals;
    std::vector<tbs_oid_t> zero = refs(0, &totals);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(std::memcmp(&zero[0], &b, sizeof b), 0);
    // The limit is inclusive: with 0, b's total of 0 is listed and a's total of 2 is left out.
    EXPECT_EQ(totals, std::vector<std::int32_t>{0});
    std::vector<tbs_oid_t> every = refs(-1, &totals);
    EXPECT_EQ(every.size(), 2u);
    // Sorted because the order of the objects is not part of what is checked.
    std::vector<std::int32_t> sorted = totals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// ---- Arrows of every hyperlink type ---------------------------------------------------------

TEST_P(ObScans, ArrowsOfEveryType) {
    repository = make_repository();
    tbs_dbid_t t1 = 0, t2 = 0;
    std::vector<tbs_dbid_t> arrows;
    // Each failing step returns its own number: 1 for a type, 3 for a hyperlink object, 2 for an
    // arrow.
    ASSERT_EQ(q->update([&](auto) {
                  for (auto [name, t] : {std::pair{"T1", &t1}, std::pair{"T2", &t2}}) {
                      const tbs_oid_t oid = map_test::uuid_n(++serial);
                      if (db_obj_create(q->h, &oid, 16, name, 0, 0, nullptr, t) != 0) return 1;
                  }
                  // Each arrow from the repository object to itself.
                  const tbs_oid_t from = qib_oid, to = qib_oid;
                  // T2 appears twice, so there is one arrow of T1 and two of T2. The scan has to
                  // move on from one type to the next and also return several arrows of a single
                  // type.
                  for (tbs_dbid_t t : {t1, t2, t2}) {
                      const tbs_oid_t hl = map_test::uuid_n(++serial);
                      tbs_dbid_t arrow = 0, obj = 0;
                      // The hyperlink object is made first because the arrow is created with its
                      // id, hl, and the same type t.
                      if (db_obj_create(q->h, &hl, 10, "", t, 0, nullptr, &obj) != 0) return 3;
                      if (db_arrow_create(q->h, t, &qib_oid, &hl, &qib_oid, &from, &qib_oid, &to,
                                          &arrow) != 0)
                          return 2;
                      arrows.push_back(arrow);
                  }
                  return 0;
              }),
              DB_OK);
    open_handle();
    // Three arrows in batches of 2 force at least one resume.
    std::vector<tbs_dbid_t> got = all_of<tbs_dbid_t>(
        [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return ob_next_hlinks_of_any_hltype(h, c, max, out, n);
        },
        2);
    // Comparing sorted vectors ignores order but still catches a missing or repeated arrow.
    std::sort(got.begin(), got.end());
    std::sort(arrows.begin(), arrows.end());
    EXPECT_EQ(got, arrows);
    EXPECT_EQ(h->open_cursors, 0);
}

// ---- Activities -----------------------------------------------------------------------------

TEST_P(ObScans, ActivityScans) {
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[4];
    int n = -1;
    if (!s80()) {
        // An empty scan succeeds and ends on its first call, with a count of 0 and a null cursor.
        ASSERT_EQ(ob_next_activities(h, 0, 0, 0, 0, 0, 0, 0, 0, &cursor, 4, batch, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cursor, nullptr);
        // Set back to -1 so the next check cannot pass on the 0 left by the first scan.
        n = -1;
        ASSERT_EQ(
            ob_next_activities_by_dtsm(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, &cursor, 4, batch, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cursor, nullptr);
    }
    // A type of 0 with an object the qib does not have: the type lookup's
    // failure, nothing opened.
    capture();
    // When s80() is true the block above is skipped and n is still -1, so the 0 expected next
    // shows that the failing call itself clears the count.
    EXPECT_NE(ob_next_activities(h, 0, 0, 0, 0, 0, 0x7fff0000, 0, 0, &cursor, 4, batch, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_NE(
        ob_next_activities_by_dtsm(h, 0, 0, 0, 0, 0, 0, 0, 0x7fff0000, 0, &cursor, 4, batch, &n),
        0);
    // A null cursor address here, and a null output array in the next call, are refused as bad
    // arguments.
    EXPECT_EQ(ob_next_activities(h, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 4, batch, &n),
              TBS_ST_EINVAL);
    EXPECT_EQ(ob_next_activities_by_dtsm(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, &cursor, 4, nullptr, &n),
              TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// ---- Evil twins ------------------------------------------------------------------------------

TEST_P(ObScans, EvilTwinsFromLevelSeven) {
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    // 99 marks the outputs as unwritten, which tells a call that leaves them alone from one that
    // stores 0.
    tbs_dbid_t e = 99, va = 99, vb = 99, oa = 99, ob = 99;
    // The expected message can spell out level 6 because that is the only level below 7 in the
    // instantiation.
    if (fl() < 7) {
        capture();
        EXPECT_EQ(ob_find_evil_twins(h, 0, 0, &cursor, 1, &e, &va, &vb, &oa, &ob), TBS_ST_ERROR);
        const std::string out = captured();
        EXPECT_NE(out.find("Searching for evil twins not supported at feature level 6 (requires "
                           "feature level 7)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(e, 99u);  // nothing written
        EXPECT_EQ(cursor, nullptr);
        return;
    }
    // No directory names two elements alike: the first call ends the
    // search with no pair.
    ASSERT_EQ(ob_find_evil_twins(h, 0, 0, &cursor, 1, &e, &va, &vb, &oa, &ob), 0);
    // The 99 has become 0, so the end of the search is reported through e as well as through the
    // null cursor.
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
    capture();
    EXPECT_EQ(ob_find_evil_twins(h, 0, 0, &cursor, 1, nullptr, &va, &vb, &oa, &ob),
              TBS_ST_EINVAL);
    captured();
}

// ---- Principal lists -------------------------------------------------------------------------

TEST_P(ObScans, PrincipalListArgs) {
    open_handle();
    // A non-null dummy that is never dereferenced here; finding null afterwards proves that the
    // refused call cleared it.
    tbs_dbid_t* list = reinterpret_cast<tbs_dbid_t*>(0x1);
    int n = -1;
    capture();
    // Below the meta-type bound of the feature level, policies are refused.
    if (fl() < 8) {
        const tbs_status_t st = ob_next_acl_objs_prin_visible(h, 43, "x", STG_AREA_HEAP,
                                                               &list, &n);
        EXPECT_EQ(st, TBS_ST_ERROR);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(ob_free_acl_objs_prin(h, nullptr), TBS_ST_EINVAL);
    // At level 8 list still holds the dummy 0x1, so the null handle has to be refused before the
    // list is touched.
    EXPECT_EQ(ob_free_acl_objs_prin(nullptr, list), TBS_ST_EINVAL);
    EXPECT_EQ(ob_next_acl_objs_prin_visible(h, 5, nullptr, STG_AREA_HEAP, &list, &n),
              TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(h->level, 0);
}

// The same fixture under a second suite name, so that its test can be instantiated at level 8
// alone, where policies are not refused.
class ObPrincipals : public ObScans {};

TEST_P(ObPrincipals, PoliciesNamingAUser) {
    const map_test::secured sec = map_test::secure_qib(
        *q, qib_oid, {{43, {{0, 0x2000}}}, {44, {{0, 0x2000}}}, {1, {{0, 0x6000}}}});
    repository = sec.repository;
    ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
    open_handle();
    // The principal by name: the user root.
    const std::string text =
        std::string(tbs_acl_utl_id_kind_to_str(TBS_ACL_ID_KIND_USER)) + ":root";
    // Lists the objects as seen by the given uid. c is declared before scope and so outlives it,
    // and the caller applies to this one call only.
    const auto listed = [&](int uid, qib_mtype_t mtype, stg_area area) {
        qib_caller_t c = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&c);
        tbs_dbid_t* list = nullptr;
        int n = -1;
        EXPECT_EQ(ob_next_acl_objs_prin_visible(h, mtype, text.c_str(), area, &list, &n), 0);
        // Copied out before the list is freed; a count of 0 or less gives an empty vector, which
        // also covers a null list.
        std::vector<tbs_dbid_t> out(list, list + (n > 0 ? n : 0));
        // Only heap lists are freed one by one. A list placed in an area goes when the area is
        // deleted.
        if (area == STG_AREA_HEAP && list != nullptr) {
            EXPECT_EQ(ob_free_acl_objs_prin(h, list), 0);
        }
        return out;
    };
    EXPECT_EQ(listed(0, 43, STG_AREA_HEAP), std::vector<tbs_dbid_t>{sec.policy});
    // The principal text is the same but the caller is uid 4343: the policy is not visible to it,
    // and the call still succeeds with an empty list.
    EXPECT_EQ(listed(4343, 43, STG_AREA_HEAP), std::vector<tbs_dbid_t>{});
    // Into an area of the caller's: the same list, copied.
    stg_area area = stg_create_area(1024);
    EXPECT_EQ(listed(0, 43, area), std::vector<tbs_dbid_t>{sec.policy});
    // Deleted only after listed() has copied the ids out, since the list lives in this area.
    stg_delete_area(&area);
    // Another meta-type below the bound: no list, no database call.
    EXPECT_EQ(listed(0, 5, STG_AREA_HEAP), std::vector<tbs_dbid_t>{});
    // A principal text that does not parse: its status, nothing listed.
    capture();
    tbs_dbid_t* list = nullptr;
    int n = -1;
    EXPECT_NE(ob_next_acl_objs_prin_visible(h, 43, "::not a principal::", STG_AREA_HEAP, &list, &n),
              0);
    captured();
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(h->level, 0);
}

// Each ObScans test runs four times, with level 6 on both schemas, so the branches on fl() and
// s80() are taken both ways.
INSTANTIATE_TEST_SUITE_P(Levels, ObScans,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7},
                                           level{DB_SCHEMA_80, 6}, level{DB_SCHEMA_54, 6}),
                         level_name);
INSTANTIATE_TEST_SUITE_P(Acls, ObPrincipals, ::testing::Values(level{DB_SCHEMA_80, 8}), level_name);

}  // namespace
BROKER_ENV_MAIN()
