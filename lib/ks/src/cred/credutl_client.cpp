// Callers of RPC servers: cracking their credentials, privilege, and the
// server group cache.
#include "ks/credutl_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/auth_unix.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <string>

#include "ks/hash.h"
#include "ks/rate_limit.h"
#include "ks/hostutl_where.h"
#include "ks/ks_msgs.h"
#include "ks/stg.h"
#include "ks/sysutl_grouplist.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "ks/zephthread.h"

// Works out who an RPC caller is and which groups it has. A request's claimed identity is compared
// with what the kernel reports about the peer; a local claim that is not borne out is served as
// nobody, and a remote claim of root is too. Accepted users get their groups from a cache filled
// from the user and group databases, or, when the group lifetime is zero or less, the groups they
// sent. Client records wrap either an ONC request or the library's own string credentials, and the
// privilege test builds on the same cracking.
std::int32_t credutl_server_group_life = 0;

namespace {

// Copies what fits and ends it with a zero: "abcdef" into 4 bytes gives "abc". A null source gives
// an empty string, and a null or zero-sized target is left alone, which lets callers pass null for
// a name they do not want.
void copy_text(char* dst, std::size_t size, const char* src) {
    if (dst == nullptr || size == 0) return;
    std::size_t n = src != nullptr ? std::strlen(src) : 0;
    if (n >= size) n = size - 1;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A zeroed array of n sids from the heap, or null.
credutl_sid_t* new_sids(std::size_t n) {
    // The upper bound keeps the byte count within the 32 bits that stg_malloc is given; a larger n
    // would wrap to a block that is too small.
    if (n == 0 || n > 0xFFFFFFFFu / sizeof(credutl_sid_t)) return nullptr;
    auto* p = static_cast<credutl_sid_t*>(
        stg_malloc(static_cast<std::uint32_t>(n * sizeof(credutl_sid_t))));
    if (p != nullptr) std::memset(p, 0, n * sizeof(credutl_sid_t));
    return p;
}

void set_nobody(credutl_whole_credentials_t* whole) {
    std::memset(whole, 0, sizeof *whole);
    whole->user_sid = CREDUTL_SID_NOBODY;
    whole->group_sid = CREDUTL_SID_NOBODY;
}

// ---- Claims of callers on this host ----------------------------------------

// The line that tells of a refused claim: naming the connection, the claim
// and what the kernel said, at most a few a minute (local callers can
// provoke it at will) and once per connection or datagram.
void log_refused(const ks_svcxprt* xprt, ks_peer_info* peer, const char* claim) {
    static ks_rate_limit limit = KS_RATE_LIMIT_INIT(20, 60);
    if (peer->warned != 0) return;
    // Set before the rate limit is asked, so a line held back now is not tried again for this
    // peer. It shows up later as part of the held count in another caller's line.
    peer->warned = 1;
    int held = 0;
    if (!ks_rate_allow(&limit, &held)) return;
    char where[96];
    ks_rpc_addr_text(xprt != nullptr ? &xprt->xp_rtaddr : nullptr, where, sizeof where);
    char kernel[48];
    if (peer->status == KS_PEER_KNOWN)
        std::snprintf(kernel, sizeof kernel, "uid %lu", static_cast<unsigned long>(peer->uid));
    else
        std::snprintf(kernel, sizeof kernel, "no owner");
    if (held > 0)
        imsg_print(IMSG_WARNING,
                   "RPC caller at %s claims %s, but the kernel shows %s; served as nobody (%d "
                   "lines like this one held back)\n",
                   -1, where, claim, kernel, held);
    else
        imsg_print(IMSG_WARNING,
                   "RPC caller at %s claims %s, but the kernel shows %s; served as nobody\n", -1,
                   where, claim, kernel);
}

// Whether a caller on this host may be taken for uid: only when the kernel
// shows the peer to be that user, or root (the system's own servers speak
// for users when they call each other).
bool believed(const ks_peer_info* peer, std::int64_t uid) {
    return peer->status == KS_PEER_KNOWN &&
           (peer->uid == 0 || static_cast<std::int64_t>(peer->uid) == uid);
}

// A claimed name as it may appear in a log line: printable, not too long.
std::string shown_name(const char* name) {
    std::string out = "user \"";
    // The opening text takes 6 of the 70 characters, which leaves room for 64 of the name.
    // Unprintable bytes become question marks, so a claimed name cannot start a new log line.
    for (const char* p = name != nullptr ? name : ""; *p != '\0' && out.size() < 70; ++p)
        out += std::isprint(static_cast<unsigned char>(*p)) != 0 ? *p : '?';
    return out + "\"";
}

// ---- The group cache -------------------------------------------------------

struct cache_entry {
    struct timeval made;
    // Owns its groups array. The table knows just the size of the entry, so the array must be
    // freed before the entry is dropped.
    credutl_whole_credentials_t whole;
};

zephthread_mutex cache_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;
hash_table* cache_table = nullptr;
credutl_clock_fn cache_clock = nullptr;

void now_of(struct timeval* now) {
    if (cache_clock != nullptr) {
        cache_clock(now);
    } else {
        gettimeofday(now, nullptr);
    }
}

// Whole seconds from then to now, with the microsecond borrow.
long age_seconds(const struct timeval& then, const struct timeval& now) {
    long sec = static_cast<long>(now.tv_sec - then.tv_sec);
    // From 10 s 900000 to 12 s 100000 the seconds differ by 2, but the last one is not complete,
    // so the age is 1.
    if (now.tv_usec < then.tv_usec) --sec;
    return sec;
}

// Takes the ids as the request sends them, without asking the databases. The caller must have
// settled beforehand whether the claim may stand.
void build_direct(const struct authunix_parms* p, credutl_whole_credentials_t* whole) {
    std::memset(whole, 0, sizeof *whole);
    whole->user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(p->aup_uid));
    whole->group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(p->aup_gid));
    const u_int n = p->aup_gids != nullptr ? p->aup_len : 0;
    if (n == 0) return;
    whole->groups = new_sids(n);
    if (whole->groups == nullptr) return;  // no memory: no groups rather than a wrong list
    for (u_int i = 0; i < n; ++i)
        whole->groups[i] = credutl_gid_to_sid(static_cast<std::int32_t>(p->aup_gids[i]));
    // Set after the array is filled; when there was no memory it stays 0 and matches the null
    // pointer.
    whole->count = static_cast<std::int32_t>(n);
}

