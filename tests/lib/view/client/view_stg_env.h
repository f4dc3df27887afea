// What the view client's end-to-end tests share to serve a view storage
// through the stand-in broker: the host's registry configuration, a view
// storage made, its registry lines and a broker started with the stand-in
// view server on it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../brenx/client/broker_env.h"
#include "tbs/uuid.h"
#include "view/view_stg.h"

namespace view_env {

// The registry's hosts and region for this host, and the folder the view
// storages are made in.
inline void prepare_views() {
    broker_env::host_config("rgy_hosts.conf", "localhost\n");
    broker_env::host_config("rgy_region.conf", "r1\n");
    ::mkdir((broker_env::root_dir() + "/views").c_str(), 0755);
}

// A new view storage at stg, its definition naming the view u.
inline void make_storage(const std::string& stg, const tbs_uuid_t& u, int snapshot = 0) {
    ASSERT_EQ(::mkdir(stg.c_str(), 0755), 0) << stg;
    view_definition_info_t def{};
    def.text1 = const_cast<char*>("one");
    def.text2 = const_cast<char*>("two");
    def.uuid = u;
    def.snapshot = snapshot;
    ASSERT_EQ(view_set_definition_info(stg.c_str(), nullptr, &def), 0) << stg;
}

inline std::string uuid_text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

// The view's lines of the tag and object registries (attributes, when
// given, are the object's "-attributes" list).
inline std::string tag_line(const std::string& tag, const tbs_uuid_t& u, const std::string& host,
                            const std::string& global_path) {
    return "-tag=" + tag + ";-view_uuid=" + uuid_text(u) + ";-hostname=" + host +
           ";-global_path=" + global_path + ";-region=r1;\n";
}
inline std::string object_line(const tbs_uuid_t& u, const std::string& host,
                               const std::string& local_path,
                               const std::string& attributes = "") {
    return "-view_uuid=" + uuid_text(u) + ";-hostname=" + host + ";-local_path=" + local_path +
           ";" + (attributes.empty() ? "" : "-attributes=" + attributes + ";") + "\n";
}

// The broker of folder, on the address addr, started with the stand-in
// view server on the storage stg (over TCP and UDP) and the further
// servers' lines after it.
inline bool start_lorvex(broker_env::broker& b, const std::string& folder, const std::string& addr,
                         const std::string& stg, const std::string& more_servers = "") {
    broker_env::seed(folder, "hostinfo", "host " + addr + "\nos_name Linux\nos_version 6\n");
    const std::string exe = broker_env::bin_dir() + "/lorvex " + stg + "\n";
    return b.start(folder, "390513 4 tcp " + exe + "390513 4 udp " + exe + more_servers, "", {},
                   {addr});
}

// The calls the stand-in view server on the storage logged, a line each
// ("<proc> <xid> <bh0> <bh1>"), as words.
inline std::vector<std::vector<std::uint32_t>> server_calls(const std::string& stg) {
    std::ifstream f(stg + "/lorvex_calls");
    std::vector<std::vector<std::uint32_t>> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::uint32_t> w;
        std::uint32_t x = 0;
        while (in >> x) w.push_back(x);
        out.push_back(w);
    }
    return out;
}
inline int count_calls(const std::string& stg, std::uint32_t proc) {
    int n = 0;
    for (const auto& w : server_calls(stg))
        if (!w.empty() && w[0] == proc) ++n;
    return n;
}

// What body wrote to the standard error.
template <class F>
std::string errors_of(F body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace view_env
