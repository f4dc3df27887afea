// Runs the rt_demo program: timers and a pipe handler under the event loop,
// then SIGINT ends it with status 4 after its exit handler.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Starts the demo program in a child process with its standard output on a pipe, reads up to the
// ready line, interrupts it, and then checks the whole text and the exit status.
std::string program_path() {
    return VELKA_BIN_DIR "/rt_demo";
}

TEST(RtProgram, SigintEndsTheLoopWithStatusFour) {
    const std::string path = program_path();
    ASSERT_EQ(0, ::access(path.c_str(), X_OK)) << path;
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(path.c_str(), "rt_demo", static_cast<char*>(nullptr));
        // Leaves without running the exit handlers copied from the test process; 127 cannot be
        // mistaken for the expected 4.
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // Output may arrive in pieces, so it is gathered. Ten silent seconds or an early end leave the
    // loop, and the comparison below reports what came.
    while (text.find("ready\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ("timer 1\ntimer 2\ntimer 3\npipe hello\nready\n", text);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    // This process closed its write end earlier, so with the child gone the reads end at 0 instead
    // of blocking.
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(4, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, text.find("ready\nexit 4\n")) << text;
}

}  // namespace
