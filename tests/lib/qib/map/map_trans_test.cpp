// Nested transactions, operation groups, the caches and the cached getters
// on a qib of each schema, with the database's transaction calls counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "map_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_limits.h"
#include "qib/map_msgs.h"
#include "qib/tsop.h"
#include "qib/utl_restart.h"
#include "db/db_ident.h"
#include "tbs/status.h"

// The access layer of these tests: ACLs govern meta-types the test names.
namespace {
// -1 equals none of the meta-types used here, so by default no type is under ACLs. A test that
// changes it affects the functions below at once, and SetUp puts it back.
int acls_for_mtype = -1;
}  // namespace
// These definitions stand outside the unnamed namespace because the library under test must link
// to them by name. This one admits whoever asks, so opening a qib is not what decides a test.
tbs_status_t acc_check_open_qib(qibinfo*, int, int* allowed) {
    *allowed = 1;
    return 0;
}
// Tells the map layer whether names of a meta-type may be served from its cache. It changes
// nothing in the database, whose own ACLs a test has to set up separately.
tbs_status_t acc_check_acls_enforced(qibinfo*, qib_mtype_t mtype, int* enforced) {
    *enforced = mtype == acls_for_mtype ? 1 : 0;
    return 0;
}
void acc_clear_type_locked() {}

// The type managers of these tests: "whole_copy" for the types the test
// names, a failing look-up for one, counted.
namespace {
// Types for the type manager stub to treat specially. The look-up counter also counts failing
// calls, which is how a test can tell a cached answer from a repeated question.
tbs_dbid_t wc_type = 0, failing_type = 0;
int mgr_lookups = 0;
}  // namespace
// Counts before anything else and clears the flag before the failing type returns, so a failure
// comes back with whole_copy 0 and buf untouched.
tbs_status_t tsop_find_mgr_name(qibinfo*, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy) {
    ++mgr_lookups;
    *whole_copy = 0;
    if (eltype == failing_type) return TBS_ST_ERROR;
    std::snprintf(buf, size, "%s", eltype == wc_type ? "whole_copy" : "text_file_delta");
    *whole_copy = eltype == wc_type ? 1 : 0;
    return 0;
}

namespace {

using namespace map_test;

// Tallies of the database's own transaction calls, not of the map layer's. The difference between
// the two is what the nesting tests measure.
struct counts {
    int starts = 0, ends = 0, aborts = 0, gens = 0;
};
counts calls;

// This and the three functions after it count and then forward to the real database call, so
// transactions really run. A call is counted even when the database refuses it.
int count_start(db_handle* h, int kind, int area, const db_trans_debug_t* debug, tbs_dbid_t* r,
                std::uint32_t* f, tbs_oid_t* o, qib_mtype_t* m, tbs_dbid_t* t, std::uint32_t* fl) {
    ++calls.starts;
    return db_start_trans_get_info(h, kind, area, debug, r, f, o, m, t, fl);
}
int count_end(db_handle* h) {
    ++calls.ends;
    return db_end_trans(h);
}
int count_abort(db_handle* h) {
    ++calls.aborts;
    return db_abort_trans(h);
}
int count_gen(db_handle* h, std::uint32_t* n) {
    ++calls.gens;
    return db_get_db_gen_num(h, n);
}
// Initialised by position: start, end, abort and generation number must stay in the order of the
// members of map_db_trans_ops.
const map_db_trans_ops counting = {count_start, count_end, count_abort, count_gen};

// Gives a test a closed qib of the schema under test, known to the registry, and a registered
// handle whose database has not been opened yet. The call counts start at zero, so the numbers in
// a test are totals for that test alone.
class Trans : public MapTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        MapTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be asked for
        // here before env is used.
        if (IsSkipped()) return;
        acls_for_mtype = -1;
        // The callback's nonzero result makes the update fail, which the ASSERT reports. The dbids
        // are stored in members because the tests name these objects by dbid: the element type has
        // meta-type 13, the pool 12.
        q = std::make_unique<db_test::qib>(*env, db_test::qib::options{.schema = GetParam()});
        // Objects to read: an element type and a pool.
        ASSERT_EQ(q->update([&](auto) {
            tbs_oid_t oid = uuid_n(0x501);
            if (db_obj_create(q->h, &oid, 13, "text_file", 0, 0, nullptr, &eltype) != 0) return 1;
            oid = uuid_n(0x502);
            return db_obj_create(q->h, &oid, 12, "sdft", 0, 0, nullptr, &pool);
        }),
                  DB_OK);
        // Closed before the handle is registered, so that the first transaction of a test is the
        // one that opens the database through the map layer.
        q->close();
        ASSERT_EQ(tbs_str_to_uuid(q->uuid_text.c_str(), &replica), 0);
        start_registry({{replica, qib_oid, "localhost", q->storage}}, {});
        ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(),
                                            "localhost", q->storage.c_str(), 1, 1, &h),
                  0);
        // Cleared and hooked up last, which keeps the work of building the qib out of the counts.
        calls = counts{};
        map_set_db_trans_ops_for_test(&counting);
    }
    // The order matters: the map layer lets go of its handles while the qib they refer to still
    // exists, then the qib goes, and the environment of the base class last.
    void TearDown() override {
        map_reset_for_test();
        q.reset();
        MapTest::TearDown();
    }
    std::unique_ptr<db_test::qib> q;
    tbs_uuid_t replica{};
    tbs_oid_t qib_oid = uuid_n(0x100);
    tbs_dbid_t eltype = 0, pool = 0;
    qibinfo* h = nullptr;
};

