// Process settings: umask, descriptor limit, closing, moving and pipes.
#include "ks/sysutl_procset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ks/pfm.h"

namespace {

// Checks calls that change state belonging to the whole process: the umask, the descriptor limit
// and the descriptors themselves. The umask and limit tests run in death-test children so that the
// test process keeps its own settings, and each failed step has its own exit code. Closing from a
// number up is tried in a forked child for the same reason. The remaining tests work on
// descriptors they open themselves and read the flags back with fcntl.
TEST(ProcsetDeathTest, UmaskIsChosenOnceAndAddsToTheStartMask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::umask(022);
            sysutl_umask_init();
            if (sysutl_initialize_umask(1, 002) != 0) std::_Exit(10);
            mode_t m = 0;
            if (sysutl_get_umask(&m) != 0 || m != 022) std::_Exit(11);
            if (::umask(m) != 022) std::_Exit(12);
            if (sysutl_initialize_umask(0, 0777) != 1) std::_Exit(13);
            if (sysutl_get_umask(&m) != 0 || m != 022) std::_Exit(14);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            mode_t m = 0;
            std::_Exit(sysutl_get_umask(&m));
        },
        ::testing::ExitedWithCode(1),
        "Error: Internal error: improper use of sysutl_get_umask\\(\\)\n");
    EXPECT_EXIT(std::_Exit(sysutl_set_umask(077)), ::testing::ExitedWithCode(1),
                "Error: Internal error: improper use of sysutl_set_umask\\(\\)\n");
    EXPECT_DEATH(sysutl_restore_umask(), "PFM_ASSERT:\\(something_saved\\) failed");
}

TEST(ProcsetDeathTest, TemporaryUmaskIsRestoredAndHeldAgainstOthers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mask goes from 027 to 077 and back. The refused second change must leave the saved 027
    // alone, or the restore would bring back the wrong value. Its error text is what the pattern
    // at the end looks for, and the final count of 0 shows that the restore also gave up the lock.
    EXPECT_EXIT(
        {
            ::umask(027);
            sysutl_umask_init();
            if (sysutl_set_umask(077) != 0) std::_Exit(20);
            if (::umask(077) != 077) std::_Exit(21);
            if (pfm_inhibit_count() < 1) std::_Exit(22);  // holding the lock inhibits
            // A second change while one is in progress is refused.
            if (sysutl_set_umask(0) != 1) std::_Exit(23);
            sysutl_restore_umask();
            mode_t m = 0;
            if (sysutl_get_umask(&m) != 0 || m != 027) std::_Exit(24);
            if (::umask(027) != 027) std::_Exit(25);
            if (pfm_inhibit_count() != 0) std::_Exit(26);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "improper use of sysutl_set_umask");
}

TEST(Procset, SoftLimitMovesTowardsSixteenThousandThreeHundredAndEightyFour) {
    struct row {
        rlim_t soft, hard, want;
    };
    // The target is 16384 or the hard limit, whichever is lower, so 256/4096 gives 4096 and a soft
    // limit of 65536 comes down. The last row is the exception: a soft limit already at 16384 is
    // kept even with a hard limit of 8192.
    const row rows[] = {
        {256, 65536, 16384},          {256, 4096, 4096},
        {65536, 65536, 16384},        {16384, 16384, 16384},
        {1024, RLIM_INFINITY, 16384}, {16384, 8192, 16384},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.want, sysutl_fds_target(r.soft, r.hard)) << r.soft << "/" << r.hard;
    }
}

