// The domain test, the caches and the mappings of identities for hosts
// outside this host's credentials domain.
#include "credmap/credmap_map.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brenx/brenx_hostinfo.h"
#include "credmap/credmap.h"
#include "credmap/credmap_clnt.h"
#include "credmap_cache.h"
#include "credmap_tls.h"
#include "ks/credutl_name.h"
#include "ks/envutl.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm_signal.h"
#include "ks/stg.h"
#include "tbs/status.h"

zephthread_mutex credmap_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace credmap_impl {

namespace {

// ---- Nobody results -----------------------------------------------------------------

void nobody_sids(credutl_sid_credentials_t* out) {
    // Zeroing the whole record first keeps stale data out of the group slots past count.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->user_sid = CREDUTL_SID_NOBODY;
    out->group_sid = CREDUTL_SID_NOBODY;
    out->count = 1;
    out->groups[0] = CREDUTL_SID_NOBODY;
}

void nobody_ids(credutl_credentials_t* out) {
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->uid = CREDUTL_ID_NOBODY;
    out->gid = CREDUTL_ID_NOBODY;
    out->count = 1;
    out->groups[0] = CREDUTL_ID_NOBODY;
}

// out is freed before it is refilled, so it must come in empty or owning its group array;
// local_to_remote_whole clears remote at its start for this reason. The whole form shows nobody
// with an empty group list, where the fixed-size records carry one nobody group.
void nobody_whole(credutl_whole_credentials_t* out) {
    credutl_free_whole_credentials(out);
    out->user_sid = CREDUTL_SID_NOBODY;
    out->group_sid = CREDUTL_SID_NOBODY;
    out->count = 0;
    out->groups = nullptr;
}

// Bounds a count from a caller or a server before it indexes a fixed groups array: -3 becomes 0,
// and anything above CREDUTL_MAX_GROUPS becomes CREDUTL_MAX_GROUPS.
int clamp_count(std::int32_t n) {
    return n < 0 ? 0 : n > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : n;
}

// Relies on the numeric order of the sid types: nobody and don't care rank below UNIX, NT above
// it.
bool below_unix(const credutl_sid_t& s) {
    return s.type < CREDUTL_SID_TYPE_UNIX;
}

// The sid a nobody or don't-care position keeps, null for any other.
const credutl_sid_t* kept_sid(const credutl_sid_t& s) {
    if (s.type == CREDUTL_SID_TYPE_NOBODY) return &CREDUTL_SID_NOBODY;
    if (s.type == CREDUTL_SID_TYPE_DONTCARE) return &CREDUTL_SID_DONTCARE;
    return nullptr;
}

// The id a nobody or don't-care position keeps; false for any other.
bool kept_id(const credutl_sid_t& s, std::int32_t* id) {
    if (s.type == CREDUTL_SID_TYPE_NOBODY)
        *id = CREDUTL_ID_NOBODY;
    else if (s.type == CREDUTL_SID_TYPE_DONTCARE)
        *id = CREDUTL_ID_DONTCARE;
    else
        return false;
    return true;
}

// ---- Names of local identities --------------------------------------------------------

// The local names the server is told: the system's names of the ids of the
// sids, "nobody" for those without an entry.
class local_names {
public:
    template <class Sids>
    explicit local_names(const Sids& s, const credutl_sid_t* groups, int count) {
        // Each name is copied into a std::string at once, because the next look-up of the same
        // kind releases the strings of the entry before it.
        user_ = user_name(credutl_sid_to_uid(&s.user_sid));
        group_ = group_name(credutl_sid_to_gid(&s.group_sid));
        for (int i = 0; i < count; ++i)
            groups_.push_back(group_name(credutl_sid_to_gid(&groups[i])));
        // The pointers are taken only once groups_ is complete: growing the vector can move its
        // strings and would leave earlier pointers dangling.
        for (std::string& g : groups_) ptrs_.push_back(g.data());
    }
    // The record borrows this object's strings and owns none, so it is valid only while the object
    // lives; ask_by_names keeps the object alive across the server call.
    credutl_string_credentials_t record() {
        credutl_string_credentials_t r{};
        r.user_name = user_.data();
        r.group_name = group_.data();
        r.count =
            static_cast<std::int32_t>(std::min<std::size_t>(ptrs_.size(), CREDUTL_MAX_GROUPS));
        for (int i = 0; i < r.count; ++i) r.groups[i] = ptrs_[static_cast<std::size_t>(i)];
        return r;
    }

private:
    static std::string user_name(std::int32_t uid) {
        // Inside this namespace getpwuid is the client's own per-thread look-up, not the C
        // library's. The nobody id skips the look-up, so an account that happens to hold that id
        // does not lend its name.
        const struct passwd* pw = uid == CREDUTL_ID_NOBODY ? nullptr : getpwuid(uid);
        return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : CREDUTL_NOBODY_NAME;
    }
    static std::string group_name(std::int32_t gid) {
        const struct group* gr = gid == CREDUTL_ID_NOBODY ? nullptr : getgrgid(gid);
        return gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : CREDUTL_NOBODY_NAME;
    }
    std::string user_, group_;
    std::vector<std::string> groups_;
    std::vector<char*> ptrs_;
};

// A remote name as a local one: without a domain before "/" or "\"; the
// name "nobody" and an empty one find nothing.
bool bare_name(const char* name, std::string* bare) {
    if (name == nullptr) return false;
    const char* sep = std::strpbrk(name, "/\\");
    *bare = sep != nullptr ? sep + 1 : name;
    return !bare->empty() && std::strcoll(bare->c_str(), CREDUTL_NOBODY_NAME) != 0;
}

bool has_upper(const std::string& s) {
    // The lambda takes unsigned char because isupper is undefined for negative values, which a
    // plain char above 127 can be.
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isupper(c) != 0; });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

credutl_sid_t local_user_sid(const char* name) {
    std::string bare;
    if (!bare_name(name, &bare)) return CREDUTL_SID_NOBODY;
    const struct passwd* pw = getpwnam(bare.c_str());
    // The exact spelling wins; only when it finds nothing and holds a capital is a second look-up
    // made, so "User1" falls back to "user1". An all-lowercase name is not looked up twice.
    if (pw == nullptr && has_upper(bare)) pw = getpwnam(lower(bare).c_str());
    return pw != nullptr ? credutl_uid_to_sid(static_cast<std::int32_t>(pw->pw_uid))
                         : CREDUTL_SID_NOBODY;
}

credutl_sid_t local_group_sid(const char* name) {
    std::string bare;
    if (!bare_name(name, &bare)) return CREDUTL_SID_NOBODY;
    const struct group* gr = getgrnam(bare.c_str());
    if (gr == nullptr && has_upper(bare)) gr = getgrnam(lower(bare).c_str());
    return gr != nullptr ? credutl_gid_to_sid(static_cast<std::int32_t>(gr->gr_gid))
                         : CREDUTL_SID_NOBODY;
}

// ---- Cached sids ----------------------------------------------------------------------

// The cached answer of every position; false when one is missing.
template <class Sids>
bool sids_from_cache(table_id t, const host_key* hk, const Sids& in, credutl_sid_t* user,
                     credutl_sid_t* group, credutl_sid_t* groups, int count,
                     const credutl_sid_t* in_groups) {
    // Without a host key there is nothing to search by, so this counts as a miss and the caller
    // goes to the server.
    if (hk == nullptr) return false;
    const auto one = [&](const credutl_sid_t& s, credutl_sid_t* out) {
        // Nobody and don't-care positions are answered from the input and need no cache entry, so
        // they cannot cause a miss.
        const credutl_sid_t* k = kept_sid(s);
        if (k != nullptr) {
            *out = *k;
            return true;
        }
        return sid_lookup(t, *hk, s, out);
    };
    // All or nothing: the first missing position ends the search, and the outputs may by then be
    // partly filled. Callers therefore pass a work record, not the caller's own result.
    if (!one(in.user_sid, user) || !one(in.group_sid, group)) return false;
    for (int i = 0; i < count; ++i)
        if (!one(in_groups[i], &groups[i])) return false;
    return true;
}

// The answer's nobody and don't-care positions are the input's.
void fix_up(const credutl_sid_t& in, credutl_sid_t* out) {
    // Overrides whatever the server answered for such a position, so a nobody sent out cannot come
    // back as a real identity.
    const credutl_sid_t* k = kept_sid(in);
    if (k != nullptr) *out = *k;
}

// Enters user for user, group for group and group i for group i, except
// group positions holding the local primary group.
void enter_sids(table_id t, const host_key* hk, const credutl_sid_t& key_user,
                const credutl_sid_t& key_group, const credutl_sid_t* key_groups,
                const credutl_sid_t& val_user, const credutl_sid_t& val_group,
                const credutl_sid_t* val_groups, int n, const credutl_sid_t& local_group,
                const credutl_sid_t* local_groups) {
    if (hk == nullptr) return;
    sid_enter(t, *hk, key_user, val_user);
    sid_enter(t, *hk, key_group, val_group);
    for (int i = 0; i < n; ++i) {
        // The primary group was already paired just above, so its repeat in the list is passed
        // over and cannot replace that pair. With primary group 20 and groups 20 and 30, the loop
        // enters only 30. When the primary group is nobody or don't care the test is off and each
        // position is entered.
        if (!below_unix(local_group) && credutl_sid_eq(&local_groups[i], &local_group)) continue;
        sid_enter(t, *hk, key_groups[i], val_groups[i]);
    }
}

// A handle on the host's server; when the domain test did not know the host
// it is now entered, with neither bit set.
tbs_status_t server_of(const char* host, const host_key* hk, int* known, credmap_handle_t** h) {
    // The handle comes first, so a host whose server cannot be reached is not recorded as outside
    // the domain.
    const tbs_status_t st = credmap_get_handle(host, h);
    if (st != TBS_STATUS_OK) return st;
    if (!*known && hk != nullptr) {
        // Later domain tests then find the host with no domain bit and answer "outside" without
        // asking it for its system again. Setting known stops a second entry when the same
        // variable passes through a priming call and then the real one.
        host_enter(*hk, 0);
        *known = 1;
    }
    return TBS_STATUS_OK;
}

// Owns one server handle and frees it on every way out of the scope, early error returns included.
class held_server {
public:
    ~held_server() { credmap_free_handle(h_); }
    credmap_handle_t** out() { return &h_; }
    credmap_handle_t* get() const { return h_; }

private:
    credmap_handle_t* h_ = nullptr;
};

// Asks the host's mapping server to map the local sids by their names,
// through one of the two string-credential lookups; the handle is freed
// before the answer is used.
template <class Out, class Lookup>
tbs_status_t ask_by_names(const char* host, const host_key* hk, int* known,
                          const credutl_sid_credentials_t& local, int count, Lookup lookup,
                          Out* out) {
    held_server h;
    const tbs_status_t st = server_of(host, hk, known, h.out());
    if (st != TBS_STATUS_OK) return st;
    // names has to outlive the lookup below, since req holds pointers into it.
    local_names names(local, local.groups, count);
    const credutl_string_credentials_t req = names.record();
    return lookup(h.get(), &req, out);
}

}  // namespace

