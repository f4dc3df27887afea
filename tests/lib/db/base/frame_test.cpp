// The public call frame: handle checks, results 1 and 8, the dbid-miss
// path, implicit read transactions, the deadman check, raises through
// nested inhibits, refusals and internal errors.
#include "base/frame/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/msgs.h"
#include "base/core/schema.h"
#include "db_fixture.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"

namespace {

// The tests hand small lambdas to db::call, or to the fixture's q.call and q.read, and then check
// the answer, the printed text and the state left on the handle. A body receives a value whose
// type names the schema build, and it runs only once the frame has accepted the handle and the
// transaction state. It leaves by returning, or by a raise that the frame turns into DB_FAILED or
// lets through to raise_from. The two tests at the end do without the fixture: one pins the
// message table, the other follows the privileged verdict across transactions.
class Frame : public ::testing::Test {
protected:
    void SetUp() override { ks_system_init(); }
    // q is built on env, so env must stay declared first: members are constructed in this order
    // and destroyed in reverse, which lets q go while its environment still exists.
    db_test::environment env;
    db_test::qib q{env};
};

TEST_F(Frame, ACallOnAClosedOrUnknownHandleAnswersOneWithoutPrinting) {
    // The address is taken before the close, so the loop can still pass a handle that was open
    // once. With the marked but never opened one and the null one, three ways of not being open
    // must give the same answer.
    db_handle* closed = q.h;
    q.close();
    db_handle stray;
    stray.magic = DB_HANDLE_MAGIC;  // a mark alone does not make a handle open
    db_test::output_capture cap;
    bool ran = false;
    for (db_handle* h : {closed, &stray, static_cast<db_handle*>(nullptr)}) {
        EXPECT_EQ(db::call(h, db::free_call("t"), {},
                           [&](auto) {
                               ran = true;
                               return 0;
                           }),
                  DB_FAILED);
    }
    EXPECT_EQ(cap.finish(), "");
    EXPECT_FALSE(ran);
}

TEST_F(Frame, AMissOnAnInputDbidAnswersEightSilentlyAnyOtherMissOneWithMessage103) {
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // The inputs are the dbids the caller itself passed in, and the frame compares the missed dbid
    // with them. Missing 42 with inputs {7, 42} means the caller's object is gone, which is answer
    // 8. Missing 43 with input {42} means a reference inside the database leads nowhere, which is
    // an error worth printing.
    auto lookup = [&](tbs_dbid_t wanted, std::initializer_list<tbs_dbid_t> inputs) {
        return db::call(q.h, db::read_call("db_test_lookup"), inputs, [&](auto s) {
            // A miss leaves the body from inside find_dbid, so the DB_OK below it is not reached
            // in either lookup.
            db::eng(q.h).find_dbid(decltype(s)::object::dbid, wanted);
            return DB_OK;
        });
    };
    {
        db_test::output_capture cap;
        EXPECT_EQ(lookup(42, {7, 42}), DB_NO_SUCH_DBID);
        EXPECT_EQ(cap.finish(), "");
    }
    {
        db_test::output_capture cap;
        EXPECT_EQ(lookup(43, {42}), DB_FAILED);
        const std::string printed = cap.finish();
        EXPECT_NE(printed.find("Database identifier 43 requested by client \"tester\" not found in "
                               "QIB \"" +
                               q.dir + "\" in file \"lib/db/"),
                  std::string::npos)
            << printed;
    }
    // The not-found mark belongs to one call only.
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {}, [](auto) { return DB_OK; }), DB_OK);
    db_end_trans(q.h);
}

