// A host data directory of the fuzz target's own, removed at exit: the
// library logs internal errors (a hostile input is often refused as one)
// into the host's log folder, and a fuzzing host need not have one.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline std::string& own_hostdata_path() {
    static std::string path;
    return path;
}

inline void remove_own_hostdata() {
    const std::string& dir = own_hostdata_path();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (!dir.empty() && std::system(cmd.c_str()) != 0) std::perror(dir.c_str());
}

// Makes /tmp/<name>_XXXXXX with its log folder and points the library at it.
inline void use_own_hostdata(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    own_hostdata_path() = tmpl;
    std::atexit(remove_own_hostdata);
    ::mkdir((tmpl + "/log").c_str(), 0755);
    ::setenv("TOVIN_HOSTDATA_DIR", tmpl.c_str(), 1);
}

}  // namespace fuzz_support
