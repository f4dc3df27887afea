// Prompts: the prompt tool through a stand-in, the terminal forms, daemons
// and a front end's routines.
#include "ks/imsg_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/ks_product.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "scratch_files.h"

namespace {

using scratch::slurp;

// A final newline does not produce an empty last element, and an empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// Answer lists end with a zero, which works because items are numbered from 1. A null list gives
// an empty vector.
std::vector<int> list_of(const int* l) {
    std::vector<int> v;
    for (; l != nullptr && *l != 0; ++l) v.push_back(*l);
    return v;
}

// A product home whose tool directory holds the stand-in tool, with the
// force-GUI switch on.
class PromptTool : public ::testing::Test {
protected:
    void SetUp() override {
        home = scratch::make_dir("prompt_home");
        mkdir((home + "/bin").c_str(), 0755);
        std::string cmd = "cp '" VELKA_TEST_DATA_DIR "/data/mirrask' '" + home + "/bin/mirrask'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        log = home + "/args.log";
        setenv("CORVANDELHOME", home.c_str(), 1);
        setenv("VELKA_FORCE_GUI", "1", 1);
        setenv("MIRRASK_TEST_LOG", log.c_str(), 1);
        // The reset comes after the product's variables have been set. Tests that change one of
        // those variables later reset again, so that the new value is seen.
        ks_product_reset_for_test(nullptr, 0);
    }
    // The list also holds variables that only some tests set, because a leftover exit code or kill
    // switch would change the next test's answers.
    void TearDown() override {
        for (const char* v :
             {"CORVANDELHOME", "VELKA_FORCE_GUI", "VELKA_CTE_DYNAMIC", "MIRRASK_TEST_LOG",
              "MIRRASK_TEST_ANSWER", "MIRRASK_TEST_EXIT", "MIRRASK_TEST_KILL"})
            unsetenv(v);
        ks_product_reset_for_test(nullptr, 0);
        scratch::remove_tree(home);
    }
    void answer(const char* text, int code = 0) {
        if (text != nullptr)
            setenv("MIRRASK_TEST_ANSWER", text, 1);
        else
            unsetenv("MIRRASK_TEST_ANSWER");
        setenv("MIRRASK_TEST_EXIT", std::to_string(code).c_str(), 1);
    }
    // The arguments the tool saw, and the answer file's path among them.
    std::vector<std::string> seen() { return lines_of(slurp(log)); }
    // The bound i + 1 keeps the look at the following argument inside the vector, even if
    // "-outfile" came last. Without the option the result is empty.
    static std::string outfile_of(const std::vector<std::string>& args) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-outfile") return args[i + 1];
        return "";
    }
    std::string home;
    std::string log;
};

TEST_F(PromptTool, TextPassesItsOptionsAndTheAnswerFileIsPrivateAndRemoved) {
    answer("my answer");
    char* got = nullptr;
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("Name?", "dflt", 1, &got));
    EXPECT_STREQ("my answer", got);
    stg_free(got);
    std::vector<std::string> args = seen();
    const std::string out = outfile_of(args);
    ASSERT_FALSE(out.empty());
    const std::vector<std::string> want = {
        home + "/bin/mirrask", "text",     "-prompt", "Name?",   "-outfile", out,
        "-multi_line",         "-default", "dflt",    "mode=600"};
    EXPECT_EQ(want, args);
    EXPECT_NE(0, access(out.c_str(), F_OK));  // gone after reading
}

TEST_F(PromptTool, PasswordAnswerFileIsPrivateAndGone) {
    answer("s3cret pass");
    char* got = nullptr;
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_password("Password:", &got));
    EXPECT_STREQ("s3cret pass", got);
    stg_free(got);
    std::vector<std::string> args = seen();
    EXPECT_EQ("password", args.at(1));
    EXPECT_EQ("mode=600", args.back());
    EXPECT_NE(0, access(outfile_of(args).c_str(), F_OK));
}

