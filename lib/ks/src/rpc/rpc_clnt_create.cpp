// Client creators: by configuration entry, host, IPv4, IPv6 and socket
// address; the simple-call cache; the metering hooks.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "rpc/rpc_internal.h"

// Builds RPC client handles for a host name or a socket address and runs one-shot calls over a
// client kept per thread. The host route tries configuration entries in turn, finds the service
// address for each, then either redirects the client left by that lookup or opens a new one in
// ks_clnt_tli_create. IPv4 socket addresses reach the same function through compat_create, while
// IPv6 ones go straight to the stream or datagram creator. A failed creation returns null and
// leaves its reason in the create-error record. One mutex covers the two hook pointers and most of
// the IPv4 path.
ks_clnt_create_hook_fn ks_tcp_create_hook = nullptr;
ks_clnt_create_hook_fn ks_udp_create_hook = nullptr;

namespace {

// Guards both hook pointers and is also held by compat_create, so code running under it must not
// call read_hook or ks_client_metering_enable.
zephthread_mutex ks_rpcsoc_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;

// Turns off Nagle batching so that a small request goes out at once. The result is ignored because
// a failure costs only latency.
void set_nodelay(int fd) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Switches the system utilities' client creators to this runtime's.
struct install_sysutl_hooks {
    // Runs during static initialisation, when install_hooks_now is constructed, so no explicit
    // setup call is needed. The two creators must keep the signatures that the hook variables
    // expect.
    install_sysutl_hooks() {
        sysutl_hook_clnttcp_create = ks_clnttcp_create_sockaddr;
        sysutl_hook_clntudp_create = ks_clntudp_create_sockaddr;
    }
} install_hooks_now;

}  // namespace

// Both pointers change under one lock hold, so no reader sees a half-written pointer. A null
// argument turns off metering for that transport. Hooks are called outside the lock, so one
// fetched just before a change can still run after this returns.
void ks_client_metering_enable(ks_clnt_create_hook_fn tcp_hook, ks_clnt_create_hook_fn udp_hook) {
    zephthread_mutex_lock(&ks_rpcsoc_lock);
    ks_tcp_create_hook = tcp_hook;
    ks_udp_create_hook = udp_hook;
    zephthread_mutex_unlock(&ks_rpcsoc_lock);
}

void ks_client_metering_disable() {
    ks_client_metering_enable(nullptr, nullptr);
}

// With fd -1 the socket is opened from nconf, which must then be non-null. With a caller's fd,
// nconf may be null and the service type comes from the socket itself. A caller's descriptor is
// not closed here on failure, nor is its client told to close it; one opened here is closed on
// failure and handed to the client on success.
CLIENT* ks_clnt_tli_create(int fd, const struct netconfig* nconf, struct netbuf* svcaddr,
                           rpcprog_t prog, rpcvers_t vers, u_int sendsz, u_int recvsz) {
    bool madefd = false;
    int servtype;
    ks_sockinfo si;
    if (fd == -1) {
        if (nconf == nullptr) {
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            return nullptr;
        }
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        madefd = true;
        servtype = static_cast<int>(nconf->nc_semantics);
        // Before binding, either the socket or the configuration entry may supply the details.
        // After binding, the socket alone must supply them, because si is then used for the
        // address family check.
        if (!__ks_rpc_fd2sockinfo(fd, &si) && !__ks_rpc_nconf2sockinfo(nconf, &si)) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            close(fd);
            return nullptr;
        }
        (void)ks_bindresvport(fd, nullptr);
        if (!__ks_rpc_fd2sockinfo(fd, &si)) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            close(fd);
            return nullptr;
        }
    } else {
        if (!__ks_rpc_fd2sockinfo(fd, &si)) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        servtype = __ks_rpc_socktype2seman(si.si_socktype);
        if (servtype == -1) {
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            return nullptr;
        }
    }
    // Closes only a descriptor opened here. The create error must already be recorded when this is
    // called, since it sets none.
    auto fail = [&]() -> CLIENT* {
        if (madefd) close(fd);
        return nullptr;
    };
    if (svcaddr == nullptr || svcaddr->buf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return fail();
    }
    // Refuses a mismatch before any transport is built, for example an AF_INET6 socket paired with
    // an AF_INET address.
    if (si.si_af != static_cast<const struct sockaddr*>(svcaddr->buf)->sa_family) {
        ks_rpc_set_createerr(RPC_UNKNOWNHOST, 0);
        return fail();
    }
    CLIENT* cl;
    // Only orderly-release stream and connectionless services have a creator here; every other
    // service type takes the error branch.
    switch (servtype) {
    case NC_TPI_COTS_ORD:
        cl = ks_clnt_vc_create(fd, svcaddr, prog, vers, sendsz, recvsz);
        // Comparing four characters accepts both "inet" and "inet6", and keeps the TCP option away
        // from other protocol families.
        if (cl != nullptr && nconf != nullptr && std::strncmp(nconf->nc_protofmly, "inet", 4) == 0)
            set_nodelay(fd);
        break;
    case NC_TPI_CLTS: cl = ks_clnt_dg_create(fd, svcaddr, prog, vers, sendsz, recvsz); break;
    default: ks_rpc_set_createerr(RPC_SYSTEMERROR, errno); return fail();
    }
    if (cl == nullptr) return fail();
    if (nconf != nullptr) {
        // The client gets its own copies because the entry still belongs to the caller;
        // compat_create, for one, frees it right after this returns. Either both names are
        // attached or the whole creation is undone.
        char* netid = ks_rpc_copy_string(nconf->nc_netid);
        char* tp = ks_rpc_copy_string(nconf->nc_device);
        if (netid == nullptr || tp == nullptr) {
            ks_rpc_free_string(netid);
            ks_rpc_free_string(tp);
            ks_rpc_set_createerr(RPC_SYSTEMERROR, ENOMEM);
            CLNT_DESTROY(cl);
            return fail();
        }
        cl->cl_netid = netid;
        cl->cl_tp = tp;
    }
    // Descriptor ownership passes to the client only after the last step that can fail. Setting
    // the close flag earlier would leave both the client and fail() closing the same descriptor.
    if (madefd) {
        (void)CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, nullptr);
        ks_rpc_set_cloexec(fd);
    }
    return cl;
}

