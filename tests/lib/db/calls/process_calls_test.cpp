// The public calls on process definitions, rule searches and process
// variables, on real databases of both schemas: a small definition stored,
// read back equal, counted, listed and deleted; the rule, guide-rule and
// action searches over it; variables set, inherited by a rule, listed one
// per call and deleted; what the calls refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "calls_fixture.h"
#include "db/db_activity.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_process.h"
#include "proc_fixture.h"

namespace {

using proc_test::builder;
using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// The XDR bytes of a definition: two definitions are equal when these are.
std::string encoded(qib_procdef_rec_t* def) {
    std::string buf(1 << 16, '\0');
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_qib_procdef_rec_t(&x, def));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

bool is_nil(const tbs_uuid_t& u) {
    const tbs_uuid_t nil{};
    return std::memcmp(&u, &nil, sizeof u) == 0;
}

// (activity, definition uuid index or 0 for the null uuid, rule, code).
using entry = std::tuple<tbs_dbid_t, int, std::int32_t, std::int32_t>;

class ProcessCalls : public calls_test::calls {
protected:
    tbs_dbid_t u = 0, v = 0, all = 0, s1 = 0, s2 = 0;
    tbs_oid_t v_oid{}, s1_oid{};
    char x_name[2] = "x";
    builder b;
    const tbs_uuid_t id = proc_test::uuid_of(1);

    tbs_dbid_t made(qib_mtype_t m, const char* name, tbs_oid_t* oid = nullptr) {
        const tbs_oid_t o = calls_test::fresh_oid();
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(q.h, &o, m, name, 0, 0, nullptr, &d), DB_OK);
        if (oid != nullptr) *oid = o;
        return d;
    }
    // r0 applies; r1 excludes the user; r2 another operation; r3 a false
    // item expression; r4 a state not listed; r5 a variable inherited from
    // the parent; r6 a guide rule.  r0's actions: one for everybody, one
    // for another user.
    void SetUp() override {
        begin();
        u = made(QIB_MTYPE_USER, "u");
        v = made(QIB_MTYPE_USER, "v", &v_oid);
        all = made(QIB_MTYPE_USER, "all");
        s1 = made(QIB_MTYPE_STATE, "s1", &s1_oid);
        s2 = made(QIB_MTYPE_STATE, "s2");
        ASSERT_EQ(db_set_wk_obj(q.h, 41, all), DB_OK);
        commit();
        qib_procdef_item_expr_cell_t var{};
        var.type = QIB_PROCDEF_CELL_STRINGS;
        var.u.strings = {b.text("phase"), b.text("beta")};
        b.rules({
            b.rule("r0", {b.pair(4, 38)}, {}, {1, 0, nullptr}, {0, 0, nullptr},
                   {b.action("a0"), b.action("a1", b.users(1, {v_oid}))}),
            b.rule("r1", {b.pair(4, 38)}, {}, {1, 0, nullptr}, b.users(1, {v_oid})),
            b.rule("r2", {b.pair(7, 38)}),
            b.rule("r3", {b.pair(4, 38)}, {builder::item(1, 38, x_name)}),
            b.rule("r4", {b.pair(4, 38)}, {}, {2, 1, b.keep(std::vector<tbs_oid_t>{s1_oid})}),
            b.rule("r5", {b.pair(4, 38)}, {var}),
            b.rule("r6", {b.pair(0x40000001, 0)}),
        });
        qib_procdef_subr_library_t libs[] = {
            {1, b.text("lib one")}, {2, b.text("lib two")}, {1, b.text("lib three")}};
        b.def.n_libraries = 3;
        b.def.libraries = b.keep(std::vector<qib_procdef_subr_library_t>(libs, libs + 3));
    }
    std::vector<entry> rules(std::vector<tbs_dbid_t> acts, int all_rules, qib_procdef_op_t op = 4) {
        std::vector<std::uint32_t> flags(acts.size(), 1);
        std::uint32_t n = 99;
        db_app_rule_t* got = nullptr;
        EXPECT_EQ(db_process_find_app_rules(q.h, static_cast<std::uint32_t>(acts.size()),
                                            acts.data(), flags.data(), op, 38, 0, 0, nullptr, u,
                                            all_rules, &n, &got),
                  DB_OK);
        std::vector<entry> out;
        for (std::uint32_t i = 0; i < n; ++i)
            out.emplace_back(got[i].object, is_nil(got[i].uuid) ? 0 : 1, got[i].rule,
                             got[i].result);
        EXPECT_EQ(db_process_free_app_rules(q.h, n, got), DB_OK);
        return out;
    }
};

