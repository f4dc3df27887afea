// Subprocesses: exit statuses and error values, the listener, the output
// relay, the shell information and the editor loops.
#include "ks/sysutl_subproc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/imsg_list.h"
#include "ks/imsg_prompt.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/testing.h"
#include "scratch_files.h"
#include "stdio_capture.h"

namespace {

using scratch::slurp;

// Runs real shell commands and a scripted editor through the subprocess calls and checks what
// comes back: the exit status, a separate error value, the text on standard error and the events
// or messages sent on the way. The simple runs come first, then the relay of a child's output, the
// shell lookup and the loops that edit a file and apply it. Much of the state is shared by the
// whole process, such as environment variables, message handlers and the cached shell information.
// Tests that change it set it up before the call and put it back or clear it afterwards.
TEST(SubprocRun, ExitStatusesAndErrorValues) {
    struct row {
        const char* command;
        int result;
        int error_value;
        const char* message;
    };
    // The result and the error value are separate channels. Status 3 is an ordinary result with
    // error value 0, while 255 also sets -1, as for a program that could not start. A child killed
    // by a signal has no exit status, so the result is 0 and -1 with the message tells it apart
    // from success.
    const row rows[] = {
        {"exit 0", 0, 0, ""},
        {"exit 3", 3, 0, ""},
        {"exit 255", 255, -1, ""},
        {"kill -KILL $$", 0, -1, "Child process aborted with signal 9\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        // 99 is none of the expected values, so a call that leaves the error value unwritten fails
        // the check.
        int ev = 99;
        stdio_capture cap(2);
        EXPECT_EQ(r.result, sysutl_system_redirect(r.command, &ev));
        EXPECT_EQ(r.error_value, ev);
        const std::string err = cap.finish();
        // Rows without a message demand complete silence on standard error, not just the absence
        // of a known text.
        if (r.message[0] == '\0') {
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find(r.message)) << err;
        }
    }
}

TEST(SubprocRun, VectorFormAndAProgramThatCannotStart) {
    char a0[] = "sh";
    char a1[] = "-c";
    char a2[] = "exit 6";
    char* ok_argv[] = {a0, a1, a2, nullptr};
    int ev = 99;
    EXPECT_EQ(6, sysutl_invokev_redirect("/bin/sh", ok_argv, &ev));
    EXPECT_EQ(0, ev);
    char b0[] = "nothing";
    char* bad_argv[] = {b0, nullptr};
    const std::string dir = scratch::make_dir("subproc_exec");
    // When exec fails, the forked child still carries the parent's exit handlers. The probe checks
    // that the child ends without running them.
    scratch::exit_handler_probe probe(dir + "/exit_mark");
    stdio_capture cap(2);
    // A failed start gives the same pair, 255 and -1, as a shell that exits with 255. The message
    // is compared up to the colon, because the system's error text follows it.
    EXPECT_EQ(255, sysutl_invokev_redirect("/nonexistent/prog", bad_argv, &ev));
    EXPECT_EQ(-1, ev);
    EXPECT_NE(std::string::npos, cap.finish().find("Can't exec \"/nonexistent/prog\": "));
    EXPECT_FALSE(probe.ran_in_child());
    scratch::remove_tree(dir);
}

struct events {
    std::vector<int> kinds;
    // A start value the runs never report, so a missing DONE event cannot look like status 0.
    int done_value = -99;
};

// The listener carries one integer argument, which holds the address of the caller's events
// object. That object must therefore outlive the run.
void record(int event, std::uintptr_t arg, int value) {
    auto* e = reinterpret_cast<events*>(arg);
    e->kinds.push_back(event);
    if (event == SYSUTL_SUBPROC_DONE) e->done_value = value;
}

TEST(SubprocRun, ListenerGetsStartTicksAndDone) {
    events e;
    sysutl_subproc_listener l{record, reinterpret_cast<std::uintptr_t>(&e), 100};
    int ev = 99;
    EXPECT_EQ(0, sysutl_system_redirect_with_listener("sleep 0.55", &l, &ev));
    EXPECT_EQ(0, ev);
    ASSERT_GE(e.kinds.size(), 3u);
    EXPECT_EQ(SYSUTL_SUBPROC_START, e.kinds.front());
    EXPECT_EQ(SYSUTL_SUBPROC_DONE, e.kinds.back());
    EXPECT_EQ(0, e.done_value);
    // 0.55 seconds at an interval of 100 milliseconds makes about five ticks. The bounds 3 and 8
    // leave room for a slow or busy machine.
    const long ticks = std::count(e.kinds.begin(), e.kinds.end(), SYSUTL_SUBPROC_TICK);
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 8);
}

