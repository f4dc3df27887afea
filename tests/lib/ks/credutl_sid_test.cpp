// Security identifiers: record layout, conversions, comparison, text forms, XDR.
#include "ks/credutl_sid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xdr_test_util.h"

namespace {

using xdr_test::bytes;

// The length byte counts itself and the type byte, so three value bytes give a length of 5. The
// record starts zeroed because several tests compare it whole. The copy is not bounded: callers
// must pass at most CREDUTL_SID_MAX_VALUE bytes.
credutl_sid_t make_sid(std::uint8_t type, std::vector<std::uint8_t> value) {
    credutl_sid_t s{};
    s.type = type;
    s.length = static_cast<std::uint8_t>(value.size() + 2);
    std::copy(value.begin(), value.end(), s.value);
    return s;
}

// Takes all bytes of the record, including those past its length, so a comparison also notices
// leftovers that credutl_sid_eq would ignore.
bytes record(const credutl_sid_t& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
    return bytes(p, p + sizeof s);
}

// The text is copied into the returned string before the local buffer goes out of scope.
std::string str(const credutl_sid_t& s) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&s, buf);
}

std::string raw(const credutl_sid_t& s) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str_raw(&s, buf);
}

// The id takes four bytes and a fifth gives the kind, 1 for a user and 2 for a group: 1234 is
// 0x04d2, stored as 00 00 04 d2. In the text a negative id shows two dashes, the separator and the
// minus sign.
TEST(CredutlSid, UnixFormsStoreTheIdMostSignificantByteFirst) {
    struct Case {
        std::int32_t id;
        bool user;
        std::vector<std::uint8_t> value;
        const char* text;
    };
    const Case cases[] = {
        {1234, true, {0x00, 0x00, 0x04, 0xd2, 0x01}, "UNIX:UID-1234"},
        {1234, false, {0x00, 0x00, 0x04, 0xd2, 0x02}, "UNIX:GID-1234"},
        {-2, true, {0xff, 0xff, 0xff, 0xfe, 0x01}, "UNIX:UID--2"},
        {-2, false, {0xff, 0xff, 0xff, 0xfe, 0x02}, "UNIX:GID--2"},
        {INT32_MIN, true, {0x80, 0x00, 0x00, 0x00, 0x01}, "UNIX:UID--2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        credutl_sid_t s;
        // The fill makes any byte the conversion leaves unwritten show up in the whole-record
        // comparison below.
        std::memset(&s, 0xAA, sizeof s);
        if (c.user) {
            credutl_unix_uid_to_sid(c.id, &s);
        } else {
            credutl_unix_gid_to_sid(c.id, &s);
        }
        EXPECT_EQ(record(s), record(make_sid(CREDUTL_SID_TYPE_UNIX, c.value)));
        EXPECT_EQ(str(s), c.text);
        EXPECT_EQ(c.user ? credutl_sid_to_uid(&s) : credutl_sid_to_gid(&s), c.id);
        // Asking a user sid for a gid, or a group sid for a uid, yields the nobody id rather than
        // the stored number.
        EXPECT_EQ(c.user ? credutl_sid_to_gid(&s) : credutl_sid_to_uid(&s), CREDUTL_ID_NOBODY);
        // Both text forms read back to the same record.
        credutl_sid_t back;
        ASSERT_EQ(credutl_str_to_sid(str(s).c_str(), &back), 0);
        EXPECT_EQ(record(back), record(s));
        ASSERT_EQ(credutl_str_to_sid(raw(s).c_str(), &back), 0);
        EXPECT_EQ(record(back), record(s));
    }
}

// Unlike credutl_unix_uid_to_sid, which stores -2 and -1 as ordinary numbers, the by-value forms
// turn them into the two special sids. Users and groups share these, so the kind is lost for them.
TEST(CredutlSid, ByValueConversionsMapTheSpecialIds) {
    EXPECT_EQ(record(credutl_uid_to_sid(-2)), record(CREDUTL_SID_NOBODY));
    EXPECT_EQ(record(credutl_uid_to_sid(-1)), record(CREDUTL_SID_DONTCARE));
    EXPECT_EQ(record(credutl_gid_to_sid(-2)), record(CREDUTL_SID_NOBODY));
    EXPECT_EQ(record(credutl_gid_to_sid(-1)), record(CREDUTL_SID_DONTCARE));
    const credutl_sid_t u = credutl_uid_to_sid(7);
    const credutl_sid_t g = credutl_gid_to_sid(7);
    // The same number gives unequal sids because the kind byte differs.
    EXPECT_FALSE(credutl_sid_eq(&u, &g));
    EXPECT_EQ(str(u), "UNIX:UID-7");
    EXPECT_EQ(str(g), "UNIX:GID-7");
}

TEST(CredutlSid, ConversionsToIdsOfOtherSids) {
    struct Case {
        const char* what;
        credutl_sid_t sid;
        std::int32_t uid, gid;
    };
    // DONTCARE alone maps to -1; the other rows give -2. A Unix sid must have a length of exactly
    // 7, two header bytes and five value bytes, so the last row with six value bytes is refused
    // although its first five look like user 5.
    const Case cases[] = {
        {"nobody", CREDUTL_SID_NOBODY, -2, -2},
        {"dontcare", CREDUTL_SID_DONTCARE, -1, -1},
        {"nt", make_sid(CREDUTL_SID_TYPE_NT, {1, 2, 3, 4, 1}), -2, -2},
        {"unix kind 3", make_sid(CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 5, 3}), -2, -2},
        {"unix length 8", make_sid(CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 5, 1, 0}), -2, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(credutl_sid_to_uid(&c.sid), c.uid);
        EXPECT_EQ(credutl_sid_to_gid(&c.sid), c.gid);
    }
    const credutl_sid_t bad_kind = make_sid(CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 5, 3});
    // An unknown kind within the Unix type gives -2 even from these stricter functions; a sid of
    // another type is an assertion failure, as the death test shows.
    EXPECT_EQ(credutl_sid_to_unix_uid(&bad_kind), -2);
    EXPECT_EQ(credutl_sid_to_unix_gid(&bad_kind), -2);
}

