// Transactions: ids, the persistent area lock, the checkpoint wait, the
// promotion at commit against a reader in another process, and the deadman
// on the event loop.
#include "base/trans/trans.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "base/conf/conf.h"
#include "base/core/handle.h"
#include "db_fixture.h"
#include "ks/ks_product.h"
#include "ks/rt.h"
#include "base/sys/objlock.h"
#include "base/sys/sysrec.h"

namespace {

// Holds only the environment. The tests create their databases themselves, because they differ in
// schema and intent, in what the configuration must say beforehand, and in whether a child process
// has to start before the database is opened.
class Trans : public ::testing::Test {
protected:
    db_test::environment env;
};

TEST_F(Trans, IdsStartAtOneAndCountPerArea) {
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, schema);
        // The id shown during an update is the last committed one of its area plus one, so three
        // commits in a row give 1, 2 and 3.
        for (std::uint32_t want : {1u, 2u, 3u}) {
            ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
            EXPECT_EQ(q.h->trans_id, want);
            EXPECT_EQ(q.h->lock_mode, 'i');
            EXPECT_EQ(db_end_trans(q.h), DB_OK);
        }
        // Area 2 counts for itself and starts at 1 although area 1 has reached 3. Its updates take
        // the write lock 'w' at the start, where area 1 begins with the intent lock 'i'.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
        EXPECT_EQ(q.h->trans_id, 1u);
        EXPECT_EQ(q.h->lock_mode, 'w');
        EXPECT_EQ(db_abort_trans(q.h), DB_OK);
        // The aborted transaction's id is not consumed.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
        EXPECT_EQ(q.h->trans_id, 1u);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
        // A read uses up no id and shows 0.
        EXPECT_EQ(q.h->trans_id, 0u);
        EXPECT_EQ(q.h->lock_mode, 'r');
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(q.check(), "");
    }
}

TEST_F(Trans, EndAndAbortWithoutATransactionAnswerZero) {
    db_test::qib q(env);
    // Cleanup code may thus call either function without checking first whether a transaction is
    // open.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
}

TEST_F(Trans, UpdatesOnAReadOnlyHandleOrASecondStartAreInternalErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db_test::qib::options o;
    o.intent = DB_INTENT_READ;
    db_test::qib q(env, o);
    // The failing start happens in a child process, so the handle here has no transaction and the
    // read below can begin.
    EXPECT_DEATH(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), "Internal error in");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // Transactions do not nest, not even two reads of the same area.
    EXPECT_DEATH(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), "Internal error in");
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Trans, APersistentAreaLockRefusesOrdinaryUpdatesUntilUnlocked) {
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, schema);
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        EXPECT_EQ(db_area_lock(q.h), DB_OK);
        // Setting the area lock also asks the commit to wait for a checkpoint. db_end_trans does
        // the waiting and clears the request.
        EXPECT_EQ(q.h->checkpoint_wait, 1);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(q.h->checkpoint_wait, 0);
        int flag = -1;
        // With no transaction open, a query begins a read transaction and leaves it open. That is
        // why each one is followed by db_end_trans; the next start would otherwise be a second
        // one.
        EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_OBJECTS, &flag), DB_OK);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        // Kind 2 is refused and leaves no transaction; kind 3 goes ahead.
        EXPECT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_AREA_LOCKED);
        EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE_FORCE, DB_AREA_OBJECTS), DB_OK);
        // The forced kind differs only at the start; from then on the handle shows an ordinary
        // update.
        EXPECT_EQ(q.h->trans_kind, DB_TK_UPDATE);
        // Locking a locked area and unlocking an unlocked one are answered with a code, not an
        // internal error, and the transaction stays usable: the commit below succeeds.
        EXPECT_EQ(db_area_lock(q.h), DB_AREA_LOCKED);
        EXPECT_EQ(db_area_unlock(q.h), DB_OK);
        EXPECT_EQ(db_area_unlock(q.h), DB_NOT_FOUND);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_OBJECTS, &flag), DB_OK);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        // Area 2 has a flag of its own.
        EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_DO_LINKS, &flag), DB_OK);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        // With the flag cleared, the ordinary update refused above is accepted again.
        EXPECT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
}