// Follows level and the database's counts through an inner and an outer transaction. An end above
// level 1 clears the caller's pointer and lowers the level; the end that reaches 0 is the one
// passed on to the database.
TEST_P(Trans, NestedReadsShareOneTransactionAndTheLastEndCommits) {
    db_handle* a = nullptr;
    db_handle* b = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &b), 0);
    EXPECT_EQ(calls.starts, 1);  // the open's start; the inner one only counts
    EXPECT_EQ(h->level, 2);
    EXPECT_TRUE(timers.empty());  // no idle close during a transaction
    ASSERT_EQ(map_db_end_trans(h, &b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(calls.ends, 0);
    ASSERT_EQ(map_db_end_trans(h, &a), 0);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->in_trans, 0);
    EXPECT_EQ(timers.size(), 1u);  // the idle close, armed
    // A read on the open database with nothing new is left to the database.
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    EXPECT_EQ(calls.starts, 1);
    ASSERT_EQ(map_db_end_trans(h, &a), 0);
    EXPECT_EQ(calls.ends, 2);
    EXPECT_EQ(h->gen_num != MAP_GEN_NUM_UNKNOWN, true);
    // Two outermost transactions have run and the generation number was read once. The second
    // start was not counted either, though its end was, so starts and ends need not be equal;
    // later tests add the two for that reason.
    EXPECT_EQ(calls.gens, 1);
}

// Naming the qib in a trace line may take the control device and the
// registry: untraced, transactions and the database's close ask neither
// (the database's own open asks the registry for the replica).
TEST_P(Trans, UntracedTransactionsAskNeitherTheRegistryNorTheDevice) {
    install_device();
    db_handle* opened = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &opened), 0);
    ASSERT_EQ(map_db_end_trans(h, &opened), 0);
    // Taken after a first transaction has opened the database, because that open itself asks the
    // registry. What follows must leave both numbers where they are.
    const int registry = broker_calls(P_FINDBYUUID) + broker_calls(P_FINDBYSTRING);
    const int device = device_calls;
    // Mixes the cases: rounds 0, 2 and 4 use intent 2, rounds 1 and 3 intent 1, and round 3 ends
    // in an abort.
    for (int i = 0; i < 5; ++i) {
        db_handle* a = nullptr;
        ASSERT_EQ(map_db_start_trans(h, 1, i % 2 ? 1 : 2, &a), 0);
        if (i == 3)
            ASSERT_EQ(map_db_abort_trans(h, &a), 0);
        else
            ASSERT_EQ(map_db_end_trans(h, &a), 0);
    }
    ASSERT_EQ(map_db_close(h), 0);
    EXPECT_EQ(broker_calls(P_FINDBYUUID) + broker_calls(P_FINDBYSTRING), registry);
    EXPECT_EQ(device_calls, device);
}

// The sixty seconds run from the end of the transaction, not from its start. Started at time 0 and
// ended at 100, the database is still open at 159 and closed at 160.
TEST_P(Trans, TheIdleCloseComesSixtySecondsAfterTheLastTransaction) {
    db_handle* a = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &a), 0);
    clock_now += 100;
    ASSERT_EQ(map_db_end_trans(h, &a), 0);
    clock_now += 59;
    fire_due_timers();
    EXPECT_NE(h->dbh, nullptr);
    clock_now += 1;
    fire_due_timers();
    EXPECT_EQ(h->dbh, nullptr);
}

// One transaction covers one area, so asking for area 2 inside area 1 fails without raising the
// level. It stays 1, and the outer end still balances the outer start.
TEST_P(Trans, AnotherAreaInsideATransactionIsRefused) {
    db_handle* a = nullptr;
    db_handle* b = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    capture();
    EXPECT_EQ(map_db_start_trans(h, 2, 1, &b), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Attempt to access two database areas simultaneously (1 and 2)."),
              std::string::npos);
    EXPECT_EQ(h->level, 1);
    ASSERT_EQ(map_db_end_trans(h, &a), 0);
}

// An inner abort goes to the database at once, though an outer level is still open. The outer end
// then has no transaction to commit and lowers the level alone, so the caller's starts and ends
// still pair up.
TEST_P(Trans, StartStartAbortEndUnwindsWithoutTheDatabase) {
    db_handle* a = nullptr;
    db_handle* b = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &b), 0);
    ASSERT_EQ(map_db_abort_trans(h, &b), 0);
    EXPECT_EQ(calls.aborts, 1);
    EXPECT_EQ(h->in_trans, 0);
    EXPECT_EQ(h->level, 1);
    ASSERT_EQ(map_db_end_trans(h, &a), 0);
    EXPECT_EQ(calls.ends, 0);
    EXPECT_EQ(h->level, 0);
    // An end with a null database handle does nothing; with no level open
    // it is a nesting error.
    EXPECT_EQ(map_db_end_trans(h, &a), 0);
    // Borrows the open database's handle to get a pointer that is not null. With level 0 that is
    // an end without a start, whereas the null pointer before it was accepted quietly.
    db_handle* stale = h->dbh;
    capture();
    EXPECT_EQ(map_db_end_trans(h, &stale), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Improperly nested transactions."), std::string::npos);
}

// After the inner abort the handle is at level 1 with no transaction running. A start there must
// fail: work done in a fresh transaction would otherwise look like part of the one that was lost.
TEST_P(Trans, AStartAfterAnInnerAbortIsAnErrorAndTheProcessGoesOn) {
    db_handle* a = nullptr;
    db_handle* b = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &b), 0);
    ASSERT_EQ(map_db_abort_trans(h, &b), 0);
    db_handle* c = nullptr;
    capture();
    EXPECT_EQ(map_db_start_trans(h, 1, 1, &c), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("No transaction in progress despite nonzero transaction count: 1."),
              std::string::npos);
    EXPECT_EQ(c, nullptr);
    // The outer level can still be closed with an abort, and that brings the handle back to level
    // 0, from which a start works again.
    ASSERT_EQ(map_db_abort_trans(h, &a), 0);
    EXPECT_EQ(h->level, 0);
    // Unwound, the handle works again.
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &c), 0);
    ASSERT_EQ(map_db_end_trans(h, &c), 0);
}

