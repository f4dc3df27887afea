// RPC clients over connections (TCP, record-marked) and datagrams (UDP).
//
// Every creator returns a client handle (the platform's CLIENT record, so
// the clnt_call/CLNT_CONTROL/CLNT_DESTROY macros apply), or null with the
// reason in the calling thread's creation error record (rpc_msg.h).  Each
// handle carries its own mutex: calls, free results, control and destroy on
// one handle run one at a time.  Every creator installs AUTH_NONE; callers
// may replace cl_auth (and destroy their authenticator themselves).
//
// The descriptor in and out of the socket-address forms: -1 asks the creator
// for a socket of its own, closed when the handle is destroyed and handed
// back; any other value is the caller's socket, left open unless the caller
// sets KS_CLSET_FD_CLOSE.
//
// A datagram call never waits past its total time: each retransmission wait
// is cut to what remains of it.
#pragma once

#include <netconfig.h>
#include <netinet/in.h>
#include <rpc/rpc.h>

// Control requests.
inline constexpr u_int KS_CLSET_TIMEOUT = 1;
inline constexpr u_int KS_CLGET_TIMEOUT = 2;
inline constexpr u_int KS_CLGET_SERVER_ADDR = 3;
inline constexpr u_int KS_CLSET_RETRY_TIMEOUT = 4;
inline constexpr u_int KS_CLGET_RETRY_TIMEOUT = 5;
inline constexpr u_int KS_CLGET_FD = 6;
inline constexpr u_int KS_CLGET_SVC_ADDR = 7;
inline constexpr u_int KS_CLSET_FD_CLOSE = 8;
inline constexpr u_int KS_CLSET_FD_NCLOSE = 9;
inline constexpr u_int KS_CLGET_XID = 10;
inline constexpr u_int KS_CLSET_XID = 11;
inline constexpr u_int KS_CLGET_VERS = 12;
inline constexpr u_int KS_CLSET_VERS = 13;
inline constexpr u_int KS_CLGET_PROG = 14;
inline constexpr u_int KS_CLSET_PROG = 15;
inline constexpr u_int KS_CLSET_SVC_ADDR = 16;
// The runtime's own request (no info): erases what the calls so far left in
// the handle's buffers, the encoded arguments and the replies, so that a
// call that carried a secret leaves no copy of it behind.
inline constexpr u_int KS_CLSET_WIPE_BUFFERS = 100;

CLIENT* ks_clnt_vc_create(int fd, const struct netbuf* raddr, rpcprog_t prog, rpcvers_t vers,
                          u_int sendsz, u_int recvsz);
CLIENT* ks_clnt_dg_create(int fd, const struct netbuf* svcaddr, rpcprog_t program,
                          rpcvers_t version, u_int sendsz, u_int recvsz);
CLIENT* ks_clnt_tli_create(int fd, const struct netconfig* nconf, struct netbuf* svcaddr,
                           rpcprog_t prog, rpcvers_t vers, u_int sendsz, u_int recvsz);
CLIENT* ks_clnt_tp_create(const char* hostname, rpcprog_t prog, rpcvers_t vers,
                          const struct netconfig* nconf);
CLIENT* ks_clnt_create(const char* hostname, rpcprog_t prog, rpcvers_t vers, const char* nettype);
CLIENT* ks_clnt_create_vers(const char* hostname, rpcprog_t prog, rpcvers_t* vers_out,
                            rpcvers_t vers_low, rpcvers_t vers_high, const char* nettype);

CLIENT* ks_clnttcp_create(struct sockaddr_in* raddr, u_long prog, u_long vers, int* sockp,
                          u_int sendsz, u_int recvsz);
CLIENT* ks_clntudp_create(struct sockaddr_in* raddr, u_long prog, u_long vers, struct timeval wait,
                          int* sockp);
CLIENT* ks_clntudp_bufcreate(struct sockaddr_in* raddr, u_long prog, u_long vers,
                             struct timeval wait, int* sockp, u_int sendsz, u_int recvsz);
CLIENT* ks_clnttcp_create_sockaddr(const struct sockaddr* raddr, rpcprog_t prog, rpcvers_t vers,
                                   int* sockp, u_int sendsz, u_int recvsz);
CLIENT* ks_clntudp_create_sockaddr(const struct sockaddr* raddr, rpcprog_t prog, rpcvers_t vers,
                                   struct timeval wait, int* sockp);
CLIENT* ks_clnttcp_create_ipv6(struct sockaddr_in6* raddr, u_long prog, u_long vers, u_long unused,
                               int* sockp, u_int sendsz, u_int recvsz);
CLIENT* ks_clntudp_create_ipv6(struct sockaddr_in6* raddr, u_long prog, u_long vers,
                               struct timeval wait, int* sockp, u_int sendsz, u_int recvsz);

// Simple calls through a per-thread cached client; client statuses.
enum clnt_stat ks_rpc_call(const char* host, rpcprog_t prognum, rpcvers_t versnum,
                           rpcproc_t procnum, xdrproc_t inproc, const char* in, xdrproc_t outproc,
                           char* out, const char* nettype);
enum clnt_stat ks_callrpc(const char* host, rpcprog_t prognum, rpcvers_t versnum, rpcproc_t procnum,
                          xdrproc_t inproc, const char* in, xdrproc_t outproc, char* out);
int ks_get_myaddress(struct sockaddr_in* addr);

// Metering hooks (program, version, new client); null when off.
using ks_clnt_create_hook_fn = void (*)(rpcprog_t prog, rpcvers_t vers, CLIENT* clnt);
extern ks_clnt_create_hook_fn ks_tcp_create_hook;
extern ks_clnt_create_hook_fn ks_udp_create_hook;
void ks_client_metering_enable(ks_clnt_create_hook_fn tcp_hook, ks_clnt_create_hook_fn udp_hook);
void ks_client_metering_disable();

// The time check of control requests 1 and 4: true when out of range.
bool ks_time_not_ok(const struct timeval* t);
