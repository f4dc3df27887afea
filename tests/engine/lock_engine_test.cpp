// Locking through the whole engine: several processes open one database
// shared, see each other's committed changes, recover the commit of a process
// killed after its commit point, and update one counter concurrently.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbcall.h"
#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine_testing.h"
#include "engine/key.h"
#include "lmc.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/set.h"
#include "engine/trans.h"
#include "lm_worker.h"

namespace {

struct counter_rec {
    std::int32_t id;
    std::int32_t value;
};

struct empty_dir {
    std::string dir;
    empty_dir() {
        char tmpl[] = "/tmp/lockeng.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~empty_dir() {
        std::string c = "rm -rf '" + dir + "'";
        if (std::system(c.c_str()) != 0) {
        }
    }
};

// A database "cnt" with one record type: counter {id unique key, value}.
struct counter_db {
    empty_dir dir;
    int rec = 0;       // record number
    int id_field = 0;  // field number of the key

    counter_db() {
        dbd::builder b(1024);
        int df = b.file("cnt.d01", 'd');
        int kf = b.file("cnt.k01", 'k');
        int r = b.record("counter", df);
        int id = b.field(r, "id", 'i', 4, {.key = 'u', .keyfile = kf});
        b.field(r, "value", 'i', 4);
        rec = b.record_number(r);
        id_field = b.field_number(id);
        b.write(dir.dir + "/cnt.dbd");
        // Make the files: a one-user open, emptied.
        TASK t{};
        dt_opentask(&t);
        dt_dbwdir(dir.dir.c_str(), &t);
        dt_open("cnt", "c", &t);
        dt_initialize(&t, 0);
        dt_close(&t);
        dt_closetask(&t);
    }
};

// One engine task with the database open shared.
struct shared_task {
    TASK task{};
    int open_status = -1;

    shared_task(const counter_db& db, const std::string& user, int options = 0) {
        dt_opentask(&task);
        dt_dbwdir(db.dir.dir.c_str(), &task);
        dt_dbuserid(user.c_str(), &task);
        if (options != 0) dt_on_opt(options, &task);
        std::string quorl = db.dir.dir + "/quorl";
        dt_lockmgr(quorl.c_str(), 16, 256, &task);
        open_status = dt_open("cnt", "s", &task);
    }
    ~shared_task() {
        if (open_status == 0) dt_close(&task);
        dt_closetask(&task);
    }

    // Reads the counter under a read lock taken for the read alone.
    int read(const counter_db& db, counter_rec* out) {
        if (int st = dt_reclock(db.rec, 'r', &task, CURR_DB); st != 0) return st;
        std::int32_t key = 1;
        int st = dt_keyfind(db.id_field, &key, &task, CURR_DB);
        if (st == 0) st = dt_recread(out, &task, CURR_DB);
        dt_recfree(db.rec, &task, CURR_DB);
        return st;
    }

    // One update transaction: value += delta (the record is made when missing),
    // under a write lock or under an intent lock that the commit upgrades.
    int add(const counter_db& db, int delta, char kind = 'w') {
        if (int st = dt_trbegin("add", &task); st != 0) return st;
        int st = dt_reclock(db.rec, kind, &task, CURR_DB);
        std::int32_t key = 1;
        counter_rec c{};
        if (st == 0) st = dt_keyfind(db.id_field, &key, &task, CURR_DB);
        if (st == DBS_NOTFOUND) {
            c = {1, delta};
            st = dt_fillnew(db.rec, &c, &task, CURR_DB);
        } else if (st == 0) {
            st = dt_recread(&c, &task, CURR_DB);
            c.value += delta;
            if (st == 0) st = dt_recwrite(&c, &task, CURR_DB);
        }
        if (st != 0) {
            dt_trabort(&task);
            return st;
        }
        return dt_trend(&task);
    }
};

void kill_self_at_step(int step) {
    const char* want = std::getenv("E18_KILL_STEP");
    if (want && std::atoi(want) == step) raise(SIGKILL);
}

int wait_child(pid_t p) {
    int st = 0;
    waitpid(p, &st, 0);
    return st;
}

// The database open in this process with the counter at 1.
class LockEngine : public ::testing::Test {
protected:
    counter_db db;
    shared_task me{db, "parent"};
    void SetUp() override {
        ASSERT_EQ(me.open_status, 0);
        ASSERT_EQ(me.add(db, 1), 0);
    }
};

}  // namespace

TEST_F(LockEngine, ReaderSeesWhatAnotherProcessCommitted) {
    counter_rec c{};
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, 1);
    // The page holding the counter is now in this process's cache.
    pid_t p = fork();
    if (p == 0) {
        shared_task other(db, "child");
        _exit(other.open_status == 0 && other.add(db, 41) == 0 ? 0 : 1);
    }
    ASSERT_EQ(wait_child(p), 0);
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, 42);
}

// A process killed past its commit point: the next locker finishes the
// commit from the dead process's overflow file.  With the journal the
// activity entry's removal is not forced; killed once it is written but
// before the lock manager heard the commit end, the dead process still
// names its overflow file there, and its replay (entry listed again) must
// write what the commit wrote, nothing older.
TEST_F(LockEngine, CommitOfAKilledProcessIsRecoveredByTheNextLocker) {
    struct row {
        int step;  // 13: before the copy back; 114: the entry freed; 16: the
                   // commit ended
        int options;
        bool replayed;
    } rows[] = {
        {13, 0, true},
        {13, DBO_JOURNAL | DBO_SYNC, true},
        {114, DBO_JOURNAL | DBO_SYNC, true},
        {16, DBO_JOURNAL | DBO_SYNC, false},
    };
    int want = 1;
    for (const row& r : rows) {
        SCOPED_TRACE("killed at step " + std::to_string(r.step) +
                     (r.options ? " with the journal" : ""));
        const std::string user = "victim" + std::to_string(r.step) + (r.options ? "j" : "");
        pid_t p = fork();
        if (p == 0) {
            shared_task other(db, user, r.options);
            if (other.open_status != 0) _exit(1);
            setenv("E18_KILL_STEP", std::to_string(r.step).c_str(), 1);
            trend_test_hook = kill_self_at_step;
            other.add(db, 100);
            _exit(2);
        }
        int st = wait_child(p);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
        want += 100;
        testing::internal::CaptureStderr();
        counter_rec c{};
        int rc = me.read(db, &c);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(err.find("Auto-recovery of " + db.dir.dir + "/" + user + ".log") !=
                      std::string::npos,
                  r.replayed)
            << err;
        EXPECT_EQ(c.value, want);
        // And the database goes on.
        ASSERT_EQ(me.add(db, 1), 0);
        ASSERT_EQ(me.read(db, &c), 0);
        EXPECT_EQ(c.value, ++want);
    }
}