// A caller the kernel shows to be the user it claims (not root) is that
// user only: of the groups it claims, primary and others, it keeps those
// the user and group databases give the user; the rest go (a primary group
// that is not the user's becomes nobody), and without an answer from the
// databases no group stands.
void confine_groups(std::int32_t uid, credutl_whole_credentials_t* whole) {
    gid_t primary = 0;
    int count = 0;
    gid_t* gids = nullptr;
    const bool known = sysutl_getgrouplist_byuid(STG_AREA_HEAP, static_cast<uid_t>(uid), &primary,
                                                 &count, &gids) == 0;
    const auto members = [&](const credutl_sid_t& sid) {
        // After a failed lookup primary and gids hold no answer, so they must not be compared.
        if (!known) return false;
        const std::int32_t gid = credutl_sid_to_gid(&sid);
        if (gid == static_cast<std::int32_t>(primary)) return true;
        for (int i = 0; i < count; ++i)
            if (gid == static_cast<std::int32_t>(gids[i])) return true;
        return false;
    };
    if (!members(whole->group_sid)) whole->group_sid = CREDUTL_SID_NOBODY;
    // Packs the kept groups to the front in their order; kept does not run ahead of i, so nothing
    // unread is overwritten. With claims 10, 20, 30, a primary group of 10 and a list holding 30,
    // the result is 10, 30 and the count 2.
    int kept = 0;
    for (int i = 0; i < whole->count; ++i)
        if (members(whole->groups[i])) whole->groups[kept++] = whole->groups[i];
    whole->count = kept;
    if (gids != nullptr) stg_free(gids);
}

