// The lock manager over a real quorl file, with several processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "lm.h"
#include "lm_layout.h"
#include "lm_shm.h"
#include "lm_worker.h"

using namespace lmt;

namespace {

enum { A = 0, B = 1, C = 2, D = 3 };

std::vector<std::pair<char, int>> queue_of(const session& s, int file, bool ckpt = false) {
    char kinds[16];
    int users[16];
    int n = lm_view_queue(s.h, s.fslot[file], ckpt, kinds, users, 16);
    std::vector<std::pair<char, int>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(kinds[i], users[i]);
    return out;
}

// Kills a process holding a write lock on file A and times how long another
// one waits for its own write lock on A.
double grant_after_killing_the_holder(worker& holder, worker& w) {
    EXPECT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    holder.kill9();
    auto t0 = std::chrono::steady_clock::now();
    auto g = w.lock({{A, 'w'}}, 15000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(g && g->status == LM_GRANTED);
    return waited;
}

// The waiter asks for a write lock on A, which the holder has; once it waits,
// the holder lets go and the waiter must be granted.
void granted_once_the_holder_frees(const session& me, worker& holder, worker& w) {
    w.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(w.slot()).waiting == 1; }));
    ASSERT_TRUE(holder.call(worker::files_cmd(OP_FREE, {A})));
    auto g = w.receive(5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
}

// A process logged in to tables that were set up anew since (its standard
// error going to "old.err") fails its calls with the version message.
void old_process_is_told_the_tables_changed(const scratch& s, worker& old) {
    auto stale = old.lock({{C, 'r'}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->rc, -901);
    EXPECT_NE(s.read("old.err").find("Shared memory version changed on lock from"),
              std::string::npos)
        << s.read("old.err");
}

// True while the worker's request is still unanswered after a short while.
bool still_waiting(worker& w, int ms = 300) {
    return !w.receive(ms).has_value();
}

// The holder's write lock on A is still held: the other's request for A
// waits until the holder lets go, and is granted then.
void kept_until_the_holder_frees(worker& holder, worker& w, char kind, const char* lost) {
    w.send(worker::lock_cmd({{A, kind}}));
    EXPECT_TRUE(still_waiting(w)) << lost;
    ASSERT_TRUE(holder.call(worker::files_cmd(OP_FREE, {A})));
    auto g = w.receive(5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
}

// While it lives, the workers forked kill themselves at their nth lock
// grant, inside the segment mutex with the tables half changed.
class killed_at_grant {
public:
    explicit killed_at_grant(int nth) {
        grants_left = nth;
        lm_grant_test_hook = [] {
            if (--grants_left == 0) raise(SIGKILL);
        };
    }
    ~killed_at_grant() { lm_grant_test_hook = nullptr; }
    killed_at_grant(const killed_at_grant&) = delete;
    killed_at_grant& operator=(const killed_at_grant&) = delete;

private:
    static inline int grants_left = 0;
};

class LockManager : public ::testing::Test {
protected:
    scratch s;
    session me;  // the observer: logged in and with the files open
    void SetUp() override { ASSERT_TRUE(me.start(s, "observer")); }
    void TearDown() override { me.stop(); }
};

}  // namespace

TEST(LockSegmentSize, ComputedIn64BitsAndCapped) {
    using lm_layout::make_geometry;
    // The header and user slot hold the platform's mutex and condition.
    // Then the before image of the tables: its head, per user slot 64
    // bytes and a commit file, the file slots, the queue and the bitmaps.
    EXPECT_EQ(lm_segment_size(128, 128, 128),
              208 + 1184 * 128 + 48 * 128 + 1536 + (2 * 128 * 16 + 3 * 128 * 16) +
                  (144 + 1096 * 128 + 48 * 128 + 1536 + (2 * 128 * 16 + 3 * 128 * 16)));
    EXPECT_EQ(lm_segment_size(256, 128, 1024),
              208 + 1184 * 256 + 48 * 128 + 12 * 1024 + (2 * 128 * 32 + 3 * 256 * 16) +
                  (144 + 1096 * 256 + 48 * 128 + 12 * 1024 + (2 * 128 * 32 + 3 * 256 * 16)));
    // Sizes whose product passes 32 bits stay exact.
    std::int64_t big = lm_segment_size(4000000, 128, 400000000);
    EXPECT_GT(big, std::int64_t(1) << 32);
    EXPECT_EQ(big, make_geometry(4000000, 128, 400000000).size);

    struct row {
        int users, queue, want_users, want_queue;
        bool warns;
    } rows[] = {
        {0, 0, 128, 128, false},
        {256, 1024, 256, 1024, false},
        {LM_MAX_USERS, LM_MAX_QUEUE, LM_MAX_USERS, LM_MAX_QUEUE, false},
        {LM_MAX_USERS + 1, 5, LM_MAX_USERS, 5, true},
        {7, LM_MAX_QUEUE + 1, 7, LM_MAX_QUEUE, true},
        {2000000000, 5, LM_MAX_USERS, 5, true},
        {7, 2000000000, 7, LM_MAX_QUEUE, true},
    };
    for (const row& r : rows) {
        int u = r.users, q = r.queue;
        testing::internal::CaptureStdout();
        lm_limit_sizes(u, q);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(u, r.want_users) << r.users;
        EXPECT_EQ(q, r.want_queue) << r.queue;
        EXPECT_EQ(!out.empty(), r.warns) << out;
    }
}

TEST_F(LockManager, LoginSetsUpAFileOfTheSegmentSize) {
    struct stat st;
    ASSERT_EQ(stat(s.quorl.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, lm_segment_size(128, 128, 128));
    lm_segment_view v = me.segment();
    EXPECT_EQ(v.setup_mark, 2);
    EXPECT_EQ(v.maxusers, 128);
    EXPECT_EQ(v.maxqueue, 128);
    EXPECT_EQ(v.maxfiles, 128);
    EXPECT_EQ(v.users_in_use, 1);
    EXPECT_EQ(v.files_in_use, NFILES);
    EXPECT_EQ(v.write_counter, 1);
    // The first open of a fresh segment ran the journal roll-forward check.
    EXPECT_EQ(me.action, LM_ACTION_ROLL_FORWARD);
    EXPECT_EQ(v.recovery_state, 0);
    EXPECT_EQ(v.checkpoint_state, 1);
    lm_user_view u = me.user();
    EXPECT_STREQ(u.name, "observer");
    EXPECT_EQ(u.pid, getpid());
    EXPECT_EQ(u.state, 1);
    EXPECT_EQ(u.timeout, 10);
}

TEST_F(LockManager, LoginWithOtherSizesAdoptsThoseOfALiveSegment) {
    me.stop();
    worker first(s, "first", "", 16, 64);
    ASSERT_GE(first.slot(), 0);
    session late;
    ASSERT_TRUE(late.start(s, "late", 8, 32));
    lm_segment_view v = late.segment();
    EXPECT_EQ(v.maxusers, 16);
    EXPECT_EQ(v.maxqueue, 64);
    EXPECT_EQ(v.users_in_use, 2);
    late.stop();
    first.call(worker::simple(OP_EXIT));
    first.reap();
    // Nobody left: the next login sets the tables up with its own sizes.
    session again;
    ASSERT_TRUE(again.start(s, "again", 8, 32));
    EXPECT_EQ(again.segment().maxusers, 8);
    struct stat st;
    stat(s.quorl.c_str(), &st);
    EXPECT_EQ(st.st_size, lm_segment_size(8, 128, 32));
    again.stop();
}

TEST_F(LockManager, TwoReadersAreGrantedWhileAWriterWaits) {
    worker r1(s, "r1"), r2(s, "r2"), w(s, "w");
    auto g1 = r1.lock({{A, 'r'}});
    auto g2 = r2.lock({{A, 'r'}});
    ASSERT_TRUE(g1 && g2);
    EXPECT_EQ(g1->status, LM_GRANTED);
    EXPECT_EQ(g2->status, LM_GRANTED);
    EXPECT_EQ(g1->count, 1);
    EXPECT_EQ(g1->slots[0], me.fslot[A]);
    const int before = me.segment().write_counter;

    w.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(w.slot()).waiting == 1; }));
    EXPECT_EQ(me.user(w.slot()).pending, 1);
    EXPECT_EQ(me.file(A).state, 'r');

    ASSERT_TRUE(r1.call(worker::files_cmd(OP_FREE, {A})));
    EXPECT_TRUE(still_waiting(w));
    ASSERT_TRUE(r2.call(worker::files_cmd(OP_FREE, {A})));
    auto gw = w.receive(5000);
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->status, LM_GRANTED);
    ASSERT_EQ(gw->count, 1);
    EXPECT_EQ(gw->slots[0], me.fslot[A]);
    // The grant reports the file's last write as it stood before the write
    // lock, and the write counter after it.
    EXPECT_EQ(gw->lastw[0], 1);
    EXPECT_EQ(gw->wcounter, before + 1);
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_EQ(me.file(A).last_write, before + 1);
}

