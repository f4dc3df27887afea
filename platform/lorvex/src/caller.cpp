// Who may use the view: the caller as the RPC runtime verified it (its
// AUTH_UNIX claim, which a caller on this host the kernel contradicts loses
// to the nobody identity), held against the view storage directory's owner,
// group and mode as a file's are: reading the view wants the read bit of
// the class the caller falls in, changing what the view keeps the write
// bit; root may do both.  A refused request answers 1063 and neither reads
// nor writes anything.  The qib is read as the view's owner may: a server
// started as root takes the identity of the storage's owner before it
// serves (become_owner).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ks/credutl_client.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "lorvex.h"

namespace lorvex {

tbs_status_t refusal = TBS_STATUS_OK;

namespace {

enum class need_t { none, read, change };

// What a procedure asks of the view.
need_t need_of(std::uint32_t proc) {
    switch (proc) {
    // The name space, the loads and the freeze state as they are.
    case 10: case 12: case 14: case 17: case 22: case 29: case 100: case 101: case 107:
    case 108: case 121: case 131: case 132: case 135:
    case 15: case 23: case 105: case 124:  // the qib's root and pathnames below it
    case 69: case 70: case 71: case 74: case 77: case 80: case 83: case 85: case 128: case 130:
    case 133: case 134:
    case 94:  // the configuration specification as it is
        return need_t::read;
    // Hidden names, update sessions, loads, unloads, attributes and scopes.
    case 36: case 37: case 72: case 73: case 75: case 78: case 79: case 82: case 92: case 93:
    case 99: case 125: case 126: case 127: case 129:
    case 30: case 84: case 95:  // the configuration specification stored or reloaded
    // What the bookkeeping keeps in the state file: build sessions,
    // properties, tunable values, the work and hyperlink lists, qib paths.
    case 31: case 46: case 51: case 55: case 61: case 63: case 65:
        return need_t::change;
    default: return need_t::none;
    }
}

bool in_group(const credutl_whole_credentials_t& who, gid_t gid) {
    if (credutl_sid_to_gid(&who.group_sid) == static_cast<std::int32_t>(gid)) return true;
    for (std::int32_t i = 0; i < who.count; ++i)
        if (credutl_sid_to_gid(&who.groups[i]) == static_cast<std::int32_t>(gid)) return true;
    return false;
}

}  // namespace

tbs_status_t check_caller(ks_svc_req* rq, std::uint32_t proc) {
    const need_t need = need_of(proc);
    if (need == need_t::none) return TBS_STATUS_OK;
    struct stat sb {};
    if (::stat(stg.c_str(), &sb) != 0) return TBS_ST_EACCES;
    credutl_whole_credentials_t who{};
    char domain[256], host[256];
    credutl_crack_whole_rpc_auth(rq, &who, sizeof domain, domain, sizeof host, host);
    const std::int32_t uid = credutl_sid_to_uid(&who.user_sid);
    mode_t bit = 0;
    if (uid == static_cast<std::int32_t>(sb.st_uid))
        bit = need == need_t::read ? S_IRUSR : S_IWUSR;
    else if (in_group(who, sb.st_gid))
        bit = need == need_t::read ? S_IRGRP : S_IWGRP;
    else
        bit = need == need_t::read ? S_IROTH : S_IWOTH;
    const bool allowed = uid == 0 || (sb.st_mode & bit) != 0;
    credutl_free_whole_credentials(&who);
    return allowed ? TBS_STATUS_OK : TBS_ST_EACCES;
}

int become_owner() {
    struct stat sb {};
    if (::geteuid() != 0 || ::stat(stg.c_str(), &sb) != 0 || sb.st_uid == 0) return 0;
    const struct passwd* pw = ::getpwuid(sb.st_uid);
    const gid_t gid = pw != nullptr ? pw->pw_gid : sb.st_gid;
    const int groups = pw != nullptr ? ::initgroups(pw->pw_name, gid) : ::setgroups(0, nullptr);
    if (groups != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(sb.st_uid, sb.st_uid, sb.st_uid) != 0)
        return -1;
    return 0;
}

}  // namespace lorvex
