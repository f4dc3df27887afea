/*
 * Checks running statistics kept in a double record and an int record. Samples are fed one at a
 * time into a zeroed record, which gathers count, sum, sum of squares and bounds, and one record
 * can then be merged into another. The zero bounds of a fresh record must not be taken for
 * samples.
 */
#include "svrstats/num_stats.h"

#include <gtest/gtest.h>

#include <climits>

TEST(NumStats, AccumulateFloatingAndInt) {
    num_stats_d d{};
    num_stats_i i{};
    for (int s : {3, 1, 2}) {
        EXPECT_EQ(num_stats_accumulate_d(s, &d), s);
        EXPECT_EQ(num_stats_accumulate_i(s, &i), s);
    }
    EXPECT_EQ(d.count, 3);
    EXPECT_DOUBLE_EQ(d.sum, 6);
    EXPECT_DOUBLE_EQ(d.sum_sq, 14);
    EXPECT_DOUBLE_EQ(d.min, 1);
    EXPECT_DOUBLE_EQ(d.max, 3);
    EXPECT_EQ(i.count, 3);
    EXPECT_EQ(i.sum, 6);
    EXPECT_EQ(i.sum_sq, 14);
    EXPECT_EQ(i.min, 1);
    EXPECT_EQ(i.max, 3);
}

TEST(NumStats, FirstSampleSetsBothBounds) {
    num_stats_i i{};
    num_stats_accumulate_i(-4, &i);
    EXPECT_EQ(i.min, -4);
    EXPECT_EQ(i.max, -4);
    num_stats_d d{};
    num_stats_accumulate_d(-0.5, &d);
    EXPECT_DOUBLE_EQ(d.min, -0.5);
    EXPECT_DOUBLE_EQ(d.max, -0.5);
}

TEST(NumStats, IntSumsWrap) {
    num_stats_i i{};
    num_stats_accumulate_i(INT_MAX, &i);
    num_stats_accumulate_i(1, &i);
    // INT_MAX + 1 wraps to INT_MIN, while the bounds compare the samples themselves and so are
    // untouched by the wrap.
    EXPECT_EQ(i.sum, INT_MIN);
    EXPECT_EQ(i.max, INT_MAX);
    EXPECT_EQ(i.min, 1);
}

TEST(NumStats, CombineKeepsBoundsOfRecordsWithSamples) {
    num_stats_d with{};
    num_stats_accumulate_d(5, &with);
    num_stats_accumulate_d(7, &with);
    num_stats_d empty{};

    num_stats_d a = with;
    EXPECT_EQ(num_stats_combine_d(&a, &empty), &a);
    EXPECT_DOUBLE_EQ(a.min, 5);
    EXPECT_DOUBLE_EQ(a.max, 7);
    EXPECT_EQ(a.count, 2);

    // The merge in the other direction: the empty target's minimum of 0 must not beat 5. The
    // squares add up to 25 + 49 = 74.
    num_stats_d b{};
    num_stats_combine_d(&b, &with);
    EXPECT_DOUBLE_EQ(b.min, 5);
    EXPECT_DOUBLE_EQ(b.max, 7);
    EXPECT_DOUBLE_EQ(b.sum, 12);
    EXPECT_DOUBLE_EQ(b.sum_sq, 74);

    num_stats_i x{}, y{};
    num_stats_accumulate_i(4, &x);
    num_stats_accumulate_i(9, &x);
    num_stats_accumulate_i(2, &y);
    num_stats_accumulate_i(6, &y);
    num_stats_combine_i(&x, &y);
    EXPECT_EQ(x.count, 4);
    EXPECT_EQ(x.min, 2);
    EXPECT_EQ(x.max, 9);
    EXPECT_EQ(x.sum, 21);
}
