// Process variables, tasks, merge type, oids to dbids and the selector kind
// of objects on a real qib: the test matrix of a variable, variables that
// name objects, the cursor over an object's variables, tasks below and from
// feature level 7, the merge-type bits and the newer client's flag, and the
// selector kinds of a process qib's change-management objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "ob/ob_fixture.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj.h"
#include "qib/qib_obj.h"
#include "tbs/status.h"

namespace {

using ob_test::QibTest;

// Shared by the tests below: writes go to the database layer through q->h, reads go through h to
// the calls under test, so a fault in the reading side can't be hidden by a matching one in the
// writing side.
class Pvar : public QibTest {
protected:
    // Stores a variable inside a change of its own. Kind 1 with mtype 0 holds plain text; kind 2
    // holds an object's bare name, and mtype is the metatype that decides the selector prefix on
    // reading, 39 giving "stream:" and 33 "checkpoint:".
    void set_var(tbs_dbid_t obj, const char* name, int kind, qib_mtype_t mtype,
                 const char* value) {
        change([&] { return db_process_set_var(q->h, obj, name, kind, mtype, value); });
    }
};

TEST_P(Pvar, TheTestMatrixAndObjectValuedVariables) {
    const tbs_dbid_t elem = make(5, "f.c");
    open_handle();
    set_var(elem, "plain", 1, 0, "yes");
    set_var(elem, "target", 2, 39, "dev_stream");
    char* v = nullptr;
    ASSERT_EQ(obj_get_process_var(h, elem, "plain", STG_AREA_HEAP, &v), 0);
    EXPECT_STREQ(v, "yes");
    EXPECT_EQ(obj_free_process_var(h, v), 0);
    // An object-valued variable reads back as its selector.
    ASSERT_EQ(obj_get_process_var(h, elem, "target", STG_AREA_HEAP, &v), 0);
    EXPECT_STREQ(v, "stream:dev_stream");
    EXPECT_EQ(obj_free_process_var(h, v), 0);
    // A non-null start value, so that the null check below proves the call itself cleared the
    // output when it found nothing.
    v = reinterpret_cast<char*>(1);
    EXPECT_EQ(obj_get_process_var(h, elem, "unset", STG_AREA_HEAP, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(v, nullptr);
    // The comparison is exact, down to case and trailing blanks, and an object variable is
    // compared in its selector form. A null expectation asks for "not set": an unset variable
    // answers TBS_ST_NOT_FOUND to it, but a mismatch to any text in these rows.
    struct {
        const char* name;
        const char* expected;
        tbs_status_t result;
    } matrix[] = {
        {"plain", "yes", 0},
        {"plain", "Yes", OBJ_PVAR_MISMATCH},
        {"plain", "yes ", OBJ_PVAR_MISMATCH},
        {"plain", nullptr, OBJ_PVAR_MISMATCH},
        {"unset", nullptr, TBS_ST_NOT_FOUND},
        {"unset", "yes", OBJ_PVAR_MISMATCH},
        {"target", "stream:dev_stream", 0},
        {"target", "dev_stream", OBJ_PVAR_MISMATCH},
    };
    for (const auto& c : matrix)
        EXPECT_EQ(obj_test_process_var(h, elem, c.name, c.expected), c.result)
            << c.name << " / " << (c.expected != nullptr ? c.expected : "(null)");
    EXPECT_EQ(h->level, 0);
    // Missing arguments.
    capture();
    // One bad argument per call: object 0, no storage area, no name, and a null value to free.
    EXPECT_EQ(obj_get_process_var(h, 0, "plain", STG_AREA_HEAP, &v), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_process_var(h, elem, "plain", STG_AREA_NULL, &v), TBS_ST_EINVAL);
    EXPECT_EQ(obj_test_process_var(h, elem, nullptr, "x"), TBS_ST_EINVAL);
    EXPECT_EQ(obj_free_process_var(h, nullptr), TBS_ST_EINVAL);
    // Ends the capture and drops its text; the message is looked up in the error log instead.
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_get_process_var\"."),
              std::string::npos);
}

TEST_P(Pvar, TheCursorHandsOutEachVariableOnce) {
    const tbs_dbid_t elem = make(5, "f.c");
    const tbs_dbid_t bare = make(5, "g.c");
    open_handle();
    set_var(elem, "a", 1, 0, "1");
    set_var(elem, "b", 2, 33, "BL1");
    set_var(elem, "c", 1, 0, "3");
    std::map<std::string, std::string> seen;
    // Null both starts a walk and marks its end, so the loop must call before it tests, and the
    // same variable can start the second walk further down.
    qib_cursor_h_t cursor = nullptr;
    int calls_made = 0;
    do {
        char* name = nullptr;
        char* value = nullptr;
        ASSERT_EQ(obj_next_process_var(h, elem, &cursor, STG_AREA_HEAP, &name, &value), 0);
        ++calls_made;
        // The end takes a call of its own, which succeeds with a null cursor and no name or value,
        // so there is nothing to free here.
        if (cursor == nullptr) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(value, nullptr);
            break;
        }
        ASSERT_NE(name, nullptr);
        // The map copies both strings, which must happen before they are freed on the next line.
        seen[name] = value;
        EXPECT_EQ(obj_free_next_process_var(h, name, value), 0);
    } while (calls_made < 10);
    // Three variables and the closing call make 4. The count also catches a variable handed out
    // twice, which the map would silently merge.
    EXPECT_EQ(calls_made, 4);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "1"}, {"b", "checkpoint:BL1"}, {"c", "3"}}));
    // An object without variables: one call, nothing, the cursor null.
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(obj_next_process_var(h, bare, &cursor, STG_AREA_HEAP, &name, &value), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(name, nullptr);
    // Neither walk closes its cursor explicitly; running to the end has to release it.
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(Pvar, TasksFromFeatureLevelSeven) {
    const tbs_dbid_t ver = make(8);
    open_handle();
    std::vector<tbs_dbid_t> linked;
    change([&] {
        char a[] = "T-1", b[] = "T-2", c[] = "T-3";
        qib_task_info_t tasks[3] = {{0, 1, a}, {0, 1, b}, {0, 1, c}};
        const int r = db_obj_tasks_associate(q->h, ver, 0, 3, tasks);
        // The entries start with dbid 0 and are read back after the call, which fills in the dbids
        // the reading side must return.
        for (const auto& t : tasks) linked.push_back(t.dbid);
        return r;
    });
    std::vector<tbs_dbid_t> got;
    qib_cursor_h_t cursor = nullptr;
    int batches = 0;
    // Room for 2 with 3 tasks linked, so one call can't return them all and the cursor has to
    // carry the position on. The limit of 10 stops a cursor that never ends.
    do {
        tbs_dbid_t batch[2] = {};
        int n = -1;
        ASSERT_EQ(obj_get_tasks(h, ver, &cursor, 2, batch, &n), 0);
        ++batches;
        // Tasks count only while the cursor is set; the call that returns it null just ends the
        // walk.
        if (cursor != nullptr) got.insert(got.end(), batch, batch + n);
        if (n > 0) {
            EXPECT_EQ(obj_free_tasks(h, n, batch), 0);
        }
    } while (cursor != nullptr && batches < 10);
    // Below level 7 the call succeeds at once with nothing, even though the tasks were linked in
    // the database above.
    if (fl() < 7) {
        EXPECT_EQ(batches, 1);
        EXPECT_TRUE(got.empty());
    } else {
        // Both lists are sorted because the order of return is not part of the check; comparing
        // vectors still catches a missing or repeated task.
        std::sort(got.begin(), got.end());
        std::sort(linked.begin(), linked.end());
        EXPECT_EQ(got, linked);
    }
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(Pvar, MergeTypeAndOids) {
    const tbs_dbid_t eltype = make(13, "text_file");
    const tbs_dbid_t other = make(13, "binary");
    open_handle();
    for (std::uint32_t bits = 0; bits < 4; ++bits) {
        // The merge type sits in bits 9 and 10; bit 12 is set beside it to show that other flags
        // don't leak in. For bits = 3 the flags are 0x600 | 0x1000 = 0x1600, read back as 3.
        change([&] { return db_obj_set_info(q->h, eltype, bits << 9 | 0x1000); });
        std::int32_t m = -1;
        ASSERT_EQ(obj_get_mergetype(h, eltype, &m), 0);
        EXPECT_EQ(m, static_cast<std::int32_t>(bits));
    }
    // Bit 11 alone decides the refusal: the two bits below it hold 1, which the loop above read
    // without error.
    change([&] { return db_obj_set_info(q->h, eltype, 0x800 | 1u << 9); });
    capture();
    std::int32_t m = -1;
    EXPECT_EQ(obj_get_mergetype(h, eltype, &m), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unknown mergetype - possibly set by newer client."),
              std::string::npos);
    // Oids to dbids, an unknown oid's place 0.
    tbs_oid_t oids[3]{};
    ASSERT_EQ(map_obj_get_oid(h, other, &oids[0]), 0);
    oids[1] = map_test::uuid_n(0x7777);
    ASSERT_EQ(map_obj_get_oid(h, eltype, &oids[2]), 0);
    // Filled with 9 so that the 0 expected in the middle must have been written. Results keep the
    // order of the oids, and one unknown oid does not fail the call.
    tbs_dbid_t dbids[3] = {9, 9, 9};
    ASSERT_EQ(obj_oids_to_dbids(h, oids, 3, dbids), 0);
    EXPECT_EQ(dbids[0], other);
    EXPECT_EQ(dbids[1], 0u);
    EXPECT_EQ(dbids[2], eltype);
    EXPECT_EQ(h->level, 0);
}

// The public entries of the process variables and of the oid lookup hand
// out what their operations do.
TEST_P(Pvar, ThePublicEntries) {
    const tbs_dbid_t elem = make(5, "f.c");
    open_handle();
    set_var(elem, "plain", 1, 0, "yes");
    char* v = nullptr;
    ASSERT_EQ(qib_obj_get_process_var(h, elem, "plain", STG_AREA_HEAP, &v), 0);
    EXPECT_STREQ(v, "yes");
    EXPECT_EQ(qib_obj_free_process_var(h, v), 0);
    EXPECT_EQ(qib_obj_get_process_var(h, elem, "unset", STG_AREA_HEAP, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(qib_obj_test_process_var(h, elem, "plain", "yes"), 0);
    EXPECT_EQ(qib_obj_test_process_var(h, elem, "plain", "no"), OBJ_PVAR_MISMATCH);
    std::vector<std::string> seen;
    qib_cursor_h_t cursor = nullptr;
    // One variable needs two calls. If the cursor never came back null, the loop would run out
    // after four and the null check below would fail.
    for (int i = 0; i < 4; ++i) {
        char* name = nullptr;
        char* value = nullptr;
        ASSERT_EQ(qib_obj_next_process_var(h, elem, &cursor, STG_AREA_HEAP, &name, &value), 0);
        if (cursor == nullptr) break;
        seen.push_back(std::string(name) + "=" + value);
        EXPECT_EQ(qib_obj_free_next_process_var(h, name, value), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"plain=yes"}));
    EXPECT_EQ(cursor, nullptr);
    tbs_oid_t oids[2]{};
    ASSERT_EQ(map_obj_get_oid(h, elem, &oids[0]), 0);
    oids[1] = map_test::uuid_n(0x7778);
    tbs_dbid_t dbids[2] = {9, 9};
    ASSERT_EQ(qib_obj_oids_to_dbids(h, oids, 2, dbids), 0);
    EXPECT_EQ(dbids[0], elem);
    EXPECT_EQ(dbids[1], 0u);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->open_cursors, 0);
    // Bad input: the operation's message and status through the entry.
    capture();
    EXPECT_EQ(qib_obj_get_process_var(h, 0, "plain", STG_AREA_HEAP, &v), TBS_ST_EINVAL);
    captured();
}

TEST_P(Pvar, SelectorKinds) {
    // Activity records by the well-known identity of their type (the
    // database keeps them under the split metatypes of feature level 7 and
    // shows older clients the activity metatype: both give one kind).
    std::map<int, tbs_dbid_t> types, records;
    for (int wk : {34, 55, 56, 57, 61}) {
        types[wk] = make(27, ("actype" + std::to_string(wk)).c_str());
        // The type is flagged as well known and then registered under its number; a failure of
        // either step returns non-zero and shows as something other than DB_OK.
        EXPECT_EQ(q->update([&](auto) {
                      if (db_obj_set_info(q->h, types[wk], OBJ_FLAG_WELL_KNOWN) != 0) return 1;
                      return db_set_wk_obj(q->h, wk, types[wk]);
                  }),
                  DB_OK);
        tbs_dbid_t d = 0;
        const tbs_oid_t oid = map_test::uuid_n(0x9000 + static_cast<unsigned>(wk));
        EXPECT_EQ(q->update([&](auto) {
                      return db_obj_create(q->h, &oid, 28, ("rec" + std::to_string(wk)).c_str(),
                                           types[wk], 0, nullptr, &d);
                  }),
                  DB_OK);
        records[wk] = d;
    }
    const tbs_dbid_t baseline = make(33, "BL1");
    const tbs_dbid_t lbtype = make(20, "REL1");
    const tbs_dbid_t ver = make(8);
    open_handle();
    std::int32_t k = 0;
    // An ordinary qib: the metatype's kind.
    ASSERT_EQ(obj_get_selector_kind(h, records[55], &k), 0);
    EXPECT_EQ(k, 18);
    ASSERT_EQ(obj_get_selector_kind(h, baseline, &k), 0);
    EXPECT_EQ(k, 23);
    ASSERT_EQ(obj_get_selector_kind(h, lbtype, &k), 0);
    EXPECT_EQ(k, 11);
    ASSERT_EQ(obj_get_selector_kind(h, repository, &k), 0);
    EXPECT_EQ(k, 4);
    // A process qib.
    ASSERT_EQ(map_set_qib_type(h, 2), 0);
    // Keys are well-known type numbers and values are selector kinds, so the two 34s are
    // unrelated. Type 34 keeps the ordinary kind 18, while the others get kinds of their own.
    const std::map<int, std::int32_t> by_type = {{34, 18}, {55, 34}, {56, 35}, {57, 36},
                                                 {61, 38}};
    for (auto& [wk, kind] : by_type) {
        ASSERT_EQ(obj_get_selector_kind(h, records[wk], &k), 0) << wk;
        EXPECT_EQ(k, kind) << wk;
    }
    // The baseline moves from 23 to 39, whereas the label type stays at 11 in both sorts of qib.
    ASSERT_EQ(obj_get_selector_kind(h, baseline, &k), 0);
    EXPECT_EQ(k, 39);
    ASSERT_EQ(obj_get_selector_kind(h, lbtype, &k), 0);
    EXPECT_EQ(k, 11);
    // A version has no selector kind.
    capture();
    EXPECT_EQ(obj_get_selector_kind(h, ver, &k), TBS_ST_ERROR);
    EXPECT_EQ(obj_get_selector_kind(h, ver, nullptr), TBS_ST_EINVAL);
    captured();
    EXPECT_NE(error_log().find("Operation \"obj_get_selector_kind\" not supported for object of "
                               "type \"version\"."),
              std::string::npos);
    EXPECT_EQ(h->level, 0);
}

// The two levels lie on either side of 7, so both branches of the tasks test run and the selector
// kinds are checked with both ways of storing activities.
INSTANTIATE_TEST_SUITE_P(Levels, Pvar,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 6},
                                           ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
