// Derived-object link counts in lock area 2 on fixture qibs: changes made
// in single steps inside one transaction, a change without a record, the
// change of 0 and the area-1 refusal, the batch, the reads and the scans
// by derived object and by view.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "do/do_fixture.h"
#include "qib/do.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db_fixture.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "tbs/status.h"

namespace {

using do_test::DoTest;

class LinkCounts : public DoTest {
protected:
    std::int32_t total(const tbs_oid_t& o) {
        std::int32_t t = -99;
        const tbs_status_t st = do_oid_get_ref(h, &o, &t);
        EXPECT_TRUE(st == 0 || st == TBS_ST_NOT_FOUND) << st;
        return t;
    }
    std::int32_t in_view(const tbs_oid_t& o, const tbs_uuid_t& v) {
        std::int32_t c = -99;
        EXPECT_EQ(do_get_view_link_counts(h, &v, &o, 1, &c), 0);
        return c;
    }
};

TEST_P(LinkCounts, ChangesInSingleStepsOfOneTransaction) {
    const tbs_dbid_t d = make(9);
    const tbs_oid_t o = oid_of(d);
    const tbs_oid_t missing = map_test::uuid_n(0xabc);
    const tbs_uuid_t va = map_test::uuid_n(0x801), vb = map_test::uuid_n(0x802);
    open_handle();
    // No record yet: -2 changes nothing and succeeds; the read is 1002, -1.
    ASSERT_EQ(do_oid_update_ref(h, &missing, &va, -2), 0);
    std::int32_t t = 5;
    EXPECT_EQ(do_oid_get_ref(h, &missing, &t), TBS_ST_NOT_FOUND);
    EXPECT_EQ(t, -1);
    // +3 makes the record and three steps.
    ASSERT_EQ(do_oid_update_ref(h, &o, &va, 3), 0);
    EXPECT_EQ(total(o), 3);
    EXPECT_EQ(in_view(o, va), 3);
    ASSERT_EQ(do_oid_update_ref(h, &o, &vb, 1), 0);
    EXPECT_EQ(total(o), 4);
    ASSERT_EQ(do_get_ref(h, d, &t), 0);
    EXPECT_EQ(t, 4);
    // -5 in view a: three steps there, the rest taken from the null view,
    // which has no count; never below 0.
    ASSERT_EQ(do_oid_update_ref(h, &o, &va, -5), 0);
    EXPECT_EQ(total(o), 1);
    EXPECT_EQ(in_view(o, va), 0);
    EXPECT_EQ(in_view(o, vb), 1);
    // INT32_MIN has no count of steps, and a change past the bound either
    // way would hold area 2 for as many steps: refused, nothing changed.
    capture();
    for (const std::int32_t change :
         {INT32_MIN, DO_LC_CHANGE_MAX + 1, -DO_LC_CHANGE_MAX - 1, INT32_MAX}) {
        EXPECT_EQ(do_oid_update_ref(h, &o, &vb, change), TBS_ST_EINVAL) << change;
    }
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"do_oid_update_ref\""),
              std::string::npos);
    EXPECT_EQ(total(o), 1);
    // The bound itself is taken (a step a unit: at one level only).
    if (fl() == 8) {
        ASSERT_EQ(do_oid_update_ref(h, &o, &vb, DO_LC_CHANGE_MAX), 0);
        EXPECT_EQ(total(o), 1 + DO_LC_CHANGE_MAX);
    }
    expect_clean();
}

TEST_P(LinkCounts, AreaTwoIsRefusedInsideAnAreaOneTransaction) {
    const tbs_dbid_t d = make(9);
    const tbs_oid_t o = oid_of(d);
    const tbs_uuid_t va = map_test::uuid_n(0x803);
    open_handle();
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    // A change of 0 opens no transaction: nothing to refuse.
    EXPECT_EQ(do_oid_update_ref(h, &o, &va, 0), 0);
    capture();
    EXPECT_EQ(do_oid_update_ref(h, &o, &va, 1), TBS_ST_ERROR);
    std::int32_t t = 0;
    EXPECT_EQ(do_oid_get_ref(h, &o, &t), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Attempt to access two database areas simultaneously"),
              std::string::npos);
    map_db_abort_trans_ext(h);
    EXPECT_EQ(total(o), -1);
    expect_clean();
}

TEST_P(LinkCounts, BatchesApplyAllButTheMissing) {
    const tbs_oid_t d1 = oid_of(make(9)), d2 = oid_of(make(9));
    const tbs_oid_t missing = map_test::uuid_n(0xabd);
    const tbs_uuid_t va = map_test::uuid_n(0x804);
    open_handle();
    const tbs_oid_t first[2] = {d1, d2};
    const std::int32_t plus[2] = {1, 1};
    ASSERT_EQ(do_oid_update_ref_batch(h, first, &va, plus, 2), 0);
    const tbs_oid_t oids[3] = {d1, missing, d2};
    const std::int32_t changes[3] = {1, -1, -1};
    ASSERT_EQ(do_oid_update_ref_batch(h, oids, &va, changes, 3), 0);
    EXPECT_EQ(total(d1), 2);
    EXPECT_EQ(total(d2), 0);
    EXPECT_EQ(total(missing), -1);
    // Only single steps: the batch is refused whole.
    const std::int32_t bad[3] = {1, 2, 1};
    capture();
    EXPECT_EQ(do_oid_update_ref_batch(h, oids, &va, bad, 3), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(total(d1), 2);
    // The count of one derived object in the view, into each of n entries.
    std::int32_t counts[3] = {-9, -9, -9};
    ASSERT_EQ(do_get_view_link_counts(h, &va, &d1, 3, counts), 0);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[2], 2);
    ASSERT_EQ(do_get_view_link_counts(h, &va, &d2, 1, counts), 0);
    EXPECT_EQ(counts[0], 0);
    expect_clean();
}

