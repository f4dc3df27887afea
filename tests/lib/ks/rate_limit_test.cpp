// Bounds on provoked output lines.
#include "ks/rate_limit.h"

#include <gtest/gtest.h>

namespace {

TEST(RateLimit, AWindowAllowsItsLinesAndCountsTheRest) {
    ks_rate_limit limit = KS_RATE_LIMIT_INIT(3, 3600);
    int held = -1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ks_rate_allow(&limit, &held)) << i;
        EXPECT_EQ(held, 0);
    }
    EXPECT_FALSE(ks_rate_allow(&limit, &held));  // the fourth line of the hour
    EXPECT_FALSE(ks_rate_allow(&limit, nullptr));
    EXPECT_EQ(limit.held, 2);
}

TEST(RateLimit, TheNextLineWrittenTellsHowManyWereHeldBack) {
    ks_rate_limit limit = KS_RATE_LIMIT_INIT(1, 0);  // every call opens a new window
    limit.used = 1;
    limit.held = 4;
    limit.window_start = 1;
    int held = 0;
    EXPECT_TRUE(ks_rate_allow(&limit, &held));
    EXPECT_EQ(held, 4);
    EXPECT_EQ(limit.held, 0);
}

}  // namespace
