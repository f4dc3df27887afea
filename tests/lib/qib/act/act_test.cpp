// Activities on small real qibs: the info record and its getters, scans,
// the listing filter, role maps and the role decision, subtrees and the
// setwork check, view names, process definitions and variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "act/act_fixture.h"
#include "base/core/engine_call.h"
#include "base/core/schema.h"
#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_jov.h"
#include "ks/imsg.h"
#include "map/map_fixture.h"
#include "ob/ob_fixture.h"
#include "qib/act.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/procdef.h"
#include "qib/utl_restart.h"
#include "tbs/log.h"
#include "tbs/status.h"

using act_test::world;

namespace {

// Builds a small qib, opens the handle h on it and checks what the act_ and procdef_ calls return,
// print and log. The Acts tests call make_world first and write extra objects or records through
// q, in most cases before open_handle, since the calls under test read through h. Expected
// failures run inside printed, which returns the printed text, or between capture and captured,
// after which error_log is searched. Out-parameters are often seeded with values such as 7 or 77,
// so that a result the call did not write is noticed. expect_clean then checks that the calls left
// nothing open.
class Acts : public act_test::ActTest {};

// A substring test, so a message check holds whatever prefix or trailing text surrounds the
// expected part.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Drives a whole cursor scan and returns the children in the order they came. The cursor starts
// null, the call updates it through its address, and the scan is over when it comes back null.
std::vector<tbs_dbid_t> all_children(qibinfo* h, tbs_dbid_t act, int batch) {
    std::vector<tbs_dbid_t> out;
    qib_cursor_h_t c = nullptr;
    std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(batch));
    do {
        int n = 0;
        EXPECT_EQ(act_next_child_activities(h, act, &c, batch, buf.data(), &n), 0);
        // The call that ends the scan hands back a null cursor and no rows, so the buffer is read
        // only while the cursor is set. A short last batch must therefore still arrive with a live
        // cursor, or its rows would be lost here.
        if (c != nullptr) out.insert(out.end(), buf.begin(), buf.begin() + n);
    } while (c != nullptr);
    return out;
}

// ---- The reader and the getters -------------------------------------------------------------

TEST_P(Acts, InfoRecordOnTheHeapAndInAnArea) {
    const world w = make_world();
    open_handle();
    qib_activity_info_t info{};
    // Seeded with 7 so that the checks below show both values were written: the stamp must differ
    // from 7 and the change-set value must become 0.
    std::uint32_t dtsm = 7, cset = 7;
    // The mask selects what is read. Later calls in this test separate some of the bits: 0x40000
    // alone fills dbid1 and leaves the name and the user list empty, and 0x800000 alone fills the
    // change-set value.
    ASSERT_EQ(act_get_info(h, w.A, 0x1 | 0x8 | 0x40000 | 0x100000 | 0x4 | 0x400000 | 0x800000,
                           STG_AREA_HEAP, &info, &dtsm, &cset),
              0);
    EXPECT_STREQ(info.name, "A");
    EXPECT_EQ(info.dbid1, w.R);
    EXPECT_EQ(info.dbid3, w.r1);
    EXPECT_EQ(info.dbid4, w.active);
    ASSERT_EQ(info.n, 2);
    // The sum is the same whichever of the two users comes first, so the check does not depend on
    // the order of the list.
    EXPECT_EQ(info.dbids[0] + info.dbids[1], w.alice + w.bob);
    EXPECT_NE(dtsm, 7u);
    EXPECT_EQ(cset, 0u);
    // A heap record is given back through act_free_info with the same handle. The call also clears
    // the name pointer, which the next line checks.
    ASSERT_EQ(act_free_info(h, &info), 0);
    EXPECT_EQ(info.name, nullptr);

    // Copies in an area owe the database nothing.
    stg_area area = stg_create_area(1024);
    // The same record is filled again, this time with copies in the area. No act_free_info
    // follows, because deleting the area releases them together.
    ASSERT_EQ(act_get_info(h, w.A, 0x1 | 0x8, area, &info, nullptr, nullptr), 0);
    EXPECT_STREQ(info.name, "A");
    EXPECT_EQ(info.n, 2);
    stg_delete_area(&area);
    // Unasked fields stay 0.
    ASSERT_EQ(act_get_info(h, w.A, 0x40000, STG_AREA_HEAP, &info, nullptr, nullptr), 0);
    // After the area was deleted the record still held pointers into it. Null and 0 here show that
    // a call resets the fields that were not asked for and does not leave old pointers behind.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(info.dbid1, w.R);
    act_free_info(h, &info);
    // No record: only the single values.
    cset = 9;
    ASSERT_EQ(act_get_info(h, w.A, 0x800000, STG_AREA_NULL, nullptr, nullptr, &cset), 0);
    EXPECT_EQ(cset, 0u);

    // An info record with area 0 is refused before any transaction.
    ob_test::calls = {};
    capture();
    EXPECT_EQ(act_get_info(h, w.A, 0x1, STG_AREA_NULL, &info, nullptr, nullptr), TBS_ST_EINVAL);
    captured();
    EXPECT_TRUE(has(error_log(), "Invalid input arguments to \"act_get_info\""));
    EXPECT_EQ(ob_test::calls.starts, 0);
    expect_clean();
}