// The address lookup may also leave a client in cl. That client must be reused or destroyed on
// every path, and svcaddr must be freed whichever way the result is made.
CLIENT* ks_clnt_tp_create(const char* hostname, rpcprog_t prog, rpcvers_t vers,
                          const struct netconfig* nconf) {
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    CLIENT* cl = nullptr;
    struct netbuf* svcaddr = __ks_rpcb_findaddr(prog, vers, nconf, hostname, &cl);
    if (svcaddr == nullptr) {
        if (cl != nullptr) CLNT_DESTROY(cl);
        return nullptr;
    }
    // Reuse depends on the client accepting the new address. If it does, it is also given the
    // requested program and version; if it refuses, it is destroyed and a fresh one is opened.
    if (cl != nullptr && CLNT_CONTROL(cl, KS_CLSET_SVC_ADDR, svcaddr)) {
        // Names already present are kept; only a null or empty one is replaced from the entry.
        if (cl->cl_netid == nullptr || cl->cl_netid[0] == '\0') {
            ks_rpc_free_string(cl->cl_netid);
            cl->cl_netid = ks_rpc_copy_string(nconf->nc_netid);
        }
        if (cl->cl_tp == nullptr || cl->cl_tp[0] == '\0') {
            ks_rpc_free_string(cl->cl_tp);
            cl->cl_tp = ks_rpc_copy_string(nconf->nc_device);
        }
        // The control requests take a pointer to the value, so these locals fix its width at 32
        // bits whatever the size of rpcprog_t and rpcvers_t.
        auto p = static_cast<std::uint32_t>(prog);
        auto v = static_cast<std::uint32_t>(vers);
        (void)CLNT_CONTROL(cl, KS_CLSET_PROG, &p);
        (void)CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
    } else {
        if (cl != nullptr) CLNT_DESTROY(cl);
        cl = ks_clnt_tli_create(-1, nconf, svcaddr, prog, vers, 0, 0);
    }
    ks_netbuf_free(svcaddr);
    return cl;
}

