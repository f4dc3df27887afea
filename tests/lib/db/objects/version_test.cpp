// Versions on their branches: numbering, the latest and as-of searches, the
// number look-up, the predecessor rule, renumbering, containers, the
// iterators, the mod-master check and its waiver, and the utility entries
// on version times and branch counters, in both schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "objects/container/container.h"
#include "base/core/cursor.h"
#include "base/core/handle.h"
#include "objects/label/label.h"
#include "objects/obj/obj.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// Shortcuts for the two questions the tests ask most: the latest version of a branch, and the
// number of a version.
class Versions : public vt_test::tree_test {
protected:
    // Without as_of this is the plain latest version. The two result pointers may be left null
    // when only the dbid matters.
    template <class S>
    tbs_dbid_t latest(tbs_dbid_t b, const tbs_timeval_t* as_of = nullptr, int* is_latest = nullptr,
                      std::int32_t* num = nullptr) {
        return db__ver_get_latest_bra_ver_modified<S>(q.h, b, as_of, is_latest, num);
    }
    template <class S>
    std::int32_t number(tbs_dbid_t v) {
        // The start value 99 is neither a number the tests expect nor -1, the number of a version
        // that has none, so a read that writes nothing is noticed.
        std::int32_t n = 99;
        db__ver_get_ver<S>(q.h, v, nullptr, nullptr, &n, nullptr, nullptr);
        return n;
    }
};

TEST_P(Versions, AppendsNumberFromTheBranchCounterAndKeepTheTime) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e);
        // The counter is the number the next version will get, so it is 0 on a new branch and one
        // past the highest number after each append.
        EXPECT_EQ(counter<S>(b), 0);
        const tbs_dbid_t fresh = object(8);
        // All results start at values a new version must not have, so the checks below show that
        // each one is written.
        tbs_dbid_t el = 1, br = 1, cont = 1;
        std::int32_t num = 0;
        int flag = 1;
        db__ver_get_ver<S>(q.h, fresh, &el, &br, &num, &cont, &flag);
        EXPECT_EQ(V({el, br, cont}), V({0, 0, 0}));
        EXPECT_EQ(num, -1);
        EXPECT_EQ(flag, 0);
        const tbs_dbid_t v0 = version(b, 100, 5);
        EXPECT_EQ(counter<S>(b), 1);
        // The times go down and then far up while the numbers simply rise: numbering follows the
        // counter and never the time. The values also cover negative seconds and the largest
        // signed 32-bit second.
        const tbs_dbid_t v1 = version(b, -7, 999999), v2 = version(b, 0x7fffffff, 0);
        EXPECT_EQ(counter<S>(b), 3);
        EXPECT_EQ(number<S>(v0), 0);
        EXPECT_EQ(number<S>(v1), 1);
        EXPECT_EQ(number<S>(v2), 2);
        db__ver_get_ver<S>(q.h, v1, &el, &br, &num, &cont, &flag);
        EXPECT_EQ(V({el, br}), V({e, b}));
        // The time is the record's two signed words, read back as written.
        tbs_timeval_t t{};
        db__ver_get_ctime<S>(q.h, v1, &t);
        EXPECT_EQ(t.tv_sec, -7);
        EXPECT_EQ(t.tv_usec, 999999);
        // The time can be changed after the version exists; both words are replaced.
        const tbs_timeval_t later{1234, 56};
        db__ver_set_ctime<S>(q.h, v1, &later);
        db__ver_get_ctime<S>(q.h, v1, &t);
        EXPECT_EQ(t.tv_sec, 1234);
        EXPECT_EQ(t.tv_usec, 56);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Versions, LatestAndAsOfSearchesSkipCheckoutsAndLaterVersions) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e), other = branch(elem());
        EXPECT_EQ(latest<S>(b), 0u);
        // A checked-out version is on the branch but has no number yet, so the branch still counts
        // as having no latest version.
        checkout(b, 0x20000900, 1);
        EXPECT_EQ(latest<S>(b), 0u) << "only a checked-out version";
        const tbs_dbid_t v0 = version(b, 100, 0), v1 = version(b, 200, 10);
        checkout(b, 0x20000901, 0);
        version(other, 150, 0);  // another branch's versions stay out
        int is_latest = -1;
        std::int32_t num = -1;
        EXPECT_EQ(latest<S>(b, nullptr, &is_latest, &num), v1);
        EXPECT_EQ(is_latest, 1);
        EXPECT_EQ(num, 1);
        // The versions are at 100.000000 and 200.000010. A version matches when its time is not
        // later than as_of, compared by seconds and then by microseconds: {200, 9} misses the
        // newer one and gives v0. is_latest is 1 only when the version found is also the latest
        // without a time limit, and 0 when nothing is found.
        struct {
            tbs_timeval_t as_of;
            tbs_dbid_t want;
            int is_latest;
        } cases[] = {
            {{99, 999999}, 0, 0},  // earlier than every version
            {{100, 0}, v0, 0},     // exactly the older one's time
            {{200, 9}, v0, 0},     // the microseconds decide
            {{200, 10}, v1, 1},    // exactly the newer one's time
            {{-1, 0}, 0, 0},       // signed seconds
            {{0x7fffffff, 0}, v1, 1},
        };
        for (const auto& c : cases) {
            // Reset in each round, so that a value left from the round before cannot pass as an
            // answer.
            is_latest = -1;
            EXPECT_EQ(latest<S>(b, &c.as_of, &is_latest, &num), c.want) << c.as_of.tv_sec;
            EXPECT_EQ(is_latest, c.is_latest) << c.as_of.tv_sec;
        }
        // The short form gives the same answer as the search without a time, and takes null for
        // both results.
        EXPECT_EQ(db__ver_get_latest_bra_ver<S>(q.h, b, nullptr, nullptr), v1);
    });
}

