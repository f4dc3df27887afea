// Dumps of the access-control records (policies, role maps and the role
// maps bound to objects) and of process definitions.  Every record is
// compared field by field with a vector written from the record layout; a
// string field is written "=text" (or 0 for none) and read back from the
// string dump file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "db_fixture.h"
#include "dump_fixture.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "activities/proc/proc.h"
#include "proc_fixture.h"
#include "security_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace {

using dump_test::cat;
using dump_test::dump;
using dump_test::dumped;
using dump_test::NULL_OID;
using dump_test::records;
using obj_test::oid_of;
using v = std::vector<std::string>;

// The dump oid text of oid_of(n): the first word, 0, 1000 and the eight
// bytes 80 00 00 00 00 00 00 n.
std::string oid_text(std::uint32_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%x.0.1000.80000000000000%02x", 0x10000000u + n, n);
    return buf;
}

template <class S>
tbs_dbid_t make(db_handle* h, std::uint32_t n, qib_mtype_t mtype, const char* name,
                tbs_dbid_t type = 0) {
    const tbs_oid_t oid = oid_of(n);
    tbs_dbid_t o = db__obj_create_obj<S>(h, &oid, mtype, name, type, 0, nullptr, 0);
    qib_event_info_t ev{};
    ev.kind = 1;
    ev.time = {0x60000000 + static_cast<std::int32_t>(n), 0};
    ev.user = const_cast<char*>("ann");
    ev.op = 3;
    db__event_create_event<S>(h, &ev, o, 0);
    return o;
}

// The repository object and its own replica; schema 80 at a feature level.
template <class S>
void base(db_handle* h, int feature_level) {
    tbs_dbid_t qib = make<S>(h, 1, 1, "qib");
    db__obj_add_wk_obj<S>(h, 1, qib);
    tbs_dbid_t rep = make<S>(h, 2, 24, "original");
    db__obj_add_wk_obj<S>(h, 21, rep);
    if (feature_level == 0) return;
    tbs_dbid_t fl = make<S>(h, 3, 15, "FeatureLevel");
    db__obj_add_wk_obj<S>(h, 70, fl);
    db__attr_set_info<S>(h, fl, DB_ATTR_INT, 0);
    db_attr_value_t val{};
    val.integer = feature_level;
    db__attr_set_obj_attr<S>(h, qib, fl, &val);
}

std::string raw_sid(const credutl_sid_t& sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return "=" + std::string(credutl_sid_to_str_raw(&sid, buf));
}

}  // namespace