// A process that opened the database while the area was locked sees the
// flag that another process, opening the database for the change alone,
// clears and sets again.
TEST_F(Trans, AProcessThatOpenedWhileTheAreaWasLockedSeesItUnlockedAndLockedAgain) {
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib::options o;
        o.schema = schema;
        // The child process is started while the parent has no open handle, so it inherits none
        // and opens the database itself.
        o.open = false;
        db_test::qib q(env, o);
        // Opened, changed and closed again, as an administrator's tool does.
        const auto change = [&](bool lock) {
            ASSERT_EQ(q.open(), DB_OK);
            // Setting the lock starts from an unlocked area, so an ordinary update will do.
            // Clearing it needs the forced kind, because an ordinary start would be refused with
            // DB_AREA_LOCKED.
            ASSERT_EQ(db_start_trans(q.h, lock ? DB_TRANS_UPDATE : DB_TRANS_UPDATE_FORCE,
                                     DB_AREA_OBJECTS),
                      DB_OK);
            ASSERT_EQ(lock ? db_area_lock(q.h) : db_area_unlock(q.h), DB_OK);
            ASSERT_EQ(db_end_trans(q.h), DB_OK);
            ASSERT_EQ(db_close_db(q.h), DB_OK);
            // The handle is closed, so q must not keep it; the next change opens a new one.
            q.h = nullptr;
        };
        // Runs in step with the parent: each receive waits until a change has been committed, and
        // each send answers with what this process sees then. The numbers received are only
        // signals and are not looked at.
        db_test::child_process watcher([&](db_test::child_process& self) {
            self.receive();  // locked
            db_handle* h = nullptr;
            // Opened once, while the flag is set, and kept open over both later changes. Opening
            // again for each look would not show whether a handle already open notices them.
            if (db_open_db_skip_host_check("watcher", q.dir.c_str(), DB_INTENT_READ, 9, &h) != 0)
                self.send(-1);
            // Answers the flag, 0 or 1, or a negative number for a failed call, so that an error
            // cannot pass for a flag. Ending the transaction makes the next look begin a new one
            // and not answer from the old.
            const auto look = [&] {
                int flag = -1;
                if (db_area_get_lock(h, DB_AREA_OBJECTS, &flag) != DB_OK) return -2;
                return db_end_trans(h) == DB_OK ? flag : -3;
            };
            self.send(look());
            self.receive();  // unlocked
            self.send(look());
            self.receive();  // locked again
            self.send(look());
            db_close_db(h);
        });
        change(true);
        watcher.send(1);
        EXPECT_EQ(watcher.receive(), 1) << schema;
        change(false);
        watcher.send(2);
        EXPECT_EQ(watcher.receive(), 0) << schema;
        change(true);
        watcher.send(3);
        EXPECT_EQ(watcher.receive(), 1) << schema;
        EXPECT_EQ(watcher.join(), 0);
    }
}

