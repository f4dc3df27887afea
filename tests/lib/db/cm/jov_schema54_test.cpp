// A schema-54 database has no jov records: every operation on them is
// refused with message 87 and result 1, the process going on; the free
// operations and the two detaches work.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cm/baseline/baseline.h"
#include "cm/component/component.h"
#include "cm/folder/folder.h"
#include "jov_fixture.h"
#include "cm/jovact/jovact.h"
#include "ks/stg.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"
#include "cm/timeline/timeline.h"

namespace {

TEST(Jov54, EveryOperationButFreeAndDetachIsRefused) {
    jov_test::fixture f(DB_SCHEMA_54);
    db_handle* h = f.q.h;
    const tbs_dbid_t d = f.make(QIB_MTYPE_POOL);
    db_cursor* c = nullptr;
    tbs_dbid_t out[2] = {};
    int n = 0;
    tbs_boolean_t flag = 0;
    tbs_dbid_t x = 0, y = 0, z = 0;
    std::uint32_t count = 0;
    qib_jov_folder_info_t fi{};
    qib_jov_project_info_t pi{};
    qib_jov_stream_info_t si{};
    qib_jov_activity_info_t ai{};
    qib_jov_baseline_info_t bi{};
    qib_jov_timeline_info_t ti{};
    qib_jov_activity_modcount_t mc[2] = {};
    qib_cset_ent_t* cs = nullptr;
    qib_timeline_t* tl = nullptr;
    qib_baseline_t* bl = nullptr;
    qib_jov_baseline_cset_list_t* bc = nullptr;
    const struct {
        const char* name;
        std::function<void()> call;
    } refused[] = {
        {"folder create", [&] { db__jov_folder_create_obj_54(h, d); }},
        {"folder set info", [&] { db__jov_folder_set_info_54(h, d, &fi); }},
        {"folder get info", [&] { db__jov_folder_get_info_54(h, d, &fi); }},
        {"folder delete", [&] { db__jov_folder_delete_obj_54(h, d); }},
        {"all folders", [&] { db__jov_folder_get_all_folders_54(h, &c, 2, out, &n); }},
        {"folder next objs", [&] { db__jov_folder_next_objs_54(h, 36, &c, 2, out, &n); }},
        {"child folders", [&] { db__jov_folder_get_child_folders_54(h, d, &c, 2, out, &n); }},
        {"child projects", [&] { db__jov_folder_get_child_projects_54(h, d, &c, 2, out, &n); }},
        {"project templates",
         [&] { db__jov_folder_get_project_templates_54(h, d, &c, 2, out, &n); }},
        {"folders and projects",
         [&] { db__jov_folder_get_child_folders_and_projects_54(h, d, &c, 2, out, &n); }},
        {"folders rec", [&] { db__jov_folder_get_child_folders_rec_54(h, d, &c, 2, out, &n); }},
        {"projects rec", [&] { db__jov_folder_get_child_projects_rec_54(h, d, &c, 2, out, &n); }},
        {"folder has child", [&] { db__jov_folder_has_child_objs_54(h, d, &flag); }},
        {"folder ancestor", [&] { db__jov_folder_is_ancestor_54(h, d, d); }},
        {"project create", [&] { db__jov_project_create_obj_54(h, d); }},
        {"project set info", [&] { db__jov_project_set_info_54(h, d, &pi); }},
        {"project template set info", [&] { db__jov_project_template_set_info_54(h, d, &pi); }},
        {"project get info", [&] { db__jov_project_get_info_54(h, d, &pi); }},
        {"project delete", [&] { db__jov_project_delete_obj_54(h, d); }},
        {"all projects", [&] { db__jov_project_get_all_projects_54(h, &c, 2, out, &n); }},
        {"project next objs", [&] { db__jov_project_next_objs_54(h, 37, &c, 2, out, &n); }},
        {"child streams of project",
         [&] { db__jov_project_get_child_streams_54(h, d, &c, 2, out, &n); }},
        {"stream templates",
         [&] { db__jov_project_get_stream_templates_54(h, d, &c, 2, out, &n); }},
        {"project streams rec",
         [&] { db__jov_project_get_child_streams_rec_54(h, d, &c, 2, out, &n); }},
        {"stream create", [&] { db__jov_stream_create_obj_54(h, d); }},
        {"stream set info", [&] { db__jov_stream_set_info_54(h, d, &si); }},
        {"stream template set info", [&] { db__jov_stream_template_set_info_54(h, d, &si); }},
        {"stream get info", [&] { db__jov_stream_get_info_54(h, d, &si); }},
        {"stream delete", [&] { db__jov_stream_delete_obj_54(h, d); }},
        {"all streams", [&] { db__jov_stream_get_all_streams_54(h, &c, 2, out, &n); }},
        {"stream next objs", [&] { db__jov_stream_next_objs_54(h, 39, &c, 2, out, &n); }},
        {"child streams", [&] { db__jov_stream_get_child_streams_54(h, d, &c, 2, out, &n); }},
        {"child timelines", [&] { db__jov_stream_get_child_timelines_54(h, d, &c, 2, out, &n); }},
        {"child activities", [&] { db__jov_stream_get_child_activities_54(h, d, &c, 2, out, &n); }},
        {"with modcount",
         [&] { db__jov_stream_get_child_activities_with_modcount_54(h, d, &c, 2, mc, &n); }},
        {"activities rec",
         [&] { db__jov_stream_get_child_activities_rec_54(h, d, &c, 2, out, &n); }},
        {"streams rec", [&] { db__jov_stream_get_child_streams_rec_54(h, d, &c, 2, out, &n); }},
        {"stream views", [&] { db__jov_stream_get_views_54(h, d, &c, 2, out, &n); }},
        {"has activities", [&] { db__jov_stream_has_child_activities_54(h, d, &flag); }},
        {"has streams", [&] { db__jov_stream_has_child_streams_54(h, d, &flag); }},
        {"has baselines", [&] { db__jov_stream_has_child_baselines_54(h, d, &flag); }},
        {"has objs", [&] { db__jov_stream_has_child_objs_54(h, d, &flag); }},
        {"stream project", [&] { db__jov_stream_get_project_54(h, d, &x); }},
        {"set legacy", [&] { db__jov_stream_set_legacy_info_54(h, d, 1, 2, 3); }},
        {"get legacy", [&] { db__jov_stream_get_legacy_info_54(h, d, &x, &y, &z); }},
        {"timeline create", [&] { db__jov_timeline_create_obj_54(h, d); }},
        {"timeline delete", [&] { db__jov_timeline_delete_obj_54(h, d); }},
        {"timeline next objs", [&] { db__jov_timeline_next_objs_54(h, 40, &c, 2, out, &n); }},
        {"timeline set info", [&] { db__jov_timeline_set_info_54(h, d, &ti); }},
        {"timeline get info", [&] { db__jov_timeline_get_info_54(h, d, &ti); }},
        {"timeline set list", [&] { db__jov_timeline_set_baseline_54(h, d, 0, nullptr); }},
        {"timeline get list", [&] { db__jov_timeline_get_baseline_54(h, d, &n, &tl); }},
        {"component create", [&] { db__jov_component_create_obj_54(h, d); }},
        {"component delete", [&] { db__jov_component_delete_obj_54(h, d); }},
        {"component next objs", [&] { db__jov_component_next_objs_54(h, 35, &c, 2, out, &n); }},
        {"component set list", [&] { db__jov_component_set_baseline_54(h, d, 0, nullptr); }},
        {"component get list", [&] { db__jov_component_get_baseline_54(h, d, &n, &bl); }},
        {"activity create", [&] { db__jov_activity_create_obj_54(h, d); }},
        {"activity delete", [&] { db__jov_activity_delete_obj_54(h, d); }},
        {"activity get info", [&] { db__jov_activity_get_info_54(h, d, &ai); }},
        {"activity set info", [&] { db__jov_activity_set_info_54(h, d, &ai); }},
        {"activity count", [&] { db__jov_activity_access_cset_count_54(h, d, 0, &count); }},
        {"activity set cset", [&] { db__jov_activity_set_changeset_54(h, d, nullptr, 0); }},
        {"activity get cset", [&] { db__jov_activity_get_changeset_54(h, d, &n, &cs); }},
        {"activity has cset", [&] { db__jov_activity_has_changeset_54(h, d, &flag); }},
        {"activity parent", [&] { db__jov_activity_is_parent_stream_54(h, d, d, &flag); }},
        {"activity view", [&] { db__jov_activity_get_view_54(h, d, &x); }},
        {"all activities", [&] { db__jov_activity_get_all_activities_54(h, &c, 2, out, &n); }},
        {"activity next objs", [&] { db__jov_activity_next_objs_54(h, 38, &c, 2, out, &n); }},
        {"baseline create", [&] { db__jov_baseline_create_obj_54(h, d); }},
        {"baseline set info", [&] { db__jov_baseline_set_info_54(h, d, &bi); }},
        {"baseline get info", [&] { db__jov_baseline_get_info_54(h, d, &bi); }},
        {"baseline set cset", [&] { db__jov_baseline_set_changeset_54(h, d, 0, nullptr); }},
        {"baseline get cset", [&] { db__jov_baseline_get_changeset_54(h, d, &n, &bc); }},
        {"baseline delete", [&] { db__jov_baseline_delete_obj_54(h, d); }},
        {"baseline next objs", [&] { db__jov_baseline_next_objs_54(h, 41, &c, 2, out, &n); }},
    };
    for (const auto& r : refused) {
        db_test::output_capture cap;
        const int result = f.q.update([&](auto) { r.call(); });
        const std::string printed = cap.finish();
        EXPECT_EQ(result, DB_FAILED) << r.name;
        EXPECT_NE(
            printed.find("Invalid RPC sent for current schema from 'tester' for QIB " + f.q.dir),
            std::string::npos)
            << r.name << ": " << printed;
        EXPECT_EQ(c, nullptr) << r.name;
    }
    // The object layer refuses the jov kinds before anything is stored.
    for (qib_mtype_t mtype = 35; mtype <= 42; ++mtype) {
        const tbs_oid_t oid = obj_test::oid_of(900 + static_cast<std::uint32_t>(mtype));
        db_test::output_capture cap;
        EXPECT_EQ(f.q.update([&](auto) {
            db__obj_create_obj_54(h, &oid, mtype, nullptr, 0, 0, nullptr, 0);
        }),
                  DB_FAILED)
            << mtype;
        cap.finish();
    }
    // Detaching does nothing, freeing works.
    EXPECT_EQ(f.q.update([&](auto) {
        db__jov_folder_detach_from_parent_folder_54(h, d);
        db__jov_project_detach_from_parent_folder_54(h, d);
    }),
              DB_OK);
    si.name = static_cast<char*>(stg_malloc(4));
    db__jov_stream_free_info_54(&si);
    EXPECT_EQ(si.name, nullptr);
    db__jov_stream_free_info_54(&si);
    ai.name = static_cast<char*>(stg_malloc(4));
    db__jov_activity_free_info_54(&ai);
    EXPECT_EQ(ai.name, nullptr);
    bi.text1 = static_cast<char*>(stg_malloc(4));
    db__jov_baseline_free_info_54(&bi);
    EXPECT_EQ(bi.text1, nullptr);
    db__jov_timeline_free_baseline_54(static_cast<qib_timeline_t*>(stg_malloc(12)));
    db__jov_component_free_baseline_54(nullptr);
    db__jov_activity_free_changeset_54(static_cast<qib_cset_ent_t*>(stg_malloc(12)));
    db__jov_baseline_free_changeset_54(nullptr);
    EXPECT_EQ(f.q.check(), "");
}

}  // namespace
