// Threads, the process thread list, per-thread storage, sleep, tracing and
// fork with its handlers.
#include "ks/zephthread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/pfm.h"
#include "ks/pfm_signal.h"

namespace {

// ---- Threads ------------------------------------------------------------------

void* report_stack(void*) {
    // Asks the running thread for its real attributes, since the ones given at creation may have
    // been adjusted. The size itself travels in the returned pointer, so nothing has to be
    // allocated; 0 means the query failed.
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return reinterpret_cast<void*>(size);
}

TEST(ZephthreadCreate, StackIsAtLeastOneMebibyte) {
    // 64 KiB is raised to the 1 MiB minimum and 8 MiB is kept as asked. Zero stands for passing no
    // attributes, where only the lower bound can be checked because the default depends on the
    // system.
    struct {
        std::size_t asked;
        std::size_t expected;
    } cases[] = {{64 * 1024, 1048576}, {8 * 1048576, 8 * 1048576}, {0, 0}};
    for (const auto& c : cases) {
        pthread_attr_t attr;
        pthread_attr_t* use = nullptr;
        if (c.asked != 0) {
            pthread_attr_init(&attr);
            ASSERT_EQ(0, pthread_attr_setstacksize(&attr, c.asked));
            use = &attr;
        }
        pthread_t t;
        ASSERT_EQ(0, zephthread_create(&t, use, report_stack, nullptr));
        void* got = nullptr;
        ASSERT_EQ(0, zephthread_join(t, &got));
        auto size = reinterpret_cast<std::size_t>(got);
        if (c.expected != 0) {
            EXPECT_EQ(c.expected, size) << "asked " << c.asked;
        } else {
            EXPECT_GE(size, ZEPHTHREAD_MIN_STACK) << "default attributes";
        }
        // Only attributes that were initialised may be destroyed; in the default case attr was
        // never set up.
        if (use != nullptr) pthread_attr_destroy(&attr);
    }
}

// Lets two threads take turns by polling a stage number. A waiter passes once the stage is at
// least s, so a stage that has moved on already does not block it; within a test the number only
// goes up.
struct gate {
    std::atomic<int> stage{0};
    void wait_for(int s) const {
        while (stage.load() < s) zephthread_sleep(1);
    }
};

TEST(ZephthreadList, CreatedThreadsAreListedUntilTheyEnd) {
    pfm_init();
    // Static so that the lambda, which must stay without captures to serve as a start routine, can
    // use it. The stage is reset by hand because a static keeps its value if the test runs again
    // in the same process.
    static gate g;
    g.stage = 0;
    auto body = [](void*) -> void* {
        g.stage = 1;
        g.wait_for(2);
        return reinterpret_cast<void*>(std::intptr_t{5});
    };
    pthread_t t;
    ASSERT_EQ(0, zephthread_create(&t, nullptr, body, nullptr));
    // The thread cannot have ended yet: it waits for stage 2, which is set only after this lookup.
    EXPECT_NE(nullptr, zephthread_find_thread_in_proc(t));  // entered at creation
    g.wait_for(1);
    g.stage = 2;
    void* result = nullptr;
    ASSERT_EQ(0, zephthread_join(t, &result));
    EXPECT_EQ(5, reinterpret_cast<std::intptr_t>(result));
    // Returning from the start routine takes the entry away, so a later
    // thread that gets the same id cannot inherit its pending raise.
    EXPECT_EQ(nullptr, zephthread_find_thread_in_proc(t));

    // Ends the thread through zephthread_exit instead of a return; the value must reach the join
    // and the list entry must go in this case too.
    ASSERT_EQ(
        0, zephthread_create(
               &t, nullptr,
               [](void*) -> void* { zephthread_exit(reinterpret_cast<void*>(std::intptr_t{6})); },
               nullptr));
    ASSERT_EQ(0, zephthread_join(t, &result));
    EXPECT_EQ(6, reinterpret_cast<std::intptr_t>(result));
    EXPECT_EQ(nullptr, zephthread_find_thread_in_proc(t));
}

TEST(ZephthreadList, AddIsIdempotentAndRemoveForgets) {
    zephthread_init();
    // An invented id is enough because the list is keyed by the id alone. It must not be given to
    // calls such as join or kill, which need a real thread.
    pthread_t fake = static_cast<pthread_t>(0x1234);
    zephthread_state* a = zephthread_add_thread_to_proc(fake);
    zephthread_state* b = zephthread_add_thread_to_proc(fake);
    // A second add hands back the entry that exists, so one remove is enough to forget the id.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, zephthread_find_thread_in_proc(fake));
    zephthread_remove_thread_from_proc(fake);
    EXPECT_EQ(nullptr, zephthread_find_thread_in_proc(fake));
    zephthread_remove_thread_from_proc(fake);  // traced only; nothing happens
}

TEST(ZephthreadList, PostedRaiseReachesAThreadAtItsNextCheck) {
    pfm_init();
    static gate g;
    g.stage = 0;
    auto body = [](void*) -> void* {
        // The thread is inside its try block before it reports stage 1 and makes its check only
        // after stage 2. The raise is posted between the two, so it is surely pending when the
        // check runs.
        int caught = 0;
        PFM_TRY {
            g.stage = 1;
            g.wait_for(2);
            pfm_test_raise(nullptr);
        }
        PFM_CATCH(st) {
            caught = st;
            pfm_enable();
        }
        PFM_END;
        // Returns the caught status, so 0 would mean that the check passed without a raise.
        return reinterpret_cast<void*>(static_cast<std::intptr_t>(caught));
    };
    pthread_t t;
    ASSERT_EQ(0, zephthread_create(&t, nullptr, body, nullptr));
    g.wait_for(1);
    pfm_inhibit();  // keeps the main thread's copy of the raise waiting
    zephthread_notify_raise(71);
    g.stage = 2;
    void* result = nullptr;
    zephthread_join(t, &result);
    EXPECT_EQ(71, reinterpret_cast<std::intptr_t>(result));
    EXPECT_EQ(71, zephthread_pending_raise(nullptr));
    // The pending raise is cleared before the inhibit is lifted; in the other order it could be
    // delivered here, outside any try block.
    zephthread_reset_raise(nullptr);
    pfm_enable();
}

// ---- Per-thread storage --------------------------------------------------------------

TEST(ZephthreadTls, ScratchBlockIsZeroFilledAndPerThread) {
    ks_tls* mine = ks_tls_get();
    ASSERT_NE(nullptr, mine);
    // Asking again on the same thread gives the same block and not a new one.
    EXPECT_EQ(mine, ks_tls_get());
    EXPECT_NE(STG_AREA_NULL, mine->area);
    EXPECT_EQ(nullptr, mine->credutl_pw);
    EXPECT_EQ(nullptr, mine->clp_cmd_stack);
    EXPECT_EQ(1, ks_initialized());

    // Statics, because the start routine has no captures. The other block is examined on its own
    // thread, and after the join only its address is compared, so nothing in it is read once its
    // owner has ended.
    static ks_tls* theirs = nullptr;
    static bool theirs_clean = false;
    pthread_t t;
    ASSERT_EQ(0, zephthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         theirs = ks_tls_get();
                         theirs_clean =
                             theirs->imsg_cat_str == nullptr && theirs->sysutl_caches == nullptr;
                         // Owners may carve room out of the block's own area.
                         theirs->date_bufs = stg_alloc_nr(theirs->area, 64);
                         return nullptr;
                     },
                     nullptr));
    zephthread_join(t, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_TRUE(theirs_clean);
}