// The call runs in a child process, so the abort does not end the test run.
TEST(CredutlSidDeathTest, UnixConversionOfAnotherTypeIsAnAssertion) {
    EXPECT_DEATH(credutl_sid_to_unix_uid(&CREDUTL_SID_NOBODY), "PFM_ASSERT");
}

TEST(CredutlSid, TextFormsOfOtherSids) {
    struct Case {
        credutl_sid_t sid;
        const char* readable;
        const char* raw_form;
    };
    // The type byte prints as a signed number: 200 becomes 200 - 256 = -56. The readable form
    // falls back to the raw one when it has no special text for the sid.
    const Case cases[] = {
        {CREDUTL_SID_NOBODY, "NOBODY", "SID:0."},
        {CREDUTL_SID_DONTCARE, "DONTCARE", "SID:1."},
        {make_sid(CREDUTL_SID_TYPE_NT, {0x01, 0x05, 0x0a}), "SID:3.01050a", "SID:3.01050a"},
        // A type-2 sid that is not a user or group prints raw.
        {make_sid(CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 7, 3}), "SID:2.0000000703", "SID:2.0000000703"},
        {make_sid(CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 7, 1}), "UNIX:UID-7", "SID:2.0000000701"},
        {make_sid(200, {0xff}), "SID:-56.ff", "SID:-56.ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readable);
        EXPECT_EQ(str(c.sid), c.readable);
        EXPECT_EQ(raw(c.sid), c.raw_form);
    }
}