TEST_P(Versions, NumberLookUpAnswersNumberedVersionsOnly) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        const tbs_dbid_t v0 = version(b), v1 = version(b);
        checkout(b, 0x20000900, 0);
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, 0), v0);
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, 1), v1);
        // 2 is the value of the counter, the number to be handed out next, and so no version has
        // it yet.
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, 2), 0u);
        // -1 is held by the checked-out version only.
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, -1), 0u);
        // An unknown branch is answered with 0 like an unknown number, not refused.
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b + 1000, 0), 0u);
    });
}

TEST_P(Versions, PredecessorsAcrossDeletionsSproutPointsAndCheckouts) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e);
        const tbs_dbid_t v0 = version(b), v1 = version(b), v2 = version(b), v3 = version(b);
        // sub sprouts from v1, which makes v1 the predecessor of its version 0, although v1 lies
        // on another branch.
        const tbs_dbid_t sub = branch(b, v1, vt_test::DEV_TYPE);
        const tbs_dbid_t s0 = version(sub), s1 = version(sub);
        // The last argument is the predecessor's number: -1 for a checkout from nothing, 1 for the
        // checkout of s1 on the sub-branch.
        const tbs_dbid_t co_none = checkout(b, 0x20000900, 0, -1);
        const tbs_dbid_t co_v3 = checkout(sub, 0x20000901, 0, 1);
        // Deleted before the table is walked, so that the numbers on the main branch are 0, 1 and
        // 3. The search from 3 must step down to 1 instead of looking for exactly 2.
        EXPECT_EQ(del(v2), 0);
        struct {
            tbs_dbid_t version, pred;
            int checked_out, same_branch;
        } cases[] = {
            {v0, 0, 0, 0},                         // version 0 of a main branch
            {v1, v0, 0, 1},       {v3, v1, 0, 1},  // past the deleted version 2
            {s0, v1, 0, 0},                        // version 0 of a sub-branch: its sprout version
            {s1, s0, 0, 1},       {co_none, 0, 1, 1},  // checked out from nothing
            {co_v3, s1, 1, 1},                         // checked out from number 1 of its branch
            {object(8), 0, 0, 0},                      // a new version is on no branch
        };
        for (const auto& c : cases) {
            // The start values 77 and 7 differ from every expected result, so an output that is
            // not written fails its check, also where 0 is expected.
            tbs_dbid_t pred = 77;
            int k = 7, same = 7;
            db__ver_get_pred_ver<S>(q.h, c.version, &pred, &k, &same);
            EXPECT_EQ(pred, c.pred) << c.version;
            EXPECT_EQ(k, c.checked_out) << c.version;
            EXPECT_EQ(same, c.same_branch) << c.version;
        }
        // A checkout whose predecessor number has gone answers 0.
        EXPECT_EQ(del(s1), 0);
        tbs_dbid_t pred = 77;
        int k = 0, same = 0;
        // A checkout names its predecessor by exact number. With number 1 gone it gives 0 and does
        // not fall back to s0, unlike a numbered version, which takes the next lower one.
        db__ver_get_pred_ver<S>(q.h, co_v3, &pred, &k, &same);
        EXPECT_EQ(pred, 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Versions, RenumberingMovesTheLatestVersionUpAndTheCounterAfterIt) {
    // Declared outside the transactions because the later ones go on with the same branch.
    tbs_dbid_t b = 0, v0 = 0, v1 = 0;
    txn([&](auto s) {
        using S = decltype(s);
        b = main_branch(elem());
        v0 = version(b);
        v1 = version(b);
        db__ver_set_gen_num<S>(q.h, v1, 1);  // its own number: nothing
        EXPECT_EQ(counter<S>(b), 2);
        // The current counter value is the lowest new number allowed. The version takes 2 and the
        // counter moves to 3, so that the counter stays above every number on the branch.
        db__ver_set_gen_num<S>(q.h, v1, 2);  // the counter itself
        EXPECT_EQ(number<S>(v1), 2);
        EXPECT_EQ(counter<S>(b), 3);
        db__ver_set_gen_num<S>(q.h, v1, 40);
        EXPECT_EQ(counter<S>(b), 41);
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, 40), v1);
        // The number the version had before is free and finds nothing.
        EXPECT_EQ(db__ver_gen_num_to_dbid<S>(q.h, b, 2), 0u);
        // The next append takes 41, which makes this new version the latest one; the two
        // renumberings below therefore look the latest version up and do not use v1.
        EXPECT_EQ(number<S>(version(b)), 41);
    });
    // A counter of INT_MAX could hand out no further number.
    db_test::output_capture cap;
    EXPECT_EQ(attempt([&](auto s) {
                  using S = decltype(s);
                  db__ver_set_gen_num<S>(
                      q.h, db__ver_get_latest_bra_ver<S>(q.h, b, nullptr, nullptr), INT_MAX);
              }),
              DB_FAILED);
    EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema from 'tester'"));
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t top = db__ver_get_latest_bra_ver<S>(q.h, b, nullptr, nullptr);
        // The highest number that works: the version becomes INT_MAX - 1 and the counter INT_MAX.
        db__ver_set_gen_num<S>(q.h, top, INT_MAX - 1);
        EXPECT_EQ(counter<S>(b), INT_MAX);
    });
    db_test::output_capture cap2;
    // The append would take number INT_MAX and then need a counter of INT_MAX + 1, which a signed
    // 32-bit value cannot hold, so it has to fail.
    EXPECT_EQ(attempt([&](auto) { version(b); }), DB_FAILED) << "no number left to append";
    cap2.finish();
    EXPECT_EQ(q.check(), "");
}

