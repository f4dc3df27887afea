// Client authenticators (AUTH_NONE, AUTH_UNIX) and the RPC error texts.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/rpc_internal.h"
#include "ks/rpc_msg.h"
#include "ks/zephthread.h"
#include "ks/wildcard.h"

// ---- AUTH_NONE ------------------------------------------------------------

namespace {

// Provides the AUTH_NONE and AUTH_UNIX client authenticators and the texts for RPC errors. Both
// authenticators encode credential and verifier ahead of time, and their marshal operation just
// copies those bytes into the call, so a changed credential has no effect until it is marshalled
// again. AUTH_NONE is one shared static object, while each AUTH_UNIX handle owns its memory and
// can switch between its original credential and a short one from the server. Error texts are
// built in a per-thread buffer, and creation errors are kept in a per-thread record.
constexpr u_int authnone_marshal_size = 20;

struct authnone_private {
    char marshalled[authnone_marshal_size];
    u_int mcnt;
};

// Guards the one-time setup of the three objects below, which all callers of ks_authnone_create
// share.
zephthread_mutex ks_authnone_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
AUTH authnone_auth;
authnone_private authnone_priv;
bool authnone_built = false;

// The initializer is positional, so its order must match the members of AUTH::auth_ops.
const AUTH::auth_ops authnone_ops = {ks_authnone_verf,
                                     ks_authnone_marshal,
                                     ks_authnone_validate,
                                     ks_authnone_refresh,
                                     ks_authnone_destroy,
                                     nullptr,
                                     nullptr};

}  // namespace

AUTH* ks_authnone_create() {
    zephthread_mutex_lock(&ks_authnone_lock);
    if (!authnone_built) {
        authnone_auth.ah_cred = authnone_auth.ah_verf = _ks_null_auth;
        authnone_auth.ah_ops = const_cast<AUTH::auth_ops*>(&authnone_ops);
        authnone_auth.ah_private = &authnone_priv;
        XDR x;
        xdrmem_create(&x, authnone_priv.marshalled, authnone_marshal_size, XDR_ENCODE);
        (void)xdr_ks_opaque_auth(&x, &authnone_auth.ah_cred);
        (void)xdr_ks_opaque_auth(&x, &authnone_auth.ah_verf);
        // Two empty authenticators take 8 bytes each, a flavor and a zero length, so mcnt becomes
        // 16 and fits the 20-byte array.
        authnone_priv.mcnt = XDR_GETPOS(&x);
        XDR_DESTROY(&x);
        authnone_built = true;
    }
    zephthread_mutex_unlock(&ks_authnone_lock);
    return &authnone_auth;
}

void ks_authnone_verf(AUTH*) {}

bool_t ks_authnone_marshal(AUTH* auth, XDR* xdrs) {
    auto* ap = static_cast<authnone_private*>(auth->ah_private);
    if (ap == nullptr || !authnone_built) return FALSE;
    return XDR_PUTBYTES(xdrs, ap->marshalled, ap->mcnt);
}

bool_t ks_authnone_validate(AUTH*, struct opaque_auth*) {
    return TRUE;
}
// There is no other credential to fall back on, so a rejected call cannot be helped by a refresh.
bool_t ks_authnone_refresh(AUTH*, void*) {
    return FALSE;
}
// The handle is static and shared, so destroying it must leave it usable for its other holders.
void ks_authnone_destroy(AUTH*) {}

// ---- AUTH_UNIX ------------------------------------------------------------

namespace {

// The handle's ah_cred is a shallow copy of one of the two credentials here and shares its
// oa_base. Bodies are therefore freed through this record and never through ah_cred.
struct audata {
    struct opaque_auth au_origcred;  // owns the marshalled parameters
    struct opaque_auth au_shcred;    // from a server's AUTH_SHORT verifier
    u_long au_shfaults;
    char au_marshed[KS_MAX_AUTH_BYTES];
    u_int au_mpos;
};

audata* au_private(AUTH* auth) {
    return static_cast<audata*>(auth->ah_private);
}

const AUTH::auth_ops authunix_ops = {ks_authunix_nextverf,
                                     ks_authunix_marshal,
                                     ks_authunix_validate,
                                     ks_authunix_refresh,
                                     ks_authunix_destroy,
                                     nullptr,
                                     nullptr};

u_long now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<u_long>(tv.tv_sec);
}

}  // namespace