int interpret_sid_credentials(const credutl_sid_credentials_t* sidcreds, int local,
                              credutl_whole_credentials_t* whole) {
    int found = 0;
    const int rc =
        credutl_interpret_client_uid(credutl_sid_to_uid(&sidcreds->user_sid), local, whole, &found);
    if (rc != 0) return rc;
    // Success without a result means that group substitution is switched off; the groups in
    // sidcreds are then used as they are.
    if (found != 0) return 0;
    return credutl_sid_credentials_to_whole(sidcreds, whole);
}

}  // namespace

// ---- The calling process -----------------------------------------------------

int credutl_is_root() {
    return geteuid() == 0 ? 1 : 0;
}
int credutl_is_privileged() {
    return credutl_is_root();
}

// ---- Connections -----------------------------------------------------------------

int credutl_addr_is_local(const struct sockaddr* addr, socklen_t len) {
    return ks_rpc_addr_is_local(addr, len);
}

int credutl_xprt_is_local(const ks_svcxprt* xprt) {
    if (xprt == nullptr || xprt->xp_rtaddr.buf == nullptr) return 0;
    return credutl_addr_is_local(static_cast<const struct sockaddr*>(xprt->xp_rtaddr.buf),
                                 static_cast<socklen_t>(xprt->xp_rtaddr.len));
}

// Returns the peer status and writes uid just for KS_PEER_KNOWN, so callers must look at the
// status before using it.
int credutl_peer_uid(const ks_svcxprt* xprt, std::int32_t* uid) {
    const ks_peer_info* peer = ks_svc_peer(const_cast<ks_svcxprt*>(xprt));
    if (peer->status == KS_PEER_KNOWN && uid != nullptr)
        *uid = static_cast<std::int32_t>(peer->uid);
    return peer->status;
}

// ---- AUTH_UNIX ---------------------------------------------------------------------

char* credutl_mk_authunix_machname(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    const char* domain = credutl_get_domain();
    const char* host = sysutl_myhostname();
    const std::size_t dl = std::strlen(domain);
    const std::size_t hl = std::strlen(host);
    // Counts both names, the slash and the final zero. "eng" and "h1" need 3 + 1 + 2 + 1 = 7
    // bytes; with 6, a fixed text takes the place of the whole name instead of a cut one.
    if (dl + 1 + hl + 1 > size) {
        imsg_print(IMSG_WARNING, &_credutl_ks_msg_table, CREDUTL_MSG_MACHNAME_TOO_LONG, domain,
                   host, static_cast<int>(size), CREDUTL_MACHNAME_TOO_LONG);
        copy_text(buffer, size, CREDUTL_MACHNAME_TOO_LONG);
        return buffer;
    }
    std::memcpy(buffer, domain, dl);
    buffer[dl] = '/';
    // The extra byte copies the host's terminating zero.
    std::memcpy(buffer + dl + 1, host, hl + 1);
    return buffer;
}

void credutl_crack_authunix_machname(const char* machname, char* domain, std::size_t domain_size,
                                     char* host, std::size_t host_size) {
    if (machname == nullptr) {
        copy_text(domain, domain_size, "");
        copy_text(host, host_size, "");
        return;
    }
    // The first slash divides the name: "eng/h1" gives domain "eng" and host "h1", and "a/b/c"
    // gives "a" and "b/c". Without a slash the whole text is the host and the domain is empty.
    const char* slash = std::strchr(machname, '/');
    if (slash == nullptr) {
        copy_text(domain, domain_size, "");
        copy_text(host, host_size, machname);
        return;
    }
    if (domain != nullptr && domain_size > 0) {
        std::size_t n = static_cast<std::size_t>(slash - machname);
        if (n >= domain_size) n = domain_size - 1;
        std::memcpy(domain, machname, n);
        domain[n] = '\0';
    }
    copy_text(host, host_size, slash + 1);
}