// ---- Definitions ---------------------------------------------------------------------------

TEST_P(ProcessCalls, DefinitionsAreStoredReadBackCountedListedAndDeleted) {
    begin();
    const tbs_dbid_t owner = mk_elem();
    ASSERT_EQ(db_process_set_procdef(q.h, &id, owner, &b.def), DB_OK);
    const tbs_uuid_t loose_id = proc_test::uuid_of(2);
    builder other;
    ASSERT_EQ(db_process_set_procdef(q.h, &loose_id, 0, &other.def), DB_OK);
    commit();
    begin();
    tbs_dbid_t got_owner = 0;
    qib_procdef_rec_t* got = nullptr;
    ASSERT_EQ(db_process_get_procdef(q.h, &id, &got_owner, &got), DB_OK);
    EXPECT_EQ(got_owner, owner);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(encoded(got), encoded(&b.def));
    EXPECT_EQ(db_process_free_procdef(q.h, got), DB_OK);
    tbs_uuid_t by_owner{};
    ASSERT_EQ(db_process_get_procdef_ver_uuid(q.h, owner, &by_owner), DB_OK);
    EXPECT_EQ(std::memcmp(&by_owner, &id, sizeof id), 0);

    // Libraries of one kind, in the definition's order.
    std::uint32_t n = 0;
    qib_procdef_subr_library_t* libs = nullptr;
    ASSERT_EQ(db_process_find_subr_libs(q.h, &id, 1, &n, &libs), DB_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(libs[0].name, "lib one");
    EXPECT_STREQ(libs[1].name, "lib three");
    EXPECT_EQ(db_process_free_subr_libs(q.h, n, libs), DB_OK);

    // Counts: 1 with an owner, 0 without; the schema-80 floor is 1.
    std::uint32_t count = 99;
    ASSERT_EQ(db_process_get_procdef_ref_cnt(q.h, &id, &count), DB_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(db_process_get_procdef_ref_cnt(q.h, &loose_id, &count), DB_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(db_process_add_procdef_ref(q.h, &id), DB_OK);
    ASSERT_EQ(db_process_rm_procdef_ref(q.h, &id, 0, &count), DB_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(db_process_rm_procdef_ref(q.h, &id, 0, &count), DB_OK);
    EXPECT_EQ(count, GetParam() == DB_SCHEMA_80 ? 1u : 0u);
    ASSERT_EQ(db_process_set_procdef_ref_cnt(q.h, &id, 7), DB_OK);
    ASSERT_EQ(db_process_get_procdef_ref_cnt(q.h, &id, &count), DB_OK);
    EXPECT_EQ(count, 7u);
    const tbs_uuid_t nil{};
    count = 5;
    ASSERT_EQ(db_process_rm_procdef_ref(q.h, &nil, 1, &count), DB_OK);
    EXPECT_EQ(count, 0u);
    // Detached, the owner no longer finds it.
    ASSERT_EQ(db_process_rm_procdef_ref(q.h, &id, 1, &count), DB_OK);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(db_process_get_procdef_ver_uuid(q.h, owner, &by_owner), DB_NO_SUCH_DBID);

    // Both listed, one per batch.
    std::vector<std::string> listed;
    std::uint32_t token = 0;
    do {
        tbs_uuid_t uu[1];
        tbs_dbid_t oo[1];
        int k = -1;
        ASSERT_EQ(db_process_next_procdef(q.h, &token, 1, uu, oo, &k), DB_OK);
        if (k == 1) listed.emplace_back(reinterpret_cast<const char*>(&uu[0]), sizeof uu[0]);
    } while (token != 0);
    EXPECT_EQ(listed.size(), 2u);

    // Deleted: gone for every uuid call; the null uuid deletes nothing.
    ASSERT_EQ(db_process_delete_procdef(q.h, &nil), DB_OK);
    ASSERT_EQ(db_process_delete_procdef(q.h, &id), DB_OK);
    EXPECT_EQ(db_process_get_procdef(q.h, &id, &got_owner, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(db_process_delete_procdef(q.h, &id), DB_NOT_FOUND);
    EXPECT_EQ(db_process_add_procdef_ref(q.h, &id), DB_NOT_FOUND);
    EXPECT_EQ(db_process_get_procdef_ref_cnt(q.h, &id, &count), DB_NOT_FOUND);
    EXPECT_EQ(db_process_set_procdef_ref_cnt(q.h, &id, 1), DB_NOT_FOUND);
    EXPECT_EQ(db_process_rm_procdef_ref(q.h, &id, 0, &count), DB_NOT_FOUND);
    EXPECT_EQ(db_process_find_subr_libs(q.h, &id, 1, &n, &libs), DB_NOT_FOUND);
    EXPECT_EQ(libs, nullptr);
    commit();
    q.check();
}

TEST_P(ProcessCalls, BadDefinitionsAreRefusedWithNothingStored) {
    builder dangling;
    const tbs_oid_t nobody = calls_test::fresh_oid();
    dangling.rules({dangling.rule("r", {dangling.pair(4, 38)}, {}, {1, 0, nullptr},
                                  dangling.users(1, {nobody}))});
    const tbs_uuid_t other = proc_test::uuid_of(3);
    begin();
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &b.def), DB_OK);
    commit();
    std::uint32_t n = 0;
    const std::function<int()> bad[] = {
        [&] { return db_process_set_procdef(q.h, &id, 0, &b.def); },  // stored twice
        [&] { return db_process_set_procdef(q.h, &other, 0, &dangling.def); },
        [&] { return db_process_set_procdef(q.h, nullptr, 0, &b.def); },
        [&] { return db_process_set_procdef(q.h, &other, 0, nullptr); },
        [&] { return db_process_add_procdef_ref(q.h, nullptr); },
        [&] { return db_process_get_procdef_ref_cnt(q.h, &id, nullptr); },
        [&] {
            db_app_rule_t* e = nullptr;
            return db_process_find_app_rules(q.h, 0x80000000u, nullptr, nullptr, 4, 38, 0, 0,
                                             nullptr, u, 0, &n, &e);
        },
        [&] {
            db_app_rule_t* e = nullptr;
            const tbs_dbid_t one[1] = {u};
            return db_process_find_app_rules(q.h, 1, one, nullptr, 4, 38, 0, 0, nullptr, u, 0, &n,
                                             &e);
        },
        [&] { return db_process_set_var(q.h, u, "", 2, 0, "x"); },
    };
    for (const auto& f : bad) {
        begin();
        EXPECT_THAT(fails(f), HasSubstr("Invalid RPC"));
        db_abort_trans(q.h);
    }
    begin();
    qib_procdef_rec_t* got = nullptr;
    tbs_dbid_t owner = 0;
    EXPECT_EQ(db_process_get_procdef(q.h, &other, &owner, &got), DB_NOT_FOUND);
    EXPECT_EQ(db_process_set_procdef(q.h, &other, 987654, &b.def), DB_NO_SUCH_DBID);
    commit();
    q.check();
}

// The owner finds its definition by its key, so it has at most one: a
// second definition for it is refused with nothing written, the transaction
// still good to commit; once detached, the owner takes a new one.
TEST_P(ProcessCalls, AnOwnerHasOneDefinition) {
    const tbs_uuid_t second = proc_test::uuid_of(5), third = proc_test::uuid_of(6);
    builder other;
    begin();
    const tbs_dbid_t owner = mk_elem();
    ASSERT_EQ(db_process_set_procdef(q.h, &id, owner, &b.def), DB_OK);
    commit();
    begin();
    EXPECT_THAT(fails([&] { return db_process_set_procdef(q.h, &second, owner, &other.def); }),
                HasSubstr("Invalid RPC"));
    commit();
    begin();
    tbs_dbid_t got_owner = 99;
    qib_procdef_rec_t* got = nullptr;
    EXPECT_EQ(db_process_get_procdef(q.h, &second, &got_owner, &got), DB_NOT_FOUND);
    tbs_uuid_t by_owner{};
    ASSERT_EQ(db_process_get_procdef_ver_uuid(q.h, owner, &by_owner), DB_OK);
    EXPECT_TRUE(tbs_uuid_eq(&by_owner, &id));
    commit();
    if (GetParam() == DB_SCHEMA_80) {
        // The refused uuid took no process-instance slot: the second slot
        // in their order is still free.
        db::schema80::project_instance::record r{};
        q.read([&](auto) {
            db::eng e(q.h);
            ASSERT_TRUE(e.recfrst(db::schema80::project_instance::rec));
            e.recread(&r);
        });
        const tbs_uuid_t nil{};
        EXPECT_TRUE(tbs_uuid_eq(&r.uuid_activity, &id));
        EXPECT_TRUE(tbs_uuid_eq(&r.uuid_folder, &nil));
    }
    // Detached, the owner takes another definition.
    begin();
    std::uint32_t count = 0;
    ASSERT_EQ(db_process_rm_procdef_ref(q.h, &id, 1, &count), DB_OK);
    ASSERT_EQ(db_process_set_procdef(q.h, &third, owner, &other.def), DB_OK);
    ASSERT_EQ(db_process_get_procdef_ver_uuid(q.h, owner, &by_owner), DB_OK);
    EXPECT_TRUE(tbs_uuid_eq(&by_owner, &third));
    commit();
    q.check();
}

// ---- Variables -----------------------------------------------------------------------------

TEST_P(ProcessCalls, VariablesAreSetListedOnePerCallAndDeleted) {
    begin();
    const tbs_dbid_t o = mk_elem();
    const std::string long_value(300, 'v');
    ASSERT_EQ(db_process_set_var(q.h, o, "b", 2, 38, "two"), DB_OK);
    ASSERT_EQ(db_process_set_var(q.h, o, "a", 1, 5, long_value.c_str()), DB_OK);
    ASSERT_EQ(db_process_set_var(q.h, o, "b", 3, 39, "replaced"), DB_OK);
    // An empty value on a missing variable does nothing.
    ASSERT_EQ(db_process_set_var(q.h, o, "c", 1, 1, ""), DB_OK);
    commit();
    begin();
    std::int32_t kind = 77, mtype = 77;
    char* value = nullptr;
    ASSERT_EQ(db_process_get_var(q.h, o, "a", &kind, &mtype, &value), DB_OK);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(mtype, 5);
    EXPECT_EQ(value, long_value);
    EXPECT_EQ(db_process_free_var(q.h, value), DB_OK);
    kind = 77;
    EXPECT_EQ(db_process_get_var(q.h, o, "c", &kind, &mtype, &value), DB_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(mtype, 0);
    EXPECT_EQ(kind, 77);

    std::vector<std::string> seen;
    std::uint32_t token = 0;
    int calls = 0;
    do {
        char* name = nullptr;
        ASSERT_EQ(db_process_next_vars(q.h, o, &token, &name, &kind, &mtype, &value), DB_OK);
        ++calls;
        if (name != nullptr)
            seen.push_back(std::string(name) + "=" + std::string(value).substr(0, 8));
        EXPECT_EQ(db_process_free_next_vars(q.h, name, value), DB_OK);
    } while (token != 0 && calls < 10);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a=vvvvvvvv", "b=replaced"}));
    EXPECT_EQ(calls, 3);  // one per variable, then the empty end

    ASSERT_EQ(db_process_delete_var(q.h, o, "a"), DB_OK);
    ASSERT_EQ(db_process_delete_var(q.h, o, "never"), DB_OK);
    EXPECT_EQ(db_process_get_var(q.h, o, "a", &kind, &mtype, &value), DB_NOT_FOUND);
    ASSERT_EQ(db_process_delete_var_all(q.h, o), DB_OK);
    EXPECT_EQ(db_process_get_var(q.h, o, "b", &kind, &mtype, &value), DB_NOT_FOUND);
    char* name = nullptr;
    ASSERT_EQ(db_process_next_vars(q.h, o, &token, &name, &kind, &mtype, &value), DB_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(token, 0u);
    // The object is an input dbid of every variable call.
    EXPECT_EQ(db_process_set_var(q.h, 987654, "a", 1, 1, "x"), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_process_get_var(q.h, 987654, "a", &kind, &mtype, &value), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_process_next_vars(q.h, 987654, &token, &name, &kind, &mtype, &value),
              DB_NO_SUCH_DBID);
    commit();
    q.check();
}

// ---- Rule searches, schema 54 ----------------------------------------------------------------

class ProcessCalls54 : public ProcessCalls {};

TEST_P(ProcessCalls54, RuleGuideAndActionSearchesOverTheActivityChains) {
    begin();
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &b.def), DB_OK);
    const tbs_dbid_t mid = made(QIB_MTYPE_CG_ACTIVITY, "mid"),
                     leaf = made(QIB_MTYPE_CG_ACTIVITY, "leaf"),
                     leaf2 = made(QIB_MTYPE_CG_ACTIVITY, "leaf2");
    for (tbs_dbid_t a : {leaf, leaf2}) {
        qib_activity_info_t i{};
        i.dbid1 = mid;
        i.uuid = id;
        i.dbid4 = s2;
        ASSERT_EQ(db_activity_set_info(q.h, a, 0x40000 | 0x80000 | 0x100000, &i), DB_OK);
    }
    // The variable r5 reads lives on the parent.
    ASSERT_EQ(db_process_set_var(q.h, mid, "phase", 1, 0, "beta"), DB_OK);
    commit();
    begin();
    // Indexed: the applying rules in rule order, the parent without a
    // definition, the chain's end; the second chain stops at the shared
    // parent.
    EXPECT_EQ(rules({leaf, leaf2}, 0), (std::vector<entry>{{leaf, 1, 0, 0},
                                                           {leaf, 1, 1, 1},
                                                           {leaf, 1, 5, 0},
                                                           {mid, 0, 0, 3},
                                                           {0, 0, 0, 2},
                                                           {leaf2, 1, 0, 0},
                                                           {leaf2, 1, 1, 1},
                                                           {leaf2, 1, 5, 0},
                                                           {mid, 0, 0, 4}}));
    // Every ordinary rule with its code; the parent has no definition.
    EXPECT_EQ(rules({leaf}, 1), (std::vector<entry>{{leaf, 1, 0, 0},
                                                    {leaf, 1, 1, 1},
                                                    {leaf, 1, 2, 5},
                                                    {leaf, 1, 3, 6},
                                                    {leaf, 1, 4, 7},
                                                    {leaf, 1, 5, 0},
                                                    {mid, 0, 0, 17},
                                                    {0, 0, 0, 2}}));
    // No activities: an empty list that is freed like any other.
    EXPECT_EQ(rules({}, 0), std::vector<entry>{});

    std::uint32_t n = 0;
    db_app_rule_t* guide = nullptr;
    ASSERT_EQ(db_process_find_app_guide_rules(q.h, leaf, u, s2, 0, &n, &guide), DB_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(guide[0].rule, 6);
    EXPECT_EQ(guide[0].result, 0);
    EXPECT_EQ(db_process_free_app_guide_rules(q.h, n, guide), DB_OK);

    // Actions of the applying rule: both with all_actions, else only the
    // one that admits the user.
    const db_app_rule_t applying[] = {{leaf, id, 0, 0}, {leaf, id, 1, 1}};
    for (auto [every, want] : {std::pair{1, std::vector<std::int32_t>{0, 8}},
                               std::pair{0, std::vector<std::int32_t>{0}}}) {
        db_app_action_t* acts = nullptr;
        ASSERT_EQ(db_process_find_app_actions(q.h, 2, applying, u, every, &n, &acts), DB_OK);
        std::vector<std::int32_t> codes;
        for (std::uint32_t i = 0; i < n; ++i) codes.push_back(acts[i].result);
        EXPECT_EQ(codes, want);
        EXPECT_STREQ(acts[0].action.name, "a0");
        EXPECT_EQ(db_process_free_app_actions(q.h, n, acts), DB_OK);
    }
    // The user and the activities are input dbids.
    const tbs_dbid_t gone[1] = {987654};
    const std::uint32_t one_flag[1] = {1};
    db_app_rule_t* e = nullptr;
    EXPECT_EQ(db_process_find_app_rules(q.h, 1, gone, one_flag, 4, 38, 0, 0, nullptr, u, 0, &n, &e),
              DB_NO_SUCH_DBID);
    commit();
    q.check();
}

TEST_P(ProcessCalls54, ANestedRoleCycleResolvesToNoUsers) {
    begin();
    tbs_oid_t r1_oid{};
    const tbs_dbid_t r1 = made(QIB_MTYPE_ROLE, "lead", &r1_oid),
                     r2 = made(QIB_MTYPE_ROLE, "deputy");
    builder roles;
    roles.rules({roles.rule("by role", {roles.pair(4, 38)}, {}, {1, 0, nullptr},
                            roles.users(1, {r1_oid}))});
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &roles.def), DB_OK);
    const tbs_dbid_t leaf = made(QIB_MTYPE_CG_ACTIVITY, "leaf");
    qib_activity_info_t i{};
    i.uuid = id;
    ASSERT_EQ(db_activity_set_info(q.h, leaf, 0x80000, &i), DB_OK);
    // Each role holds the other.
    const tbs_dbid_t m1[] = {u, r2}, m2[] = {r1};
    ASSERT_EQ(db_role_set_map(q.h, leaf, r1, 2, m1), DB_OK);
    ASSERT_EQ(db_role_set_map(q.h, leaf, r2, 1, m2), DB_OK);
    commit();
    begin();
    tbs_dbid_t* users = nullptr;
    std::int32_t n_users = 7;
    EXPECT_EQ(db_role_get_users(q.h, leaf, r1, &users, &n_users), DB_NOT_FOUND);
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(n_users, 0);
    // The rule naming the role cannot tell who may act: code 9.
    EXPECT_EQ(rules({leaf}, 0), (std::vector<entry>{{leaf, 1, 0, 9}, {0, 0, 0, 2}}));
    commit();
    q.check();
}

TEST_P(ProcessCalls54, AQibWithoutItsWellKnownUsersRefusesAUserFilter) {
    begin();
    ASSERT_EQ(db_set_wk_obj(q.h, 41, 0), DB_OK);
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &b.def), DB_OK);
    const tbs_dbid_t leaf = made(QIB_MTYPE_CG_ACTIVITY, "leaf");
    qib_activity_info_t i{};
    i.uuid = id;
    ASSERT_EQ(db_activity_set_info(q.h, leaf, 0x80000, &i), DB_OK);
    commit();
    begin();
    const tbs_dbid_t acts[1] = {leaf};
    const std::uint32_t flags[1] = {1};
    std::uint32_t n = 0;
    db_app_rule_t* e = nullptr;
    EXPECT_THAT(fails([&] {
                    return db_process_find_app_rules(q.h, 1, acts, flags, 4, 38, 0, 0, nullptr, u,
                                                     0, &n, &e);
                }),
                HasSubstr("Invalid RPC"));
    commit();
}

// ---- Rule searches, schema 80 ----------------------------------------------------------------

class ProcessCalls80 : public ProcessCalls {};

TEST_P(ProcessCalls80, AJovActivityIsGovernedByTheFirstStoredDefinition) {
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER), p = make(QIB_MTYPE_JOV_PROJECT),
                     s = make(QIB_MTYPE_JOV_STREAM), a = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_project_info_t pi{f, 0, 0};
    ASSERT_EQ(db_jov_project_set_info(q.h, p, &pi), DB_OK);
    qib_jov_stream_info_t si{nullptr, p, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, s, &si), DB_OK);
    const qib_jov_activity_info_t ai{nullptr, s, 0, s1};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &ai), DB_OK);
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &b.def), DB_OK);
    ASSERT_EQ(db_process_set_var(q.h, a, "phase", 1, 0, "beta"), DB_OK);
    commit();
    begin();
    qib_activity_info_t info{};
    ASSERT_EQ(db_activity_get_info(q.h, a, 0x80000, &info, nullptr, nullptr), DB_OK);
    EXPECT_EQ(std::memcmp(&info.uuid, &id, sizeof id), 0);
    db_activity_free_info(q.h, &info);
    // The activity's own entries lead: r4 applies in state s1 here.
    std::vector<entry> got = rules({a}, 0);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(std::vector<entry>(got.begin(), got.begin() + 4),
              (std::vector<entry>{{a, 1, 0, 0}, {a, 1, 1, 1}, {a, 1, 4, 0}, {a, 1, 5, 0}}));
    EXPECT_EQ(got.back(), (entry{0, 0, 0, 2}));
    commit();
    q.check();
}

