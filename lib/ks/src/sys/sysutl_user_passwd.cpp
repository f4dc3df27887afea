// The password check: PAM decides whenever it can be used; only a host
// without a usable PAM library compares against the stored hash itself.
#include <crypt.h>
#include <dlfcn.h>
#include <shadow.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ks/imsg.h"
#include "ks/ks_pam.h"
#include "ks/stg.h"
#include "ks/sysutl_user.h"
#include "ks/trace.h"

namespace {

constexpr std::size_t shadow_buf_size = 2048;

void trace(const char* text) {
    if (imsg_should_trace("ks/sysutl", 2) != 0) imsg_print(IMSG_TRACE, "%s", -1, text);
}

// The stored hash of the user: the shadow entry's, else the password
// entry's.  False when the user has none or the shadow database cannot be
// read.
bool stored_hash(const char* user, std::string* hash) {
    struct spwd sp;
    struct spwd* sres = nullptr;
    char sbuf[shadow_buf_size];
    int rc = getspnam_r(user, &sp, sbuf, sizeof sbuf, &sres);
    const bool no_entry = rc == ENOENT || (rc == 0 && sres == nullptr);
    if (rc != 0 && !no_entry) return false;
    if (!no_entry && sres->sp_pwdp != nullptr) {
        hash->assign(sres->sp_pwdp);
        explicit_bzero(sbuf, sizeof sbuf);
        return true;
    }
    struct passwd pw;
    struct passwd* pres = nullptr;
    char* pbuf = nullptr;
    if (sysutl_getpwnam_r(user, &pw, &pbuf, &pres) != 0 || pres == nullptr) {
        stg_free(pbuf);
        return false;
    }
    hash->assign(pres->pw_passwd != nullptr ? pres->pw_passwd : "");
    stg_free(pbuf);
    return true;
}

// Empty and locked hashes never match: accepting anything for them would
// leave the login unchecked.
bool usable_hash(std::string_view hash) {
    return hash.size() >= 2 && hash[0] != '!' && hash[0] != '*';
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

using crypt_r_fn = char* (*)(const char*, const char*, struct crypt_data*);

struct library_closer {
    void operator()(void* h) const { dlclose(h); }
};

// The system's crypt library, loaded for the check as the PAM library is.
std::unique_ptr<void, library_closer> load_crypt(crypt_r_fn* fn) {
    for (const char* name : {"libcrypt.so.1", "libcrypt.so.2", "libcrypt.so"}) {
        std::unique_ptr<void, library_closer> h(dlopen(name, RTLD_LAZY | RTLD_LOCAL));
        if (!h) continue;
        *fn = reinterpret_cast<crypt_r_fn>(dlsym(h.get(), "crypt_r"));
        if (*fn != nullptr) return h;
    }
    return nullptr;
}

// Hashes the password with the whole stored hash as the setting, so that
// every method the system knows (yescrypt, SHA-512, ...) is checked right.
bool hash_matches(const char* password, const std::string& hash) {
    crypt_r_fn crypt_fn = nullptr;
    auto lib = load_crypt(&crypt_fn);
    if (!lib) return false;
    auto data = std::make_unique<struct crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* out = crypt_fn(password, hash.c_str(), data.get());
    const bool ok = out != nullptr && out[0] != '*' && equal_constant_time(out, hash);
    explicit_bzero(data.get(), sizeof *data);
    return ok;
}

}  // namespace

int sysutl_check_password(const char* user, const char* password) {
    if (user == nullptr) return 0;
    switch (ks_pam_check(user, password)) {
    case KS_PAM_ACCEPTED: trace("Passed on PAM auth!\n"); return 1;
    case KS_PAM_REFUSED: return 0;
    default: break;
    }
    std::string hash;
    if (!stored_hash(user, &hash)) return 0;
    const bool ok = usable_hash(hash) && hash_matches(password != nullptr ? password : "", hash);
    explicit_bzero(hash.data(), hash.size());
    if (ok) {
        trace("Passed on local auth!\n");
        return 1;
    }
    trace("Mismatched passwd on local auth!\n");
    return 0;
}
