// Users, groups and sids: names to sids and back, the process's own names,
// full names and home directories, each behind a one-entry cache of the
// calling thread.
#include "ks/sysutl_user.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ks/credutl_name.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_msgs.h"
#include "ks/trace.h"
#include "ks/zephthread.h"
#include "sys/sysutl_user_internal.h"

namespace {

// Size of the two result buffers in sysutl_caches; finish_name relies on it for its result
// argument.
constexpr std::size_t result_size = 256;
constexpr std::size_t fullname_max = 256;

// One entry per cache; each is replaced as a whole on a miss.
struct name_sid_entry {
    // No value means the entry has never been filled, which keeps it apart from an empty name.
    std::optional<std::string> name;
    credutl_sid_t sid{};
};

struct uid_cache_entry {
    // Needed because uid 0 is a valid key and cannot mark an empty entry.
    bool set = false;
    uid_t uid = 0;
    std::string name;
    gid_t gid = 0;
    // False when there was no password entry; name then holds the uid in decimal. Misses are kept
    // as well, so asking again for the same unknown uid does no new lookup.
    bool found = false;
};

struct gid_cache_entry {
    bool set = false;
    gid_t gid = 0;
    std::string name;
    bool found = false;
};

// Belongs to one thread, so no lock is taken. Pointers handed out from here last until a later
// call on the same thread replaces the entry or buffer.
struct sysutl_caches {
    name_sid_entry user;        // user name -> user sid
    name_sid_entry user_group;  // user name -> primary group sid
    name_sid_entry group;       // group name -> group sid
    uid_cache_entry uid;
    gid_cache_entry gid;
    std::optional<std::pair<uid_t, std::string>> login;    // real uid, login name
    std::optional<std::pair<gid_t, std::string>> mygroup;  // effective gid, its name
    // The inner optional is empty for a user without a full name, so that answer is cached too.
    std::optional<std::pair<std::string, std::optional<std::string>>> fullname;
    std::optional<std::pair<std::string, std::string>> myfullname;  // login, full name
    // Names are copied here so that they outlive a change of the cache entry. Users and groups
    // have separate buffers, so a caller can hold one of each.
    char user_result[result_size];
    char group_result[result_size];
};

sysutl_caches& caches() {
    static std::once_flag dtor_once;
    // Registered before the first block is allocated, so no thread can own a block without a
    // destructor for it.
    std::call_once(dtor_once, [] { ks_tls_dtors[KS_TLS_DTOR_SYSUTL] = sysutl_tls_destructor; });
    ks_tls* tls = ks_tls_get();
    if (tls->sysutl_caches == nullptr) tls->sysutl_caches = new sysutl_caches();
    return *static_cast<sysutl_caches*>(tls->sysutl_caches);
}

// Cache changes are made with raises inhibited, so that a raise can never
// leave a half-replaced entry behind.  The new values are built before, so
// the change itself cannot fail.
template <class Change>
void change_inhibited(Change change) {
    // Callers swap strings inside the change, so the old values end up in the callers' locals and
    // are freed after raises are enabled again.
    pfm_inhibit();
    change();
    pfm_enable();
}

bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace("ks/sysutl", level) != 0;
}

// An unsigned decimal number that fits 32 bits.
bool decimal_id(const char* name, std::uint32_t* id) {
    if (name[0] == '\0') return false;
    // strtoull would also take leading blanks and a sign, so each character is checked first.
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long long v = std::strtoull(name, nullptr, 10);
    // 4294967295 passes and 4294967296 is refused; errno catches numbers too long even for
    // strtoull.
    if (errno != 0 || v > UINT32_MAX) return false;
    *id = static_cast<std::uint32_t>(v);
    return true;
}

// A sid's text form answers for itself.
bool sid_text(const char* name, credutl_sid_t* sid) {
    // Parsed into a local, so *sid keeps its value when the text is not a sid.
    credutl_sid_t parsed;
    if (credutl_str_to_sid(name, &parsed) != 0) return false;
    *sid = parsed;
    return true;
}

