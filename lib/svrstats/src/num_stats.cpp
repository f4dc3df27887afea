// Statistics accumulators: one template serves the floating and int records.
#include "svrstats/num_stats.h"

namespace {

// Int sums wrap: do the arithmetic unsigned so overflow is defined.
inline std::int32_t add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// Takes the same unsigned route as the int add: 65536 times 65536 wraps to 0.
inline std::int32_t mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
inline double add(double a, double b) {
    return a + b;
}
inline double mul(double a, double b) {
    return a * b;
}

// The field types pick the add and mul overloads, so sums wrap in the int record and are floating
// in the other; count is an int in both and uses the wrapping add.
template <typename Rec, typename T>
T accumulate(T sample, Rec* rec) {
    rec->count = add(rec->count, 1);
    rec->sum = add(rec->sum, sample);
    rec->sum_sq = add(rec->sum_sq, mul(sample, sample));
    // The first sample sets both bounds, since the zeros of a fresh record are not samples: 5 and
    // then 3 give minimum 3 and maximum 5.
    if (rec->count == 1) {
        rec->min = sample;
        rec->max = sample;
    } else if (sample < rec->min) {
        rec->min = sample;
    } else if (sample > rec->max) {
        rec->max = sample;
    }
    return sample;
}

template <typename Rec>
Rec* combine(Rec* target, const Rec* source) {
    // Both flags are taken before the counts are added; afterwards an empty target would look as
    // if it already had bounds.
    const bool target_had = target->count > 0;
    const bool source_had = source->count > 0;
    target->count = add(target->count, source->count);
    target->sum = add(target->sum, source->sum);
    target->sum_sq = add(target->sum_sq, source->sum_sq);
    if (target_had && source_had) {
        if (source->min < target->min) target->min = source->min;
        if (source->max > target->max) target->max = source->max;
    } else if (source_had) {
        // An empty target takes over the source's bounds. With an empty source neither branch runs
        // and the target keeps its own.
        target->min = source->min;
        target->max = source->max;
    }
    return target;
}

}  // namespace

double num_stats_accumulate_d(double sample, num_stats_d* rec) {
    return accumulate(sample, rec);
}

std::int32_t num_stats_accumulate_i(std::int32_t sample, num_stats_i* rec) {
    return accumulate(sample, rec);
}

num_stats_d* num_stats_combine_d(num_stats_d* target, const num_stats_d* source) {
    return combine(target, source);
}

num_stats_i* num_stats_combine_i(num_stats_i* target, const num_stats_i* source) {
    return combine(target, source);
}