// Creating a record in a file the transaction may not change is refused
// before a slot is taken: nothing of it reaches page zero or the keys, also
// when the transaction commits afterwards.
TEST_F(LockEngine, RefusedCreationTakesNoSlot) {
    TASK* t = &me.task;
    counter_rec c{2, 5};
    ASSERT_EQ(dt_trbegin("nolock", t), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_fillnew(db.rec, &c, t, CURR_DB), DBE_NOTLOCKED);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(dt_reclock(db.rec, 'w', t, CURR_DB), 0);
    ASSERT_EQ(dt_fillnew(db.rec, &c, t, CURR_DB), 0);
    DB_ADDR a = 0;
    ASSERT_EQ(dt_crget(&a, t, CURR_DB), 0);
    EXPECT_EQ(dba_slot(a), 2);
    ASSERT_EQ(dt_trend(t), 0);
    // A read lock does not allow a creation either.
    ASSERT_EQ(dt_trbegin("readonly", t), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'r', t, CURR_DB), 0);
    c = {3, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_fillnew(db.rec, &c, t, CURR_DB), DBE_NOTLOCKED);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0027E"), std::string::npos) << err;
    ASSERT_EQ(dt_trend(t), 0);
    ASSERT_EQ(dt_close(t), 0);
    me.open_status = -1;

    TASK one{};
    ASSERT_EQ(dt_opentask(&one), 0);
    dt_dbwdir(db.dir.dir.c_str(), &one);
    ASSERT_EQ(dt_open("cnt", "o", &one), 0);
    std::string why;
    EXPECT_EQ(dt_checkdb(&one, CURR_DB, &why), 0) << why;
    std::vector<std::int32_t> ids;
    for (int st = dt_keyfrst(db.id_field, &one, CURR_DB); st == 0;
         st = dt_keynext(db.id_field, &one, CURR_DB)) {
        counter_rec r{};
        ASSERT_EQ(dt_recread(&r, &one, CURR_DB), 0);
        ids.push_back(r.id);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
    dt_close(&one);
    dt_closetask(&one);
}

// Under a read lock a deletion, a rewrite and a field write are refused and
// leave the record and its key entry as they were, in this task's cache too.
TEST_F(LockEngine, RefusedChangesUnderAReadLockChangeNothing) {
    TASK* t = &me.task;
    ASSERT_EQ(dt_trbegin("readonly", t), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'r', t, CURR_DB), 0);
    std::int32_t key = 1;
    ASSERT_EQ(dt_keyfind(db.id_field, &key, t, CURR_DB), 0);
    counter_rec moved{7, 99};
    std::int32_t value = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_delete(t, CURR_DB), DBE_NOTLOCKED);
    EXPECT_EQ(dt_recwrite(&moved, t, CURR_DB), DBE_NOTLOCKED);
    EXPECT_EQ(dt_crwrite(db.id_field + 1, &value, t, CURR_DB), DBE_NOTLOCKED);
    EXPECT_EQ(dt_crwrite(db.id_field, &moved.id, t, CURR_DB), DBE_NOTLOCKED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0027E"), std::string::npos) << err;
    std::int32_t seven = 7;
    EXPECT_EQ(dt_keyfind(db.id_field, &seven, t, CURR_DB), DBS_NOTFOUND);
    ASSERT_EQ(dt_keyfind(db.id_field, &key, t, CURR_DB), 0);
    counter_rec c{};
    EXPECT_EQ(dt_recread(&c, t, CURR_DB), 0);
    EXPECT_EQ(c.id, 1);
    EXPECT_EQ(c.value, 1);
    ASSERT_EQ(dt_trend(t), 0);
}

TEST_F(LockEngine, RecordLockBit) {
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    std::int32_t key = 1;
    ASSERT_EQ(dt_keyfind(db.id_field, &key, &me.task, CURR_DB), 0);
    EXPECT_EQ(dt_rlbtst(&me.task, CURR_DB), DBS_UNLOCKED);
    EXPECT_EQ(dt_rlbset(&me.task, CURR_DB), 0);
    EXPECT_EQ(dt_rlbset(&me.task, CURR_DB), DBS_LOCKED);  // already set: stays set
    EXPECT_EQ(dt_rlbtst(&me.task, CURR_DB), DBS_LOCKED);
    EXPECT_EQ(dt_rlbclr(&me.task, CURR_DB), DBS_UNLOCKED);
    EXPECT_EQ(dt_rlbtst(&me.task, CURR_DB), DBS_UNLOCKED);
    // The short record-bit lock went back to the read lock the task holds.
    char k = 0;
    dt_reclstat(db.rec, &k, &me.task, CURR_DB);
    EXPECT_EQ(k, 'r');
    EXPECT_EQ(dt_recfree(db.rec, &me.task, CURR_DB), 0);
}

TEST_F(LockEngine, LoadConcurrentUpdateTransactionsLoseNothing) {
    const int n =
        std::getenv("LOCK_ENGINE_PROCS") ? std::atoi(std::getenv("LOCK_ENGINE_PROCS")) : 8;
    const int m =
        std::getenv("LOCK_ENGINE_TXNS") ? std::atoi(std::getenv("LOCK_ENGINE_TXNS")) : 100;
    const int limit_s = 120;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) {
            shared_task t(db, "w" + std::to_string(i));
            if (t.open_status != 0) _exit(10);
            for (int j = 0; j < m; ++j) {
                int st;
                int tries = 0;
                // A refused or timed-out lock (status 5) is retried, as callers do.
                while ((st = t.add(db, 1)) == DBS_UNAVAIL && ++tries < 50) {
                }
                if (st != 0) _exit(11);
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    // Bounded: a deadlock shows as a process still running at the limit.
    const auto deadline = t0 + std::chrono::seconds(limit_s);
    for (pid_t p : kids) {
        bool late = false;
        int st = lmt::wait_bounded(p, deadline, &late);
        EXPECT_FALSE(late) << "process " << p << " did not finish in " << limit_s << " s";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    counter_rec c{};
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, 1 + n * m);
    std::printf(
        "engine load: %d processes x %d update transactions in %.2f s, %.0f transactions/s\n", n, m,
        secs, n * m / secs);
    RecordProperty("transactions_per_second", static_cast<int>(n * m / secs));
}

TEST_F(LockEngine, RecordLockBitIsSharedBetweenProcesses) {
    // The bit set here is seen as set by another process, which may clear
    // it; afterwards it can be set here again.
    std::int32_t key = 1;
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_keyfind(db.id_field, &key, &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_rlbset(&me.task, CURR_DB), 0);
    ASSERT_EQ(dt_recfree(db.rec, &me.task, CURR_DB), 0);
    pid_t p = fork();
    if (p == 0) {
        shared_task other(db, "child");
        if (other.open_status != 0) _exit(1);
        std::int32_t k = 1;
        if (dt_reclock(db.rec, 'r', &other.task, CURR_DB) != 0) _exit(2);
        if (dt_keyfind(db.id_field, &k, &other.task, CURR_DB) != 0) _exit(3);
        if (dt_rlbset(&other.task, CURR_DB) != DBS_LOCKED) _exit(4);
        if (dt_rlbclr(&other.task, CURR_DB) != DBS_UNLOCKED) _exit(5);
        if (dt_recfree(db.rec, &other.task, CURR_DB) != 0) _exit(6);
        _exit(0);
    }
    int st = wait_child(p);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_keyfind(db.id_field, &key, &me.task, CURR_DB), 0);
    EXPECT_EQ(dt_rlbtst(&me.task, CURR_DB), DBS_UNLOCKED);
    EXPECT_EQ(dt_rlbset(&me.task, CURR_DB), 0);
    EXPECT_EQ(dt_recfree(db.rec, &me.task, CURR_DB), 0);
}