bool cache_hit(const name_sid_entry& e, const char* name, credutl_sid_t* sid) {
    if (!e.name || *e.name != name) return false;
    *sid = e.sid;
    return true;
}

void cache_store(name_sid_entry& e, const char* name, const credutl_sid_t& sid) {
    // The copy may allocate, so it is made before raises are inhibited.
    std::optional<std::string> copy(name);
    change_inhibited([&] {
        e.name.swap(copy);
        e.sid = sid;
    });
}

// quiet suppresses only the message; the result is ENOENT either way.
int not_found(int msg, const char* name, int quiet) {
    if (quiet == 0) imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, msg, name != nullptr ? name : "");
    return ENOENT;
}

// Which sid of a password entry a user lookup answers with.
enum class user_sid_kind { user, primary_group };

// Tries the sid text form, the cache, the user database and last a plain number. A user actually
// named "1001" therefore wins over uid 1001.
int user_to_sid(const char* name, int quiet, credutl_sid_t* sid, user_sid_kind kind) {
    if (name != nullptr && sid_text(name, sid)) return 0;
    if (name == nullptr) return not_found(SYSUTL_MSG_UNKNOWN_USER, name, quiet);
    sysutl_caches& c = caches();
    name_sid_entry& entry = kind == user_sid_kind::user ? c.user : c.user_group;
    if (cache_hit(entry, name, sid)) return 0;
    if (credutl_passwd_sid_t* pw = credutl_getpwnam(name)) {
        const credutl_sid_t found = kind == user_sid_kind::user ? pw->user.sid : pw->group.sid;
        cache_store(entry, name, found);
        *sid = found;
        return 0;
    }
    std::uint32_t id;
    // A bare number gives no primary group, so only the user kind accepts it. The result is
    // computed without a lookup and is not cached.
    if (kind == user_sid_kind::user && decimal_id(name, &id)) {
        credutl_unix_uid_to_sid(static_cast<std::int32_t>(id), sid);
        return 0;
    }
    return not_found(SYSUTL_MSG_UNKNOWN_USER, name, quiet);
}

// Returns the calling thread's single entry, refilled if it holds another uid. The reference stays
// valid, but a later lookup of a different uid changes what it shows.
uid_cache_entry& uid_cache(uid_t uid) {
    uid_cache_entry& e = caches().uid;
    if (e.set && e.uid == uid) return e;
    struct passwd pw;
    struct passwd* res = nullptr;
    char* buf = nullptr;
    sysutl_getpwuid_r(uid, &pw, &buf, &res);
    // res points to strings inside buf, so the name is copied before buf is freed. An unknown uid
    // 1234 is stored as "1234" with found false.
    std::string name = res != nullptr ? std::string(res->pw_name) : std::to_string(uid);
    const gid_t gid = res != nullptr ? res->pw_gid : 0;
    const bool found = res != nullptr;
    stg_free(buf);
    change_inhibited([&] {
        e.set = true;
        e.uid = uid;
        e.name.swap(name);
        e.gid = gid;
        e.found = found;
    });
    return e;
}

// Works like uid_cache, with the group's decimal gid as the name when there is no group entry.
gid_cache_entry& gid_cache(gid_t gid) {
    gid_cache_entry& e = caches().gid;
    if (e.set && e.gid == gid) return e;
    struct group gr;
    struct group* res = nullptr;
    char* buf = nullptr;
    sysutl_getgrgid_r(gid, &gr, &buf, &res);
    std::string name = res != nullptr ? std::string(res->gr_name) : std::to_string(gid);
    const bool found = res != nullptr;
    stg_free(buf);
    change_inhibited([&] {
        e.set = true;
        e.gid = gid;
        e.name.swap(name);
        e.found = found;
    });
    return e;
}