// ---- B: local to remote sids ----------------------------------------------------------

tbs_status_t local_to_remote_sid(const credutl_sid_credentials_t* local, const char* host,
                                 credutl_sid_credentials_t* remote, int* known, bool prime) {
    // Tries the cache, then the server, and enters the server's answer for next time. A host that
    // yields no key is still mapped, but without any caching.
    host_key key;
    const host_key* hk = make_host_key(host, &key) ? &key : nullptr;
    // Maps the process's own credentials first, for the cache and host entries this leaves behind;
    // the result and any failure are ignored. The inner call passes prime as false, which ends the
    // recursion after one level.
    if (prime) {
        credutl_sid_credentials_t own{}, ignored{};
        if (credutl_get_sid_credentials(&own) == 0)
            local_to_remote_sid(&own, host, &ignored, known, false);
    }
    const int count = clamp_count(local->count);
    credutl_sid_credentials_t r{};
    // The answers are collected in r, so a search that stops halfway does not touch remote.
    if (sids_from_cache(SID_LTOR, hk, *local, &r.user_sid, &r.group_sid, r.groups, count,
                        local->groups)) {
        // The cache search fills positions but no count, so the count is set here from the input.
        r.count = count;
        *remote = r;
        return TBS_STATUS_OK;
    }
    const tbs_status_t st =
        ask_by_names(host, hk, known, *local, count, credmap_lookup_string_credentials_sid, &r);
    // The caller's record is filled with nobody even on failure, so no stale identity is left in
    // it, and nothing is entered in the cache.
    if (st != TBS_STATUS_OK) {
        nobody_sids(remote);
        return st;
    }
    r.count = clamp_count(r.count);
    // Only positions present on both sides can be paired. With 2 local groups and 4 in the answer,
    // n is 2: the other two stay in the result but are neither fixed up nor cached.
    const int n = std::min(count, static_cast<int>(r.count));
    fix_up(local->user_sid, &r.user_sid);
    fix_up(local->group_sid, &r.group_sid);
    for (int i = 0; i < n; ++i) fix_up(local->groups[i], &r.groups[i]);
    // This follows the fix-ups so that the cache receives the corrected values.
    enter_sids(SID_LTOR, hk, local->user_sid, local->group_sid, local->groups, r.user_sid,
               r.group_sid, r.groups, n, local->group_sid, local->groups);
    *remote = r;
    return TBS_STATUS_OK;
}

