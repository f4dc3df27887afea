// Server transports over stream sockets (listening and connections), the
// creators by configuration entry and the compatible creators, and idle
// cleaning.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ks/rpc_bind.h"
#include "ks/rpc_msg.h"
#include "ks/rate_limit.h"
#include "ks/rpc_svc.h"
#include "ks/sysutl_host.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"
#include "rpc/rpc_svc_internal.h"

namespace {

constexpr u_int addr_copy_size = 256;
constexpr int blocking_read_ms = 35000;
constexpr int nonblock_write_seconds = 2;

struct cf_rendezvous {
    u_int sendsize;
    u_int recvsize;
    int maxrec;
    std::int64_t paused_at;  // monotonic ms when accepting stopped for want of descriptors; 0
};

// Listeners that stopped accepting (guarded by ks_svc_fd_lock).
int paused_listeners = 0;
constexpr std::int64_t pause_ms = 1000;

struct cf_conn {
    enum ks_xprt_stat strm_stat;
    std::uint32_t x_id;
    XDR xdrs;
    char verf_body[KS_MAX_AUTH_BYTES];
    u_int sendsize;
    u_int recvsize;
    int maxrec;
    bool nonblock;
    struct timeval last_recv_time;
    ks_peer_info peer;   // who the kernel says is at the other end
    bool would_block;    // the last read found nothing yet (non-blocking)
    bool authenticated;  // a call passed the authentication check (not AUTH_NONE)
    // The bytes of its unfinished record counted in partial_total, and
    // whether it was closed to make room (its count is given back then).
    // Read by other connections' reads: atomic.
    std::int64_t partial;
    bool evicted;
    // Reply bytes the socket has not taken yet: outq[outq_head, outq_head +
    // outq_len) of outq_cap.  While more than the bound wait, reading is
    // held back (held, since held_since on the monotonic clock).
    char* outq;
    std::size_t outq_head;
    std::size_t outq_len;
    std::size_t outq_cap;
    bool held;
    std::int64_t held_since;
};

// The bytes of unfinished records all connections hold (atomic).
std::int64_t partial_total = 0;
// Reply bytes all connections hold, and the connections whose reading is
// held back (atomic: read by the tests and the housekeeping of any thread).
std::int64_t reply_total = 0;
int held_readers = 0;

cf_conn* conn_of(ks_svcxprt* x) {
    return static_cast<cf_conn*>(x->xp_p1);
}

[[noreturn]] void not_for_this_kind() {
    std::abort();
}

bool_t rendezvous_request(ks_svcxprt* xprt, struct rpc_msg*);
enum ks_xprt_stat rendezvous_stat(ks_svcxprt*) {
    return KS_XPRT_IDLE;
}
bool_t abort_getargs(ks_svcxprt*, xdrproc_t, void*) {
    not_for_this_kind();
}
bool_t abort_reply(ks_svcxprt*, struct rpc_msg*) {
    not_for_this_kind();
}
XDR* abort_reply_xdrs(ks_svcxprt*) {
    not_for_this_kind();
}
void ks_svc_vc_destroy(ks_svcxprt* xprt);
bool_t rendezvous_control(ks_svcxprt* xprt, u_int rq, void* in);

bool_t vc_recv(ks_svcxprt* xprt, struct rpc_msg* msg);
enum ks_xprt_stat vc_stat(ks_svcxprt* xprt);
bool_t vc_getargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr);
bool_t vc_reply(ks_svcxprt* xprt, struct rpc_msg* msg);
XDR* vc_reply_xdrs(ks_svcxprt* xprt);
bool_t vc_reply_finish(ks_svcxprt* xprt, struct rpc_msg* msg);
bool_t vc_freeargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr);
bool_t vc_control(ks_svcxprt* xprt, u_int rq, void* in) {
    if (rq != KS_SVCGET_PEER || in == nullptr) return FALSE;
    *static_cast<ks_peer_info**>(in) = &conn_of(xprt)->peer;
    return TRUE;
}

const ks_xp_ops rendezvous_ops = {rendezvous_request, rendezvous_stat,  abort_getargs,
                                  abort_reply,        abort_reply_xdrs, abort_reply,
                                  abort_getargs,      ks_svc_vc_destroy};
const ks_xp_ops2 rendezvous_ops2 = {rendezvous_control};
const ks_xp_ops vc_ops = {vc_recv,       vc_stat,         vc_getargs,  vc_reply,
                          vc_reply_xdrs, vc_reply_finish, vc_freeargs, ks_svc_vc_destroy};
const ks_xp_ops2 vc_ops2 = {vc_control};

