// Hosts, addresses and sockets.
//
// This host's name, canonical names and address lookups for IPv4 and IPv6
// (the environment variable TOVIN_IP_VERSION, read at every lookup, pins
// the family: 4 or 6, anything else allows both), socket addresses of either
// family, a few socket controls, RPC clients over TCP and UDP whose
// descriptors are kept out of the standard-I/O range, and the NFS directory
// flush.
//
// Socket addresses are the system's records (struct sockaddr_in and
// sockaddr_in6); every routine accepts those two families and refuses
// others.  Ports are stored and returned as they lie in the record (network
// byte order).  Socket types are always given by their names (SOCK_STREAM,
// SOCK_DGRAM), never by number.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// ---- Host names ------------------------------------------------------------

inline constexpr const char* SYSUTL_UNKNOWN_HOST = "UnknownHost";
inline constexpr std::size_t SYSUTL_CANONICAL_SIZE = 256;
inline constexpr std::size_t SYSUTL_DOMAIN_SIZE = 256;
inline constexpr std::size_t SYSUTL_PLATFORM_DESC_SIZE = 772;

// This host's name, read once per process ("UnknownHost" when the system
// gives none); owned by the process.
const char* sysutl_myhostname();
// 0 with the canonical name in buf (SYSUTL_CANONICAL_SIZE bytes), 1 with
// "<unresolvable canonical name>".  host must not be null.
int sysutl_host_canonical(const char* host, char* buf);
// 0 with the host's NIS default domain in buf, 1 when there is none (the
// system's "(none)" counts as none, and so does a domain that does not fit).
int sysutl_get_host_domain_name(char* buf, std::size_t size);
// "%s %s (%s)" with the system name, release and machine, or "sun"; buf holds
// SYSUTL_PLATFORM_DESC_SIZE bytes.
char* sysutl_platform_description(char* buf);

// ---- Address lookups -------------------------------------------------------
// 0 with a list that the caller frees with freeaddrinfo, or the resolver's
// error code (EAI_FAIL for an answer without an address).  host or service
// may be null; socktype is SOCK_STREAM, SOCK_DGRAM or 0 for any.

int sysutl_host_addr(const char* host, const char* service, int socktype, struct addrinfo** result);
int sysutl_host_addr_subr(const char* host, const char* service, int socktype, int numeric_only,
                          struct addrinfo** result);
int sysutl_host_addr_numeric(const char* host, struct addrinfo** result);

// ---- Socket addresses ------------------------------------------------------
// 0 success, 1 refused family, unless said otherwise.

int sysutl_copy_sockaddr(struct sockaddr* dst, const struct sockaddr* src);
// 1 when the families agree and the records are byte-equal over the family's
// size.
int sysutl_sockaddr_equal(const struct sockaddr* a, const struct sockaddr* b);
// 1 when the families agree and the 4- or 16-byte addresses are equal.
int sysutl_sockaddr_host_equal(const struct sockaddr* a, const struct sockaddr* b);
// The family's record size (sizeof sockaddr_in or sockaddr_in6), 0 for others.
int sysutl_sockaddr_size(const struct sockaddr* addr);
int sysutl_sockaddr_set_port(struct sockaddr* addr, in_port_t port);
int sysutl_sockaddr_get_port(const struct sockaddr* addr, in_port_t* port);
// Clears the record (of the family's size) and sets the wildcard or loopback
// address with port 0.
int sysutl_sockaddr_any_init(int family, struct sockaddr* addr);
int sysutl_sockaddr_loopback_init(int family, struct sockaddr* addr);
// 1 for an IPv6 address of the form ::ffff:a.b.c.d.
int sysutl_is_addr_v4mapped(const struct sockaddr* addr);
// 0 with the last four address bytes of an IPv6 record (the prefix is not
// tested), 1 for another family.
int sysutl_get_v4mapped_addr(const struct sockaddr* addr, struct in_addr* v4);
// The IPv6 record becomes the IPv4-mapped form of the IPv4 address; its
// port, flow information and scope stay.  0.
int sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr_in* v4, struct sockaddr_in6* v6);