// Rebuilds the cached bytes that ks_authunix_marshal sends, and must run after every change to
// ah_cred or ah_verf. For a 32-byte credential body and an empty verifier au_mpos becomes 8 + 32 +
// 8 = 48.
bool_t ks_marshal_new_auth(AUTH* auth) {
    audata* au = au_private(auth);
    XDR x;
    xdrmem_create(&x, au->au_marshed, KS_MAX_AUTH_BYTES, XDR_ENCODE);
    bool_t ok = xdr_ks_opaque_auth(&x, &auth->ah_cred) && xdr_ks_opaque_auth(&x, &auth->ah_verf);
    if (!ok) ks_warnx("auth_none.c - Fatal marshalling problem");
    au->au_mpos = XDR_GETPOS(&x);
    XDR_DESTROY(&x);
    return ok;
}

AUTH* ks_authunix_create(const char* machname, uid_t uid, gid_t gid, int len,
                         const gid_t* aup_gids) {
    // A name the parameters cannot carry is refused rather than ending the
    // process: the caller gets null like any other creation failure.
    if (machname == nullptr || std::strlen(machname) > KS_MAX_MACHINE_NAME) {
        ks_warnx("ks_authunix_create: machine name too long");
        return nullptr;
    }
    auto* auth = static_cast<AUTH*>(std::calloc(1, sizeof(AUTH)));
    auto* au = static_cast<audata*>(std::calloc(1, sizeof(audata)));
    if (auth == nullptr || au == nullptr) {
        ks_warnx("ks_authunix_create: out of memory");
        // Either allocation may have succeeded alone; free ignores the null one.
        std::free(auth);
        std::free(au);
        return nullptr;
    }
    auth->ah_ops = const_cast<AUTH::auth_ops*>(&authunix_ops);
    auth->ah_private = au;
    // The null bodies matter: ks_authunix_validate and ks_authunix_destroy free these pointers
    // even if no short credential ever arrived.
    auth->ah_verf = au->au_shcred = _ks_null_auth;
    au->au_shfaults = 0;

    gid_t groups[KS_NGRPS];
    // A negative count is taken as zero, a larger one is cut to KS_NGRPS, and a null list also
    // yields no groups. The cut keeps the copy inside the local array and the encoding within its
    // limit.
    u_int ngroups = len < 0 ? 0 : static_cast<u_int>(len);
    if (ngroups > KS_NGRPS) ngroups = KS_NGRPS;
    if (ngroups > 0 && aup_gids != nullptr)
        std::memcpy(groups, aup_gids, ngroups * sizeof(gid_t));
    else
        ngroups = 0;
    struct authunix_parms aup;
    aup.aup_time = now_seconds();
    aup.aup_machname = const_cast<char*>(machname);
    aup.aup_uid = uid;
    aup.aup_gid = gid;
    aup.aup_len = ngroups;
    aup.aup_gids = groups;

    char scratch[KS_MAX_AUTH_BYTES];
    XDR x;
    xdrmem_create(&x, scratch, KS_MAX_AUTH_BYTES, XDR_ENCODE);
    if (!xdr_ks_authunix_parms(&x, &aup)) std::abort();  // cannot happen: bounded above
    // The stream position is the encoded size, so the heap copy below is exactly as long as the
    // parameters.
    au->au_origcred.oa_length = XDR_GETPOS(&x);
    au->au_origcred.oa_flavor = AUTH_UNIX;
    XDR_DESTROY(&x);
    au->au_origcred.oa_base = static_cast<caddr_t>(std::malloc(au->au_origcred.oa_length));
    if (au->au_origcred.oa_base == nullptr) {
        ks_warnx("ks_authunix_create: out of memory");
        std::free(auth);
        std::free(au);
        return nullptr;
    }
    std::memcpy(au->au_origcred.oa_base, scratch, au->au_origcred.oa_length);
    // From here ah_cred shares its body with au_origcred, and ks_authunix_refresh compares these
    // pointers to see which credential is active.
    auth->ah_cred = au->au_origcred;
    ks_marshal_new_auth(auth);
    return auth;
}