TEST(CredutlSid, ParsingTable) {
    // A result of 0 means the text was parsed and 1 that it was refused.
    struct Case {
        const char* text;
        int result;
        credutl_sid_t expect;  // compared when result is 0
    };
    credutl_sid_t uid0;
    credutl_unix_uid_to_sid(0, &uid0);
    credutl_sid_t uid7;
    credutl_unix_uid_to_sid(7, &uid7);
    credutl_sid_t gid_neg;
    credutl_unix_gid_to_sid(-12, &gid_neg);
    // Numbers are read leniently: "abc" gives 0 and " 7xyz" gives 7. The special names must match
    // exactly, including case. In the raw form the dot is required, 256 is too large for a type,
    // and -1 becomes 255. Hex digits are read up to the first bad one, and a lone last digit is a
    // byte of its own, so "012" gives 01 and 02.
    const Case cases[] = {
        {"NOBODY", 0, CREDUTL_SID_NOBODY},
        {"DONTCARE", 0, CREDUTL_SID_DONTCARE},
        {"nobody", 1, {}},
        {"NOBODY ", 1, {}},
        {"UNIX:UID-abc", 0, uid0},
        {"UNIX:UID- 7xyz", 0, uid7},
        {"UNIX:GID--12", 0, gid_neg},
        {"UNIX:XID-1", 1, {}},
        {"UNIX:", 1, {}},
        {"SID:3", 1, {}},
        {"SID:256.00", 1, {}},
        {"SID:2.0000000701", 0, uid7},
        {"SID:3.", 0, make_sid(3, {})},
        {"SID:3.0102zz", 0, make_sid(3, {1, 2})},
        {"SID:3.012", 0, make_sid(3, {1, 2})},
        {"SID:-1.ff", 0, make_sid(255, {0xff})},
        {"alice", 1, {}},
        {"", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        credutl_sid_t s{};
        ASSERT_EQ(credutl_str_to_sid(c.text, &s), c.result);
        if (c.result == 0) {
            EXPECT_EQ(record(s), record(c.expect));
        }
    }
}

// The types include both sides of the sign change, since 128 prints as -128 and has to read back
// as 128. The lengths run from an empty value to a full one.
TEST(CredutlSid, RawFormsReadBackForEveryLengthAndType) {
    for (int type : {0, 1, 2, 3, 4, 127, 128, 255}) {
        for (int n = 0; n <= CREDUTL_SID_MAX_VALUE; ++n) {
            std::vector<std::uint8_t> value;
            // The cast wraps at 256, which spreads the bytes over low and high values.
            for (int i = 0; i < n; ++i) value.push_back(static_cast<std::uint8_t>(i * 37 + type));
            const credutl_sid_t s = make_sid(static_cast<std::uint8_t>(type), value);
            credutl_sid_t back;
            ASSERT_EQ(credutl_str_to_sid(raw(s).c_str(), &back), 0) << raw(s);
            EXPECT_TRUE(credutl_sid_eq(&s, &back)) << raw(s);
        }
    }
}

TEST(CredutlSid, OverlongRawTextNeverOverrunsTheRecord) {
    std::string text = "SID:3.";
    for (int i = 0; i < 90; ++i) text += "ab";
    // The record sits between guards; a write past its 34 bytes shows.
    struct {
        std::uint8_t before[8];
        credutl_sid_t sid;
        std::uint8_t after[8];
    } guarded;
    // Filling the guards with a known byte lets the loops below detect a write on either side of
    // the record.
    std::memset(&guarded, 0x5A, sizeof guarded);
    EXPECT_EQ(credutl_str_to_sid(text.c_str(), &guarded.sid), 0);
    // Text for 90 bytes is accepted, not refused: the record is filled to its full length and the
    // rest is dropped.
    EXPECT_EQ(guarded.sid.length, CREDUTL_SID_SIZE);
    for (std::uint8_t b : guarded.after) EXPECT_EQ(b, 0x5A);
    for (std::uint8_t b : guarded.before) EXPECT_EQ(b, 0x5A);
    // The prefix "SID:3." is six characters long, so this takes the 64 hex digits of the 32 bytes
    // that fit.
    EXPECT_EQ(raw(guarded.sid), "SID:3." + text.substr(6, 64));
}

TEST(CredutlSid, EqualityKeysAndHashes) {
    const credutl_sid_t nobody_ff = make_sid(0, {0xff});
    // Used as keys, sids of type 0 match on the type alone and the extra value byte is ignored;
    // credutl_sid_eq below does see it. Both functions return 1 for a match.
    EXPECT_EQ(credutl_sid_keycmp_fn(&nobody_ff, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(credutl_sid_hash_fn(&nobody_ff), 0u);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_NOBODY), 0u);
    EXPECT_EQ(credutl_sid_eq(&nobody_ff, &CREDUTL_SID_NOBODY), 0);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_DONTCARE), 1u);

    const credutl_sid_t type4 = make_sid(4, {1});
    // A type-4 sid does not match even itself as a key, although it equals itself under
    // credutl_sid_eq.
    EXPECT_EQ(credutl_sid_keycmp_fn(&type4, &type4), 0);
    EXPECT_EQ(credutl_sid_hash_fn(&type4), 0u);
    EXPECT_EQ(credutl_sid_eq(&type4, &type4), 1);

    // Reference values of the stored hash.
    const credutl_sid_t u1234 = credutl_uid_to_sid(1234);
    EXPECT_EQ(credutl_sid_hash_fn(&u1234), 0x9f7febd9u);
    const credutl_sid_t nt = make_sid(3, {0x01, 0x05, 0x0a});
    EXPECT_EQ(credutl_sid_hash_fn(&nt), 0x628813u);
    // These bytes have their top bit set, where signed and unsigned reading give different
    // numbers, so the expected hash fixes how they are read.
    const credutl_sid_t nt_signed = make_sid(3, {0xff, 0x80});
    EXPECT_EQ(credutl_sid_hash_fn(&nt_signed), 0xbd02u);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_NOBODY), 0u);

    // Bytes beyond the length never count.
    credutl_sid_t a = credutl_uid_to_sid(5), b = a;
    // A user sid uses five value bytes, so index 20 lies outside its length. Code that compares
    // whole records with memcmp would wrongly see a difference here.
    b.value[20] = 9;
    EXPECT_EQ(credutl_sid_eq(&a, &b), 1);
    EXPECT_EQ(credutl_sid_keycmp_fn(&a, &b), 1);
    EXPECT_EQ(credutl_sid_hash_fn(&a), credutl_sid_hash_fn(&b));
}

