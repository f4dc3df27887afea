// Checkouts: the reserved rule, the look-ups by branch and view, reading and
// changing a checkout, the walks by element and view, deletion back to the
// new state and the view references, in both schemas.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "base/core/cursor.h"
#include "base/core/ext.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using V = std::vector<tbs_dbid_t>;

// Checks checkouts through the db__ckout_ templates against the version records that stand for
// them, in both schemas. A checkout ties a version to a branch and a view, and its dbid is that
// version's dbid. The view module is replaced by two counters on a map shared by the tests, so
// each test can see how many references the checkout code takes and gives back. Trees come from
// the fixture's elem, main_branch, version and checkout, and results are read by dbid, by look-up
// or by cursor walk.
constexpr tbs_dbid_t W1 = 0x20000901, W2 = 0x20000902, W3 = 0x20000903;

// View reference counts as the view records would keep them.
std::map<tbs_dbid_t, int> view_refs;
void add_ref(db_handle*, tbs_dbid_t view) {
    ++view_refs[view];
}
void drop_ref(db_handle*, tbs_dbid_t view) {
    --view_refs[view];
}

class Checkouts : public vt_test::tree_test {
protected:
    db::scoped_op<decltype(db::ext::view_add_ref)> add{db::ext::view_add_ref,
                                                       {"", add_ref, add_ref}};
    db::scoped_op<decltype(db::ext::view_drop_ref)> drop{db::ext::view_drop_ref,
                                                         {"", drop_ref, drop_ref}};
    // The map is global and outlives each fixture, so counts from an earlier test would otherwise
    // leak into the next.
    void SetUp() override { view_refs.clear(); }
};

// Follows three checkouts of one branch from creation through a change to the deletion of one of
// them.
TEST_P(Checkouts, ReservedAndUnreservedInThreeViews) {
    tbs_dbid_t b = 0, v0 = 0, r = 0, u1 = 0, u2 = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem();
        b = main_branch(e);
        v0 = version(b);
        u1 = checkout(b, W1, 0, 0, 11);
        r = checkout(b, W2, 5, 0, 22);  // any nonzero flag is stored as 1
        // The fourth argument is the predecessor's version number: 0 names v0 for the other two,
        // while -1 gives a checkout without predecessor, read back as dbid 0 and number -1.
        u2 = checkout(b, W3, 0, -1, 33);
        EXPECT_EQ(db__ckout_find_locking_ckout<S>(q.h, b), r);
        EXPECT_EQ(db__ckout_find_view_ckout<S>(q.h, b, W1), u1);
        EXPECT_EQ(db__ckout_find_view_ckout<S>(q.h, b, W3), u2);
        // A view with no checkout on this branch gives 0, not an error.
        EXPECT_EQ(db__ckout_find_view_ckout<S>(q.h, b, 0x20000999), 0u);
        struct {
            tbs_dbid_t version, pred;
            std::int32_t pred_num;
            tbs_dbid_t view;
            int reserved;
            std::uint32_t word;
        } cases[] = {{u1, v0, 0, W1, 0, 11}, {r, v0, 0, W2, 1, 22}, {u2, 0, -1, W3, 0, 33}};
        // The outputs start at values that differ from the expected ones, so an output left
        // unwritten shows up.
        for (const auto& c : cases) {
            tbs_dbid_t br = 0, pred = 1, view = 0;
            std::int32_t num = 9;
            int reserved = 9;
            std::uint32_t word = 0;
            db__ckout_get_ckout<S>(q.h, c.version, &br, &pred, &num, &view, &reserved, &word);
            EXPECT_EQ(V({br, pred, view}), V({b, c.pred, c.view})) << c.version;
            EXPECT_EQ(num, c.pred_num);
            EXPECT_EQ(reserved, c.reserved);
            EXPECT_EQ(word, c.word);
            // The version stands for the checkout: flagged, on the branch, unnumbered.
            tbs_dbid_t el = 0, vb = 0;
            std::int32_t vn = 0;
            int flag = 0;
            db__ver_get_ver<S>(q.h, c.version, &el, &vb, &vn, nullptr, &flag);
            EXPECT_EQ(V({el, vb}), V({e, b}));
            EXPECT_EQ(vn, -1);
            EXPECT_EQ(flag, 1);
        }
        // A change to reserved does not look for the other reserved one.
        db__ckout_set_info<S>(q.h, u1, 7, 0xabcdef01);
        int reserved = 0;
        std::uint32_t word = 0;
        // Outputs the caller does not want may be passed as null.
        db__ckout_get_ckout<S>(q.h, u1, nullptr, nullptr, nullptr, nullptr, &reserved, &word);
        EXPECT_EQ(reserved, 1);
        EXPECT_EQ(word, 0xabcdef01u);
    });
    // One reference for each checkout made. Changing u1 in between took no further one.
    EXPECT_EQ(view_refs, (std::map<tbs_dbid_t, int>{{W1, 1}, {W2, 1}, {W3, 1}}));
    // Deleting a checkout leaves its version new and drops the view.
    txn([&](auto s) {
        using S = decltype(s);
        db__ckout_delete_ckout<S>(q.h, r);
        tbs_dbid_t el = 1, vb = 1;
        std::int32_t vn = 0;
        int flag = 1;
        db__ver_get_ver<S>(q.h, r, &el, &vb, &vn, nullptr, &flag);
        // The version record outlives its checkout, but without element, branch, number or
        // checkout flag.
        EXPECT_EQ(V({el, vb}), V({0, 0}));
        EXPECT_EQ(vn, -1);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(db__ckout_find_view_ckout<S>(q.h, b, W2), 0u);
        // u1 was made reserved by the change above, so it is the one found once r is gone.
        EXPECT_EQ(db__ckout_find_locking_ckout<S>(q.h, b), u1);
    });
    EXPECT_EQ(view_refs[W2], 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Checkouts, ASecondReservedCheckoutIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tbs_dbid_t b = 0, other = 0;
    txn([&](auto) {
        b = main_branch(elem());
        other = main_branch(elem());
        // Only this one counts against b. The unreserved checkout made after it passes, and so
        // does the reserved one on the other branch.
        checkout(b, W1, 1);
        checkout(other, W2, 1);  // another branch's reserved checkout
        checkout(b, W3, 0);
    });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // b has no checkout in W2 yet, so the reserved flag alone is what makes this call die.
    EXPECT_DEATH(q.call(db::call_kind::update, [&](auto) { checkout(b, W2, 1); }),
                 "Internal error in \"lib/db/src/objects/checkout/checkout.cpp\"");
    db_abort_trans(q.h);
}

