// Typed printing: prefixes, streams, output routines, the writer and the
// catalog cache.
#include "ks/imsg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ks/imsg_hooks.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

using ::testing::HasSubstr;

// Tests address a text by its index here, not by its catalog number: index 0 is message 1 and
// takes one int, index 1 is message 2 and takes none.
const char* const test_texts[] = {"hello %d\n", "plain text\n"};
const std::int16_t test_numbers[] = {1, 2};
// A table whose catalog is never installed.
const imsg_msg_table test_table = {
    "velka_no_such_catalog", "fb/sub", 1, 2, test_texts, test_numbers};

// fresh_start unsets these before and after every test, so neither the caller's environment nor an
// earlier test changes what is printed.
const char* const env_names[] = {"PRINT_SUBSYS", "PRINT_SUBSYS_OK", "IMSG_IO_INTERLEAVE",
                                 "IMSG_DUP_OUTPUT", "NLSPATH"};

// The hooks the tests replace, as they were.
struct hook_snapshot {
    // The initialisers read the hooks when the snapshot is built. As a fixture member it is built
    // anew for each test before the body runs, so it holds the values from before any replacement.
    int (*trace)(const char*, int) = imsg_hook_should_trace;
    std::FILE* (*log)() = imsg_hook_log_stream;
    int (*daemon)() = imsg_hook_am_daemon;
    char* (*token)() = imsg_hook_time_token;
    void (*attr)(std::FILE*, imsg_term_attr) = imsg_hook_term_attr;
    void restore() const {
        imsg_hook_should_trace = trace;
        imsg_hook_log_stream = log;
        imsg_hook_am_daemon = daemon;
        imsg_hook_time_token = token;
        imsg_hook_term_attr = attr;
    }
};

// Puts back the hooks and the environment the tests change, and starts
// every test from a freshly initialised message layer.
class ImsgTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_start(); }
    void TearDown() override {
        // The hooks go back first, so that the reset does not run with a test's replacements in
        // place.
        saved_.restore();
        fresh_start();
    }
    // The environment is cleared before the reset, so that the layer starts without these
    // variables. The name is set last, which gives the "tool" that the expected prefixes contain.
    static void fresh_start() {
        for (const char* n : env_names) unsetenv(n);
        imsg_reset_for_test();
        imsg_set_app_name("/usr/bin/tool");
    }
    // Starts again with the environment variable set.
    static void restart_with(const char* name, const char* value) {
        // The variable must be in place before the reset, because the layer is to pick it up when
        // it starts again.
        setenv(name, value, 1);
        imsg_reset_for_test();
        imsg_set_app_name("/usr/bin/tool");
    }

private:
    hook_snapshot saved_;
};

struct printed {
    std::string out, err;
};

// Runs f with both standard streams captured and returns what each received. Output that f leaves
// to another thread must be finished before f returns, or it may be missed.
template <typename F>
printed capture(F&& f) {
    stdio_capture_both both;
    f();
    printed p;
    p.out = both.out.finish();
    p.err = both.err.finish();
    return p;
}

// ---- Prefixes and streams --------------------------------------------------

struct prefix_case {
    const char* env;  // variable set before the first print, or null
    int ok_output;    // ok-output switched on by call
    int type;
    const char* out;
    const char* err;
};

class ImsgPrefix : public ImsgTest, public ::testing::WithParamInterface<prefix_case> {};

TEST_P(ImsgPrefix, TypeChoosesPrefixAndStream) {
    const prefix_case& c = GetParam();
    // The restart resets the layer, so it comes before the switch made by call.
    if (c.env != nullptr) restart_with(c.env, "1");
    if (c.ok_output) imsg_set_ok_output(1);
    // Index 0 with argument 7 gives "hello 7\n", the text common to the cases.
    printed p = capture([&] { imsg_print(c.type, &test_table, 0, 7); });
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
}

