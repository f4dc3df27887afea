// rpcbind and port-mapper clients, network types and configuration entries,
// universal addresses, socket information, size rules and port binding.
//
// rpcbind (program 100000, versions 4 then 3) and the port mapper (version 2)
// as published; a small cache (6 entries, newest first) keeps the rpcbind
// addresses of hosts already reached.  Network configuration entries come
// from the platform's database (/etc/netconfig and the NETPATH search).
// Failures leave their status in the calling thread's creation error record
// (rpc_msg.h).
#pragma once

#include <netconfig.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>

inline constexpr rpcprog_t KS_RPCBPROG = 100000;
inline constexpr rpcvers_t KS_RPCBVERS4 = 4;
inline constexpr rpcvers_t KS_RPCBVERS3 = 3;
inline constexpr rpcvers_t KS_PMAPVERS = 2;
inline constexpr u_short KS_PMAPPORT = 111;
inline constexpr u_int KS_RPC_MAXDATASIZE = 262144;
inline constexpr int KS_RPCB_CACHE_SIZE = 6;

// ---- Network types ----------------------------------------------------------

enum ks_nettype {
    KS_NETTYPE_UNKNOWN = 0,
    KS_NETTYPE_NETPATH = 1,
    KS_NETTYPE_VISIBLE = 2,
    KS_NETTYPE_CIRCUIT_V = 3,
    KS_NETTYPE_DATAGRAM_V = 4,
    KS_NETTYPE_CIRCUIT_N = 5,
    KS_NETTYPE_DATAGRAM_N = 6,
    KS_NETTYPE_TCP = 7,
    KS_NETTYPE_UDP = 8,
};
struct ks_rpctype {
    const char* name;
    int type;
};
extern const ks_rpctype _ks_rpctypelist[9];  // ends with {null, 0}

// The type of a name, matched without regard to case; null or "" is netpath.
int ks_getnettype(const char* nettype);

struct ks_handle;  // a walk over configuration entries
ks_handle* __ks_rpc_setconf(const char* nettype);
struct netconfig* __ks_rpc_getconf(ks_handle* handle);
void __ks_rpc_endconf(ks_handle* handle);
// A fresh copy (freenetconfigent) of the IPv4 "tcp" or "udp" entry, or null.
struct netconfig* __ks_rpc_getconfip(const char* nettype);
// The entry of a socket's family and protocol (freenetconfigent), or null.
struct netconfig* __ks_rpcgettp(int fd);

// ---- Sockets and addresses ---------------------------------------------------

struct ks_sockinfo {
    int si_af;
    int si_proto;
    int si_socktype;
    int si_alen;
};

int __ks_rpc_fd2sockinfo(int fd, ks_sockinfo* sip);
int __ks_rpc_nconf2sockinfo(const struct netconfig* nconf, ks_sockinfo* sip);
int __ks_rpc_nconf2fd(const struct netconfig* nconf);
int __ks_rpc_sockinfo2netid(const ks_sockinfo* sip, const char** netid);
int __ks_rpc_seman2socktype(int semantics);
int __ks_rpc_socktype2seman(int socktype);

// Universal addresses ("h.o.s.t.port-high.port-low"); heap results (free()).
char* ks_taddr2uaddr(const struct netconfig* nconf, const struct netbuf* nbuf);
struct netbuf* ks_uaddr2taddr(const struct netconfig* nconf, const char* uaddr);
char* __ks_rpc_ks_taddr2uaddr_af(int af, const struct netbuf* nbuf);
struct netbuf* __ks_rpc_ks_uaddr2taddr_af(int af, const char* uaddr);
// Frees a counted buffer made by ks_uaddr2taddr.
void ks_netbuf_free(struct netbuf* nb);

