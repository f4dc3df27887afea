// Reaching a qib: the registrations that find or make its handle (by qib
// oid, replica uuid, storage directory or tag), the names kept in the handle
// from the registry, the storage items of a storage directory with the pool
// paths, the identity files "qib_oid" and "replica_uuid", and the pool maps.
//
// Common arguments: quiet (nonzero: print nothing on failure, only return the
// status); region (a registry region; the default region comes from
// rgy_get_default_region).  The strings handed out belong to the handle
// unless said otherwise.
//
// Registry databases and items read (numbers as the registry client takes
// them): database 2, the object registry (no region), keyed by item 15 (the
// qib's family uuid: the qib oid read as a uuid) or item 16 (the replica
// uuid), items 16, 5 (host-local storage path) and 3 (host); database 3, the
// tag registry (per region), keyed by item 16 or item 10 (the tag), items 10,
// 3, 2 (global storage path) and 7 (mount options).
#pragma once

#include <cstddef>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// The global path the registry holds when a qib has none.
inline constexpr const char* MAP_NO_GPATH = "<no-gpath>";

// Registry lookups are made in batches of this many entries.
inline constexpr int MAP_RGY_BATCH = 100;

// ---- Registration --------------------------------------------------------------

// Registers a replica whose identity and names the caller knows (any name
// may be null); with skip_check the open check is not asked.  1001 for a
// null qib oid; 1063 when the open check refuses (the handle stays
// registered).
tbs_status_t map_long_register_replica(const tbs_uuid_t* replica_uuid, const tbs_oid_t* qib_oid,
                                       const char* mount_dir, const char* global_path,
                                       const char* host, const char* local_path, int quiet,
                                       int skip_check, qibinfo** qibh);
// Registers a replica from the registry; mode 1 also reads the global path
// from the tag registry.  host and path serve only in message 74.  A handle
// whose paths are known and at most 60 seconds old is not refreshed.
tbs_status_t map_register_replica_from_rgy_host(const tbs_uuid_t* replica_uuid,
                                                const char* rgy_host, const char* region,
                                                int mode, const char* host, const char* path,
                                                int quiet, qibinfo** qibh);
tbs_status_t map_register_replica_from_rgy(const tbs_uuid_t* replica_uuid, const char* host,
                                           const char* path, int quiet, qibinfo** qibh);
// Finds or opens the qib with the oid; *unique: fewer than two tags of the
// qib in the region.
tbs_status_t map_qib_oid_to_qibh(const tbs_oid_t* qib_oid, int quiet, qibinfo** qibh,
                                 int* unique);
tbs_status_t map_qib_oid_to_qibh_genl(const tbs_oid_t* qib_oid, int use_rgy, int quiet,
                                      qibinfo** qibh, int* via_rgy, int* unique);
// Opens the qib of the storage directory (its "qib_oid" and "replica_uuid";
// a directory without "replica_uuid" gets a fresh uuid for this process).
tbs_status_t map_stg_pname_to_qibh(const char* stg_pname, int quiet, int skip_check,
                                   qibinfo** qibh);
// Opens the qib registered under the tag in the default region.
tbs_status_t map_tag_to_qibh(const char* tag, int quiet, qibinfo** qibh);

// ---- Registry names -------------------------------------------------------------

// Copies a string item of a registry entry: 1, or 0 after the message (with
// the uuid and the status text) unless quiet.  No buffer: 1 at once.
struct rgy_entry;
int map_get_string_from_entry(const rgy_entry* entry, int item, int length, char* buf,
                              const imsg_msg_table* table, int index, const tbs_uuid_t* uuid,
                              int quiet);
void map_show_error_and_uuid(const imsg_msg_table* table, int index, const tbs_uuid_t* uuid,
                             tbs_status_t status);
// The tag entries of one replica in the region: the first one read whole
// fills the buffers given; *count counts every entry.  0, or 1002 when none
// was read.
tbs_status_t map_get_replica_taginfo(const tbs_uuid_t* replica_uuid, const char* region,
                                     int quiet, int tag_len, char* tag, int host_len,
                                     char* host, int gpath_len, char* gpath, int* count);
// Chooses the first replica of the family with a tag in the region: its
// uuid, tag (1024), host (256), local path (may be null) and global path
// (1024); *several: more than one tag of the qib in the region.
tbs_status_t map_rgy_getinfo_from_family_uuid(const tbs_uuid_t* family, const char* region,
                                              int quiet, tbs_uuid_t* replica_uuid, char* tag,
                                              char* host, char* local_path, char* gpath,
                                              int* several);
tbs_status_t map_rgy_getinfo_from_uuid_long(const tbs_uuid_t* replica_uuid, int quiet,
                                            int host_len, char* host, int mode, int local_len,
                                            char* local_path, int gpath_len, char* gpath,
                                            int gpath_required, const char* rgy_host,
                                            const char* region);
tbs_status_t map_rgy_getinfo_from_uuid(const tbs_uuid_t* replica_uuid, int quiet, int host_len,
                                       char* host, int local_len, char* local_path,
                                       int gpath_len, char* gpath);
tbs_status_t map_get_default_qibtag_by_oid(const tbs_oid_t* qib_oid, int quiet, int tag_len,
                                           char* tag);
tbs_status_t map_get_default_qibtag_by_stgpname(const char* stg_pname, int quiet, int tag_len,
                                                char* tag);

