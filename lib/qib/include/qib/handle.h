// The qib handle: one record per replica of a qib that the process has met,
// the first argument of every repository operation, and the two process
// tables that find it.
//
// A handle carries the qib's identity (qib oid, replica uuid), its names and
// paths from the registry and the storage directory, the in-process database
// connection with its transaction state, the storage-server client, the
// owner's credentials, the per-handle caches and the mode flags.  Handles are
// made by the registrations (qib/map.h) and live until map_unregister_qib
// frees them; they are never moved, so callers keep plain pointers.
//
// Process tables: map_qib_list holds every handle made, in creation order;
// map_oid_qib_ht maps both replica uuids and qib oids (16-byte keys) to a
// handle.  Entries of the table are never removed: unregistering sets their
// handle to null.
//
// Main thread only.  Updates of the tables and of a handle's strings run with
// raises inhibited, so a raise never leaves a half-entered handle.
//
// Every operation that takes a handle checks it first (map_check_qibh): a
// null handle logs the internal error "Null QIB handle passed to libqib
// routine." and a handle without the magic word "Invalid QIB handle passed to
// libqib routine: 0x%lx."; the operation then returns 1001, or its negative
// answer (0, false, "?").
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "db/db.h"
#include "ks/credutl_cred.h"
#include "ks/hash.h"
#include "ks/list.h"
#include "ks/rt.h"
#include "ks/stg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct poolmap_entry_t;  // platform/poolmap
struct qibsvr_handle;    // client of the storage server (qib/qibsvr.h)

inline constexpr std::uint32_t QIB_MAGIC = 0x0B0B0B0Bu;

// Sizes of the per-handle caches that are fixed arrays.
inline constexpr int MAP_WKOBJ_SLOTS = 88;  // well-known indexes 0 .. 87
inline constexpr int MAP_POOLKIND_SLOTS = 8;
inline constexpr int MAP_TSOP_WC_SLOTS = 8;
inline constexpr int MAP_MASTER_SLOTS = 128;
inline constexpr int MAP_USEROBJ_SLOTS = 4;

// Pool kinds, the index of the pool directory paths.
inline constexpr int MAP_POOLKIND_SOURCE = 1;
inline constexpr int MAP_POOLKIND_DO = 2;
inline constexpr int MAP_POOLKIND_CLEARTEXT = 3;

// A cache kept in a hash table: the table (made on the first save), the
// enable switch and the statistics; count is the number of entries of a
// bounded table.
struct map_hash_cache_t {
    hash_table* table;
    int enabled;
    int probes;
    int hits;
    int count;
};

// The pool maps handed to the translations: count and the two tables of
// equal length (source paths relative to the storage directory, targets).
struct map_poolmap_rec_t {
    std::int32_t count;
    poolmap_entry_t* sources;
    poolmap_entry_t* targets;
};

struct map_poolkind_slot_t {
    tbs_dbid_t pool;
    std::int32_t kind;
};
struct map_tsop_wc_slot_t {
    tbs_dbid_t eltype;
    std::int32_t whole_copy;
};
struct map_master_slot_t {
    tbs_dbid_t dbid;
    tbs_dbid_t master;
};
// A user identity: its kind (the domain the identity belongs to, as the
// database's look-up takes it) and name, and the user it names.
struct map_userobj_slot_t {
    tbs_dbid_t domain;
    char* name;  // owned by the cache
    tbs_dbid_t dbid;
};

struct map_slot_stats_t {
    int enabled;
    int probes;
    int hits;
};

struct qibinfo {
    std::uint32_t magic;     // QIB_MAGIC
    tbs_oid_t qib_oid;       // shared by all replicas of the qib
    tbs_uuid_t replica_uuid; // the key of the handle
    std::int32_t reg_time;   // last registration or refresh from the registry
    char* host_name;         // host of the storage directory
    char* local_path;        // storage directory on that host
    char* global_path;       // network-wide path; may be "<no-gpath>"
    char* mount_dir;         // where the qib is mounted on this host
    char* tag;               // registry tag
    char* pool_dir[4];       // by pool kind 1 .. 3; index 0 unused

    // Database connection and transactions.
    db_handle* dbh;           // null while closed
    std::uint32_t gen_num;    // generation seen after the open; all ones unknown
    int idle_close_on;        // close 60 seconds after the last transaction
    rt_event* idle_timer;
    rt_event* group_timer;    // pending end of an operation group
    std::int32_t area;        // lock area of the open transaction; 0 none
    std::int32_t intent;      // 1 read, 2 write, 3 write (the database runs 2)
    int in_trans;             // a map-level transaction is open
    std::int32_t level;       // open map-level transactions
    std::int32_t explicit_count;  // levels held by callers across entries
    int half_committed;
    int saved_suspend;        // stop-signal inhibition depth at the outermost start
    std::int32_t last_use;    // last open, start, end or abort

    qibsvr_handle* svr_client;
    std::int32_t svr_contact_time;

