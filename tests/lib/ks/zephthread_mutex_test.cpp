// Mutex records, lock-order checks, condition waits, read-write locks and the
// library critical section.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "ks/pfm.h"
#include "ks/pfm_signal.h"
#include "ks/zephthread.h"

namespace {

// Reads the calling thread's own count, so a call made inside on_thread would tell that thread's
// depth and not the test's.
int depth() {
    return pfm_tls_get()->pfm_inh_count;
}

// Runs fn on a thread of the thread layer and joins it; returns fn's int.
template <typename Fn>
int on_thread(Fn fn) {
    // The box lives on this stack frame, which is sound only because the join comes before the
    // return. The initial -1 keeps a function that never ran apart from the 0 and 1 the tests
    // expect.
    struct box {
        Fn fn;
        int result;
        static void* run(void* p) {
            auto* b = static_cast<box*>(p);
            b->result = b->fn();
            return nullptr;
        }
    } b{fn, -1};
    pthread_t t;
    // EXPECT instead of ASSERT, because a gtest ASSERT returns without a value and so cannot be
    // used in a function that returns int.
    EXPECT_EQ(0, zephthread_create(&t, nullptr, &box::run, &b));
    EXPECT_EQ(0, zephthread_join(t, nullptr));
    return b.result;
}

// Gives each test a fresh record and demands an inhibit count of zero before and after it, so a
// lock or inhibit left behind shows up in the test that leaked it.
class MutexRecord : public ::testing::Test {
protected:
    void SetUp() override {
        pfm_init();
        ASSERT_EQ(0, zephthread_mutex_init(&m_));
        ASSERT_EQ(0, pfm_inhibit_count());
    }
    void TearDown() override {
        EXPECT_EQ(0, zephthread_mutex_destroy(&m_));
        EXPECT_EQ(0, pfm_inhibit_count());
    }
    zephthread_mutex m_;
};

// The first lock adds one inhibit and one acquisition; the nested lock raises only
// recursion_count, to 2. The posted 44 must therefore survive the check made under the lock as
// well as both unlocks, and arrive at the first check made with depth 0. That check leaves the
// block by a jump to the handler, so the failure line after it must not run.
TEST_F(MutexRecord, RecursiveTakeCountsOneInhibitAndHoldsBackPostedRaises) {
    int caught = 0;
    bool reached_unlock = false;
    PFM_TRY {
        ASSERT_EQ(0, zephthread_mutex_lock(&m_));
        EXPECT_EQ(1, depth());
        ASSERT_EQ(0, zephthread_mutex_lock(&m_));
        EXPECT_EQ(1, depth());
        EXPECT_EQ(2, m_.recursion_count);
        EXPECT_EQ(1, m_.acquisitions);

        zephthread_notify_raise(44);
        pfm_test_raise(nullptr);  // held back by the record
        EXPECT_EQ(0, zephthread_mutex_unlock(&m_));
        EXPECT_EQ(0, zephthread_mutex_unlock(&m_));  // no check made here
        reached_unlock = true;
        EXPECT_EQ(0, depth());
        EXPECT_EQ(0u, m_.owner);
        pfm_test_raise(nullptr);
        ADD_FAILURE() << "the raise was not delivered";
    }
    PFM_CATCH(st) {
        caught = st;
        // Brings the inhibit count back to the zero that TearDown demands once the raise has been
        // delivered.
        pfm_enable();
    }
    PFM_END;
    // Shows that the raise came from the explicit check after the unlocks and not from somewhere
    // inside the locked part.
    EXPECT_TRUE(reached_unlock);
    EXPECT_EQ(44, caught);
}

TEST_F(MutexRecord, OnlyTheOwnerReleases) {
    ASSERT_EQ(0, zephthread_mutex_lock(&m_));
    // Several results are folded into one int because on_thread passes back only that. Comparing
    // the depth before and after shows that a failed try leaves no inhibit behind on the thread
    // that made it.
    int other = on_thread([this] {
        int unlock = zephthread_mutex_unlock(&m_);
        int before = pfm_tls_get()->pfm_inh_count;
        int trylock = zephthread_mutex_trylock(&m_);
        int after = pfm_tls_get()->pfm_inh_count;
        return unlock == EPERM && trylock == EBUSY && before == after ? 1 : 0;
    });
    EXPECT_EQ(1, other);
    // The refused unlock and try of the other thread must not have touched the owner or the count.
    EXPECT_EQ(pthread_self(), m_.owner);
    EXPECT_EQ(1, m_.recursion_count);

    // A successful try by the owner nests like a lock, so it needs its own unlock: the count goes
    // 2, 1, 0 and the record is then free.
    EXPECT_EQ(0, zephthread_mutex_trylock(&m_));  // the owner may try again
    EXPECT_EQ(2, m_.recursion_count);
    EXPECT_EQ(0, zephthread_mutex_unlock(&m_));
    EXPECT_EQ(0, zephthread_mutex_unlock(&m_));
    EXPECT_EQ(EPERM, zephthread_mutex_unlock(&m_));  // free: nobody owns it
}

TEST_F(MutexRecord, KindsAndStaticInitialisers) {
    // A noraise record excludes other threads but adds no inhibit, so the depth stays 0 while it
    // is held.
    zephthread_mutex noraise;
    ASSERT_EQ(0, zephthread_mutex_init_noraise(&noraise));
    ASSERT_EQ(0, zephthread_mutex_lock(&noraise));
    EXPECT_EQ(0, depth());
    EXPECT_EQ(0, zephthread_mutex_unlock(&noraise));
    zephthread_mutex_destroy(&noraise);

    // Changes the kind of a record that was set up as inhibiting, while nobody holds it. Lock and
    // unlock then both leave the count alone, which keeps TearDown's check balanced.
    ASSERT_EQ(0, zephthread_mutex_set_noraise(&m_));
    ASSERT_EQ(0, zephthread_mutex_lock(&m_));
    EXPECT_EQ(0, depth());
    EXPECT_EQ(0, zephthread_mutex_unlock(&m_));
    EXPECT_EQ(EINVAL, zephthread_mutex_set_noraise(nullptr));

    static zephthread_mutex st_inhibit = ZEPHTHREAD_MUTEX_INITIALIZER;
    static zephthread_mutex st_noraise = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
    EXPECT_EQ(ZEPHTHREAD_MUTEX_INHIBIT, st_inhibit.inhibit_kind);
    EXPECT_EQ(ZEPHTHREAD_MUTEX_NORAISE, st_noraise.inhibit_kind);
    ASSERT_EQ(0, zephthread_mutex_lock(&st_inhibit));
    ASSERT_EQ(0, zephthread_mutex_lock(&st_noraise));
    // Both records are held, yet only the inhibiting one counts: 1, not 2.
    EXPECT_EQ(1, depth());
    zephthread_mutex_unlock(&st_noraise);
    zephthread_mutex_unlock(&st_inhibit);
}

// ---- Lock order -------------------------------------------------------------

struct violation {
    zephthread_mutex* taking;
    zephthread_mutex* held;
};
// Global because the handler is a plain function that receives nothing but the two records. It has
// no lock of its own; only the test's thread takes records of these classes.
std::vector<violation> violations;
void note_violation(zephthread_mutex* taking, zephthread_mutex* held) {
    violations.push_back({taking, held});
}

// The levels are 1, 2, 2 and 3, with the 3 in a class of its own. Taking a record calls the
// class's handler once for each held record of the same class whose level is higher than the one
// being taken.
TEST(MutexOrder, TakingALowerLevelOfTheSameClassCallsTheHandler) {
    static zephthread_lock_class cls{note_violation};
    static zephthread_lock_class other_cls{note_violation};
    zephthread_mutex m1, m2, m2b, x3;
    zephthread_mutex_init_full(&m1, PTHREAD_MUTEX_DEFAULT, 1, 0, &cls);
    zephthread_mutex_init_full(&m2, PTHREAD_MUTEX_DEFAULT, 2, 0, &cls);
    zephthread_mutex_init_full(&m2b, PTHREAD_MUTEX_DEFAULT, 2, 0, &cls);
    zephthread_mutex_init_full(&x3, PTHREAD_MUTEX_DEFAULT, 3, 0, &other_cls);
    violations.clear();

    // In order, equal levels, and another class: no complaint.
    zephthread_mutex_lock(&m1);
    zephthread_mutex_lock(&m2);
    zephthread_mutex_lock(&m2b);
    zephthread_mutex_unlock(&m2b);
    zephthread_mutex_unlock(&m2);
    zephthread_mutex_unlock(&m1);
    // Level 3 is held while level 1 is taken, but the classes differ, so the levels are not
    // compared.
    zephthread_mutex_lock(&x3);
    zephthread_mutex_lock(&m1);
    EXPECT_TRUE(violations.empty());
    zephthread_mutex_unlock(&m1);
    zephthread_mutex_unlock(&x3);

    // Out of order: one call per higher held record; taking goes on.
    zephthread_mutex_lock(&m2);
    zephthread_mutex_lock(&m2b);
    // The handler only reports. The lock still succeeds, and the calls come in the order the held
    // records were taken: m2 first, then m2b.
    EXPECT_EQ(0, zephthread_mutex_lock(&m1));
    ASSERT_EQ(2u, violations.size());
    EXPECT_EQ(&m1, violations[0].taking);
    EXPECT_EQ(&m2, violations[0].held);
    EXPECT_EQ(&m2b, violations[1].held);
    EXPECT_EQ(pthread_self(), m1.owner);

    // The try form makes no check; released records leave the held list.
    violations.clear();
    zephthread_mutex_unlock(&m1);
    // m2 and m2b are still held here, so a check in the try form would have recorded two more
    // violations.
    EXPECT_EQ(0, zephthread_mutex_trylock(&m1));
    EXPECT_TRUE(violations.empty());
    zephthread_mutex_unlock(&m1);
    zephthread_mutex_unlock(&m2b);
    zephthread_mutex_unlock(&m2);
    // The same lock that was reported above passes now, because nothing of a higher level is held
    // any more.
    zephthread_mutex_lock(&m1);
    EXPECT_TRUE(violations.empty());
    zephthread_mutex_unlock(&m1);
    EXPECT_EQ(0, pfm_inhibit_count());
    for (auto* m : {&m1, &m2, &m2b, &x3}) zephthread_mutex_destroy(m);
}

TEST(MutexTiming, StatisticsOnlyWithTheFlag) {
    zephthread_mutex timed, plain;
    // Level 0 and a null class leave order checks out of it; the timing flag is what sets this
    // record apart from the plain one.
    zephthread_mutex_init_full(&timed, PTHREAD_MUTEX_DEFAULT, 0, ZEPHTHREAD_MUTEX_TIMING, nullptr);
    zephthread_mutex_init(&plain);
    for (auto* m : {&timed, &plain}) {
        zephthread_mutex_lock(m);
        // Sleeping with the record held puts at least 20 ms into the hold time. The second, short
        // hold shows that the time is summed over acquisitions and not overwritten.
        zephthread_sleep(20);
        zephthread_mutex_unlock(m);
        zephthread_mutex_lock(m);
        zephthread_mutex_unlock(m);
    }
    EXPECT_EQ(2, timed.acquisitions);
    // Joins seconds and microseconds before comparing, so a slow machine that holds for over a
    // second still passes. The next check wants the microseconds carried into seconds, below
    // 1000000.
    EXPECT_GE(timed.hold_time.sec * 1000000 + timed.hold_time.usec, 20000);
    EXPECT_LT(timed.hold_time.usec, 1000000);
    // The start stamp is cleared on release, so a nonzero value would mean the record is still
    // being timed.
    EXPECT_EQ(0, timed.taken_at.sec);
    EXPECT_EQ(0, plain.hold_time.sec);
    EXPECT_EQ(0, plain.hold_time.usec);
    EXPECT_EQ(0, plain.wait_time.usec);
    zephthread_mutex_destroy(&timed);
    zephthread_mutex_destroy(&plain);
}

// ---- Condition waits ----------------------------------------------------------

TEST_F(MutexRecord, ConditionWaitHandsTheRecordOverAndTakesItBack) {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::atomic<bool> flag{false};
    // Locked before the waker exists. The waker can then store the flag and signal only after the
    // wait has released the record, so the signal cannot be lost.
    ASSERT_EQ(0, zephthread_mutex_lock(&m_));
    pthread_t waker;
    struct ctx {
        zephthread_mutex* m;
        pthread_cond_t* c;
        std::atomic<bool>* flag;
        int depth_inside = -1;
    } c{&m_, &cond, &flag};
    // A lambda without captures converts to the plain function pointer a thread start needs, so
    // everything shared travels through ctx.
    auto wake = [](void* p) -> void* {
        auto* c = static_cast<ctx*>(p);
        zephthread_mutex_lock(c->m);  // only possible while the waiter waits
        c->flag->store(true);
        pthread_cond_signal(c->c);
        zephthread_mutex_unlock(c->m);
        return nullptr;
    };
    ASSERT_EQ(0, zephthread_create(&waker, nullptr, wake, &c));
    while (!flag.load()) EXPECT_EQ(0, zephthread_cond_wait(&cond, &m_));
    // The wait returns with the record fully taken back: owner, count and inhibit are as they were
    // before it.
    EXPECT_EQ(pthread_self(), m_.owner);
    EXPECT_EQ(1, m_.recursion_count);
    EXPECT_EQ(1, depth());
    zephthread_join(waker, nullptr);

    timespec deadline{};
    // The deadline is an absolute time on the realtime clock, which a condition with default
    // attributes uses, and not a duration.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 20 * 1000000L;
    // Carries into seconds, because tv_nsec must stay below one billion: 990000000 + 20000000
    // becomes one second more and 10000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    EXPECT_EQ(ETIMEDOUT, zephthread_cond_timedwait(&cond, &m_, &deadline));
    // A timeout takes the record back just like a wakeup, so the caller still has to unlock it.
    EXPECT_EQ(pthread_self(), m_.owner);
    EXPECT_EQ(1, depth());
    zephthread_mutex_unlock(&m_);
    pthread_cond_destroy(&cond);
}

void wait_holding_twice() {
    static zephthread_mutex m = ZEPHTHREAD_MUTEX_INITIALIZER;
    static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    // Two locks give a recursion count of 2, which the wait refuses by ending the process. Nobody
    // signals the condition, so without that check the call would not come back.
    zephthread_mutex_lock(&m);
    zephthread_mutex_lock(&m);
    zephthread_cond_wait(&c, &m);
}

TEST(MutexDeathTest, ConditionWaitNeedsTheRecordHeldOnce) {
    // The threadsafe style runs the binary again for the child, which avoids forking a process
    // that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(wait_holding_twice(), "zephthread assertion fail: \\[[0-9]+\\] "
                                       "mutex->recursion_count == 1 at 'zephthread':[0-9]+");
}

