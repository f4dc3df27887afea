// View handles and the shared connections behind them.
//
// A view handle is a caller's own small record pointing to the shared
// handle of its view: the one connection to the view's server, shared by
// every handle on that view and counted by them.  Released shared handles
// are parked for reuse (at most VIEW_MAX_PARKED, of which at most
// VIEW_MAX_PARKED_SOCKETS keep their connection) and destroyed after
// VIEW_PARK_SECONDS of disuse by a close check on the event loop.
//
// Shared handles are found by view uuid, transport and the caller's user
// identity (uuid table) or by view tag, transport and user identity (tag
// table): no caller rides another user's connection.
//
// One thread at a time: the tables change inside raise-inhibit sections.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "brenx/brenx_connect.h"
#include "ks/credutl_sid.h"
#include "ks/rt.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "view/view_proto.h"

inline constexpr int VIEW_HASH_BUCKETS = 10;
inline constexpr int VIEW_MAX_PARKED = 5;
inline constexpr int VIEW_MAX_PARKED_SOCKETS = 2;
inline constexpr int VIEW_PARK_SECONDS = 60;
inline constexpr int VIEW_CLOSE_CHECK_SECONDS = 61;
inline constexpr int VIEW_MAX_CONTACTS = 36;
inline constexpr int VIEW_TCP_TIMEOUT = 305;
inline constexpr int VIEW_UDP_TIMEOUT = 65;
inline constexpr int VIEW_CONTACT_TIMEOUT = 5;
inline constexpr int VIEW_LONG_TIMEOUT = 86400;  // recover, dump, load
inline constexpr int VIEW_UDP_RETRY = 3;
inline constexpr int VIEW_HOSTNAME_SIZE = 64;
inline constexpr const char* RESTRICTED_HANDLE_NO_GPATH =
    "<restricted use view handle - no gpath specified>";
inline constexpr const char* VIEW_NO_GPATH = "<no-gpath>";

struct view_shared_handle {
    std::uint32_t stamp;  // connection stamp: the first word of every request
    std::uint32_t xid;
    brenx_server_conn conn;
    tbs_uuid_t uuid;
    char* local_path;
    char* host_path;
    char* host;
    char* tag;
    int tcp;
    std::int64_t contact_time;
    std::int64_t lru_time;
    view_shared_handle* uuid_next;
    view_shared_handle* lru_prev;  // the LRU of parked handles
    view_shared_handle* lru_next;
    view_shared_handle* tag_next;
    int refcount;
    int uuid_bucket;  // -1 when not in the table
    int tag_bucket;
    std::uint32_t level;
    std::uint32_t automatic;        // property 14 as last read
    int automatic_known;
    credutl_sid_t user;             // the user who entered it in the tables
    int bad;                        // the connection broke: nothing more is sent
};

struct view_handle_rec {
    view_shared_handle* vsh;
    std::uint32_t timeout_sec;
    std::uint32_t timeout_usec;
    view_bhandle_t bhandle;
};
using view_handle = view_handle_rec*;

tbs_status_t view_get_handle(const char* stg, int tcp, view_handle* out);
tbs_status_t view_get_handle_by_uuid(const tbs_uuid_t* uuid, const char* last_host,
                                     const char* last_path, int tcp, view_handle* out);
tbs_status_t view_get_handle_by_tag(const char* tag, int tcp, view_handle* out);
tbs_status_t view_get_handle_config(const char* global_path, const char* host,
                                    const char* host_path, const tbs_uuid_t* uuid, int tcp,
                                    view_handle* out);
tbs_status_t view_dup_handle(view_handle h, view_handle* out);
void view_free_handle(view_handle h);
void view_free_cached_handles();
tbs_status_t view_verify_cached_handle(view_handle h);
int view_handle_failure_cleanup(view_handle h);
void view_void_shared_handle(view_shared_handle* vsh);
const char* view_get_path(view_handle h);
int view_is_restricted_handle(view_handle h);
const char* view_get_host_path(view_handle h);
const char* view_get_host(view_handle h);
tbs_uuid_t view_get_uuid(view_handle h);
tbs_status_t view_get_addr(view_handle h, struct sockaddr_storage* out);

// The registry's view-tag entry of the tag in the default region: the
// view's uuid, server host and global path, and the view object's host
// path (buffers may be null).
tbs_status_t view_rgy_getinfo(const char* tag, tbs_uuid_t* uuid, int host_size, char* host,
                              int global_size, char* global, int host_path_size, char* host_path);

// The build-session handle the handle's requests carry.
void view_get_bhandle(view_handle h, view_bhandle_t* out);
void view_set_bhandle(view_handle h, const view_bhandle_t* in);

// ---- For tests and benchmarks -----------------------------------------------------------

struct view_handle_cache_stats_t {
    int parked;         // view_num_cached_handles
    int parked_sockets; // view_num_cached_sockets
    int in_uuid_table;
    int in_tag_table;
    int timer_pending;
    int last_timer_seconds;  // the delay of the last close check scheduled
};
void view_handle_cache_stats(view_handle_cache_stats_t* out);
// The module's clock in seconds (null: the time of day).
void view_handle_set_clock_for_test(std::int64_t (*now)());
// The contact's time-out in milliseconds (0: the usual 5 seconds).
void view_handle_set_contact_timeout_for_test(int milliseconds);
// Runs the close check as its timer would.
void view_handle_close_check_for_test();
// Destroys every shared handle and resets the tables.
void view_handle_reset_for_test();