// Stores the given names (null leaves a field alone).  A change of the host
// clears the locality and file-transfer state; any change drops the pool
// directory paths.
void map_fill_in_pnames(qibinfo* qibh, const char* mount_dir, const char* global_path,
                        const char* host, const char* local_path);

tbs_status_t map_get_tag(qibinfo* qibh, int quiet, const char** tag);
tbs_status_t map_get_mount_dir_pname(qibinfo* qibh, int quiet, int accept_tag,
                                     const char** path);
tbs_status_t map_get_stg_pname(qibinfo* qibh, const char** path);
tbs_status_t map_get_fsname(qibinfo* qibh, const char** host, const char** local_path);
// Whether the storage host is this host.  Without a host name from the
// registry: not local, and not cached.
int map_is_local_qib(qibinfo* qibh);
// The name of the qib in messages: the mount directory, the tag, the global
// path, "host:path", the replica uuid's text, or "?".
const char* map_get_any_qib_name(qibinfo* qibh);

// ---- Storage items and pool paths -----------------------------------------------

// Storage items of a storage directory.
enum : int {
    MAP_STG_DB = 1,
    MAP_STG_DB_LOGS = 2,
    MAP_STG_CLEARTEXT_POOLS = 3,
    MAP_STG_DO_POOLS = 4,
    MAP_STG_SOURCE_POOLS = 5,
    MAP_STG_DB_REFORMAT = 9,
    MAP_STG_DUMP_DONE = 10,
    MAP_STG_DUMP_INPROG = 11,
    MAP_STG_QIB_OID = 12,
    MAP_STG_REPLICA_UUID = 13,
    MAP_STG_PID = 15,
    MAP_STG_PID_ADMIN = 16,
    MAP_STG_IDENTITY = 17,
    MAP_STG_SCRUBBER_PARAMS = 18,
    MAP_STG_SERVER_CONF = 19,
    MAP_STG_ROOT = 20,
    MAP_STG_SETUP_LOG = 21,
    MAP_STG_ADMIN = 22,
    MAP_STG_QIB_SPACE = 23,
    MAP_STG_DO_SPACE = 24,
    MAP_STG_WNDX_ACLS = 25,
    MAP_STG_HOSTNAME = 27,
    MAP_STG_SMSETTINGS = 28,
};

// The leaf name of the item; items without one give "" and 1002 after
// message 46.
tbs_status_t map_get_stg_item_leaf_name(int item, const char** name);
// The leaf, or the host-local or global storage path, "/" and the leaf, in
// one process-wide buffer that the next call overwrites.
tbs_status_t map_get_stg_item_name(qibinfo* qibh, int item, int leaf_only, int host_local,
                                   const char** path);
// Verdict 0: the directory holds the expected qib and replica (or nothing
// was expected); 1: it is not a storage directory; 2: it holds another.
tbs_status_t map_vrfy_stg_path(const char* path, const tbs_oid_t* expected_oid,
                               const tbs_uuid_t* expected_uuid, int* verdict, tbs_oid_t* qib_oid,
                               tbs_uuid_t* replica_uuid);
tbs_status_t map_pool_id_poolkind_from_str(const char* name, int* kind);
tbs_status_t map_pool_id_poolkind_to_str(int kind, const char** name);
tbs_status_t map_get_pool_dir_pname(qibinfo* qibh, int kind, int relative, const char** path);
tbs_status_t map_get_pool_pname(qibinfo* qibh, int kind, const char* pool_name, int relative,
                                std::size_t length, char* buf);

// ---- Identity files ----------------------------------------------------------------

// Write "qib_oid" or "replica_uuid" in the storage directory: one line, the
// id's dotted text and a newline, created exclusively and without following
// a link, then protected to 0444.  1001 after the message on any failure
// (nothing is left behind under the name by a failed write).
tbs_status_t map_make_qib_oid_file(const char* stg_pname, const tbs_oid_t* qib_oid);
tbs_status_t map_make_replica_uuid_file(const char* stg_pname, const tbs_uuid_t* replica_uuid);
// Read them; on failure the output is the null id.  A missing "replica_uuid"
// gives 1052.
tbs_status_t map_read_qib_oid(const char* stg_pname, int quiet, tbs_oid_t* qib_oid);
tbs_status_t map_read_replica_uuid(const char* stg_pname, int quiet, tbs_uuid_t* replica_uuid);
// Loud forms that leave the output untouched on failure.
tbs_status_t map_stg_pname_to_qib_uuid(const char* stg_pname, tbs_oid_t* qib_oid);
tbs_status_t map_stg_pname_to_replica_uuid(const char* stg_pname, tbs_uuid_t* replica_uuid);

// ---- Pool maps ------------------------------------------------------------------------

// Rebuilds the handle's pool maps from the mount options of the replica's tag
// registry entry ("poolmap=<relative path>:<target>" options).
tbs_status_t map_fill_in_poolmaps_from_rgy(qibinfo* qibh, const char* rgy_host,
                                           const char* region);
tbs_status_t map_fill_in_poolmaps(qibinfo* qibh, const char* rgy_host, const char* region);
qibinfo* map_init_poolmaps(qibinfo* qibh);
tbs_status_t map_get_poolmaps(qibinfo* qibh, map_poolmap_rec_t* rec);
// Translations; an empty buffer: no map applies.
tbs_status_t map_get_pool_mapping(const map_poolmap_rec_t* rec, const char* pool_path,
                                  std::size_t length, char* buf);
tbs_status_t map_translate_qrel_pathname(const map_poolmap_rec_t* rec, const char* path,
                                         std::size_t length, char* buf);