// The server's read routine of a connection's record stream.
int read_vc(void* handle, void* buf, int len) {
    auto* xprt = static_cast<ks_svcxprt*>(handle);
    cf_conn* cd = conn_of(xprt);
    if (cd->nonblock) {
        const ssize_t n = read(xprt->xp_fd, buf, static_cast<std::size_t>(len));
        cd->would_block = false;
        if (n > 0) {
            gettimeofday(&cd->last_recv_time, nullptr);
            return static_cast<int>(n);
        }
        if (n == 0) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            cd->would_block = true;
            return 0;
        }
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    struct pollfd pfd {
        xprt->xp_fd, POLLIN, 0
    };
    int r;
    do {
        r = poll(&pfd, 1, blocking_read_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (pfd.revents & POLLNVAL) != 0) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    const ssize_t n = read(xprt->xp_fd, buf, static_cast<std::size_t>(len));
    if (n < 1) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    gettimeofday(&cd->last_recv_time, nullptr);
    return static_cast<int>(n);
}

// ---- Waiting replies ----------------------------------------------------------
//
// The loop serves every connection: a reply the socket does not take at once
// waits with its connection instead of the loop waiting for the peer.  Only
// the thread that serves the connection touches its queue; the descriptor
// sets change under ks_svc_fd_lock.

bool queues_replies(const cf_conn* cd) {
    return cd->nonblock && ks_svc_mt_mode == 0;
}

void set_writable_watch(ks_svcxprt* xprt, bool on) {
    zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    const int fd = xprt->xp_fd;
    if (fd >= 0 && fd < KS_SVC_FDSET_SIZE && __ks_svc_xports != nullptr &&
        __ks_svc_xports[fd] == xprt) {
        if (on)
            ks_fd_set_bit(&ks_svc_wrfdset, fd);
        else
            ks_fd_clr_bit(&ks_svc_wrfdset, fd);
    }
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
}

// Reading held back or let go again; the caller holds ks_svc_fd_lock for
// writing when `locked`.
void hold_reading(ks_svcxprt* xprt, bool hold, bool locked = false) {
    cf_conn* cd = conn_of(xprt);
    if (cd->held == hold) return;
    if (!locked) zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    if (hold)
        ks_xprt_disable(xprt);
    else
        ks_xprt_enable(xprt);
    if (!locked) zephthread_rwlock_unlock(&ks_svc_fd_lock);
    cd->held = hold;
    cd->held_since = hold ? ks_rpc_now_ms() : 0;
    __atomic_add_fetch(&held_readers, hold ? 1 : -1, __ATOMIC_RELAXED);
}

void drop_queue(cf_conn* cd) {
    __atomic_sub_fetch(&reply_total, static_cast<std::int64_t>(cd->outq_len), __ATOMIC_RELAXED);
    std::free(cd->outq);
    cd->outq = nullptr;
    cd->outq_head = cd->outq_len = cd->outq_cap = 0;
}

bool append_queue(cf_conn* cd, const char* p, std::size_t n) {
    if (cd->outq_head + cd->outq_len + n > cd->outq_cap) {
        // Compact first; grow to the larger of twice the room and the need.
        if (cd->outq_head > 0) {
            std::memmove(cd->outq, cd->outq + cd->outq_head, cd->outq_len);
            cd->outq_head = 0;
        }
        if (cd->outq_len + n > cd->outq_cap) {
            const std::size_t cap = std::max(2 * cd->outq_cap, cd->outq_len + n);
            auto* grown = static_cast<char*>(std::realloc(cd->outq, cap));
            if (grown == nullptr) return false;
            cd->outq = grown;
            cd->outq_cap = cap;
        }
    }
    std::memcpy(cd->outq + cd->outq_head + cd->outq_len, p, n);
    cd->outq_len += n;
    __atomic_add_fetch(&reply_total, static_cast<std::int64_t>(n), __ATOMIC_RELAXED);
    return true;
}

// Writes what the socket takes without waiting: the count written, or -1
// when the connection failed.
ssize_t write_some(int fd, const char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = ks_rpc_write(fd, p + done, n - done);
        if (k > 0) {
            done += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// The connection is done with: its replies dropped, its socket shut down and
// read again, so that the request loop finds it closed and destroys it in a
// serving pass (the program's bookkeeping of its connections runs there).
// The caller holds ks_svc_fd_lock for writing when `locked`.
void close_for_replies(ks_svcxprt* xprt, bool locked) {
    cf_conn* cd = conn_of(xprt);
    __atomic_store_n(&cd->evicted, true, __ATOMIC_RELAXED);
    drop_queue(cd);
    if (!locked) zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    ks_fd_clr_bit(&ks_svc_wrfdset, xprt->xp_fd);
    if (!locked) zephthread_rwlock_unlock(&ks_svc_fd_lock);
    hold_reading(xprt, false, locked);
    ::shutdown(xprt->xp_fd, SHUT_RDWR);
}

// A reply's bytes on a connection that queues them: written now as far as
// the socket takes them, the rest kept (behind any that wait already).
int queue_write(ks_svcxprt* xprt, cf_conn* cd, const char* p, int len) {
    std::size_t done = 0;
    if (cd->outq_len == 0) {
        const ssize_t k = write_some(xprt->xp_fd, p, static_cast<std::size_t>(len));
        if (k < 0) {
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
        done = static_cast<std::size_t>(k);
    }
    if (done == static_cast<std::size_t>(len)) return len;
    const bool first = cd->outq_len == 0;
    if (!append_queue(cd, p + done, static_cast<std::size_t>(len) - done)) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    if (first) {
        set_writable_watch(xprt, true);
        ks_svc_watch_replies();
    }
    if (cd->outq_len > static_cast<std::size_t>(KS_SVC_REPLY_QUEUE_BOUND)) hold_reading(xprt, true);
    return len;
}

// The socket of a connection with waiting replies can take more.
void drain_queue(ks_svcxprt* xprt) {
    cf_conn* cd = conn_of(xprt);
    if (cd->outq_len == 0) {
        set_writable_watch(xprt, false);
        return;
    }
    const ssize_t k = write_some(xprt->xp_fd, cd->outq + cd->outq_head, cd->outq_len);
    if (k < 0) {
        close_for_replies(xprt, false);
        return;
    }
    cd->outq_head += static_cast<std::size_t>(k);
    cd->outq_len -= static_cast<std::size_t>(k);
    __atomic_sub_fetch(&reply_total, static_cast<std::int64_t>(k), __ATOMIC_RELAXED);
    if (cd->outq_len == 0) {
        cd->outq_head = 0;
        set_writable_watch(xprt, false);
    }
    if (cd->outq_len <= static_cast<std::size_t>(KS_SVC_REPLY_QUEUE_BOUND))
        hold_reading(xprt, false);
}

int write_vc(void* handle, void* buf, int len) {
    auto* xprt = static_cast<ks_svcxprt*>(handle);
    cf_conn* cd = conn_of(xprt);
    const char* p = static_cast<const char*>(buf);
    if (queues_replies(cd)) return queue_write(xprt, cd, p, len);
    const std::int64_t start = ks_rpc_now_ms();
    for (int left = len; left > 0;) {
        const ssize_t n = ks_rpc_write(xprt->xp_fd, p, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && cd->nonblock) {
                // Wait for room (rather than spin) for at most 2 seconds in all.
                const std::int64_t remaining =
                    start + nonblock_write_seconds * 1000 - ks_rpc_now_ms();
                if (remaining > 0) {
                    struct pollfd pfd {
                        xprt->xp_fd, POLLOUT, 0
                    };
                    (void)poll(&pfd, 1, static_cast<int>(remaining));
                    continue;
                }
            }
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    return len;
}

// Builds a connection transport on a connected socket (not registered).
ks_svcxprt* makefd_xprt(int fd, u_int sendsize, u_int recvsize) {
    auto* xprt = static_cast<ks_svcxprt*>(std::calloc(1, sizeof(ks_svcxprt)));
    if (xprt == nullptr) {
        ks_warnx("svc_vc: ks_makefd_xprt: out of memory");
        return nullptr;
    }
    auto* cd = static_cast<cf_conn*>(std::calloc(1, sizeof(cf_conn)));
    if (cd == nullptr) {
        ks_warnx("svc_tcp: ks_makefd_xprt: out of memory");
        std::free(xprt);
        return nullptr;
    }
    cd->strm_stat = KS_XPRT_IDLE;
    // A connection counts as idle from its making on, not from the epoch:
    // the idle cleaning would otherwise close it before its first request.
    gettimeofday(&cd->last_recv_time, nullptr);
    xprt->xp_fd = fd;
    xprt->xp_p1 = cd;
    ks_xdrrec_create(&cd->xdrs, sendsize, recvsize, xprt, read_vc, write_vc);
    if (cd->xdrs.x_private == nullptr) {
        std::free(cd);
        std::free(xprt);
        return nullptr;
    }
    xprt->xp_verf.oa_base = cd->verf_body;
    xprt->xp_ops = &vc_ops;
    xprt->xp_ops2 = &vc_ops2;
    xprt->xp_port = 0;
    ks_sockinfo si;
    const char* netid;
    if (__ks_rpc_fd2sockinfo(fd, &si) && __ks_rpc_sockinfo2netid(&si, &netid))
        xprt->xp_netid = strdup(netid);
    return xprt;
}

// With a maximum record size, a connection's records are gathered without
// blocking and bounded by it; with 0 it is read with blocking reads.  False
// when the socket cannot be made non-blocking.
bool set_gathering(ks_svcxprt* xprt, int maxrec) {
    cf_conn* cd = conn_of(xprt);
    cd->maxrec = maxrec;
    cd->nonblock = false;
    if (maxrec == 0) return true;
    if (ks_rpc_set_nonblock(xprt->xp_fd, true) != 0) return false;
    if (cd->recvsize > static_cast<u_int>(maxrec)) cd->recvsize = static_cast<u_int>(maxrec);
    cd->nonblock = true;
    // Until its sender authenticates, a connection's records stay small.
    __ks_xdrrec_setnonblock(&cd->xdrs, std::min(maxrec, KS_SVC_PREAUTH_MAXREC));
    return true;
}

bool is_connection(const ks_svcxprt* x);

// The connection's unfinished record as partial_total counts it.
void count_partial(cf_conn* cd) {
    const std::int64_t now = __ks_xdrrec_partial(&cd->xdrs);
    const std::int64_t was = __atomic_exchange_n(&cd->partial, now, __ATOMIC_RELAXED);
    __atomic_add_fetch(&partial_total, now - was, __ATOMIC_RELAXED);
}

// Room in the server's budget for `self`'s unfinished record: closes the
// connection with the largest unfinished record (shut down, so that the
// request loop destroys it next, its count given back now).  False when
// `self` holds the largest one itself: it is the one to go.
bool make_room(ks_svcxprt* self) {
    ks_svcxprt* victim = nullptr;
    std::int64_t most = -1;
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    for (int fd = 0; fd <= ks_svc_maxfd && __ks_svc_xports != nullptr; ++fd) {
        ks_svcxprt* x = __ks_svc_xports[fd];
        if (x == nullptr || !is_connection(x)) continue;
        cf_conn* c = conn_of(x);
        if (__atomic_load_n(&c->evicted, __ATOMIC_RELAXED)) continue;
        const std::int64_t p = __atomic_load_n(&c->partial, __ATOMIC_RELAXED);
        if (p > most || (p == most && x == self)) {
            most = p;
            victim = x;
        }
    }
    const bool other = victim != nullptr && victim != self && most > 0;
    if (other) {
        cf_conn* c = conn_of(victim);
        __atomic_store_n(&c->evicted, true, __ATOMIC_RELAXED);
        const std::int64_t p = __atomic_exchange_n(&c->partial, 0, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&partial_total, p, __ATOMIC_RELAXED);
        ::shutdown(victim->xp_fd, SHUT_RDWR);
    }
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    if (other)
        ks_warnx("svc_vc: a connection holding %lld bytes of an unfinished record closed: the "
                 "server's budget for unfinished records (%d bytes) is spent",
                 static_cast<long long>(most), ks_svc_partial_budget);
    return other;
}

void fill_legacy_raddr(ks_svcxprt* xprt, const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        std::memcpy(xprt->xp_raddr, &ss, sizeof(struct sockaddr_in));
        xprt->xp_addrlen = sizeof(struct sockaddr_in);
    }
}

bool is_connection(const ks_svcxprt* x);
void resume_paused(bool all, bool locked);

// Accepting failed for want of descriptors.  The connection idle longest
// makes room; without one the listener stops being watched (so that the
// loop does not turn on a connection it cannot take) until a descriptor is
// freed or a moment has passed.  The connections already held are served
// all the while.
void out_of_descriptors(ks_svcxprt* listener) {
    if (__ks_svc_clean_idle(&ks_svc_fdset, 0, TRUE)) return;
    zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    auto* r = static_cast<cf_rendezvous*>(listener->xp_p1);
    if (r->paused_at == 0) {
        ks_xprt_disable(listener);
        ++paused_listeners;
    }
    r->paused_at = ks_rpc_now_ms();
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
}

bool_t rendezvous_request(ks_svcxprt* xprt, struct rpc_msg*) {
    auto* r = static_cast<cf_rendezvous*>(xprt->xp_p1);
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int sock;
    do {
        len = sizeof addr;
        sock = sysutl_accept(xprt->xp_fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        if (errno == EMFILE || errno == ENFILE) out_of_descriptors(xprt);
        return FALSE;
    }
    ks_svcxprt* newxprt =
        sock < KS_SVC_FDSET_SIZE ? makefd_xprt(sock, r->sendsize, r->recvsize) : nullptr;
    if (newxprt == nullptr) {
        close(sock);
        static ks_rate_limit limit = KS_RATE_LIMIT_INIT(10, 60);
        if (ks_rate_allow(&limit, nullptr)) ks_warnx("new accepted socket out of fd_set range");
        return FALSE;
    }
    if (!ks_svc_copy_addr(&newxprt->xp_rtaddr, &addr, len)) {
        ks_svc_free_xprt_common(newxprt);
        close(sock);
        return FALSE;
    }
    fill_legacy_raddr(newxprt, addr);
    struct sockaddr_storage laddr;
    socklen_t llen = sizeof laddr;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&laddr), &llen) == 0)
        (void)ks_svc_copy_addr(&newxprt->xp_ltaddr, &laddr, llen);
    ks_peer_of_stream(sock, newxprt->xp_ltaddr, newxprt->xp_rtaddr, &conn_of(newxprt)->peer);
    if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        int on = 1;
        (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    cf_conn* cd = conn_of(newxprt);
    cd->recvsize = r->recvsize;
    cd->sendsize = r->sendsize;
    if (!set_gathering(newxprt, r->maxrec)) {
        ks_svc_vc_destroy(newxprt);
        return FALSE;
    }
    gettimeofday(&cd->last_recv_time, nullptr);
    if (!ks_xprt_register(newxprt)) ks_svc_vc_destroy(newxprt);
    return FALSE;
}

}  // namespace

bool ks_svc_is_connection(const ks_svcxprt* xprt) {
    return xprt != nullptr && is_connection(xprt);
}

void ks_svc_note_claim(ks_svcxprt* xprt, uid_t uid) {
    if (!ks_svc_is_connection(xprt)) return;
    cf_conn* cd = conn_of(xprt);
    if (cd->authenticated || !cd->nonblock) return;
    const ks_peer_info& peer = cd->peer;
    const bool shown = peer.status == KS_PEER_REMOTE ||
                       (peer.status == KS_PEER_KNOWN && (peer.uid == 0 || peer.uid == uid));
    if (!shown) return;
    cd->authenticated = true;
    __ks_xdrrec_setnonblock(&cd->xdrs, cd->maxrec);
}

std::int64_t ks_svc_partial_total() {
    return __atomic_load_n(&partial_total, __ATOMIC_RELAXED);
}

std::int64_t ks_svc_reply_total() {
    return __atomic_load_n(&reply_total, __ATOMIC_RELAXED);
}

int ks_svc_held_readers() {
    return __atomic_load_n(&held_readers, __ATOMIC_RELAXED);
}

void ks_svc_getwriteset(ks_fd_set* writefds) {
    for (int w = 0; w < KS_SVC_FDSET_WORDS; ++w) {
        std::uint32_t mask = writefds->bits[w];
        while (mask != 0) {
            const int fd = w * 32 + __builtin_ctz(mask);
            mask &= mask - 1;
            ks_svcxprt* xprt = ks_svc_xprt_at(fd);
            if (xprt != nullptr && is_connection(xprt)) drain_queue(xprt);
        }
    }
}

void ks_svc_close_stalled_replies() {
    if (ks_svc_held_readers() == 0) return;
    const std::int64_t limit =
        1000 * static_cast<std::int64_t>(__atomic_load_n(&ks_svc_reply_stall, __ATOMIC_RELAXED));
    const std::int64_t now = ks_rpc_now_ms();
    int closed = 0;
    zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    for (int fd = 0; fd <= ks_svc_maxfd && __ks_svc_xports != nullptr; ++fd) {
        ks_svcxprt* x = __ks_svc_xports[fd];
        if (x == nullptr || !is_connection(x)) continue;
        cf_conn* cd = conn_of(x);
        if (!cd->held || now - cd->held_since < limit) continue;
        close_for_replies(x, true);
        ++closed;
    }
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    if (closed > 0)
        ks_warnx("svc_vc: %d connection(s) closed: replies over %d bytes not read for %lld s",
                 closed, KS_SVC_REPLY_QUEUE_BOUND, static_cast<long long>(limit / 1000));
}

int ks_svc_paused_listeners() {
    return __atomic_load_n(&paused_listeners, __ATOMIC_RELAXED);
}

void ks_svc_resume_paused_listeners() {
    resume_paused(false, false);
}

namespace {

bool_t rendezvous_control(ks_svcxprt* xprt, u_int rq, void* in) {
    auto* cfp = static_cast<cf_rendezvous*>(xprt->xp_p1);
    if (cfp == nullptr || in == nullptr) return FALSE;
    switch (rq) {
    case KS_SVCGET_CONNMAXREC: *static_cast<int*>(in) = cfp->maxrec; return TRUE;
    case KS_SVCSET_CONNMAXREC:
        // 0 asks for blocking connections; a size for bounded, non-blocking
        // gathering of their records.
        if (*static_cast<int*>(in) < 0) return FALSE;
        cfp->maxrec = *static_cast<int*>(in);
        return TRUE;
    default: return FALSE;
    }
}

bool_t vc_recv(ks_svcxprt* xprt, struct rpc_msg* msg) {
    cf_conn* cd = conn_of(xprt);
    XDR* xdrs = &cd->xdrs;
    if (cd->nonblock) {
        cd->would_block = false;
        if (__atomic_load_n(&cd->evicted, __ATOMIC_RELAXED)) {
            cd->strm_stat = KS_XPRT_DIED;
            return FALSE;
        }
        const std::int64_t budget = __atomic_load_n(&ks_svc_partial_budget, __ATOMIC_RELAXED);
        std::int64_t room = budget - __atomic_load_n(&partial_total, __ATOMIC_RELAXED);
        while (room <= 0) {
            if (!make_room(xprt)) {
                ks_warnx("svc_vc: a connection holding %lld bytes of an unfinished record "
                         "closed: the server's budget for unfinished records (%lld bytes) is spent",
                         static_cast<long long>(__atomic_load_n(&cd->partial, __ATOMIC_RELAXED)),
                         static_cast<long long>(budget));
                cd->strm_stat = KS_XPRT_DIED;
                return FALSE;
            }
            room = budget - __atomic_load_n(&partial_total, __ATOMIC_RELAXED);
        }
        const bool_t whole = __ks_xdrrec_getrec_within(xdrs, &cd->strm_stat, TRUE, room);
        count_partial(cd);
        if (!whole) {
            // Readiness that brought nothing (reported for a descriptor
            // that was closed and taken again, say) is no end of the peer.
            if (cd->strm_stat == KS_XPRT_DIED && cd->would_block) cd->strm_stat = KS_XPRT_IDLE;
            return FALSE;
        }
    }
    xdrs->x_op = XDR_DECODE;
    if (!cd->nonblock) (void)ks_xdrrec_skiprecord(xdrs);
    if (xdr_ks_callmsg(xdrs, msg)) {
        cd->x_id = msg->rm_xid;
        return TRUE;
    }
    cd->strm_stat = KS_XPRT_DIED;
    return FALSE;
}

enum ks_xprt_stat vc_stat(ks_svcxprt* xprt) {
    cf_conn* cd = conn_of(xprt);
    if (cd->strm_stat == KS_XPRT_DIED) return KS_XPRT_DIED;
    // A non-blocking connection's buffer holds one record at a time: the
    // event loop reports the descriptor again when more has arrived.
    if (cd->nonblock) return KS_XPRT_IDLE;
    if (!ks_xdrrec_eof(&cd->xdrs)) return KS_XPRT_MOREREQS;
    return cd->strm_stat == KS_XPRT_DIED ? KS_XPRT_DIED : KS_XPRT_IDLE;
}

bool_t vc_getargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr) {
    return (*xdr_args)(&conn_of(xprt)->xdrs, args_ptr);
}

bool_t vc_freeargs(ks_svcxprt* xprt, xdrproc_t xdr_args, void* args_ptr) {
    XDR* xdrs = &conn_of(xprt)->xdrs;
    xdrs->x_op = XDR_FREE;
    return (*xdr_args)(xdrs, args_ptr);
}

bool_t vc_reply(ks_svcxprt* xprt, struct rpc_msg* msg) {
    cf_conn* cd = conn_of(xprt);
    XDR* xdrs = &cd->xdrs;
    xdrs->x_op = XDR_ENCODE;
    msg->rm_xid = cd->x_id;
    const bool_t stat = xdr_ks_replymsg(xdrs, msg);
    // A reply that failed to encode still closes its record, also when it
    // was to open a split reply: its bytes must not run into the next reply.
    if (!xprt->xp_split || !stat) (void)ks_xdrrec_endofrecord(xdrs, TRUE);
    return stat;
}

XDR* vc_reply_xdrs(ks_svcxprt* xprt) {
    return xprt->xp_split ? &conn_of(xprt)->xdrs : nullptr;
}

bool_t vc_reply_finish(ks_svcxprt* xprt, struct rpc_msg*) {
    if (!xprt->xp_split) return FALSE;
    const bool_t ok = ks_xdrrec_endofrecord(&conn_of(xprt)->xdrs, TRUE);
    xprt->xp_split = FALSE;
    return ok;
}

void resume_listeners(bool locked);

// locked: the caller holds ks_svc_fd_lock for writing.
void dodestroy(ks_svcxprt* xprt, bool locked = false) {
    const bool freed = xprt->xp_fd != -1;
    if (xprt->xp_fd != -1) close(xprt->xp_fd);
    // The kind decides, not the port: the compatible creators give a
    // connection transport on a caller's connected socket its local port too.
    if (xprt->xp_ops == &rendezvous_ops) {
        std::free(xprt->xp_p1);
        xprt->xp_port = 0;
    } else if (cf_conn* cd = conn_of(xprt)) {
        __atomic_sub_fetch(&partial_total, __atomic_exchange_n(&cd->partial, 0, __ATOMIC_RELAXED),
                           __ATOMIC_RELAXED);
        drop_queue(cd);
        if (cd->held) __atomic_sub_fetch(&held_readers, 1, __ATOMIC_RELAXED);
        XDR_DESTROY(&cd->xdrs);
        std::free(cd);
    }
    std::free(xprt->xp_pending);
    ks_svc_free_xprt_common(xprt);
    if (freed) resume_listeners(locked);
}

void ks_svc_vc_destroy(ks_svcxprt* xprt) {
    ks_xprt_unregister(xprt);
    // A listener that stopped accepting is no longer counted.
    if (xprt->xp_ops == &rendezvous_ops) {
        zephthread_rwlock_wrlock(&ks_svc_fd_lock);
        if (static_cast<cf_rendezvous*>(xprt->xp_p1)->paused_at != 0) --paused_listeners;
        zephthread_rwlock_unlock(&ks_svc_fd_lock);
    }
    dodestroy(xprt);
}

bool is_connection(const ks_svcxprt* x) {
    return x->xp_ops == &vc_ops;
}

// Watches paused listeners again: all of them (a descriptor was freed), or
// only those paused long enough.  The caller may hold ks_svc_fd_lock for
// writing.
void resume_paused(bool all, bool locked) {
    if (!locked) zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    if (paused_listeners > 0 && __ks_svc_xports != nullptr) {
        const std::int64_t now = ks_rpc_now_ms();
        for (int fd = 0; fd <= ks_svc_maxfd; ++fd) {
            ks_svcxprt* x = __ks_svc_xports[fd];
            if (x == nullptr || x->xp_ops != &rendezvous_ops) continue;
            auto* r = static_cast<cf_rendezvous*>(x->xp_p1);
            if (r->paused_at == 0 || (!all && now - r->paused_at < pause_ms)) continue;
            r->paused_at = 0;
            --paused_listeners;
            ks_xprt_enable(x);
        }
    }
    if (!locked) zephthread_rwlock_unlock(&ks_svc_fd_lock);
}

void resume_listeners(bool locked) {
    // Cheap when nothing is paused; the count is read without the lock
    // only to skip taking it.
    if (__atomic_load_n(&paused_listeners, __ATOMIC_RELAXED) == 0) return;
    resume_paused(true, locked);
}

// A stream socket that listens already keeps the backlog its maker gave it
// (listening again would cut it down); one that does not yet listen gets
// the system's maximum, so that a burst of connects does not lose SYNs.
void listen_unless_listening(int fd, int socktype, int backlog) {
    if (socktype != SOCK_STREAM) return;
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0) return;
    (void)listen(fd, backlog);
}

}  // namespace

