// Defaults of the file layer's calls into later modules (see fileutl_seam.h).
#include "fileutl_seam.h"

#include "ks/date_token.h"

#include <pwd.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace fileutl_seam {

void nfs_flush(const char* /*path*/) {}

char* host_config_file(char* /*buf*/, std::size_t /*size*/, const char* /*name*/) {
    return nullptr;
}

// A null result becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string date_time_pname_token(std::time_t when) {
    const char* t = date_fmt_token_date_time_pname(when);
    return t != nullptr ? t : "";
}

// A null user selects the process's real uid. Returns 0 with out set, or 1 with out untouched.
int home_dir(const char* user, std::string& out) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = user != nullptr ? getpwnam_r(user, &pw, buf.data(), buf.size(), &found)
                                 : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit: 16384 bytes can double six times, up to 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown user gives rc 0 with found null.
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return 1;
        out = pw.pw_dir;
        return 0;
    }
}

}  // namespace fileutl_seam