// Tries entries in order until one yields a client. The handle from __ks_rpc_setconf must reach
// __ks_rpc_endconf, so the loop leaves by break rather than by returning.
CLIENT* ks_clnt_create(const char* hostname, rpcprog_t prog, rpcvers_t vers, const char* nettype) {
    ks_handle* handle = __ks_rpc_setconf(nettype);
    if (handle == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    // Cleared first so that success still showing when the entries run out means no attempt
    // recorded an error, which is then reported as an unknown protocol.
    ce->cf_stat = RPC_SUCCESS;
    struct rpc_createerr saved {};
    bool have_saved = false;
    CLIENT* cl = nullptr;
    while (cl == nullptr) {
        struct netconfig* nconf = __ks_rpc_getconf(handle);
        if (nconf == nullptr) {
            if (ce->cf_stat == RPC_SUCCESS) ce->cf_stat = RPC_UNKNOWNPROTO;
            break;
        }
        cl = ks_clnt_tp_create(hostname, prog, vers, nconf);
        // Remembers the latest failure that was not a name translation failure. If one entry finds
        // the program unregistered and the last cannot translate the host, the caller is told the
        // program is unregistered, which says more.
        if (cl == nullptr && ce->cf_stat != RPC_N2AXLATEFAILURE) {
            saved = *ce;
            have_saved = true;
        }
    }
    if (cl == nullptr && ce->cf_stat == RPC_N2AXLATEFAILURE && have_saved) *ce = saved;
    __ks_rpc_endconf(handle);
    return cl;
}

// Probes with the null procedure at vers_high and, on a version mismatch, retries once at the
// highest version both sides share. Each probe may take 10 seconds. On failure the client is
// destroyed and vers_out is left untouched.
CLIENT* ks_clnt_create_vers(const char* hostname, rpcprog_t prog, rpcvers_t* vers_out,
                            rpcvers_t vers_low, rpcvers_t vers_high, const char* nettype) {
    CLIENT* cl = ks_clnt_create(hostname, prog, vers_high, nettype);
    if (cl == nullptr) return nullptr;
    struct timeval to = {10, 0};
    enum clnt_stat rpc_stat =
        clnt_call(cl, NULLPROC, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr, to);
    if (rpc_stat == RPC_SUCCESS) {
        *vers_out = vers_high;
        return cl;
    }
    struct rpc_err rpcerr {};
    if (rpc_stat == RPC_PROGVERSMISMATCH) {
        clnt_geterr(cl, &rpcerr);
        // Intersects the two ranges. Asking for 2 to 4 from a server offering 1 to 3 gives minvers
        // 2 and maxvers 3, so 3 is tried. A server offering 5 to 6 gives 5 and 4, which is empty,
        // so no second call is made.
        const rpcvers_t minvers = rpcerr.re_vers.low > vers_low ? rpcerr.re_vers.low : vers_low;
        const rpcvers_t maxvers = rpcerr.re_vers.high < vers_high ? rpcerr.re_vers.high : vers_high;
        if (maxvers >= minvers) {
            auto v = static_cast<std::uint32_t>(maxvers);
            (void)CLNT_CONTROL(cl, KS_CLSET_VERS, &v);
            rpc_stat = clnt_call(cl, NULLPROC, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void),
                                 nullptr, to);
            if (rpc_stat == RPC_SUCCESS) {
                *vers_out = maxvers;
                return cl;
            }
        }
    }
    // The error details must be copied out before the client holding them is destroyed.
    clnt_geterr(cl, &rpcerr);
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = rpc_stat;
    ce->cf_error = rpcerr;
    CLNT_DESTROY(cl);
    return nullptr;
}

// ---- The compatible IPv4 forms ------------------------------------------------