// ---- Read-write locks -----------------------------------------------------------

TEST(RwLock, WriterAskingAgainFailsAtOnce) {
    pfm_init();
    zephthread_rwlock lock;
    ASSERT_EQ(0, zephthread_rwlock_init(&lock, ZEPHTHREAD_RWLOCK_INHIBIT));
    ASSERT_EQ(0, zephthread_rwlock_wrlock(&lock));
    EXPECT_EQ(pthread_self(), lock.writer);
    EXPECT_EQ(1, pfm_tls_get()->pfm_inh_count);
    // The writer would wait for itself, so both requests must return an error. The exact code is
    // left open; any nonzero value will do.
    EXPECT_NE(0, zephthread_rwlock_wrlock(&lock));
    EXPECT_NE(0, zephthread_rwlock_rdlock(&lock));
    // Had the two failed requests kept an inhibit each, the count would be 3.
    EXPECT_EQ(1, pfm_tls_get()->pfm_inh_count);  // failed takes gave theirs back

    int other = on_thread([&] {
        int r = zephthread_rwlock_rdlock_trylock(&lock);
        return r == EBUSY && pfm_tls_get()->pfm_inh_count == 0 ? 1 : 0;
    });
    EXPECT_EQ(1, other);
    // One unlock suffices, since only the first write request succeeded. It clears the writer and
    // gives back the inhibit.
    ASSERT_EQ(0, zephthread_rwlock_unlock(&lock));
    EXPECT_EQ(0u, lock.writer);
    EXPECT_EQ(0, pfm_inhibit_count());
    EXPECT_EQ(0, zephthread_rwlock_destroy(&lock));
}

