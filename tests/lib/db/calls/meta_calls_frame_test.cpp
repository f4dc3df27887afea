// The transaction rule of each class over the public calls on hyperlinks,
// events, directories, checkouts, attributes, derived objects, link counts,
// configuration records and symbolic links: every update call ends the
// process without its update transaction, every read call opens a read
// transaction on its own lock area and leaves it open, every plain call
// runs without one; and every call runs under the qib owner's ids, root
// coming back after it.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "calls_fixture.h"
#include "base/frame/ident.h"
#include "db/db_meta.h"
#include "base/stats/stats.h"

namespace {

using call_fn = std::function<int(db_handle*)>;
// One row of a call table. Each lambda takes just the handle, so a single loop can drive calls of
// any signature, and the name goes into the failure trace.
struct named_call {
    const char* name;
    // The loops in these tests drop the returned int: what counts is the transaction state or the
    // ids around the call, not whether the operation found its record.
    call_fn call;
};

// Arguments that the frame never lets the operation see, or that name no
// record: the rule is decided before or regardless of them.
const tbs_oid_t oid{};
const tbs_uuid_t uuid{};
// Shared place for a single dbid output; no test reads it back. Like the other values here it has
// static storage, which lets the lambdas below name it without a capture.
tbs_dbid_t d_out = 0;
// Passed by address to db_cr_remove_by_view, so it can carry a value from one run into the next.
// The owner test puts it back to 0 after each update call.
std::uint32_t token = 0;
// Scans are given &(t = 0): the assignment yields t itself, so the scan starts from 0 and whatever
// it stores lands where the loop's db_cursor_close looks for it.
std::uint32_t t = 0;  // the scans' token, closed after each call
// Count output whose value is not looked at. db_cr_delete_strands even receives it for two outputs
// at once, so do not start relying on it after that call.
int n_out = 0;
const char* const names[1] = {"n"};
// One element, in step with the count of 1 that goes with it and with names. It serves both as the
// event list of db_events_delete and as the directory list of db_do_set_info.
const tbs_dbid_t dirs[1] = {0x1ff00000};
const int changes[1] = {1};
const db_attr_value_t value{};
const tbs_dbid_t nowhere[1] = {0x1ff00000};  // no record
// The same value as dirs[0] and nowhere[0], for calls that take a dbid by value. Keep the three
// equal if the number has to change.
constexpr tbs_dbid_t X = 0x1ff00000;

// Update calls whose transaction belongs on DB_AREA_OBJECTS. The death test runs them in a read
// transaction, the owner test in an update transaction on that area, so a new entry must suit
// both; a call for the other area goes into lc_update_calls.
std::vector<named_call> update_calls() {
    return {
        {"db_hlink_type_set_info",
         [](db_handle* h) { return db_hlink_type_set_info(h, 1, 0, "", 0, "", 0); }},
        {"db_arrow_create",
         [](db_handle* h) {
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
             // The call takes the address of d_out for the new record's dbid, as the other create
             // calls in this table do.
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

// The link-count updates stand apart because their area is DB_AREA_DO_LINKS. That lets the death
// test give them a transaction of the right kind on the wrong area, and lets the owner test open
// the one they need.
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
    // Compared with the handle's trans_area after the call, so it must be the area the call locks
    // by itself, not one the test sets up beforehand.
    int area;
    call_fn call;
};

// The lambdas run after this function has returned, so the buffers they write to are static; plain
// locals would be gone by then. The entries share them, and what one call leaves there is still
// there for the next, which is harmless as long as no test reads the contents.
std::vector<read_call_case> read_calls() {
    // Named directly inside the lambdas, these remain arrays, so sizeof text there gives 64 and
    // not the size of a pointer. Some entries pass 8 instead and offer just the front of the
    // buffer.
    static char text[64], text2[64];
    // db_ckout_get_info is given dbids through dbids + 3 as separate outputs, so four elements is
    // the least this array can have.
    static tbs_dbid_t dbids[4], more[4];
    // db_arrow_get fills six oid outputs: the four elements of oids and the first two of oids2.
    static tbs_oid_t oids[4], oids2[4];
    static std::int32_t words[4];
    static std::uint32_t uwords[4];
    static int ints[4];
    // The calls that fill this array pass 2 along with it. Raise that number in an entry and the
    // array has to grow too; the same goes for legacy, inherited and entries.
    static qib_event_long_info_t longs[2];
    static qib_event_legacy_long_info_t legacy[2];
    static qib_event_info_t info;
    static qib_event_legacy_info_t legacy_info;
    static db_inherited_hlink_entry_t inherited[2];
    static db_nsdir_entry_t entries[2];
    static db_attr_value_t values[2];
    static tbs_uuid_t uuids[2];
    static db_do_container_t containers[2];
    // db_cr_lookup_by_dos takes an array of pointers to oids, not an array of oids, hence this
    // one-element list to match its count of 1.
    static const tbs_oid_t* oid_list[1] = {&oid};
    static const credutl_sid_credentials_t caller{};
    // Static storage makes this pointer and the two below start out null, before any call is
    // handed their addresses.
    static tbs_dbid_t* dir_array;
    static char** name_array;
    static tbs_cr_compressed_t* data;
    // Short names for the area column. They are used just in the rows themselves, not inside the
    // lambdas.
    constexpr int A1 = DB_AREA_OBJECTS, A2 = DB_AREA_DO_LINKS;
    return {
        {"db_hlink_type_get_info", A1,
         [](db_handle* h) {
             return db_hlink_type_get_info(h, X, words, 8, text, words + 1, 8, text2, words + 2);
         }},
        {"db_arrow_get", A1,
         [](db_handle* h) {
             return db_arrow_get(h, X, dbids, oids, oids + 1, oids + 2, oids + 3, oids2, oids2 + 1);
         }},
        {"db_arrows_get_objs", A1,
         [](db_handle* h) {
             return db_arrows_get_objs(h, nowhere, 1, 1, dbids, more, oids, oids2, &n_out);
         }},
        {"db_arrows_oids_get_objs", A1,
         [](db_handle* h) {
             return db_arrows_oids_get_objs(h, &oid, 1, 1, dbids, more, oids, oids2, &n_out);
         }},
        {"db_obj_next_arrows", A1,
         [](db_handle* h) { return db_obj_next_arrows(h, X, 1, 0, &(t = 0), 2, dbids, &n_out); }},
        {"db_obj_next_batch_arrows", A1,
         [](db_handle* h) {
             return db_obj_next_batch_arrows(h, X, 1, 0, &(t = 0), 2, 1, dbids, &n_out);
         }},
        {"db_ver_next_inherited_hlinks", A1,
         [](db_handle* h) {
             return db_ver_next_inherited_hlinks(h, X, 0, 0, 0, &(t = 0), 2, inherited, &n_out);
         }},
        {"db_event_get_info", A1, [](db_handle* h) { return db_event_get_info(h, X, &info); }},
        {"db_event_legacy_get_info", A1,
         [](db_handle* h) { return db_event_legacy_get_info(h, X, &legacy_info); }},
        {"db_event_get_obj", A1,
         [](db_handle* h) { return db_event_get_obj(h, X, dbids, dbids + 1); }},
        {"db_obj_next_events", A1,
         [](db_handle* h) { return db_obj_next_events(h, X, 1, &(t = 0), 2, dbids, &n_out); }},
        {"db_next_events_legacy", A1,
         [](db_handle* h) { return db_next_events_legacy(h, 0, 0, 2, legacy, &n_out); }},
        {"db_next_lh_events_legacy", A1,
         [](db_handle* h) { return db_next_lh_events_legacy(h, &(t = 0), 2, legacy, &n_out); }},
        {"db_next_lh_events_visible", A1,
         [](db_handle* h) {
             return db_next_lh_events_visible(h, &(t = 0), 2, &caller, 1, 2, longs, &n_out);
         }},
        {"db_elem_next_events_ext", A1,
         [](db_handle* h) {
             return db_elem_next_events_ext(h, 0, &(t = 0), 0, 0, 2, 1, longs, &n_out);
         }},
        {"db_elem_next_events", A1,
         [](db_handle* h) { return db_elem_next_events(h, 0, &(t = 0), 2, longs, &n_out); }},
        {"db_elem_next_events_legacy", A1,
         [](db_handle* h) {
             return db_elem_next_events_legacy(h, 0, &(t = 0), 2, legacy, &n_out);
         }},
        {"db_obj_next_long_events", A1,
         [](db_handle* h) {
             return db_obj_next_long_events(h, X, 8, &(t = 0), 0, 0, 2, 1, longs, &n_out);
         }},
        {"db_obj_next_long_events_legacy", A1,
         [](db_handle* h) {
             return db_obj_next_long_events_legacy(h, X, 8, &(t = 0), 0, 0, 2, 1, legacy, &n_out);
         }},
        {"db_nsdir_ver_lookup_entry", A1,
         [](db_handle* h) { return db_nsdir_ver_lookup_entry(h, X, "n", dbids); }},
        {"db_obj_next_parent_nsdirs", A1,
         [](db_handle* h) {
             return db_obj_next_parent_nsdirs(h, X, 1, &(t = 0), 2, dbids, &n_out);
         }},
        {"db_obj_next_parent_nsdir_vers_byelem", A1,
         [](db_handle* h) {
             return db_obj_next_parent_nsdir_vers_byelem(h, X, 0, &(t = 0), 2, dbids, &n_out);
         }},
        {"db_ckout_get_info", A1,
         [](db_handle* h) {
             return db_ckout_get_info(h, X, dbids, dbids + 1, dbids + 2, ints, uwords, dbids + 3,
                                      words, more, uuids, 8, text, 8, text2);
         }},
        {"db_ckout_get_view_info", A1,
         [](db_handle* h) {
             return db_ckout_get_view_info(h, X, &uuid, dbids, dbids + 1, dbids + 2, dbids + 3,
                                           ints, uwords, more, words, 8, text, 8, text2);
         }},
        {"db_ckout_find", A1, [](db_handle* h) { return db_ckout_find(h, X, 0, dbids); }},
        {"db_branch_get_locking_ckout", A1,
         [](db_handle* h) { return db_branch_get_locking_ckout(h, X, dbids); }},
        {"db_ver_get_ckout", A1, [](db_handle* h) { return db_ver_get_ckout(h, X, dbids); }},
        {"db_type_next_attr_types", A1,
         [](db_handle* h) { return db_type_next_attr_types(h, X, &(t = 0), 2, dbids, &n_out); }},
        {"db_attr_type_next_types", A1,
         [](db_handle* h) { return db_attr_type_next_types(h, X, &(t = 0), 2, dbids, &n_out); }},
        {"db_attr_type_get_info", A1,
         [](db_handle* h) {
             return db_attr_type_get_info(h, X, words, words + 1, ints, words + 2);
         }},
        {"db_attr_type_get_default", A1,
         [](db_handle* h) { return db_attr_type_get_default(h, X, values); }},
        {"db_attr_type_next_enums", A1,
         [](db_handle* h) { return db_attr_type_next_enums(h, X, &(t = 0), 2, values, &n_out); }},
        {"db_attr_type_get_bounds", A1,
         [](db_handle* h) {
             // Each bound has its own pair of slots: words and values for the first, words + 1 and
             // values + 1 for the second, so the two cannot overwrite each other.
             return db_attr_type_get_bounds(h, X, words, values, words + 1, values + 1);
         }},
        {"db_obj_next_attrs", A1,
         [](db_handle* h) { return db_obj_next_attrs(h, X, &(t = 0), 2, dbids, values, &n_out); }},
        {"db_attr_type_next_objs", A1,
         [](db_handle* h) {
             return db_attr_type_next_objs(h, X, 0, 0, &(t = 0), 2, dbids, &n_out);
         }},
        {"db_next_attr_value_objs", A1,
         [](db_handle* h) {
             return db_next_attr_value_objs(h, X, &value, 0, 0, &(t = 0), 2, dbids, &n_out);
         }},
        {"db_do_get_info", A1,
         [](db_handle* h) {
             return db_do_get_info(h, X, &dir_array, &name_array, ints, ints + 1, dbids, dbids + 1,
                                   dbids + 2);
         }},
        {"db_do_next_named_dos", A1,
         [](db_handle* h) { return db_do_next_named_dos(h, &(t = 0), X, "n", 2, dbids, &n_out); }},
        {"db_next_shopping_dos", A1,
         [](db_handle* h) {
             return db_next_shopping_dos(h, X, "n", 0, 0, &(t = 0), nullptr, 0, dbids);
         }},
        {"db_do_containers", A1,
         [](db_handle* h) {
             return db_do_containers(h, &oid, 1, containers, sizeof text, text, ints, ints + 1);
         }},
        {"db_do_lc_next_views", A2,
         [](db_handle* h) {
             return db_do_lc_next_views(h, &oid, &(t = 0), 2, uuids, words, &n_out);
         }},
        {"db_do_lc_next_view_link_counts", A2,
         [](db_handle* h) {
             return db_do_lc_next_view_link_counts(h, &uuid, &(t = 0), 2, oids, words, &n_out);
         }},
        {"db_cr_lookup_by_dos", A1,
         [](db_handle* h) { return db_cr_lookup_by_dos(h, 1, oid_list, dbids, &n_out); }},
        {"db_cr_get", A1,
         [](db_handle* h) {
             return db_cr_get(h, X, dbids, &data, nullptr, ints, nullptr, ints + 1, uwords,
                              uwords + 1, nullptr, ints + 2);
         }},
        {"db_slink_get_text", A1,
         [](db_handle* h) { return db_slink_get_text(h, X, sizeof text, text); }},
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
             // These outputs matter for the length of the call alone, so they can be locals of the
             // lambda that makes it.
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

// Plain calls: no transaction check, and none opened.
std::vector<named_call> plain_calls() {
    // Separate from the statics of the same name in read_calls. The entries pass &(info = {}),
    // which empties the structure before every run, so the free call gets no leftovers when the
    // list is run a second time.
    static qib_event_info_t info;
    static qib_event_legacy_info_t legacy_info;
    static char bytes[4];
    return {
        {"db_event_free", [](db_handle* h) { return db_event_free(h, &(info = {})); }},
        {"db_event_legacy_free",
         [](db_handle* h) { return db_event_legacy_free(h, &(legacy_info = {})); }},
        {"db_attr_create_value",
         [](db_handle* h) {
             // Starts at 0 so that a creation that stores nothing leads to freeing handle 0, just
             // as the db_attr_free_value entry does. A value that was created is given back here,
             // and the result returned is that of the creation.
             std::uint32_t v = 0;
             const int r = db_attr_create_value(h, "ab", 2, &v);
             db_attr_free_value(h, v);
             return r;
         }},
        {"db_attr_free_value", [](db_handle* h) { return db_attr_free_value(h, 0); }},
        {"db_attr_next_bytes",
         [](db_handle* h) { return db_attr_next_bytes(h, 0x7ffffff0, 0, 4, bytes, &n_out); }},
        {"db_attr_get_value_size",
         [](db_handle* h) { return db_attr_get_value_size(h, 0x7ffffff0, &n_out); }},
        {"db_do_free_info", [](db_handle* h) { return db_do_free_info(h, nullptr, nullptr, 0); }},
        {"db_cr_free",
         [](db_handle* h) { return db_cr_free(h, nullptr, nullptr, 0, nullptr, 0, nullptr, 0); }},
    };
}

// Adds nothing to the shared fixture; the name of its own gives these tests a suite that can be
// instantiated separately.
class MetaCallClasses : public calls_test::calls {};
// Runs every test of the suite once for each schema in vt_test::schemas, with the schema's name in
// the test name.
INSTANTIATE_TEST_SUITE_P(Schemas, MetaCallClasses, vt_test::schemas, vt_test::schema_name);

// Starts each call with no transaction and looks at the handle afterwards: the kind must be read,
// the area the one in the table, and the transaction must still be open for the test to end.
TEST_P(MetaCallClasses, ReadCallsOpenAReadTransactionOnTheirAreaAndLeaveItOpen) {
    for (const auto& c : read_calls()) {
        SCOPED_TRACE(c.name);
        // Without this the checks below could pass on a transaction left over from the previous
        // call. It holds because each round ends its own transaction.
        ASSERT_EQ(q.h->trans_kind, DB_TK_NONE);
        db_test::output_capture cap;  // the dump prints the qib's strings
        c.call(q.h);
        // The dump may still sit in stdio's buffer. Flushed after the capture ended, it would turn
        // up in the test's own output.
        std::fflush(stdout);
        cap.finish();
        // Runs for every entry, also for those that opened no scan, and must succeed for them too.
        // It comes before the checks below, which therefore also show that closing a scan leaves
        // the transaction open.
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
        EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
        EXPECT_EQ(q.h->trans_area, c.area);
        // Brings the handle back to no transaction, which the next round asserts first.
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
}

// Two rounds over the same list: without a transaction the handle must stay without one, and
// inside an update transaction that transaction must still be there after each call.
TEST_P(MetaCallClasses, PlainCallsRunWithoutATransactionAndOpenNone) {
    for (const auto& c : plain_calls()) {
        SCOPED_TRACE(c.name);
        db_test::output_capture cap;  // unknown value handles are refused
        c.call(q.h);
        cap.finish();
        EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    }
    // Inside a link-count transaction too, which an area-1 read call would
    // not survive.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    for (const auto& c : plain_calls()) {
        SCOPED_TRACE(c.name);
        db_test::output_capture cap;
        c.call(q.h);
        cap.finish();
        // Checked after every call rather than once at the end, so the trace names the call that
        // disturbed the transaction.
        EXPECT_EQ(q.h->trans_kind, DB_TK_UPDATE);
    }
    // Must succeed, which shows that the transaction opened before the loop was still there to be
    // ended.
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
}

using MetaCallClassesDeath = MetaCallClasses;

// Breaks one half of the rule at a time. The first list gets the right area with the wrong kind of
// transaction, the second the right kind on the wrong area, so neither check can hide behind the
// other.
TEST_P(MetaCallClassesDeath, UpdateCallsWithoutTheirUpdateTransactionEndTheProcess) {
    calls_test::expect_each_ends_the_process(q.h, DB_TRANS_READ, DB_AREA_OBJECTS, update_calls());
    // An update transaction, but on the objects' area.
    calls_test::expect_each_ends_the_process(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS,
                                             lc_update_calls());
}
// One schema here, where MetaCallClasses runs through vt_test::schemas. The alias above makes this
// a suite name of its own for gtest, so the two instantiations do not mix although the fixture
// class is the same.
INSTANTIATE_TEST_SUITE_P(Schemas, MetaCallClassesDeath, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);

// ---- The owner's ids -----------------------------------------------------------------------

// The ids the statistics' clock saw: it is read when a call's statistics
// start (after the switch to the owner) and when they end (before the
// switch back).
std::vector<std::pair<uid_t, gid_t>> seen;
// The hook's signature has no room for a context pointer, so the readings go to the global seen.
// The real time is still filled in, so the statistics get a usable clock.
void watching_clock(timeval* tv) {
    // The effective ids are recorded, not the real ones: those are what the switch to the owner
    // changes and what file access is judged by.
    seen.emplace_back(::geteuid(), ::getegid());
    ::gettimeofday(tv, nullptr);
}

// Looks inside a call through the statistics' clock: the qib belongs to a test uid, the hook notes
// the effective ids while the call runs, and the test compares them with the owner's. The
// parameter is the schema.
class MetaCallOwner : public ::testing::TestWithParam<int> {
protected:
    // Neither id is root's, and uid and gid differ from each other, so a switch that was left out
    // or that mixed the two up shows in the comparison.
    static constexpr uid_t owner_uid = 5041;
    static constexpr gid_t owner_gid = 6041;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the qib belongs to a test uid";
        db_enable_dynamic_effective_ids_switch();
        // The statistics are what reads the clock. With none kept, seen would stay empty and
        // expect_owner_then_root would fail on its size.
        env.write_db_conf("-collect -1\n");  // statistics kept, nothing printed
        db_test::qib::options o;
        o.schema = GetParam();
        o.owner_uid = owner_uid;
        o.owner_gid = owner_gid;
        q = std::make_unique<db_test::qib>(env, o);
        ASSERT_NE(q->h, nullptr);
        // Installed last, after the qib has been made, so the hook does not see the work of
        // setting up.
        db_stats_set_clock_for_test(watching_clock);
    }
    void TearDown() override {
        // The hook is not tied to this fixture; left in place, it would go on adding to seen
        // during later tests.
        db_stats_set_clock_for_test(nullptr);
        if (::geteuid() != 0) {
            EXPECT_EQ(::seteuid(0), 0);
        }
        ::setegid(0);
    }
    // The call ran under the owner's ids and left root behind.
    void expect_owner_then_root(const char* name, const call_fn& call) {
        SCOPED_TRACE(name);
        // The hook stays on for the whole test, so readings from starting or aborting a
        // transaction, or from the call before, have to be dropped first.
        seen.clear();
        db_test::output_capture cap;  // the refusals of the arguments
        call(q->h);
        cap.finish();
        // One reading at the start and one at the end are the least a call makes. Without this an
        // empty list would pass the loop below unchecked. A failure leaves just this helper, and
        // the caller goes on to the next call.
        ASSERT_GE(seen.size(), 2u);
        // Every reading has to match, so a call that gives up the owner's ids before its
        // statistics end is caught as well.
        for (const auto& [uid, gid] : seen) {
            EXPECT_EQ(uid, owner_uid);
            EXPECT_EQ(gid, owner_gid);
        }
        EXPECT_EQ(::geteuid(), 0u);
        // Compared with the group kept in db_saved_root_gid and not with 0, as a process with
        // root's uid can have another group.
        EXPECT_EQ(::getegid(), db_saved_root_gid);
    }
    // Declared before q, so it is destroyed after it: members go in reverse order, and the qib is
    // closed while its environment still exists.
    db_test::environment env;
    std::unique_ptr<db_test::qib> q;
};
INSTANTIATE_TEST_SUITE_P(Schemas, MetaCallOwner, vt_test::schemas, vt_test::schema_name);

// Goes through all four tables, giving each call the transaction it needs so that it gets as far
// as its statistics. The transaction rule itself is left to the tests above.
TEST_P(MetaCallOwner, EveryCallRunsUnderTheOwnersIds) {
    db_handle* h = q->h;
    // The qib object, which every qib has (an arrow's far end is told by it).
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_oid_t qib_oid = calls_test::fresh_oid();
    tbs_dbid_t qib = 0;
    ASSERT_EQ(db_obj_create(h, &qib_oid, QIB_MTYPE_QIB, "", 0, 0, nullptr, &qib), DB_OK);
    // Ended and not aborted, so the object stays for the loops below, whose own update
    // transactions are aborted.
    ASSERT_EQ(db_end_trans(h), DB_OK);
    for (const auto& c : update_calls()) {
        // A fresh transaction for every call, aborted afterwards, keeps the changes of one call
        // away from the next.
        ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        expect_owner_then_root(c.name, c.call);
        t = 0;
        token = 0;
        ASSERT_EQ(db_abort_trans(h), DB_OK);
    }
    // The same loop on the link counts' area; under DB_AREA_OBJECTS these calls would end the test
    // process.
    for (const auto& c : lc_update_calls()) {
        ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
        expect_owner_then_root(c.name, c.call);
        ASSERT_EQ(db_abort_trans(h), DB_OK);
    }
    // No transaction is started here, since the read calls open their own.
    for (const auto& c : read_calls()) {
        expect_owner_then_root(c.name, c.call);
        EXPECT_EQ(db_cursor_close(h, &t), DB_OK);
        // Ends the transaction the read call left open. The table changes from A1 to A2 and back,
        // and each call must be able to open one on its own area.
        db_end_trans(h);
    }
    for (const auto& c : plain_calls()) expect_owner_then_root(c.name, c.call);
    // After all the calls, aborted updates included, the qib's check must have nothing to report.
    EXPECT_EQ(q->check(), "");
}

}  // namespace