// A request the tree cannot take comes from a client: it is refused
// (message 87, result 1) before anything is written, and the process goes on.
TEST_P(Versions, RenumberingOutsideItsBoundsAndAppendingToNoElementAreRefused) {
    tbs_dbid_t b = 0, v0 = 0, v1 = 0, co = 0;
    txn([&](auto) {
        b = main_branch(elem());
        v0 = version(b);
        v1 = version(b);
        co = checkout(b, 0x20000900, 0);
    });
    // All the refused requests run inside this one transaction. It stays usable after each
    // refusal, and the values read at the end would show anything that had been written on the
    // way.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    auto in_call = [&](auto f) { return q.call(db::call_kind::update, f); };
    // A branch object that was created but never connected to an element, so a version appended to
    // it would belong to none.
    const tbs_dbid_t unsprouted = object(11);
    // The branch has v0 as number 0, v1 as number 1 and a counter of 2. So v0 is not the latest
    // version, -1 for v1 lies below the counter, and co has no number to change.
    const struct {
        const char* what;
        std::function<void()> request;
    } cases[] = {
        {"not the latest",
         [&] {
             db::by_schema(q.h->schema_version,
                           [&](auto s) { db__ver_set_gen_num<decltype(s)>(q.h, v0, 5); });
         }},
        {"below the counter",
         [&] {
             db::by_schema(q.h->schema_version,
                           [&](auto s) { db__ver_set_gen_num<decltype(s)>(q.h, v1, 1 - 2); });
         }},
        {"checked out",
         [&] {
             db::by_schema(q.h->schema_version,
                           [&](auto s) { db__ver_set_gen_num<decltype(s)>(q.h, co, 9); });
         }},
        {"a branch sprouted from nothing", [&] { version(unsprouted); }},
    };
    // A capture for each case ties the message to the request that caused it.
    for (const auto& c : cases) {
        db_test::output_capture cap;
        EXPECT_EQ(in_call([&](auto) { c.request(); }), DB_FAILED) << c.what;
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos)
            << c.what;
    }
    std::int32_t n0 = -1, n1 = -1, next = -1;
    in_call([&](auto s) {
        using S = decltype(s);
        db__ver_get_ver<S>(q.h, v0, nullptr, nullptr, &n0, nullptr, nullptr);
        db__ver_get_ver<S>(q.h, v1, nullptr, nullptr, &n1, nullptr, nullptr);
        db__bra_get_bra<S>(q.h, b, nullptr, nullptr, nullptr, &next);
    });
    EXPECT_EQ(n0, 0);
    EXPECT_EQ(n1, 1);
    // Still 2: neither the refused renumberings nor the refused append moved the counter.
    EXPECT_EQ(next, 2);
    db_abort_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Versions, BranchVersionWalkInNumberOrderWithoutCheckouts) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        V want;
        for (int i = 0; i < 7; ++i) {
            want.push_back(version(b));
            // A checkout in the middle of the branch and another after the last version: both are
            // on the branch without a number, and the walk must pass over them.
            if (i == 3) checkout(b, 0x20000900 + i, 0);
        }
        // Removing number 2 leaves a gap, so the walk has to go from number 1 to number 3 without
        // stopping.
        EXPECT_EQ(del(want[2]), 0);
        want.erase(want.begin() + 2);
        checkout(b, 0x20000950, 1);
        // Six versions are left. 1, 2 and 6 divide this evenly, so their last batch is full and an
        // empty one follows; 7 gets a single short batch, which ends the walk at once.
        for (int n : {1, 2, 6, 7}) {
            std::vector<int> batches;
            EXPECT_EQ(all(
                          n,
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                              db__ver_next_bra_vers<S>(q.h, b, c, k, out, cnt);
                          },
                          &batches),
                      want)
                << n;
            // An exactly full last batch keeps the cursor; the next call ends it.
            if (n == 7) {
                EXPECT_EQ(batches, std::vector<int>({6}));
            } else {
                EXPECT_EQ(batches.back(), 0) << n;
            }
        }
    });
}