// A process killed while it holds the segment mutex: the tables are put
// back as they were before its call and everybody carries on, with every
// lock and transaction they had.  The open transaction's write lock still
// keeps others out, it commits, a newcomer then adds to what it wrote, and
// no process is told anything went wrong.
TEST_F(LockEngine, OthersCarryOnAfterAProcessDiesHoldingTheSegmentMutex) {
    shared_task reader(db, "reader"), idle(db, "idle");
    ASSERT_EQ(reader.open_status, 0);
    ASSERT_EQ(idle.open_status, 0);
    counter_rec c{};
    ASSERT_EQ(reader.read(db, &c), 0);
    // An open transaction with a change of its own.
    ASSERT_EQ(dt_trbegin("kept", &me.task), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'w', &me.task, CURR_DB), 0);
    std::int32_t key = 1;
    ASSERT_EQ(dt_keyfind(db.id_field, &key, &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_recread(&c, &me.task, CURR_DB), 0);
    c.value = 5000;
    ASSERT_EQ(dt_recwrite(&c, &me.task, CURR_DB), 0);

    pid_t p = fork();
    if (p == 0) {
        shared_task dying(db, "dying");
        if (dying.open_status != 0) _exit(1);
        lm_locked_test_hook = [] { raise(SIGKILL); };
        dt_reclock(db.rec, 'r', &dying.task, CURR_DB);
        _exit(2);
    }
    int st = wait_child(p);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    // The write lock outlived the death: a newcomer's request for it times
    // out (after one second).
    p = fork();
    if (p == 0) {
        shared_task probe(db, "probe");
        if (probe.open_status != 0 || dt_timeout(1, &probe.task) != 0) _exit(1);
        const int lst = dt_reclock(db.rec, 'w', &probe.task, CURR_DB);
        _exit(lst != 0 ? 0 : 2);
    }
    EXPECT_EQ(wait_child(p), 0) << "the dead holder's tables lost a write lock";

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dt_trend(&me.task), 0);
    EXPECT_EQ(reader.read(db, &c), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.value, 5000);
    EXPECT_EQ((out + err).find("logged in again"), std::string::npos) << out << err;
    EXPECT_EQ((out + err).find("stranded"), std::string::npos) << out << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_close(&idle.task), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    idle.open_status = -1;
    p = fork();
    if (p == 0) {
        shared_task fresh(db, "fresh");
        _exit(fresh.open_status == 0 && fresh.add(db, 10) == 0 ? 0 : 1);
    }
    ASSERT_EQ(wait_child(p), 0);
    ASSERT_EQ(reader.read(db, &c), 0);
    EXPECT_EQ(c.value, 5010);
    ASSERT_EQ(me.add(db, 1), 0);
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, 5011);
    std::string why;
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    EXPECT_EQ(dt_checkdb(&me.task, CURR_DB, &why), 0) << why;
    ASSERT_EQ(dt_recfree(db.rec, &me.task, CURR_DB), 0);
}

namespace {

// Pages read from the database files since the last call.
int cache_misses_since_last() {
    int acc = 0, red = 0, miss = 0;
    d_getcachestats(&acc, &red, &miss);
    d_zerocachestats();
    return miss;
}

// One turn of a writer that shares the counter with another: it must see the
// value the other left (its own cached page of the counter is stale by then),
// add one, and see its own change.
bool take_turn(shared_task& t, const counter_db& db, int before, char kind) {
    counter_rec c{};
    if (t.read(db, &c) != 0 || c.value != before) return false;
    if (t.add(db, 1, kind) != 0) return false;
    return t.read(db, &c) == 0 && c.value == before + 1;
}

void send_token(int fd) {
    char b = 't';
    if (write(fd, &b, 1) != 1) std::abort();
}

bool wait_token(int fd) {
    char b = 0;
    return read(fd, &b, 1) == 1;
}

constexpr int turns = 12;

}  // namespace

// Two writers take turns on one record, each keeping its pages cached between
// its turns: every turn finds the other's latest value, whether the writers
// are two processes or two tasks of one process, and whether the commit
// writes under a write lock or upgrades an intent lock.
TEST_F(LockEngine, WritersTakingTurnsEachSeeTheOthersLatestValue) {
    for (char kind : {'w', 'i'}) {
        SCOPED_TRACE(std::string("lock kind ") + kind);
        counter_rec c{};
        ASSERT_EQ(me.read(db, &c), 0);
        const int start = c.value;

        // Two tasks of this process: their cached pages are told apart by task.
        {
            shared_task second(db, std::string("second") + kind);
            ASSERT_EQ(second.open_status, 0);
            for (int t = 0; t < turns; ++t)
                ASSERT_TRUE(take_turn(t % 2 == 0 ? me : second, db, start + t, kind))
                    << "turn " << t;
        }

        // Two processes, handing a token to each other through pipes.
        const int base = start + turns;
        int to_child[2], to_parent[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(to_parent), 0);
        pid_t p = fork();
        if (p == 0) {
            close(to_child[1]);
            close(to_parent[0]);
            shared_task other(db, std::string("child") + kind);
            int code = other.open_status == 0 ? 0 : 1;
            for (int t = 1; t < turns && code == 0; t += 2) {
                if (!wait_token(to_child[0]))
                    code = 2;
                else if (!take_turn(other, db, base + t, kind))
                    code = 10 + t;
                send_token(to_parent[1]);
            }
            _exit(code);
        }
        close(to_child[0]);
        close(to_parent[1]);
        bool ok = true;
        for (int t = 0; t < turns && ok; t += 2) {
            ok = take_turn(me, db, base + t, kind);
            EXPECT_TRUE(ok) << "turn " << t;
            send_token(to_child[1]);
            ok = ok && wait_token(to_parent[0]);
        }
        close(to_child[1]);
        close(to_parent[0]);
        int st = wait_child(p);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        ASSERT_EQ(me.read(db, &c), 0);
        EXPECT_EQ(c.value, base + turns);
    }
}

