// Network types, configuration entries, socket information, universal
// addresses, size rules and port binding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/rpc_bind.h"
#include "ks/rpc_msg.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"

// Turns network type names and netconfig entries into the sockets, addresses and sizes that RPC
// code needs, with small helpers for strings, time, descriptors and client teardown. A type name
// opens a filtered walk with __ks_rpc_setconf, __ks_rpc_getconf yields the matching entries, and
// __ks_rpc_endconf must close it. An entry becomes a ks_sockinfo through the ks_na_cvt table,
// which also gives the address family for universal addresses. The empty string below is a shared
// placeholder that ks_rpc_free_string knows by its address. Other state kept between calls is the
// per-thread netid cache and two cached descriptor limits.
char ks_rpc_empty_string[1] = "";

// Accepts null, the shared empty string or a malloc'd string, so owners can release a name without
// knowing which of the three they hold.
void ks_rpc_free_string(char* s) {
    if (s != nullptr && s != ks_rpc_empty_string) std::free(s);
}

// A null source gives the shared empty string rather than null, so the result must go back through
// ks_rpc_free_string and not plain free.
char* ks_rpc_copy_string(const char* s) {
    if (s == nullptr) return ks_rpc_empty_string;
    return strdup(s);
}

// The monotonic clock does not jump when the wall clock is set, so differences between two results
// stay usable as timeouts. Nanoseconds are cut, not rounded: 2 s and 5999999 ns give 2005.
std::int64_t ks_rpc_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t ks_timeval_ms(const struct timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Reads the flags first so that the other status flags survive the change. Returns 0 on success
// and 1 on failure, the reverse of a bool_t.
int ks_rpc_set_nonblock(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return 1;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0 ? 1 : 0;
}

int ks_rpc_set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return 1;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? 1 : 0;
}

// Frees decoded results by running the caller's XDR routine with the stream switched to XDR_FREE.
// The client's mutex covers the switch, and the old operation is put back before unlocking so that
// the next call finds the stream as it left it.
bool_t ks_clnt_freeres_in(CLIENT* cl, XDR* xdrs, xdrproc_t xdr_res, void* res_ptr) {
    ks_client_handle* h = ks_handle_of(cl);
    zephthread_mutex_lock(&h->mutex);
    const enum xdr_op saved = xdrs->x_op;
    xdrs->x_op = XDR_FREE;
    const bool_t ok = (*xdr_res)(xdrs, res_ptr);
    xdrs->x_op = saved;
    zephthread_mutex_unlock(&h->mutex);
    return ok;
}

// Common end of a client handle. The descriptor and the closeit flag come by reference and are
// read before cl_private is freed, so they may live inside that block.
void ks_clnt_destroy_handle(CLIENT* cl, const int& fd, const bool& closeit, XDR* xdrs,
                            void* extra) {
    ks_client_handle* h = ks_handle_of(cl);
    zephthread_mutex_lock(&h->mutex);
    if (closeit && fd != -1) close(fd);
    XDR_DESTROY(xdrs);
    std::free(extra);
    std::free(cl->cl_private);
    // These two names may be the shared empty string, which plain free must not get.
    ks_rpc_free_string(cl->cl_netid);
    ks_rpc_free_string(cl->cl_tp);
    // The mutex lives in h, so it is unlocked and destroyed before h itself is freed.
    zephthread_mutex_unlock(&h->mutex);
    zephthread_mutex_destroy(&h->mutex);
    std::free(h);
}

ssize_t ks_rpc_write(int fd, const void* buf, std::size_t len) {
    // A peer that reset the connection must give an error, not SIGPIPE.
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    // send works on sockets alone; for another kind of descriptor, such as a pipe, fall back to
    // write, where MSG_NOSIGNAL has no counterpart.
    if (n < 0 && errno == ENOTSOCK) return write(fd, buf, len);
    return n;
}

// ---- Network types ----------------------------------------------------------

