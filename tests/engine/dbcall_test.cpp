// The call frame, the status texts, the reporters, the error callback, the
// engine's allocation routines and its list.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/trans.h"
#include "files_fixture.h"
#include "task.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Checks how the engine's calls report their outcome and which task and database they act on, then
// its zeroing allocator and its linked list. The fixture tests call through the fixture's task and
// read the results back from db_status and db_global, the state of whichever task is current.
// Since a call that names another task switches that state, the order of calls within a test
// matters. Output is captured around each call, so a message on the wrong stream or an extra line
// fails the comparison.
class dbcall : public files_fixture {};

struct report_case {
    int status;
    int msgno;
    const char* line;  // expected standard-error line
    // Also the expected return value. It equals the status except for DBE_DEBUG, whose line is
    // printed while 0 is returned and stored.
    int stored;        // db_status afterwards
};

TEST_F(dbcall, ReporterLines) {
    // The message number is padded to four digits, so 7 gives QXRDM0007E. DBE_AUTOREC is the one
    // case here with the letter I. DBE_READONLY and the unlisted -60 have no text, so their lines
    // end right after the dash and space.
    const report_case cases[] = {
        {DBE_DBOPEN, 496, "QXRDM0496E *** db_TARVO database error -1 - database not opened\n", -1},
        {DBE_INVID, 7, "QXRDM0007E *** db_TARVO database error -50 - invalid internal ID\n", -50},
        {DBE_NOSPACE, 50, "QXRDM0050E *** db_TARVO database error -900 - no more space on file\n",
         -900},
        {DBE_SHMLM, 1,
         "QXRDM0001E *** db_TARVO database error -926 - problem in shared memory lock manager\n",
         -926},
        {DBE_AUTOREC, 498,
         "QXRDM0498I *** db_TARVO database error -918 - auto-recovery in process\n", -918},
        {DBE_READONLY, 47, "QXRDM0047E *** db_TARVO database error -939 - \n", -939},
        {DBE_DEBUG, 3, "QXRDM0003E *** db_TARVO database error -916 - debug check interrupt\n", 0},
        {-60, 9999, "QXRDM9999E *** db_TARVO database error -60 - \n", -60},
    };
    for (const report_case& c : cases) {
        CaptureStderr();
        int r = dberr_code(c.status, c.msgno, "");
        EXPECT_EQ(GetCapturedStderr(), c.line) << c.status;
        EXPECT_EQ(r, c.stored);
        EXPECT_EQ(db_status, c.stored);
    }
}

