// RPC server: transports, the transport table, services, the request loop,
// replies, idle cleaning and the (normally unused) worker pool.
//
// A server creates transports (ks_svctcp_create, ks_svcudp_create,
// ks_svcfd_create), registers its programs (ks_svc_register) and lets its
// event loop wait on ks_svc_fdset, calling ks_svc_getreqset with the ready
// part.  Dispatch routines decode their arguments with KS_SVC_GETARGS and
// answer with ks_svc_sendreply or one of the ks_svcerr_ calls.
//
// Event loop: ks_svc_fdset is the set to watch (16,384 descriptors, bit n of
// 32-bit word n/32); it is re-read before every wait.  A server hands it to
// the base runtime's event loop (rt_handle_fd_set, ks/rt.h, with a routine
// that passes the ready part on to ks_svc_getreqset); ks_svc_poll_once serves
// it with a plain poll loop where no event loop runs.
//
// Locks, in this order where several are held: ks_svc_fd_lock (table, set,
// highest descriptor, maximum record size), ks_svc_thread_lock (worker lists),
// a worker's mutex, ks_svc_pipe_lock (wake-up pipe); ks_svc_lock guards the
// service list and is released before a dispatch routine runs.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "ks/rpc_xdrrec.h"

inline constexpr int KS_SVC_FDSET_SIZE = 16384;
inline constexpr int KS_SVC_FDSET_WORDS = KS_SVC_FDSET_SIZE / 32;

struct ks_fd_set {
    std::uint32_t bits[KS_SVC_FDSET_WORDS];
};
inline void ks_fd_set_bit(ks_fd_set* s, int fd) {
    s->bits[fd / 32] |= 1u << (fd % 32);
}
inline void ks_fd_clr_bit(ks_fd_set* s, int fd) {
    s->bits[fd / 32] &= ~(1u << (fd % 32));
}
inline bool ks_fd_isset(const ks_fd_set* s, int fd) {
    return (s->bits[fd / 32] & (1u << (fd % 32))) != 0;
}

struct ks_svcxprt;

struct ks_xp_ops {
    bool_t (*xp_recv)(ks_svcxprt*, struct rpc_msg*);
    enum ks_xprt_stat (*xp_stat)(ks_svcxprt*);
    bool_t (*xp_getargs)(ks_svcxprt*, xdrproc_t, void*);
    bool_t (*xp_reply)(ks_svcxprt*, struct rpc_msg*);
    XDR* (*xp_reply_xdrs)(ks_svcxprt*);
    bool_t (*xp_reply_finish)(ks_svcxprt*, struct rpc_msg*);
    bool_t (*xp_freeargs)(ks_svcxprt*, xdrproc_t, void*);
    void (*xp_destroy)(ks_svcxprt*);
};
struct ks_xp_ops2 {
    bool_t (*xp_control)(ks_svcxprt*, u_int, void*);
};

// The server end of one socket.
struct ks_svcxprt {
    int xp_fd;
    std::uint16_t xp_port;
    const ks_xp_ops* xp_ops;
    int xp_addrlen;
    char xp_raddr[16];  // an IPv4 peer's address (xp_addrlen 16)
    const ks_xp_ops2* xp_ops2;
    char* xp_tp;
    char* xp_netid;
    struct netbuf xp_ltaddr;
    struct netbuf xp_rtaddr;
    struct opaque_auth xp_verf;
    void* xp_p1;
    void* xp_p2;
    int xp_type;
    bool_t xp_split;
    struct rpc_msg* xp_pending;
};

// What a dispatch routine receives.
struct ks_svc_req {
    rpcprog_t rq_prog;
    rpcvers_t rq_vers;
    rpcproc_t rq_proc;
    struct opaque_auth rq_cred;
    void* rq_clntcred;
    ks_svcxprt* rq_xprt;
};

using ks_dispatch_fn = void (*)(ks_svc_req*, ks_svcxprt*);

#define KS_SVC_GETARGS(x, xargs, argsp) (*(x)->xp_ops->xp_getargs)((x), (xargs), (argsp))
#define KS_SVC_FREEARGS(x, xargs, argsp) (*(x)->xp_ops->xp_freeargs)((x), (xargs), (argsp))
#define KS_SVC_DESTROY(x) (*(x)->xp_ops->xp_destroy)(x)
#define KS_SVC_CONTROL(x, rq, in)                                                                  \
    ((x)->xp_ops2 != nullptr && (*(x)->xp_ops2->xp_control)((x), (rq), (in)))