TEST_F(LockManager, UpgradeGoesToTheHeadAndASecondUpgraderIsRefused) {
    worker r1(s, "r1"), r2(s, "r2"), w3(s, "w3");
    ASSERT_EQ(r1.lock({{A, 'r'}})->status, LM_GRANTED);
    ASSERT_EQ(r2.lock({{A, 'r'}})->status, LM_GRANTED);
    w3.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(w3.slot()).waiting == 1; }));
    r1.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(r1.slot()).waiting == 1; }));
    auto q = queue_of(me, A);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], std::make_pair('W', r1.slot()));
    EXPECT_EQ(q[1], std::make_pair('w', w3.slot()));

    auto refused = r2.lock({{A, 'w'}}, 3000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, LM_REFUSED);
    // The refused reader keeps its read lock; once it lets go, the upgrade
    // goes through ahead of the writer that came first.
    EXPECT_TRUE(still_waiting(r1));
    ASSERT_TRUE(r2.call(worker::files_cmd(OP_FREE, {A})));
    auto up = r1.receive(5000);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, LM_GRANTED);
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_TRUE(still_waiting(w3));
    ASSERT_TRUE(r1.call(worker::files_cmd(OP_FREE, {A})));
    auto gw = w3.receive(5000);
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->status, LM_GRANTED);
}

TEST_F(LockManager, ReadIsQueuedAheadOfWaitingIntents) {
    worker holder(s, "holder"), i1(s, "i1"), rd(s, "rd");
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    i1.send(worker::lock_cmd({{A, 'i'}}));
    ASSERT_TRUE(eventually([&] { return me.user(i1.slot()).waiting == 1; }));
    rd.send(worker::lock_cmd({{A, 'r'}}));
    ASSERT_TRUE(eventually([&] { return me.user(rd.slot()).waiting == 1; }));
    auto q = queue_of(me, A);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], std::make_pair('r', rd.slot()));
    EXPECT_EQ(q[1], std::make_pair('i', i1.slot()));
    // Read and intent go together once the writer is gone.
    ASSERT_TRUE(holder.call(worker::files_cmd(OP_FREE, {A})));
    auto gi = i1.receive(5000), gr = rd.receive(5000);
    ASSERT_TRUE(gi && gr);
    EXPECT_EQ(gi->status, LM_GRANTED);
    EXPECT_EQ(gr->status, LM_GRANTED);
    EXPECT_EQ(me.file(A).state, 'i');
    EXPECT_EQ(me.file(A).intent_holder, i1.slot());
}

TEST_F(LockManager, TimeOutGivesBackWhatTheRequestGotAndKeepsWhatWasHeld) {
    worker holder(s, "holder");
    worker t(s, "slow", "slow.err");
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    ASSERT_TRUE(t.call(worker::simple(OP_SETTIME, 1)));
    ASSERT_EQ(t.lock({{C, 'r'}})->status, LM_GRANTED);

    auto t0 = std::chrono::steady_clock::now();
    auto r = t.lock({{B, 'r'}, {A, 'w'}}, 10000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, LM_TIMEDOUT);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_NE(s.read("slow.err")
                  .find("Process " + std::to_string(t.pid()) + " timed out waiting for lock."),
              std::string::npos)
        << s.read("slow.err");
    EXPECT_NE(s.read("slow.err").find("error -926"), std::string::npos);
    EXPECT_EQ(me.file(B).state, 'f');  // got by the request: given back
    EXPECT_EQ(me.file(C).state, 'r');  // held before: kept
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_TRUE(queue_of(me, A).empty());
    EXPECT_EQ(me.user(t.slot()).pending, 0);

    // An upgrade granted within a request that then times out falls back to
    // the lock held before; the file stays held.
    r = t.lock({{C, 'w'}, {A, 'w'}}, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, LM_TIMEDOUT);
    EXPECT_EQ(me.file(C).state, 'r');
    worker w(s, "w");
    w.send(worker::lock_cmd({{C, 'w'}}));
    EXPECT_TRUE(still_waiting(w));  // still read-locked by the slow one
}

TEST_F(LockManager, HolderAskingForMoreDoesNotWaitBehindItsOwnWaiters) {
    worker holder(s, "holder"), rd(s, "rd");
    ASSERT_TRUE(holder.call(worker::simple(OP_SETTIME, 2)));
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    rd.send(worker::lock_cmd({{A, 'r'}}));
    ASSERT_TRUE(eventually([&] { return me.user(rd.slot()).waiting == 1; }));
    // Exclusive on a file it write-locks, and a downgrade back to read.
    auto x = holder.lock({{A, 'x'}}, 5000);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, LM_GRANTED);
    EXPECT_EQ(me.file(A).state, 'x');
    auto down = holder.lock({{A, 'r'}}, 5000);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, LM_GRANTED);
    auto gr = rd.receive(5000);
    ASSERT_TRUE(gr);
    EXPECT_EQ(gr->status, LM_GRANTED);
    EXPECT_EQ(me.file(A).state, 'r');
}