// Returns 0 when the request was understood, even if the caller ends up as nobody; 2 when it
// carries no authentication; 1 for another flavor or missing parameters; otherwise the error of
// the group lookup. On each of these paths whole is filled in, so the caller can free it without
// checking the result. The domain and host stay empty unless 0 is returned.
int credutl_crack_whole_rpc_auth(const ks_svc_req* request, credutl_whole_credentials_t* whole,
                                 std::size_t domain_size, char* domain, std::size_t host_size,
                                 char* host) {
    copy_text(domain, domain_size, "");
    copy_text(host, host_size, "");
    const int flavor =
        request != nullptr ? static_cast<int>(request->rq_cred.oa_flavor) : AUTH_NONE;
    if (flavor == AUTH_NONE) {
        set_nobody(whole);
        return 2;
    }
    const auto* p = static_cast<const struct authunix_parms*>(request->rq_clntcred);
    if (flavor != AUTH_UNIX || p == nullptr) {
        set_nobody(whole);
        return 1;
    }
    char d[CREDUTL_AUTH_NAME_SIZE];
    char h[CREDUTL_AUTH_NAME_SIZE];
    credutl_crack_authunix_machname(p->aup_machname, d, sizeof d, h, sizeof h);
    const auto uid = static_cast<std::int32_t>(p->aup_uid);
    auto* xprt = const_cast<ks_svcxprt*>(request->rq_xprt);
    ks_peer_info* peer = ks_svc_peer(xprt);
    bool refused = false;
    // A remote peer is let through here because this host's kernel cannot tell who it is; its uid
    // is taken as claimed, apart from root, which is turned away below.
    if (peer->status != KS_PEER_REMOTE && !believed(peer, uid)) {
        // On this host, but not the user it claims to be (a claim of
        // nobody loses only its groups and is not worth a line).
        char claim[32];
        std::snprintf(claim, sizeof claim, "uid %ld", static_cast<long>(uid));
        if (uid != CREDUTL_ID_NOBODY) log_refused(xprt, peer, claim);
        refused = true;
    }
    if (refused ||
        (uid == 0 && (peer->status == KS_PEER_REMOTE || strcasecmp(h, sysutl_myhostname()) != 0))) {
        // A refused claim, root of another host, or a caller only claiming
        // to be on this one.
        set_nobody(whole);
    } else if (uid == CREDUTL_ID_NOBODY) {
        // An accepted claim of nobody bypasses the databases and the cache and keeps the groups it
        // sent.
        build_direct(p, whole);
    } else {
        int found = 0;
        // With local at 0, a user without a group list gets the group nobody and a warning instead
        // of an error.
        const int rc = credutl_interpret_client_uid(uid, 0, whole, &found);
        if (rc != 0) {
            set_nobody(whole);
            return rc;
        }
        if (found == 0) {
            build_direct(p, whole);
            // Reached when the cache is off and the groups came from the request. A local user's
            // list is cut down to its real groups; a peer that is root may speak for others and
            // keeps what it sent.
            if (peer->status == KS_PEER_KNOWN && peer->uid != 0) confine_groups(uid, whole);
        }
    }
    copy_text(domain, domain_size, d);
    copy_text(host, host_size, h);
    return 0;
}

