// Server authentication, transport table, services, request loop, replies.
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/pfm_internal.h"
#include "ks/imsg.h"
#include "ks/rpc_msg.h"
#include "ks/trace.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "rpc/rpc_internal.h"
#include "rpc/rpc_svc_internal.h"

// ---- Authentication ---------------------------------------------------------

namespace {

// Turns ready descriptors into answered RPC calls. A poll or event loop hands over a descriptor,
// the transport is found in a table indexed by that descriptor, and ks_svc_process_request
// receives the call, authenticates it, matches program and version, and runs the service's
// handler, which answers through the reply functions. One read-write lock covers the transport
// table and descriptor sets, a second the service list, and a mutex the added authentication
// flavors. Transports and services must be registered before a call can reach them. Housekeeping
// runs beside the serving, closing idle connections and resuming paused listeners.
struct authsvc {
    int flavor;
    ks_svcauth_fn handler;
    authsvc* next;
};
zephthread_mutex ks_authsvc_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
// New entries go in at the head and nothing takes one out, so an entry lives as long as the
// process.
authsvc* ks_Auths = nullptr;

// The decoded AUTH_UNIX credential in the request's area.
struct unix_area {
    // Once decoded, aup points into the two arrays below, so a copy of the area would still refer
    // to the original's arrays.
    struct authunix_parms aup;
    // The extra byte is for the terminating null, which the name in the credential body does not
    // carry.
    char machname[KS_MAX_MACHINE_NAME + 1];
    gid_t gids[KS_NGRPS];
};
// A larger unix_area would run past the space a request sets aside for its decoded credential.
static_assert(sizeof(unix_area) <= KS_RQCRED_SIZE);

// XDR pads opaque data to 4 bytes: 5 gives 8, and 8 stays 8. A value above 4294967292 wraps to 0,
// so callers must bound n first.
constexpr u_int round4(u_int n) {
    return (n + 3u) & ~3u;
}

// A credential body whose lengths do not add up.  Any caller can send one,
// so it is a trace line (subsystem "ks/rpc", level 1), never plain output.
void trace_bad_length(u_int gid_len, u_int str_len, u_int auth_len) {
    if (imsg_get_desired_verbosity() > 0 && imsg_should_trace("ks/rpc", 1))
        imsg_print(IMSG_TRACE, "bad auth_len gid %ld str %ld auth %u\n", -1,
                   static_cast<long>(gid_len), static_cast<long>(str_len), auth_len);
}

}  // namespace

enum auth_stat _ks_svcauth_null(ks_svc_req*, struct rpc_msg*) {
    return AUTH_OK;
}
// Refuses every shorthand credential: the AUTH_UNIX path answers with an AUTH_NONE verifier and so
// hands none out.
enum auth_stat _ks_svcauth_short(ks_svc_req*, struct rpc_msg*) {
    return AUTH_REJECTEDCRED;
}