// An answer needs both an exit code of 0 and some content. An empty file, no output at all and an
// exit code of 1 with content all give no answer and a null pointer, and stg_free is called on
// that null too.
TEST_F(PromptTool, TextAndFileResultsByExitCodeAndContent) {
    struct row {
        const char* content;  // null: the tool writes nothing
        int code;
        int want;
    };
    const row rows[] = {
        {"x", 0, IMSG_PROMPT_ANSWERED},
        {"", 0, IMSG_PROMPT_NO_ANSWER},
        {nullptr, 0, IMSG_PROMPT_NO_ANSWER},
        {"x", 1, IMSG_PROMPT_NO_ANSWER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        answer(r.content, r.code);
        char* got = nullptr;
        EXPECT_EQ(r.want, imsg_prompt_file("File?", nullptr, "/tmp", "*.c", &got));
        EXPECT_EQ(r.want == IMSG_PROMPT_ANSWERED, got != nullptr);
        stg_free(got);
    }
    std::vector<std::string> args = seen();
    // The first six lines are the tool, the kind of prompt, the prompt option with its text and
    // the outfile option with its path; the last line is the mode. What lies between are the
    // options under test. The log holds only the most recent call.
    const std::vector<std::string> tail(args.begin() + 6, args.end() - 1);
    EXPECT_EQ((std::vector<std::string>{"-pattern", "*.c", "-directory", "/tmp"}), tail);
}

// For yes/no the codes 0, 1 and 2 are yes, no and abort; for proceed, 0 is proceed and 1 is abort.
// A tool that dies from a signal counts as abort in both forms.
TEST_F(PromptTool, ChoiceExitCodesMapAsAnswers) {
    struct row {
        bool yes_no;
        int code;  // -1: killed
        int want;
    };
    const row rows[] = {
        {true, 0, IMSG_CHOICE_YES},      {true, 1, IMSG_CHOICE_NO},
        {true, 2, IMSG_CHOICE_ABORT},    {true, -1, IMSG_CHOICE_ABORT},
        {false, 0, IMSG_CHOICE_PROCEED}, {false, 1, IMSG_CHOICE_ABORT},
        {false, -1, IMSG_CHOICE_ABORT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.yes_no) + "/" + std::to_string(r.code));
        // A run to be killed is given exit code 0, which would mean yes or proceed. The abort can
        // therefore only come from noticing the signal.
        answer(nullptr, r.code < 0 ? 0 : r.code);
        if (r.code < 0)
            setenv("MIRRASK_TEST_KILL", "1", 1);
        else
            unsetenv("MIRRASK_TEST_KILL");
        const int got = r.yes_no ? imsg_prompt_yes_no(4, "Go?", 0, 2)
                                 : imsg_prompt_proceed(7, "Go?", IMSG_CHOICE_PROCEED, 0);
        EXPECT_EQ(r.want, got);
    }
    unsetenv("MIRRASK_TEST_KILL");
    answer(nullptr, 0);
    // A mask of 0 stands for the full set of answers, here "abort,yes,no", and the default 2,
    // which is not one of them, becomes yes. The message type 4 reaches the tool as "warning", and
    // 7 in the call further down as "error".
    imsg_prompt_yes_no(4, "Go?", 0, 2);
    std::vector<std::string> args = seen();
    const std::vector<std::string> tail(args.begin() + 6, args.end() - 1);
    EXPECT_EQ(
        (std::vector<std::string>{"-type", "warning", "-default", "yes", "-mask", "abort,yes,no"}),
        tail);
    // With proceed as the only allowed answer, a default of 0 is turned into proceed, since the
    // default has to be part of the mask.
    imsg_prompt_proceed(7, "Go?", IMSG_CHOICE_PROCEED, 0);
    args = seen();
    EXPECT_EQ(
        (std::vector<std::string>{"-type", "error", "-default", "proceed", "-mask", "proceed"}),
        std::vector<std::string>(args.begin() + 6, args.end() - 1));
}

