// Elements: the pool list and the crde word, the main branch, the walk over
// a pool's elements, deletion and the listing by metatype, in both schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "objects/elem/elem.h"
#include "objects/objlist/objlist.h"
#include "vtree_fixture.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;
using L = std::vector<std::int32_t>;

// The tests work through a schema tag: txn and q.read hand the lambda a value s, and decltype(s)
// picks the template instance under test. The suite runs once for each schema in vt_test::schemas.
class Elements : public vt_test::tree_test {
protected:
    // The array starts out filled with -9, so an entry that the call leaves unwritten can be told
    // from a stored 0. The size passed is the room in the array; the stored count comes back
    // separately through count.
    template <class S>
    L list(tbs_dbid_t e, int size, int* count) {
        L out(static_cast<std::size_t>(size), -9);
        db__elem_get_info<S>(q.h, e, size, out.data(), count);
        return out;
    }
};

TEST_P(Elements, PoolListAndCrdeWord) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem();
        int count = -1;
        std::int32_t crde = -1;
        // A fresh element reports a count of 0 and still writes entry 0 as 0; the other three keep
        // the filler.
        EXPECT_EQ(list<S>(e, 4, &count), L({0, -9, -9, -9}));
        EXPECT_EQ(count, 0);
        const L four{0, 101, 102, 103};
        db__elem_set_info<S>(q.h, e, four.data(), 0);  // count 0: nothing
        EXPECT_EQ(list<S>(e, 4, &count)[1], -9);
        // Storing into a fresh element clears the crde word.
        db__elem_set_info<S>(q.h, e, four.data(), 4);
        EXPECT_EQ(list<S>(e, 4, &count), four);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(list<S>(e, 2, &count), L({0, 101}));
        EXPECT_EQ(count, 4) << "the stored count, beyond the array";
        // Entries at and above a smaller count keep their values.
        const L two{0, 201};
        db__elem_set_info<S>(q.h, e, two.data(), 2);
        EXPECT_EQ(list<S>(e, 4, &count), L({0, 201, -9, -9}));
        EXPECT_EQ(count, 2);
        db::eng en(q.h);
        en.find_dbid(S::elem::dbid, e);
        // The record is read directly because list() shows nothing past the stored count. pools
        // holds entries 1 to 3, so 201 comes from the second store, and 102 and 103 are left over
        // from the first.
        typename S::elem::record raw{};
        en.recread(&raw);
        EXPECT_EQ(L(raw.pools, raw.pools + 3), L({201, 102, 103})) << "kept in the record";

        const tbs_dbid_t f = elem();
        db__elem_get_crde<S>(q.h, f, &crde);
        EXPECT_EQ(crde, 0);
        db__elem_set_crde<S>(q.h, f, 0x20000777);
        db__elem_get_crde<S>(q.h, f, &crde);
        EXPECT_EQ(crde, 0x20000777);
        EXPECT_EQ(list<S>(f, 4, &count)[0], 0) << "word 0 is never handed out";
        EXPECT_EQ(count, 1);
        // Setting the crde word already raised the count to 1, so this element no longer counts as
        // fresh and the store must leave the word alone.
        db__elem_set_info<S>(q.h, f, four.data(), 3);
        db__elem_get_crde<S>(q.h, f, &crde);
        EXPECT_EQ(crde, 0x20000777) << "kept once the element has a list";
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Elements, ABadListIsAnInternalError) {
    // In this style the death test child starts the test program afresh and runs this test again
    // up to the dying statement, so the steps before it must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tbs_dbid_t e = 0;
    txn([&](auto) { e = elem(); });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Three inputs break the rules: a count of 5, a count of -1, and a list whose entry 0 is 7
    // instead of 0.
    const L five{0, 1, 2, 3, 4}, word0{7, 1};
    auto set = [&](const L& l, int count) {
        return q.call(db::call_kind::update,
                      [&](auto s) { db__elem_set_info<decltype(s)>(q.h, e, l.data(), count); });
    };
    EXPECT_DEATH(set(five, 5), "Internal error in \"lib/db/src/objects/elem/elem.cpp\"");
    EXPECT_DEATH(set(five, -1), "Internal error in");
    EXPECT_DEATH(set(word0, 2), "Internal error in");
    // The failing calls died in child processes, so the parent's transaction is still open and has
    // to be ended here.
    db_abort_trans(q.h);
}

