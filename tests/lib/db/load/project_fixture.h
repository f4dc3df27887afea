// A project repository of schema 80 built through the public calls with
// every change-management kind, for the load tests that dump it (the
// round trip of each kind, the hostile edits of its records).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/db_activity.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "load_all_fixture.h"
#include "load_loaders_fixture.h"

namespace load_project {

// One object of the project and the metatype it is stored under.
struct member {
    std::string name;
    tbs_oid_t oid{};
    qib_mtype_t stored = 0;
};

struct project {
    std::vector<member> objs;
    tbs_uuid_t view_uuid = obj_test::oid_of(0x7e40);
    tbs_oid_t elem{}, tasked{};
};

// A project repository at the feature level over the base fixture: activity
// types at the well-known indexes of the seven change-management kinds, the
// well-known role, state, users and folders the activity view answers with,
// folders, a project and a project template, a stream with a child stream
// and the three internal folders, a component with two baselines, a
// timeline, a jov activity with a change set, a view associated with the
// stream and the activity, a task, the project-repository record and the
// repository's own settings.  Every change-management object is created
// under the old metatype 28 (33 for baselines) and its type, as a client
// below feature level 7 creates it.
inline project build_project(db_handle* h, const load_loaders::fixture& f, int level) {
    project p;
    p.elem = f.elem_oid;
    EXPECT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    load_all::maker make(h);
    const tbs_dbid_t qib = load_all::dbid_of(h, f.qib_oid);
    const tbs_dbid_t elem = load_all::dbid_of(h, f.elem_oid);
    std::uint32_t flags = 0;
    qib_mtype_t m = 0;
    tbs_dbid_t type = 0;
    tbs_oid_t oid{};
    EXPECT_EQ(db_obj_get_info(h, qib, &flags, &m, &type, &oid), DB_OK);
    EXPECT_EQ(db_obj_set_info(h, qib, flags | 0x20000u), DB_OK);
    // The project-repository record with its process-instance uuids, before
    // the first change-management object makes one with empty slots.
    db_qib_jov_pqib_info_t pq{};
    for (std::uint8_t i = 0; i < 8; ++i) pq.uuids[i] = proc_test::uuid_of(0x50 + i);
    EXPECT_EQ(db_qib_set_jov_pqib_info(h, &pq), DB_OK);

    const tbs_dbid_t fl = make(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    EXPECT_EQ(db_attr_type_set_info(h, fl, 1, 0), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 70, fl), DB_OK);
    EXPECT_EQ(db_ob_raise_feature_level(h, level), DB_OK);

    // The activity types, one per kind, at the indexes the conversion
    // reads.
    std::map<int, tbs_dbid_t> types;
    for (const auto& [index, name] : std::vector<std::pair<int, const char*>>{{34, "activity"},
                                                                              {55, "folder"},
                                                                              {56, "project"},
                                                                              {57, "stream"},
                                                                              {61, "component"},
                                                                              {62, "timeline"},
                                                                              {63, "internal"}}) {
        const tbs_dbid_t at = make(27, name);
        qib_actype_info_t ati{static_cast<qib_namegen_rule_t>(1), const_cast<char*>("n_%d"),
                              static_cast<qib_namegen_seq_t>(index), 0, nullptr};
        EXPECT_EQ(db_actype_set_info(h, at, &ati), DB_OK);
        EXPECT_EQ(db_set_wk_obj(h, index, at), DB_OK);
        types[index] = at;
    }
    // The objects the activity view names for every kind.
    EXPECT_EQ(db_set_wk_obj(h, 43, make(31, "jov-role")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 48, make(QIB_MTYPE_STATE, "jov-state")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 59, make(32, "activity-user")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 60, make(32, "stream-user")), DB_OK);

    auto jov = [&](const char* name, int type_index, qib_mtype_t stored) {
        member mb;
        mb.name = name;
        mb.stored = stored;
        mb.oid = obj_test::oid_of(make.next++);
        tbs_dbid_t d = 0;
        const qib_mtype_t old = type_index == 0 ? 33 : 28;
        const tbs_dbid_t t = type_index == 0 ? 0 : types[type_index];
        EXPECT_EQ(db_obj_create(h, &mb.oid, old, name, t, make.rep, nullptr, &d), DB_OK) << name;
        qib_event_info_t ev{};
        ev.kind = 1;
        ev.time = {make.clock++, 0};
        ev.user = const_cast<char*>("ann");
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, d, 0, &ev, &e), DB_OK);
        p.objs.push_back(mb);
        return d;
    };
    // Folders: the root, a folder under it, the home of project templates.
    const tbs_dbid_t root = jov("RootFolder", 55, 36);
    EXPECT_EQ(db_set_wk_obj(h, 33, root), DB_OK);
    const tbs_dbid_t top = jov("top", 55, 36);
    qib_jov_folder_info_t fi{root};
    EXPECT_EQ(db_jov_folder_set_info(h, top, &fi), DB_OK);
    const tbs_dbid_t home = jov("templates", 55, 36);
    EXPECT_EQ(db_jov_folder_set_info(h, home, &fi), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 64, home), DB_OK);
    // A project in the folder and a project template.
    const tbs_dbid_t proj = jov("proj", 56, 37);
    qib_jov_project_info_t pi{top, 0, 0};
    EXPECT_EQ(db_jov_project_set_info(h, proj, &pi), DB_OK);
    const tbs_dbid_t ptmpl = jov("ptmpl", 56, 37);
    qib_jov_project_info_t pti{home, 1, 0};
    EXPECT_EQ(db_jov_project_template_set_info(h, ptmpl, &pti), DB_OK);
    // The repository's two internal folders, which the first two internal
    // folders created become, then the project's stream with its own, and
    // a child stream.
    jov("root-activity", 63, 42);
    jov("component-folder", 63, 42);
    const tbs_dbid_t integ = jov("integ", 57, 39);
    qib_jov_stream_info_t si{const_cast<char*>("integ"), proj, 37, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, integ, &si), DB_OK);
    const tbs_dbid_t sf = jov("integ-streams", 63, 42);
    const tbs_dbid_t af = jov("integ-activities", 63, 42);
    const tbs_dbid_t tf = jov("integ-timelines", 63, 42);
    EXPECT_EQ(db_jov_stream_set_legacy_info(h, integ, af, sf, tf), DB_OK);
    const tbs_dbid_t dev = jov("dev", 57, 39);
    qib_jov_stream_info_t ci{const_cast<char*>("dev"), integ, 39, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, dev, &ci), DB_OK);
    // A stream template of the project.
    const tbs_dbid_t stmpl = jov("stmpl", 57, 39);
    qib_jov_stream_info_t sti{const_cast<char*>("stmpl"), proj, 37, 1};
    EXPECT_EQ(db_jov_stream_template_set_info(h, stmpl, &sti), DB_OK);
    // A component with two baselines, one held by a timeline of the stream.
    const tbs_dbid_t comp = jov("comp", 61, 35);
    const tbs_dbid_t tl = jov("tl", 62, 40);
    const qib_jov_timeline_info_t ti{integ};
    EXPECT_EQ(db_jov_timeline_set_info(h, tl, &ti), DB_OK);
    const tbs_dbid_t bl = jov("bl", 0, 41);
    qib_jov_baseline_info_t bi{comp, 35, const_cast<char*>("first"), const_cast<char*>("note")};
    EXPECT_EQ(db_jov_baseline_set_info(h, bl, &bi), DB_OK);
    const qib_jov_baseline_cset_list_t bcs[] = {{elem, 7}, {comp, 2}};
    EXPECT_EQ(db_jov_baseline_set_changeset(h, bl, 2, bcs), DB_OK);
    const tbs_dbid_t bl2 = jov("bl2", 0, 41);
    qib_jov_baseline_info_t bi2{tl, 40, nullptr, const_cast<char*>("second")};
    EXPECT_EQ(db_jov_baseline_set_info(h, bl2, &bi2), DB_OK);
    const qib_baseline_t bls[] = {{0x64000000, bl}, {0x64000010, bl2}};
    EXPECT_EQ(db_jov_component_set_baseline(h, comp, 2, bls), DB_OK);
    tbs_dbid_t arrow = 0;
    EXPECT_EQ(db_hlink_find_arrow(h, &f.hlink_oid, &arrow), DB_OK);
    qib_timeline_t tls[2] = {{0x64000004, static_cast<qib_timeline_kind_t>(3), bl2},
                             {0x64000005, static_cast<qib_timeline_kind_t>(1), arrow}};
    EXPECT_EQ(db_jov_timeline_set_baseline(h, tl, 2, tls), DB_OK);
    // A jov activity of the stream with its change set.
    const tbs_dbid_t act = jov("fix", 34, 38);
    qib_jov_activity_info_t ai{const_cast<char*>("fix"), integ, 0, 0};
    EXPECT_EQ(db_jov_activity_set_info(h, act, &ai), DB_OK);
    qib_jov_activity_cset_t acs[2]{};
    acs[0] = {0x64000001, static_cast<qib_cset_ent_kind_t>(3), elem};
    acs[1] = {0x64000002, static_cast<qib_cset_ent_kind_t>(1), arrow};
    EXPECT_EQ(db_jov_activity_set_changeset(h, act, 2, acs), DB_OK);
    EXPECT_EQ(db_jov_activity_cset_set_count(h, act, 3), DB_OK);

    // A view working in the stream on the activity.
    tbs_dbid_t view = 0;
    int created = 0;
    EXPECT_EQ(db_view_create(h, &p.view_uuid, "hostw", "/w/store", &view, &created), DB_OK);
    EXPECT_EQ(db_jov_view_set_stream(h, view, integ), DB_OK);
    EXPECT_EQ(db_jov_view_set_activity(h, view, act), DB_OK);

    // A task on the element and the repository's own settings.
    p.tasked = f.elem_oid;
    qib_task_info_t task{0, 3, const_cast<char*>("T-1")};
    EXPECT_EQ(db_obj_tasks_associate(h, elem, 0, 1, &task), DB_OK);
    EXPECT_EQ(db_qib_set_acl_enforcement(h, 2), DB_OK);
    EXPECT_EQ(db_qib_set_min_client_fl(h, 4), DB_OK);
    const qib_evil_twin_info_t twin{1, 1};
    EXPECT_EQ(db_qib_evil_twin_set_info(h, &twin), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
    return p;
}

}  // namespace load_project
