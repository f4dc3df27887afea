// Details (element, branch, number) of 10,000 versions per second of
// ver_get_details in its batches, beside the same reads one version at a
// time through ver_get_elem, ver_get_branch and ver_get_ver_num, and the
// bare database batch call db_ver_get_details, 100 versions a call, in one
// read transaction.
#include <algorithm>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ver.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int versions = 10000;

struct tree {
    tbs_dbid_t elem = 0, main = 0;
    std::vector<tbs_dbid_t> vers;
};
tree made;

bool build(db_handle* h) {
    std::uint32_t serial = 0x30000;
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    made.elem = create(5, "f.c", 0);
    made.main = create(11, "", main_t);
    if (db_elem_sprout_main_branch(h, made.elem, made.main) != DB_OK) return false;
    for (int i = 0; i < versions; ++i) {
        const tbs_dbid_t v = create(8, "", 0);
        const tbs_timeval_t t{100 + i, 0};
        if (v == 0 || db_branch_add_ver(h, made.main, v, &t) != DB_OK) return false;
        made.vers.push_back(v);
    }
    return true;
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

std::vector<tbs_dbid_t> elems(versions), branches(versions);
std::vector<qib_ver_num_t> nums(versions);

bool answered() {
    for (int i = 0; i < versions; ++i)
        if (elems[i] != made.elem || branches[i] != made.main ||
            nums[i] != static_cast<qib_ver_num_t>(i))
            return false;
    return true;
}

template <class F>
void run(benchmark::State& state, F&& read) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        if (!read(q.h) || !answered()) {
            state.SkipWithError("read");
            return;
        }
    }
    state.counters["versions/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * versions, benchmark::Counter::kIsRate);
}

void BM_ver_get_details(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        return ver_get_details(h, versions, made.vers.data(), elems.data(), branches.data(),
                               nums.data()) == 0;
    });
}

// The caches would answer the element and branch from memory after the
// first pass; they are flushed each pass so that every read reaches the
// database, as a fresh process's would.
void BM_one_at_a_time(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        if (map_all_cache_action(h, QIB_CACHE_FLUSH, 0) != 0) return false;
        for (int i = 0; i < versions; ++i)
            if (ver_get_elem(h, made.vers[i], &elems[i]) != 0 ||
                ver_get_branch(h, made.vers[i], &branches[i]) != 0 ||
                ver_get_ver_num(h, made.vers[i], &nums[i]) != 0)
                return false;
        return true;
    });
}

void BM_db_ver_get_details(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        db_handle* dbh = nullptr;
        if (map_get_dbh(h, 1, 0, &dbh) != 0 || dbh == nullptr) return false;
        if (db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) return false;
        bool ok = true;
        for (int at = 0; ok && at < versions;) {
            int done = 0;
            // The call checks every entry it is given, handled or not: it is
            // given the 100 it handles, as ver_get_details gives them.
            const int n = std::min(VER_DETAILS_BATCH, versions - at);
            ok = db_ver_get_details(dbh, made.vers.data() + at, n, elems.data() + at,
                                    branches.data() + at,
                                    reinterpret_cast<std::int32_t*>(nums.data() + at),
                                    &done) == DB_OK &&
                 done > 0;
            at += done;
        }
        db_end_trans(dbh);
        return ok;
    });
}

BENCHMARK(BM_ver_get_details)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_at_a_time)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_db_ver_get_details)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("10,000 details: ver_get_details / db_ver_get_details", "BM_ver_get_details",
                "BM_db_ver_get_details");
        r.ratio("10,000 details: one at a time / ver_get_details", "BM_one_at_a_time",
                "BM_ver_get_details");
    });
}