// Decodes the credential into the request's own area, so nothing is allocated. The usual way reads
// the words straight from the body; when no inline view is to be had, the XDR routine decodes the
// same fields. Precondition: rq_clntcred points at aligned room for a unix_area.
enum auth_stat _ks_svcauth_unix(ks_svc_req* rqst, struct rpc_msg* msg) {
    auto* area = static_cast<unix_area*>(rqst->rq_clntcred);
    struct authunix_parms* aup = &area->aup;
    // Set before decoding: XDR fills a buffer it is given, but allocates one when the pointer is
    // null.
    aup->aup_machname = area->machname;
    aup->aup_gids = area->gids;
    const u_int auth_len = msg->rm_call.cb_cred.oa_length;
    XDR xdrs;
    xdrmem_create(&xdrs, msg->rm_call.cb_cred.oa_base, auth_len, XDR_DECODE);
    enum auth_stat stat = AUTH_OK;
    // A body under 8 bytes cannot hold even the time and the name length, so it is left to the XDR
    // routine, which stops at the end of the buffer.
    int32_t* buf = auth_len >= 8 ? XDR_INLINE(&xdrs, auth_len) : nullptr;
    if (buf != nullptr) {
        // Every read is checked against the body first: the lengths come
        // from the caller.
        aup->aup_time = IXDR_GET_U_INT32(buf);
        const u_int str_len = IXDR_GET_U_INT32(buf);
        // Checked before any rounding: the name must fit machname, and a length such as 4294967294
        // would round to 0 and pass the size test that follows.
        if (str_len > KS_MAX_MACHINE_NAME) {
            stat = AUTH_BADCRED;
        } else if (8 + round4(str_len) + 12 > auth_len) {
            // Eight bytes hold the time and name length, twelve the uid, gid and group count. A
            // 5-byte name is padded to 8, so a body shorter than 28 bytes ends here.
            trace_bad_length(0, round4(str_len), auth_len);
            stat = AUTH_BADCRED;
        } else {
            std::memcpy(aup->aup_machname, buf, str_len);
            aup->aup_machname[str_len] = '\0';
            // buf counts in 4-byte units: a 5-byte name takes 8 bytes with its padding, so buf
            // moves on by 2.
            buf += round4(str_len) / BYTES_PER_XDR_UNIT;
            aup->aup_uid = static_cast<uid_t>(IXDR_GET_INT32(buf));
            aup->aup_gid = static_cast<gid_t>(IXDR_GET_INT32(buf));
            const u_int gid_len = IXDR_GET_U_INT32(buf);
            // This bound protects the gids array and also keeps 4 * gid_len in the next test from
            // wrapping.
            if (gid_len > KS_NGRPS) {
                stat = AUTH_BADCRED;
            } else if (auth_len < 20 + 4 * gid_len + round4(str_len)) {
                // With a 5-byte name and 2 groups the body needs 20 + 8 + 8 = 36 bytes; the group
                // loop runs only when they are there.
                trace_bad_length(gid_len, round4(str_len), auth_len);
                stat = AUTH_BADCRED;
            } else {
                aup->aup_len = gid_len;
                for (u_int i = 0; i < gid_len; ++i)
                    aup->aup_gids[i] = static_cast<gid_t>(IXDR_GET_INT32(buf));
            }
        }
    } else if (!xdr_ks_authunix_parms(&xdrs, aup)) {
        xdrs.x_op = XDR_FREE;
        aup->aup_machname = nullptr;  // the buffers are the area's: nothing to free
        aup->aup_gids = nullptr;
        stat = AUTH_BADCRED;
    }
    XDR_DESTROY(&xdrs);
    if (stat == AUTH_OK) {
        rqst->rq_xprt->xp_verf.oa_flavor = AUTH_NONE;
        rqst->rq_xprt->xp_verf.oa_length = 0;
    }
    return stat;
}

// Picks the check by flavor: the built-in ones directly, others from the registered list. The
// verifier is reset first because accepted() copies it into the reply, and the one from the
// transport's previous call must not show up there.
enum auth_stat _ks_authenticate(ks_svc_req* rqst, struct rpc_msg* msg) {
    // Copies the descriptor only; oa_base still points into the message's buffer, so rq_cred is
    // good no longer than that buffer.
    rqst->rq_cred = msg->rm_call.cb_cred;
    rqst->rq_xprt->xp_verf.oa_flavor = _ks_null_auth.oa_flavor;
    rqst->rq_xprt->xp_verf.oa_length = 0;
    switch (rqst->rq_cred.oa_flavor) {
    case AUTH_NONE: return _ks_svcauth_null(rqst, msg);
    case AUTH_UNIX: return _ks_svcauth_unix(rqst, msg);
    case AUTH_SHORT: return _ks_svcauth_short(rqst, msg);
    default: break;
    }
    // Stays the answer when no handler is registered for the flavor.
    enum auth_stat dummy = AUTH_REJECTEDCRED;
    zephthread_mutex_lock(&ks_authsvc_lock);
    for (authsvc* asp = ks_Auths; asp != nullptr; asp = asp->next) {
        if (asp->flavor == rqst->rq_cred.oa_flavor) {
            // Called with ks_authsvc_lock held, so handlers of added flavors run in one thread at
            // a time, and a slow one holds up other calls that need the list.
            dummy = (*asp->handler)(rqst, msg);
            break;
        }
    }
    zephthread_mutex_unlock(&ks_authsvc_lock);
    return dummy;
}

// Returns 0 when the handler is added, 1 when the flavor is built in or already taken, and -1 when
// memory runs out. An existing handler is never replaced.
int ks_svc_auth_reg(int flavor, ks_svcauth_fn handler) {
    if (flavor == AUTH_NONE || flavor == AUTH_UNIX || flavor == AUTH_SHORT) return 1;
    zephthread_mutex_lock(&ks_authsvc_lock);
    // The search and the insertion share one hold of the lock, so two threads cannot both add the
    // same flavor.
    for (authsvc* asp = ks_Auths; asp != nullptr; asp = asp->next) {
        if (asp->flavor == flavor) {
            zephthread_mutex_unlock(&ks_authsvc_lock);
            return 1;
        }
    }
    auto* asp = static_cast<authsvc*>(std::malloc(sizeof(authsvc)));
    if (asp == nullptr) {
        zephthread_mutex_unlock(&ks_authsvc_lock);
        return -1;
    }
    asp->flavor = flavor;
    asp->handler = handler;
    asp->next = ks_Auths;
    ks_Auths = asp;
    zephthread_mutex_unlock(&ks_authsvc_lock);
    return 0;
}

