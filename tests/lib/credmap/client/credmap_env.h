// Hosts for the credential-mapping tests: each a stand-in broker on a
// loopback address of its own, which starts a stand-in credential-mapping
// server from its folder on the first look-up.  The server answers from a
// fixture of this host's user and group names against the other host's ids
// and sids.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../brenx/client/broker_env.h"
#include "credmap/credmap_map.h"
#include "ks/credutl_cred.h"

namespace credmap_env {

inline std::string user_name(std::int32_t uid) {
    const struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : "nobody";
}

inline std::string group_name(std::int32_t gid) {
    const struct group* gr = ::getgrgid(static_cast<gid_t>(gid));
    return gr != nullptr ? gr->gr_name : "nobody";
}

// Fixture lines for this process's own user, primary group and groups:
// the server host's ids from 5000 (users) and 6000 (groups) on, as UNIX
// sids, or NT sids when nt is set.
inline std::string own_fixture(bool nt) {
    credutl_credentials_t c{};
    credutl_get_credentials(&c);
    std::ostringstream out;
    const auto sid = [nt](bool user, int id) {
        if (!nt) return std::string(user ? "UNIX:UID-" : "UNIX:GID-") + std::to_string(id);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
        return std::string("SID:3.01050000000000051500000011223344") + hex;
    };
    out << "user " << user_name(c.uid) << " 5000 " << sid(true, 5000) << "\n";
    out << "group " << group_name(c.gid) << " 6000 " << sid(false, 6000) << "\n";
    for (int i = 0; i < c.count; ++i) {
        if (group_name(c.groups[i]) == group_name(c.gid)) continue;
        out << "group " << group_name(c.groups[i]) << " " << 6001 + i << " " << sid(false, 6001 + i)
            << "\n";
    }
    return out.str();
}

// One host: a broker with host information of its own and a
// credential-mapping server.
class host {
public:
    bool start(const std::string& name, const std::string& addr, const std::string& hostinfo,
               const std::string& fixture, const std::string& options = "",
               const std::string& broker_options = "") {
        name_ = name;
        addr_ = addr;
        if (!broker_env::seed(name, "hostinfo", hostinfo) ||
            !broker_env::seed(name, "credmap/fixture", fixture) ||
            !broker_env::seed(name, "credmap/options", options))
            return false;
        const std::string servers =
            "390521 1 udp " + broker_env::bin_dir() + "/credmap_server " + folder() + "\n";
        return broker.start(name, servers, broker_options, {}, {addr});
    }
    const std::string& addr() const { return addr_; }
    const char* name() const { return addr_.c_str(); }
    std::string folder() const { return broker_env::folder_of(name_) + "/credmap"; }
    // The server's calls: procedure, sequence number, stamp (and the
    // contact's client version).
    std::vector<std::vector<long>> calls() const {
        std::vector<std::vector<long>> out;
        std::ifstream f(folder() + "/calls");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::vector<long> words;
            long w;
            while (in >> w) words.push_back(w);
            out.push_back(words);
        }
        return out;
    }
    int calls(long proc) const {
        int n = 0;
        for (const auto& c : calls())
            if (!c.empty() && c[0] == proc) ++n;
        return n;
    }
    broker_env::broker broker;

private:
    std::string name_, addr_;
};

inline const char* const WINDOWS_HOSTINFO = "host winhost\nos_name Windows NT\nos_version 5.2\n";
inline const char* const UNIX_HOSTINFO = "host farhost\nos_name SunOS\nos_version 5.10\n";

}  // namespace credmap_env