TEST_F(PromptTool, ListAnswersAreNumbers) {
    const char* const items[] = {"red", "green", "blue", nullptr};
    answer("1, 3\n");
    int* got = nullptr;
    // The flag just before the result allows several answers and adds "-choices". The
    // file-of-items call below passes 0 and lacks that option.
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_list("Pick", items, 0, 1, &got));
    EXPECT_EQ((std::vector<int>{1, 3}), list_of(got));
    stg_free(got);
    std::vector<std::string> args = seen();
    EXPECT_EQ((std::vector<std::string>{"-items", "1,2,3", "-choices", "-prefer_gui"}),
              std::vector<std::string>(args.begin() + 6, args.end() - 1));

    // Each line counts by its leading number: blanks before it are skipped, text after it is
    // ignored and a line without a number adds nothing. The three lines thus give 2 and 5.
    answer("2: second line\n 5\nx: none\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_txt_list("Pick", "/some/items", 0, &got));
    EXPECT_EQ((std::vector<int>{2, 5}), list_of(got));
    stg_free(got);
    args = seen();
    EXPECT_EQ((std::vector<std::string>{"-dfile", "/some/items", "-prefer_gui"}),
              std::vector<std::string>(args.begin() + 6, args.end() - 1));

    // Without either switch the file-of-items list answers at once, empty.
    unsetenv("VELKA_FORCE_GUI");
    ks_product_reset_for_test(nullptr, 0);
    // With the old log removed, its absence after the call proves that the tool was not started.
    // The dummy pointer likewise proves that null is stored although the result says answered.
    unlink(log.c_str());
    got = reinterpret_cast<int*>(1);
    EXPECT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_txt_list("Pick", "/some/items", 0, &got));
    EXPECT_EQ(nullptr, got);
    EXPECT_NE(0, access(log.c_str(), F_OK));
    setenv("VELKA_CTE_DYNAMIC", "1", 1);
    ks_product_reset_for_test(nullptr, 0);
    answer("4\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_txt_list("Pick", "/some/items", 0, &got));
    EXPECT_EQ((std::vector<int>{4}), list_of(got));
    stg_free(got);
}

// A child that cannot run the tool must end without the exit handlers it inherited from the test
// process, or the handlers would do their work twice. The probe's mark file shows whether they
// ran.
TEST_F(PromptTool, MissingToolGivesNoAnswerAndItsChildRunsNoExitHandlers) {
    scratch::exit_handler_probe probe(home + "/exit_mark");
    unlink((home + "/bin/mirrask").c_str());
    char* got = nullptr;
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_text("Name?", nullptr, 0, &got));
    EXPECT_EQ(nullptr, got);
    // Yes/no has no separate result for a failed prompt, so a missing tool gives abort, even with
    // a valid default.
    EXPECT_EQ(IMSG_CHOICE_ABORT, imsg_prompt_yes_no(0, "Go?", 0, 4));
    EXPECT_FALSE(probe.ran_in_child());
}

// Terminal prompts: answers come from a file, the questions go to a file in
// place of the real standard error.
class PromptTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the force-GUI switch the prompts use the terminal form.
        unsetenv("VELKA_FORCE_GUI");
        ks_product_reset_for_test(nullptr, 0);
        imsg_init();
        err = std::tmpfile();
        imsg_set_real_streams(nullptr, err);
    }
    void TearDown() override {
        // The real error stream is put back before the temporary file is closed, so the message
        // layer is not left with a closed stream.
        imsg_set_real_streams(nullptr, stderr);
        std::fclose(err);
    }
    void type(const char* text) { in.type(text); }
    // The text is everything shown since the test began, not just the last prompt. Reading stops
    // at the end of the file, so the next prompt is appended there.
    std::string shown() {
        std::fflush(err);
        std::string s;
        std::rewind(err);
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) s.append(buf, n);
        return s;
    }
    scratch::typed_answers in;
    std::FILE* err = nullptr;
};

// An answer may be shortened to "y", and leading blanks and case do not matter, as "  NO" shows.
// The refused "x" brings up the allowed words and a new question. An empty line and the end of
// input both give the default.
TEST_F(PromptTerminal, YesNoOffersTheNormalisedDefaultAndRepeatsOnBadAnswers) {
    type("y\n");
    EXPECT_EQ(IMSG_CHOICE_YES, imsg_prompt_yes_no(0, "Continue?", 0, 2));
    EXPECT_EQ("Continue? [yes] ", shown());
    type("x\n  NO\n");
    EXPECT_EQ(IMSG_CHOICE_NO, imsg_prompt_yes_no(0, "Continue?", 0, 2));
    EXPECT_NE(std::string::npos,
              shown().find("Please answer with one of the following: abort, yes, no\n"));
    type("\n");
    EXPECT_EQ(IMSG_CHOICE_NO,
              imsg_prompt_yes_no(0, "Q?", IMSG_CHOICE_YES | IMSG_CHOICE_NO, IMSG_CHOICE_NO));
    type("");  // end of input: the default
    EXPECT_EQ(IMSG_CHOICE_ABORT, imsg_prompt_yes_no(0, "Q?", IMSG_CHOICE_ABORT, 2));
}