TEST_F(dbcall, ReporterDetailErrnoAndPositiveStatus) {
    CaptureStderr();
    // Set just before the call and copied right after it, because fetching the captured output
    // does file work that could change errno itself.
    errno = ENOENT;
    dberr_code(DBE_NOFILE, 8, "file %s (%d)", "x.d01", 3);
    int saved = errno;
    // The detail is formatted printf-style and joined to the status text with a colon; an empty
    // detail adds neither.
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0008E *** db_TARVO database error -905 - error opening file: file x.d01 (3)\n");
    EXPECT_EQ(saved, ENOENT);

    CaptureStderr();
    // A positive status is an outcome, not an error: it is returned and stored, but nothing is
    // printed.
    EXPECT_EQ(dberr_code(DBS_EOS, 1, ""), 1);
    EXPECT_EQ(db_status, 1);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Kept outside the test because the callback is a plain function pointer and cannot capture a
// local. Each text is copied into a string, so the checks do not depend on how long the engine's
// pointer stays valid.
std::vector<std::pair<int, std::string>> seen;
void remember(int status, const char* text) {
    seen.emplace_back(status, text);
}

TEST_F(dbcall, CallbackReplacesPrinting) {
    seen.clear();
    ASSERT_EQ(dt_set_dberr(remember, &task), 0);
    CaptureStderr();
    CaptureStdout();
    dberr_code(DBE_INVREC, 5, "detail");
    dberr_code(DBE_READONLY, 6, "");
    dberr(DBE_SYSERR);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(seen.size(), 3u);
    // The callback gets only the status and its standard text; neither "detail" nor message number
    // 5 reaches it.
    EXPECT_EQ(seen[0], (std::pair<int, std::string>{-3, "invalid record"}));
    EXPECT_EQ(seen[1], (std::pair<int, std::string>{-939, ""}));
    EXPECT_EQ(seen[2], (std::pair<int, std::string>{-901, "system error"}));
    // A null callback brings the printing back, which the next report proves.
    ASSERT_EQ(dt_set_dberr(nullptr, &task), 0);
    CaptureStderr();
    dberr_code(DBE_INVREC, 5, "");
    EXPECT_NE(GetCapturedStderr(), "");
}

TEST_F(dbcall, LockManagerReporterAndMessageLines) {
    CaptureStdout();
    // dberr writes to standard output, with a leading newline and no message number, unlike
    // dberr_code.
    EXPECT_EQ(dberr(DBE_SYSERR), -901);
    // The second argument picks the letter: 2 gives I, 1 gives W and 0 gives E.
    dbout_code(12, 2, "info %d", 1);
    dbout_code(13, 1, "warn");
    dbout_code(14, 0, "err");
    EXPECT_EQ(GetCapturedStdout(), "\n*** db_TARVO database error -901 - system error\n"
                                   "QXRDM0012I info 1\nQXRDM0013W warn\nQXRDM0014E err\n");
}

TEST_F(dbcall, FrameSelectsDatabases) {
    sample_schema a("a"), b("b");
    write_dict(a.b, "a");
    write_dict(b.b, "b");
    // Nothing open: -1 (496); no database wanted: fine.
    CaptureStderr();
    EXPECT_EQ(db_enter(CURR_DB, &task), DBE_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0496E"), std::string::npos);
    EXPECT_EQ(db_enter(NO_DB, &task), 0);

    ASSERT_EQ(dt_open("a;b", "c", &task), 0);
    EXPECT_EQ(db_enter(CURR_DB, &task), 0);
    EXPECT_EQ(db_global.curr_db, 0);
    CaptureStderr();
    // With two databases open the valid numbers are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(db_enter(2, &task), DBE_INVDB);
    EXPECT_EQ(db_enter(-3, &task), DBE_INVDB);
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0497E *** db_TARVO database error -4 - invalid database\n"
              "QXRDM0497E *** db_TARVO database error -4 - invalid database\n");

    // Each database keeps its own current record.
    ASSERT_EQ(db_enter(0, &task), 0);
    // Written straight into the shared state, so only a save on leaving database 0 and a reload on
    // coming back can make 1,7 reappear after database 1 has had its own value.
    db_global.curr_rec = make_dba(1, 7);
    ASSERT_EQ(db_enter(1, &task), 0);
    EXPECT_EQ(db_global.curr_db, 1);
    EXPECT_EQ(db_global.curr_rec, make_dba(0, 1));  // b's system record
    db_global.curr_rec = make_dba(1, 3);
    ASSERT_EQ(db_enter(0, &task), 0);
    EXPECT_EQ(db_global.curr_rec, make_dba(1, 7));
    ASSERT_EQ(db_enter(1, &task), 0);
    EXPECT_EQ(db_global.curr_rec, make_dba(1, 3));
}

// Every task, the built-in one too, keeps its own settings while others are
// current; a call that names a task acts on that task's settings only.
TEST_F(dbcall, TasksKeepTheirOwnStateAcrossSwitches) {
    TASK other{};
    ASSERT_EQ(dt_opentask(&other), 0);
    ASSERT_EQ(dt_dbuserid("other", &other), 0);
    // Naming a task in a call is enough to make it current, so db_global now shows this task's
    // settings.
    EXPECT_EQ(Tarvotask.v, other.v);
    EXPECT_STREQ(db_global.dbuserid, "other");
    // Switches the task back even though no database is asked for.
    ASSERT_EQ(db_enter(NO_DB, &task), 0);
    EXPECT_STREQ(db_global.dbuserid, "files_test");
    EXPECT_STREQ(task_block(&other)->dbuserid, "other");

    // Writes disabled in the other task do not refuse a transaction of the
    // built-in task, which has no database open.
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &other), 0);
    CaptureStderr();
    // The refusal must come from the missing database; a read-only status here would mean the
    // other task's option had leaked in.
    EXPECT_EQ(dt_trbegin("t1", &Orgtask), DBE_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0145E"), std::string::npos);
    EXPECT_EQ(Tarvotask.v, Orgtask.v);
    EXPECT_EQ(db_global.dboptions & DBO_READONLY, 0);
    CaptureStderr();
    // This task has no database open either, so the read-only check comes before the open-database
    // check.
    EXPECT_EQ(dt_trbegin("t2", &other), DBE_READONLY);
    GetCapturedStderr();
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &other), 0);
    EXPECT_STREQ(task_block(&task)->dbuserid, "files_test");
    ASSERT_EQ(dt_closetask(&other), 0);
}