TEST_F(Frame, AnEngineErrorPrintsMessage19AndTheEngineStatus) {
    db_test::output_capture cap;
    EXPECT_EQ(q.call(db::call_kind::read, [&](auto) { db::eng(q.h).crset(make_dba(0, 999999)); }),
              DB_FAILED);
    const std::string printed = cap.finish();
    // The opening quote is part of the match, so the printed path has to start at lib/. The file
    // named is this one because the location reported is that of the crset call in the body, not a
    // place inside the library.
    EXPECT_NE(printed.find("DBMS error in \"lib/db/base/frame_test.cpp\" line "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("DBMS error in " + q.dir + "."), std::string::npos) << printed;
    EXPECT_NE(printed.find("db_TARVO error -"), std::string::npos) << printed;
    db_end_trans(q.h);
}

TEST_F(Frame, AReadCallOutsideATransactionOpensOneThatStaysForTheNext) {
    ASSERT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {}, [&](auto) { return DB_OK; }), DB_OK);
    EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
    EXPECT_EQ(q.h->trans_area, DB_AREA_OBJECTS);
    // The body's own result comes back unchanged, here 3, and the transaction opened by the call
    // before is used again.
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {}, [&](auto) { return 3; }), 3);
    EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    // The link-count reads open theirs on area 2.
    EXPECT_EQ(db::call(q.h, db::read_call("t", DB_AREA_DO_LINKS), {}, [&](auto) { return 0; }), 0);
    EXPECT_EQ(q.h->trans_area, DB_AREA_DO_LINKS);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Frame, AfterTheDeadmanFiredDataCallsAnswerOneWithoutRunning) {
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The abort comes first, so that no transaction is open when the countdown is set. The
    // refusals below then rest on the negative countdown alone.
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
    q.h->deadman_countdown = -1;  // as the tick leaves it
    bool ran = false;
    auto body = [&](auto) {
        ran = true;
        return DB_OK;
    };
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {}, body), DB_FAILED);
    EXPECT_EQ(db::call(q.h, db::update_call("t"), {}, body), DB_FAILED);
    EXPECT_FALSE(ran);
    // The read call was turned away before it could open its implicit transaction. A free call
    // needs none, which is why the same body runs in the next step.
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(db::call(q.h, db::free_call("t"), {}, body), DB_OK);
    EXPECT_TRUE(ran);
    // The abort is how a client acknowledges the timeout: it answers DB_OK with no transaction
    // open and sets the countdown back to 0.
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->deadman_countdown, 0);
}

TEST_F(Frame, ARaiseFromNestedInhibitsLeavesTheEntryCountAndALaterRaiseArrives) {
    const int entry = pfm_inhibit_count();
    EXPECT_EQ(db::call(q.h, db::free_call("t"), {},
                       [&](auto) -> int {
                           pfm_inhibit();
                           pfm_inhibit();
                           db__err_abort_call();
                       }),
              DB_FAILED);
    // The body left the count two above entry with no matching enables, so the frame must put back
    // the value it saw on the way in. A count left too high would hold back later raises, which
    // the second half of the test checks.
    EXPECT_EQ(pfm_inhibit_count(), entry);
    // A raise posted while inhibited arrives once the count is back at 0.
    const int arrived = db_test::raise_from([&] {
        pfm_inhibit();
        zephthread_notify_raise(EINTR);
        // This enable brings the count to 0 and is where the posted EINTR is delivered, so control
        // does not come back to the line after it.
        pfm_enable();
        ADD_FAILURE() << "the posted raise did not arrive";
    });
    EXPECT_EQ(arrived, EINTR);
    EXPECT_EQ(pfm_inhibit_count(), entry);
}

TEST_F(Frame, OtherRaisesPassThroughAfterTheFrameCleanedUp) {
    const int entry = pfm_inhibit_count();
    const int caught = db_test::raise_from([&] {
        db::call(q.h, db::free_call("t"), {}, [&](auto) -> int {
            pfm_inhibit();
            // EINTR is not the library's own abort, so the frame may not turn it into DB_FAILED.
            // It has to undo the inhibit above and then pass the raise on to raise_from.
            pfm_raise(EINTR);
            return 0;
        });
        ADD_FAILURE();
    });
    EXPECT_EQ(caught, EINTR);
    EXPECT_EQ(pfm_inhibit_count(), entry);
    EXPECT_EQ(db::call(q.h, db::free_call("t"), {}, [](auto) { return 0; }), 0);
}

