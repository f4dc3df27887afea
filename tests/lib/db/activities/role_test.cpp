// Roles and their per-object maps on real databases of both schemas:
// reference counts, the stored member list, resolution up the parents with
// each user once, a nested role without a map, the activity-users fallback,
// roles containing each other, and the schema-80 climb through the jov tree.
#include "activities/role/role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "activities/activity/activity.h"
#include "activity_fixture.h"
#include "obj_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace {

using dbids = std::vector<tbs_dbid_t>;

class Roles : public obj_test::ObjTest {
protected:
    std::uint32_t next = 1;
    tbs_dbid_t user() { return create(next++, QIB_MTYPE_USER); }
    tbs_dbid_t role() { return create(next++, QIB_MTYPE_ROLE); }
    void map(tbs_dbid_t obj, tbs_dbid_t r, dbids members) {
        txn([&](auto s) {
            db__role_set_map<decltype(s)>(q.h, obj, r, members.data(),
                                          static_cast<int>(members.size()));
        });
    }
    // The users, or {0xdead} when the resolution gives no result.
    dbids users(tbs_dbid_t obj, tbs_dbid_t r) {
        dbids v{0xdeadu};
        EXPECT_EQ(q.read([&](auto s) {
            tbs_dbid_t* u = nullptr;
            int n = -1;
            if (db__role_get_users<decltype(s)>(q.h, obj, r, &u, &n) == 1) {
                v.assign(u, u + n);
            } else {
                EXPECT_EQ(u, nullptr);
                EXPECT_EQ(n, 0);
            }
            db__role_free_users_80(u);
        }),
                  DB_OK);
        return v;
    }
    std::int32_t refs(tbs_dbid_t r) {
        std::int32_t n = -1;
        q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            e.find_dbid(S::role::dbid, r);
            e.crread(S::role::refcount, &n);
        });
        return n;
    }
    // An object to hang entries on: one the parent lookup knows (schema 54
    // climbs legacy activity records only).
    tbs_dbid_t holder() { return schema() == 54 ? activity(0) : create(next++, 13); }
    // A legacy activity under the parent (schema 54).
    tbs_dbid_t activity(tbs_dbid_t parent) {
        const tbs_dbid_t a = create(next++, QIB_MTYPE_CG_ACTIVITY);
        qib_activity_info_t info{};
        info.dbid1 = parent;
        txn([&](auto) { db__activity_set_info_54(q.h, a, DB_ACT_PARENT, &info); });
        return a;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Roles, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Roles, MapsStoreTheirMembersAndHoldReferences) {
    const tbs_dbid_t obj = holder();
    const tbs_dbid_t r = role(), inner = role(), u1 = user(), u2 = user();
    // Beyond the 102 inline bytes: 30 members.
    dbids many;
    for (int i = 0; i < 28; ++i) many.push_back(user());
    many.push_back(inner);
    many.push_back(u1);
    map(obj, r, many);
    EXPECT_EQ(refs(r), 1);
    EXPECT_EQ(refs(inner), 1);
    q.read([&](auto s) {
        tbs_dbid_t* m = nullptr;
        int n = 0;
        EXPECT_EQ(db__role_get_map<decltype(s)>(q.h, obj, r, &m, &n), 1);
        EXPECT_EQ(dbids(m, m + n), many);  // the role member as its plain dbid
        db__role_free_map_80(m);
        EXPECT_EQ(db__role_get_map<decltype(s)>(q.h, obj, inner, &m, &n), 0);
        EXPECT_EQ(m, nullptr);
    });
    // The stored list marks the role member.
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        const typename S::role_entry::object_role_key_value k{obj, r};
        ASSERT_TRUE(e.keyfind(S::role_entry::object_role_key, &k));
        typename S::role_entry::record rec{};
        e.recread(&rec);
        EXPECT_EQ(rec.count, 30);
        EXPECT_NE(rec.tail, 0u);
        std::uint32_t first = 0;
        std::memcpy(&first, rec.head, 4);
        EXPECT_EQ(first, many[0]);
    });
    map(obj, inner, {u2});
    // Listing the object's entries, in role order, one at a time.
    std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> pairs;
    db_cursor* c = nullptr;
    do {
        tbs_dbid_t o = 0, rr = 0;
        int n = 0;
        q.read(
            [&](auto s) { db__role_next_map_entries<decltype(s)>(q.h, obj, &c, 1, &o, &rr, &n); });
        if (n == 1) pairs.emplace_back(o, rr);
    } while (c != nullptr);
    EXPECT_EQ(pairs, (std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>{{obj, r}, {obj, inner}}));
    // Role 0 deletes every entry and every reference they held.
    txn([&](auto s) { db__role_delete_map<decltype(s)>(q.h, obj, 0); });
    const std::int32_t left = schema() == 80 ? 1 : 0;  // schema 80 never goes back to 0
    EXPECT_EQ(refs(r), left);
    EXPECT_EQ(refs(inner), left);
    txn([&](auto s) {
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, r), schema() == 80 ? DB_REFERENCED : DB_OK);
    });
    const tbs_dbid_t never = role();
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, never), DB_OK); });
    // A member that is neither user nor role is refused, nothing written.
    const tbs_dbid_t plain = create(next++, 13);
    failing([&](auto s) {
        const tbs_dbid_t m[] = {u1, plain};
        db__role_set_map<decltype(s)>(q.h, obj, r, m, 2);
    });
    EXPECT_EQ(users(obj, r), dbids{0xdeadu});
    EXPECT_EQ(q.check(), "");
}