bool ks_svc_copy_addr(struct netbuf* nb, const void* addr, socklen_t len) {
    if (len > addr_copy_size) len = addr_copy_size;
    if (nb->buf == nullptr) {
        nb->buf = std::calloc(1, addr_copy_size);
        if (nb->buf == nullptr) return false;
        nb->maxlen = addr_copy_size;
    }
    std::memcpy(nb->buf, addr, len);
    nb->len = len;
    return true;
}

void ks_svc_free_xprt_common(ks_svcxprt* xprt) {
    std::free(xprt->xp_rtaddr.buf);
    std::free(xprt->xp_ltaddr.buf);
    std::free(xprt->xp_tp);
    std::free(xprt->xp_netid);
    std::free(xprt);
}

ks_svcxprt* ks_svc_vc_create(int fd, u_int sendsize, u_int recvsize) {
    auto* r = static_cast<cf_rendezvous*>(std::calloc(1, sizeof(cf_rendezvous)));
    if (r == nullptr) {
        ks_warnx("ks_svc_vc_create: out of memory");
        return nullptr;
    }
    ks_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        std::free(r);
        return nullptr;
    }
    r->sendsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize));
    r->recvsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize));
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    r->maxrec = __ks_svc_maxrec;
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    auto* xprt = static_cast<ks_svcxprt*>(std::calloc(1, sizeof(ks_svcxprt)));
    if (xprt == nullptr) {
        ks_warnx("ks_svc_vc_create: out of memory");
        std::free(r);
        return nullptr;
    }
    xprt->xp_p1 = r;
    xprt->xp_verf = _ks_null_auth;
    xprt->xp_ops = &rendezvous_ops;
    xprt->xp_ops2 = &rendezvous_ops2;
    xprt->xp_port = 65535;
    xprt->xp_fd = fd;
    struct sockaddr_storage ss;
    socklen_t slen = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) < 0) {
        ks_warnx("ks_svc_vc_create: could not retrieve local addr");
        std::free(r);
        std::free(xprt);
        return nullptr;
    }
    if (!ks_svc_copy_addr(&xprt->xp_ltaddr, &ss, slen)) {
        ks_warnx("ks_svc_vc_create: no mem for local addr");
        std::free(r);
        std::free(xprt);
        return nullptr;
    }
    if (!ks_xprt_register(xprt)) {
        std::free(r);
        ks_svc_free_xprt_common(xprt);
        return nullptr;
    }
    return xprt;
}