TEST_P(Checkouts, WalksByElementAndView) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e1 = elem(), e2 = elem();
        const tbs_dbid_t b1 = main_branch(e1), b2 = main_branch(e2);
        // A sub-branch of e1 gives the element checkouts on two branches, which a walk by element
        // must merge.
        const tbs_dbid_t b1s = branch(b1, version(b1), vt_test::DEV_TYPE);
        const tbs_dbid_t a = checkout(b1, W2, 0), c = checkout(b1s, W1, 0);
        const tbs_dbid_t d = checkout(b2, W2, 0), f = checkout(b2, W1, 0);
        const tbs_dbid_t g = checkout(b1s, W2, 0);
        // Zero for the element or the view means that it does not restrict the walk.
        auto walk = [&](tbs_dbid_t el, tbs_dbid_t view, int n) {
            return all(n, [&](db_cursor** cur, int k, tbs_dbid_t* out, int* cnt) {
                db__ckout_next_ckouts<S>(q.h, el, view, cur, k, out, cnt);
            });
        };
        for (int n : {1, 2, 5, 9}) {
            // (element, view, version) order.
            EXPECT_EQ(walk(0, 0, n), V({c, a, g, f, d})) << n;
            EXPECT_EQ(walk(e1, 0, n), V({c, a, g})) << n;
            EXPECT_EQ(walk(e1, W2, n), V({a, g})) << n;
            EXPECT_EQ(walk(e2, W1, n), V({f})) << n;
            // A view without an element crosses every element.
            EXPECT_EQ(walk(0, W2, n), V({a, g, d})) << n;
            EXPECT_EQ(walk(0, W3, n), V{}) << n;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Schemas, Checkouts, vt_test::schemas, vt_test::schema_name);

}  // namespace
