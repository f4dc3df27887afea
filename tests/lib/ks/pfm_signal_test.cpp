// Signals: the signal thread, the quit and stop catchers, the notify channel
// wait, per-signal threads and the pass-through to earlier handlers.  Each
// case that changes signal state runs in a fresh process.
#include "ks/pfm_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/zephthread.h"
#include "base/pfm_internal.h"

namespace {

void write_tag(int status, void* arg) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%s %d\n", static_cast<const char*>(arg), status);
    ssize_t w = ::write(2, text, static_cast<std::size_t>(n));
    (void)w;
}

void send_sigint(void*) {
    ::kill(::getpid(), SIGINT);
}

// Waits up to five seconds for fd to become readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

int pipe_fds[2] = {-1, -1};
std::atomic<pthread_t> handler_thread{0};
void recording_handler(int sig) {
    handler_thread.store(pthread_self());
    ssize_t w = ::write(pipe_fds[1], &sig, sizeof sig);
    (void)w;
}

TEST(PfmSignalDeathTest, SigintEndsTheEventLoopWithStatusFourAfterTheExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ks_system_init();
            pfm_on_exit(write_tag, const_cast<char*>("A"));
            pfm_on_exit(write_tag, const_cast<char*>("B"));
            rt_sched(send_sigint, nullptr, 0);
            rt_run();
            std::_Exit(99);
        },
        ::testing::ExitedWithCode(4), "^B 4\nA 4\n$");
}

TEST(PfmSignalDeathTest, QuitSignalsRaiseFourAtTheNextPendingCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGHUP, SIGTERM}) {
        EXPECT_EXIT(
            {
                ks_system_init();
                ::kill(::getpid(), sig);
                for (int i = 0; i < 5000; ++i) {
                    pfm_inhibit();
                    pfm_enable();
                    usleep(1000);
                }
                std::_Exit(98);
            },
            ::testing::ExitedWithCode(4), "")
            << sig;
    }
}

void stop_loop(void*) {
    rt_shutdown();
}

TEST(PfmSignalDeathTest, SigintIgnoredAtStartStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::signal(SIGINT, SIG_IGN);
            ks_system_init();
            ::kill(::getpid(), SIGINT);
            rt_sched(stop_loop, nullptr, 0);
            rt_run();
            pfm_inhibit();
            pfm_enable();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PfmSignalDeathTest, ASignalWithoutHandlerKeepsItsDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ks_system_init();
            ::kill(::getpid(), SIGUSR1);
            for (int i = 0; i < 5000; ++i) usleep(1000);
            std::_Exit(97);
        },
        ::testing::KilledBySignal(SIGUSR1), "");
}

