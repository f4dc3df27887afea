// Labels: order keys from the sequence counter and from the version's own
// keys (through the underflow at 0x80000000), the one label of a type per
// branch, removal, the label walks and the removal of a label type's labels,
// in both schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/handle.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "objects/label/label.h"
#include "base/sys/seq.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// Besides calling the label functions, the tests look at the stored order keys through orders()
// and plant records with place(), so key selection can be checked apart from the walks. labels()
// and versions() collect a whole walk in batches of n.
class Labels : public vt_test::tree_test {
protected:
    // The order keys of a version's labels, in key order.
    template <class S>
    std::vector<std::int32_t> orders(tbs_dbid_t e, tbs_dbid_t v) {
        std::vector<std::int32_t> r;
        db::eng en(q.h);
        // INT_MIN is the lowest possible key of the version. An exact hit counts as the first key;
        // otherwise keynext moves on to the next one. Without the exact lookup a label stored at
        // INT_MIN would be missed.
        typename S::label::order_key_value at{e, v, INT_MIN};
        for (bool on = en.keyfind(S::label::order_key, &at) || en.keynext(S::label::order_key); on;
             on = en.keynext(S::label::order_key)) {
            typename S::label::order_key_value k{};
            en.keyread(&k);
            // The key is ordered over all elements and versions, so the scan must stop as soon as
            // it leaves the pair asked for.
            if (k.elem != e || k.version != v) break;
            r.push_back(k.order);
        }
        return r;
    }
    template <class S>
    V labels(tbs_dbid_t v, int n = 3) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
            db__label_next_ver_labels<S>(q.h, v, c, k, out, cnt);
        });
    }
    // A restriction of 0 means none; otherwise it is an element or a branch. A nonzero skip leaves
    // out checked out versions.
    template <class S>
    V versions(tbs_dbid_t type, tbs_dbid_t restriction, int skip, int n = 2) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
            db__label_next_vers<S>(q.h, type, restriction, skip, c, k, out, cnt);
        });
    }
    // A label record placed directly, with the order key a test needs.
    template <class S>
    void place(tbs_dbid_t type, tbs_dbid_t e, tbs_dbid_t b, tbs_dbid_t v, std::int32_t order) {
        // The members are given in record order: label type, element, branch, version, order key.
        // No key is chosen here, so the caller must pass one that fits its case.
        const typename S::label::record rec{type, e, b, v, order};
        db::eng(q.h).fillnew(S::label::rec, &rec);
    }
};

TEST_P(Labels, OrderKeysFromTheSequenceCounterWithoutTheSwitch) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e), v = version(b);
        const tbs_dbid_t t1 = object(20), t2 = object(20);
        // Four numbers are drawn first, so the labels below get numbers 5 and 6. They are stored
        // negated, as -5 and -6, which shows that the keys come from the counter and not from the
        // version.
        for (int i = 0; i < 4; ++i) db__seq_gen_seq_num<S>(q.h, DB_SEQ_ORDER);
        // Both conditions are needed for the counter to be used: a level of 9, or the switch,
        // would take the keys from the version.
        ASSERT_LT(q.h->family_fl, 9);
        ASSERT_EQ(q.h->label_switch, 0);
        db__label_apply_label<S>(q.h, t1, v);
        db__label_apply_label<S>(q.h, t2, v);
        EXPECT_EQ(orders<S>(e, v), std::vector<std::int32_t>({-6, -5}));
        EXPECT_EQ(labels<S>(v), V({t2, t1})) << "the later label first";
    });
}

TEST_P(Labels, OrderKeysFromTheVersionsOwnKeys) {
    // Two rounds, each in its own transaction: the first turns the switch on, the second raises
    // the family level to 9. Both must give the same keys.
    for (int level_instead : {0, 1}) {
        txn([&](auto s) {
            using S = decltype(s);
            // The switch, or a family at level 9, takes the keys from the version.
            if (level_instead) {
                q.h->family_fl = 9;
            } else {
                q.h->label_switch = 1;
            }
            const tbs_dbid_t e = elem(), b = main_branch(e), v = version(b), w = version(b);
            const tbs_dbid_t t1 = object(20), t2 = object(20), t3 = object(20);
            db__label_apply_label<S>(q.h, t1, v);
            db__label_apply_label<S>(q.h, t2, v);
            db__label_apply_label<S>(q.h, t3, w);  // another version starts again
            // The first label of a version gets -1, and each later one goes just below the
            // version's lowest key, so the second gets -2 and sorts first.
            EXPECT_EQ(orders<S>(e, v), std::vector<std::int32_t>({-2, -1}));
            EXPECT_EQ(orders<S>(e, w), std::vector<std::int32_t>({-1}));
            EXPECT_EQ(labels<S>(v, 1), V({t2, t1}));
            // The counter still stands at 0, so this way of choosing keys draws no sequence
            // numbers.
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_ORDER), 0);
        });
    }
}