// A policy with ACLs for two object kinds, a role map of two roles over it
// bound to an element, and a role map object whose bindings were never
// stored.  Kind 65 in pass 1 and 66 in pass 2 follow the objects' kind 4;
// the element's kind 69 is the only record of pass 3 before its end.
TEST(DumpSecurity, PoliciesRoleMapsAndTheRoleMapsOfObjects) {
    using namespace sec_test;
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    tbs_dbid_t pol = 0, rm = 0, bare = 0, elem = 0;
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        base<S>(q.h, 8);
        pol = make<S>(q.h, 0x30, 43, "pol");
        rm = make<S>(q.h, 0x31, 44, "rm");
        bare = make<S>(q.h, 0x32, 44, "bare");
        elem = make<S>(q.h, 0x33, 5, "file.c");
    }),
              0);
    ASSERT_EQ(q.update([&](auto) {
        const policy_info p{{5, {{user(100), 0x1f}, {role("dev"), 3}, {everyone(), 1}}},
                            {43, {{owner_user(), 7}, {group(200), 2}}}};
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        db__security_policy_set_info_80(q.h, pol, &p.info, &regenerated, &failed);
        rolemap_acl map({{"dev", {user(101), group(201)}}, {"lead", {everyone()}}});
        const qib_rolemap_info_t info{pol, map.h};
        db__security_rolemap_set_info_80(q.h, rm, &info, &regenerated);
        db__obj_assoc_rolemap_80(q.h, elem, rm);
    }),
              0);
    dumped d = dump(q);
    const std::string u100 = raw_sid(usid(100)), g200 = raw_sid(gsid(200));
    const std::string u101 = raw_sid(usid(101)), g201 = raw_sid(gsid(201));
    const std::string nobody = raw_sid(CREDUTL_SID_NOBODY);
    // Kind 65: policy; 2 ACLs; kind 5 with 3 entries (identity kind, text,
    // domain, mask), kind 0x2b with 2.  Owner identities stand under the
    // nobody identifier; everyone has the empty name; no domains.
    EXPECT_EQ(records(d.pass1, d.strings, 65, {5, 6, 9, 10, 13, 14, 19, 20, 23, 24}),
              (v{cat({oid_text(0x30),
                      "2",
                      "5",
                      "3",
                      "1",
                      u100,
                      "=",
                      "1f",
                      "7",
                      "=dev",
                      "=",
                      "3",
                      "4",
                      "=",
                      "=",
                      "1",
                      "2b",
                      "2",
                      "5",
                      nobody,
                      "=",
                      "7",
                      "2",
                      g200,
                      "=",
                      "2"})}));
    // Kind 66: role map; policy; 2 bindings (role kind, name, domain, m
    // identities of kind, text, domain).  The role map without bindings
    // has no policy.
    EXPECT_EQ(records(d.pass2, d.strings, 66, {4, 5, 8, 9, 11, 12, 14, 15, 18, 19}),
              (v{cat({oid_text(0x31),
                      oid_text(0x30),
                      "2",
                      "7",
                      "=dev",
                      "=",
                      "2",
                      "1",
                      u101,
                      "=",
                      "2",
                      g201,
                      "=",
                      "7",
                      "=lead",
                      "=",
                      "1",
                      "4",
                      "=",
                      "="}),
                 cat({oid_text(0x32), NULL_OID, "0"})}));
    EXPECT_EQ(d.pass3, "[ 45 " + oid_text(0x33) + " " + oid_text(0x31) + " ]\n[ 2 ]\n");
    // The policy's kind 65 follows its kind 4 at once.
    std::size_t obj = d.pass1.find(" " + oid_text(0x30) + " 2b ");
    ASSERT_NE(obj, std::string::npos);
    EXPECT_EQ(d.pass1.compare(d.pass1.find('\n', obj) + 1, 5, "[ 41 "), 0);
    EXPECT_EQ(q.check(), "");
}

