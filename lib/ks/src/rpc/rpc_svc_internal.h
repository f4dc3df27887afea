// Pieces the server's sources share.
#pragma once

#include "ks/rpc_svc.h"
#include "ks/zephthread.h"

extern zephthread_rwlock ks_svc_fd_lock;
extern zephthread_rwlock ks_svc_lock;

// Clears the transport of the first working worker that holds it (the
// caller holds ks_svc_fd_lock for writing).
void ks_svc_forget_worker_xprt(ks_svcxprt* xprt);

// Frees what every transport kind owns beside its private state.
void ks_svc_free_xprt_common(ks_svcxprt* xprt);
// A heap copy of a socket address into a 256-byte counted buffer.
bool ks_svc_copy_addr(struct netbuf* nb, const void* addr, socklen_t len);

// What the kernel says of the peer of a connected stream socket (at accept
// or when a transport is made on a connected socket), and of the sender of
// the datagram just received.
void ks_peer_of_stream(int fd, const struct netbuf& local, const struct netbuf& remote,
                       ks_peer_info* out);
void ks_peer_of_datagram(const struct netbuf& local, const struct netbuf& remote,
                         ks_peer_info* out);

// Whether the transport is a connection (not a listener, datagram or pipe).
bool ks_svc_is_connection(const ks_svcxprt* xprt);
// A call of the transport passed the authentication check with an AUTH_UNIX
// claim of `uid`.  When the kernel does not contradict it (on this host the
// peer's own uid, or the peer is root; from another host the claim is all
// there is), the sender has authenticated: a connection's records may now
// reach its maximum record size (KS_SVC_PREAUTH_MAXREC before).  AUTH_NONE,
// a peer the kernel could not name and a false claim do not count.
void ks_svc_note_claim(ks_svcxprt* xprt, uid_t uid);
// The bytes of unfinished records all connections hold now.
std::int64_t ks_svc_partial_total();
// Listeners that stopped accepting for want of descriptors, and watching
// again those that have waited long enough.
int ks_svc_paused_listeners();
void ks_svc_resume_paused_listeners();

// Waiting replies of connections.  Reading held back: the connections whose
// replies are over the bound now.  Watching the writable set on the base
// runtime's loop (the main thread's; elsewhere nothing is done).  The reply
// bytes all connections hold.  Closing those whose replies stayed over the
// bound past the reply time-out (the request loop destroys them next).
int ks_svc_held_readers();
void ks_svc_watch_replies();
std::int64_t ks_svc_reply_total();
void ks_svc_close_stalled_replies();
