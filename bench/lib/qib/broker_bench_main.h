// main of the benchmarks that run servers under the stand-in broker in a
// private network of their own: the network entered, the set-up run (it
// may say why the runs are skipped itself), the runs and their ratios, what
// the benchmark holds released, the broker stopped and the network's tree
// gone.
#pragma once

#include <cstdio>
#include <string>

#include "../../../tests/lib/brenx/client/broker_env.h"
#include "../ks/ratio_report.h"

namespace broker_bench {

template <class SetUp, class Ratios, class TearDown>
int run_main(int argc, char** argv, const char* program, const char* servers,
             broker_env::broker& broker, std::string& why_not, SetUp set_up, Ratios ratios,
             TearDown tear_down) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty())
        why_not = broker_env::skip_reason();
    else if (!set_up() && why_not.empty())
        why_not = std::string("the broker or ") + servers + " did not start";
    if (!why_not.empty()) std::fprintf(stderr, "%s: %s\n", program, why_not.c_str());
    const int rc = run_with_ratios(argc, argv, ratios);
    tear_down();
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}

}  // namespace broker_bench
