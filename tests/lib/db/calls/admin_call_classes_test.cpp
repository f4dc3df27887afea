// The class of every public call on views, pools, element lists, trigger
// types, locks, replicas, the operation log, checkpoints, feature levels,
// pending object types and tasks: the transaction rule of its class, the
// owner's ids it runs under, and the refusal of the schema-80-only calls on
// a schema-54 qib.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "db/db_admin.h"

namespace {

using call_fn = std::function<int(db_handle*)>;
// Pairs a call with the name used to report it. The closure fixes every argument but the handle,
// so calls with different signatures can run in one loop. The name goes into each test's trace and
// is also compared with the entries of schema80_only, so it has to match the spelling there
// exactly.
struct named_call {
    const char* name;
    call_fn call;
};

// Arguments that name no record: the rule of a call's class is decided
// before, or whatever, its body finds.  Outputs are real places.
constexpr tbs_dbid_t ghost = 0x1ff00000;
const tbs_uuid_t uuid{};
const tbs_oid_t oid{};
// These outputs live at file scope and are shared by all the closures, so each call overwrites
// what an earlier one left. No test asserts on their values; the tests judge the result code, the
// printed text and the state of the handle.
tbs_dbid_t d_out = 0, d_out2 = 0;
// Scans are passed &(t = 0): the assignment resets the token and yields t itself, so its address
// can be taken in the same expression. Repeated runs of one closure therefore each start from the
// beginning.
std::uint32_t t = 0;  // the scans' token, closed after each call
std::uint32_t u_out = 0;
int n_out = 0;
// Four places, matching the limit of 4 that the scans and list reads pass with it. Raising that
// limit in a closure means enlarging this array too; the same goes for times.
tbs_dbid_t dbids[4];
std::int32_t times[4];
// Split between two strings by the calls that return a pair: 8 bytes from text and 8 more from
// text + 8, so the two outputs cannot overlap.
char text[64];
const tbs_dbid_t list[2] = {0, ghost};
const qib_lock_info_t lock{0, nullptr, 0};
const qib_pool_info_t pool{static_cast<qib_poolkind_t>(1), 0, 0, 0, nullptr};
// Zero-filled at the start and used by both the get call and the matching free call. The free call
// receives whatever the reads left here, so the get closures must keep naming a record that does
// not exist. The same holds for the other structures that the two tables share.
qib_pool_info_t pool_out{};
qib_trtype_info_t tr{};
qib_trtype_legacy_info_t legacy{};
const qib_opvec_t ops{};
const qib_opvec_legacy_t legacy_ops{};
qib_lock_info_t lock_out{};
std::uint32_t flags_out = 0;
const qib_rptype_info_t rptype{0, 0, nullptr};
qib_rptype_info_t rptype_out{};
const qib_replica_info_t replica{nullptr, 0};
qib_replica_info_t replica_out{};
const qib_epoch_row_entry_t row_entry{ghost, 1};
qib_epoch_row_entry_t* row = nullptr;
const db_oplog_entry_t entry{ghost, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0};
// Two places for a read limit of 2. The free call passes the same array with a count of 0, so no
// entry is handed over.
db_oplog_entry_t entries[2];
qib_oplog_order_t order = 0, order2 = 0;
const qib_oplog_order_t orders[1] = {12345};
qib_oplog_id_t id_out = 0;
const qib_checkpoint_info_t checkpoint{0, nullptr, 0, nullptr};
qib_checkpoint_info_t checkpoint_out{};
qib_checkpoint_cset_list_t* cset = nullptr;
std::int32_t level = 0;
tbs_oid_t oid_out{};
qib_task_info_t task{ghost, 1, nullptr};
qib_task_info_t tasks[2];

// Calls that need an update transaction which the caller has already started; none of the tests
// expects them to open one. The closures capture nothing, since they reach the file-scope
// arguments directly, so the returned vector can be copied and appended to freely. A call is
// tested as an update only if it is listed here.
std::vector<named_call> update_calls() {
    return {
        {"db_view_create",
         [](db_handle* h) { return db_view_create(h, &uuid, "h", "/p", &d_out, &n_out); }},
        {"db_view_db_set_info",
         [](db_handle* h) { return db_view_db_set_info(h, ghost, "h", "p"); }},
        {"db_pool_set_info", [](db_handle* h) { return db_pool_set_info(h, ghost, &pool); }},
        {"db_elem_set_info", [](db_handle* h) { return db_elem_set_info(h, ghost, list, 2); }},
        {"db_elem_set_crde", [](db_handle* h) { return db_elem_set_crde(h, ghost, ghost); }},
        {"db_trtype_set_info", [](db_handle* h) { return db_trtype_set_info(h, ghost, &tr); }},
        {"db_trtype_legacy_set_info",
         [](db_handle* h) { return db_trtype_legacy_set_info(h, ghost, &legacy); }},
        {"db_obj_add_trtype", [](db_handle* h) { return db_obj_add_trtype(h, ghost, ghost, 1); }},
        {"db_obj_drop_trtype", [](db_handle* h) { return db_obj_drop_trtype(h, ghost, ghost, 1); }},
        {"db_obj_set_lock", [](db_handle* h) { return db_obj_set_lock(h, ghost, &lock, 0); }},
        {"db_obj_delete_lock", [](db_handle* h) { return db_obj_delete_lock(h, ghost); }},
        {"db_rptype_set_info", [](db_handle* h) { return db_rptype_set_info(h, ghost, &rptype); }},
        {"db_replica_set_info",
         [](db_handle* h) { return db_replica_set_info(h, ghost, &replica); }},
        {"db_replica_set_epoch_row_entry",
         [](db_handle* h) { return db_replica_set_epoch_row_entry(h, ghost, &row_entry); }},
        {"db_replica_delete_epoch_row_entry",
         [](db_handle* h) { return db_replica_delete_epoch_row_entry(h, ghost, ghost); }},
        {"db_replica_set_exprt_row",
         [](db_handle* h) { return db_replica_set_exprt_row(h, ghost, 1, 1, &row_entry); }},
        {"db_replica_delete_exprt_row",
         [](db_handle* h) { return db_replica_delete_exprt_row(h, ghost, 1); }},
        {"db_oplog_append_entry",
         [](db_handle* h) { return db_oplog_append_entry(h, &entry, &order); }},
        {"db_dl_utl_oplog_append_entry",
         [](db_handle* h) { return db_dl_utl_oplog_append_entry(h, &entry, &order); }},
        {"db_oplog_delete_entries",
         [](db_handle* h) { return db_oplog_delete_entries(h, orders, 1); }},
        {"db_oplog_reset_oplog_id", [](db_handle* h) { return db_oplog_reset_oplog_id(h, 0); }},
        {"db_checkpoint_set_info",
         [](db_handle* h) { return db_checkpoint_set_info(h, ghost, &checkpoint); }},
        {"db_checkpoint_set_cset_list",
         [](db_handle* h) { return db_checkpoint_set_cset_list(h, ghost, 0, nullptr); }},
        {"db_ob_raise_feature_level", [](db_handle* h) { return db_ob_raise_feature_level(h, 1); }},
        {"db_replica_raise_feature_level",
         [](db_handle* h) { return db_replica_raise_feature_level(h, ghost, 1); }},
        {"db_obj_type_set_type", [](db_handle* h) { return db_obj_type_set_type(h, &oid, &oid); }},
        {"db_obj_type_get_and_rm_type",
         [](db_handle* h) { return db_obj_type_get_and_rm_type(h, &oid, &oid_out); }},
        {"db_obj_tasks_associate",
         [](db_handle* h) { return db_obj_tasks_associate(h, ghost, 0, 1, &task); }},
        {"db_obj_task_remove", [](db_handle* h) { return db_obj_task_remove(h, ghost, 1, &task); }},
    };
}

// Calls that open a read transaction themselves when none is open. Some are scans and some are
// not, but the tests treat them alike and close t after each, so an entry needs no mark to say
// which it is.
std::vector<named_call> read_calls() {
    return {
        {"db_view_get",
         [](db_handle* h) {
             // A local place for the returned id, which keeps the file-scope uuid constant for the
             // calls that take it as input.
             tbs_uuid_t u{};
             return db_view_get(h, ghost, &u, 8, text, 8, text + 8);
         }},
        {"db_view_find", [](db_handle* h) { return db_view_find(h, &uuid, &d_out); }},
        {"db_next_views",
         [](db_handle* h) {
             return db_next_views(h, nullptr, nullptr, &(t = 0), 4, dbids, &n_out);
         }},
        {"db_view_db_get_info",
         [](db_handle* h) { return db_view_db_get_info(h, ghost, 8, text, 8, text + 8); }},
        {"db_pool_get_info", [](db_handle* h) { return db_pool_get_info(h, ghost, &pool_out); }},
        {"db_elem_get_info",
         [](db_handle* h) { return db_elem_get_info(h, ghost, 4, dbids, &n_out); }},
        {"db_elem_get_crde",
         [](db_handle* h) { return db_elem_get_crde(h, ghost, &d_out, &d_out2); }},
        {"db_pool_next_dos",
         [](db_handle* h) { return db_pool_next_dos(h, ghost, &(t = 0), 4, dbids, &n_out); }},
        {"db_pool_next_elems",
         [](db_handle* h) { return db_pool_next_elems(h, ghost, &(t = 0), 4, dbids, &n_out); }},
        {"db_trtype_get_info", [](db_handle* h) { return db_trtype_get_info(h, ghost, &tr); }},
        {"db_trtype_legacy_get_info",
         [](db_handle* h) { return db_trtype_legacy_get_info(h, ghost, &legacy); }},
        {"db_obj_next_trtypes",
         [](db_handle* h) { return db_obj_next_trtypes(h, ghost, 1, &(t = 0), 4, dbids, &n_out); }},
        {"db_trtype_next_objs",
         [](db_handle* h) { return db_trtype_next_objs(h, ghost, 1, &(t = 0), 4, dbids, &n_out); }},
        {"db_obj_next_trtype_candidates",
         [](db_handle* h) {
             return db_obj_next_trtype_candidates(h, ghost, &ops, &(t = 0), 4, dbids, &n_out);
         }},
        {"db_obj_next_trtype_legacy_candidates",
         [](db_handle* h) {
             return db_obj_next_trtype_legacy_candidates(h, ghost, &legacy_ops, &(t = 0), 4, dbids,
                                                         &n_out);
         }},
        {"db_obj_check_locks", [](db_handle* h) { return db_obj_check_locks(h, list, 2, &n_out); }},
        {"db_obj_get_lock_info",
         [](db_handle* h) { return db_obj_get_lock_info(h, ghost, &lock_out, &flags_out); }},
        {"db_next_locked_objs",
         [](db_handle* h) { return db_next_locked_objs(h, &(t = 0), 4, dbids, &n_out); }},
        {"db_rptype_get_info",
         [](db_handle* h) { return db_rptype_get_info(h, ghost, &rptype_out); }},
        {"db_replica_get_info",
         [](db_handle* h) { return db_replica_get_info(h, ghost, &replica_out); }},
        {"db_replica_get_epoch_row",
         [](db_handle* h) { return db_replica_get_epoch_row(h, ghost, &n_out, &row); }},
        {"db_replica_get_exprt_row",
         [](db_handle* h) { return db_replica_get_exprt_row(h, ghost, 1, &n_out, &row); }},
        {"db_replica_next_exprt_times",
         [](db_handle* h) {
             return db_replica_next_exprt_times(h, ghost, &(t = 0), 4, times, &n_out);
         }},
        {"db_oplog_next_entries",
         [](db_handle* h) { return db_oplog_next_entries(h, 0, 0, 2, entries, &n_out); }},
        {"db_oplog_id_to_order",
         [](db_handle* h) { return db_oplog_id_to_order(h, ghost, 1, &order); }},
        {"db_oplog_find_entry",
         [](db_handle* h) { return db_oplog_find_entry(h, ghost, 1, &order, &order2); }},
        {"db_oplog_get_info", [](db_handle* h) { return db_oplog_get_info(h, &id_out); }},
        {"db_checkpoint_get_info",
         [](db_handle* h) { return db_checkpoint_get_info(h, ghost, &checkpoint_out); }},
        {"db_checkpoint_get_cset_list",
         [](db_handle* h) { return db_checkpoint_get_cset_list(h, ghost, &u_out, &cset); }},
        {"db_obj_mastered_by_replica",
         [](db_handle* h) { return db_obj_mastered_by_replica(h, 0, ghost, &u_out); }},
        {"db_ns_check_nsdir_ver_entry",
         [](db_handle* h) {
             return db_ns_check_nsdir_ver_entry(h, ghost, ghost, "n", &d_out, &d_out2);
         }},
        {"db_replica_get_feature_level",
         [](db_handle* h) { return db_replica_get_feature_level(h, ghost, &level); }},
        {"db_obj_get_tasks",
         [](db_handle* h) { return db_obj_get_tasks(h, ghost, 0, &(t = 0), 2, tasks, &n_out); }},
        {"db_task_get_objs",
         [](db_handle* h) { return db_task_get_objs(h, &task, &(t = 0), 4, dbids, &n_out); }},
        {"db_task_find_vers_by_elem",
         [](db_handle* h) {
             return db_task_find_vers_by_elem(h, ghost, &(t = 0), 4, dbids, &n_out);
         }},
        {"db_task_next_tasks",
         [](db_handle* h) {
             return db_task_next_tasks(h, 0, nullptr, &(t = 0), 2, tasks, &n_out);
         }},
    };
}

// Free calls given nothing to free.
std::vector<named_call> free_calls() {
    // Structures are passed as they stand, while arrays and lists go with a count of 0, some with
    // a null pointer and some with a real array. Both forms have to answer DB_OK.
    return {
        {"db_pool_free_info", [](db_handle* h) { return db_pool_free_info(h, &pool_out); }},
        {"db_trtype_free_info", [](db_handle* h) { return db_trtype_free_info(h, &tr); }},
        {"db_trtype_legacy_free_info",
         [](db_handle* h) { return db_trtype_legacy_free_info(h, &legacy); }},
        {"db_free_lock_info", [](db_handle* h) { return db_free_lock_info(h, &lock_out); }},
        {"db_rptype_free_info", [](db_handle* h) { return db_rptype_free_info(h, &rptype_out); }},
        {"db_replica_free_info",
         [](db_handle* h) { return db_replica_free_info(h, &replica_out); }},
        {"db_replica_free_epoch_row",
         [](db_handle* h) { return db_replica_free_epoch_row(h, nullptr, 0); }},
        {"db_replica_free_export_row",
         [](db_handle* h) { return db_replica_free_export_row(h, nullptr, 0); }},
        {"db_oplog_free_entries",
         [](db_handle* h) { return db_oplog_free_entries(h, entries, 0); }},
        {"db_checkpoint_free_info",
         [](db_handle* h) { return db_checkpoint_free_info(h, &checkpoint_out); }},
        {"db_checkpoint_free_cset_list",
         [](db_handle* h) { return db_checkpoint_free_cset_list(h, 0, nullptr); }},
        {"db_obj_free_tasks", [](db_handle* h) { return db_obj_free_tasks(h, 0, tasks); }},
        {"db_task_free_tasks", [](db_handle* h) { return db_task_free_tasks(h, 0, tasks); }},
    };
}

// The calls schema 54 lacks.
const std::vector<std::string> schema80_only = {
    "db_ns_check_nsdir_ver_entry",
    "db_obj_type_set_type",
    "db_obj_type_get_and_rm_type",
    "db_obj_tasks_associate",
    "db_obj_task_remove",
    "db_obj_get_tasks",
    "db_task_get_objs",
    "db_task_find_vers_by_elem",
    "db_task_next_tasks",
};

// Compares the characters, not the pointers, because one side is a std::string. For example,
// "db_obj_get_tasks" gives true and "db_pool_get_info" gives false.
bool only_80(const char* name) {
    for (const auto& n : schema80_only)
        if (n == name) return true;
    return false;
}

// Runs one call with the standard streams captured: its result and text.
std::pair<int, std::string> quiet(db_handle* h, const call_fn& call) {
    // Has to be in place before the call, or the first messages would go to the real streams.
    db_test::output_capture cap;
    const int r = call(h);
    // Text may still sit in the stdio buffers when the call returns. Without these flushes before
    // finish(), it would be missing from the returned string and could come out after the capture
    // has ended.
    std::fflush(stdout);
    std::fflush(stderr);
    return {r, cap.finish()};
}

// Adds nothing to the base, but gives these tests a suite name of their own. The handle comes from
// the inherited q, and the schema is the test parameter.
class AdminCallClasses : public calls_test::calls {};
INSTANTIATE_TEST_SUITE_P(Schemas, AdminCallClasses, vt_test::schemas, vt_test::schema_name);

// The call's own result is ignored, since its arguments name no record and its body may well fail.
// What counts is the handle afterwards: a read transaction on the objects area, opened by the
// first call and still there after the second.
TEST_P(AdminCallClasses, ReadCallsOpenAReadTransactionOnAreaOneAndLeaveItOpen) {
    for (const auto& c : read_calls()) {
        SCOPED_TRACE(c.name);
        // Stops the test if the previous round left a transaction open, because the checks below
        // would then pass without the call having opened anything.
        ASSERT_EQ(q.h->trans_kind, DB_TK_NONE);
        quiet(q.h, c.call);
        // Closing comes before the transaction ends, and is expected to succeed for calls that do
        // not scan as well.
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
        EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
        EXPECT_EQ(q.h->trans_area, DB_AREA_OBJECTS);
        // A second read call uses it.
        quiet(q.h, c.call);
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
        EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
        // Returns the handle to DB_TK_NONE, which the next round of the loop requires.
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
}

// Each call runs twice, once with no transaction and once inside one that the test opened. The
// result is checked here, unlike for the reads, because freeing nothing has to succeed.
TEST_P(AdminCallClasses, FreeCallsNeedNoTransactionAndOpenNone) {
    for (const auto& c : free_calls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(q.h), DB_OK);
        EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        // Also inside a transaction on the link counts' area.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_DO_LINKS), DB_OK);
        // The area differs from the one the read calls open, so success here shows that the call
        // does not depend on the objects area. The end that follows succeeds only if the caller's
        // transaction was left in place.
        EXPECT_EQ(c.call(q.h), DB_OK);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
    // The release information takes no transaction either.
    std::uint32_t fl = 0, release = 0, schema = 0;
    EXPECT_EQ(db_get_release_info(q.h, &fl, &release, &schema), DB_OK);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
}

// On schema 54 the calls it lacks print message 87 and answer 1.
TEST_P(AdminCallClasses, CallsSchema54LacksAreRefusedWithMessage87) {
    if (GetParam() != DB_SCHEMA_54) GTEST_SKIP() << "schema 54 only";
    // Joins the update and read tables. The free calls are left out because none of them is in
    // schema80_only.
    std::vector<named_call> all = update_calls();
    for (const auto& c : read_calls()) all.push_back(c);
    int refused = 0;
    for (const auto& c : all) {
        if (!only_80(c.name)) continue;
        SCOPED_TRACE(c.name);
        // An update transaction suits both kinds of call, so the refusal is seen without the
        // transaction rule getting in the way. Each call gets a fresh one, aborted at the end of
        // its round.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        const auto [r, printed] = quiet(q.h, c.call);
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
        EXPECT_EQ(r, DB_FAILED);
        EXPECT_NE(printed.find("Invalid RPC sent for current schema from 'tester'"),
                  std::string::npos)
            << printed;
        ++refused;
        db_abort_trans(q.h);
    }
    // Guards against a name that matches no table entry and would otherwise be skipped silently.
    // The list has nine names, four found among the updates and five among the reads; one
    // misspelling would leave refused at 8 and fail here.
    EXPECT_EQ(refused, static_cast<int>(schema80_only.size()));  // every name is in the tables
    EXPECT_EQ(q.check(), "");
}

using AdminCallClassesDeath = AdminCallClasses;
// The alias is the same class under another suite name, so it needs its own instantiation. Only
// schema 80 is used, as four of the update calls are refused on schema 54.
INSTANTIATE_TEST_SUITE_P(Schemas, AdminCallClassesDeath, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);

// The transaction has the area the update calls work in but the wrong kind, so the kind alone is
// what is being tested. The whole table goes to the helper, which checks the calls one by one.
TEST_P(AdminCallClassesDeath, UpdateCallsInsideAReadTransactionEndTheProcess) {
    calls_test::expect_each_ends_the_process(q.h, DB_TRANS_READ, DB_AREA_OBJECTS, update_calls());
}

// ---- The owner's ids ---------------------------------------------------------------------

constexpr uid_t owner_uid = 5013;
// Given to the fixture, and written back to the handle after each forced failure below.
constexpr gid_t owner_gid = 6013;

// Not parameterised, so its test runs once. Here q is used as a pointer, unlike in the suites
// above.
class AdminOwnerIds : public calls_test::owned_qib {
protected:
    AdminOwnerIds() : owned_qib(owner_uid, owner_gid) {}
    // Both effective ids must be back. A process with user 0 but still with group 6013 would not
    // count, nor would one with only the group restored. The group is compared with the saved
    // value, not with a literal 0.
    bool at_root() const { return ::geteuid() == 0 && ::getegid() == db_saved_root_gid; }
};

// Every call runs as the owner: with the owner's ids taken it answers (and
// the process is root again after it); when the switch to them fails it
// answers 1 with the switch's message, opens no transaction and does not
// reach its work.
TEST_F(AdminOwnerIds, EveryCallSwitchesToTheOwnerAndBackToRoot) {
    db_handle* h = q->h;
    // The flag says whether the test must start an update transaction before the call, and also
    // which transaction kind is expected after a failed switch.
    struct {
        std::vector<named_call> calls;
        bool update;
    } groups[] = {{update_calls(), true}, {read_calls(), false}, {free_calls(), false}};
    for (auto& g : groups) {
        for (const auto& c : g.calls) {
            SCOPED_TRACE(c.name);
            if (g.update) {
                ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
            }
            // First pass, with valid owner ids. The result is ignored, as a missing record may
            // make the call fail; the point is that the process is root again either way.
            quiet(h, c.call);
            EXPECT_EQ(db_cursor_close(h, &t), DB_OK);
            EXPECT_TRUE(at_root());
            // A read call leaves its own transaction open, an update call leaves the test's, and a
            // free call leaves none, hence the condition. Aborting discards anything the first
            // pass did before the second begins.
            if (h->trans_kind != DB_TK_NONE) db_abort_trans(h);

            if (g.update) {
                ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
            }
            // Makes the group step of the switch fail for this one call, while the user id in the
            // handle stays valid. That is why the expected message names setegid.
            h->owner_gid = -1;  // no group id the system takes
            const auto [r, printed] = quiet(h, c.call);
            // Restored straight after the call and before the checks, so that the abort below and
            // the next round work with a valid group again.
            h->owner_gid = static_cast<int>(owner_gid);
            EXPECT_EQ(r, DB_FAILED);
            EXPECT_NE(printed.find("setegid to qib_owner"), std::string::npos) << printed;
            EXPECT_TRUE(at_root());
            // For a read call, DB_TK_NONE shows that the switch is tried before any transaction is
            // opened. For an update call, the transaction the test started must survive the
            // failure, so that the caller can still abort it.
            EXPECT_EQ(h->trans_kind, g.update ? DB_TK_UPDATE : DB_TK_NONE);
            if (h->trans_kind != DB_TK_NONE) db_abort_trans(h);
        }
    }
    // The release information switches too.
    h->owner_gid = -1;
    std::uint32_t fl = 0, release = 0, schema = 0;
    // Run through quiet() so that the failure message stays out of the test output; only the
    // result code is kept. The outputs are locals, which the closure captures by reference.
    EXPECT_EQ(quiet(h, [&](db_handle* x) { return db_get_release_info(x, &fl, &release, &schema); })
                  .first,
              DB_FAILED);
    h->owner_gid = static_cast<int>(owner_gid);
    EXPECT_EQ(h->trans_kind, DB_TK_NONE);
    EXPECT_TRUE(at_root());
    EXPECT_EQ(q->check(), "");
}

}  // namespace
