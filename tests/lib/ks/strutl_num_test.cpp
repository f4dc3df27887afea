// Numbers, sizes, bases, flags, tokens, C literals and printf directives.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ks/strutl.h"

namespace {

// Pins down what the strutl parsers and formatters return, mostly by running a table of inputs
// through one loop that compares status and output. Output variables are preset to values that no
// row expects, so a call that stores nothing on failure is noticed. The flag tests share one name
// table, and the lists and decoded strings they and the literal test receive are freed here with
// the stg calls. Number formatting and tokenizing keep state between calls, so two tests use a
// second thread to show that this state belongs to each thread.
TEST(StrutlNumbers, ParseLong) {
    struct long_case {
        const char* s;
        // Status 0 needs a number that fills the whole string. A failed parse still stores a
        // value: "12x" keeps the leading 12, while overflow and a string without digits give 0.
        int status;
        long value;
    } const cases[] = {
        {"12", 0, 12},
        {"12x", 1, 12},
        {"x", 1, 0},
        {"0", 0, 0},
        {"-7", 0, -7},
        {"", 1, 0},
        {"99999999999999999999", 1, 0},
    };
    for (const auto& c : cases) {
        long v = 99;
        EXPECT_EQ(strutl_strtol(c.s, 10, &v), c.status) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
    }
    long v = 0;
    EXPECT_EQ(strutl_strtol("ff", 16, &v), 0);
    EXPECT_EQ(v, 255);
    // A null string is a failed parse, not a crash.
    EXPECT_EQ(strutl_strtol(nullptr, 10, &v), 1);

    char* end = nullptr;
    EXPECT_EQ(strutl_strtol_extended("42 rest", 10, &v, &end), 0);  // trailing text allowed
    EXPECT_EQ(v, 42);
    EXPECT_STREQ(end, " rest");
    // The overflow row above can leave ERANGE in errno and the standard library never resets it,
    // so the call has to clear errno for this to hold.
    EXPECT_EQ(errno, 0);
}

TEST(StrutlNumbers, ParseUnsignedAndDouble) {
    unsigned long u = 1;
    // 4000000000 lies above 2147483647, so a detour through a signed 32-bit value would spoil it.
    EXPECT_EQ(strutl_strtoul("4000000000", 10, &u), 0);
    EXPECT_EQ(u, 4000000000ul);
    EXPECT_EQ(strutl_strtoul("12k", 10, &u), 1);
    EXPECT_EQ(u, 12ul);
    EXPECT_EQ(strutl_strtoul("k", 10, &u), 1);
    EXPECT_EQ(u, 0ul);

    double d = 1;
    EXPECT_EQ(strutl_strtod("2.5", &d), 0);
    EXPECT_DOUBLE_EQ(d, 2.5);
    // An exponent without digits is not part of the number: parsing ends after 2.5, and the
    // leftover "e" makes the status 1.
    EXPECT_EQ(strutl_strtod("2.5e", &d), 1);
    EXPECT_DOUBLE_EQ(d, 2.5);
    // Too large for a double, so 0 is stored and not infinity; d still held 2.5 before the call.
    EXPECT_EQ(strutl_strtod("1e999", &d), 1);
    EXPECT_DOUBLE_EQ(d, 0.0);
    char* end = nullptr;
    EXPECT_EQ(strutl_strtod_extended("0.25s", &d, &end), 0);
    EXPECT_STREQ(end, "s");
}

TEST(StrutlNumbers, ProcessLongParam) {
    struct param_case {
        const char* s;
        long result;
    } const cases[] = {
        {"500", 100}, {"abc", 10}, {nullptr, 10}, {"-5", 1}, {"50", 50}, {"50 ", 10},
    };
    // The arguments after the string are the default 10, the lowest value 1 and the highest 100.
    // Numbers outside the range are pulled to its edge (500 to 100, -5 to 1), but text that is not
    // entirely a number, even "50 " with its blank, gives the default.
    for (const auto& c : cases)
        EXPECT_EQ(strutl_process_long_param(c.s, 10, 1, 100), c.result) << (c.s ? c.s : "(null)");
}

TEST(StrutlNumbers, SizesWithUnits) {
    struct size_case {
        const char* s;
        int kilo_status;
        // Whole kilobytes, with the fraction cut off: 1.5K gives 1. A lower-case unit works too:
        // 2g is 2 * 1024 * 1024 = 2097152.
        long kilo;
        int byte_status;
        // A number without a unit counts as bytes in both calls, so "2048" is 2 here above and
        // 2048 in this field.
        long bytes;
    } const cases[] = {
        {"10M", 0, 10240, 0, 10485760},
        {"2048", 0, 2, 0, 2048},
        {"100", 0, 1, 0, 100},  // a non-zero fraction of a kilobyte is 1
        {"1K", 0, 1, 0, 1024},
        {"1.5K", 0, 1, 0, 1536},
        {"2g", 0, 2097152, 0, 2147483648L},
        {"1KB", 1, 0, 1, 0},
        {"K", 1, 0, 1, 0},
        {"0", 0, 0, 0, 0},
        {"3x", 1, 0, 1, 0},
        {"inf", 1, 0, 1, 0},  // would not fit a long
        {"1e300G", 1, 0, 1, 0},
        {"nan", 1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        long v = 77;
        EXPECT_EQ(strutl_kstr_to_long(c.s, &v), c.kilo_status) << c.s;
        EXPECT_EQ(v, c.kilo) << c.s;
        // Set again because the first call has already stored 0 in the failing rows; without this,
        // a second call that stores nothing would pass.
        v = 77;
        EXPECT_EQ(strutl_kstr_or_str_to_long(c.s, &v), c.byte_status) << c.s;
        EXPECT_EQ(v, c.bytes) << c.s;
    }
}

TEST(StrutlNumbers, U32ToStr) {
    struct base_case {
        std::uint32_t value;
        // Width -1 gives as many digits as the value needs. Other widths fix the count: 4 pads 255
        // in base 16 to "00ff" but keeps just the low four digits in base 2, 0 gives an empty
        // string, and 40 is held to 32 digits.
        int base, width;
        const char* out;
    } const cases[] = {
        {255, 16, -1, "ff"},
        {255, 16, 4, "00ff"},
        {255, 2, 4, "1111"},
        {0, 10, -1, "0"},
        {0, 10, 0, ""},
        {35, 36, -1, "z"},
        {0xFFFFFFFFu, 2, -1, "11111111111111111111111111111111"},
        {5, 10, 40, "00000000000000000000000000000005"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(strutl_u32tostr(c.value, c.base, c.width), c.out) << c.value << "/" << c.base;
    // Base 36 still works, with 'z' as its highest digit; 37 and 1 are outside the range and
    // answer null.
    EXPECT_EQ(strutl_u32tostr(1, 37, -1), nullptr);
    EXPECT_EQ(strutl_u32tostr(1, 1, -1), nullptr);
}

TEST(StrutlNumbers, PerThreadBuffersStayValid) {
    const char* mine = strutl_u32tostr(1234, 10, -1);
    std::string other;
    // The text is copied into a string inside the thread, because the buffer belongs to that
    // thread and may not outlive it. 99 is 6 * 16 + 3, hence "63".
    std::thread t([&] { other = strutl_u32tostr(99, 16, -1); });
    t.join();
    EXPECT_STREQ(mine, "1234");  // another thread's call does not overwrite it
    EXPECT_EQ(other, "63");
}

// Used by the tests of both directions. Entries are tried in table order, so names come out as r,
// w, x whatever the bit values.
const strutl_flag_item_t rwx[] = {{"r", 4}, {"w", 2}, {"x", 1}};

TEST(StrutlFlags, ToStr) {
    // 13 is 8 + 4 + 1: r and x are named and the 8 is left over. A null or empty separator acts as
    // one blank, and the unknown part is preceded by a blank even when the separator is a comma.
    EXPECT_STREQ(strutl_flags_to_str(13, nullptr, rwx, 3), "r x UNKNOWN(0x8)");
    EXPECT_STREQ(strutl_flags_to_str(13, ",", rwx, 3), "r,x UNKNOWN(0x8)");
    EXPECT_STREQ(strutl_flags_to_str(7, "", rwx, 3), "r w x");
    EXPECT_STREQ(strutl_flags_to_str(0, " ", rwx, 3), "");
    EXPECT_STREQ(strutl_flags_to_str(0x30, " ", rwx, 3), " UNKNOWN(0x30)");
    // An entry matches when it shares any bit; its bits go either way.
    const strutl_flag_item_t multi[] = {{"rw", 6}, {"w", 2}};
    EXPECT_STREQ(strutl_flags_to_str(2, " ", multi, 2), "rw");

    std::string long_names(600, 'n');
    const strutl_flag_item_t big[] = {{long_names.c_str(), 1}, {long_names.c_str(), 2}};
    // Two names of 600 and a blank would make 1201 characters; the result is cut to 1023 and still
    // ends in a null.
    EXPECT_EQ(std::strlen(strutl_flags_to_str(3, " ", big, 2)), 1023u);
}

TEST(StrutlFlags, ToStrList) {
    char** names = nullptr;
    int n = -1;
    const strutl_flag_item_t multi[] = {{"rw", 6}, {"w", 2}, {"x", 1}};
    // 19 shares bit 2 with "rw" but lacks bit 4, so "rw" is not listed. The bit is spent all the
    // same, which is why "w" is missing too and the leftover is 16, not 18.
    EXPECT_EQ(strutl_flags_to_str_list(2 | 1 | 16, multi, 3, &names, &n), 16u);
    ASSERT_EQ(n, 2);  // "rw" needs both its bits
    EXPECT_STREQ(names[0], "x");
    EXPECT_STREQ(names[1], " UNKNOWN(0x10)");
    // The caller owns both levels: the strings go first, since the array holds the only pointers
    // to them.
    for (int i = 0; i < n; ++i) stg_free(names[i]);
    stg_array_free(names);

    EXPECT_EQ(strutl_flags_to_str_list(7, rwx, 3, &names, &n), 0u);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(names[2], "x");
    for (int i = 0; i < n; ++i) stg_free(names[i]);
    stg_array_free(names);
}

TEST(StrutlFlags, FromStr) {
    struct from_case {
        const char* s;
        int case_sensitive;
        const char* sep;
        // One bad name makes the whole mask 0, even when the names before it were good, as in "w
        // q".
        std::uint32_t mask;
        int bad_off;  // -1: no bad name
    } const cases[] = {
        {"r w", 1, " ", 6, -1},
        {"r  w", 1, " ", 0, 2},  // the empty name between two blanks
        {"R", 0, " ", 4, -1},
        {"R", 1, " ", 0, 0},
        {"r, x,", 1, ", ", 0, 3},  // "x," is no name: the separator is ", "
        {"r, x", 1, ", ", 5, -1},
        {"x|", 1, "|", 1, -1},  // a separator at the very end adds no name
        {"", 1, " ", 0, -1},
        {"w q", 1, nullptr, 0, 2},
    };
    for (const auto& c : cases) {
        // Preset to a non-null address, so the rows without a bad name prove that the call sets it
        // to null.
        const char* bad = reinterpret_cast<const char*>(1);
        EXPECT_EQ(strutl_flags_from_str(c.s, c.case_sensitive, c.sep, rwx, 3, &bad), c.mask) << c.s;
        // EXPECT_EQ compares addresses here: the bad name has to be reported as a place inside the
        // input, such as s + 2 for "w q".
        if (c.bad_off < 0)
            EXPECT_EQ(bad, nullptr) << c.s;
        else
            EXPECT_EQ(bad, c.s + c.bad_off) << c.s;
    }
}

TEST(StrutlTokens, Tokenize) {
    char s[] = "  a,,b ";
    EXPECT_STREQ(strutl_tokenize(s, " ,"), "a");
    // Null goes on with the string given last. The run ",," yields no empty token, and after the
    // end the answer stays null however often it is asked.
    EXPECT_STREQ(strutl_tokenize(nullptr, " ,"), "b");
    EXPECT_EQ(strutl_tokenize(nullptr, " ,"), nullptr);
    EXPECT_EQ(strutl_tokenize(nullptr, " ,"), nullptr);

    char t[] = "x";
    EXPECT_STREQ(strutl_tokenize(t, ","), "x");
    EXPECT_EQ(strutl_tokenize(nullptr, ","), nullptr);

    // Each thread keeps its own position.
    char mine[] = "m1 m2";
    EXPECT_STREQ(strutl_tokenize(mine, " "), "m1");
    std::string theirs;
    std::thread other([&] {
        char s2[] = "t1 t2";
        strutl_tokenize(s2, " ");
        // Copied as text, because s2 ends with the thread function.
        theirs = strutl_tokenize(nullptr, " ");
    });
    other.join();
    EXPECT_EQ(theirs, "t2");
    EXPECT_STREQ(strutl_tokenize(nullptr, " "), "m2");
}

TEST(StrutlTokens, CLiterals) {
    struct lit_case {
        // A hex escape takes at most two digits, so \x414 is 'A' followed by the character '4'.
        const char* s;
        int quoted;
        int status;
        // A std::string, because the expected bytes may include a null, as for \0.
        std::string out;
    } const cases[] = {
        {"\"a\\nb\"", 1, 0, "a\nb"},
        {"\\x41", 0, 0, "A"},
        {"\\x4", 0, 0, "\x04"},
        {"\\x414", 0, 0, "A4"},
        {"\\400", 0, 1, ""},  // above 255
        {"\\101", 0, 0, "A"},
        {"\\18", 0, 1, ""},  // 8 is no octal digit
        {"\\0", 0, 0, std::string(1, '\0')},
        {"\\q", 0, 1, ""},
        {"ab\\", 0, 1, ""},
        {"\"ab\"\"cd\"", 1, 0, "abcd"},  // adjacent quoted pieces join up
        {"\"a\"b\"", 1, 1, ""},          // a lone quote
        {"\"abc", 1, 1, ""},
        {"\"", 1, 1, ""},
        {"\"\"", 1, 0, ""},
        {"\\t\\v\\f\\r\\\\\\a\\b\\?\\\"\\'", 0, 0, "\t\v\f\r\\\a\b?\"'"},
        {"\"a\\\"", 1, 1, ""},  // the escape eats the closing quote
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(strutl_cstr_to_str(c.s, c.quoted, &out), c.status) << c.s;
        if (c.status == 0) {
            ASSERT_NE(out, nullptr) << c.s;
            EXPECT_EQ(std::string(out, c.out.size()), c.out) << c.s;
            // Shows that the terminator comes right after the expected bytes. Output that starts
            // with a null byte would measure 0, so that row is left out.
            if (!c.out.empty() && c.out[0] != '\0') {
                EXPECT_EQ(std::strlen(out), c.out.size()) << c.s;
            }
            stg_free(out);
        } else {
            // A failed call hands out no memory, so there is nothing to free.
            EXPECT_EQ(out, nullptr) << c.s;
        }
    }
    char* out = nullptr;
    EXPECT_EQ(strutl_cstr_to_str(nullptr, 0, &out), 1);
}

TEST(StrutlDirectives, FindPrintfDirective) {
    struct dir_case {
        const char* fmt;
        int start;
        int found;
        const char* directive;
        // 1 means no directive and 2 a literal percent sign. Plain, long and long long integers
        // give 6, 8 and 10, and their unsigned or hex forms one more.
        int kind;
        // Offset just past the directive. Without one it is the offset of the percent sign that
        // failed ("100%" gives 3) or of the terminating null ("plain" gives 5).
        int next;
        int wstar, pstar;
    } const cases[] = {
        {"a %-5.2lu b", 0, 1, "%-5.2lu", 9, 9, 0, 0},
        {"100%", 0, 0, "", 1, 3, 0, 0},
        {"plain", 0, 0, "", 1, 5, 0, 0},
        {"%%", 0, 1, "%%", 2, 2, 0, 0},
        {"%p", 0, 1, "%p", 3, 2, 0, 0},
        {"%s", 0, 1, "%s", 4, 2, 0, 0},
        {"%.3f", 0, 1, "%.3f", 5, 4, 0, 0},
        {"%G", 0, 1, "%G", 5, 2, 0, 0},
        {"%i", 0, 1, "%i", 6, 2, 0, 0},
        {"%hd", 0, 1, "%hd", 6, 3, 0, 0},
        {"%X", 0, 1, "%X", 7, 2, 0, 0},
        {"%ld", 0, 1, "%ld", 8, 3, 0, 0},
        {"%lc", 0, 1, "%lc", 9, 3, 0, 0},
        {"%lld", 0, 1, "%lld", 10, 4, 0, 0},
        {"%llx", 0, 1, "%llx", 11, 4, 0, 0},
        {"%*.*d", 0, 1, "%*.*d", 6, 5, 1, 1},
        {"%.d", 0, 0, "", 1, 0, 0, 0},   // "." without digits or star
        {"%-+d", 0, 0, "", 1, 0, 0, 0},  // at most one flag
        {"%q", 0, 0, "", 1, 0, 0, 0},
        {"x%dy%s", 2, 1, "%s", 4, 6, 0, 0},
    };
    for (const auto& c : cases) {
        char buf[16] = "untouched";
        int next = -1, kind = -1, ws = -1, ps = -1;
        EXPECT_EQ(
            strutl_find_printf_directive(c.fmt, c.start, sizeof buf, buf, &next, &kind, &ws, &ps),
            c.found)
            << c.fmt;
        if (c.found) {
            EXPECT_STREQ(buf, c.directive) << c.fmt;
        }
        EXPECT_EQ(kind, c.kind) << c.fmt;
        EXPECT_EQ(next, c.next) << c.fmt;
        EXPECT_EQ(ws, c.wstar) << c.fmt;
        EXPECT_EQ(ps, c.pstar) << c.fmt;
    }
    // The directive is cut to the buffer.
    char small[3];
    int next, kind, ws, ps;
    EXPECT_EQ(
        strutl_find_printf_directive("%-10lld", 0, sizeof small, small, &next, &kind, &ws, &ps), 1);
    EXPECT_STREQ(small, "%-");
    // Counted on the full directive of 7 characters, although only two of them fit the buffer, so
    // a scan can go on correctly.
    EXPECT_EQ(next, 7);
}

TEST(StrutlHash32, RotateAndAdd) {
    // The hash is rotated left by 5 bits before each byte is added: 97 becomes 3104, and 3104 + 98
    // = 3202.
    EXPECT_EQ(strutl_str_to_hash32(0, "ab"), 3202u);
    EXPECT_EQ(strutl_str_to_hash32(7, ""), 7u);
    // The top bits come round to the bottom.
    EXPECT_EQ(strutl_str_to_hash32(0x80000000u, "\x01"), 0x11u);
    // Bytes are added as unsigned values; a signed char would add -1 here.
    EXPECT_EQ(strutl_str_to_hash32(0, "\xff"), 255u);
}

}  // namespace