TEST(RwLock, ReadersShareAndKeepWritersOut) {
    zephthread_rwlock lock;
    ASSERT_EQ(0, zephthread_rwlock_init(&lock, ZEPHTHREAD_RWLOCK_NORAISE));
    ASSERT_EQ(0, zephthread_rwlock_rdlock(&lock));
    EXPECT_EQ(0, pfm_tls_get()->pfm_inh_count);  // not the inhibiting type
    int other = on_thread([&] {
        // The read lock is shared with the test's thread. The write try that follows is made while
        // both hold it and must fail; the thread then drops its own share so that only the first
        // reader is left.
        int read = zephthread_rwlock_rdlock_trylock(&lock);
        int write = zephthread_rwlock_wrlock_trylock(&lock);
        if (read == 0) zephthread_rwlock_unlock(&lock);
        return read == 0 && write == EBUSY ? 1 : 0;
    });
    EXPECT_EQ(1, other);
    // Readers are not recorded: writer stays null until a write lock is taken, as the checks after
    // the last reader leaves show.
    EXPECT_EQ(0u, lock.writer);
    ASSERT_EQ(0, zephthread_rwlock_unlock(&lock));
    ASSERT_EQ(0, zephthread_rwlock_wrlock_trylock(&lock));
    EXPECT_EQ(pthread_self(), lock.writer);
    ASSERT_EQ(0, zephthread_rwlock_unlock(&lock));
    zephthread_rwlock_destroy(&lock);
}

