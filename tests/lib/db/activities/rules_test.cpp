// Rule applicability on real databases: a process of eleven rules searched
// along the parent chains of legacy activities (schema 54) in accelerator
// and report-all modes, the guide search, the action search, the chain
// entries of shared parents and missing definitions, and (schema 80) the
// same search up the jov tree.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "activity_fixture.h"
#include "obj_fixture.h"
#include "activities/proc/proc.h"
#include "proc_fixture.h"
#include "activities/role/role.h"
#include "objects/wkobj/wkobj.h"

namespace {

using proc_test::builder;

// The process of the tests, rule by rule (operation 4 on metatype 38 is
// the operation searched):
//   r0  (4, 38)                               applies; actions a0 (only V), a1
//   r1  no pairs                              applies, found in report-all only
//   r2  guide pair (0x40000000, any)          a guide rule
//   r3  (4, any) and (1, any), not for U      one entry, 1
//   r4  (4, 38), two selectors                11
//   r5  (4, 38), an operator first            11
//   r6  (4, 38), a true selector negated      6
//   r7  (4, 38), a role without a map         9
//   r8  (7, 38)                               5
//   r9  (4, 38) and (0x40000001, 38)          an ordinary rule, applies
//   r10 (4, 38), state S1 listed alone        applies in state S1, else 7
struct process {
    builder b;
    tbs_uuid_t uuid = proc_test::uuid_of(1);
};

class Rules : public obj_test::ObjTest {
protected:
    std::uint32_t next = 1;
    std::map<tbs_dbid_t, std::string> names;
    tbs_dbid_t u = 0, v = 0, everyone = 0, role = 0, s1 = 0;
    tbs_oid_t u_oid{}, v_oid{}, role_oid{}, s1_oid{};
    process p;
    char x_name[2] = "x";

    tbs_dbid_t make(qib_mtype_t m, const std::string& name, tbs_oid_t* oid = nullptr,
                    tbs_dbid_t type = 0) {
        const std::uint32_t n = next++;
        const tbs_dbid_t d = create(n, m, nullptr, type);
        if (oid != nullptr) *oid = obj_test::oid_of(n);
        names[d] = name;
        return d;
    }
    void SetUp() override {
        u = make(QIB_MTYPE_USER, "U", &u_oid);
        v = make(QIB_MTYPE_USER, "V", &v_oid);
        everyone = make(QIB_MTYPE_USER, "all");
        role = make(QIB_MTYPE_ROLE, "R", &role_oid);
        const tbs_dbid_t st = make(13, "ST");
        s1 = make(QIB_MTYPE_STATE, "S1", &s1_oid, st);
        txn([&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, 41, everyone); });
        builder& b = p.b;
        auto sel = builder::item(1, 38, x_name);
        b.rules({
            b.rule("r0", {b.pair(4, 38)}, {}, {1, 0, nullptr}, {0, 0, nullptr},
                   {b.action("a0", b.users(1, {v_oid})), b.action("a1")}),
            b.rule("r1", {}),
            b.rule("r2", {b.class_pair(DB_PROC_GUIDE_OP, 1)}),
            b.rule("r3", {b.class_pair(4, 1), b.class_pair(1, 1)}, {}, {1, 0, nullptr},
                   b.users(2, {u_oid})),
            b.rule("r4", {b.pair(4, 38)}, {sel, sel}),
            b.rule("r5", {b.pair(4, 38)}, {builder::op(0), sel}),
            b.rule("r6", {b.pair(4, 38)}, {sel, builder::op(2)}),
            b.rule("r7", {b.pair(4, 38)}, {}, {1, 0, nullptr}, b.users(1, {role_oid})),
            b.rule("r8", {b.pair(7, 38)}),
            b.rule("r9", {b.pair(4, 38), b.pair(DB_PROC_GUIDE_OP + 1, 38)}),
            b.rule("r10", {b.pair(4, 38)}, {}, {2, 1, b.keep(std::vector{s1_oid})}),
        });
    }
    void store() {
        txn([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &p.uuid, 0, &p.b.def); });
    }
    // A legacy activity of the process under the parent.
    tbs_dbid_t activity(const std::string& name, tbs_dbid_t parent, tbs_dbid_t state = 0,
                        const tbs_uuid_t* uuid = nullptr) {
        const tbs_dbid_t a = make(QIB_MTYPE_CG_ACTIVITY, name);
        qib_activity_info_t info{};
        info.dbid1 = parent;
        info.dbid4 = state;
        info.uuid = uuid != nullptr ? *uuid : p.uuid;
        txn([&](auto) {
            db__activity_set_info_54(q.h, a, DB_ACT_PARENT | DB_ACT_STATE | DB_ACT_PROC_UUID,
                                     &info);
        });
        return a;
    }
    std::string name(tbs_dbid_t d) const {
        const auto it = names.find(d);
        return it == names.end() ? std::to_string(d) : it->second;
    }
    // "object:rule=code" per entry; chain entries as "object:code".
    std::string render(int n, const db_app_rule_t* e) const {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (!s.empty()) s += " ";
            const std::int32_t c = e[i].result;
            if (c == DB_RULE_END_OF_CHAIN || c == DB_RULE_NONE_FOR_OBJECT || c == DB_RULE_VISITED ||
                c == DB_RULE_NO_DEFINITION) {
                s += (e[i].object == 0 ? std::string("-") : name(e[i].object)) + ":" +
                     std::to_string(c);
            } else {
                s += name(e[i].object) + ":r" + std::to_string(e[i].rule) + "=" + std::to_string(c);
            }
        }
        return s;
    }
    std::string rules(std::vector<tbs_dbid_t> acts, int report, qib_procdef_op_t op = 4) {
        std::string out;
        std::vector<std::uint32_t> flags(acts.size(), 1);
        qib_procdef_item_sel_t items[] = {{1, 38, x_name}};
        EXPECT_EQ(q.read([&](auto s) {
            int n = -1;
            db_app_rule_t* e = nullptr;
            db__process_find_app_rules<decltype(s)>(q.h, static_cast<int>(acts.size()), acts.data(),
                                                    flags.data(), op, 38, 0, 1, items, u, report,
                                                    &n, &e);
            out = render(n, e);
            db__process_free_app_rules_80(n, e);
        }),
                  DB_OK);
        return out;
    }
};
INSTANTIATE_TEST_SUITE_P(Schema54, Rules, ::testing::Values(DB_SCHEMA_54), obj_test::schema_name);