TEST_P(Elements, PoolWalkReadsAtLeast128ElementsPerCall) {
    constexpr tbs_dbid_t P = 0x20000500, OTHER = 0x20000501;
    V want;
    txn([&](auto s) {
        using S = decltype(s);
        for (int i = 0; i < 1000; ++i) {
            // Metatypes 5 and 4 alternate, so a walk that covered just one of them would miss some
            // of the wanted elements.
            const tbs_dbid_t e = elem(i % 2 == 0 ? 5 : 4);
            if (i == 600) {
                db__elem_set_crde<S>(q.h, e, static_cast<std::int32_t>(P));  // entry 0 counts
                want.push_back(e);
            } else if (i == 300 || i == 301 || i == 999) {
                // P stands in entry 2, behind another pool, so a search that looked at the first
                // pool alone would not find it.
                const L l{0, static_cast<std::int32_t>(OTHER), static_cast<std::int32_t>(P)};
                db__elem_set_info<S>(q.h, e, l.data(), 3);
                want.push_back(e);
            } else if (i == 700) {
                // Beyond the count: not in the list.
                const L l{0, static_cast<std::int32_t>(OTHER), static_cast<std::int32_t>(P)};
                db__elem_set_info<S>(q.h, e, l.data(), 3);
                // The second store lowers the count to 2. P stays in the record's third word but
                // is no longer in the list, so the walk must go by the count.
                db__elem_set_info<S>(q.h, e, l.data(), 2);
            }
        }
    });
    std::sort(want.begin(), want.end());
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        for (int n : {1, 2, 10, 200}) {
            std::vector<int> batches;
            EXPECT_EQ(all(
                          n,
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                              db__elem_next_pool_elems<S>(q.h, P, c, k, out, cnt);
                          },
                          &batches),
                      want)
                << n;
            // Empty batches with the cursor open, each after 128 elements
            // (or n, when more): the walk gets through 1000 in few calls.
            const int per = std::max(n, 128);
            EXPECT_GE(static_cast<int>(batches.size()), 1000 / per) << n;
            EXPECT_LE(static_cast<int>(batches.size()), 1000 / per + 5) << n;
            if (n <= 10) {
                // None of the first 300 elements created carries P, so a call that stops after 128
                // of them returns nothing and must leave the cursor open for the next call.
                EXPECT_EQ(batches[0], 0) << n;
            }
        }
    }),
              DB_OK);
}

TEST_P(Elements, MainBranchAndDeletion) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t bare = elem(4);
        EXPECT_EQ(db__elem_get_main_bra<S>(q.h, bare), 0u);
        EXPECT_EQ(del(bare), 0);  // only its record goes
        const tbs_dbid_t e = elem(), b = main_branch(e);
        // A second branch directly on the element, of another type: the main branch lookup must
        // still answer b, and deletion must reach the versions of both branches.
        const tbs_dbid_t twin = branch(e, 0, vt_test::DEV_TYPE);
        version(b);
        version(twin);
        EXPECT_EQ(db__elem_get_main_bra<S>(q.h, e), b);
        EXPECT_EQ(del(e), 0);
        EXPECT_EQ(records(S::elem::rec), 0);
        EXPECT_EQ(records(S::branch::rec), 0) << "every branch of the element goes";
        EXPECT_EQ(records(S::version::rec), 0);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Elements, ListingByMetatypeIncludesTreeElements) {
    V files, trees, dirs;
    txn([&](auto s) {
        using S = decltype(s);
        // Creation interleaves the three metatypes, so each listing has to pick its own elements
        // out of a mixed run of dbids.
        for (int i = 0; i < 3; ++i) {
            files.push_back(elem(5));
            trees.push_back(elem(4));
            dirs.push_back(elem(2));
        }
        for (auto [m, want] : {std::pair{5, files}, {4, trees}, {2, dirs}}) {
            EXPECT_EQ(all(2, [&](db_cursor** c, int k, tbs_dbid_t* out,
                                 int* cnt) { db__elem_next_objs<S>(q.h, m, c, k, out, cnt); }),
                      want)
                << m;
            if (m == 2) continue;  // the namespace's own listing
            // The listing by metatype sends 4 and 5 here.
            EXPECT_EQ(all(2, [&](db_cursor** c, int k, tbs_dbid_t* out,
                                 int* cnt) { db__obj_next_objs<S>(q.h, m, c, k, out, cnt); }),
                      want)
                << m;
        }
    });
    for (qib_mtype_t bad : {3, 8, 11, -1}) {
        // A new capture for each metatype makes sure that the message checked below comes from
        // this call and not from an earlier round.
        db_test::output_capture cap;
        EXPECT_EQ(q.read([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[2];
            int n = 0;
            db__elem_next_objs<decltype(s)>(q.h, bad, &c, 2, out, &n);
        }),
                  DB_FAILED)
            << bad;
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent")) << bad;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemas, Elements, vt_test::schemas, vt_test::schema_name);

}  // namespace