TEST_F(Frame, AGroupOfEngineCallsHoldsARaiseToItsEndAndAnErrorInItLeavesNoInhibit) {
    const int entry = pfm_inhibit_count();
    {
        db_test::output_capture cap;
        EXPECT_EQ(q.call(db::call_kind::read,
                         [&](auto) {
                             db::eng e(q.h);
                             // The error leaves the group from the middle, past its normal end, so
                             // the group's inhibit has to be taken back on the way out as well.
                             e.grouped([&] { e.crset(make_dba(0, 999999)); });
                         }),
                  DB_FAILED);
        EXPECT_NE(cap.finish().find("DBMS error in \"lib/db/base/frame_test.cpp\" line "),
                  std::string::npos);
    }
    EXPECT_EQ(pfm_inhibit_count(), entry);
    // A raise posted inside the group lets the group's further engine calls
    // run and arrives as the group ends, before the code after it.
    bool calls_ran = false, after_group = false;
    // The start value -1 makes the later comparison with entry fail if the group never ran.
    int arrived = 0, inside = -1;
    arrived = db_test::raise_from([&] {
        q.call(db::call_kind::read, [&](auto s) {
            db::eng e(q.h);
            const bool first = e.grouped([&] {
                inside = pfm_inhibit_count();
                zephthread_notify_raise(EINTR);
                // The raise is already pending here. If an engine call inside a group dropped the
                // count to 0 on its own, the raise would arrive at this call and calls_ran would
                // stay false.
                const bool found = e.keyfrst(decltype(s)::object::dbid);
                e.keyfrst(decltype(s)::object::dbid);
                calls_ran = true;
                return found;
            });
            // The group hands back its lambda's result, but the raise arrives before that value
            // can be used; the cast only quiets the unused variable warning.
            static_cast<void>(first);
            after_group = true;
        });
        ADD_FAILURE() << "the posted raise did not arrive";
    });
    EXPECT_TRUE(calls_ran);
    EXPECT_FALSE(after_group);
    EXPECT_EQ(arrived, EINTR);
    EXPECT_GT(inside, entry);
    EXPECT_EQ(pfm_inhibit_count(), entry);
    db_end_trans(q.h);
    // The calls of a later object inhibit on their own again.
    EXPECT_EQ(q.read([&](auto s) {
        db::eng e(q.h);
        e.keyfrst(decltype(s)::object::dbid);
    }),
              DB_OK);
    EXPECT_EQ(pfm_inhibit_count(), entry);
}

// A scan step that fails after making or closing its cursor loses no
// cursor and frees none twice; the cursors of scans still open when the
// handle closes are closed with it.
TEST_F(Frame, NoScanCursorOutlivesAFailedStepOrItsHandle) {
    // The count covers cursors beyond this test's own, so the checks compare with this starting
    // value and not with zero.
    const int live = db__cursor_live_count_for_test();
    int count = -1;
    // step(token) runs one scan step that makes a cursor when it has none,
    // closes it when asked, then fails when asked.
    auto step = [&](std::uint32_t* token, bool close, bool fail) {
        return db::scan_call(q.h, db::read_call("db_test_scan"), token, 1, &count, {},
                             [&](auto, db_cursor** c) {
                                 if (*c == nullptr) *c = db__cursor_create(q.h, 7);
                                 if (close) db__cursor_close(q.h, c);
                                 if (fail) db__err_abort_call();
                             });
    };
    std::uint32_t token = 0;
    EXPECT_EQ(step(&token, false, true), DB_FAILED);  // made, then failed
    // The step failed before a token was given out, so the caller's variable keeps its 0 and a
    // retry would start a new scan.
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(db__cursor_live_count_for_test(), live);
    EXPECT_EQ(q.h->tokens, nullptr);

    ASSERT_EQ(step(&token, false, false), DB_OK);
    ASSERT_NE(token, 0u);
    const std::uint32_t closed_then_failed = token;
    // Closing sets the body's cursor pointer to null before the failure. The frame must go by that
    // pointer and not by the one it looked up from the token, or it would free the cursor a second
    // time.
    EXPECT_EQ(step(&token, true, true), DB_FAILED);  // closed, then failed
    EXPECT_EQ(q.h->tokens, nullptr);
    EXPECT_EQ(db__cursor_live_count_for_test(), live);
    EXPECT_EQ(step(&token, false, false), DB_FAILED);  // that token is gone
    // A step refused for a dead token leaves the caller's variable as it was; it is not reset to
    // 0.
    EXPECT_EQ(token, closed_then_failed);

    token = 0;
    ASSERT_EQ(step(&token, false, false), DB_OK);  // left open
    std::uint32_t other = 0;
    ASSERT_EQ(step(&other, false, false), DB_OK);
    EXPECT_EQ(db__cursor_live_count_for_test(), live + 2);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    q.close();
    EXPECT_EQ(db__cursor_live_count_for_test(), live);
}