// Control requests.
inline constexpr u_int KS_SVCGET_CONNMAXREC = 3;
inline constexpr u_int KS_SVCSET_CONNMAXREC = 4;
inline constexpr u_int KS_SVC_DG_CLONE = 5;
inline constexpr u_int KS_SVC_DG_ISCLONE = 6;
inline constexpr u_int KS_SVC_DG_GETMSG = 7;
// Connection and datagram transports: the data receives a ks_peer_info*.
inline constexpr u_int KS_SVCGET_PEER = 8;

// ---- The process at the other end ------------------------------------------------
//
// A caller on this host is known to the kernel: for a local-domain stream
// the credentials of the connecting process (SO_PEERCRED), for loopback and
// own-address TCP the owner of the peer's socket in the kernel's socket
// table (NETLINK_SOCK_DIAG, by the connection's four addresses), both taken
// once when the connection is made.  A peer socket that its process has
// already closed names nobody (the table shows such sockets as root's).  For UDP the owner of the socket the
// datagram came from is looked up when a decision needs it, once per
// datagram.  The lookups run in the server's own network namespace.

inline constexpr int KS_PEER_REMOTE = 0;   // not on this host, or no peer at all
inline constexpr int KS_PEER_KNOWN = 1;    // on this host; uid is its owner's
inline constexpr int KS_PEER_UNKNOWN = 2;  // on this host, but the kernel could not say

struct ks_peer_info {
    int status;  // one of the KS_PEER_ values
    uid_t uid;   // with KS_PEER_KNOWN
    int warned;  // set once a refused claim of this peer was logged
};

// The peer of the transport (of its current datagram for a datagram
// transport); never null.  A transport that keeps no peer knowledge (a
// listening one, one made by hand) answers from its remote address: a local
// address gives KS_PEER_UNKNOWN, anything else KS_PEER_REMOTE.
ks_peer_info* ks_svc_peer(ks_svcxprt* xprt);
// 1 for a loopback, local-domain or own-interface address (an IPv4-mapped
// IPv6 address counts as its IPv4 address), else 0 (also for null or short).
int ks_rpc_addr_is_local(const struct sockaddr* addr, socklen_t len);
// The address as text for log lines: "a.b.c.d.port", "[v6].port", "local
// socket", or "unknown".
const char* ks_rpc_addr_text(const struct netbuf* nb, char* buf, std::size_t size);

// ---- Authentication (server side) ----------------------------------------------

enum auth_stat _ks_authenticate(ks_svc_req* rqst, struct rpc_msg* msg);
enum auth_stat _ks_svcauth_null(ks_svc_req* rqst, struct rpc_msg* msg);
enum auth_stat _ks_svcauth_unix(ks_svc_req* rqst, struct rpc_msg* msg);
enum auth_stat _ks_svcauth_short(ks_svc_req* rqst, struct rpc_msg* msg);
using ks_svcauth_fn = enum auth_stat (*)(ks_svc_req*, struct rpc_msg*);
// 1 for built-in or already registered flavours, 0 when added, -1 without memory.
int ks_svc_auth_reg(int flavor, ks_svcauth_fn handler);

// ---- Transports --------------------------------------------------------------------

ks_svcxprt* ks_svc_vc_create(int fd, u_int sendsize, u_int recvsize);
ks_svcxprt* ks_svc_fd_create(int fd, u_int sendsize, u_int recvsize);
ks_svcxprt* ks_svcfd_create(int fd, u_int sendsize, u_int recvsize);
ks_svcxprt* ks_svc_dg_create(int fd, u_int sendsize, u_int recvsize);
struct ks_t_bind {
    struct netbuf addr;
    u_int qlen;
};
ks_svcxprt* ks_svc_tli_create(int fd, const struct netconfig* nconf, const ks_t_bind* bindaddr,
                              u_int sendsz, u_int recvsz);
ks_svcxprt* ks_svc_com_create(int fd, u_int sendsize, u_int recvsize, const char* netid);
ks_svcxprt* ks_svctcp_create(int fd, u_int sendsize, u_int recvsize);
ks_svcxprt* ks_svcudp_bufcreate(int fd, u_int sendsize, u_int recvsize);
ks_svcxprt* ks_svcudp_create(int fd);

