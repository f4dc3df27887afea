// Failure frames, raises, inhibits, posted raises and the exit procedure.
#include "ks/pfm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "ks/pfm_signal.h"
#include "ks/zephthread.h"

namespace {

// Drives raises through PFM_TRY blocks and checks the status each handler gets, the two inhibit
// depths and the root of the record chain. A handler is entered one inhibit deeper than its block
// started, so one that swallows the raise calls pfm_enable to get back to the start depth. The
// fixture tests run inside the test process and must leave both depths at 0 and the chain empty
// for the next test. Tests that end the process run in death-test children, where separate exit
// codes tell which step went wrong. Work for another thread goes through on_thread, whose join
// means a raise posted there is already pending when it returns.
struct depths {
    int inh;
    int susp;
};
depths now_depths() {
    return {pfm_inhibit_count(), pfm_inhibit_suspend_count()};
}

// Raises from a called function, so the unwinding has to cross a stack frame before it reaches the
// block's handler.
void raise_through(int status) {
    pfm_raise(status);
}

// Runs fn on a thread of the thread layer and joins it.
template <typename Fn>
void* on_thread(Fn fn) {
    // The box lives in this stack frame, and the thread reads it through a pointer. The join below
    // keeps the frame alive until fn has finished.
    struct box {
        Fn fn;
        static void* run(void* p) { return static_cast<box*>(p)->fn(); }
    } b{fn};
    pthread_t t;
    EXPECT_EQ(0, zephthread_create(&t, nullptr, &box::run, &b));
    void* result = nullptr;
    EXPECT_EQ(0, zephthread_join(t, &result));
    return result;
}

class PfmFrames : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so depths or records left over from
    // an earlier test show up here and not as a confusing failure further on.
    void SetUp() override {
        pfm_init();
        ASSERT_EQ(0, pfm_inhibit_count());
        ASSERT_EQ(nullptr, pfm_tls_get()->cl_rec_root);
    }
    // A handler that swallowed a raise but forgot pfm_enable leaves depth 1 and fails here, even
    // if the test's own checks passed.
    void TearDown() override {
        EXPECT_EQ(0, pfm_inhibit_count());
        EXPECT_EQ(0, pfm_inhibit_suspend_count());
        EXPECT_EQ(nullptr, pfm_tls_get()->cl_rec_root);
    }
};

