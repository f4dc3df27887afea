// The client name cache: a cached lookup, against the same lookup as a
// round trip to the stand-in view server (answering from its reply
// table), beside a std::unordered_map lookup of the same key.  Runs in a
// network of its own (the broker port is fixed and privileged).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "../../brenx/client/broker_bench.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view_bench_env.h"

namespace {

std::string stg;
const tbs_uuid_t uuid = {{0x5f, 2, 3, 4}, {5, 6}, {7, 8}, 9, 10, {11, 12, 13, 14, 15, 16}};
view_handle h = nullptr;
view_fhandle_t dir{};

view_handle get() {
    view_handle out = nullptr;
    if (view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &uuid, 1, &out) != 0)
        return nullptr;
    return out;
}

tbs_status_t cached_lookup() {
    view_fhandle_t fh{};
    view_vstat_t vs{};
    std::uint32_t word = 0;
    return view_clnt_cache_name_lookup(h, &dir, "name", 0, nullptr, &fh, &vs, &word, nullptr,
                                       nullptr, nullptr);
}

void BM_CachedLookup(benchmark::State& state) {
    view_clnt_cache_reset_for_test();
    ::setenv("TOVIN_VCNC_TIMEOUT", "0", 1);  // no lifetime flush inside the run
    view_clnt_cache_all_action(VCC_ACTION_ON);
    if (cached_lookup() != 0) {
        state.SkipWithError("lookup failed");
        return;
    }
    for (auto _ : state)
        if (cached_lookup() != 0) state.SkipWithError("lookup failed");
    view_clnt_cache_reset_for_test();
}

void BM_LookupRoundTrip(benchmark::State& state) {
    view_clnt_cache_reset_for_test();
    for (auto _ : state)
        if (cached_lookup() != 0) state.SkipWithError("lookup failed");
}

// What a caller might keep instead: a map from the same key to the answer.
struct key {
    tbs_uuid_t view;
    view_fhandle_t dir;
    std::string name;
    bool operator==(const key& o) const {
        return std::memcmp(&view, &o.view, sizeof view) == 0 &&
               std::memcmp(&dir, &o.dir, sizeof dir) == 0 && name == o.name;
    }
};
struct key_hash {
    std::size_t operator()(const key& k) const {
        return std::hash<std::string>()(k.name) ^
               std::hash<std::string_view>()(
                   std::string_view(reinterpret_cast<const char*>(&k.dir), sizeof k.dir));
    }
};

void BM_UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<key, view_vstat_t, key_hash> m;
    m.reserve(64);
    m.emplace(key{uuid, dir, "name"}, view_vstat_t{});
    view_vstat_t out{};
    for (auto _ : state) {
        const key k{uuid, dir, "name"};
        auto it = m.find(k);
        if (it == m.end()) state.SkipWithError("not found");
        out = it->second;
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_CachedLookup);
BENCHMARK(BM_LookupRoundTrip);
BENCHMARK(BM_UnorderedMapLookup);

}  // namespace

int main(int argc, char** argv) {
    if (!broker_bench::enter(&argc, argv)) return 0;
    // A found name: status 0, the word, then file handle, attributes,
    // u_long, bool, timeval, all zero.
    std::string reply = "107 00000000 00000003";
    view_lookup_reply_t r{};
    {
        char buf[4096];
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        xdr_view_lookup_reply_t(&x, &r);
        const u_int n = xdr_getpos(&x);
        xdr_destroy(&x);
        for (u_int at = 12; at < n; at += 4) reply += " 00000000";
    }
    broker_env::broker b;
    if (!view_bench::start(uuid, &stg, &b, reply + "\n")) return 1;
    h = get();
    if (h == nullptr) {
        std::printf("the stand-in view server did not answer\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double cached = rep.ns["BM_CachedLookup"], trip = rep.ns["BM_LookupRoundTrip"],
                 map = rep.ns["BM_UnorderedMapLookup"];
    if (cached > 0 && trip > 0 && map > 0)
        std::printf("\nround trip / cached lookup %.1f; cached lookup / unordered_map %.2f\n",
                    trip / cached, cached / map);
    view_free_handle(h);
    view_handle_reset_for_test();
    b.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