// ---- C: local to remote whole credentials ---------------------------------------------

tbs_status_t local_to_remote_whole(const credutl_whole_credentials_t* local, const char* host,
                                   credutl_whole_credentials_t* remote, int* known, bool prime) {
    host_key key;
    const host_key* hk = make_host_key(host, &key) ? &key : nullptr;
    // Any array remote points to is dropped here, not freed, so the caller must hand in a record
    // that owns nothing. The clearing lets nobody_whole free remote on the failure path.
    remote->groups = nullptr;
    remote->count = 0;
    if (prime) {
        credutl_whole_credentials_t own{}, ignored{};
        // Both priming records own heap arrays, so they are released here; own starts zeroed
        // because it is freed even when the call fails.
        if (credutl_get_complete_whole_credentials(&own) == 0) {
            local_to_remote_whole(&own, host, &ignored, known, false);
            credutl_free_whole_credentials(&ignored);
        }
        credutl_free_whole_credentials(&own);
    }
    const int count = local->count < 0 ? 0 : local->count;
    credutl_whole_credentials_t r{};
    // The copy is made for its group array, which gives the cache answers as many slots as local
    // has groups. Without a host key the cache cannot answer, so no copy is made.
    if (hk != nullptr && credutl_copy_whole_credentials(local, &r) == 0) {
        if (sids_from_cache(SID_LTOR, hk, *local, &r.user_sid, &r.group_sid, r.groups, count,
                            local->groups)) {
            *remote = r;
            // The group array now belongs to remote, and the caller releases it.
            return TBS_STATUS_OK;
        }
        // After a miss the copy may mix local sids with cached ones, so it is released and r
        // emptied before the server's reply is decoded into it.
        credutl_free_whole_credentials(&r);
        r = credutl_whole_credentials_t{};
    }
    held_server h;
    tbs_status_t st = server_of(host, hk, known, h.out());
    if (st == TBS_STATUS_OK) {
        credutl_whole_string_credentials_t names{};
        st = credutl_whole_credentials_to_whole_string_credentials(local, &names) == 0
                 ? credmap_lookup_whole_string_credentials(h.get(), &names, &r)
                 : TBS_ST_ENOMEM;
        // Freed whether or not the conversion succeeded, which is why names starts zeroed.
        credutl_free_whole_string_credentials(&names);
    }
    if (st != TBS_STATUS_OK) {
        nobody_whole(remote);
        return st;
    }
    // A negative count is taken as 0, but there is no cap at CREDUTL_MAX_GROUPS, because whole
    // credentials keep their groups in an allocated array.
    const int n = std::min(count, static_cast<int>(r.count < 0 ? 0 : r.count));
    fix_up(local->user_sid, &r.user_sid);
    fix_up(local->group_sid, &r.group_sid);
    for (int i = 0; i < n; ++i) fix_up(local->groups[i], &r.groups[i]);
    enter_sids(SID_LTOR, hk, local->user_sid, local->group_sid, local->groups, r.user_sid,
               r.group_sid, r.groups, n, local->group_sid, local->groups);
    *remote = r;
    return TBS_STATUS_OK;
}