// A negative interval is no valid deadline: the run must neither fail nor
// spin on ticks; it waits untimed, as the output relay does.
TEST(SubprocRun, NegativeListenerIntervalWaitsWithoutTicks) {
    events e;
    sysutl_subproc_listener l{record, reinterpret_cast<std::uintptr_t>(&e), -999};
    int ev = 99;
    EXPECT_EQ(4, sysutl_system_redirect_with_listener("sleep 0.1; exit 4", &l, &ev));
    EXPECT_EQ(0, ev);
    // The whole list is compared, so a single tick between START and DONE would fail the test.
    EXPECT_EQ((std::vector<int>{SYSUTL_SUBPROC_START, SYSUTL_SUBPROC_DONE}), e.kinds);
}

// The handlers are registered with a null info pointer, so they have no other place than these
// globals to put the text.
std::string relayed_out;
std::string relayed_err;
void take_out(void*, const char* text) {
    relayed_out += text;
}
void take_err(void*, const char* text) {
    relayed_err += text;
}

TEST(SubprocRelay, OutputOfTheChildComesBackAsMessages) {
    imsg_init();
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    void* info = nullptr;
    // Saves the current handlers and their info pointer, so that they can be put back after each
    // relayed run.
    imsg_get_redirect_procs(IMSG_TYPE_COUNT, procs, &info);
    imsg_append_proc_t mine[IMSG_TYPE_COUNT];
    // Every type first goes to the error buffer, then IMSG_OK is taken out. The child's standard
    // output must thus arrive as IMSG_OK and its standard error as some other type, or the text
    // lands in the wrong buffer.
    for (auto& p : mine) p = take_err;
    mine[IMSG_OK] = take_out;
    imsg_set_redirect_procs(mine, IMSG_TYPE_COUNT, nullptr);
    relayed_out.clear();
    relayed_err.clear();
    int ev = 99;
    const int rc = sysutl_system_redirect("echo to-out; echo to-err >&2; exit 4", &ev);
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, info);
    EXPECT_EQ(4, rc);
    EXPECT_EQ(0, ev);
    EXPECT_EQ("to-out\n", relayed_out);
    EXPECT_EQ("to-err\n", relayed_err);

    // The fork form relays too; the caller reaps the child.
    imsg_set_redirect_procs(mine, IMSG_TYPE_COUNT, nullptr);
    relayed_out.clear();
    // Returns twice, like fork. The parent puts the old handlers back right after the call and
    // still expects the text, so the relay has to be finished before the parent gets the pid.
    const pid_t pid = sysutl_fork_redirect();
    if (pid == 0) {
        // The child writes straight to descriptor 1 and leaves with _exit, so it neither flushes
        // stdio buffers copied from the parent nor runs the parent's exit handlers. The length
        // leaves out the closing NUL.
        const char msg[] = "from fork\n";
        (void)!write(1, msg, sizeof msg - 1);
        _exit(0);
    }
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, info);
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ("from fork\n", relayed_out);
}

TEST(SubprocShell, FromShellOrTheDefault) {
    struct row {
        std::string value;  // "" for unset
        int use_default;
        const char* path;
        const char* leaf;
        int rc;
    };
    // SHELL is used when it is set and no default is asked for. The last row has a path of 1101
    // characters, which is too long: the caller gets the default shell and a return value of 1.
    const row rows[] = {
        {"", 0, "/bin/sh", "sh", 0},
        {"/usr/bin/zsh", 0, "/usr/bin/zsh", "zsh", 0},
        {"/usr/bin/zsh", 1, "/bin/sh", "sh", 0},
        {"/" + std::string(1100, 'x'), 0, "/bin/sh", "sh", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value.substr(0, 20));
        // The information is cached for the process, so without this reset each row would see the
        // answer of the first one.
        sysutl_shell_info_reset_for_test();
        if (r.value.empty())
            unsetenv("SHELL");
        else
            setenv("SHELL", r.value.c_str(), 1);
        const char* path = nullptr;
        const char* leaf = nullptr;
        const char* opt = nullptr;
        EXPECT_EQ(r.rc, sysutl_get_shell_info(&path, &leaf, &opt, r.use_default));
        EXPECT_STREQ(r.path, path);
        EXPECT_STREQ(r.leaf, leaf);
        EXPECT_STREQ("-c", opt);
        // Computed once: a later change of SHELL is not seen.
        setenv("SHELL", "/bin/other", 1);
        // Asks with use_default 0 and gets the cached path even where the first call asked for the
        // default. It returns 0 also after the overlong path, since that failure is reported once.
        // Outputs that are not wanted may be null.
        EXPECT_EQ(0, sysutl_get_shell_info(&path, nullptr, nullptr, 0));
        EXPECT_STREQ(r.path, path);
    }
    unsetenv("SHELL");
    sysutl_shell_info_reset_for_test();
}

