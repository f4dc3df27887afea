// Derived-object checkin entries whose configuration-record trees cannot
// be built: out of memory ends the batch before the entry, which the next
// call hands out first (a call with nothing before it fails with 1062 and
// closes its new cursor); any other failure ends the reading, the entries
// handed out so far taken back.  The record reads are stood in from a
// table keyed by the dbids of records the database holds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "do/do_fixture.h"
#include "oplog/oplog_entry_fixture.h"
#include "qib/cr.h"
#include "qib/oplog.h"
#include "tbs/status.h"

namespace fake {

std::map<tbs_dbid_t, tbs_oid_t> records;
std::map<tbs_dbid_t, tbs_status_t> failing;
int outstanding = 0;  // oid arrays handed out and not given back

}  // namespace fake

tbs_status_t cr_get_cr_info(qibinfo*, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                            tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs,
                            std::uint32_t* word1, std::uint32_t* word2, tbs_cr_dep_hash_t** pairs,
                            int* npairs) {
    if (auto f = fake::failing.find(cr); f != fake::failing.end()) return f->second;
    if (fake::records.count(cr) == 0) return TBS_ST_NOT_FOUND;
    *view = 0;
    *data = nullptr;
    *word1 = static_cast<std::uint32_t>(cr);
    *word2 = 0;
    *pairs = nullptr;
    *npairs = 0;
    *noids = 1;
    *oids = new tbs_oid_t[1]{fake::records[cr]};
    ++fake::outstanding;
    *nsubs = 0;
    *subs = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t cr_free_cr_info(qibinfo*, tbs_cr_compressed_t*, tbs_oid_t* oids, int, tbs_dbid_t* subs,
                             int, tbs_cr_dep_hash_t*, int) {
    if (oids != nullptr) {
        delete[] oids;
        --fake::outstanding;
    }
    delete[] subs;
    return TBS_STATUS_OK;
}

namespace {

class EntryTrees : public do_test::DoTest {
protected:
    void SetUp() override {
        DoTest::SetUp();
        fake::records.clear();
        fake::failing.clear();
        fake::outstanding = 0;
    }
    void TearDown() override {
        EXPECT_EQ(fake::outstanding, 0);
        DoTest::TearDown();
    }
    // n derived-object checkin entries, each with a record of its own; the
    // records' dbids.
    std::vector<tbs_dbid_t> checkins(int n) {
        const tbs_dbid_t self = b().this_replica(0);
        qib_oplog_data_t d{};
        d.op = 173;
        std::vector<char> payload = oplog_test::encoded(&d);
        EXPECT_FALSE(payload.empty());
        std::vector<tbs_dbid_t> crs;
        for (int i = 0; i < n; ++i) {
            const tbs_oid_t o = oid_of(make(9));
            const tbs_dbid_t cr = record({o});
            fake::records[cr] = o;
            crs.push_back(cr);
            qib_oplog_order_t order = 0;
            EXPECT_EQ(q->update([&](auto) {
                return oplog_test::append(q->h, self, cr, {}, payload, &order);
            }),
                      DB_OK);
        }
        return crs;
    }
    // One reading of up to max; the records' word1 (their dbids) handed out.
    tbs_status_t read(int max, std::vector<tbs_dbid_t>* got) {
        std::vector<qib_oplog_ent_t> e(static_cast<std::size_t>(max));
        std::vector<qib_event_legacy_info_t> ev(static_cast<std::size_t>(max));
        int n = -1;
        const tbs_status_t st =
            oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, ev.data(), &cursor, e.data(), &n);
        got->clear();
        for (int i = 0; i < n; ++i) {
            const qib_oplog_ent_t& x = e[static_cast<std::size_t>(i)];
            EXPECT_NE(x.cr, nullptr);
            if (x.cr != nullptr) got->push_back(x.cr->value1);
        }
        if (st != 0) {
            EXPECT_EQ(n, 0);
        }
        EXPECT_EQ(oplog_free_entries(h, &cursor, n, e.data()), 0);
        return st;
    }
    qib_oplog_cursor_t* cursor = nullptr;
};

TEST_P(EntryTrees, OutOfMemoryEndsTheBatchBeforeTheEntry) {
    const std::vector<tbs_dbid_t> crs = checkins(4);
    open_handle();
    std::vector<tbs_dbid_t> got;
    fake::failing[crs[1]] = TBS_ST_ENOMEM;
    ASSERT_EQ(read(4, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[0]}));
    ASSERT_NE(cursor, nullptr);
    // Still no memory: nothing before the entry, so the call fails; the
    // cursor it did not make stays, at the same entry.
    ASSERT_EQ(read(4, &got), TBS_ST_ENOMEM);
    EXPECT_TRUE(got.empty());
    ASSERT_NE(cursor, nullptr);
    fake::failing.clear();
    ASSERT_EQ(read(2, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[1], crs[2]}));
    ASSERT_EQ(read(4, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[3]}));
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    // A new cursor whose first entry's tree fails is closed again.
    fake::failing[crs[0]] = TBS_ST_ENOMEM;
    EXPECT_EQ(read(4, &got), TBS_ST_ENOMEM);
    EXPECT_EQ(cursor, nullptr);
    expect_clean();
}

TEST_P(EntryTrees, AnyOtherFailureEndsTheReadingAndTakesItsEntriesBack) {
    const std::vector<tbs_dbid_t> crs = checkins(3);
    open_handle();
    std::vector<tbs_dbid_t> got;
    fake::failing[crs[2]] = TBS_ST_NOT_FOUND;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(3, &got), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(cursor, nullptr);
    // Read up to the failing entry, then fail on it: the cursor stays.
    ASSERT_EQ(read(1, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[0]}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(3, &got), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(cursor, nullptr);
    fake::failing.clear();
    ASSERT_EQ(read(3, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[1], crs[2]}));
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

// A failed reading leaves a cursor it did not make where the reading
// found it, even when a batch was used up on the way: the next reading
// hands out the same entries, none skipped.
TEST_P(EntryTrees, AFailedReadingLeavesTheCursorWhereItWas) {
    const std::vector<tbs_dbid_t> crs = checkins(OPLOG_BATCH + 2);
    open_handle();
    std::vector<tbs_dbid_t> got;
    ASSERT_EQ(read(1, &got), 0);
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{crs[0]}));
    fake::failing[crs[OPLOG_BATCH]] = TBS_ST_NOT_FOUND;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(2 * OPLOG_BATCH, &got), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(cursor, nullptr);
    fake::failing.clear();
    ASSERT_EQ(read(2 * OPLOG_BATCH, &got), 0);
    EXPECT_EQ(got, std::vector<tbs_dbid_t>(crs.begin() + 1, crs.end()));
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryTrees, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
