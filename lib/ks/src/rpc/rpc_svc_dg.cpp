// Server transport over a datagram socket, with clones for worker threads.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ks/rpc_bind.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"
#include "rpc/rpc_svc_internal.h"

namespace {

// Carries RPC calls and replies over a datagram socket. dg_recv reads a datagram into the
// transport's buffer and decodes the call header, dg_getargs goes on from the same XDR position,
// and dg_reply encodes the answer over that buffer and sends it to the address the call came from.
// Buffer, XDR stream, transaction id and peer data therefore describe one call at a time. To serve
// calls in parallel, dg_control makes clones with their own buffer and state that share the
// original's socket.
constexpr u_int raddr_size = 256;
constexpr u_int min_call = 4 * BYTES_PER_XDR_UNIT;
// One allocation holds the rpc_msg, then KS_MAX_AUTH_BYTES of credential, then as many of
// verifier. dg_recv sets the oa_base pointers by the same layout, so the two must change together.
constexpr u_int clone_area_size = sizeof(struct rpc_msg) + 2 * KS_MAX_AUTH_BYTES;

struct svc_dg_data {
    u_int su_iosz;
    // Saved from the call by dg_recv and put into the reply by dg_reply, so the client can match
    // the two.
    std::uint32_t su_xid;
    XDR su_xdrs;
    char su_verfbody[KS_MAX_AUTH_BYTES];
    char* su_clone;     // clone area, null except in a clone
    bool su_peer_done;  // su_peer holds the sender of the current datagram
    ks_peer_info su_peer;
};

svc_dg_data* su_of(ks_svcxprt* x) {
    return static_cast<svc_dg_data*>(x->xp_p2);
}
char* buf_of(ks_svcxprt* x) {
    return static_cast<char*>(x->xp_p1);
}

[[noreturn]] void not_for_datagrams() {
    std::abort();
}

bool_t dg_recv(ks_svcxprt* xprt, struct rpc_msg* msg);
enum ks_xprt_stat dg_stat(ks_svcxprt*) {
    return KS_XPRT_IDLE;
}
// Continues where dg_recv stopped after the call header, so it must run before dg_reply resets the
// stream and overwrites the buffer.
bool_t dg_getargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr) {
    return (*xdr_args)(&su_of(xprt)->su_xdrs, args_ptr);
}
bool_t dg_reply(ks_svcxprt* xprt, struct rpc_msg* msg);
XDR* dg_reply_xdrs(ks_svcxprt*) {
    not_for_datagrams();
}
bool_t dg_reply_finish(ks_svcxprt*, struct rpc_msg*) {
    not_for_datagrams();
}
// XDR_FREE makes the same routine release what decoding allocated instead of reading the buffer.
// dg_recv and dg_reply set the mode anew.
bool_t dg_freeargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr) {
    XDR* xdrs = &su_of(xprt)->su_xdrs;
    xdrs->x_op = XDR_FREE;
    return (*xdr_args)(xdrs, args_ptr);
}
void dg_destroy(ks_svcxprt* xprt);
bool_t dg_control(ks_svcxprt* xprt, u_int rq, void* in);

const ks_xp_ops dg_ops = {dg_recv,       dg_stat,         dg_getargs,  dg_reply,
                          dg_reply_xdrs, dg_reply_finish, dg_freeargs, dg_destroy};
const ks_xp_ops2 dg_ops2 = {dg_control};