ks_svcxprt* ks_svc_fd_create(int fd, u_int sendsize, u_int recvsize) {
    ks_svcxprt* xprt = makefd_xprt(fd, sendsize, recvsize);
    if (xprt == nullptr) return nullptr;
    auto fail = [&]() -> ks_svcxprt* {
        XDR_DESTROY(&conn_of(xprt)->xdrs);
        std::free(xprt->xp_p1);
        ks_svc_free_xprt_common(xprt);  // the descriptor stays the caller's
        return nullptr;
    };
    struct sockaddr_storage ss;
    socklen_t slen = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) < 0) {
        ks_warnx("ks_svc_fd_create: could not retrieve local addr");
        return fail();
    }
    if (!ks_svc_copy_addr(&xprt->xp_ltaddr, &ss, slen)) {
        ks_warnx("ks_svc_fd_create: no mem for local addr");
        return fail();
    }
    slen = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) < 0) {
        ks_warnx("ks_svc_fd_create: could not retrieve remote addr");
        return fail();
    }
    if (!ks_svc_copy_addr(&xprt->xp_rtaddr, &ss, slen)) {
        ks_warnx("ks_svc_fd_create: no mem for local addr");
        return fail();
    }
    fill_legacy_raddr(xprt, ss);
    ks_peer_of_stream(fd, xprt->xp_ltaddr, xprt->xp_rtaddr, &conn_of(xprt)->peer);
    zephthread_rwlock_rdlock(&ks_svc_fd_lock);
    const int maxrec = __ks_svc_maxrec;
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    const int flags = fcntl(fd, F_GETFL);
    conn_of(xprt)->recvsize = ks_fix_buf_size(recvsize);
    if (!set_gathering(xprt, maxrec)) return fail();
    if (!ks_xprt_register(xprt)) {
        ks_warnx("ks_svc_fd_create: can not register xprt");
        if (flags != -1) (void)fcntl(fd, F_SETFL, flags);  // the socket goes back as it came
        return fail();
    }
    return xprt;
}