// Covers the opposite mismatch: level 0 while in_trans is still set. The start fails, but it
// aborts the leftover transaction on its way, so the next start succeeds.
TEST_P(Trans, AnOutermostStartFindingAStrayTransactionClearsIt) {
    db_handle* a = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &a), 0);
    h->level = 0;  // a level lost, the transaction still marked
    db_handle* b = nullptr;
    capture();
    EXPECT_EQ(map_db_start_trans(h, 1, 1, &b), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Attempt to start a transaction when transaction already in "
                               "progress."),
              std::string::npos);
    EXPECT_EQ(h->in_trans, 0);
    EXPECT_EQ(calls.aborts, 1);
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &b), 0);
    ASSERT_EQ(map_db_end_trans(h, &b), 0);
}

// A level that the library opened and did not close is forced shut and reported. A level taken
// through map_db_start_trans_ext belongs to the caller and is counted in explicit_count, so the
// same check leaves it alone.
TEST_P(Trans, APublicEntryThatLeftALevelOpenReportsIt) {
    db_handle* a = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &a), 0);
    capture();
    EXPECT_EQ(map_db_abort_if_trans(h), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Transaction in progress -- forcing abort"), std::string::npos);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->in_trans, 0);
    // A caller-held transaction stays.
    ASSERT_EQ(map_db_start_trans_ext(h, 1, 1), 0);
    EXPECT_EQ(map_db_abort_if_trans(h), 0);
    EXPECT_EQ(h->level, 1);
    ASSERT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_EQ(h->explicit_count, 0);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(map_db_abort_if_trans(h), 0);
}

// An operation group keeps one transaction open across several calls, with a fixed end. Were the
// timer moved by each call, a busy caller could hold the transaction open without limit.
TEST_P(Trans, AGroupEndsByItsTimerAndLaterCallsDoNotPushItBack) {
    ASSERT_EQ(map_db_start_op_group(h), 0);
    EXPECT_EQ(h->explicit_count, 1);
    ASSERT_EQ(timers.size(), 1u);  // the group's end; no idle close inside it
    const std::int64_t due = timers[0].due_us;
    EXPECT_EQ(due - now_us(), MAP_GROUP_TIMEOUT_USEC);
    // Twenty reads inside the group share its transaction and leave its end
    // where it was.
    for (int i = 0; i < 20; ++i) {
        qib_mtype_t m = 0;
        ASSERT_EQ(map_obj_get_mtype(h, eltype, &m), 0);
        EXPECT_EQ(m, 13);
    }
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].due_us, due);
    // Saved to show that the timer ends the group with one commit and starts nothing in its place.
    const int starts = calls.starts;
    EXPECT_EQ(calls.ends, 0);
    ASSERT_EQ(map_db_start_op_group(h), 0);  // in a transaction: nothing
    // 50 ms after the start the timer ends the group.
    map_test::clock_now += 1;
    fire_due_timers();
    EXPECT_EQ(h->in_trans, 0);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.starts, starts);
    EXPECT_EQ(h->group_timer, nullptr);
    EXPECT_EQ(h->explicit_count, 0);
}

// Stopping by hand must also cancel the timer, or it would fire later on a handle whose group is
// already over.
TEST_P(Trans, StoppingAGroupCancelsItsTimer) {
    ASSERT_EQ(map_db_start_op_group(h), 0);
    ASSERT_NE(h->group_timer, nullptr);
    ASSERT_EQ(map_db_stop_op_group(h), 0);
    EXPECT_EQ(h->group_timer, nullptr);
    EXPECT_EQ(h->in_trans, 0);
    EXPECT_EQ(map_db_stop_op_group(h), 0);  // nothing in progress
    // A group inside a caller's transaction starts nothing, and its stop
    // ends one level of the caller's.
    ASSERT_EQ(map_db_start_trans_ext(h, 1, 1), 0);
    ASSERT_EQ(map_db_start_op_group(h), 0);
    EXPECT_EQ(h->group_timer, nullptr);
    capture();
    EXPECT_EQ(map_db_stop_op_group(h), TBS_ST_ERROR);
    captured();
    // The stop returned an error and yet the caller's level is gone, so the test has no
    // transaction left to end here.
    EXPECT_EQ(h->level, 0);
}

