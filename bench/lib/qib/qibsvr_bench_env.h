// What the benchmarks that run the storage-pool test server under the
// stand-in broker (in a private network of their own) share.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../../tests/lib/brenx/client/broker_env.h"
#include "ks/credutl_sid.h"
#include "ks/ks_product.h"

namespace qibsvr_bench {

// The broker's product directory, which the handle's broker client asks
// whether a broker is installed here, with the build's product files (the
// database's definitions, the type managers) linked beside, made the
// product directory of the process.
inline void use_broker_product() {
    const std::string product = broker_env::root_dir() + "/product";
    for (const auto& e : std::filesystem::directory_iterator(VELKA_PRODUCT_DIR)) {
        const std::string leaf = e.path().filename().string();
        if (leaf != "etc") {
            std::filesystem::create_symlink(e.path(), product + "/" + leaf);
            continue;
        }
        for (const auto& f : std::filesystem::directory_iterator(e.path()))
            std::filesystem::create_symlink(f.path(), product + "/etc/" + f.path().filename().string());
    }
    ::setenv("CORVANDELHOME", product.c_str(), 1);
    ks_product_reset_for_test(nullptr, 0);
}

// The storage-pool test server of the storage directory, over UDP and TCP.
inline bool start_server(broker_env::broker& broker, const std::string& stg,
                         const std::string& ctl) {
    const std::string server = broker_env::bin_dir() + "/qibsvr_test_server " + stg + " " + ctl;
    return broker.start("bench", "390514 3 udp " + server + "\n390514 3 tcp " + server + "\n", "",
                        {}, {"127.0.0.1"});
}

// The user running the benchmark, as the owner of what it makes.
inline credutl_sid_credentials_t own_credentials() {
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
    c.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
    return c;
}

// Whether the runs go ahead: a benchmark whose set-up said why not is
// skipped with that reason.
inline bool ready(benchmark::State& state, const std::string& why_not) {
    if (why_not.empty()) return true;
    state.SkipWithError(why_not.c_str());
    return false;
}

}  // namespace qibsvr_bench