ks_svcxprt* ks_svcfd_create(int fd, u_int sendsize, u_int recvsize) {
    return ks_svc_fd_create(fd, sendsize, recvsize);
}

ks_svcxprt* ks_svc_tli_create(int fd, const struct netconfig* nconf, const ks_t_bind* bindaddr,
                              u_int sendsz, u_int recvsz) {
    bool madefd = false;
    ks_sockinfo si;
    if (fd == -1) {
        if (nconf == nullptr) {
            ks_warnx("ks_svc_tli_create: invalid netconfig");
            return nullptr;
        }
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_warnx("ks_svc_tli_create: could not open connection for %s", nconf->nc_netid);
            return nullptr;
        }
        (void)__ks_rpc_nconf2sockinfo(nconf, &si);
        madefd = true;
    } else if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        ks_warnx("ks_svc_tli_create: could not get transport information");
        return nullptr;
    }
    auto fail = [&]() -> ks_svcxprt* {
        if (madefd) close(fd);
        return nullptr;
    };
    if (madefd || !__ks_rpc_sockisbound(fd)) {
        if (bindaddr == nullptr) {
            if (ks_bindresvport(fd, nullptr) < 0) {
                struct sockaddr_storage ss {};
                ss.ss_family = static_cast<sa_family_t>(si.si_af);
                if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss),
                         static_cast<socklen_t>(si.si_alen)) < 0) {
                    ks_warnx("ks_svc_tli_create: could not bind to anonymous port");
                    return fail();
                }
            }
            listen_unless_listening(fd, si.si_socktype, SOMAXCONN);
        } else {
            if (bind(fd, static_cast<const struct sockaddr*>(bindaddr->addr.buf),
                     static_cast<socklen_t>(si.si_alen)) < 0) {
                ks_warnx("ks_svc_tli_create: could not bind to requested address");
                return fail();
            }
            listen_unless_listening(fd, si.si_socktype, static_cast<int>(bindaddr->qlen));
        }
    }
    ks_svcxprt* xprt = nullptr;
    switch (si.si_socktype) {
    case SOCK_STREAM: {
        struct sockaddr_storage ss;
        socklen_t slen = sizeof ss;
        if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) == 0)
            xprt = ks_svc_fd_create(fd, sendsz, recvsz);
        else
            xprt = ks_svc_vc_create(fd, sendsz, recvsz);
        break;
    }
    case SOCK_DGRAM: xprt = ks_svc_dg_create(fd, sendsz, recvsz); break;
    default: ks_warnx("ks_svc_tli_create: bad service type"); break;
    }
    if (xprt == nullptr) return fail();
    xprt->xp_type = __ks_rpc_socktype2seman(si.si_socktype);
    if (nconf != nullptr) {
        std::free(xprt->xp_netid);
        xprt->xp_netid = strdup(nconf->nc_netid);
        xprt->xp_tp = strdup(nconf->nc_device);
    }
    return xprt;
}