// Uses the effective ids of the process. Failing system calls end the process here, whereas
// ks_authunix_create returns null on its own failures.
AUTH* ks_authunix_create_default() {
    char machname[KS_MAX_MACHINE_NAME + 1];
    if (gethostname(machname, sizeof machname) < 0) std::abort();
    // gethostname may leave a truncated name without a terminator.
    machname[KS_MAX_MACHINE_NAME] = '\0';
    // Read every group the process is in, however many, and send the first
    // 16: a process in more groups must still be able to call.
    int n = getgroups(0, nullptr);
    if (n < 0) std::abort();
    // The extra slot keeps the vector non-empty when the process has no supplementary groups.
    std::vector<gid_t> gids(static_cast<std::size_t>(n) + 1);
    n = getgroups(n, gids.data());
    if (n < 0) std::abort();
    return ks_authunix_create(machname, geteuid(), getegid(), n, gids.data());
}

void ks_authunix_nextverf(AUTH*) {}

bool_t ks_authunix_marshal(AUTH* auth, XDR* xdrs) {
    audata* au = au_private(auth);
    return XDR_PUTBYTES(xdrs, au->au_marshed, au->au_mpos);
}

// A verifier of flavor AUTH_SHORT carries a replacement credential in its body, encoded as an
// opaque_auth, which later calls send instead of the full parameters. Other flavors change
// nothing, and the result is TRUE on every path.
bool_t ks_authunix_validate(AUTH* auth, struct opaque_auth* verf) {
    if (verf == nullptr || verf->oa_flavor != AUTH_SHORT) return TRUE;
    audata* au = au_private(auth);
    XDR x;
    xdrmem_create(&x, verf->oa_base, verf->oa_length, XDR_DECODE);
    // xdr_bytes would reuse a non-null block, whose size fits the previous short credential only,
    // so the old one is released first. ah_cred may still point at it until one of the branches
    // below reassigns it.
    if (au->au_shcred.oa_base != nullptr) {
        std::free(au->au_shcred.oa_base);
        au->au_shcred.oa_base = nullptr;
    }
    if (xdr_ks_opaque_auth(&x, &au->au_shcred)) {
        auth->ah_cred = au->au_shcred;
    } else {
        // Releases a body that the failed decode may have allocated. Length and pointer are then
        // cleared so that nothing is freed twice, and the handle returns to its original
        // credential.
        x.x_op = XDR_FREE;
        (void)xdr_ks_opaque_auth(&x, &au->au_shcred);
        au->au_shcred.oa_base = nullptr;
        au->au_shcred.oa_length = 0;
        auth->ah_cred = au->au_origcred;
    }
    XDR_DESTROY(&x);
    ks_marshal_new_auth(auth);
    return TRUE;
}

// Goes back from a short credential to the original one with a new time stamp. TRUE means the call
// is worth repeating with the new credential.
bool_t ks_authunix_refresh(AUTH* auth, void*) {
    audata* au = au_private(auth);
    // Equal pointers mean the original credential is already in use, so there is nothing left to
    // switch to.
    if (auth->ah_cred.oa_base == au->au_origcred.oa_base) return FALSE;
    au->au_shfaults++;
    char machname[KS_MAX_MACHINE_NAME + 1];
    gid_t groups[KS_NGRPS];
    struct authunix_parms aup;
    // Pointing the name and group list at stack arrays makes the decode fill them instead of
    // allocating, so there is nothing to free afterwards.
    aup.aup_machname = machname;
    aup.aup_gids = groups;
    XDR x;
    xdrmem_create(&x, au->au_origcred.oa_base, au->au_origcred.oa_length, XDR_DECODE);
    bool_t ok = xdr_ks_authunix_parms(&x, &aup);
    XDR_DESTROY(&x);
    if (ok) {
        aup.aup_time = now_seconds();
        // Encoding over the old bytes works because only the four-byte time changes and the length
        // stays the same.
        xdrmem_create(&x, au->au_origcred.oa_base, au->au_origcred.oa_length, XDR_ENCODE);
        ok = xdr_ks_authunix_parms(&x, &aup);
        XDR_DESTROY(&x);
    }
    auth->ah_cred = au->au_origcred;
    ks_marshal_new_auth(auth);
    return ok;
}

