// The server group cache: the whole credentials of a known uid from the
// cache against a fresh look-up in the user and group databases each time,
// and the cracking of one AUTH_UNIX request with the cache on.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "ks/credutl_client.h"
#include "ks/testing.h"

namespace {

long bench_now = 1000000;
void bench_clock(struct timeval* tv) {
    tv->tv_sec = bench_now;
    tv->tv_usec = 0;
}

// One uid's whole credentials per iteration; stale: every entry has outlived
// the lifetime, so each one is looked up again.
void groups_of_uid(benchmark::State& state, bool stale) {
    credutl_set_group_cache_clock_for_test(bench_clock);
    credutl_set_server_group_lifetime(60);
    const auto uid = static_cast<std::int32_t>(getuid());
    for (auto _ : state) {
        if (stale) bench_now += 61;
        credutl_whole_credentials_t w{};
        int found = 0;
        credutl_interpret_client_uid(uid, 0, &w, &found);
        benchmark::DoNotOptimize(w.count);
        credutl_free_whole_credentials(&w);
    }
    credutl_set_server_group_lifetime(0);
    credutl_set_group_cache_clock_for_test(nullptr);
}

void BM_GroupsFromCache(benchmark::State& state) {
    groups_of_uid(state, false);
}
BENCHMARK(BM_GroupsFromCache);
void BM_GroupsLookedUpEachTime(benchmark::State& state) {
    groups_of_uid(state, true);
}
BENCHMARK(BM_GroupsLookedUpEachTime);

void BM_CrackRequest(benchmark::State& state) {
    credutl_set_group_cache_clock_for_test(bench_clock);
    credutl_set_server_group_lifetime(60);
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ks_svcxprt xprt{};
    xprt.xp_rtaddr.buf = &peer;
    xprt.xp_rtaddr.len = sizeof peer;
    char mach[] = "eng/somehost";
    gid_t gids[2] = {10, 11};
    struct authunix_parms p {};
    p.aup_machname = mach;
    p.aup_uid = getuid() == 0 ? 1 : getuid();
    p.aup_gid = getgid();
    p.aup_len = 2;
    p.aup_gids = gids;
    ks_svc_req rq{};
    rq.rq_cred.oa_flavor = AUTH_UNIX;
    rq.rq_clntcred = &p;
    rq.rq_xprt = &xprt;
    for (auto _ : state) {
        credutl_sid_credentials_t s;
        char d[256], h[256];
        benchmark::DoNotOptimize(credutl_crack_rpc_auth(&rq, &s, sizeof d, d, sizeof h, h));
    }
    credutl_set_server_group_lifetime(0);
    credutl_set_group_cache_clock_for_test(nullptr);
}
BENCHMARK(BM_CrackRequest);

}  // namespace

BENCHMARK_MAIN();