TEST_F(LockManager, FullQueueAsksToRetryAndExclusiveOpenIsRefused) {
    me.stop();
    session small;
    ASSERT_TRUE(small.start(s, "small", 8, 2));
    worker holder(s, "holder"), one(s, "one"), two(s, "two");
    ASSERT_EQ(holder.lock({{A, 'w'}, {B, 'w'}})->status, LM_GRANTED);
    one.send(worker::lock_cmd({{A, 'r'}}));
    ASSERT_TRUE(eventually([&] { return small.user(one.slot()).waiting == 1; }));
    auto full = two.lock({{A, 'r'}, {B, 'r'}}, 3000);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, LM_QUEUE_FULL);
    ASSERT_TRUE(holder.call(worker::files_cmd(OP_FREE, {A, B})));
    ASSERT_TRUE(one.receive(5000));
    EXPECT_EQ(two.lock({{A, 'r'}, {B, 'r'}})->status, LM_GRANTED);

    // An exclusive open of files others have open is refused ...
    session excl;
    ASSERT_TRUE(excl.start(s, "excl", 8, 2, true, 'x'));
    EXPECT_EQ(excl.open_status, LM_REFUSED);
    small.stop();
}

TEST(LockManagerOpen, SharedOpenOfFilesOpenedExclusivelyIsRefused) {
    scratch s;
    session excl, shared;
    ASSERT_TRUE(excl.start(s, "excl", 0, 0, true, 'x'));
    ASSERT_EQ(excl.open_status, LM_GRANTED);
    EXPECT_EQ(excl.file(A).state, 'X');
    ASSERT_TRUE(shared.start(s, "shared"));
    EXPECT_EQ(shared.open_status, LM_REFUSED);
    // Once the exclusive user is gone the files can be opened again.
    excl.stop();
    session again;
    ASSERT_TRUE(again.start(s, "again"));
    EXPECT_EQ(again.open_status, LM_GRANTED);
}

TEST_F(LockManager, CheckpointWaitsForAllLocksAndHoldsBackNewLockers) {
    worker holder(s, "holder"), ck(s, "ck"), late(s, "late");
    ASSERT_EQ(holder.lock({{A, 'r'}})->status, LM_GRANTED);
    ASSERT_EQ(me.segment().checkpoint_state, 1);
    ASSERT_EQ(l_force_chkpoint(me.h, me.slot), 0);
    EXPECT_EQ(me.segment().checkpoint_state, 2);
    // A locker without locks waits while others hold some ...
    ck.send(worker::lock_cmd({{B, 'r'}}));
    ASSERT_TRUE(eventually([&] { return me.user(ck.slot()).state == 9; }));
    EXPECT_EQ(queue_of(me, B, true).size(), 1u);
    // ... and is told to run the checkpoint once the last lock is gone.
    ASSERT_TRUE(holder.call(worker::files_cmd(OP_FREE, {A})));
    auto run = ck.receive(5000);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, LM_CHECKPOINT);
    EXPECT_EQ(me.segment().checkpoint_state, 3);
    EXPECT_EQ(me.user(ck.slot()).state, 8);
    // Meanwhile others wait for the checkpoint to end.
    late.send(worker::lock_cmd({{B, 'r'}}));
    ASSERT_TRUE(eventually([&] { return me.user(late.slot()).state == 9; }));
    ASSERT_EQ(ck.call(worker::simple(OP_RECOVERED))->rc, 0);
    auto g = late.receive(5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
    EXPECT_EQ(me.segment().checkpoint_state, 1);
    EXPECT_EQ(me.user(ck.slot()).state, 1);
}

TEST_F(LockManager, DeadHolderIsFoundByAWaiterAndItsLocksGo) {
    worker holder(s, "holder"), w(s, "w");
    const int dead_slot = holder.slot();
    // Found after a quarter of the 10-second wait, long before the time-out.
    EXPECT_LT(grant_after_killing_the_holder(holder, w), 6.0);
    EXPECT_EQ(me.user(dead_slot).state, 0);
    EXPECT_EQ(me.user(dead_slot).name[0], '\0');
}