namespace {

// A negative *sockp asks for a new socket, whose number is stored back only on success. A
// non-negative one stays the caller's and is not closed here on failure. Every return path must
// free nconf and leave the mutex unlocked.
CLIENT* compat_create(struct sockaddr_in* raddr, u_long prog, u_long vers, int* sockp, u_int sendsz,
                      u_int recvsz, const char* tp) {
    zephthread_mutex_lock(&ks_rpcsoc_lock);
    struct netconfig* nconf = __ks_rpc_getconfip(tp);
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        zephthread_mutex_unlock(&ks_rpcsoc_lock);
        return nullptr;
    }
    bool madefd = false;
    int fd = *sockp;
    if (fd < 0) {
        fd = __ks_rpc_nconf2fd(nconf);
        if (fd == -1) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            freenetconfigent(nconf);
            zephthread_mutex_unlock(&ks_rpcsoc_lock);
            return nullptr;
        }
        madefd = true;
    }
    CLIENT* cl = nullptr;
    // Port 0 means look the port up. The mutex is released meanwhile so that other threads are not
    // held up by the lookup, which is why the failure return below does not unlock. The port found
    // is written into raddr in network order, so the caller's structure changes.
    if (raddr->sin_port == 0) {
        zephthread_mutex_unlock(&ks_rpcsoc_lock);
        const u_int proto = std::strcmp(tp, "tcp") == 0 ? IPPROTO_TCP : IPPROTO_UDP;
        const u_short port = ks_pmap_getport(raddr, prog, vers, proto);
        if (port == 0) {
            if (madefd) close(fd);
            freenetconfigent(nconf);
            return nullptr;
        }
        raddr->sin_port = htons(port);
        zephthread_mutex_lock(&ks_rpcsoc_lock);
    }
    (void)ks_bindresvport(fd, nullptr);
    struct netbuf bindaddr;
    bindaddr.buf = raddr;
    bindaddr.len = bindaddr.maxlen = sizeof(struct sockaddr_in);
    cl = ks_clnt_tli_create(fd, nconf, &bindaddr, static_cast<rpcprog_t>(prog),
                            static_cast<rpcvers_t>(vers), sendsz, recvsz);
    if (cl != nullptr) {
        // ks_clnt_tli_create was given an open descriptor and so did not make the client its
        // owner. That has to be done here for a socket opened above.
        if (madefd) {
            (void)CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, nullptr);
            *sockp = fd;
        }
    } else if (madefd) {
        close(fd);
    }
    freenetconfigent(nconf);
    zephthread_mutex_unlock(&ks_rpcsoc_lock);
    return cl;
}

// Copies the pointer under the lock and lets the caller invoke it afterwards, so a hook can itself
// create clients or change the metering without blocking on this mutex.
ks_clnt_create_hook_fn read_hook(ks_clnt_create_hook_fn* which) {
    zephthread_mutex_lock(&ks_rpcsoc_lock);
    ks_clnt_create_hook_fn fn = *which;
    zephthread_mutex_unlock(&ks_rpcsoc_lock);
    return fn;
}

}  // namespace

CLIENT* ks_clntudp_bufcreate(struct sockaddr_in* raddr, u_long prog, u_long vers,
                             struct timeval wait, int* sockp, u_int sendsz, u_int recvsz) {
    CLIENT* cl = compat_create(raddr, prog, vers, sockp, sendsz, recvsz, "udp");
    if (cl == nullptr) return nullptr;
    // compat_create has released the mutex by now, which read_hook needs. The hook runs before the
    // retry interval is applied.
    if (ks_clnt_create_hook_fn hook = read_hook(&ks_udp_create_hook))
        hook(static_cast<rpcprog_t>(prog), static_cast<rpcvers_t>(vers), cl);
    (void)CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, &wait);
    return cl;
}

CLIENT* ks_clntudp_create(struct sockaddr_in* raddr, u_long prog, u_long vers, struct timeval wait,
                          int* sockp) {
    return ks_clntudp_bufcreate(raddr, prog, vers, wait, sockp, 8800, 8800);
}

CLIENT* ks_clnttcp_create(struct sockaddr_in* raddr, u_long prog, u_long vers, int* sockp,
                          u_int sendsz, u_int recvsz) {
    CLIENT* cl = compat_create(raddr, prog, vers, sockp, sendsz, recvsz, "tcp");
    if (ks_clnt_create_hook_fn hook = read_hook(&ks_tcp_create_hook))
        hook(static_cast<rpcprog_t>(prog), static_cast<rpcvers_t>(vers), cl);
    return cl;
}

// ---- IPv6 -------------------------------------------------------------------------

