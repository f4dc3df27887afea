// The check of a new attribute value against its type: attype_check_value
// per second on an integer range type and on a 100-value integer
// enumeration, each in a read transaction of its own and nested in a
// caller's (as the attribute changes call it), beside val_str_to_value
// alone, the conversion every new value from a client goes through first,
// and beside the object database's own reads of the type, the share of the
// time that is not ours.
// Every call's answer is checked (the values cycle through accepted ones).
#include <cstdint>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "qib/attype.h"
#include "qib/map_db.h"
#include "qib/val.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// Sets up one shared database with two integer attribute types, then times checking values against
// them, reading the same types straight from the database, and parsing integers from text. The
// set-up callback stores the new type ids in file-level variables, so a benchmark has to go
// through shared_qib() before it uses them. Two shared bodies, check and db_read, take flags that
// pick the type and, for check, the enclosing transaction. main sets the check timings against the
// parsing and the raw reads.
constexpr int enum_count = 100;
// Both stay 0 until the set-up callback of shared_qib() creates the types.
tbs_dbid_t range_type = 0, enum_type = 0;

// The range type (0, 1000000] and the enumeration 7, 14, ... 700.
qib_bench::qib& shared_qib() {
    // A function-local static is built on the first call only, so the benchmarks share one
    // database and the set-up is not repeated for each of them.
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) {
                                tbs_oid_t oid = qib_bench::id_n(0x7100, 9);
                                if (db_obj_create(h, &oid, 15, "Size", 0, 0, nullptr,
                                                  &range_type) != DB_OK ||
                                    db_attr_type_set_info(h, range_type, QIB_VTYPE_INT, 0) != DB_OK)
                                    return false;
                                // Both bounds start zeroed. Only the upper one is then assigned,
                                // so the lower bound is 0.
                                db_attr_value_t lo{}, hi{};
                                hi.integer = 1000000;
                                if (db_attr_type_set_bounds(h, range_type, 2, &lo, 3, &hi) != DB_OK)
                                    return false;
                                // A different serial from the range type's, so that the two
                                // objects get distinct ids.
                                oid = qib_bench::id_n(0x7101, 9);
                                if (db_obj_create(h, &oid, 15, "Step", 0, 0, nullptr,
                                                  &enum_type) != DB_OK ||
                                    db_attr_type_set_info(h, enum_type, QIB_VTYPE_INT, 0) != DB_OK)
                                    return false;
                                std::vector<db_attr_value_t> values(enum_count);
                                // Multiples of 7 from i = 0, giving 7, up to i = 99, giving 700.
                                // accepted() repeats this formula, and the two must change
                                // together or the check refuses the values.
                                for (int i = 0; i < enum_count; ++i)
                                    values[static_cast<std::size_t>(i)].integer = 7 * (i + 1);
                                return db_attr_type_set_enum(h, enum_type, values.data(),
                                                             enum_count) == DB_OK;
                            });
    return q;
}

// Values the type accepts, cycled through.
std::vector<qib_value_t> accepted(bool enumerated) {
    std::vector<qib_value_t> out;
    for (int i = 0; i < enum_count; ++i) {
        qib_value_t v{};
        v.kind = QIB_VTYPE_INT;
        // The range values are spread over the interval: i = 0 gives 1, and i = 99 gives 1 + 99 *
        // 9973 = 987328, still below the upper bound of 1000000. A larger step or count could pass
        // that bound and end the run as refused.
        v.v.i = enumerated ? 7 * (i + 1) : 1 + i * 9973;
        out.push_back(v);
    }
    return out;
}

void check(benchmark::State& state, bool enumerated, bool nested) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    // Read only after shared_qib() has run, because the set-up is what fills in the ids.
    const tbs_dbid_t type = enumerated ? enum_type : range_type;
    const std::vector<qib_value_t> values = accepted(enumerated);
    db_handle* outer = nullptr;
    // The outer transaction is opened once, before timing starts, so its cost is not in the nested
    // figures. Without nested, the call is short-circuited away and outer stays null.
    if (nested && map_db_start_trans(q.h, DB_AREA_OBJECTS, DB_INTENT_READ, &outer) != 0) {
        state.SkipWithError("transaction");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Any non-zero answer ends the run as an error, so a refusal cannot pass for a fast check.
        if (attype_check_value(q.h, type, &values[i]) != 0) {
            state.SkipWithError("refused");
            break;
        }
        // Wraps from index 99 back to 0, so successive checks use different values.
        i = (i + 1) % values.size();
    }
    // The loop leaves by break when a value is refused, not by return, so the outer transaction is
    // still closed here.
    if (nested) map_db_end_trans(q.h, &outer);
    state.counters["checks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_attype_check_value_range(benchmark::State& state) {
    check(state, false, false);
}
BENCHMARK(BM_attype_check_value_range);