std::atomic<int> key_destructor_runs{0};
void count_destructor(void* v) {
    // Counts only the value set by the helper thread, so the 7 stored by the test's thread could
    // not be mistaken for it.
    if (v == reinterpret_cast<void*>(std::intptr_t{42})) ++key_destructor_runs;
}

TEST(ZephthreadTls, KeysAndBlocks) {
    pthread_key_t key;
    ASSERT_EQ(0, zephthread_key_create(&key, count_destructor));
    EXPECT_EQ(nullptr, zephthread_get_tls(key));
    ASSERT_EQ(0, zephthread_set_tls(key, reinterpret_cast<void*>(std::intptr_t{7})));
    EXPECT_EQ(reinterpret_cast<void*>(std::intptr_t{7}), zephthread_get_tls(key));
    static pthread_key_t shared;
    shared = key;
    pthread_t t;
    ASSERT_EQ(0, zephthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         // If the 7 were visible here, the thread would leave without storing 42,
                         // the destructor count would stay 0 and the check after the join would
                         // fail.
                         if (zephthread_get_tls(shared) != nullptr)
                             return nullptr;  // must be the thread's own
                         zephthread_set_tls(shared, reinterpret_cast<void*>(std::intptr_t{42}));
                         return nullptr;
                     },
                     nullptr));
    zephthread_join(t, nullptr);
    // Key destructors run while the thread is ending, before the join returns, so the count is
    // final here.
    EXPECT_EQ(1, key_destructor_runs.load());
    // Clears the value by hand, because deleting a key runs no destructors for values still stored
    // under it.
    zephthread_set_tls(key, nullptr);
    EXPECT_EQ(0, zephthread_key_delete(key));

    constexpr std::uint32_t size = 5000;  // larger than the area's first chunk
    auto* block = static_cast<unsigned char*>(zephthread_alloc_tls(size));
    ASSERT_NE(nullptr, block);
    EXPECT_NE(STG_AREA_NULL, reinterpret_cast<zephthread_tls_header*>(block)->area);
    bool zero = true;
    // Starts behind the header, which holds the area and so is not zero. The size asked for
    // includes that header.
    for (std::uint32_t i = sizeof(zephthread_tls_header); i < size; ++i)
        zero = zero && block[i] == 0;
    EXPECT_TRUE(zero);
    zephthread_free_tls(block);
}