ks_svcxprt* ks_svc_com_create(int fd, u_int sendsize, u_int recvsize, const char* netid) {
    struct netconfig* nconf = __ks_rpc_getconfip(netid);
    if (nconf == nullptr) {
        ks_warnx("Could not get %s transport", netid);
        return nullptr;
    }
    bool madefd = false;
    if (fd == -1) {
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            freenetconfigent(nconf);
            ks_warnx("svc%s_create: could not open connection", netid);
            return nullptr;
        }
        madefd = true;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    if (!__ks_rpc_sockisbound(fd)) (void)ks_bindresvport(fd, &sin);
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0)
        listen_unless_listening(fd, type, SOMAXCONN);
    ks_svcxprt* svc = ks_svc_tli_create(fd, nconf, nullptr, sendsize, recvsize);
    if (svc == nullptr) {
        if (madefd) close(fd);
        freenetconfigent(nconf);
        return nullptr;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0) {
        in_port_t port = 0;
        if (ss.ss_family == AF_INET)
            port = reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port;
        else if (ss.ss_family == AF_INET6)
            port = reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port;
        svc->xp_port = ntohs(port);
    }
    freenetconfigent(nconf);
    return svc;
}

ks_svcxprt* ks_svctcp_create(int fd, u_int sendsize, u_int recvsize) {
    return ks_svc_com_create(fd, sendsize, recvsize, "tcp");
}