const char* finish_name(char* result, const char* name, const credutl_sid_t& sid, int msg,
                        int* found) {
    // A null name means the lookup failed: the sid's text form takes its place and *found becomes
    // 0, so the caller gets a printable string in either case.
    if (name != nullptr) {
        strutl_cpy_buf(result, name, result_size);
        if (found != nullptr) *found = 1;
        return result;
    }
    char text[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&sid, text);
    if (traced(4)) imsg_print(IMSG_TRACE, &_sysutl_ks_msg_table, msg, text);
    strutl_cpy_buf(result, text, result_size);
    if (found != nullptr) *found = 0;
    return result;
}

// A mode in neither this set nor the one in qualified_mode leads to no name lookup, except
// SYSUTL_SID_FULLNAME for users; the caller then gets the sid's text.
bool plain_name_mode(int mode) {
    return mode == 1 || mode == 3 || mode == 5 || mode == 7;
}
bool qualified_mode(int mode) {
    return mode == 2 || mode == 6;
}

bool is_user_sid(const credutl_sid_t& s) {
    // Type and length are the same for user and group sids; value[4] tells the two apart.
    return s.type == CREDUTL_SID_TYPE_UNIX && s.length == CREDUTL_SID_UNIX_LENGTH &&
           s.value[4] == CREDUTL_SID_UNIX_UID;
}

bool is_group_sid(const credutl_sid_t& s) {
    return s.type == CREDUTL_SID_TYPE_UNIX && s.length == CREDUTL_SID_UNIX_LENGTH &&
           s.value[4] == CREDUTL_SID_UNIX_GID;
}

// The full name from a comment field: up to 256 characters, cut at the
// first ",", the first "&" replaced by the user name, kept within 256.
std::string full_name_of(const char* gecos, const char* user) {
    std::string full(gecos, strnlen(gecos, fullname_max));
    // The cut comes before the replacement, so an "&" behind the comma is ignored. For user ann,
    // "& Smith,Room 4" becomes "& Smith" and then "ann Smith".
    if (auto comma = full.find(','); comma != std::string::npos) full.resize(comma);
    if (auto amp = full.find('&'); amp != std::string::npos) full.replace(amp, 1, user);
    // Replacing "&" with a longer user name can push the text over the limit again.
    if (full.size() > fullname_max) full.resize(fullname_max);
    return full;
}

}  // namespace

namespace sysutl_detail {

// The name points into the calling thread's cache entry and lasts until that thread looks up
// another uid.
uid_entry uid_cache_lookup(uid_t uid) {
    uid_cache_entry& e = uid_cache(uid);
    return {e.name.c_str(), e.gid, e.found};
}

}  // namespace sysutl_detail

// Works on the block it is given, not on ks_tls_get. Clearing the pointer makes a second call do
// nothing.
void sysutl_tls_destructor(void* block) {
    auto* tls = static_cast<ks_tls*>(block);
    if (tls == nullptr || tls->sysutl_caches == nullptr) return;
    delete static_cast<sysutl_caches*>(tls->sysutl_caches);
    tls->sysutl_caches = nullptr;
}

// ---- The calling process ---------------------------------------------------

credutl_sid_t sysutl_myusid() {
    credutl_sid_t sid;
    credutl_unix_uid_to_sid(static_cast<std::int32_t>(getuid()), &sid);
    return sid;
}

credutl_sid_t sysutl_mygsid() {
    credutl_sid_t sid;
    // This is the real gid, while sysutl_mygroupname goes by the effective one; the two can differ
    // in a set-group-id program.
    credutl_unix_gid_to_sid(static_cast<std::int32_t>(getgid()), &sid);
    return sid;
}

// ---- Names to sids ---------------------------------------------------------

int sysutl_user_to_usid(const char* name, int quiet, credutl_sid_t* sid) {
    return user_to_sid(name, quiet, sid, user_sid_kind::user);
}

int sysutl_user_to_gsid(const char* name, int quiet, credutl_sid_t* sid) {
    return user_to_sid(name, quiet, sid, user_sid_kind::primary_group);
}