TEST_F(LockManager, UserKilledAfterItsCommitPointIsRecoveredByTheNextLocker) {
    worker dying(s, "dying"), next(s, "next");
    ASSERT_EQ(dying.lock({{A, 'w'}, {B, 'r'}})->status, LM_GRANTED);
    cmd c = worker::simple(OP_TRCOMMIT);
    std::snprintf(c.path, sizeof c.path, "%s/logs/dying.log", s.dir.c_str());
    ASSERT_EQ(dying.call(c)->rc, 0);
    const int dead_slot = dying.slot();
    dying.kill9();

    auto t0 = std::chrono::steady_clock::now();
    auto r = next.lock({{A, 'w'}}, 15000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, LM_RECOVER);
    EXPECT_LT(waited, 6.0);
    EXPECT_EQ(std::string(r->path), std::string(c.path));
    EXPECT_EQ(me.user(next.slot()).state, 4);
    EXPECT_EQ(me.user(dead_slot).state, 3);
    // Its read lock went at once, its write lock stays until the replay.
    EXPECT_EQ(me.file(B).state, 'f');
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_EQ(me.segment().recovery_state, 3);

    ASSERT_EQ(next.call(worker::simple(OP_RECOVERED))->rc, 0);
    EXPECT_EQ(me.user(dead_slot).state, 0);
    EXPECT_EQ(me.user(next.slot()).state, 1);
    auto g = next.lock({{A, 'w'}}, 5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
    EXPECT_EQ(me.segment().recovery_state, 0);
}

TEST_F(LockManager, FailedRecoveryIsHandedToTheNextLocker) {
    worker dying(s, "dying"), first(s, "first"), second(s, "second");
    ASSERT_EQ(dying.lock({{A, 'w'}})->status, LM_GRANTED);
    cmd c = worker::simple(OP_TRCOMMIT);
    std::snprintf(c.path, sizeof c.path, "/db/logs/dying.log");
    dying.call(c);
    dying.kill9();
    ASSERT_EQ(first.lock({{A, 'r'}}, 15000)->status, LM_RECOVER);
    // The recoverer fails, then dies too: the duty goes to the next one.
    ASSERT_EQ(first.call(worker::simple(OP_RECFAIL))->rc, 0);
    EXPECT_EQ(me.segment().recovery_state, 3);
    auto again = second.lock({{B, 'r'}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, LM_RECOVER);
    EXPECT_STREQ(again->path, "/db/logs/dying.log");
}

TEST_F(LockManager, LastUserLeavingAsksTheNextOpenForTheActivityFileCheck) {
    me.stop();
    session one;
    ASSERT_TRUE(one.start(s, "one"));
    // Segment set up already and checked once: the activity-file check.
    EXPECT_EQ(one.action, LM_ACTION_TAF_CHECK);
    session two;
    ASSERT_TRUE(two.start(s, "two"));
    EXPECT_EQ(two.action, LM_ACTION_NONE);
    two.stop();
    one.stop();
    ASSERT_TRUE(me.start(s, "observer"));
    EXPECT_EQ(me.action, LM_ACTION_TAF_CHECK);
}

// A process killed holding the segment mutex: the next call of a process
// logged in puts the tables back and goes on.  The tables are not set up
// anew, every lock stays, and the dead process is logged out.
TEST_F(LockManager, ProcessKilledHoldingTheSegmentMutexLeavesTheTablesAsTheyWere) {
    worker old(s, "old", "old.err");
    worker hang(s, "hang");
    ASSERT_EQ(old.lock({{A, 'r'}})->status, LM_GRANTED);
    const int version = me.segment().version;
    const int hang_slot = hang.slot();
    auto r = hang.call(worker::simple(OP_HANG_IN_MUTEX));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    hang.kill9();
    auto next = old.lock({{B, 'w'}}, 10000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->rc, 0);
    EXPECT_EQ(next->status, LM_GRANTED);
    EXPECT_EQ(s.read("old.err").find("stranded lock"), std::string::npos) << s.read("old.err");
    lm_segment_view v = me.segment();
    EXPECT_EQ(v.version, version);
    EXPECT_EQ(v.holdings, 2);
    EXPECT_EQ(me.user(hang_slot).name[0], '\0') << "the dead holder is still logged in";
    // The read lock held before the death still keeps a writer waiting.
    worker w(s, "w");
    w.send(worker::lock_cmd({{A, 'w'}}));
    EXPECT_TRUE(still_waiting(w));
    ASSERT_TRUE(old.call(worker::files_cmd(OP_FREE, {A})));
    auto g = w.receive(5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
    // A login meanwhile finds the same tables.
    worker fresh(s, "fresh");
    ASSERT_GE(fresh.slot(), 0);
    EXPECT_EQ(me.segment().version, version);
}

// The first to meet the dead holder is a login: it puts the tables back as
// well, instead of setting them up anew, and the locks of the processes
// logged in stay.
TEST_F(LockManager, ALoginThatMeetsADeadHolderKeepsTheTables) {
    worker old(s, "old", "old.err");
    worker hang(s, "hang");
    ASSERT_EQ(old.lock({{A, 'w'}})->status, LM_GRANTED);
    const int version = me.segment().version;
    const int hang_slot = hang.slot();
    ASSERT_EQ(hang.call(worker::simple(OP_HANG_IN_MUTEX))->rc, 0);
    hang.kill9();
    worker fresh(s, "fresh");
    ASSERT_GE(fresh.slot(), 0);
    EXPECT_EQ(me.segment().version, version);
    EXPECT_NE(std::string(me.user(hang_slot).name), "hang") << "the dead holder is still logged in";
    kept_until_the_holder_frees(old, fresh, 'r', "the write lock held before the death was lost");
    EXPECT_EQ(s.read("old.err"), "");
}

// Killed at its second grant of a free of two files, each awaited by
// another: the first waiter's entry has left its queue by then and gone
// back to the free list.  Put back, it is queued again as it was, and both
// waiters are granted once the holder is logged out.
TEST_F(LockManager, AHolderKilledAfterOneGrantOfItsFreeLeavesTheFirstWaiterQueued) {
    worker holder = [&] {
        killed_at_grant k(4);
        return worker(s, "holder");
    }();
    worker w1(s, "w1", "w1.err"), w2(s, "w2", "w2.err");
    ASSERT_EQ(holder.lock({{A, 'w'}, {B, 'w'}})->status, LM_GRANTED);
    w1.send(worker::lock_cmd({{A, 'w'}}));
    w2.send(worker::lock_cmd({{B, 'w'}}));
    ASSERT_TRUE(eventually([&] {
        return me.user(w1.slot()).waiting == 1 && me.user(w2.slot()).waiting == 1;
    }));
    holder.send(worker::files_cmd(OP_FREE, {A, B}));
    const int st = holder.reap();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    EXPECT_EQ(l_settime(me.h, me.slot, 10), 0);
    for (worker* w : {&w1, &w2}) {
        auto g = w->receive(5000);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->status, LM_GRANTED);
    }
    EXPECT_EQ(me.segment().holdings, 2);
    EXPECT_TRUE(queue_of(me, A).empty());
    EXPECT_TRUE(queue_of(me, B).empty());
    EXPECT_EQ(s.read("w1.err") + s.read("w2.err"), "");
}

// The mutex holder is alive when a login first looks for dead processes,
// and killed while the login waits for the mutex: the login that puts its
// tables back logs it out as well.
TEST_F(LockManager, AHolderKilledWhileALoginWaitsForTheMutexIsLoggedOutByIt) {
    worker hang(s, "hang");
    const int hang_slot = hang.slot();
    ASSERT_EQ(hang.call(worker::simple(OP_HANG_IN_MUTEX))->rc, 0);
    std::thread killer([&] {
        usleep(300000);
        hang.kill9();
    });
    worker fresh(s, "fresh", "fresh.err");
    killer.join();
    ASSERT_GE(fresh.slot(), 0);
    EXPECT_NE(std::string(me.user(hang_slot).name), "hang") << "the dead holder is still logged in";
    EXPECT_EQ(s.read("fresh.err").find("stranded"), std::string::npos) << s.read("fresh.err");
}

// The holder is killed half way through a grant, inside its free of the
// lock another process waits for: the tables are put back as they were
// before its free (it still holds the lock, counted once), it is logged out
// as dead, and the waiter is granted, the holdings counted right.
TEST_F(LockManager, AHolderKilledHalfWayThroughAGrantLeavesTheTablesAsBeforeTheCall) {
    worker holder = [&] {
        killed_at_grant k(2);
        return worker(s, "holder");
    }();
    worker w(s, "w", "w.err");
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    w.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(w.slot()).waiting == 1; }));
    const int holder_slot = holder.slot();
    holder.send(worker::files_cmd(OP_FREE, {A}));
    const int st = holder.reap();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    // The next call (here the observer's) finds the dead holder's pid.
    EXPECT_EQ(l_settime(me.h, me.slot, 10), 0);
    auto g = w.receive(5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
    lm_segment_view v = me.segment();
    EXPECT_EQ(v.holdings, 1);
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_EQ(me.user(holder_slot).name[0], '\0');
    EXPECT_EQ(me.user(w.slot()).pending, 0);
    EXPECT_EQ(s.read("w.err").find("stranded"), std::string::npos) << s.read("w.err");
    // And the tables go on working: the waiter lets go, another writer gets it.
    ASSERT_TRUE(w.call(worker::files_cmd(OP_FREE, {A})));
    worker next(s, "next");
    EXPECT_EQ(next.lock({{A, 'w'}})->status, LM_GRANTED);
}

// The process that puts the tables back dies too, in the mutex, once it has
// put them back and logged the dead holder out: the next to take the mutex
// (the waiter, back from its wait) puts back the image the restorer took of
// the tables as it had put them back, logs both out and is granted, nothing
// lost or counted twice.
TEST_F(LockManager, ARestorerKilledInTheMutexIsMetLikeTheHolderItFollowed) {
    static std::string die_flag;
    die_flag = s.dir + "/die";
    lm_locked_test_hook = [] {
        if (access(die_flag.c_str(), F_OK) == 0) raise(SIGKILL);
    };
    worker restorer(s, "restorer");
    lm_locked_test_hook = nullptr;
    worker holder = [&] {
        killed_at_grant k(2);
        return worker(s, "holder");
    }();
    worker w(s, "w", "w.err");
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    ASSERT_EQ(w.call(worker::simple(OP_SETTIME, 2))->rc, 0);
    w.send(worker::lock_cmd({{A, 'w'}}));
    ASSERT_TRUE(eventually([&] { return me.user(w.slot()).waiting == 1; }));
    const int holder_slot = holder.slot(), restorer_slot = restorer.slot();
    holder.send(worker::files_cmd(OP_FREE, {A}));
    int st = holder.reap();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    close(open(die_flag.c_str(), O_WRONLY | O_CREAT, 0644));
    restorer.send(worker::simple(OP_SETTIME, 10));
    st = restorer.reap();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    auto g = w.receive(10000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, LM_GRANTED);
    EXPECT_EQ(me.segment().holdings, 1);
    EXPECT_EQ(me.file(A).state, 'w');
    EXPECT_EQ(me.user(holder_slot).name[0], '\0');
    // Dead to the waiter as soon as it had the mutex, its exit not yet done.
    EXPECT_EQ(me.user(restorer_slot).name[0], '\0');
    EXPECT_EQ(s.read("w.err"), "");
}

