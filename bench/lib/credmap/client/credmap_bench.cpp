// Mapping this process's own credentials for a Windows host: answered from
// the caches, and from cold caches (the host's broker asked for its host
// information, a handle contacted, the server asked), beside what a program
// would do without the client's caches: a new handle and one server call
// each time, or one call on a handle held throughout.  The Windows host is
// a stand-in broker on 127.0.0.2 with a stand-in credential-mapping server.
// Runs in a network of its own (the broker port is fixed and privileged).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../../../../tests/lib/credmap/client/credmap_env.h"
#include "../../brenx/client/broker_bench.h"
#include "credmap/credmap_clnt.h"
#include "credmap/credmap_map.h"

namespace {

constexpr const char* WINDOWS = "127.0.0.2";

credutl_sid_credentials_t own() {
    credutl_sid_credentials_t c{};
    credutl_get_sid_credentials(&c);
    return c;
}

void BM_MapFromCache(benchmark::State& state) {
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t out{};
    credmap_setup();
    if (credmap_local_to_remote_sid(&me, WINDOWS, &out) != 0) {
        state.SkipWithError("first mapping failed");
        return;
    }
    for (auto _ : state)
        if (credmap_local_to_remote_sid(&me, WINDOWS, &out) != 0)
            state.SkipWithError("mapping failed");
}

void BM_MapFromColdCaches(benchmark::State& state) {
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t out{};
    for (auto _ : state) {
        credmap_reset_caches_for_test();
        credmap_setup();
        if (credmap_local_to_remote_sid(&me, WINDOWS, &out) != 0)
            state.SkipWithError("mapping failed");
    }
}

// The names of this process's own credentials, as the server is told them.
struct own_names {
    own_names() {
        credutl_credentials_t c{};
        credutl_get_credentials(&c);
        user = credmap_env::user_name(c.uid);
        group = credmap_env::group_name(c.gid);
        rec.user_name = user.data();
        rec.group_name = group.data();
    }
    std::string user, group;
    credutl_string_credentials_t rec{};
};

void BM_NewHandleAndCall(benchmark::State& state) {
    own_names names;
    for (auto _ : state) {
        credmap_handle_t* h = nullptr;
        credutl_sid_credentials_t out{};
        if (credmap_get_handle(WINDOWS, &h) != 0 ||
            credmap_lookup_string_credentials_sid(h, &names.rec, &out) != 0)
            state.SkipWithError("call failed");
        credmap_free_handle(h);
    }
}

void BM_CallOnHeldHandle(benchmark::State& state) {
    own_names names;
    credmap_handle_t* h = nullptr;
    if (credmap_get_handle(WINDOWS, &h) != 0) {
        state.SkipWithError("no handle");
        return;
    }
    for (auto _ : state) {
        credutl_sid_credentials_t out{};
        if (credmap_lookup_string_credentials_sid(h, &names.rec, &out) != 0)
            state.SkipWithError("call failed");
    }
    credmap_free_handle(h);
}

BENCHMARK(BM_MapFromCache);
BENCHMARK(BM_MapFromColdCaches);
BENCHMARK(BM_NewHandleAndCall);
BENCHMARK(BM_CallOnHeldHandle);

}  // namespace

int main(int argc, char** argv) {
    if (!broker_bench::enter(&argc, argv)) return 0;
    credmap_env::host win;
    if (!win.start("bench_win", WINDOWS, credmap_env::WINDOWS_HOSTINFO,
                   credmap_env::own_fixture(true), "attributes 2\n")) {
        std::printf("the stand-in Windows host did not start\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double cached = rep.ns["BM_MapFromCache"], cold = rep.ns["BM_MapFromColdCaches"],
                 fresh = rep.ns["BM_NewHandleAndCall"], held = rep.ns["BM_CallOnHeldHandle"];
    if (cached > 0 && cold > 0 && fresh > 0 && held > 0)
        std::printf("\nratios of time per mapping: cold caches/cache %.1f, "
                    "new handle and call/cache %.1f, call on a held handle/cache %.1f\n",
                    cold / cached, fresh / cached, held / cached);
    brenx_reset_handles_for_test();
    win.broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return 0;
}