const ks_rpctype _ks_rpctypelist[9] = {
    {"netpath", KS_NETTYPE_NETPATH},
    {"visible", KS_NETTYPE_VISIBLE},
    {"circuit_v", KS_NETTYPE_CIRCUIT_V},
    {"datagram_v", KS_NETTYPE_DATAGRAM_V},
    {"circuit_n", KS_NETTYPE_CIRCUIT_N},
    {"datagram_n", KS_NETTYPE_DATAGRAM_N},
    {"tcp", KS_NETTYPE_TCP},
    {"udp", KS_NETTYPE_UDP},
    {nullptr, KS_NETTYPE_UNKNOWN},
};

// Null and empty names mean the NETPATH walk. The comparison ignores case, so "TCP" gives
// KS_NETTYPE_TCP, and a name not in the table gives KS_NETTYPE_UNKNOWN.
int ks_getnettype(const char* nettype) {
    if (nettype == nullptr || nettype[0] == '\0') return KS_NETTYPE_NETPATH;
    // The null name in the last row ends the search, so a new row must go before it.
    for (int i = 0; _ks_rpctypelist[i].name != nullptr; ++i)
        if (strcasecmp(nettype, _ks_rpctypelist[i].name) == 0) return _ks_rpctypelist[i].type;
    return KS_NETTYPE_UNKNOWN;
}

// State of one walk over the configuration entries. nflag records which library walk nhandle
// belongs to, because the getnetpath and getnetconfig families must not be mixed on one handle.
struct ks_handle {
    void* nhandle;
    bool nflag;  // a NETPATH walk
    int nettype;
};

// Opens a walk for a network type; null means an unknown type, no memory or a configuration that
// cannot be opened. A non-null result must go to __ks_rpc_endconf.
ks_handle* __ks_rpc_setconf(const char* nettype) {
    const int type = ks_getnettype(nettype);
    if (type == KS_NETTYPE_UNKNOWN) return nullptr;
    auto* h = static_cast<ks_handle*>(std::calloc(1, sizeof(ks_handle)));
    if (h == nullptr) return nullptr;
    h->nettype = type;
    switch (type) {
    // These types follow the user's NETPATH; the others, "tcp" and "udp" among them, go through
    // the whole netconfig database.
    case KS_NETTYPE_NETPATH:
    case KS_NETTYPE_CIRCUIT_N:
    case KS_NETTYPE_DATAGRAM_N:
        h->nhandle = setnetpath();
        h->nflag = true;
        break;
    default:
        h->nhandle = setnetconfig();
        h->nflag = false;
        break;
    }
    if (h->nhandle == nullptr) {
        std::free(h);
        return nullptr;
    }
    return h;
}

// Returns the next entry that fits the walk's type, or null at the end. The entry belongs to the
// walk: a caller that needs it after __ks_rpc_endconf looks it up again by its netid, as
// datagram_rpcb_client does.
struct netconfig* __ks_rpc_getconf(ks_handle* h) {
    if (h == nullptr) return nullptr;
    for (;;) {
        struct netconfig* nconf = h->nflag ? getnetpath(h->nhandle) : getnetconfig(h->nhandle);
        if (nconf == nullptr) return nullptr;
        const unsigned long sem = nconf->nc_semantics;
        // Raw and unknown semantics are dropped for all types, NETPATH included.
        if (sem != NC_TPI_CLTS && sem != NC_TPI_COTS && sem != NC_TPI_COTS_ORD) continue;
        const bool visible = (nconf->nc_flag & NC_VISIBLE) != 0;
        const bool inet = std::strcmp(nconf->nc_protofmly, NC_INET) == 0 ||
                          std::strcmp(nconf->nc_protofmly, NC_INET6) == 0;
        // Inside this switch, continue goes on with the outer loop and so skips the entry, while
        // break accepts it.
        switch (h->nettype) {
        case KS_NETTYPE_VISIBLE:
            if (!visible) continue;
            break;
        case KS_NETTYPE_NETPATH: break;
        case KS_NETTYPE_CIRCUIT_V:
            // The _V types add the visibility test and then share the semantics test of the _N
            // types through the fall-through.
            if (!visible) continue;
            [[fallthrough]];
        case KS_NETTYPE_CIRCUIT_N:
            if (sem != NC_TPI_COTS && sem != NC_TPI_COTS_ORD) continue;
            break;
        case KS_NETTYPE_DATAGRAM_V:
            if (!visible) continue;
            [[fallthrough]];
        case KS_NETTYPE_DATAGRAM_N:
            if (sem != NC_TPI_CLTS) continue;
            break;
        case KS_NETTYPE_TCP:
            // Both connection semantics count as TCP, but the family must be IPv4 or IPv6 and the
            // protocol must match too.
            if ((sem != NC_TPI_COTS && sem != NC_TPI_COTS_ORD) || !inet ||
                std::strcmp(nconf->nc_proto, NC_TCP) != 0)
                continue;
            break;
        case KS_NETTYPE_UDP:
            if (sem != NC_TPI_CLTS || !inet || std::strcmp(nconf->nc_proto, NC_UDP) != 0) continue;
            break;
        default: continue;
        }
        return nconf;
    }
}