namespace {

// Unlike the IPv4 path, this does no port lookup, so a zero port is rejected with EINVAL. Socket
// ownership follows the same rule as compat_create: *sockp is written only when a socket was
// opened here and creation succeeded.
CLIENT* ipv6_create(struct sockaddr_in6* raddr, u_long prog, u_long vers, int* sockp, u_int sendsz,
                    u_int recvsz, bool tcp, const struct timeval* wait) {
    if (raddr->sin6_port == 0) {
        ks_rpc_set_createerr(RPC_SYSTEMERROR, EINVAL);
        return nullptr;
    }
    bool madefd = false;
    int fd = *sockp;
    if (fd < 0) {
        fd = tcp ? socket(AF_INET6, SOCK_STREAM, 0) : socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        madefd = true;
    }
    (void)ks_bindresvport(fd, nullptr);
    struct netbuf addr;
    addr.buf = raddr;
    addr.len = addr.maxlen = sizeof(struct sockaddr_in6);
    CLIENT* cl = tcp ? ks_clnt_vc_create(fd, &addr, static_cast<rpcprog_t>(prog),
                                         static_cast<rpcvers_t>(vers), sendsz, recvsz)
                     : ks_clnt_dg_create(fd, &addr, static_cast<rpcprog_t>(prog),
                                         static_cast<rpcvers_t>(vers), sendsz, recvsz);
    if (cl == nullptr) {
        if (madefd) close(fd);
        return nullptr;
    }
    // The names are optional here: if the entry or a copy is unavailable, the client is still
    // returned without them.
    if (struct netconfig* nconf = __ks_rpc_getconfip(tcp ? "tcp" : "udp")) {
        char* netid = ks_rpc_copy_string(nconf->nc_netid);
        char* tp = ks_rpc_copy_string(nconf->nc_device);
        if (netid != nullptr) cl->cl_netid = netid;
        if (tp != nullptr) cl->cl_tp = tp;
        freenetconfigent(nconf);
    }
    // The TCP wrapper passes a null wait, so wait may be used only on the datagram branch.
    if (tcp)
        set_nodelay(fd);
    else
        (void)CLNT_CONTROL(cl, KS_CLSET_RETRY_TIMEOUT, const_cast<struct timeval*>(wait));
    if (madefd) {
        (void)CLNT_CONTROL(cl, KS_CLSET_FD_CLOSE, nullptr);
        ks_rpc_set_cloexec(fd);
        *sockp = fd;
    }
    if (ks_clnt_create_hook_fn hook = read_hook(tcp ? &ks_tcp_create_hook : &ks_udp_create_hook))
        hook(static_cast<rpcprog_t>(prog), static_cast<rpcvers_t>(vers), cl);
    return cl;
}

}  // namespace

// The unnamed u_long argument is accepted but ignored.
CLIENT* ks_clnttcp_create_ipv6(struct sockaddr_in6* raddr, u_long prog, u_long vers, u_long,
                               int* sockp, u_int sendsz, u_int recvsz) {
    return ipv6_create(raddr, prog, vers, sockp, sendsz, recvsz, true, nullptr);
}

CLIENT* ks_clntudp_create_ipv6(struct sockaddr_in6* raddr, u_long prog, u_long vers,
                               struct timeval wait, int* sockp, u_int sendsz, u_int recvsz) {
    return ipv6_create(raddr, prog, vers, sockp, sendsz, recvsz, false, &wait);
}

// Works on a local copy because raddr is const and the IPv4 path may fill in a port. A port found
// that way is therefore not visible to the caller. A null address or another family gives
// RPC_UNKNOWNADDR.
CLIENT* ks_clnttcp_create_sockaddr(const struct sockaddr* raddr, rpcprog_t prog, rpcvers_t vers,
                                   int* sockp, u_int sendsz, u_int recvsz) {
    if (raddr != nullptr && raddr->sa_family == AF_INET) {
        struct sockaddr_in sin;
        std::memcpy(&sin, raddr, sizeof sin);
        CLIENT* cl = ks_clnttcp_create(&sin, prog, vers, sockp, sendsz, recvsz);
        return cl;
    }
    if (raddr != nullptr && raddr->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        std::memcpy(&sin6, raddr, sizeof sin6);
        return ks_clnttcp_create_ipv6(&sin6, prog, vers, 0, sockp, sendsz, recvsz);
    }
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = RPC_UNKNOWNADDR;
    ce->cf_error = {};
    return nullptr;
}

CLIENT* ks_clntudp_create_sockaddr(const struct sockaddr* raddr, rpcprog_t prog, rpcvers_t vers,
                                   struct timeval wait, int* sockp) {
    if (raddr != nullptr && raddr->sa_family == AF_INET) {
        struct sockaddr_in sin;
        std::memcpy(&sin, raddr, sizeof sin);
        return ks_clntudp_bufcreate(&sin, prog, vers, wait, sockp, 8800, 8800);
    }
    if (raddr != nullptr && raddr->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        std::memcpy(&sin6, raddr, sizeof sin6);
        return ks_clntudp_create_ipv6(&sin6, prog, vers, wait, sockp, 8800, 8800);
    }
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = RPC_UNKNOWNADDR;
    ce->cf_error = {};
    return nullptr;
}

// ---- Simple calls ---------------------------------------------------------------------

