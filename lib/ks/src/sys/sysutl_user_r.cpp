// The system's reentrant password, group and login-name lookups with heap
// buffers that grow until the entry fits.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ks/stg.h"
#include "ks/sysutl_msgs.h"
#include "ks/sysutl_user.h"

namespace {

// Runs the C library's reentrant account lookups through one template, which supplies the buffer,
// retries with a larger one on ERANGE and tells a missing entry from a failed lookup. The password
// and group functions each hand it a lambda and the sysconf key for the first size. A found
// entry's strings lie in the buffer, so the caller must keep that until done and then release it
// with stg_free. Return 0 alone does not mean found: the result pointer must be tested too. The
// login name takes a simpler path, with one buffer of fixed size.
constexpr std::size_t fallback_size = 1024;
constexpr std::size_t second_size = 65536;
constexpr int attempts = 3;
constexpr std::size_t login_size = 255;

// Some name services report a missing entry as an error instead of a null
// result; those answers mean "no such entry", not a failed lookup.
bool means_absent(int rc) {
    return rc == ENOENT || rc == ESRCH;
}

template <class Rec, class Call>
int lookup_r(const char* what, int sc_name, Rec* rec, char** bufp, Rec** resultp, Call call) {
    *bufp = nullptr;
    *resultp = nullptr;
    long recommended = sysconf(sc_name);
    std::size_t size = recommended > 0 ? static_cast<std::size_t>(recommended) : fallback_size;
    int rc = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto* buf = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(size)));
        if (buf == nullptr) return ENOMEM;
        errno = 0;
        Rec* res = nullptr;
        rc = call(rec, buf, size, &res);
        // ERANGE may come back as the return value or as -1 with errno set, which is why errno is
        // cleared before each call.
        const bool too_small = rc == ERANGE || (rc == -1 && errno == ERANGE);
        if (too_small && attempt < attempts) {
            stg_free(buf);
            // With a recommended size of 1024 the attempts use 1024, 65536 and 131072 bytes;
            // ERANGE on the last one counts as a failure.
            size = attempt == 1 ? std::max(size, second_size) : size * 2;
            continue;
        }
        if (rc == 0 && res != nullptr) {
            *bufp = buf;
            *resultp = res;
            return 0;
        }
        stg_free(buf);
        // An absent entry is a successful answer: the buffer is gone and both outputs are still
        // null.
        if (rc == 0 || means_absent(rc)) return 0;
        break;
    }
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_BUFFER_OVERFLOW, what);
    return rc;
}

}  // namespace

int sysutl_getpwnam_r(const char* name, struct passwd* pwd, char** buf, struct passwd** result) {
    return lookup_r("getpwnam_r", _SC_GETPW_R_SIZE_MAX, pwd, buf, result,
                    [name](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
                        return getpwnam_r(name, p, b, n, r);
                    });
}

int sysutl_getpwuid_r(uid_t uid, struct passwd* pwd, char** buf, struct passwd** result) {
    return lookup_r("getpwuid_r", _SC_GETPW_R_SIZE_MAX, pwd, buf, result,
                    [uid](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
                        return getpwuid_r(uid, p, b, n, r);
                    });
}

int sysutl_getgrnam_r(const char* name, struct group* grp, char** buf, struct group** result) {
    return lookup_r("getgrnam_r", _SC_GETGR_R_SIZE_MAX, grp, buf, result,
                    [name](struct group* g, char* b, std::size_t n, struct group** r) {
                        return getgrnam_r(name, g, b, n, r);
                    });
}

int sysutl_getgrgid_r(gid_t gid, struct group* grp, char** buf, struct group** result) {
    return lookup_r("getgrgid_r", _SC_GETGR_R_SIZE_MAX, grp, buf, result,
                    [gid](struct group* g, char* b, std::size_t n, struct group** r) {
                        return getgrgid_r(gid, g, b, n, r);
                    });
}

int sysutl_getlogin_r(char** name) {
    *name = nullptr;
    // On success the caller owns this buffer; on failure *name stays null and the error code is
    // passed on.
    auto* buf = static_cast<char*>(stg_malloc(login_size));
    if (buf == nullptr) return ENOMEM;
    int rc = getlogin_r(buf, login_size);
    if (rc != 0) {
        stg_free(buf);
        return rc;
    }
    *name = buf;
    return 0;
}