TEST_P(Roles, ResolutionExpandsMemberRolesAndEndsOnCycles) {
    const tbs_dbid_t obj = holder();
    const tbs_dbid_t r = role(), a = role(), b = role(), lone = role();
    const tbs_dbid_t u1 = user(), u2 = user(), u3 = user();
    map(obj, a, {u1, u2});
    map(obj, b, {u2, u3});
    map(obj, r, {a, u1, b});
    EXPECT_EQ(users(obj, r), (dbids{u1, u2, u3}));  // each user once
    // An entry with no members resolves to no users.
    const tbs_dbid_t empty = role();
    map(obj, empty, {});
    EXPECT_EQ(users(obj, empty), dbids{});
    // A member role without an entry anywhere fails the whole resolution.
    const tbs_dbid_t r2 = role();
    map(obj, r2, {u1, lone});
    EXPECT_EQ(users(obj, r2), dbids{0xdeadu});
    // Roles containing each other end, with no result.
    const tbs_dbid_t c1 = role(), c2 = role();
    map(obj, c1, {u1, c2});
    map(obj, c2, {c1});
    EXPECT_EQ(users(obj, c1), dbids{0xdeadu});
    const tbs_dbid_t self = role();
    map(obj, self, {self});
    EXPECT_EQ(users(obj, self), dbids{0xdeadu});
    // One role reached twice by different ways is no cycle.
    const tbs_dbid_t shared = role(), left = role(), right = role(), both = role();
    map(obj, shared, {u3});
    map(obj, left, {shared, u1});
    map(obj, right, {shared});
    map(obj, both, {left, right});
    EXPECT_EQ(users(obj, both), (dbids{u3, u1}));
    EXPECT_EQ(q.check(), "");
}

class Roles54 : public Roles {};
INSTANTIATE_TEST_SUITE_P(Schema54, Roles54, ::testing::Values(DB_SCHEMA_54), obj_test::schema_name);

TEST_P(Roles54, ResolutionClimbsParentsAndFallsBackToTheActivitysUsers) {
    const tbs_dbid_t top = activity(0), mid = activity(top), leaf = activity(mid);
    const tbs_dbid_t r = role(), inner = role(), u1 = user(), u2 = user();
    map(top, inner, {u2});
    map(mid, r, {u1, inner});
    // Found at mid; the member role is resolved from mid, up to top.
    EXPECT_EQ(users(leaf, r), (dbids{u1, u2}));
    EXPECT_EQ(users(top, r), dbids{0xdeadu});
    // Well-known role 54 falls back to the activity's own users.
    const tbs_dbid_t wk = role();
    txn([&](auto) { db__obj_add_wk_obj_54(q.h, DB_WK_ACTIVITY_USERS_ROLE, wk); });
    qib_activity_info_t info{};
    tbs_dbid_t list[] = {u2, u1};
    info.n = 2;
    info.dbids = list;
    txn([&](auto) { db__activity_set_info_54(q.h, leaf, DB_ACT_USERS, &info); });
    EXPECT_EQ(users(leaf, wk), (dbids{u2, u1}));
    map(mid, wk, {u1});
    EXPECT_EQ(users(leaf, wk), dbids{u1});  // an entry wins over the fallback
    EXPECT_EQ(q.check(), "");
}

TEST_P(Roles54, TheClimbTriesAHundredObjects) {
    const tbs_dbid_t r = role(), u = user();
    // chain[0] is the top; chain[i] hangs under chain[i - 1].
    dbids chain{activity(0)};
    while (chain.size() < 101) chain.push_back(activity(chain.back()));
    map(chain[0], r, {u});
    // The object and 99 ancestors: found at the top, or no result when the
    // top has no entry either.
    EXPECT_EQ(users(chain[99], r), dbids{u});
    const tbs_dbid_t other = role();
    EXPECT_EQ(users(chain[99], other), dbids{0xdeadu});
    // A 101st object is refused, and the process goes on.
    for (tbs_dbid_t want : {r, other}) {
        db_test::output_capture cap;
        EXPECT_EQ(q.read([&](auto) {
            tbs_dbid_t* p = nullptr;
            int n = 0;
            db__role_get_users_54(q.h, chain[100], want, &p, &n);
            db__role_free_users_80(p);
        }),
                  DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    EXPECT_EQ(q.check(), "");
}

// Schema 80: the climb goes up the jov tree, and the fallback gives the
// view's one user.
TEST(Roles80, ResolutionClimbsTheJovTree) {
    jov_test::fixture f;
    const activity_test::tree t = activity_test::make_tree(f);
    const tbs_dbid_t r = f.make(QIB_MTYPE_ROLE), u = f.make(QIB_MTYPE_USER, "u");
    const tbs_dbid_t wk = f.make(QIB_MTYPE_ROLE), wk59 = f.make(QIB_MTYPE_USER, "v");
    f.txn([&](auto) {
        db__role_set_map_80(f.q.h, t.folder, r, &u, 1);
        db__obj_add_wk_obj_80(f.q.h, DB_WK_ACTIVITY_USERS_ROLE, wk);
        db__obj_add_wk_obj_80(f.q.h, 59, wk59);
    });
    auto users = [&](tbs_dbid_t obj, tbs_dbid_t role) {
        dbids v{0xdeadu};
        EXPECT_EQ(f.q.read([&](auto) {
            tbs_dbid_t* p = nullptr;
            int n = 0;
            if (db__role_get_users_80(f.q.h, obj, role, &p, &n) == 1) v.assign(p, p + n);
            db__role_free_users_80(p);
        }),
                  DB_OK);
        return v;
    };
    EXPECT_EQ(users(t.activity, r), dbids{u});  // activity > folder > stream > project > folder
    EXPECT_EQ(users(t.timeline, r), dbids{u});
    EXPECT_EQ(users(t.root, r), dbids{0xdeadu});
    EXPECT_EQ(users(t.activity, wk), dbids{wk59});
    EXPECT_EQ(f.q.check(), "");
}

}  // namespace
