// The file-transfer test server of both programs under a stand-in broker,
// for the tests and the benchmark that transfer through it: a storage
// directory with its replica file, and the server's control folder.
#pragma once

#include <sys/stat.h>

#include <string>

#include "../../lib/brenx/client/broker_env.h"
#include "qib/map.h"
#include "tbs/uuid.h"

namespace zephfs_test {

// Makes the replica uuid numbered n, writes it into stg and starts the
// broker named name with the server of programs 390527 and 390528.
inline bool start(broker_env::broker& broker, const std::string& name, const std::string& stg,
                  const std::string& ctl, std::uint32_t n, tbs_uuid_t* replica) {
    ::mkdir(stg.c_str(), 0755);
    ::mkdir(ctl.c_str(), 0755);
    *replica = tbs_uuid_t{};
    tbs_uuid_set_time_low(replica, n);
    replica->clock_seq_hi_and_reserved = 0x80;
    replica->node[5] = static_cast<std::uint8_t>(n);
    if (map_make_replica_uuid_file(stg.c_str(), replica) != 0) return false;
    const std::string server = broker_env::bin_dir() + "/zephfs_test_server " + stg + " " + ctl;
    broker.capture_stderr = true;
    return broker.start(name,
                        "390527 1 tcp " + server + " 390527\n390528 1 tcp " + server + " 390528\n",
                        "", {}, {"127.0.0.1"});
}

}  // namespace zephfs_test
