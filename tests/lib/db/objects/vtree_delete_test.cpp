// Deleting a version, branch or element takes its whole subtree: sprouted
// branches at every depth with their versions, checkouts, labels and
// container references, and nothing else, in both schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "objects/container/container.h"
#include "base/core/engine_call.h"
#include "objects/label/label.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using D = std::set<tbs_dbid_t>;

class Subtrees : public vt_test::tree_test {
protected:
    // The tree: element e, main branch b with v0, v1, v2 and a checkout cb;
    // from v1 the branch s1 (versions s0, s1v, checkout cs), and from s0 the
    // branch s2 (versions t0, t1, reserved checkout ct).  Label type lt on
    // v1, s1v and t1, lu on v0 and t1; container shared by v1, s1v, t0 and
    // v2; container only by t1.
    tbs_dbid_t e = 0, b = 0, v0 = 0, v1 = 0, v2 = 0, cb = 0;
    tbs_dbid_t s1 = 0, s0 = 0, s1v = 0, cs = 0, s2 = 0, t0 = 0, t1 = 0, ct = 0;
    tbs_dbid_t shared = 0, only = 0, lt = 0, lu = 0;
    D subtree;  // what deleting v1 must take
    D before;   // every object of the qib

    void SetUp() override {
        txn([&](auto s) {
            using S = decltype(s);
            q.h->label_switch = 1;
            e = elem();
            b = main_branch(e);
            v0 = version(b);
            v1 = version(b);
            v2 = version(b);
            cb = checkout(b, 0x20000901, 1, 2);
            s1 = branch(b, v1, vt_test::DEV_TYPE);
            s0 = version(s1);
            s1v = version(s1);
            cs = checkout(s1, 0x20000902, 0, 1);
            s2 = branch(s1, s0, 0x20000301);
            t0 = version(s2);
            t1 = version(s2);
            ct = checkout(s2, 0x20000901, 1, 1);
            lt = object(20);
            lu = object(20);
            for (tbs_dbid_t v : {v1, s1v, t1}) db__label_apply_label<S>(q.h, lt, v);
            db__label_apply_label<S>(q.h, lu, v0);
            db__label_apply_label<S>(q.h, lu, t1);
            shared = db__container_store_container<S>(q.h, "s/shared");
            only = db__container_store_container<S>(q.h, "s/only");
            for (tbs_dbid_t v : {v1, s1v, t0, v2}) db__ver_set_container<S>(q.h, v, shared);
            db__ver_set_container<S>(q.h, t1, only);
        });
        subtree = {v1, s1, s0, s1v, cs, s2, t0, t1, ct};
        ASSERT_EQ(q.read([&](auto s) { before = key_dbids(decltype(s)::object::dbid); }), DB_OK);
    }

    // The dbids (first 4-byte component) of every entry of a key.
    D key_dbids(long field, int component = 0) {
        D r;
        db::eng en(q.h);
        for (bool on = en.keyfrst(field); on; on = en.keynext(field)) {
            std::uint32_t value[4] = {};
            en.keyread(value);
            r.insert(value[component]);
        }
        return r;
    }
    static D without(D all, const D& gone) {
        for (tbs_dbid_t d : gone) all.erase(d);
        return all;
    }
    template <class S>
    std::int32_t refs(tbs_dbid_t c) {
        db::eng en(q.h);
        en.find_dbid(S::container::dbid, c);
        std::int32_t n = -1;
        en.crread(S::container::refcount, &n);
        return n;
    }
};

TEST_P(Subtrees, DeletingAVersionTakesItsSproutedBranchesTwoLevelsDown) {
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(refs<S>(shared), 4);
        EXPECT_EQ(del(v1), 0);
        EXPECT_EQ(key_dbids(S::object::dbid), without(before, subtree));
        // Every key of the six records, walked whole.
        EXPECT_EQ(key_dbids(S::elem::dbid), D({e}));
        EXPECT_EQ(key_dbids(S::branch::dbid), D({b}));
        EXPECT_EQ(key_dbids(S::branch::sub_key, 2), D({b}));
        EXPECT_EQ(key_dbids(S::branch::type_key, 2), D({b}));
        EXPECT_EQ(key_dbids(S::version::dbid), D({v0, v2, cb}));
        EXPECT_EQ(key_dbids(S::version::branch_num_key, 2), D({v0, v2, cb}));
        EXPECT_EQ(key_dbids(S::checkout::version), D({cb}));
        EXPECT_EQ(key_dbids(S::checkout::branch_view_key), D({b}));
        EXPECT_EQ(key_dbids(S::checkout::elem_view_key, 2), D({cb}));
        EXPECT_EQ(key_dbids(S::container::dbid), D({shared}));
        EXPECT_EQ(key_entries(S::container::path), 1);
        EXPECT_EQ(key_dbids(S::label::type_key, 2), D({b}));
        EXPECT_EQ(key_dbids(S::label::order_key, 1), D({v0}));
        // Three references of the subtree dropped, v2's kept.
        EXPECT_EQ(refs<S>(shared), 1);
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/only"), 0u);
        // What stays is whole: the branch keeps its counter and checkout.
        EXPECT_EQ(db__ver_get_latest_bra_ver<S>(q.h, b, nullptr, nullptr), v2);
        tbs_dbid_t pred = 0;
        int k = 0, same = 0;
        db__ver_get_pred_ver<S>(q.h, v2, &pred, &k, &same);
        EXPECT_EQ(pred, v0);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Subtrees, DeletingABranchLeavesOtherBranchesCheckoutsAlone) {
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(del(s1), 0);
        D gone = subtree;
        gone.erase(v1);
        EXPECT_EQ(key_dbids(S::object::dbid), without(before, gone));
        EXPECT_EQ(key_dbids(S::checkout::version), D({cb}));
        EXPECT_EQ(key_dbids(S::version::dbid), D({v0, v1, v2, cb}));
        EXPECT_EQ(refs<S>(shared), 2);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Subtrees, DeletingTheElementLeavesNoVersionTreeRecord) {
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(del(e), 0);
        for (int rec : {S::elem::rec, S::branch::rec, S::version::rec, S::checkout::rec,
                        S::container::rec, S::label::rec})
            EXPECT_EQ(records(rec), 0) << rec;
        for (long key : {S::branch::sub_key, S::branch::type_key, S::version::branch_num_key,
                         S::checkout::branch_view_key, S::checkout::elem_view_key,
                         S::container::path, S::label::type_key, S::label::order_key})
            EXPECT_EQ(key_entries(key), 0) << key;
        D all_objs = subtree;
        all_objs.insert({e, b, v0, v2, cb});
        EXPECT_EQ(key_dbids(S::object::dbid), D({lt, lu}));
        EXPECT_EQ(without(before, all_objs), D({lt, lu}));
    });
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, Subtrees, vt_test::schemas, vt_test::schema_name);

}  // namespace