bool_t dg_recv(ks_svcxprt* xprt, struct rpc_msg* msg) {
    svc_dg_data* su = su_of(xprt);
    // A null msg makes a clone decode into its own area; on an original it gives FALSE without
    // reading the socket.
    if (msg == nullptr && su->su_clone != nullptr) {
        msg = reinterpret_cast<struct rpc_msg*>(su->su_clone);
        std::memset(msg, 0, sizeof *msg);
        msg->rm_call.cb_cred.oa_base = su->su_clone + sizeof(struct rpc_msg);
        msg->rm_call.cb_verf.oa_base = su->su_clone + sizeof(struct rpc_msg) + KS_MAX_AUTH_BYTES;
    }
    if (msg == nullptr) return FALSE;
    struct sockaddr_storage ss;
    socklen_t alen;
    ssize_t rlen;
    do {
        // recvfrom overwrites the length with the size of the address it stored, so each retry has
        // to restore the capacity.
        alen = sizeof ss;
        rlen = recvfrom(xprt->xp_fd, buf_of(xprt), su->su_iosz, 0,
                        reinterpret_cast<struct sockaddr*>(&ss), &alen);
    } while (rlen < 0 && errno == EINTR);
    if (rlen < 0) return FALSE;
    // Four XDR units are 16 bytes, so a 12-byte datagram is dropped here before any decoding,
    // though it has already left the socket's queue.
    if (rlen < static_cast<ssize_t>(min_call)) return FALSE;
    if (!ks_svc_copy_addr(&xprt->xp_rtaddr, &ss, alen)) return FALSE;
    // A new sender makes the cached peer answer stale.
    su->su_peer_done = false;
    if (ss.ss_family == AF_INET) {
        std::memcpy(xprt->xp_raddr, &ss, sizeof(struct sockaddr_in));
        xprt->xp_addrlen = sizeof(struct sockaddr_in);
    }
    XDR* xdrs = &su->su_xdrs;
    xdrs->x_op = XDR_DECODE;
    XDR_SETPOS(xdrs, 0);
    // Decode only what arrived.
    xdrmem_create(xdrs, buf_of(xprt), static_cast<u_int>(rlen), XDR_DECODE);
    if (!xdr_ks_callmsg(xdrs, msg)) return FALSE;
    su->su_xid = msg->rm_xid;
    return TRUE;
}