// Closes idle connections among the descriptors of the set; true when one
// was closed.  A time-out of 0 closes the one idle longest.
bool_t __ks_svc_clean_idle(const ks_fd_set* fds, int timeout, bool_t cleanblock);

// ---- Transport table and services ----------------------------------------------------

extern ks_fd_set ks_svc_fdset;
// Connections holding reply bytes their socket has not taken yet, to watch
// for writing.  A connection whose reading is held back (its replies are
// over KS_SVC_REPLY_QUEUE_BOUND) is in this set and not in ks_svc_fdset: a
// connection transport is alive while its bit is in either.
extern ks_fd_set ks_svc_wrfdset;
extern int ks_svc_maxfd;
extern ks_svcxprt** __ks_svc_xports;

int ks_xprt_register(ks_svcxprt* xprt);
void ks_xprt_unregister(ks_svcxprt* xprt);
void __ks_xprt_unregister_unlocked(ks_svcxprt* xprt);
void ks_xprt_enable(ks_svcxprt* xprt);
void ks_xprt_disable(ks_svcxprt* xprt);
// The transport registered at a descriptor, or null.
ks_svcxprt* ks_svc_xprt_at(int fd);

struct ks_svc_callout;
int ks_svc_register(ks_svcxprt* xprt, rpcprog_t prog, rpcvers_t vers, ks_dispatch_fn dispatch,
                    int protocol);
void ks_svc_unregister(rpcprog_t prog, rpcvers_t vers);
ks_svc_callout* ks_svc_find(rpcprog_t prog, rpcvers_t vers, ks_svc_callout** prev,
                            const char* netid);

// ---- Request loop ----------------------------------------------------------------------
//
// Besides serving, the loop (ks_svc_getreqset, which the event loop calls,
// and ks_svc_poll_once) looks after the connections: at most once a second
// it closes those idle past the time-out (KS_RPC_SVC_IDLETIMEOUT_SET), and
// a listener that stopped accepting because the process ran out of
// descriptors (after closing the connection idle longest did not help) is
// watched again once a descriptor was freed or a second has passed.  A
// poll_once wait is cut to a second while there is such work to come back
// for; a server on the event loop gets a timer of the loop for it (a
// second while a listener waits, else the idle time-out up to a minute),
// so that it does its housekeeping even when nothing becomes ready.

void ks_svc_getreqset(ks_fd_set* readfds);
// Writes the waiting replies of the connections of the set that became
// writable.  A server on the base runtime's event loop needs nothing for it
// (the runtime watches ks_svc_wrfdset on that loop itself), nor does one on
// ks_svc_poll_once; a loop of its own calls it with the writable part of
// ks_svc_wrfdset.
void ks_svc_getwriteset(ks_fd_set* writefds);
void ks_svc_getreq(int rdfds);
void ks_svc_getreq_poll(struct pollfd* pfdp, int pollretval);
void ks_svc_getreq_common(int fd);
void ks_svc_process_request(ks_svcxprt* xprt);
int ks_svc_handle_message(ks_svcxprt* xprt, struct rpc_msg* msg, ks_svc_req* r);
void ks_svc_process_clone(ks_svcxprt* clone);
// Plain poll loop over ks_svc_fdset: one wait of at most timeout_ms (-1 for
// none), then the ready descriptors are served.  Returns the number of ready
// descriptors, 0 on time-out, -1 on error.
int ks_svc_poll_once(int timeout_ms);

// ---- Replies ------------------------------------------------------------------------------
//
// A connection gathered without blocking (the default) never makes the loop
// wait for its peer to read: what its socket does not take of a reply is
// kept with the connection and written as the socket drains.  While more
// than KS_SVC_REPLY_QUEUE_BOUND bytes wait, the connection's requests are
// not read; a connection whose replies stay over the bound for the reply
// time-out (KS_RPC_SVC_REPLYSTALL_SET) is closed.  With the worker pool on,
// or on a blocking connection, a reply is written before the call returns.

bool_t ks_svc_sendreply(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location);
void ks_svcerr_noproc(ks_svcxprt* xprt);
void ks_svcerr_decode(ks_svcxprt* xprt);
void ks_svcerr_systemerr(ks_svcxprt* xprt);
void ks_svcerr_noprog(ks_svcxprt* xprt);
void ks_svcerr_progvers(ks_svcxprt* xprt, rpcvers_t low_vers, rpcvers_t high_vers);
void ks_svcerr_auth(ks_svcxprt* xprt, enum auth_stat why);
void ks_svcerr_weakauth(ks_svcxprt* xprt);
bool_t ks_svc_sendreply_start(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location);
XDR* ks_svc_sendreply_get_xdrs(ks_svcxprt* xprt);
bool_t ks_svc_sendreply_finish(ks_svcxprt* xprt, xdrproc_t xdr_results, void* xdr_location);