void __ks_rpc_endconf(ks_handle* h) {
    if (h == nullptr) return;
    if (h->nflag)
        endnetpath(h->nhandle);
    else
        endnetconfig(h->nhandle);
    std::free(h);
}

namespace {

// One thread's cached netids of the IPv4 TCP and UDP entries. looked is set after a complete walk,
// so a null name together with looked means that no such entry was found.
struct ip_netids {
    char* tcp;
    char* udp;
    bool looked;
};
pthread_once_t netid_once = PTHREAD_ONCE_INIT;
pthread_key_t netid_key;

// Runs at thread exit as the key's destructor, which the thread library calls for non-null values
// only.
void free_netids(void* p) {
    auto* ids = static_cast<ip_netids*>(p);
    std::free(ids->tcp);
    std::free(ids->udp);
    std::free(ids);
}
void make_netid_key() {
    zephthread_key_create(&netid_key, free_netids);
}

}  // namespace

// Returns the IPv4 entry for exactly "tcp" or "udp"; null or another name gives null. Each call
// returns a fresh entry from getnetconfigent, which the caller releases with freenetconfigent.
struct netconfig* __ks_rpc_getconfip(const char* nettype) {
    // The key must exist before the first lookup of the thread's value, and pthread_once semantics
    // make one thread create it while the others wait.
    zephthread_once(&netid_once, make_netid_key);
    auto* ids = static_cast<ip_netids*>(zephthread_get_tls(netid_key));
    if (ids == nullptr) {
        ids = static_cast<ip_netids*>(std::calloc(1, sizeof(ip_netids)));
        if (ids == nullptr) return nullptr;
        zephthread_set_tls(netid_key, ids);
    }
    if (!ids->looked) {
        void* confighandle = setnetconfig();
        if (confighandle == nullptr) {
            ks_warnx("rpc: failed to open /etc/netconfig");
            // looked stays false here, so the next call in this thread tries to open the
            // configuration again.
            return nullptr;
        }
        while (struct netconfig* nconf = getnetconfig(confighandle)) {
            if (std::strcmp(nconf->nc_protofmly, NC_INET) != 0) continue;
            if (std::strcmp(nconf->nc_proto, NC_TCP) == 0) {
                // A later entry replaces an earlier one of the same protocol, so the last match
                // wins and the old copy is freed first.
                std::free(ids->tcp);
                ids->tcp = strdup(nconf->nc_netid);
            } else if (std::strcmp(nconf->nc_proto, NC_UDP) == 0) {
                std::free(ids->udp);
                ids->udp = strdup(nconf->nc_netid);
            }
        }
        endnetconfig(confighandle);
        ids->looked = true;
    }
    const char* id = nullptr;
    if (nettype != nullptr && std::strcmp(nettype, "tcp") == 0)
        id = ids->tcp;
    else if (nettype != nullptr && std::strcmp(nettype, "udp") == 0)
        id = ids->udp;
    return id == nullptr ? nullptr : getnetconfigent(id);
}

// ---- Socket information -------------------------------------------------------

