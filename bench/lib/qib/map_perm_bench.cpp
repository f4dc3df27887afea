// The caller-dependent reads of the handle layer: permission bits and file
// status through their caches (a hit, and a miss with the caches off)
// beside the bare permission read of the database, as reads per second.
#include <string>

#include "db/db_security.h"
#include "ks/credutl_cred.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int objects = 256;

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects, DB_SCHEMA_80, true);
    return q;
}

// Counts one read per iteration, so a benchmark that uses it must do exactly one read each time
// round.
void rate(benchmark::State& state) {
    state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

template <class F>
void loop(benchmark::State& state, const qib_bench::qib& q, F&& read, std::size_t n = 0) {
    qib_bench::cycle(state, q, read, n);
    rate(state);
}

void BM_permission_hit(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    // Caches are on for this run alone. The matching disable at the end restores the state that
    // the miss runs count on.
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    // The permission cache holds 128 entries: the reads cycle over as many.
    const std::size_t held = MAP_OBJPERM_CACHE_MAX;
    std::uint32_t bits = 0;
    // Fills the cache before timing starts, so that the first timed pass also finds its entries.
    // Results are not tested here because the timed reads test them.
    for (std::size_t k = 0; k < held; ++k) map_obj_get_permission(q.h, q.objects[k], &bits);
    loop(
        state, q,
        [&](tbs_dbid_t d) { return map_obj_get_permission(q.h, d, &bits) == 0 && bits == 0x6000; },
        held);
    map_all_cache_action(nullptr, QIB_CACHE_DISABLE, 1);
}
BENCHMARK(BM_permission_hit);

void BM_permission_miss(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    std::uint32_t bits = 0;
    // The same call as in the hit run, but with the caches left off and over the default range of
    // objects.
    loop(state, q, [&](tbs_dbid_t d) {
        return map_obj_get_permission(q.h, d, &bits) == 0 && bits == 0x6000;
    });
}
BENCHMARK(BM_permission_miss);

void BM_bare_permission(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = nullptr;
    // The bare read works on the database handle behind q.h. A failed call and a null handle both
    // end the run before any timing.
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return;
    }
    // Copied once, outside the loop, so the bare figure does not include finding the caller.
    const credutl_whole_credentials_t whole = qib_caller_current()->whole;
    std::uint32_t bits = 0;
    loop(state, q, [&](tbs_dbid_t d) {
        // The outcome is kept in ok so that the transaction is ended after a failed read too,
        // before the answer goes back.
        const bool ok = db_obj_get_permission_whole(dbh, d, &whole, &bits) == DB_OK;
        db_end_trans(dbh);  // the read call's own transaction
        return ok && bits == 0x6000;
    });
}
BENCHMARK(BM_bare_permission);

void BM_fstat_hit(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    tbs_fstat_db_t fs{};
    // The file-status cache holds 8 entries: the reads cycle over as many.
    const std::size_t held = MAP_FSTAT_CACHE_MAX;
    for (std::size_t k = 0; k < held; ++k) map_obj_get_fstat_db(q.h, q.objects[k], &fs);
    // Only the return code is tested; the contents of fs are not compared, unlike the bits in the
    // permission runs.
    loop(state, q, [&](tbs_dbid_t d) { return map_obj_get_fstat_db(q.h, d, &fs) == 0; }, held);
    map_all_cache_action(nullptr, QIB_CACHE_DISABLE, 1);
}
BENCHMARK(BM_fstat_hit);

void BM_fstat_miss(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    tbs_fstat_db_t fs{};
    loop(state, q, [&](tbs_dbid_t d) { return map_obj_get_fstat_db(q.h, d, &fs) == 0; });
}
BENCHMARK(BM_fstat_miss);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("permission, cache hit / bare database read", "BM_permission_hit",
                "BM_bare_permission");
        r.ratio("permission, cache off / bare database read", "BM_permission_miss",
                "BM_bare_permission");
        // The file-status runs have no bare counterpart here, so they are divided by the
        // permission read: these two ratios compare different operations.
        r.ratio("file status, cache hit / bare permission read", "BM_fstat_hit",
                "BM_bare_permission");
        r.ratio("file status, cache off / bare permission read", "BM_fstat_miss",
                "BM_bare_permission");
    });
}
