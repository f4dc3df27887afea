// Test support of whole-repository round trips: on top of the object and
// attribute fixture, a schema-80 qib at feature level 8 built through the
// public calls with every record kind the identity, process, security and
// jov loaders cover, and a schema-54 qib with activity types, activities
// with timelines, checkpoints with change sets and work entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "db/db_activity.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "load_loaders_fixture.h"
#include "obj_fixture.h"
#include "proc_fixture.h"
#include "security_fixture.h"

namespace load_all {

// Objects of the extra records get the oids oid_of(0x100) and up, so they
// never meet the base fixture's.
struct maker {
    db_handle* h;
    tbs_dbid_t rep = 0;
    std::uint32_t next = 0x100;
    std::int32_t clock = 0x61000000;
    explicit maker(db_handle* handle) : h(handle) { EXPECT_EQ(db_get_wk_obj(h, 21, &rep), DB_OK); }
    // An object with its creation event (the dump finds objects by them).
    tbs_dbid_t operator()(qib_mtype_t mtype, const char* name, tbs_oid_t* oid_out = nullptr) {
        const tbs_oid_t oid = obj_test::oid_of(next++);
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(h, &oid, mtype, name, 0, rep, nullptr, &d), DB_OK) << mtype;
        if (oid_out != nullptr) *oid_out = oid;
        qib_event_info_t ev{};
        ev.kind = 1;
        ev.time = {clock++, 0};
        ev.user = const_cast<char*>("ann");
        ev.group = const_cast<char*>("dev");
        ev.host = const_cast<char*>("hosta");
        ev.op = 3;
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, d, 0, &ev, &e), DB_OK);
        return d;
    }
};

inline tbs_dbid_t dbid_of(db_handle* h, const tbs_oid_t& oid) {
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK);
    return d;
}