// ---- D: local sids to remote UNIX ids --------------------------------------------------

namespace {

// Writes out only on a complete hit, which lets the caller pass its result record directly. Users
// and groups share one id cache, told apart by is_group.
bool ids_from_cache(const host_key* hk, const credutl_sid_credentials_t& in,
                    credutl_credentials_t* out, int count) {
    if (hk == nullptr) return false;
    credutl_credentials_t r{};
    id_value v{};
    if (!kept_id(in.user_sid, &r.uid)) {
        if (!id_lookup(*hk, in.user_sid, &v)) return false;
        // An entry of the wrong kind still counts as a hit but yields nobody, so a group's id is
        // not used as a uid; the group test below is the mirror of this.
        r.uid = v.is_group == 0 ? v.id : CREDUTL_ID_NOBODY;
    }
    if (!kept_id(in.group_sid, &r.gid)) {
        if (!id_lookup(*hk, in.group_sid, &v)) return false;
        r.gid = v.is_group == 1 ? v.id : CREDUTL_ID_NOBODY;
    }
    for (int i = 0; i < count; ++i) {
        // Groups that cannot be mapped are left out instead of being kept as nobody: cached
        // answers 100, nobody and 300 give the list 100, 300 with count 2. The count starts at 0
        // and grows by at most one per input group, so the caller's clamp also bounds the writes.
        if (below_unix(in.groups[i])) continue;
        if (!id_lookup(*hk, in.groups[i], &v)) return false;
        if (v.is_group == 1 && v.id != CREDUTL_ID_NOBODY && v.id != CREDUTL_ID_DONTCARE)
            r.groups[r.count++] = v.id;
    }
    *out = r;
    return true;
}

void fix_up_id(const credutl_sid_t& in, std::int32_t* out) {
    // The result of kept_id is not needed: when it is false, the server's id stays in place.
    kept_id(in, out);
}

}  // namespace

