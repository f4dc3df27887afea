// The event loop: timer order, descriptor and set handlers, limits and waking.
#include "ks/rt.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ks/date_token.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"

namespace {

// Checks the event loop through what its callbacks leave behind: they append to trail, seen_fds or
// set_calls, and the tests compare those lists with the expected order. The lists are globals
// because a callback gets only its tag or argument. Timer tests enter rt_run and need a callback
// that calls rt_shutdown to get out again; descriptor tests make pipes readable and serve them
// with rt_poll. The fixture clears trail, but a test that uses the other two lists clears them
// itself. The loop outlives a single test, so timers still pending and handlers still registered
// are removed before a test ends.
std::vector<std::string> trail;

void note(void* tag) {
    trail.emplace_back(static_cast<const char*>(tag));
}
// Schedule this as the last timer a test expects to run, since it asks rt_run to return.
void note_and_stop(void* tag) {
    note(tag);
    rt_shutdown();
}

// Both ends of a pipe, with -1 for an end that was never opened so that the destructor skips it.
// Closing does not remove a handler from the loop, so tests do that while the pair is still alive.
struct pipe_pair {
    int fd[2] = {-1, -1};
    pipe_pair() {
        if (::pipe(fd) != 0) ADD_FAILURE() << "pipe";
    }
    ~pipe_pair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    void make_readable() const { ASSERT_EQ(1, ::write(fd[1], "x", 1)); }
};

class RtLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ks_system_init();
        trail.clear();
    }
};

TEST_F(RtLoop, NormalizeMovesWholeSecondsAndCaps) {
    struct row {
        long sec, usec, want_sec, want_usec;
    };
    // Negative microseconds borrow whole seconds: 0 s and -2000001 us borrow three, which gives -3
    // s and 999999 us. Surplus ones carry over: 2500000 us adds two seconds and leaves 500000.
    // Seconds above 100000000 are cut to that value, while a negative result stays negative.
    const row rows[] = {
        {5, -1, 4, 999999},           {3, 2500000, 5, 500000}, {0, -2000001, -3, 999999},
        {200000000, 0, 100000000, 0}, {7, 999999, 7, 999999},  {-1, 1500000, 0, 500000},
    };
    for (const row& r : rows) {
        struct timeval tv {
            r.sec, r.usec
        };
        rt_normalize_timeout(&tv);
        EXPECT_EQ(r.want_sec, tv.tv_sec) << r.sec << "," << r.usec;
        EXPECT_EQ(r.want_usec, tv.tv_usec) << r.sec << "," << r.usec;
    }
    // A null timeout is accepted and must not crash.
    rt_normalize_timeout(nullptr);
}

TEST_F(RtLoop, DueTimersFireEarliestFirstAndEqualTimesInSchedulingOrder) {
    struct timeval now {};
    date_get_timeval(&now);
    struct timeval t = {now.tv_sec - 10, 0};
    // Half a second before t, although its microseconds are the larger ones, so an order that
    // looked at microseconds first would fail. It is scheduled third and still has to fire first.
    struct timeval earlier = {now.tv_sec - 11, 500000};
    ASSERT_NE(nullptr, rt_sched_abs(note, const_cast<char*>("A"), &t));
    ASSERT_NE(nullptr, rt_sched_abs(note, const_cast<char*>("B"), &t));
    ASSERT_NE(nullptr, rt_sched_abs(note, const_cast<char*>("C"), &earlier));
    ASSERT_NE(nullptr, rt_sched_abs(note, const_cast<char*>("D"), &t));
    ASSERT_NE(nullptr, rt_sched_abs(note_and_stop, const_cast<char*>("stop"), &t));
    rt_run();
    EXPECT_EQ((std::vector<std::string>{"C", "A", "B", "D", "stop"}), trail);
}

