// Attribute values: a table of texts with the values or errors they give,
// the texts values print as, kind names, comparisons, ranges and
// enumerations; strings and opaque values through a real database and
// back, and database values no database would hand out (a damaged stored
// size, bytes that end short or without their NUL).
#include "qib/val.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "ks/date_token.h"
#include "ob/ob_fixture.h"
#include "qib/map_db.h"
#include "qib/val_testing.h"
#include "tbs/status.h"

namespace {

// The v{} zeroes the whole struct first, so only the kind and its own member differ from zero. The
// other makers below start the same way.
qib_value_t int_value(std::int32_t i) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_INT;
    v.v.i = i;
    return v;
}
qib_value_t real_value(double r) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_REAL;
    v.v.r = r;
    return v;
}
qib_value_t time_value(std::int32_t sec, std::int32_t usec) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_TIME;
    v.v.t = {sec, usec};
    return v;
}
// The value borrows the caller's text: the const_cast only satisfies the field's type. Such a
// value must not go to val_free_value, which would try to free a literal, and the text must
// outlive it.
qib_value_t string_value(const char* s) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_STRING;
    v.v.s = const_cast<char*>(s);
    return v;
}
// Borrows the vector's buffer, hence the non-const reference. The vector must outlive the value
// and must not grow meanwhile, or the pointer dangles. An empty vector gives count 0.
qib_value_t opaque_value(std::vector<tbs_byte_t>& bytes) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_OPAQUE;
    v.v.o.bytes = bytes.data();
    v.v.o.count = static_cast<std::uint32_t>(bytes.size());
    return v;
}

// The text of a value, through the heap.
std::string text(const qib_value_t& v, int quote) {
    char* t = nullptr;
    EXPECT_EQ(val_value_to_str(&v, quote, STG_AREA_HEAP, &t), 0);
    const std::string s = t != nullptr ? t : "<none>";
    // The text was copied into s above, so the heap block can go before the return.
    stg_free(t);
    return s;
}

class Val : public ::testing::Test {
protected:
    // Strings are ordered through strcoll, which follows the process's LC_COLLATE. Fixing it here
    // keeps the expected orders from depending on the machine's environment.
    void SetUp() override { std::setlocale(LC_COLLATE, "C.UTF-8"); }
    // gtest builds a new fixture object for each test, so this is constructed before SetUp and
    // destroyed after the test's body.
    db_test::environment env;
};

// ---- Texts both ways ------------------------------------------------------------------------