TEST_F(LockManager, TablesFromBeforeTheLastBootAreSetUpAnew) {
    worker old(s, "old", "old.err");
    ASSERT_EQ(old.lock({{A, 'w'}})->status, LM_GRANTED);
    // Pretend the tables were made before the system last booted.
    int fd = open(s.quorl.c_str(), O_RDWR);
    std::int32_t then = me.segment().boot_time - 3600;
    ASSERT_EQ(pwrite(fd, &then, sizeof then, 4), 4);
    close(fd);
    const int old_version = me.segment().version;
    session fresh;
    ASSERT_TRUE(fresh.start(s, "fresh"));
    lm_segment_view v = fresh.segment();
    EXPECT_NE(v.boot_time, then);
    EXPECT_NE(v.version, old_version);
    EXPECT_EQ(v.users_in_use, 1);
    EXPECT_EQ(fresh.slot, 0);
    EXPECT_EQ(fresh.file(A).state, 'f');  // the old write lock is gone with its tables
    EXPECT_EQ(fresh.action, LM_ACTION_ROLL_FORWARD);
    auto stale = old.lock({{B, 'r'}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->rc, -901);
    EXPECT_NE(s.read("old.err").find("Shared memory version changed"), std::string::npos)
        << s.read("old.err");
    fresh.stop();
}

TEST_F(LockManager, UserTableFull) {
    me.stop();
    session u1, u2;
    ASSERT_TRUE(u1.start(s, "u1", 3));
    ASSERT_TRUE(u2.start(s, "u2", 3));
    {
        worker w3(s, "w3", "", 3);
        ASSERT_EQ(w3.slot(), 2);
        session u4;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(u4.start(s, "u4", 3));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("User table full - looking for dead users"), std::string::npos) << err;
        EXPECT_NE(
            err.find("QXRDM0568E *** db_TARVO database error -926 - problem in shared memory lock "
                     "manager: User table full (maxusers = 3)"),
            std::string::npos)
            << err;
        EXPECT_NE(err.find("Login failed for process " + std::to_string(getpid())),
                  std::string::npos)
            << err;
        // A dead user's slot is taken back by the next login.
        w3.kill9();
        ASSERT_TRUE(u4.start(s, "u4", 3));
        EXPECT_EQ(u4.slot, 2);
        u4.stop();
    }
    u2.stop();
    u1.stop();
}

TEST(LockManagerOpen, CheckOfAnOpenerThatDiedGoesToTheNextOpener) {
    scratch s;
    worker first(s, "first", worker_opts{"", 0, 0, false, true});
    ASSERT_EQ(first.action(), LM_ACTION_ROLL_FORWARD);
    // While the first opener runs its check, the next one waits ...
    worker second(s, "second", worker_opts{"", 0, 0, true, false});
    EXPECT_FALSE(second.hello(1500));
    // ... and takes the check over when the first one dies.
    first.kill9();
    ASSERT_TRUE(second.hello(10000));
    EXPECT_EQ(second.action(), LM_ACTION_ROLL_FORWARD);
    EXPECT_GE(second.slot(), 0);
}

TEST(LockManagerMutex, WithoutTheTimedLockWaitersAreWokenThroughTheAuxiliaryCondition) {
    lm_detail::use_timed_lock(false);
    {
        scratch s;
        session me;
        ASSERT_TRUE(me.start(s, "observer"));
        worker r(s, "r"), w(s, "w");
        ASSERT_EQ(r.lock({{A, 'r'}})->status, LM_GRANTED);
        granted_once_the_holder_frees(me, r, w);
        // A holder that dies inside a call is still taken over at login.
        auto hang = worker(s, "hang").call(worker::simple(OP_HANG_IN_MUTEX));
        ASSERT_TRUE(hang);
        session fresh;
        ASSERT_TRUE(fresh.start(s, "fresh"));
        EXPECT_NE(fresh.segment().version, -1);
    }
    lm_detail::use_timed_lock(true);
}

