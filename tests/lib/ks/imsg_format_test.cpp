// Message formatting, test tagging and the capture log.
#include "ks/imsg_format.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/stg.h"
#include "ks/testing.h"

namespace {

// "ks/imsg" index 3: "Unable to open file \"%s\":  %s\n", catalog number 6.
constexpr int open_failed = 3;

// Tagging, capture logging and the application name are process-wide state, as is the environment
// that switches them on. The fixture therefore clears them on both sides of a test, so neither a
// variable set by the caller nor one left by the previous test changes the expected texts.
class ImsgFormat : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("CORVANDEL_IMSG_CAPTURE_LOG");
        unsetenv("CORVANDEL_ENABLE_ATE_MESSAGES");
        imsg_init();
        imsg_ate_reset_for_test();
    }
    // Starts the message layer anew, so that its initialisation reads the
    // switches from the environment as at process start.
    static void restart_message_layer() {
        // The resets go before imsg_init, so that it starts from no earlier state. A test has to
        // call setenv before this helper; a variable changed afterwards is not what the test
        // measures.
        imsg_reset_for_test();
        imsg_ate_reset_for_test();
        imsg_init();
    }
    void TearDown() override {
        imsg_ate_reset_for_test();
        unsetenv("CORVANDEL_IMSG_CAPTURE_LOG");
        unsetenv("CORVANDEL_ENABLE_ATE_MESSAGES");
        // One test names the application, and that name becomes part of typed prefixes. Clearing
        // it keeps the name out of the next test.
        imsg_set_app_name(nullptr);
    }
};

// The return value follows snprintf: it is the length the whole text would have. Thirty characters
// into ten bytes leave nine and a terminator but return 30, so a caller detects cutting by
// comparing the result with the buffer size.
TEST_F(ImsgFormat, BoundedFormattingReportsTheWholeLength) {
    char buf[10];
    std::string text(30, 'x');
    EXPECT_EQ(imsg_snprintf(buf, sizeof buf, "%s", -1, text.c_str()), 30);
    EXPECT_EQ(std::string(buf), std::string(9, 'x'));

    char big[128];
    // The arguments after the table are the message index and then the values. The length is 20
    // for the words and blank, 4 for the quoted path, 3 for the colon and two blanks, 4 for "gone"
    // and 1 for the newline, which makes 32.
    EXPECT_EQ(imsg_snprintf(big, sizeof big, &_imsg_ks_msg_table, open_failed, "/p", "gone"), 32);
    EXPECT_STREQ(big, "Unable to open file \"/p\":  gone\n");
    // With a literal format the index slot holds -1. It is not consumed as a value: the two
    // conversions take 4 and 2.
    EXPECT_EQ(imsg_sprintf(big, "%d-%d", -1, 4, 2), 3);
    EXPECT_STREQ(big, "4-2");
    EXPECT_EQ(imsg_sprintf(big, &_imsg_ks_msg_table, 14), 4);
    EXPECT_STREQ(big, "Ok: ");
}

// The three bad calls are an index the table cannot serve, a null format and a null table. Each
// returns -1. Their complaints are captured together, so the searches show that each text
// appeared, not which call wrote it.
TEST_F(ImsgFormat, BadCallsAreReported) {
    char buf[64] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(imsg_snprintf(buf, sizeof buf, &_imsg_ks_msg_table, 104), -1);
    EXPECT_EQ(imsg_snprintf(buf, sizeof buf, static_cast<const char*>(nullptr), -1), -1);
    EXPECT_EQ(imsg_snprintf(buf, sizeof buf, static_cast<const imsg_msg_table*>(nullptr), 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IMSG Internal error (vsprintf) - tbl "), std::string::npos) << err;
    EXPECT_NE(err.find(", num 104."), std::string::npos) << err;
    EXPECT_NE(err.find("IMSG Internal error (vsprintf/NOMSG) - NULL Message."), std::string::npos)
        << err;
}

// The two sizes are the first and the largest buffer to try. A hundred characters outgrow 16 bytes
// but fit within 1024, so the buffer is enlarged, and the caller gets a heap string to release
// with stg_free.
TEST_F(ImsgFormat, DynamicLength) {
    char* out = nullptr;
    std::string text(100, 'y');
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 16, 1024, "%s", -1, text.c_str()), 100);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), text);
    stg_free(out);

    // The pointer starts as a non-null dummy, so the null check proves that a failed call
    // overwrites it. The text needs 101 bytes with its terminator, more than the maximum of 64.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 16, 64, "%s", -1, text.c_str()), -1);
    EXPECT_EQ(out, nullptr);
    // A start size of zero and a start size above the maximum are both refused with -1, even
    // though the text "x" would fit.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 0, 64, "x", -1), -1);
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 64, 16, "x", -1), -1);

    // A text that cannot be formatted at all ends the retries, also when
    // the start and maximum sizes are equal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(imsg_dynamic_len_snprintf(&out, 32, 32, &_imsg_ks_msg_table, 500), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
}