// Ok and info types go to standard output and stay bare unless ok output or PRINT_SUBSYS_OK is on;
// PRINT_SUBSYS alone changes only the warning and error prefixes here. The _NP types carry no
// prefix even with ok output on. IMSG_TRACE has its own test because its prefix holds the time.
INSTANTIATE_TEST_SUITE_P(
    Types, ImsgPrefix,
    ::testing::Values(
        prefix_case{nullptr, 0, IMSG_OK, "hello 7\n", ""},
        prefix_case{nullptr, 0, IMSG_OK_NP, "hello 7\n", ""},
        prefix_case{nullptr, 0, IMSG_INFO, "hello 7\n", ""},
        prefix_case{nullptr, 0, IMSG_INFO_NP, "hello 7\n", ""},
        prefix_case{nullptr, 0, IMSG_WARNING, "", "tool: Warning: hello 7\n"},
        prefix_case{nullptr, 0, IMSG_WARNING_NP, "", "hello 7\n"},
        prefix_case{nullptr, 0, IMSG_ERROR, "", "tool: Error: hello 7\n"},
        prefix_case{nullptr, 0, IMSG_ERROR_NP, "", "hello 7\n"},
        prefix_case{nullptr, 0, IMSG_TRACE_NP, "", "hello 7\n"},
        prefix_case{nullptr, 0, IMSG_SUPPRESSED, "", ""},
        prefix_case{nullptr, 1, IMSG_OK, "tool: Ok: hello 7\n", ""},
        prefix_case{nullptr, 1, IMSG_INFO, "tool: hello 7\n", ""},
        prefix_case{nullptr, 1, IMSG_OK_NP, "hello 7\n", ""},
        prefix_case{"PRINT_SUBSYS", 0, IMSG_ERROR, "", "tool/fb/sub: Error: hello 7\n"},
        prefix_case{"PRINT_SUBSYS", 0, IMSG_WARNING, "", "tool/fb/sub: Warning: hello 7\n"},
        prefix_case{"PRINT_SUBSYS", 0, IMSG_OK, "hello 7\n", ""},
        prefix_case{"PRINT_SUBSYS_OK", 0, IMSG_OK, "tool/fb/sub: Ok: hello 7\n", ""},
        prefix_case{"PRINT_SUBSYS_OK", 0, IMSG_INFO, "tool/fb/sub: hello 7\n", ""}));

TEST_F(ImsgTest, LiteralFormatKeepsThePlainForm) {
    restart_with("PRINT_SUBSYS", "yes");
    // Index -1 marks the second argument as the format itself. There is then no table to take a
    // subsystem from, so the prefix stays "tool" although PRINT_SUBSYS is set.
    printed p = capture([] { imsg_print(IMSG_ERROR, "bad %s\n", -1, "thing"); });
    EXPECT_EQ(p.err, "tool: Error: bad thing\n");
    // The subsystem passed here wins over the table's own "fb/sub".
    p = capture([] { imsg_print_shared(IMSG_ERROR, "other/sub", &test_table, 1); });
    EXPECT_EQ(p.err, "tool/other/sub: Error: plain text\n");
}

TEST_F(ImsgTest, TraceCarriesTimeAndAppName) {
    printed p = capture([] { imsg_print(IMSG_TRACE, &test_table, 0, 3); });
    EXPECT_EQ(p.out, "");
    // The time differs from run to run, so only its shape is matched: hours, minutes, seconds and
    // three digits of milliseconds.
    EXPECT_TRUE(
        std::regex_match(p.err, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool\): hello 3\n)")))
        << p.err;
    restart_with("PRINT_SUBSYS", "1");
    p = capture([] { imsg_print(IMSG_TRACE, &test_table, 0, 3); });
    EXPECT_TRUE(std::regex_match(
        p.err, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool/fb/sub\): hello 3\n)")))
        << p.err;
}

TEST_F(ImsgTest, InvalidTypeIsReportedThenPrintedAsSystemMessage) {
    // Valid types run from 0 to 10, so these are the nearest values outside on either side.
    for (int type : {11, -1}) {
        printed p = capture([&] { imsg_print(type, &test_table, 1); });
        EXPECT_EQ(p.out, "");
        // The report names a source line of the message layer, which moves with edits, so any
        // number is accepted there.
        std::regex want("tool: Error: Unknown message type " + std::to_string(type) +
                        R"( in file imsg\.cpp at line \d+\nSystem message: plain text\n)");
        EXPECT_TRUE(std::regex_match(p.err, want)) << p.err;
    }
}

TEST_F(ImsgTest, SuppressPrefixDropsEveryPrefix) {
    // The call returns the previous setting: 0 here, and 1 when it is switched off below.
    EXPECT_EQ(imsg_suppress_prefix(1), 0);
    printed p = capture([] {
        imsg_print(IMSG_ERROR, &test_table, 1);
        // With prefixes suppressed an invalid type loses both its report and the "System message:
        // " lead, and only the text remains.
        imsg_print(99, &test_table, 1);
    });
    EXPECT_EQ(p.err, "plain text\nplain text\n");
    EXPECT_EQ(imsg_suppress_prefix(0), 1);
    EXPECT_EQ(imsg_output_subsys(1), 0);
    p = capture([] { imsg_print(IMSG_ERROR, &test_table, 1); });
    EXPECT_EQ(p.err, "tool/fb/sub: Error: plain text\n");
}