// ---- Options and the worker pool -------------------------------------------------------------

inline constexpr int KS_RPC_SVC_CONNMAXREC_SET = 0;
inline constexpr int KS_RPC_SVC_CONNMAXREC_GET = 1;
inline constexpr int KS_RPC_SVC_MTMODE_SET = 2;
inline constexpr int KS_RPC_SVC_MTMODE_GET = 3;
inline constexpr int KS_RPC_SVC_THRMAX_SET = 4;
inline constexpr int KS_RPC_SVC_THRMAX_GET = 5;
// The time-out in seconds after which the request loop (ks_svc_getreqset,
// the event loop's hook, and ks_svc_poll_once) closes an idle connection;
// 0 never closes one.
inline constexpr int KS_RPC_SVC_IDLETIMEOUT_SET = 6;
inline constexpr int KS_RPC_SVC_IDLETIMEOUT_GET = 7;
// Whether connections are asked of the kernel who is at their other end (1,
// the default) or not (0: every caller on this host counts as one the kernel
// could not name, so no claim of it is believed).
inline constexpr int KS_RPC_SVC_PEERLOOKUP_SET = 8;
inline constexpr int KS_RPC_SVC_PEERLOOKUP_GET = 9;
// The bytes all connections of the server may hold of unfinished records
// together (at least 1).  A read that would pass it closes the connection
// with the largest unfinished record first (the reader itself, when that
// is its own).
inline constexpr int KS_RPC_SVC_PARTIALBUDGET_SET = 10;
inline constexpr int KS_RPC_SVC_PARTIALBUDGET_GET = 11;
// Seconds a connection's waiting replies may stay over the bound (its peer
// not reading them) before the connection is closed (at least 1).
inline constexpr int KS_RPC_SVC_REPLYSTALL_SET = 12;
inline constexpr int KS_RPC_SVC_REPLYSTALL_GET = 13;

// Defaults every server gets: records of a connection are gathered without
// blocking the loop, up to 16 MiB each (a listener's KS_SVCSET_CONNMAXREC
// of 0 asks for blocking connections), and connections idle for 30 minutes
// are closed.
inline constexpr int KS_SVC_DEFAULT_MAXREC = 16 * 1024 * 1024;
inline constexpr int KS_SVC_DEFAULT_IDLE_TIMEOUT = 30 * 60;
// Unfinished records of all connections together: 64 MiB, which a small
// machine holds (four records of the largest size at once).
inline constexpr int KS_SVC_DEFAULT_PARTIAL_BUDGET = 64 * 1024 * 1024;
// A record of a connection whose sender has not yet authenticated (no call
// of it has passed the authentication check with an AUTH_UNIX claim the
// kernel does not contradict) is at most 64 KiB, or the connection's
// maximum when smaller.
inline constexpr int KS_SVC_PREAUTH_MAXREC = 64 * 1024;
// Reply bytes a connection may have waiting before its requests are no
// longer read (a reply is kept whole, so a connection holds at most this
// and one reply), and the seconds they may stay over it.
inline constexpr int KS_SVC_REPLY_QUEUE_BOUND = 256 * 1024;
inline constexpr int KS_SVC_DEFAULT_REPLY_STALL = 30;

extern int __ks_svc_maxrec;
extern int ks_svc_partial_budget;
extern int ks_svc_reply_stall;
extern int ks_svc_idle_timeout;
extern int ks_svc_mt_mode;
extern int ks_svc_mt_max_threads;
extern int ks_svc_peer_lookup;

bool_t ks_rpc_control(int request, void* info);
int ks_svc_setup_threads();
void ks_mk_update_select_pipe();
void ks_wakeup_main_thread();
// Whether the wake-up pipe exists (its read end, or -1).
int ks_svc_pipe_read_fd();
// True when the transport is the wake-up pipe's.
bool ks_svc_is_pipe_xprt(const ks_svcxprt* xprt);
// Hands a ready transport to a worker (pool on); see the request loop.
void ks_svc_hand_over(ks_svcxprt* xprt);
// Main-thread marks of the request loop.
void ks_svc_note_main_thread(bool in_select);