// A process definition with a variable, a state naming two objects, two
// libraries and two rules (one with pairs of both selectors, a cell of
// every kind, a state filter, a user filter and two actions), stored for
// an object, and a second without object: kind 62 each, in pass 1, with
// the whole record in order.  Both schemas.
class DumpProcdef : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Schemas, DumpProcdef, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(DumpProcdef, EveryPartOfADefinitionInOrder) {
    db_test::environment env;
    db_test::qib q(env, GetParam());
    proc_test::builder b;
    const tbs_oid_t st1 = oid_of(0x41), st2 = oid_of(0x42), usr = oid_of(0x43), rol = oid_of(0x44);
    qib_procdef_state_decl_t decl{b.text("open"), st1, 1, 2, 2, b.keep(std::vector{st1, st2})};
    b.def.n_states = 1;
    b.def.states = b.keep(std::vector{decl});
    qib_procdef_pvar_decl_t var{b.text("v"), 1, 28, b.text("x"), nullptr, 5};
    b.def.n_pvars = 1;
    b.def.pvars = b.keep(std::vector{var});
    b.def.value2 = 9;
    b.def.n_libraries = 2;
    b.def.libraries =
        b.keep(std::vector<qib_procdef_subr_library_t>{{1, b.text("liba")}, {2, b.text("libb")}});
    std::vector<qib_procdef_item_expr_cell_t> cells(6);
    cells[0] = proc_test::builder::item(2, 38, b.text("it"));
    cells[1] = proc_test::builder::op(3);
    cells[2].type = QIB_PROCDEF_CELL_STRING;
    cells[2].u.text = b.text("s");
    cells[3].type = QIB_PROCDEF_CELL_MTYPE;
    cells[3].u.mtype = 39;
    cells[4].type = QIB_PROCDEF_CELL_STRINGS;
    cells[4].u.strings = {b.text("p"), b.text("q")};
    cells[5].type = QIB_PROCDEF_CELL_ORIG_ACT;
    cells[5].u.orig_act = {6, 0x80000001u};
    const qib_procdef_state_filter_t states{2, 1, b.keep(std::vector{st2})};
    qib_procdef_rule_desc_t r0 =
        b.rule("r0", {b.pair(4, 38), b.class_pair(1, 2)}, cells, states, b.users(1, {usr, rol}),
               {b.action("a0", b.users(2, {usr})), b.action("a1")});
    r0.text1 = b.text("second");
    r0.text2 = b.text("third");
    b.rules({r0, b.rule("r1", {})});
    const tbs_uuid_t with_obj = proc_test::uuid_of(1), without = proc_test::uuid_of(2);
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        base<S>(q.h, S::schema == 80 ? 8 : 0);
        tbs_dbid_t st_type = make<S>(q.h, 0x40, 13, "sttype");
        make<S>(q.h, 0x41, 30, "open", st_type);
        make<S>(q.h, 0x42, 30, "closed", st_type);
        make<S>(q.h, 0x43, 32, "ann");
        make<S>(q.h, 0x44, 31, "lead");
        tbs_dbid_t holder = make<S>(q.h, 0x45, 13, "holder");
        db__process_set_procdef<S>(q.h, &with_obj, holder, &b.def);
        db__process_set_procdef<S>(q.h, &without, 0, &b.def);
    }),
              0);
    dumped d = dump(q);
    const std::string u1 = "1.0.0.0000000000000008", u2 = "2.0.0.000000000000000f";
    const std::vector<std::string> def_fields = {
        // record version; name; text; counts of variables and states; the
        // word after the states; counts of libraries and rules
        "7", "=proc", "=a process", "1", "1", "9", "2", "2"};
    const std::vector<std::string> body = {
        // variable: name; type; metatype; two texts; value
        "=v", "1", "1c", "=x", "0", "5",
        // state: object; name; two words; 2 objects
        oid_text(0x41), "=open", "1", "2", "2", oid_text(0x41), oid_text(0x42),
        // libraries
        "1", "=liba", "2", "=libb",
        // rule r0: name; second text; 2 actions; word; 2 pairs; 6 cells
        "=r0", "=second", "2", "3", "2", "6",
        // pairs: operation; selector; metatype or class
        "4", "1", "26", "1", "0", "2",
        // cells: item (kind, metatype, text); operator; text; metatype; two
        // texts; original action (operation, flags)
        "0", "2", "26", "=it", "1", "3", "2", "=s", "3", "27", "4", "=p", "=q", "5", "6",
        "80000001",
        // state filter; access restriction and its user filter
        "2", "1", oid_text(0x42), "=acc", "1", "2", oid_text(0x43), oid_text(0x44),
        // actions: name; text; kind; execution; command; user filter
        "=a0", "=t", "1", "1", "=cmd a0", "2", "1", oid_text(0x43), "=a1", "=t", "1", "1",
        "=cmd a1", "0", "0",
        // rule r1
        "=r1", "=", "0", "3", "0", "0", "1", "0", "=acc", "0", "0"};
    auto expected = [&](const std::string& uuid, const std::string& obj, const char* refs) {
        std::vector<std::string> f = {uuid, obj, refs};
        f.insert(f.end(), def_fields.begin(), def_fields.end());
        // The record's own uuid is stored as given, here the null one.
        f.push_back(NULL_OID);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    const std::vector<std::string> one = expected(u1, oid_text(0x45), "1");
    // The string fields are those written "=text" above.
    std::vector<int> strs;
    for (std::size_t i = 0; i < one.size(); ++i)
        if (one[i][0] == '=') strs.push_back(static_cast<int>(i));
    auto joined = [](const std::vector<std::string>& f) {
        std::string s;
        for (const std::string& x : f) s += (s.empty() ? "" : " ") + x;
        return s;
    };
    v got = records(d.pass1, d.strings, 62, strs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (v{joined(one), joined(expected(u2, NULL_OID, "0"))}));
    EXPECT_EQ(q.check(), "");
}