TEST(ZephthreadMisc, FindFirstSet) {
    struct {
        std::uint32_t word;
        // Bits count from 1 at the lowest end, and 0 means none is set: 12 is binary 1100, so its
        // first set bit is the third.
        int expected;
    } cases[] = {{0, 0}, {1, 1}, {12, 3}, {0x80000000u, 32}, {0xffffffffu, 1}, {0x00010000u, 17}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, ks_ffs(c.word)) << c.word;
}

TEST(ZephthreadMisc, NullIdsAndEquality) {
    pthread_t t = pthread_self();
    EXPECT_EQ(0, zephthread_is_null(&t));
    // Overwrites only the local copy of the id; the thread itself is not affected.
    zephthread_set_null(&t);
    EXPECT_EQ(1, zephthread_is_null(&t));
    EXPECT_EQ(1, zephthread_equal(pthread_self(), zephthread_self()));
    EXPECT_EQ(0, zephthread_equal(pthread_self(), t));
}

// A handler that does nothing is not the same as SIG_IGN: a caught signal interrupts a sleeping
// call, an ignored one does not.
void ignore_signal(int) {}

long long now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Widened before the multiplication so that the microseconds of a present-day time fit.
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

TEST(ZephthreadMisc, SleepLastsTheWholeTimeDespiteSignals) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR2, &sa, &old);
    static pthread_t sleeper;
    sleeper = pthread_self();
    pthread_t t;
    ASSERT_EQ(0, zephthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         // Sends the signal about 20 ms into the 80 ms sleep. A sleep that gave up
                         // on interruption would end near 20 ms.
                         zephthread_sleep(20);
                         zephthread_kill(sleeper, SIGUSR2);
                         return nullptr;
                     },
                     nullptr));
    long long start = now_us();
    zephthread_sleep(80);
    long long elapsed = now_us() - start;
    zephthread_join(t, nullptr);
    // Restored only after the join, so the signal cannot arrive when the handler is already gone;
    // the default action of SIGUSR2 would end the process.
    sigaction(SIGUSR2, &old, nullptr);
    // Only a lower bound, since a loaded machine may stretch the sleep at will.
    EXPECT_GE(elapsed, 80000);
}