namespace {

// Ties a netid to its address family and IP protocol. Lookups go through the table in both
// directions, so each family and protocol pair appears in one row.
struct netid_af {
    const char* netid;
    int af;
    int protocol;
};
const netid_af ks_na_cvt[4] = {
    {"udp", AF_INET, IPPROTO_UDP},
    {"tcp", AF_INET, IPPROTO_TCP},
    {"udp6", AF_INET6, IPPROTO_UDP},
    {"tcp6", AF_INET6, IPPROTO_TCP},
};

}  // namespace

// Goes from descriptor to socket information, then to netid, then to a configuration entry that
// the caller frees. A local socket gives null, as the table has no row for its family.
struct netconfig* __ks_rpcgettp(int fd) {
    ks_sockinfo si;
    const char* netid;
    if (!__ks_rpc_fd2sockinfo(fd, &si) || !__ks_rpc_sockinfo2netid(&si, &netid)) return nullptr;
    return getnetconfigent(netid);
}

// Describes an open socket; returns 1 on success and 0 on failure. On failure *sip may be partly
// written, since the family is stored before the socket type is judged.
int __ks_rpc_fd2sockinfo(int fd, ks_sockinfo* sip) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int type;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) < 0) return 0;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0) return 0;
    sip->si_af = ss.ss_family;
    // Local sockets have no IP protocol, so zero is stored and their type is not checked. For
    // other families a type that is neither stream nor datagram is refused.
    if (ss.ss_family == AF_LOCAL)
        sip->si_proto = 0;
    else if (type == SOCK_STREAM)
        sip->si_proto = IPPROTO_TCP;
    else if (type == SOCK_DGRAM)
        sip->si_proto = IPPROTO_UDP;
    else
        return 0;
    sip->si_socktype = type;
    sip->si_alen = static_cast<int>(__ks_rpc_get_a_size(sip->si_af));
    return 1;
}

// Finds the table row by netid or, for an entry with a netid of its own, by family and protocol
// together. An entry with an unlisted name, family NC_INET and protocol NC_TCP thus still gives
// AF_INET and IPPROTO_TCP.
int __ks_rpc_nconf2sockinfo(const struct netconfig* nconf, ks_sockinfo* sip) {
    for (const netid_af& row : ks_na_cvt) {
        if (std::strcmp(nconf->nc_netid, row.netid) == 0 ||
            (std::strcmp(nconf->nc_protofmly, row.af == AF_INET ? NC_INET : NC_INET6) == 0 &&
             std::strcmp(nconf->nc_proto, row.protocol == IPPROTO_TCP ? NC_TCP : NC_UDP) == 0)) {
            sip->si_af = row.af;
            sip->si_proto = row.protocol;
            // The socket type comes from the entry's semantics and not from the row, so an entry
            // with unknown semantics fails even when its name matches.
            sip->si_socktype = __ks_rpc_seman2socktype(static_cast<int>(nconf->nc_semantics));
            if (sip->si_socktype == -1) return 0;
            sip->si_alen = static_cast<int>(__ks_rpc_get_a_size(sip->si_af));
            return 1;
        }
    }
    return 0;
}