// The two ways of choosing order keys can give two labels of one version the
// same key: each label is still listed once, whatever the batch size.
TEST_P(Labels, LabelsSharingAnOrderKeyAreListedOnceEach) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t e = elem(), b = main_branch(e), v = version(b);
        const tbs_dbid_t t1 = object(20), t2 = object(20), t3 = object(20), t4 = object(20);
        // The switch is flipped between labels to mix both ways of choosing. The version's own
        // keys give -1, the counter's first two numbers give -1 and -2, and the last label goes
        // one below the lowest key, to -3.
        q.h->label_switch = 1;
        db__label_apply_label<S>(q.h, t1, v);  // -1 from the version's keys
        q.h->label_switch = 0;
        ASSERT_LT(q.h->family_fl, 9);
        db__label_apply_label<S>(q.h, t2, v);  // -1 from the fresh sequence counter
        db__label_apply_label<S>(q.h, t3, v);  // -2 from the counter
        q.h->label_switch = 1;
        db__label_apply_label<S>(q.h, t4, v);  // -3
        ASSERT_EQ(orders<S>(e, v), std::vector<std::int32_t>({-3, -2, -1, -1}));
        for (int n : {1, 2, 3, 4, 5}) {
            // These loops are written out so that they can stop after 20 calls: a walk that kept
            // returning to the shared key would otherwise never end. The cursor is closed
            // afterwards in case the limit was hit.
            V listed;
            V pairs;
            db_cursor* c = nullptr;
            int calls = 0;
            do {
                tbs_dbid_t out[5];
                int got = 0;
                db__label_next_ver_labels<S>(q.h, v, &c, n, out, &got);
                listed.insert(listed.end(), out, out + got);
            } while (c != nullptr && ++calls < 20);
            db__cursor_close(q.h, &c);
            ASSERT_EQ(listed.size(), 4u) << "batch " << n;
            // The keys -3 and -2 fix the first two places. The two labels at -1 may come in either
            // order, so they are compared as a set.
            EXPECT_EQ(V(listed.begin(), listed.begin() + 2), V({t4, t3})) << n;
            EXPECT_THAT(V(listed.begin() + 2, listed.end()), testing::UnorderedElementsAre(t1, t2))
                << n;
            // The same check for the walk over the element's versions. Only the label types are
            // collected, because all four labels are on the one version.
            calls = 0;
            do {
                tbs_dbid_t vs[5], ts[5];
                int got = 0;
                db__label_next_elem_vers<S>(q.h, e, &c, n, vs, ts, &got);
                pairs.insert(pairs.end(), ts, ts + got);
            } while (c != nullptr && ++calls < 20);
            db__cursor_close(q.h, &c);
            EXPECT_THAT(pairs, testing::UnorderedElementsAre(t1, t2, t3, t4)) << "batch " << n;
        }
    });
}