TEST_F(Val, TextsParseToTheirValuesOrFailWithTheirMessage) {
    struct row {
        qib_vtype_t kind;
        const char* text;
        const char* printed;  // the value's text without quotes; null: the parse fails
        const char* error;    // the message of a failure
    };
    // Integers take C prefixes: 0x1F is 16 + 15 = 31 and 010 is octal 8. Leading blanks pass,
    // trailing ones do not, and 4294967296 (2 to the 32nd) must fail rather than wrap to 0. Reals
    // print six significant digits. String texts carry their quotes and C escapes: \x41 is A, \102
    // is 64 + 2 = 66, B, and adjacent pieces join. Opaque texts take newlines between bytes but
    // not inside one, and their error quotes only what is left where reading stopped: "g" for
    // "0g", nothing for "0a1".
    const row rows[] = {
        {QIB_VTYPE_INT, "0x1F", "31", nullptr},
        {QIB_VTYPE_INT, "010", "8", nullptr},
        {QIB_VTYPE_INT, "  42", "42", nullptr},
        {QIB_VTYPE_INT, "-2147483648", "-2147483648", nullptr},
        {QIB_VTYPE_INT, "2147483647", "2147483647", nullptr},
        {QIB_VTYPE_INT, "12abc", nullptr, "Invalid integer value: \"12abc\"."},
        {QIB_VTYPE_INT, "", nullptr, "Invalid integer value: \"\"."},
        {QIB_VTYPE_INT, "4294967296", nullptr, "Invalid integer value: \"4294967296\"."},
        {QIB_VTYPE_INT, "2147483648", nullptr, "Invalid integer value: \"2147483648\"."},
        {QIB_VTYPE_INT, "-2147483649", nullptr, "Invalid integer value: \"-2147483649\"."},
        {QIB_VTYPE_INT, "42 ", nullptr, "Invalid integer value: \"42 \"."},
        {QIB_VTYPE_REAL, "2.5", "2.5", nullptr},
        {QIB_VTYPE_REAL, "1234567", "1.23457e+06", nullptr},
        {QIB_VTYPE_REAL, "0.00001", "1e-05", nullptr},
        {QIB_VTYPE_REAL, "1e400", nullptr, "Invalid real value: \"1e400\"."},
        {QIB_VTYPE_REAL, "2.5x", nullptr, "Invalid real value: \"2.5x\"."},
        {QIB_VTYPE_TIME, "yesterday's lunch", nullptr,
         "Invalid time value: \"yesterday's lunch\"."},
        {QIB_VTYPE_STRING, "\"abcd\"", "abcd", nullptr},
        {QIB_VTYPE_STRING, "\"a\\tb\"", "a\tb", nullptr},
        {QIB_VTYPE_STRING, "\"ab\"\"cd\"", "abcd", nullptr},
        {QIB_VTYPE_STRING, "\"\\x41\\102\\\"\"", "AB\"", nullptr},
        {QIB_VTYPE_STRING, "\"\"", "", nullptr},
        {QIB_VTYPE_STRING, "abc", nullptr, "Invalid string value: \"abc\"."},
        {QIB_VTYPE_STRING, "\"", nullptr, "Invalid string value: \"\"\"."},
        {QIB_VTYPE_STRING, "\"a\"b\"", nullptr, "Invalid string value: \"\"a\"b\"\"."},
        {QIB_VTYPE_STRING, "\"\\q\"", nullptr, "Invalid string value: \"\"\\q\"\"."},
        {QIB_VTYPE_OPAQUE, "0a1B", "0a1b", nullptr},
        {QIB_VTYPE_OPAQUE, "0a\n1B", "0a1b", nullptr},
        {QIB_VTYPE_OPAQUE, "\nff00", "ff00", nullptr},
        {QIB_VTYPE_OPAQUE, "0a1", nullptr, "Invalid opaque value: \"\"."},
        {QIB_VTYPE_OPAQUE, "", nullptr, "Invalid opaque value: \"\"."},
        {QIB_VTYPE_OPAQUE, "0g", nullptr, "Invalid opaque value: \"g\"."},
        {QIB_VTYPE_OPAQUE, "x0ff", nullptr, "Invalid opaque value: \"x0ff\"."},
        {QIB_VTYPE_OPAQUE, "0a1\n", nullptr, "Invalid opaque value: \"\n\"."},
    };
    for (const row& r : rows) {
        qib_value_t v{};
        // A kind no row uses, so the check after the call proves that the kind is written even
        // when the parse fails.
        v.kind = 99;
        // One capture per row, finished before any check, so a message can only come from this
        // row's call.
        db_test::output_capture cap;
        const tbs_status_t st = val_str_to_value(r.kind, r.text, STG_AREA_HEAP, &v);
        const std::string err = cap.finish();
        EXPECT_EQ(v.kind, r.kind) << r.text;
        if (r.printed == nullptr) {
            EXPECT_EQ(st, TBS_ST_ERROR) << r.text;
            EXPECT_NE(err.find(r.error), std::string::npos) << r.text << " printed " << err;
            // No contents after a failure.
            EXPECT_EQ(v.v.o.bytes, nullptr) << r.text;
            // A failed parse owns nothing, so there is nothing to print or free.
            continue;
        }
        // Fatal, because printing and freeing below need a value that was really parsed.
        ASSERT_EQ(st, 0) << r.text << ": " << err;
        EXPECT_EQ(err, "") << r.text;
        EXPECT_EQ(text(v, 0), r.printed) << r.text;
        // Strings and opaque values give back their heap block here; for kinds that own nothing
        // the call must still return 0.
        EXPECT_EQ(val_free_value(&v), 0);
    }
    // The bytes, not only their text.
    qib_value_t o{};
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_OPAQUE, "0a\n1B", STG_AREA_HEAP, &o), 0);
    // Four digits make two bytes; the newline between them counts for nothing.
    ASSERT_EQ(o.v.o.count, 2u);
    EXPECT_EQ(o.v.o.bytes[0], 0x0a);
    EXPECT_EQ(o.v.o.bytes[1], 0x1b);
    val_free_value(&o);
    qib_value_t s{};
    // The parser sees a backslash, a 0 and a b. Since b is no octal digit, the escape ends after
    // the 0 and yields a single zero byte.
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"a\\0b\"", STG_AREA_HEAP, &s), 0);
    EXPECT_EQ(std::memcmp(s.v.s, "a\0", 2), 0);  // the NUL byte ends the string
    val_free_value(&s);
}

