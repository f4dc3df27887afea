// The uuid generator: time-based uuids of the RFC 4122 variant.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "tbs/uuid.h"
#include "uuidgen/uuidgen.h"

// Draws 100 uuids in a row and checks that each carries version 1 and the variant bits, converts
// back to a time within five seconds of the clock, and has a text form that no other one shares.
TEST(UuidGen, TimeBasedUuidsOfThisMomentEachNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        tbs_uuid_t u{};
        ASSERT_EQ(tbs_uuid_gen(&u), 0);
        EXPECT_EQ(u.time_hi_and_version[0] >> 4, 1);            // version 1
        EXPECT_EQ(u.clock_seq_hi_and_reserved & 0xc0, 0x80);   // RFC 4122 variant
        std::int32_t t = 0;
        ASSERT_EQ(tbs_uuid_to_time(&u, &t), 0);
        EXPECT_LE(std::abs(static_cast<long>(t) - static_cast<long>(std::time(nullptr))), 5);
        char text[TBS_UUID_STR_SIZE];
        seen.insert(tbs_uuid_to_str(&u, text));
    }
    EXPECT_EQ(seen.size(), 100u);
}
