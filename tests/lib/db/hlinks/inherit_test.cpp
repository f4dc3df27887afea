// Inherited hyperlinks and the merge test in both schemas, on version trees
// of real objects with hyperlinks between their versions.
#include "hlinks/inherit/inherit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlinks/arrow/arrow.h"
#include "objects/branch/branch.h"
#include "objects/obj/obj.h"
#include "vtree_fixture.h"

namespace {

struct node {
    tbs_dbid_t version;
    tbs_dbid_t hlink;  // the hyperlink object, found again by its oid
    std::int32_t depth;
    bool operator==(const node&) const = default;
};
std::ostream& operator<<(std::ostream& os, const node& n) {
    return os << "{v" << n.version << " h" << n.hlink << " d" << n.depth << "}";
}

class Inherit : public vt_test::tree_test {
protected:
    tbs_oid_t qib_oid{};
    tbs_dbid_t x = 0, y = 0;  // two hyperlink types

    void SetUp() override {
        txn([&](auto s) {
            using S = decltype(s);
            const tbs_dbid_t qib = object(QIB_MTYPE_QIB);
            db__obj_dbid_to_oid<S>(q.h, qib, &qib_oid);
            x = object(QIB_MTYPE_HLINK_TYPE);
            y = object(QIB_MTYPE_HLINK_TYPE);
        });
    }
    tbs_oid_t oid(tbs_dbid_t dbid) {
        tbs_oid_t o{};
        db::by_schema(q.h->schema_version,
                      [&](auto s) { db__obj_dbid_to_oid<decltype(s)>(q.h, dbid, &o); });
        return o;
    }
    // A hyperlink of the type from one object to another of this qib (in a
    // transaction body); its dbid, which is also its arrow's.
    tbs_dbid_t link(tbs_dbid_t from, tbs_dbid_t to, tbs_dbid_t type) {
        const tbs_dbid_t hl = object(QIB_MTYPE_HLINK, type);
        const db_arrow_info_t info{type, qib_oid, oid(hl), qib_oid, oid(from), qib_oid, oid(to)};
        return db::by_schema(q.h->schema_version, [&](auto s) {
            return db__hlink_create_arrow<decltype(s)>(q.h, &info);
        });
    }
    // A hyperlink to an end in another qib.
    tbs_dbid_t link_out(tbs_dbid_t from, tbs_dbid_t type) {
        const tbs_dbid_t hl = object(QIB_MTYPE_HLINK, type);
        const tbs_oid_t far_qib = vt_test_far_qib(), far_end = vt_test_far_qib(1);
        const db_arrow_info_t info{type, qib_oid, oid(hl), qib_oid, oid(from), far_qib, far_end};
        return db::by_schema(q.h->schema_version, [&](auto s) {
            return db__hlink_create_arrow<decltype(s)>(q.h, &info);
        });
    }
    static tbs_oid_t vt_test_far_qib(std::uint8_t n = 0) {
        tbs_oid_t o{};
        tbs_uuid_set_time_low(&o, 0x7e7e0000u + n);
        o.node[0] = 0x7e;
        return o;
    }

    std::vector<node> inherited(tbs_dbid_t version, tbs_dbid_t stop, tbs_dbid_t type, int nearest) {
        std::vector<node> got;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db_inherited_hlink_t* head =
                db__hlink_get_inherited_hlinks<S>(q.h, version, stop, type, nearest);
            for (const db_inherited_hlink_t* n = head; n != nullptr; n = n->next) {
                const tbs_dbid_t hl = db__obj_oid_to_dbid<S>(q.h, &n->hlink);
                EXPECT_EQ(n->hltype, db__obj_get_obj_type<S>(q.h, hl));
                got.push_back({n->version, hl, n->depth});
            }
            db__hlink_free_inherited_hlinks<S>(q.h, &head);
            EXPECT_EQ(head, nullptr);
        }),
                  DB_OK);
        return got;
    }
    // The merge test's answer and chosen arrow.
    std::pair<int, tbs_dbid_t> merge(tbs_dbid_t type, tbs_dbid_t branch, tbs_dbid_t target) {
        int answer = -1;
        tbs_dbid_t arrow = 0xdeadbeef;
        EXPECT_EQ(q.read([&](auto s) {
            answer = db__hlink_find_merge<decltype(s)>(q.h, type, branch, target, &arrow);
        }),
                  DB_OK);
        return {answer, arrow};
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Inherit, vt_test::schemas, vt_test::schema_name);