TEST_F(Val, ValuesPrintWithAndWithoutQuotes) {
    EXPECT_EQ(text(string_value("abcd"), 0), "abcd");
    // The quote flag matters to strings alone: the integer, real and opaque values below are
    // printed with it set and come out bare.
    EXPECT_EQ(text(string_value("abcd"), 1), "\"abcd\"");
    EXPECT_EQ(text(string_value("say \"hi\""), 1), "\"say \"hi\"\"");  // nothing escaped
    EXPECT_EQ(text(int_value(-7), 1), "-7");
    EXPECT_EQ(text(real_value(2.5), 1), "2.5");
    // No bytes print as an empty text, yet the empty text does not parse as an opaque value, so
    // this one value has no way back through its text.
    std::vector<tbs_byte_t> none;
    EXPECT_EQ(text(opaque_value(none), 0), "");
    // Each byte becomes exactly two lowercase digits, so the leading zero byte shows as 00 and is
    // not dropped.
    std::vector<tbs_byte_t> bytes{0x00, 0xff, 0x1b};
    EXPECT_EQ(text(opaque_value(bytes), 1), "00ff1b");
    // A time prints as the date utilities' token of its seconds alone.
    const time_t when = 1700000000;
    // Copied into a string at once, since a later formatting call on this thread may overwrite the
    // buffer.
    const std::string token = date_fmt_token_date_time(when);  // a per-thread buffer
    EXPECT_EQ(text(time_value(static_cast<std::int32_t>(when), 999999), 0), token);
    // A time parsed back from its text is that time with 0 microseconds.
    qib_value_t t{};
    // The text carries whole seconds only, so the 999999 microseconds printed above cannot come
    // back.
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_TIME, token.c_str(), STG_AREA_HEAP, &t), 0);
    EXPECT_EQ(t.v.t.tv_usec, 0);
    EXPECT_EQ(std::abs(static_cast<long>(t.v.t.tv_sec) - static_cast<long>(when)), 0);
    // Long texts come out whole: nothing is cut at a fixed buffer.
    const std::string longest(20000, 'q');
    EXPECT_EQ(text(string_value(longest.c_str()), 1), "\"" + longest + "\"");
    // 5000 bytes need 10000 digits, twice the count, before the NUL.
    std::vector<tbs_byte_t> many(5000, 0xab);
    std::string hex;
    for (int i = 0; i < 5000; ++i) hex += "ab";
    EXPECT_EQ(text(opaque_value(many), 0), hex);
    // A kind without a text is an internal error.
    qib_value_t odd{};
    odd.kind = 9;
    char* out = nullptr;
    EXPECT_EQ(val_value_to_str(&odd, 0, STG_AREA_HEAP, &out), TBS_ST_ERROR);
    EXPECT_EQ(val_value_to_str(nullptr, 0, STG_AREA_HEAP, &out), TBS_ST_ERROR);
    // Internal errors are looked for in the environment's log file, while complaints about a
    // user's input are looked for in the captured output. A check on the wrong one of the two
    // finds nothing.
    const std::string log = db_test::slurp(env.error_log());
    EXPECT_NE(log.find("Unexpected error."), std::string::npos);
    EXPECT_NE(log.find("Invalid input arguments to \"val_value_to_str\"."), std::string::npos);
}