// ---- Tracing and assertions -----------------------------------------------------

void lock_and_unlock() {
    // Takes a local record through its whole life, so that tracing, when switched on, reports one
    // lock and one unlock.
    zephthread_mutex m;
    zephthread_mutex_init(&m);
    zephthread_mutex_lock(&m);
    zephthread_mutex_unlock(&m);
    zephthread_mutex_destroy(&m);
}

TEST(ZephthreadTraceDeathTest, SwitchedOnOnlyByTrue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set inside the child, so the environment of the test process stays as it
    // was. The statement must end the process itself, and _Exit does so without running exit
    // handlers.
    EXPECT_EXIT(
        {
            setenv("TRACE_ZEPHTHREAD", "true", 1);
            lock_and_unlock();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ">>> [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] \\(zephthread\\): "
        "\\[P[0-9]+\\]\\[T[0-9]+\\]Mutex 0x[0-9a-f]+ is locked\n.*Mutex 0x[0-9a-f]+ is unlocked\n");
    // Any value other than the expected word keeps tracing off; the pattern demands that the
    // child's error output is empty.
    EXPECT_EXIT(
        {
            setenv("TRACE_ZEPHTHREAD", "yes", 1);
            lock_and_unlock();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(ZephthreadTraceDeathTest, AssertionText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The macro prints its condition as written in the source, so the text 2 < 1 appears in the
    // message; the line number is matched only as digits.
    EXPECT_DEATH(ZEPHTHREAD_ASSERT(2 < 1),
                 "zephthread assertion fail: \\[[0-9]+\\] 2 < 1 at 'zephthread':[0-9]+\n");
}

// ---- Fork ----------------------------------------------------------------------------

std::string hook_log;
// The handlers stay registered after their test, so this flag keeps them quiet in the forks of
// other tests.
bool hooks_armed = false;
#define HOOK(name)                                                                                 \
    void name() {                                                                                  \
        if (hooks_armed) hook_log += #name " ";                                                    \
    }
HOOK(prepare_a)
HOOK(prepare_b)
HOOK(parent_a)
HOOK(parent_b)
HOOK(child_a)
HOOK(child_b)
#undef HOOK

// Forks with the type; the child sends its hook log (and whether it could
// release the held record) back through a pipe.  Returns the parent's log.
std::string fork_and_collect(int type, zephthread_mutex* held, std::string* child_log) {
    // The child works on a copy of memory, so its log can come back only through the pipe. Prepare
    // handlers run before the split, which is why their names appear in both logs.
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    hook_log.clear();
    pid_t pid = zephthread_fork(type);
    if (pid == 0) {
        std::string out = hook_log;
        // Tries the unlock in the child, where it succeeds only if the child's thread still counts
        // as the owner of the copied record.
        if (held != nullptr) out += zephthread_mutex_unlock(held) == 0 ? "released" : "stuck";
        ssize_t n = ::write(fds[1], out.data(), out.size());
        (void)n;
        // Leaves at once, so the child neither goes on with the test run nor flushes output
        // buffers copied from the parent.
        std::_Exit(0);
    }
    EXPECT_GT(pid, 0);
    // The parent's own write end must be closed first, or the read loop below would never see the
    // end of the pipe.
    close(fds[1]);
    char buf[512];
    ssize_t n;
    child_log->clear();
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        child_log->append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return hook_log;
}

TEST(ZephthreadFork, HandlersRunByForkType) {
    pfm_init();
    ASSERT_EQ(0, zephthread_atfork(prepare_a, parent_a, child_a));
    ASSERT_EQ(0, zephthread_atfork(prepare_b, parent_b, child_b));
    // A registration without any handler is accepted and adds nothing to the sequences below.
    ASSERT_EQ(0, zephthread_atfork(nullptr, nullptr, nullptr));
    hooks_armed = true;

    // Prepare handlers run in reverse order of registration, parent and child handlers in order.
    // The raw type runs none, and neither does the unknown type 7, although it still forks.
    struct {
        int type;
        const char* parent;
        const char* child;
    } cases[] = {
        {ZEPHTHREAD_FORK_RAW, "", ""},
        {ZEPHTHREAD_FORK_EXEC, "prepare_b prepare_a parent_a parent_b ",
         "prepare_b prepare_a child_a child_b "},
        {ZEPHTHREAD_FORK_NO_PARENT, "prepare_b prepare_a ", "prepare_b prepare_a child_a child_b "},
        {ZEPHTHREAD_FORK_ALL, "prepare_b prepare_a parent_a parent_b ",
         "prepare_b prepare_a child_a child_b "},
        {7, "", ""},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, but the parent and child logs are each cleared per fork as
        // well, so no case sees names from the one before.
        std::string child;
        EXPECT_EQ(c.parent, fork_and_collect(c.type, nullptr, &child)) << "type " << c.type;
        EXPECT_EQ(c.child, child) << "type " << c.type;
    }
    hooks_armed = false;
}

TEST(ZephthreadFork, ChildReleasesARecordHeldAcrossTheFork) {
    static zephthread_mutex held = ZEPHTHREAD_MUTEX_INITIALIZER;
    // Taken by the thread that forks, so that the child starts with a copy of a record that is
    // locked.
    ASSERT_EQ(0, zephthread_mutex_lock(&held));
    std::string child;
    fork_and_collect(ZEPHTHREAD_FORK_EXEC, &held, &child);
    EXPECT_NE(std::string::npos, child.find("released")) << child;
    // The child released only its own copy; the parent's record is still held and needs its own
    // unlock before the inhibit count is back to zero.
    zephthread_mutex_unlock(&held);
    EXPECT_EQ(0, pfm_inhibit_count());
}

TEST(ZephthreadFork, ChildGetsItsOwnNotifyChannel) {
    pfm_init();
    // Fetched before the fork, so the parent's channel is known and can be read again at the end.
    int parent_fd = pfm_get_notify_channel();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = zephthread_fork(ZEPHTHREAD_FORK_EXEC);
    if (pid == 0) {
        // A value the child sends must not show up in the parent's pipe.
        pfm_notify_channel_send(77);
        int fd = pfm_get_notify_channel();
        int value = 0;
        // Requires a whole int with the value just sent, so the child's send and its descriptor
        // must belong to the same channel.
        bool own = ::read(fd, &value, sizeof value) == sizeof value && value == 77;
        char verdict = own ? 'y' : 'n';
        ssize_t n = ::write(fds[1], &verdict, 1);
        (void)n;
        std::_Exit(0);
    }
    ASSERT_GT(pid, 0);
    // With this end open in the parent, the read below would hang if the child ended without
    // writing its verdict; closed, it returns 0 instead.
    close(fds[1]);
    char verdict = 0;
    EXPECT_EQ(1, ::read(fds[0], &verdict, 1));
    close(fds[0]);
    // The child has ended before the parent's channel is examined, so nothing can still be on its
    // way.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ('y', verdict);
    int value = 0;
    // Relies on the channel being non-blocking: -1 with EAGAIN means it is open and empty, while a
    // blocking descriptor would stop the test here.
    EXPECT_EQ(-1, ::read(parent_fd, &value, sizeof value));
    EXPECT_EQ(EAGAIN, errno);
}

}  // namespace