ks_svcxprt* ks_svcudp_bufcreate(int fd, u_int sendsize, u_int recvsize) {
    return ks_svc_com_create(fd, sendsize, recvsize, "udp");
}

ks_svcxprt* ks_svcudp_create(int fd) {
    return ks_svc_com_create(fd, 8800, 8800, "udp");
}

bool_t __ks_svc_clean_idle(const ks_fd_set* fds, int timeout, bool_t cleanblock) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ks_svcxprt* least_active = nullptr;
    struct timeval least_time {};
    bool_t cleaned = FALSE;
    zephthread_rwlock_wrlock(&ks_svc_fd_lock);
    for (int fd = 0; fd <= ks_svc_maxfd && __ks_svc_xports != nullptr; ++fd) {
        if (!ks_fd_isset(fds, fd)) continue;
        ks_svcxprt* xprt = __ks_svc_xports[fd];
        if (xprt == nullptr || !is_connection(xprt)) continue;
        cf_conn* cd = conn_of(xprt);
        if (!cleanblock && !cd->nonblock) continue;
        if (timeout == 0) {
            if (least_active == nullptr || timercmp(&cd->last_recv_time, &least_time, <)) {
                least_active = xprt;
                least_time = cd->last_recv_time;
            }
        } else if (tv.tv_sec - cd->last_recv_time.tv_sec > timeout) {
            __ks_xprt_unregister_unlocked(xprt);
            dodestroy(xprt, true);
            cleaned = TRUE;
        }
    }
    if (timeout == 0 && least_active != nullptr) {
        __ks_xprt_unregister_unlocked(least_active);
        dodestroy(least_active, true);
        cleaned = TRUE;
    }
    zephthread_rwlock_unlock(&ks_svc_fd_lock);
    return cleaned;
}
