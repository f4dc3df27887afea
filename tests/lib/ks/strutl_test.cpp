// String search, copy, edit and concatenation.
#include "ks/strutl.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strutl_locale.h"

namespace {

// Checks the strutl calls that search, compare, copy, edit and join strings, on inputs short
// enough to count the offsets by hand. Searches return a found flag and store the offset
// separately, so the tests preset the offset to see whether a failed search writes it. Edits work
// in place on local arrays and get the array size, which includes the terminating null. Joined
// strings come from the heap, to be freed one by one, or from an area that is deleted as a whole.
// The last two tests switch to a multibyte locale and are skipped when none is installed.
struct search_case {
    const char* s;
    int start;
    const char* sub;
    int found;
    int off;
};

TEST(StrutlSearch, FindStr) {
    // The last row needs a second try: at offset 0 the 'a' fits but the next byte does not, and
    // the search has to resume at 1, not 2.
    const search_case cases[] = {
        {"abc", 1, "", 1, 1},                               // empty substring found at the start
        {"abc", 3, "", 0, 3},                               // a start at the null finds nothing
        {"abcabc", 1, "abc", 1, 3}, {"abc", 0, "x", 0, 3},  // none: offset of the null
        {"abc", 0, "bcd", 0, 3},                            // a match may not run past the end
        {"aab", 0, "ab", 1, 1},
    };
    for (const auto& c : cases) {
        int off = -7;
        EXPECT_EQ(strutl_find_str(c.s, c.start, c.sub, &off), c.found) << c.s << " " << c.sub;
        EXPECT_EQ(off, c.off) << c.s << " " << c.sub;
    }
}

TEST(StrutlSearch, FindStrRange) {
    struct range_case {
        // A failed search stores where it stopped: the limit 3 for a start of 1, or the start 4
        // when that is already beyond the limit.
        int start, limit, found, off;
    } const cases[] = {
        {0, 3, 1, 0}, {1, 3, 0, 3},  // only starts before the limit are tried
        {1, 4, 1, 3},                // the match itself may run beyond the limit
        {4, 3, 0, 4},                // a start beyond the limit finds nothing
        {1, 0, 1, 3},                // limit 0: no limit
    };
    for (const auto& c : cases) {
        int off = -7;
        EXPECT_EQ(strutl_find_str_range("abcabc", c.start, c.limit, "abc", &off), c.found)
            << c.start << "/" << c.limit;
        EXPECT_EQ(off, c.off) << c.start << "/" << c.limit;
    }
}

TEST(StrutlSearch, CharSearches) {
    int off = -1;
    EXPECT_EQ(strutl_find_char("a/b/c", 2, '/', &off), 1);
    EXPECT_EQ(off, 3);
    // Nothing found going right: the offset becomes that of the terminating null.
    EXPECT_EQ(strutl_find_char("a/b/c", 4, '/', &off), 0);
    EXPECT_EQ(off, 5);

    off = -1;
    EXPECT_EQ(strutl_right_char("a/b/c", 5, '/', &off), 1);
    EXPECT_EQ(off, 3);
    // The byte at the start offset is not looked at, so feeding the last result back in steps to
    // the next match on the left: 5, then 3, then 1.
    EXPECT_EQ(strutl_right_char("a/b/c", 3, '/', &off), 1);
    EXPECT_EQ(off, 1);
    // Set back to -1 so that the check below covers both failing calls.
    off = -1;
    EXPECT_EQ(strutl_right_char("a/b/c", 0, '/', &off), 0);
    EXPECT_EQ(strutl_right_char("", 4, '/', &off), 0);
    EXPECT_EQ(off, -1);  // untouched when nothing is found

    int set_off = -1;
    // The earliest place in the string wins, not the first byte of the set: 'o' at 4 comes before
    // ',' at 5. set_off is the index of the match within the set.
    EXPECT_EQ(strutl_find_char_from("hello, world", 0, ",o", &off, &set_off), 1);
    EXPECT_EQ(off, 4);
    EXPECT_EQ(set_off, 1);
    EXPECT_EQ(strutl_find_char_from("hello", 0, "xyz", &off, &set_off), 0);
    EXPECT_EQ(off, 5);

    EXPECT_EQ(strutl_match_last_char("abc", 'c'), 1);
    EXPECT_EQ(strutl_match_last_char("abc", 'b'), 0);
    EXPECT_EQ(strutl_match_last_char("", 'c'), 0);

    const char* s = "a,b;c";
    EXPECT_EQ(strutl_strrpbrk(s, ";,"), s + 3);
    EXPECT_EQ(strutl_strrpbrk(s, "xy"), nullptr);
}

TEST(StrutlSearch, FindEndDelim) {
    int off = -1;
    // The start lies just after the opening delimiter, so one level is already open. The '(' at 2
    // opens another, the ')' at 4 closes it, and the ')' at 6 is the answer.
    EXPECT_EQ(strutl_find_end_delim("(a(b)c)d", 1, '(', ')', &off), 1);
    EXPECT_EQ(off, 6);
    // The ')' at 3 closes just the inner level; the outer one stays open, so the search fails with
    // the offset of the null.
    EXPECT_EQ(strutl_find_end_delim("((a)", 1, '(', ')', &off), 0);
    EXPECT_EQ(off, 4);
    // Equal open and close bytes: the first one is the answer.
    EXPECT_EQ(strutl_find_end_delim("'ab'c'", 1, '\'', '\'', &off), 1);
    EXPECT_EQ(off, 3);
}

TEST(StrutlSearch, FindLastChar) {
    struct last_case {
        // end is inclusive, and -1 means up to the end of the string. A failed search stores 0,
        // unlike strutl_right_char, which leaves the offset alone.
        int start, end, found, off;
    } const cases[] = {
        {1, 3, 1, 3},  {1, -1, 1, 5}, {1, 0, 0, 0},  // end below the start
        {6, -1, 0, 0},                               // start at the null
        {2, 40, 1, 5},  // an end past the string stops at its last character
    };
    for (const auto& c : cases) {
        int off = -7;
        EXPECT_EQ(strutl_find_last_char("abcdef", c.start, c.end, &off), c.found) << c.start;
        EXPECT_EQ(off, c.off) << c.start << "/" << c.end;
    }
}

TEST(StrutlCompare, MatchPrefix) {
    struct prefix_case {
        const char *s, *t;
        // The result is 0 just for equal strings; "ab" against "abc" gives 1 although the shorter
        // one matches fully. len counts the common start in either case.
        int result, len;
    } const cases[] = {
        {"abc", "abd", 1, 2}, {"ab", "abc", 1, 2}, {"abc", "abc", 0, 3},
        {"", "", 0, 0},       {"x", "", 1, 0},
    };
    for (const auto& c : cases) {
        int len = -1;
        EXPECT_EQ(strutl_match_prefix(c.s, c.t, &len), c.result) << c.s << "|" << c.t;
        EXPECT_EQ(len, c.len) << c.s << "|" << c.t;
    }
}

TEST(StrutlCompare, IgnoreWhitespace) {
    struct ws_case {
        const char *a, *b;
        int result;
    } const cases[] = {
        {"  a \t b  ", "a b", 0}, {"ab", "a b", 1},   {"", "   ", 0},  {"a b", "a     b", 0},
        {"a", "a b", 1},          {"a b ", "a b", 0}, {"ab", "ac", 1},
    };
    for (const auto& c : cases) {
        // Both orders are tried because the result says equal or not, never which string is
        // greater. Whitespace at the ends is dropped and a run counts as one blank, but a blank
        // against none is a difference.
        EXPECT_EQ(strutl_cmp_ignore_whitespace(c.a, c.b), c.result)
            << "'" << c.a << "' '" << c.b << "'";
        EXPECT_EQ(strutl_cmp_ignore_whitespace(c.b, c.a), c.result)
            << "'" << c.b << "' '" << c.a << "'";
    }
}

TEST(StrutlCopy, BoundedCopiesAlwaysTerminate) {
    char buf[8];
    // The size counts the null: 4 bytes just hold "abc", while 3 bytes hold "ab" and report the
    // cut with 1.
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 4), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 3), 1);
    EXPECT_STREQ(buf, "ab");
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 0), 1);
    EXPECT_EQ(buf[0], 'z');  // size 0 writes nothing

    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdefg", 5, 4), 1);
    EXPECT_STREQ(buf, "abc");
    // Status 0 although the source is longer: the two characters asked for all fit.
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdefg", 2, 4), 0);
    EXPECT_STREQ(buf, "ab");
    // Copies exactly the length asked, past an inner null.
    const char with_null[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(strutl_ncpy_buf(buf, with_null, 4, 8), 0);
    // memcmp, because a string comparison would stop at the inner null.
    EXPECT_EQ(std::memcmp(buf, with_null, 4), 0);
    EXPECT_EQ(buf[4], '\0');

    // buf[3] still holds 'c' from the copy above, so the text ends after "abc" only if the call
    // writes its own null, which strncpy would not do.
    EXPECT_EQ(strutl_ncpy(buf, "abcdef", 3), buf);
    EXPECT_STREQ(buf, "abc");

    char out[16];
    char* p = out;
    // The pointer moves by the field width 4, not by the text length 2, and the rest of the field
    // is filled with nulls.
    strutl_cpy_and_advance(&p, "ab", 4);
    EXPECT_EQ(p, out + 4);
    EXPECT_EQ(std::memcmp(out, "ab\0\0", 4), 0);
}