TEST_F(ImsgTest, LongMessageIsPrintedWhole) {
    std::string big(20000, 'x');
    // The text goes through formatting with %s, so the whole 20000 characters must fit in the
    // print buffer along with the prefix and the newline.
    printed p = capture([&] { imsg_print(IMSG_ERROR, "%s\n", -1, big.c_str()); });
    EXPECT_EQ(p.err, "tool: Error: " + big + "\n");
    // And the grown buffer still serves short messages.
    p = capture([] { imsg_print(IMSG_OK, &test_table, 0, 1); });
    EXPECT_EQ(p.out, "hello 1\n");
}

TEST_F(ImsgTest, BadAddressingIsReported) {
    // A typed variable selects the table form of the call; a bare null would not say whether a
    // table or a format is meant.
    const imsg_msg_table* no_table = nullptr;
    printed p = capture([&] { imsg_print(IMSG_ERROR, no_table, 3); });
    // Without a table the report takes the place of the message: no second line with a prefix
    // follows.
    EXPECT_EQ(p.err, "tool: Error: IMSG Internal error (print_sharedv) - tbl 0, num 3.\n");

    // The table has two messages, so index 5 is out of range. Unlike the missing table, this still
    // prints the warning's own prefix after the report, with no text behind it.
    p = capture([] { imsg_print(IMSG_WARNING, &test_table, 5); });
    // The report shows the table's address as a decimal long, so the expected text is built from
    // the address in this run.
    std::string tbl =
        std::to_string(static_cast<long>(reinterpret_cast<std::intptr_t>(&test_table)));
    EXPECT_EQ(p.err, "tool: Error: IMSG Internal error (vsprintf) - tbl " + tbl +
                         ", num 5.\ntool: Warning: ");

    const char* no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    p = capture([&] { imsg_print(IMSG_WARNING, no_format, -1); });
#pragma GCC diagnostic pop
    EXPECT_EQ(p.err,
              "tool: Error: IMSG Internal error (vsprintf/NOMSG) - NULL Message.\ntool: Warning: ");
}

TEST_F(ImsgTest, ApplicationName) {
    struct name_case {
        const char* path;
        const char* shown;
    };
    // The name is what follows the last slash: all of "bare", and nothing for "dir/", whose
    // warning then starts with ": Warning: ". A null path gives "noname".
    for (name_case c : {name_case{"/usr/bin/tool", "tool"}, name_case{"bare", "bare"},
                        name_case{"dir/", ""}, name_case{nullptr, "noname"}}) {
        imsg_set_app_name(c.path);
        EXPECT_STREQ(imsg_get_app_name(), c.shown);
        printed p = capture([] { imsg_print(IMSG_WARNING, &test_table, 1); });
        EXPECT_EQ(p.err, std::string(c.shown) + ": Warning: plain text\n");
    }
}

TEST_F(ImsgTest, AppNameChangeIsLoggedWhenTraced) {
    // A lambda without captures is needed to fit a plain function pointer, and it can reach a
    // static but not a local. The static outlives one run of the test, hence the clear.
    static std::string logged;
    logged.clear();
    // Tracing is on only for this one component, at level 1 or below, so other trace questions get
    // a no.
    imsg_hook_should_trace = [](const char* s, int level) -> int {
        return std::strcmp(s, "ks/imsg") == 0 && level <= 1;
    };
    // hook_snapshot does not hold this hook, so the test saves it and puts it back itself.
    void (*saved)(const char*) = imsg_hook_log_cl_args;
    imsg_hook_log_cl_args = [](const char* name) { logged = name; };
    imsg_set_app_name("/opt/x/server(12)");
    imsg_hook_log_cl_args = saved;
    // The hook receives the name with its directory removed but the "(12)" kept.
    EXPECT_EQ(logged, "server(12)");
}

TEST_F(ImsgTest, StrerrorTexts) {
    struct err_case {
        long value;
        const char* text;
    };
    // Known error numbers give the system's text. Zero, negative and unknown numbers come back as
    // decimal digits. 5000000000 does not fit in 32 bits, so it shows that the long is not cut
    // down on the way.
    for (err_case c :
         {err_case{EACCES, "Permission denied"}, err_case{ENOENT, "No such file or directory"},
          err_case{0, "0"}, err_case{-4, "-4"}, err_case{100000, "100000"},
          err_case{5000000000L, "5000000000"}}) {
        EXPECT_STREQ(imsg_strerror(c.value), c.text) << c.value;
    }
}