TEST(ProcsetDeathTest, MaxFdsRaisesTheSoftLimitAndRemembersTheFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Lowers the soft limit to 256 first so that there is something to raise. The second
    // sysutl_get_max_fds call starts from the raised limit, yet the remembered value must still be
    // 256.
    EXPECT_EXIT(
        {
            struct rlimit rl {};
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = 256;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(30);
            const rlim_t hard = rl.rlim_max;
            int count = sysutl_get_max_fds();
            getrlimit(RLIMIT_NOFILE, &rl);
            if (rl.rlim_cur != sysutl_fds_target(256, hard)) std::_Exit(31);
            if (count != static_cast<int>(rl.rlim_cur)) std::_Exit(32);
            sysutl_get_max_fds();
            int first = 0;
            if (sysutl_get_proc_fds(&first) != 256 || first != 256) std::_Exit(33);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Opens a few descriptors, closes from 3 up with the given closer and
// reports (by exit status) whether 0 to 2 stayed open and the rest closed.
template <typename Closer>
int close_from_three(Closer closer) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int a = ::open("/dev/null", O_RDONLY);
        // Number 40 lies beyond a gap of unused descriptors, so a closer that stops at the first
        // closed number fails with 4.
        int b = ::dup2(a, 40);
        if (a < 3 || b != 40) std::_Exit(2);
        closer(3);
        for (int fd = 0; fd < 3; ++fd) {
            if (fcntl(fd, F_GETFD) < 0) std::_Exit(3);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) std::_Exit(4);
        }
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; 100 keeps that case apart from success and
    // from the child's own codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Procset, ClosingFromANumberUpLeavesTheLowerOnesOpen) {
    EXPECT_EQ(0, close_from_three([](int lowest) { sysutl_close_fds(lowest); }));
    // The closer runs in the forked child, so _Exit(5) ends that child and comes back as the
    // result.
    EXPECT_EQ(0, close_from_three([](int lowest) {
                  if (sysutl_close_fds_proc(lowest) != 0) std::_Exit(5);
              }));
    // The one-by-one way serves a system without /proc.
    EXPECT_EQ(0, close_from_three([](int lowest) { sysutl_close_fds_each(lowest); }));
}

TEST(Procset, DupForStdioMovesAboveTheStdioRangeAndKeepsCloseOnExec) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An original already at 256 or above would make the check on the moved number meaningless.
    ASSERT_LT(fd, 256);
    int moved = sysutl_dup_for_stdio(fd);
    EXPECT_GE(moved, 256);
    EXPECT_EQ(FD_CLOEXEC, fcntl(moved, F_GETFD) & FD_CLOEXEC);
    EXPECT_LT(fcntl(fd, F_GETFD), 0);  // the original is closed
    ::close(moved);

    int plain = ::open("/dev/null", O_RDONLY);
    int moved2 = sysutl_dup_for_stdio(plain);
    // Close-on-exec is copied from the original and not simply switched on: a descriptor without
    // it stays without it.
    EXPECT_EQ(0, fcntl(moved2, F_GETFD) & FD_CLOEXEC);
    ::close(moved2);
    EXPECT_EQ(-1, sysutl_dup_for_stdio(-1));
}

TEST(Procset, PipeFlagsAndDescriptorSwitches) {
    int fds[2];
    // The first argument picks the end that gets close-on-exec: 1 marks the read end fds[0], 0 the
    // write end fds[1]. The other end stays open across an exec.
    ASSERT_EQ(0, sysutl_pipe(1, fds));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, sysutl_set_socket_nonblocking(fds[0], 1));
    EXPECT_EQ(O_NONBLOCK, fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, sysutl_set_socket_nonblocking(fds[0], 0));
    EXPECT_EQ(0, fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, sysutl_set_cloexec_file(fds[1], 1));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, sysutl_pipe_close(fds[0]));
    EXPECT_EQ(0, sysutl_pipe_close(fds[1]));
    // The number was closed just above and nothing has been opened since, so closing it or setting
    // its flag must report 1.
    EXPECT_EQ(1, sysutl_pipe_close(fds[1]));
    EXPECT_EQ(1, sysutl_set_cloexec_file(fds[1], 1));

    ASSERT_EQ(0, sysutl_pipe(0, fds));
    EXPECT_EQ(0, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
