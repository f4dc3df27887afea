// Display width: measuring, cutting, filling, tab expansion and style
// stripping.
#include "ks/imsg_width.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "strutl_locale.h"

namespace {

// Three two-byte characters (U+00E9) in UTF-8.
const char* const three_e = "\xc3\xa9\xc3\xa9\xc3\xa9";
// A wide (two-column) character, U+4E2D.
const char* const wide = "\xe4\xb8\xad";

// In "C" each byte is one character of one column, so the three two-byte characters measure 6. A
// byte count of 0 and an empty string both give width 0.
TEST(ImsgWidth, SingleByteLocaleCountsBytes) {
    REQUIRE_LOCALE(loc, "C");
    EXPECT_EQ(imsg_strwidth(three_e), 6);
    EXPECT_EQ(imsg_charcount(three_e), 6);
    EXPECT_EQ(imsg_disp_width("abc", 0), 0);
    EXPECT_EQ(imsg_disp_width("", 1), 0);
}

TEST(ImsgWidth, MultibyteLocaleCountsCharactersAndColumns) {
    REQUIRE_LOCALE(loc, "C.UTF-8", "en_US.UTF-8");
    EXPECT_EQ(imsg_charcount(three_e), 3);
    EXPECT_EQ(imsg_strwidth(three_e), 3);
    // The second argument counts bytes, not characters: the 3 bytes of one wide character give 2
    // columns. In the next check the columns add up as 1 + 2 + 1 = 4.
    EXPECT_EQ(imsg_disp_width(wide, 3), 2);
    EXPECT_EQ(imsg_strwidth((std::string("a") + wide + "b").c_str()), 4);
    // An invalid sequence counts its bytes.
    EXPECT_EQ(imsg_disp_width("\xff\xfe", 2), 2);
}

TEST(ImsgWidth, TruncateNeverSplitsACharacter) {
    REQUIRE_LOCALE(loc, "C.UTF-8", "en_US.UTF-8");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", three_e);
    // The limit is in bytes. Cutting at 5 would leave half of the third character, so the cut
    // moves back to 4. The result is 1 when text was removed and 0 when it already fitted, as in
    // the second call.
    EXPECT_EQ(imsg_truncate(buf, 5), 1);
    EXPECT_STREQ(buf, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(imsg_truncate(buf, 4), 0);
    EXPECT_STREQ(buf, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(imsg_truncate(nullptr, 3), 0);
}

// A limit of -1 leaves the text uncut, while another negative limit such as -5 acts as 0 and drops
// it all. keep_tail picks which end survives a cut, and right puts the fill in front of the text.
struct make_width_case {
    const char* text;
    int width, limit, keep_tail, right;
    const char* out;
    int result_width;
};

class ImsgMakeWidth : public ::testing::TestWithParam<make_width_case> {};

TEST_P(ImsgMakeWidth, FitsTheText) {
    REQUIRE_LOCALE(loc, "C");
    const make_width_case& c = GetParam();
    char buf[32] = "untouched";
    // Both outputs start with values no case expects, so a call that returns 1 without storing
    // them is noticed.
    int w = -7;
    ASSERT_EQ(imsg_make_width(c.text, c.width, c.limit, c.keep_tail, c.right, sizeof buf, buf, &w),
              1);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(w, c.result_width);
}

// The cut comes before the fill: "abc" with limit 2 and keep_tail becomes "bc", then four blanks
// bring it to width 6. The width is only a minimum, so "abcdef" with width 3 stays 6 columns long.
INSTANTIATE_TEST_SUITE_P(Cases, ImsgMakeWidth,
                         ::testing::Values(make_width_case{"abc", 6, -1, 0, 1, "   abc", 6},
                                           make_width_case{"abc", 6, 2, 1, 0, "bc    ", 6},
                                           make_width_case{"abc", 6, 2, 0, 0, "ab    ", 6},
                                           make_width_case{"abcdef", 3, -1, 0, 0, "abcdef", 6},
                                           make_width_case{"abc", 0, -5, 0, 0, "", 0},
                                           make_width_case{"abc", 2, -5, 1, 1, "  ", 2}));

TEST(ImsgWidth, MakeWidthByColumnsInAMultibyteLocale) {
    REQUIRE_LOCALE(loc, "C.UTF-8", "en_US.UTF-8");
    std::string text = std::string(wide) + wide + "x";  // 5 columns
    char buf[32];
    int w = 0;
    ASSERT_EQ(imsg_make_width(text.c_str(), 4, 3, 0, 0, sizeof buf, buf, &w), 1);
    EXPECT_EQ(std::string(buf), std::string(wide) + "  ");  // the second would pass 3
    EXPECT_EQ(w, 4);
    // Keeping the tail, x takes 1 column and the wide character before it 2, which just reaches
    // the limit of 3. Width 0 asks for no fill.
    ASSERT_EQ(imsg_make_width(text.c_str(), 0, 3, 1, 0, sizeof buf, buf, &w), 1);
    EXPECT_EQ(std::string(buf), std::string(wide) + "x");
    EXPECT_EQ(w, 3);
}

TEST(ImsgWidth, MakeWidthRefusesAResultThatDoesNotFit) {
    char buf[6] = "keep";
    int w = -1;
    // Six columns of ASCII need 7 bytes with the terminator, one more than buf has. A refusal
    // returns 0 and leaves both the buffer and the width as they were.
    EXPECT_EQ(imsg_make_width("abc", 6, -1, 0, 0, sizeof buf, buf, &w), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(w, -1);
}

// start is the column at which the text begins and only moves the tab stops; cols counts just the
// columns produced. With tab 4 and start 2, "\tz" needs two blanks to reach column 4, so cols is
// 3.
struct detab_case {
    int tab, start;
    const char* text;
    int limit;
    std::size_t size;
    const char* out;
    int cols, bytes, result;
};

class ImsgDetab : public ::testing::TestWithParam<detab_case> {};

TEST_P(ImsgDetab, ExpandsOneLine) {
    REQUIRE_LOCALE(loc, "C");
    const detab_case& c = GetParam();
    char buf[64];
    int cols = -1, bytes = -1;
    EXPECT_EQ(imsg_detabify_general(c.tab, c.start, c.text, c.limit, c.size, buf, &cols, &bytes),
              c.result);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(cols, c.cols);
    EXPECT_EQ(bytes, c.bytes);
}

// A newline ends the expansion; it is copied and counted in bytes but not in cols, so "ab\ncd"
// gives 2 and 3. Tabs are all or nothing: in "a\tb" the tab would reach column 8, past limit 5, so
// only "a" is written and the result is 0. Size 4 leaves room for three characters and the
// terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImsgDetab,
    ::testing::Values(detab_case{8, 0, "\tx\ty", -1, 64, "        x       y", 17, 17, 1},
                      detab_case{4, 2, "\tz", -1, 64, "  z", 3, 3, 1},
                      detab_case{8, 0, "ab\ncd", -1, 64, "ab\n", 2, 3, 1},
                      detab_case{8, 0, "\nab", -1, 64, "\n", 0, 1, 1},
                      detab_case{8, 0, "", -1, 64, "", 0, 0, 1},
                      detab_case{8, 0, "abcdef", 4, 64, "abcd", 4, 4, 0},  // column limit
                      detab_case{8, 0, "abcdef", -1, 4, "abc", 3, 3, 0},   // buffer limit
                      detab_case{8, 0, "a\tb", 5, 64, "a", 1, 1, 0},  // a tab passing the limit
                      detab_case{8, 0, "abc", -3, 64, "", 0, 0, 0}));

TEST(ImsgWidth, DetabifyUsesTheProcessTabSize) {
    // CORVANDEL_TAB_SIZE is not set in the test environment: 8.
    char buf[32];
    int cols = 0, bytes = 0;
    EXPECT_EQ(imsg_detabify("\tx", -1, sizeof buf, buf, &cols, &bytes), 1);
    EXPECT_EQ(cols, 9);
    EXPECT_EQ(bytes, 9);
}

TEST(ImsgWidth, DetabifyWithAZeroBufferWritesNothing) {
    char buf[2] = "k";
    int cols = -1, bytes = -1;
    // With size 0 there is no room even for a terminator, so buf is not touched, yet both counts
    // are still set to 0.
    EXPECT_EQ(imsg_detabify_general(8, 0, "abc", -1, 0, buf, &cols, &bytes), 0);
    EXPECT_STREQ(buf, "k");
    EXPECT_EQ(cols, 0);
    EXPECT_EQ(bytes, 0);
}

// A style sequence is two \x01 bytes, a digit 0 or 1, and a letter B, U or I. The literals are
// split after \x01 because a following digit or B would otherwise be read as part of the hex
// escape.
TEST(ImsgWidth, StripStyleCharsKeepsWhatIsNoStyleSequence) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x01\x01"
         "1Bbold\x01\x01"
         "0B plain",
         "bold plain"},
        {"\x01\x01"
         "1Uu\x01\x01"
         "0U\x01\x01"
         "1Ii",
         "ui"},
        {"a\x01\x01"
         "1Xb",
         "a\x01\x01"
         "1Xb"},  // not a style letter
        {"a\x01\x01"
         "2Bb",
         "a\x01\x01"
         "2Bb"},                           // not an on/off digit
        {"tail\x01\x01", "tail\x01\x01"},  // incomplete
    };
    for (const auto& c : cases) {
        char buf[64];
        char* end = imsg_strip_style_chars(buf, c.in);
        EXPECT_STREQ(buf, c.out);
        // The returned pointer is the terminator of the stripped text, so a caller can go on
        // appending there.
        EXPECT_EQ(end, buf + std::strlen(c.out));
    }
}

}  // namespace