tbs_status_t local_sid_to_remote_posix(const credutl_sid_credentials_t* local, const char* host,
                                       credutl_credentials_t* remote, int* known, bool prime) {
    host_key key;
    const host_key* hk = make_host_key(host, &key) ? &key : nullptr;
    if (prime) {
        credutl_sid_credentials_t own{};
        credutl_credentials_t ignored{};
        if (credutl_get_sid_credentials(&own) == 0)
            local_sid_to_remote_posix(&own, host, &ignored, known, false);
    }
    const int count = clamp_count(local->count);
    // On a hit the groups keep the order of the input; only answers from the server go through the
    // sort below.
    if (ids_from_cache(hk, *local, remote, count)) return TBS_STATUS_OK;
    credutl_credentials_t r{};
    const tbs_status_t st =
        ask_by_names(host, hk, known, *local, count, credmap_lookup_string_credentials, &r);
    if (st != TBS_STATUS_OK) {
        nobody_ids(remote);
        return st;
    }
    r.count = clamp_count(r.count);
    const int n = std::min(count, static_cast<int>(r.count));
    fix_up_id(local->user_sid, &r.uid);
    fix_up_id(local->group_sid, &r.gid);
    for (int i = 0; i < n; ++i) fix_up_id(local->groups[i], &r.groups[i]);
    // The ids must be entered before the sort, while answer i still belongs to local group i;
    // afterwards the pairing is lost. The second value is is_group: 0 for the user, 1 for groups.
    if (hk != nullptr) {
        id_enter(*hk, local->user_sid, {r.uid, 0});
        id_enter(*hk, local->group_sid, {r.gid, 1});
        for (int i = 0; i < n; ++i) {
            if (!below_unix(local->group_sid) &&
                credutl_sid_eq(&local->groups[i], &local->group_sid))
                continue;
            id_enter(*hk, local->groups[i], {r.groups[i], 1});
        }
    }
    // Unsigned order puts -2 and -1 last, where the list is cut.
    std::sort(r.groups, r.groups + r.count, [](std::int32_t a, std::int32_t b) {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    });
    // Thanks to that order, the first nobody or don't care marks the end of the usable ids; in the
    // example the count becomes 2.
    int kept = 0;
    while (kept < r.count && r.groups[kept] != CREDUTL_ID_NOBODY &&
           r.groups[kept] != CREDUTL_ID_DONTCARE)
        ++kept;
    r.count = kept;
    *remote = r;
    return TBS_STATUS_OK;
}

