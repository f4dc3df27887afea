// Connecting to a server through its host's location broker, a quick test
// whether a host's broker port takes connections, and the switch of
// server-side group-list substitution.
#pragma once

#include <rpc/rpc.h>
#include <sys/time.h>

#include "brenx/brenx_proto.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// The leading fields of a caller's server handle (callers embed it first in
// their own handle records).
struct brenx_server_conn {
    struct timeval timeout;    // reply time-out of the caller's calls (the caller's)
    brenx_addr_block_t addrs;  // the server's addresses, filled by the look-up
    int fd;                    // a copy of the client's socket; -1 while none
    CLIENT* clnt;              // the result; it owns its socket
    int udp_retry;             // UDP retransmission wait in seconds (the caller's)
    int reserved;              // not touched here
    int tcp;                   // 0 UDP, any other value TCP
};

// Looks the server up with the host's broker and connects to it, over TCP
// when conn->tcp is set, else UDP, trying its addresses in turn; holds
// brenx_call_lock throughout.  0 with conn->clnt ready; 1002 after message
// 28 when the broker cannot be reached; the look-up's status after message
// 115; the first address's status after message 117 when no address takes
// the connection.
tbs_status_t brenx_connect_to_server(const char* host, const brenx_rpc_trait_t* trait,
                                     brenx_server_conn* conn, const tbs_uuid_t* uuid,
                                     const char* path, const char* display_name);
// The connection steps alone, over the addresses conn->addrs holds (at
// least one).  A later address that connects prints the creation errors of
// the earlier ones as warnings; when none connects, the first address's
// status: 1001 for a refused or reset connection, else that of the system
// error.
tbs_status_t brenx_connect_to_server_tcp(const brenx_rpc_trait_t* trait, brenx_server_conn* conn);
tbs_status_t brenx_connect_to_server_udp(const brenx_rpc_trait_t* trait, brenx_server_conn* conn);

// 1 when a TCP connection to the host's port 371 can be made within 0.9
// seconds, else 0.
int brenx_nonblock_connect_ping(const char* host);
inline constexpr int BRENX_PING_WAIT_MS = 900;

// At server start: caches server-side group lists for the lifetime of
// knob server_group_lifetime when that is above 0 (message 128 unless
// quiet; *enabled 1).  0, or the knob's failure.
tbs_status_t brenx_enable_server_group_substitution(int quiet, int* enabled);