// ---- Library critical section -----------------------------------------------------

TEST(CriticalSection, EnterAttachesAndTheLastLeaveDetaches) {
    pfm_init();
    pthread_t self = pthread_self();
    zephthread_enter_critical_section();
    zephthread_enter_critical_section();
    EXPECT_EQ(self, zephthread_attached_tid());
    EXPECT_NE(nullptr, zephthread_find_thread_in_proc(self));
    EXPECT_EQ(0, pfm_tls_get()->pfm_inh_count);  // a noraise record

    // The two calls report in opposite ways: the enter try returns 0 when it fails, the attach try
    // returns 1 when it is refused.
    EXPECT_EQ(0, on_thread([] { return zephthread_try_enter_critical_section(); }));
    EXPECT_EQ(1, on_thread([] { return zephthread_try_attach_lib(); }));

    // Two enters need two leaves. The first brings the count from 2 to 1 and keeps the thread
    // attached; the second reaches 0 and detaches it.
    zephthread_leave_critical_section();
    EXPECT_EQ(self, zephthread_attached_tid());
    zephthread_leave_critical_section();
    EXPECT_EQ(0u, zephthread_attached_tid());

    zephthread_enter_critical_section();
    zephthread_enter_critical_section();
    // Release drops all levels at once, from 2 to 0, where leave drops one.
    zephthread_release_critical_section();
    EXPECT_EQ(0u, zephthread_attached_tid());
    EXPECT_EQ(0, zephthread_critical_section_mutex.recursion_count);

    // Attaching: free slot, forced, and refused for a second thread.
    EXPECT_EQ(0, zephthread_try_attach_lib());
    // Attaching again from the thread that is already attached succeeds and does not count as a
    // second user.
    EXPECT_EQ(0, zephthread_try_attach_lib());
    EXPECT_EQ(1, on_thread([] { return zephthread_try_attach_lib(); }));
    // Forcing takes the slot away from the thread that holds it, so the test's thread has to force
    // its way back before the last check.
    EXPECT_EQ(0, on_thread([] { return zephthread_force_attach_lib(); }));
    EXPECT_EQ(0, zephthread_force_attach_lib());
    EXPECT_EQ(self, zephthread_attached_tid());
}

TEST(CriticalSectionDeathTest, LeavingWithoutBeingAttachedEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child is a new run of the binary in which nobody has attached, so the check on the
    // thread id fails before the count is looked at.
    EXPECT_DEATH(
        zephthread_leave_critical_section(),
        "zephthread assertion fail: \\[[0-9]+\\] zephthread_equal\\(zephthread_lib_attached_tid, "
        "zephthread_self\\(\\)\\) at 'zephthread':[0-9]+");
    // Here the thread id check passes because of the attach, and the recursion count of 0 is what
    // ends the process.
    EXPECT_DEATH(
        {
            pfm_init();  // attaches, but does not enter
            zephthread_leave_critical_section();
        },
        "CRITICAL_SECTION_RECUR_COUNT > 0");
}

}  // namespace