TEST_F(PromptTerminal, ProceedEmptyLineGivesTheDefaultAndWordsOutsideTheMaskAreRefused) {
    type("\n");
    EXPECT_EQ(IMSG_CHOICE_PROCEED, imsg_prompt_proceed(0, "Go on?", 0, IMSG_CHOICE_PROCEED));
    type("pro\n");
    EXPECT_EQ(IMSG_CHOICE_PROCEED, imsg_prompt_proceed(0, "Go on?", 0, 0));
    EXPECT_NE(std::string::npos, shown().find("Go on? [abort] "));
    // "abort" is a known word but lies outside a mask that allows only proceed, so it is refused
    // like an unknown one and the question is asked again.
    type("abort\np\n");
    EXPECT_EQ(IMSG_CHOICE_PROCEED, imsg_prompt_proceed(0, "Go?", IMSG_CHOICE_PROCEED, 0));
    EXPECT_NE(std::string::npos, shown().find("following: proceed\n"));
}

TEST_F(PromptTerminal, TextSingleAndMultiLine) {
    // A multi-line answer ends at a line holding only a dot. The dot is dropped, the newlines
    // before it are kept and "rest" stays unread. The next type call replaces the remaining input:
    // otherwise "rest" would become part of the second answer.
    type("a\nb\n.\nrest\n");
    char* got = nullptr;
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("Comment:\n", nullptr, 1, &got));
    EXPECT_STREQ("a\nb\n", got);
    stg_free(got);
    // A dot as the very first line accepts the default.
    type(".\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("Comment:\n", "old text", 1, &got));
    EXPECT_STREQ("old text", got);
    stg_free(got);
    EXPECT_NE(std::string::npos,
              shown().find("Default:\nold text\nComment:  (\".\" to accept default)\n"));
    type("\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("Name", "me", 0, &got));
    EXPECT_STREQ("me", got);
    stg_free(got);
    EXPECT_NE(std::string::npos, shown().find("Name [me] "));
    // The line of 300 characters must come back whole, so the length of an answer is not limited
    // by a smaller read buffer.
    std::string long_line(300, 'q');
    type((long_line + "\n").c_str());
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("Name", "me", 0, &got));
    EXPECT_EQ(long_line, got);
    stg_free(got);
    // End of input without a default counts as answered, yet the pointer is null. Callers have to
    // check the pointer as well as the result.
    type("");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_file("File", nullptr, nullptr, nullptr, &got));
    EXPECT_EQ(nullptr, got);
}

TEST_F(PromptTerminal, ListRepeatsOutOfRangeAndZeroCancels) {
    const char* const items[] = {"red", "green", "blue", nullptr};
    int* got = nullptr;
    type("4\n0\n");
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_list("Colour", items, 0, 0, &got));
    EXPECT_EQ(nullptr, got);
    const std::string text = shown();
    // The text must start at position 0, so it fixes the whole menu, and the second "Colour" shows
    // the menu coming again after the 4, which is outside 1 to 3.
    EXPECT_EQ(0u, text.find("Colour\n\n1)\tred\n2)\tgreen\n3)\tblue\n\nEnter a value from 1-3, "
                            "0 to Cancel: \n\n\nColour\n"));
    type("2\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_list("Colour", items, 0, 0, &got));
    EXPECT_EQ((std::vector<int>{2}), list_of(got));
    stg_free(got);
    // One number out of range refuses the whole line: 1 and 3 are not kept because of the 9. The
    // accepted line keeps the order typed, 3 before 1.
    type("1,3 9\n3 1\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_list("Colour", items, 0, 1, &got));
    EXPECT_EQ((std::vector<int>{3, 1}), list_of(got));
    stg_free(got);
    // A negative number ends the list without refusing it: 2 is kept, and the 3 after -1 is
    // dropped.
    type("2 -1 3\n");
    ASSERT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_list("Colour", items, 0, 1, &got));
    EXPECT_EQ((std::vector<int>{2}), list_of(got));
    stg_free(got);
    // End of input gives no answer instead of repeating the menu forever.
    type("");
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_list("Colour", items, 0, 0, &got));
}