TEST_P(Versions, SproutedBranchWalkFindsEachBranchOnce) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e);
        const tbs_dbid_t v0 = version(b), v1 = version(b);
        V want;
        // 14 of the 40 branches come from v0 and 26 from v1, mixed in creation order and spread
        // over five branch types, so those of v1 are never simply a run of neighbours.
        for (int i = 0; i < 40; ++i) {
            // Interleaved with branches sprouted from the other version, of
            // several types.
            const tbs_dbid_t x = branch(b, i % 3 == 0 ? v0 : v1, 0x20000200 + i % 5);
            if (i % 3 != 0) want.push_back(x);
        }
        branch(main_branch(elem()), 0);  // branches of another element
        // 26 branches are expected: 16 and 17 split them into one full and one partial batch, 3
        // leaves a rest of two, and 100 takes them all at once.
        for (int n : {1, 3, 16, 17, 100}) {
            V got = all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                db__ver_next_sprouted_bras<S>(q.h, v1, c, k, out, cnt);
            });
            // The walk need not follow dbid order, so the result is sorted first. Comparing whole
            // vectors still finds a branch that is returned twice or left out.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << n;
        }
        // A new version has no branches, and its walk is empty without being refused.
        EXPECT_EQ(all(4,
                      [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                          db__ver_next_sprouted_bras<S>(q.h, object(8), c, k, out, cnt);
                      }),
                  V{});
    });
}

