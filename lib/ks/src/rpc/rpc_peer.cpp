// Who is at the other end of a server transport, as the kernel knows it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ks/rpc_svc.h"
#include "rpc/rpc_svc_internal.h"

int ks_svc_peer_lookup = 1;

namespace {

bool is_loopback4(const struct in_addr& a) {
    return (ntohl(a.s_addr) >> 24) == 127;
}

// An IPv4 address, or the IPv4 address inside an IPv4-mapped IPv6 one.
bool v4_of(const struct sockaddr* sa, struct in_addr* out) {
    if (sa->sa_family == AF_INET) {
        *out = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            std::memcpy(&out->s_addr, a6->s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}

bool same_host(const struct sockaddr* a, const struct sockaddr* b) {
    struct in_addr a4, b4;
    if (v4_of(a, &a4)) return v4_of(b, &b4) && a4.s_addr == b4.s_addr;
    if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
    return std::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr,
                       sizeof(struct in6_addr)) == 0;
}

in_port_t port_of(const struct sockaddr* sa) {
    if (sa->sa_family == AF_INET) return reinterpret_cast<const struct sockaddr_in*>(sa)->sin_port;
    return reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_port;
}

// One socket address in the form the socket table speaks: family, port
// (network order) and four 32-bit words of address.
struct diag_addr {
    int family;
    std::uint16_t port;
    std::uint32_t words[4];
};

// The address in the family asked for: an IPv4-mapped address can be asked
// for as IPv4 or as IPv6; false when the address has no form in it.
bool diag_form(const struct sockaddr* sa, int family, diag_addr* out) {
    *out = {};
    out->family = family;
    out->port = port_of(sa);
    struct in_addr v4;
    if (family == AF_INET) {
        if (!v4_of(sa, &v4)) return false;
        out->words[0] = v4.s_addr;
        return true;
    }
    if (sa->sa_family != AF_INET6) return false;
    std::memcpy(out->words, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
}

bool same_words(const std::uint32_t* a, const std::uint32_t* b, int family) {
    return std::memcmp(a, b, family == AF_INET ? 4 : 16) == 0;
}
bool zero_words(const std::uint32_t* a, int family) {
    static const std::uint32_t zero[4] = {};
    return same_words(a, zero, family);
}

// An address of a reply of the socket table, in the reply's family, as an
// address in the family asked for: an IPv6 socket that talks IPv4 shows
// its IPv4 addresses in their IPv4-mapped form.
diag_addr reply_form(const std::uint32_t* words, int reply_family, int family) {
    diag_addr a{};
    a.family = family;
    if (family == AF_INET && reply_family == AF_INET6) {
        if (words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff)) {
            a.words[0] = words[3];
        } else if (!zero_words(words, AF_INET6)) {
            a.words[0] = ~0u;  // no IPv4 form: matches no IPv4 address asked for
        }
        return a;
    }
    std::memcpy(a.words, words, sizeof a.words);
    return a;
}

// Asks the socket table for the socket of the protocol bound to peer that
// talks to self, and takes its owner only from a reply that is that very
// socket and is still held by a process.  The table's exact lookups take
// the sought socket's own end first for TCP and its far end first for UDP;
// both may answer with another socket (a listener, a wildcard receiver),
// and a socket its process has closed (a connection in TIME_WAIT, say)
// is shown with the owner uid 0 and no inode, so such replies never count.
bool diag_lookup(int protocol, const diag_addr& peer, const diag_addr& self, uid_t* uid) {
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct timeval tv = {1, 0};  // the kernel answers at once; never wait for ever
    (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool tcp = protocol == IPPROTO_TCP;
    const diag_addr& src = tcp ? peer : self;
    const diag_addr& dst = tcp ? self : peer;
    struct {
        struct nlmsghdr h;
        struct inet_diag_req_v2 r;
    } q{};
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST;
    q.h.nlmsg_seq = 1;
    q.r.sdiag_family = static_cast<std::uint8_t>(peer.family);
    q.r.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    q.r.idiag_states = ~0u;
    q.r.id.idiag_sport = src.port;
    q.r.id.idiag_dport = dst.port;
    std::memcpy(q.r.id.idiag_src, src.words, sizeof src.words);
    std::memcpy(q.r.id.idiag_dst, dst.words, sizeof dst.words);
    q.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(s, &q, sizeof q, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof q)) {
        alignas(struct nlmsghdr) char buf[8192];
        ssize_t n;
        do {
            n = recv(s, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        const auto* h = reinterpret_cast<const struct nlmsghdr*>(buf);
        // NLMSG_OK spelled out: the macro compares the unsigned length with a
        // signed count.
        if (n >= static_cast<ssize_t>(sizeof(struct nlmsghdr)) &&
            h->nlmsg_len >= sizeof(struct nlmsghdr) &&
            h->nlmsg_len <= static_cast<std::size_t>(n) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const auto* m = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
            const int f = peer.family;
            const diag_addr its = reply_form(m->id.idiag_src, m->idiag_family, f);
            const diag_addr far = reply_form(m->id.idiag_dst, m->idiag_family, f);
            // The socket is bound to peer (a TCP connection's end exactly,
            // a datagram socket also by a wildcard address) ...
            const bool bound =
                m->id.idiag_sport == peer.port &&
                (same_words(its.words, peer.words, f) || (!tcp && zero_words(its.words, f)));
            // ... and talks to us: a connection (and a connected datagram
            // socket) names our end as its far one.
            const bool to_us =
                (!tcp && m->id.idiag_dport == 0 && zero_words(far.words, f)) ||
                (m->id.idiag_dport == self.port && same_words(far.words, self.words, f));
            if (bound && to_us && m->idiag_inode != 0) {
                *uid = m->idiag_uid;
                found = true;
            }
        }
    }
    close(s);
    return found;
}

// The owner of the socket on this host bound to peer that talks to us at
// self (our own end: for TCP the connection's local address, for UDP the
// address the datagram was sent to, or the peer's when ours is a wildcard).
bool inet_owner(int protocol, const struct sockaddr* self, const struct sockaddr* peer,
                uid_t* uid) {
    for (int family : {AF_INET, AF_INET6}) {
        diag_addr p, me;
        if (!diag_form(peer, family, &p) || !diag_form(self, family, &me)) continue;
        if (zero_words(me.words, family)) std::memcpy(me.words, p.words, sizeof me.words);
        if (diag_lookup(protocol, p, me, uid)) return true;
    }
    return false;
}

bool complete_inet(const struct sockaddr* sa, socklen_t len) {
    if (sa->sa_family == AF_INET) return len >= static_cast<socklen_t>(sizeof(struct sockaddr_in));
    if (sa->sa_family == AF_INET6)
        return len >= static_cast<socklen_t>(sizeof(struct sockaddr_in6));
    return false;
}

}  // namespace

int ks_rpc_addr_is_local(const struct sockaddr* addr, socklen_t len) {
    if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return 0;
    if (addr->sa_family == AF_UNIX) return 1;
    if (!complete_inet(addr, len)) return 0;
    struct in_addr v4;
    if (v4_of(addr, &v4) && is_loopback4(v4)) return 1;
    if (addr->sa_family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr))
        return 1;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int local = 0;
    for (const struct ifaddrs* i = list; i != nullptr && local == 0; i = i->ifa_next)
        if (i->ifa_addr != nullptr && same_host(addr, i->ifa_addr)) local = 1;
    freeifaddrs(list);
    return local;
}

const char* ks_rpc_addr_text(const struct netbuf* nb, char* buf, std::size_t size) {
    if (size == 0) return buf;
    const auto* sa = nb != nullptr ? static_cast<const struct sockaddr*>(nb->buf) : nullptr;
    if (sa == nullptr || nb->len < sizeof(sa_family_t)) {
        std::snprintf(buf, size, "unknown");
    } else if (sa->sa_family == AF_UNIX) {
        std::snprintf(buf, size, "local socket");
    } else if (complete_inet(sa, static_cast<socklen_t>(nb->len))) {
        char a[INET6_ADDRSTRLEN] = "?";
        const void* bits = sa->sa_family == AF_INET
                               ? static_cast<const void*>(
                                     &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr)
                               : static_cast<const void*>(
                                     &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr);
        (void)inet_ntop(sa->sa_family, bits, a, sizeof a);
        std::snprintf(buf, size, sa->sa_family == AF_INET ? "%s.%u" : "[%s].%u", a,
                      static_cast<unsigned>(ntohs(port_of(sa))));
    } else {
        std::snprintf(buf, size, "unknown");
    }
    return buf;
}

namespace {

// What the kernel says of the peer of a socket of the protocol (TCP or
// UDP) whose two ends are local and remote; fd is the socket, asked for the
// credentials of a local-domain stream peer (-1: a datagram, whose sender
// the kernel does not vouch for on a local-domain socket).
void peer_of(int protocol, int fd, const struct netbuf& local, const struct netbuf& remote,
             ks_peer_info* out) {
    *out = {};
    const auto* ra = static_cast<const struct sockaddr*>(remote.buf);
    const auto* la = static_cast<const struct sockaddr*>(local.buf);
    if (ra == nullptr || !ks_rpc_addr_is_local(ra, static_cast<socklen_t>(remote.len))) {
        out->status = KS_PEER_REMOTE;
        return;
    }
    out->status = KS_PEER_UNKNOWN;
    if (ks_svc_peer_lookup == 0) return;
    if (ra->sa_family == AF_UNIX) {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            len == sizeof cred && cred.pid != 0) {
            out->status = KS_PEER_KNOWN;
            out->uid = cred.uid;
        }
        return;
    }
    uid_t uid = 0;
    if (la != nullptr && complete_inet(la, static_cast<socklen_t>(local.len)) &&
        inet_owner(protocol, la, ra, &uid)) {
        out->status = KS_PEER_KNOWN;
        out->uid = uid;
    }
}

}  // namespace

void ks_peer_of_stream(int fd, const struct netbuf& local, const struct netbuf& remote,
                       ks_peer_info* out) {
    peer_of(IPPROTO_TCP, fd, local, remote, out);
}

void ks_peer_of_datagram(const struct netbuf& local, const struct netbuf& remote,
                         ks_peer_info* out) {
    peer_of(IPPROTO_UDP, -1, local, remote, out);
}

ks_peer_info* ks_svc_peer(ks_svcxprt* xprt) {
    ks_peer_info* info = nullptr;
    if (xprt != nullptr && KS_SVC_CONTROL(xprt, KS_SVCGET_PEER, &info) && info != nullptr)
        return info;
    // No knowledge of its own: judged by its address alone, and a local
    // address then names nobody the kernel vouched for.
    static thread_local ks_peer_info guess;
    guess = {};
    const struct netbuf* nb = xprt != nullptr ? &xprt->xp_rtaddr : nullptr;
    guess.status = nb != nullptr && nb->buf != nullptr &&
                           ks_rpc_addr_is_local(static_cast<const struct sockaddr*>(nb->buf),
                                                static_cast<socklen_t>(nb->len))
                       ? KS_PEER_UNKNOWN
                       : KS_PEER_REMOTE;
    return &guess;
}