TEST_F(ImsgTest, TypeStreams) {
    // Types 0 to 3 are the ok and info types; warnings, errors, traces and the suppressed type
    // name standard error, even though the last one prints nothing by default.
    for (int t = 0; t <= 10; ++t) EXPECT_EQ(imsg_type_stream(t), t <= 3 ? stdout : stderr) << t;
    // Static, so that the lambda below can return it without a capture and still be used as a
    // plain hook pointer.
    static std::FILE* log = std::tmpfile();
    imsg_hook_log_stream = [] { return log; };
    for (int t = 0; t <= 10; ++t) EXPECT_EQ(imsg_type_stream(t), log);
    // While a log is open every message goes there, in the subsystem form.
    printed p = capture([] {
        // PRINT_SUBSYS is not set, so the "tool/fb/sub" in the expected text comes from the open
        // log alone. The ok message keeps its bare form there.
        imsg_print(IMSG_ERROR, &test_table, 0, 1);
        imsg_print(IMSG_OK, &test_table, 1);
    });
    EXPECT_EQ(p.out + p.err, "");
    // The stream was last written to, and C requires a repositioning or a flush before it may be
    // read.
    std::rewind(log);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    EXPECT_EQ(std::string(buf, n), "tool/fb/sub: Error: hello 1\nplain text\n");
}

// ---- Output routines -------------------------------------------------------

struct routine_call {
    // One call of an output routine. The text is copied into a string because the pointer a
    // routine receives may refer to a buffer that the next print overwrites.
    void* info;
    std::string text;
};
// Routines are plain functions with no access to a test's locals, so they record here. The tests
// that check the calls clear it first.
std::vector<routine_call> calls;
void record(void* info, const char* text) {
    calls.push_back({info, text});
}

// A routine that prints itself while receiving a text.
void reentrant(void* info, const char* text) {
    // The inner print comes before the copy, and its text is longer than the outer message. If the
    // two shared a buffer, the recorded text would be damaged. The inner type is IMSG_OK, so with
    // only the error routine replaced this does not call itself again.
    imsg_print(IMSG_OK, "inner %s\n", -1, "message that reuses the print buffer");
    calls.push_back({info, text});
}

TEST_F(ImsgTest, RedirectProcsTakeOverOutput) {
    calls.clear();
    // The array is indexed by message type, one routine for each.
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = record;
    int info = 0;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, &info);
    EXPECT_EQ(imsg_in_gui(), 1);
    printed p = capture([] {
        imsg_print(IMSG_ERROR, &test_table, 0, 2);
        imsg_print(IMSG_INFO, &test_table, 1);
        imsg_print(IMSG_SUPPRESSED, &test_table, 1);
    });
    EXPECT_EQ(p.out + p.err, "");
    // The suppressed message counts as the third call. What drops it normally is the default
    // routine of its type, and that was replaced along with the others.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].info, &info);
    EXPECT_EQ(calls[0].text, "tool: Error: hello 2\n");
    EXPECT_EQ(calls[1].text, "plain text\n");

    imsg_append_proc_t out[IMSG_TYPE_COUNT] = {};
    void* got_info = nullptr;
    // The count is larger than the array that receives the routines. The call must limit it to
    // IMSG_TYPE_COUNT, or it would write past the end of out.
    imsg_get_redirect_procs(IMSG_TYPE_COUNT + 5, out, &got_info);
    EXPECT_EQ(got_info, &info);
    EXPECT_EQ(out[6], record);
}

TEST_F(ImsgTest, RedirectCountIsBounded) {
    imsg_append_proc_t procs[2] = {record, record};
    // A count of 0 installs nothing, so the layer does not regard itself as redirected.
    imsg_set_redirect_procs(procs, 0, nullptr);
    EXPECT_EQ(imsg_in_gui(), 0);
    // Only type 0 is replaced, although the array holds two routines. Type 1 therefore still has
    // the printing default and type 10 the one that drops its text.
    imsg_set_redirect_procs(procs, 1, nullptr);
    EXPECT_EQ(imsg_in_gui(), 1);
    imsg_append_proc_t out[IMSG_TYPE_COUNT] = {};
    imsg_get_redirect_procs(IMSG_TYPE_COUNT, out, nullptr);
    EXPECT_EQ(out[1], imsg_append_proc_default);
    EXPECT_EQ(out[10], imsg_append_proc_suppress);
}

TEST_F(ImsgTest, DuplicateOutputWritesTheStreamsToo) {
    restart_with("IMSG_DUP_OUTPUT", "1");
    calls.clear();
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = record;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    // The one message must appear twice: on standard error as usual, and once in the routine.
    printed p = capture([] { imsg_print(IMSG_ERROR, &test_table, 1); });
    EXPECT_EQ(p.err, "tool: Error: plain text\n");
    EXPECT_EQ(calls.size(), 1u);
    // The variable's value counts, not just its presence: "0" leaves duplication off.
    restart_with("IMSG_DUP_OUTPUT", "0");
    EXPECT_EQ(imsg_dup_output(), 0);
}

