// Container protections through a qib handle and the storage-pool test
// server (started by the stand-in broker in a private network of the
// benchmark's own): 50 containers protected as one array (the server's
// list call) beside 50 single protections, and beside them, in the same
// run, 50 plain chmod calls on the same files.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_pool_protect_bench.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "broker_bench_main.h"
#include "db/db_admin.h"
#include "qib/pool.h"
#include "qib_bench.h"
#include "qibsvr_bench_env.h"

namespace {

// The number of containers, of objects in the qib and of files on disk; the three are matched by
// index.
constexpr int N = 50;

broker_env::broker broker;
// why_not holds the reason the set-up failed, which ready hands on for each benchmark.
std::string why_not, pool_dir;
// Made in set_up and deleted by the last callback given to run_main, so it outlives all the
// benchmarks.
qib_bench::qib* q = nullptr;
tbs_dbid_t pool = 0;
// Container paths relative to pool_dir, from 0/0/c0 to 0/0/c49.
std::vector<std::string> rels;
credutl_sid_credentials_t owner{};

// Builds the qib with its pool, then the directories and container files, and only then starts the
// server, which thus finds the files in place.
bool set_up() {
    tbs_dbid_t made = 0;
    // Secured: with the repository object, whose locks a protection checks.
    q = new qib_bench::qib(N, DB_SCHEMA_80, true,
                           [&](db_handle* h, const std::vector<tbs_dbid_t>&) {
                               const tbs_oid_t oid = qib_bench::id_n(0x5001, 9);
                               if (db_obj_create(h, &oid, 12, "src", 0, 0, nullptr, &made) != 0)
                                   return false;
                               qib_pool_info_t info{};
                               info.kind = 1;
                               info.text = const_cast<char*>("");
                               return db_pool_set_info(h, made, &info) == 0;
                           });
    // The constructor reports failure through err, so it is checked before the handle or the
    // pool's dbid is used.
    if (!q->err.empty()) {
        why_not = q->err;
        return false;
    }
    pool = made;
    qibsvr_bench::use_broker_product();
    const char* stg = nullptr;
    if (map_get_stg_pname(q->h, &stg) != 0) return false;
    // The control directory lies beside the storage directory, not in it: its path is the storage
    // path with .ctl added.
    const std::string ctl = std::string(stg) + ".ctl";
    ::mkdir(ctl.c_str(), 0755);
    // mkdir makes one level at a time, so the directories below are made parent first.
    pool_dir = std::string(stg) + "/s/src";
    ::mkdir((std::string(stg) + "/s").c_str(), 0755);
    ::mkdir(pool_dir.c_str(), 0755);
    ::mkdir((pool_dir + "/0").c_str(), 0755);
    ::mkdir((pool_dir + "/0/0").c_str(), 0755);
    for (int i = 0; i < N; ++i) {
        rels.push_back("0/0/c" + std::to_string(i));
        // Each file holds only its own index as text; the temporary stream closes it at the end of
        // the statement.
        std::ofstream(pool_dir + "/" + rels.back()) << i;
    }
    if (!qibsvr_bench::start_server(broker, stg, ctl)) return false;
    owner = qibsvr_bench::own_credentials();
    return true;
}

bool ready(benchmark::State& state) {
    return qibsvr_bench::ready(state, why_not);
}

void BM_pool_protect_array_50(benchmark::State& state) {
    if (!ready(state)) return;
    // The list points into the strings of rels, which must not change while it is in use.
    std::vector<const char*> list;
    // The array call takes one pool per container; here all 50 entries name the same pool.
    std::vector<tbs_dbid_t> pools(N, pool);
    for (const std::string& r : rels) list.push_back(r.c_str());
    for (auto _ : state)
        if (pool_fix_container_protection_array(q->h, STG_AREA_HEAP, N, pools.data(), &owner, 0644,
                                                0, 8, nullptr, list.data()) != 0) {
            state.SkipWithError("protection failed");
            break;
        }
    // An iteration counts as 50 items in all three benchmarks, so their item rates compare
    // directly.
    state.SetItemsProcessed(state.iterations() * N);
}
// Much of the work is done in the server's process, whose CPU time would not show in this one's;
// wall-clock time includes it.
BENCHMARK(BM_pool_protect_array_50)->UseRealTime();

void BM_pool_protect_50_singles(benchmark::State& state) {
    if (!ready(state)) return;
    // Each pass makes 50 separate calls, pairing object i with container path i.
    for (auto _ : state)
        for (int i = 0; i < N; ++i)
            if (pool_fix_container_protection(q->h, pool, q->objects[static_cast<std::size_t>(i)],
                                              nullptr,
                                              rels[static_cast<std::size_t>(i)].c_str()) != 0) {
                state.SkipWithError("protection failed");
                return;
            }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_pool_protect_50_singles)->UseRealTime();

void BM_chmod_50(benchmark::State& state) {
    // The chmod calls do not go through the server, but they need the files that set_up makes.
    if (!ready(state)) return;
    // Full paths are joined before the timed loop, so that it holds nothing but the system calls.
    std::vector<std::string> full;
    for (const std::string& r : rels) full.push_back(pool_dir + "/" + r);
    for (auto _ : state)
        for (const std::string& f : full)
            if (::chmod(f.c_str(), 0444) != 0) {
                state.SkipWithError("chmod failed");
                return;
            }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_chmod_50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "pool_protect_bench", "the storage-pool server", broker, why_not, set_up,
        [](const ratio_reporter& r) {
            // UseRealTime adds this suffix to the name of a run, so a lookup without it would find
            // no result.
            const std::string t = "/real_time";
            r.ratio("protect array of 50 / 50 single protections", "BM_pool_protect_array_50" + t,
                    "BM_pool_protect_50_singles" + t);
            r.ratio("protect array of 50 / 50 plain chmod", "BM_pool_protect_array_50" + t,
                    "BM_chmod_50" + t);
        },
        [] { delete q; });
}