TEST_P(LinkCounts, ScansByDerivedObjectAndByView) {
    const tbs_oid_t d1 = oid_of(make(9)), d2 = oid_of(make(9)), lone = oid_of(make(9));
    const tbs_uuid_t v1 = map_test::uuid_n(0x805), v2 = map_test::uuid_n(0x806),
                     v3 = map_test::uuid_n(0x807), empty = map_test::uuid_n(0x808);
    const tbs_dbid_t plain = b().element(b().brtype("main"), 5, "f.c");
    open_handle();
    ASSERT_EQ(do_oid_update_ref(h, &d1, &v1, 1), 0);
    ASSERT_EQ(do_oid_update_ref(h, &d1, &v2, 2), 0);
    ASSERT_EQ(do_oid_update_ref(h, &d1, &v3, 3), 0);
    ASSERT_EQ(do_oid_update_ref(h, &d2, &v2, 4), 0);
    // The views of d1, two per batch: 2, then 1 with the cursor finished,
    // then the end without a transaction.
    qib_cursor_h_t c = nullptr;
    tbs_uuid_t views[2];
    std::int32_t counts[2];
    std::vector<std::pair<std::string, std::int32_t>> seen;
    std::vector<int> batches;
    for (int guard = 0; guard < 10; ++guard) {
        int n = -1;
        ASSERT_EQ(do_oid_next_ref_views(h, &d1, &c, 2, views, counts, &n), 0);
        batches.push_back(n);
        for (int i = 0; i < n; ++i)
            seen.emplace_back(std::string(reinterpret_cast<const char*>(&views[i]), 16),
                              counts[i]);
        if (c == nullptr) break;
    }
    EXPECT_EQ(batches, (std::vector<int>{2, 1, 0}));
    std::sort(seen.begin(), seen.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::memcmp(seen[0].first.data(), &v1, 16), 0);
    EXPECT_EQ(seen[2].second, 3);
    // A derived object without views: count 0, the cursor gone at once.
    int n = -1;
    ASSERT_EQ(do_oid_next_ref_views(h, &lone, &c, 2, views, counts, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    // The derived objects view 2 links.
    tbs_oid_t oids[8];
    std::int32_t vc[8];
    ASSERT_EQ(do_lc_next_view_link_counts(h, &v2, &c, 8, oids, vc, &n), 0);
    ASSERT_EQ(n, 2);
    const bool d1_first = std::memcmp(&oids[0], &d1, 16) == 0;
    EXPECT_EQ(vc[d1_first ? 0 : 1], 2);
    EXPECT_EQ(vc[d1_first ? 1 : 0], 4);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(do_lc_next_view_link_counts(h, &v2, &c, 8, oids, vc, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(do_lc_next_view_link_counts(h, &empty, &c, 8, oids, vc, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    // do_get_ref reads derived objects only.
    std::int32_t t = 0;
    capture();
    EXPECT_EQ(do_get_ref(h, plain, &t), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(t, -1);
    expect_clean();
}

// A second process reading area 2 while a change is made: asked at each
// commit, it waits for the lock that the change holds and reads what the
// commit left.
db_test::child_process* peer = nullptr;
int asked = 0;
int end_and_ask_peer(db_handle* dbh) {
    if (peer != nullptr) {
        peer->send(1);
        ++asked;
    }
    return db_end_trans(dbh);
}
const map_db_trans_ops asking_peer = {db_start_trans_get_info, end_and_ask_peer, db_abort_trans,
                                      db_get_db_gen_num};

TEST_P(LinkCounts, ASecondProcessSeesTheWholeChangeOrNone) {
    const tbs_oid_t o = oid_of(make(9));
    const tbs_uuid_t va = map_test::uuid_n(0x809);
    const std::string dir = q->dir;
    // The reader: one area-2 read transaction per request, the total
    // sent back (-1 without a record, -100 - the result on a failure).
    db_test::child_process reader([&](db_test::child_process& self) {
        db_handle* dbh = nullptr;
        if (db_open_db_skip_host_check("reader", dir.c_str(), DB_INTENT_READ, 9, &dbh) != 0)
            dbh = nullptr;
        while (self.receive() == 1) {
            std::int32_t total = -1;
            int r = dbh == nullptr ? 99 : db_start_trans(dbh, DB_TRANS_READ, DB_AREA_DO_LINKS);
            if (r == DB_OK) {
                r = db_do_lc_get(dbh, &o, &total);
                db_end_trans(dbh);
            }
            self.send(r == DB_OK ? total : r == DB_NOT_FOUND ? -1 : -100 - r);
        }
        if (dbh != nullptr) db_close_db(dbh);
    });
    open_handle();
    map_set_db_trans_ops_for_test(&asking_peer);
    // Each change commits once, and the reader sees it whole.
    std::vector<int> seen;
    for (const std::int32_t change : {3, -2, 4}) {
        asked = 0;
        peer = &reader;
        const int st = do_oid_update_ref(h, &o, &va, change);
        peer = nullptr;
        EXPECT_EQ(st, 0) << change;
        EXPECT_EQ(asked, 1) << change;
        for (int i = 0; i < asked; ++i) seen.push_back(reader.receive());
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 1, 5}));
    reader.send(0);
    EXPECT_EQ(reader.join(), 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, LinkCounts, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