// After its own commit a task reads from its cached pages; after a commit by
// another process or another task of this process it reads the file again.
TEST_F(LockEngine, OwnCommitKeepsTheCachedPagesOthersCommitsDropThem) {
    counter_rec c{};
    ASSERT_EQ(me.read(db, &c), 0);
    int expect = c.value;
    for (char kind : {'w', 'i'}) {
        SCOPED_TRACE(std::string("lock kind ") + kind);
        cache_misses_since_last();
        ASSERT_EQ(me.add(db, 1, kind), 0);
        ASSERT_EQ(me.read(db, &c), 0);
        EXPECT_EQ(c.value, ++expect);
        EXPECT_EQ(cache_misses_since_last(), 0);
    }

    pid_t p = fork();
    if (p == 0) {
        shared_task other(db, "child");
        _exit(other.open_status == 0 && other.add(db, 1) == 0 ? 0 : 1);
    }
    ASSERT_EQ(wait_child(p), 0);
    cache_misses_since_last();
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, ++expect);
    EXPECT_GT(cache_misses_since_last(), 0);

    shared_task second(db, "second");
    ASSERT_EQ(second.open_status, 0);
    ASSERT_EQ(second.add(db, 1), 0);
    cache_misses_since_last();
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, ++expect);
    EXPECT_GT(cache_misses_since_last(), 0);
}

namespace {

// A database "walk": box 1 (slot 1) holds items 1 to 4 (slots 2 to 5), in
// that order, in the set "holds".
struct walk_db {
    empty_dir dir;
    int set = 0, box_no = 0, item_no = 0;
    int made = 0;  // the first failure while making it
    walk_db() {
        dbd::builder b(1024);
        int df = b.file("walk.d01", 'd');
        int box = b.record("box", df);
        b.field(box, "no", 'i', 4);
        int item = b.record("item", df);
        b.field(item, "v", 'i', 4);
        int holds = b.set("holds", 'l', box);
        b.member(holds, item);
        b.write(dir.dir + "/walk.dbd");
        set = b.set_number(holds);
        box_no = b.record_number(box);
        item_no = b.record_number(item);
        TASK t{};
        auto keep = [&](int st) {
            if (made == 0) made = st;
        };
        keep(dt_opentask(&t));
        keep(dt_dbwdir(dir.dir.c_str(), &t));
        keep(dt_open("walk", "c", &t));
        keep(dt_initialize(&t, 0));
        for (std::int32_t v = 0; v <= 4; ++v) {
            keep(dt_fillnew(v == 0 ? box_no : item_no, &v, &t, CURR_DB));
            keep(v == 0 ? dt_setor(set, &t, CURR_DB) : dt_connect(set, &t, CURR_DB));
        }
        keep(dt_close(&t));
        dt_closetask(&t);
    }
    static DB_ADDR item(int v) { return make_dba(0, v + 1); }
    // A task of its own with the database open shared.
    int open(TASK* t, const char* user) const {
        dt_opentask(t);
        dt_dbwdir(dir.dir.c_str(), t);
        dt_dbuserid(user, t);
        std::string quorl = dir.dir + "/quorl";
        dt_lockmgr(quorl.c_str(), 16, 256, t);
        return dt_open("walk", "s", t);
    }
    // Read locks on the box and the items.
    int read_lock(TASK* t) const {
        int st = dt_reclock(box_no, 'r', t, CURR_DB);
        return st != 0 ? st : dt_reclock(item_no, 'r', t, CURR_DB);
    }
    // Locked, the walk steps from item 1 onto item 2; then its locks are
    // freed.
    void step_onto_2_and_free(TASK* t) const {
        ASSERT_EQ(read_lock(t), 0);
        ASSERT_EQ(stand_on(1, t), 0);
        ASSERT_EQ(dt_findnm(set, t, CURR_DB), 0);
        DB_ADDR at = 0;
        ASSERT_EQ(dt_crget(&at, t, CURR_DB), 0);
        ASSERT_EQ(at, item(2));
        ASSERT_EQ(dt_freeall(t), 0);
    }
    // Item 3 taken out of the set, as the task `c` commits it.
    bool take_out_3(TASK* c) const {
        return dt_trbegin("discon", c) == 0 && dt_reclock(box_no, 'w', c, CURR_DB) == 0 &&
               dt_reclock(item_no, 'w', c, CURR_DB) == 0 && stand_on(3, c) == 0 &&
               dt_discon(set, c, CURR_DB) == 0 && dt_trend(c) == 0;
    }
    // Locked again, the walk steps from item 2 past item 3, which left,
    // onto item 4, the last.
    void step_past_3(TASK* t) const {
        ASSERT_EQ(read_lock(t), 0);
        ASSERT_EQ(dt_findnm(set, t, CURR_DB), 0);
        DB_ADDR at = 0;
        ASSERT_EQ(dt_crget(&at, t, CURR_DB), 0);
        EXPECT_EQ(at, item(4));
        EXPECT_EQ(dt_findnm(set, t, CURR_DB), DBS_EOS);
    }
    // The box as current owner and the item as current member.
    int stand_on(int v, TASK* t) const {
        DB_ADDR owner = make_dba(0, 1), at = item(v);
        int st = dt_crset(&owner, t, CURR_DB);
        if (st == 0) st = dt_setor(set, t, CURR_DB);
        if (st == 0) st = dt_csmset(set, &at, t, CURR_DB);
        return st;
    }
};

}  // namespace

