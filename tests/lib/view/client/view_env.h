// A host data directory of the test program's own (with its log folder),
// named before main runs, so that internal errors are logged there; it is
// removed when the program ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace view_env {

inline const std::string& hostdata() {
    // Never destroyed: the exit handler below still reads it.
    static const std::string* dir = [] {
        char tmpl[] = "/tmp/view_hostdata.XXXXXX";
        auto* d = new std::string(::mkdtemp(tmpl) != nullptr ? tmpl : "");
        if (d->empty()) return d;
        ::mkdir((*d + "/log").c_str(), 0755);
        ::setenv("TOVIN_HOSTDATA_DIR", d->c_str(), 1);
        std::atexit([] {
            const std::string cmd = "rm -rf '" + hostdata() + "'";
            if (std::system(cmd.c_str()) != 0) return;
        });
        return d;
    }();
    return *dir;
}

inline const bool ready = !hostdata().empty();

}  // namespace view_env