// Frees both credential bodies through the private record, which has to happen before the record
// itself goes. ah_cred is not freed, since its body is one of these two.
void ks_authunix_destroy(AUTH* auth) {
    audata* au = au_private(auth);
    std::free(au->au_origcred.oa_base);
    std::free(au->au_shcred.oa_base);
    std::free(au);
    std::free(auth->ah_verf.oa_base);
    std::free(auth);
}

// ---- Error texts ----------------------------------------------------------

const char* const ks_rpc_errlist[KS_RPC_NERR] = {
    "RPC: Success",
    "RPC: Can't encode arguments",
    "RPC: Can't decode result",
    "RPC: Unable to send",
    "RPC: Unable to receive",
    "RPC: Timed out",
    "RPC: Incompatible versions of RPC",
    "RPC: Authentication error",
    "RPC: Program unavailable",
    "RPC: Program/version mismatch",
    "RPC: Procedure unavailable",
    "RPC: Server can't decode arguments",
    "RPC: Remote system error",
    "RPC: Unknown host",
    "RPC: Port mapper failure",
    "RPC: Program not registered",
    "RPC: Failed (unspecified error)",
    "RPC: Unknown protocol",
};

// Indexed by the numeric auth_stat value, so the order of the entries must not change.
const char* const ks_auth_errlist[KS_AUTH_NERR] = {
    "Authentication OK",       "Invalid client credential",   "Server ks_rejected credential",
    "Invalid client verifier", "Server ks_rejected verifier", "Client credential too weak",
    "Invalid server verifier", "Failed (unspecified error)",
};

namespace {

constexpr const char* unknown_error = "RPC: (unknown error code)";

pthread_once_t tls_once = PTHREAD_ONCE_INIT;
pthread_key_t errbuf_key;
pthread_key_t createerr_key;

// Runs once for the process and makes both keys. Registering free as destructor releases each
// thread's buffer and record when the thread ends.
void make_keys() {
    zephthread_key_create(&errbuf_key, std::free);
    zephthread_key_create(&createerr_key, std::free);
}

// Returns the calling thread's buffer, allocated on first use, or null without memory.
// ks_clnt_sperror and ks_clnt_spcreateerror share it, so each call overwrites the text the
// previous one returned in that thread.
char* thread_errbuf() {
    zephthread_once(&tls_once, make_keys);
    auto* buf = static_cast<char*>(zephthread_get_tls(errbuf_key));
    if (buf == nullptr) {
        buf = static_cast<char*>(std::malloc(KS_ERRBUF_SIZE));
        if (buf == nullptr) return nullptr;
        // A block that could not be stored would be lost to later calls and to the key's
        // destructor, so it is given back at once.
        if (zephthread_set_tls(errbuf_key, buf) != 0) {
            std::free(buf);
            return nullptr;
        }
    }
    return buf;
}

// Appends formatted text at *used, never past the buffer, always terminated.
void append(char* buf, std::size_t* used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void append(char* buf, std::size_t* used, const char* format, ...) {
    if (*used >= KS_ERRBUF_SIZE - 1) return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf + *used, KS_ERRBUF_SIZE - *used, format, ap);
    va_end(ap);
    if (n < 0) return;
    *used += static_cast<std::size_t>(n);
    // vsnprintf returns the length the full text would have had. With 10 bytes left, a
    // 25-character text writes 9 and a terminator, yet used grows by 25; the clamp brings it back
    // to the terminator, and later appends return early.
    if (*used > KS_ERRBUF_SIZE - 1) *used = KS_ERRBUF_SIZE - 1;
}

}  // namespace

const char* ks_clnt_sperrno(enum clnt_stat stat) {
    // The unsigned cast lets one comparison cover both ends: -1 turns into a huge number and gets
    // the unknown text.
    const auto code = static_cast<unsigned>(ks_enum_raw(stat));
    return code < static_cast<unsigned>(KS_RPC_NERR) ? ks_rpc_errlist[code] : unknown_error;
}

void ks_clnt_perrno(enum clnt_stat stat) {
    std::fprintf(stderr, "%s\n", ks_clnt_sperrno(stat));
}

namespace {
const char* auth_text(int raw) {
    const auto code = static_cast<unsigned>(raw);
    return code < static_cast<unsigned>(KS_AUTH_NERR) ? ks_auth_errlist[code] : nullptr;
}
}  // namespace