// ---- E: remote to local sids -----------------------------------------------------------

tbs_status_t remote_to_local_sid(const credutl_sid_credentials_t* remote, const char* host,
                                 credutl_sid_credentials_t* local, int* known) {
    // A sid type above NT is turned away before any cache or server is used.
    if (remote->user_sid.type > CREDUTL_SID_TYPE_NT ||
        remote->group_sid.type > CREDUTL_SID_TYPE_NT) {
        nobody_sids(local);
        return TBS_ST_INCOMPATIBLE;
    }
    host_key key;
    const host_key* hk = make_host_key(host, &key) ? &key : nullptr;
    {
        // Primes in the local-to-remote direction although this mapping runs the other way. It
        // calls a different function, so no prime flag is needed to stop a recursion, and it may
        // set known before server_of runs below.
        credutl_sid_credentials_t own{}, ignored{};
        if (credutl_get_sid_credentials(&own) == 0)
            local_to_remote_sid(&own, host, &ignored, known, false);
    }
    const int count = clamp_count(remote->count);
    credutl_sid_credentials_t r{};
    if (sids_from_cache(SID_RTOL, hk, *remote, &r.user_sid, &r.group_sid, r.groups, count,
                        remote->groups)) {
        r.count = count;
        *local = r;
        return TBS_STATUS_OK;
    }
    // The handle is held for the whole function, not just for the call as in ask_by_names, because
    // the reply's names are released through it further down.
    held_server h;
    credutl_string_credentials_t names{};
    tbs_status_t st = server_of(host, hk, known, h.out());
    if (st == TBS_STATUS_OK) st = credmap_lookup_sid_credentials(h.get(), remote, &names);
    if (st != TBS_STATUS_OK) {
        nobody_sids(local);
        return st;
    }
    // The server answers with names, which are resolved against this host's own users and groups.
    // Kept positions skip this, and a name unknown here becomes nobody.
    const credutl_sid_t* k = kept_sid(remote->user_sid);
    r.user_sid = k != nullptr ? *k : local_user_sid(names.user_name);
    k = kept_sid(remote->group_sid);
    r.group_sid = k != nullptr ? *k : local_group_sid(names.group_name);
    r.count = clamp_count(names.count);
    for (int i = 0; i < r.count; ++i) {
        // The answer may list more groups than were sent, so remote's groups are read only below
        // count; the extra ones are resolved by name alone.
        k = i < count ? kept_sid(remote->groups[i]) : nullptr;
        r.groups[i] = k != nullptr ? *k : local_group_sid(names.groups[i]);
    }
    // This comes after the last use of the names; r holds sids by value and keeps no pointer into
    // the reply.
    credmap_lookup_sid_credentials_free(h.get(), &names);
    const int n = std::min(count, static_cast<int>(r.count));
    // The keys are now the remote sids, and the local primary group and list are the answer
    // itself. A remote group that resolved to the same local group as the primary one is therefore
    // not entered in the loop.
    enter_sids(SID_RTOL, hk, remote->user_sid, remote->group_sid, remote->groups, r.user_sid,
               r.group_sid, r.groups, n, r.group_sid, r.groups);
    *local = r;
    return TBS_STATUS_OK;
}

}  // namespace credmap_impl