TEST_F(Val, StringsAndBytesLiveWhereTheCallerSays) {
    stg_area area = stg_create_area(1024);
    qib_value_t s{}, o{};
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"parsed\"", area, &s), 0);
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_OPAQUE, "c0ffee", area, &o), 0);
    qib_value_t copy{}, in_area{};
    // The copy must have bytes of its own: a different pointer with the same three bytes, c0 ff
    // ee.
    ASSERT_EQ(val_copy_value(&o, area, &copy), 0);
    EXPECT_NE(copy.v.o.bytes, o.v.o.bytes);
    EXPECT_EQ(std::memcmp(copy.v.o.bytes, o.v.o.bytes, 3), 0);
    EXPECT_STREQ(s.v.s, "parsed");
    // A copy goes into the area; a parsed string is a heap block whatever
    // the area, freed alone (the sanitizer build refuses a free of a block
    // of an area, and its leak checker finds one never freed).
    ASSERT_EQ(val_copy_value(&s, area, &in_area), 0);
    EXPECT_STREQ(in_area.v.s, "parsed");
    EXPECT_EQ(val_free_value(&s), 0);
    EXPECT_EQ(s.v.s, nullptr);
    // Ends o, copy and in_area together, as their bytes lie in the area. None of them may be read
    // or passed to val_free_value after this.
    stg_delete_area(&area);
    qib_value_t h{};
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"heap\"", STG_AREA_HEAP, &h), 0);
    // copy serves only as an output here. What it held went with the area, so overwriting its
    // pointer leaks nothing.
    ASSERT_EQ(val_copy_value(&h, STG_AREA_HEAP, &copy), 0);
    EXPECT_NE(copy.v.s, h.v.s);
    EXPECT_EQ(val_free_value(&h), 0);
    EXPECT_EQ(h.v.s, nullptr);
    EXPECT_EQ(val_free_value(&copy), 0);
    EXPECT_EQ(val_free_value(&copy), 0);  // freed once: the pointer is null now
}

TEST_F(Val, KindNames) {
    // Indexed by kind number, so the order must follow the values 0 to 5.
    const char* names[] = {"**null value type**", "integer", "real", "time", "string", "opaque"};
    char buf[64];
    for (int k = 0; k <= 5; ++k) {
        // Success returns the caller's own buffer, which lets the call stand inside an expression;
        // null is kept for a buffer that is too small.
        ASSERT_EQ(val_vtype_to_str(k, sizeof buf, buf), buf);
        EXPECT_STREQ(buf, names[k]);
    }
    // An unknown number still gets a text, with the number in it, and is not treated as a failure.
    EXPECT_STREQ(val_vtype_to_str(9, sizeof buf, buf), "**unknown vtype value (9)**");
    // "opaque" and its NUL take 7 bytes.
    char small[7];
    EXPECT_EQ(val_vtype_to_str(5, 6, small), nullptr);
    EXPECT_STREQ(val_vtype_to_str(5, 7, small), "opaque");
    // "real" has four letters and needs 5 bytes, so a size of 4 must be refused and not cut the
    // name short.
    EXPECT_EQ(val_vtype_to_str(2, 4, small), nullptr);
    EXPECT_NE(db_test::slurp(env.error_log()).find("String buffer too small."), std::string::npos);
    struct row {
        const char* name;
        tbs_status_t st;
        qib_vtype_t kind;
    };
    // A null name succeeds and means kind 4, string. Names must match exactly, including case, and
    // the placeholder that val_vtype_to_str prints for kind 0 is not accepted as a name.
    const row rows[] = {{"integer", 0, 1},     {"real", 0, 2},
                        {"time", 0, 3},        {"string", 0, 4},
                        {"opaque", 0, 5},      {nullptr, 0, 4},
                        {"Integer", 1001, -1}, {"**null value type**", 1001, -1},
                        {"int", 1001, -1},     {"", 1001, -1}};
    for (const row& r : rows) {
        // Starts at -1, which failing rows expect to find afterwards: an unrecognized name must
        // not leave a usable kind behind.
        qib_vtype_t k = -1;
        db_test::output_capture cap;
        EXPECT_EQ(val_str_to_vtype(r.name, &k), r.st) << (r.name ? r.name : "null");
        const std::string err = cap.finish();
        EXPECT_EQ(k, r.kind);
        // The row with the null name succeeds, so r.name is never null when it is joined into the
        // message here.
        if (r.st != 0) {
            EXPECT_NE(err.find(std::string("Unrecognized value type: \"") + r.name + "\"."),
                      std::string::npos);
        }
    }
}

// ---- Comparisons -------------------------------------------------------------------------------