TEST_F(LockManager, CheckpointFallsDueAfterWritesAndGoesToALockerWithoutLocks) {
    // Shorten the checkpoint interval of the live segment to nothing.
    int fd = open(s.quorl.c_str(), O_RDWR);
    std::int32_t zero = 0;
    ASSERT_EQ(pwrite(fd, &zero, sizeof zero, offsetof(lm_layout::header, ckpt_interval)), 4);
    close(fd);
    worker wr(s, "wr"), next(s, "next");
    ASSERT_EQ(wr.lock({{A, 'r'}})->status, LM_GRANTED);
    EXPECT_EQ(me.segment().checkpoint_state, 1);  // reads do not make it due
    ASSERT_EQ(wr.lock({{A, 'w'}})->status, LM_GRANTED);
    ASSERT_TRUE(wr.call(worker::files_cmd(OP_FREE, {A})));
    auto r = next.lock({{B, 'r'}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, LM_CHECKPOINT);
    ASSERT_EQ(next.call(worker::simple(OP_RECOVERED))->rc, 0);
    EXPECT_EQ(me.segment().checkpoint_state, 1);
    EXPECT_EQ(next.lock({{B, 'r'}})->status, LM_GRANTED);
}

// A dead mutex holder whose before image is not its own (one that took the
// mutex without writing an image leaves the image of an earlier holder,
// older than changes others made since) must not have it put back: the
// tables are given up with the stranded-lock message, whether the first to
// meet the dead holder is a plain call or a waiter coming back from its wait,
// and a login then sets them up anew.
TEST(LockManagerMutex, ADeadHolderWithoutAnImageOfItsOwnIsNotPutBack) {
    struct row {
        const char* what;
        bool waiter;
        const char* text;
    } rows[] = {
        {"a call", false, "QXRDM0611E %s Shared memory corrupted, pid %d stranded lock"},
        {"a waiter", true, "QXRDM0627E %s Shared memory corrupted, pid %d stranded lock"},
    };
    for (const row& r : rows) {
        scratch s;
        session me;
        ASSERT_TRUE(me.start(s, "observer")) << r.what;
        worker old(s, "old", "old.err");
        worker w(s, "w", "w.err");
        worker hang(s, "hang");
        ASSERT_EQ(old.lock({{A, 'w'}})->status, LM_GRANTED) << r.what;
        if (r.waiter) {
            ASSERT_EQ(w.call(worker::simple(OP_SETTIME, 2))->rc, 0);
            w.send(worker::lock_cmd({{A, 'w'}}));
            ASSERT_TRUE(eventually([&] { return me.user(w.slot()).waiting == 1; })) << r.what;
        }
        const int version = me.segment().version;
        ASSERT_EQ(hang.call(worker::simple(OP_HANG_IN_MUTEX))->rc, 0) << r.what;
        // The image names another taker, as one left by an earlier holder.
        const lm_segment_view v = me.segment();
        const off_t taker = static_cast<off_t>(
            lm_layout::make_geometry(v.maxusers, v.maxfiles, v.maxqueue).undo +
            lm_layout::UNDO_TAKER);
        int fd = open(s.quorl.c_str(), O_RDWR);
        std::int32_t pid = 0;
        ASSERT_EQ(pread(fd, &pid, 4, taker), 4);
        EXPECT_EQ(pid, hang.pid()) << r.what;
        pid = old.pid();
        ASSERT_EQ(pwrite(fd, &pid, 4, taker), 4);
        close(fd);
        const int dead = hang.pid();
        hang.kill9();
        char text[256];
        std::snprintf(text, sizeof text, r.text,
                      "*** db_TARVO database error -926 - problem in shared memory lock manager:",
                      dead);
        if (r.waiter) {
            auto g = w.receive(10000);
            ASSERT_TRUE(g) << r.what;
            EXPECT_EQ(g->rc, -901) << r.what;
            EXPECT_NE(s.read("w.err").find(text), std::string::npos) << s.read("w.err");
        } else {
            auto g = old.lock({{B, 'w'}}, 10000);
            ASSERT_TRUE(g) << r.what;
            EXPECT_EQ(g->rc, -901) << r.what;
            EXPECT_NE(s.read("old.err").find(text), std::string::npos) << s.read("old.err");
        }
        EXPECT_EQ(me.segment().version, -1) << r.what;
        worker fresh(s, "fresh");
        ASSERT_GE(fresh.slot(), 0) << r.what;
        EXPECT_NE(me.segment().version, version) << r.what;
        EXPECT_EQ(fresh.lock({{A, 'w'}})->status, LM_GRANTED) << r.what;
        me.stop();
    }
}

// Tables set up by a build that kept no before image end where the file
// ends.  A login of this build must not set them up anew under the
// processes at work on them: it grows the file to hold the image, and the
// locks held stay.
TEST_F(LockManager, TablesOfAFileWithoutRoomForTheImageAreKeptAndTheFileGrown) {
    worker old(s, "old", "old.err");
    ASSERT_EQ(old.lock({{A, 'w'}})->status, LM_GRANTED);
    const lm_segment_view v = me.segment();
    const lm_layout::geometry g = lm_layout::make_geometry(v.maxusers, v.maxfiles, v.maxqueue);
    ASSERT_EQ(truncate(s.quorl.c_str(), static_cast<off_t>(g.undo)), 0);
    worker next(s, "next", "next.err");
    ASSERT_GE(next.slot(), 0);
    struct stat st;
    ASSERT_EQ(stat(s.quorl.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, g.size);
    EXPECT_EQ(me.segment().version, v.version);
    kept_until_the_holder_frees(old, next, 'w', "the write lock held was lost");
    EXPECT_EQ(s.read("old.err"), "");
    EXPECT_EQ(s.read("next.err"), "");
}

// The holder is killed at the first grant of its own request of three
// files, the last one held by another: by then it has taken three queue
// entries off the free list and queued them, and its first lock is half
// granted.  Put back, none of that is left: the queues are empty, the
// entries free again (a request of three files is served), nobody but the
// other holder is counted or marked as holding (a reader's upgrade of the
// file half granted goes through at once).  So also when the dead holder's
// pid is that of the process meeting it (a pid given again).
TEST(LockManagerMutex, AHolderKilledInItsOwnRequestLeavesNoQueueEntryOrHoldingBehind) {
    for (const bool own_pid_again : {false, true}) {
        SCOPED_TRACE(own_pid_again ? "the pid given again" : "another pid");
        scratch s;
        session me;
        ASSERT_TRUE(me.start(s, "observer"));
        worker holder = [&] {
            killed_at_grant k(1);
            return worker(s, "holder");
        }();
        worker old(s, "old", "old.err");
        ASSERT_EQ(old.lock({{C, 'w'}})->status, LM_GRANTED);
        const int holder_slot = holder.slot();
        holder.send(worker::lock_cmd({{A, 'w'}, {B, 'w'}, {C, 'w'}}));
        const int st = holder.reap();
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
        if (own_pid_again) {
            const lm_segment_view v = me.segment();
            const off_t image = static_cast<off_t>(
                lm_layout::make_geometry(v.maxusers, v.maxfiles, v.maxqueue).undo);
            const std::int32_t pid = getpid();
            int fd = open(s.quorl.c_str(), O_RDWR);
            ASSERT_EQ(pwrite(fd, &pid, 4, offsetof(lm_layout::header, holder_pid)), 4);
            ASSERT_EQ(pwrite(fd, &pid, 4, image + lm_layout::UNDO_TAKER), 4);
            close(fd);
        }
        EXPECT_EQ(l_settime(me.h, me.slot, 10), 0);
        EXPECT_EQ(me.user(holder_slot).name[0], '\0');
        for (int f : {A, B, C}) EXPECT_TRUE(queue_of(me, f).empty()) << f;
        EXPECT_EQ(me.segment().holdings, 1);
        EXPECT_EQ(me.file(A).state, 'f');
        EXPECT_EQ(me.file(B).state, 'f');
        EXPECT_EQ(me.file(C).state, 'w');
        worker r(s, "r", "r.err");
        auto g = r.lock({{A, 'r'}, {B, 'r'}, {D, 'r'}});
        ASSERT_TRUE(g);
        EXPECT_EQ(g->status, LM_GRANTED);
        auto up = r.lock({{A, 'w'}}, 5000);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, LM_GRANTED) << "a dead holder is still marked as holding A";
        EXPECT_EQ(s.read("old.err"), "");
        EXPECT_EQ(s.read("r.err"), "");
        me.stop();
    }
}

TEST(LockManagerLogin, TablesThatDoNotFitTheFileAreSetUpAnew) {
    // Each row spoils the file of a set-up segment nobody uses any more; the
    // next login must not read past the end of the file, it sets up anew.
    struct row {
        const char* what;
        off_t truncate_to;  // 0: keep the size
        std::size_t field;  // header field overwritten (with truncate_to 0)
        std::int32_t value;
    } rows[] = {
        {"cut short", 4096, 0, 0},
        {"user count beyond reason", 0, offsetof(lm_layout::header, maxusers), 0x7fffffff},
        {"queue size negative", 0, offsetof(lm_layout::header, maxqueue), -5},
        {"bitmap size wrong", 0, offsetof(lm_layout::header, bl), 1},
    };
    for (const row& r : rows) {
        scratch s;
        {
            session first;
            ASSERT_TRUE(first.start(s, "first")) << r.what;
        }
        int fd = open(s.quorl.c_str(), O_RDWR);
        if (r.truncate_to > 0) {
            ASSERT_EQ(ftruncate(fd, r.truncate_to), 0);
        } else {
            ASSERT_EQ(pwrite(fd, &r.value, sizeof r.value, static_cast<off_t>(r.field)), 4);
        }
        close(fd);
        session next;
        ASSERT_TRUE(next.start(s, "next")) << r.what;
        EXPECT_EQ(next.open_status, LM_GRANTED) << r.what;
        lm_segment_view v = next.segment();
        EXPECT_EQ(v.maxusers, 128) << r.what;
        EXPECT_EQ(v.maxqueue, 128) << r.what;
        struct stat st;
        stat(s.quorl.c_str(), &st);
        EXPECT_EQ(st.st_size, lm_segment_size(128, 128, 128)) << r.what;
        EXPECT_EQ(next.lock({{A, 'w'}}).status, LM_GRANTED) << r.what;
    }
}

// Many logins at once onto tables that need setting up: each takes the
// ".lck" lock a moment in turn, so a login waiting for it sees another
// holder at each attempt.  Here the lock is held by one process after
// another (each for less than a wait) while the tables, unusable when the
// login first looked, are made usable again: the login goes on without the
// lock after its first wait instead of giving up after the third.
TEST(LockManagerLogin, ALoginWaitingForTheLockGoesOnOnceTheTablesAreSetUp) {
    scratch s;
    {
        session first;
        ASSERT_TRUE(first.start(s, "first"));
    }
    const std::int32_t unset = 0, set = 2;
    {
        int fd = open(s.quorl.c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, &unset, 4, 0), 4);  // the set-up mark
        close(fd);
    }
    // Holders in turn: each takes the lock (waiting for it), holds it for
    // 0.6 s and ends.  A pipe tells when the first has it.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    std::vector<pid_t> holders;
    for (int i = 0; i < 6; ++i) {
        pid_t p = fork();
        if (p == 0) {
            int fd = open((s.quorl + ".lck").c_str(), O_RDWR | O_CREAT, 0666);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
            if (write(held[1], "x", 1) != 1) _exit(2);
            usleep(600000);
            _exit(0);
        }
        holders.push_back(p);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    setenv("SMLM_QUORL_INIT_TIME", "1", 1);
    pid_t login = fork();
    if (login == 0) {
        lm_detail::reread_settings();
        session late;
        _exit(late.start(s, "late") && late.open_status == LM_GRANTED ? 0 : 1);
    }
    unsetenv("SMLM_QUORL_INIT_TIME");
    usleep(300000);  // the login has looked at the tables and waits
    {
        int fd = open(s.quorl.c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, &set, 4, 0), 4);
        close(fd);
    }
    int st = 0;
    waitpid(login, &st, 0);
    for (pid_t p : holders) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    close(held[0]);
    close(held[1]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// 64 processes log in at the same moment onto a quorl file nobody has set
// up: every one of them gets a slot.
TEST(LockManagerLogin, SixtyFourLoginsAtOnceOntoNewTables) {
    scratch s;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 64; ++i) {
        pid_t p = fork();
        if (p == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);  // the write end closed: all go
            setenv("SMLM_QUORL_INIT_TIME", "1", 1);
            lm_detail::reread_settings();
            session me;
            const std::string user = "u" + std::to_string(i);
            _exit(me.start(s, user.c_str()) && me.open_status == LM_GRANTED ? 0 : 1);
        }
        kids.push_back(p);
    }
    close(go[0]);
    close(go[1]);
    int ok = 0;
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++ok;
    }
    EXPECT_EQ(ok, 64);
}

