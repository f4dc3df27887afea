// Socket addresses, socket controls, accept and RPC clients by address.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_msgs.h"
#include "ks/sysutl_procset.h"

namespace {

// Handles IPv4 and IPv6 socket addresses, adjusts socket settings, accepts connections and creates
// RPC clients for a given address. The address helpers check the family before they read a
// structure, and most refuse other families. Client creation makes a socket, moves its descriptor
// out of the low range if needed, connects it for TCP, and calls a replaceable hook to build the
// RPC handle. Once a handle exists it owns the descriptor; when a later step fails, the socket is
// closed here.
constexpr int stdio_limit = 255;
constexpr u_int udp_buffer_size = 8800;

bool known_family(const struct sockaddr* addr) {
    return addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
}

// A cast without a check: callers must have seen AF_INET in the family field, and AF_INET6 for the
// function below.
const struct sockaddr_in* v4(const struct sockaddr* a) {
    return reinterpret_cast<const struct sockaddr_in*>(a);
}
const struct sockaddr_in6* v6(const struct sockaddr* a) {
    return reinterpret_cast<const struct sockaddr_in6*>(a);
}

// The transport address of a socket address, as the platform RPC library
// takes it.
struct netbuf as_netbuf(const struct sockaddr* addr) {
    struct netbuf nb {};
    // The netbuf borrows the address without copying it, so the address must outlive it. The cast
    // is needed because the buffer field isn't const, though callers pass const addresses.
    nb.buf = const_cast<struct sockaddr*>(addr);
    nb.len = nb.maxlen = static_cast<unsigned int>(sysutl_sockaddr_size(addr));
    return nb;
}

CLIENT* default_clnttcp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers, int* fd,
                               u_int sendsz, u_int recvsz) {
    // Returning null leaves the descriptor open; sysutl_clnttcp_create closes it.
    if (!known_family(addr) || fd == nullptr || *fd < 0) return nullptr;
    struct netbuf nb = as_netbuf(addr);
    return clnt_vc_create(*fd, &nb, prog, vers, sendsz, recvsz);
}

CLIENT* default_clntudp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers,
                               struct timeval wait, int* fd) {
    if (!known_family(addr) || fd == nullptr || *fd < 0) return nullptr;
    struct netbuf nb = as_netbuf(addr);
    CLIENT* cl = clnt_dg_create(*fd, &nb, prog, vers, udp_buffer_size, udp_buffer_size);
    // This sets how long to wait before a request is sent again; the total time limit is passed
    // with each RPC call.
    if (cl != nullptr) clnt_control(cl, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&wait));
    return cl;
}

// The descriptor moved to 256 or above when it lies in the standard-I/O
// range; -1 (and the descriptor closed) when the move fails.
int out_of_stdio_range(int fd) {
    // The result can differ from the descriptor passed in, so callers must go on with the returned
    // one.
    if (fd >= stdio_limit) return fd;
    const int moved = sysutl_dup_for_stdio(fd);
    if (moved < 0) close(fd);
    return moved;
}

// A socket of the address's family, moved out of the standard-I/O range;
// -1 when none could be had.
int client_socket(const struct sockaddr* addr, int type, int protocol) {
    int fd = socket(addr->sa_family, type, protocol);
    // A failed socket call skips the move, since a negative value would otherwise count as a low
    // descriptor.
    return fd >= 0 ? out_of_stdio_range(fd) : fd;
}

int set_owner_and_async(int fd, pid_t owner, bool on) {
    // The owner is set before O_ASYNC is switched on, so the first signal already has a receiver.
    if (fcntl(fd, F_SETOWN, owner) < 0) return 1;
    // The current flags are read first so that others, such as O_NONBLOCK, survive the change.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return 1;
    flags = on ? (flags | O_ASYNC) : (flags & ~O_ASYNC);
    return fcntl(fd, F_SETFL, flags) < 0 ? 1 : 0;
}

}  // namespace

// A replacement must return null on failure and leave *fd open, because the create functions close
// it themselves. A handle it returns is passed on to clnt_control.
sysutl_clnttcp_create_fn sysutl_hook_clnttcp_create = default_clnttcp_create;
sysutl_clntudp_create_fn sysutl_hook_clntudp_create = default_clntudp_create;

// The first entry is null, so check it before printing a name.
const char* const ks_addrfamily_names[3] = {nullptr, "IPv4", "IPv6"};

// ---- Socket addresses ------------------------------------------------------