TEST_P(Versions, ContainerReferencesFollowTheVersion) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        const tbs_dbid_t c1 = db__container_store_container<S>(q.h, "s/0/1a");
        const tbs_dbid_t c2 = db__container_store_container<S>(q.h, "s/0/2b");
        const tbs_dbid_t v = version(b), w = version(b);
        db__ver_set_container<S>(q.h, v, c1);
        // If this repeated set counted as a second reference, c1 would outlive the point where w
        // lets go of it, and the look-up after that would fail the test.
        db__ver_set_container<S>(q.h, v, c1);  // unchanged: no second reference
        db__ver_set_container<S>(q.h, w, c1);
        db__ver_set_container<S>(q.h, v, c2);  // c1 keeps w's reference
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/0/1a"), c1);
        // Setting 0 takes the container away from the version. v moved to c2 before, so w held the
        // last reference and c1 is deleted with it.
        db__ver_set_container<S>(q.h, w, 0);  // c1's last reference
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/0/1a"), 0u);
        tbs_dbid_t cont = 0;
        db__ver_get_ver<S>(q.h, v, nullptr, nullptr, nullptr, &cont, nullptr);
        EXPECT_EQ(cont, c2);
        EXPECT_EQ(del(v), 0);  // the version's reference goes with it
        // v was the only version using c2, so deleting the version deletes the container too.
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/0/2b"), 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Versions, ListingByMetatypeTakesVersionKindsOnly) {
    tbs_dbid_t v8 = 0, v3 = 0, v6 = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        v8 = version(b);
        v3 = object(3);
        v6 = object(6);
        // One object of each of three version metatypes exists, and each listing must return its
        // own and neither of the others.
        for (auto [m, want] : {std::pair{8, V{v8}}, {3, V{v3}}, {6, V{v6}}}) {
            EXPECT_EQ(all(10, [&](db_cursor** c, int k, tbs_dbid_t* out,
                                  int* cnt) { db__ver_next_objs<S>(q.h, m, c, k, out, cnt); }),
                      want)
                << m;
        }
    });
    // A metatype of another kind is the caller's mistake: refused, the
    // process goes on.
    for (qib_mtype_t bad : {2, 5, 11, 0, 45}) {
        db_test::output_capture cap;
        // A read call is enough, since the metatype is refused on the first call of the listing,
        // before a cursor exists.
        EXPECT_EQ(q.read([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int n = 0;
            db__ver_next_objs<decltype(s)>(q.h, bad, &c, 4, out, &n);
        }),
                  DB_FAILED)
            << bad;
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent")) << bad;
    }
}