TEST_F(Val, OrderAndEquality) {
    struct row {
        qib_value_t a, b;
        int order;  // -1, 0, 1: the sign expected
        int equal;
    };
    const double nan = std::nan("");
    // A comparison with NaN is false for both less and equal, and order 1 is expected whichever
    // side the NaN is on. Values with NaNs therefore have no consistent order to sort by. For
    // times, -1 second read as unsigned is 4294967295, which is why it comes after 100.
    const row rows[] = {
        {int_value(-5), int_value(3), -1, 0},
        {int_value(3), int_value(-5), 1, 0},
        {int_value(7), int_value(7), 0, 1},
        {real_value(1.5), real_value(2.5), -1, 0},
        {real_value(2.5), real_value(2.5), 0, 1},
        {real_value(nan), real_value(1.0), 1, 0},
        {real_value(1.0), real_value(nan), 1, 0},
        // Seconds compared unsigned, microseconds not at all.
        {time_value(100, 1), time_value(100, 999), 0, 1},
        {time_value(-1, 0), time_value(100, 0), 1, 0},
        {string_value("abc"), string_value("abd"), -1, 0},
        {string_value("b"), string_value("b"), 0, 1},
    };
    for (const row& r : rows) {
        // No row expects 99 for equal, so a result that was never written fails the check.
        int order = 99, equal = 99;
        ASSERT_EQ(val_cmp_value(&r.a, &r.b, &order), 0);
        // Reduces any result to its sign: 5 gives 1 - 0 = 1 and -5 gives 0 - 1 = -1. Only the sign
        // is part of the contract.
        EXPECT_EQ((order > 0) - (order < 0), r.order) << text(r.a, 1) << " " << text(r.b, 1);
        ASSERT_EQ(val_eq_value(&r.a, &r.b, &equal), 0);
        EXPECT_EQ(equal, r.equal);
        // The quick form returns the answer itself, 1 for equal, the reverse of what a strcmp-like
        // name suggests.
        EXPECT_EQ(val_quickcmp_value(&r.a, &r.b), r.equal);
    }
    // strcoll's own answer is passed on, not reduced to -1 or 1.
    const qib_value_t a = string_value("a"), z = string_value("z");
    int order = 0;
    ASSERT_EQ(val_cmp_value(&a, &z, &order), 0);
    EXPECT_EQ(order, std::strcoll("a", "z"));
    // Opaque values are equal by their bytes and have no order.
    std::vector<tbs_byte_t> x{1, 2, 3}, y{1, 2, 3}, w{1, 2};
    const qib_value_t ox = opaque_value(x), oy = opaque_value(y), ow = opaque_value(w);
    int equal = 0;
    ASSERT_EQ(val_eq_value(&ox, &oy, &equal), 0);
    EXPECT_EQ(equal, 1);
    ASSERT_EQ(val_eq_value(&ox, &ow, &equal), 0);
    EXPECT_EQ(equal, 0);
    {
        db_test::output_capture cap;
        EXPECT_EQ(val_cmp_value(&ox, &oy, &order), TBS_ST_ERROR);
        EXPECT_NE(cap.finish().find("Can't compare opaque values."), std::string::npos);
    }
    // An integer beside a real is an internal error, not an answer.
    const qib_value_t i1 = int_value(1), r1 = real_value(1.0);
    EXPECT_EQ(val_cmp_value(&i1, &r1, &order), TBS_ST_ERROR);
    EXPECT_EQ(val_eq_value(&i1, &r1, &equal), TBS_ST_ERROR);
    // With no status to return, the quick form answers "not equal" where the other two fail. Two
    // nulls count as equal, and a null beside a value as different.
    EXPECT_EQ(val_quickcmp_value(&i1, &r1), 0);
    EXPECT_EQ(val_quickcmp_value(nullptr, nullptr), 1);
    EXPECT_EQ(val_quickcmp_value(&i1, nullptr), 0);
    const std::string log = db_test::slurp(env.error_log());
    EXPECT_NE(log.find("Invalid input arguments to \"val_cmp_value\"."), std::string::npos);
    EXPECT_NE(log.find("Invalid input arguments to \"val_eq_value\"."), std::string::npos);
}

// ---- Ranges and enumerations -------------------------------------------------------------------