int credutl_crack_rpc_auth(const ks_svc_req* request, credutl_sid_credentials_t* sidcreds,
                           std::size_t domain_size, char* domain, std::size_t host_size,
                           char* host) {
    credutl_whole_credentials_t whole;
    const int rc =
        credutl_crack_whole_rpc_auth(request, &whole, domain_size, domain, host_size, host);
    // On failure sidcreds is left unwritten, so callers must check the result before reading it.
    if (rc == 0)
        credutl_init_sid_credentials(&whole.user_sid, &whole.group_sid, whole.count, whole.groups,
                                     sidcreds);
    credutl_free_whole_credentials(&whole);
    return rc;
}

// ---- Client records --------------------------------------------------------------

int credutl_mk_client_corvandel(std::int32_t kind, credutl_auth_corvandel_t* auth,
                                credutl_client_t* client) {
    std::memset(auth, 0, sizeof *auth);
    copy_text(auth->domain, sizeof auth->domain, credutl_get_domain());
    char name[CREDUTL_AUTH_NAME_SIZE];
    if (gethostname(name, sizeof name) != 0) return 1;
    // gethostname may cut a long name without ending it, so the last byte is set by hand.
    name[sizeof name - 1] = '\0';
    copy_text(auth->host, sizeof auth->host, name);
    auth->kind = kind;
    if (kind == CREDUTL_AUTH_KIND_STRINGS) {
        credutl_sid_credentials_t sidcreds;
        int rc = credutl_get_sid_credentials(&sidcreds);
        if (rc == 0) rc = credutl_sid_credentials_to_string_credentials(&sidcreds, &auth->strcreds);
        if (rc != 0) return rc;
    }
    client->family = CREDUTL_AUTH_FAMILY_CORVANDEL;
    // The record points to the caller's auth, which must live as long as the client is in use.
    // Both are filled in by the caller's storage, and on an earlier error client is not written.
    client->auth = auth;
    client->xprt = nullptr;
    return 0;
}

void credutl_free_client_corvandel(credutl_auth_corvandel_t* auth) {
    if (auth == nullptr) return;
    auth->domain[0] = '\0';
    auth->host[0] = '\0';
    if (auth->kind == CREDUTL_AUTH_KIND_STRINGS) credutl_free_string_credentials(&auth->strcreds);
}

void credutl_free_client(credutl_client_t* client) {
    if (client == nullptr) return;
    // Just the library's own records hold something to free. An ONC client merely points to its
    // request, which is left alone.
    if (client->family == CREDUTL_AUTH_FAMILY_CORVANDEL)
        credutl_free_client_corvandel(static_cast<credutl_auth_corvandel_t*>(client->auth));
    // With the family reset, a second call finds nothing to free.
    client->family = CREDUTL_AUTH_FAMILY_NONE;
    client->auth = nullptr;
    client->xprt = nullptr;
}

void credutl_get_client_nobody(credutl_sid_credentials_t* sidcreds, std::size_t domain_size,
                               char* domain, std::size_t host_size, char* host) {
    std::memset(sidcreds, 0, sizeof *sidcreds);
    sidcreds->user_sid = CREDUTL_SID_NOBODY;
    sidcreds->group_sid = CREDUTL_SID_NOBODY;
    copy_text(domain, domain_size, CREDUTL_UNKNOWN_DOMAIN);
    copy_text(host, host_size, CREDUTL_UNKNOWN_DOMAIN);
}

