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