// The feature-level-8 records, in one committed update transaction, over a
// database that holds the base fixture.  owner_groups: the number of group
// identities of the repository owner (0 to 32).
inline void build_fl8(db_handle* h, const load_loaders::fixture& f, int owner_groups) {
    using namespace sec_test;
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    maker make(h);
    const tbs_dbid_t qib = dbid_of(h, f.qib_oid);
    const tbs_dbid_t elem = dbid_of(h, f.elem_oid);
    const tbs_dbid_t dir = dbid_of(h, f.dir_oid);

    // Feature level 8: the dump writes format 39 with its third pass.
    const tbs_dbid_t fl = make(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    EXPECT_EQ(db_attr_type_set_info(h, fl, 1, 0), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 70, fl), DB_OK);
    EXPECT_EQ(db_ob_raise_feature_level(h, 8), DB_OK);

    // A domain, users and a group with images and local data.
    const tbs_dbid_t dom = make(34, "corp");
    qib_domain_info_t di{const_cast<char*>("corp.example")};
    EXPECT_EQ(db_domain_set_info(h, dom, &di), DB_OK);
    const tbs_dbid_t dom2 = make(34, "lab");
    qib_domain_info_t di2{const_cast<char*>("lab.example")};
    EXPECT_EQ(db_domain_set_info(h, dom2, &di2), DB_OK);
    tbs_oid_t ann_oid{}, grp_oid{};
    const tbs_dbid_t ann = make(32, "ann", &ann_oid);
    const tbs_dbid_t grp = make(32, "devs", &grp_oid);
    qib_local_user_data_t login[2] = {{dom, const_cast<char*>("ann"), const_cast<char*>("x")},
                                      {dom2, const_cast<char*>(""), nullptr}};
    qib_user_info_t ui{const_cast<char*>("Ann"), const_cast<char*>("ann@corp"), 2, login};
    EXPECT_EQ(db_user_set_info(h, ann, &ui), DB_OK);
    // Image bytes that need the escapes (254, 255) and a NUL.
    EXPECT_EQ(db_user_set_image(h, ann, static_cast<qib_image_kind_t>(1), "\x00\xfe\xff\x01", 4),
              DB_OK);
    qib_user_info_t gi{const_cast<char*>("Developers"), nullptr, 0, nullptr};
    EXPECT_EQ(db_user_set_info(h, grp, &gi), DB_OK);
    EXPECT_EQ(db_user_set_image(h, grp, static_cast<qib_image_kind_t>(2), "g", 1), DB_OK);

    // Role map entries on the repository and on the element.
    const tbs_dbid_t lead = make(31, "lead");
    const tbs_dbid_t members[2] = {ann, grp};
    EXPECT_EQ(db_role_set_map(h, qib, lead, 2, members), DB_OK);
    EXPECT_EQ(db_role_set_map(h, elem, lead, 1, &grp), DB_OK);

    // A policy with two metatypes' lists, a rolemap over it bound to the
    // element and to the directory (pass 3).
    const tbs_dbid_t pol = make(43, "pol");
    const policy_info p{{5, {{user(100), 0x1f}, {role("dev"), 3}, {everyone(), 1}}},
                        {2, {{group(200), 7}, {owner_user(), 0xff}, {owner_group(), 0x10}}}};
    std::uint32_t regenerated = 0;
    tbs_dbid_t failed = 0;
    EXPECT_EQ(db_policy_set_info(h, pol, &p.info, &regenerated, &failed), DB_OK);
    const tbs_dbid_t rm = make(44, "rm");
    rolemap_acl map({{"dev", {group(200), user(101)}}, {"lead", {user(102)}}});
    const qib_rolemap_info_t ri{pol, map.h};
    EXPECT_EQ(db_rolemap_set_info(h, rm, &ri, &regenerated), DB_OK);
    EXPECT_EQ(db_obj_assoc_rolemap(h, elem, rm), DB_OK);
    EXPECT_EQ(db_obj_assoc_rolemap(h, dir, rm), DB_OK);

    // Process variables and tasks on the element.
    EXPECT_EQ(db_process_set_var(h, elem, "phase", 1, 2, "beta"), DB_OK);
    EXPECT_EQ(db_process_set_var(h, dir, "owner", 2, 5, "ann"), DB_OK);
    for (const char* name : {"T-1", "T-2"}) {
        qib_task_info_t task{0, 3, const_cast<char*>(name)};
        EXPECT_EQ(db_obj_tasks_associate(h, elem, 0, 1, &task), DB_OK);
    }

    // The project-repository record, before a process definition would
    // make it with empty slots.
    db_qib_jov_pqib_info_t pq{};
    pq.legacy[0] = qib;
    pq.legacy[1] = dir;
    for (std::uint8_t i = 0; i < 8; ++i) pq.uuids[i] = proc_test::uuid_of(0x40 + i);
    EXPECT_EQ(db_qib_set_jov_pqib_info(h, &pq), DB_OK);

    // A process definition with variable and state declarations, a
    // library, and rules with both kinds of operation pair, every kind of
    // expression cell, state and user filters and actions.
    tbs_oid_t state_oid{};
    make(QIB_MTYPE_STATE, "review", &state_oid);
    proc_test::builder b;
    qib_procdef_pvar_decl_t pvar{b.text("phase"), 1, 2, b.text("x"), nullptr, 4};
    b.def.n_pvars = 1;
    b.def.pvars = b.keep(std::vector<qib_procdef_pvar_decl_t>{pvar});
    qib_procdef_state_decl_t st{};
    st.oid = state_oid;
    st.name = b.text("review");
    st.value1 = 1;
    st.value2 = 2;
    st.n = 1;
    st.oids = b.keep(std::vector<tbs_oid_t>{state_oid});
    b.def.n_states = 1;
    b.def.states = b.keep(std::vector<qib_procdef_state_decl_t>{st});
    b.def.value2 = 9;
    qib_procdef_subr_library_t lib{2, b.text("libhooks")};
    b.def.n_libraries = 1;
    b.def.libraries = b.keep(std::vector<qib_procdef_subr_library_t>{lib});
    using B = proc_test::builder;
    std::vector<qib_procdef_item_expr_cell_t> cells(6);
    cells[0] = B::item(2, 38, b.text("item"));
    cells[1] = B::op(1);
    cells[2].type = QIB_PROCDEF_CELL_STRING;
    cells[2].u.text = b.text("var");
    cells[3].type = QIB_PROCDEF_CELL_MTYPE;
    cells[3].u.mtype = 39;
    cells[4].type = QIB_PROCDEF_CELL_STRINGS;
    cells[4].u.strings.text1 = b.text("v2");
    cells[4].u.strings.text2 = nullptr;
    cells[5].type = QIB_PROCDEF_CELL_ORIG_ACT;
    cells[5].u.orig_act.op = 3;
    cells[5].u.orig_act.flags = 0x11;
    const qib_procdef_state_filter_t states{2, 1, b.keep(std::vector<tbs_oid_t>{state_oid})};
    b.rules({b.rule("r0", {b.pair(4, 38), b.class_pair(5, 0x20)}, cells, states,
                    b.users(1, {ann_oid}), {b.action("a0", b.users(2, {grp_oid})), b.action("a1")}),
             b.rule("r1", {})});
    const tbs_uuid_t pd = proc_test::uuid_of(9);
    EXPECT_EQ(db_process_set_procdef(h, &pd, elem, &b.def), DB_OK);
    EXPECT_EQ(db_process_set_procdef_ref_cnt(h, &pd, 3), DB_OK);

    // A view database.
    const tbs_dbid_t vdb = make(25, "vdb");
    EXPECT_EQ(db_view_db_set_info(h, vdb, "hostv", "/vstore/a"), DB_OK);

    // The jov tree: folders, a project and a project template, a stream and
    // a stream template with legacy folders, a component with a baseline, an
    // activity with a change set naming the hyperlink's arrow and an
    // object, a timeline.
    const tbs_dbid_t top = make(36, "top");
    const tbs_dbid_t sub = make(36, "sub");
    qib_jov_folder_info_t fi{top};
    EXPECT_EQ(db_jov_folder_set_info(h, sub, &fi), DB_OK);
    const tbs_dbid_t proj = make(37, "proj");
    qib_jov_project_info_t pi{sub, 0, 0};
    EXPECT_EQ(db_jov_project_set_info(h, proj, &pi), DB_OK);
    const tbs_dbid_t ptmpl = make(37, "ptmpl");
    qib_jov_project_info_t pti{top, 1, 0};
    EXPECT_EQ(db_jov_project_template_set_info(h, ptmpl, &pti), DB_OK);
    const tbs_dbid_t stream = make(39, "integ");
    qib_jov_stream_info_t si{const_cast<char*>("integ"), proj, 37, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, stream, &si), DB_OK);
    const tbs_dbid_t child = make(39, "dev");
    qib_jov_stream_info_t ci{const_cast<char*>("dev"), stream, 39, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, child, &ci), DB_OK);
    const tbs_dbid_t stmpl = make(39, "stmpl");
    qib_jov_stream_info_t sti{const_cast<char*>("stmpl"), proj, 37, 1};
    EXPECT_EQ(db_jov_stream_template_set_info(h, stmpl, &sti), DB_OK);
    const tbs_dbid_t fa = make(36, "acts"), fs = make(36, "streams"), ft = make(36, "lines");
    EXPECT_EQ(db_jov_stream_set_legacy_info(h, stmpl, fa, fs, ft), DB_OK);
    EXPECT_EQ(db_jov_stream_set_legacy_info(h, stream, ft, 0, fa), DB_OK);
    const tbs_dbid_t comp = make(35, "comp");
    const tbs_dbid_t tl = make(40, "tl");
    const qib_jov_timeline_info_t ti{stream};
    EXPECT_EQ(db_jov_timeline_set_info(h, tl, &ti), DB_OK);
    const tbs_dbid_t bl = make(41, "bl");
    qib_jov_baseline_info_t bi{};
    bi.dbid = comp;
    bi.mtype = 35;
    bi.text1 = const_cast<char*>("a");
    bi.text2 = nullptr;
    EXPECT_EQ(db_jov_baseline_set_info(h, bl, &bi), DB_OK);
    const qib_jov_baseline_cset_list_t bcs[] = {{elem, 7}, {dir, 2}};
    EXPECT_EQ(db_jov_baseline_set_changeset(h, bl, 2, bcs), DB_OK);
    const tbs_dbid_t bl2 = make(41, "bl2");
    qib_jov_baseline_info_t bi2{};
    bi2.dbid = tl;
    bi2.mtype = 40;
    bi2.text1 = nullptr;
    bi2.text2 = const_cast<char*>("second");
    EXPECT_EQ(db_jov_baseline_set_info(h, bl2, &bi2), DB_OK);
    const qib_baseline_t bls[] = {{0x64000000, bl}, {0x64000010, bl2}};
    EXPECT_EQ(db_jov_component_set_baseline(h, comp, 2, bls), DB_OK);
    tbs_dbid_t arrow = 0;
    EXPECT_EQ(db_hlink_find_arrow(h, &f.hlink_oid, &arrow), DB_OK);
    const tbs_dbid_t act = make(38, "act");
    qib_jov_activity_info_t ai{const_cast<char*>("fix"), stream, 4, elem};
    EXPECT_EQ(db_jov_activity_set_info(h, act, &ai), DB_OK);
    qib_jov_activity_cset_t acs[3]{};
    acs[0].time = 0x64000001;
    acs[0].kind = static_cast<decltype(acs[0].kind)>(3);
    acs[0].dbid = elem;
    acs[1].time = 0x64000002;
    acs[1].kind = static_cast<decltype(acs[1].kind)>(1);
    acs[1].dbid = arrow;
    acs[2].time = 0x64000003;
    acs[2].kind = static_cast<decltype(acs[2].kind)>(2);
    acs[2].dbid = 0;
    EXPECT_EQ(db_jov_activity_set_changeset(h, act, 3, acs), DB_OK);
    qib_timeline_t tls[2]{};
    tls[0] = {0x64000004, static_cast<qib_timeline_kind_t>(3), bl2};
    tls[1] = {0x64000005, static_cast<qib_timeline_kind_t>(1), arrow};
    EXPECT_EQ(db_jov_timeline_set_baseline(h, tl, 2, tls), DB_OK);

    // The users behind the associations, and views associated with a
    // stream and an activity, and with a stream alone.
    EXPECT_EQ(db_set_wk_obj(h, 59, make(32, "stream-user")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 60, make(32, "activity-user")), DB_OK);
    tbs_dbid_t view = 0, view2 = 0;
    int created = 0;
    const tbs_uuid_t vu = obj_test::oid_of(0x7e10), vu2 = obj_test::oid_of(0x7e11);
    EXPECT_EQ(db_view_create(h, &vu, "hostw", "/w/store", &view, &created), DB_OK);
    EXPECT_EQ(db_view_create(h, &vu2, "hostw", "/w/two", &view2, &created), DB_OK);
    EXPECT_EQ(db_jov_view_set_stream(h, view, stream), DB_OK);
    EXPECT_EQ(db_jov_view_set_activity(h, view, act), DB_OK);
    EXPECT_EQ(db_jov_view_set_stream(h, view2, child), DB_OK);

    // The repository's own settings.
    EXPECT_EQ(db_qib_set_acl_enforcement(h, 2), DB_OK);
    EXPECT_EQ(db_qib_set_min_client_fl(h, 3), DB_OK);
    credutl_sid_credentials_t owner{};
    owner.user_sid = usid(100);
    owner.group_sid = gsid(200);
    owner.count = owner_groups;
    for (int i = 0; i < owner_groups; ++i) owner.groups[i] = gsid(300 + i);
    EXPECT_EQ(db_qib_set_qib_owner(h, &owner), DB_OK);
    const qib_evil_twin_info_t twin{1, 1};
    EXPECT_EQ(db_qib_evil_twin_set_info(h, &twin), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
}

}  // namespace load_all