namespace {

// A user name claimed on a local connection that the kernel does not bear
// out (logged); false for callers elsewhere, whose names stand as given.
bool name_refused(const credutl_client_t* client, const credutl_string_credentials_t* claimed) {
    auto* xprt = const_cast<ks_svcxprt*>(client->xprt);
    // Without a connection there is no peer to compare with, so the name stands as given.
    if (xprt == nullptr) return false;
    ks_peer_info* peer = ks_svc_peer(xprt);
    if (peer->status == KS_PEER_REMOTE) return false;
    // Root on this host may speak for any user, so the name is not looked up.
    if (peer->status == KS_PEER_KNOWN && peer->uid == 0) return false;
    std::int64_t uid = -1;
    if (peer->status == KS_PEER_KNOWN) {
        // Only the user's own entry counts: a name of another domain, or
        // without an entry, names nobody.
        credutl_string_credentials_t user{};
        // Borrows the claimed name, so user must not be freed. The claimed group is left out, as
        // the name alone is being tested.
        user.user_name = claimed->user_name;
        credutl_credentials_t ids{};
        if (claimed->user_name != nullptr &&
            credutl_string_credentials_to_credentials(&user, &ids) == 0 &&
            ids.uid != CREDUTL_ID_NOBODY)
            uid = ids.uid;
    }
    // uid is still -1 when the kernel shows no owner or the name has no usable entry, and both
    // count as refused. For a peer with uid 1000, a name that maps to 1000 passes and one that
    // maps to 1001 does not.
    if (uid >= 0 && believed(peer, uid)) return false;
    log_refused(xprt, peer, shown_name(claimed->user_name).c_str());
    return true;
}

}  // namespace

// Sets is_onc when the answer is in sidcreds, or has_strings when it is in strcreds; the other
// structure is not written. A null client, an unknown family or an ONC request that cannot be
// cracked yields nobody and returns 0. An error comes back just from copying string credentials.
// After success with has_strings set, the copy in strcreds belongs to the caller, who must free
// it.
int credutl_crack_client(const credutl_client_t* client, int* is_onc, int* has_strings,
                         credutl_sid_credentials_t* sidcreds,
                         credutl_string_credentials_t* strcreds, std::size_t domain_size,
                         char* domain, std::size_t host_size, char* host) {
    *is_onc = 0;
    *has_strings = 0;
    if (client != nullptr && client->family == CREDUTL_AUTH_FAMILY_CORVANDEL &&
        client->auth != nullptr) {
        const auto* auth = static_cast<const credutl_auth_corvandel_t*>(client->auth);
        copy_text(domain, domain_size, auth->domain);
        copy_text(host, host_size, auth->host);
        int rc;
        if (auth->kind == CREDUTL_AUTH_KIND_STRINGS && !name_refused(client, &auth->strcreds)) {
            rc = credutl_copy_string_credentials(&auth->strcreds, strcreds);
        } else {
            // A refused name and a record that carries no strings end up the same way, as nobody
            // for both user and group, so has_strings can be set in either case.
            credutl_string_credentials_t nobody{};
            nobody.user_name = const_cast<char*>(CREDUTL_NOBODY_NAME);
            nobody.group_name = const_cast<char*>(CREDUTL_NOBODY_NAME);
            rc = credutl_copy_string_credentials(&nobody, strcreds);
        }
        if (rc != 0) return rc;
        *has_strings = 1;
        return 0;
    }
    *is_onc = 1;
    if (client != nullptr && client->family == CREDUTL_AUTH_FAMILY_ONC) {
        const auto* rq = static_cast<const ks_svc_req*>(client->auth);
        if (credutl_crack_rpc_auth(rq, sidcreds, domain_size, domain, host_size, host) != 0) {
            credutl_get_client_nobody(sidcreds, domain_size, domain, host_size, host);
            return 0;
        }
        // An empty name, as sent by a caller whose machine name has no slash, is replaced so that
        // later code has a text to show.
        if (domain != nullptr && domain_size > 0 && domain[0] == '\0')
            copy_text(domain, domain_size, CREDUTL_UNKNOWN_DOMAIN);
        if (host != nullptr && host_size > 0 && host[0] == '\0')
            copy_text(host, host_size, CREDUTL_UNKNOWN_DOMAIN);
        return 0;
    }
    credutl_get_client_nobody(sidcreds, domain_size, domain, host_size, host);
    return 0;
}

