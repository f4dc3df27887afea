// Terminal attributes of the message writer.
#include "ks/imsg_term.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_run.h"
#include "ks/imsg.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

using ::testing::HasSubstr;

// The literal is cut after every \x01 because a hex escape takes in all hex digits that follow, so
// "\x011B" would become one escape. A style sequence is two \x01 bytes, 1 or 0 for on or off, then
// B or U. Without them the text is "loud and under\n".
const char* const styled = "\x01\x01"
                           "1Bloud\x01\x01"
                           "0B and \x01\x01"
                           "1Uunder\x01\x01"
                           "0U\n";

// A pseudo-terminal pair: master to read, slave as a stream to write.
struct pty_pair {
    int master = -1;
    std::FILE* slave = nullptr;
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // An early return leaves slave null, which ok() reports, while the destructor still closes
        // a master that was opened.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (fd >= 0) slave = fdopen(fd, "w");
    }
    ~pty_pair() {
        // fclose also closes the descriptor that fdopen took over, so it needs no close of its
        // own.
        if (slave != nullptr) std::fclose(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return slave != nullptr; }
    // The slave stays open, so no end of file arrives: reading stops once 100 ms pass without
    // data, or when read returns nothing or fails.
    std::string read_all() {
        std::string text;
        char buf[256];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
};

class ImsgTermTest : public ::testing::Test {
protected:
    void TearDown() override { imsg_term_set_for_test(nullptr); }
};

TEST_F(ImsgTermTest, NotATerminalGetsThePlainText) {
    const char* fake[6] = {"<E>", "<es>", "<eu>", "<B>", "<S>", "<U>"};
    imsg_term_set_for_test(fake);
    stdio_capture out(1);
    imsg_fputs(styled, stdout);
    EXPECT_EQ(out.finish(), "loud and under\n");
}

TEST_F(ImsgTermTest, TerminalGetsTheAttributeStrings) {
    pty_pair pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
    const char* fake[6] = {"<E>", "<es>", "<eu>", "<B>", "<S>", "<U>"};
    imsg_term_set_for_test(fake);
    ASSERT_EQ(imsg_fputs(styled, pty.slave), 0);
    std::string text = pty.read_all();
    // Bold on first leaves stand-out and underline (entries 1 and 2), then enters bold (entry 3).
    // Bold off sends all three exits. Underline on sends the two other exits before "<U>".
    EXPECT_THAT(text, HasSubstr("<es><eu><B>loud"));
    EXPECT_THAT(text, HasSubstr("<E><es><eu> and "));
    EXPECT_THAT(text, HasSubstr("<E><es><U>under"));
}

TEST_F(ImsgTermTest, AbsentStringsAreSkipped) {
    pty_pair pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
    const char* fake[6] = {"<E>", nullptr, nullptr, "<B>", nullptr, nullptr};
    imsg_term_set_for_test(fake);
    imsg_fputs("\x01\x01"
               "1Bx\x01\x01"
               "0B\n",
               pty.slave);
    std::string text = pty.read_all();
    EXPECT_THAT(text, HasSubstr("<B>x<E>"));
}

// An entry that can switch a style on but not off again: the enter string
// is not used, so the style cannot stay on after the message.
const char* entry_without_sgr0_and_rmul(const char* cap) {
    // The copy makes == compare characters, not pointers. Names not listed, sgr0 and rmul among
    // them, give null.
    const std::string c = cap;
    if (c == "bold") return "<B>";
    if (c == "rmso") return "<es>";
    if (c == "smso") return "<S>";
    if (c == "smul") return "<U>";
    return nullptr;
}

TEST_F(ImsgTermTest, EnterStringsNeedTheirExitString) {
    imsg_term_load_for_test(entry_without_sgr0_and_rmul);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    for (imsg_term_attr a :
         {IMSG_TERM_ENTER_BOLD, IMSG_TERM_EXIT_ATTRIBUTES, IMSG_TERM_ENTER_STANDOUT,
          IMSG_TERM_EXIT_STANDOUT, IMSG_TERM_ENTER_UNDERLINE, IMSG_TERM_EXIT_UNDERLINE}) {
        imsg_term_put_attr(f, a);
        std::fputc('|', f);
    }
    // The memory stream sets text and size when flushed or closed, so it is closed before text is
    // read. The buffer then belongs to the caller, hence the free.
    std::fclose(f);
    // Each attribute is followed by a bar. Bold lacks sgr0 and underline lacks rmul, so both print
    // nothing; stand-out has its rmso and prints "<S>" and "<es>".
    EXPECT_EQ(std::string(text), "||<S>|<es>|||");
    std::free(text);
}

TEST_F(ImsgTermTest, NoTerminalWhenTermIsUnsetOrStandardOutputIsNoTerminal) {
    // The body changes TERM and descriptor 1 without putting them back, so it goes through
    // child_run and reports a failure as text.
    std::string report = child_run::run([]() -> std::string {
        unsetenv("TERM");
        pty_pair pty;
        if (!pty.ok()) return "";
        dup2(fileno(pty.slave), 1);
        imsg_reset_for_test();
        imsg_init();
        if (imsg_have_term()) return "terminal without TERM";
        // TERM is now set, so only descriptor 1 can rule out a terminal.
        setenv("TERM", "xterm", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        imsg_reset_for_test();
        imsg_init();
        if (imsg_have_term()) return "terminal on /dev/null";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST_F(ImsgTermTest, SetUpOnATerminalReadsTheTerminfoEntry) {
    std::string report = child_run::run([]() -> std::string {
        pty_pair pty;
        if (!pty.ok()) return "";
        setenv("TERM", "xterm", 1);
        // A setting inherited from the caller's environment must not influence the set-up.
        unsetenv("VELKA_NO_BOLD");
        dup2(fileno(pty.slave), 1);
        imsg_reset_for_test();
        imsg_init();
        if (!imsg_have_term()) return "no terminal set up";
        return "";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