TEST_F(Val, RangesTheirTextsAndTheirChecks) {
    const qib_value_t one = int_value(1), ten = int_value(10), five = int_value(5);
    char buf[128];
    // The number after each bound says whether the bound itself is excluded: 1 gives > or <, 0
    // gives >= or <=. A null bound leaves that side open.
    ASSERT_EQ(val_range_to_str(&one, 1, &ten, 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "> 1 and <= 10");
    ASSERT_EQ(val_range_to_str(&one, 1, nullptr, 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "> 1");
    ASSERT_EQ(val_range_to_str(nullptr, 0, &ten, 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "< 10");
    ASSERT_EQ(val_range_to_str(&one, 0, nullptr, 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, ">= 1");
    // "> 1 and <= 10" and its NUL take 14 bytes.
    EXPECT_EQ(val_range_to_str(&one, 1, &ten, 0, 13, buf), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(val_range_to_str(&one, 1, &ten, 0, 14, buf), 0);
    // With neither bound there is no text to write, so this fails, although val_check_in_range
    // accepts the same pair of nulls.
    EXPECT_EQ(val_range_to_str(nullptr, 0, nullptr, 0, sizeof buf, buf), TBS_ST_ERROR);
    struct row {
        qib_value_t value;
        tbs_status_t st;
    };
    // The bounds are tested on both sides: 1 is out because the lower bound is excluded, 10 is in
    // because the upper one is included, and 2 and 11 are their neighbours.
    const row rows[] = {{int_value(1), 1001}, {int_value(2), 0},     {five, 0},
                        {int_value(10), 0},   {int_value(11), 1001}, {int_value(-3), 1001}};
    for (const row& r : rows) {
        db_test::output_capture cap;
        EXPECT_EQ(val_check_in_range(&one, 1, &ten, 0, &r.value), r.st) << r.value.v.i;
        const std::string err = cap.finish();
        if (r.st != 0) {
            EXPECT_NE(err.find("Value \"" + std::to_string(r.value.v.i) +
                               "\" is not in range (> 1 and <= 10)."),
                      std::string::npos)
                << err;
        }
    }
    EXPECT_EQ(val_check_in_range(nullptr, 0, nullptr, 0, &five), 0);  // no bound at all
    // Strings appear quoted in the range and in the range error.
    const qib_value_t a = string_value("a"), m = string_value("m"), zz = string_value("zz");
    ASSERT_EQ(val_range_to_str(&a, 0, &m, 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, ">= \"a\" and < \"m\"");
    {
        db_test::output_capture cap;
        EXPECT_EQ(val_check_in_range(&a, 0, &m, 1, &zz), TBS_ST_ERROR);
        // The doubled quotes are right: one pair belongs to the message and the other to the
        // string's quoted text.
        EXPECT_NE(cap.finish().find("Value \"\"zz\"\" is not in range (>= \"a\" and < \"m\")."),
                  std::string::npos);
    }
    // A range of opaque values cannot be checked.
    std::vector<tbs_byte_t> b{1};
    const qib_value_t ob = opaque_value(b);
    {
        db_test::output_capture cap;
        // The value equals its own lower bound, so equality alone would satisfy >=, but the check
        // goes through ordering and must refuse.
        EXPECT_EQ(val_check_in_range(&ob, 0, nullptr, 0, &ob), TBS_ST_ERROR);
        EXPECT_NE(cap.finish().find("Can't compare opaque values."), std::string::npos);
    }
}

TEST_F(Val, Enumerations) {
    const qib_value_t list[] = {string_value("red"), string_value("green")};
    const qib_value_t green = string_value("green"), blue = string_value("blue");
    EXPECT_EQ(val_check_in_enums(list, 2, &green), 0);
    {
        db_test::output_capture cap;
        EXPECT_EQ(val_check_in_enums(list, 2, &blue), TBS_ST_ERROR);
        // Unlike the range error, this message prints the string without quotes of its own, so
        // only one pair appears.
        EXPECT_NE(cap.finish().find("Value \"blue\" is not a legal enumerated value."),
                  std::string::npos);
    }
    {
        db_test::output_capture cap;
        // An empty list allows nothing, whereas a range without bounds allows everything.
        EXPECT_EQ(val_check_in_enums(list, 0, &green), TBS_ST_ERROR);  // none listed
        // The message is not checked here; finishing just ends the capture.
        cap.finish();
    }
    // Opaque values are listed by their bytes.
    std::vector<tbs_byte_t> x{9, 8}, y{9, 8};
    // Two vectors with equal contents but different addresses, so a match by pointer would fail.
    const qib_value_t ox = opaque_value(x), oy = opaque_value(y);
    EXPECT_EQ(val_check_in_enums(&ox, 1, &oy), 0);
    // A listed value of another kind is the comparison's internal error.
    const qib_value_t seven = int_value(7);
    // The mismatch ends the check with an error; it is not passed over as one more entry that does
    // not match.
    EXPECT_EQ(val_check_in_enums(list, 2, &seven), TBS_ST_ERROR);
    EXPECT_NE(db_test::slurp(env.error_log()).find("Invalid input arguments to \"val_eq_value\"."),
              std::string::npos);
}

// ---- The database form ----------------------------------------------------------------------------

class ValDb : public ob_test::QibTest {
protected:
    void TearDown() override {
        // The ops table is global to the process. gtest runs TearDown even after a fatal
        // assertion, so the substitute set by one test cannot leak into the next.
        val_set_db_ops_for_test(nullptr);
        QibTest::TearDown();
    }
};

TEST_P(ValDb, StringsAndOpaqueValuesGoThroughTheDatabaseAndBack) {
    open_handle();
    // Holds a zero byte, bytes with the high bit set and a newline, which any handling of the
    // bytes as text would cut or change.
    std::vector<tbs_byte_t> bytes{0x00, 0x7f, 0x80, 0xff, 0x0a};
    const qib_value_t values[] = {string_value("a string"), string_value(""),
                                  opaque_value(bytes),      int_value(-12),
                                  real_value(0.25),         time_value(1700000000, 42)};
    for (const qib_value_t& v : values) {
        db_attr_value_t dbv{};
        ASSERT_EQ(val_value_to_dbvalue(h, &v, &dbv), 0);
        if (v.kind == QIB_VTYPE_STRING || v.kind == QIB_VTYPE_OPAQUE) {
            // Strings and opaque values are stored apart and dbv keeps their id. Even the empty
            // string gets one, since its NUL makes it one byte long.
            ASSERT_NE(dbv.bytes, 0u);
            // The database holds the string with its NUL.
            db_handle* dbh = nullptr;
            ASSERT_EQ(map_get_dbh(h, 1, 0, &dbh), 0);
            int size = -1;
            ASSERT_EQ(db_attr_get_value_size(dbh, dbv.bytes, &size), 0);
            // "a string" is stored as 8 + 1 = 9 bytes and "" as 1, while opaque bytes are stored
            // as they are, 5 here.
            EXPECT_EQ(size, v.kind == QIB_VTYPE_STRING ? static_cast<int>(std::strlen(v.v.s)) + 1
                                                       : static_cast<int>(bytes.size()));
        } else {
            EXPECT_EQ(dbv.bytes, 0u);
        }
        qib_value_t back{};
        // The kind has to be passed in, because the database value does not say which of its
        // members is in use.
        ASSERT_EQ(val_dbvalue_to_value(h, v.kind, &dbv, &back), 0);
        int equal = 0;
        ASSERT_EQ(val_eq_value(&v, &back, &equal), 0);
        EXPECT_EQ(equal, 1) << text(v, 1);
        if (v.kind == QIB_VTYPE_TIME) {
            // val_eq_value ignores microseconds, so their survival needs a check of its own.
            EXPECT_EQ(back.v.t.tv_usec, 42);
        }
        EXPECT_EQ(val_free_value(&back), 0);
        // Releases the stored bytes and clears the id. Kinds that stored nothing go through the
        // same call and succeed, so callers need not tell them apart.
        EXPECT_EQ(val_free_dbvalue(h, &dbv), 0);
        EXPECT_EQ(dbv.bytes, 0u);
    }
    EXPECT_EQ(h->level, 0);
}

// Bytes values as a damaged database would hand them out.
struct damaged {
    // What the size call reports; it may disagree with the number of bytes there are to read.
    int size = 0;
    // How many bytes the read call can really deliver.
    int copies = 0;
    const char* bytes = "";
    int calls_to_read = 0;
};
// Global because the ops are plain functions with no argument to carry test data through.
damaged served;

int served_size(db_handle*, std::uint32_t, int* length) {
    *length = served.size;
    // Reports success whatever the size is, so only the conversion's own checks can reject it.
    return 0;
}
int served_bytes(db_handle*, std::uint32_t, int offset, int most, void* buffer, int* copied) {
    ++served.calls_to_read;
    // With 3 bytes there, a read of 10 from offset 0 copies 3, and a read from offset 3 copies 0,
    // still with status 0. A caller that loops until it has everything must take 0 copied as the
    // end.
    const int n = std::min(served.copies - offset, most);
    // The guard matters: a negative n turned into size_t would become a huge length.
    if (n > 0) std::memcpy(buffer, served.bytes + offset, static_cast<std::size_t>(n));
    *copied = n > 0 ? n : 0;
    return 0;
}
// Creating and freeing stay with the real functions; only the size and the bytes are faked.
const val_db_ops damaged_ops = {db_attr_create_value, db_attr_free_value, served_size,
                                served_bytes};

TEST_P(ValDb, ADamagedStoredSizeIsAnErrorNeverAnOverrun) {
    open_handle();
    val_set_db_ops_for_test(&damaged_ops);
    struct row {
        const char* name;
        damaged d;
        qib_vtype_t kind;
        // Whether the conversion gets as far as reading. A negative size must be refused before
        // any read, while the other faults show only in the bytes.
        bool reads;
    };
    const row rows[] = {
        // All ones in 32 bits: one more wraps to 0 in 32-bit arithmetic.
        {"size at the top of the range", {-1, 3, "ab", 0}, QIB_VTYPE_STRING, false},
        {"negative size", {INT_MIN, 3, "ab", 0}, QIB_VTYPE_OPAQUE, false},
        {"fewer bytes than the size", {10, 3, "ab", 0}, QIB_VTYPE_OPAQUE, true},
        {"a string without its NUL", {3, 3, "abc", 0}, QIB_VTYPE_STRING, true},
        {"an empty string without its NUL", {0, 0, "", 0}, QIB_VTYPE_STRING, true},
    };
    for (const row& r : rows) {
        // Assigning the whole row also sets the count of reads back to 0.
        served = r.d;
        db_attr_value_t dbv{};
        // Any nonzero id will do, as the substitutes ignore it.
        dbv.bytes = 77;
        qib_value_t out = int_value(5);
        EXPECT_EQ(val_dbvalue_to_value(h, r.kind, &dbv, &out), TBS_ST_ERROR) << r.name;
        // Unlike val_str_to_value, which sets the kind even when it fails, this conversion must
        // leave the caller's value untouched.
        EXPECT_EQ(out.kind, QIB_VTYPE_INT) << r.name;  // not written
        EXPECT_EQ(out.v.i, 5) << r.name;
        EXPECT_EQ(served.calls_to_read > 0, r.reads) << r.name;
    }
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos);
    // A sound answer of the same ops still reads.
    served = {3, 3, "ab", 0};
    db_attr_value_t dbv{};
    dbv.bytes = 77;
    qib_value_t out{};
    ASSERT_EQ(val_dbvalue_to_value(h, QIB_VTYPE_STRING, &dbv, &out), 0);
    EXPECT_STREQ(out.v.s, "ab");
    val_free_value(&out);
}

TEST_P(ValDb, DatabaseFailuresAreMappedAndWriteNothing) {
    open_handle();
    db_attr_value_t dbv{};
    dbv.bytes = 0x7ffffff0;  // no such bytes value
    qib_value_t out = int_value(5);
    // Keeps whatever the two failing calls print out of the test's output; the text itself is not
    // checked.
    capture();
    EXPECT_NE(val_dbvalue_to_value(h, QIB_VTYPE_STRING, &dbv, &out), 0);
    EXPECT_NE(val_free_dbvalue(h, &dbv), 0);
    captured();
    EXPECT_EQ(out.v.i, 5);
    // A failed free must not clear the id as a successful one does, or the caller would believe
    // the bytes were gone.
    EXPECT_EQ(dbv.bytes, 0x7ffffff0u);
    // Kinds without a database form.
    qib_value_t odd{};
    // Kinds 0 and 6 lie just outside the range 1 to 5 that has a database form, so both ends are
    // tried, one in each direction of the conversion.
    odd.kind = 0;
    db_attr_value_t kept{};
    // A marker: finding 9 afterwards shows that the refused conversion did not write to its
    // output.
    kept.integer = 9;
    EXPECT_EQ(val_value_to_dbvalue(h, &odd, &kept), TBS_ST_ERROR);
    EXPECT_EQ(kept.integer, 9);
    EXPECT_EQ(val_dbvalue_to_value(h, 6, &kept, &out), TBS_ST_ERROR);
    EXPECT_EQ(val_value_to_dbvalue(h, nullptr, &kept), TBS_ST_ERROR);
    EXPECT_EQ(h->level, 0);
}

// Runs each ValDb test once for each of the three levels, with ob_test::level_name supplying the
// name of each run.
INSTANTIATE_TEST_SUITE_P(Levels, ValDb,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 8},
                                           ob_test::level{DB_SCHEMA_80, 7},
                                           ob_test::level{DB_SCHEMA_54, 6}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