// Opens a new, unbound socket for an entry; the caller closes it. It gives -1 both for an entry
// with no socket form and when socket fails.
int __ks_rpc_nconf2fd(const struct netconfig* nconf) {
    ks_sockinfo si;
    if (!__ks_rpc_nconf2sockinfo(nconf, &si)) return -1;
    const int fd = socket(si.si_af, si.si_socktype, si.si_proto);
    if (fd >= 0 && si.si_af == AF_INET6) {
        // The IPv6 transport keeps to IPv6; IPv4 has its own entry.
        int on = 1;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    return fd;
}

// The name handed back points into the static table and must not be freed. Pass a null netid to
// learn only whether a row exists.
int __ks_rpc_sockinfo2netid(const ks_sockinfo* sip, const char** netid) {
    for (const netid_af& row : ks_na_cvt) {
        if (row.af == sip->si_af && row.protocol == sip->si_proto) {
            if (netid != nullptr) *netid = row.netid;
            return 1;
        }
    }
    return 0;
}

int __ks_rpc_seman2socktype(int semantics) {
    switch (semantics) {
    case NC_TPI_CLTS: return SOCK_DGRAM;
    case NC_TPI_COTS:
    case NC_TPI_COTS_ORD: return SOCK_STREAM;
    case NC_TPI_RAW: return SOCK_RAW;
    default: return -1;
    }
}

// Not an exact inverse of __ks_rpc_seman2socktype: NC_TPI_COTS becomes SOCK_STREAM, which comes
// back as NC_TPI_COTS_ORD.
int __ks_rpc_socktype2seman(int socktype) {
    switch (socktype) {
    case SOCK_DGRAM: return NC_TPI_CLTS;
    case SOCK_STREAM: return NC_TPI_COTS_ORD;
    case SOCK_RAW: return NC_TPI_RAW;
    default: return -1;
    }
}

// ---- Universal addresses ------------------------------------------------------

char* __ks_rpc_ks_taddr2uaddr_af(int af, const struct netbuf* nbuf) {
    // Builds "host.hi.lo", where the last two numbers are the port's high and low bytes. The
    // result is malloc'd and belongs to the caller; null means a missing buffer, a short address,
    // an unsupported family or no memory.
    if (nbuf == nullptr || nbuf->buf == nullptr) return nullptr;
    char host[INET6_ADDRSTRLEN];
    unsigned port;
    if (af == AF_INET) {
        // The length is checked before the cast so that a short buffer is not read past its end.
        if (nbuf->len < sizeof(struct sockaddr_in)) return nullptr;
        const auto* sin = static_cast<const struct sockaddr_in*>(nbuf->buf);
        if (inet_ntop(AF_INET, &sin->sin_addr, host, INET_ADDRSTRLEN) == nullptr) return nullptr;
        port = ntohs(sin->sin_port);
    } else if (af == AF_INET6) {
        if (nbuf->len < sizeof(struct sockaddr_in6)) return nullptr;
        const auto* sin6 = static_cast<const struct sockaddr_in6*>(nbuf->buf);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, host, INET6_ADDRSTRLEN) == nullptr)
            return nullptr;
        port = ntohs(sin6->sin6_port);
    } else {
        return nullptr;
    }
    char* out = nullptr;
    // Port 2049 is 8 * 256 + 1 and ends the string with ".8.1"; port 111 ends it with ".0.111".
    if (asprintf(&out, "%s.%u.%u", host, port >> 8, port & 0xffu) < 0) return nullptr;
    return out;
}

// The inverse of the function above: cuts the two port bytes off the end and parses what remains
// as the host. Null covers bad text, a local path starting with '/', an unsupported family and no
// memory. A non-null result goes to ks_netbuf_free.
struct netbuf* __ks_rpc_ks_uaddr2taddr_af(int af, const char* uaddr) {
    if (uaddr == nullptr || uaddr[0] == '/') return nullptr;
    // The text is cut in place below, so work on a copy and leave the caller's string alone.
    char* copy = strdup(uaddr);
    if (copy == nullptr) return nullptr;
    // The last two dot-separated numbers are the port's bytes.
    char* p = std::strrchr(copy, '.');
    unsigned portlo = 0, porthi = 0;
    bool ok = p != nullptr;
    char* end = nullptr;
    if (ok) {
        portlo = static_cast<unsigned>(std::strtoul(p + 1, &end, 10));
        // Requires at least one converted character, nothing after the number and a value that
        // fits a byte. An ending of ".8.1" gives portlo 1 here and porthi 8 below, hence port
        // 2049; ".8.300" is refused.
        ok = end != p + 1 && *end == '\0' && portlo <= 255;
        *p = '\0';
    }
    if (ok) {
        p = std::strrchr(copy, '.');
        ok = p != nullptr;
    }
    if (ok) {
        porthi = static_cast<unsigned>(std::strtoul(p + 1, &end, 10));
        ok = end != p + 1 && *end == '\0' && porthi <= 255;
        *p = '\0';
    }
    struct netbuf* nb = nullptr;
    if (ok) {
        nb = static_cast<struct netbuf*>(std::calloc(1, sizeof(struct netbuf)));
        const auto port =
            static_cast<in_port_t>(htons(static_cast<uint16_t>(porthi * 256 + portlo)));
        if (nb != nullptr && af == AF_INET) {
            auto* sin =
                static_cast<struct sockaddr_in*>(std::calloc(1, sizeof(struct sockaddr_in)));
            if (sin != nullptr && inet_pton(AF_INET, copy, &sin->sin_addr) == 1) {
                sin->sin_family = AF_INET;
                sin->sin_port = port;
                nb->buf = sin;
                nb->len = nb->maxlen = sizeof(struct sockaddr_in);
            } else {
                std::free(sin);
            }
        } else if (nb != nullptr && af == AF_INET6) {
            auto* sin6 =
                static_cast<struct sockaddr_in6*>(std::calloc(1, sizeof(struct sockaddr_in6)));
            if (sin6 != nullptr && inet_pton(AF_INET6, copy, &sin6->sin6_addr) == 1) {
                sin6->sin6_family = AF_INET6;
                sin6->sin6_port = port;
                nb->buf = sin6;
                nb->len = nb->maxlen = sizeof(struct sockaddr_in6);
            } else {
                std::free(sin6);
            }
        }
        // A null buf at this point means that the host did not parse, the family is unsupported or
        // the allocation failed. Free the shell so that callers never get a netbuf without an
        // address.
        if (nb != nullptr && nb->buf == nullptr) {
            std::free(nb);
            nb = nullptr;
        }
    }
    std::free(copy);
    return nb;
}

