// The cached getters of the handle layer: an object's name on a hit of the
// name cache, on a miss through the database's quick read and on a miss
// through a read transaction, beside a look-up in a std::unordered_map and
// the bare quick read of the database; and 20 reads in one operation group
// beside 20 reads each on its own, with the database transactions counted.
#include <cstring>
#include <string>
#include <unordered_map>

#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int objects = 256;

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects);
    return q;
}

using qib_bench::ready;

// The name getter's read of one object.
auto name_read(qib_bench::qib& q, char (&buf)[64]) {
    return [&q, &buf](tbs_dbid_t d) {
        const bool ok = map_obj_get_name(q.h, d, sizeof buf, buf) == 0;
        benchmark::DoNotOptimize(buf);
        return ok;
    };
}

void BM_name_hit(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    char buf[64];
    for (tbs_dbid_t d : q.objects) map_obj_get_name(q.h, d, sizeof buf, buf);
    qib_bench::cycle(state, q, name_read(q, buf));
    map_all_cache_action(nullptr, QIB_CACHE_DISABLE, 1);
}
BENCHMARK(BM_name_hit);

void BM_unordered_map(benchmark::State& state) {
    std::unordered_map<tbs_dbid_t, std::string> names;
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    for (std::size_t k = 0; k < q.objects.size(); ++k)
        names[q.objects[k]] = "type" + std::to_string(k);
    char buf[64];
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& n = names.at(q.objects[i]);
        std::memcpy(buf, n.c_str(), n.size() + 1);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % q.objects.size();
    }
}
BENCHMARK(BM_unordered_map);

void BM_name_miss_quick(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    char buf[64];
    qib_bench::cycle(state, q, name_read(q, buf));
}
BENCHMARK(BM_name_miss_quick);

void BM_name_miss_transaction(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    const int saved = q.h->quick_read_state;
    q.h->quick_read_state = 1;  // as after a database that refused the quick reads
    char buf[64];
    const long ends = qib_bench::counted.ends;
    qib_bench::cycle(state, q, name_read(q, buf));
    state.counters["trans"] = benchmark::Counter(
        static_cast<double>(qib_bench::counted.ends - ends), benchmark::Counter::kAvgIterations);
    q.h->quick_read_state = saved;
}
BENCHMARK(BM_name_miss_transaction);

void BM_bare_quick_read(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    db_handle* dbh = nullptr;
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return;
    }
    char buf[64];
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        const bool ok = db_obj_get_name_quick(dbh, d, sizeof buf, buf) == DB_OK;
        benchmark::DoNotOptimize(buf);
        return ok;
    });
}
BENCHMARK(BM_bare_quick_read);

// 20 object-information reads (caches off), as a burst of one client's
// requests: in one operation group, or each on its own.
void twenty_reads(qib_bench::qib& q, std::size_t* i, benchmark::State& state) {
    for (int k = 0; k < 20; ++k) {
        std::uint32_t flags = 0;
        qib_mtype_t m = 0;
        if (map_obj_get_info(q.h, q.objects[*i], &flags, &m, nullptr, nullptr) != 0)
            state.SkipWithError("info");
        *i = (*i + 1) % q.objects.size();
    }
}

void BM_twenty_in_a_group(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    std::size_t i = 0;
    const long ends = qib_bench::counted.ends;
    for (auto _ : state) {
        if (map_db_start_op_group(q.h) != 0) state.SkipWithError("group");
        twenty_reads(q, &i, state);
        if (map_db_stop_op_group(q.h) != 0) state.SkipWithError("stop");
    }
    state.counters["trans"] = benchmark::Counter(
        static_cast<double>(qib_bench::counted.ends - ends), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_twenty_in_a_group);

void BM_twenty_alone(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!ready(state, q)) return;
    const int saved = q.h->quick_read_state;
    if (state.range(0) == 1) q.h->quick_read_state = 1;
    std::size_t i = 0;
    const long ends = qib_bench::counted.ends;
    for (auto _ : state) twenty_reads(q, &i, state);
    // Each quick read runs one short transaction of the database's own.
    const long quick = state.range(0) == 0 ? 20 * static_cast<long>(state.iterations()) : 0;
    state.counters["trans"] =
        benchmark::Counter(static_cast<double>(qib_bench::counted.ends - ends + quick),
                           benchmark::Counter::kAvgIterations);
    q.h->quick_read_state = saved;
}
// 0: quick reads; 1: a read transaction each.
BENCHMARK(BM_twenty_alone)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("name getter, hit / std::unordered_map", "BM_name_hit", "BM_unordered_map");
        r.ratio("name getter, miss by quick read / bare quick read", "BM_name_miss_quick",
                "BM_bare_quick_read");
        r.ratio("name getter, miss by transaction / bare quick read", "BM_name_miss_transaction",
                "BM_bare_quick_read");
        r.ratio("20 reads alone (quick) / 20 in a group", "BM_twenty_alone/0",
                "BM_twenty_in_a_group");
        r.ratio("20 reads alone (transactions) / 20 in a group", "BM_twenty_alone/1",
                "BM_twenty_in_a_group");
    });
}