// The result counts the message without its prefix: "disk d0 full" and its newline are 13,
// although the buffer also holds "tool: Error: ". The prefix uses the last component of the
// application path.
TEST_F(ImsgFormat, TypedFormattingPutsThePrefixFirst) {
    imsg_set_app_name("/usr/bin/tool");
    char buf[64];
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof buf, IMSG_ERROR, "disk %s full\n", -1, "d0"), 13);
    EXPECT_STREQ(buf, "tool: Error: disk d0 full\n");
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof buf, IMSG_WARNING_NP, "bare", -1), 4);
    EXPECT_STREQ(buf, "bare");
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof buf, IMSG_TRACE, "t", -1), 1);
    EXPECT_EQ(std::strncmp(buf, ">>> ", 4), 0) << buf;
    EXPECT_NE(std::strstr(buf, " (tool): t"), nullptr) << buf;

    char small[8];
    testing::internal::CaptureStderr();
    // The prefix "tool: Error: " alone has 13 characters and cannot fit in 8 bytes. That is an
    // error with a message, unlike a long message text, which is merely cut.
    EXPECT_EQ(imsg_snprintf_type(small, sizeof small, IMSG_ERROR, "x", -1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("String buffer too small."), std::string::npos) << err;
}

// The record's ID line joins the table's name, the index 3 and the catalog number 6. The raw text
// shows its newline as backslash and n, which keeps the format on one line of the record.
TEST_F(ImsgFormat, TaggedRecordOfACatalogMessage) {
    imsg_ate_enable_tagging();
    EXPECT_EQ(imsg_ate_tagging_is_enabled(), 1);
    char buf[512];
    int n =
        imsg_snprintf(buf, sizeof buf, &_imsg_ks_msg_table, open_failed, "/tmp/x", "No such file");
    const std::string want = "\nTAG_ID:ks/imsg!!3!!6:END_ID\n"
                             "TAG_RAW:Unable to open file \"%s\":  %s\\n:END_RAW\n"
                             "TAG_VALUES:/tmp/x!!No such file:END_VALUES\n";
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));

    // Cut to the buffer, whole length reported.
    char small[16];
    // The record differs from the first only in its last value: "e" is 11 characters shorter than
    // "No such file".
    EXPECT_EQ(imsg_snprintf(small, sizeof small, &_imsg_ks_msg_table, open_failed, "/tmp/x", "e"),
              static_cast<int>(want.size()) - 11);
    EXPECT_EQ(std::strlen(small), 15u);

    // Typed and plain formatting outside a tagged call stay untagged.
    EXPECT_EQ(imsg_sprintf(buf, "%s", -1, "plain"), 5);
    EXPECT_STREQ(buf, "plain");
    imsg_ate_disable_tagging();
    EXPECT_EQ(imsg_snprintf(buf, sizeof buf, "%s", -1, "plain"), 5);
}

// The switch is off here, so the record comes from IMSG_TAG_ALWAYS alone. A literal has no table,
// hence "no subsys" and -1 twice. "%%" yields no value, and the width 6 taken by "%*d" shows only
// as padding in "    42".
TEST_F(ImsgFormat, TaggedValuesOfEveryKind) {
    char buf[1024];
    int x = 0;
    // Not a literal, so the compiler leaves the null string argument alone.
    const std::string fmt = "%d|%s|%5.2f|%c|%lu|%lld|%%|%*d|%s|%x|%ld|%llu|%s\t%p\n";
    imsg_snprintf_taggable(IMSG_TAG_ALWAYS, buf, sizeof buf, fmt.c_str(), -1, -12, "a\tb", 3.14159,
                           'Q', 4000000000ul, -9000000000ll, 6, 42, static_cast<char*>(nullptr),
                           255u, -5l, 18000000000000000000ull, "line\nend", static_cast<void*>(&x));
    // The printed form of a pointer is left to the C library, so the expected text is made with
    // the same library.
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void*>(&x));
    const std::string want =
        std::string("\nTAG_ID:no subsys!!-1!!-1:END_ID\n") +
        "TAG_RAW:%d|%s|%5.2f|%c|%lu|%lld|%%|%*d|%s|%x|%ld|%llu|%s\\t%p\\n:END_RAW\n" +
        "TAG_VALUES:-12!!a\\tb!! 3.14!!Q!!4000000000!!-9000000000!!    42!!"
        "<<<NULL STRING>>>!!ff!!-5!!18000000000000000000!!line\\nend!!" +
        ptr + ":END_VALUES\n";
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(imsg_ate_tagging_is_enabled(), 0);  // kind 3 puts the switch back

    imsg_ate_enable_tagging();
    EXPECT_EQ(imsg_snprintf_taggable(IMSG_TAG_NEVER, buf, sizeof buf, "%d", -1, 7), 1);
    EXPECT_STREQ(buf, "7");
}