// The inner block starts at inhibit 2 and suspend 1, and its body goes on to 3 and 2 before
// raising 42. The handler sees 3 and 1: both depths are reset to the start values and one inhibit
// is added. The second raise gives the outer handler 2 and 0, worked out from that block's own
// start of 1 and 0.
TEST_F(PfmFrames, NestedRaiseReachesInnermostThenOuterAtEachBlocksDepthPlusOne) {
    std::string trail;
    pfm_inhibit();  // the outer block starts at depth 1
    PFM_TRY {
        pfm_inhibit_suspend();
        pfm_inhibit();  // the inner block starts at depth 2, suspend depth 1
        PFM_TRY {
            pfm_inhibit();
            pfm_inhibit_suspend();
            raise_through(42);
            trail += "not reached;";
        }
        PFM_CATCH(st) {
            trail += "inner " + std::to_string(st) + ";";
            depths d = now_depths();
            EXPECT_EQ(3, d.inh);   // 2 at the inner block's start, plus 1
            EXPECT_EQ(1, d.susp);  // left as the block found it
            // A raise from inside a handler goes to the next outer frame, not back to this one. No
            // pfm_enable is needed first, because the outer frame resets the depth from its own
            // start value.
            pfm_raise(st);
        }
        PFM_END;
        trail += "not reached either;";
    }
    PFM_CATCH(st) {
        trail += "outer " + std::to_string(st) + ";";
        depths d = now_depths();
        EXPECT_EQ(2, d.inh);  // 1 at the outer block's start, plus 1
        EXPECT_EQ(0, d.susp);
        // Gives back the handler's own inhibit, 2 to 1. The one that remains was taken before the
        // block and is released at the end of the test.
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ("inner 42;outer 42;", trail);
    EXPECT_EQ(1, pfm_inhibit_count());
    pfm_enable();
}

TEST_F(PfmFrames, SwallowedRaiseDropsTheBodysInhibitsAndReturnsToTheStartDepth) {
    int caught = 0;
    PFM_TRY {
        pfm_inhibit();
        pfm_inhibit();
        pfm_raise(EIO);
    }
    PFM_CATCH(st) {
        caught = st;
        // The body had reached depth 2. The handler sees the start depth 0 plus 1, so the body's
        // inhibits must not be undone by hand.
        EXPECT_EQ(1, pfm_inhibit_count());
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ(EIO, caught);
    EXPECT_EQ(0, pfm_inhibit_count());
}

TEST_F(PfmFrames, StatusZeroArrivesAsOne) {
    // Starting at -1 lets the final check tell a handler that did not run (-1) from one that
    // received the 0 unchanged.
    int caught = -1;
    PFM_TRY {
        pfm_raise(0);
    }
    PFM_CATCH(st) {
        caught = st;
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ(1, caught);
}

TEST_F(PfmFrames, NormalEndReleasesWithoutTouchingDepths) {
    bool handler_ran = false;
    pfm_inhibit();
    PFM_TRY {
        EXPECT_NE(nullptr, pfm_tls_get()->cl_rec_root);
        EXPECT_EQ(MAGIC_SET, pfm_tls_get()->cl_rec_root->magic);
    }
    PFM_CATCH(st) {
        handler_ran = true;
        pfm_enable();
    }
    PFM_END;
    EXPECT_FALSE(handler_ran);
    // The inhibit taken before the block is still counted, so ending a block normally neither adds
    // the handler's inhibit nor removes the caller's.
    EXPECT_EQ(1, pfm_inhibit_count());
    pfm_enable();
}

// The return skips PFM_END, so the record has to come off the chain as the scope is left. A result
// of 0 would mean the handler had run instead.
int leave_by_return() {
    PFM_TRY {
        return 5;
    }
    PFM_CATCH(st) {
        pfm_enable();
    }
    PFM_END;
    return 0;
}

TEST_F(PfmFrames, LeavingTheBodyEarlyTakesTheRecordOffTheChain) {
    EXPECT_EQ(5, leave_by_return());
    EXPECT_EQ(nullptr, pfm_tls_get()->cl_rec_root);

    // A foreign exception passes through untouched and unchains the record,
    // so a later raise goes to the right frame.
    bool outer_caught = false;
    // If the inner record stayed on the chain after the runtime_error, the raise of 7 would be
    // sent to a block that has already ended. Reaching the outer handler with 7 shows that the
    // chain root is the outer record again.
    PFM_TRY {
        EXPECT_THROW(
            {
                PFM_TRY {
                    throw std::runtime_error("not a raise");
                }
                PFM_CATCH(st) {
                    ADD_FAILURE() << "a foreign exception reached a raise handler";
                    pfm_enable();
                }
                PFM_END;
            },
            std::runtime_error);
        pfm_raise(7);
    }
    PFM_CATCH(st) {
        outer_caught = st == 7;
        pfm_enable();
    }
    PFM_END;
    EXPECT_TRUE(outer_caught);
}

// Inhibits hold back raises posted from elsewhere, not one the thread makes itself: at depth 2
// pfm_raise still leaves the body at once.
TEST_F(PfmFrames, OwnRaiseIsNeverHeldBackByAnInhibit) {
    int caught = 0;
    PFM_TRY {
        pfm_inhibit();
        pfm_inhibit();
        pfm_raise(3);
        ADD_FAILURE() << "the raise waited";
    }
    PFM_CATCH(st) {
        caught = st;
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ(3, caught);
}

// The depth goes 2, 1, 0 while status 55 is pending. The check at 2 and the count at 1 both
// return, and the enable that reaches 0 raises, so the trail stops after "depth 1;".
TEST_F(PfmFrames, PostedRaiseArrivesOnlyAtTheLastEnable) {
    std::string trail;
    int caught = 0;
    PFM_TRY {
        pfm_inhibit();
        pfm_inhibit();
        on_thread([]() -> void* {
            // Called on a second thread, yet the status is meant for the main one, which catches
            // it below.
            pfm_notify_cc_thread(55);
            return nullptr;
        });
        trail += "posted;";
        pfm_test_raise(nullptr);  // depth 2: held back
        pfm_enable();
        trail += "depth 1;";
        EXPECT_EQ(1, pfm_inhibit_count());  // still held back
        pfm_enable();
        trail += "not reached;";
    }
    PFM_CATCH(st) {
        caught = st;
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ("posted;depth 1;", trail);
    EXPECT_EQ(55, caught);
    // Delivery uses up the pending status. If it stayed, the next check at depth 0 would raise 55
    // again, outside any block.
    EXPECT_EQ(0, zephthread_pending_raise(nullptr));

    // The pending check drained the notify channel.
    int value = 0;
    // The read end does not block, so an empty channel gives -1 with EAGAIN instead of hanging the
    // test.
    EXPECT_EQ(-1, ::read(pfm_get_notify_channel(), &value, sizeof value));
    EXPECT_EQ(EAGAIN, errno);
}

// pfm_inhibit_count is more than a getter: at depth 0 it also checks for a pending raise and may
// not return. Calls to it at depth 0, such as those in the fixture, are therefore points where a
// raise can leave.
TEST_F(PfmFrames, InhibitCountAtDepthZeroRaisesThePendingStatus) {
    int caught = 0;
    PFM_TRY {
        zephthread_notify_raise(61);
        (void)pfm_inhibit_count();
        ADD_FAILURE() << "pfm_inhibit_count returned with a raise pending";
    }
    PFM_CATCH(st) {
        caught = st;
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ(61, caught);
}

// The outer block is armed before 19 is posted. Arming the inner block checks for pending raises
// before that block can catch anything, so its body is skipped and the raise goes one frame out.
TEST_F(PfmFrames, PendingRaiseAtArmingGoesToTheOuterFrame) {
    int outer = 0;
    bool inner_handler = false;
    PFM_TRY {
        zephthread_notify_raise(19);
        PFM_TRY {
            ADD_FAILURE() << "the inner body ran";
        }
        PFM_CATCH(st) {
            inner_handler = true;
            pfm_enable();
        }
        PFM_END;
    }
    PFM_CATCH(st) {
        outer = st;
        pfm_enable();
    }
    PFM_END;
    EXPECT_FALSE(inner_handler);
    EXPECT_EQ(19, outer);
}

TEST_F(PfmFrames, NotifyChannelCarriesOneIntPerMessage) {
    int fd = pfm_get_notify_channel();
    EXPECT_EQ(fd, pfm_get_notify_channel());
    pfm_notify_channel_send(4);
    pfm_notify_channel_send(9);
    int values[2] = {0, 0};
    // Both sends come back from a single read, in order and without a gap, so a reader has to
    // split the bytes into whole ints itself.
    ASSERT_EQ(static_cast<ssize_t>(sizeof values), ::read(fd, values, sizeof values));
    EXPECT_EQ(4, values[0]);
    EXPECT_EQ(9, values[1]);

    // The flush has to throw away the unread 4, after which the channel reads as empty again.
    pfm_notify_channel_send(4);
    pfm_flush_notify_channel();
    int value = 0;
    EXPECT_EQ(-1, ::read(fd, &value, sizeof value));
}

// With no frame to catch it, the status becomes the thread's exit value: joining yields 23 as a
// pointer, and the test process carries on. pfm_exit ends the thread in the same way here, in
// contrast to the server type tested further down.
TEST_F(PfmFrames, RaiseOffTheMainThreadWithoutFrameEndsOnlyThatThread) {
    void* result = on_thread([]() -> void* {
        pfm_raise(23);
        return nullptr;
    });
    EXPECT_EQ(23, static_cast<int>(reinterpret_cast<std::intptr_t>(result)));

    result = on_thread([]() -> void* {
        pfm_exit(8);
        return nullptr;
    });
    EXPECT_EQ(8, static_cast<int>(reinterpret_cast<std::intptr_t>(result)));
}

TEST_F(PfmFrames, FramesOnAnotherThreadAreItsOwn) {
    void* result = on_thread([]() -> void* {
        int caught = 0;
        PFM_TRY {
            pfm_raise(31);
        }
        PFM_CATCH(st) {
            caught = st;
            pfm_enable();
        }
        PFM_END;
        // Adds the depth to the status so that one number checks both: 31 comes out if 31 was
        // caught and the count is back at 0.
        return reinterpret_cast<void*>(static_cast<std::intptr_t>(caught + pfm_inhibit_count()));
    });
    EXPECT_EQ(31, static_cast<int>(reinterpret_cast<std::intptr_t>(result)));
}

// ---- Ends of the process ----------------------------------------------------

TEST(PfmDeathTest, UncaughtRaiseOnTheMainThreadExitsWithTheStatus) {
    // In this style gtest starts the test binary afresh for the child, so threads and depths left
    // by earlier tests are not carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pfm_raise(37), ::testing::ExitedWithCode(37), "");
    EXPECT_EXIT(
        {
            PFM_TRY {
                pfm_raise(12);
            }
            PFM_CATCH(st) {
                // The block's own record no longer catches here and there is no outer one, so 12 +
                // 1 goes uncaught and becomes exit code 13.
                pfm_raise(st + 1);
            }
            PFM_END;
        },
        ::testing::ExitedWithCode(13), "");
}

// Writes straight to descriptor 2, where the death test collects its text, without depending on a
// stdio buffer being flushed during exit.
void write_tag(int status, void* arg) {
    std::string line =
        std::string(static_cast<const char*>(arg)) + " " + std::to_string(status) + "\n";
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
}

// The patterns are anchored at both ends, so a handler that ran a second time would add a line and
// fail the match.
TEST(PfmDeathTest, ExitHandlersRunNewestFirstAndOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_on_exit(write_tag, const_cast<char*>("A"));
            pfm_on_exit(write_tag, const_cast<char*>("B"));
            pfm_exit(9);
        },
        ::testing::ExitedWithCode(9), "^B 9\nA 9\n$");
    // A program that ends without pfm_exit still runs them, with status 0.
    EXPECT_EXIT(
        {
            pfm_on_exit(write_tag, const_cast<char*>("A"));
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^A 0\n$");
}

int exit_routine_status = -1;
// Adding 100 tells this routine from the ordinary exit: pfm_exit(5) ends with 105 if the routine
// was used and with 5 if not.
void recording_exit(int status) {
    exit_routine_status = status;
    std::_Exit(status + 100);
}

TEST(PfmDeathTest, ExitEndsWithTheInstalledRoutine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_set_exit(recording_exit);
            pfm_exit(5);
        },
        ::testing::ExitedWithCode(105), "");
}

TEST(PfmDeathTest, ServerTypeForwardsRaisesAndExitsOfOtherThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SERVER);
            void* r = on_thread([]() -> void* {
                // The thread returns its inhibit count as a pointer, so a null result means the
                // count stayed 0; anything else ends the child with 90.
                pfm_inhibit();  // does nothing off the main thread
                pfm_raise(17);  // posted to every thread, then returns
                return reinterpret_cast<void*>(
                    static_cast<std::intptr_t>(pfm_tls_get()->pfm_inh_count));
            });
            if (r != nullptr) std::_Exit(90);
            pfm_test_raise(nullptr);  // the main thread takes it: no frame, so it exits
            std::_Exit(91);
        },
        ::testing::ExitedWithCode(17), "");
    // The other thread's exit leaves the process running but marks it as exiting. Code 92 means
    // the mark was missing, and 93 that the main thread came back to depth 0 without exiting.
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SERVER);
            on_thread([]() -> void* {
                pfm_exit(21);  // recorded for the main thread
                return nullptr;
            });
            if (pfm_is_exiting() == 0) std::_Exit(92);
            pfm_inhibit();
            pfm_enable();  // the check at depth 0 carries the exit out
            std::_Exit(93);
        },
        ::testing::ExitedWithCode(21), "");
}