using nodes = std::vector<node>;
using answer = std::pair<int, tbs_dbid_t>;

// v0 <- v1 on one branch, each with arrows of types x and y; other objects
// at the far ends.
class InheritTree : public Inherit {
protected:
    tbs_dbid_t v0 = 0, v1 = 0, x1a = 0, x1b = 0, x0 = 0, y0 = 0;
    void SetUp() override {
        Inherit::SetUp();
        txn([&](auto) {
            const tbs_dbid_t e = elem(), b = main_branch(e);
            v0 = version(b, 10);
            v1 = version(b, 20);
            const tbs_dbid_t other = elem();
            x1a = link(v1, other, x);
            x1b = link(v1, other, x);
            x0 = link(v0, other, x);  // from v0
            y0 = link(other, v0, y);  // to v0
        });
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, InheritTree, vt_test::schemas, vt_test::schema_name);

TEST_P(InheritTree, NearestOnlyReportsEachTypeFromItsNearestVersion) {
    // Newest node first: the predecessor's y arrow, then v1's two x arrows.
    EXPECT_EQ(inherited(v1, 0, 0, 1), (nodes{{v0, y0, 1}, {v1, x1b, 0}, {v1, x1a, 0}}));
}

TEST_P(InheritTree, NearestOnlyWithATypeStopsAtTheFirstVersionCarryingIt) {
    EXPECT_EQ(inherited(v1, 0, x, 1), (nodes{{v1, x1b, 0}, {v1, x1a, 0}}));
    EXPECT_EQ(inherited(v1, 0, y, 1), (nodes{{v0, y0, 1}}));
}

TEST_P(InheritTree, WithoutNearestOnlyEveryArrowDownToTheStopIsReported) {
    const nodes all = {{v0, y0, 1}, {v0, x0, 1}, {v1, x1b, 0}, {v1, x1a, 0}};
    EXPECT_EQ(inherited(v1, 0, 0, 0), all);
    EXPECT_EQ(inherited(v1, v0, 0, 0), all);  // the stop version is searched
    EXPECT_EQ(inherited(v1, v1, 0, 0), (nodes{{v1, x1b, 0}, {v1, x1a, 0}}));
    EXPECT_EQ(inherited(v1, 0, x, 0), (nodes{{v0, x0, 1}, {v1, x1b, 0}, {v1, x1a, 0}}));
    EXPECT_EQ(inherited(v0, 0, 0, 0), (nodes{{v0, y0, 0}, {v0, x0, 0}}));
}

TEST_P(Inherit, TheSearchFollowsPredecessorsAcrossASproutAndPastBareVersions) {
    tbs_dbid_t root = 0, bare = 0, tip = 0, h = 0;
    txn([&](auto) {
        const tbs_dbid_t e = elem(), main = main_branch(e);
        root = version(main, 1);
        bare = version(main, 2);
        const tbs_dbid_t dev = branch(main, bare, vt_test::DEV_TYPE);
        tip = version(dev, 3);
        h = link(root, elem(), x);
    });
    EXPECT_EQ(inherited(tip, 0, 0, 0), (nodes{{root, h, 2}}));
    EXPECT_EQ(inherited(tip, bare, 0, 0), nodes{});
    EXPECT_EQ(inherited(tip, 0, x, 1), (nodes{{root, h, 2}}));
}

TEST_P(Inherit, FullBatchesOfArrowsAreReadAgainUntilOneComesBackShort) {
    for (int n : {63, 64, 65, 128}) {
        SCOPED_TRACE(n);
        tbs_dbid_t v = 0;
        nodes want;
        txn([&](auto) {
            const tbs_dbid_t e = elem(), b = main_branch(e), other = elem();
            v = version(b);
            for (int i = 0; i < n; ++i) want.insert(want.begin(), node{v, link(v, other, x), 0});
        });
        EXPECT_EQ(inherited(v, 0, 0, 0), want);
    }
}

// ---- Merge test -----------------------------------------------------------------------------------

TEST_P(Inherit, ABranchWithoutVersionsIsNotMerged) {
    tbs_dbid_t b = 0, t = 0;
    txn([&](auto) {
        const tbs_dbid_t e = elem();
        b = main_branch(e);
        t = branch(e, 0, vt_test::DEV_TYPE);
    });
    EXPECT_EQ(merge(x, b, t), (answer{0, 0}));
    EXPECT_EQ(merge(x, b, b), (answer{0, 0}));
}

TEST_P(Inherit, ABranchIsMergedIntoItself) {
    tbs_dbid_t b = 0;
    txn([&](auto) {
        b = main_branch(elem());
        version(b);
    });
    EXPECT_EQ(merge(x, b, b), (answer{1, 0}));
}

// A branch b with its latest version l and a target branch t sprouted from
// b's first version, with versions 0 to 5 of which `to` picks the ends.
class Merge : public Inherit {
protected:
    tbs_dbid_t b = 0, l = 0, t = 0, co = 0;
    std::vector<tbs_dbid_t> tv;
    void SetUp() override {
        Inherit::SetUp();
        txn([&](auto) {
            const tbs_dbid_t e = elem();
            b = main_branch(e);
            const tbs_dbid_t first = version(b);
            l = version(b);
            t = branch(b, first, vt_test::DEV_TYPE);
            for (int i = 0; i < 6; ++i) tv.push_back(version(t));
        });
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Merge, vt_test::schemas, vt_test::schema_name);

TEST_P(Merge, TheHighestCheckedInTargetVersionIsChosenWhateverTheOrder) {
    tbs_dbid_t to5 = 0, to3 = 0;
    txn([&](auto) {
        to5 = link(l, tv[5], x);
        to3 = link(l, tv[3], x);
        link(l, tv[4], y);  // of another type
    });
    EXPECT_EQ(merge(x, b, t), (answer{1, to5}));
}

TEST_P(Merge, ACheckedOutTargetVersionCountsOnlyUntilACheckedInOneIsChosen) {
    tbs_dbid_t to_co = 0, to2 = 0;
    txn([&](auto) {
        co = checkout(t, 0, 0, 5);
        to_co = link(l, co, x);
    });
    EXPECT_EQ(merge(x, b, t), (answer{1, to_co}));
    txn([&](auto) { to2 = link(l, tv[2], x); });
    EXPECT_EQ(merge(x, b, t), (answer{1, to2}));
    // Once a checked-in one is chosen, a later checked-out one does not replace it.
    txn([&](auto) { link(l, checkout(t, 0, 0, 5), x); });
    EXPECT_EQ(merge(x, b, t), (answer{1, to2}));
}

TEST_P(Merge, ArrowsThatLeadElsewhereArePassedOver) {
    tbs_dbid_t other_branch_version = 0;
    txn([&](auto) {
        const tbs_dbid_t e2 = elem(), b2 = main_branch(e2);
        other_branch_version = version(b2);
        link(l, other_branch_version, x);  // a version on another branch
        link(l, elem(), x);                // not a version
        link_out(l, x);                    // an end in another qib
    });
    // t sprouted from b's first version, not from l.
    EXPECT_EQ(merge(x, b, t), (answer{0, 0}));
}

TEST_P(Merge, TheTreeAnswersWhenNoArrowDoes) {
    tbs_dbid_t from_l = 0, deeper = 0, main2 = 0;
    txn([&](auto) {
        from_l = branch(b, l, vt_test::DEV_TYPE + 1);
        const tbs_dbid_t mid = version(from_l);
        deeper = branch(from_l, mid, vt_test::DEV_TYPE + 2);
        main2 = main_branch(elem());
    });
    EXPECT_EQ(merge(x, b, from_l), (answer{1, 0}));  // sprouted from l
    EXPECT_EQ(merge(x, b, deeper), (answer{1, 0}));  // through its parent
    EXPECT_EQ(merge(x, b, t), (answer{0, 0}));       // sprouted from an older version
    EXPECT_EQ(merge(x, b, main2), (answer{0, 0}));   // a main branch
    EXPECT_EQ(merge(x, t, b), (answer{0, 0}));       // b is t's parent, not its child
}

}  // namespace