// Wire address families: 1 IPv4, 2 IPv6, 0 anything else.
inline constexpr int KS_ADDRFAMILY_NONE = 0;
inline constexpr int KS_ADDRFAMILY_IPV4 = 1;
inline constexpr int KS_ADDRFAMILY_IPV6 = 2;
extern const char* const ks_addrfamily_names[3];  // null, "IPv4", "IPv6"
int sysutl_sa_family_to_ks_addrfamily(int sa_family);
// AF_INET, AF_INET6, or AF_UNSPEC for another number.
int sysutl_ks_addrfamily_to_sa_family(int ks_family);

// 0 with the host and service names of the address, 1 with "<unresolvable
// numeric address>" in host (a refused family leaves both untouched).
int sysutl_host_name(const struct sockaddr* addr, std::size_t host_size, char* host,
                     std::size_t serv_size, char* serv);
// The same with the numeric host and service.
int sysutl_host_numeric(const struct sockaddr* addr, std::size_t host_size, char* host,
                        std::size_t serv_size, char* serv);
// "[host]:port" with the numeric forms, or "<unresolvable address>"; returns
// buf.
char* sysutl_sockaddr_to_str(const struct sockaddr* addr, std::size_t size, char* buf);
// The same for the address held in an RPC transport address buffer.
char* sysutl_netbuf_to_str(const struct netbuf* nb, std::size_t size, char* buf);

// ---- Sockets and descriptors (0 success, 1 failure with errno) -------------

// The process becomes the descriptor's owner and SIGIO is switched on (off).
int sysutl_set_socket_interrupting(int fd);
int sysutl_clear_socket_interrupting(int fd);
int sysutl_socket_bytes_ready(int fd, int* count);
// Descriptors set among the first nfds (rounded up to a multiple of 32,
// never past FD_SETSIZE).
int sysutl_fd_set_popcount(const fd_set* set, int nfds);
// The time of day in microseconds, modulo 2^32.
std::uint32_t sysutl_sock_port_uniquifier();
// accept, repeated while interrupted; a new descriptor below 255 is moved to
// 256 or above.  The descriptor, or -1.
int sysutl_accept(int fd, struct sockaddr* addr, socklen_t* len);

// ---- RPC clients -----------------------------------------------------------
// Each makes a socket of the address's family (moved to 256 or above), stores
// it in *fd and returns a client that closes it when destroyed, or null after
// one error message naming the failing step (the socket is then closed).

CLIENT* sysutl_clnttcp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers, int* fd,
                              u_int sendsz, u_int recvsz);
CLIENT* sysutl_clnttcp_create_ext(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers,
                                  int* fd, u_int sendsz, u_int recvsz);
CLIENT* sysutl_clntudp_create(const struct sockaddr* addr, rpcprog_t prog, rpcvers_t vers,
                              struct timeval wait, int* fd);

// The RPC runtime's client creators by socket address, called on the
// socket made above (connected for TCP).  They start at small defaults over
// the platform's RPC library; the RPC runtime installs its own.
using sysutl_clnttcp_create_fn = CLIENT* (*)(const struct sockaddr* addr, rpcprog_t prog,
                                             rpcvers_t vers, int* fd, u_int sendsz, u_int recvsz);
using sysutl_clntudp_create_fn = CLIENT* (*)(const struct sockaddr* addr, rpcprog_t prog,
                                             rpcvers_t vers, struct timeval wait, int* fd);
extern sysutl_clnttcp_create_fn sysutl_hook_clnttcp_create;
extern sysutl_clntudp_create_fn sysutl_hook_clntudp_create;

// ---- NFS directory flushing ------------------------------------------------

// Creates, locks, unlocks and removes a lock file in the directory, which
// makes an NFS client drop its cached view of it.
void sysutl_nfs_lock(const char* dir);
// Flushes the directory named by the path (null: the current directory; a
// relative path is taken from it) with sysutl_nfs_lock; a path that does not
// exist flushes its nearest existing ancestor instead.
void sysutl_nfs_flush(const char* path);