namespace load_all {

// What the schema-54 records name, for the checks after a load.
struct s54 {
    tbs_oid_t activity{}, stream{}, component{}, checkpoint{}, user{};
    tbs_uuid_t view_uuid = obj_test::oid_of(0x7e20);
    tbs_oid_t activity_folder{};
};

// A project repository of schema 54 over the base fixture: activity types
// at the well-known indexes of activities and streams, a stream and an
// activity of those types (the activity with a timeline naming an object
// and the hyperlink's arrow), a checkpoint with a change set, and a work
// entry of the activity in a view.
inline s54 build_54(db_handle* h, const load_loaders::fixture& f) {
    s54 r;
    EXPECT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    maker make(h);
    const tbs_dbid_t qib = dbid_of(h, f.qib_oid);
    const tbs_dbid_t elem = dbid_of(h, f.elem_oid);
    EXPECT_EQ(db_obj_set_info(h, qib, 0x20020000u), DB_OK);
    const tbs_dbid_t at_act = make(27, "activity");
    const tbs_dbid_t at_stream = make(27, "stream");
    EXPECT_EQ(db_set_wk_obj(h, 34, at_act), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 57, at_stream), DB_OK);
    qib_actype_info_t ati{static_cast<qib_namegen_rule_t>(1), const_cast<char*>("act_%d"),
                          static_cast<qib_namegen_seq_t>(5), elem, const_cast<char*>("two")};
    EXPECT_EQ(db_actype_set_info(h, at_act, &ati), DB_OK);
    const tbs_dbid_t user = make(32, "ann", &r.user);
    // The users behind the view associations that the work entries become
    // in schema 80.
    EXPECT_EQ(db_set_wk_obj(h, 59, make(32, "stream-user")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 60, make(32, "activity-user")), DB_OK);
    auto typed = [&](const char* name, tbs_dbid_t type, tbs_oid_t* oid) {
        const tbs_oid_t o = obj_test::oid_of(make.next++);
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(h, &o, 28, name, type, make.rep, nullptr, &d), DB_OK);
        *oid = o;
        qib_event_info_t ev{};
        ev.kind = 1;
        ev.time = {make.clock++, 0};
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, d, 0, &ev, &e), DB_OK);
        return d;
    };
    const tbs_dbid_t stream = typed("integ", at_stream, &r.stream);
    // The stream's activity folder, which the activity has as its parent.
    const tbs_dbid_t at_legacy = make(27, "legacy");
    EXPECT_EQ(db_set_wk_obj(h, 63, at_legacy), DB_OK);
    const tbs_dbid_t folder = typed("acts", at_legacy, &r.activity_folder);
    qib_activity_info_t fi{};
    fi.name = const_cast<char*>("Activity Folder");
    fi.dbid1 = stream;
    EXPECT_EQ(db_activity_set_info(h, folder, 0x3F70FD, &fi), DB_OK);
    const tbs_dbid_t act = typed("fix", at_act, &r.activity);
    qib_activity_info_t ai{};
    ai.name = const_cast<char*>("fix");
    ai.dbid1 = folder;
    ai.uuid = proc_test::uuid_of(3);
    ai.sched = {
        1, 0x60000001, 0x60000002, 2, 0x60000003, 0x60000004, static_cast<qib_sched_priority_t>(3)};
    ai.n = 1;
    tbs_dbid_t users[1] = {user};
    ai.dbids = users;
    ai.text1 = const_cast<char*>("first");
    ai.text2 = nullptr;
    EXPECT_EQ(db_activity_set_info(h, act, 0x3F70FD, &ai), DB_OK);
    EXPECT_EQ(db_activity_set_dtsm(h, act, 0x60000100), DB_OK);
    EXPECT_EQ(db_activity_cset_set_count(h, act, 2), DB_OK);
    tbs_dbid_t arrow = 0;
    EXPECT_EQ(db_hlink_find_arrow(h, &f.hlink_oid, &arrow), DB_OK);
    qib_timeline_t tls[2] = {{0x64000001, static_cast<qib_timeline_kind_t>(3), elem},
                             {0x64000002, static_cast<qib_timeline_kind_t>(1), arrow}};
    EXPECT_EQ(db_activity_set_timeline(h, act, 2, tls), DB_OK);
    // A component holding the checkpoint.
    const tbs_dbid_t at_comp = make(27, "component");
    EXPECT_EQ(db_set_wk_obj(h, 61, at_comp), DB_OK);
    const tbs_dbid_t comp = typed("comp", at_comp, &r.component);
    const tbs_dbid_t cp = make(33, "cp", &r.checkpoint);
    const qib_checkpoint_info_t ci{comp, const_cast<char*>("first"), 1,
                                   const_cast<char*>("second")};
    EXPECT_EQ(db_checkpoint_set_info(h, cp, &ci), DB_OK);
    const qib_checkpoint_cset_list_t cs[2] = {{elem, 7}, {act, 1}};
    EXPECT_EQ(db_checkpoint_set_cset_list(h, cp, 2, cs), DB_OK);
    tbs_dbid_t view = 0, entry = 0;
    int created = 0;
    EXPECT_EQ(db_view_create(h, &r.view_uuid, "hostw", "/w/store", &view, &created), DB_OK);
    EXPECT_EQ(db_work_create_entry(h, act, user, view, &entry), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
    return r;
}

}  // namespace load_all