// A set walk in a shared open reads every step under the task's lock: a
// step taken after the lock was freed is refused, also when the step
// before has just read the member it starts from.
TEST(LockedWalk, AStepAfterTheLockWasFreedIsRefused) {
    walk_db w;
    ASSERT_EQ(w.made, 0);
    const int set = w.set, box_no = w.box_no, item_no = w.item_no;
    TASK t{};
    ASSERT_EQ(w.open(&t, "walker"), 0);
    ASSERT_EQ(dt_reclock(box_no, 'r', &t, CURR_DB), 0);
    ASSERT_EQ(dt_reclock(item_no, 'r', &t, CURR_DB), 0);
    DB_ADDR owner = make_dba(0, 1);
    ASSERT_EQ(dt_crset(&owner, &t, CURR_DB), 0);
    ASSERT_EQ(dt_setor(set, &t, CURR_DB), 0);
    ASSERT_EQ(dt_findfm(set, &t, CURR_DB), 0);
    ASSERT_EQ(dt_findnm(set, &t, CURR_DB), 0);
    ASSERT_EQ(dt_findnm(set, &t, CURR_DB), 0);
    DB_ADDR at = 0;
    ASSERT_EQ(dt_crget(&at, &t, CURR_DB), 0);
    ASSERT_EQ(dt_recfree(item_no, &t, CURR_DB), 0);
    ASSERT_EQ(dt_recfree(box_no, &t, CURR_DB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_findnm(set, &t, CURR_DB), DBE_NOTLOCKED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0022E"), std::string::npos) << err;
    DB_ADDR still = 0;
    ASSERT_EQ(dt_crget(&still, &t, CURR_DB), 0);
    EXPECT_EQ(still, at);
    // Locked again, the walk goes on from where it stood.
    ASSERT_EQ(dt_reclock(item_no, 'r', &t, CURR_DB), 0);
    ASSERT_EQ(dt_reclock(box_no, 'r', &t, CURR_DB), 0);
    ASSERT_EQ(dt_findnm(set, &t, CURR_DB), 0);
    ASSERT_EQ(dt_findnm(set, &t, CURR_DB), DBS_EOS);
    dt_freeall(&t);
    ASSERT_EQ(dt_close(&t), 0);
    dt_closetask(&t);
}

// A set whose members lie in two files: a step from a member of the locked
// file onto one of the file whose lock was freed is refused, though the
// step before read the member it starts from and placed the next one, and
// leaves the currency as it was.
TEST(LockedWalk, AStepOntoAMemberOfAnUnlockedFileIsRefused) {
    empty_dir dir;
    dbd::builder b(1024);
    int d1 = b.file("walk.d01", 'd'), d2 = b.file("walk.d02", 'd');
    int box = b.record("box", d1);
    b.field(box, "no", 'i', 4);
    int near = b.record("near", d1);
    b.field(near, "v", 'i', 4);
    int far = b.record("far", d2);
    b.field(far, "v", 'i', 4);
    int holds = b.set("holds", 'l', box);
    b.member(holds, near);
    b.member(holds, far);
    ASSERT_EQ(b.write(dir.dir + "/walk.dbd"), 0);
    const int set = b.set_number(holds), box_no = b.record_number(box);
    const int near_no = b.record_number(near), far_no = b.record_number(far);
    // box, then near 1, near 2, far 3, near 4 in the set.
    std::vector<DB_ADDR> chain;
    {
        TASK c{};
        ASSERT_EQ(dt_opentask(&c), 0);
        ASSERT_EQ(dt_dbwdir(dir.dir.c_str(), &c), 0);
        ASSERT_EQ(dt_open("walk", "c", &c), 0);
        ASSERT_EQ(dt_initialize(&c, 0), 0);
        for (std::int32_t v = 0; v <= 4; ++v) {
            ASSERT_EQ(dt_fillnew(v == 0 ? box_no : v == 3 ? far_no : near_no, &v, &c, CURR_DB), 0);
            DB_ADDR a = 0;
            ASSERT_EQ(dt_crget(&a, &c, CURR_DB), 0);
            if (v > 0) chain.push_back(a);
            ASSERT_EQ(v == 0 ? dt_setor(set, &c, CURR_DB) : dt_connect(set, &c, CURR_DB), 0);
        }
        ASSERT_EQ(dt_close(&c), 0);
        dt_closetask(&c);
    }
    TASK t{};
    ASSERT_EQ(dt_opentask(&t), 0);
    dt_dbwdir(dir.dir.c_str(), &t);
    dt_dbuserid("walker", &t);
    std::string quorl = dir.dir + "/quorl";
    dt_lockmgr(quorl.c_str(), 16, 256, &t);
    ASSERT_EQ(dt_open("walk", "s", &t), 0);
    for (int r : {box_no, near_no, far_no}) ASSERT_EQ(dt_reclock(r, 'r', &t, CURR_DB), 0);
    DB_ADDR owner = make_dba(0, 1);
    auto walk_to = [&](int steps) {
        EXPECT_EQ(dt_crset(&owner, &t, CURR_DB), 0);
        EXPECT_EQ(dt_setor(set, &t, CURR_DB), 0);
        int st = dt_findfm(set, &t, CURR_DB);
        for (int k = 0; k < steps && st == 0; ++k) st = dt_findnm(set, &t, CURR_DB);
        return st;
    };
    // Once through, so that every page and page zero is known; then onto
    // near 2, whose next member is far 3.
    ASSERT_EQ(walk_to(4), DBS_EOS);
    ASSERT_EQ(walk_to(1), 0);
    DB_ADDR at = 0;
    ASSERT_EQ(dt_crget(&at, &t, CURR_DB), 0);
    ASSERT_EQ(at, chain[1]);
    ASSERT_EQ(dt_recfree(far_no, &t, CURR_DB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_findnm(set, &t, CURR_DB), DBE_NOTLOCKED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0022E"), std::string::npos) << err;
    ASSERT_EQ(dt_crget(&at, &t, CURR_DB), 0);
    EXPECT_EQ(at, chain[1]);
    ASSERT_EQ(dt_reclock(far_no, 'r', &t, CURR_DB), 0);
    ASSERT_EQ(dt_findnm(set, &t, CURR_DB), 0);
    ASSERT_EQ(dt_crget(&at, &t, CURR_DB), 0);
    EXPECT_EQ(at, chain[2]);
    dt_freeall(&t);
    ASSERT_EQ(dt_close(&t), 0);
    dt_closetask(&t);
}

// Another process takes the member after the current one out of the set
// while a walk has freed its locks; locked again, the walk goes on by the
// links that process left.
TEST(LockedWalk, AStepAfterAnotherProcessCommittedFollowsItsLinks) {
    walk_db w;
    ASSERT_EQ(w.made, 0);
    TASK t{};
    ASSERT_EQ(w.open(&t, "walker"), 0);
    ASSERT_NO_FATAL_FAILURE(w.step_onto_2_and_free(&t));

    pid_t p = fork();
    if (p == 0) {
        TASK c{};
        bool ok = w.open(&c, "child") == 0 && w.take_out_3(&c) && dt_close(&c) == 0;
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(wait_child(p), 0);

    ASSERT_NO_FATAL_FAILURE(w.step_past_3(&t));
    dt_freeall(&t);
    ASSERT_EQ(dt_close(&t), 0);
    dt_closetask(&t);
}

// The same with another task of this process making the change: its pages
// are its own in the shared cache, and the walk, locked again, sees the
// files it changed, not what it read of them before.
TEST(LockedWalk, AStepAfterAnotherTaskCommittedFollowsItsLinks) {
    walk_db w;
    ASSERT_EQ(w.made, 0);
    TASK t{}, c{};
    ASSERT_EQ(w.open(&t, "walker"), 0);
    ASSERT_EQ(w.open(&c, "changer"), 0);
    ASSERT_NO_FATAL_FAILURE(w.step_onto_2_and_free(&t));
    ASSERT_TRUE(w.take_out_3(&c));
    ASSERT_EQ(dt_freeall(&c), 0);
    ASSERT_NO_FATAL_FAILURE(w.step_past_3(&t));
    dt_freeall(&t);
    ASSERT_EQ(dt_close(&t), 0);
    ASSERT_EQ(dt_close(&c), 0);
    dt_closetask(&t);
    dt_closetask(&c);
}

namespace {

// The stated length of the checkpoint file (the offset past its last entry,
// native order at byte 8; 12 when it lists no file), or -1.
long checkpoint_file_length(const counter_db& db) {
    std::FILE* f = std::fopen((db.dir.dir + "/tarvo.tcf").c_str(), "rb");
    if (!f) return -1;
    unsigned char h[12];
    const bool got = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!got) return -1;
    std::uint32_t len = 0;
    std::memcpy(&len, h + 8, sizeof len);
    return static_cast<long>(len);
}

constexpr long empty_checkpoint_file = 12;

}  // namespace

// A checkpoint changes no database file: the task that runs it at its next
// lock request reads on from the pages it had cached, and so does a task of
// this process that waited for it.
TEST_F(LockEngine, CheckpointBetweenTwoReadsKeepsTheCachedPages) {
    ASSERT_EQ(dt_on_opt(DBO_JOURNAL, &me.task), 0);
    shared_task second(db, "second");
    ASSERT_EQ(second.open_status, 0);
    counter_rec c{};
    ASSERT_EQ(me.add(db, 1), 0);
    ASSERT_EQ(second.read(db, &c), 0);
    ASSERT_EQ(me.read(db, &c), 0);
    const int expect = c.value;
    ASSERT_GT(checkpoint_file_length(db), empty_checkpoint_file);

    ASSERT_EQ(dt_checkpoint(&me.task), 0);
    cache_misses_since_last();
    ASSERT_EQ(me.read(db, &c), 0);  // runs the checkpoint, then reads
    EXPECT_EQ(checkpoint_file_length(db), empty_checkpoint_file);
    EXPECT_EQ(c.value, expect);
    EXPECT_EQ(cache_misses_since_last(), 0);
    ASSERT_EQ(second.read(db, &c), 0);
    EXPECT_EQ(c.value, expect);
    EXPECT_EQ(cache_misses_since_last(), 0);

    // Journalled commits after the checkpoint are this task's own again.
    ASSERT_EQ(me.add(db, 1), 0);
    ASSERT_EQ(me.read(db, &c), 0);
    EXPECT_EQ(c.value, expect + 1);
    EXPECT_EQ(cache_misses_since_last(), 0);
}

// Another process commits before or after a checkpoint, which this process
// or the other one runs: this process's next read finds the other's value,
// and reads the file again only when the other committed.
TEST_F(LockEngine, CommitsOfAnotherProcessAroundACheckpointAreSeen) {
    ASSERT_EQ(dt_on_opt(DBO_JOURNAL, &me.task), 0);
    struct step_case {
        const char* what;
        bool commit_before;  // the other process commits before the checkpoint is asked for
        bool other_runs;     // the other process runs it (else this one, at its read)
        bool commit_after;   // the other commits again after running it
    };
    const step_case cases[] = {
        {"checkpoint run there", false, true, false},
        {"commit, checkpoint run here", true, false, false},
        {"commit, checkpoint run there", true, true, false},
        {"checkpoint run there, commit", false, true, true},
        {"commit, checkpoint run there, commit", true, true, true},
    };
    for (const step_case& k : cases) {
        SCOPED_TRACE(k.what);
        counter_rec c{};
        ASSERT_EQ(me.add(db, 1), 0);  // a journalled commit of this process
        ASSERT_EQ(me.read(db, &c), 0);
        const int before = c.value;
        pid_t p = fork();
        if (p == 0) {
            shared_task other(db, "child");
            int code = other.open_status == 0 ? 0 : 1;
            if (code == 0 && dt_on_opt(DBO_JOURNAL, &other.task) != 0) code = 7;
            if (code == 0 && k.commit_before && other.add(db, 1) != 0) code = 2;
            if (code == 0 && dt_checkpoint(&other.task) != 0) code = 3;
            counter_rec oc{};
            if (code == 0 && k.other_runs && other.read(db, &oc) != 0) code = 4;
            if (code == 0 && k.other_runs && checkpoint_file_length(db) != empty_checkpoint_file)
                code = 5;
            if (code == 0 && k.commit_after && other.add(db, 1) != 0) code = 6;
            _exit(code);
        }
        ASSERT_EQ(wait_child(p), 0);
        const int others = (k.commit_before ? 1 : 0) + (k.commit_after ? 1 : 0);
        cache_misses_since_last();
        ASSERT_EQ(me.read(db, &c), 0);
        EXPECT_EQ(c.value, before + others);
        // Another process's checkpoint alone leaves this one's pages valid.
        if (others > 0)
            EXPECT_GT(cache_misses_since_last(), 0);
        else
            EXPECT_EQ(cache_misses_since_last(), 0);
        if (!k.commit_after) {
            EXPECT_EQ(checkpoint_file_length(db), empty_checkpoint_file);
        }
    }
}

namespace {

// One transaction of a task that adds counters with the given ids and
// deletes those with the others.
int change_ids(shared_task& t, const counter_db& db, const std::vector<std::int32_t>& add,
               const std::vector<std::int32_t>& remove) {
    if (int st = dt_trbegin("ids", &t.task); st != 0) return st;
    int st = dt_reclock(db.rec, 'w', &t.task, CURR_DB);
    for (std::int32_t id : add) {
        counter_rec c{id, 0};
        if (st == 0) st = dt_fillnew(db.rec, &c, &t.task, CURR_DB);
    }
    for (std::int32_t id : remove) {
        if (st == 0) st = dt_keyfind(db.id_field, &id, &t.task, CURR_DB);
        if (st == 0) st = dt_delete(&t.task, CURR_DB);
    }
    if (st != 0) {
        dt_trabort(&t.task);
        return st;
    }
    return dt_trend(&t.task);
}

// One step of a scan of the ids under a read lock taken for the step alone:
// the id it settled on, or -1 with the step's status.
std::int32_t step_id(shared_task& t, const counter_db& db, bool first = false) {
    if (dt_reclock(db.rec, 'r', &t.task, CURR_DB) != 0) return -2;
    int st = first ? dt_keyfrst(db.id_field, &t.task, CURR_DB)
                   : dt_keynext(db.id_field, &t.task, CURR_DB);
    counter_rec c{-1, 0};
    if (st == 0 && dt_recread(&c, &t.task, CURR_DB) != 0) c.id = -3;
    dt_recfree(db.rec, &t.task, CURR_DB);
    return c.id;
}

}  // namespace

// A key scan whose tree another task of this process or another process
// changed between two of its steps, around the cursor's entry, goes on
// from that entry; a step without the lock is refused and moves nothing.
TEST_F(LockEngine, AKeyScanGoesOnFromItsEntryAfterOthersChangedTheTree) {
    ASSERT_EQ(change_ids(me, db, {10, 20, 30, 40, 50, 60, 70, 80}, {}), 0);
    EXPECT_EQ(step_id(me, db, true), 1);
    EXPECT_EQ(step_id(me, db), 10);
    EXPECT_EQ(step_id(me, db), 20);
    {
        shared_task second(db, "second");
        ASSERT_EQ(second.open_status, 0);
        ASSERT_EQ(change_ids(second, db, {5, 15}, {30}), 0);
        EXPECT_EQ(step_id(second, db, true), 1);  // its own cursor stands elsewhere
        EXPECT_EQ(step_id(me, db), 40);
        EXPECT_EQ(step_id(second, db), 5);
    }
    pid_t p = fork();
    if (p == 0) {
        shared_task other(db, "child");
        _exit(other.open_status == 0 && change_ids(other, db, {2, 3, 4, 45}, {50}) == 0 ? 0 : 1);
    }
    ASSERT_EQ(wait_child(p), 0);
    EXPECT_EQ(step_id(me, db), 45);
    EXPECT_EQ(step_id(me, db), 60);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_keynext(db.id_field, &me.task, CURR_DB), DBE_NOTLOCKED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(step_id(me, db), 70);
}

namespace {

// Counters 10, 20, .. 400 beside the fixture's counter 1.
int add_counters(shared_task& t, const counter_db& db) {
    std::vector<std::int32_t> ids;
    for (std::int32_t id = 10; id <= 400; id += 10) ids.push_back(id);
    return change_ids(t, db, ids, {});
}

// The id of the record the last key step settled on, read through the
// record and through the key.
std::int32_t settled_id(shared_task& t) {
    counter_rec c{};
    EXPECT_EQ(dt_recread(&c, &t.task, CURR_DB), 0);
    std::int32_t key = 0;
    EXPECT_EQ(dt_keyread(&key, &t.task), 0);
    EXPECT_EQ(key, c.id);
    return c.id;
}

}  // namespace

namespace {

// Runs `change` in another task of this process or in a child process, on
// a task of its own with the database open shared: its status (1 when the
// child failed).
template <class F>
int run_elsewhere(const counter_db& db, bool other_process, F change) {
    if (other_process) {
        pid_t p = fork();
        if (p == 0) {
            shared_task other(db, "child");
            _exit(other.open_status == 0 && change(other) == 0 ? 0 : 1);
        }
        return wait_child(p) == 0 ? 0 : 1;
    }
    shared_task other(db, "other");
    if (other.open_status != 0) return other.open_status;
    return change(other);
}

// Counters 10 .. 400 made, then a walk under a read lock from `from` one
// step on (the lock kept).
void walk_onto(shared_task& walker, const counter_db& db, std::int32_t from) {
    ASSERT_EQ(walker.open_status, 0);
    ASSERT_EQ(add_counters(walker, db), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'r', &walker.task, CURR_DB), 0);
    ASSERT_EQ(dt_keyfind(db.id_field, &from, &walker.task, CURR_DB), 0);
    ASSERT_EQ(dt_keynext(db.id_field, &walker.task, CURR_DB), 0);
}

// One transaction of a task that sets the value of the counters with the
// given ids.
int set_values(shared_task& t, const counter_db& db, const std::vector<std::int32_t>& ids,
               std::int32_t value) {
    if (int st = dt_trbegin("values", &t.task); st != 0) return st;
    int st = dt_reclock(db.rec, 'w', &t.task, CURR_DB);
    for (std::int32_t id : ids) {
        counter_rec c{id, value};
        if (st == 0) st = dt_keyfind(db.id_field, &id, &t.task, CURR_DB);
        if (st == 0) st = dt_recwrite(&c, &t.task, CURR_DB);
    }
    if (st != 0) {
        dt_trabort(&t.task);
        return st;
    }
    return dt_trend(&t.task);
}

}  // namespace

// A page cache of 2,048 slots (of the 1,024-byte pages of counter_db:
// large enough for key scans to fetch their records ahead) while it lives.
struct fetching_cache {
    fetching_cache() { EXPECT_EQ(d_setpages(2048, 4), 0); }
    ~fetching_cache() { d_setpages(16, 4); }
};

// A scan's records read without a lock on their file: the key file's lock
// is all a scan of reads needs.
TEST(LockedScan, AScanReadsItsRecordsUnderTheKeyFilesLockAlone) {
    fetching_cache cache;
    counter_db db;
    shared_task me(db, "scanner");
    ASSERT_EQ(me.open_status, 0);
    ASSERT_EQ(add_counters(me, db), 0);
    // Every page known to the task once, so that the reads find them cached.
    for (bool first = true; step_id(me, db, first) > 0; first = false) {
    }
    ASSERT_EQ(dt_keylock(db.id_field, 'r', &me.task, CURR_DB), 0);
    std::vector<std::int32_t> ids;
    for (int st = dt_keyfrst(db.id_field, &me.task, CURR_DB); st == 0;
         st = dt_keynext(db.id_field, &me.task, CURR_DB)) {
        counter_rec c{-1, -1};
        ASSERT_EQ(dt_recread(&c, &me.task, CURR_DB), 0);
        ids.push_back(c.id);
    }
    std::vector<std::int32_t> want;
    for (std::int32_t id = 10; id <= 400; id += 10) want.push_back(id);
    EXPECT_EQ(ids, want);
    dt_freeall(&me.task);
}

// A scan that read a record, and so fetched the records after it ahead, frees
// its lock; another writer (a task of this process, or another process)
// changes those records; locked again, the scan reads them as that writer
// left them.
TEST(LockedScan, AScanRelockedReadsTheRecordsAheadAsAnotherWriterLeftThem) {
    fetching_cache cache;
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "another process" : "another task");
        counter_db fresh;
        shared_task walker(fresh, "walker");
        ASSERT_NO_FATAL_FAILURE(walk_onto(walker, fresh, 100));
        counter_rec c{};
        ASSERT_EQ(dt_recread(&c, &walker.task, CURR_DB), 0);
        ASSERT_EQ(c.id, 110);
        ASSERT_EQ(c.value, 0);
        ASSERT_EQ(dt_freeall(&walker.task), 0);

        const std::vector<std::int32_t> ahead{120, 130, 140, 150, 160};
        ASSERT_EQ(
            run_elsewhere(fresh, other_process,
                          [&](shared_task& other) { return set_values(other, fresh, ahead, 7); }),
            0);

        ASSERT_EQ(dt_reclock(fresh.rec, 'r', &walker.task, CURR_DB), 0);
        for (std::int32_t id : ahead) {
            SCOPED_TRACE(id);
            ASSERT_EQ(dt_keynext(fresh.id_field, &walker.task, CURR_DB), 0);
            ASSERT_EQ(dt_recread(&c, &walker.task, CURR_DB), 0);
            EXPECT_EQ(c.id, id);
            EXPECT_EQ(c.value, 7);
        }
        ASSERT_EQ(dt_keynext(fresh.id_field, &walker.task, CURR_DB), 0);
        ASSERT_EQ(dt_recread(&c, &walker.task, CURR_DB), 0);
        EXPECT_EQ(c.id, 170);
        EXPECT_EQ(c.value, 0);
        dt_freeall(&walker.task);
    }
}

// A key walk in a shared open reads its nodes under the task's lock: a step
// taken after the lock was freed is refused and leaves the current record.
TEST_F(LockEngine, AKeyStepAfterTheLockWasFreedIsRefused) {
    ASSERT_EQ(add_counters(me, db), 0);
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    std::int32_t v = 100;
    ASSERT_EQ(dt_keyfind(db.id_field, &v, &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_keynext(db.id_field, &me.task, CURR_DB), 0);
    ASSERT_EQ(settled_id(me), 110);
    DB_ADDR at = 0;
    ASSERT_EQ(dt_crget(&at, &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_recfree(db.rec, &me.task, CURR_DB), 0);
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        testing::internal::CaptureStderr();
        int st = step == 0   ? dt_keynext(db.id_field, &me.task, CURR_DB)
                 : step == 1 ? dt_keyprev(db.id_field, &me.task, CURR_DB)
                 : step == 2 ? dt_keyfind(db.id_field, &v, &me.task, CURR_DB)
                             : dt_keyfrst(db.id_field, &me.task, CURR_DB);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, DBE_NOTLOCKED);
        EXPECT_NE(err.find("QXRDM0016E"), std::string::npos) << err;
        DB_ADDR still = 0;
        ASSERT_EQ(dt_crget(&still, &me.task, CURR_DB), 0);
        EXPECT_EQ(still, at);
    }
    // Locked again, the walk goes on from where it stood.
    ASSERT_EQ(dt_reclock(db.rec, 'r', &me.task, CURR_DB), 0);
    ASSERT_EQ(dt_keynext(db.id_field, &me.task, CURR_DB), 0);
    EXPECT_EQ(settled_id(me), 120);
    dt_freeall(&me.task);
}

// While a walk has freed its lock, another writer (a task of this process,
// or another process) takes entries out of the leaf the walk stands in,
// before and after its place, and puts one in: locked again, the walk goes
// on from its place in the tree as that writer left it.
TEST_F(LockEngine, AKeyWalkRelockedFollowsTheTreeAnotherWriterLeft) {
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "another process" : "another task");
        counter_db fresh;
        shared_task walker(fresh, "walker");
        ASSERT_NO_FATAL_FAILURE(walk_onto(walker, fresh, 200));
        ASSERT_EQ(settled_id(walker), 210);
        ASSERT_EQ(dt_freeall(&walker.task), 0);

        // 190 and 200 go (before the walk's place), 220 goes (after it),
        // 215 comes.
        const std::vector<std::int32_t> drop{190, 200, 220};
        ASSERT_EQ(run_elsewhere(
                      fresh, other_process,
                      [&](shared_task& other) { return change_ids(other, fresh, {215}, drop); }),
                  0);

        ASSERT_EQ(dt_reclock(fresh.rec, 'r', &walker.task, CURR_DB), 0);
        std::vector<std::int32_t> ahead, back;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(dt_keynext(fresh.id_field, &walker.task, CURR_DB), 0) << i;
            ahead.push_back(settled_id(walker));
        }
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(dt_keyprev(fresh.id_field, &walker.task, CURR_DB), 0) << i;
            back.push_back(settled_id(walker));
        }
        EXPECT_EQ(ahead, (std::vector<std::int32_t>{215, 230, 240}));
        EXPECT_EQ(back, (std::vector<std::int32_t>{230, 215, 210, 180}));
        dt_freeall(&walker.task);
    }
}