// Encoding overwrites the call in the shared buffer, so the arguments must have been decoded by
// now. A reply that does not fit in su_iosz bytes fails in the encoder and nothing is sent.
bool_t dg_reply(ks_svcxprt* xprt, struct rpc_msg* msg) {
    svc_dg_data* su = su_of(xprt);
    XDR* xdrs = &su->su_xdrs;
    xdrmem_create(xdrs, buf_of(xprt), su->su_iosz, XDR_ENCODE);
    msg->rm_xid = su->su_xid;
    if (!xdr_ks_replymsg(xdrs, msg)) return FALSE;
    const auto slen = static_cast<std::size_t>(XDR_GETPOS(xdrs));
    ssize_t n;
    do {
        n = sendto(xprt->xp_fd, buf_of(xprt), slen, 0,
                   static_cast<struct sockaddr*>(xprt->xp_rtaddr.buf), xprt->xp_rtaddr.len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(slen);
}

// Also cleans up a clone that was only partly filled in. su_clone has to be freed before the
// structure that holds it, and the common part goes last because xprt is still read before it.
void free_dg(ks_svcxprt* xprt) {
    svc_dg_data* su = su_of(xprt);
    if (su != nullptr) {
        std::free(su->su_clone);
        std::free(su);
    }
    std::free(xprt->xp_p1);
    ks_svc_free_xprt_common(xprt);
}

void dg_destroy(ks_svcxprt* xprt) {
    // A clone was never registered and borrows the original's descriptor, so closing it here would
    // cut off the original. For the original, unregistering comes first, before the descriptor
    // number can be reused.
    if (su_of(xprt)->su_clone == nullptr) {
        ks_xprt_unregister(xprt);
        if (xprt->xp_fd != -1) close(xprt->xp_fd);
    }
    free_dg(xprt);
}

// A source without an address counts as success and leaves dst as it was.
bool copy_netbuf_into(struct netbuf* dst, const struct netbuf& src) {
    if (src.buf == nullptr) return true;
    return ks_svc_copy_addr(dst, src.buf, src.len);
}

bool_t dg_control(ks_svcxprt* xprt, u_int rq, void* in) {
    svc_dg_data* su = su_of(xprt);
    switch (rq) {
    case KS_SVC_DG_CLONE: {
        if (in == nullptr) return FALSE;
        auto* clone = static_cast<ks_svcxprt*>(std::calloc(1, sizeof(ks_svcxprt)));
        auto* csu = static_cast<svc_dg_data*>(std::calloc(1, sizeof(svc_dg_data)));
        char* cbuf = static_cast<char*>(std::malloc(su->su_iosz));
        char* area = static_cast<char*>(std::calloc(1, clone_area_size));
        if (clone == nullptr || csu == nullptr || cbuf == nullptr || area == nullptr) {
            std::free(clone);
            std::free(csu);
            std::free(cbuf);
            std::free(area);
            return FALSE;
        }
        *clone = *xprt;
        // The structure copy brought over pointers that the original owns. They are cleared before
        // a later step can fail, since free_dg on the clone must not release the original's
        // strings and addresses.
        clone->xp_tp = clone->xp_netid = nullptr;
        clone->xp_rtaddr = clone->xp_ltaddr = {};
        clone->xp_pending = nullptr;
        csu->su_iosz = su->su_iosz;
        csu->su_clone = area;
        csu->su_peer_done = false;
        clone->xp_p1 = cbuf;
        clone->xp_p2 = csu;
        clone->xp_verf.oa_base = csu->su_verfbody;
        xdrmem_create(&csu->su_xdrs, cbuf, csu->su_iosz, XDR_DECODE);
        bool ok = copy_netbuf_into(&clone->xp_rtaddr, xprt->xp_rtaddr) &&
                  copy_netbuf_into(&clone->xp_ltaddr, xprt->xp_ltaddr);
        if (ok && xprt->xp_tp != nullptr) ok = (clone->xp_tp = strdup(xprt->xp_tp)) != nullptr;
        if (ok && xprt->xp_netid != nullptr)
            ok = (clone->xp_netid = strdup(xprt->xp_netid)) != nullptr;
        if (!ok) {
            free_dg(clone);
            return FALSE;
        }
        *static_cast<ks_svcxprt**>(in) = clone;
        return TRUE;
    }
    // The return value is the answer, so no result pointer is needed.
    case KS_SVC_DG_ISCLONE: return su->su_clone != nullptr;
    // The pointer handed out leads into this transport's own state, so it lasts no longer than the
    // transport, and the lookup for a later datagram overwrites it.
    case KS_SVCGET_PEER:
        if (in == nullptr) return FALSE;
        // Asked of the kernel only when a decision needs it, once a datagram.
        if (!su->su_peer_done) {
            ks_peer_of_datagram(xprt->xp_ltaddr, xprt->xp_rtaddr, &su->su_peer);
            su->su_peer_done = true;
        }
        *static_cast<ks_peer_info**>(in) = &su->su_peer;
        return TRUE;
    case KS_SVC_DG_GETMSG:
        if (su->su_clone == nullptr || in == nullptr) return FALSE;
        *static_cast<char**>(in) = su->su_clone;
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

// A transport returned from here owns fd, since dg_destroy closes it.
ks_svcxprt* ks_svc_dg_create(int fd, u_int sendsize, u_int recvsize) {
    ks_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_dg_create: %s", "could not get transport information");
        return nullptr;
    }
    sendsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize));
    recvsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize));
    if (sendsize == 0 || recvsize == 0) {
        ks_warnx("ks_svc_dg_create: %s", " transport does not support data transfer");
        return nullptr;
    }
    auto* xprt = static_cast<ks_svcxprt*>(std::calloc(1, sizeof(ks_svcxprt)));
    auto* su = static_cast<svc_dg_data*>(std::calloc(1, sizeof(svc_dg_data)));
    // One buffer serves both directions, so the larger size wins, rounded up to a multiple of 4:
    // 1001 and 900 give 1004.
    const u_int iosz = ((sendsize > recvsize ? sendsize : recvsize) + 3u) & ~3u;
    char* buf = static_cast<char*>(std::malloc(iosz));
    auto fail = [&]() -> ks_svcxprt* {
        ks_warnx("ks_svc_dg_create: %s", "out of memory");
        std::free(su);
        std::free(buf);
        if (xprt != nullptr) ks_svc_free_xprt_common(xprt);
        return nullptr;
    };
    if (xprt == nullptr || su == nullptr || buf == nullptr) return fail();
    su->su_iosz = iosz;
    xdrmem_create(&su->su_xdrs, buf, iosz, XDR_DECODE);
    xprt->xp_p1 = buf;
    xprt->xp_p2 = su;
    xprt->xp_verf.oa_base = su->su_verfbody;
    xprt->xp_ops = &dg_ops;
    xprt->xp_ops2 = &dg_ops2;
    xprt->xp_fd = fd;
    xprt->xp_rtaddr.maxlen = raddr_size;
    struct sockaddr_storage ss;
    socklen_t slen = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) < 0 ||
        !ks_svc_copy_addr(&xprt->xp_ltaddr, &ss, slen))
        return fail();
    // Registration comes last, when buffers, operations and local address are all in place for
    // whoever finds the transport.
    if (!ks_xprt_register(xprt)) return fail();
    return xprt;
}
