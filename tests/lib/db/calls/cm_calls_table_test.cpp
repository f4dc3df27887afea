// A table over the public calls on activities, process definitions and the
// change-management objects: every call runs as the qib's owner (a failing
// switch fails it), follows its class's transaction rule (an update call
// without its update transaction and a read call inside a transaction on
// the link-count area end the process; a read call opens a read
// transaction and leaves it open; a free call needs none and opens none),
// and the schema-80-only calls refuse a schema-54 database (message 87,
// result 1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "base/core/handle.h"
#include "db/db_activity.h"
#include "db/db_jov.h"
#include "db/db_process.h"

namespace {

using testing::HasSubstr;

// The class decides how the tests below treat a row. Both free and bare rows must leave the handle
// without a transaction; they differ in that a free call takes the handle while a bare one takes
// just its own data. With no handle there is no owner to switch to, so the identity test passes
// bare rows over.
enum class cls { update, read, free, bare };

// One call of the table. The tests loop over these rows and pick by kind and only80, so a new call
// is covered by adding one row with the right class and schema flag.
struct row {
    const char* name;
    cls kind;
    // Rows with this flag are skipped on schema 54 by the general tests and picked out by the
    // refusal test. Bare rows carry false even where the calls around them are schema-80-only,
    // since they get no handle whose schema could be looked at.
    bool only80;
    // The wrapper gives calls of very different signatures one shape. The second argument is one
    // and the same element for all rows, whether the call expects a folder, a stream or an
    // activity, so a call may well fail in its lookup; the tests check transactions, identity and
    // refusals rather than the data returned.
    std::function<int(db_handle*, tbs_dbid_t)> call;  // handle, an existing object
};

// Out arguments the rows share; the scans' token is reset before and
// closed after every call.
std::uint32_t t = 0;
// These variables exist to give the calls somewhere to write. No test reads the values back, so it
// does no harm that one row overwrites what another left.
int n = 0;
std::uint32_t u32 = 0;
std::int32_t i32 = 0;
tbs_boolean_t yes = 0;
// Four slots match the limit of 4 that the scan rows pass, so a full batch just fits. The row for
// db_jov_stream_get_legacy_info uses the first three as separate results. Raising the limit in a
// row means enlarging this array too.
tbs_dbid_t d_out[4];
// Also sized for the limit of 4, which db_process_next_procdef gets together with d_out.
tbs_uuid_t uuids[4];
// All process-definition rows that name a definition by uuid share this one, so the set, count and
// delete calls act on the same key.
const tbs_uuid_t some_uuid{};
// The variable rows store their string results here. The matching free rows pass null pointers
// instead of these, so they do not depend on whether an earlier get succeeded.
char* text = nullptr;
char* text2 = nullptr;

// Builds the table anew for each caller, while the structures the rows write to are static. That
// matters because the lambdas capture nothing and run after this function has returned: a plain
// local could not be named in them, and capturing it by reference would leave a dangling pointer.
std::vector<row> rows() {
    // Being static, these are zeroed once and then keep their contents from row to row and test to
    // test. A set row therefore writes either zeros or whatever an earlier get row stored, and a
    // free row may meet a structure that no get row has filled, as on schema 54, where the get
    // rows for streams are skipped.
    static qib_jov_folder_info_t fi{};
    static qib_jov_project_info_t pi{};
    static qib_jov_stream_info_t si{};
    static qib_jov_activity_info_t ai{};
    // As with d_out, the four entries match the limit of 4 in the one row that scans into this
    // array.
    static qib_jov_activity_modcount_t mc[4];
    static qib_jov_activity_cset_t* cs = nullptr;
    static qib_jov_baseline_info_t bi{};
    static qib_jov_timeline_info_t ti{};
    static qib_jov_baseline_cset_list_t* bcs = nullptr;
    static qib_baseline_t* cbl = nullptr;
    static qib_timeline_t* tl = nullptr;
    static qib_actype_info_t at{};
    static qib_activity_info_t act{};
    static qib_procdef_rec_t def{};
    static qib_procdef_rec_t* defp = nullptr;
    static qib_procdef_subr_library_t* libs = nullptr;
    static db_app_rule_t* rules = nullptr;
    static db_app_action_t* actions = nullptr;
    // Short local names keep a row to a line or two. F and B are easy to mix up: F is for a
    // release call that takes the handle, B for one that does not.
    constexpr cls U = cls::update, R = cls::read, F = cls::free, B = cls::bare;
    using H = db_handle*;
    using D = tbs_dbid_t;
    return {
        // Folders and projects.
        {"db_jov_folder_get_info", R, true,
         [](H h, D e) { return db_jov_folder_get_info(h, e, &fi); }},
        {"db_jov_folder_set_info", U, true,
         [](H h, D e) { return db_jov_folder_set_info(h, e, &fi); }},
        {"db_jov_folder_is_ancestor", R, true,
         [](H h, D e) { return db_jov_folder_is_ancestor(h, e, e, &yes); }},
        {"db_jov_folder_has_child_objs", R, true,
         [](H h, D e) { return db_jov_folder_has_child_objs(h, e, &yes); }},
        {"db_jov_folder_get_all_folders", R, true,
         [](H h, D) { return db_jov_folder_get_all_folders(h, &(t = 0), 4, d_out, &n); }},
        {"db_jov_folder_get_child_folders", R, true,
         [](H h, D e) { return db_jov_folder_get_child_folders(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_folder_get_child_folders_rec", R, true,
         [](H h, D e) {
             // In C++ an assignment yields the variable itself, so &(t = 0) clears the token and
             // passes its address in a single expression. Without the reset a scan would be handed
             // the token that the previous scan row left behind.
             return db_jov_folder_get_child_folders_rec(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_folder_get_project_templates", R, true,
         [](H h, D e) {
             return db_jov_folder_get_project_templates(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_folder_get_child_projects", R, true,
         [](H h, D e) { return db_jov_folder_get_child_projects(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_folder_get_child_projects_rec", R, true,
         [](H h, D e) {
             return db_jov_folder_get_child_projects_rec(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_project_get_info", R, true,
         [](H h, D e) { return db_jov_project_get_info(h, e, &pi); }},
        {"db_jov_project_set_info", U, true,
         [](H h, D e) { return db_jov_project_set_info(h, e, &pi); }},
        {"db_jov_project_get_all_projects", R, true,
         [](H h, D) { return db_jov_project_get_all_projects(h, &(t = 0), 4, d_out, &n); }},
        {"db_jov_project_template_set_info", U, true,
         [](H h, D e) { return db_jov_project_template_set_info(h, e, &pi); }},
        {"db_jov_project_get_stream_templates", R, true,
         [](H h, D e) {
             return db_jov_project_get_stream_templates(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_project_get_child_streams", R, true,
         [](H h, D e) { return db_jov_project_get_child_streams(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_project_get_child_streams_rec", R, true,
         [](H h, D e) {
             return db_jov_project_get_child_streams_rec(h, e, &(t = 0), 4, d_out, &n);
         }},
        // Streams.
        {"db_jov_stream_set_info", U, true,
         [](H h, D e) { return db_jov_stream_set_info(h, e, &si); }},
        {"db_jov_stream_get_info", R, true,
         [](H h, D e) { return db_jov_stream_get_info(h, e, &si); }},
        {"db_jov_stream_free_info", B, false, [](H, D) { return db_jov_stream_free_info(&si); }},
        {"db_jov_stream_template_set_info", U, true,
         [](H h, D e) { return db_jov_stream_template_set_info(h, e, &si); }},
        {"db_jov_stream_get_all_streams", R, true,
         [](H h, D) { return db_jov_stream_get_all_streams(h, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_get_child_streams", R, true,
         [](H h, D e) { return db_jov_stream_get_child_streams(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_get_child_activities", R, true,
         [](H h, D e) { return db_jov_stream_get_child_activities(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_get_child_activities_with_modcount", R, true,
         [](H h, D e) {
             // This scan returns records instead of plain ids, so it fills mc and not d_out; the
             // limit of 4 fits both.
             return db_jov_stream_get_child_activities_with_modcount(h, e, &(t = 0), 4, mc, &n);
         }},
        {"db_jov_stream_get_child_timelines", R, true,
         [](H h, D e) { return db_jov_stream_get_child_timelines(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_get_child_streams_rec", R, true,
         [](H h, D e) {
             return db_jov_stream_get_child_streams_rec(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_stream_has_child_activities", R, true,
         [](H h, D e) { return db_jov_stream_has_child_activities(h, e, &yes); }},
        {"db_jov_stream_has_child_streams", R, true,
         [](H h, D e) { return db_jov_stream_has_child_streams(h, e, &yes); }},
        {"db_jov_stream_has_child_baselines", R, true,
         [](H h, D e) { return db_jov_stream_has_child_baselines(h, e, &yes); }},
        {"db_jov_stream_has_child_objs", R, true,
         [](H h, D e) { return db_jov_stream_has_child_objs(h, e, &yes); }},
        {"db_jov_stream_get_project", R, true,
         [](H h, D e) { return db_jov_stream_get_project(h, e, d_out); }},
        {"db_jov_stream_get_views", R, true,
         [](H h, D e) { return db_jov_stream_get_views(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_set_legacy_info", U, true,
         [](H h, D e) { return db_jov_stream_set_legacy_info(h, e, 0, 0, 0); }},
        {"db_jov_stream_get_legacy_info", R, true,
         [](H h, D e) { return db_jov_stream_get_legacy_info(h, e, d_out, d_out + 1, d_out + 2); }},
        // Jov activities.
        {"db_jov_activity_get_info", R, true,
         [](H h, D e) { return db_jov_activity_get_info(h, e, &ai); }},
        {"db_jov_activity_free_info", B, false,
         [](H, D) { return db_jov_activity_free_info(&ai); }},
        {"db_jov_activity_set_info", U, true,
         [](H h, D e) { return db_jov_activity_set_info(h, e, &ai); }},
        {"db_jov_activity_cset_set_count", U, true,
         [](H h, D e) { return db_jov_activity_cset_set_count(h, e, 1); }},
        {"db_jov_activity_increment_cset_count", U, true,
         [](H h, D e) { return db_jov_activity_increment_cset_count(h, e, &u32); }},
        {"db_jov_activity_set_changeset", U, true,
         [](H h, D e) { return db_jov_activity_set_changeset(h, e, 0, nullptr); }},
        {"db_jov_activity_get_changeset", R, true,
         [](H h, D e) { return db_jov_activity_get_changeset(h, e, &u32, &cs); }},
        {"db_jov_activity_free_changeset", B, false,
         [](H, D) { return db_jov_activity_free_changeset(0, nullptr); }},
        {"db_jov_activity_get_all_activities", R, true,
         [](H h, D) { return db_jov_activity_get_all_activities(h, &(t = 0), 4, d_out, &n); }},
        {"db_jov_stream_get_child_activities_rec", R, true,
         [](H h, D e) {
             return db_jov_stream_get_child_activities_rec(h, e, &(t = 0), 4, d_out, &n);
         }},
        {"db_jov_activity_is_parent_stream", R, true,
         [](H h, D e) { return db_jov_activity_is_parent_stream(h, e, e, &yes); }},
        {"db_jov_activity_has_changeset", R, true,
         [](H h, D e) { return db_jov_activity_has_changeset(h, e, &yes); }},
        {"db_jov_activity_get_view", R, true,
         [](H h, D e) { return db_jov_activity_get_view(h, e, d_out); }},
        // Baselines, components, timelines.
        {"db_jov_baseline_set_info", U, true,
         [](H h, D e) { return db_jov_baseline_set_info(h, e, &bi); }},
        {"db_jov_baseline_get_info", R, true,
         [](H h, D e) { return db_jov_baseline_get_info(h, e, &bi); }},
        {"db_jov_baseline_free_info", B, false,
         [](H, D) { return db_jov_baseline_free_info(&bi); }},
        {"db_jov_baseline_set_changeset", U, true,
         [](H h, D e) { return db_jov_baseline_set_changeset(h, e, 0, nullptr); }},
        {"db_jov_baseline_get_changeset", R, true,
         [](H h, D e) { return db_jov_baseline_get_changeset(h, e, &u32, &bcs); }},
        {"db_jov_baseline_free_changeset", B, false,
         [](H, D) { return db_jov_baseline_free_changeset(0, nullptr); }},
        {"db_jov_component_set_baseline", U, true,
         [](H h, D e) { return db_jov_component_set_baseline(h, e, 0, nullptr); }},
        {"db_jov_component_get_baseline", R, true,
         [](H h, D e) { return db_jov_component_get_baseline(h, e, &u32, &cbl); }},
        {"db_jov_component_free_baseline", B, false,
         [](H, D) { return db_jov_component_free_baseline(0, nullptr); }},
        {"db_jov_timeline_set_info", U, true,
         [](H h, D e) { return db_jov_timeline_set_info(h, e, &ti); }},
        {"db_jov_timeline_get_info", R, true,
         [](H h, D e) { return db_jov_timeline_get_info(h, e, &ti); }},
        {"db_jov_timeline_set_baseline", U, true,
         [](H h, D e) { return db_jov_timeline_set_baseline(h, e, 0, nullptr); }},
        {"db_jov_timeline_get_baseline", R, true,
         [](H h, D e) { return db_jov_timeline_get_baseline(h, e, &u32, &tl); }},
        {"db_jov_timeline_free_baseline", B, false,
         [](H, D) { return db_jov_timeline_free_baseline(0, nullptr); }},
        // Activity types and activities.
        {"db_actype_set_info", U, false, [](H h, D e) { return db_actype_set_info(h, e, &at); }},
        {"db_actype_get_info", R, false, [](H h, D e) { return db_actype_get_info(h, e, &at); }},
        {"db_actype_free_info", F, false, [](H h, D) { return db_actype_free_info(h, &at); }},
        {"db_activity_set_info", U, false,
         [](H h, D e) { return db_activity_set_info(h, e, 0, &act); }},
        {"db_activity_get_info", R, false,
         [](H h, D e) { return db_activity_get_info(h, e, 0, &act, &i32, &u32); }},
        {"db_activity_free_info", F, false, [](H h, D) { return db_activity_free_info(h, &act); }},
        {"db_activity_touch", U, false, [](H h, D e) { return db_activity_touch(h, e, &i32); }},
        {"db_activity_set_dtsm", U, false, [](H h, D e) { return db_activity_set_dtsm(h, e, 0); }},
        {"db_activity_cset_modify", U, false,
         [](H h, D e) { return db_activity_cset_modify(h, e, &u32); }},
        {"db_activity_cset_set_count", U, false,
         [](H h, D e) { return db_activity_cset_set_count(h, e, 0); }},
        {"db_activity_is_anc_activity", R, false,
         [](H h, D e) { return db_activity_is_anc_activity(h, e, e, &yes); }},
        {"db_activity_set_timeline", U, false,
         [](H h, D e) { return db_activity_set_timeline(h, e, 0, nullptr); }},
        {"db_activity_get_timeline", R, false,
         [](H h, D e) { return db_activity_get_timeline(h, e, &u32, &tl); }},
        {"db_activity_free_timeline", F, false,
         [](H h, D) { return db_activity_free_timeline(h, 0, nullptr); }},
        {"db_activity_next_sub_activities", R, false,
         [](H h, D e) { return db_activity_next_sub_activities(h, e, &(t = 0), 4, d_out, &n); }},
        {"db_activity_next_entries", R, false,
         [](H h, D e) {
             // The object goes in as the sixth argument, counting the handle as the first; the
             // other selection arguments stay zero. The token and the batch of 4 follow the usual
             // scan pattern.
             return db_activity_next_entries(h, 0, 0, 0, 0, e, 0, 0, &(t = 0), 4, d_out, &n);
         }},
        {"db_next_order_activities", R, false,
         [](H h, D) {
             // No object takes part here, which is why the lambda leaves its second parameter
             // unnamed. The row still receives one, because all rows share one signature.
             return db_next_order_activities(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, &(t = 0), 4, d_out, &n);
         }},
        // Process definitions, searches, variables.
        {"db_process_set_procdef", U, false,
         [](H h, D) { return db_process_set_procdef(h, &some_uuid, 0, &def); }},
        {"db_process_get_procdef", R, false,
         [](H h, D) { return db_process_get_procdef(h, &some_uuid, d_out, &defp); }},
        {"db_process_free_procdef", F, false,
         [](H h, D) { return db_process_free_procdef(h, nullptr); }},
        {"db_process_delete_procdef", U, false,
         [](H h, D) { return db_process_delete_procdef(h, &some_uuid); }},
        {"db_process_add_procdef_ref", U, false,
         [](H h, D) { return db_process_add_procdef_ref(h, &some_uuid); }},
        {"db_process_get_procdef_ref_cnt", R, false,
         [](H h, D) { return db_process_get_procdef_ref_cnt(h, &some_uuid, &u32); }},
        {"db_process_set_procdef_ref_cnt", U, false,
         [](H h, D) { return db_process_set_procdef_ref_cnt(h, &some_uuid, 1); }},
        {"db_process_rm_procdef_ref", U, false,
         [](H h, D) { return db_process_rm_procdef_ref(h, &some_uuid, 0, &u32); }},
        {"db_process_get_procdef_ver_uuid", R, false,
         [](H h, D e) { return db_process_get_procdef_ver_uuid(h, e, uuids); }},
        {"db_process_find_subr_libs", R, false,
         [](H h, D) { return db_process_find_subr_libs(h, &some_uuid, 1, &u32, &libs); }},
        {"db_process_free_subr_libs", F, false,
         [](H h, D) { return db_process_free_subr_libs(h, 0, nullptr); }},
        {"db_process_next_procdef", R, false,
         [](H h, D) { return db_process_next_procdef(h, &(t = 0), 4, uuids, d_out, &n); }},
        {"db_process_find_app_rules", R, false,
         [](H h, D) {
             // The arguments need not find a rule: the tests look at the transaction, the owner
             // switch and the recorded name, none of which depends on a match.
             return db_process_find_app_rules(h, 0, nullptr, nullptr, 4, 38, 0, 0, nullptr, 0, 0,
                                              &u32, &rules);
         }},
        {"db_process_free_app_rules", F, false,
         [](H h, D) { return db_process_free_app_rules(h, 0, nullptr); }},
        {"db_process_find_app_guide_rules", R, false,
         [](H h, D e) { return db_process_find_app_guide_rules(h, e, 0, 0, 0, &u32, &rules); }},
        {"db_process_free_app_guide_rules", F, false,
         [](H h, D) { return db_process_free_app_guide_rules(h, 0, nullptr); }},
        {"db_process_find_app_actions", R, false,
         [](H h, D) { return db_process_find_app_actions(h, 0, nullptr, 0, 0, &u32, &actions); }},
        {"db_process_free_app_actions", F, false,
         [](H h, D) { return db_process_free_app_actions(h, 0, nullptr); }},
        {"db_process_set_var", U, false,
         [](H h, D e) { return db_process_set_var(h, e, "n", 1, 0, "v"); }},
        {"db_process_get_var", R, false,
         [](H h, D e) { return db_process_get_var(h, e, "n", &i32, &i32, &text); }},
        {"db_process_free_var", F, false, [](H h, D) { return db_process_free_var(h, nullptr); }},
        {"db_process_next_vars", R, false,
         [](H h, D e) { return db_process_next_vars(h, e, &(t = 0), &text, &i32, &i32, &text2); }},
        {"db_process_free_next_vars", F, false,
         [](H h, D) { return db_process_free_next_vars(h, nullptr, nullptr); }},
        {"db_process_delete_var", U, false,
         [](H h, D e) { return db_process_delete_var(h, e, "n"); }},
        {"db_process_delete_var_all", U, false,
         [](H h, D e) { return db_process_delete_var_all(h, e); }},
    };
}

// The name the last run call gave itself.
std::string last_call;

// Runs a row's call, its printing caught; the scan it may leave is closed.
int run(const row& r, db_handle* h, tbs_dbid_t e, std::string* printed = nullptr) {
    // The capture has to start before the call, so that messages the call prints reach the caller
    // of run through printed and do not clutter the test output.
    db_test::output_capture cap;
    const int result = r.call(h, e);
    // Saved straight after the call, because db_cursor_close further down is a library call as
    // well and could put another name into db_this_call.
    last_call = db_this_call;
    const std::string out = cap.finish();
    if (printed != nullptr) *printed = out;
    // A token that is not zero means the scan stopped before its end and still holds a cursor. It
    // is closed here, while the transaction the scan ran in is still open, since the tests end or
    // abort that transaction after run returns.
    if (t != 0) db_cursor_close(h, &t);
    return result;
}

// Adds the one object that the table's rows work on to the shared calls fixture, which supplies
// the qib and the begin and commit helpers. Three suites below use this class under different
// names.
class CmCallTable : public calls_test::calls {
protected:
    // Creates the element in a transaction of its own and commits it. The caller thus gets an id
    // that later transactions can see, and starts its loop with no transaction open, which the
    // first test asserts for each row.
    tbs_dbid_t object() {
        begin();
        const tbs_dbid_t e = mk_elem();
        commit();
        return e;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, CmCallTable, vt_test::schemas, vt_test::schema_name);

// Runs the rows from a handle without a transaction and looks at what is open afterwards. The
// call's own result is ignored: a read call has to leave its read transaction open even when the
// element is not the kind of object it wants.
TEST_P(CmCallTable, ReadCallsOpenAReadTransactionAndFreeCallsNone) {
    const tbs_dbid_t e = object();
    for (const row& r : rows()) {
        // An update row would end the process here, as no update transaction is open. Those rows
        // are covered by the death test and the identity test.
        if (r.kind == cls::update) continue;
        // On schema 54 these calls are refused, so nothing can be said here about the transaction
        // they leave; the refusal has a test of its own.
        if (r.only80 && GetParam() == DB_SCHEMA_54) continue;
        // The loop runs many calls through the same lines, so a failure message would not tell
        // which one went wrong without the name added here.
        SCOPED_TRACE(r.name);
        // Guards the checks below. If the previous row had left a transaction open, a read call
        // that opens none would still appear to pass, so the test stops instead of going on with a
        // misleading state.
        ASSERT_EQ(q.h->trans_kind, DB_TK_NONE);
        run(r, q.h, e);
        if (r.kind == cls::read) {
            EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
            // The area is checked as well as the kind, because a read transaction on another area
            // would satisfy the line above.
            EXPECT_EQ(q.h->trans_area, DB_AREA_OBJECTS);
            // The call leaves its transaction to the caller, so the test ends it here; otherwise
            // the assertion at the top of the next round would fail.
            EXPECT_EQ(db_end_trans(q.h), DB_OK);
        } else {
            EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        }
        // Ties the row's label to the function that really ran. If the row named
        // db_jov_folder_get_child_folders called the _rec variant by mistake, the two names would
        // differ and show the slip in the table.
        EXPECT_EQ(last_call, r.name);
    }
}

using CmCallTable54 = CmCallTable;
// Googletest tells suites apart by the name written in TEST_P, not by the class behind it. The
// alias therefore gives a second suite on the same fixture, which can be run for schema 54 alone
// while CmCallTable runs for the whole schema list.
INSTANTIATE_TEST_SUITE_P(Schema54, CmCallTable54, ::testing::Values(DB_SCHEMA_54),
                         vt_test::schema_name);

// Gives each schema-80-only call an open transaction and a real element, so that the schema is
// what remains to object to. The result and the message are then checked together.
TEST_P(CmCallTable54, SchemaEightyOnlyCallsAreRefused) {
    const tbs_dbid_t e = object();
    for (const row& r : rows()) {
        // This also drops the free and bare rows, all of which carry false, so what is left are
        // update and read calls.
        if (!r.only80) continue;
        SCOPED_TRACE(r.name);
        // Opened for each row so that an update call is not stopped for want of a transaction,
        // which would end the whole test process instead of returning an error.
        begin();
        std::string printed;
        EXPECT_EQ(run(r, q.h, e, &printed), DB_FAILED);
        // DB_FAILED is a general result that other errors give too, as the failed owner switch
        // below does. The text shows that it was the schema check that refused the call.
        EXPECT_THAT(printed, HasSubstr("Invalid RPC sent for current schema"));
        // A refused call has nothing worth keeping, and the transaction must be gone before the
        // next round calls begin again.
        db_abort_trans(q.h);
    }
    q.check();
}

using CmCallTableDeath = CmCallTable;
INSTANTIATE_TEST_SUITE_P(Schemas, CmCallTableDeath, vt_test::schemas, vt_test::schema_name);

// Breaks the transaction rule on purpose, once per update or read row, and expects the process to
// end. The deaths happen in child processes, so the handle in the parent stays without a
// transaction and needs no clean-up between rows.
TEST_P(CmCallTableDeath, TheTransactionRuleOfEachClass) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // statement in question, instead of continuing from a bare fork. The set-up and object() are
    // thus repeated in each child, which is slower but does not depend on the state of threads in
    // the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_dbid_t e = object();
    for (const row& r : rows()) {
        if (r.only80 && GetParam() == DB_SCHEMA_54) continue;
        SCOPED_TRACE(r.name);
        if (r.kind == cls::update) {
            // The area is the right one and a transaction is open; just its kind is wrong. This
            // shows that an update call does not accept any open transaction, but insists on an
            // update transaction. The call is made directly, because run would catch the printing
            // that EXPECT_DEATH has to match.
            EXPECT_DEATH(
                {
                    db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS);
                    r.call(q.h, e);
                },
                "Internal error in");
        } else if (r.kind == cls::read) {
            // Here the kind is right and the area is wrong, the reverse of the update case. Free
            // and bare rows have no branch, since their class puts no demand on the transaction.
            EXPECT_DEATH(
                {
                    db_start_trans(q.h, DB_TRANS_READ, DB_AREA_DO_LINKS);
                    r.call(q.h, e);
                },
                "Internal error in");
        }
    }
}

// ---- The owner's identity ------------------------------------------------------------------

class CmCallOwner : public ::testing::TestWithParam<int> {
protected:
    // Builds a qib owned by a user and group other than root's. The qib is made here and not as a
    // plain member, because its options depend on the schema parameter and it must not be created
    // at all when the test is skipped.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the qib belongs to a test uid";
        db_enable_dynamic_effective_ids_switch();
        db_test::qib::options o;
        o.schema = GetParam();
        // Both ids differ from root's 0, so a call that did not switch back would be noticed by
        // the checks on geteuid. The test puts the group number 6013 back by hand after each row,
        // so the two places must agree.
        o.owner_uid = 5013;
        o.owner_gid = 6013;
        q = std::make_unique<db_test::qib>(env, o);
        // A fatal failure in SetUp keeps the test body from running, so the body can use q->h
        // without checking it again.
        ASSERT_NE(q->h, nullptr);
    }
    void TearDown() override {
        // The user id is restored before the group id, because a process that is not root may not
        // freely set its group to 0.
        if (::geteuid() != 0) {
            EXPECT_EQ(::seteuid(0), 0);
        }
        ::setegid(0);
    }
    // Declared before q on purpose of order: members are destroyed in reverse, so the qib goes
    // away while the environment it was built on still exists.
    db_test::environment env;
    std::unique_ptr<db_test::qib> q;
};
INSTANTIATE_TEST_SUITE_P(Schemas, CmCallOwner, vt_test::schemas, vt_test::schema_name);

// Runs each row twice in the same transaction, first with the real owner and then with a group
// that cannot be set. The first run shows that root comes back after a normal call, the second
// that the switch takes place at all, since otherwise the bad group would go unnoticed.
TEST_P(CmCallOwner, EveryFramedCallSwitchesToTheOwnerAndBack) {
    db_handle* h = q->h;
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_oid_t oid = calls_test::fresh_oid();
    tbs_dbid_t e = 0;
    // The element is created and committed through the public calls directly, as this fixture does
    // not derive from the one that offers object().
    ASSERT_EQ(db_obj_create(h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &e), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    for (const row& r : rows()) {
        if (r.kind == cls::bare) continue;
        if (r.only80 && GetParam() == DB_SCHEMA_54) continue;
        SCOPED_TRACE(r.name);
        if (r.kind == cls::update) {
            // An update row needs this before its first run. A read row opens its own transaction
            // in the first run and finds it still open in the second.
            ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        }
        // Run as the owner, and root again afterwards.
        run(r, h, e);
        EXPECT_EQ(::geteuid(), 0u);
        // A group the system refuses: the switch fails the call first.
        h->owner_gid = -1;
        std::string printed;
        EXPECT_EQ(run(r, h, e, &printed), DB_FAILED);
        // The text proves that the group switch was what failed, because DB_FAILED alone could
        // also come from the call's own work on an element of the wrong kind.
        EXPECT_THAT(printed, HasSubstr("setegid to qib_owner"));
        // A switch that breaks off must not leave the process with the owner's user id, or the
        // following rows would start without root's rights.
        EXPECT_EQ(::geteuid(), 0u);
        // Put back before the abort, so that the abort and the next row work with a handle whose
        // group can be set again.
        h->owner_gid = 6013;
        // Free rows have no transaction to end. For update rows the abort also takes back what the
        // first run wrote, so the next row meets the same database as this one did.
        if (h->trans_kind != DB_TK_NONE) db_abort_trans(h);
    }
}

}  // namespace