// For netbufs whose structure and buffer both came from malloc. One that lives on the stack or
// borrows its buffer must not be passed here.
void ks_netbuf_free(struct netbuf* nb) {
    if (nb == nullptr) return;
    std::free(nb->buf);
    std::free(nb);
}

namespace {
// Gives the address family of an entry by its netid alone, without the family and protocol match
// that __ks_rpc_nconf2sockinfo also tries. With -1 both conversions below return null.
int nconf_af(const struct netconfig* nconf) {
    if (nconf == nullptr || nconf->nc_semantics < NC_TPI_CLTS || nconf->nc_semantics > NC_TPI_RAW)
        return -1;
    for (const netid_af& row : ks_na_cvt)
        if (std::strcmp(nconf->nc_netid, row.netid) == 0) return row.af;
    return -1;
}
}  // namespace

char* ks_taddr2uaddr(const struct netconfig* nconf, const struct netbuf* nbuf) {
    const int af = nconf_af(nconf);
    return af < 0 ? nullptr : __ks_rpc_ks_taddr2uaddr_af(af, nbuf);
}

struct netbuf* ks_uaddr2taddr(const struct netconfig* nconf, const char* uaddr) {
    const int af = nconf_af(nconf);
    return af < 0 ? nullptr : __ks_rpc_ks_uaddr2taddr_af(af, uaddr);
}

// Copies the server's IPv6 scope into a new address when both are link-local or both site-local. A
// universal address parsed here carries no scope, and a link-local address cannot be reached
// without one. It returns 1 in all cases, also when nothing was changed.
int __ks_rpc_fixup_addr(struct netbuf* new_addr, const struct netbuf* svc) {
    if (new_addr == nullptr || svc == nullptr || new_addr->buf == nullptr || svc->buf == nullptr)
        return 1;
    if (new_addr->len < sizeof(struct sockaddr_in6) || svc->len < sizeof(struct sockaddr_in6))
        return 1;
    // Client handles keep the server address inside their own buffers, not
    // always aligned for a socket address: work on copies.
    struct sockaddr_in6 n6;
    struct sockaddr_in6 s6;
    std::memcpy(&n6, new_addr->buf, sizeof n6);
    std::memcpy(&s6, svc->buf, sizeof s6);
    if (n6.sin6_family != AF_INET6 || s6.sin6_family != AF_INET6) return 1;
    const bool both_link =
        IN6_IS_ADDR_LINKLOCAL(&n6.sin6_addr) && IN6_IS_ADDR_LINKLOCAL(&s6.sin6_addr);
    const bool both_site =
        IN6_IS_ADDR_SITELOCAL(&n6.sin6_addr) && IN6_IS_ADDR_SITELOCAL(&s6.sin6_addr);
    if (both_link || both_site) {
        n6.sin6_scope_id = s6.sin6_scope_id;
        std::memcpy(new_addr->buf, &n6, sizeof n6);
    }
    return 1;
}