int sysutl_sockaddr_size(const struct sockaddr* addr) {
    if (addr == nullptr) return 0;
    if (addr->sa_family == AF_INET) return sizeof(struct sockaddr_in);
    if (addr->sa_family == AF_INET6) return sizeof(struct sockaddr_in6);
    return 0;
}

// The destination needs room for the source's family; a sockaddr_storage holds either. It is not
// changed on failure.
int sysutl_copy_sockaddr(struct sockaddr* dst, const struct sockaddr* src) {
    if (!known_family(src)) return 1;
    std::memcpy(dst, src, static_cast<std::size_t>(sysutl_sockaddr_size(src)));
    return 0;
}

int sysutl_sockaddr_equal(const struct sockaddr* a, const struct sockaddr* b) {
    if (!known_family(a) || !known_family(b) || a->sa_family != b->sa_family) return 0;
    // Compares whole structures byte by byte, so the port, the IPv4 padding and the IPv6 flow and
    // scope fields must match too. Use sysutl_sockaddr_host_equal to compare hosts regardless of
    // port.
    return std::memcmp(a, b, static_cast<std::size_t>(sysutl_sockaddr_size(a))) == 0 ? 1 : 0;
}

// Looks at the address bytes alone. An IPv4 address and its IPv4-mapped IPv6 form are unequal
// here, because their families differ.
int sysutl_sockaddr_host_equal(const struct sockaddr* a, const struct sockaddr* b) {
    if (!known_family(a) || !known_family(b) || a->sa_family != b->sa_family) return 0;
    if (a->sa_family == AF_INET) return v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr ? 1 : 0;
    return std::memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(struct in6_addr)) == 0 ? 1 : 0;
}

// The port is stored as given and must already be in network byte order, for example htons(80).
// sysutl_sockaddr_get_port returns it in the same order.
int sysutl_sockaddr_set_port(struct sockaddr* addr, in_port_t port) {
    if (!known_family(addr)) return 1;
    if (addr->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(addr)->sin_port = port;
    else
        reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_port = port;
    return 0;
}

int sysutl_sockaddr_get_port(const struct sockaddr* addr, in_port_t* port) {
    if (!known_family(addr)) return 1;
    *port = addr->sa_family == AF_INET ? v4(addr)->sin_port : v6(addr)->sin6_port;
    return 0;
}

int sysutl_sockaddr_any_init(int family, struct sockaddr* addr) {
    if (family == AF_INET) {
        auto* a = reinterpret_cast<struct sockaddr_in*>(addr);
        // Clearing the whole structure also sets the port to 0, which lets the system choose one
        // at bind.
        std::memset(a, 0, sizeof *a);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<struct sockaddr_in6*>(addr);
        std::memset(a, 0, sizeof *a);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        return 0;
    }
    return 1;
}

int sysutl_sockaddr_loopback_init(int family, struct sockaddr* addr) {
    // Rejects other families and clears the rest of the structure, so only the address remains to
    // be filled in.
    if (sysutl_sockaddr_any_init(family, addr) != 0) return 1;
    if (family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_addr = in6addr_loopback;
    return 0;
}

int sysutl_is_addr_v4mapped(const struct sockaddr* addr) {
    if (addr == nullptr || addr->sa_family != AF_INET6) return 0;
    return IN6_IS_ADDR_V4MAPPED(&v6(addr)->sin6_addr) ? 1 : 0;
}

int sysutl_get_v4mapped_addr(const struct sockaddr* addr, struct in_addr* out) {
    if (addr == nullptr || addr->sa_family != AF_INET6) return 1;
    // A mapped address keeps its IPv4 part in the last four of its 16 bytes. Only the family is
    // checked here, so test with sysutl_is_addr_v4mapped first.
    std::memcpy(out, &v6(addr)->sin6_addr.s6_addr[12], sizeof *out);
    return 0;
}

int sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr_in* in4, struct sockaddr_in6* in6) {
    const struct in_addr a = in4->sin_addr;
    // Only the family and the address are written; the port, flow and scope fields keep whatever
    // in6 held, so the caller must set them.
    in6->sin6_family = AF_INET6;
    std::memset(&in6->sin6_addr, 0, sizeof in6->sin6_addr);
    // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, which are
    // already in network order.
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6->sin6_addr.s6_addr[12], &a, sizeof a);
    return 0;
}

int sysutl_sa_family_to_ks_addrfamily(int sa_family) {
    if (sa_family == AF_INET) return KS_ADDRFAMILY_IPV4;
    if (sa_family == AF_INET6) return KS_ADDRFAMILY_IPV6;
    return KS_ADDRFAMILY_NONE;
}