// Each row damages one offset, index or list of a set-up segment nobody
// uses any more; the table operations follow them unchecked, so the next
// login must find the damage and set the tables up anew, not write through
// it or walk a loop.
TEST(LockManagerLogin, DamagedTablesAreSetUpAnew) {
    using namespace lm_layout;
    const geometry g = make_geometry(128, 128, 128);
    auto user = [&](int i, std::size_t field) {
        return static_cast<off_t>(g.users + std::int64_t(USER_SIZE) * i + std::int64_t(field));
    };
    auto file = [&](int j, std::size_t field) {
        return static_cast<off_t>(g.files + std::int64_t(FILE_SIZE) * j + std::int64_t(field));
    };
    auto entry = [&](int k, std::size_t field) {
        return static_cast<off_t>(g.queue + std::int64_t(QUEUE_SIZE) * k + std::int64_t(field));
    };
    struct row {
        const char* what;
        off_t at;
        std::int32_t value;
    } rows[] = {
        {"a user's open-files bitmap offset", user(0, offsetof(user_slot, open_bm)), 0x40000000},
        {"a user's held-files bitmap offset", user(0, offsetof(user_slot, held_bm)), -1},
        {"an unused user's request bitmap offset", user(127, offsetof(user_slot, req_bm)), 17},
        {"a file's openers bitmap offset", file(0, offsetof(file_slot, openers)), 0x7fff0000},
        {"a file's holders bitmap offset", file(127, offsetof(file_slot, holders)), 1},
        {"a file's queue head past the queue", file(1, offsetof(file_slot, queue)), 128},
        {"a queue entry leading to itself", entry(5, offsetof(queue_entry, next)), 5},
        {"a queue entry on two lists", file(0, offsetof(file_slot, ckpt_queue)), 0},
        {"a queue entry's user past the table", entry(0, offsetof(queue_entry, user)), 128},
        {"the free list's head past the queue", offsetof(header, free_head), 128},
        {"a user leading to itself", user(0, offsetof(user_slot, next)), 0},
        {"a user recovering one past the table", user(3, offsetof(user_slot, recovering)), 128},
        {"a user state past the last", user(0, offsetof(user_slot, state)), 10},
        {"users in use past the table", offsetof(header, users_in_use), 129},
        {"files in use past the table", offsetof(header, files_in_use), 129},
        {"the first user past the table", static_cast<off_t>(g.dbs + offsetof(db_slot, first_user)),
         128},
        {"an unterminated commit file", user(0, offsetof(user_slot, commit_file) + 1028),
         0x41414141},
    };
    for (const row& r : rows) {
        scratch s;
        int old_version = 0;
        {
            session first;
            ASSERT_TRUE(first.start(s, "first")) << r.what;
            old_version = first.segment().version;
        }
        int fd = open(s.quorl.c_str(), O_RDWR);
        if (std::string(r.what) == "a user leading to itself") {
            // The list must start at that user.
            std::int32_t zero = 0;
            ASSERT_EQ(
                pwrite(fd, &zero, 4, static_cast<off_t>(g.dbs + offsetof(db_slot, first_user))), 4);
        }
        if (std::string(r.what) == "an unterminated commit file") {
            std::vector<char> fill(1032, 'A');
            ASSERT_EQ(
                pwrite(fd, fill.data(), fill.size(), user(0, offsetof(user_slot, commit_file))),
                1032);
        }
        ASSERT_EQ(pwrite(fd, &r.value, sizeof r.value, r.at), 4) << r.what;
        close(fd);
        testing::internal::CaptureStdout();
        session next;
        bool started = next.start(s, "next");
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started) << r.what;
        EXPECT_NE(out.find("lock tables in " + s.quorl + " are damaged; they are set up anew"),
                  std::string::npos)
            << r.what << ": " << out;
        EXPECT_EQ(next.open_status, LM_GRANTED) << r.what;
        EXPECT_NE(next.segment().version, old_version) << r.what;
        EXPECT_EQ(next.lock({{A, 'w'}}).status, LM_GRANTED) << r.what;
        worker other(s, "other");
        ASSERT_GE(other.slot(), 0) << r.what;
        EXPECT_EQ(other.lock({{B, 'w'}})->status, LM_GRANTED) << r.what;
    }
}