// Three things must agree before privileged becomes 1: the kernel shows the peer as root, the
// claimed host is this one, and the claimed identity is root. A caller that is root but claims
// another user stays unprivileged. On an error the result is 0.
int credutl_client_is_privileged(const credutl_client_t* client, int* privileged) {
    *privileged = 0;
    int is_onc = 0, has_strings = 0;
    credutl_sid_credentials_t sidcreds;
    credutl_string_credentials_t strcreds{};
    char domain[CREDUTL_AUTH_NAME_SIZE];
    char host[CREDUTL_AUTH_NAME_SIZE];
    const int rc = credutl_crack_client(client, &is_onc, &has_strings, &sidcreds, &strcreds,
                                        sizeof domain, domain, sizeof host, host);
    if (rc != 0) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "credutl_crack_client",
                   imsg_strerror(rc));
        return rc;
    }
    const ks_svcxprt* xprt = nullptr;
    if (client != nullptr) {
        if (client->family == CREDUTL_AUTH_FAMILY_ONC && client->auth != nullptr) {
            xprt = static_cast<const ks_svc_req*>(client->auth)->rq_xprt;
        } else if (client->family == CREDUTL_AUTH_FAMILY_CORVANDEL) {
            xprt = client->xprt;
        }
    }
    // Only a caller the kernel shows to be root on this host can be root.
    const ks_peer_info* peer = ks_svc_peer(const_cast<ks_svcxprt*>(xprt));
    if (peer->status == KS_PEER_KNOWN && peer->uid == 0 && fileutl_is_localhost(host) != 0) {
        if (is_onc != 0) {
            *privileged = credutl_sid_to_uid(&sidcreds.user_sid) == 0 ? 1 : 0;
        } else if (has_strings != 0 && strcreds.user_name != nullptr) {
            char d[CREDUTL_FQ_NAME_MAX + 1];
            char n[CREDUTL_FQ_NAME_MAX + 1];
            // The domain is compared without regard to case but the user name exactly, so "Root"
            // does not pass, nor does the root of another domain.
            credutl_crack_fq_name(strcreds.user_name, d, sizeof d, n, sizeof n);
            *privileged =
                strcasecmp(d, credutl_get_domain()) == 0 && std::strcmp(n, "root") == 0 ? 1 : 0;
        }
    }
    if (has_strings != 0) credutl_free_string_credentials(&strcreds);
    return 0;
}

// ---- Group substitution ------------------------------------------------------------

int credutl_set_server_group_lifetime(std::int32_t seconds) {
    // Entries are judged against this value at lookup, so a new lifetime also applies to those
    // already cached. Zero or less turns substitution off without emptying the table.
    credutl_server_group_life = seconds;
    return 0;
}

// A user the databases do not know is accepted here with the group nobody;
// credutl_interpret_local_sid_credentials returns 1 for the same user.
int credutl_interpret_client_sid_credentials(const credutl_sid_credentials_t* sidcreds,
                                             credutl_whole_credentials_t* whole) {
    return interpret_sid_credentials(sidcreds, 0, whole);
}

int credutl_interpret_local_sid_credentials(const credutl_sid_credentials_t* sidcreds,
                                            credutl_whole_credentials_t* whole) {
    return interpret_sid_credentials(sidcreds, 1, whole);
}