// An editor script that records how it was called and exits with
// EDIT_TEST_EXIT; the file lives in a directory with awkward names.
class SubprocEditor : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch::make_dir("subproc_ed");
        editor = dir + "/ed";
        {
            // The inner scope closes the stream, so the script is completely written before
            // anything tries to run it.
            std::ofstream ed(editor);
            // Each run appends one record: the argument count, the first argument and the file's
            // content, split by bars. A file f holding x gives "1|<dir>/f|x" and a newline. A name
            // broken up by the shell would show as a count above 1.
            ed << "#!/bin/sh\n"
                  "printf '%s|%s|' \"$#\" \"$1\" >> \""
               << dir
               << "/seen\"\n"
                  "cat \"$1\" >> \""
               << dir
               << "/seen\"\n"
                  "printf '\\n' >> \""
               << dir
               << "/seen\"\n"
                  "exit ${EDIT_TEST_EXIT:-0}\n";
        }
        chmod(editor.c_str(), 0755);
        // Other variables that could name an editor are cleared, so the choice falls on EDITOR and
        // the script.
        for (const char* v : {"WINEDITOR", "VISUAL"}) unsetenv(v);
        setenv("EDITOR", editor.c_str(), 1);
        unsetenv("VELKA_FORCE_GUI");
        ks_product_reset_for_test(nullptr, 0);
    }
    void TearDown() override {
        for (const char* v : {"EDITOR", "EDIT_TEST_EXIT"}) unsetenv(v);
        scratch::remove_tree(dir);
    }
    void type(const char* text) { answers.type(text); }
    std::string seen() { return slurp(dir + "/seen"); }
    std::string dir;
    std::string editor;
    scratch::typed_answers answers;
};

struct apply_state {
    std::vector<int> results;  // popped from the front; 0 once empty
    int calls = 0;
    std::string last_path;
};

// The call counter doubles as the index into results. With {5} the first call returns 5 and each
// later one 0, which is how the tests let a second attempt succeed.
int apply_next(void* arg, const char* path) {
    auto* s = static_cast<apply_state*>(arg);
    s->last_path = path;
    const int r = s->calls < static_cast<int>(s->results.size()) ? s->results[s->calls] : 0;
    ++s->calls;
    return r;
}

TEST_F(SubprocEditor, FileNameWithBlanksQuotesAndShellCharactersArrivesIntact) {
    const std::string file = dir + "/my file's $(touch pwned) `x`;.txt";
    std::ofstream(file) << "body";
    char cmd[SYSUTL_EDIT_CMD_SIZE];
    ASSERT_EQ(0, sysutl_format_edit_cmd(cmd, editor.c_str(), file.c_str()));
    apply_state s;
    // Both questions are null, so the loop edits and applies once without reading an answer.
    EXPECT_EQ(0, sysutl_edit_and_apply_until_ok(file.c_str(), "test", nullptr, 0, nullptr, 0, &s,
                                                apply_next));
    EXPECT_EQ("1|" + file + "|body\n", seen());
    EXPECT_NE(0, access((dir + "/pwned").c_str(), F_OK));
    // The editor command starts with a cd to /tmp, so a substitution run by the shell would leave
    // its file there and not in the test's directory.
    EXPECT_NE(0, access("/tmp/pwned", F_OK));
    EXPECT_EQ(file, s.last_path);
    // A command that would not fit is refused rather than cut: the longest
    // name that fits the 1024-byte buffer, then one byte more.
    ASSERT_EQ(0, sysutl_format_edit_cmd(cmd, editor.c_str(), "/n"));
    // Measures what the command needs besides the file name, by taking the two characters of "/n"
    // off. With an overhead of 60, say, the longest name has 963 characters: a slash and 1024 - 1
    // - 60 - 1 = 962 letters. The command is then 1023 long, and the NUL fills the buffer.
    const std::size_t overhead = std::strlen(cmd) - 2;
    const std::string longest = "/" + std::string(SYSUTL_EDIT_CMD_SIZE - 1 - overhead - 1, 'n');
    EXPECT_EQ(0, sysutl_format_edit_cmd(cmd, editor.c_str(), longest.c_str()));
    EXPECT_EQ(SYSUTL_EDIT_CMD_SIZE - 1, std::strlen(cmd));
    EXPECT_EQ(1, sysutl_format_edit_cmd(cmd, editor.c_str(), (longest + "n").c_str()));
    std::string long_name = dir + "/" + std::string(1100, 'n');
    EXPECT_EQ(1, sysutl_format_edit_cmd(cmd, editor.c_str(), long_name.c_str()));
    stdio_capture cap(2);
    EXPECT_EQ(1, sysutl_edit_and_apply_until_ok(long_name.c_str(), "test", nullptr, 0, nullptr, 0,
                                                &s, apply_next));
    EXPECT_NE(std::string::npos, cap.finish().find("buffer overflow"));
}