// ---- Transport table ------------------------------------------------------------

ks_fd_set ks_svc_fdset;
// Descriptors watched for writing, as ks_svc_fdset is for reading; ks_svc_poll_once turns a bit
// here into POLLOUT.
ks_fd_set ks_svc_wrfdset;
// Highest descriptor with a registered transport, -1 when there is none; it bounds the scan in
// ks_svc_poll_once.
int ks_svc_maxfd = -1;
// Indexed by descriptor, with KS_SVC_FDSET_SIZE slots. Created by the first registration; the
// table does not own the transports it points to.
ks_svcxprt** __ks_svc_xports = nullptr;
// Guards the transport table, both descriptor sets and ks_svc_maxfd.
zephthread_rwlock ks_svc_fd_lock = {PTHREAD_RWLOCK_INITIALIZER, ZEPHTHREAD_RWLOCK_NORAISE, 0};
// Guards the service list that starts at ks_svc_head.
zephthread_rwlock ks_svc_lock = {PTHREAD_RWLOCK_INITIALIZER, ZEPHTHREAD_RWLOCK_NORAISE, 0};

// Returns 1 on success, and 0 when the table cannot be allocated or the descriptor lies outside
// it. A transport already in the slot is replaced without being destroyed.
int ks_xprt_register(ks_svcxprt* xprt) {
    const int sock = xprt->xp_fd;
    zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    if (__ks_svc_xports == nullptr) {
        __ks_svc_xports =
            static_cast<ks_svcxprt**>(std::calloc(KS_SVC_FDSET_SIZE, sizeof(ks_svcxprt*)));
        if (__ks_svc_xports == nullptr) {
            zephthread_rwlock_unlock(&ks_svc_fd_lock);
            return 0;
        }
    }
    if (sock < 0 || sock >= KS_SVC_FDSET_SIZE) {
        zephthread_rwlock_unlock(&ks_svc_fd_lock);
        return 0;
    }
    __ks_svc_xports[sock] = xprt;
    if (sock > ks_svc_maxfd) ks_svc_maxfd = sock;
    // Must follow the store into the table: ks_xprt_enable sets the read bit only if the slot
    // already holds this transport.
    ks_xprt_enable(xprt);
    ks_wakeup_main_thread();
    ks_rpc_set_cloexec(sock);
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    return 1;
}

namespace {
// With dolock false the caller must already hold ks_svc_fd_lock for writing. If the descriptor
// number has since gone to another transport, the slot comparison leaves that one's entry and bits
// alone.
void do_unregister(ks_svcxprt* xprt, bool dolock) {
    const int sock = xprt->xp_fd;
    if (dolock) zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    // Has to come before the slot is cleared, since ks_xprt_disable does nothing once the slot no
    // longer holds xprt.
    ks_xprt_disable(xprt);
    if (sock >= 0 && sock < KS_SVC_FDSET_SIZE && __ks_svc_xports != nullptr &&
        __ks_svc_xports[sock] == xprt) {
        // Its descriptor is closed next: no loop may watch it for writing.
        ks_fd_clr_bit(&ks_svc_wrfdset, sock);
        __ks_svc_xports[sock] = nullptr;
        // Walks down to the next used slot: with transports at 4 and 9, removing 9 passes 8 to 5
        // and stops at 4. With none left it ends at -1.
        if (sock >= ks_svc_maxfd) {
            for (ks_svc_maxfd--; ks_svc_maxfd >= 0; ks_svc_maxfd--)
                if (__ks_svc_xports[ks_svc_maxfd] != nullptr) break;
        }
    }
    ks_svc_forget_worker_xprt(xprt);
    if (dolock) zephthread_rwlock_unlock(&ks_svc_fd_lock);
}
}  // namespace

void ks_xprt_unregister(ks_svcxprt* xprt) {
    do_unregister(xprt, true);
}
void __ks_xprt_unregister_unlocked(ks_svcxprt* xprt) {
    do_unregister(xprt, false);
}

// Takes no lock itself; ks_xprt_register calls it with the write lock held. A transport that is
// not in the table is ignored.
void ks_xprt_enable(ks_svcxprt* xprt) {
    const int sock = xprt->xp_fd;
    if (sock >= 0 && sock < KS_SVC_FDSET_SIZE && __ks_svc_xports != nullptr &&
        __ks_svc_xports[sock] == xprt)
        ks_fd_set_bit(&ks_svc_fdset, sock);
}