// A segment mutex damaged into looking held, with no live process logged in
// to give it back: the next login waits one try, then sets the tables up
// anew, instead of waiting until it fails.
TEST(LockManagerLogin, AMutexNobodyCanGiveBackIsSetUpAnew) {
    for (bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed lock" : "auxiliary condition");
        lm_detail::use_timed_lock(timed);
        scratch s;
        int old_version = 0;
        {
            session first;
            ASSERT_TRUE(first.start(s, "first"));
            old_version = first.segment().version;
        }
        int fd = open(s.quorl.c_str(), O_RDWR);
        const std::int32_t held = 0x00012345;  // a lock word naming a thread long gone
        ASSERT_EQ(pwrite(fd, &held, 4, offsetof(lm_layout::header, mutex)), 4);
        close(fd);
        worker next(s, "next", worker_opts{"", 0, 0, true, false});
        ASSERT_TRUE(next.hello(20000)) << "the login did not come back";
        ASSERT_GE(next.slot(), 0);
        session view;
        ASSERT_TRUE(view.start(s, "view", 0, 0, false));
        EXPECT_NE(view.segment().version, old_version);
        EXPECT_EQ(next.lock({{A, 'w'}})->status, LM_GRANTED);
    }
    lm_detail::use_timed_lock(true);
}

TEST(LockManagerLogin, OversizedTablesAreCutToTheLimits) {
    scratch s;
    session big;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(big.start(s, "big", 2000000000, 2000000000));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("W lock manager user table size 2000000000 exceeds"), std::string::npos)
        << out;
    EXPECT_NE(out.find("W lock manager queue size 2000000000 exceeds"), std::string::npos) << out;
    lm_segment_view v = big.segment();
    EXPECT_EQ(v.maxusers, LM_MAX_USERS);
    EXPECT_EQ(v.maxqueue, LM_MAX_QUEUE);
    struct stat st;
    stat(s.quorl.c_str(), &st);
    EXPECT_EQ(st.st_size, lm_segment_size(LM_MAX_USERS, LM_FILES, LM_MAX_QUEUE));
    // The whole of the tables is in the mapping: the last user slot and the
    // last queue entry are usable.
    EXPECT_EQ(big.user(LM_MAX_USERS - 1).state, 0);
    EXPECT_EQ(big.user(LM_MAX_USERS - 1).timeout, 10);
    worker other(s, "other", "", 2000000000, 2000000000);
    ASSERT_GE(other.slot(), 0);
    ASSERT_EQ(other.lock({{A, 'w'}})->status, LM_GRANTED);
    EXPECT_EQ(big.lock({{B, 'r'}}).status, LM_GRANTED);
}

TEST(LockManagerSettings, EnvironmentValuesAndTheirDefaults) {
    // A factor of 0 would divide the recheck period by nothing and a
    // negative wait would never pause: such values fall back to the defaults.
    struct row {
        const char* factor;  // nullptr: unset
        const char* init;
        int want_factor, want_init;
    } rows[] = {
        {nullptr, nullptr, 4, 2}, {"1", "5", 1, 5},  {"16", "1", 16, 1},    {"0", "0", 4, 2},
        {"-3", "-1", 4, 2},       {"abc", "", 4, 2}, {"99999", "7x", 4, 7},
    };
    for (const row& r : rows) {
        if (r.factor)
            setenv("SMLM_DEADUSER_FACTOR", r.factor, 1);
        else
            unsetenv("SMLM_DEADUSER_FACTOR");
        if (r.init)
            setenv("SMLM_QUORL_INIT_TIME", r.init, 1);
        else
            unsetenv("SMLM_QUORL_INIT_TIME");
        lm_detail::reread_settings();
        EXPECT_EQ(lm_deaduser_factor(), r.want_factor) << (r.factor ? r.factor : "unset");
        EXPECT_EQ(lm_quorl_init_time(), r.want_init) << (r.init ? r.init : "unset");
    }
    unsetenv("SMLM_DEADUSER_FACTOR");
    unsetenv("SMLM_QUORL_INIT_TIME");
    lm_detail::reread_settings();
}

TEST(LockManagerSettings, DeadUserFactorSetsHowSoonAWaiterLooksForDeadHolders) {
    // A waiter rechecks every timeout / factor seconds: with 20 it finds the
    // dead holder within half a second of its 10-second wait (the default
    // factor of 4 takes two and a half).
    setenv("SMLM_DEADUSER_FACTOR", "20", 1);
    lm_detail::reread_settings();
    scratch s;
    worker holder(s, "holder"), w(s, "w");
    unsetenv("SMLM_DEADUSER_FACTOR");
    lm_detail::reread_settings();
    EXPECT_LT(grant_after_killing_the_holder(holder, w), 2.0);
}

TEST_F(LockManager, SlotOfAProcessKilledWhileWaitingIsUsableAgain) {
    // A process killed in its wait for a grant leaves its wake-up condition
    // with a waiter that never returns; the next owner of the slot must still
    // be able to wait on it and be woken.
    worker holder(s, "holder");
    ASSERT_EQ(holder.lock({{A, 'w'}})->status, LM_GRANTED);
    int dead_slot = -1;
    {
        worker victim(s, "victim");
        dead_slot = victim.slot();
        victim.send(worker::lock_cmd({{A, 'w'}}));
        ASSERT_TRUE(eventually([&] { return me.user(dead_slot).waiting == 1; }));
        victim.kill9();
    }
    worker next(s, "next");
    ASSERT_GE(next.slot(), 0);
    EXPECT_EQ(next.slot(), dead_slot);
    granted_once_the_holder_frees(me, holder, next);
}

TEST_F(LockManager, DeadMutexHolderUnnoticedByTheMutexIsTakenOverAfterTheWait) {
    worker old(s, "old", "old.err");
    ASSERT_EQ(old.lock({{A, 'r'}})->status, LM_GRANTED);
    worker hang(s, "hang");
    auto r = hang.call(worker::simple(OP_HANG_UNMARKED));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    hang.kill9();
    const int old_version = me.segment().version;
    // The login waits out the 2-second try, finds the recorded holder dead
    // and sets the tables up anew.
    auto t0 = std::chrono::steady_clock::now();
    worker fresh(s, "fresh");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(fresh.slot(), 0);
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    EXPECT_NE(me.segment().version, old_version);
    EXPECT_NE(me.segment().version, -1);
    EXPECT_EQ(fresh.lock({{A, 'w'}})->status, LM_GRANTED);
    old_process_is_told_the_tables_changed(s, old);
}

TEST(LockManagerLiveness, ProcessesThatEndedCountAsDead) {
    EXPECT_TRUE(shm_is_live_process(getpid()));
    EXPECT_FALSE(shm_is_live_process(0));
    EXPECT_FALSE(shm_is_live_process(-1));
    // A child that has exited but is not reaped yet holds nothing any more.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_TRUE(eventually([&] {
        siginfo_t si{};
        return waitid(P_PID, static_cast<id_t>(zombie), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == zombie;
    }));
    EXPECT_FALSE(shm_is_live_process(zombie));
    int st = 0;
    waitpid(zombie, &st, 0);
    EXPECT_FALSE(shm_is_live_process(zombie));
}