    credutl_sid_credentials_t owner_sid;  // nobody until fetched
    credutl_credentials_t owner_creds;    // user -1 until converted

    // Caches (qib/map_cache.h).
    tbs_dbid_t wkobj[MAP_WKOBJ_SLOTS];  // index 1: the repository object
    int wkobj_probes;
    int wkobj_hits;
    map_hash_cache_t mtype_cache;
    map_poolkind_slot_t poolkind[MAP_POOLKIND_SLOTS];
    map_slot_stats_t poolkind_stats;
    map_tsop_wc_slot_t tsop_wc[MAP_TSOP_WC_SLOTS];
    map_slot_stats_t tsop_wc_stats;
    map_hash_cache_t name_cache;
    stg_area name_area;               // the cached names
    map_hash_cache_t dbid_cache;      // dbid to {dbid, oid}; count for both tables
    hash_table* oid_cache;            // oid to the dbid_cache entry

    int making_qib;
    int replicated;       // repository object flag 0x40
    int replaying;
    int repairing;
    int fix_ignore_locks;
    std::int32_t server_identity;
    tbs_oid_t exporter_replica;

    map_master_slot_t master[MAP_MASTER_SLOTS];
    map_slot_stats_t master_stats;

    int pc_line_count;             // repository object flag 0x1000
    std::int32_t feature_level;
    int refresh_needed;
    std::int32_t flags_read_time;
    int process_qib_flags[2];      // repository object flags 0x20000, 0x100000

    stg_area poolmap_area;
    map_poolmap_rec_t poolmaps;

    map_userobj_slot_t userobj[MAP_USEROBJ_SLOTS];
    map_slot_stats_t userobj_stats;
    map_hash_cache_t objflags_cache;
    map_hash_cache_t objperm_cache;
    credutl_whole_credentials_t objperm_creds;  // the caller the entries were read for
    int wcred_support;
    map_hash_cache_t objtype_cache;

    char* domain_name;
    tbs_dbid_t domain_dbid;

    int locality_known;
    int is_local;

    int zephfs_known;
    int zephfs_available;
    std::uint8_t zephfs_addr[32];
    std::int32_t zephfs_time;
    std::uint32_t zephfs_flags;

    int cmd_stack_gen;
    map_hash_cache_t fstat_cache;
    std::int32_t open_cursors;
    std::int32_t acl_enforcement;      // 0 not read yet
    // Replica dbid to preservation mode 1 .. 3; always in use (enabled is
    // kept 1), without statistics.
    map_hash_cache_t preserve_mode_cache;
    std::int32_t quick_read_state;     // 0 not tried, 1 refused, 2 accepted
    std::int32_t acl_recovery_time;
    int acl_recovery_mode;
    int acl_recovery_quiet;
    int acls_off;
    map_hash_cache_t eacl_cache;
    map_hash_cache_t ver_elem_cache;
    map_hash_cache_t ver_branch_cache;
};

inline constexpr std::uint32_t MAP_GEN_NUM_UNKNOWN = 0xffffffffu;

// ---- Process state ---------------------------------------------------------

extern list_t* map_qib_list;        // every handle made, in creation order
extern hash_table* map_oid_qib_ht;  // replica uuids and qib oids to handles
extern int map_is_server;
extern int map_enable_caching;      // the caching state new handles start with

// ---- The handle check ------------------------------------------------------

// 0 for a handle with the magic word; 1001 after the internal error for a
// null or a bad one.
tbs_status_t map_check_qibh(const qibinfo* qibh);
// The same without the log: whether the handle is one.
inline bool map_qibh_ok(const qibinfo* qibh) {
    return qibh != nullptr && qibh->magic == QIB_MAGIC;
}

// ---- Records and tables ----------------------------------------------------

// A new record as at creation (not yet in map_oid_qib_ht), appended to
// map_qib_list.
qibinfo* map_new_qibinfo();
// Enters the handle under both keys.  Under the replica uuid an entry that
// holds a handle logs "Unexpected error." and takes the new one anyway;
// under the qib oid the old handle stays when it has a mount directory and
// the new one has none.
void map_add_oid_qibinfo(const tbs_uuid_t* replica_uuid, const tbs_oid_t* qib_oid,
                         qibinfo* qibh);
// The handle of the replica, or null.
qibinfo* map_lookup_replica_qibinfo(const tbs_uuid_t* replica_uuid);
// Clears both table entries of the handle, frees it and clears *qibh.
tbs_status_t map_unregister_qib(qibinfo** qibh);
// Removes the handle from map_qib_list and frees it with all it owns.
void map_free_qibinfo(qibinfo* qibh);
// Releases the storage-server client and clears *qibh; the handle stays.
tbs_status_t map_close_resources(qibinfo** qibh);

tbs_status_t map_set_server();
int map_get_is_server();

// Copies of the identity; 1001 after "Unexpected error." when it is null
// (the copy is made).
tbs_status_t map_get_qib_oid(const qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t map_get_replica_oid(const qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t map_get_replica_uuid(const qibinfo* qibh, tbs_uuid_t* uuid);