void ks_xprt_disable(ks_svcxprt* xprt) {
    const int sock = xprt->xp_fd;
    if (sock >= 0 && sock < KS_SVC_FDSET_SIZE && __ks_svc_xports != nullptr &&
        __ks_svc_xports[sock] == xprt)
        ks_fd_clr_bit(&ks_svc_fdset, sock);
}

// Returns null for a descriptor out of range or without a transport. The lock is released before
// the return, so it does not keep the transport alive for the caller.
ks_svcxprt* ks_svc_xprt_at(int fd) {
    if (fd < 0 || fd >= KS_SVC_FDSET_SIZE) return nullptr;
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    ks_svcxprt* x = __ks_svc_xports != nullptr ? __ks_svc_xports[fd] : nullptr;
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    return x;
}

// ---- Services ---------------------------------------------------------------------

struct ks_svc_callout {
    ks_svc_callout* sc_next;
    rpcprog_t sc_prog;
    rpcvers_t sc_vers;
    // Left null by ks_svc_register, and a null netid matches whichever one is asked for.
    char* sc_netid;
    std::uint32_t sc_zero[2];
    ks_dispatch_fn sc_dispatch;
};

namespace {
ks_svc_callout* ks_svc_head = nullptr;
}

// The caller must hold ks_svc_lock, as no lock is taken here. On a match *prev is the entry before
// it, or null for the head, which is what unlinking needs. Without a match *prev is the last
// entry.
ks_svc_callout* ks_svc_find(rpcprog_t prog, rpcvers_t vers, ks_svc_callout** prev,
                            const char* netid) {
    ks_svc_callout* p = nullptr;
    for (ks_svc_callout* s = ks_svc_head; s != nullptr; s = s->sc_next) {
        if (s->sc_prog == prog && s->sc_vers == vers &&
            (netid == nullptr || s->sc_netid == nullptr || std::strcmp(netid, s->sc_netid) == 0)) {
            if (prev != nullptr) *prev = p;
            return s;
        }
        p = s;
    }
    if (prev != nullptr) *prev = p;
    return nullptr;
}

// Only protocol 0 is accepted. Registering the same program and version again returns 1 if the
// dispatch function is the same and 0 if it differs; the first registration stays in force.
int ks_svc_register(ks_svcxprt*, rpcprog_t prog, rpcvers_t vers, ks_dispatch_fn dispatch,
                    int protocol) {
    if (protocol != 0) return 0;
    zephthread_rwlock_wrlock(&ks_svc_lock);
    ks_svc_callout* prev;
    if (ks_svc_callout* s = ks_svc_find(prog, vers, &prev, nullptr)) {
        const int same = s->sc_dispatch == dispatch ? 1 : 0;
        zephthread_rwlock_unlock(&ks_svc_lock);
        return same;
    }
    auto* s = static_cast<ks_svc_callout*>(std::calloc(1, sizeof(ks_svc_callout)));
    if (s == nullptr) {
        zephthread_rwlock_unlock(&ks_svc_lock);
        return 0;
    }
    s->sc_prog = prog;
    s->sc_vers = vers;
    s->sc_dispatch = dispatch;
    s->sc_next = ks_svc_head;
    ks_svc_head = s;
    zephthread_rwlock_unlock(&ks_svc_lock);
    return 1;
}

// A pair that is not registered is ignored. One removal is enough, because ks_svc_register keeps a
// program and version from being listed twice.
void ks_svc_unregister(rpcprog_t prog, rpcvers_t vers) {
    zephthread_rwlock_wrlock(&ks_svc_lock);
    ks_svc_callout* prev;
    ks_svc_callout* s = ks_svc_find(prog, vers, &prev, nullptr);
    if (s == nullptr) {
        zephthread_rwlock_unlock(&ks_svc_lock);
        return;
    }
    if (prev == nullptr)
        ks_svc_head = s->sc_next;
    else
        prev->sc_next = s->sc_next;
    zephthread_rwlock_unlock(&ks_svc_lock);
    // Freed after unlocking, which is sound because the entry is unlinked and dispatch_call copies
    // the function pointer before it lets go of the lock.
    std::free(s->sc_netid);
    std::free(s);
}

// ---- Replies ----------------------------------------------------------------------------

namespace {
// Common start of an accepted reply. The verifier comes from the transport, where _ks_authenticate
// left it, so authentication has to come first.
struct rpc_msg accepted(ks_svcxprt* xprt, enum accept_stat stat) {
    struct rpc_msg rply {};
    rply.rm_direction = REPLY;
    rply.rm_reply.rp_stat = MSG_ACCEPTED;
    rply.acpted_rply.ar_verf = xprt->xp_verf;
    rply.acpted_rply.ar_stat = stat;
    return rply;
}
void send_accepted(ks_svcxprt* xprt, enum accept_stat stat) {
    struct rpc_msg rply = accepted(xprt, stat);
    (void)(*xprt->xp_ops->xp_reply)(xprt, &rply);
}
}  // namespace