TEST(PfmSignal, HandlersRunOnTheSignalThreadAndWakeTheChannel) {
    ks_system_init();
    ASSERT_EQ(0, ::pipe(pipe_fds));
    const int channel = pfm_get_notify_channel();
    pfm_flush_notify_channel();
    pfm_signal_t before = pfm_signal(SIGUSR2, recording_handler);
    EXPECT_EQ(SIG_DFL, before);
    ::kill(::getpid(), SIGUSR2);
    ASSERT_TRUE(readable(pipe_fds[0]));
    int sig = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof sig), ::read(pipe_fds[0], &sig, sizeof sig));
    EXPECT_EQ(SIGUSR2, sig);
    EXPECT_NE(pthread_t{0}, pfm_signal_thread());
    EXPECT_TRUE(pthread_equal(handler_thread.load(), pfm_signal_thread()));
    EXPECT_FALSE(pthread_equal(handler_thread.load(), pthread_self()));
    // After the handler, 4 arrives in the channel.
    ASSERT_TRUE(readable(channel));
    int value = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof value), ::read(channel, &value, sizeof value));
    EXPECT_EQ(EINTR, value);
    EXPECT_EQ(recording_handler, pfm_signal(SIGUSR2, SIG_DFL));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(PfmSignal, SelectWakesOnTheChannelAloneWithEintrAndDrainsIt) {
    ks_system_init();
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    const int channel = pfm_get_notify_channel();
    pfm_flush_notify_channel();

    pfm_inhibit();
    pfm_notify_channel_send(4);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    struct timeval tv {
        5, 0
    };
    errno = 0;
    int n = pfm_select_inhibited(p[0] + 1, &rd, nullptr, nullptr, &tv);
    int e = errno;
    EXPECT_EQ(-1, n);
    EXPECT_EQ(EINTR, e);
    int value;
    EXPECT_EQ(-1, ::read(channel, &value, sizeof value));

    // A ready descriptor is reported in the caller's set.
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    tv = {5, 0};
    n = pfm_select_inhibited(p[0] + 1, &rd, nullptr, nullptr, &tv);
    EXPECT_EQ(1, n);
    EXPECT_TRUE(FD_ISSET(p[0], &rd));
    // Nothing ready: a time-out.
    char c;
    ASSERT_EQ(1, ::read(p[0], &c, 1));
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    tv = {0, 1000};
    EXPECT_EQ(0, pfm_select_inhibited(p[0] + 1, &rd, nullptr, nullptr, &tv));
    // A descriptor that is not open fails with EBADF, as select does, and
    // the caller's sets are left as they were.
    int closed[2];
    ASSERT_EQ(0, ::pipe(closed));
    ::close(closed[1]);
    ::close(closed[0]);
    ASSERT_EQ(1, ::write(p[1], "y", 1));
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    FD_SET(closed[0], &rd);
    tv = {0, 1000};
    errno = 0;
    n = pfm_select_inhibited(std::max(p[0], closed[0]) + 1, &rd, nullptr, nullptr, &tv);
    e = errno;
    EXPECT_EQ(-1, n);
    EXPECT_EQ(EBADF, e);
    EXPECT_TRUE(FD_ISSET(p[0], &rd));
    EXPECT_TRUE(FD_ISSET(closed[0], &rd));
    ASSERT_EQ(1, ::read(p[0], &c, 1));
    pfm_enable();
    ::close(p[0]);
    ::close(p[1]);
}

void exit_from_handler(int) {
    pfm_exit(6);  // on the signal thread: recorded, returns
    int done = 1;
    ssize_t w = ::write(pipe_fds[1], &done, sizeof done);
    (void)w;
}

TEST(PfmSignalDeathTest, ExitOnTheSignalThreadTakesEffectAtTheMainThreadsNextCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ks_system_init();
            if (::pipe(pipe_fds) != 0) std::_Exit(90);
            pfm_signal(SIGUSR1, exit_from_handler);
            ::kill(::getpid(), SIGUSR1);
            if (!readable(pipe_fds[0])) std::_Exit(91);
            if (pfm_is_exiting() != 1) std::_Exit(92);
            pfm_inhibit();
            pfm_enable();
            std::_Exit(93);
        },
        ::testing::ExitedWithCode(6), "");
}

TEST(PfmSignalDeathTest, ServerTypeRunsEachSignalOnAThreadOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SERVER);
            ks_system_init();
            if (pfm_signal_thread() != pthread_t{0}) std::_Exit(80);
            if (::pipe(pipe_fds) != 0) std::_Exit(81);
            pfm_signal(SIGUSR1, recording_handler);
            ::kill(::getpid(), SIGUSR1);
            if (!readable(pipe_fds[0])) std::_Exit(82);
            if (pthread_equal(handler_thread.load(), pthread_self())) std::_Exit(83);
            // SIGINT still ends the main thread with 4.
            ::kill(::getpid(), SIGINT);
            for (int i = 0; i < 5000; ++i) {
                pfm_inhibit();
                pfm_enable();
                usleep(1000);
            }
            std::_Exit(84);
        },
        ::testing::ExitedWithCode(4), "");
}

std::atomic<int> earlier_calls{0};
void earlier_handler(int) {
    earlier_calls.fetch_add(1);
}
// Gives the signal a handler of the program's own before the set-up.
void install_earlier_handler(int sig) {
    struct sigaction sa {};
    sa.sa_handler = earlier_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

TEST(PfmSignalDeathTest, PassThroughTypeAlsoCallsTheEarlierHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_earlier_handler(SIGUSR1);
            pfm_proc_init(PFM_PROCESS_LIBC);
            if (::pipe(pipe_fds) != 0) std::_Exit(70);
            pfm_signal(SIGUSR1, recording_handler);
            ::kill(::getpid(), SIGUSR1);
            if (!readable(pipe_fds[0])) std::_Exit(71);
            for (int i = 0; i < 5000 && earlier_calls.load() == 0; ++i) usleep(1000);
            std::_Exit(earlier_calls.load() == 1 ? 0 : 72);
        },
        ::testing::ExitedWithCode(0), "");
}

