// Uuids: layout, text forms, hash, time, ordering and reading from a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// One uuid in three notations: kDotted, kDense and the raw kBytes. The dotted form has dots after
// 8, 16 and 20 digits and colons between the last six bytes.
const char* const kDotted = "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f";
const char* const kDense = "4a1f03c27b1e11d48c210001806b2e9f";
const std::uint8_t kBytes[16] = {0x4a, 0x1f, 0x03, 0xc2, 0x7b, 0x1e, 0x11, 0xd4,
                                 0x8c, 0x21, 0x00, 0x01, 0x80, 0x6b, 0x2e, 0x9f};

// Copies the bytes unchanged, so the field accessors have to deal with the byte order themselves.
tbs_uuid_t from_bytes(const std::uint8_t (&b)[16]) {
    tbs_uuid_t u;
    std::memcpy(&u, b, 16);
    return u;
}

// A time-based uuid of the RFC 4122 variant for a 60-bit timestamp.
tbs_uuid_t time_uuid(std::uint64_t ts, std::uint8_t node0 = 0) {
    // The timestamp is split into its low 32 bits, the next 16 and the top 12, with version 1 in
    // the highest four bits. kEpoch gives 0x13814000, 0x1DD2 and 0x11B2.
    tbs_uuid_t u{};
    tbs_uuid_set_time_low(&u, static_cast<std::uint32_t>(ts));
    tbs_uuid_set_time_mid(&u, static_cast<std::uint16_t>(ts >> 32));
    tbs_uuid_set_time_hi_and_version(&u, static_cast<std::uint16_t>(0x1000 | ((ts >> 48) & 0xFFF)));
    // The top two bits, 10, mark the RFC 4122 variant.
    u.clock_seq_hi_and_reserved = 0x80;
    u.node[0] = node0;
    return u;
}

// The Unix epoch on the uuid clock, which counts in steps of 100 nanoseconds; a second is
// therefore 10000000 steps in the cases below.
constexpr std::uint64_t kEpoch = 0x01B21DD213814000ull;

std::string dotted(const tbs_uuid_t* u) {
    char buf[TBS_UUID_STR_SIZE];
    // The text is copied into the returned string before buf goes out of scope.
    return tbs_uuid_to_str(u, buf);
}
std::string dense(const tbs_uuid_t* u) {
    char buf[TBS_UUID_DSTR_SIZE];
    return tbs_uuid_to_dstr(u, buf);
}

TEST(TbsUuid, BigEndianLayoutAndFields) {
    const tbs_uuid_t u = from_bytes(kBytes);
    // The first byte is the most significant, whatever the byte order of the host.
    EXPECT_EQ(tbs_uuid_time_low(&u), 0x4a1f03c2u);
    EXPECT_EQ(tbs_uuid_time_mid(&u), 0x7b1e);
    EXPECT_EQ(tbs_uuid_time_hi_and_version(&u), 0x11d4);
    EXPECT_EQ(u.clock_seq_hi_and_reserved, 0x8c);
    EXPECT_EQ(u.clock_seq_low, 0x21);
    EXPECT_EQ(dotted(&u), kDotted);
    EXPECT_EQ(dense(&u), kDense);
}

TEST(TbsUuid, TextFormsOfTheZeroAndNullUuids) {
    const tbs_uuid_t zero{};
    EXPECT_EQ(dotted(&zero), "00000000.00000000.0000.00:00:00:00:00:00");
    EXPECT_EQ(dense(&zero), std::string(32, '0'));
    // A null pointer gives this text instead of a uuid, and the readers refuse it, so it does not
    // survive a round trip.
    EXPECT_EQ(dotted(nullptr), "(NULL)");
    EXPECT_EQ(dense(nullptr), "(NULL)");
}

TEST(TbsUuid, ReadingTable) {
    struct Case {
        const char* text;
        tbs_status_t result;
    };
    // Both readers take both forms. Upper case, leading blanks and anything after the last digit
    // are accepted, while a missing byte or a character that is not hexadecimal gives 1001.
    const Case cases[] = {
        {kDotted, 0},
        {kDense, 0},
        {"4A1F03C2.7B1E11D4.8C21.00:01:80:6B:2E:9F", 0},
        {"4A1F03C27B1E11D48C210001806B2E9F", 0},
        {"  4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f trailing text", 0},
        {"4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f00", 0},
        {"4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e", 1001},
        {"4a1f03c27b1e11d48c210001806b2e", 1001},
        {"(NULL)", 1001},
        {"", 1001},
        {"zz1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f", 1001},
    };
    const tbs_uuid_t expect = from_bytes(kBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tbs_uuid_t u{};
        ASSERT_EQ(tbs_str_to_uuid(c.text, &u), c.result);
        tbs_uuid_t d{};
        ASSERT_EQ(tbs_dstr_to_uuid(c.text, &d), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(&u, &expect, 16), 0);
            EXPECT_EQ(std::memcmp(&d, &expect, 16), 0);
        }
    }
    // Short fields are taken as read.
    tbs_uuid_t u{};
    // The blank ends the second field early, so 2 and 3 land in time_mid and time_hi as 0002 and
    // 0003.
    ASSERT_EQ(tbs_str_to_uuid("1.2 3.4.5:6:7:8:9:a", &u), 0);
    EXPECT_EQ(dotted(&u), "00000001.00020003.0004.05:06:07:08:09:0a");
}

