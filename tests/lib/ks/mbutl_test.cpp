// Multibyte, wide and UTF text.
#include "ks/mbutl.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks/strutl.h"
#include "strutl_locale.h"

namespace {

// Exercises the multibyte, wide-character and UTF conversion functions with literal byte
// sequences, covering valid, cut and invalid input and buffers that are too small. The cases that
// depend on the locale ask for it first, since the same bytes count differently under UTF-8 and
// under "C". The case tables further down pair each input with its expected result, and their
// loops prefill the outputs so that a value the call did not write shows up.
TEST(Mbutl, LengthsInUtf8) {
    REQUIRE_UTF8_LOCALE(loc);
    EXPECT_EQ(strutl_get_sys_char_type(), 0);
    EXPECT_EQ(strutl_mblen("", 4), 0);
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffa"
    // would be read as one escape.
    EXPECT_EQ(strutl_mblen("\xff"
                           "a",
                           4),
              1);  // invalid sequence
    EXPECT_EQ(strutl_mblen("\xc3\xa9", 4), 2);
    EXPECT_EQ(strutl_mblen("\xe2\x82", 4), 1);  // cut character
    // Four bytes but three characters, as the last two bytes form one.
    EXPECT_EQ(strutl_mb_strlen("ab\xc3\xa9"), 3);
    EXPECT_EQ(strutl_mb_strlen("a\xff"
                               "b"),
              3);

    const char* s = "\xc3\xa9z";
    const char* tail = nullptr;
    EXPECT_STREQ(strutl_mb_char_from_str(s, &tail), "\xc3\xa9");
    EXPECT_EQ(tail, s + 2);
    tail = s;
    EXPECT_STREQ(strutl_mb_char_from_str("", &tail), "");
    EXPECT_EQ(tail, s);  // untouched for an empty string

    EXPECT_EQ(strutl_wide_char_from_str(s, &tail), static_cast<wchar_t>(0xE9));
    EXPECT_EQ(tail, s + 2);
    EXPECT_EQ(strutl_wide_char_from_str(nullptr, nullptr), 0);
    tail = s;
    EXPECT_EQ(strutl_wide_char_from_str("", &tail), 0);
    EXPECT_EQ(tail, s);  // untouched for an empty string, as above
    // A null string leaves the tail pointer alone, just as an empty one does.
    EXPECT_EQ(strutl_wide_char_from_str(nullptr, &tail), 0);
    EXPECT_EQ(tail, s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(strutl_wide_char_from_str("\xff"
                                        "a",
                                        &tail),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid multibyte character: \xff"), std::string::npos) << err;
}

TEST(Mbutl, LengthsInSingleByteMode) {
    REQUIRE_LOCALE(loc, "C");
    EXPECT_EQ(strutl_get_sys_char_type(), 1);
    // The same four bytes give 3 in the UTF-8 test; here each byte is a character.
    EXPECT_EQ(strutl_mb_strlen("ab\xc3\xa9"), 4);
}

TEST(Mbutl, WideConversionsRoundTrip) {
    REQUIRE_UTF8_LOCALE(loc);
    stg_area area = stg_create_area(512);
    ASSERT_NE(area, STG_AREA_NULL);
    // Characters of one, two and three bytes: six bytes become three wide characters.
    wchar_t* ws = strutl_cvt_str_to_wide_str("a\xc3\xa9\xe2\x82\xac", area);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(strutl_wide_strlen(ws), 3);
    EXPECT_EQ(ws[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(ws[2], static_cast<wchar_t>(0x20AC));
    char* back = strutl_cvt_wide_str_to_str(ws, area);
    EXPECT_STREQ(back, "a\xc3\xa9\xe2\x82\xac");

    // One capture spans all three failing calls. The fatal assertions wait until it has ended,
    // since an early return would leave stderr captured.
    testing::internal::CaptureStderr();
    wchar_t* bad = strutl_cvt_str_to_wide_str("a\xff", area);
    // 0xD800 is a surrogate and has no UTF-8 form. The valid letter before it shows that a failure
    // gives an empty string, not the part converted so far.
    const wchar_t unconvertible[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    char* bad2 = strutl_cvt_wide_str_to_str(unconvertible, area);
    EXPECT_EQ(strutl_cvt_str_to_wide_str(nullptr, area), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad[0], L'\0');
    ASSERT_NE(bad2, nullptr);
    EXPECT_STREQ(bad2, "");
    EXPECT_NE(err.find("Error converting string to wide char string: a\xff"), std::string::npos);
    EXPECT_NE(err.find("Error converting wide char string to string."), std::string::npos);
    EXPECT_NE(err.find("The string to be converted is null."), std::string::npos);
    stg_delete_area(&area);
}

TEST(Mbutl, CharacterClasses) {
    REQUIRE_UTF8_LOCALE(loc);
    // A row holds the input, the class mask, the expected answer and the expected length in bytes.
    // A mask of 0 accepts even the invalid byte, which still has length 1.
    struct class_case {
        const char* p;
        int mask;
        int in;
        int len;
    } const cases[] = {
        {"a", 0x21, 1, 1},
        {"7", 0x21, 0, 1},
        {"7", 0, 1, 1},
        {"\xc3\xa9", STRUTL_CHAR_ALPHA | STRUTL_CHAR_LOWER, 1, 2},
        {"\xc3\x89", STRUTL_CHAR_UPPER, 1, 2},
        {"\xc3\x89", STRUTL_CHAR_LOWER, 0, 2},
        {"f", STRUTL_CHAR_XDIGIT, 1, 1},
        {" ", STRUTL_CHAR_SPACE | STRUTL_CHAR_PRINT, 1, 1},
        {"!", STRUTL_CHAR_PUNCT | STRUTL_CHAR_GRAPH, 1, 1},
        {"\xff", STRUTL_CHAR_ALPHA, 0, 1},  // invalid: the byte table
        {"\xff", 0, 1, 1},
    };
    for (const auto& c : cases) {
        int len = -1;
        EXPECT_EQ(strutl_test_char(c.p, 4, c.mask, &len), c.in) << c.p << " " << c.mask;
        EXPECT_EQ(len, c.len) << c.p;
    }
    // With no bytes to look at the answer is 0, and the length pointer may be null.
    EXPECT_EQ(strutl_test_char("a", 0, STRUTL_CHAR_ALPHA, nullptr), 0);
}

TEST(Mbutl, CaseConversion) {
    char out[8];
    // The size includes the terminator: of ten letters seven fit in 8 bytes, and the result 0
    // reports the cut.
    EXPECT_EQ(strutl_cvt_case_string("abcdefghij", 1, 8, out), 0);
    EXPECT_STREQ(out, "ABCDEFG");
    EXPECT_EQ(strutl_cvt_case_string("MiXeD", 0, sizeof out, out), 1);
    EXPECT_STREQ(out, "mixed");
    // A size of 1 has no room for a terminator, so only out[0] is compared.
    EXPECT_EQ(strutl_cvt_case_char("q", 1, 1, out), 1);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_EQ(strutl_cvt_case_char("q", 0, 1, out), 0);
    EXPECT_EQ(strutl_stricoll("HeLLo", "hello"), 0);
    // A plain byte comparison would put "BANANA" first, as 'B' (0x42) is below 'a' (0x61).
    EXPECT_LT(strutl_stricoll("apple", "BANANA"), 0);
}

TEST(Mbutl, CaseConversionOfMultibyteCharacters) {
    REQUIRE_UTF8_LOCALE(loc);
    char out[16];
    EXPECT_EQ(strutl_cvt_case_string("\xc3\xa9t\xc3\xa9", 1, sizeof out, out), 1);
    EXPECT_STREQ(out, "\xc3\x89T\xc3\x89");
    // A character never goes in partly.
    EXPECT_EQ(strutl_cvt_case_string("a\xc3\xa9", 1, 3, out), 0);
    // Of 3 bytes, 'A' and the terminator take two, which leaves one for a two-byte character, so
    // it is dropped whole.
    EXPECT_STREQ(out, "A");
    // An invalid byte is copied unchanged.
    EXPECT_EQ(strutl_cvt_case_string("a\xff"
                                     "b",
                                     1, sizeof out, out),
              1);
    EXPECT_STREQ(out, "A\xff"
                      "B");
    EXPECT_EQ(strutl_stricoll("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"), 0);
}

TEST(Mbutl, ShiftJisToEuc) {
    // Each lead byte covers two EUC rows, and a second byte of 0x9F or more selects the later one.
    // For 0x88 0x9F that is row (0x88 - 0x81) * 2 + 2 = 16, cell 1; adding 0xA0 to both gives
    // 0xB0A1.
    struct sjis_case {
        int s1, s2, code;
    } const cases[] = {
        {0x88, 0x9F, 0xB0A1}, {0x82, 0xA0, 0xA4A2}, {0x81, 0x40, 0xA1A1},  // ideographic space
        {0xE0, 0x40, 0xDFA1},                                              // first row past 0x9F
        {0x88, 0x80, 0xAFE0},  // second byte 0x7F and above
    };
    for (const auto& c : cases) {
        unsigned char hi = 0, lo = 0;
        EXPECT_EQ(strutl_cvt_sjis_to_euc(c.s1, c.s2, &hi, &lo), c.code) << std::hex << c.s1 << c.s2;
        EXPECT_EQ(hi, (c.code >> 8) & 0xFF);
        EXPECT_EQ(lo, c.code & 0xFF);
    }
    // Both output pointers may be null; the code is still returned.
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x88, 0x9F, nullptr, nullptr), 0xB0A1);
}

TEST(MbutlUtf, Utf16To8) {
    struct to8_case {
        // One UTF-16 unit per element. 0xD83D 0xDE00 join to U+1F600 and give four bytes, while in
        // reverse order each is encoded alone in three.
        std::vector<std::uint32_t> units;
        int size;
        int status;
        std::string out;
    } const cases[] = {
        {{0xD83D, 0xDE00}, 16, 0, "\xf0\x9f\x98\x80"},
        {{0xD800}, 16, 0, "\xed\xa0\x80"},  // unpaired surrogate
        {{0xDE00, 0xD83D}, 16, 0, "\xed\xb8\x80\xed\xa0\xbd"},
        {{'A', 0xE9}, 2, 3, "A"},  // é does not fit
        {{'A', 0xE9}, 3, 0, "A\xc3\xa9"},
        {{0x20AC}, 3, 0, "\xe2\x82\xac"},
        {{}, 4, 0, ""},
        {{0x7FFFFFFF}, 8, 0, "\xef\xbf\xbd"},  // no UTF-16 unit
    };
    for (const auto& c : cases) {
        // The size passed leaves out the terminator, so the buffer has one byte more: 0x20AC fills
        // all 3 bytes and still succeeds. The 'z' fill exposes a missing terminator.
        std::vector<char> dst(static_cast<std::size_t>(c.size) + 1, 'z');
        EXPECT_EQ(
            strutl_utf16to8(dst.data(), c.units.data(), static_cast<int>(c.units.size()), c.size),
            c.status);
        EXPECT_STREQ(dst.data(), c.out.c_str());
    }
}

TEST(MbutlUtf, Utf8To16) {
    // Status 1 means the input ends inside a character, 3 that the output is full. In both cases
    // consumed counts only the bytes of whole characters already converted, so "a\xe2\x82" gives
    // 1.
    struct to16_case {
        std::string in;
        int capacity;
        int status;
        int consumed;
        std::vector<std::uint32_t> out;
    } const cases[] = {
        {"\xc3\xa9", 8, 0, 2, {0xE9}},
        {"\xf0\x9f\x98\x80", 8, 0, 4, {0xD83D, 0xDE00}},
        {"\xe2\x82", 8, 1, 0, {}},  // cut inside a character
        {"a\xe2\x82", 8, 1, 1, {'a'}},
        {"\xf0\x9f\x98\x80", 1, 3, 0, {}},  // the pair does not fit
        {"ab", 1, 3, 1, {'a'}},
        {"", 4, 0, 0, {}},
        {"\xf4\x90\x80\x80", 4, 0, 4, {0xFFFD}},      // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", 4, 0, 5, {0xFFFD}},  // five-byte form
        {"\xfc\x84", 4, 1, 0, {}},                    // six-byte form, cut
    };
    for (const auto& c : cases) {
        // The extra element takes the closing zero, which the capacity does not count.
        std::vector<std::uint32_t> dst(static_cast<std::size_t>(c.capacity) + 1, 0x55);
        int consumed = -1;
        EXPECT_EQ(strutl_utf8to16(dst.data(), c.in.data(), static_cast<int>(c.in.size()),
                                  c.capacity, &consumed),
                  c.status)
            << c.in;
        EXPECT_EQ(consumed, c.consumed) << c.in;
        for (std::size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(dst[i], c.out[i]) << c.in << " " << i;
        // The zero must follow the last converted unit on the failing statuses too.
        EXPECT_EQ(dst[c.out.size()], 0u) << c.in;
    }
}

}  // namespace