TEST_F(ImsgTest, RoutineMayPrintWhileReceivingItsText) {
    calls.clear();
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    // Starting from the routines in force keeps the defaults for the other types, so the inner ok
    // message reaches standard output.
    imsg_get_redirect_procs(IMSG_TYPE_COUNT, procs, nullptr);
    procs[IMSG_ERROR] = reentrant;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    printed p = capture([] { imsg_print(IMSG_ERROR, &test_table, 0, 9); });
    EXPECT_EQ(p.out, "inner message that reuses the print buffer\n");
    ASSERT_EQ(calls.size(), 1u);
    // The outer text must be whole although another message was formatted before it was copied.
    EXPECT_EQ(calls[0].text, "tool: Error: hello 9\n");
}

TEST_F(ImsgTest, OlderTwoDestinationInterface) {
    calls.clear();
    int out_arg = 0, err_arg = 0;
    imsg_redirect_output(record, &out_arg, record, &err_arg);
    printed p = capture([] {
        imsg_print(IMSG_OK, &test_table, 0, 1);
        imsg_print(IMSG_INFO, &test_table, 0, 2);  // written as type 0
        imsg_print(IMSG_ERROR, &test_table, 0, 3);
        imsg_print(IMSG_TRACE_NP, &test_table, 0, 4);
        imsg_print(IMSG_SUPPRESSED, &test_table, 0, 5);  // not changed: dropped
    });
    EXPECT_EQ(p.out + p.err, "");
    // Five messages are printed but only four arrive. Setting two destinations leaves the
    // suppressed type with its dropping routine, unlike an array that replaces all types.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].info, &out_arg);
    EXPECT_EQ(calls[1].info, &out_arg);
    EXPECT_EQ(calls[1].text, "hello 2\n");
    EXPECT_EQ(calls[2].info, &err_arg);
    EXPECT_EQ(calls[2].text, "tool: Error: hello 3\n");
    EXPECT_EQ(calls[3].info, &err_arg);

    imsg_append_proc_t op = nullptr, ep = nullptr;
    void *oa = nullptr, *ea = nullptr;
    imsg_get_redirect_info(&op, &oa, &ep, &ea);
    EXPECT_EQ(op, record);
    EXPECT_EQ(oa, &out_arg);
    EXPECT_EQ(ea, &err_arg);
    // Any result may be left out by passing null; this call only has to return.
    imsg_get_redirect_info(nullptr, nullptr, nullptr, nullptr);

    // The default routine for normal output keeps standard output.
    calls.clear();
    imsg_window w{record, &err_arg};
    imsg_use_window(&w);
    // Normal output gets the default routine and errors get record, so the ok message reaches
    // standard output and only the warning is recorded.
    imsg_redirect_output(imsg_append_proc_default, nullptr, record, &err_arg);
    p = capture([] {
        imsg_print(IMSG_OK, &test_table, 1);
        imsg_print(IMSG_WARNING, &test_table, 1);
    });
    EXPECT_EQ(p.out, "plain text\n");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "tool: Warning: plain text\n");
}

TEST_F(ImsgTest, LinesOfThreadsNeverInterleave) {
    // Each thread prints its own letter 300 times per line. A line that mixes two letters or has
    // another length shows that two messages ran into each other.
    constexpr int threads = 4, lines = 200;
    std::string out;
    {
        stdio_capture cap(1);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                std::string body(300, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) imsg_print(IMSG_OK, "%s\n", -1, body.c_str());
            });
        // All threads must be done before finish is called, or late lines would be missing from
        // the text.
        for (auto& th : pool) th.join();
        out = cap.finish();
    }
    std::vector<int> count(threads, 0);
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        ASSERT_EQ(line.size(), 300u);
        // The first letter tells which thread wrote the line: 'a' is 0 and 'd' is 3. The range
        // check guards the index into count.
        int t = line[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < threads);
        ASSERT_EQ(line, std::string(300, line[0]));
        ++count[t];
        pos = nl + 1;
    }
    // 200 lines for every thread means that none was lost or written twice.
    for (int c : count) EXPECT_EQ(c, lines);
}

