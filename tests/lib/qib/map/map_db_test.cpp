// The database connection of a handle and the status mapping.
#include <gtest/gtest.h>

#include "map_fixture.h"
#include "qib/map_msgs.h"
#include "tbs/status.h"

namespace {

using namespace map_test;

// A qib made by the database fixture, registered in the broker's registry
// under its own replica uuid, and a handle on it.
class Connection : public MapTest {
protected:
    void SetUp() override {
        MapTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it is tested here,
        // before env is dereferenced.
        if (IsSkipped()) return;
        // Created with open off, so the connection the tests look at is the one that map_db_open
        // makes through the handle.
        q = std::make_unique<db_test::qib>(*env, db_test::qib::options{.open = false});
        ASSERT_EQ(tbs_str_to_uuid(q->uuid_text.c_str(), &replica), 0);
        // The registry is seeded with the same uuid, oid, host and storage path that the handle is
        // registered with next, so both sources agree on this qib.
        start_registry({{replica, qib_oid, "localhost", q->storage}}, {});
        // The third argument, the mount path, is null here. Messages about this handle therefore
        // name it by its storage path, which is the text the tests below search for.
        ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(),
                                            "localhost", q->storage.c_str(), 1, 1, &h),
                  0);
    }
    // Order matters: the handle layer is reset while the qib and its environment still exist, then
    // the qib goes, and the base class removes the environment last. After a skipped SetUp, q is
    // null and its reset does nothing.
    void TearDown() override {
        map_reset_for_test();
        q.reset();
        MapTest::TearDown();
    }
    // Built on env, so it has to be destroyed before the base TearDown resets env.
    std::unique_ptr<db_test::qib> q;
    // Parsed from the uuid text of the qib that the fixture made, not invented like the other ids
    // here.
    tbs_uuid_t replica{};
    tbs_oid_t qib_oid = uuid_n(0x100);
    // Held by the handle layer's tables; the tests never delete it themselves.
    qibinfo* h = nullptr;
};

