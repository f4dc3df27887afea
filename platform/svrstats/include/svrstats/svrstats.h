// The server statistics service: a server hands it its listening sockets
// once (svrstats_register_sockvec) and, for every connection it accepts, a
// record of callbacks (svrstats_init_transp).  Statistics clients then ask
// on the server's own connections, through the service's program
// (SVRSTATS_PROGRAM version 1), and the service answers with what the
// callbacks give: the server's statistics pairs, its merged database
// statistics and its list of connections.
//
// Before it serves one of its own requests on a connection the service
// calls the record's dispatch callback with the transport, so that the
// server can tell a statistics connection from a client's.
//
// Main thread only (the event loop that serves the connections).
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "brenx/brenx_server_init.h"
#include "ks/rpc_svc.h"
#include "ks/stg.h"
#include "svrstats/num_stats.h"
#include "tbs/uuid.h"

struct brenx_handle;

// The merged database statistics of a server's handles on one database.
struct svrstats_db_stats_t {
    char db_path[1024];  // NUL-terminated
    char client[1024];
    std::int32_t clock_ticks;  // clock ticks per second
    std::int64_t queue_totals[5];
    num_stats_i cpu;       // clock ticks per timed call
    num_stats_d elapsed;   // seconds per timed call
    num_stats_d waits[6];  // lock waits: area 1 r, w, i; area 2 r, w, i
};

// One connection of the server.
struct svrstats_client_t {
    tbs_uuid_t uuid;          // the null uuid
    const char* name;         // an empty text
    unsigned char local[32];  // the connection's socket address
    unsigned char peer[32];   // the peer's
    std::int32_t kind;        // 1
};

// The callbacks allocate their answers from the area (which the service
// deletes after the reply) and answer 0.
using svrstats_stats_fn = int (*)(stg_area area, std::uint32_t* count, std::uint32_t** words);
using svrstats_db_fn = int (*)(stg_area area, std::uint32_t* count, svrstats_db_stats_t** records);
using svrstats_clients_fn = int (*)(stg_area area, std::uint32_t* count,
                                    svrstats_client_t** entries);
using svrstats_dispatch_fn = void (*)(void* ignored, ks_svcxprt* xprt);

inline constexpr std::int32_t SVRSTATS_CALLBACKS_VERSION = 3;

struct svrstats_callbacks_t {
    std::int32_t version;  // SVRSTATS_CALLBACKS_VERSION
    svrstats_stats_fn stats;
    svrstats_db_fn db;
    svrstats_clients_fn clients;
    svrstats_dispatch_fn dispatch;
    void* reserved1;  // null
    void* reserved2;  // null
};

// Once, with the server's listening sockets and the uuid it serves under.
// 0; 1001 for a socket list that cannot be (a negative count, a missing
// list or uuid).
int svrstats_register_sockvec(brenx_handle* broker, const brenx_socket_desc* sockets, int count,
                              const tbs_uuid_t* uuid);
// For every accepted connection, after the server's own program was
// registered on its transport.  0; 1001 for a record of another version or
// a missing transport, or when the service's program cannot be registered.
// A transport made anew at the address of a destroyed one simply gets the
// new record.
int svrstats_init_transp(ks_svcxprt* xprt, const svrstats_callbacks_t* callbacks);

// ---- The service's program -------------------------------------------------------

inline constexpr std::uint32_t SVRSTATS_PROGRAM = 0x20051801;
inline constexpr std::uint32_t SVRSTATS_VERSION = 1;
inline constexpr std::uint32_t SVRSTATS_PROC_NULL = 0;
inline constexpr std::uint32_t SVRSTATS_PROC_GET = 1;  // no arguments; svrstats_reply_t

// Bounds of a reply, both ways.
inline constexpr std::uint32_t SVRSTATS_MAX_WORDS = 4096;
inline constexpr std::uint32_t SVRSTATS_MAX_DB_RECORDS = 64;
inline constexpr std::uint32_t SVRSTATS_MAX_CLIENTS = 16384;

// Layout of the reply (XDR): int status; uuid the server registered (four
// u_int); u_int count and that many u_int statistics words; u_int count and
// that many database records (two strings of at most 1,023 bytes, int clock
// ticks, five hypers, the int accumulator's five ints, seven double
// accumulators as int count and four doubles: sum of squares, sum, minimum,
// maximum); u_int count and that many connections (uuid, string, 32 bytes
// fixed opaque twice, int kind).
struct svrstats_reply_t {
    std::int32_t status;
    tbs_uuid_t uuid;
    std::uint32_t n_words;
    std::uint32_t* words;
    std::uint32_t n_db;
    svrstats_db_stats_t* db;
    std::uint32_t n_clients;
    svrstats_client_t* clients;
};
// Decoding allocates the arrays and names with malloc; XDR_FREE frees them.
bool_t xdr_svrstats_reply_t(XDR* xdrs, svrstats_reply_t* reply);