// ---- Mod-master check and deletion --------------------------------------------------------

constexpr tbs_dbid_t THIS_REPLICA = 0x20000055;
// The two replica dbids need only differ: the check compares the master of a label type with the
// dbid of the replica the database belongs to.
constexpr tbs_dbid_t OTHER_REPLICA = 0x20000066;

// Each test starts with a version v that carries two labels. Both label types are mastered by the
// other replica, but only locked_type is locked, so it alone can block v, and the tests vary this
// one.
class ModMaster : public Versions {
protected:
    tbs_dbid_t b = 0, v = 0, plain_type = 0, locked_type = 0;
    void SetUp() override {
        txn([&](auto s) {
            using S = decltype(s);
            tbs_dbid_t me = THIS_REPLICA;
            // Records which replica this database is, so that the comparison with a label type's
            // master has something to go by.
            db__misc_access_this_replica_dbid<S>(q.h, 1, &me);
            b = main_branch(elem());
            v = version(b);
            plain_type = object(20);
            locked_type = object(20);
            // 0x2000000 is the bit that marks the type as locked: the test below clears it, keeps
            // 0x40, and the block is gone.
            db__obj_set_obj_info<S>(q.h, locked_type, 0x2000000 | 0x40);
            db__obj_set_obj_master<S>(q.h, locked_type, OTHER_REPLICA);
            db__obj_set_obj_master<S>(q.h, plain_type, OTHER_REPLICA);
            db__label_apply_label<S>(q.h, plain_type, v);
            db__label_apply_label<S>(q.h, locked_type, v);
        });
    }
    // Deletion of v in a transaction with the mod-master switch on.
    int delete_checked(const char* client, int privileged) {
        // The client name and the privilege flag together decide about the waiver, so each call
        // sets both anew and nothing carries over from the call before.
        q.h->client_name = client;
        if (db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return -1;
        q.h->mod_master_check = 1;
        q.h->privileged_caller = privileged;
        const int r = q.call(db::call_kind::update, [&](auto) { return del(v); });
        if (r == DB_OK) return db_end_trans(q.h);
        // A refused delete aborts the transaction, which leaves v in place for the next attempt.
        db_abort_trans(q.h);
        return r;
    }
};

TEST_P(ModMaster, ALockedLabelTypeOfAnotherReplicaBlocksTheVersion) {
    auto check = [&](int on) {
        int r = -1;
        txn([&](auto s) {
            // The switch is set inside the transaction, just before the check that reads it.
            q.h->mod_master_check = on;
            r = db__ver_check_mod_master<decltype(s)>(q.h, v);
        });
        return r;
    };
    EXPECT_EQ(check(0), 0) << "switch off";
    // With the switch on, the result is 1 because v has a label whose type is both locked and
    // mastered elsewhere. The cases below take away one of these two conditions at a time, and
    // either is enough to give 0.
    EXPECT_EQ(check(1), 1);
    auto set = [&](std::uint32_t info, tbs_dbid_t master) {
        txn([&](auto s) {
            using S = decltype(s);
            db__obj_set_obj_info<S>(q.h, locked_type, info);
            db__obj_set_obj_master<S>(q.h, locked_type, master);
        });
    };
    set(0x2000000 | 0x40, THIS_REPLICA);
    EXPECT_EQ(check(1), 0) << "mastered here";
    set(0x40, OTHER_REPLICA);
    EXPECT_EQ(check(1), 0) << "not locked";
}

TEST_P(ModMaster, DeletionIsWaivedOnlyForAVerifiedPrivilegedSyncClient) {
    // The order matters: only the last case succeeds, and it deletes v, so any case after it would
    // have nothing left to delete.
    struct {
        const char* client;
        int privileged;
        int result;
    } cases[] = {
        {"tester", 0, DB_FAILED},
        {"tester", 1, DB_FAILED},
        {"replica_sync", 0, DB_FAILED},  // the name alone waives nothing
        {"replica_sync", 1, DB_OK},
    };
    for (const auto& c : cases) {
        db_test::output_capture cap;
        EXPECT_EQ(delete_checked(c.client, c.privileged), c.result) << c.client << c.privileged;
        const std::string out = cap.finish();
        if (c.result != DB_OK) {
            // The message names the client as the handle knows it, so the expected text is built
            // from the name used in the case.
            EXPECT_THAT(out, HasSubstr(std::string("Client \"") + c.client +
                                       "\" tried to execute a command which would alter a "
                                       "modmaster locked version.  Transaction aborted."));
            txn([&](auto s) {  // nothing deleted
                EXPECT_EQ(db__ver_get_latest_bra_ver<decltype(s)>(q.h, b, nullptr, nullptr), v);
            });
        }
    }
    // The branch had one version, so 0 as its latest shows that the waived delete really took
    // place.
    txn([&](auto s) {
        EXPECT_EQ(db__ver_get_latest_bra_ver<decltype(s)>(q.h, b, nullptr, nullptr), 0u);
    });
    EXPECT_EQ(q.check(), "");
}

// ---- Utility entries ---------------------------------------------------------------------------

TEST_P(Versions, UtilityEntriesOnTimesCountersAndCheckouts) {
    tbs_dbid_t b = 0, fresh = 0, v1 = 0, loose = 0;
    txn([&](auto) {
        b = main_branch(elem());
        fresh = main_branch(elem());
        version(b);
        v1 = version(b);
        version(b);
        loose = object(8);
    });
    const tbs_timeval_t t{-3, 7};
    // A version that does not exist is an input dbid of the checkout entry.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_dl_utl_ckout_create(q.h, loose + 5000, b, 1, 0x20000900, 0, 0), DB_NO_SUCH_DBID);
    // The failed checkout is dropped with its transaction, so the entries below start from the
    // unchanged state.
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
    tbs_timeval_t got{};
    // The three changes share one transaction and are checked only after it has ended, so the
    // values read back are committed ones.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_dl_utl_set_ver_ctime(q.h, v1, &t), DB_OK);
    EXPECT_EQ(db_dl_utl_set_next_ver_num(q.h, b, 10), DB_OK);
    // The version loose is on no branch and becomes a checkout of number 1 on b. The entry takes a
    // number, and reading the checkout back gives the dbid of that version, v1.
    EXPECT_EQ(db_dl_utl_ckout_create(q.h, loose, b, 1, 0x20000900, 1, 0xfeedface), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(db_dl_utl_get_ver_ctime(q.h, v1, &got), DB_OK);
    db_end_trans(q.h);
    EXPECT_EQ(got.tv_sec, -3);
    EXPECT_EQ(got.tv_usec, 7);
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(counter<S>(b), 10);
        tbs_dbid_t br = 0, pred = 0;
        std::uint32_t word = 0;
        int reserved = 0;
        // Null is passed for the two results that are not checked here.
        db__ckout_get_ckout<S>(q.h, loose, &br, &pred, nullptr, nullptr, &reserved, &word);
        EXPECT_EQ(br, b);
        EXPECT_EQ(pred, v1);
        EXPECT_EQ(reserved, 1);
        EXPECT_EQ(word, 0xfeedfaceu);
    });
    // The reset puts the counter one past the latest version, also downwards.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // b has versions 0, 1 and 2 and a counter that was set to 10, so the reset brings it back to
    // 3. fresh has no version, and its counter becomes 0.
    EXPECT_EQ(db_vtr_utl_reset_next_gen_num(q.h, b), DB_OK);
    EXPECT_EQ(db_vtr_utl_reset_next_gen_num(q.h, fresh), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(counter<S>(b), 3);
        EXPECT_EQ(counter<S>(fresh), 0);
    });
    EXPECT_EQ(q.check(), "");
}