TEST_F(RtLoop, CancelledAndFiredEventsCannotBeCancelledAgain) {
    rt_event* fired = rt_sched(note_and_stop, const_cast<char*>("fired"), -5);
    // Due one second before the other event, so it would show up first in trail if the cancelling
    // had no effect.
    rt_event* cancelled = rt_sched(note, const_cast<char*>("cancelled"), -6);
    ASSERT_NE(nullptr, fired);
    ASSERT_NE(nullptr, cancelled);
    EXPECT_EQ(1, rt_unsched(cancelled));
    EXPECT_EQ(0, rt_unsched(cancelled));
    rt_run();
    EXPECT_EQ(std::vector<std::string>{"fired"}, trail);
    // An event that has run can be neither cancelled nor moved; the loop answers 0 and null.
    EXPECT_EQ(0, rt_unsched(fired));
    EXPECT_EQ(nullptr, rt_resched(fired, 3));

    // A caller-owned record is used in place and never recycled by the loop.
    rt_event own{};
    EXPECT_EQ(&own, rt_sched_int(note_and_stop, const_cast<char*>("own"), -1, &own, sizeof own));
    EXPECT_EQ(1, own.caller_owned);
    EXPECT_EQ(RT_EVENT_SCHEDULED, own.mark);
    rt_run();
    EXPECT_EQ(RT_EVENT_DONE, own.mark);
    EXPECT_EQ("own", trail.back());
}

TEST_F(RtLoop, ReschedulingMovesTheCallbackToANewRecord) {
    // An hour away, so the callback can only appear in trail because rt_resched moved it into the
    // past. From then on the returned record is the one to use.
    rt_event* far = rt_sched(note, const_cast<char*>("moved"), 3600);
    rt_event* moved = rt_resched(far, -1);
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(RT_EVENT_SCHEDULED, moved->mark);
    rt_sched(note_and_stop, const_cast<char*>("stop"), -1);
    rt_run();
    EXPECT_EQ((std::vector<std::string>{"moved", "stop"}), trail);
}

TEST_F(RtLoop, RelativeTimersWaitTheirInterval) {
    // An interval is added to the current time; the result is an absolute
    // time, which must not be capped like a wait is.
    const struct timeval later = {0, 400000}, sooner = {0, 50000};
    rt_event* slow = rt_sched_rel(note, const_cast<char*>("late"), &later);
    ASSERT_NE(nullptr, slow);
    ASSERT_NE(nullptr, rt_sched_rel(note_and_stop, const_cast<char*>("early"), &sooner));
    struct timeval now {};
    date_get_timeval(&now);
    // The cap of 100000000 seconds that rt_normalize_timeout applies to a wait would put this
    // absolute time decades before the present.
    EXPECT_GT(slow->time.tv_sec, now.tv_sec - 1);
    rt_run();
    EXPECT_EQ((std::vector<std::string>{"early"}), trail);
    // Still pending, as the loop stopped at the earlier timer. Left in place it could fire during
    // a later test.
    EXPECT_EQ(1, rt_unsched(slow));
}

TEST_F(RtLoop, DescriptorLimitIsSixteenThousandThreeHundredAndEightyFour) {
    auto cb = [](int, void*) {};
    testing::internal::CaptureStderr();
    // The limit itself is already out of range: valid descriptors run from 0 to 16383. A negative
    // one is refused in the same way, with 0 rather than an abort.
    EXPECT_EQ(0, rt_handle_fd(RT_FD_READ, cb, 16384, nullptr));
    EXPECT_EQ(0, rt_fd_validate_max_fd(16384));
    EXPECT_EQ(0, rt_handle_fd(RT_FD_READ, cb, -1, nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Error: File descriptor (16384) too large for rt\n"))
        << err;
    EXPECT_EQ(1, rt_fd_validate_max_fd(16383));
    EXPECT_EQ(1, rt_handle_fd(RT_FD_READ, cb, 16383, nullptr));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_READ, 16383));
    // The first removal emptied the entry, so the second finds nothing and answers 0.
    EXPECT_EQ(0, rt_unhandle_fd(RT_FD_READ, 16383));
    // Type 5 is accepted and ignored.
    EXPECT_EQ(1, rt_handle_fd(RT_FD_IGNORED, cb, 3, nullptr));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_IGNORED, 3));
}

std::vector<int> seen_fds;
int fd_to_drop = -1;
// Takes the single byte, after which the descriptor is no longer ready. A second run for the same
// byte would block here, because the pipe is empty and its write end is still open.
void read_one(int fd, void*) {
    char c;
    ASSERT_EQ(1, ::read(fd, &c, 1));
    seen_fds.push_back(fd);
}
// Reads first and then removes a handler, possibly its own, while the loop is still walking its
// list.
void read_one_and_drop(int fd, void* arg) {
    read_one(fd, arg);
    rt_unhandle_fd(RT_FD_READ, fd_to_drop);
}