TEST(StrutlCopy, CopyUpToStopBytes) {
    char buf[8];
    const char* rest = nullptr;
    const char* src = "key=value";
    EXPECT_EQ(strutl_ccpy_buf(buf, src, sizeof buf, "=:", &rest), 0);
    EXPECT_STREQ(buf, "key");
    // rest points at the stop byte itself, so the caller can see which one ended the copy and has
    // to step over it.
    EXPECT_EQ(rest, src + 3);

    EXPECT_EQ(strutl_ccpy_buf(buf, "abc", sizeof buf, "=", &rest), 0);
    EXPECT_STREQ(buf, "abc");

    // Here the buffer ends the copy: three characters and the null fit, and rest points at the
    // first character not copied.
    EXPECT_EQ(strutl_ccpy_buf(buf, "abcdefghij", 4, "=", &rest), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(rest, "defghij");
    EXPECT_EQ(strutl_ccpy_buf(buf, "abc", 4, "=", nullptr), 0);  // exactly fits
}

TEST(StrutlEdit, PrependWritesBeforeTheOffset) {
    char buf[] = "....xyz";
    // Offset 4 is where the present text starts. The three bytes go to offsets 1 to 3 without a
    // null, which would overwrite the 'x', and the new start 1 is returned.
    EXPECT_EQ(strutl_prepend(buf, 4, "abc"), 1);
    EXPECT_STREQ(buf, ".abcxyz");
    // Two bytes of room for three characters: the call refuses.
    EXPECT_EQ(strutl_prepend(buf, 2, "abc"), -1);
    EXPECT_STREQ(buf, ".abcxyz");  // nothing written
    EXPECT_EQ(strutl_prepend(buf, 3, ""), 3);
}

TEST(StrutlEdit, StripWhitespace) {
    struct strip_case {
        const char* in;
        int leading, trailing;
        const char* out;
    } const cases[] = {
        {"  a b \t", 1, 1, "a b"}, {"  a b \t", 1, 0, "a b \t"}, {"  a b \t", 0, 1, "  a b"},
        {"\t \t", 1, 0, ""},       {"\t \t", 0, 1, ""},          {"\t \t", 0, 0, "\t \t"},
        {"x", 1, 1, "x"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // The text is edited in the string's own buffer and s.size() keeps the old length, so the
        // result is read as a C string.
        strutl_strip_whitespace(s.data(), c.leading, c.trailing);
        EXPECT_STREQ(s.c_str(), c.out) << "'" << c.in << "' " << c.leading << c.trailing;
    }
}

TEST(StrutlEdit, SlideAndReplace) {
    char buf[16] = "abcdef";
    // Moves "cdef" with its null from offset 2 to 5. The negative distance below moves it back,
    // and the null has to move along or old bytes would follow the 'f'.
    strutl_slide_tail(buf, 2, 3);
    EXPECT_STREQ(buf + 5, "cdef");
    strutl_slide_tail(buf, 5, -3);
    EXPECT_STREQ(buf, "abcdef");

    // Start 1 and length 2 select "bc". The tail moves to fit the new text, and an empty
    // replacement simply deletes.
    EXPECT_EQ(strutl_replace_substr(buf, 1, sizeof buf, 2, "XYZW"), 0);
    EXPECT_STREQ(buf, "aXYZWdef");
    EXPECT_EQ(strutl_replace_substr(buf, 1, sizeof buf, 4, ""), 0);
    EXPECT_STREQ(buf, "adef");

    char small[11] = "0123456789";
    // The refusal prints a message, captured here both to check it and to keep it out of the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(strutl_replace_substr(small, 0, sizeof small, 0, "ab"), 1);  // needs 12 bytes
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Supplied buffer too small."), std::string::npos) << err;
    EXPECT_STREQ(small, "0123456789");

    char dots[16] = "a.b.c";
    // Just the first match is replaced.
    EXPECT_EQ(strutl_find_replace_substr(dots, sizeof dots, ".", "::"), 1);
    EXPECT_STREQ(dots, "a::b.c");
    EXPECT_EQ(strutl_find_replace_substr(dots, sizeof dots, "x", "y"), 0);
    char empty[4] = "";
    EXPECT_EQ(strutl_find_replace_substr(empty, sizeof empty, "", "y"), 0);
    char fit[6] = "a.b";
    // "a:::b" is 5 characters and with the null fills all 6 bytes.
    EXPECT_EQ(strutl_find_replace_substr(fit, sizeof fit, ".", ":::"), 1);  // exactly fits
    EXPECT_STREQ(fit, "a:::b");
    char tight[6] = "a.b";
    testing::internal::CaptureStderr();
    // A result that does not fit gives 0, the same answer as a text that was not found, and leaves
    // the buffer as it was.
    EXPECT_EQ(strutl_find_replace_substr(tight, sizeof tight, ".", ":::::"), 0);
    // The text is not needed, but the capture has to be ended.
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(tight, "a.b");
}

TEST(StrutlConcat, IntoBuffer) {
    char buf[5] = "ab";
    // The destination may also be the first piece, which makes this an append: "ab" and "cde" are
    // 5 characters, cut to 4, with status 1.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 2, buf, "cde"), 1);
    EXPECT_STREQ(buf, "abcd");

    char out[16];
    EXPECT_EQ(strutl_concat(out, sizeof out, 3, "x", "yz", "w"), 0);
    EXPECT_STREQ(out, "xyzw");
    // No pieces still writes an empty string over the old "xyzw".
    EXPECT_EQ(strutl_concat(out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrutlConcat, HeapAndArea) {
    char* s = strutl_concat_heap(3, "a", "bc", "def");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abcdef");
    stg_free(s);
    // No pieces gives an allocated empty string, not null, and it has to be freed like the others.
    s = strutl_concat_heap(0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    stg_free(s);

    std::vector<const char*> p(33, "x");
    // More pieces than the call accepts: it answers null, so nothing is freed.
    EXPECT_EQ(strutl_concat_heap(33, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                 p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18],
                                 p[19], p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27],
                                 p[28], p[29], p[30], p[31], p[32]),
              nullptr);

    stg_area area = stg_create_area(256);
    ASSERT_NE(area, STG_AREA_NULL);
    s = strutl_concat_area(area, 3, "NAME", "=", "value");
    EXPECT_STREQ(s, "NAME=value");
    // The joined string lives in the area and goes with it; with STG_AREA_HEAP below it is a block
    // of its own and needs stg_free.
    stg_delete_area(&area);

    s = strutl_concat_area(STG_AREA_HEAP, 2, "he", "ap");
    EXPECT_STREQ(s, "heap");
    stg_free(s);
}

TEST(StrutlPrint, SnprintfReportsTheWholeLength) {
    char buf[5];
    // The return value is the length of "abc-42" before the cut, so a result not below the size
    // tells of a cut. Size 0 can be used just to measure.
    EXPECT_EQ(strutl_snprintf(buf, sizeof buf, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(buf, "abc-");
    EXPECT_EQ(strutl_snprintf(buf, 0, "%d", 12345), 5);
}

TEST(StrutlList, InListAndPrint) {
    list_t* l = list_create(STG_AREA_HEAP, 0);
    ASSERT_NE(l, nullptr);
    char one[] = "one", two[] = "two";
    list_append(l, one);
    list_append(l, two);
    EXPECT_EQ(strutl_str_in_list(l, "two"), 1);
    EXPECT_EQ(strutl_str_in_list(l, "tw"), 0);
    EXPECT_EQ(strutl_str_in_list(nullptr, "two"), 0);

    testing::internal::CaptureStdout();
    strutl_list_print(l);
    strutl_list_print(nullptr);
    // Checks the output of both print calls together: a line for each element and one more
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\n\n");
    list_destroy(l);
}

// A byte that is the second byte of a two-byte character is never a match.
TEST(StrutlMultibyte, SearchesStepOverSecondBytes) {
    // Has to stand in the test body itself: it declares the guard that restores the locale at the
    // end of the scope, and skipping returns from the test.
    REQUIRE_LOCALE(loc, "zh_CN.gbk", "zh_CN.GBK", "zh_SG.gbk");
    // 0x81 0x40 is one GBK character whose second byte is '@'.
    const char s[] = "\x81\x40@x\x81\x40";
    int off = -1;
    // '@' is 0x40, so a plain byte search would stop at offset 1, inside the first character.
    EXPECT_EQ(strutl_find_char(s, 0, '@', &off), 1);
    EXPECT_EQ(off, 2);
    EXPECT_EQ(strutl_find_str(s, 0, "@x", &off), 1);
    EXPECT_EQ(off, 2);
    // The only 0x40 after offset 3 is the second byte at 5, so the search runs to the null at 6.
    EXPECT_EQ(strutl_find_str(s, 3, "@", &off), 0);
    EXPECT_EQ(off, 6);
    EXPECT_EQ(strutl_right_char(s, 6, '@', &off), 1);
    EXPECT_EQ(off, 2);
    EXPECT_EQ(strutl_match_last_char(s, '@'), 0);
    EXPECT_EQ(strutl_strrpbrk(s, "@"), s + 2);
    int set_off = -1;
    // The set can hold multibyte characters too. Both bytes are compared as one character, and
    // set_off is the offset at which it starts in the set.
    EXPECT_EQ(strutl_find_char_from(s, 3, "\x81\x40", &off, &set_off), 1);
    EXPECT_EQ(off, 4);
    EXPECT_EQ(set_off, 0);

    char tok[] = "\x81\x40@a";
    EXPECT_STREQ(strutl_tokenize(tok, "@"), "\x81\x40");
    EXPECT_STREQ(strutl_tokenize(nullptr, "@"), "a");
}

TEST(StrutlMultibyte, Utf8ContinuationBytesAreNotCharacters) {
    REQUIRE_UTF8_LOCALE(loc);
    const char s[] = "caf\xc3\xa9!";
    int off = -1;
    EXPECT_EQ(strutl_find_char(s, 0, 0xa9, &off), 0);
    EXPECT_EQ(strutl_find_char(s, 0, '!', &off), 1);
    // Offsets count bytes: '!' is the fifth character but sits at byte 5, after the two-byte one.
    EXPECT_EQ(off, 5);
    int len = -1;
    // The last characters share their first byte 0xc3, so counting equal bytes would give 4.
    EXPECT_EQ(strutl_match_prefix("caf\xc3\xa9", "caf\xc3\xa8", &len), 1);
    EXPECT_EQ(len, 3);  // whole characters only
    EXPECT_EQ(strutl_find_last_char(s, 0, 4, &off), 1);
    EXPECT_EQ(off, 3);  // offset 4 is inside the two-byte character
}

}  // namespace
