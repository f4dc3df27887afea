// Branches: sprouting, type, the next-number counter and its setters, the
// sub-branch and branch-type look-ups and walks, and the branch listing, in
// both schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "objects/branch/branch.h"
#include "base/core/cursor.h"
#include "objects/obj/obj.h"
#include "base/sys/objlock.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// Drives the branch module through the public db__bra_ templates, once per schema. Tests build a
// small tree with the fixture's elem, main_branch, version and branch, then read it back by key,
// by look-up or by cursor walk. Nearly all the work runs in a txn lambda whose argument carries
// the schema as its type, and that type selects the template instance to call. Ids made in one
// transaction are kept in outer variables when a later one needs them. The death tests open their
// transaction by hand, because the failing call ends only the child process and the parent must
// still abort.
class Branches : public vt_test::tree_test {};

// Covers three stages of a branch record: an object that has not sprouted, a main branch and a
// sub-branch.
TEST_P(Branches, SproutingRecordsElementParentAndSproutVersion) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), fresh = object(11, vt_test::DEV_TYPE);
        // The outputs start at 9, so the zeros expected for the unsprouted object can only come
        // from the call having written them.
        tbs_dbid_t el = 9, parent = 9, sprout = 9;
        std::int32_t next = 9;
        db__bra_get_bra<S>(q.h, fresh, &el, &parent, &sprout, &next);
        EXPECT_EQ(V({el, parent, sprout}), V({0, 0, 0}));
        EXPECT_EQ(next, 0);
        const tbs_dbid_t b = main_branch(e);
        db__bra_get_bra<S>(q.h, b, &el, &parent, &sprout, &next);
        // A main branch has the element itself as its parent and no sprout version. The sub-branch
        // further down keeps the same element but has b as parent and v as sprout version.
        EXPECT_EQ(V({el, parent, sprout}), V({e, e, 0}));
        const tbs_dbid_t v = version(b);
        // Making the first version used number 0, so the next-number counter now stands at 1.
        EXPECT_EQ(counter<S>(b), 1);
        const tbs_dbid_t sub = branch(b, v, vt_test::DEV_TYPE);
        db__bra_get_bra<S>(q.h, sub, &el, &parent, &sprout, &next);
        EXPECT_EQ(V({el, parent, sprout}), V({e, b, v}));
        // A lock without the no-sprout flag does not hinder.
        db__lock_set_lock<S>(q.h, v, nullptr, 0x2);
        EXPECT_NE(branch(b, v, 0x20000300), 0u);
        // A new type of the branch object reaches the branch record, which
        // is rewritten whole with its keys.
        db__obj_set_type<S>(q.h, sub, 0x20000301);
        // The look-up goes by parent and type, so it finds sub under its new type only if the type
        // change also moved the key. The old type must then find nothing, or a stale key was left
        // behind.
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, b, 0x20000301), sub);
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, b, vt_test::DEV_TYPE), 0u);
    });
    EXPECT_EQ(q.check(), "");
}

// The plain setter only moves the counter up. The force variant may also lower it when its last
// argument is nonzero, as with the step from 7 to 2 here.
TEST_P(Branches, CounterSetters) {
    tbs_dbid_t b = 0;
    txn([&](auto s) {
        using S = decltype(s);
        b = main_branch(elem());
        db__bra_set_next_gen_num<S>(q.h, b, 5);
        EXPECT_EQ(counter<S>(b), 5);
        db__bra_set_next_gen_num<S>(q.h, b, 5);           // its own value: nothing
        db__bra_set_next_gen_num_force<S>(q.h, b, 7, 0);  // unforced: raised
        EXPECT_EQ(counter<S>(b), 7);
        db__bra_set_next_gen_num_force<S>(q.h, b, 2, 1);
        EXPECT_EQ(counter<S>(b), 2);
        // The limit itself is refused, so the highest counter that can be stored is one less than
        // it.
        db__bra_set_next_gen_num<S>(q.h, b, DB_BRA_NUM_LIMIT - 1);  // 134217727
        EXPECT_EQ(counter<S>(b), 134217727);
    });
}

TEST_P(Branches, CounterBoundsAndSproutLockAreInternalErrors) {
    // In the threadsafe style the child process runs the test again from its start up to the death
    // statement, so the set-up must give the same state each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tbs_dbid_t b = 0, v = 0;
    txn([&](auto s) {
        using S = decltype(s);
        b = main_branch(elem());
        v = version(b);
        // A counter of 6 makes the later 5 a step down, which both the plain setter and the
        // unforced variant must refuse.
        db__bra_set_next_gen_num<S>(q.h, b, 6);
        db__lock_set_lock<S>(q.h, v, nullptr, DB_LOCK_NO_SPROUT);
    });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Wraps a statement as an update call inside the open transaction. What it does before dying
    // happens in the child, so the cases do not disturb each other.
    auto in_call = [&](auto f) { return q.call(db::call_kind::update, f); };
    EXPECT_DEATH(
        in_call([&](auto s) { db__bra_set_next_gen_num<decltype(s)>(q.h, b, DB_BRA_NUM_LIMIT); }),
        "Internal error in \"lib/db/src/objects/branch/branch.cpp\"");
    // Force lifts the ban on lowering the counter but not the upper limit.
    EXPECT_DEATH(in_call([&](auto s) {
                     db__bra_set_next_gen_num_force<decltype(s)>(q.h, b, DB_BRA_NUM_LIMIT, 1);
                 }),
                 "Internal error in");
    EXPECT_DEATH(in_call([&](auto s) { db__bra_set_next_gen_num<decltype(s)>(q.h, b, 5); }),
                 "Internal error in");
    EXPECT_DEATH(
        in_call([&](auto s) { db__bra_set_next_gen_num_force<decltype(s)>(q.h, b, 5, 0); }),
        "Internal error in");
    // Version v carries the no-sprout lock set above, so sprouting from it must die, whereas a
    // lock with other flags does not hinder it.
    EXPECT_DEATH(in_call([&](auto) { branch(b, v, vt_test::DEV_TYPE); }), "Internal error in");
    db_abort_trans(q.h);
}