TEST_F(RtLoop, RemovingAHandlerRestartsTheWalkWithoutRunningAnyoneTwice) {
    pipe_pair a, b, c;
    seen_fds.clear();
    ASSERT_EQ(1, rt_handle_fd(RT_FD_READ, read_one, a.fd[0], nullptr));
    ASSERT_EQ(1, rt_handle_fd(RT_FD_READ, read_one, b.fd[0], nullptr));
    ASSERT_EQ(1, rt_handle_fd(RT_FD_READ, read_one_and_drop, c.fd[0], nullptr));
    fd_to_drop = c.fd[0];  // the newest drops itself
    a.make_readable();
    b.make_readable();
    c.make_readable();
    rt_poll();
    // The newest handler runs first. After c removes itself the walk starts again, and a and b
    // must still run exactly once each.
    EXPECT_EQ((std::vector<int>{c.fd[0], b.fd[0], a.fd[0]}), seen_fds);
    EXPECT_EQ(0, rt_unhandle_fd(RT_FD_READ, c.fd[0]));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_READ, a.fd[0]));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_READ, b.fd[0]));
}

std::vector<std::vector<int>> set_calls;
// Records one call as the handler's tag followed by the ready descriptors, so {2, 5} means that
// the handler with tag 2 was given descriptor 5. It reads a byte from each of them to make it
// quiet again.
void take_set(rt_fd_set* ready, void* arg) {
    std::vector<int> got;
    for (int fd = 0; fd < RT_NUM_FDS; ++fd) {
        if (rt_fd_isset(ready, fd)) {
            got.push_back(fd);
            char ch;
            ::read(fd, &ch, 1);
        }
    }
    got.insert(got.begin(), static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
    set_calls.push_back(got);
}

TEST_F(RtLoop, SingleHandlersComeBeforeSetsAndTheNewerSetWins) {
    pipe_pair a, b, c;
    seen_fds.clear();
    set_calls.clear();
    rt_fd_set older{}, newer{};
    // The coverage overlaps on purpose: a is in the older set and also has its own handler, c is
    // in both sets, and b is only in the older one. Each descriptor must be handed out once, so a
    // goes to its own handler, c to the newer set and only b is left for the older.
    for (int fd : {a.fd[0], b.fd[0], c.fd[0]}) rt_fd_set_bit(&older, fd);
    rt_fd_set_bit(&newer, c.fd[0]);
    ASSERT_EQ(1, rt_handle_fd_set(RT_FD_READ, take_set, &older, reinterpret_cast<void*>(1)));
    ASSERT_EQ(1, rt_handle_fd_set(RT_FD_READ, take_set, &newer, reinterpret_cast<void*>(2)));
    ASSERT_EQ(1, rt_handle_fd(RT_FD_READ, read_one, a.fd[0], nullptr));
    a.make_readable();
    b.make_readable();
    c.make_readable();
    rt_poll();
    EXPECT_EQ(std::vector<int>{a.fd[0]}, seen_fds);
    ASSERT_EQ(2u, set_calls.size());
    EXPECT_EQ((std::vector<int>{2, c.fd[0]}), set_calls[0]);
    EXPECT_EQ((std::vector<int>{1, b.fd[0]}), set_calls[1]);
    EXPECT_EQ(1, rt_unhandle_fd_set(RT_FD_READ, &older));
    EXPECT_EQ(1, rt_unhandle_fd_set(RT_FD_READ, &newer));
    EXPECT_EQ(0, rt_unhandle_fd_set(RT_FD_READ, &newer));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_READ, a.fd[0]));
}

TEST_F(RtLoop, DescriptorsAboveTheSystemSetSizeAreServed) {
    struct rlimit rl {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // Well above the 1024 descriptors that the C library's own fd_set can hold.
    const int high = 5000;
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    pipe_pair p;
    // The copy shares the pipe's read end, so a byte written to the pair makes the high descriptor
    // readable too.
    ASSERT_EQ(high, ::dup2(p.fd[0], high));
    seen_fds.clear();
    set_calls.clear();
    rt_fd_set set{};
    rt_fd_set_bit(&set, high);
    ASSERT_EQ(1, rt_handle_fd_set(RT_FD_READ, take_set, &set, reinterpret_cast<void*>(7)));
    p.make_readable();
    rt_poll();
    ASSERT_EQ(1u, set_calls.size());
    EXPECT_EQ((std::vector<int>{7, high}), set_calls[0]);
    EXPECT_EQ(1, rt_unhandle_fd_set(RT_FD_READ, &set));
    ::close(high);
}

TEST_F(RtLoop, WriteHandlersRunAfterReadHandlers) {
    pipe_pair p;
    seen_fds.clear();
    // Write calls are stored as negative numbers, so a single list shows both the kind and the
    // order. The write handler is registered first and must still run second.
    auto on_write = [](int fd, void*) { seen_fds.push_back(-fd); };
    ASSERT_EQ(1, rt_handle_fd(RT_FD_WRITE, on_write, p.fd[1], nullptr));
    ASSERT_EQ(1, rt_handle_fd(RT_FD_READ, read_one, p.fd[0], nullptr));
    p.make_readable();
    rt_poll();
    EXPECT_EQ((std::vector<int>{p.fd[0], -p.fd[1]}), seen_fds);
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_WRITE, p.fd[1]));
    EXPECT_EQ(1, rt_unhandle_fd(RT_FD_READ, p.fd[0]));
}