// Returns null for a code outside the table, unlike ks_clnt_sperrno, so the result must be checked
// before printing.
const char* ks_auth_errmsg(enum auth_stat stat) {
    return auth_text(ks_enum_raw(stat));
}

// Builds "prefix: status text" from the handle's last error and adds details that depend on the
// status. The caller must not free the result.
char* ks_clnt_sperror(CLIENT* clnt, const char* prefix) {
    char* buf = thread_errbuf();
    if (buf == nullptr) return nullptr;
    struct rpc_err e {};
    CLNT_GETERR(clnt, &e);
    std::size_t used = 0;
    buf[0] = '\0';
    append(buf, &used, "%s: ", prefix);
    append(buf, &used, "%s", ks_clnt_sperrno(e.re_status));
    switch (ks_enum_raw(e.re_status)) {
    case RPC_CANTSEND:
    case RPC_CANTRECV: append(buf, &used, "; errno = %s", std::strerror(e.re_errno)); break;
    case RPC_VERSMISMATCH:
    case RPC_PROGVERSMISMATCH:
        append(buf, &used, "; low version = %u, high version = %u",
               static_cast<unsigned>(e.re_vers.low), static_cast<unsigned>(e.re_vers.high));
        break;
    case RPC_AUTHERROR: {
        append(buf, &used, "; why = ");
        const char* why = auth_text(ks_enum_raw(e.re_why));
        if (why != nullptr)
            append(buf, &used, "%s", why);
        else
            append(buf, &used, "(unknown authentication error - %d)", ks_enum_raw(e.re_why));
        break;
    }
    default:
        // The two raw words are added just for a status outside the text table.
        if (static_cast<unsigned>(ks_enum_raw(e.re_status)) >= static_cast<unsigned>(KS_RPC_NERR))
            append(buf, &used, "; s1 = %u, s2 = %u", static_cast<unsigned>(e.re_lb.s1),
                   static_cast<unsigned>(e.re_lb.s2));
        break;
    }
    return buf;
}

void ks_clnt_perror(CLIENT* clnt, const char* prefix) {
    const char* line = ks_clnt_sperror(clnt, prefix);
    if (line != nullptr) std::fprintf(stderr, "%s\n", line);
}

char* ks_clnt_spcreateerror(const char* prefix) {
    char* buf = thread_errbuf();
    if (buf == nullptr) return nullptr;
    const struct rpc_createerr* ce = ks_rpc_get_createerr();
    std::size_t used = 0;
    buf[0] = '\0';
    append(buf, &used, "%s: ", prefix);
    append(buf, &used, "%s", ks_clnt_sperrno(ce->cf_stat));
    // A system error adds the errno text, while a port mapper failure adds the text of the nested
    // RPC status, which tells why the port mapper call failed.
    if (ce->cf_stat == RPC_SYSTEMERROR)
        append(buf, &used, " - %s", std::strerror(ce->cf_error.re_errno));
    else if (ce->cf_stat == RPC_PMAPFAILURE)
        append(buf, &used, " - %s", ks_clnt_sperrno(ce->cf_error.re_status));
    return buf;
}

void ks_clnt_pcreateerror(const char* prefix) {
    const char* line = ks_clnt_spcreateerror(prefix);
    if (line != nullptr) std::fprintf(stderr, "%s\n", line);
}

// Never returns null. The record starts zeroed and belongs to the calling thread, except for the
// shared fallback.
struct rpc_createerr* ks_rpc_get_createerr() {
    zephthread_once(&tls_once, make_keys);
    auto* ce = static_cast<struct rpc_createerr*>(zephthread_get_tls(createerr_key));
    if (ce == nullptr) {
        ce = static_cast<struct rpc_createerr*>(std::calloc(1, sizeof(struct rpc_createerr)));
        if (ce == nullptr) {
            // Without memory every thread shares one record rather than crash.
            static struct rpc_createerr fallback;
            return &fallback;
        }
        zephthread_set_tls(createerr_key, ce);
    }
    return ce;
}

// Changes just the status and errno; cf_error.re_status keeps its earlier value, so code reporting
// RPC_PMAPFAILURE has to set that field itself for ks_clnt_spcreateerror to print.
void ks_rpc_set_createerr(enum clnt_stat stat, int sys_errno) {
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = stat;
    ce->cf_error.re_errno = sys_errno;
}
