// The progress line, as a terminal sees it: standard error of a child is
// the far side of a pseudo-terminal and everything written comes back
// byte for byte; on a pipe nothing is written at all.
#include "ks/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Runs body in a child whose standard error is a pseudo-terminal of the
// given width (raw, so that nothing is translated on the way); returns all
// the terminal received.
std::string on_terminal(unsigned short width, const std::function<void()>& body) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
    const std::string slave_name = ::ptsname(master);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(master);
        const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) ::_exit(2);
        struct termios t {};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        struct winsize ws {};
        ws.ws_col = width;
        ws.ws_row = 24;
        ::ioctl(slave, TIOCSWINSZ, &ws);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
        body();
        std::fflush(stderr);
        ::_exit(0);
    }
    std::string got;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child's side is closed
        }
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + got;
    return got;
}

TEST(Progress, EachShowRewritesTheLineAndAClearErasesItOnce) {
    const std::string got = on_terminal(80, [] {
        ks_progress_clear();  // nothing shown yet: nothing written
        ks_progress_show("%d records checked", 64);
        ks_progress_show("%d records checked", 128);
        ks_progress_clear();
        ks_progress_clear();
        std::fputs("done\n", stderr);
    });
    EXPECT_EQ(got, "\r\033[K64 records checked\r\033[K128 records checked\r\033[Kdone\n");
}

TEST(Progress, TheLineIsCutToTheTerminalsWidthNeverInsideACharacter) {
    struct row {
        unsigned short width;
        const char* text;
        const char* shown;
    };
    const row rows[] = {
        {10, "abcdefghijkl", "abcdefghi"},
        {10, "abcdefghi", "abcdefghi"},
        {6, "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"},  // 5 bytes allowed: two whole letters
        {7, "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const row& r : rows) {
        const std::string got = on_terminal(r.width, [&] { ks_progress_show("%s", r.text); });
        EXPECT_EQ(got, std::string("\r\033[K") + r.shown) << r.width << " " << r.text;
    }
    // A text past the limit is cut at the limit (a terminal too wide to cut it).
    const std::string longer(KS_PROGRESS_MAX + 20, 'x');
    const std::string got = on_terminal(0, [&] { ks_progress_show("%s", longer.c_str()); });
    EXPECT_EQ(got, "\r\033[K" + std::string(KS_PROGRESS_MAX, 'x'));
}

TEST(Progress, NothingIsWrittenWhenStandardErrorIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        const bool wanted = ks_progress_wanted();
        ks_progress_show("%d records checked", 64);
        ks_progress_clear();
        std::fputs(wanted ? "wanted\n" : "done\n", stderr);
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "done\n");
}

}  // namespace