TEST_F(PromptTerminal, DaemonIsNeverAsked) {
    // The hook is a global function pointer, so its old value is saved and put back before the
    // final checks; otherwise later tests would run as a daemon.
    auto saved = imsg_hook_am_daemon;
    imsg_hook_am_daemon = [] { return 1; };
    // An answer is waiting in the input that yes/no would accept. Abort, despite the default of 4,
    // together with nothing consumed and nothing shown, proves that the terminal was left alone.
    type("y\n");
    char* s = nullptr;
    int* l = nullptr;
    const char* const items[] = {"a", nullptr};
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_text("T", "d", 0, &s));
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_password("P", &s));
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_file("F", nullptr, nullptr, nullptr, &s));
    EXPECT_EQ(IMSG_PROMPT_NO_ANSWER, imsg_prompt_list("L", items, 0, 0, &l));
    EXPECT_EQ(IMSG_CHOICE_ABORT, imsg_prompt_proceed(0, "P", 0, 2));
    EXPECT_EQ(IMSG_CHOICE_ABORT, imsg_prompt_yes_no(0, "Y", 0, 4));
    imsg_hook_am_daemon = saved;
    EXPECT_EQ("", shown());
    EXPECT_EQ(0, in.consumed());  // nothing was read
}

// The routines are lambdas without captures, so they can serve as plain function pointers. They
// reach this record through the info pointer registered with them, which has to stay valid while
// they are in use.
struct front_calls {
    std::string log;
};

TEST_F(PromptTerminal, FrontEndRoutinesAnswerWhileTheyOwnTheOutput) {
    front_calls calls;
    // The braces leave the members not assigned below null, which marks prompts the front end does
    // not handle.
    imsg_prompt_procs procs{};
    // The answer is made with stg_strdup because the caller of imsg_prompt_text releases it with
    // stg_free.
    procs.text = [](const char* p, const char* d, int m, char** a, void* info) {
        static_cast<front_calls*>(info)->log +=
            std::string("text:") + p + ":" + d + ":" + std::to_string(m);
        *a = stg_strdup("from front");
        return IMSG_PROMPT_ANSWERED;
    };
    procs.yes_no = [](int t, const char* p, int mask, int d, void* info) {
        static_cast<front_calls*>(info)->log += " yn:" + std::to_string(t) + ":" + p + ":" +
                                                std::to_string(mask) + ":" + std::to_string(d);
        return IMSG_CHOICE_NO;
    };
    imsg_use_prompt_procs(&procs, &calls);
    // Registering the routines is not enough by itself: the output must also be redirected, here
    // to a routine that suppresses it.
    imsg_append_proc_t routines[1] = {imsg_append_proc_suppress};
    imsg_set_redirect_procs(routines, 1, nullptr);
    char* got = nullptr;
    EXPECT_EQ(IMSG_PROMPT_ANSWERED, imsg_prompt_text("T", "d", 1, &got));
    EXPECT_STREQ("from front", got);
    stg_free(got);
    EXPECT_EQ(IMSG_CHOICE_NO, imsg_prompt_yes_no(6, "Y", 0, 2));
    // The routine sees normalised values: the mask 0 arrives as 13, and the default 2, which is
    // not among its bits 8, 4 and 1, arrives as 4.
    EXPECT_EQ("text:T:d:1 yn:6:Y:13:4", calls.log);
    // A prompt without a routine falls through to the terminal.
    type("pro\n");
    EXPECT_EQ(IMSG_CHOICE_PROCEED, imsg_prompt_proceed(0, "P", 0, 1));
    // Both the redirection and the routines are global and are undone here. The last prompt then
    // reads the terminal again: a routine still in use would have answered no, while the empty
    // line gives the default yes.
    imsg_append_proc_t defaults[1] = {imsg_append_proc_default};
    imsg_set_redirect_procs(defaults, 1, nullptr);
    imsg_use_prompt_procs(nullptr, nullptr);
    type("\n");
    EXPECT_EQ(IMSG_CHOICE_YES, imsg_prompt_yes_no(0, "Y", 0, 4));
}

}  // namespace