using namespace credmap_impl;

// ---- A: the domain test ---------------------------------------------------------------

int credmap_in_my_credentials_domain(const char* host, int* known, int* windows) {
    *known = 0;
    *windows = 0;
    // No host is this host, as for the authentication: nothing to map.
    if (host == nullptr) {
        *known = 1;
        return 1;
    }
    host_key key;
    // With known still 0, the host counts as outside the domain but untested, and the mapping goes
    // on to try its server.
    if (!make_host_key(host, &key)) return 0;
    host_value v{};
    if (host_lookup(key, &v)) {
        *known = 1;
        if ((v.flags & CREDMAP_HOST_WINDOWS) != 0) *windows = 1;
        // Only the domain bit counts: a host nothing showed to be inside the
        // domain is outside it.
        return (v.flags & CREDMAP_HOST_IN_DOMAIN) != 0 ? 1 : 0;
    }
    // This host is recognised without a remote call, and the entry lets later tests end at the
    // cache.
    if (fileutl_is_localhost(host) == 1) {
        *known = 1;
        host_enter(key, CREDMAP_HOST_IN_DOMAIN);
        return 1;
    }
    clnt_hostinfo_t info{};
    // A failed query enters nothing, so a later test asks again unless server_of has recorded the
    // host in the meantime. info is freed on this path too.
    if (brenx_hostinfo(host, &info) != TBS_STATUS_OK) {
        brenx_hostinfo_free(&info);
        return 0;
    }
    *known = 1;
    int result = 1;
    // Only the first 7 characters are compared, so "Windows" followed by other text matches as
    // well. A host that answers without a system name takes the other branch and is entered as
    // inside the domain.
    if (info.os_name != nullptr && std::strncmp(info.os_name, "Windows", 7) == 0) {
        *windows = 1;
        result = 0;
        host_enter(key, CREDMAP_HOST_WINDOWS);
    } else {
        host_enter(key, CREDMAP_HOST_IN_DOMAIN);
    }
    brenx_hostinfo_free(&info);
    return result;
}

// ---- Public mappings --------------------------------------------------------------------

tbs_status_t credmap_local_to_remote_sid(const credutl_sid_credentials_t* local, const char* host,
                                         credutl_sid_credentials_t* remote) {
    // The set-up comes before the domain test because that test already reads and fills the host
    // cache.
    credmap_setup();
    int known = 0, windows = 0;
    // Inside the domain identities are shared, so a plain copy is the answer and no mapping server
    // is contacted.
    if (credmap_in_my_credentials_domain(host, &known, &windows)) {
        *remote = *local;
        return TBS_STATUS_OK;
    }
    return local_to_remote_sid(local, host, remote, &known, true);
}

tbs_status_t credmap_local_to_remote_whole(const credutl_whole_credentials_t* local,
                                           const char* host, credutl_whole_credentials_t* remote) {
    credmap_setup();
    int known = 0, windows = 0;
    // The copy has its own group array, which the caller must free just like a mapped result; it
    // can fail for lack of memory.
    if (credmap_in_my_credentials_domain(host, &known, &windows))
        return credutl_copy_whole_credentials(local, remote) == 0 ? TBS_STATUS_OK : TBS_ST_ENOMEM;
    return local_to_remote_whole(local, host, remote, &known, true);
}

tbs_status_t credmap_local_sid_to_remote_posix(const credutl_sid_credentials_t* local,
                                               const char* host, credutl_credentials_t* remote) {
    credmap_setup();
    int known = 0, windows = 0;
    // Even inside the domain the sids have to be turned into UNIX ids, a conversion that can fail.
    if (credmap_in_my_credentials_domain(host, &known, &windows))
        return credutl_sid_credentials_to_credentials(local, remote) == 0 ? TBS_STATUS_OK
                                                                          : TBS_ST_ERROR;
    return local_sid_to_remote_posix(local, host, remote, &known, true);
}