TEST_P(Labels, KeysThroughTheUnderflowAtTheLowestValue) {
    // The texts checked at the end are trace messages, so tracing for libdb has to be turned up
    // before the labels are applied.
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys("libdb");
    db_test::output_capture cap;
    tbs_dbid_t e = 0, v = 0;
    txn([&](auto s) {
        using S = decltype(s);
        q.h->label_switch = 1;
        e = elem();
        const tbs_dbid_t b = main_branch(e);
        v = version(b);
        // This key is one above the lowest 32-bit value. The next label therefore lands exactly on
        // INT_MIN, and the one after it has no lower value to take.
        place<S>(object(20), e, b, v, INT_MIN + 1);
        const tbs_dbid_t lowest = object(20), top = object(20), next = object(20);
        db__label_apply_label<S>(q.h, lowest, v);  // one below: the lowest value
        db__label_apply_label<S>(q.h, top, v);     // then from the top
        db__label_apply_label<S>(q.h, next, v);
        // Once INT_MIN is taken, choice starts again at INT_MAX and goes down from there, to
        // INT_MAX - 1. In signed order the two new keys come last.
        EXPECT_EQ(orders<S>(e, v),
                  std::vector<std::int32_t>({INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX}));
        // The walk starts at the lowest key and takes it.
        const V listed = labels<S>(v, 2);
        ASSERT_EQ(listed.size(), 4u);
        EXPECT_EQ(listed[0], lowest);
        // Of the last two, next has the lower key and comes before top. The label at position 1 is
        // the planted one, whose type was not kept, so it is not compared.
        EXPECT_EQ(V(listed.begin() + 2, listed.end()), V({next, top}));
    });
    const std::string out = cap.finish();
    // The trace settings outlive this test, so they are put back once the output has been
    // collected.
    imsg_trace_reset_for_test();
    char line[128];
    // The message carries the dbids, which are known only after creation; that is why e and v are
    // declared outside the transaction.
    std::snprintf(line, sizeof line,
                  "ver %u el %u : initial key 80000000 found, indicates underflow", v, e);
    EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, HasSubstr("no initial key @80000000 (good)"));
    EXPECT_THAT(out, HasSubstr("new key: 80000000"));
    EXPECT_THAT(out, HasSubstr("no revised initial key @00000000"));
    EXPECT_THAT(out, HasSubstr("using initial order 7fffffff"));
    EXPECT_THAT(out, HasSubstr("new key: 7ffffffe"));
}

TEST_P(Labels, ASecondLabelOfATypeOnOneBranchFails) {
    tbs_dbid_t t = 0, v = 0, w = 0, other = 0;
    txn([&](auto s) {
        using S = decltype(s);
        q.h->label_switch = 1;
        const tbs_dbid_t b = main_branch(elem());
        v = version(b);
        // Both v and w are on branch b, and the label goes to v. Applying it to w later is the
        // clash, although w itself has no label.
        w = version(b);
        other = version(main_branch(elem()));
        t = object(20);
        db__label_apply_label<S>(q.h, t, v);
        db__label_apply_label<S>(q.h, t, other);  // another branch may have it
    });
    db_test::output_capture cap;
    EXPECT_EQ(attempt([&](auto s) {
                  q.h->label_switch = 1;
                  db__label_apply_label<decltype(s)>(q.h, t, w);
              }),
              DB_FAILED);
    char line[128];
    // The key in the message is the one chosen for w. It is the version's first, so it is -1,
    // printed in hexadecimal as ffffffff.
    std::snprintf(line, sizeof line, "dt_fillnew failed for label: %u version: %u key: @ffffffff",
                  t, w);
    const std::string out = cap.finish();
    EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, HasSubstr("DBMS error in \"lib/db/src/objects/label/label.cpp\""));
    // Removing a label the branch does not carry is an engine error too.
    db_test::output_capture cap2;
    // The label type is created inside the attempt, so no version can carry it yet and the removal
    // finds no record.
    EXPECT_EQ(attempt([&](auto s) { db__label_remove_label<decltype(s)>(q.h, object(20), v); }),
              DB_FAILED);
    EXPECT_THAT(cap2.finish(), HasSubstr("DBMS error in"));
    EXPECT_EQ(q.check(), "");
}