TEST_P(Branches, SubBranchLookUpAndWalk) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e);
        const tbs_dbid_t v = version(b);
        // The types are made out of order, 302, 301, 302, 303, so the expected walk y, x1, x2, z
        // shows sorting by type and then by dbid rather than by creation.
        const tbs_dbid_t x1 = branch(b, v, 0x20000302), y = branch(b, v, 0x20000301);
        const tbs_dbid_t x2 = branch(b, v, 0x20000302), z = branch(b, v, 0x20000303);
        branch(main_branch(elem()), 0, 0x20000302);  // another parent
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, b, 0x20000302), x1) << "the lower dbid";
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, b, 0x20000301), y);
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, b, 0x20000304), 0u);
        // The element counts as the parent of its main branch, so the same look-up finds main
        // branches too.
        EXPECT_EQ(db__bra_lookup_sub_bra<S>(q.h, e, vt_test::MAIN_TYPE), b);
        for (int n : {1, 2, 4, 5}) {
            std::vector<int> batches;
            EXPECT_EQ(all(
                          n,
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                              db__bra_next_sub_bras<S>(q.h, b, c, k, out, cnt);
                          },
                          &batches),
                      V({y, x1, x2, z}))
                << n;
            // With four results, batches of 1, 2 or 4 fill exactly, so the walk learns that it is
            // finished only from a further, empty batch. A batch of 5 comes back with 4 and ends
            // the walk at once.
            EXPECT_EQ(batches.back(), n == 5 ? 4 : 0) << n;
        }
        // An element's sub-branches are its main branches.
        EXPECT_EQ(all(3, [&](db_cursor** c, int k, tbs_dbid_t* out,
                             int* cnt) { db__bra_next_sub_bras<S>(q.h, e, c, k, out, cnt); }),
                  V({b}));
    });
}

TEST_P(Branches, BranchTypeWalkWithAndWithoutAnElement) {
    txn([&](auto s) {
        using S = decltype(s);
        constexpr tbs_dbid_t T = 0x20000310;
        const tbs_dbid_t e1 = elem(), e2 = elem(), e3 = elem();
        const tbs_dbid_t b1 = main_branch(e1), b2 = main_branch(e2), b3 = main_branch(e3);
        const tbs_dbid_t v1 = version(b1), v2 = version(b2);
        const tbs_dbid_t t1a = branch(b1, v1, T), t2 = branch(b2, v2, T);
        // Made after t2 on purpose: the walk without an element must still put t1b next to t1a,
        // which shows that it goes by element before dbid.
        const tbs_dbid_t t1b = branch(b1, v1, T);
        // Has the next higher type, so a walk that ran past the end of type T would pick it up.
        branch(b3, version(b3), T + 1);  // the next type
        auto walk = [&](tbs_dbid_t el, int n) {
            return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                db__bra_next_named_bras<S>(q.h, T, el, c, k, out, cnt);
            });
        };
        for (int n : {1, 2, 3, 10}) {
            // Element 0 means no restriction to one element.
            EXPECT_EQ(walk(0, n), V({t1a, t1b, t2})) << n;
            EXPECT_EQ(walk(e1, n), V({t1a, t1b})) << n;
            EXPECT_EQ(walk(e2, n), V({t2})) << n;
        }
        // e3 has a branch of type T + 1 but none of type T, so its walk is empty.
        EXPECT_EQ(walk(e3, 4), V{});
    });
}

TEST_P(Branches, ListingTakesMetatype11Only) {
    V want;
    txn([&](auto s) {
        using S = decltype(s);
        for (int i = 0; i < 3; ++i) want.push_back(main_branch(elem()));
        // Three results in batches of 2 make the walk resume from its cursor once.
        EXPECT_EQ(all(2, [&](db_cursor** c, int k, tbs_dbid_t* out,
                             int* cnt) { db__bra_next_objs<S>(q.h, 11, c, k, out, cnt); }),
                  want);
    });
    // Capturing must begin before the refused call, since the message is printed while that call
    // runs.
    db_test::output_capture cap;
    // Metatype 8 is not the one this listing serves. The refusal fails the call with a message
    // instead of ending the process as an internal error does.
    EXPECT_EQ(q.read([&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2];
        int n = 0;
        db__bra_next_objs<decltype(s)>(q.h, 8, &c, 2, out, &n);
    }),
              DB_FAILED);
    EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent"));
}

INSTANTIATE_TEST_SUITE_P(Schemas, Branches, vt_test::schemas, vt_test::schema_name);

}  // namespace