// A root folder shown under itself (well-known object 33 bound to it): the
// chain stops there, and a variable looked for up the chain is not found.
TEST_P(ProcessCalls80, AParentLinkThatLeadsBackEndsTheClimb) {
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER), p = make(QIB_MTYPE_JOV_PROJECT),
                     s = make(QIB_MTYPE_JOV_STREAM), a = make(QIB_MTYPE_JOV_ACTIVITY);
    ASSERT_EQ(db_set_wk_obj(q.h, 33, f), DB_OK);
    const qib_jov_project_info_t pi{f, 0, 0};
    ASSERT_EQ(db_jov_project_set_info(q.h, p, &pi), DB_OK);
    qib_jov_stream_info_t si{nullptr, p, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, s, &si), DB_OK);
    const tbs_dbid_t sf = make(QIB_MTYPE_JOV_LEGACY_OBJ), af = make(QIB_MTYPE_JOV_LEGACY_OBJ),
                     tf = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, s, af, sf, tf), DB_OK);
    const qib_jov_activity_info_t ai{nullptr, s, 0, s1};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &ai), DB_OK);
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &b.def), DB_OK);
    commit();
    begin();
    // r5's variable is nowhere up to the folder: the rule is passed over;
    // the chain ends at the folder met again.
    EXPECT_EQ(rules({a}, 0), (std::vector<entry>{{a, 1, 0, 0},
                                                 {a, 1, 1, 1},
                                                 {a, 1, 4, 0},
                                                 {af, 0, 0, 3},
                                                 {s, 0, 0, 3},
                                                 {p, 0, 0, 3},
                                                 {f, 0, 0, 3},
                                                 {f, 0, 0, 4}}));
    commit();
    q.check();
}