TEST_F(ImsgFormat, PrintedMessagesAreTagged) {
    imsg_ate_enable_tagging();
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, open_failed, "/p", "denied");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: \nTAG_ID:ks/imsg!!3!!6:END_ID\nTAG_RAW:Unable to open file"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("TAG_VALUES:/p!!denied:END_VALUES\n"), std::string::npos) << err;
}

// The value is compared without regard to case, and "yes" does not count as true. Each setenv
// needs its own restart to take effect.
TEST_F(ImsgFormat, SwitchesFromTheEnvironment) {
    setenv("CORVANDEL_ENABLE_ATE_MESSAGES", "tRuE", 1);
    restart_message_layer();
    EXPECT_EQ(imsg_ate_tagging_is_enabled(), 1);
    setenv("CORVANDEL_ENABLE_ATE_MESSAGES", "yes", 1);
    restart_message_layer();
    EXPECT_EQ(imsg_ate_tagging_is_enabled(), 0);
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they were
// written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(ImsgFormat, CaptureLogByteForByte) {
    // mkdtemp writes the finished name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/imsg_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = std::string(dir) + "/cap";
    setenv("CORVANDEL_IMSG_CAPTURE_LOG", base.c_str(), 1);
    restart_message_layer();
    std::string file = base + "." + std::to_string(getpid());
    EXPECT_EQ(std::string(imsg_ate_capture_file()), file);

    char buf[128];
    imsg_snprintf(buf, sizeof buf, &_imsg_ks_msg_table, open_failed, "/a", "b");
    imsg_snprintf(buf, sizeof buf, "literal %d", -1, 1);  // literals are not captured
    imsg_sprintf(buf, &_imsg_ks_msg_table, 14);           // not a capturing path
    // A print whose text outgrows the first buffer is logged once.
    std::string huge(20000, 'h');
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, open_failed, huge.c_str(), "x");
    testing::internal::GetCapturedStderr();

    // A line holds the library, the subsystem, the catalog number and the unformatted text. The
    // text's own newline is followed by the one that ends the line. Two of the four calls above
    // are logged, hence the line twice after the header.
    const std::string line = "ks_lib : ks/imsg : 6 : Unable to open file \"%s\":  %s\n\n";
    EXPECT_EQ(read_file(file), "## library : subsys : msg ID : msg text\n" + line + line);

    // The file is reopened for each line, so it may be removed meanwhile.
    std::remove(file.c_str());
    imsg_snprintf(buf, sizeof buf, &_imsg_ks_msg_table, open_failed, "/a", "b");
    // The recreated file holds the line alone: the header is not written again.
    EXPECT_EQ(read_file(file), line);
    std::remove(file.c_str());
    rmdir(dir);
}

TEST_F(ImsgFormat, OverlongCaptureNameIsRefused) {
    std::string name = "/tmp/" + std::string(1100, 'c');
    setenv("CORVANDEL_IMSG_CAPTURE_LOG", name.c_str(), 1);
    restart_message_layer();
    EXPECT_STREQ(imsg_ate_capture_file(), "");
    // This name has 5 + 1017 = 1022 characters. The dot and a pid of at least one digit bring it
    // to 1024 or more, so the check has to cover the complete file name and not just the
    // variable's value.
    std::string edge = "/tmp/" + std::string(1017, 'c');  // the pid no longer fits
    setenv("CORVANDEL_IMSG_CAPTURE_LOG", edge.c_str(), 1);
    restart_message_layer();
    EXPECT_STREQ(imsg_ate_capture_file(), "");
}

}  // namespace
