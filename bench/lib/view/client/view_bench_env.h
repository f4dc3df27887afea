// The set-up both view benchmarks share: a view storage in the benchmark's
// own network and a stand-in broker that starts the stand-in view server.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../../../../tests/lib/brenx/client/broker_env.h"
#include "view/view_stg.h"

namespace view_bench {

// The view storage of the uuid (its path into *stg) with the broker
// started; false (and said) when either fails.
inline bool start(const tbs_uuid_t& uuid, std::string* stg, broker_env::broker* b,
                  const std::string& replies = "") {
    *stg = broker_env::root_dir() + "/view";
    ::mkdir(stg->c_str(), 0755);
    view_definition_info_t def{};
    def.text1 = const_cast<char*>("bench");
    def.text2 = const_cast<char*>("bench");
    def.uuid = uuid;
    if (view_set_definition_info(stg->c_str(), nullptr, &def) != 0) {
        std::printf("no view storage\n");
        return false;
    }
    if (!replies.empty()) broker_env::write_file(*stg + "/lorvex_replies", replies);
    if (!b->start("bench", "390513 4 tcp " + broker_env::bin_dir() + "/lorvex " + *stg + "\n")) {
        std::printf("the stand-in broker did not start\n");
        return false;
    }
    return true;
}

}  // namespace view_bench