// A socket counts as bound once it has a port. Families other than IPv4 and IPv6, and a failing
// getsockname, report 0.
int __ks_rpc_sockisbound(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) < 0) return 0;
    if (ss.ss_family == AF_INET) return reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port != 0;
    if (ss.ss_family == AF_INET6)
        return reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port != 0;
    return 0;
}

// Chooses a transfer size: zero asks for the protocol's default, a negative size gives 0, and a
// larger one is capped at KS_RPC_MAXDATASIZE. Size 0 with TCP thus gives 8192.
u_int __ks_rpc_get_t_size(int, int proto, int size) {
    if (size == 0) {
        if (proto == IPPROTO_TCP) return 8192;
        if (proto == IPPROTO_UDP) return 8800;
        return 9000;
    }
    if (size < 0) return 0;
    return static_cast<u_int>(size) > KS_RPC_MAXDATASIZE ? KS_RPC_MAXDATASIZE
                                                         : static_cast<u_int>(size);
}

// Gives an address buffer size for a family. The IPv6 value leaves room above the 28 bytes of a
// sockaddr_in6, and other families get a generous fixed size.
u_int __ks_rpc_get_a_size(int af) {
    if (af == AF_INET) return 16;
    if (af == AF_INET6) return 32;
    return 1024;
}

// The limit is read once and kept, so a later change of the process limit does not show in the
// result.
int ks_rpc_dtablesize() {
    static int size = 0;
    if (size == 0) {
        const long n = sysconf(_SC_OPEN_MAX);
        size = n > 0 ? static_cast<int>(n) : 1024;
    }
    return size;
}

// Uses the hard limit, not the soft one, and falls back to ks_rpc_dtablesize when there is none. A
// failing getrlimit gives 32 without storing it, so the next call asks again.
int __ks_rpc_dtbsize() {
    static int tbsize = 0;
    if (tbsize != 0) return tbsize;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 32;
    tbsize = rl.rlim_max == RLIM_INFINITY ? ks_rpc_dtablesize() : static_cast<int>(rl.rlim_max);
    return tbsize;
}

int ks_bindresvport(int sd, struct sockaddr_in* sin) {
    return ks_bindresvport_sa(sd, reinterpret_cast<struct sockaddr*>(sin));
}

// Binds sd to sa, or with a null sa to an address made from the socket's own family. Returns 0 or
// -1 with errno set.
int ks_bindresvport_sa(int sd, struct sockaddr* sa) {
    struct sockaddr_storage myaddr {};
    socklen_t salen;
    if (sa == nullptr) {
        salen = sizeof myaddr;
        if (getsockname(sd, reinterpret_cast<struct sockaddr*>(&myaddr), &salen) == -1) return -1;
        const sa_family_t af = myaddr.ss_family;
        // Only the family is kept; clearing the rest leaves the wildcard address and port zero for
        // the bind.
        std::memset(&myaddr, 0, sizeof myaddr);
        myaddr.ss_family = af;
        sa = reinterpret_cast<struct sockaddr*>(&myaddr);
    }
    if (sa->sa_family == AF_INET) {
        salen = sizeof(struct sockaddr_in);
    } else if (sa->sa_family == AF_INET6) {
        salen = sizeof(struct sockaddr_in6);
    } else {
        errno = EPFNOSUPPORT;
        return -1;
    }
    return bind(sd, sa, salen) < 0 ? -1 : 0;
}

// Tests that the server answers by calling its null procedure with a limit of 25 seconds. On
// failure it returns null but does not destroy the client, which the caller still owns.
CLIENT* ks_rpc_nullproc(CLIENT* clnt) {
    struct timeval tv = {25, 0};
    if (clnt_call(clnt, NULLPROC, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                  tv) != RPC_SUCCESS)
        return nullptr;
    return clnt;
}