int __ks_rpc_fixup_addr(struct netbuf* new_addr, const struct netbuf* svc);
int __ks_rpc_sockisbound(int fd);
// Buffer size for a protocol: 0 asks for 8192 (TCP), 8800 (UDP), else 9000;
// any size is cut to 262144.
u_int __ks_rpc_get_t_size(int af, int proto, int size);
// Address size of a family: 16 IPv4, 32 IPv6, 1024 otherwise.
u_int __ks_rpc_get_a_size(int af);
int __ks_rpc_dtbsize();
int ks_rpc_dtablesize();

// Binds the socket (to the address, or to any free port of its family).
int ks_bindresvport(int sd, struct sockaddr_in* sin);
int ks_bindresvport_sa(int sd, struct sockaddr* sa);

CLIENT* ks_rpc_nullproc(CLIENT* clnt);

// ---- rpcbind and the port mapper ----------------------------------------------

struct ks_rpcb_rmtcallargs {
    rpcprog_t prog;
    rpcvers_t vers;
    rpcproc_t proc;
    xdrproc_t xdr_args;
    void* args_ptr;
};
struct ks_rpcb_rmtcallres {
    char* addr;
    u_int results_len;
    xdrproc_t xdr_res;
    void* results_ptr;
};

bool_t xdr_ks_rpcb(XDR* xdrs, rpcb* objp);
bool_t xdr_ks_rpcblist_ptr(XDR* xdrs, rpcblist_ptr* rp);
bool_t xdr_ks_rpcblist(XDR* xdrs, rpcblist** rp);
bool_t xdr_ks_rpcb_entry(XDR* xdrs, rpcb_entry* objp);
bool_t xdr_ks_rpcb_entry_list_ptr(XDR* xdrs, rpcb_entry_list_ptr* rp);
bool_t xdr_ks_rpcb_rmtcallargs(XDR* xdrs, ks_rpcb_rmtcallargs* p);
bool_t xdr_ks_rpcb_rmtcallres(XDR* xdrs, ks_rpcb_rmtcallres* p);
// The largest address a decoded netbuf may carry.
inline constexpr u_int KS_NETBUF_MAX_DECODE = 1024;
bool_t xdr_ks_netbuf(XDR* xdrs, struct netbuf* objp);
bool_t xdr_ks_pmap(XDR* xdrs, struct pmap* objp);

bool_t ks_rpcb_set(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf,
                   const struct netbuf* address);
bool_t ks_rpcb_unset(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf);
bool_t ks_rpcb_getaddr(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf,
                       struct netbuf* address, const char* host);
// The list of registrations (free with xdr_free(xdr_ks_rpcblist_ptr, ...)).
rpcblist* ks_rpcb_getmaps(const struct netconfig* nconf, const char* host);
enum clnt_stat ks_rpcb_rmtcall(const struct netconfig* nconf, const char* host, rpcprog_t prog,
                               rpcvers_t vers, rpcproc_t proc, xdrproc_t xdrargs, void* argsp,
                               xdrproc_t xdrres, void* resp, struct timeval tout,
                               struct netbuf* addr_ptr);
bool_t ks_rpcb_gettime(const char* host, time_t* timep);
char* ks_rpcb_taddr2uaddr(struct netconfig* nconf, struct netbuf* taddr);
struct netbuf* ks_rpcb_uaddr2taddr(struct netconfig* nconf, char* uaddr);
// The server's address (ks_netbuf_free), optionally with a ready datagram
// client to its rpcbind for reuse.
struct netbuf* __ks_rpcb_findaddr(rpcprog_t program, rpcvers_t version,
                                  const struct netconfig* nconf, const char* host, CLIENT** clpp);
u_short ks_pmap_getport(struct sockaddr_in* address, u_long program, u_long version,
                        u_int protocol);
// Drops every entry of the rpcbind address cache.
void ks_rpcb_cache_clear();
// Puts a host's rpcbind address for a network identifier into the cache, as
// a successful look-up would (for an rpcbind that is not on port 111).
void ks_rpcb_cache_add(const char* host, const char* netid, const struct netbuf* taddr,
                       const char* uaddr);