TEST_F(Trans, AreaQueriesOnlyForTheTwoAreas) {
    db_test::qib q(env);
    int flag = -1;
    db_test::output_capture cap;
    // The areas are 1 and 2; these values lie just outside on both sides, and one is negative.
    for (int area : {0, 3, -1}) {
        EXPECT_EQ(db_area_get_lock(q.h, area, &flag), DB_FAILED) << area;
        EXPECT_EQ(q.h->trans_kind, DB_TK_NONE) << "no read before the refusal";
    }
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // Within a transaction only its own area can be asked about. The refusal leaves the
    // transaction open, so the query for area 1 still works.
    EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_DO_LINKS, &flag), DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_OBJECTS, &flag), DB_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Trans, TheCommitPromotionWaitsForAReaderInAnotherProcess) {
    // Shortens the lock wait, since the commit below is meant to run into it.
    db_trans_set_lock_timeout_for_test(1);
    db_test::qib::options o;
    o.open = false;
    db_test::qib q(env, o);
    enum { reading = 1, reader_done = 2 };
    // The updater reports each result in a fixed order, seven before the second receive and three
    // after it. The parent's receives must match them one for one, so a send added here needs its
    // receive at the same place there.
    db_test::child_process updater([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        if (db_open_db_skip_host_check("updater", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0)
            self.send(-1);
        self.receive();  // the reader holds area 1
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS));
        // The aborted attempt writes 7 and the later one 8, so the generation read at the end
        // tells which of them reached the database.
        self.send(db_dl_utl_set_db_gen_num(h, 7));
        // The intent lock 'i' allows readers beside it, but the commit has to turn it into an
        // exclusive one and so needs them gone.
        self.send(db_end_trans(h));  // the promotion times out
        self.send(h->trans_kind);    // still in the update transaction
        self.send(h->lock_mode);
        self.send(h->deadman_timer != nullptr ? 1 : 0);  // and watched by the deadman
        // After the time-out the transaction is still open with its change pending, so it has to
        // be ended explicitly before another can start.
        self.send(db_abort_trans(h));
        self.receive();  // the reader is done
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS));
        self.send(db_dl_utl_set_db_gen_num(h, 8));
        self.send(db_end_trans(h));
        db_close_db(h);
    });
    ASSERT_EQ(q.open(), DB_OK);
    // The read lock must be held before the updater is told to go on; otherwise its commit might
    // find no reader to wait for.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    updater.send(reading);
    EXPECT_EQ(updater.receive(), DB_OK);  // start: the intent lock goes with a reader
    EXPECT_EQ(updater.receive(), DB_OK);
    EXPECT_EQ(updater.receive(), DB_LOCK_TIMEOUT);
    EXPECT_EQ(updater.receive(), DB_TK_UPDATE);
    EXPECT_EQ(updater.receive(), 'i');
    EXPECT_EQ(updater.receive(), 1) << "a client gone after the time-out would hold its lock";
    EXPECT_EQ(updater.receive(), DB_OK);
    std::uint32_t gen = 0;
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
    // The reader still sees the generation of a new database: the 7 written by the updater was
    // never committed.
    EXPECT_EQ(gen, 2u);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    updater.send(reader_done);
    EXPECT_EQ(updater.receive(), DB_OK);
    EXPECT_EQ(updater.receive(), DB_OK);
    EXPECT_EQ(updater.receive(), DB_OK);
    EXPECT_EQ(updater.join(), 0);
    // The read transaction was ended above, so this query begins a new one and sees the committed
    // 8.
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
    EXPECT_EQ(gen, 8u);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Trans, ACheckpointThatCannotBeWaitedForWarns48AndTheCommitStillSucceeds) {
    db_trans_set_lock_timeout_for_test(1);
    db_test::qib::options o;
    o.open = false;
    db_test::qib q(env, o);
    db_test::child_process holder([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        db_open_db_skip_host_check("holder", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h);
        // Area 2 is write-locked from the start of an update, so the holder need not change
        // anything to stand in the way.
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS));
        self.receive();
        db_abort_trans(h);
        db_close_db(h);
    });
    ASSERT_EQ(q.open(), DB_OK);
    ASSERT_EQ(holder.receive(), DB_OK);  // area 2 is write-locked over there
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // This is what makes the commit wait for a checkpoint; an update without it would not ask for
    // one.
    ASSERT_EQ(db_area_lock(q.h), DB_OK);
    db_test::output_capture cap;
    // The wait runs out because of the holder, yet the answer is DB_OK: the failed wait is only
    // printed, and the query at the end shows that the flag was committed.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    const std::string printed = cap.finish();
    EXPECT_NE(printed.find("Cannot wait for database checkpoint for \"" + q.dir + "\""),
              std::string::npos)
        << printed;
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    holder.send(0);
    EXPECT_EQ(holder.join(), 0);
    int flag = 0;
    EXPECT_EQ(db_area_get_lock(q.h, DB_AREA_OBJECTS, &flag), DB_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Trans, AnAreaLockThatStaysBusyTimesOutOncePerAttempt) {
    db_trans_set_lock_timeout_for_test(1);
    db_test::qib::options o;
    o.open = false;
    db_test::qib q(env, o);
    db_test::child_process locker([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        db_open_db_skip_host_check("locker", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h);
        self.receive();  // area 1 is read-locked over there
        // Opens a transaction on area 2, which nobody else holds, so that only the request for
        // area 1 below has to wait.
        db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS);
        // Neither 0 nor 1, so a callback that never ran cannot look like a refused lock.
        int granted = -1;
        db_test::output_capture cap;
        db::call(h, db::free_call("t"), {}, [&](auto s) {
            using S = decltype(s);
            // Asks for the write lock with 3 attempts while the parent reads area 1. Each attempt
            // waits for its own time-out and prints one message, so the count below must be 3 and
            // the result 0.
            granted = db__lock_area<S>(h, DB_AREA_OBJECTS, 'w', 3);
            return 0;
        });
        const std::string printed = cap.finish();
        const std::string message = "Timeout getting lock in QIB \"" + q.dir + "\".\n";
        int times = 0;
        // Each search starts one character after the last hit, so repeated messages are counted
        // singly.
        for (auto at = printed.find(message); at != std::string::npos;
             at = printed.find(message, at + 1))
            ++times;
        self.send(granted);
        self.send(times);
        db_abort_trans(h);
        db_close_db(h);
    });
    ASSERT_EQ(q.open(), DB_OK);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    locker.send(1);
    EXPECT_EQ(locker.receive(), 0);
    EXPECT_EQ(locker.receive(), 3);
    EXPECT_EQ(locker.join(), 0);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