int sysutl_ks_addrfamily_to_sa_family(int ks_family) {
    if (ks_family == KS_ADDRFAMILY_IPV4) return AF_INET;
    if (ks_family == KS_ADDRFAMILY_IPV6) return AF_INET6;
    return AF_UNSPEC;
}

// ---- Sockets and descriptors -----------------------------------------------

int sysutl_set_socket_interrupting(int fd) {
    return set_owner_and_async(fd, getpid(), true);
}

int sysutl_clear_socket_interrupting(int fd) {
    // Owner 0 removes the process that was set to receive the signals.
    return set_owner_and_async(fd, 0, false);
}

int sysutl_socket_bytes_ready(int fd, int* count) {
    int n = 0;
    // A count of 0 can mean that nothing has arrived or that the peer has closed. On failure the
    // count is not written.
    if (ioctl(fd, FIONREAD, &n) < 0) return 1;
    *count = n;
    return 0;
}

int sysutl_fd_set_popcount(const fd_set* set, int nfds) {
    if (nfds <= 0) return 0;
    // Rounds up to whole groups of 32: an nfds of 33 gives 64, so set bits from 33 to 63 are
    // counted as well. The cap keeps FD_ISSET inside the set.
    int limit = (nfds + 31) / 32 * 32;
    if (limit > FD_SETSIZE) limit = FD_SETSIZE;
    int n = 0;
    for (int fd = 0; fd < limit; ++fd)
        if (FD_ISSET(fd, set)) ++n;
    return n;
}

std::uint32_t sysutl_sock_port_uniquifier() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product is formed in 64 bits, and its low 32 bits are kept. The value therefore wraps
    // about every 71 minutes, and two calls within one microsecond can return the same number.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(tv.tv_sec) * 1000000u +
                                      static_cast<std::uint64_t>(tv.tv_usec));
}

int sysutl_accept(int fd, struct sockaddr* addr, socklen_t* len) {
    int s;
    do {
        // A signal that interrupts the wait only restarts it; other errors go back to the caller
        // as a negative value.
        s = accept(fd, addr, len);
    } while (s < 0 && errno == EINTR);
    return s >= 0 ? out_of_stdio_range(s) : s;
}

// ---- RPC clients -----------------------------------------------------------

CLIENT* sysutl_clnttcp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers, int* fd,
                              u_int sendsz, u_int recvsz) {
    // An unsupported family returns before *fd is written.
    if (!known_family(addr)) return nullptr;
    *fd = client_socket(addr, SOCK_STREAM, IPPROTO_TCP);
    if (*fd < 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_SOCKET_RETURNED, -1);
        return nullptr;
    }
    int rc;
    do {
        rc = connect(*fd, addr, static_cast<socklen_t>(sysutl_sockaddr_size(addr)));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CONNECT_FAILED);
        close(*fd);
        return nullptr;
    }
    CLIENT* cl = sysutl_hook_clnttcp_create(addr, prog, vers, fd, sendsz, recvsz);
    if (cl == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CLNTTCP_NULL);
        // *fd keeps the number of the closed socket, so after a null result the caller must
        // neither use nor close it.
        close(*fd);
        return nullptr;
    }
    // From here clnt_destroy closes the descriptor, so the caller must not close it separately. It
    // is set only once the handle exists, as the failure paths above close the socket directly.
    clnt_control(cl, CLSET_FD_CLOSE, nullptr);
    return cl;
}

CLIENT* sysutl_clnttcp_create_ext(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers,
                                  int* fd, u_int sendsz, u_int recvsz) {
    return sysutl_clnttcp_create(addr, prog, vers, fd, sendsz, recvsz);
}

CLIENT* sysutl_clntudp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers,
                              struct timeval wait, int* fd) {
    if (!known_family(addr)) return nullptr;
    *fd = client_socket(addr, SOCK_DGRAM, IPPROTO_UDP);
    if (*fd < 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_SOCKET_RETURNED_UDP, -1);
        return nullptr;
    }
    // There is no connect step, so an absent server isn't noticed until a call is made through the
    // handle.
    CLIENT* cl = sysutl_hook_clntudp_create(addr, prog, vers, wait, fd);
    if (cl == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CLNTUDP_NULL);
        close(*fd);
        return nullptr;
    }
    clnt_control(cl, CLSET_FD_CLOSE, nullptr);
    return cl;
}