// Values a dump file hands the utility entries that their records cannot
// take are refused (message 87, result 1) with nothing written, and the
// handle goes on; the process does not end.
TEST_P(Versions, UtilityEntriesRefuseValuesTheirRecordsCannotTake) {
    tbs_dbid_t b = 0, v = 0, loose = 0, other = 0;
    txn([&](auto) {
        b = main_branch(elem());
        version(b);
        v = version(b);
        loose = object(8);
        other = object(8);
    });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // This reserved checkout on b is committed first; it is what makes the second reserved
    // checkout in the table impossible.
    ASSERT_EQ(db_dl_utl_ckout_create(q.h, loose, b, 1, 0x20000900, 1, 0), DB_OK);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    // The same sequence is given twice in one call, first 20 and then 15. The second value is
    // lower than the first, so the entry must compare against what it has just accepted and not
    // only against the stored state.
    const int seq2[] = {2, 2};
    const std::int32_t down[] = {20, 15};
    struct bad {
        const char* what;
        std::function<int()> call;
    };
    // The counter of b is 2 here, so 1 would go backwards. 0x8000000 is one past the largest
    // counter this entry takes, since 0x7ffffff is accepted further down.
    const bad cases[] = {
        {"counter at the limit", [&] { return db_dl_utl_set_next_ver_num(q.h, b, 0x8000000); }},
        {"counter below its value", [&] { return db_dl_utl_set_next_ver_num(q.h, b, 1); }},
        {"second reserved checkout",
         [&] { return db_dl_utl_ckout_create(q.h, other, b, 1, 0x20000901, 1, 0); }},
        {"a counter going back within one call",
         [&] { return db_dl_utl_set_seq_state(q.h, seq2, down, 2); }},
    };
    for (const bad& c : cases) {
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        db_test::output_capture cap;
        EXPECT_EQ(c.call(), DB_FAILED) << c.what;
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema")) << c.what;
        // The transaction ends normally after a refusal. If the refused call had written anything,
        // it would be committed here and found by the checks below.
        EXPECT_EQ(db_end_trans(q.h), DB_OK) << c.what;
    }
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(counter<S>(b), 2);
        int flagged = -1;
        db__ver_get_ver<S>(q.h, other, nullptr, nullptr, nullptr, nullptr, &flagged);
        EXPECT_EQ(flagged, 0);
        // Still 0, so the 20 that came before the bad 15 was not kept either: the call is taken as
        // a whole or not at all.
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, 2), 0);
    });
    // The first values past the refusals are taken; an unreserved checkout
    // beside the reserved one too.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_dl_utl_set_next_ver_num(q.h, b, 0x7ffffff), DB_OK);
    EXPECT_EQ(db_dl_utl_ckout_create(q.h, other, b, 1, 0x20000901, 0, 0), DB_OK);
    // The same sequence twice again, but rising from 15 to 20, which is allowed. The temporary
    // array lives until the end of the full expression and so outlasts the call.
    EXPECT_EQ(db_dl_utl_set_seq_state(q.h, seq2, std::array<std::int32_t, 2>{15, 20}.data(), 2),
              DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    // A version renumbered to the last number a counter can follow: the
    // reset to one past it cannot be written and is refused.
    txn([&](auto s) { db__ver_set_gen_num<decltype(s)>(q.h, v, 0x7ffffff); });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    // The latest version has number 0x7ffffff, so the reset would have to write 0x8000000, the
    // value refused in the table above.
    EXPECT_EQ(db_vtr_utl_reset_next_gen_num(q.h, b), DB_FAILED);
    EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema"));
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, Versions, vt_test::schemas, vt_test::schema_name);
// ModMaster needs its own line because tests belong to the fixture they name; the tests of
// Versions are not run again for the derived class.
INSTANTIATE_TEST_SUITE_P(Schemas, ModMaster, vt_test::schemas, vt_test::schema_name);

}  // namespace