namespace {

// One entry per thread, so no lock is needed. The valid flag says that the key fields describe a
// client fit for reuse; client can be non-null while valid is false, and is then destroyed on the
// next call.
struct rpc_call_cache {
    bool valid;
    CLIENT* client;
    pid_t pid;
    rpcprog_t prognum;
    rpcvers_t versnum;
    char host[256];
    char nettype[32];
};
pthread_once_t call_once = PTHREAD_ONCE_INIT;
pthread_key_t call_key;

// Registered as the key's destructor, so a thread's client and cache entry are released when the
// thread exits.
void free_call_cache(void* p) {
    auto* rc = static_cast<rpc_call_cache*>(p);
    if (rc->client != nullptr) CLNT_DESTROY(rc->client);
    std::free(rc);
}
void make_call_key() {
    zephthread_key_create(&call_key, free_call_cache);
}

}  // namespace

// Reuses the thread's previous client when host, program, version, network type and process all
// match; otherwise it replaces it. Alternating between two hosts therefore builds a new client on
// each call.
enum clnt_stat ks_rpc_call(const char* host, rpcprog_t prognum, rpcvers_t versnum,
                           rpcproc_t procnum, xdrproc_t inproc, const char* in, xdrproc_t outproc,
                           char* out, const char* nettype) {
    zephthread_once(&call_once, make_call_key);
    auto* rc = static_cast<rpc_call_cache*>(zephthread_get_tls(call_key));
    if (rc == nullptr) {
        // Zeroed memory matters: a new entry starts with valid false and client null, so the code
        // below neither reuses nor destroys anything.
        rc = static_cast<rpc_call_cache*>(std::calloc(1, sizeof(rpc_call_cache)));
        if (rc == nullptr || zephthread_set_tls(call_key, rc) != 0) {
            std::free(rc);
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return RPC_SYSTEMERROR;
        }
    }
    // Replaced before the comparison so that null, an empty string and "netpath" all share one
    // cache entry.
    if (nettype == nullptr || nettype[0] == '\0') nettype = "netpath";
    // The process id check stops a forked child from sending on the client it inherited from its
    // parent.
    if (!(rc->valid && rc->pid == getpid() && rc->prognum == prognum && rc->versnum == versnum &&
          std::strcmp(rc->host, host) == 0 && std::strcmp(rc->nettype, nettype) == 0)) {
        // Cleared before the old client goes, so that a failed creation cannot leave an entry that
        // looks reusable.
        rc->valid = false;
        if (rc->client != nullptr) {
            CLNT_DESTROY(rc->client);
            rc->client = nullptr;
        }
        rc->client = ks_clnt_create(host, prognum, versnum, nettype);
        if (rc->client == nullptr) return ks_rpc_get_createerr()->cf_stat;
        // Sets a 5 second retry interval, within the 25 second limit for the whole call set below.
        struct timeval tv = {5, 0};
        (void)CLNT_CONTROL(rc->client, KS_CLSET_RETRY_TIMEOUT, &tv);
        int fd;
        if (CLNT_CONTROL(rc->client, KS_CLGET_FD, &fd)) ks_rpc_set_cloexec(fd);
        rc->prognum = prognum;
        rc->versnum = versnum;
        rc->pid = getpid();
        // The length must leave room for the terminator: a host of 255 characters fits in 256
        // bytes, one of 256 does not. With a name too long to store, the client still serves this
        // call but is replaced on the next.
        if (std::strlen(host) < sizeof rc->host && std::strlen(nettype) < sizeof rc->nettype) {
            std::strcpy(rc->host, host);
            std::strcpy(rc->nettype, nettype);
            rc->valid = true;
        }
    }
    struct timeval tottimeout = {25, 0};
    const enum clnt_stat stat =
        clnt_call(rc->client, procnum, inproc, const_cast<char*>(in), outproc, out, tottimeout);
    // After any failed call the next one starts with a fresh client. The present one is kept until
    // then rather than destroyed here.
    if (stat != RPC_SUCCESS) rc->valid = false;
    return stat;
}

enum clnt_stat ks_callrpc(const char* host, rpcprog_t prognum, rpcvers_t versnum, rpcproc_t procnum,
                          xdrproc_t inproc, const char* in, xdrproc_t outproc, char* out) {
    return ks_rpc_call(host, prognum, versnum, procnum, inproc, in, outproc, out, "udp");
}

// Does not inspect the network interfaces: the answer is the loopback address with the KS_PMAPPORT
// port, both in network byte order, and the result is always 0.
int ks_get_myaddress(struct sockaddr_in* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(KS_PMAPPORT);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}