TEST_F(ImsgTest, ClockCallback) {
    EXPECT_EQ(imsg_clock(), 0);
    // Without a function the clock simply returns the stored value.
    imsg_set_clock_callback(nullptr, 42);
    EXPECT_EQ(imsg_clock(), 42);
    // The function gets the stored value and also the callback record that holds it: 10 + 10 + 1 =
    // 21.
    imsg_set_clock_callback([](long v, imsg_clock_callback* cb) { return v + cb->value + 1; }, 10);
    EXPECT_EQ(imsg_clock(), 21);
}

// ---- Writer ----------------------------------------------------------------

std::string file_text(std::FILE* f) {
    // The flush pushes pending output to the file and the rewind allows the switch from writing to
    // reading. Reading then leaves the position at the end.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST_F(ImsgTest, WriterDropsStyleSequences) {
    std::FILE* f = std::tmpfile();
    // The literal is split after each \x01 because "1Bb" consists of hex digits that the escape
    // would swallow.
    EXPECT_EQ(imsg_fputs("a\x01\x01"
                         "1Bbold\x01\x01"
                         "0B \x01\x01"
                         "1Uu\x01\x01"
                         "0U.",
                         f),
              0);
    // An empty text is a success, not an error, and adds nothing to the file.
    EXPECT_EQ(imsg_fputs("", f), 0);
    EXPECT_EQ(file_text(f), "abold u.");
    std::fclose(f);
}

TEST_F(ImsgTest, WriterEmitsAttributesOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo terminal";
    // Attributes are written only to a terminal, so the stream has to be the slave side of a
    // pseudo-terminal, not a temporary file.
    std::FILE* tty = std::fopen(ptsname(master), "w");
    ASSERT_NE(tty, nullptr);
    // Static so that the hook lambda needs no capture; cleared because it keeps its contents if
    // the test is repeated.
    static std::vector<int> attrs;
    attrs.clear();
    // The hook notes each attribute instead of writing it, so the check does not depend on the
    // terminal's strings.
    imsg_hook_term_attr = [](std::FILE*, imsg_term_attr a) { attrs.push_back(a); };
    EXPECT_EQ(imsg_fputs("x\x01\x01"
                         "1By\x01\x01"
                         "1By\x01\x01"
                         "0Bz\n",
                         tty),
              0);
    // Bold on: exit stand-out and underline (both off), enter bold; the
    // repeated sequence changes nothing; bold off: all three exits.
    EXPECT_EQ(attrs, (std::vector<int>{IMSG_TERM_EXIT_STANDOUT, IMSG_TERM_EXIT_UNDERLINE,
                                       IMSG_TERM_ENTER_BOLD, IMSG_TERM_EXIT_ATTRIBUTES,
                                       IMSG_TERM_EXIT_STANDOUT, IMSG_TERM_EXIT_UNDERLINE}));
    // Closing the stream writes out what is still buffered, so the master side must still be open
    // at this point.
    std::fclose(tty);
    close(master);
}

TEST_F(ImsgTest, DaemonOutputStaysOneLinePerMessage) {
    imsg_hook_am_daemon = [] { return 1; };
    // The token is a fresh heap string on each call, not a literal, so it may be passed to free.
    imsg_hook_time_token = [] { return strdup("STAMP"); };
    std::FILE* log_out = std::tmpfile();
    // The one-line form applies to the streams registered as the real ones, so the temporary file
    // takes the place of standard output.
    imsg_set_real_streams(log_out, nullptr);
    imsg_print(IMSG_OK, "first\nsecond | third\n", -1);
    imsg_print(IMSG_OK_NP, "odd\n", -1);  // no stamp for odd types
    // The newline inside the message becomes "|" and the bar already in the text is doubled, so
    // the two can be told apart: "first\nsecond | third\n" turns into "first|second || third\n".
    // The final newline stays and ends the record.
    EXPECT_EQ(file_text(log_out), "STAMP first|second || third\nodd\n");
    // Other streams are written as they are.
    std::FILE* other = std::tmpfile();
    EXPECT_EQ(imsg_fputs("a\nb|c\n", other), 0);
    EXPECT_EQ(file_text(other), "a\nb|c\n");
    // The layer must let go of log_out before it is closed, or a later print would use a closed
    // stream.
    imsg_set_real_streams(stdout, nullptr);
    std::fclose(log_out);
    std::fclose(other);
}

TEST_F(ImsgTest, FailingTimeTokenIsReported) {
    imsg_hook_am_daemon = [] { return 1; };
    imsg_hook_time_token = [] { return static_cast<char*>(nullptr); };
    // Without a time stamp the failure is reported, but the message itself must still come out.
    printed p = capture([] { imsg_print(IMSG_WARNING, "w\n", -1); });
    EXPECT_THAT(p.err, HasSubstr("IMSG Internal error (imsg_print_time: date_fmt_token_general "
                                 "failed) - NULL Message."));
    EXPECT_THAT(p.err, HasSubstr("tool: Warning: w\n"));
}