namespace {

struct walk_steps {
    int steps = 0;
    std::string switch_text;  // the text of the step that switches areas
    dumped files;
};

// Steps a whole dump by hand, counting the steps.
walk_steps step_dump(db_test::qib& q) {
    db_test::scratch_dir out("dumpsteps");
    walk_steps w;
    std::uint32_t token = 0;
    EXPECT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    int done = 0;
    while (done == 0 && w.steps < 100) {
        char text[1024];
        int sw = 0;
        EXPECT_EQ(db_dump_more(q.h, token, sizeof text, text, &sw, &done), 0);
        ++w.steps;
        if (sw != 0) {
            w.switch_text = text;
            EXPECT_EQ(db_end_trans(q.h), 0);
        }
    }
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
    if (q.h->trans_kind != DB_TK_NONE) {
        EXPECT_EQ(db_end_trans(q.h), 0);
    }
    w.files.pass1 = db_test::slurp(out.file("pass1_dump_file"));
    return w;
}

}  // namespace

// A step of the process-definition walk writes at most one batch of 100:
// 101 definitions take one step more than 1, and the step that ends the
// walk counts them all and asks for the switch to area 2.
TEST(DumpProcdef, OneBatchOfAHundredDefinitionsPerStep) {
    auto run = [](int n) {
        db_test::environment env;
        db_test::qib q(env, DB_SCHEMA_80);
        EXPECT_EQ(q.update([&](auto s) {
            using S = decltype(s);
            base<S>(q.h, 8);
            proc_test::builder b;
            for (int i = 1; i <= n; ++i) {
                const tbs_uuid_t u = proc_test::uuid_of(static_cast<std::uint8_t>(i));
                db__process_set_procdef<S>(q.h, &u, 0, &b.def);
            }
        }),
                  0);
        walk_steps w = step_dump(q);
        EXPECT_EQ(records(w.files.pass1, "", 62, {}).size(), static_cast<std::size_t>(n));
        return w;
    };
    walk_steps one = run(1), many = run(101);
    EXPECT_EQ(one.switch_text, "1 Process definitions dumped.");
    EXPECT_EQ(many.switch_text, "101 Process definitions dumped.");
    EXPECT_EQ(many.steps, one.steps + 1);
}

// Security objects exist only from feature level 8: a policy (or rolemap)
// in a database dumped at format 38 stops the dump with a message saying
// so and a failed status; the process goes on.
TEST(DumpSecurity, APolicyBelowFormat39StopsTheDumpWithAMessage) {
    for (int kind : {43, 44}) {
        SCOPED_TRACE(kind);
        db_test::environment env;
        db_test::qib q(env, DB_SCHEMA_80);
        ASSERT_EQ(q.update([&](auto s) {
            using S = decltype(s);
            base<S>(q.h, 7);
            make<S>(q.h, 0x30, kind, "pol");
        }),
                  0);
        db_test::scratch_dir out("dumpsec");
        db_test::output_capture cap;
        std::uint32_t token = 0;
        ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
        int done = 0, rc = 0;
        for (int i = 0; i < 100 && done == 0 && rc == 0; ++i) {
            char text[1024];
            int sw = 0;
            rc = db_dump_more(q.h, token, sizeof text, text, &sw, &done);
            if (rc == 0 && sw != 0) {
                ASSERT_EQ(db_end_trans(q.h), 0);
            }
        }
        db_dump_close(q.h, &token);
        const std::string printed = cap.finish();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(done, 0);
        EXPECT_NE(printed.find(std::string("The database holds a ") +
                               (kind == 43 ? "security policy" : "rolemap") +
                               ", which only a dump of format 39 (feature level 8 or above) can "
                               "carry, but its feature level chooses format 38"),
                  std::string::npos)
            << printed;
        if (q.h->trans_kind != DB_TK_NONE) db_end_trans(q.h);
    }
}