// ---- Deadman ------------------------------------------------------------------------

struct loop_watch {
    db_handle* h;
    // Calls of watch so far, a tenth of a second apart: 150 of them make the 15 seconds.
    int polls = 0;
};

// Ends the event loop once the deadman fired, or after 15 seconds.
void watch(void* arg) {
    auto* w = static_cast<loop_watch*>(arg);
    // A negative countdown is the mark of an expiry. The limit on polls keeps the test from
    // hanging if the deadman never fires.
    if (w->h->deadman_countdown < 0 || ++w->polls > 150) {
        rt_shutdown();
        return;
    }
    const struct timeval tenth = {0, 100000};
    // Scheduled anew on each call, because a timer fires once. The struct behind w must live until
    // the loop ends.
    rt_sched_rel(watch, w, &tenth);
}

class Deadman : public Trans {
protected:
    // Runs before the test body, so the runtime is initialised before a database is opened or a
    // timer scheduled.
    void SetUp() override { ks_system_init(); }
};

TEST_F(Deadman, AnIdleTransactionIsAbortedAndLaterDataCallsAnswerOne) {
    // Written before q is created, because opening the database puts the configured timeout into
    // effect; the check below confirms it.
    env.write_db_conf("-deadman 2\n");
    db_test::qib q(env);
    ASSERT_EQ(db_deadman_timeout, 2);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    ASSERT_NE(q.h->deadman_timer, nullptr);
    loop_watch w{q.h};
    // The first call only schedules the next poll. rt_run then blocks until watch shuts the loop
    // down, and with no database calls in between the transaction counts as idle.
    watch(&w);
    db_test::output_capture cap;
    rt_run();
    const std::string printed = cap.finish();
    ASSERT_EQ(q.h->deadman_countdown, -1) << "the deadman did not fire";
    EXPECT_NE(printed.find("Deadman lock timeout.  Client \"tester\" idle while holding locks."),
              std::string::npos)
        << printed;
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(q.h->deadman_timer, nullptr);
    std::uint32_t gen = 0;
    // The transaction is gone, but the client has not been told. Data calls therefore fail, and
    // begin no transaction of their own, until the expiry has been acknowledged.
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_FAILED);
    EXPECT_EQ(db_area_lock(q.h), DB_FAILED);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    // Nothing is left to abort, yet this call is needed: it clears the expiry, and the same query
    // that failed above now succeeds.
    EXPECT_EQ(db_abort_trans(q.h), DB_OK);
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->deadman_timer, nullptr);
}

TEST_F(Deadman, AStartEndsAnExpiryAlsoWhenTheDeadmanIsOffSince) {
    env.write_db_conf("-deadman 2\n");
    db_test::qib q(env);
    q.h->deadman_countdown = -1;  // as the tick leaves it
    // Set after q has been opened, so that opening cannot put the configured 2 back. The start
    // below then has no reason to schedule a timer but must still clear the mark.
    db_deadman_timeout = DB_TIMEOUT_NEVER;
    std::uint32_t gen = 0;
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_FAILED);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(q.h->deadman_timer, nullptr);
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Deadman, OffWithZeroNoTickIsEverScheduled) {
    env.write_db_conf("-deadman 0\n");
    db_test::qib q(env);
    // 0 in the configuration turns into "never", not into a timeout that expires at once.
    ASSERT_EQ(db_deadman_timeout, DB_TIMEOUT_NEVER);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(q.h->deadman_timer, nullptr);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(Deadman, EndingTheTransactionCancelsTheTick) {
    env.write_db_conf("-deadman 30\n");
    db_test::qib q(env);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_NE(q.h->deadman_timer, nullptr);
    // The event loop has not run here, so no tick has counted down: the start itself stores one
    // less than the timeout, 29 for 30. Reads are watched just as updates are.
    EXPECT_EQ(q.h->deadman_countdown, 29);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->deadman_timer, nullptr);
    // Back to 0 and not -1, which would make later data calls fail as after an expiry.
    EXPECT_EQ(q.h->deadman_countdown, 0);
}

}  // namespace