TEST_F(dbcall, HandleWithoutBlock) {
    TASK empty{nullptr, nullptr};
    CaptureStderr();
    // Even NO_DB, which needs no database, is refused when the handle has no block behind it.
    EXPECT_EQ(db_enter(NO_DB, &empty), DBE_INVPTR);
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0272E *** db_TARVO database error -49 - invalid pointer\n");
}

// The same call is refused before a database is open and succeeds afterwards, but success does not
// mean that the timeout was stored.
TEST_F(dbcall, TimeoutNeedsAnOpenDatabase) {
    CaptureStderr();
    EXPECT_EQ(dt_timeout(5, &task), DBE_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0090E"), std::string::npos);
    sample_schema s;
    open_fresh(s.b, "s");
    int before = db_global.db_timeout;
    EXPECT_EQ(dt_timeout(5, &task), 0);  // one-user mode: nothing changes
    EXPECT_EQ(db_global.db_timeout, before);
}

// The first engine call of a process sets the initial task up with its
// defaults.  Run in a fresh process: every other test has made calls.
TEST(dbcall_first_call, SetsUpTheInitialTask) {
    // The threadsafe style runs the test program again for the child, while the fast style would
    // fork and inherit an engine that earlier tests had already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child would not reach the parent, so every check is folded into
    // one flag and passed on as the exit code. The initialised flag has to be read before the
    // first call, which sets it.
    EXPECT_EXIT(
        {
            bool fresh = db_glob_init == 0;
            int st = dt_set_dberr(nullptr, nullptr);
            const ENGINE_STATE& g = db_global;
            bool ok = fresh && st == 0 && db_glob_init == 1 && Tarvotask.v == &db_global &&
                      Orgtask.v == &db_global && g.max_open_files == 8 && g.desc_high == 19 &&
                      g.curr_db == -1 && g.dflt_db == -1 && g.db_lockdelay == 1 &&
                      g.db_timeout == 10 && g.db_lockmgr == 1 && g.dboptions == 3 &&
                      g.taf_delay == 10 && g.taf_retries == 50 && g.no_of_dbs == 0 &&
                      g.db_open == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(dbcall_memory, AllocAndFree) {
    auto* p = static_cast<int*>(d_calloc(4, sizeof(int)));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0);
    // Takes the address of the pointer so that it can null it, which makes the repeated call below
    // harmless.
    d_free(&p);
    EXPECT_EQ(p, nullptr);
    d_free(&p);  // a null content does nothing
    int** none = nullptr;
    d_free(none);
}

TEST(dbcall_list, WalksInOrder) {
    llist l{};
    int a = 1, b = 2, c = 3;
    // Zero means the list is empty; once there are elements the result is nonzero.
    EXPECT_EQ(ll_access(&l), 0);
    EXPECT_EQ(ll_first(&l), nullptr);
    ASSERT_EQ(ll_append(&l, &b), 0);
    ASSERT_EQ(ll_append(&l, &c), 0);
    // Goes in front of 2 and 3, so the walk must give 1, 2, 3 rather than the order of the calls.
    ASSERT_EQ(ll_prepend(&l, &a), 0);
    EXPECT_NE(ll_access(&l), 0);
    std::vector<int> got;
    // Each step returns the address of the stored pointer, not the element, hence the two
    // dereferences in the loop body.
    for (void** e = ll_next(&l); e != nullptr; e = ll_next(&l))
        got.push_back(*static_cast<int*>(*e));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // At the end the current node stays: next keeps answering none.
    EXPECT_EQ(ll_next(&l), nullptr);
    // Goes back to the head even after the walk has reached its end.
    EXPECT_EQ(*static_cast<int*>(*ll_first(&l)), 1);
    // The elements are addresses of local variables, so the list may release only its own nodes.
    ll_free(&l);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
}

}  // namespace
