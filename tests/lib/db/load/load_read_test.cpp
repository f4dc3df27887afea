// The reading primitives of the load on hand-written record texts: fields
// of every kind with their first invalid values, oids, strings through the
// cache and without, binary strings, and the header record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "load_fixture.h"

namespace {

using load_test::dump_set;
using load_test::reader;
using load_test::strings;

const std::string HDR = "[ 1 23 50 ]\n";

// A set whose pass 1 is the header followed by `rest`.
dump_set set_with(const std::string& rest, const strings& s = strings{}) {
    return dump_set(HDR + rest, "[ 2 ]\n", s);
}

// One field read from the text of a record: the result of the read (0 or
// 1) and what it gave.
struct field_case {
    const char* text;
    int fails;
    std::uint64_t value;
};

template <class F>
void run_field_cases(const std::vector<field_case>& cases, F&& read) {
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.text);
        dump_set set = set_with(std::string("[ 4 ") + c.text + " ]\n");
        reader r(set);
        ASSERT_EQ(r.open(), 0) << r.output();
        int kind = 0;
        ASSERT_EQ(r.run([&] { read_dump_rec_hdr(r.l, &kind); }), 0);
        std::uint64_t got = 0;
        EXPECT_EQ(r.run([&] { got = read(r.l); }), c.fails) << r.output();
        if (c.fails == 0) {
            EXPECT_EQ(got, c.value);
        } else {
            // Record #2 of pass 1 (the header is #1), with the reading line.
            EXPECT_TRUE(
                r.printed("Cannot read/decode dump record #2 in \"pass1_dump_file\" at line"))
                << r.output();
        }
    }
}

TEST(LoadReadTest, HexFieldsTakeAtMostTheirWidth) {
    run_field_cases({{"0", 0, 0},
                     {"ffffffff", 0, 0xffffffffu},
                     {"FfFf", 0, 0xffff},
                     {"100000000", 1, 0},  // nine digits
                     {"-1", 1, 0},
                     {"0x10", 1, 0},
                     {"12g", 1, 0},
                     {"]", 1, 0}},  // no field at all
                    [](db_load_state* l) { return std::uint64_t{RD_X(l)}; });
    run_field_cases(
        {{"ffffffff", 0, 0xffffffffffffffffull}, {"7fffffff", 0, 0x7fffffff}, {"100000000", 1, 0}},
        [](db_load_state* l) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(RD_LX(l)));
        });
    run_field_cases({{"ffffffffffffffff", 0, ~0ull}, {"10000000000000000", 1, 0}, {"1.5", 1, 0}},
                    [](db_load_state* l) { return RD_LLX(l); });
    run_field_cases({{"-2147483648", 0, static_cast<std::uint64_t>(std::int64_t{INT32_MIN})},
                     {"2147483647", 0, 2147483647},
                     {"2147483648", 1, 0},
                     {"-2147483649", 1, 0},
                     {"-", 1, 0},
                     {"1a", 1, 0}},
                    [](db_load_state* l) {
                        return static_cast<std::uint64_t>(static_cast<std::int64_t>(RD_D(l)));
                    });
}

TEST(LoadReadTest, RealsReadInTheCLocaleForm) {
    // Bits of the double, to compare exactly.
    auto bits = [](double d) {
        std::uint64_t b = 0;
        std::memcpy(&b, &d, sizeof b);
        return b;
    };
    run_field_cases({{"1.50000000000000000000", 0, bits(1.5)},
                     {"-2.5e-300", 0, bits(-2.5e-300)},
                     {"1,5", 1, 0},
                     {"1.5x", 1, 0},
                     {"e5", 1, 0}},
                    [&](db_load_state* l) { return bits(RD_REAL(l)); });
}