int sysutl_group_to_gsid(const char* name, int quiet, credutl_sid_t* sid) {
    if (name != nullptr && sid_text(name, sid)) return 0;
    if (name == nullptr) return not_found(SYSUTL_MSG_UNKNOWN_GROUP, name, quiet);
    std::uint32_t id;
    // Numbers are taken before the cache and the group database, the reverse of the user lookup:
    // "100" means gid 100 even if a group has that name.
    if (decimal_id(name, &id)) {
        credutl_unix_gid_to_sid(static_cast<std::int32_t>(id), sid);
        return 0;
    }
    sysutl_caches& c = caches();
    if (cache_hit(c.group, name, sid)) return 0;
    if (credutl_group_sid_t* gr = credutl_getgrnam(name)) {
        const credutl_sid_t found = gr->sid;
        cache_store(c.group, name, found);
        *sid = found;
        return 0;
    }
    return not_found(SYSUTL_MSG_UNKNOWN_GROUP, name, quiet);
}

// ---- Sids to names ---------------------------------------------------------

const char* sysutl_usid_to_user(const credutl_sid_t* sid, int mode, int* found) {
    const credutl_sid_t s = *sid;
    sysutl_caches& c = caches();
    // The result is overwritten by the next call of this function on the same thread.
    char* result = c.user_result;
    // These sids have no database entry; their text form counts as the name, so *found is set to
    // 1.
    if (s.type == CREDUTL_SID_TYPE_NOBODY || s.type == CREDUTL_SID_TYPE_DONTCARE) {
        char text[CREDUTL_SID_STR_SIZE];
        return finish_name(result, credutl_sid_to_str(&s, text), s, SYSUTL_MSG_UNKNOWN_USER, found);
    }
    const char* name = nullptr;
    std::string keep;  // holds a name whose source the next lookup may overwrite
    if (is_user_sid(s)) {
        const auto uid = static_cast<uid_t>(credutl_sid_to_unix_uid(&s));
        if (plain_name_mode(mode)) {
            uid_cache_entry& e = uid_cache(uid);
            if (e.found) name = e.name.c_str();
        } else if (qualified_mode(mode)) {
            if (credutl_passwd_sid_t* pw = credutl_getpwsid(&s)) name = pw->user.name;
        } else if (mode == SYSUTL_SID_FULLNAME) {
            uid_cache_entry& e = uid_cache(uid);
            if (e.found) {
                keep = e.name;
                // Null when the user has no full name, which makes the answer the sid's text and
                // not the user name.
                name = sysutl_user_to_fullname(keep.c_str());
            }
        }
    }
    return finish_name(result, name, s, SYSUTL_MSG_UNKNOWN_USER, found);
}

// Follows sysutl_usid_to_user, but groups have no full name, so SYSUTL_SID_FULLNAME has no branch
// of its own here.
const char* sysutl_gsid_to_group(const credutl_sid_t* sid, int mode, int* found) {
    const credutl_sid_t s = *sid;
    sysutl_caches& c = caches();
    char* result = c.group_result;
    if (s.type == CREDUTL_SID_TYPE_NOBODY || s.type == CREDUTL_SID_TYPE_DONTCARE) {
        char text[CREDUTL_SID_STR_SIZE];
        return finish_name(result, credutl_sid_to_str(&s, text), s, SYSUTL_MSG_UNKNOWN_GROUP,
                           found);
    }
    const char* name = nullptr;
    if (is_group_sid(s)) {
        const auto gid = static_cast<gid_t>(credutl_sid_to_unix_gid(&s));
        if (plain_name_mode(mode)) {
            gid_cache_entry& e = gid_cache(gid);
            if (e.found) name = e.name.c_str();
        } else if (qualified_mode(mode)) {
            if (credutl_group_sid_t* gr = credutl_getgrsid(&s)) name = gr->name;
        }
    }
    return finish_name(result, name, s, SYSUTL_MSG_UNKNOWN_GROUP, found);
}

// ---- Names of the calling process ------------------------------------------