TEST_P(Rules, EachRuleGivesItsCodeInBothModes) {
    store();
    const tbs_dbid_t top = activity("T", 0), leaf = activity("L", top, s1);
    EXPECT_EQ(rules({leaf}, 0), "L:r0=0 L:r3=1 L:r4=11 L:r5=11 L:r7=9 L:r9=0 L:r10=0 "
                                "T:r0=0 T:r3=1 T:r4=11 T:r5=11 T:r7=9 T:r9=0 -:2");
    EXPECT_EQ(rules({leaf}, 1),
              "L:r0=0 L:r1=0 L:r3=1 L:r4=11 L:r5=11 L:r6=6 L:r7=9 L:r8=5 L:r9=0 L:r10=0 "
              "T:r0=0 T:r1=0 T:r3=1 T:r4=11 T:r5=11 T:r6=6 T:r7=9 T:r8=5 T:r9=0 T:r10=7 -:2");
    // An operation no rule names: only the rules of operation 1 (and, in
    // report-all, those without pairs).
    EXPECT_EQ(rules({top}, 0, 12), "T:r3=1 -:2");
    // The guide search sees the guide rule only.
    auto guide = [&](int report) {
        std::string out;
        q.read([&](auto s) {
            int n = -1;
            db_app_rule_t* e = nullptr;
            db__process_find_app_guide_rules<decltype(s)>(q.h, leaf, u, s1, report, &n, &e);
            out = render(n, e);
            db__process_free_app_guide_rules_80(n, e);
        });
        return out;
    };
    EXPECT_EQ(guide(0), "L:r2=0");
    EXPECT_EQ(guide(1), "L:r2=0");
    EXPECT_EQ(q.check(), "");
}

// Rule data the filters cannot evaluate gives its code in the entry, in
// both modes, and the search goes on with the next rule.
TEST_P(Rules, RuleDataTheFiltersCannotEvaluateGivesItsCode) {
    process odd;
    odd.uuid = proc_test::uuid_of(5);
    builder& b = odd.b;
    auto cell = [](qib_procdef_item_cell_type_t type) {
        qib_procdef_item_expr_cell_t c{};
        c.type = type;
        return c;
    };
    qib_procdef_item_expr_cell_t variable = cell(QIB_PROCDEF_CELL_STRING);
    variable.u.text = b.text("no such variable");
    qib_procdef_item_expr_cell_t activity_type = cell(QIB_PROCDEF_CELL_MTYPE);
    activity_type.u.mtype = 27;
    qib_procdef_item_expr_cell_t relation = cell(QIB_PROCDEF_CELL_ORIG_ACT);
    relation.u.orig_act = {9, 1};
    b.rules({
        b.rule("bad operator", {b.pair(4, 38)}, {builder::op(7)}),
        b.rule("bad state filter", {b.pair(4, 38)}, {}, {5, 0, nullptr}),
        b.rule("bad user filter", {b.pair(4, 38)}, {}, {1, 0, nullptr}, {7, 0, nullptr}),
        b.rule("missing variable", {b.pair(4, 38)}, {variable}),
        b.rule("metatype cell", {b.pair(4, 38)}, {activity_type}),
        b.rule("bad relation", {b.pair(4, 38)}, {relation}),
        b.rule("fine", {b.pair(4, 38)}),
    });
    txn([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &odd.uuid, 0, &b.def); });
    const tbs_dbid_t a = activity("A", 0, 0, &odd.uuid);
    const std::string want = "A:r0=12 A:r1=14 A:r2=15 A:r3=16 A:r4=20 A:r5=12 A:r6=0 -:2";
    EXPECT_EQ(rules({a}, 0), want);
    EXPECT_EQ(rules({a}, 1), want);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Rules, ChainsEndSharedParentsAreVisitedOnceAndMissingDefinitionsShow) {
    store();
    const tbs_uuid_t other = proc_test::uuid_of(9);
    const tbs_dbid_t top = activity("T", 0, 0, &other);
    const tbs_dbid_t a = activity("A", top, 0, &other), b = activity("B", top, 0, &other);
    // No definition: nothing in accelerator mode (3), 17 in report-all.
    EXPECT_EQ(rules({a, b}, 0), "A:3 T:3 -:2 B:3 T:4");
    EXPECT_EQ(rules({a, b}, 1), "A:17 T:17 -:2 B:17 T:4");
    EXPECT_EQ(q.check(), "");
}