TEST_F(RtLoop, ShutdownFromAnotherThreadWakesAnIdleLoop) {
    // No events, no handlers: only the wake of rt_shutdown gets the loop out,
    // and only after it was asked.  A loop that is never woken fails here
    // (the other thread ends the test) instead of hanging the suite.
    std::atomic<bool> asked{false};
    std::atomic<bool> returned{false};
    std::thread other([&] {
        usleep(50 * 1000);
        // Set before the shutdown, so a loop that returns because of it is bound to see true.
        asked = true;
        rt_shutdown();
        // Waits up to 3000 * 10 ms = 30 seconds for the main thread before giving up.
        for (int i = 0; i < 3000 && !returned; ++i) usleep(10 * 1000);
        if (!returned) {
            std::fprintf(stderr, "rt_shutdown did not wake the idle loop\n");
            std::abort();
        }
    });
    rt_run();
    // Copied before the join; afterwards the flag would be true even if the loop had returned too
    // early.
    const bool was_asked = asked;
    returned = true;
    other.join();
    EXPECT_TRUE(was_asked) << "the loop returned before it was asked to stop";

    // The stop is spent when the loop returns: the next run serves its
    // timers until it is stopped again.
    rt_sched(note, const_cast<char*>("again"), 0);
    rt_sched(note_and_stop, const_cast<char*>("stop"), 0);
    rt_run();
    EXPECT_EQ((std::vector<std::string>{"again", "stop"}), trail);
}

TEST_F(RtLoop, TimerScheduledFromAnotherThreadWakesALongWait) {
    // Keeps the loop in a wait of up to an hour, which the other thread's timer has to cut short.
    rt_event* far = rt_sched(note, const_cast<char*>("far"), 3600);
    std::thread other([] {
        // Gives the main thread time to enter the wait; a timer added before that would be found
        // without any waking.
        usleep(50 * 1000);
        rt_sched(note_and_stop, const_cast<char*>("soon"), 0);
    });
    rt_run();
    other.join();
    EXPECT_EQ(std::vector<std::string>{"soon"}, trail);
    EXPECT_EQ(1, rt_unsched(far));
}

TEST(RtLoopDeathTest, MisuseEndsTheProcess) {
    // This style runs the test binary afresh for each death statement instead of relying on a
    // plain fork, which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ks_system_init();
            auto cb = [](int, void*) {};
            rt_handle_fd(RT_FD_READ, cb, 9, nullptr);
            rt_handle_fd(RT_FD_WRITE, cb, 9, nullptr);  // another list: fine
            rt_handle_fd(3, cb, 9, nullptr);            // read again
        },
        "PFM_ASSERT:\\(elem->fd != fd\\) failed");
    // The loop may be run by the main thread only.
    EXPECT_DEATH(
        {
            ks_system_init();
            std::thread t([] { rt_run(); });
            t.join();
        },
        "PFM_ASSERT:\\(ZEPHTHREAD_IS_MAIN_THREAD\\(\\)\\) failed");
    // One byte less than the record needs is enough to trip the size check.
    EXPECT_DEATH(
        {
            ks_system_init();
            rt_event e{};
            rt_sched_int(note, nullptr, 1, &e, sizeof e - 1);
        },
        "max_event_size >= sizeof\\(struct rt_event\\)");
    // Type 5 is ignored, but 6 is unknown and ends the process.
    EXPECT_DEATH(
        {
            ks_system_init();
            rt_handle_fd(
                6, [](int, void*) {}, 3, nullptr);
        },
        "ABORT");
}

}  // namespace
