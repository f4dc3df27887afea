// The transaction rule of each class over the public calls on hyperlinks,
// events, directories, checkouts, attributes, derived objects, link counts,
// configuration records and symbolic links: every update call ends the
// process without its update transaction, every read call opens a read
// transaction on its own lock area and leaves it open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_meta.h"

namespace {

using call_fn = std::function<int(db_handle*)>;
// Pairs a call with the name to report for it. The arguments are bound inside the lambda, so calls
// with quite different signatures fit in one list and need just a handle to run.
struct named_call {
    const char* name;
    call_fn call;
};

// Arguments that the frame never lets the operation see, or that name no
// record: the rule is decided before or regardless of them.
const tbs_oid_t oid{};
const tbs_uuid_t uuid{};
// Shared sinks for outputs. Several calls write to the same variable and the tests never look at
// the values, so no call may depend on what an earlier one left here.
tbs_dbid_t d_out = 0;
std::uint32_t token = 0;
std::uint32_t t = 0;  // the scans' token, closed after each call
int n_out = 0;
const char* const names[1] = {"n"};
// One element, matching the count of 1 passed with it. It serves as the event list of
// db_events_delete as well as the directory list of db_do_set_info.
const tbs_dbid_t dirs[1] = {0x1ff00000};
const int changes[1] = {1};
const db_attr_value_t value{};

// The update calls that are tried under a read transaction on the objects' area. A new update call
// on these records belongs in this list, while one that works on the link counts belongs in
// lc_update_calls, because it is tried under another transaction.
std::vector<named_call> update_calls() {
    return {
        {"db_hlink_type_set_info",
         [](db_handle* h) { return db_hlink_type_set_info(h, 1, 0, "", 0, "", 0); }},
        {"db_arrow_create",
         [](db_handle* h) {
             // The same oid stands in for all six oid arguments. The process is expected to end
             // before they could matter, so they need not describe a real arrow.
             return db_arrow_create(h, 1, &oid, &oid, &oid, &oid, &oid, &oid, &d_out);
         }},
        {"db_arrow_delete", [](db_handle* h) { return db_arrow_delete(h, 1); }},
        {"db_event_create", [](db_handle* h) { return db_event_create(h, 1, 0, nullptr, &d_out); }},
        {"db_event_legacy_create",
         [](db_handle* h) { return db_event_legacy_create(h, 1, 0, nullptr, &d_out); }},
        {"db_event_set_comment", [](db_handle* h) { return db_event_set_comment(h, 1, "c"); }},
        {"db_event_set_info", [](db_handle* h) { return db_event_set_info(h, 1, 0, 0); }},
        {"db_event_delete", [](db_handle* h) { return db_event_delete(h, 1); }},
        {"db_events_delete", [](db_handle* h) { return db_events_delete(h, dirs, 1); }},
        {"db_nsdir_ver_catalog_obj",
         [](db_handle* h) { return db_nsdir_ver_catalog_obj(h, 1, "n", 1); }},
        {"db_nsdir_ver_uncatalog_obj",
         [](db_handle* h) { return db_nsdir_ver_uncatalog_obj(h, 1, "n"); }},
        {"db_nsdir_ver_copy", [](db_handle* h) { return db_nsdir_ver_copy(h, 1, 2); }},
        {"db_ckout_create",
         [](db_handle* h) { return db_ckout_create(h, 1, 1, 0, 1, 0, 0, &d_out); }},
        {"db_ckout_set_info", [](db_handle* h) { return db_ckout_set_info(h, 1, 0, 0); }},
        {"db_ckout_delete", [](db_handle* h) { return db_ckout_delete(h, 1); }},
        {"db_attr_type_set_info", [](db_handle* h) { return db_attr_type_set_info(h, 1, 1, 0); }},
        {"db_attr_type_set_default",
         [](db_handle* h) { return db_attr_type_set_default(h, 1, &value); }},
        {"db_attr_type_delete_default",
         [](db_handle* h) { return db_attr_type_delete_default(h, 1); }},
        {"db_attr_type_set_enum",
         [](db_handle* h) { return db_attr_type_set_enum(h, 1, &value, 1); }},
        {"db_attr_type_delete_enum", [](db_handle* h) { return db_attr_type_delete_enum(h, 1); }},
        {"db_attr_type_set_bounds",
         [](db_handle* h) { return db_attr_type_set_bounds(h, 1, 1, nullptr, 1, nullptr); }},
        {"db_attr_type_delete_bounds",
         [](db_handle* h) { return db_attr_type_delete_bounds(h, 1); }},
        {"db_obj_set_attr", [](db_handle* h) { return db_obj_set_attr(h, 1, 1, &value); }},
        {"db_obj_drop_attr", [](db_handle* h) { return db_obj_drop_attr(h, 1, 1); }},
        {"db_do_set_info",
         [](db_handle* h) { return db_do_set_info(h, 1, dirs, names, 1, 0, 0, 0, 0); }},
        {"db_do_move", [](db_handle* h) { return db_do_move(h, 1, 0, 0, 0); }},
        {"db_cr_create",
         [](db_handle* h) {
             // One oid with neither data nor a view is a combination that creation accepts, so an
             // end of the process here comes from the transaction rule and not from a refused
             // argument.
             return db_cr_create(h, 0, nullptr, &oid, 1, nullptr, 0, 0, 0, nullptr, 0, &d_out);
         }},
        {"db_cr_set_data", [](db_handle* h) { return db_cr_set_data(h, 1, 1, nullptr); }},
        {"db_cr_add_do", [](db_handle* h) { return db_cr_add_do(h, 1, &oid); }},
        {"db_cr_delete_strands",
         [](db_handle* h) { return db_cr_delete_strands(h, 0, 0, 1, &n_out, &n_out); }},
        {"db_cr_remove_by_view",
         [](db_handle* h) { return db_cr_remove_by_view(h, 1, &token, &n_out); }},
        {"db_slink_set_text", [](db_handle* h) { return db_slink_set_text(h, 1, "t"); }},
    };
}

// Kept apart from update_calls because the right kind of transaction is not enough for these: they
// are run under an update transaction whose area is the wrong one.
std::vector<named_call> lc_update_calls() {
    return {
        {"db_do_lc_create", [](db_handle* h) { return db_do_lc_create(h, &oid); }},
        {"db_do_lc_delete", [](db_handle* h) { return db_do_lc_delete(h, &oid); }},
        {"db_do_lc_update", [](db_handle* h) { return db_do_lc_update(h, &oid, &uuid, 1); }},
        {"db_do_lc_update_batch",
         [](db_handle* h) { return db_do_lc_update_batch(h, &oid, &uuid, changes, 1); }},
    };
}

// Read calls and their lock area.
struct read_call_case {
    const char* name;
    // The value trans_area of the handle must have once the call has returned.
    int area;
    call_fn call;
};

// Builds the read calls with the area each one should lock. Where a scan takes a token, the lambda
// passes &(t = 0): the assignment yields t itself, so the token is reset just before the call and
// the scan starts from the beginning instead of resuming an earlier one.
std::vector<read_call_case> read_calls() {
    // The output buffers are static for two reasons: a lambda without captures may still name
    // them, and they outlive this function, which has returned by the time the calls run. Plain
    // locals would not compile here, and capturing them by reference would leave dangling
    // references.
    static char text[64];
    static tbs_dbid_t dbids[4];
    static tbs_oid_t oids[4];
    static std::int32_t words[4];
    // The calls that fill this array are told a capacity of 2, the same as its length. Raising the
    // capacity in a lambda means enlarging the array it writes to.
    static qib_event_long_info_t longs[2];
    static db_nsdir_entry_t entries[2];
    static db_attr_value_t values[2];
    static tbs_uuid_t uuids[2];
    // A1 is the area of the object records and A2 that of the link counts. The entries below are
    // grouped by it, A1 first.
    constexpr int A1 = DB_AREA_OBJECTS, A2 = DB_AREA_DO_LINKS;
    return {
        {"db_hlink_find_arrow", A1,
         [](db_handle* h) { return db_hlink_find_arrow(h, &oid, &d_out); }},
        {"db_hlink_type_next_arrows", A1,
         [](db_handle* h) { return db_hlink_type_next_arrows(h, 0, &(t = 0), 2, dbids, &n_out); }},
        {"db_next_events", A1,
         [](db_handle* h) { return db_next_events(h, 0, 0, 2, longs, &n_out); }},
        {"db_next_lh_events", A1,
         [](db_handle* h) { return db_next_lh_events(h, &(t = 0), 2, longs, &n_out); }},
        {"db_nsdir_ver_next_entries", A1,
         [](db_handle* h) {
             // Both outputs are required by the signature but not examined, so they can live and
             // die inside the lambda.
             int used = 0, done = 0;
             return db_nsdir_ver_next_entries(h, 0x1ff00000, 0, 0, text, sizeof text, &used,
                                              entries, 2, &n_out, &done);
         }},
        {"db_next_ckouts", A1,
         [](db_handle* h) { return db_next_ckouts(h, 0, 0, &(t = 0), 2, dbids, &n_out); }},
        {"db_obj_get_attr", A1,
         [](db_handle* h) { return db_obj_get_attr(h, 0x1ff00000, 1, values); }},
        {"db_view_next_dos", A1,
         [](db_handle* h) { return db_view_next_dos(h, 0, &(t = 0), 2, dbids, &n_out); }},
        {"db_cr_lookup_by_do", A1,
         [](db_handle* h) { return db_cr_lookup_by_do(h, &oid, &d_out); }},
        {"db_debug_dump_str_table", A1, [](db_handle* h) { return db_debug_dump_str_table(h); }},
        {"db_do_lc_get", A2, [](db_handle* h) { return db_do_lc_get(h, &oid, words); }},
        {"db_do_get_view_link_counts", A2,
         [](db_handle* h) { return db_do_get_view_link_counts(h, &uuid, &oid, 2, words, &n_out); }},
        {"db_do_lc_all_next_views", A2,
         [](db_handle* h) { return db_do_lc_all_next_views(h, &(t = 0), 2, uuids, &n_out); }},
        {"db_do_lc_next_link_counts", A2,
         [](db_handle* h) {
             return db_do_lc_next_link_counts(h, -1, &(t = 0), 2, oids, words, &n_out);
         }},
    };
}

class MetaCallClasses : public calls_test::calls {};
INSTANTIATE_TEST_SUITE_P(Schemas, MetaCallClasses, vt_test::schemas, vt_test::schema_name);

// Runs each read call from a handle without a transaction and inspects the state the call leaves
// on that handle. The result of the call itself is ignored on purpose: many arguments name no
// record, and the transaction must be open whatever the call found.
TEST_P(MetaCallClasses, ReadCallsOpenAReadTransactionOnTheirAreaAndLeaveItOpen) {
    for (const auto& c : read_calls()) {
        SCOPED_TRACE(c.name);
        // An assertion and not an expectation, because a transaction left over from the previous
        // call would make the checks below pass or fail for the wrong reason. It ends the test at
        // the first such leak.
        ASSERT_EQ(q.h->trans_kind, DB_TK_NONE);
        db_test::output_capture cap;  // the dump prints the qib's strings
        c.call(q.h);
        // Output still sitting in the stdio buffer has to be pushed out while the capture is
        // active, or it would appear after the capture has finished.
        std::fflush(stdout);
        cap.finish();
        // Closes whatever scan the call left open through t before the transaction is ended. It
        // runs for the calls without a token too, and must succeed for them as well.
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
        EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
        EXPECT_EQ(q.h->trans_area, c.area);
        // Returns the handle to DB_TK_NONE, which the assertion at the top of the next round
        // needs.
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
}

using MetaCallClassesDeath = MetaCallClasses;

// Two ways to lack the right transaction: the first group gets the wrong kind, the second the
// right kind on the wrong area. Checking the kind alone would let the second group through.
TEST_P(MetaCallClassesDeath, UpdateCallsWithoutTheirUpdateTransactionEndTheProcess) {
    calls_test::expect_each_ends_the_process(q.h, DB_TRANS_READ, DB_AREA_OBJECTS, update_calls());
    // An update transaction, but on the objects' area.
    calls_test::expect_each_ends_the_process(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS,
                                             lc_update_calls());
}
// The alias gives the same fixture a second suite name, so these tests have an instantiation of
// their own and run with one schema, while the read test runs with the whole schema list.
INSTANTIATE_TEST_SUITE_P(Schemas, MetaCallClassesDeath, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);

}  // namespace