tbs_status_t credmap_remote_to_local_sid(const credutl_sid_credentials_t* remote, const char* host,
                                         credutl_sid_credentials_t* local) {
    credmap_setup();
    int known = 0, windows = 0;
    if (credmap_in_my_credentials_domain(host, &known, &windows)) {
        *local = *remote;
        return TBS_STATUS_OK;
    }
    return remote_to_local_sid(remote, host, local, &known);
}

namespace {

// NT sids first, then UNIX sids, then don't care and nobody; longer before
// shorter; then the value bytes in ascending order.
bool checked_order(const credutl_sid_t& a, const credutl_sid_t& b) {
    // Equal sids must give false both ways, as the sort requires a strict order.
    if (credutl_sid_eq(&a, &b)) return false;
    if (a.type != b.type) return a.type > b.type;
    if (a.length != b.length) return a.length > b.length;
    // A length of 2 or less leaves no bytes to compare, and the two then rank as equal.
    const int n = std::min<int>(a.length, CREDUTL_SID_SIZE) - 2;
    return n > 0 && std::memcmp(a.value, b.value, static_cast<std::size_t>(n)) < 0;
}

void print_credmap(int type, int index, const char* arg = nullptr) {
    if (arg != nullptr)
        imsg_print(type, &_credmap_credmap_msg_table, index, arg);
    else
        imsg_print(type, &_credmap_credmap_msg_table, index);
}

}  // namespace

tbs_status_t credmap_local_to_remote_with_check(const credutl_sid_credentials_t* local,
                                                const char* host,
                                                credutl_sid_credentials_t* remote) {
    const tbs_status_t st = credmap_local_to_remote_sid(local, host, remote);
    if (st != TBS_STATUS_OK) {
        print_credmap(IMSG_ERROR, CREDMAP_MSG_CANNOT_MAP, tbs_strerror(st));
        print_credmap(IMSG_ERROR, CREDMAP_MSG_MORE_INFO, host);
        return st;
    }
    // A mapping that succeeded can still hold nobody or don't care as its user or primary group,
    // and this form refuses that. It applies inside the domain too, where remote is a copy of
    // local. On this return remote keeps the mapped values.
    if (below_unix(remote->user_sid) || below_unix(remote->group_sid)) {
        print_credmap(IMSG_ERROR, CREDMAP_MSG_NOT_RECOGNIZED);
        print_credmap(IMSG_ERROR, CREDMAP_MSG_MORE_INFO, host);
        return TBS_ST_ERROR;
    }
    const int count = clamp_count(remote->count);
    // The order moves every type below UNIX to the end, so the loop can cut the list at the first
    // one: nobody, a UNIX sid and an NT sid become NT, UNIX, with count 2.
    std::stable_sort(remote->groups, remote->groups + count, checked_order);
    int kept = 0;
    while (kept < count && !below_unix(remote->groups[kept])) ++kept;
    remote->count = kept;
    return TBS_STATUS_OK;
}

// ---- G: the authentication of out-of-domain hosts ---------------------------------------

namespace {

tbs_status_t auth_mapper(const char* host, const credutl_sid_credentials_t* local,
                         credutl_credentials_t* remote, int* in_domain) {
    int known = 0, windows = 0;
    // No set-up is run here; it is registered separately below. Inside the domain remote is left
    // untouched, and the caller must look at in_domain before using it.
    if (credmap_in_my_credentials_domain(host, &known, &windows)) {
        *in_domain = 1;
        return TBS_STATUS_OK;
    }
    *in_domain = 0;
    return local_sid_to_remote_posix(local, host, remote, &known, true);
}

// Programs that carry the mapping client have their authentication mapped.
struct installer {
    // Runs during static initialization through the object installed, so a program that contains
    // this code needs no call to activate the mapper.
    installer() {
        credmap_set_auth_mapper(auth_mapper);
        credmap_set_setup_routine(credmap_setup);
    }
} const installed;

}  // namespace
