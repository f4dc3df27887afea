// Running statistics over a stream of samples.
//
// A record accumulates count, sum, sum of squares, minimum and maximum, so
// that mean and spread can be computed later; records can be merged, so a
// per-request or per-interval record folds into totals.  The owner zeroes a
// record before use; minimum and maximum mean something only while the count
// is above 0.  The int form wraps on overflow.
#pragma once

#include <cstdint>

struct num_stats_d {
    std::int32_t count;
    double sum_sq;
    double sum;
    double min;
    double max;
};

struct num_stats_i {
    std::int32_t count;
    std::int32_t sum_sq;
    std::int32_t sum;
    std::int32_t min;
    std::int32_t max;
};

// Add one sample; return the sample.
double num_stats_accumulate_d(double sample, num_stats_d* rec);
std::int32_t num_stats_accumulate_i(std::int32_t sample, num_stats_i* rec);

// Merge source into target; return target.
num_stats_d* num_stats_combine_d(num_stats_d* target, const num_stats_d* source);
num_stats_i* num_stats_combine_i(num_stats_i* target, const num_stats_i* source);