// The process under test: inhibits, reports, waits for the go, leaves the
// inhibit and reports again.
[[noreturn]] void inhibited_child(int report, int go) {
    ks_system_init();
    pfm_inhibit();
    char c = '1';
    if (::write(report, &c, 1) != 1) std::_Exit(60);
    if (::read(go, &c, 1) != 1) std::_Exit(61);
    pfm_enable();  // the held-back stop happens here
    c = '2';
    if (::write(report, &c, 1) != 1) std::_Exit(62);
    std::_Exit(0);
}

int observe_held_back_stop() {
    int report[2], go[2], err[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0 || ::pipe(err) != 0) return 50;
    pid_t pid = ::fork();
    if (pid < 0) return 51;
    if (pid == 0) {
        // A group of its own whose parent is outside it: the system discards
        // a default-action SIGTSTP sent to an orphaned process group, which
        // is what the test's own group can be when run without a terminal.
        ::setpgid(0, 0);
        ::dup2(err[1], 2);
        inhibited_child(report[1], go[0]);
    }
    char c;
    if (!readable(report[0]) || ::read(report[0], &c, 1) != 1 || c != '1') return 52;
    ::kill(pid, SIGTSTP);
    usleep(100 * 1000);
    int status = 0;
    if (::waitpid(pid, &status, WUNTRACED | WNOHANG) != 0) return 53;  // stopped too early
    ::kill(pid, SIGTSTP);
    if (!readable(err[0])) return 54;
    char text[128] = {};
    if (::read(err[0], text, sizeof text - 1) <= 0) return 55;
    if (std::strstr(text, "pfm_signal_handler: got signal 20, inhibited\n") == nullptr) return 56;
    if (::write(go[1], "g", 1) != 1) return 57;
    if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return 58;
    ::kill(pid, SIGCONT);
    if (!readable(report[0]) || ::read(report[0], &c, 1) != 1 || c != '2') return 59;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 40;
    return 0;
}

TEST(PfmSignalDeathTest, StopSignalWaitsForTheProcessWideInhibitCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(observe_held_back_stop()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(PfmSignalDeathTest, SafeModeRefusesQuitSignalHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            pfm_signal(SIGINT, recording_handler);
        },
        "pfm_is_safemode_signal");
}

TEST(PfmSignalDeathTest, SafeModeMustBeChosenBeforeTheSetUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pfm_init();
            pfm_proc_init(PFM_PROCESS_SAFE);
        },
        "pfm_inited == 0");
}

// Safe mode attaches no thread, so the thread that ends the process has no
// "main thread" to compare with: pfm_exit must still run the handlers and,
// with the standard exit routine, come back to its caller.
TEST(PfmSignalDeathTest, SafeModeExitRunsTheHandlersAndReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            if (::pipe(pipe_fds) != 0) std::_Exit(30);
            pfm_signal(SIGUSR1, recording_handler);
            ::kill(::getpid(), SIGUSR1);
            if (!readable(pipe_fds[0])) std::_Exit(31);
            if (pthread_equal(handler_thread.load(), pthread_self())) std::_Exit(32);
            pfm_on_exit(write_tag, const_cast<char*>("S"));
            pfm_exit(7);
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(8), "^S 7\n$");
}

void exit_routine_nine(int status) {
    std::_Exit(status + 2);
}

TEST(PfmSignalDeathTest, SafeModeExitEndsWithAnInstalledExitRoutine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            pfm_set_exit(exit_routine_nine);
            pfm_exit(7);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(9), "");
}

}  // namespace