// The results are not encoded here: the reply carries their address and XDR routine, and the
// transport's reply operation gets both.
bool_t ks_svc_sendreply(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location) {
    struct rpc_msg rply = accepted(xprt, SUCCESS);
    rply.acpted_rply.ar_results.where = static_cast<caddr_t>(xdr_location);
    rply.acpted_rply.ar_results.proc = xdr_results;
    return (*xprt->xp_ops->xp_reply)(xprt, &rply);
}

void ks_svcerr_noproc(ks_svcxprt* xprt) {
    send_accepted(xprt, PROC_UNAVAIL);
}
void ks_svcerr_decode(ks_svcxprt* xprt) {
    send_accepted(xprt, GARBAGE_ARGS);
}
void ks_svcerr_systemerr(ks_svcxprt* xprt) {
    send_accepted(xprt, SYSTEM_ERR);
}
void ks_svcerr_noprog(ks_svcxprt* xprt) {
    send_accepted(xprt, PROG_UNAVAIL);
}

// Tells the client the range of versions served, so that it can choose one and call again.
void ks_svcerr_progvers(ks_svcxprt* xprt, rpcvers_t low_vers, rpcvers_t high_vers) {
    struct rpc_msg rply = accepted(xprt, PROG_MISMATCH);
    rply.acpted_rply.ar_vers.low = static_cast<std::uint32_t>(low_vers);
    rply.acpted_rply.ar_vers.high = static_cast<std::uint32_t>(high_vers);
    (void)(*xprt->xp_ops->xp_reply)(xprt, &rply);
}

// A denied reply has no verifier or results, so it is built here and not by accepted().
void ks_svcerr_auth(ks_svcxprt* xprt, enum auth_stat why) {
    struct rpc_msg rply {};
    rply.rm_direction = REPLY;
    rply.rm_reply.rp_stat = MSG_DENIED;
    rply.rjcted_rply.rj_stat = AUTH_ERROR;
    rply.rjcted_rply.rj_why = why;
    (void)(*xprt->xp_ops->xp_reply)(xprt, &rply);
}

void ks_svcerr_weakauth(ks_svcxprt* xprt) {
    ks_svcerr_auth(xprt, AUTH_TOOWEAK);
}

// Opens a reply in parts: start, then any writes through ks_svc_sendreply_get_xdrs, then finish.
// The message is on the heap because it must outlive this call; xp_pending owns it until finish
// releases it.
bool_t ks_svc_sendreply_start(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location) {
    if (xprt->xp_pending != nullptr) return FALSE;  // one split reply at a time
    auto* rply = static_cast<struct rpc_msg*>(std::calloc(1, sizeof(struct rpc_msg)));
    if (rply == nullptr) return FALSE;
    *rply = accepted(xprt, SUCCESS);
    rply->acpted_rply.ar_results.where = static_cast<caddr_t>(xdr_location);
    rply->acpted_rply.ar_results.proc = xdr_results;
    xprt->xp_pending = rply;
    xprt->xp_split = TRUE;
    const bool_t ok = (*xprt->xp_ops->xp_reply)(xprt, rply);
    if (!ok) {
        // Nothing stays open: the transport can start another split reply.
        xprt->xp_split = FALSE;
        std::free(rply);
        xprt->xp_pending = nullptr;
    }
    return ok;
}

// Null unless a split reply is open on the transport.
XDR* ks_svc_sendreply_get_xdrs(ks_svcxprt* xprt) {
    if (!xprt->xp_split) return nullptr;
    return (*xprt->xp_ops->xp_reply_xdrs)(xprt);
}

// Ends the split reply and frees the pending message on success and failure alike, so a second
// finish returns FALSE. A null xdr_location means there is nothing more to encode.
bool_t ks_svc_sendreply_finish(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location) {
    struct rpc_msg* rply = xprt->xp_pending;
    if (rply == nullptr) return FALSE;  // no split reply open, or it already failed
    auto release = [&]() {
        std::free(rply);
        xprt->xp_pending = nullptr;
    };
    if (xdr_location != nullptr) {
        XDR* xdrs = ks_svc_sendreply_get_xdrs(xprt);
        if (xdrs == nullptr || !(*xdr_results)(xdrs, xdr_location)) {
            // Close the record all the same, so that the transport's next
            // reply goes out as a record of its own.
            if (xprt->xp_split) (void)(*xprt->xp_ops->xp_reply_finish)(xprt, rply);
            release();
            return FALSE;
        }
    }
    rply->acpted_rply.ar_results.where = static_cast<caddr_t>(xdr_location);
    rply->acpted_rply.ar_results.proc = xdr_results;
    const bool_t ok = (*xprt->xp_ops->xp_reply_finish)(xprt, rply);
    release();
    return ok;
}