// Roles that contain each other resolve to nothing: the rule reports 9.
TEST_P(Rules, ARoleCycleGivesNoUsers) {
    store();
    const tbs_dbid_t leaf = activity("L", 0, s1);
    const tbs_dbid_t other = make(QIB_MTYPE_ROLE, "R2");
    txn([&](auto s) {
        db__role_set_map<decltype(s)>(q.h, leaf, role, &other, 1);
        db__role_set_map<decltype(s)>(q.h, leaf, other, &role, 1);
    });
    const std::string got = rules({leaf}, 0);
    EXPECT_NE(got.find("L:r7=9"), std::string::npos) << got;
    EXPECT_EQ(q.check(), "");
}

TEST_P(Rules, ActionsComeOnlyForApplyingRules) {
    store();
    const tbs_dbid_t leaf = activity("L", 0, s1);
    auto actions = [&](int report) {
        std::string out;
        q.read([&](auto s) {
            int n = -1;
            db_app_rule_t* e = nullptr;
            std::uint32_t flag = 1;
            db__process_find_app_rules<decltype(s)>(q.h, 1, &leaf, &flag, 4, 38, 0, 0, nullptr, u,
                                                    1, &n, &e);
            int m = -1;
            db_app_action_t* acts = nullptr;
            db__process_find_app_actions<decltype(s)>(q.h, n, e, u, report, &m, &acts);
            for (int i = 0; i < m; ++i) {
                if (!out.empty()) out += " ";
                out += "r";
                out += std::to_string(acts[i].rule);
                out += ".";
                out += std::to_string(acts[i].action_index);
                out += ":";
                out += acts[i].action.name;
                out += "=";
                out += std::to_string(acts[i].result);
            }
            db__process_free_app_actions_80(m, acts);
            db__process_free_app_rules_80(n, e);
        });
        return out;
    };
    EXPECT_EQ(actions(0), "r0.1:a1=0");
    EXPECT_EQ(actions(1), "r0.0:a0=8 r0.1:a1=0");
    EXPECT_EQ(q.check(), "");
}

// Schema 80: the chain climbs the activity view; a jov activity's process
// is the activity slot of the instance record.
TEST(Rules80, TheChainClimbsTheJovTree) {
    jov_test::fixture f;
    const activity_test::tree t = activity_test::make_tree(f);
    builder b;
    b.rules({b.rule("r0", {b.pair(4, 38)})});
    const tbs_uuid_t id = proc_test::uuid_of(3);
    const tbs_dbid_t all = f.make(QIB_MTYPE_USER, "all");
    // The first definition stored takes the jov activities' slot.
    f.txn([&](auto) {
        db__obj_add_wk_obj_80(f.q.h, 41, all);
        db__process_set_procdef_80(f.q.h, &id, 0, &b.def);
    });
    std::vector<std::pair<tbs_dbid_t, std::int32_t>> got;
    ASSERT_EQ(f.q.read([&](auto) {
        int n = -1;
        db_app_rule_t* e = nullptr;
        std::uint32_t flag = 1;
        db__process_find_app_rules_80(f.q.h, 1, &t.activity, &flag, 4, 38, 0, 0, nullptr, all, 0,
                                      &n, &e);
        for (int i = 0; i < n; ++i) got.emplace_back(e[i].object, e[i].result);
        db__process_free_app_rules_80(n, e);
    }),
              DB_OK);
    const std::vector<std::pair<tbs_dbid_t, std::int32_t>> want = {
        {t.activity, 0}, {t.activity_folder, 3}, {t.stream, 3},
        {t.project, 3},  {t.folder, 3},          {0, 2}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.q.check(), "");
}

}  // namespace