TEST_F(Frame, ARefusalPrints87AndTheNextCallOnTheHandleWorks) {
    db_test::output_capture cap;
    EXPECT_EQ(db::call(q.h, db::free_call("t"), {}, [&](auto) -> int { db::refuse(q.h); }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema from 'tester' for QIB " +
                                q.dir + "\n"),
              std::string::npos);
    EXPECT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Frame, TheBodyRunsTheBuildOfTheHandlesSchema) {
    db_test::qib q54(env, DB_SCHEMA_54);
    int seen80 = 0, seen54 = 0;
    for (db_handle* h : {q.h, q54.h}) {
        // The schema is a compile-time constant of the body's argument, so the generic lambda is
        // instantiated once for each build and the handle's schema_version picks which one runs.
        EXPECT_EQ(db::call(h, db::free_call("t"), {}, [&](auto s) { return decltype(s)::schema; }),
                  h->schema_version);
        db::call(h, db::free_call("t"), {}, [&](auto s) {
            (decltype(s)::schema == 54 ? seen54 : seen80)++;
            return 0;
        });
    }
    EXPECT_EQ(seen80, 1);
    EXPECT_EQ(seen54, 1);
    // The name of the last call stays readable after that call has returned.
    EXPECT_STREQ(db_this_call, "t");
}

TEST_F(Frame, AnInternalErrorLogsAndEndsTheProcess) {
    // The fast style forks the child from this point, so it inherits the open handle and the
    // environment. The log is a file, so the parent can read what the child wrote before it died.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(db::call(q.h, db::free_call("t"), {}, [](auto) -> int { DB_INTERNAL_ERROR(); }),
                 "Internal error in \"lib/db/base/frame_test.cpp\" line [0-9]+");
    const std::string log = db_test::slurp(env.error_log());
    EXPECT_NE(log.find("Unexpected error in database library"), std::string::npos) << log;
    EXPECT_NE(log.find("frame_test.cpp"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(Messages, TheTableOfTheDatabaseLibrary) {
    EXPECT_STREQ(_db_db_msg_table.cat_name, "db_lib");
    EXPECT_STREQ(_db_db_msg_table.subsys_name, "libdb");
    EXPECT_EQ(_db_db_msg_table.set_num, 52);
    EXPECT_EQ(_db_db_msg_table.count, 116);
    // Catalog numbers are what the translated catalogs are keyed by.
    struct pin {
        int index, number;
        const char* text;
    };
    const pin pins[] = {
        {0, 2, "Database schema version (%d) is not the expected one (%d)\n"},
        {19, 21, "DBMS error in \"%s\" line %d\n"},
        {24, 26, "Internal error in \"%s\" line %d\n"},
        {25, 30, "Nested libdb calls (%s, %s)\n"},
        {63, 106, "Invalid \"-deadman [ 0 | interval in secs]\"  argument: \"%s\"\n"},
        {64, 107, "Deadman lock timeout.  Client \"%s\" idle while holding locks.\n"},
        {75, 122, "You must be qib_owner or a privileged user (root) to access the database\n"},
        {87, 152, "Invalid RPC sent for current schema from '%s' for QIB %s\n"},
        {103, 172,
         "Database identifier %ld requested by client \"%s\" not found in QIB \"%s\" in file "
         "\"%s\" line %d.\n"},
        {115, 184, "Trouble closing strings file in \"%s\": %s\n"},
    };
    for (const pin& p : pins) {
        EXPECT_EQ(_db_db_msg_table.cat_nums[p.index], p.number) << p.index;
        EXPECT_STREQ(_db_db_msg_table.default_texts[p.index], p.text) << p.index;
    }
    // Catalog numbers rise with the index.
    for (int i = 1; i < _db_db_msg_table.count; ++i)
        EXPECT_LT(_db_db_msg_table.cat_nums[i - 1], _db_db_msg_table.cat_nums[i]) << i;
}

TEST(PrivilegedCaller, TheVerdictLastsForTheTransaction) {
    db_test::environment env;
    db_test::qib q(env);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Starting at -1 shows that the call really wrote a verdict, since both valid answers differ
    // from it.
    int privileged = -1;
    EXPECT_EQ(db_verify_privileged_process(q.h, &privileged), DB_OK);
    EXPECT_EQ(privileged, ::geteuid() == 0 ? 1 : 0);
    // The verdict is also kept on the handle, where it counts until the transaction ends. Run as
    // root it is 1, so the zeros checked further down show it being cleared.
    EXPECT_EQ(q.h->privileged_caller, privileged);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->privileged_caller, 0);
    // A start clears what was verified before it.
    EXPECT_EQ(db_verify_privileged_process(q.h, &privileged), DB_OK);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(q.h->privileged_caller, 0);
    // A caller that cannot be tested is no privileged caller.
    EXPECT_EQ(db_verify_privileged_client(q.h, nullptr, &privileged), DB_FAILED);
    EXPECT_EQ(q.h->privileged_caller, 0);
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
}

}  // namespace