// ---- Request loop -------------------------------------------------------------------------

namespace {

// What the dispatch of one call did.
enum class handled { dispatched, unavailable };

// Fills in the request, authenticates it and finds the service. A refused credential is already
// answered and counts as dispatched; unavailable means an error reply for an unknown program or
// version was sent.
handled dispatch_call(ks_svcxprt* xprt, struct rpc_msg* msg, ks_svc_req* r) {
    r->rq_xprt = xprt;
    r->rq_prog = msg->rm_call.cb_prog;
    r->rq_vers = msg->rm_call.cb_vers;
    r->rq_proc = msg->rm_call.cb_proc;
    r->rq_cred = msg->rm_call.cb_cred;
    const enum auth_stat why = _ks_authenticate(r, msg);
    if (why != AUTH_OK) {
        ks_svcerr_auth(xprt, why);
        return handled::dispatched;
    }
    // An AUTH_UNIX claim may show who sent the call (the connection then
    // takes records of its full size).
    if (r->rq_cred.oa_flavor == AUTH_UNIX && r->rq_clntcred != nullptr)
        ks_svc_note_claim(xprt, static_cast<const unix_area*>(r->rq_clntcred)->aup.aup_uid);
    // The range starts inverted so that the first entry sets both ends. With versions 2 and 4
    // registered, a call for 3 is answered with low 2 and high 4.
    rpcvers_t low_vers = static_cast<rpcvers_t>(-1);
    rpcvers_t high_vers = 0;
    bool prog_found = false;
    zephthread_rwlock_rdlock(&ks_svc_lock);
    for (ks_svc_callout* s = ks_svc_head; s != nullptr; s = s->sc_next) {
        if (s->sc_prog != r->rq_prog) continue;
        if (s->sc_vers == r->rq_vers) {
            // Copied out so that the lock can be released before the handler runs: a handler may
            // then register or unregister services, and a long call does not block those who do.
            ks_dispatch_fn fn = s->sc_dispatch;
            zephthread_rwlock_unlock(&ks_svc_lock);
            (*fn)(r, xprt);
            return handled::dispatched;
        }
        prog_found = true;
        if (s->sc_vers < low_vers) low_vers = s->sc_vers;
        if (s->sc_vers > high_vers) high_vers = s->sc_vers;
    }
    zephthread_rwlock_unlock(&ks_svc_lock);
    if (prog_found)
        ks_svcerr_progvers(xprt, low_vers, high_vers);
    else
        ks_svcerr_noprog(xprt);
    return handled::unavailable;
}

bool still_registered(ks_svcxprt* xprt) {
    return ks_svc_xprt_at(xprt->xp_fd) == xprt;
}

// Time in milliseconds of the last idle pass, shared by the threads that run housekeeping.
std::atomic<std::int64_t> last_idle_pass{0};
constexpr std::int64_t idle_pass_ms = 1000;

void loop_housekeeping();

// The event loop calls the request loop only when a descriptor is ready:
// a timer of its own brings the housekeeping back while there is work to
// come back for (a listener waiting for descriptors, connections that may
// fall idle), so that a quiet server still closes idle connections and a
// paused listener is watched again.  Armed only on the main thread, which
// runs the event loop and with it the timer.
rt_event housekeeping_event{};
int housekeeping_armed = 0;  // seconds of the armed timer, 0 when none

void housekeeping_timer(void*) {
    // Cleared first, as the timer has gone off; otherwise arm_housekeeping would take it for still
    // armed and set no new one.
    housekeeping_armed = 0;
    loop_housekeeping();
}

void arm_housekeeping(int timeout) {
    // This also keeps housekeeping_armed and the event to one thread, so they need no lock.
    if (!zephthread_detail::on_main_thread()) return;
    const bool paused = ks_svc_paused_listeners() > 0 || ks_svc_held_readers() > 0;
    if (!paused && timeout <= 0) return;
    // One second while something is paused or held, else the idle time-out capped at a minute: 20
    // gives 20, 300 gives 60.
    const int seconds = paused ? 1 : (timeout < 60 ? timeout : 60);
    // A timer that fires sooner will do. One armed for 60 seconds is replaced when 1 is wanted,
    // but not the other way round.
    if (housekeeping_armed != 0 && housekeeping_armed <= seconds) return;
    if (housekeeping_armed != 0 && rt_unsched(&housekeeping_event) == 0) return;  // firing now
    housekeeping_armed = seconds;
    // If no timer could be set, the mark goes back to 0 so that a later pass tries again.
    if (rt_sched_int(housekeeping_timer, nullptr, seconds, &housekeeping_event,
                     sizeof housekeeping_event) == nullptr)
        housekeeping_armed = 0;
}

// What the request loop does besides serving: at most once a second it
// closes connections idle past the time-out, and it lets listeners that
// stopped for want of descriptors try again; connections whose replies
// have waited over the bound too long are closed.
void loop_housekeeping() {
    if (ks_svc_paused_listeners() > 0) ks_svc_resume_paused_listeners();
    ks_svc_close_stalled_replies();
    const int timeout = __atomic_load_n(&ks_svc_idle_timeout, __ATOMIC_RELAXED);
    // Armed before the once-a-second test below, so a pass that is skipped still leaves a timer to
    // come back.
    arm_housekeeping(timeout);
    if (timeout <= 0) return;
    const std::int64_t now = ks_rpc_now_ms();
    std::int64_t last = last_idle_pass.load(std::memory_order_relaxed);
    // After a pass at 5000, one at 5400 is skipped and one at 6000 runs. When several threads get
    // here together, the exchange lets one of them through.
    if (now - last < idle_pass_ms ||
        !last_idle_pass.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    (void)__ks_svc_clean_idle(&ks_svc_fdset, timeout, TRUE);
}

}  // namespace

void ks_svc_watch_replies() {
    // The base runtime's loop runs on the main thread; a loop elsewhere
    // (ks_svc_poll_once on a thread of its own, say) watches the set itself.
    static bool watched = false;
    if (watched || !zephthread_detail::on_main_thread()) return;
    // Marked as watched only if the runtime accepted the handler; after a failure the next call
    // tries again.
    watched = rt_handle_fd_set(
                  RT_FD_WRITE,
                  [](rt_fd_set* ready, void*) {
                      ks_svc_getwriteset(reinterpret_cast<ks_fd_set*>(ready));
                      loop_housekeeping();
                  },
                  reinterpret_cast<rt_fd_set*>(&ks_svc_wrfdset), nullptr) == 1;
}

// Returns 0 when the program or version is not served, and 1 otherwise, also for a refused
// credential. The caller must have pointed the credential's oa_base and rq_clntcred at buffers, as
// ks_svc_process_request does.
int ks_svc_handle_message(ks_svcxprt* xprt, struct rpc_msg* msg, ks_svc_req* r) {
    return dispatch_call(xprt, msg, r) == handled::dispatched ? 1 : 0;
}

void ks_svc_process_request(ks_svcxprt* xprt) {
    // Holds, in order, the raw credential, the raw verifier and the decoded credential. Aligned
    // because the last part is used as a structure with pointers in it.
    alignas(8) char area[KS_RQ_AREA_SIZE];
    struct rpc_msg msg;
    ks_svc_req r;
    for (;;) {
        // Cleared on each pass, so that nothing of the previous call shows through in the next;
        // the buffer pointers have to be set again afterwards.
        std::memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_base = area;
        msg.rm_call.cb_verf.oa_base = area + KS_MAX_AUTH_BYTES;
        r.rq_clntcred = area + 2 * KS_MAX_AUTH_BYTES;
        bool check_table = true;
        if ((*xprt->xp_ops->xp_recv)(xprt, &msg)) {
            check_table = dispatch_call(xprt, &msg, &r) == handled::unavailable;
        }
        if (check_table && !still_registered(xprt)) return;
        const enum ks_xprt_stat stat = (*xprt->xp_ops->xp_stat)(xprt);
        if (stat == KS_XPRT_DIED) {
            KS_SVC_DESTROY(xprt);
            return;
        }
        // Goes round again only while the transport reports more requests: a call it has already
        // read in would not make the descriptor ready again.
        if (stat != KS_XPRT_MOREREQS) return;
    }
}

void ks_svc_getreq_common(int fd) {
    ks_svcxprt* xprt = ks_svc_xprt_at(fd);
    if (xprt == nullptr) return;
    // In the threaded mode the call goes to a worker, except for pipe transports, which are served
    // on the calling thread.
    if (ks_svc_mt_mode != 0 && !ks_svc_is_pipe_xprt(xprt)) {
        ks_svc_hand_over(xprt);
        return;
    }
    ks_svc_process_request(xprt);
}

// Serves the descriptors in ascending order. The transport is looked up afresh for each one, so a
// descriptor that an earlier handler unregistered is passed over.
void ks_svc_getreqset(ks_fd_set* readfds) {
    ks_svc_note_main_thread(false);
    for (int w = 0; w < KS_SVC_FDSET_WORDS; ++w) {
        std::uint32_t mask = readfds->bits[w];
        while (mask != 0) {
            // ks_ffs counts from 1, hence the minus 1. Bit 3 of word 1 is descriptor 1 * 32 + 3 =
            // 35.
            const int bit = ks_ffs(mask) - 1;
            mask &= ~(1u << bit);
            ks_svc_getreq_common(w * 32 + bit);
        }
    }
    loop_housekeeping();
    ks_svc_note_main_thread(true);
}

void ks_svc_getreq(int rdfds) {
    static thread_local ks_fd_set set;
    // The set outlives the call, so old bits must go. Only word 0 is filled, which limits this
    // entry point to descriptors 0 to 31.
    std::memset(&set, 0, sizeof set);
    set.bits[0] = static_cast<std::uint32_t>(rdfds);
    ks_svc_getreqset(&set);
}

void ks_svc_getreq_poll(struct pollfd* pfdp, int pollretval) {
    int fds_found = 0;
    // The array's length is not passed in: the loop ends after pollretval entries with events, so
    // pollretval must be poll's own result for this array.
    for (int i = 0; fds_found < pollretval; ++i) {
        struct pollfd* p = &pfdp[i];
        if (p->revents == 0) continue;
        fds_found++;
        if ((p->revents & POLLNVAL) != 0) {
            // The descriptor is not open; left in the read set, it would be reported again by each
            // later poll.
            zephthread_rwlock_wrlock(&ks_svc_fd_lock);
            if (p->fd >= 0 && p->fd < KS_SVC_FDSET_SIZE) ks_fd_clr_bit(&ks_svc_fdset, p->fd);
            zephthread_rwlock_unlock(&ks_svc_fd_lock);
        } else {
            ks_svc_getreq_common(p->fd);
        }
    }
}

// One round of a loop of its own: collect the watched descriptors, poll, then drain replies and
// serve calls. Returns poll's result, or -1 when memory for the ready sets runs out.
int ks_svc_poll_once(int timeout_ms) {
    std::vector<struct pollfd> fds;
    bool connections = false;
    bool writers = false;
    // Held only while the array is built, so transports can come and go during the wait in poll.
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    for (int fd = 0; fd <= ks_svc_maxfd; ++fd) {
        const short events = static_cast<short>((ks_fd_isset(&ks_svc_fdset, fd) ? POLLIN : 0) |
                                                (ks_fd_isset(&ks_svc_wrfdset, fd) ? POLLOUT : 0));
        if (events == 0) continue;
        fds.push_back({fd, events, 0});
        if ((events & POLLOUT) != 0) writers = true;
        if (!connections && ks_svc_is_connection(__ks_svc_xports[fd])) connections = true;
    }
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    // Idle connections, paused listeners and replies held over the bound
    // need the loop to come round even when nothing is ready.
    if ((connections && __atomic_load_n(&ks_svc_idle_timeout, __ATOMIC_RELAXED) > 0) ||
        ks_svc_paused_listeners() > 0 || ks_svc_held_readers() > 0) {
        // Brings a wait without limit, or one longer than a second, down to 1000 ms; shorter waits
        // stay as they are.
        if (timeout_ms < 0 || timeout_ms > idle_pass_ms)
            timeout_ms = static_cast<int>(idle_pass_ms);
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n <= 0) {
        // Also run after a time-out or error, since ks_svc_getreqset, which otherwise does it, is
        // not reached.
        loop_housekeeping();
        return n;
    }
    // One zeroed block for two sets: the first collects readable descriptors, the second writable
    // ones, and a single free releases both.
    auto* ready = static_cast<ks_fd_set*>(std::calloc(2, sizeof(ks_fd_set)));
    if (ready == nullptr) return -1;
    ks_fd_set* writable = ready + 1;
    for (const struct pollfd& p : fds) {
        if ((p.revents & POLLNVAL) != 0) {
            // A descriptor that is not open leaves both sets, and the write lock is needed because
            // other threads read them.
            zephthread_rwlock_wrlock(&ks_svc_fd_lock);
            ks_fd_clr_bit(&ks_svc_fdset, p.fd);
            ks_fd_clr_bit(&ks_svc_wrfdset, p.fd);
            zephthread_rwlock_unlock(&ks_svc_fd_lock);
            continue;
        }
        // An error or hang-up is reported to a reader as readable.
        if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && (p.events & POLLIN) != 0)
            ks_fd_set_bit(ready, p.fd);
        if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && (p.events & POLLOUT) != 0)
            ks_fd_set_bit(writable, p.fd);
    }
    // Replies first: draining may let a held connection be read again.
    if (writers) ks_svc_getwriteset(writable);
    ks_svc_getreqset(ready);
    std::free(ready);
    return n;
}
