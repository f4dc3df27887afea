// The activity listings on real databases: the ordered listing of legacy
// activities by state-change time in both directions with its filters and
// its per-call budget (schema 54), the sub-activities of legacy parents and
// of every node kind of the schema-80 activity view, and the entries of a
// kind chosen by an activity type's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "activity_fixture.h"
#include "obj_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace {

using dbids = std::vector<tbs_dbid_t>;

// One call: the entries and whether the cursor stayed open.
struct batch {
    dbids got;
    bool open;
};

template <class Q, class F>
std::vector<batch> calls(Q& q, int size, F&& call, int limit = 20) {
    std::vector<batch> all;
    db_cursor* c = nullptr;
    do {
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(size) + 1, 0);
        int n = -1;
        EXPECT_EQ(q.read([&](auto s) { call(s, &c, buf.data(), &n); }), DB_OK);
        all.push_back({dbids(buf.begin(), buf.begin() + std::max(n, 0)), c != nullptr});
    } while (c != nullptr && static_cast<int>(all.size()) < limit);
    return all;
}

dbids all_of(const std::vector<batch>& bs) {
    dbids v;
    for (const batch& b : bs) v.insert(v.end(), b.got.begin(), b.got.end());
    return v;
}

class Ordered : public obj_test::ObjTest {
protected:
    std::uint32_t next = 1;
    tbs_dbid_t activity(std::int32_t dtsm, tbs_dbid_t parent = 0) {
        const tbs_dbid_t a = create(next++, QIB_MTYPE_CG_ACTIVITY);
        qib_activity_info_t info{};
        info.dbid1 = parent;
        txn([&](auto) {
            db__activity_set_info_54(q.h, a, DB_ACT_PARENT, &info);
            db__activity_set_dtsm_54(q.h, a, dtsm);
        });
        return a;
    }
    std::vector<batch> order(int reverse, std::int32_t start, int size, tbs_dbid_t state = 0,
                             tbs_dbid_t role = 0, tbs_dbid_t user = 0, tbs_dbid_t anc = 0) {
        return calls(q, size, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
            db__next_order_activities_54(q.h, reverse, start, 0, user, state, role, 0, anc, 0, c,
                                         size, out, n);
        });
    }
};
INSTANTIATE_TEST_SUITE_P(Schema54, Ordered, ::testing::Values(DB_SCHEMA_54), obj_test::schema_name);