TEST(CredutlSid, HostileLengthBytesStayInsideTheRecord) {
    credutl_sid_t big;
    std::memset(&big, 0x11, sizeof big);
    // A length of 255 claims 253 value bytes where the record has 32. Each function has to cap it,
    // and the raw text below accordingly ends after 64 digits.
    big.length = 255;
    big.type = CREDUTL_SID_TYPE_NT;
    credutl_sid_t copy = big;
    EXPECT_EQ(credutl_sid_eq(&big, &copy), 1);
    EXPECT_EQ(credutl_sid_keycmp_fn(&big, &copy), 1);
    EXPECT_EQ(credutl_sid_sort_cmp(&big, &copy), 0);
    (void)credutl_sid_hash_fn(&big);
    EXPECT_EQ(raw(big).size(), std::string("SID:3.").size() + 64);
    credutl_sid_t tiny{};
    // A length of 1 is less than the two header bytes, so subtracting them would go below zero;
    // the value has to be treated as empty.
    tiny.length = 1;
    tiny.type = CREDUTL_SID_TYPE_NT;
    EXPECT_EQ(raw(tiny), "SID:3.");
}

TEST(CredutlSid, SortOrder) {
    std::vector<credutl_sid_t> sids = {
        make_sid(3, {1}),      credutl_gid_to_sid(-5), credutl_gid_to_sid(7), CREDUTL_SID_DONTCARE,
        credutl_gid_to_sid(3), make_sid(2, {0}),       CREDUTL_SID_NOBODY,    make_sid(200, {}),
    };
    std::qsort(sids.data(), sids.size(), sizeof(credutl_sid_t), credutl_sid_sort_cmp);
    std::vector<std::string> order;
    for (const auto& s : sids) order.push_back(raw(s));
    // Types sort as signed numbers, which puts 200 first as -56. Within type 2 the value bytes
    // compare as unsigned, so gid -5, stored as fffffffb, comes after gid 7. The one-byte value 00
    // comes before the longer values that begin with it.
    const std::vector<std::string> expect = {
        "SID:-56.",         "SID:0.",           "SID:1.",           "SID:2.00",
        "SID:2.0000000302", "SID:2.0000000702", "SID:2.fffffffb02", "SID:3.01",
    };
    EXPECT_EQ(order, expect);
}