TEST_F(SubprocEditor, FailingEditorWarnsAndTheQuestionsDriveTheLoop) {
    const std::string file = dir + "/f";
    std::ofstream(file) << "x";
    setenv("EDIT_TEST_EXIT", "1", 1);
    // Answers are typed ahead, because the loop reads them while the call below is still running.
    type("y\n");
    apply_state s;
    {
        stdio_capture cap(2);
        // Exit status 1 from the editor is only a warning: the question still comes, and with a
        // yes the file is applied and 0 returned.
        EXPECT_EQ(0, sysutl_edit_and_apply_until_ok(file.c_str(), "test", "Apply?", 4, nullptr, 0,
                                                    &s, apply_next));
        const std::string err = cap.finish();
        EXPECT_NE(std::string::npos,
                  err.find("Running editor \"" + editor + "\" resulted in exit status: 1.\n"))
            << err;
        EXPECT_NE(std::string::npos, err.find("Apply? [yes] "));
    }
    EXPECT_EQ(1, s.calls);
    unsetenv("EDIT_TEST_EXIT");

    // Apply refused: 1 and no apply.
    type("n\n");
    s = apply_state{};
    EXPECT_EQ(1, sysutl_edit_and_apply_until_ok(file.c_str(), "test", "Apply?", 4, nullptr, 0, &s,
                                                apply_next));
    EXPECT_EQ(0, s.calls);

    // A failed apply, edited again, then accepted.
    unlink((dir + "/seen").c_str());
    type("y\ny\n");
    s = apply_state{};
    // The first apply fails with 5, the yes starts another edit, and the second apply returns 0.
    // That makes two records, two calls and the result of the last apply.
    s.results = {5};
    EXPECT_EQ(0, sysutl_edit_and_apply_until_ok(file.c_str(), "test", nullptr, 0, "Again?", 4, &s,
                                                apply_next));
    EXPECT_EQ(2, s.calls);
    EXPECT_EQ("1|" + file + "|x\n1|" + file + "|x\n", seen());

    // Not again: the apply function's status.
    type("no\n");
    s = apply_state{};
    s.results = {5};
    EXPECT_EQ(5, sysutl_edit_and_apply_until_ok(file.c_str(), "test", nullptr, 0, "Again?", 4, &s,
                                                apply_next));

    // An editor run that reports an error value (exit 255: did not start): 1
    // without applying.
    setenv("EDIT_TEST_EXIT", "255", 1);
    s = apply_state{};
    stdio_capture cap(2);
    EXPECT_EQ(1, sysutl_edit_and_apply_until_ok(file.c_str(), "test", nullptr, 0, nullptr, 0, &s,
                                                apply_next));
    EXPECT_EQ(0, s.calls);
    const std::string err = cap.finish();
    EXPECT_NE(std::string::npos, err.find("Can't exec \"cd /tmp; ")) << err;
}

// Leaves by raising 7 instead of returning. The caller must hand that 7 on as its result; the 0
// below must not come through.
int apply_raises(void* arg, const char* path) {
    static_cast<apply_state*>(arg)->last_path = path;
    pfm_raise(7);
    return 0;
}

TEST_F(SubprocEditor, ListContentIsEditedAndTheFileAlwaysRemoved) {
    imsg_list list;
    imsg_list_create(&list);
    imsg_list_add_str(&list, "line one\n");
    apply_state s;
    EXPECT_EQ(0, sysutl_edit_content_from_imsg_list_and_apply_until_ok(&list, "test", nullptr,
                                                                       nullptr, &s, apply_next));
    // The temporary file's name is not known beforehand, so the search starts at the bar in front
    // of the content.
    EXPECT_NE(std::string::npos, seen().find("|line one\n"));
    EXPECT_FALSE(s.last_path.empty());
    // The path noted by the apply function must be gone once the call returns. The same check
    // follows for the raising function, where cleanup has to happen despite the early exit.
    EXPECT_NE(0, access(s.last_path.c_str(), F_OK));

    s = apply_state{};
    EXPECT_EQ(7, sysutl_edit_content_from_imsg_list_and_apply_until_ok(&list, "test", nullptr,
                                                                       nullptr, &s, apply_raises));
    EXPECT_FALSE(s.last_path.empty());
    EXPECT_NE(0, access(s.last_path.c_str(), F_OK));
    // The list stays with the caller: it serves both runs and is destroyed here.
    imsg_list_destroy(&list);
}

}  // namespace
