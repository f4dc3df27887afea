// The inventories of a qib's storage directory and of one pool kind's
// directory, and the pool identity file "pool_id" that each pool directory
// carries.
//
// "pool_id" is text: lines beginning with "#" are comments; the first other
// line (read up to 511 characters) holds
//     poolkind=<s|d|c> pool_oid=<oid> replica_uuid=<uuid> qib_oid=<oid>
// with the ids in dotted text form, followed by a newline; further lines
// are ignored.  The writer writes exactly that one line.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// Longest data line read from "pool_id", and longest field in it.
inline constexpr int MAP_POOL_ID_LINE_MAX = 511;
inline constexpr int MAP_POOL_ID_FIELD_MAX = 63;
// Pools asked of the database per batch of the pool walks.
inline constexpr int MAP_POOL_BATCH = 10;

// What "pool_id" says.
struct map_pool_stg_id_info_t {
    std::int32_t kind;  // 1 source, 2 derived object, 3 cleartext
    tbs_oid_t pool_oid;
    tbs_uuid_t replica_uuid;
    tbs_oid_t qib_oid;
};

// An item of a pool kind's inventory.
struct map_pool_stg_info_t {
    char* name;     // relative to the storage directory, or a pool map's source path
    char* path;     // full path
    std::int32_t mapped;  // 1: from the pool maps
    tbs_status_t status;  // 0, or that of a failed access or identity read
    map_pool_stg_id_info_t* id;  // null without a "pool_id"
};

// The storage directory's entries (names in the caller's area, each with
// the kind of storage item it is: an item number, 6, 7 or 8 for the qib's
// cleartext, derived-object and source pools, 0 for anything else), then
// the entries of "c", "d" and "s" as "<letter>/<name>".
tbs_status_t map_get_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                              std::int32_t** kinds);
// The pool maps' target paths, each with kind 0.
tbs_status_t map_get_remotepool_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                         std::int32_t** kinds);
// Reads "pool_id" of the pool directory.  A file that cannot be opened:
// 0 with *file_status its errno status and the record cleared; a malformed
// one: its message and a status (the file status untouched).
tbs_status_t map_get_pool_stg_id_info(qibinfo* qibh, const char* pool_dir,
                                      map_pool_stg_id_info_t* info, tbs_status_t* file_status);
// Writes "pool_id" for the pool at path, never through a link planted
// there: the line goes to a new file beside it that then takes the name.
tbs_status_t map_set_pool_stg_id_info(qibinfo* qibh, tbs_dbid_t pool, const char* path);
// The pools of one kind: those the pool maps name, then the kind's
// directory's entries, each with its identity.
tbs_status_t map_get_pool_stg_info(qibinfo* qibh, stg_area area, int kind, int* count,
                                   map_pool_stg_info_t** items);
// The relative path names of the qib's pools of the kinds (every kind when
// nkinds is 0), in the caller's area.
tbs_status_t map_get_all_pools_pnames(qibinfo* qibh, stg_area area, int nkinds,
                                      const std::int32_t* kinds, int* count, char*** names);