// A forwarding thread holds a copy of every raise posted to all threads.  Its
// own later checks must not post that raise to everyone once more.
TEST(PfmDeathTest, ForwardingThreadDoesNotPostAnOldRaiseAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pfm_proc_init(PFM_PROCESS_SERVER);
            static std::atomic<int> phase{0};
            pthread_t t;
            auto worker = [](void*) -> void* {
                // The phase counter orders the two threads. The main thread waits for 1 so that
                // the raise is posted before it checks, and sets 2 after it has caught 17. A
                // repeat by the worker would then be a new raise and could not merge with the
                // first.
                pfm_raise(17);  // forwarded: posted to every thread, itself included
                phase.store(1);
                while (phase.load() != 2) zephthread_sleep(1);
                pfm_test_raise(nullptr);  // its own copy must go nowhere
                (void)pfm_inhibit_count();
                // Must be 0, which arrives as a null pointer: the checks above have to drop the
                // worker's copy, not leave it pending.
                return reinterpret_cast<void*>(
                    static_cast<std::intptr_t>(zephthread_pending_raise(nullptr)));
            };
            int caught = 0;
            PFM_TRY {
                if (zephthread_create(&t, nullptr, worker, nullptr) != 0) std::_Exit(90);
                while (phase.load() != 1) zephthread_sleep(1);
                pfm_test_raise(nullptr);
            }
            PFM_CATCH(st) {
                caught = st;
                pfm_enable();
            }
            PFM_END;
            if (caught != 17) std::_Exit(91);
            phase.store(2);
            void* left = nullptr;
            zephthread_join(t, &left);
            pfm_test_raise(nullptr);              // no frame: a raise posted again would exit 17
            if (left != nullptr) std::_Exit(92);  // the worker kept its copy
            std::_Exit(42);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST(PfmMessages, TableOfThePfmComponent) {
    EXPECT_STREQ("ks_lib", _pfm_ks_msg_table.cat_name);
    EXPECT_STREQ("pfm", _pfm_ks_msg_table.subsys_name);
    EXPECT_EQ(19, _pfm_ks_msg_table.set_num);
    // Fatal on purpose, because the lines below index cat_nums up to 1 and need two entries.
    ASSERT_EQ(2, _pfm_ks_msg_table.count);
    EXPECT_EQ(1, _pfm_ks_msg_table.cat_nums[0]);
    EXPECT_EQ(2, _pfm_ks_msg_table.cat_nums[1]);
}

TEST(PfmDeathTest, FrameDisciplineViolationsAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Arms the same record twice without a release in between; linking it to itself would make the
    // chain circular.
    EXPECT_DEATH(
        {
            pfm_cleanup_rec rec{};
            pfm_cleanup_start(&rec, 0);
            pfm_cleanup_start(&rec, 0);
        },
        "PFM_ASSERT:\\(cl_tmp != cl_rec\\) failed: 'pfm.cpp':[0-9]+");
    // Records must be released in reverse order of arming. Here the root is still the inner record
    // when the outer one is released.
    EXPECT_DEATH(
        {
            pfm_cleanup_rec outer{};
            pfm_cleanup_rec inner{};
            pfm_cleanup_start(&outer, 0);
            pfm_cleanup_start(&inner, 0);
            pfm_cleanup_rls(&outer);
        },
        "PFM_ASSERT:\\(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET\\) failed");
    // Nothing has been inhibited in this fresh process, so the enable would take the count to -1.
    EXPECT_DEATH(pfm_enable(), "PFM_ASSERT:\\(inh_count >=0\\) failed: 'pfm.cpp':[0-9]+");
}

TEST(PfmDeathTest, AssertionAndPanicTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion prints the expression as written in the source. The leading .* allows for a
    // directory in front of the file name.
    EXPECT_DEATH(PFM_ASSERT(1 + 1 == 3),
                 "Error: PFM_ASSERT:\\(1 \\+ 1 == 3\\) failed: '.*pfm_test.cpp':[0-9]+\n");
    EXPECT_DEATH(pfm_panic("somewhere.cpp", 77),
                 "Error: \\*\\*\\*ABORT\\*\\*\\*  'somewhere.cpp':77\n");
    EXPECT_DEATH(pfm_proc_init(PFM_PROCESS_INVALID),
                 "PFM_ASSERT:\\(proc_type != PFM_PROCESS_INVALID\\) failed");
}

TEST(PfmDeathTest, SafeModeAfterInitialisationIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Safe mode has to be chosen before pfm_init; afterwards the process type is refused.
    EXPECT_DEATH(
        {
            pfm_init();
            pfm_proc_init(PFM_PROCESS_SAFE);
        },
        "PFM_ASSERT:\\(pfm_inited == 0\\) failed");
    // In safe mode handlers may be set just for signals that pfm_is_safemode_signal accepts, and
    // SIGINT is not one of them.
    EXPECT_DEATH(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            pfm_signal(SIGINT, SIG_IGN);
        },
        "PFM_ASSERT:\\(!pfm_in_safe_mode\\(\\) \\|\\| pfm_is_safemode_signal\\(sig\\)\\) failed");
}

}  // namespace