// The same loop met by the originating-activity test of a folder's rule
// (the same non-isolated ancestor), which climbs both folders.
TEST_P(ProcessCalls80, TheSameAncestorTestEndsOnAParentLinkThatLeadsBack) {
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER), g = make(QIB_MTYPE_JOV_FOLDER),
                     sub = make(QIB_MTYPE_JOV_FOLDER);
    ASSERT_EQ(db_set_wk_obj(q.h, 33, f), DB_OK);
    const qib_jov_folder_info_t under{f};
    ASSERT_EQ(db_jov_folder_set_info(q.h, sub, &under), DB_OK);
    // The first definition governs jov activities, the second folders.
    builder first, folders;
    qib_procdef_item_expr_cell_t same{};
    same.type = QIB_PROCDEF_CELL_ORIG_ACT;
    same.u.orig_act = {4, 1};
    folders.rules({folders.rule("same", {folders.pair(4, 38)}, {same})});
    const tbs_uuid_t second = proc_test::uuid_of(2);
    ASSERT_EQ(db_process_set_procdef(q.h, &id, 0, &first.def), DB_OK);
    ASSERT_EQ(db_process_set_procdef(q.h, &second, 0, &folders.def), DB_OK);
    commit();
    begin();
    // Every folder shares f with the others; sub's way up, looked at from
    // g, passes f twice and ends there.
    EXPECT_EQ(rules({sub, g}, 0),
              (std::vector<entry>{
                  {sub, 1, 0, 0}, {f, 1, 0, 0}, {f, 0, 0, 4}, {g, 1, 0, 0}, {f, 0, 0, 4}}));
    commit();
    q.check();
}

INSTANTIATE_TEST_SUITE_P(Schemas, ProcessCalls, vt_test::schemas, vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schema54, ProcessCalls54, ::testing::Values(DB_SCHEMA_54),
                         vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schema80, ProcessCalls80, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);

}  // namespace