const char* sysutl_myloginname() {
    sysutl_caches& c = caches();
    // The uid is part of the cache key, so a process that changes its real uid gets a new lookup.
    const uid_t ruid = getuid();
    if (c.login && c.login->first == ruid) return c.login->second.c_str();
    std::optional<std::string> name;
    char* login = nullptr;
    // The login name counts only if its password entry has the real uid. After su, for example,
    // the terminal may still belong to the first user, and the name then comes from the uid below.
    if (sysutl_getlogin_r(&login) == 0 && login != nullptr) {
        struct passwd pw;
        struct passwd* res = nullptr;
        char* buf = nullptr;
        if (sysutl_getpwnam_r(login, &pw, &buf, &res) == 0 && res != nullptr && res->pw_uid == ruid)
            name = login;
        stg_free(buf);
    }
    stg_free(login);
    if (!name) {
        struct passwd pw;
        struct passwd* res = nullptr;
        char* buf = nullptr;
        if (sysutl_getpwuid_r(ruid, &pw, &buf, &res) == 0 && res != nullptr) name = res->pw_name;
        stg_free(buf);
    }
    // A failure is not cached, so the next call tries again.
    if (!name) return nullptr;
    std::optional<std::pair<uid_t, std::string>> entry(std::in_place, ruid, std::move(*name));
    change_inhibited([&] { c.login.swap(entry); });
    return c.login->second.c_str();
}

const char* sysutl_mygroupname() {
    sysutl_caches& c = caches();
    const gid_t egid = getegid();
    if (c.mygroup && c.mygroup->first == egid) return c.mygroup->second.c_str();
    struct group gr;
    struct group* res = nullptr;
    char* buf = nullptr;
    std::string name;
    // A missing group or an empty group name falls back to the gid in decimal, so this function
    // does not return null.
    if (sysutl_getgrgid_r(egid, &gr, &buf, &res) == 0 && res != nullptr &&
        res->gr_name != nullptr && res->gr_name[0] != '\0')
        name = res->gr_name;
    else
        name = std::to_string(static_cast<int>(egid));
    stg_free(buf);
    std::optional<std::pair<gid_t, std::string>> entry(std::in_place, egid, std::move(name));
    change_inhibited([&] { c.mygroup.swap(entry); });
    return c.mygroup->second.c_str();
}

const char* sysutl_user_to_fullname(const char* user) {
    if (user == nullptr) return nullptr;
    sysutl_caches& c = caches();
    if (!c.fullname || c.fullname->first != user) {
        struct passwd pw;
        struct passwd* res = nullptr;
        char* buf = nullptr;
        std::optional<std::string> full;
        if (sysutl_getpwnam_r(user, &pw, &buf, &res) == 0 && res != nullptr &&
            res->pw_gecos != nullptr && res->pw_gecos[0] != '\0')
            full = full_name_of(res->pw_gecos, user);
        stg_free(buf);
        std::optional<std::pair<std::string, std::optional<std::string>>> entry(
            std::in_place, std::string(user), std::move(full));
        // Stored even when full is empty, so a user without a full name is looked up once while
        // the entry lasts.
        change_inhibited([&] { c.fullname.swap(entry); });
    }
    return c.fullname->second ? c.fullname->second->c_str() : nullptr;
}

const char* sysutl_myfullname() {
    const char* login = sysutl_myloginname();
    if (login == nullptr) return nullptr;
    sysutl_caches& c = caches();
    if (c.myfullname && c.myfullname->first == login) return c.myfullname->second.c_str();
    // Copied because it serves both as the lookup argument and as the key of the new entry.
    std::string name(login);
    const char* full = sysutl_user_to_fullname(name.c_str());
    // Without a full name, the login name stands in for it.
    std::optional<std::pair<std::string, std::string>> entry(std::in_place, name,
                                                             full != nullptr ? full : name);
    change_inhibited([&] { c.myfullname.swap(entry); });
    return c.myfullname->second.c_str();
}

// Returns 1 when the user exists and 0 otherwise, the opposite of the functions above that return
// 0 for success. buf is not written for an unknown user.
int sysutl_get_homedir(const char* user, std::size_t size, char* buf) {
    credutl_passwd_sid_t* pw = credutl_getpwnam(user);
    if (pw == nullptr) return 0;
    strutl_cpy_buf(buf, pw->home_dir, size);
    return 1;
}