// Shows how to interrupt nested transactions and come back to the same depth: read area and
// intent, end all levels, then restart at the level that was reported.
TEST_P(Trans, CommittingAllLevelsAndRestartingThem) {
    db_handle* a = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &a), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &a), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &a), 0);
    int area = 0, intent = 0, level = 0;
    // Must be read before the transaction ends, since the restart needs area and intent and the
    // end takes the level to 0.
    ASSERT_EQ(map_get_curr_trans_info(h, &area, &intent, &level), 0);
    EXPECT_EQ(level, 3);
    int n = -1;
    // Three levels end with one commit, because the database saw one transaction; n keeps the
    // depth, 3, for the restart.
    ASSERT_EQ(map_really_end_trans(h, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(h->level, 0);
    ASSERT_EQ(map_restart_trans_at_level(h, area, intent, n), 0);
    EXPECT_EQ(h->level, 3);
    EXPECT_EQ(map_db_write_trans_in_progress(h), 1);
    ASSERT_EQ(map_really_end_trans(h, &n), 0);
    // With nothing open this succeeds and reports 0 levels, so a caller need not check first.
    ASSERT_EQ(map_really_end_trans(h, &n), 0);
    EXPECT_EQ(n, 0);
}

// ---- Caches --------------------------------------------------------------------------

TEST_P(Trans, ANewHandleInAFreshProcessCachesNothing) {
    qib_mtype_t m = 0;
    ASSERT_EQ(map_obj_get_mtype(h, eltype, &m), 0);
    ASSERT_EQ(map_obj_get_mtype(h, eltype, &m), 0);
    // Two reads and no probe: the disabled cache is passed by before it counts, and its table is
    // not even allocated.
    EXPECT_EQ(h->mtype_cache.probes, 0);
    EXPECT_EQ(h->mtype_cache.table, nullptr);
    EXPECT_EQ(h->quick_read_state, 2);
    tbs_dbid_t e = 0;
    capture();
    map_ver_get_elem(h, eltype, &e);  // not a version: the read fails
    captured();
    EXPECT_EQ(h->ver_elem_cache.probes, 1);  // counted while disabled
}

// A null handle with the last argument set acts on the existing handle and on the default for new
// ones together. The enabled states form a stack: two pushes give 1 then 0, and two pops give 1
// then 0 again.
TEST_P(Trans, PushPopAndTheDefault) {
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_PUSH_ENABLE, 1), 0);
    EXPECT_EQ(h->mtype_cache.enabled, 1);
    EXPECT_EQ(map_enable_caching, 1);
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_PUSH_DISABLE, 1), 0);
    EXPECT_EQ(h->mtype_cache.enabled, 0);
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_POP, 1), 0);
    EXPECT_EQ(h->mtype_cache.enabled, 1);
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_POP, 1), 0);
    EXPECT_EQ(h->mtype_cache.enabled, 0);
    EXPECT_EQ(map_enable_caching, 0);
    capture();
    // Four misuses: a pop with nothing pushed, a push for a single handle, a push without the
    // default flag, and an action number that does not exist.
    EXPECT_EQ(map_all_cache_action(nullptr, QIB_CACHE_POP, 1), TBS_ST_ERROR);
    EXPECT_EQ(map_all_cache_action(h, QIB_CACHE_PUSH_ENABLE, 1), TBS_ST_ERROR);
    EXPECT_EQ(map_all_cache_action(nullptr, QIB_CACHE_PUSH_ENABLE, 0), TBS_ST_ERROR);
    EXPECT_EQ(map_all_cache_action(h, 9, 0), TBS_ST_ERROR);
    captured();
    // Enable with the default set replaces the top: a pop returns below it.
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_PUSH_DISABLE, 1), 0);
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1), 0);
    EXPECT_EQ(map_cache_stack_entry(map_cache_stack_ptr()), 1);
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_POP, 1), 0);
    EXPECT_EQ(h->mtype_cache.enabled, 0);
}

