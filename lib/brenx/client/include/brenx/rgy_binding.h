// Bindings to registry hosts, the registry host with its backups, and the
// registry region of this process.
//
// Every registry call goes to the location broker of a registry host.  A
// binding is one row of the process-wide table rpc_binding: a registry host,
// an access mode (0 lookups, 1 updates, which carry the caller's
// credentials) with the broker handle opened for it, and one entry cache
// per registry database.  Rows live until the process ends and are reused:
// lookups of a host share its first row of any mode, updates share a row of
// mode 1; a row nobody uses may be taken over for another host.  An update
// bind first drops the entry caches of the database (all twelve for
// database 12) on every row of the host.
//
// Callers hold registry_cache_lock from the bind to the unbind and while
// they use a binding's caches.  A handle index outside the table is a
// programming error (assertion failure).
//
// The registry host comes from rgy_hosts.conf (read once per process until
// rgy_hostname_cache_inval); a bind without a host fails over from it to
// the backup hosts of that file while the answer is 1004 (no answer in
// time) or 1029 (not a registry server).  The default region is the first
// word of rgy_region.conf or the process override, or, for web users with
// ZEPHWEB_USER_REGION_MAPFILE set, the user's region from that map.
#pragma once

#include <cstdint>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_service.h"
#include "brenx/rgy_entry.h"
#include "ks/zephthread.h"
#include "tbs/types.h"

inline constexpr tbs_status_t RGY_ST_MODIFIED = 1026;             // "registry has been modified"
inline constexpr tbs_status_t RGY_ST_NOT_REGISTRY_SERVER = 1029;  // not a registry server
inline constexpr int RGY_MODE_LOOKUP = 0;
inline constexpr int RGY_MODE_UPDATE = 1;
inline constexpr int RGY_BINDING_FIRST_ROWS = 8;
inline constexpr const char* RGY_USER_REGION_MAPFILE_ENV = "ZEPHWEB_USER_REGION_MAPFILE";

struct rgy_db_cache;

struct rgy_binding {
    std::int32_t refcount;         // current users; 0: may be taken over
    std::int32_t mode;             // 0 lookups, 1 updates (the broker handle's authentication)
    ::brenx_handle* brenx_handle;  // null marks a free row
    char host[64];
    rgy_db_cache* caches[RGY_DB_COUNT];
};

struct rgy_rpc_handle_t {
    std::int32_t index;  // row of rpc_binding, -1 for none
};
inline constexpr rgy_rpc_handle_t RGY_RPC_HANDLE_NULL = {-1};

extern rgy_binding* rpc_binding;
extern int rpc_binding_count;

// Recursive; held by every registry call from its bind to its unbind and
// always taken before brenx_call_lock.
extern zephthread_mutex registry_cache_lock;

// Holds registry_cache_lock for a scope.
class rgy_lock_guard : public brenx_mutex_guard {
public:
    rgy_lock_guard() : brenx_mutex_guard(&registry_cache_lock) {}
};

// 0 and a handle with one reference; 1072 for a null or empty host, a host
// of 64 characters or more or a null out handle; the broker handle's
// failure.  db is 0 .. 11, or 12 for all databases.
tbs_status_t rgy_bind_handle(const char* host, rgy_rpc_handle_t* out, int mode, int db);
// Drops the reference and nulls the handle; nothing for a null pointer, a
// negative index or a free row.
void rgy_unbind_handle(rgy_rpc_handle_t* handle);
// As rgy_bind_handle; with *host null binds to the registry host with
// fail-over.  *host names the host finally tried (a buffer of the calling
// thread, valid until its next registry-host call), null when the default
// host and every backup failed (then 1001).
tbs_status_t rgy_bind_handle_or_default(const char** host, rgy_rpc_handle_t* out, int mode, int db);
brenx_handle* rgy_brenx_handle(const rgy_rpc_handle_t* handle);

// A pointer to the calling thread's copy of the registry host; the hosts
// file's read status when it cannot be read.
tbs_status_t rgy_load_svrloc(const char** host);
// Heap copies (stg_free) of the registry host; 1062 when no memory.
tbs_status_t rgy_get_default_server(char** host);
tbs_status_t rgy_get_server_host(char** host);
tbs_status_t rgy_get_server_host_sil(char** host);
tbs_status_t rgy_hostname_cache_inval();
// A heap copy of the hosts file's backup list; 1072 for a null pointer.
tbs_status_t rgy_get_cached_backup_list(char** list);

// A pointer to the calling thread's copy of the default region (at most 32
// characters); 1072 for a null pointer; the file readers' statuses.
tbs_status_t rgy_get_default_region(const char** region);
// The default region into buf; 1072 for a null buffer or one without room
// for the region and its terminator.
tbs_status_t rgy_fetch_default_region(int size, char* buf);
tbs_status_t rgy_set_process_default_region(const char* region);

// Releases every row (broker handles and caches) and the table, then
// traces the cache counters; registered to run at process exit.
void rgy_deallocate_bindings();

// Test support: releases the table as at exit and forgets the registry host.
void rgy_reset_bindings_for_test();