void BM_attype_check_value_enum100(benchmark::State& state) {
    check(state, true, false);
}
BENCHMARK(BM_attype_check_value_enum100);

void BM_attype_check_value_range_nested(benchmark::State& state) {
    check(state, false, true);
}
BENCHMARK(BM_attype_check_value_range_nested);

void BM_attype_check_value_enum100_nested(benchmark::State& state) {
    check(state, true, true);
}
BENCHMARK(BM_attype_check_value_enum100_nested);

// What the check cannot do without: the database's own reads of the type
// (its record, then its bounds or its values in batches of the size the
// check uses), in one read call's transaction per iteration.
void db_read(benchmark::State& state, bool enumerated) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const tbs_dbid_t type = enumerated ? enum_type : range_type;
    // Room for one full batch beyond the expected values. The read loop goes on only while seen is
    // at most enum_count, so even a batch starting at index 100 fits.
    std::vector<db_attr_value_t> values(enum_count + ATTYPE_ENUM_BATCH);
    for (auto _ : state) {
        std::int32_t kind = 0, restriction = 0, extra = 0;
        int has_default = 0, seen = 0;
        int r = db_attr_type_get_info(dbh, type, &kind, &restriction, &has_default, &extra);
        if (r == DB_OK && !enumerated) {
            std::int32_t lk = 0, hk = 0;
            r = db_attr_type_get_bounds(dbh, type, &lk, &values[0], &hk, &values[1]);
            // Bounds have no values to count. Setting the expected total lets the range case pass
            // the same test as the enumeration at the end of the iteration.
            seen = enum_count;
        }
        std::uint32_t token = 0;
        // Fetches the enumeration batch by batch, each one stored after those already read. The
        // token carries the position from call to call, and the range type never enters the loop.
        while (r == DB_OK && enumerated) {
            int n = 0;
            r = db_attr_type_next_enums(dbh, type, &token, ATTYPE_ENUM_BATCH,
                                        values.data() + seen, &n);
            seen += n;
            // A zero token marks the end of the list. The count test also stops the loop if more
            // values arrive than were stored, before another batch could overrun the buffer.
            if (token == 0 || seen > enum_count) break;
        }
        // Comes before the result is tested, so the transaction is ended on a failed read too.
        db_end_trans(dbh);
        if (r != DB_OK || seen != enum_count) {
            state.SkipWithError("read");
            break;
        }
    }
}

void BM_db_attr_type_reads_range(benchmark::State& state) {
    db_read(state, false);
}
BENCHMARK(BM_db_attr_type_reads_range);

void BM_db_attr_type_reads_enum100(benchmark::State& state) {
    db_read(state, true);
}
BENCHMARK(BM_db_attr_type_reads_enum100);

void BM_val_str_to_value(benchmark::State& state) {
    std::vector<std::string> texts;
    // The texts are made before the loop, which leaves the formatting out of the timing. They come
    // from the range values, from "1" to "987328".
    for (const qib_value_t& v : accepted(false)) texts.push_back(std::to_string(v.v.i));
    std::size_t i = 0;
    long sum = 0;
    for (auto _ : state) {
        qib_value_t v{};
        if (val_str_to_value(QIB_VTYPE_INT, texts[i].c_str(), STG_AREA_HEAP, &v) != 0) {
            state.SkipWithError("parse");
            return;
        }
        // Using each result in a sum that is handed to DoNotOptimize after the loop keeps the
        // parsed values from being discarded as unused.
        sum += v.v.i;
        i = (i + 1) % texts.size();
    }
    benchmark::DoNotOptimize(sum);
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_val_str_to_value);

}  // namespace

int main(int argc, char** argv) {
    // The second and third arguments must match the registered benchmark names exactly. The first
    // four rows divide by the parsing time, the last two by the raw reads of the same type.
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("range: attype_check_value / val_str_to_value", "BM_attype_check_value_range",
                "BM_val_str_to_value");
        r.ratio("100 values: attype_check_value / val_str_to_value",
                "BM_attype_check_value_enum100", "BM_val_str_to_value");
        r.ratio("range, nested: attype_check_value / val_str_to_value",
                "BM_attype_check_value_range_nested", "BM_val_str_to_value");
        r.ratio("100 values, nested: attype_check_value / val_str_to_value",
                "BM_attype_check_value_enum100_nested", "BM_val_str_to_value");
        // Both sides of this ratio handle one transaction per iteration, so the un-nested check is
        // the one compared with the raw reads.
        r.ratio("range: attype_check_value / the database's reads alone",
                "BM_attype_check_value_range", "BM_db_attr_type_reads_range");
        r.ratio("100 values: attype_check_value / the database's reads alone",
                "BM_attype_check_value_enum100", "BM_db_attr_type_reads_enum100");
    });
}