TEST_P(Ordered, LaterThanTheStartInEitherDirection) {
    const tbs_dbid_t a = activity(100), b = activity(200), c = activity(300);
    EXPECT_EQ(all_of(order(0, 150, 10)), (dbids{b, c}));
    EXPECT_EQ(all_of(order(1, 150, 10)), (dbids{c, b}));
    EXPECT_EQ(all_of(order(0, 0, 10)), (dbids{a, b, c}));
    EXPECT_EQ(all_of(order(1, 200, 10)), (dbids{c}));  // nothing at or before the start
    // Exactly as many as remain: all with the cursor open, then none.
    const auto exact = order(0, 0, 3);
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_TRUE(exact[0].open);
    EXPECT_EQ(exact[1].got, dbids{});
    EXPECT_FALSE(exact[1].open);
    // Touching moves an activity to now.
    std::int32_t now = 0;
    txn([&](auto) { db__activity_touch_54(q.h, a, &now); });
    EXPECT_EQ(all_of(order(0, 0, 10)), (dbids{b, c, a}));
    // The sub-activities of a parent, in dbid order.
    const tbs_dbid_t k1 = activity(5, b), k2 = activity(6, b);
    activity(7, c);
    const auto subs = calls(q, 1, [&](auto, db_cursor** cur, tbs_dbid_t* out, int* n) {
        db__activity_next_sub_activities_54(q.h, b, cur, 1, out, n);
    });
    EXPECT_EQ(all_of(subs), (dbids{k1, k2}));
    EXPECT_EQ(subs.size(), 3u);
    EXPECT_EQ(all_of(order(0, 0, 10, 0, 0, 0, b)), (dbids{k1, k2, b}));  // ancestor filter
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ordered, FiltersAndTheBudgetPerCall) {
    const tbs_dbid_t ty = create(next++, 13), st = create(next++, QIB_MTYPE_STATE, nullptr, ty);
    const tbs_dbid_t role = create(next++, QIB_MTYPE_ROLE), u = create(next++, QIB_MTYPE_USER);
    // 300 activities that no filter below lets through, one that passes.
    txn([&](auto) {
        for (int i = 0; i < 300; ++i) {
            const tbs_oid_t oid = obj_test::oid_of(1000 + static_cast<std::uint32_t>(i));
            const tbs_dbid_t a =
                db__obj_create_obj_54(q.h, &oid, QIB_MTYPE_CG_ACTIVITY, nullptr, 0, 0, nullptr, 0);
            db__activity_set_dtsm_54(q.h, a, 10 + i);
        }
    });
    const tbs_dbid_t hit = activity(5000);
    qib_activity_info_t info{};
    info.dbid4 = st;
    info.dbid3 = role;
    tbs_dbid_t users[] = {u};
    info.n = 1;
    info.dbids = users;
    txn([&](auto) {
        db__activity_set_info_54(q.h, hit, DB_ACT_STATE | DB_ACT_ROLE | DB_ACT_USERS, &info);
    });
    // 128 records examined per call: 0, 0, then the last 44 and the one wanted.
    const auto by_role = order(0, 0, 10, 0, role);
    ASSERT_EQ(by_role.size(), 3u);
    EXPECT_EQ(by_role[0].got, dbids{});
    EXPECT_TRUE(by_role[0].open);
    EXPECT_EQ(by_role[1].got, dbids{});
    EXPECT_TRUE(by_role[1].open);
    EXPECT_EQ(by_role[2].got, dbids{hit});
    EXPECT_FALSE(by_role[2].open);
    // A state alone restricts to its type, then to the state.
    EXPECT_EQ(all_of(order(0, 0, 10, st)), dbids{hit});
    EXPECT_EQ(all_of(order(1, 0, 10, 0, 0, u)), dbids{hit});
    // The entry listing through the user key.
    const auto entries = calls(q, 10, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
        db__activity_next_entries_54(q.h, 0, u, 0, 0, 0, 0, 0, c, 10, out, n);
    });
    EXPECT_EQ(all_of(entries), dbids{hit});
    const auto typed = calls(q, 10, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
        db__activity_next_entries_54(q.h, ty, u, 0, 0, 0, 0, 0, c, 10, out, n);
    });
    EXPECT_EQ(all_of(typed), dbids{hit});
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ordered, AUserListedTwiceComesOncePerUserRecord) {
    const tbs_dbid_t u = create(next++, QIB_MTYPE_USER);
    const tbs_dbid_t a = activity(10), b = activity(20);
    qib_activity_info_t info{};
    tbs_dbid_t twice[] = {u, u};
    info.n = 2;
    info.dbids = twice;
    txn([&](auto) { db__activity_set_info_54(q.h, a, DB_ACT_USERS, &info); });
    info.n = 1;
    txn([&](auto) { db__activity_set_info_54(q.h, b, DB_ACT_USERS, &info); });
    // Two user records of one key value: each is met once, in one call or
    // one per call.
    for (int size : {1, 2, 10}) {
        SCOPED_TRACE(size);
        const auto got = calls(q, size, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
            db__activity_next_entries_54(q.h, 0, u, 0, 0, 0, 0, 0, c, size, out, n);
        });
        EXPECT_EQ(all_of(got), (dbids{a, a, b}));
        EXPECT_FALSE(got.back().open);
    }
    EXPECT_EQ(q.check(), "");
}

// ---- Schema 80 -------------------------------------------------------------------------------------

class Tree80 : public ::testing::Test, public jov_test::fixture {
protected:
    activity_test::tree t = activity_test::make_tree(*this);
    std::vector<batch> subs(tbs_dbid_t node, int size) {
        return calls(q, size, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
            db__activity_next_sub_activities_80(q.h, node, c, size, out, n);
        });
    }
    std::vector<batch> entries(tbs_dbid_t type, tbs_dbid_t container) {
        return calls(q, 10, [&](auto, db_cursor** c, tbs_dbid_t* out, int* n) {
            db__activity_next_entries_80(q.h, 0, 0, 0, 0, type, container, 0, c, 10, out, n);
        });
    }
};