// ---- Catalogs --------------------------------------------------------------

// Writes message sources, builds catalogs with gencat in a fresh directory
// and points NLSPATH at it.
class ImsgCatalog : public ImsgTest {
protected:
    void SetUp() override {
        ImsgTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/imsg_cat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // The base part comes last; it also unsets NLSPATH, which pointed into the directory just
        // removed.
        ImsgTest::TearDown();
    }
    void build(const std::string& name, const std::string& source) {
        std::string msg = dir_ + "/" + name + ".msg";
        // The stream is a temporary that is destroyed at the end of this statement. That closes
        // the file, so gencat finds the complete source.
        std::ofstream(msg) << source;
        std::string cmd = "gencat '" + dir_ + "/" + name + ".cat' '" + msg + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void use_catalogs() {
        // The C library puts the catalog's name in place of %N, so "velka_fb_a" is looked up as
        // velka_fb_a.cat in the test's directory. The reset follows so that the layer starts again
        // with this path.
        setenv("NLSPATH", (dir_ + "/%N.cat").c_str(), 1);
        imsg_reset_for_test();
        imsg_set_app_name("/usr/bin/tool");
    }
    std::string dir_;
};

TEST_F(ImsgCatalog, CatalogTextReplacesDefaultAndMissingMessagesFallBack) {
    // The doubled backslash leaves "\n" as two characters in the source file, and gencat turns
    // them into a newline. Message 1 of set 1 matches index 0 of the table below.
    build("velka_fb_a", "$set 1\n1 bonjour %d\\n\n");
    use_catalogs();
    // The fields are catalog, subsystem, set number, message count, default texts and message
    // numbers.
    const imsg_msg_table t = {"velka_fb_a", "fb/a", 1, 2, test_texts, test_numbers};
    printed p = capture([&] {
        imsg_print(IMSG_OK, &t, 0, 5);
        imsg_print(IMSG_OK, &t, 1);  // number 2 is not in the catalog
    });
    EXPECT_EQ(p.out, "bonjour 5\nplain text\n");
    // A table whose set is not in the catalog prints its defaults.
    const imsg_msg_table other_set = {"velka_fb_a", "fb/a", 2, 2, test_texts, test_numbers};
    p = capture([&] { imsg_print(IMSG_OK, &other_set, 0, 5); });
    EXPECT_EQ(p.out, "hello 5\n");
}

TEST_F(ImsgCatalog, PrefixWordsComeFromTheCatalog) {
    // The prefix words are messages themselves, 18 for warnings and 19 for errors in set 10 of
    // "ks_lib". The space after each colon is part of the message and separates it from the text.
    build("ks_lib", "$set 10\n18 Achtung: \n19 Fehler: \n");
    use_catalogs();
    printed p = capture([] {
        imsg_print(IMSG_WARNING, &test_table, 1);
        imsg_print(IMSG_ERROR, &test_table, 1);
    });
    EXPECT_EQ(p.err, "tool: Achtung: plain text\ntool: Fehler: plain text\n");
}

TEST_F(ImsgCatalog, NoCatalogGivesTheDefaultTextItself) {
    use_catalogs();
    // The pointers are compared, not the characters: without a catalog the caller gets the table's
    // own text and no copy.
    EXPECT_EQ(imsg_cat_extractmsg(&test_table, 0), test_texts[0]);
    // Valid indexes are 0 and 1. The count itself and -1 lie just outside and give null.
    EXPECT_EQ(imsg_cat_extractmsg(&test_table, 2), nullptr);
    EXPECT_EQ(imsg_cat_extractmsg(&test_table, -1), nullptr);
    EXPECT_STREQ(imsg_cat_extractmsg(&_imsg_ks_msg_table, 103), "String buffer too small.\n");
}

struct lookup_step {
    const char* catalog;
    int slot;  // where it is expected afterwards
};

// The message layer's own initialisation takes the first slot for "ks_lib"
// (not installed here, so its handle is -1).
class ImsgCache : public ImsgCatalog {
protected:
    void SetUp() override {
        ImsgCatalog::SetUp();
        // Only c1 to c6 are built. The "velka_fb_m" names used below have no catalog, so opening
        // them fails.
        for (int i = 1; i <= 6; ++i) {
            std::string n = "velka_fb_c" + std::to_string(i);
            build(n, "$set 1\n1 from c" + std::to_string(i) + "\\n\n");
        }
        use_catalogs();
        // This has to follow use_catalogs, whose reset would otherwise undo the filling of slot 0.
        imsg_init();
        int handle = 0;
        ASSERT_STREQ(imsg_cat_cache_slot(0, &handle), "ks_lib");
        ASSERT_EQ(handle, -1);
        // The index names the slot to be filled next, so the tests below start at slot 1.
        ASSERT_EQ(imsg_cat_cache_recycle_index(), 1);
    }
    // Asks for a message only to bring the catalog into the cache; the text is not looked at.
    void lookup(const char* catalog) {
        names_.emplace_back(catalog);
        tables_.push_back(
            imsg_msg_table{names_.back().c_str(), "fb/c", 1, 2, test_texts, test_numbers});
        imsg_cat_extractmsg(&tables_.back(), 0);
    }
    // After each lookup the catalog must sit in the expected slot and that slot must be the
    // current one, whether it was just filled or found again.
    void run(const std::vector<lookup_step>& steps) {
        for (const lookup_step& s : steps) {
            lookup(s.catalog);
            EXPECT_STREQ(imsg_cat_cache_slot(s.slot, nullptr), s.catalog) << s.catalog;
            EXPECT_EQ(imsg_cat_cache_current(), s.slot) << s.catalog;
        }
    }
    // A deque does not move its elements when it grows at the end, so the name pointers in the
    // tables and the addresses of the tables stay valid while lookups are added. A vector would
    // break both.
    std::deque<std::string> names_;
    std::deque<imsg_msg_table> tables_;
};

TEST_F(ImsgCache, OpenCatalogsFillSlotsInTurnThenRecycleTheLeastRecentlyUsed) {
    run({{"velka_fb_c1", 1},
         {"velka_fb_c2", 2},
         {"velka_fb_c3", 3},
         {"velka_fb_c4", 4},
         {"velka_fb_c5", 0}});  // the failed "ks_lib" slot is recycled
    // Five catalogs now fill all five slots. The handle starts at -1 so that the expected 0 can
    // only come from the call.
    for (int slot = 0; slot < 5; ++slot) {
        int handle = -1;
        imsg_cat_cache_slot(slot, &handle);
        EXPECT_EQ(handle, 0) << slot;
    }
    // Use all but c3 again; the sixth catalog then takes c3's slot.
    for (const char* c : {"velka_fb_c5", "velka_fb_c1", "velka_fb_c2", "velka_fb_c4"}) {
        // The pauses keep the times of use apart, so that it is certain which catalog was used
        // longest ago.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lookup(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The order of last use is now c3, c5, c1, c2, c4, with c3 the oldest, so its slot 3 is given
    // up wherever the recycle index stands.
    run({{"velka_fb_c6", 3}});
    const imsg_msg_table c6 = {"velka_fb_c6", "fb/c", 1, 2, test_texts, test_numbers};
    // The text proves that the slot serves the new catalog and not what c3 left behind.
    EXPECT_STREQ(imsg_cat_extractmsg(&c6, 0), "from c6\n");
}

TEST_F(ImsgCache, FailedCatalogsAreRefilledInTurnAtTheRecycleIndex) {
    // No slot ever holds an open catalog here, so the one at the index is free to take each time.
    // The index goes 1, 2, 3, 4, wraps to 0, then passes 1 and 2, which leaves it at 3.
    run({{"velka_fb_m1", 1},
         {"velka_fb_m2", 2},
         {"velka_fb_m3", 3},
         {"velka_fb_m4", 4},
         {"velka_fb_m5", 0},
         {"velka_fb_m6", 1},
         {"velka_fb_m7", 2}});
    EXPECT_EQ(imsg_cat_cache_recycle_index(), 3);
}

TEST_F(ImsgCache, FailedSlotIsTakenBeforeAnOpenCatalogAtTheRecycleIndex) {
    run({{"velka_fb_c1", 1},
         {"velka_fb_m1", 2},
         {"velka_fb_c2", 3},
         {"velka_fb_c3", 4},
         // The recycle index is at slot 0 (failed "ks_lib"): taken.
         {"velka_fb_m2", 0},
         // Now it is at slot 1, an open catalog: the first failed slot is
         // taken instead and c1 stays.
         {"velka_fb_m3", 0}});
    EXPECT_STREQ(imsg_cat_cache_slot(1, nullptr), "velka_fb_c1");
    // The search for a failed slot begins at 0, where m2 had just been put, so m2 is replaced and
    // m1 in slot 2 stays.
    EXPECT_STREQ(imsg_cat_cache_slot(2, nullptr), "velka_fb_m1");
    // A catalog in the cache is found again without a refill.
    run({{"velka_fb_c2", 3}, {"velka_fb_m1", 2}});
}

}  // namespace
