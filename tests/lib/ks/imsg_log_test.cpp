// Program logs and daemon logging.
#include "ks/imsg_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "child_run.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Index 0 takes a value and index 1 does not. The subsystem "fb/log" of the table below shows up
// in prefixes inside a program log, as "tool/fb/log: ", while outside one the tests expect plain
// "tool: ".
const char* const log_texts[] = {"disk %s is full\n", "plain\n"};
const std::int16_t log_numbers[] = {1, 2};
const imsg_msg_table log_table = {"velka_no_such_catalog", "fb/log", 1, 2, log_texts, log_numbers};

const std::string asterisks(67, '*');

// A missing file gives the same empty string as an empty one, so a comparison with "" does not
// prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test works in a directory of its own, with the message layer reset before and after.
// Without the reset, an open log or a changed stream would carry over into the next test.
class ImsgLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/imsg_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        unsetenv("PRINT_SUBSYS");
        imsg_reset_for_test();
        // The name is set after the reset, so that the reset cannot undo it. The expected prefixes
        // use its last component, "tool".
        imsg_set_app_name("/usr/bin/tool");
    }
    void TearDown() override {
        while (imsg_log_stream() != nullptr) imsg_end_log();
        // Any log a failed assertion left open is ended by the loop above before its directory
        // goes away.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        imsg_reset_for_test();
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// The header line of an entry, as the process writes it.
std::regex header_line() {
    std::string host = sysutl_myhostname();
    // The time is matched loosely as some text before ". host", and the user may be anything. The
    // pid is that of the test process, so the pattern fits only entries written by this process
    // and not by a child.
    return std::regex("^[^\n]+\\. host \"" + host + "\", pid " + std::to_string(getpid()) +
                      ", user \"[^\"\n]*\"\n");
}

TEST_F(ImsgLogTest, EntryCreatesTheFileWithHeaderAndTakesTheMessages) {
    std::string log = path("error_log");
    // Both standard streams are captured for the whole life of the entry. Their being empty at the
    // end proves that the messages went to the log instead of, not in addition to, the usual
    // streams.
    stdio_capture_both both;
    std::FILE* f = imsg_start_log_file(log.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(imsg_log_stream(), f);
    EXPECT_EQ(imsg_type_stream(IMSG_OK), f);
    imsg_print(IMSG_ERROR, &log_table, 0, "/d1");
    imsg_print(IMSG_OK, &log_table, 1);
    imsg_end_log_file();
    EXPECT_EQ(imsg_log_stream(), nullptr);
    EXPECT_EQ(both.out.finish(), "");
    EXPECT_EQ(both.err.finish(), "");

    std::string text = slurp(log);
    std::string head = "\n" + asterisks + "\n";
    ASSERT_THAT(text, StartsWith(head));
    std::string rest = text.substr(head.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, header_line())) << rest;
    // The fixed head has been cut off and the header match starts at the beginning of the rest, so
    // its length is also the offset of the first message.
    EXPECT_EQ(rest.substr(m.length()), "tool/fb/log: Error: disk /d1 is full\nplain\n");
}

// An entry that fell back to the real standard error must not close that
// stream at its end, even when the real streams were changed meanwhile.
TEST_F(ImsgLogTest, FallbackStreamIsNotClosedAtTheEnd) {
    std::string target = path("target");
    std::string link = path("link");
    { std::ofstream(target.c_str()) << ""; }
    // The link makes the start refuse the log and fall back to the real error stream, which is
    // "first" at this moment.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::FILE* first = std::tmpfile();
    std::FILE* second = std::tmpfile();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    imsg_set_real_streams(first, first);
    EXPECT_EQ(imsg_start_log(link.c_str(), 0, 0), first);
    // The real streams change while the entry is open. If the end compared its stream with the
    // current real one, "first" would look like a log file of its own and be closed. What counts
    // is how the stream was obtained at the start.
    imsg_set_real_streams(second, second);
    imsg_end_log();
    imsg_set_real_streams(stdout, stderr);
    // Still open: writing and reading back works.
    EXPECT_GE(std::fputs("still open\n", first), 0);
    EXPECT_EQ(std::fflush(first), 0);
    // The file begins with the refusal that imsg_start_log wrote to its fallback stream, so the
    // first line read back is that message and not "still open".
    std::rewind(first);
    char buf[128] = "";
    ASSERT_NE(std::fgets(buf, sizeof buf, first), nullptr);
    EXPECT_THAT(std::string(buf), HasSubstr("must not be a symbolic link"));
    std::fclose(first);
    std::fclose(second);
}

// The last argument, 0 here, leaves the header out, so the file can be compared exactly. Disk a
// staying in front of disk b shows that a second entry appends and does not truncate.
TEST_F(ImsgLogTest, SecondEntryIsAppendedAndHeaderlessEntryHasNoHeader) {
    std::string log = path("access_log");
    imsg_start_log(log.c_str(), 0, 0);
    imsg_print(IMSG_ERROR, &log_table, 0, "a");
    imsg_end_log();
    imsg_start_log(log.c_str(), 0, 0);
    imsg_print(IMSG_ERROR, &log_table, 0, "b");
    imsg_end_log();
    EXPECT_EQ(slurp(log),
              "tool/fb/log: Error: disk a is full\ntool/fb/log: Error: disk b is full\n");
}

// Starts are not counted. The second start returns the stream already open and adds only the
// header it asks for, and a single end closes the log. Code that nests entries therefore loses the
// outer one at the inner end.
TEST_F(ImsgLogTest, TwoStartsAndOneEndCloseTheLog) {
    std::string log = path("error_log");
    std::FILE* first = imsg_start_log(log.c_str(), 0, 0);
    std::FILE* second = imsg_start_log(log.c_str(), 0, 1);  // header only
    EXPECT_EQ(first, second);
    imsg_end_log();
    EXPECT_EQ(imsg_log_stream(), nullptr);
    stdio_capture err(2);
    imsg_print(IMSG_ERROR, &log_table, 0, "after");
    EXPECT_EQ(err.finish(), "tool: Error: disk after is full\n");
    EXPECT_EQ(slurp(log).find("after"), std::string::npos);
    EXPECT_THAT(slurp(log), StartsWith("\n" + asterisks + "\n"));
    imsg_end_log();  // nothing open: no effect
}

// The refusal and the entry's own message both go to standard error, so nothing is lost. The
// target keeps its content: the link is not followed for writing.
TEST_F(ImsgLogTest, SymbolicLinkIsRefusedAndTheEntryGoesToStandardError) {
    std::string target = path("target");
    std::string link = path("error_log");
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    stdio_capture err(2);
    std::FILE* f = imsg_start_log(link.c_str(), 0, 0);
    imsg_print(IMSG_ERROR, &log_table, 0, "x");
    imsg_end_log();
    std::string text = err.finish();
    EXPECT_THAT(text, HasSubstr("Unable to open log file \"" + link +
                                "\": pathname must not be a symbolic link.\n"));
    EXPECT_THAT(text, HasSubstr("tool/fb/log: Error: disk x is full\n"));
    EXPECT_EQ(f, stderr);
    EXPECT_EQ(slurp(target), "keep\n");
}

TEST_F(ImsgLogTest, UnopenableLogFallsBackToStandardError) {
    // A log directory that is a plain file cannot hold the log.
    std::string notdir = path("log");
    { std::ofstream(notdir) << ""; }
    // A path below a plain file cannot be opened even by root, whereas permission bits would not
    // stop root. The test thus gives the same result for any user.
    std::string log = notdir + "/error_log";
    stdio_capture err(2);
    imsg_start_log(log.c_str(), 0, 1);
    imsg_print(IMSG_ERROR, &log_table, 0, "y");
    imsg_end_log();
    std::string text = err.finish();
    // The header goes to the fallback stream too, and it comes first: unlike the symbolic link,
    // this failure puts no complaint in front of the entry.
    EXPECT_THAT(text, StartsWith("\n" + asterisks + "\n"));
    EXPECT_THAT(text, HasSubstr("tool/fb/log: Error: disk y is full\n"));
    // Standard error is never closed by the end of the entry.
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

// Record locks made with fcntl belong to a process and do not conflict within it, so a child has
// to hold the lock. One pipe reports that the lock is taken; the other keeps the child alive,
// since its lock would vanish when it exits.
TEST_F(ImsgLogTest, LogLockedByAnotherProcessGoesToStandardError) {
    std::string log = path("error_log");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(log.c_str(), O_RDWR | O_CREAT, 0666);
        // The braces zero the start and length, and a length of zero means up to the end of the
        // file, however far it grows. The lock therefore covers the whole file.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
        char c = ok ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // _exit ends the child without the exit handlers and stream buffers it inherited from the
        // test program.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    stdio_capture err(2);
    std::FILE* f = imsg_start_log(log.c_str(), 0, 0);
    imsg_print(IMSG_ERROR, &log_table, 0, "z");
    imsg_end_log();
    std::string text = err.finish();
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(f, stderr);
    // The whole captured text is compared, so a locked log also diverts the entry without a
    // complaint.
    EXPECT_EQ(text, "tool/fb/log: Error: disk z is full\n");
    EXPECT_EQ(slurp(log), "");
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Both calls are made in a process that was never turned into a daemon. They only print a message;
// the suspended state and the real output stream stay as they were.
TEST_F(ImsgLogTest, SuspendAndResumeOutsideADaemonOnlyComplain) {
    EXPECT_EQ(imsg_am_daemon(), 0);
    stdio_capture err(2);
    imsg_suspend_daemon_logging();
    imsg_resume_daemon_logging();
    std::string text = err.finish();
    EXPECT_THAT(text, HasSubstr("Can't suspend daemon logging, process not a daemon"));
    EXPECT_THAT(text, HasSubstr("Can't resume daemon logging, process not a daemon"));
    EXPECT_EQ(imsg_daemon_suspended(), 0);
    EXPECT_EQ(imsg_real_stdout(), stdout);
}

// ---- Daemons (each in a child process: a daemon stays one) ----------------

// Runs fn in a child whose standard streams are kept apart from the test's.
std::string in_daemon_child(const std::function<std::string()>& fn) {
    // The function reports through its string: empty means success, anything else names the step
    // that failed. The parent checks it, because a gtest failure recorded in the child would not
    // count in the parent.
    return child_run::run([&] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
        return fn();
    });
}

TEST_F(ImsgLogTest, DaemonCopiesWhatIsWrittenToItsDescriptorsIntoTheLog) {
    std::string log = path("server.log");
    std::string report = in_daemon_child([&]() -> std::string {
        if (imsg_init_daemon(log.c_str()) != 0) return "init failed";
        if (!imsg_am_daemon()) return "not a daemon";
        std::printf("from printf\n");
        // Without the flush the text would still sit in the stdio buffer, and the drain would find
        // nothing in the pipe. The raw write to descriptor 2 needs none.
        std::fflush(stdout);
        (void)!write(2, "raw error\n", 10);
        imsg_drain_pipes();
        imsg_print(IMSG_OK, &log_table, 1);
        struct stat sb {};
        if (stat(log.c_str(), &sb) != 0) return "no log";
        // The mode must be exactly 0666. A common umask of 022 would leave 0644, so the umask must
        // not show in the daemon's log.
        if ((sb.st_mode & 0777) != 0666) return "mode " + std::to_string(sb.st_mode & 0777);
        return "";
    });
    EXPECT_EQ(report, "");
    std::string text = slurp(log);
    // Each line carries the daemon's time stamp, then the type's prefix.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\S+ tool: Ok: from printf\n"))) << text;
    // The descriptor decides the type: lines from 1 are logged as Ok, lines from 2 as Error.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\S+ tool: Error: raw error\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\\S+ tool: Ok: plain\n"))) << text;
}

TEST_F(ImsgLogTest, DaemonLogRemovedWhileRunningIsCreatedAgainAfterTheHour) {
    std::string log = path("server.log");
    std::string report = in_daemon_child([&]() -> std::string {
        if (imsg_init_daemon(log.c_str()) != 0) return "init failed";
        imsg_print(IMSG_OK, &log_table, 1);
        // An unlinked file stays writable through the open stream. The next print therefore
        // succeeds, but its text disappears with the old file, which is why "plain" must be
        // missing from the new one.
        if (unlink(log.c_str()) != 0) return "unlink failed";
        imsg_print(IMSG_OK, &log_table, 1);  // before the hour: into the removed file
        if (access(log.c_str(), F_OK) == 0) return "reopened early";
        // A negative delay puts the time of the next reopening in the past, so the following print
        // reopens the log without the test waiting an hour.
        imsg_daemon_set_reopen_in_for_test(-1);
        imsg_print(IMSG_ERROR, &log_table, 0, "again");
        struct stat sb {};
        if (stat(log.c_str(), &sb) != 0) return "not created again";
        if ((sb.st_mode & 0777) != 0666) return "mode";
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_THAT(slurp(log), HasSubstr("tool: Error: disk again is full\n"));
    EXPECT_THAT(slurp(log), Not(HasSubstr("plain")));
}

TEST_F(ImsgLogTest, DaemonRefusesASymbolicLinkAndStaysOnItsStreams) {
    std::string target = path("elsewhere");
    std::string log = path("server.log");
    // The link points to a file that does not exist. Opening through it would create that file, so
    // the final access check shows that the refusal comes before any creation.
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    std::string report = in_daemon_child([&]() -> std::string {
        if (imsg_init_daemon(log.c_str()) == 0) return "accepted a link";
        if (imsg_am_daemon()) return "became a daemon";
        // A refused start must leave nothing half done: the process is no daemon and both real
        // streams are still stdout and stderr.
        if (imsg_real_stdout() != stdout || imsg_real_stderr() != stderr) return "streams moved";
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(ImsgLogTest, SuspendedDaemonDrainsIntoTheLogWithoutLooping) {
    std::string log = path("server.log");
    std::string report = in_daemon_child([&]() -> std::string {
        if (imsg_init_daemon(log.c_str()) != 0) return "init failed";
        imsg_suspend_daemon_logging();
        if (!imsg_daemon_suspended()) return "not suspended";
        if (imsg_real_stdout() != stdout) return "not on stdout";
        // Goes to descriptor 1, which is the pipe; the drain must take it to
        // the log and not back into the pipe.
        imsg_print(IMSG_OK, &log_table, 1);
        // Draining while logging is suspended still goes to the log. Resuming afterwards must put
        // messages back on the daemon's own path, which the "resumed" line confirms.
        imsg_drain_pipes();
        imsg_resume_daemon_logging();
        if (imsg_daemon_suspended()) return "still suspended";
        imsg_print(IMSG_ERROR, &log_table, 0, "resumed");
        return "";
    });
    EXPECT_EQ(report, "");
    std::string text = slurp(log);
    EXPECT_THAT(text, HasSubstr("plain\n"));
    EXPECT_THAT(text, HasSubstr("tool: Error: disk resumed is full\n"));
}

TEST_F(ImsgLogTest, DaemonProgramLogEntryTakesPipeLinesWithAnEmptyLineAfterEach) {
    std::string dlogp = path("server.log");
    std::string elog = path("error_log");
    std::string report = in_daemon_child([&]() -> std::string {
        if (imsg_init_daemon(dlogp.c_str()) != 0) return "init failed";
        imsg_start_log(elog.c_str(), 0, 0);
        std::printf("inside\n");
        std::fflush(stdout);
        // The test does not drain the pipes itself. What was printed inside the entry must have
        // reached the entry's file by the time this call returns.
        imsg_end_log();
        return "";
    });
    EXPECT_EQ(report, "");
    // Inside a program log, a line from the pipe appears without time stamp or type prefix, unlike
    // in the daemon's own log, and an empty line follows it.
    EXPECT_EQ(slurp(elog), "inside\n\n");
}

TEST_F(ImsgLogTest, AbeSendsTheStreamsToTheLogWithoutPipes) {
    std::string log = path("abe.log");
    std::string report = in_daemon_child([&]() -> std::string {
        struct stat before {
        }, after{};
        fstat(1, &before);
        if (imsg_init_abe(log.c_str()) != 0) return "init failed";
        fstat(1, &after);
        // The same inode before and after means descriptor 1 still refers to what it did, so no
        // pipe was put in its place. Messages reach the log because both real streams are now one
        // and the same stream.
        if (before.st_ino != after.st_ino) return "descriptor 1 replaced";
        if (imsg_real_stdout() != imsg_real_stderr()) return "two streams";
        imsg_print(IMSG_ERROR, &log_table, 0, "abe");
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_THAT(slurp(log), HasSubstr("tool: Error: disk abe is full\n"));
}

}  // namespace
