// Loopback sockets, the local rpcbind's presence and a small service, shared
// by the RPC runtime's tests.
#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"

namespace rpc_test {

inline struct sockaddr_in loopback4(u_short port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds a new socket of the family and type to the address (port 0: a free
// one), listening if it is a stream socket, and reads back its address.
// -1 on failure.
inline int bind_and_name(int type, struct sockaddr* sa, socklen_t len) {
    const int s = socket(sa->sa_family, type, 0);
    if (s < 0) return -1;
    if (bind(s, sa, len) != 0 || getsockname(s, sa, &len) != 0 ||
        (type == SOCK_STREAM && listen(s, 8) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// A socket of the type bound to a free port of the IPv4 or IPv6 loopback
// address; its address in *a.
inline int bound_loopback(int type, struct sockaddr_in* a) {
    *a = loopback4(0);
    return bind_and_name(type, reinterpret_cast<struct sockaddr*>(a), sizeof *a);
}
inline int bound_loopback(int type, struct sockaddr_in6* a) {
    *a = {};
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    return bind_and_name(type, reinterpret_cast<struct sockaddr*>(a), sizeof *a);
}

// What the kernel's socket table says of the IPv4 TCP socket bound to
// 127.0.0.1:from whose far end is 127.0.0.1:to (to 0 for a listener) in
// the states asked for; false when it names none.
inline bool tcp_socket_info(u_short from, u_short to, unsigned states, struct inet_diag_msg* out) {
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct {
        struct nlmsghdr h;
        struct inet_diag_req_v2 r;
    } q{};
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST;
    q.r.sdiag_family = AF_INET;
    q.r.sdiag_protocol = IPPROTO_TCP;
    q.r.idiag_states = states;
    q.r.id.idiag_sport = htons(from);
    q.r.id.idiag_dport = htons(to);
    q.r.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    if (to != 0) q.r.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    q.r.id.idiag_cookie[0] = q.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl k {};
    k.nl_family = AF_NETLINK;
    bool found = false;
    alignas(struct nlmsghdr) char buf[4096];
    if (sendto(s, &q, sizeof q, 0, reinterpret_cast<struct sockaddr*>(&k), sizeof k) > 0) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        const auto* h = reinterpret_cast<const struct nlmsghdr*>(buf);
        if (n > 0 && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            *out = *static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
            found = true;
        }
    }
    close(s);
    return found;
}

// Whether an rpcbind answers on 127.0.0.1:111.
inline bool rpcbind_reachable() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    struct sockaddr_in a = loopback4(111);
    const bool ok = connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A program number for registering at the host's rpcbind that no other
// test process uses at the same time: transient range, the process id and
// a slot of the caller's.
inline rpcprog_t unique_prog(unsigned slot) {
    return 0x40000000u | ((static_cast<rpcprog_t>(getpid()) & 0xFFFFu) << 8) | (slot & 0xFFu);
}

// Procedure 0 (null) and procedure 1 (an int plus one); false for others.
inline bool serve_null_or_inc(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return true;
    }
    if (rq->rq_proc != 1) return false;
    int v = 0;
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_int), &v)) {
        ks_svcerr_decode(xprt);
        return true;
    }
    v += 1;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &v);
    return true;
}

// The request loop on a thread of its own: each wait lasts at most
// timeout_ms (-1: until a descriptor or the wake-up pipe is ready).
class serve_thread {
public:
    void start(int timeout_ms) {
        stop_ = false;
        thread_ = std::thread([this, timeout_ms] {
            while (!stop_) ks_svc_poll_once(timeout_ms);
        });
    }
    void stop() {
        stop_ = true;
        ks_wakeup_main_thread();  // a loop waiting without time-out
        thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace rpc_test