// A version on no branch takes no label: the call is refused (message 87,
// result 1), nothing is written, and the process goes on.
TEST_P(Labels, ALabelOnAVersionOffItsBranchIsRefused) {
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The object is created with metatype 8 but is never put on a branch, which is all that sets
    // it apart from the versions used elsewhere.
    const tbs_dbid_t t = object(20), loose = object(8);
    db_test::output_capture cap;
    EXPECT_EQ(q.call(db::call_kind::update,
                     [&](auto s) { db__label_apply_label<decltype(s)>(q.h, t, loose); }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    // The refused call left the transaction open and usable, so ending it in the normal way must
    // still succeed.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Labels, VersionsCarryingALabelType) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(20), u = object(20);
        const tbs_dbid_t e1 = elem(), e2 = elem(4);
        const tbs_dbid_t b1 = main_branch(e1), b2 = main_branch(e2);
        const tbs_dbid_t v1 = version(b1);
        // Element e1 gets three branches: the main one with v1, and two that start at v1, with x1
        // on one and a checked out version on the other. Element e2, of metatype 4, has just v2.
        const tbs_dbid_t s1 = branch(b1, v1, vt_test::DEV_TYPE);
        const tbs_dbid_t x1 = version(s1), v2 = version(b2);
        const tbs_dbid_t co = checkout(branch(b1, v1, 0x20000400), 0x20000900, 0);
        // The four versions are on four different branches, so one label type can be applied to
        // each of them.
        for (tbs_dbid_t v : {v1, x1, v2, co}) db__label_apply_label<S>(q.h, t, v);
        db__label_apply_label<S>(q.h, u, x1);
        for (int n : {1, 2, 10}) {
            EXPECT_EQ(versions<S>(t, 0, 0, n).size(), 4u) << n;
            // The version left out is co, the checked out one, so three of the four remain.
            EXPECT_EQ(versions<S>(t, 0, 1, n).size(), 3u) << "checked out skipped " << n;
            V per_elem = versions<S>(t, e1, 0, n);
            std::sort(per_elem.begin(), per_elem.end());
            V want{v1, x1, co};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(per_elem, want) << "one per labelled branch " << n;
            EXPECT_EQ(versions<S>(t, e2, 0, n), V({v2})) << "a tree element " << n;
            EXPECT_EQ(versions<S>(t, s1, 0, n), V({x1})) << n;
            // Label u is on x1, which is on s1. A restriction to b1 covers that branch alone and
            // not the branches that start from it, so nothing is found.
            EXPECT_EQ(versions<S>(u, b1, 0, n), V{}) << n;
        }
        // Every (version, label type) pair of an element.
        std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> pairs;
        db_cursor* c = nullptr;
        do {
            tbs_dbid_t vs[2], ts[2];
            int got = 0;
            db__label_next_elem_vers<S>(q.h, e1, &c, 2, vs, ts, &got);
            for (int i = 0; i < got; ++i) pairs.emplace_back(vs[i], ts[i]);
        } while (c != nullptr);
        // Three labels of type t, on v1, x1 and co, and one of type u on x1 make four pairs. The
        // label on v2 belongs to the other element.
        EXPECT_EQ(pairs.size(), 4u);
        EXPECT_EQ(std::count(pairs.begin(), pairs.end(), std::pair{x1, u}), 1);
    });
    // A restriction that is neither an element nor a branch is refused.
    db_test::output_capture cap;
    EXPECT_EQ(attempt([&](auto s) {
                  db_cursor* c = nullptr;
                  tbs_dbid_t out[2];
                  int n = 0;
                  // An object of metatype 8 serves as the restriction, which must be refused
                  // before any label is listed.
                  db__label_next_vers<decltype(s)>(q.h, object(20), object(8), 0, &c, 2, out, &n);
              }),
              DB_FAILED);
    EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent"));
}

TEST_P(Labels, DeletingALabelTypeRemovesEveryLabel) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(20), keep = object(20);
        const tbs_dbid_t e = elem(), b = main_branch(e), v = version(b);
        for (int i = 0; i < 70; ++i) {
            // A branch takes one label of a type, so 70 labels need 70 branches. Each gets its own
            // branch type, and all of them start at v.
            const tbs_dbid_t x = version(branch(b, v, 0x20000500 + i));
            db__label_apply_label<S>(q.h, t, x);
            // The type to be kept goes on branches 0, 10, and so on up to 60, which makes 7 labels
            // beside the 71 that are to be removed.
            if (i % 10 == 0) db__label_apply_label<S>(q.h, keep, x);
        }
        db__label_apply_label<S>(q.h, t, v);
        db__label_delete_obj<S>(q.h, t);
        EXPECT_EQ(versions<S>(t, 0, 0, 100), V{});
        EXPECT_EQ(versions<S>(keep, 0, 0, 100).size(), 7u);
        // Counting the records themselves shows that nothing of t is left behind that the walk by
        // label type would not see.
        EXPECT_EQ(records(S::label::rec), 7);
    });
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, Labels, vt_test::schemas, vt_test::schema_name);

}  // namespace