// Returns 0 with found at 1 when whole was filled in, and 0 with found at 0 when substitution is
// off. Any other result is an error, and whole must not be used.
int credutl_interpret_client_uid(std::int32_t uid, int local, credutl_whole_credentials_t* whole,
                                 int* found) {
    *found = 0;
    const std::int32_t life = credutl_server_group_life;
    if (life <= 0) return 0;
    if (cache_table == nullptr) {
        // The test is repeated under the lock, so that of two threads that both saw null just one
        // creates the table.
        zephthread_mutex_lock(&cache_mutex);
        if (cache_table == nullptr)
            cache_table = hash_int_create(257, static_cast<std::uint32_t>(sizeof(cache_entry)));
        zephthread_mutex_unlock(&cache_mutex);
    }

    zephthread_mutex_lock(&cache_mutex);
    struct timeval now;
    now_of(&now);
    void* data = nullptr;
    if (hash_int_lookup(cache_table, uid, nullptr, &data) == 1) {
        auto* e = static_cast<cache_entry*>(data);
        // With a lifetime of 60 an entry aged 59 seconds is served and one aged 60 is rebuilt.
        if (age_seconds(e->made, now) < life) {
            // The caller gets its own copy, because another thread may expire and free the entry
            // as soon as the lock is released.
            const int rc = credutl_copy_whole_credentials(&e->whole, whole);
            zephthread_mutex_unlock(&cache_mutex);
            if (rc != 0) return rc;
            *found = 1;
            return 0;
        }
        // The groups go first, while the entry that points to them still exists.
        credutl_free_whole_credentials(&e->whole);
        hash_int_free(cache_table, uid, nullptr, nullptr);
    }
    // The lock is not held during the database lookup, so a slow answer for one user does not stop
    // others. The price is that two threads may look up the same user at once, which the entry
    // step below allows for.
    zephthread_mutex_unlock(&cache_mutex);

    credutl_whole_credentials_t fresh{};
    fresh.user_sid = credutl_uid_to_sid(uid);
    gid_t primary = 0;
    int count = 0;
    gid_t* gids = nullptr;
    if (sysutl_getgrouplist_byuid(STG_AREA_HEAP, static_cast<uid_t>(uid), &primary, &count,
                                  &gids) != 0) {
        if (gids != nullptr) stg_free(gids);
        // Nothing has been allocated in fresh yet, and a local failure is not cached, so the next
        // call asks the databases again.
        if (local != 0) return 1;
        imsg_print(IMSG_WARNING, &_credutl_ks_msg_table, CREDUTL_MSG_NO_GROUP_LIST,
                   static_cast<long>(uid));
        // Goes into the cache like a real answer, so the warning and the failed lookup are not
        // repeated until the entry expires.
        fresh.group_sid = CREDUTL_SID_NOBODY;
    } else {
        fresh.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(primary));
        if (count > 0) {
            fresh.groups = new_sids(static_cast<std::size_t>(count));
            if (fresh.groups == nullptr) {
                stg_free(gids);
                errno = ENOMEM;
                return ENOMEM;
            }
            for (int i = 0; i < count; ++i)
                fresh.groups[i] = credutl_gid_to_sid(static_cast<std::int32_t>(gids[i]));
            fresh.count = count;
        }
        if (gids != nullptr) stg_free(gids);
    }

    zephthread_mutex_lock(&cache_mutex);
    void* slot = nullptr;
    const int present = hash_int_enter(cache_table, uid, nullptr, &slot);
    // A slot already present means that another thread stored this user meanwhile. Its entry
    // stays, and this caller still gets the answer it looked up itself.
    if (present == 0) {
        auto* e = static_cast<cache_entry*>(slot);
        // Read again instead of using the time from the first check, so the lookup's own duration
        // does not count against the entry's life.
        now_of(&e->made);
        if (credutl_copy_whole_credentials(&fresh, &e->whole) != 0) {
            // Without a copy the entry must not stay behind half made.
            hash_int_free(cache_table, uid, nullptr, nullptr);
        }
    } else if (imsg_get_desired_verbosity() >= 4 && imsg_should_trace("credutl", 4)) {
        imsg_print(IMSG_TRACE, "enter/enter race\n", -1);
    }
    // The cache holds a separate copy, so the groups in fresh pass to the caller through whole and
    // are not freed here.
    zephthread_mutex_unlock(&cache_mutex);
    *whole = fresh;
    *found = 1;
    return 0;
}

// Replaces the clock that dates and ages cache entries, so a test can expire them without waiting.
// Passing null brings back gettimeofday.
void credutl_set_group_cache_clock_for_test(credutl_clock_fn fn) {
    cache_clock = fn;
}