// Two reads of one meta-type are a miss and a hit, which gives the expected hits=1, probes=2 and
// 50%.
TEST_P(Trans, StatisticsLinesPerHandle) {
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    qib_mtype_t m = 0;
    ASSERT_EQ(map_obj_get_mtype(h, eltype, &m), 0);
    ASSERT_EQ(map_obj_get_mtype(h, eltype, &m), 0);
    capture();
    ASSERT_EQ(map_all_cache_action(nullptr, QIB_CACHE_PRINT_STATS, 0), 0);
    const std::string out = captured();
    const char* order[] = {"qib wkobj cache", "qib mtype cache:  hits=1  probes=2  rate=50%",
                           "qib poolkind",    "qib tsop_wc_mgr",
                           "qib name cache",  "qib oid/dbid",
                           "userobj cache",   "objflags",
                           "objtype",         "fstat cache",
                           "master id/dbid",  "eacl cache",
                           "objperm",         "verelem",
                           "verbranch"};
    std::size_t at = out.find(q->storage);
    ASSERT_NE(at, std::string::npos) << out;
    // Searching onward from the previous match checks the order of the lines as well as their
    // presence.
    for (const char* line : order) {
        const std::size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    // A cache that was not probed prints 0%, so the rate must not be divided by its probe count of
    // 0.
    EXPECT_NE(out.find("qib name cache:  hits=0  probes=0  rate=0%"), std::string::npos);
}

// The cache holds 128 pairs that can be looked up from either side. Saving 129 drops pair 1, and
// it must vanish from both directions, or an oid would still lead to a dbid that was dropped.
TEST_P(Trans, TheOidCacheDropsItsOldestPastTheBound) {
    map_all_cache_action(h, QIB_CACHE_ENABLE, 0);
    for (unsigned i = 1; i <= 129; ++i) {
        const tbs_oid_t oid = uuid_n(0x7000 + i);
        map_oid_cache_save(h, i, &oid);
    }
    EXPECT_EQ(h->dbid_cache.count, 128);
    tbs_oid_t oid{};
    tbs_dbid_t dbid = 0;
    EXPECT_FALSE(map_oid_cache_lookup_by_dbid(h, 1, &oid));
    const tbs_oid_t first = uuid_n(0x7001);
    EXPECT_FALSE(map_oid_cache_lookup_by_oid(h, &first, &dbid));
    EXPECT_TRUE(map_oid_cache_lookup_by_dbid(h, 2, &oid));
    // A new oid for a present dbid replaces it without changing the count.
    const tbs_oid_t fresh = uuid_n(0x8000);
    map_oid_cache_save(h, 2, &fresh);
    EXPECT_EQ(h->dbid_cache.count, 128);
    ASSERT_TRUE(map_oid_cache_lookup_by_oid(h, &fresh, &dbid));
    EXPECT_EQ(dbid, 2u);
    const tbs_oid_t old2 = uuid_n(0x7002);
    // The replaced oid must stop resolving too; otherwise two oids would lead to dbid 2.
    EXPECT_FALSE(map_oid_cache_lookup_by_oid(h, &old2, &dbid));
}

// Each round adds one name more than the bound under fresh dbids: 1 to 4097, then from 10001, then
// from 20001. After a round, its own first name is gone and its second is the oldest one kept.
TEST_P(Trans, TheNameCacheKeeps4096NamesFirstInFirstOut) {
    map_all_cache_action(h, QIB_CACHE_ENABLE, 0);
    for (int round = 0; round < 3; ++round) {
        for (unsigned i = 1; i <= QIB_CACHE_MAX_ENTRIES + 1; ++i)
            map_add_nce(h, i + round * 10000u, 0,
                        std::string("n").append(std::to_string(i)).c_str());
        EXPECT_EQ(h->name_cache.count, QIB_CACHE_MAX_ENTRIES);
        EXPECT_EQ(map_name_cache_find(h, 1 + round * 10000u), nullptr);
        ASSERT_NE(map_name_cache_find(h, 2 + round * 10000u), nullptr);
    }
    // Memory stays flat: the table holds its bound, never more cells.
    EXPECT_EQ(h->name_cache.table->count, static_cast<std::uint32_t>(QIB_CACHE_MAX_ENTRIES));
    // 20002 is still cached from the last round, so this replaces the name of an existing entry.
    map_add_nce(h, 20002, 0, "renamed");
    EXPECT_STREQ(map_name_cache_find(h, 20002)->name, "renamed");
    map_name_cache_action(h, QIB_CACHE_FLUSH);
    EXPECT_EQ(h->name_cache.table, nullptr);
}

// ---- Getters --------------------------------------------------------------------------

TEST_P(Trans, WellKnownObjectsAndTheIndexBound) {
    tbs_dbid_t d = 99;
    ASSERT_EQ(map_get_wk_obj(h, 2, &d), 0);  // the root directory element, if the qib has one
    // The second question about the same object adds one probe and must give the first answer.
    const int probes = h->wkobj_probes;
    tbs_dbid_t again = 0;
    ASSERT_EQ(map_get_wk_obj(h, 2, &again), 0);
    EXPECT_EQ(again, d);
    EXPECT_EQ(h->wkobj_probes, probes + 1);
    // 88 is the first index past the end; 87, used below, is the last valid one. A refused index
    // must also set the result to 0, which the 7 stored beforehand makes visible.
    for (int bad : {88, -1, 1000}) {
        d = 7;
        capture();
        EXPECT_EQ(map_get_wk_obj(h, bad, &d), TBS_ST_ERROR) << bad;
        captured();
        EXPECT_EQ(d, 0u);
    }
    EXPECT_NE(error_log().find("Invalid input arguments to \"map_get_wk_obj\"."),
              std::string::npos);
    ASSERT_EQ(map_get_wk_obj(h, 87, &d), 0);
    EXPECT_EQ(d, 0u);  // none bound: asked again next time
    // Finding nothing is reported by leaving index as it was, with status 0. A caller therefore
    // has to store a value it can recognise before the call, as -5 is here.
    int index = -5;
    ASSERT_EQ(map_find_wk_obj(h, 123456, 13, &index), 0);
    EXPECT_EQ(index, -5);
    EXPECT_EQ(h->level, 0);
}

// Separates a first read, which reports missed as 1, from a repeated one answered without the
// database. It then checks how unknown, null and zero ids are told apart.
TEST_P(Trans, ObjectInformationFromTheCachesAndTheQuickReads) {
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    std::uint32_t flags = 7;
    int missed = -1;
    ASSERT_EQ(map_obj_get_info_general(h, eltype, &flags, nullptr, nullptr, nullptr, &missed), 0);
    EXPECT_EQ(missed, 1);
    EXPECT_EQ(h->quick_read_state, 2);
    const int starts = calls.starts;
    qib_mtype_t m = 0;
    tbs_dbid_t type = 9;
    tbs_oid_t oid{};
    // The first call asked for the flags alone, yet this one gets meta-type, type and oid with
    // missed 0 and no new start: the first read kept more than was asked for.
    ASSERT_EQ(map_obj_get_info_general(h, eltype, &flags, &m, &type, &oid, &missed), 0);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(m, 13);
    EXPECT_EQ(text(oid), text(uuid_n(0x501)));
    EXPECT_EQ(calls.starts, starts);
    tbs_dbid_t back = 0;
    ASSERT_EQ(map_obj_oid_to_dbid(h, &oid, &back), 0);
    EXPECT_EQ(back, eltype);
    // An oid that nobody has is an ordinary answer, NOT_FOUND without a message. The null oid
    // further down is a wrong argument and gives TBS_ST_ERROR.
    const tbs_oid_t nobody = uuid_n(0x9999);
    capture();
    EXPECT_EQ(map_obj_oid_to_dbid(h, &nobody, &back), TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(back, 0u);
    const tbs_oid_t null_oid{};
    capture();
    EXPECT_EQ(map_obj_oid_to_dbid(h, &null_oid, &back), TBS_ST_ERROR);
    EXPECT_EQ(map_obj_get_info_general(h, 0, &flags, &m, &type, &oid, &missed), TBS_ST_ERROR);
    captured();
    // m still held 13 from the earlier read, so 0 shows that a refused call clears its outputs.
    EXPECT_EQ(m, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Trans, NamesArePermissionCheckedForTheCaller) {
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    char buf[64];
    ASSERT_EQ(map_obj_get_name(h, eltype, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "text_file");
    // Cached: a buffer one byte short of the name and its terminator.
    char small[9];
    capture();
    EXPECT_EQ(map_obj_get_name(h, eltype, sizeof small, small), TBS_ST_ENAMETOOLONG);
    captured();
    tbs_dbid_t found = 0;
    ASSERT_EQ(map_obj_resolve_name(h, 13, "text_file", &found), 0);
    EXPECT_EQ(found, eltype);
    EXPECT_EQ(map_name_cache_find(h, eltype)->mtype, 13);
    EXPECT_EQ(h->level, 0);
}

// Names of pools behind their ACL: the database decides for the request's
// caller; a name it granted one caller is never handed to another from the
// cache, and a caller to whom ACLs do not apply is served from it.
TEST_P(Trans, NamesBehindTheirAclAreDecidedForEachCaller) {
    if (GetParam() != DB_SCHEMA_80) GTEST_SKIP() << "access control is schema 80";
    ASSERT_EQ(q->open(), DB_OK);
    // The list for meta-type 12 names 4242 alone, so the reader is on it and the stranger, 4343,
    // is not. These are the rights the database itself will check.
    secure_qib(*q, qib_oid, {{12, {{4242, 0x2000}}}});
    q->close();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    // The database's list is not enough: the map layer learns from this that pool names are under
    // ACLs and that its cache must not answer for them.
    acls_for_mtype = 12;
    char buf[64];
    qib_caller_t reader = caller_of(4242, 4242);
    qib_caller_t stranger = caller_of(4343, 4343);
    {
        // Sets the caller for the block and takes it back at the closing brace. Each block
        // therefore speaks for one caller, and the checks between the blocks run for neither.
        qib_caller_scope scope(&stranger);
        std::strcpy(buf, "junk");
        EXPECT_EQ(map_obj_get_name(h, pool, sizeof buf, buf), TBS_ST_NOT_FOUND);
        EXPECT_STREQ(buf, "");
        tbs_dbid_t found = 7;
        EXPECT_EQ(map_obj_resolve_name(h, 12, "sdft", &found), TBS_ST_NOT_FOUND);
        EXPECT_EQ(found, 0u);
    }
    // A refusal must leave no entry behind, not even an empty one.
    EXPECT_EQ(map_name_cache_find(h, pool), nullptr);
    {
        qib_caller_scope scope(&reader);
        ASSERT_EQ(map_obj_get_name(h, pool, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "sdft");
        tbs_dbid_t found = 0;
        ASSERT_EQ(map_obj_resolve_name(h, 12, "sdft", &found), 0);
        EXPECT_EQ(found, pool);
    }
    // The name the reader was granted is cached ...
    ASSERT_NE(map_name_cache_find(h, pool), nullptr);
    EXPECT_EQ(map_name_cache_find(h, pool)->mtype, 12);
    // Saved to show that the stranger's refusal comes from the database: had the cache been used,
    // this count would have risen.
    const int hits = h->name_cache.hits;
    {
        // ... and still refused to the stranger, the cache not consulted.
        qib_caller_scope scope(&stranger);
        EXPECT_EQ(map_obj_get_name(h, pool, sizeof buf, buf), TBS_ST_NOT_FOUND);
        tbs_dbid_t found = 7;
        EXPECT_EQ(map_obj_resolve_name(h, 12, "sdft", &found), TBS_ST_NOT_FOUND);
    }
    EXPECT_EQ(h->name_cache.hits, hits);
    // Without ACLs over pools the entry serves.
    acls_for_mtype = -1;
    // A start on an open database may go uncounted while its end is counted, so the sum is
    // compared. Unchanged, it shows that the cached name needed no transaction at all.
    const int starts = calls.starts + calls.ends;
    ASSERT_EQ(map_obj_get_name(h, pool, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "sdft");
    EXPECT_EQ(h->name_cache.hits, hits + 1);
    EXPECT_EQ(calls.starts + calls.ends, starts);
    EXPECT_EQ(h->level, 0);
}

// Eight slots hold the pool kinds, newest first. Nine pools are the fewest that push one out, and
// kinds of 1 + i % 3 make neighbouring pools differ, so a wrong slot shows.
TEST_P(Trans, PoolKindsAndMastersComeFromTheirSlots) {
    // Nine pools with their kinds, and a master for the element type.
    std::vector<tbs_dbid_t> pools;
    tbs_dbid_t replica_obj = 0;
    ASSERT_EQ(q->open(), DB_OK);
    ASSERT_EQ(q->update([&](auto) {
        for (int i = 0; i < 9; ++i) {
            const tbs_oid_t oid = uuid_n(0x600 + static_cast<unsigned>(i));
            const std::string name = "pool" + std::to_string(i);
            tbs_dbid_t d = 0;
            if (db_obj_create(q->h, &oid, 12, name.c_str(), 0, 0, nullptr, &d) != 0) return 1;
            qib_pool_info_t info{};
            info.kind = static_cast<qib_poolkind_t>(1 + i % 3);
            // The member is a plain char pointer, hence the cast; the text is empty.
            info.text = const_cast<char*>("");
            if (db_pool_set_info(q->h, d, &info) != 0) return 2;
            pools.push_back(d);
        }
        const tbs_oid_t oid = uuid_n(0x6ff);
        if (db_obj_create(q->h, &oid, 24, "replica", 0, 0, nullptr, &replica_obj) != 0) return 3;
        return db_obj_set_master(q->h, eltype, replica_obj);
    }),
              DB_OK);
    q->close();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    std::int32_t kind = -1;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(map_pool_get_poolkind(h, pools[i], &kind), 0) << i;
        EXPECT_EQ(kind, 1 + i % 3) << i;
    }
    EXPECT_EQ(h->poolkind[0].pool, pools[7]);  // newest first
    const int probes = h->poolkind_stats.probes, hits = h->poolkind_stats.hits;
    const int starts = calls.starts;
    // pools[0] sits in the last of the eight slots, so this hit shows that the whole array is
    // searched.
    ASSERT_EQ(map_pool_get_poolkind(h, pools[0], &kind), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(h->poolkind_stats.probes, probes + 1);
    EXPECT_EQ(h->poolkind_stats.hits, hits + 1);
    // The ninth pushes the oldest out: looking it up again reads the database.
    ASSERT_EQ(map_pool_get_poolkind(h, pools[8], &kind), 0);
    EXPECT_EQ(kind, 3);
    // pools[0] was read again just before pools[8] came in and is dropped all the same: a hit does
    // not renew an entry, and the slots go by order of arrival.
    ASSERT_EQ(map_pool_get_poolkind(h, pools[0], &kind), 0);
    EXPECT_EQ(h->poolkind_stats.hits, hits + 1);
    EXPECT_GT(calls.starts + calls.ends, starts);
    capture();
    EXPECT_EQ(map_pool_get_poolkind(h, 0, &kind), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(kind, 0);

    tbs_dbid_t master = 5;
    ASSERT_EQ(map_get_master(h, eltype, &master), 0);
    EXPECT_EQ(master, replica_obj);
    // Set back to 0 so that the cached answer has to be stored and not merely left over from the
    // first call.
    master = 0;
    const int mhits = h->master_stats.hits;
    ASSERT_EQ(map_get_master(h, eltype, &master), 0);
    EXPECT_EQ(master, replica_obj);
    EXPECT_EQ(h->master_stats.hits, mhits + 1);
    // This database answers 0 for an object that has no master recorded.
    ASSERT_EQ(map_get_master(h, pools[1], &master), 0);
    EXPECT_EQ(master, 0u);
    EXPECT_EQ(h->level, 0);
}

// The answer depends on the type managers and not on stored objects, so a closed database must
// stay closed. The look-ups come to 3: the element type once, the pool's dbid once and the failing
// type once, while type 0 is refused before a manager is asked.
TEST_P(Trans, TheWholeCopyQuestionAsksTheTypeManagersOnceAndOpensNoTransaction) {
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    wc_type = eltype;
    failing_type = 0x777;
    mgr_lookups = 0;
    int wc = -1;
    const counts before = calls;
    ASSERT_EQ(map_eltype_get_tsop_wc_mgr(h, eltype, &wc), 0);
    EXPECT_EQ(wc, 1);
    ASSERT_EQ(map_eltype_get_tsop_wc_mgr(h, eltype, &wc), 0);
    EXPECT_EQ(wc, 1);
    EXPECT_EQ(mgr_lookups, 1);
    EXPECT_EQ(h->tsop_wc_stats.hits, 1);
    ASSERT_EQ(map_eltype_get_tsop_wc_mgr(h, pool, &wc), 0);
    EXPECT_EQ(wc, 0);
    // A failing look-up: its status, the flag 0, nothing kept.
    wc = 1;
    EXPECT_EQ(map_eltype_get_tsop_wc_mgr(h, failing_type, &wc), TBS_ST_ERROR);
    EXPECT_EQ(wc, 0);
    // The newest answer is kept in slot 0, so a failure that had been stored would be found there
    // and repeated without asking again.
    EXPECT_NE(h->tsop_wc[0].eltype, failing_type);
    capture();
    EXPECT_EQ(map_eltype_get_tsop_wc_mgr(h, 0, &wc), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(mgr_lookups, 3);
    EXPECT_EQ(calls.starts, before.starts);
    EXPECT_EQ(calls.ends, before.ends);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->dbh, nullptr);  // not even opened
}

// An identity is cached under its domain and its name together, in four slots. Five domains with
// one identity each give distinct keys for one user and are one more than the slots hold.
TEST_P(Trans, UserIdentitiesAreFoundByKindAndName) {
    // Five domains, one identity "S-<n>" of the user in each.
    std::vector<tbs_dbid_t> domains;
    tbs_dbid_t user = 0;
    ASSERT_EQ(q->open(), DB_OK);
    ASSERT_EQ(q->update([&](auto) {
        for (unsigned i = 0; i < 5; ++i) {
            const tbs_oid_t oid = uuid_n(0x800 + i);
            tbs_dbid_t d = 0;
            const std::string name = "d" + std::to_string(i);
            if (db_obj_create(q->h, &oid, 34, name.c_str(), 0, 0, nullptr, &d) != 0) return 1;
            domains.push_back(d);
        }
        const tbs_oid_t oid = uuid_n(0x8ff);
        if (db_obj_create(q->h, &oid, 32, "ann", 0, 0, nullptr, &user) != 0) return 2;
        // The structures take pointers to writable characters, so these are arrays and not string
        // literals.
        static char login[] = "ann";
        static char ids[5][8] = {"S-0", "S-1", "S-2", "S-3", "S-4"};
        qib_local_user_data_t local[5];
        // The login is the same in all five entries; domain i goes with "S-i", so the pair decides
        // the match.
        for (int i = 0; i < 5; ++i) local[i] = {domains[i], login, ids[i]};
        static char uname[] = "Ann", text[] = "";
        qib_user_info_t info{uname, text, 5, local};
        return db_user_set_info(q->h, user, &info);
    }),
              DB_OK);
    q->close();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    tbs_dbid_t got = 0;
    ASSERT_EQ(map_get_userobj(h, domains[0], "S-0", &got), 0);
    EXPECT_EQ(got, user);
    got = 0;
    ASSERT_EQ(map_get_userobj(h, domains[0], "S-0", &got), 0);
    EXPECT_EQ(got, user);
    EXPECT_EQ(h->userobj_stats.hits, 1);
    // The same name of another kind, another name of the same kind: neither
    // is the cached identity; neither exists, and nothing is cached for them.
    got = 9;
    // "S-0" exists, but in domain 0; the next call has the right domain and the wrong name. A
    // cache that compared one half of the key would wrongly return the user for one of them.
    EXPECT_EQ(map_get_userobj(h, domains[1], "S-0", &got), TBS_ST_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(map_get_userobj(h, domains[0], "S-1", &got), TBS_ST_NOT_FOUND);
    EXPECT_EQ(h->userobj_stats.hits, 1);
    // Slot 1 is still empty after two failed look-ups, so an identity created later is not hidden
    // by an earlier miss.
    EXPECT_EQ(h->userobj[1].name, nullptr);
    EXPECT_EQ(h->level, 0);
    // Four slots: the fifth identity pushes the first out.
    for (int i = 1; i < 5; ++i) {
        const std::string id = "S-" + std::to_string(i);
        ASSERT_EQ(map_get_userobj(h, domains[i], id.c_str(), &got), 0) << i;
    }
    EXPECT_STREQ(h->userobj[0].name, "S-4");
    const int hits = h->userobj_stats.hits;
    // The user is found again, but through the database: the hit count does not move because "S-4"
    // to "S-1" now fill the four slots.
    ASSERT_EQ(map_get_userobj(h, domains[0], "S-0", &got), 0);
    EXPECT_EQ(h->userobj_stats.hits, hits);
    capture();
    EXPECT_EQ(map_get_userobj(h, domains[0], nullptr, &got), TBS_ST_ERROR);
    captured();
    // A flush frees the names.
    ASSERT_EQ(map_userobj_cache_action(h, QIB_CACHE_FLUSH), 0);
    EXPECT_EQ(h->userobj[0].name, nullptr);
}

// ---- Restart of long read transactions ------------------------------------------------

std::int32_t restart_clock = 1000;
// Replaces the clock of the restart code, so that a test sets the speed of a walk by stepping
// restart_clock in seconds.
std::int32_t read_restart_clock() {
    return restart_clock;
}

// The divisor is the number of calls between looks at the clock. It is fitted to the calls made
// per second, so that a slow walk looks often and a fast one seldom, within the limit of quantum
// plus 5.
TEST_P(Trans, TheRestartDivisorFollowsTheWalksSpeed) {
    utl_restart_reset_env_for_test();
    utl_restart_set_clock_for_test(read_restart_clock);
    restart_clock = 1000;
    utl_trans_restart_t* r = nullptr;
    ASSERT_EQ(utl_setup_transaction_restart(0, 0, &r), 0);
    EXPECT_EQ(r->quantum, 2);
    // With the default quantum of 2 the limit is 2 + 5 = 7.
    EXPECT_EQ(r->divisor_max, 7);
    db_handle* dbh = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &dbh), 0);
    // 100 calls in one second: D = 100 / 1 / 20 = 5.
    for (int i = 0; i < 99; ++i) ASSERT_EQ(utl_restart_trans(r, h, &dbh), 0);
    restart_clock += 1;
    // The hundredth call, and the first to see the clock one second on.
    ASSERT_EQ(utl_restart_trans(r, h, &dbh), 0);
    EXPECT_EQ(r->divisor, 5);
    EXPECT_EQ(r->restarts, 0);
    // Past the quantum the transaction restarts.
    restart_clock += 1;
    // With a divisor of 5, five calls are sure to include one look at the clock. It then reads two
    // seconds after the start, which reaches the quantum, so there is exactly one restart.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(utl_restart_trans(r, h, &dbh), 0);
    EXPECT_EQ(r->restarts, 1);
    // After a restart the caller holds a usable handle at the same level, and the end that follows
    // pairs with its own start.
    EXPECT_NE(dbh, nullptr);
    EXPECT_EQ(h->level, 1);
    ASSERT_EQ(map_db_end_trans(h, &dbh), 0);
    utl_free_transaction_restart(r);
    // A fast walk is held at quantum + 5.
    ASSERT_EQ(utl_setup_transaction_restart(0, 0, &r), 0);
    // A thousand calls in a second would give 1000 / 1 / 20 = 50, which is cut to 7. The handle
    // may be null because one second is less than the quantum, so no restart is due.
    for (int i = 0; i < 999; ++i) utl_restart_trans(r, nullptr, &dbh);
    restart_clock += 1;
    utl_restart_trans(r, nullptr, &dbh);
    EXPECT_EQ(r->divisor, 7);
    utl_free_transaction_restart(r);
    // A null restart state is accepted and does nothing, so a walk can make the call whether or
    // not it set up restarts.
    EXPECT_EQ(utl_restart_trans(nullptr, h, &dbh), 0);
    // Takes this test's clock out again, since the setting outlives the test.
    utl_restart_set_clock_for_test(nullptr);
}

// Runs the environment values through set-up. A static divisor counts when it is a positive
// number; 0, a negative number or text leaves the adaptive divisor in force, starting at 1, so
// that it can never be 0 as a divisor.
TEST_P(Trans, BadStaticDivisorsFallBackToTheAdaptiveOne) {
    struct row {
        const char* quantum;
        const char* divisor;
        int is_static, d, max;
    };
    // The last column is quantum plus 5: 7 for the default of 2, and 15 for 10. A quantum of -9
    // would give -4, and the limit is held at 1.
    const row rows[] = {{nullptr, "100", 1, 100, 7}, {nullptr, "0", 0, 1, 7},
                        {nullptr, "-3", 0, 1, 7},    {nullptr, "junk", 0, 1, 7},
                        {"10", nullptr, 0, 1, 15},   {"-9", nullptr, 0, 1, 1}};
    for (const row& w : rows) {
        // The settings are remembered between set-ups, so they are forgotten before each row;
        // otherwise the first row's values would serve for all.
        utl_restart_reset_env_for_test();
        if (w.quantum) ::setenv("CORVANDEL_QIB_TRANS_QUANTUM", w.quantum, 1);
        if (w.divisor) ::setenv("CORVANDEL_QIB_STATIC_DIVISOR", w.divisor, 1);
        utl_trans_restart_t* r = nullptr;
        ASSERT_EQ(utl_setup_transaction_restart(0, 0, &r), 0);
        EXPECT_EQ(r->is_static, w.is_static) << (w.divisor ? w.divisor : w.quantum);
        EXPECT_EQ(r->divisor, w.d);
        EXPECT_EQ(r->divisor_max, w.max);
        EXPECT_GE(r->divisor, 1);
        utl_free_transaction_restart(r);
        ::unsetenv("CORVANDEL_QIB_TRANS_QUANTUM");
        ::unsetenv("CORVANDEL_QIB_STATIC_DIVISOR");
    }
    // A caller's own values win.
    utl_restart_reset_env_for_test();
    ::setenv("CORVANDEL_QIB_TRANS_QUANTUM", "10", 1);
    utl_trans_restart_t* r = nullptr;
    // Arguments other than 0 go before the environment: the quantum is 5 although the variable
    // says 10.
    ASSERT_EQ(utl_setup_transaction_restart(5, 100, &r), 0);
    EXPECT_EQ(r->quantum, 5);
    EXPECT_EQ(r->divisor, 100);
    utl_free_transaction_restart(r);
    ::unsetenv("CORVANDEL_QIB_TRANS_QUANTUM");
    // Comes after the variable is removed, so that the remembered 10 does not reach a later test.
    utl_restart_reset_env_for_test();
}

// The tests above run once for each of the two schemas, with the schema number coming back through
// GetParam.
INSTANTIATE_TEST_SUITE_P(Schemas, Trans, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_LEGACY));

}  // namespace

BROKER_ENV_MAIN()