TEST_F(Tree80, SubActivitiesByNodeKind) {
    // A stream's folders in the order Stream, Activity, Timeline Folder.
    EXPECT_EQ(all_of(subs(t.stream, 10)),
              (dbids{t.stream_folder, t.activity_folder, t.timeline_folder}));
    const auto one = subs(t.stream, 1);
    EXPECT_EQ(all_of(one), (dbids{t.stream_folder, t.activity_folder, t.timeline_folder}));
    EXPECT_EQ(one.size(), 4u);  // a fourth call finds no more kinds and closes
    EXPECT_EQ(all_of(subs(t.activity_folder, 10)), dbids{t.activity});
    EXPECT_EQ(all_of(subs(t.stream_folder, 10)), dbids{t.child});
    EXPECT_EQ(all_of(subs(t.timeline_folder, 10)), dbids{t.timeline});
    EXPECT_EQ(all_of(subs(t.activity, 10)), dbids{});
    // A project: the first stream's children, then the stream; none
    // without a stream.
    const tbs_dbid_t c2 = make(QIB_MTYPE_JOV_STREAM);
    txn([&](auto) {
        qib_jov_stream_info_t s{nullptr, t.stream, 0, 0};
        db__jov_stream_set_info_80(q.h, c2, &s);
    });
    EXPECT_EQ(all_of(subs(t.project, 10)), (dbids{t.child, c2, t.stream}));
    const tbs_dbid_t bare = make(QIB_MTYPE_JOV_PROJECT);
    const auto none = subs(bare, 10);
    EXPECT_EQ(all_of(none), dbids{});
    EXPECT_FALSE(none.back().open);
    EXPECT_EQ(all_of(subs(t.folder, 10)), dbids{t.project});
    // The Root activity: well-known objects 65 and 64, one per call for one.
    const tbs_dbid_t w65 = make(13, "w65"), w64 = make(QIB_MTYPE_JOV_FOLDER);
    txn([&](auto) {
        db__obj_add_wk_obj_80(q.h, 65, w65);
        db__obj_add_wk_obj_80(q.h, 64, w64);
    });
    const auto root = subs(t.root, 1);
    EXPECT_EQ(all_of(root), (dbids{w65, w64}));
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    EXPECT_EQ(all_of(subs(t.components, 10)), dbids{comp});
    // A baseline is no node of the tree.
    const tbs_dbid_t baseline = make(QIB_MTYPE_JOV_BASELINE);
    failing([&](auto) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2];
        int n = 0;
        db__activity_next_sub_activities_80(q.h, baseline, &c, 2, out, &n);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(Tree80, EntriesByTheActivityTypesName) {
    const tbs_dbid_t ty_act = make(QIB_MTYPE_ACTIVITY_TYPE, "activity");
    const tbs_dbid_t ty_stream = make(QIB_MTYPE_ACTIVITY_TYPE, "stream");
    const tbs_dbid_t ty_project = make(QIB_MTYPE_ACTIVITY_TYPE, "project");
    const tbs_dbid_t ty_folder = make(QIB_MTYPE_ACTIVITY_TYPE, "folder");
    const tbs_dbid_t ty_odd = make(QIB_MTYPE_ACTIVITY_TYPE, "odd");
    // An activity of the child stream: listed with the project's.
    const tbs_dbid_t deep = make(QIB_MTYPE_JOV_ACTIVITY);
    txn([&](auto) {
        qib_jov_activity_info_t a{nullptr, t.child, 0, 0};
        db__jov_activity_set_info_80(q.h, deep, &a);
    });
    dbids acts = all_of(entries(ty_act, t.project));
    std::sort(acts.begin(), acts.end());
    EXPECT_EQ(acts, (dbids{t.activity, deep}));
    EXPECT_EQ(all_of(entries(ty_act, 0)), (dbids{t.activity, deep}));
    EXPECT_EQ(all_of(entries(ty_act, t.child)), dbids{deep});
    EXPECT_EQ(all_of(entries(ty_stream, 0)), (dbids{t.stream, t.child}));
    dbids streams = all_of(entries(ty_stream, t.project));
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (dbids{t.stream, t.child}));
    EXPECT_EQ(all_of(entries(ty_project, 0)), dbids{t.project});
    EXPECT_EQ(all_of(entries(ty_project, t.folder)), dbids{t.project});
    EXPECT_EQ(all_of(entries(ty_folder, 0)), dbids{t.folder});
    // Refused: another name, a state argument, an activity container that
    // is neither stream nor project.
    failing([&](auto) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2];
        int n = 0;
        db__activity_next_entries_80(q.h, 0, 0, 0, 0, ty_odd, 0, 0, &c, 2, out, &n);
    });
    failing([&](auto) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2];
        int n = 0;
        db__activity_next_entries_80(q.h, 0, 0, 7, 0, ty_act, 0, 0, &c, 2, out, &n);
    });
    failing([&](auto) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2];
        int n = 0;
        db__activity_next_entries_80(q.h, 0, 0, 0, 0, ty_act, t.folder, 0, &c, 2, out, &n);
    });
    EXPECT_EQ(q.check(), "");
}

}  // namespace