// A task that closes a shared database and opens another of the same
// layout, while another task keeps the page cache alive: the pages it kept
// for the first database (of a static file, or of a file it held a read
// lock on at the close) must not stand in for the second database's pages
// of the same file and page numbers.
namespace {

struct one_value_db {
    empty_dir dir;
    int rec = 0;
    int made = 0;
    // One record holding `value` at slot 1 of a data file of its own.
    one_value_db(std::int32_t value, bool is_static) {
        dbd::builder b(1024);
        int df = b.file("one.d01", 'd', 0, is_static);
        int r = b.record("one", df);
        b.field(r, "v", 'i', 4);
        rec = b.record_number(r);
        b.write(dir.dir + "/one.dbd");
        TASK t{};
        auto keep = [&](int st) {
            if (made == 0) made = st;
        };
        keep(dt_opentask(&t));
        keep(dt_dbwdir(dir.dir.c_str(), &t));
        keep(dt_open("one", "c", &t));
        keep(dt_initialize(&t, 0));
        keep(dt_fillnew(rec, &value, &t, CURR_DB));
        keep(dt_close(&t));
        dt_closetask(&t);
    }
    int open(TASK* t) const {
        if (int st = dt_dbwdir(dir.dir.c_str(), t); st != 0) return st;
        std::string quorl = dir.dir + "/quorl";
        if (int st = dt_lockmgr(quorl.c_str(), 16, 256, t); st != 0) return st;
        return dt_open("one", "s", t);
    }
};

std::int32_t read_slot_1(TASK* t) {
    DB_ADDR a = make_dba(0, 1);
    std::int32_t v = -1;
    if (dt_crset(&a, t, CURR_DB) != 0 || dt_recread(&v, t, CURR_DB) != 0) return -1;
    return v;
}

}  // namespace