namespace {

// After pfm_exit has come back in types 2 and 3 the signal thread is gone;
// the process must still take its signals: the program's handler in safe
// mode, the earlier disposition in the pass-through type.
TEST(PfmSignalDeathTest, SafeModeHandlersStillRunAfterExitReturned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            if (::pipe(pipe_fds) != 0) std::_Exit(20);
            pfm_signal(SIGUSR1, recording_handler);
            pfm_exit(0);
            ::kill(::getpid(), SIGUSR1);
            if (!readable(pipe_fds[0])) std::_Exit(21);
            int sig = 0;
            if (::read(pipe_fds[0], &sig, sizeof sig) != static_cast<ssize_t>(sizeof sig))
                std::_Exit(22);
            std::_Exit(sig == SIGUSR1 ? 0 : 23);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PfmSignalDeathTest, PassThroughTypeGetsItsSignalsBackAfterExitReturned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_earlier_handler(SIGUSR2);
            pfm_proc_init(PFM_PROCESS_LIBC);
            pfm_exit(0);
            ::kill(::getpid(), SIGUSR2);
            for (int i = 0; i < 5000 && earlier_calls.load() == 0; ++i) usleep(1000);
            if (earlier_calls.load() != 1) std::_Exit(24);
            // A signal left at its default acts as it did before the set-up.
            ::kill(::getpid(), SIGTERM);
            for (int i = 0; i < 5000; ++i) usleep(1000);
            std::_Exit(25);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace

namespace {

// Stop signals against inhibits from several threads.  The program's stop
// handler stands in for the stop itself: it runs for a while and notes any
// worker found inside an inhibited stretch meanwhile.  Each worker enters
// raise and suspend inhibits, nested, and raises out of some of them, so
// the count moves by plain enters and leaves and by the adjustment of a
// tripped frame.
std::atomic<int> inside{0};
std::atomic<int> stops{0};
std::atomic<int> overlaps{0};
std::atomic<bool> workers_stop{false};

void timed_stop_handler(int) {
    for (int i = 0; i < 2000; ++i) {
        if (inside.load() != 0) overlaps.fetch_add(1);
    }
    stops.fetch_add(1);
}

void* inhibit_worker(void* arg) {
    const int kind = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    for (unsigned n = 0; !workers_stop.load(); ++n) {
        if (kind == 0) {
            pfm_inhibit();
            inside.fetch_add(1);
            pfm_inhibit_suspend();
            inside.fetch_sub(1);
            pfm_enable_suspend();
            pfm_enable();
        } else {
            PFM_TRY {
                pfm_inhibit();
                pfm_inhibit_suspend();
                inside.fetch_add(1);
                inside.fetch_sub(1);
                if (n % 3 == 0) pfm_raise(7);
                pfm_enable_suspend();
                pfm_enable();
            }
            PFM_CATCH(status) {
                pfm_enable();
            }
            PFM_END;
        }
    }
    return nullptr;
}

int stress_stops_against_inhibits() {
    ks_system_init();
    pfm_signal(SIGTSTP, timed_stop_handler);
    constexpr int workers = 6;
    pthread_t t[workers];
    for (int i = 0; i < workers; ++i) {
        if (zephthread_create(&t[i], nullptr, inhibit_worker,
                              reinterpret_cast<void*>(static_cast<std::intptr_t>(i % 2))) != 0)
            return 50;
    }
    constexpr int rounds = 200;
    for (int r = 0; r < rounds; ++r) {
        ::kill(::getpid(), SIGTSTP);
        // A held-back stop must be carried out once the workers leave their
        // inhibits; they never stop entering new ones.
        for (int wait = 0; stops.load() <= r; ++wait) {
            if (wait > 20000) return 51;
            usleep(500);
        }
    }
    workers_stop.store(true);
    for (int i = 0; i < workers; ++i) zephthread_join(t[i], nullptr);
    if (overlaps.load() != 0) return 52;
    if (stops.load() != rounds) return 53;
    if (pfm_global_inh_susp.load() != 0) return 54;  // count back to 0, gate open
    if (pfm_inhibit_count() != 0 || pfm_inhibit_suspend_count() != 0) return 55;
    return 0;
}

TEST(PfmSignalDeathTest, StopSignalsNeverOverlapAnInhibitOfAnyThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stress_stops_against_inhibits()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
