// Broker handles: a caller's handle on a cached connection to one host's
// location broker.
//
// A handle names a broker host, a transport and whether calls carry the
// caller's credentials (authentication flag 1) or the nobody identity (0).
// Behind it stands a shared record holding the broker's addresses, the
// socket and RPC client, the broker's protocol version and the request
// counters.  Callers asking for the same host (same bytes modulo case, in
// one bucket), transport and flag share a record (generic-service handles
// only among themselves); a record nobody holds is parked for reuse (at most
// 5, at most 2 of them with an open socket) and closed after 60 seconds of
// idleness by an event-loop timer.  A record is contacted again at most
// every 5 seconds; a cached record whose broker no longer answers, or that
// the broker refuses, is dropped; one whose broker no longer answers is
// replaced by a fresh one tried once.
//
// Every call holds brenx_call_lock (brenx_service.h), which is recursive.
#pragma once

#include <rpc/rpc.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "brenx/brenx_proto.h"
#include "tbs/types.h"

inline constexpr int BRENX_DEFAULT_TIMEOUT = 25;
inline constexpr int BRENX_HANDLE_BUCKETS = 10;
inline constexpr int BRENX_MAX_CACHED_HANDLES = 5;
inline constexpr int BRENX_MAX_CACHED_SOCKETS = 2;
inline constexpr int BRENX_CONTACT_INTERVAL = 5;
inline constexpr int BRENX_IDLE_SECONDS = 60;
inline constexpr int BRENX_UDP_RETRY_SECONDS = 3;
inline constexpr tbs_status_t BRENX_ST_RESOLVER_AGAIN = 1031;
inline constexpr std::uint32_t BRENX_GENERIC_SERVICE_PROG = 390520;

struct brenx_shared_handle;

struct brenx_handle {
    brenx_shared_handle* shared;
    struct timeval timeout;  // reply time-out of this caller's calls
};

tbs_status_t brenx_get_handle(const char* host, brenx_handle** out);
tbs_status_t brenx_get_handle_proto(const char* host, int protocol, brenx_handle** out);
tbs_status_t brenx_get_handle_prim(const char* host, int auth, brenx_handle** out);
tbs_status_t brenx_get_handle_prim_proto(const char* host, int protocol, int auth, int quiet,
                                         brenx_handle** out);
tbs_status_t brenx_get_handle_prim_timeout(const char* host, int auth, brenx_handle** out,
                                           int timeout, int quiet);
tbs_status_t brenx_get_generic_service_handle(const char* host, int protocol, std::uint32_t prog,
                                              brenx_handle** out);
tbs_status_t brenx_get_handle_prim_timeout_proto(const char* host, int protocol, int auth,
                                                 brenx_handle** out, int timeout, int quiet,
                                                 int generic, std::uint32_t prog);

void brenx_free_handle(brenx_handle* handle);
void brenx_free_cached_handles();
CLIENT* brenx_get_rpc_clnt(brenx_handle* handle);
void brenx_get_addr(brenx_handle* handle, brenx_addr_block_t* addrs);
int brenx_get_server_protocol_version(brenx_handle* handle);
int brenx_handle_is_generic(brenx_handle* handle);
const char* brenx_handle_host(brenx_handle* handle);
// The host information kept in the handle's record (null when none), and
// a place to keep it: the record takes ownership of the strings (heap).
clnt_hostinfo_t* brenx_handle_hostinfo(brenx_handle* handle);
void brenx_handle_set_hostinfo(brenx_handle* handle, clnt_hostinfo_t* info);
// Frees the strings of a kept host-information record.
void brenx_hostinfo_strings_free(clnt_hostinfo_t* info);

int brenx_utl_is_generic_service_prog(std::uint32_t prog);

// One call through a handle: fills the request header (the record's stamp
// and call number, which then counts up), makes the call with the handle's
// time-out (or the one given) and leaves the reply for the caller to free
// with brenx_call_free.  The client status.
enum clnt_stat brenx_call(brenx_handle* handle, rpcproc_t proc, brenx_hdr_req_t* hdr,
                          xdrproc_t xreq, void* req, xdrproc_t xreply, void* reply,
                          const struct timeval* timeout = nullptr);
void brenx_call_free(brenx_handle* handle, xdrproc_t xreply, void* reply);

// Per-thread block of the broker client (104 bytes, zeroed).
void* brenx_tls_get();
int brenx_initialized();

// ---- Test support -----------------------------------------------------------------

// The clock of parking, contact and idle checks (null: the time of day).
using brenx_clock_fn = time_t (*)();
void brenx_set_clock_for_test(brenx_clock_fn fn);
// Runs the idle check as its timer would.
void brenx_cached_handle_close_check(void* arg);
struct brenx_cache_stats {
    int parked;       // brenx_num_cached_handles
    int parked_open;  // brenx_num_cached_sockets
    int hashed;       // records in the hash table
    int timer_armed;
};
brenx_cache_stats brenx_cache_stats_for_test();
// Reference count, bucket (-1: not hashed) and whether the record of the
// handle holds an RPC client.
int brenx_handle_refcount_for_test(brenx_handle* handle);
int brenx_handle_bucket_for_test(brenx_handle* handle);
int brenx_handle_has_client_for_test(brenx_handle* handle);
int brenx_hash_name_and_proto(const char* host, int protocol);
// Closes every record that nobody holds, leaves the held ones out of the
// cache (each destroyed at its last free) and forgets the local host.
void brenx_reset_handles_for_test();