TEST_P(Acts, OneFactGetters) {
    const world w = make_world();
    open_handle();
    // Seeded with 77 so that the 0 expected for the parent of R, which has none, must have been
    // written by the call.
    tbs_dbid_t d = 77;
    ASSERT_EQ(act_get_state(h, w.B, &d), 0);
    EXPECT_EQ(d, w.draft);
    ASSERT_EQ(act_get_parent(h, w.G, &d), 0);
    EXPECT_EQ(d, w.A);
    ASSERT_EQ(act_get_parent(h, w.R, &d), 0);
    EXPECT_EQ(d, 0u);
    int index = 77;
    // B is drafting and A is active, so the two calls give different indexes for the types of
    // their states: 37 for B and 38 for A.
    ASSERT_EQ(act_get_sttype_wkobj(h, w.B, &index), 0);
    EXPECT_EQ(index, 37);
    ASSERT_EQ(act_get_sttype_wkobj(h, w.A, &index), 0);
    EXPECT_EQ(index, 38);
    int flag = 77;
    ASSERT_EQ(act_get_isolated(h, w.I, &flag), 0);
    EXPECT_EQ(flag, 1) << "flags 0x18";
    ASSERT_EQ(act_get_isolated(h, w.N, &flag), 0);
    EXPECT_EQ(flag, 0) << "flags 0x08";
    // The supposed ancestor comes first and the descendant second. R is above G by way of A, so
    // this gives 1, and the swapped call gives 0.
    ASSERT_EQ(act_is_ancestor(h, w.R, w.G, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(act_is_ancestor(h, w.G, w.R, &flag), 0);
    EXPECT_EQ(flag, 0);
    ob_test::calls = {};
    // Reset to 0 so that the 1 expected next comes from the call and not from an earlier answer.
    flag = 0;
    ASSERT_EQ(act_is_ancestor(h, w.G, w.G, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ob_test::calls.starts, 0) << "no transaction for one activity given twice";
    expect_clean();
}

TEST_P(Acts, TimelinesAndChangeSetLists) {
    const world w = make_world();
    // The fields are time, kind and activity. The second entry is checked field by field below, so
    // its three values differ from those of the first.
    const qib_timeline_t entries[2] = {{100, 1, w.G}, {200, 2, w.H}};
    ASSERT_EQ(q->update([&](auto) { return db_activity_set_timeline(q->h, w.A, 2, entries); }),
              DB_OK);
    open_handle();
    qib_timeline_t* got = nullptr;
    int n = 0;
    // The heap form hands back one array with its length, and both go to act_free_timeline. In the
    // area form further down, deleting the area is enough.
    ASSERT_EQ(act_get_timeline(h, w.A, STG_AREA_HEAP, &got, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[1].time, 200);
    EXPECT_EQ(got[1].kind, 2);
    EXPECT_EQ(got[1].dbid, w.H);
    ASSERT_EQ(act_free_timeline(h, got, n), 0);
    stg_area area = stg_create_area(256);
    ASSERT_EQ(act_get_timeline(h, w.A, area, &got, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0].dbid, w.G);
    stg_delete_area(&area);

    // An ordinary qib has no change-set lists.
    tbs_status_t st = 0;
    const std::string out =
        printed([&] { st = act_get_cset_list(h, w.A, STG_AREA_HEAP, &got, &n); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_TRUE(has(out, "Operation \"Get activity change set list\" not valid on non-JOV project "
                         "QIBs."))
        << out;
    EXPECT_EQ(n, 0);
    expect_clean();
    // A jov project qib has.
    grow([&] { make_jov_project_qib(); });
    ASSERT_EQ(act_get_cset_list(h, w.A, STG_AREA_HEAP, &got, &n), 0);
    ASSERT_EQ(n, 2);
    ASSERT_EQ(act_free_cset_list(h, got, n), 0);
    expect_clean();
}

// Schema-80 qibs at feature levels 6 to 8: tasks (which live there alone)
// and the change-management kinds.
class JovQibs : public act_test::ActTest {};

// The objects linked to a task, none below feature level 7.
TEST_P(JovQibs, ObjectsOfATask) {
    const tbs_dbid_t e1 = b().object(QIB_MTYPE_FILE_ELEM, "e1");
    const tbs_dbid_t e2 = b().object(QIB_MTYPE_FILE_ELEM, "e2");
    // Both elements get the same task name, T-1, through separate records, so one task ends up
    // with two objects. The second association runs only if the first succeeded, and the lambda
    // returns the first failure.
    ASSERT_EQ(q->update([&](auto) {
        qib_task_info_t t{0, 1, const_cast<char*>("T-1")};
        int r = db_obj_tasks_associate(q->h, e1, 0, 1, &t);
        qib_task_info_t u{0, 1, const_cast<char*>("T-1")};
        if (r == DB_OK) r = db_obj_tasks_associate(q->h, e2, 0, 1, &u);
        return r;
    }),
              DB_OK);
    open_handle();
    std::vector<tbs_dbid_t> objs;
    qib_cursor_h_t c = nullptr;
    do {
        // Room for one object a call, so the two objects can be collected only if the cursor keeps
        // its place between calls.
        tbs_dbid_t buf[1];
        int n = 0;
        ASSERT_EQ(act_task_get_acts(h, "T-1", nullptr, &c, 1, buf, &n), 0);
        if (c != nullptr) objs.insert(objs.end(), buf, buf + n);
    } while (c != nullptr);
    // Sorted because the order in which a task's objects come is not part of what is checked.
    std::sort(objs.begin(), objs.end());
    if (fl() < 7) {
        EXPECT_TRUE(objs.empty()) << "no tasks below feature level 7";
    } else {
        EXPECT_EQ(objs, (std::vector<tbs_dbid_t>{e1, e2}));
    }
    expect_clean();
    capture();
    int n = 7;
    // A null task name is refused as a bad argument, and the count, seeded with 7, is still set to
    // 0.
    EXPECT_EQ(act_task_get_acts(h, nullptr, nullptr, &c, 1, nullptr, &n), TBS_ST_EINVAL);
    captured();
    EXPECT_TRUE(has(error_log(), "\"act_task_get_tasks\""));
    EXPECT_EQ(n, 0);
    expect_clean();
}

// An activity's tasks, one batch a call; none below feature level 7.
TEST_P(JovQibs, TasksOfAnActivity) {
    const tbs_dbid_t act = b().object(QIB_MTYPE_JOV_ACTIVITY, "ja");
    const tbs_dbid_t elem = b().object(QIB_MTYPE_FILE_ELEM, "e");
    std::vector<tbs_dbid_t> want;
    ASSERT_EQ(q->update([&](auto) {
        qib_task_info_t t[3] = {{0, 1, const_cast<char*>("T-1")},
                                {0, 1, const_cast<char*>("T-2")},
                                {0, 1, const_cast<char*>("T-3")}};
        int r = db_obj_tasks_associate(q->h, act, 0, 3, t);
        // T-4 goes to another object and is not added to the wanted list, so a scan that failed to
        // keep to the given activity would return one task too many.
        qib_task_info_t u{0, 1, const_cast<char*>("T-4")};
        if (r == DB_OK) r = db_obj_tasks_associate(q->h, elem, 0, 1, &u);
        // The records went in without usable ids. The association writes each new task's dbid back
        // into its record, so they can be collected only after the call.
        for (const qib_task_info_t& e : t) want.push_back(e.dbid);
        return r;
    }),
              DB_OK);
    open_handle();
    std::vector<tbs_dbid_t> got;
    qib_cursor_h_t c = nullptr;
    int calls = 0;
    do {
        // Three tasks with room for two need more than one filled batch, so the scan has to resume
        // from its cursor.
        tbs_dbid_t buf[2] = {};
        int n = 7;
        ASSERT_EQ(act_get_tasks(h, act, &c, 2, buf, &n), 0);
        EXPECT_LE(n, 2);
        if (c != nullptr) got.insert(got.end(), buf, buf + n);
        // A batch with tasks in it is given back through act_free_tasks. The ids were copied into
        // got first, so they stay usable afterwards.
        if (n > 0) {
            EXPECT_EQ(act_free_tasks(h, n, buf), 0);
        }
        // A cursor that never came back null would loop for ever, so the tenth call fails the
        // test.
        ASSERT_LT(++calls, 10);
    } while (c != nullptr);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (fl() < 7) {
        EXPECT_TRUE(got.empty()) << "no tasks below feature level 7";
        // Without tasks the first call already ends the scan, so a null cursor comes back at once.
        EXPECT_EQ(calls, 1);
    } else {
        EXPECT_EQ(got, want);
    }
    expect_clean();
    // The activity is required; another kind of object is refused.
    capture();
    int n = 7;
    tbs_dbid_t buf[2];
    // An activity of 0 gives TBS_ST_ERROR here, while act_get_parent answers TBS_ST_EINVAL for the
    // same mistake. The count is set to 0 and the cursor stays null in both refused calls.
    EXPECT_EQ(act_get_tasks(h, 0, &c, 2, buf, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(act_get_tasks(h, elem, &c, 2, buf, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    captured();
    EXPECT_TRUE(has(error_log(), "Invalid input arguments to \"act_get_tasks\".")) << error_log();
    expect_clean();
}

// The change-management kinds of a schema-80 qib are read as activities.
TEST_P(JovQibs, JovActivitiesAreActivities) {
    const tbs_dbid_t ja = b().object(QIB_MTYPE_JOV_ACTIVITY, "ja");
    const tbs_dbid_t stream = b().object(QIB_MTYPE_JOV_STREAM, "s");
    ASSERT_EQ(q->update([&](auto) {
        qib_jov_activity_info_t info{};
        // In this record dbid1 is the stream the activity belongs to. It is what makes
        // act_is_ancestor below count the stream as an ancestor of ja.
        info.dbid1 = stream;
        return db_jov_activity_set_info(q->h, ja, &info);
    }),
              DB_OK);
    open_handle();
    int flag = 7;
    ASSERT_EQ(act_get_isolated(h, ja, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(act_is_ancestor(h, stream, ja, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
}

// TEST_P cases run only through an instantiation, once for each level in the list. This suite has
// its own list, apart from the one given to Acts at the end.
INSTANTIATE_TEST_SUITE_P(Levels, JovQibs, qib_build::levels, ob_test::level_name);

TEST_P(Acts, ChildScanInBatches) {
    const world w = make_world();
    // With batches of 16, the 40 children arrive as 16, 16 and 8, followed by the call that ends
    // the scan. The vectors are compared unsorted, so the order is checked as well.
    const std::vector<tbs_dbid_t> kids = children(w.L, 40, "k", w.active);
    open_handle();
    // Only direct children are expected: G and H, which are further below R, must not appear.
    EXPECT_EQ(all_children(h, w.R, 16), (std::vector<tbs_dbid_t>{w.A, w.B}));
    EXPECT_EQ(all_children(h, w.L, 16), kids);
    EXPECT_EQ(all_children(h, w.L, 40), kids) << "a last batch that is full needs one more call";
    EXPECT_TRUE(all_children(h, w.G, 16).empty());
    expect_clean();
}

TEST_P(Acts, WorkEntriesOfAnActivity) {
    const world w = make_world();
    const tbs_dbid_t v1 = b().view(0x601, "vhost", "/views/one");
    const tbs_dbid_t v2 = b().view(0x602, "vhost", "/views/two");
    ASSERT_EQ(q->update([&](auto) {
        tbs_dbid_t e = 0;
        int r = db_work_create_entry(q->h, w.A, w.alice, v1, &e);
        if (r == DB_OK) r = db_work_create_entry(q->h, w.A, w.bob, v2, &e);
        // This entry belongs to G, a child of A. It must not show up in the scan of A, which
        // covers the activity's own entries and not those of its subtree.
        if (r == DB_OK) r = db_work_create_entry(q->h, w.G, w.alice, v1, &e);
        return r;
    }),
              DB_OK);
    open_handle();
    // (user, view uuid's bytes)
    const auto bytes = [](const tbs_uuid_t& u) {
        return std::string(reinterpret_cast<const char*>(&u), sizeof u);
    };
    std::vector<std::pair<tbs_dbid_t, std::string>> got;
    qib_cursor_h_t c = nullptr;
    do {
        qib_work_item_t buf[1];
        int n = 0;
        ASSERT_EQ(act_next_work(h, w.A, &c, 1, buf, &n), 0);
        // The call that ends the scan has no rows to read, so the loop leaves before it touches
        // the buffer.
        if (c == nullptr) break;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(buf[i].dbid1, w.A);
            got.emplace_back(buf[i].dbid2, bytes(buf[i].uuid));
        }
    } while (c != nullptr);
    std::sort(got.begin(), got.end());
    const tbs_uuid_t u1 = map_test::uuid_n(0x601), u2 = map_test::uuid_n(0x602);
    std::vector<std::pair<tbs_dbid_t, std::string>> want{{w.alice, bytes(u1)}, {w.bob, bytes(u2)}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    expect_clean();
}

// ---- The filter -------------------------------------------------------------------------------

TEST_P(Acts, FilterTable) {
    const world w = make_world();
    open_handle();
    qib_activity_info_t info{};
    std::uint32_t stamp = 0;
    // Fetches only the stamp of A, with no record and no area. The table rows are then built
    // around this real value, because it is not known beforehand.
    ASSERT_EQ(act_get_info(h, w.A, 0x400000, STG_AREA_NULL, nullptr, &stamp, nullptr), 0);
    // A since value of 0 means no stamp criterion, so a stamp of 0 would turn the rows meant to
    // test the comparison into rows without one.
    ASSERT_NE(stamp, 0u);
    (void)info;
    // A row holds one call's criteria and the expected answer. A criterion of 0 is not checked,
    // which is why the row of zeros matches.
    struct row {
        const char* what;
        tbs_dbid_t act;
        std::uint32_t since;
        tbs_dbid_t type, sttype, state, role, user;
        int match;
    };
    // An activity matches when its stamp is equal to or above the since value: stamp and stamp - 1
    // match, stamp + 1 does not. The given criteria must all hold. The last row differs from the
    // one before it only in the role, r2 in place of r1, and that alone turns the match into 0.
    const row rows[] = {
        {"no criteria", w.A, 0, 0, 0, 0, 0, 0, 1},
        {"stamp equal", w.A, stamp, 0, 0, 0, 0, 0, 1},
        {"stamp above", w.A, stamp + 1, 0, 0, 0, 0, 0, 0},
        {"stamp below", w.A, stamp - 1, 0, 0, 0, 0, 0, 1},
        {"type", w.A, 0, w.actype, 0, 0, 0, 0, 1},
        {"state type", w.A, 0, 0, w.st_active, 0, 0, 0, 1},
        {"other state type", w.B, 0, 0, w.st_active, 0, 0, 0, 0},
        {"state", w.B, 0, 0, 0, w.draft, 0, 0, 1},
        {"other state", w.B, 0, 0, 0, w.active, 0, 0, 0},
        {"role", w.A, 0, 0, 0, 0, w.r1, 0, 1},
        {"other role", w.A, 0, 0, 0, 0, w.r2, 0, 0},
        {"assigned user", w.A, 0, 0, 0, 0, 0, w.bob, 1},
        {"user not assigned", w.A, 0, 0, 0, 0, 0, w.carol, 0},
        {"no assigned users", w.E, 0, 0, 0, 0, 0, w.alice, 0},
        {"all", w.A, stamp, w.actype, w.st_active, w.active, w.r1, w.alice, 1},
        {"all but one", w.A, stamp, w.actype, w.st_active, w.active, w.r2, w.alice, 0},
    };
    for (const row& r : rows) {
        int match = 7;
        ASSERT_EQ(act_filter(h, r.act, r.since, r.type, r.sttype, r.state, r.role, r.user, &match),
                  0)
            << r.what;
        EXPECT_EQ(match, r.match) << r.what;
    }
    // A criterion of the wrong kind is refused.
    int match = 7;
    capture();
    // The user alice stands in the place of the role. That is an error and not simply a criterion
    // that fails to match, though match is still set to 0.
    EXPECT_EQ(act_filter(h, w.A, 0, 0, 0, 0, w.alice, 0, &match), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(match, 0);
    expect_clean();
}

// ---- Roles ------------------------------------------------------------------------------------

TEST_P(Acts, RoleMapsAndTheirUsers) {
    const world w = make_world();
    open_handle();
    tbs_dbid_t* list = nullptr;
    int n = 0;
    ASSERT_EQ(act_get_role_map(h, w.A, w.r2, STG_AREA_HEAP, &list, &n), 0);
    ASSERT_EQ(n, 1);
    // The map returns the group devs itself and does not replace it with its members.
    EXPECT_EQ(list[0], w.devs);
    ASSERT_EQ(act_free_role_map(h, list, n), 0);
    stg_area area = stg_create_area(256);
    ASSERT_EQ(act_get_role_map(h, w.R, w.r3, area, &list, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0], w.carol);
    // Not bound by the activity's own map: the quiet 1002.
    EXPECT_EQ(act_get_role_map(h, w.G, w.r1, area, &list, &n), TBS_ST_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    expect_clean();
    int flag = 7;
    ASSERT_EQ(act_has_role_map(h, w.A, w.r1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(act_has_role_map(h, w.G, w.r1, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Users resolve through the ancestors.
    ASSERT_EQ(act_get_role_map_users(h, w.G, w.r1, STG_AREA_HEAP, &list, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0], w.alice);
    ASSERT_EQ(act_free_role_map_users(h, list, n), 0);
    // Neither G nor A maps r3, so the search climbs two steps, to R, and finds carol there.
    ASSERT_EQ(act_get_role_map_users(h, w.G, w.r3, area, &list, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0], w.carol);
    stg_delete_area(&area);
    expect_clean();
}

TEST_P(Acts, InheritedMappedRoles) {
    const world w = make_world();
    open_handle();
    tbs_dbid_t* acts = nullptr;
    tbs_dbid_t* roles = nullptr;
    int n = 0;
    // Two parallel arrays come back: roles[i] is mapped by acts[i]. They share one count and are
    // freed by one call.
    ASSERT_EQ(act_get_inh_mapped_roles(h, w.G, STG_AREA_HEAP, &acts, &roles, &n), 0);
    // A maps r1 and r2, and R maps r1 and r3, which makes four mappings. The count is 3 because a
    // role is reported once, with the nearest activity that maps it.
    ASSERT_EQ(n, 3);
    // r1, mapped by A and R, with A; r3 only by the grandparent R.
    std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> pairs;
    for (int i = 0; i < n; ++i) pairs.emplace_back(roles[i], acts[i]);
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> want{{w.r1, w.A}, {w.r2, w.A}, {w.r3, w.R}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pairs, want);
    ASSERT_EQ(act_free_inh_mapped_roles(h, acts, roles), 0);
    // A chain without maps.
    ASSERT_EQ(act_get_inh_mapped_roles(h, w.I, STG_AREA_HEAP, &acts, &roles, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(acts, nullptr);
    EXPECT_EQ(roles, nullptr);
    expect_clean();
}

TEST_P(Acts, MappedRolesComeAtMost512ABatch) {
    const world w = make_world();
    std::vector<tbs_dbid_t> many;
    ASSERT_EQ(q->update([&](auto) {
        // 600 roles are more than one batch of 512 can carry, so at least 88 are left for a later
        // call even though the buffer has room for 1,000.
        for (int i = 0; i < 600; ++i) {
            const tbs_oid_t o = b().oid();
            tbs_dbid_t d = 0;
            const std::string name = "role" + std::to_string(i);
            int r = db_obj_create(q->h, &o, QIB_MTYPE_ROLE, name.c_str(), 0, 0, nullptr, &d);
            if (r == DB_OK) r = db_role_set_map(q->h, w.L, d, 1, &w.alice);
            if (r != DB_OK) return r;
            many.push_back(d);
        }
        return DB_OK;
    }),
              DB_OK);
    open_handle();
    std::vector<tbs_dbid_t> got;
    std::vector<tbs_dbid_t> buf(1000);
    qib_cursor_h_t c = nullptr;
    int calls = 0;
    do {
        int n = 0;
        ASSERT_EQ(act_next_mapped_roles(h, w.L, &c, 1000, buf.data(), &n), 0);
        EXPECT_LE(n, 512);
        if (c != nullptr) got.insert(got.end(), buf.begin(), buf.begin() + n);
        ++calls;
    } while (c != nullptr);
    // Compared without sorting: the roles must come back in the order they were created, which is
    // also the order of their keys.
    EXPECT_EQ(got, many) << "key order";
    EXPECT_GE(calls, 2);
    int n = 7;
    capture();
    // A batch size of 0 is refused even with a proper buffer, and the count is set to 0.
    EXPECT_EQ(act_next_mapped_roles(h, w.L, &c, 0, buf.data(), &n), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(n, 0);
    expect_clean();
}

TEST_P(Acts, UserHasRole) {
    const world w = make_world();
    open_handle();
    struct row {
        const char* what;
        tbs_dbid_t act, user, role;
        int flag;
        const char* message;  // printed with quiet 0, or null
    };
    // The first four rows are settled by the role itself, without a map. Role 54 refuses and
    // prints nothing, even when it is not quiet. In the mapped rows alice does not gain r2 through
    // her group, because a group in the map is not expanded. The well-known user act_user passes
    // for r3, although the map lists carol.
    const row rows[] = {
        {"role 43, any user", w.G, w.carol, w.any_role, 1, nullptr},
        {"role 44, user 42", w.G, w.nobody, w.nobody_role, 1, nullptr},
        {"role 44, another user", w.G, w.alice, w.nobody_role, 0,
         "Assigned user \"alice\" does not have assigned role \"nobodyrole\"."},
        {"role 54", w.G, w.alice, w.assigned_role, 0, nullptr},
        {"unmapped role", w.G, w.alice, w.unmapped, 0,
         "Can't assign role \"unmapped\" because it has no mapping."},
        {"mapped, user listed", w.G, w.alice, w.r1, 1, nullptr},
        {"mapped, user not listed", w.G, w.bob, w.r1, 0,
         "Assigned user \"bob\" does not have assigned role \"r1\"."},
        {"mapped, only a group of the user listed", w.G, w.alice, w.r2, 0,
         "Assigned user \"alice\" does not have assigned role \"r2\"."},
        {"mapped, a well-known user", w.G, w.act_user, w.r3, 1, nullptr},
        {"mapped by the grandparent", w.G, w.carol, w.r3, 1, nullptr},
    };
    for (const row& r : rows) {
        // Both settings must give the same status and flag, as quiet changes only what is printed.
        // A user without the role is an answer and not a failure: the status stays 0 and the flag
        // is 0.
        for (int quiet = 0; quiet < 2; ++quiet) {
            int flag = 7;
            tbs_status_t st = 0;
            const std::string out =
                printed([&] { st = act_user_has_role(h, r.act, r.user, r.role, quiet, &flag); });
            EXPECT_EQ(st, 0) << r.what;
            EXPECT_EQ(flag, r.flag) << r.what;
            if (quiet == 0 && r.message != nullptr) {
                EXPECT_TRUE(has(out, r.message)) << r.what << ": " << out;
            } else {
                EXPECT_EQ(out, "") << r.what << " quiet " << quiet;
            }
            expect_clean();
        }
    }
}

TEST_P(Acts, UserHasRoleInARequestDecidesForTheCaller) {
    const world w = make_world();
    open_handle();
    // Until the access checks map callers to users, a request's question
    // cannot be answered: it fails, and a named user grants nothing.
    qib_caller_t caller = map_test::caller_of(1234, 1234);
    // The scope lasts to the end of the test, so both calls below are made on behalf of this
    // caller.
    qib_caller_scope scope(&caller);
    int flag = 7;
    capture();
    // The UserHasRole table grants this same user and role when no caller is set. Here the call
    // must fail with the flag at 0, so naming the user nobody gets a request nothing.
    EXPECT_EQ(act_user_has_role(h, w.G, w.nobody, w.nobody_role, 1, &flag), TBS_ST_ERROR);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(act_validate_setwork(h, w.G, w.alice), TBS_ST_ERROR);
    captured();
    expect_clean();
}

// ---- Subtrees ---------------------------------------------------------------------------------

TEST_P(Acts, ExpectedDeletions) {
    const world w = make_world();
    // L: 20 children (two batches), the 3rd with 17 of its own.
    const std::vector<tbs_dbid_t> kids = children(w.L, 20, "c", w.active);
    const std::vector<tbs_dbid_t> grand = children(kids[2], 17, "g", w.active);
    open_handle();
    tbs_dbid_t* list = nullptr;
    int n = 0;
    // G has no children, so the flag makes no difference. The activity itself is always part of
    // its own list.
    for (int flag = 0; flag < 2; ++flag) {
        ASSERT_EQ(act_get_expected_deletions(h, w.G, flag, STG_AREA_HEAP, &list, &n), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(list[0], w.G);
        stg_free(list);
    }
    tbs_status_t st = 0;
    // With flag 0, remaining children are an error and no list is returned. With flag 1, used
    // below, the whole subtree is listed.
    const std::string out =
        printed([&] { st = act_get_expected_deletions(h, w.R, 0, STG_AREA_HEAP, &list, &n); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_TRUE(has(out, "Activity \"R\" has remaining child activities.")) << out;
    EXPECT_EQ(n, 0);
    expect_clean();
    ASSERT_EQ(act_get_expected_deletions(h, w.R, 1, STG_AREA_HEAP, &list, &n), 0);
    // Parents come before their children, and a subtree is finished before the next sibling
    // starts: A with G and H, then B with BC.
    EXPECT_EQ(std::vector<tbs_dbid_t>(list, list + n),
              (std::vector<tbs_dbid_t>{w.R, w.A, w.G, w.H, w.B, w.BC}));
    stg_free(list);
    stg_area area = stg_create_area(1024);
    ASSERT_EQ(act_get_expected_deletions(h, w.L, 1, area, &list, &n), 0);
    // The expected order is L, the first three children, the 17 below the third, then the other 17
    // children. That makes 1 + 20 + 17 = 38 entries.
    std::vector<tbs_dbid_t> want{w.L, kids[0], kids[1], kids[2]};
    want.insert(want.end(), grand.begin(), grand.end());
    want.insert(want.end(), kids.begin() + 3, kids.end());
    EXPECT_EQ(std::vector<tbs_dbid_t>(list, list + n), want);
    stg_delete_area(&area);
    expect_clean();
}

TEST_P(Acts, ChangeSetModificationCounts) {
    const world w = make_world();
    const std::vector<tbs_dbid_t> kids = children(w.L, 200, "m", w.active);
    ASSERT_EQ(q->update([&](auto) {
        int r = db_activity_cset_set_count(q->h, w.L, 5);
        // The last child gets a count of its own, so its entry at the very end of the list shows
        // that the counts still match their activities after many batches.
        if (r == DB_OK) r = db_activity_cset_set_count(q->h, kids[199], 3);
        return r;
    }),
              DB_OK);
    open_handle();
    qib_act_cset_mod_t* list = nullptr;
    int n = 0;
    ASSERT_EQ(act_get_cset_mod_list(h, w.L, STG_AREA_HEAP, &list, &n), 0);
    // One entry for L and one for each of its 200 children. L comes first, so child i is at index
    // i + 1 and kids[199] is at index 200.
    ASSERT_EQ(n, 201);
    EXPECT_EQ(list[0].activity, w.L);
    EXPECT_EQ(list[0].count, 5u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(list[i + 1].activity, kids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(list[200].count, 3u);
    ASSERT_EQ(act_free_cset_mod_list(h, list), 0);
    ASSERT_EQ(act_get_cset_mod_list(h, w.G, STG_AREA_HEAP, &list, &n), 0);
    EXPECT_EQ(n, 1);
    act_free_cset_mod_list(h, list);
    expect_clean();

    // A clock that moves a minute a reading: the read transaction is
    // committed and started again between batches, with the same list.
    static std::int32_t now = 1000;
    utl_restart_set_clock_for_test([] { return now += 60; });
    ob_test::calls = {};
    ASSERT_EQ(act_get_cset_mod_list(h, w.L, STG_AREA_HEAP, &list, &n), 0);
    utl_restart_set_clock_for_test(nullptr);
    // The final end of the transaction accounts for one, so a second shows that the transaction
    // was ended and begun again during the walk.
    EXPECT_GE(ob_test::calls.ends, 2) << "restarted";
    ASSERT_EQ(n, 201);
    EXPECT_EQ(list[200].activity, kids[199]);
    EXPECT_EQ(list[200].count, 3u);
    act_free_cset_mod_list(h, list);
    expect_clean();
}

TEST_P(Acts, Setwork) {
    const world w = make_world();
    // BCG: active under BC (active) under B (drafting); the other state
    // types, and a state type that is no well-known object.
    const tbs_dbid_t BCG = activity("BCG", w.BC, w.active, {w.alice});
    std::vector<std::pair<tbs_dbid_t, std::string>> other_types;  // activity, its name
    for (const tbs_dbid_t type : {w.st_39, w.st_40, w.st_45}) {
        // The size is read before the new entry is added, which gives the activities T0, T1 and T2
        // and their states sT0, sT1 and sT2. The loop at the end rebuilds the expected message
        // from these names.
        const std::string name = "T" + std::to_string(other_types.size());
        const tbs_dbid_t state = b().object(QIB_MTYPE_STATE, "s" + name, type);
        other_types.emplace_back(activity(name, 0, state, {w.alice}), name);
    }
    // An ordinary new object serves as the state type, so it matches none of the well-known ones.
    // UNDER_ODD is active itself, so its failure has to come from its parent ODD.
    const tbs_dbid_t odd_type = b().object(29, "odd_t");
    const tbs_dbid_t odd = b().object(QIB_MTYPE_STATE, "odd", odd_type);
    const tbs_dbid_t ODD = activity("ODD", 0, odd, {w.alice});
    const tbs_dbid_t UNDER_ODD = activity("UNDER_ODD", ODD, w.active, {w.alice});
    open_handle();
    struct row {
        const char* what;
        tbs_dbid_t act, user;
        tbs_status_t st;
        const char* message;
    };
    // The first two rows succeed and print nothing. When an ancestor is at fault, the message
    // opens with the activity asked about and then names the ancestor: for BCG that is B, two
    // steps up. When no user is given there is no name to print, so that row checks only the end
    // of the message.
    const row rows[] = {
        {"whole chain active", w.G, w.alice, 0, nullptr},
        {"a well-known assignment", w.L, w.act_user, 0, nullptr},
        {"first user 42", w.H, w.alice, TBS_ST_ERROR,
         "Unable to set work for activity \"H\": no user has been assigned."},
        {"no assigned users", w.E, w.alice, TBS_ST_ERROR,
         "Unable to set work for activity \"E\": no user has been assigned."},
        {"not an assigned user", w.G, w.bob, TBS_ST_ERROR,
         "Unable to set work for activity \"G\": \"bob\" is not an assigned user."},
        {"no user given", w.G, 0, TBS_ST_ERROR, "is not an assigned user."},
        {"not active", w.B, w.alice, TBS_ST_ERROR,
         "Unable to set work for activity \"B\": activity must be in active state (current state "
         "is \"drafting\")."},
        {"parent not active", w.BC, w.alice, TBS_ST_ERROR,
         "Unable to set work for activity \"BC\": Parent activity \"B\" must be in active state "
         "(current state is \"drafting\")."},
        {"grandparent not active", BCG, w.alice, TBS_ST_ERROR,
         "Unable to set work for activity \"BCG\": Parent activity \"B\" must be in active state "
         "(current state is \"drafting\")."},
        {"a state of no well-known type", ODD, w.alice, TBS_ST_ERROR, "Unexpected error."},
        {"an ancestor in such a state", UNDER_ODD, w.alice, TBS_ST_ERROR, "Unexpected error."},
    };
    for (const row& r : rows) {
        tbs_status_t st = 0;
        const std::string out = printed([&] { st = act_validate_setwork(h, r.act, r.user); });
        EXPECT_EQ(st, r.st) << r.what;
        // This text marks the rows that expect an internal error, for which the log is checked as
        // well as the output. The characters are compared because equal string literals need not
        // share an address.
        if (r.message != nullptr && std::strcmp(r.message, "Unexpected error.") == 0) {
            // An internal error: logged, with a pointer to the log printed.
            EXPECT_TRUE(has(error_log(), std::string("act_subtree.cpp")))
                << r.what << ": " << error_log();
            EXPECT_TRUE(has(error_log(), r.message)) << r.what << ": " << error_log();
            EXPECT_TRUE(has(out, "INTERNAL ERROR")) << r.what << ": " << out;
        } else if (r.message != nullptr) {
            EXPECT_TRUE(has(out, r.message)) << r.what << ": " << out;
        } else {
            EXPECT_EQ(out, "") << r.what;
        }
        expect_clean();
    }
    // State types 39, 40 and 45 are refused like 37.
    for (const auto& [act, name] : other_types) {
        tbs_status_t st = 0;
        const std::string out = printed([&] { st = act_validate_setwork(h, act, w.alice); });
        EXPECT_EQ(st, TBS_ST_ERROR) << name;
        EXPECT_TRUE(has(out, "Unable to set work for activity \"" + name +
                                 "\": activity must be in active state (current state is \"s" +
                                 name + "\")."))
            << out;
        expect_clean();
    }
}

TEST_P(Acts, ViewNameExpansion) {
    const world w = make_world();
    const tbs_dbid_t long_name = b().object(QIB_MTYPE_USER, "maximilian");
    open_handle();
    char buf[32];
    ASSERT_EQ(act_expand_view_str(h, "%USER%_view", w.alice, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "alice_view");
    // Only the first %USER% is replaced. The second stays in the result as it was written.
    ASSERT_EQ(act_expand_view_str(h, "%USER%-%USER%", w.alice, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "alice-%USER%");
    ASSERT_EQ(act_expand_view_str(h, "", w.alice, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    // A null pattern is treated like an empty one: the call succeeds and leaves an empty string.
    ASSERT_EQ(act_expand_view_str(h, nullptr, w.alice, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    // Without %USER% in the pattern no name is needed, so a user of 0 is accepted.
    ASSERT_EQ(act_expand_view_str(h, "plain", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "plain");
    // Buffers of 32 bytes: a pattern of 32 characters does not fit; with a
    // ten-character name, "%USER%" and 21 more fill the buffer, 22 more are
    // one byte too long.
    EXPECT_EQ(act_expand_view_str(h, std::string(32, 'y').c_str(), w.bob, sizeof buf, buf),
              TBS_ST_ERROR);
    // The expansion has 10 + 21 = 31 characters, and with the terminating null it takes exactly
    // the 32 bytes.
    ASSERT_EQ(act_expand_view_str(h, ("%USER%" + std::string(21, 'x')).c_str(), long_name,
                                  sizeof buf, buf),
              0);
    EXPECT_EQ(std::string(buf), "maximilian" + std::string(21, 'x'));
    tbs_status_t st = 0;
    const std::string out = printed([&] {
        // The pattern is only 6 + 22 = 28 characters and would fit as it stands. The expansion
        // needs 10 + 22 + 1 = 33 bytes, so the size has to be checked against the result and not
        // just the pattern.
        st = act_expand_view_str(h, ("%USER%" + std::string(22, 'x')).c_str(), long_name,
                                 sizeof buf, buf);
    });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_TRUE(has(out, "Supplied buffer too small.")) << out;
    expect_clean();
}

// ---- Process definitions and variables --------------------------------------------------------

TEST_P(Acts, ProcessDefinitions) {
    const world w = make_world();
    const tbs_dbid_t other = b().object(QIB_MTYPE_FILE_ELEM, "other.def");
    open_handle();
    qib_procdef_rec_t* def = nullptr;
    tbs_dbid_t version = 77;
    ASSERT_EQ(procdef_fetch(h, &w.procdef_uuid, &version, &def), 0);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->name, "flow");
    EXPECT_EQ(version, w.procdef_owner);
    ASSERT_EQ(procdef_free(h, def), 0);
    ASSERT_EQ(procdef_fetch_version(h, &w.procdef_uuid, &version), 0);
    EXPECT_EQ(version, w.procdef_owner);
    tbs_uuid_t u{};
    // Goes the other way round: from the owning version back to the uuid that led to it above.
    ASSERT_EQ(procdef_fetch_for_ver(h, w.procdef_owner, &u, &def), 0);
    EXPECT_EQ(std::memcmp(&u, &w.procdef_uuid, sizeof u), 0);
    ASSERT_EQ(procdef_free(h, def), 0);
    ASSERT_EQ(act_get_procdef(h, w.R, &def), 0);
    EXPECT_STREQ(def->name, "flow");
    ASSERT_EQ(act_free_procdef(h, def), 0);
    expect_clean();

    tbs_status_t st = 0;
    // def still holds the address of the record freed above, so the null check below shows that a
    // failing call clears it.
    std::string out = printed([&] { st = procdef_fetch_for_ver(h, other, &u, &def); });
    EXPECT_EQ(st, TBS_ST_ERROR) << "1001, not 1002";
    EXPECT_TRUE(has(out, "There is no process definition associated with the specified version"))
        << out;
    EXPECT_EQ(def, nullptr);
    expect_clean();
    // G has no process definition. The failure is reported at two levels, and both messages must
    // appear in the output.
    out = printed([&] { st = act_get_procdef(h, w.G, &def); });
    EXPECT_NE(st, 0);
    EXPECT_TRUE(has(out, "Unable to fetch process definition in process QIB")) << out;
    EXPECT_TRUE(has(out, "Unable to fetch activity process definition from QIB")) << out;
    expect_clean();

    char name[64];
    tbs_oid_t state_oid{};
    // Takes the OID of a real state, so that the name lookup below can be checked against an
    // object whose name is known.
    ASSERT_EQ(map_obj_get_oid(h, w.draft, &state_oid), 0);
    ASSERT_EQ(procdef_get_state_name(h, &state_oid, sizeof name, name), 0);
    EXPECT_STREQ(name, "drafting");
    const tbs_oid_t stranger = map_test::uuid_n(0x5555);
    char text[64];
    tbs_oid_to_str(&stranger, text);
    // An OID that belongs to no object in the qib. The message must quote it in its text form,
    // which is why it is converted first.
    out = printed([&] { st = procdef_get_state_name(h, &stranger, sizeof name, name); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_TRUE(has(out, std::string("Unable to resolve state OID \"") + text + "\" in  QIB \""))
        << out;
    expect_clean();
}

TEST_P(Acts, ProcessVariables) {
    const world w = make_world();
    open_handle();
    char* value = nullptr;
    ASSERT_EQ(act_get_process_var(h, w.A, "x", STG_AREA_HEAP, &value), 0);
    EXPECT_STREQ(value, "42");
    ASSERT_EQ(act_free_process_var(STG_AREA_HEAP, value), 0);
    ASSERT_EQ(act_get_process_var(h, w.A, "obj", STG_AREA_HEAP, &value), 0);
    EXPECT_STREQ(value, "activity:R") << "an object-valued variable as its selector";
    act_free_process_var(STG_AREA_HEAP, value);
    EXPECT_EQ(act_get_process_var(h, w.A, "none", STG_AREA_HEAP, &value), TBS_ST_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    expect_clean();

    struct row {
        const char* name;
        const char* expected;
        tbs_status_t st;
    };
    // The status itself is the answer: 0 for an equal value and 1087 for a different one. A null
    // expectation asks for the variable to be absent, so "none" gives TBS_ST_NOT_FOUND and x gives
    // 1087. A missing variable tested against "42" gives 1087 too, and not TBS_ST_NOT_FOUND. An
    // object value is compared as its whole selector, so "R" alone does not match.
    const row rows[] = {
        {"x", "42", 0},       {"x", "43", 1087},    {"none", nullptr, TBS_ST_NOT_FOUND},
        {"x", nullptr, 1087}, {"none", "42", 1087}, {"obj", "activity:R", 0},
        {"obj", "R", 1087},
    };
    for (const row& r : rows) {
        EXPECT_EQ(act_test_process_var(h, w.A, r.name, r.expected), r.st)
            << r.name << " " << (r.expected ? r.expected : "(none)");
        expect_clean();
    }

    std::vector<std::pair<std::string, std::string>> vars;
    qib_cursor_h_t c = nullptr;
    int calls = 0;
    do {
        char* name = nullptr;
        // Returns one variable a call, with its name and value as two strings that are freed
        // together.
        ASSERT_EQ(act_next_process_var(h, w.A, &c, STG_AREA_HEAP, &name, &value), 0);
        ++calls;
        if (c != nullptr) {
            vars.emplace_back(name, value);
            ASSERT_EQ(act_free_next_process_var(STG_AREA_HEAP, name, value), 0);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    } while (c != nullptr);
    // Two calls return the variables obj and x, and a third ends the scan.
    EXPECT_EQ(calls, 3);
    std::sort(vars.begin(), vars.end());
    EXPECT_EQ(vars, (std::vector<std::pair<std::string, std::string>>{{"obj", "activity:R"},
                                                                      {"x", "42"}}));
    expect_clean();
}

// ---- A damaged tree ---------------------------------------------------------------------------

// The object database refuses a parent that closes a loop, so the loop is
// written into the record through the engine: R's parent becomes G, its own
// grandchild.  Every walk stops with "Unexpected error." and 1001 and leaves
// no transaction or cursor open.
TEST_P(Acts, AParentLoopEndsEveryWalk) {
    const world w = make_world();
    ASSERT_EQ(q->update([&](auto) {
        using S = db::schema54;
        db::eng e(q->h);
        e.find_dbid(S::activity::dbid, w.R);
        S::activity::record a{};
        // The record is read first and written back whole, so that only the parent changes and the
        // other fields keep their values.
        e.recread(&a);
        a.parent = w.G;
        e.recwrite(&a);
        return DB_OK;
    }),
              DB_OK);
    open_handle();
    tbs_dbid_t* acts = nullptr;
    tbs_dbid_t* roles = nullptr;
    int n = 7, flag = 7;
    capture();
    EXPECT_EQ(act_get_inh_mapped_roles(h, w.G, STG_AREA_HEAP, &acts, &roles, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(acts, nullptr);
    expect_clean();
    // The role is mapped nowhere, so no map on the way up can end the search early. It climbs from
    // G to A to R and is back at G.
    EXPECT_EQ(act_user_has_role(h, w.G, w.alice, w.unmapped, 1, &flag), TBS_ST_ERROR);
    EXPECT_EQ(flag, 0);
    expect_clean();
    EXPECT_EQ(act_validate_setwork(h, w.G, w.alice), TBS_ST_ERROR);
    expect_clean();
    tbs_dbid_t* list = nullptr;
    // This walk goes down and not up, and meets the same loop as R, A, G and then R again.
    EXPECT_EQ(act_get_expected_deletions(h, w.R, 1, STG_AREA_HEAP, &list, &n), TBS_ST_ERROR);
    EXPECT_EQ(list, nullptr);
    expect_clean();
    captured();
    EXPECT_TRUE(has(error_log(), "Unexpected error.")) << error_log();
    // The roles below the loop still answer.
    ASSERT_EQ(act_user_has_role(h, w.G, w.alice, w.any_role, 1, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
}

// A parent chain longer than the walk bound is damage too: the database
// refuses chains of more than 1,000 parents, so this one of 1,025 is
// written through the engine.  The 1,024 activities of chain[0 .. 1023]
// are walked whole; one more is "Unexpected error." and 1001.
TEST_P(Acts, AChainPastTheWalkBoundEndsEveryWalk) {
    if (fl() != 7) GTEST_SKIP() << "one level is enough for the bound";
    const world w = make_world();
    // The activities are created without parents and linked afterwards, each to the one before it.
    // chain[0] is the top, and chain[i] has i ancestors.
    const std::vector<tbs_dbid_t> chain = children(0, 1025, "d", w.active);
    ASSERT_EQ(q->update([&](auto) {
        using S = db::schema54;
        db::eng e(q->h);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            e.find_dbid(S::activity::dbid, chain[i]);
            S::activity::record a{};
            e.recread(&a);
            a.parent = chain[i - 1];
            e.recwrite(&a);
        }
        qib_activity_info_t info{};
        // act_validate_setwork refuses an activity without an assigned user, so alice is assigned
        // to both ends under test. Otherwise the call would fail for that reason and say nothing
        // about the bound.
        info.n = 1;
        info.dbids = const_cast<tbs_dbid_t*>(&w.alice);
        int r = db_activity_set_info(q->h, chain[1023], 0x8, &info);
        if (r == DB_OK) r = db_activity_set_info(q->h, chain[1024], 0x8, &info);
        return r;
    }),
              DB_OK);
    open_handle();
    tbs_dbid_t* acts = nullptr;
    tbs_dbid_t* roles = nullptr;
    tbs_dbid_t* list = nullptr;
    int n = 7;
    // Up to the bound.
    ASSERT_EQ(act_get_inh_mapped_roles(h, chain[1023], STG_AREA_HEAP, &acts, &roles, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(act_validate_setwork(h, chain[1023], w.alice), 0);
    // Starting at chain[1] leaves out the top, so the walk down to chain[1024] is 1,024 deep as
    // well. The same bound holds in both directions.
    ASSERT_EQ(act_get_expected_deletions(h, chain[1], 1, STG_AREA_HEAP, &list, &n), 0);
    ASSERT_EQ(n, 1024);
    EXPECT_EQ(list[0], chain[1]);
    EXPECT_EQ(list[1023], chain[1024]);
    stg_free(list);
    expect_clean();
    // One past it (the statuses are checked once the capture ends).
    capture();
    n = 7;
    const tbs_status_t roles_st =
        act_get_inh_mapped_roles(h, chain[1024], STG_AREA_HEAP, &acts, &roles, &n);
    // Saved now because act_get_expected_deletions below writes to the same n.
    const int roles_n = n;
    const tbs_status_t setwork_st = act_validate_setwork(h, chain[1024], w.alice);
    list = nullptr;
    // From chain[0] the way down holds 1,025 activities, one too many. No partial list is handed
    // out: the pointer is null and the count 0.
    const tbs_status_t dels_st =
        act_get_expected_deletions(h, chain[0], 1, STG_AREA_HEAP, &list, &n);
    captured();
    EXPECT_EQ(roles_st, TBS_ST_ERROR);
    EXPECT_EQ(roles_n, 0);
    EXPECT_EQ(setwork_st, TBS_ST_ERROR);
    EXPECT_EQ(dels_st, TBS_ST_ERROR);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    expect_clean();
    EXPECT_TRUE(has(error_log(), "Unexpected error.")) << error_log();
}

// ---- Bad input --------------------------------------------------------------------------------

TEST_P(Acts, BadInputIsRefusedWithNothingLeftOpen) {
    const world w = make_world();
    open_handle();
    tbs_dbid_t d = 0;
    int flag = 0, n = 7;
    tbs_dbid_t* list = nullptr;
    tbs_dbid_t* list2 = nullptr;
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t buf[4];
    char* text = nullptr;
    capture();
    // The calls in this first group have a null or zero argument, or a null area, and answer
    // TBS_ST_EINVAL. Those further down pass well-formed arguments that name an object of the
    // wrong kind, and answer TBS_ST_ERROR.
    EXPECT_EQ(act_get_state(nullptr, w.A, &d), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_parent(h, 0, &d), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_isolated(h, w.A, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(act_filter(h, w.A, 0, 0, 0, 0, 0, 0, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_role_map(h, w.A, 0, STG_AREA_HEAP, &list, &n), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_inh_mapped_roles(h, w.A, STG_AREA_NULL, &list, &list2, &n), TBS_ST_EINVAL);
    EXPECT_EQ(act_user_has_role(h, 0, w.alice, w.r1, 1, &flag), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_expected_deletions(h, w.A, 1, STG_AREA_NULL, &list, &n), TBS_ST_EINVAL);
    EXPECT_EQ(act_validate_setwork(nullptr, w.A, w.alice), TBS_ST_EINVAL);
    EXPECT_EQ(act_get_process_var(h, w.A, nullptr, STG_AREA_HEAP, &text), TBS_ST_EINVAL);
    EXPECT_EQ(act_free_process_var(STG_AREA_NULL, text), TBS_ST_EINVAL);
    EXPECT_EQ(act_next_process_var(h, w.A, &c, STG_AREA_HEAP, nullptr, &text), TBS_ST_EINVAL);
    EXPECT_EQ(procdef_free(h, nullptr), TBS_ST_EINVAL);
    // Objects of another kind.
    EXPECT_EQ(act_get_state(h, w.alice, &d), TBS_ST_ERROR);
    EXPECT_EQ(act_get_role_map(h, w.A, w.alice, STG_AREA_HEAP, &list, &n), TBS_ST_ERROR);
    // A role is given as the parent activity. The refused call must leave the cursor null, as a
    // caller's loop would otherwise go on with it.
    EXPECT_EQ(act_next_child_activities(h, w.r1, &c, 4, buf, &n), TBS_ST_ERROR);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(act_next_process_var(h, w.alice, &c, STG_AREA_HEAP, &text, &text), TBS_ST_ERROR);
    EXPECT_EQ(c, nullptr);
    captured();
    // The log is read once for the whole series, so it must hold a message of both sorts for
    // act_get_state: one for the null handle and one for the object of another kind.
    const std::string log = error_log();
    EXPECT_TRUE(has(log, "Invalid input arguments to \"act_get_state\"")) << log;
    EXPECT_TRUE(has(log, "Operation \"act_get_state\" not supported for object of type")) << log;
    EXPECT_EQ(n, 0);
    expect_clean();
}

// Runs the Acts tests at the levels listed by act_test, with level_name giving the cases readable
// names.
INSTANTIATE_TEST_SUITE_P(Levels, Acts, act_test::levels, ob_test::level_name);

}  // namespace
BROKER_ENV_MAIN()