TEST(SharedReopen, PagesKeptAtACloseDoNotStandInForAnotherDatabase) {
    for (bool is_static : {true, false}) {
        SCOPED_TRACE(is_static ? "static file" : "read-locked file");
        one_value_db first(111, is_static), second(222, is_static);
        ASSERT_EQ(first.made, 0);
        ASSERT_EQ(second.made, 0);
        // Another task of the process has a database open: the cache stays
        // across the reader's close.
        TASK keeper{}, reader{};
        ASSERT_EQ(dt_opentask(&keeper), 0);
        ASSERT_EQ(dt_dbuserid("keeper", &keeper), 0);
        ASSERT_EQ(first.open(&keeper), 0);
        ASSERT_EQ(read_slot_1(&keeper), 111);

        ASSERT_EQ(dt_opentask(&reader), 0);
        ASSERT_EQ(dt_dbuserid("reader", &reader), 0);
        ASSERT_EQ(first.open(&reader), 0);
        if (!is_static) {
            ASSERT_EQ(dt_reclock(first.rec, 'r', &reader, CURR_DB), 0);
        }
        ASSERT_EQ(read_slot_1(&reader), 111);
        ASSERT_EQ(dt_close(&reader), 0);

        // A record read needs no lock.
        ASSERT_EQ(second.open(&reader), 0);
        EXPECT_EQ(read_slot_1(&reader), 222);
        ASSERT_EQ(dt_close(&reader), 0);
        ASSERT_EQ(dt_closetask(&reader), 0);
        ASSERT_EQ(dt_close(&keeper), 0);
        ASSERT_EQ(dt_closetask(&keeper), 0);
    }
}