TEST(LoadReadTest, OidsAreExactlyTheDumpForm) {
    struct oid_case {
        const char* text;
        bool ok;
    };
    const oid_case cases[] = {
        {"1.2.3.0405060708090a0b", true},          {"ffffffff.ffff.ffff.ffffffffffffffff", true},
        {"100000000.2.3.0405060708090a0b", false},  // first word of nine digits
        {"1.10000.3.0405060708090a0b", false},      // half-word of five
        {"1.2.3.0405060708090a0", false},           // fifteen last digits
        {"1.2.3.0405060708090a0b0c", false},       {"1.2.0405060708090a0b", false},  // ten parts
        {"1.2.3.04050607080g0a0b", false},         {"1..3.0405060708090a0b", false},
        {"1.2.3.-405060708090a0b", false},
    };
    for (const oid_case& c : cases) {
        SCOPED_TRACE(c.text);
        tbs_uuid_t u{};
        EXPECT_EQ(load_parse_oid_text(c.text, &u), c.ok);
    }
    tbs_uuid_t u{};
    ASSERT_TRUE(load_parse_oid_text("a1b2c3d4.e5f6.0789.0405060708090a0b", &u));
    const unsigned char want[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x89,
                                    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
    EXPECT_EQ(std::memcmp(&u, want, 16), 0);

    // A token of 129 characters is no field; the oid reader names the record.
    dump_set set = set_with("[ 4 " + std::string(129, '1') + " ]\n");
    reader r(set);
    ASSERT_EQ(r.open(), 0);
    int kind = 0;
    tbs_oid_t oid{};
    ASSERT_EQ(r.run([&] { read_dump_rec_hdr(r.l, &kind); }), 0);
    EXPECT_EQ(r.run([&] { RD_OID(r.l, &oid); }), 1);
    EXPECT_TRUE(r.printed("dump record #2 in \"pass1_dump_file\"")) << r.output();
}

TEST(LoadReadTest, StringsByIndex) {
    strings s;
    const std::uint64_t empty = s.add("");
    const std::uint64_t abc = s.add("abc");
    const std::string big(40000, 'x');
    const std::uint64_t big_id = s.add(big);
    const std::uint64_t after = s.add("after");
    dump_set set = set_with("", s);
    reader r(set);
    ASSERT_EQ(r.open(), 0) << r.output();
    const char* got = nullptr;
    EXPECT_EQ(r.run([&] { got = read_string(r.l, 0); }), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(r.run([&] { got = read_string(r.l, empty); }), 0);
    EXPECT_STREQ(got, "");
    EXPECT_EQ(r.run([&] { got = read_string(r.l, abc); }), 0);
    EXPECT_STREQ(got, "abc");
    // A cache hit gives the same text again, also without the cache.
    EXPECT_EQ(r.run([&] { got = read_string(r.l, abc); }), 0);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(r.run([&] { got = read_string_noshared(r.l, abc + 1); }), 0);
    EXPECT_STREQ(got, "bc");
    // Longer than the buffer: read at its own size into the record area, the
    // buffer left as it was; the same text again reads the same (it is not
    // cached).
    const std::size_t buffer = r.l->string_buffer.size();
    EXPECT_EQ(r.run([&] { got = read_string(r.l, big_id); }), 0);
    EXPECT_EQ(std::string(got), big);
    EXPECT_EQ(r.l->string_buffer.size(), buffer);
    EXPECT_EQ(r.run([&] { got = read_string(r.l, big_id); }), 0);
    EXPECT_EQ(std::string(got), big);
    EXPECT_EQ(r.run([&] { got = read_string_noshared(r.l, big_id + 1); }), 0);
    EXPECT_EQ(std::string(got), big.substr(1));
    EXPECT_EQ(r.run([&] { got = read_string_noshared(r.l, after); }), 0);
    EXPECT_STREQ(got, "after");
    // At or past the end of the string file, and a text without its NUL.
    const std::uint64_t end = s.bytes.size();
    EXPECT_EQ(r.run([&] { read_string(r.l, end); }), 1);
    EXPECT_TRUE(r.printed("Cannot read/decode")) << r.output();
    EXPECT_EQ(r.run([&] { read_string_noshared(r.l, end + 100); }), 1);
    EXPECT_EQ(r.run([&] { read_string(r.l, ~0ull); }), 1);

    strings open_end;
    open_end.bytes += "no end";
    dump_set set2 = set_with("", open_end);
    reader r2(set2);
    ASSERT_EQ(r2.open(), 0);
    EXPECT_EQ(r2.run([&] { read_string(r2.l, 1); }), 1);
    EXPECT_TRUE(r2.printed("Cannot read/decode")) << r2.output();
}

TEST(LoadReadTest, BinaryStrings) {
    strings s;
    struct bin_case {
        std::string text;
        std::uint32_t expected;
        int fails;
        std::vector<unsigned char> bytes;
    };
    const std::vector<bin_case> cases = {
        {"\x01\x02", 0, 0, {255}},
        {"\x01\x01", 0, 0, {254}},
        {"\xff\xfe\x01\x02", 3, 0, {0, 1, 255}},
        {"\x01\x03", 0, 1, {}},
        {"\xfe\x01", 0, 1, {}},                  // a 1 ending the text
        {"\xfe\xfe\xfe", 4, 1, {}},              // the expected length above the text
        {"\x01\x02\x01\x02\x01\x02", 4, 1, {}},  // decodes to 3, 4 expected
        {"\xfe\xfe\xfe\xfe\xfe", 4, 1, {}},      // a fifth byte beyond 4
        {"", 0, 0, {}},
    };
    std::vector<std::uint64_t> ids;
    for (const bin_case& c : cases) ids.push_back(s.add(c.text));
    dump_set set = set_with("", s);
    reader r(set);
    ASSERT_EQ(r.open(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const unsigned char* out = nullptr;
        std::uint32_t n = 99;
        EXPECT_EQ(r.run([&] { out = read_binary_string(r.l, ids[i], cases[i].expected, &n); }),
                  cases[i].fails)
            << r.output();
        if (cases[i].fails == 0) {
            ASSERT_EQ(n, cases[i].bytes.size());
            EXPECT_EQ(std::vector<unsigned char>(out, out + n), cases[i].bytes);
        }
    }
    std::uint32_t n = 5;
    EXPECT_EQ(r.run([&] { EXPECT_EQ(read_binary_string(r.l, 0, 0, &n), nullptr); }), 0);
    EXPECT_EQ(n, 0u);
    // A length that the string file cannot hold from the text on is refused
    // before the text is read: the last text's own length plus its NUL
    // fits, one byte more does not.
    const std::uint64_t last = ids[2];
    const auto room = static_cast<std::uint32_t>(s.bytes.size() - last);
    EXPECT_EQ(r.run([&] { read_binary_string(r.l, last, room + 1, &n); }), 1);
    EXPECT_TRUE(r.printed("Cannot read/decode")) << r.output();
    EXPECT_EQ(r.run([&] { read_binary_string(r.l, last, 0xffffffffu, &n); }), 1);
}

TEST(LoadReadTest, HeaderRecord) {
    struct hdr_case {
        const char* pass1;
        int target;
        int fails;
        const char* message;
    };
    const hdr_case cases[] = {
        {"[ 1 23 36 ]\n", 80, 0, ""},
        {"[ 1 22 36 ]\n", 54, 0, ""},
        {"[ 1 26 50 ]\n", 80, 0, ""},
        {"[ 1 27 50 ]\n", 80, 1, "Unable to access"},  // format 39 without its pass 3
        {"[ 1 24 50 ]\n", 80, 1, "Unexpected dump file format (36)"},
        {"[ 1 26 50 ]\n", 54, 1, "Invalid schema 54 specified for dump file format 38."},
        {"[ 4 23 50 ]\n", 80, 1, "is of an unexpected kind (4)"},
        {"[ 1 23 ]\n", 80, 1, "Cannot read/decode dump record #1"},
        {"[ 1 23 50\n", 80, 1, "Cannot read/decode dump record #1"},
        {"1 23 50 ]\n", 80, 1, "Cannot read/decode dump record #1"},
        {"", 80, 1, "Unexpected end-of-file in \"pass1_dump_file\""},
    };
    for (const hdr_case& c : cases) {
        SCOPED_TRACE(c.pass1);
        dump_set set(std::string(c.pass1), "[ 2 ]\n");
        reader r(set);
        EXPECT_EQ(r.open(c.target), c.fails) << r.output();
        EXPECT_TRUE(r.printed(c.message)) << r.output();
        if (c.fails == 0) {
            ASSERT_NE(r.l, nullptr);
            EXPECT_EQ(r.l->dumped_schema, c.pass1[5] == '6' ? 80 : 54);
        }
    }
}

TEST(LoadReadTest, RecordsEndCleanlyOrNameTheirFault) {
    // A file ending right after a complete record is a clean end; a header
    // without its kind, a trailer missing at the end, are not.
    dump_set set = set_with("[ 2 ]");
    reader r(set);
    ASSERT_EQ(r.open(), 0);
    int kind = 0;
    int got = -1;
    EXPECT_EQ(r.run([&] { got = read_dump_rec_hdr(r.l, &kind); }), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(r.run([&] { read_dump_rec_trlr_only(r.l); }), 0);
    EXPECT_EQ(r.run([&] { got = read_dump_rec_hdr(r.l, &kind); }), 0);
    EXPECT_EQ(got, 0);

    dump_set cut = set_with("[ 4 1");
    reader r2(cut);
    ASSERT_EQ(r2.open(), 0);
    EXPECT_EQ(r2.run([&] { read_dump_rec_hdr(r2.l, &kind); }), 0);
    EXPECT_EQ(r2.run([&] { RD_X(r2.l); }), 0);
    EXPECT_EQ(r2.run([&] { read_dump_rec_trlr_only(r2.l); }), 1);
    EXPECT_TRUE(r2.printed("Cannot read/decode dump record #2")) << r2.output();

    dump_set nokind = set_with("[ ]\n");
    reader r3(nokind);
    ASSERT_EQ(r3.open(), 0);
    EXPECT_EQ(r3.run([&] { read_dump_rec_hdr(r3.l, &kind); }), 1);
}

TEST(LoadReadTest, CountsAgainstTheBytesLeft) {
    // Eleven bytes are left: five entries of two bytes fit, six do not.
    dump_set set = set_with("[ 4 1 2 3 4 ]\n");
    reader r(set);
    ASSERT_EQ(r.open(), 0);
    int kind = 0;
    ASSERT_EQ(r.run([&] { read_dump_rec_hdr(r.l, &kind); }), 0);
    std::uint32_t n = 0;
    EXPECT_EQ(r.run([&] { n = LOAD_COUNT(r.l, 5, 0); }), 0);  // " 1 2 3 4 ]\n" is 11 bytes
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(r.run([&] { LOAD_COUNT(r.l, 6, 0); }), 1);
    EXPECT_EQ(r.run([&] { LOAD_COUNT(r.l, 0xffffffffu, 0); }), 1);
    EXPECT_EQ(r.run([&] { LOAD_COUNT(r.l, 4, 4); }), 0);
    EXPECT_EQ(r.run([&] { LOAD_COUNT(r.l, 5, 4); }), 1);
}

}  // namespace