// Follows one connection through changes of intent: 3 on opening, down to 1 and back to 3 outside
// a transaction, then the limits that hold inside one. The database handle stays the same while
// the intent moves.
TEST_F(Connection, IntentThreeOpensForUpdateAndIsKept) {
    ASSERT_EQ(map_db_open(h, 3), 0);
    ASSERT_NE(h->dbh, nullptr);
    EXPECT_EQ(h->intent, 3);
    // The database runs with update intent: an update transaction starts.
    EXPECT_EQ(db_start_trans(h->dbh, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The trial transaction is ended here so that the second open meets an idle database handle.
    EXPECT_EQ(db_abort_trans(h->dbh), DB_OK);
    // Opening again only adjusts the intent.
    db_handle* same = h->dbh;
    // A lower intent is taken over on the open connection: intent goes from 3 to 1 while dbh keeps
    // its address.
    ASSERT_EQ(map_db_open(h, 1), 0);
    EXPECT_EQ(h->dbh, same);
    EXPECT_EQ(h->intent, 1);
    ASSERT_EQ(map_update_intent(h, 3), 0);
    EXPECT_EQ(h->intent, 3);
    // Inside a transaction a read intent leaves the write intent, a write
    // intent on a read database is refused.
    h->in_trans = 1;
    EXPECT_EQ(map_update_intent(h, 1), 0);
    EXPECT_EQ(h->intent, 3);
    // Set directly, because the call above has just shown that map_update_intent does not lower
    // the intent while in_trans is set.
    h->intent = 1;
    capture();
    // Both 2 and 3 count as write intents against the read intent 1, so both are refused.
    EXPECT_EQ(map_update_intent(h, 2), TBS_ST_ERROR);
    EXPECT_EQ(map_update_intent(h, 3), TBS_ST_ERROR);
    captured();
    // The wording is looked up in the error log and not in the captured output, whose text is
    // dropped above.
    EXPECT_NE(error_log().find("Cannot reset intent during transaction."), std::string::npos);
    // The flag was raised by hand with no transaction behind it, so it is lowered by hand too;
    // closes are refused while it is set.
    h->in_trans = 0;
}

TEST_F(Connection, ClosesAreRefusedWhileACursorOrATransactionIsOpen) {
    ASSERT_EQ(map_db_open(h, 1), 0);
    // Only the handle's count of open cursors is raised; no real cursor exists. The matching
    // map_removed_open_cursor below brings it back down.
    map_new_open_cursor(h);
    capture();
    EXPECT_EQ(map_db_close(h), TBS_ST_ERROR);
    // The cursor refusal is printed for the user with the qib's name, while the transaction
    // refusal further down is looked for in the error log.
    EXPECT_NE(captured().find("There are open cursors -- cannot close database: \"" + q->storage +
                              "\"."),
              std::string::npos);
    EXPECT_NE(h->dbh, nullptr);
    map_removed_open_cursor(h);
    h->in_trans = 1;
    capture();
    EXPECT_EQ(map_db_close(h), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Transaction in progress -- cannot close database"),
              std::string::npos);
    // One handle that refuses to close makes the call for all handles fail as well.
    EXPECT_EQ(map_db_close_all(), TBS_ST_ERROR);
    h->in_trans = 0;
    EXPECT_EQ(map_db_close_all(), 0);
    EXPECT_EQ(h->dbh, nullptr);
    // A closed connection has intent 0 as well as a null dbh, so the next open starts from no
    // intent at all.
    EXPECT_EQ(h->intent, 0);
    EXPECT_EQ(map_db_close(h), 0);  // nothing open
    EXPECT_EQ(map_db_close_all(), 0);
}

TEST_F(Connection, TheIdleCloseComesSixtySecondsAfterTheOpen) {
    ASSERT_EQ(map_db_open(h, 1), 0);
    // Opening schedules exactly one timer through the fake scheduler.
    ASSERT_EQ(timers.size(), 1u);
    // The open happened at 1000000, so the timer is due at 1000060. At 1000059 nothing runs; one
    // second later the due time equals the clock, which is enough for fire_due_timers.
    clock_now += 59;
    EXPECT_EQ(fire_due_timers(), 0);
    EXPECT_NE(h->dbh, nullptr);
    clock_now += 1;
    EXPECT_EQ(fire_due_timers(), 1);
    EXPECT_EQ(h->dbh, nullptr);
    // The handle must forget the event, since fire_due_timers deletes it once the callback has
    // returned.
    EXPECT_EQ(h->idle_timer, nullptr);
    // The next use opens it again, with a timer of its own.
    db_handle* dbh = nullptr;
    ASSERT_EQ(map_get_dbh(h, 1, 0, &dbh), 0);
    EXPECT_NE(dbh, nullptr);
    EXPECT_EQ(timers.size(), 1u);
}

TEST_F(Connection, WithIdleCloseOffTheDatabaseStaysOpen) {
    // Switched off before the open, because the open is what schedules the timer. The call hands
    // back the handle it was given.
    EXPECT_EQ(map_db_enable_idle_timeout(h, 0), h);
    ASSERT_EQ(map_db_open(h, 1), 0);
    EXPECT_TRUE(timers.empty());
    // Ten times the 60 seconds after which the idle close would have come.
    clock_now += 600;
    fire_due_timers();
    EXPECT_NE(h->dbh, nullptr);
    // Switching it on arms the close; off again cancels it.
    map_db_enable_idle_timeout(h, 1);
    EXPECT_EQ(timers.size(), 1u);
    // Enabling twice must not schedule a second timer: the count stays at 1.
    map_db_enable_idle_timeout(h, 1);
    EXPECT_EQ(timers.size(), 1u);
    map_db_enable_idle_timeout(h, 0);
    // The cancel goes through fake_unsched, which takes the event out of this list and deletes it.
    EXPECT_TRUE(timers.empty());
}

TEST_F(Connection, TheSweepClosesWhatWasUnusedForMoreThan300Seconds) {
    // With the idle timer off, the sweep is the only thing that can close the database in this
    // test.
    map_db_enable_idle_timeout(h, 0);
    ASSERT_EQ(map_db_open(h, 1), 0);
    // The limit is exclusive: unused for exactly 300 seconds the database stays open, and at 301
    // it may be closed.
    clock_now += 300;
    EXPECT_EQ(map_db_close_idle(), 0);
    EXPECT_NE(h->dbh, nullptr);
    clock_now += 1;
    h->in_trans = 1;
    // A handle in a transaction is passed over silently. The sweep still returns 0, unlike
    // map_db_close_all, which reports an error in that state.
    EXPECT_EQ(map_db_close_idle(), 0);
    EXPECT_NE(h->dbh, nullptr);
    h->in_trans = 0;
    EXPECT_EQ(map_db_close_idle(), 0);
    EXPECT_EQ(h->dbh, nullptr);
    // Only the connection is gone; the handle is still found under its uuid and can be opened
    // again.
    EXPECT_EQ(map_lookup_replica_qibinfo(&replica), h);
}

TEST_F(Connection, TheHandleOfTheObjectLayer) {
    // A non-null filler value, so that the null expected below must have been written by the call.
    db_handle* dbh = reinterpret_cast<db_handle*>(8);
    // Intent 0 asks for no connection: the call succeeds and gives out null without opening the
    // database.
    ASSERT_EQ(map_get_dbh(h, 0, 0, &dbh), 0);
    EXPECT_EQ(dbh, nullptr);
    capture();
    // The third argument set to 1 demands a running transaction. None is running, so the call
    // fails, but only after the open has been done.
    EXPECT_EQ(map_get_dbh(h, 1, 1, &dbh), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Cannot get database handle -- no transaction in progress."),
              std::string::npos);
    EXPECT_NE(h->dbh, nullptr);  // opened all the same
}

TEST_F(Connection, ClosingTheQibFreesTheHandle) {
    ASSERT_EQ(map_db_open(h, 1), 0);
    // Both closing calls null the pointer they are handed. They get a copy, so h keeps the address
    // for the lookups.
    qibinfo* cell = h;
    ASSERT_EQ(map_db_close_resources(&cell), 0);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(map_lookup_replica_qibinfo(&replica), h);
    cell = h;
    ASSERT_EQ(map_db_close_qib(&cell), 0);
    EXPECT_EQ(cell, nullptr);
    // The registration is gone together with the handle, so from here on h must not be
    // dereferenced.
    EXPECT_EQ(map_lookup_replica_qibinfo(&replica), nullptr);
    // The open had scheduled an idle close; left in the list, it would outlive the handle it was
    // meant for.
    EXPECT_TRUE(timers.empty());
}

TEST_F(Connection, AFailedOpenNamesTheQib) {
    // A handle whose host-local path leads nowhere.
    const tbs_uuid_t lost = uuid_n(0x77);
    qibinfo* g = nullptr;
    ASSERT_EQ(map_long_register_replica(&lost, &qib_oid, "/vobs/lost", nullptr, "localhost",
                                        "/no/such/storage", 1, 1, &g),
              0);
    capture();
    EXPECT_NE(map_db_open(g, 1), 0);
    // Ending the capture also discards it, so the text is kept for both the check and the failure
    // message.
    const std::string out = captured();
    // This handle has a mount path, and the message names it by that, not by the storage path that
    // could not be opened.
    EXPECT_NE(out.find("Trouble opening QIB database: \"/vobs/lost\"."), std::string::npos) << out;
    EXPECT_EQ(g->dbh, nullptr);
    // The idle timer belongs to a successful open only.
    EXPECT_TRUE(timers.empty());
    // A handle whose registry names cannot be had: the registry's status.
    qibinfo* bare = map_new_qibinfo();
    bare->qib_oid = qib_oid;
    // The registry is seeded with the fixture's replica alone, so looking up this uuid fails, and
    // that status comes back from the open.
    bare->replica_uuid = uuid_n(0x78);
    capture();
    EXPECT_EQ(map_db_open(bare, 1), TBS_ST_NOT_FOUND);
    EXPECT_NE(captured().find("Trouble opening QIB database"), std::string::npos);
    capture();
    // Without a handle there is no name to print, and "?" takes its place.
    EXPECT_EQ(map_db_open(nullptr, 1), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Trouble opening QIB database: \"?\"."), std::string::npos);
}

// ---- Status mapping -------------------------------------------------------------

TEST_F(Connection, EveryDatabaseResultHasItsRow) {
    // One expected mapping. When internal is set, the text is expected in the error log and the
    // user sees an INTERNAL ERROR notice; otherwise the text goes to the user and the log stays
    // untouched.
    struct row {
        int result;
        tbs_status_t status;
        bool internal;
        // Holds exactly one %s, which the loop replaces with the qib's name.
        const char* text;
    };
    const std::string n = q->storage;
    // Results 1 to 17 have texts of their own. 18 and -1 lie just outside at either end and reach
    // the fallback, which prints the number itself.
    const row rows[] = {
        {1, 1001, false, "Error from QIB database: \"%s\"."},
        {2, 1002, true, "Something not found in QIB database: \"%s\"."},
        {3, 1001, true, "Database deadlock detected -- aborting transaction: \"%s\"."},
        {4, 1031, false, "Database timed out -- aborting transaction: \"%s\"."},
        {5, 1001, false, "Unable to access database (format too old): \"%s\"."},
        {6, 1001, false, "Unable to access database (format too new): \"%s\"."},
        {7, 1001, true, "Previous transaction incomplete; database in unknown state: \"%s\"."},
        {8, 1005, false, "Database identifier (dbid) not found in database: \"%s\"."},
        {9, 1019, false, "Database \"%s\" needs recovery; run \"pelquor recoverqib\"."},
        {10, 1001, false, "Database \"%s\" does not need recovery."},
        {11, 1020, false, "Lock on QIB database \"%s\" prevents all write operations."},
        {12, 1007, false, "Incompatible versions of Corvandel software and/or databases: \"%s\"."},
        {13, 1001, false, "Trouble communicating with QIB database: \"%s\"."},
        {14, 1001, false, "Name is too long to return in buffer provided: \"%s\"."},
        {15, 1001, false, "Object can't be deleted because it's in use by other object(s): \"%s\"."},
        {16, 1001, false, "Qib object already exists: \"%s\"."},
        {17, 1001, false, "No permission to perform operation in QIB: \"%s\"."},
        {18, 1001, false, "Unrecognized error from QIB database (18): \"%s\"."},
        {-1, 1001, false, "Unrecognized error from QIB database (-1): \"%s\"."},
    };
    // Result 0 is no error and maps to status 0.
    EXPECT_EQ(map_db_report_error(h, 0), 0);
    for (const row& r : rows) {
        // The log grows over the whole test, so its earlier length is noted and only what this row
        // adds is examined.
        const std::string before = error_log();
        capture();
        EXPECT_EQ(map_db_report_error(h, r.result), r.status) << r.result;
        const std::string out = captured();
        std::string want = r.text;
        want.replace(want.find("%s"), 2, n);
        // An internal error tells the user it was logged; the log has the text.
        const std::string logged = error_log().substr(before.size());
        EXPECT_NE((r.internal ? logged : out).find(want), std::string::npos)
            << r.result << ": " << out;
        EXPECT_EQ(out.find("INTERNAL ERROR") != std::string::npos, r.internal) << r.result;
        // Checked in both directions: an internal result must write to the log, and an ordinary
        // one must not.
        EXPECT_EQ(!logged.empty(), r.internal) << r.result;
    }
    capture();
    // A null handle changes only the name in the message; result 8 still maps to 1005.
    EXPECT_EQ(map_db_report_error(nullptr, 8), 1005);
    EXPECT_NE(captured().find("Database identifier (dbid) not found in database: \"?\"."),
              std::string::npos);
}

TEST_F(Connection, ACommunicationErrorPointsAtTheHostsLog) {
    capture();
    EXPECT_EQ(map_db_report_error(h, 13), 1001);
    EXPECT_NE(captured().find("Check database log on QIB host \"localhost\"."), std::string::npos);
    // A handle whose host the registry cannot give: an empty host name.
    qibinfo* bare = map_new_qibinfo();
    bare->qib_oid = qib_oid;
    bare->replica_uuid = uuid_n(0x79);
    // Only the mount path is given. The host would have to come from the registry, which has no
    // entry for this uuid, so the hint is printed with an empty host name.
    map_fill_in_pnames(bare, "/vobs/bare", nullptr, nullptr, nullptr);
    capture();
    EXPECT_EQ(map_db_report_error(bare, 13), 1001);
    const std::string out = captured();
    EXPECT_NE(out.find("Trouble communicating with QIB database: \"/vobs/bare\"."),
              std::string::npos);
    EXPECT_NE(out.find("Check database log on QIB host \"\"."), std::string::npos) << out;
}

}  // namespace

BROKER_ENV_MAIN()