TEST(CredutlSid, XdrForms) {
    credutl_sid_t uid;
    credutl_unix_uid_to_sid(1234, &uid);
    credutl_sid_t empty{};
    struct Case {
        const char* what;
        credutl_sid_t sid;
        bytes wire;
    };
    // The wire form is a length word, a type word and the value padded to a multiple of four. For
    // uid 1234 the five bytes 00 00 04 d2 01 take three zero bytes of padding. A length of 0 is
    // sent alone, without a type.
    const Case cases[] = {
        {"nobody", CREDUTL_SID_NOBODY, xdr_test::words({2, 0})},
        {"unix", uid, xdr_test::words({7, 2, 0x000004d2, 0x01000000})},
        {"empty", empty, xdr_test::words({0})},
        {"nt", make_sid(3, {1, 2, 3, 4}), xdr_test::words({6, 3, 0x01020304})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        credutl_sid_t in = c.sid;
        bytes out;
        ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_credutl_sid_t(x, &in); }, &out));
        EXPECT_EQ(out, c.wire);
        credutl_sid_t back;
        std::memset(&back, 0x77, sizeof back);
        u_int used = 0;
        ASSERT_TRUE(xdr_test::decode(
            c.wire, [&](XDR* x) { return xdr_credutl_sid_t(x, &back); }, &used));
        // All input must be consumed, padding included, or the next item in a message would be
        // read from the wrong place.
        EXPECT_EQ(used, c.wire.size());
        EXPECT_EQ(record(back), record(c.sid));  // cleared beyond the length
    }
}

TEST(CredutlSid, XdrRefusesLengthsOutsideTheRecord) {
    // 1 is shorter than the header and 35 is one more than the record holds; the two large values
    // also cover a length that would turn negative as a signed number.
    for (std::uint32_t len : {1u, 35u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        // The zero bytes give lengths 1 and 35 enough input, so those rows fail because of the
        // length and not because the data ran out.
        const bytes wire = xdr_test::cat({xdr_test::words({len, 3}), bytes(64, 0)});
        credutl_sid_t s;
        EXPECT_FALSE(xdr_test::decode(wire, [&](XDR* x) { return xdr_credutl_sid_t(x, &s); }));
        credutl_sid_t bad = make_sid(3, {});
        // The length field is one byte, so both large values become 255 on the encoding side.
        bad.length = static_cast<std::uint8_t>(len);
        bytes out;
        EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_credutl_sid_t(x, &bad); }, &out));
    }
    // A value cut short fails.
    credutl_sid_t s;
    // A length of 7 needs five value bytes, eight with padding, but only four follow the type.
    EXPECT_FALSE(xdr_test::decode(xdr_test::words({7, 2, 0}),
                                  [&](XDR* x) { return xdr_credutl_sid_t(x, &s); }));
}

}  // namespace
