// Scratch workspaces for the workspace tests: a directory of the test's own
// under /tmp, with HOME pointed into it, and marker files written by hand.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "view/view_ws.h"

namespace ws_test {

// Being inline with a local static, this hands one vector to every source file that includes the
// header. Neither scratch's constructor nor its destructor empties it, so a test that counts
// probes should clear it first.
inline std::vector<std::string>& probes() {
    static std::vector<std::string> v;
    return v;
}
// Stores a copy as std::string, so the caller's buffer may change after the call.
inline void record_probe(const char* path) {
    probes().push_back(path);
}

// Returned by reference: a test moves time by assigning here, and clock_fn reads the new value on
// its next call.
inline std::int64_t& fake_now() {
    static std::int64_t t = 1'000'000'000'000'000;
    return t;
}
inline std::int64_t clock_fn() {
    return fake_now();
}

inline void write_file(const std::string& path, const std::string& text) {
    ::chmod(path.c_str(), 0644);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A marker naming the two identities in the dense form.
inline void write_marker(const std::string& root, const std::string& oid,
                         const std::string& uuid) {
    write_file(root + "/.view.dat", "ws_oid:" + oid + " view_uuid:" + uuid);
}

struct scratch {
    std::string dir;
    std::string home;
    scratch() {
        char tmpl[] = "/tmp/ws_test.XXXXXX";
        dir = ::mkdtemp(tmpl);
        home = dir + "/home";
        ::mkdir(home.c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        ws_reset_caches_for_test();
        ws_enable_workspaces(1);
    }
    ~scratch() {
        ws_set_probe_hook_for_test(nullptr);
        ws_set_clock_for_test(nullptr);
        ws_reset_caches_for_test();
        // Write permission comes back first because rm cannot empty a directory that a test left
        // read-only.
        const std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) return;
    }
    // Makes dir/rel (and its parents).
    std::string mk(const std::string& rel) const {
        // The name sits in single quotes for the shell, so rel must not hold one itself; a failed
        // mkdir gives "".
        const std::string cmd = "mkdir -p '" + dir + "/" + rel + "'";
        if (std::system(cmd.c_str()) != 0) return "";
        return dir + "/" + rel;
    }
    std::string rgy() const { return home + "/.tovin_svreg"; }
};

inline constexpr const char* OID1 = "0123456789abcdef0123456789abcdef";
inline constexpr const char* UUID1 = "4a1f03c27b1e11d48c210001806b2e9f";
// The digits of UUID1 regrouped as 8, 8 and 4, then six colon pairs: change both together.
inline constexpr const char* UUID1_DOTTED = "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f";
inline constexpr const char* UUID2 = "11112222333344445555666677778888";
inline constexpr const char* UUID2_DOTTED = "11112222.33334444.5555.66:66:77:77:88:88";

}  // namespace ws_test