TEST(TbsUuid, HashIsTheStoredValue) {
    const tbs_uuid_t u = from_bytes(kBytes);
    // Pinned to a literal, so a changed algorithm fails here even if it is consistent with itself.
    EXPECT_EQ(tbs_uuid_to_hash32(&u), 0xc4168aafu);
    const tbs_uuid_t zero{};
    EXPECT_EQ(tbs_uuid_to_hash32(&zero), 0u);
}

TEST(TbsUuid, TimeOfTimeBasedUuids) {
    struct Case {
        const char* what;
        tbs_uuid_t u;
        tbs_status_t result;
        std::int32_t time;
    };
    // This and variant11 start as the valid epoch uuid and differ from it in one field, so the
    // refusal can only come from that field.
    tbs_uuid_t v4 = time_uuid(kEpoch);
    tbs_uuid_set_time_hi_and_version(&v4, 0x4000);
    tbs_uuid_t variant11 = time_uuid(kEpoch);
    variant11.clock_seq_hi_and_reserved = 0xC0;
    // Fractions are cut towards zero: 15000000 steps are 1.5 s, which gives 1 after the epoch and
    // -1, not -2, before it.
    const Case cases[] = {
        {"epoch", time_uuid(kEpoch), 0, 0},
        {"1.5 s later", time_uuid(kEpoch + 15000000), 0, 1},
        {"1.5 s earlier", time_uuid(kEpoch - 15000000), 0, -1},
        {"2001-09-09", time_uuid(kEpoch + 1000000000ull * 10000000ull), 0, 1000000000},
        {"version 4", v4, 1002, 0},
        {"variant 11", variant11, 1002, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No row expects this value, so a successful call that left the time unwritten would fail.
        std::int32_t t = 12345;
        ASSERT_EQ(tbs_uuid_to_time(&c.u, &t), c.result);
        if (c.result == 0) {
            EXPECT_EQ(t, c.time);
        }
    }
}

TEST(TbsUuid, OrderingAndEquality) {
    // Timestamps decide whatever the node bytes.
    const tbs_uuid_t early = time_uuid(kEpoch, 0xFF);
    const tbs_uuid_t late = time_uuid(kEpoch + 1, 0x00);
    EXPECT_LT(tbs_uuid_cmp(&early, &late), 0);
    EXPECT_GT(tbs_uuid_cmp(&late, &early), 0);
    // time_hi before time_mid before time_low.
    const tbs_uuid_t hi = time_uuid(1ull << 48);
    const tbs_uuid_t mid = time_uuid(0xFFFFull << 32);
    const tbs_uuid_t low = time_uuid(0xFFFFFFFFull);
    EXPECT_GT(tbs_uuid_cmp(&hi, &mid), 0);
    EXPECT_GT(tbs_uuid_cmp(&mid, &low), 0);
    // The same timestamp under different versions: the bytes decide.
    tbs_uuid_t v1 = time_uuid(kEpoch);
    tbs_uuid_t v4 = v1;
    // Replaces only the version bits, 0x11B2 becoming 0x41B2, so the two timestamps stay equal.
    tbs_uuid_set_time_hi_and_version(
        &v4, static_cast<std::uint16_t>((tbs_uuid_time_hi_and_version(&v1) & 0x0FFF) | 0x4000));
    EXPECT_LT(tbs_uuid_cmp(&v1, &v4), 0);
    EXPECT_GT(tbs_uuid_cmp(&v4, &v1), 0);
    EXPECT_EQ(tbs_uuid_cmp(&v1, &v1), 0);

    EXPECT_EQ(tbs_uuid_eq(&v1, &v1), 1);
    EXPECT_EQ(tbs_uuid_eq(&v1, &v4), 0);
    tbs_uuid_t other_node = v1;
    // A difference in the very last byte is enough to make two uuids unequal.
    other_node.node[5] = 1;
    EXPECT_EQ(tbs_uuid_eq(&v1, &other_node), 0);
}

TEST(TbsUuid, ReadsWordsFromAStream) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s  \n\n%s\n", kDotted, kDense);
    std::rewind(f);
    char buf[64];
    // Old content shows that the refused call below empties the buffer.
    std::strcpy(buf, "old");
    // A word can have 50 characters, which need 51 bytes with the terminator, so a size of 50 is
    // refused before anything is read.
    EXPECT_EQ(tbs_fscanf_uuid(f, 50, 1, buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tbs_fscanf_uuid(f, sizeof buf, 1, buf), 1);
    EXPECT_STREQ(buf, kDotted);
    // The blank lines were taken with the first word.
    EXPECT_EQ(std::ftell(f), static_cast<long>(std::strlen(kDotted) + 4));
    EXPECT_EQ(tbs_fscanf_uuid(f, sizeof buf, 0, buf), 1);
    EXPECT_STREQ(buf, kDense);
    // With no word left the result is EOF, and the buffer is emptied so that the previous word
    // cannot be mistaken for a new one.
    EXPECT_EQ(tbs_fscanf_uuid(f, sizeof buf, 0, buf), EOF);
    EXPECT_STREQ(buf, "");
    std::fclose(f);

    // A word of more than 50 characters is read in pieces of 50.
    f = std::tmpfile();
    std::fprintf(f, "%s\n", std::string(60, 'a').c_str());
    std::rewind(f);
    EXPECT_EQ(tbs_fscanf_uuid(f, sizeof buf, 0, buf), 1);
    EXPECT_EQ(std::strlen(buf), 50u);
    std::fclose(f);
}

}  // namespace
