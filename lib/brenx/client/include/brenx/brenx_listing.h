// Scheduling reports, the broker's server list, connectable entries, local
// paths and the remote-build hello, through a host's location broker.
//
// Every call holds brenx_call_lock for its whole run; a failed call prints
// "<call> call failed" with the RPC error and returns 1004 (1007 where
// said); a reply status other than 0 is returned with the outputs
// untouched.
//
// Listed server record (brenx_server_rec_t, brenx_proto.h): the packed
// record a page of the server list decodes into, 62 fixed bytes, the name
// and a NUL, rounded up to 4 bytes.
//
// Server entry list: a circular chain (llist_d) whose head the caller owns;
// each node a heap block holding the chain links and one listed record.
//
// Connectable server entry: a block from the caller's storage area with the
// listed server's cursor, program, version and transport, the broker
// address (of a family the server listens on) carrying the server's port,
// the uuid, state, process id and name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_proto.h"
#include "ks/list.h"
#include "ks/stg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// The page buffer of a matching walk, and the most a page may ask for.
inline constexpr std::uint32_t BRENX_LIST_PAGE_BYTES = 1088;
inline constexpr std::size_t BRENX_LOCAL_PATH_SIZE = 1024;  // path and terminator
inline constexpr int BRENX_REMOTE_BUILD_NAME_MAX = 63;

// A node of a server entry list: the links, then room for any record a page
// holds.
struct brenx_server_list_node {
    llist_d link;
    char rec[BRENX_LIST_PAGE_BYTES];
};
inline const brenx_server_rec_t* brenx_server_list_rec(const brenx_server_list_node* node) {
    return reinterpret_cast<const brenx_server_rec_t*>(node->rec);
}

struct brenx_server_conn_entry {
    std::uint32_t cursor;
    std::uint32_t prog;
    std::uint32_t vers;
    std::uint32_t protocol;
    brenx_sockaddr_t addr;
    tbs_uuid_t uuid;
    std::uint32_t state;
    std::int32_t pid;
    std::uint16_t name_len;
    char name[2];  // name_len bytes and a NUL
};
inline constexpr std::uint32_t BRENX_SERVER_CONN_ENTRY_SIZE = 1100;

// What a filter of the matching walk takes as "any".
inline constexpr std::int64_t BRENX_MATCH_ANY = -1;

// Scheduling report of the calling process for the object it serves; a null
// handle opens one to the local broker over the service transport for the
// call.
tbs_status_t brenx_sched_info(brenx_handle* handle, const tbs_uuid_t* uuid,
                              const brenx_sched_params_t* params);

// The broker's answer to a remote-build hello (name at most 63 characters).
// The three ints, the time and the texts are filled whatever the status;
// a text that does not fit its buffer (size bytes with the terminator) is
// left empty and the status becomes 1001.  A failed call prints
// "<name>: brenx_remote_build_hi call failed" and returns 1004.
tbs_status_t brenx_remote_build_request_hi(brenx_handle* handle, const char* name,
                                           std::uint32_t uid, std::uint32_t gid, int* i1, int* i2,
                                           time_t* time, int* i3, char* text1, int text1_size,
                                           char* text2, int text2_size, char* text3,
                                           int text3_size);

// One page of the broker's server list decoded into buf (buf_size bytes;
// the request asks for at most 8744): the next cursor (the last record's),
// the bytes used and whether the list is complete.  1072 for a null buffer;
// 1001 when the broker made no progress (the next cursor is the one sent and
// the list is not complete).
tbs_status_t brenx_list_servers(brenx_handle* handle, std::uint32_t cursor, std::uint32_t buf_size,
                                char* buf, std::uint32_t* next_cursor, std::uint32_t* bytes_used,
                                int* complete);
// Every listed server that matches all filters, appended to the chain at
// head (emptied first) in the broker's order; BRENX_MATCH_ANY (the numbers)
// and null (uuid, name) match anything.  1001 for a null head, a page
// without progress or a node that cannot be allocated; a failed page
// empties the chain and returns its status.
tbs_status_t brenx_list_matching_servers(brenx_handle* handle, std::int64_t prog, std::int64_t vers,
                                         std::int64_t protocol, std::int64_t port,
                                         const tbs_uuid_t* uuid, std::int64_t pid, const char* name,
                                         llist_d* head);
// A connectable entry for a listed record from the area, or null when no
// broker address has a family the server listens on or the area is out of
// room.
brenx_server_conn_entry* brenx_get_server_entry(brenx_handle* handle,
                                                const brenx_server_list_node* node, stg_area area);
// Unlinks and frees every node; the head stays, empty.
void brenx_destroy_server_entry_list(llist_d* head);

// The path on the broker's host for a path name (host null or "": the host
// that holds the path) into buf, BRENX_LOCAL_PATH_SIZE bytes: 0; 1001 when
// the path's host cannot be found or the answer does not fit; the handle's
// status; 1007 when the broker lacks the call, 1004 for another failed call.
tbs_status_t brenx_get_local_path(const char* host, const char* path, std::uint32_t value,
                                  char* buf);
