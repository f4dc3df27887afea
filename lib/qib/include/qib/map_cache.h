// The per-handle caches of facts the repository operations read again and
// again, and the cache actions that switch them on and off, flush them and
// print their statistics, for one handle or for every handle together with
// the process default.
#pragma once

#include "qib/handle.h"
#include "tbs/xdr_records.h"

// Cache actions (qib_cache_actn_t).
enum : qib_cache_actn_t {
    QIB_CACHE_ENABLE = 1,
    QIB_CACHE_DISABLE = 2,
    QIB_CACHE_FLUSH = 3,
    QIB_CACHE_PRINT_STATS = 4,
    QIB_CACHE_PUSH_ENABLE = 5,
    QIB_CACHE_PUSH_DISABLE = 6,
    QIB_CACHE_POP = 7,
};

// Applies the action to the handle's caches, or with a null handle to every
// handle of the process (and, as the action and set_default say, to the
// process default and the stack of pushed states).
tbs_status_t map_all_cache_action(qibinfo* qibh, int action, int set_default);

// Bounds of the hash caches (entries; the oldest is dropped past them).
inline constexpr int MAP_MTYPE_CACHE_MAX = 256;
inline constexpr int MAP_OID_CACHE_MAX = 128;
inline constexpr int MAP_OBJFLAGS_CACHE_MAX = 128;
inline constexpr int MAP_OBJPERM_CACHE_MAX = 128;
inline constexpr int MAP_OBJTYPE_CACHE_MAX = 64;
inline constexpr int MAP_FSTAT_CACHE_MAX = 8;
inline constexpr int MAP_EACL_CACHE_MAX = 32;

// The process-wide stack of pushed caching states (1 enabled, 2 disabled):
// entry 0 holds the state before the first push; stack_ptr is the top.
int map_cache_stack_ptr();
int map_cache_stack_entry(int index);

// Per-cache actions (in the order map_all_cache_action applies them).
tbs_status_t map_wkobj_cache_action(qibinfo* qibh, int action);
tbs_status_t map_mtype_cache_action(qibinfo* qibh, int action);
tbs_status_t map_poolkind_cache_action(qibinfo* qibh, int action);
tbs_status_t map_tsop_wc_mgr_cache_action(qibinfo* qibh, int action);
tbs_status_t map_name_cache_action(qibinfo* qibh, int action);
tbs_status_t map_oid_cache_action(qibinfo* qibh, int action);
tbs_status_t map_userobj_cache_action(qibinfo* qibh, int action);
tbs_status_t map_objflags_cache_action(qibinfo* qibh, int action);
tbs_status_t map_objtype_cache_action(qibinfo* qibh, int action);
tbs_status_t map_fstat_cache_action(qibinfo* qibh, int action);
tbs_status_t map_master_cache_action(qibinfo* qibh, int action);
tbs_status_t map_acl_enforcement_cache_action(qibinfo* qibh, int action);
tbs_status_t map_feature_level_cache_action(qibinfo* qibh, int action);
tbs_status_t map_wndx_preserve_mode_cache_action(qibinfo* qibh, int action);
tbs_status_t map_effective_acl_cache_action(qibinfo* qibh, int action);
tbs_status_t map_objperm_cache_action(qibinfo* qibh, int action);
tbs_status_t map_ver_get_elem_cache_action(qibinfo* qibh, int action);
tbs_status_t map_ver_get_branch_cache_action(qibinfo* qibh, int action);

// Saves: nothing while the cache is disabled.
void map_mtype_cache_save(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype);
void map_oid_cache_save(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid);
void map_objflags_cache_save(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t flags);
void map_objtype_cache_save(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t type);
void map_objperm_cache_save(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t perms);
void map_fstat_cache_save(qibinfo* qibh, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat);
// Copies the info with a copy of each ACL when the role map is not cached.
void map_effective_acl_info_cache_save(qibinfo* qibh, tbs_dbid_t rolemap,
                                       const qib_eacl_info_t* info);
// Enters: the handle check, then the save.
tbs_status_t map_mtype_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype);
tbs_status_t map_oid_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid);
tbs_status_t map_objflags_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t flags);
tbs_status_t map_objtype_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t type);
tbs_status_t map_objperm_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t perms);
tbs_status_t map_fstat_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat);

// Lookups of the caches (a probe counted while enabled, a hit when found);
// true with the value when found.
bool map_mtype_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype);
bool map_objflags_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags);
bool map_objtype_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type);
bool map_objperm_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* perms);
bool map_fstat_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
bool map_oid_cache_lookup_by_dbid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid);
bool map_oid_cache_lookup_by_oid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid);

// The name cache: dbid to {dbid, meta-type (0 not read yet), name}.
struct map_name_entry_t {
    tbs_dbid_t dbid;
    qib_mtype_t mtype;
    char* name;  // a heap copy owned by the cache
};
// Enters a name (the names beyond QIB_CACHE_MAX_ENTRIES push the oldest
// out); nothing while the cache is disabled.
tbs_status_t map_add_nce(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, const char* name);
// The entry of the dbid, or null.
map_name_entry_t* map_name_cache_find(qibinfo* qibh, tbs_dbid_t dbid);

// The version caches (version dbid to element or branch dbid) and the
// replica preservation modes, each bounded by QIB_CACHE_MAX_ENTRIES.
bool map_ver_cache_lookup(map_hash_cache_t* cache, tbs_dbid_t version, tbs_dbid_t* value);
void map_ver_cache_save(map_hash_cache_t* cache, tbs_dbid_t version, tbs_dbid_t value);

// Replica preservation modes (always in use, bounded the same way).
bool map_preserve_mode_lookup(qibinfo* qibh, tbs_dbid_t replica, std::int32_t* mode);
void map_preserve_mode_save(qibinfo* qibh, tbs_dbid_t replica, std::int32_t mode);
// The cached effective-ACL info of the role map (a probe counted while
// enabled, a hit when found), or null; the ACLs stay the cache's.
const qib_eacl_info_t* map_eacl_cache_lookup(qibinfo* qibh, tbs_dbid_t rolemap);

// ---- Cached object lookups ------------------------------------------------------
//
// Each consults the handle's cache first and reads the database only on a
// miss, in a read transaction of the handle (nested in the caller's) or, for
// object information and names outside any transaction, through the
// database's quick reads.  Outputs are cleared on failure.

// Well-known objects: indexes 0 .. 87; another index is refused (1001).
tbs_status_t map_get_wk_obj(qibinfo* qibh, int index, tbs_dbid_t* dbid);
// The well-known index of the dbid among those of the meta-type; *index is
// written only on a match.
tbs_status_t map_find_wk_obj(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, int* index);
// Any output may be null; *missed 1 when the database was read.
tbs_status_t map_obj_get_info_general(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags,
                                      qib_mtype_t* mtype, tbs_dbid_t* type, tbs_oid_t* oid,
                                      int* missed);
tbs_status_t map_obj_get_info(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags,
                              qib_mtype_t* mtype, tbs_dbid_t* type, tbs_oid_t* oid);
tbs_status_t map_obj_get_mtype(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype);
tbs_status_t map_obj_get_mtype_general(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype,
                                       int* missed);
tbs_status_t map_obj_get_flags(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags);
tbs_status_t map_obj_get_type(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type);
tbs_status_t map_obj_get_oid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid);
tbs_status_t map_obj_get_oid_readthru(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid);
// 1002 without a message when no object has the oid.
tbs_status_t map_obj_oid_to_dbid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid);
tbs_status_t map_ver_get_elem(qibinfo* qibh, tbs_dbid_t version, tbs_dbid_t* elem);
tbs_status_t map_ver_get_branch(qibinfo* qibh, tbs_dbid_t version, tbs_dbid_t* branch);
// The name into the caller's buffer.  Where ACLs govern the object's
// meta-type, the request's caller (qib/caller.h) must be allowed to see it:
// 1002 when not.  1084 when a cached name does not fit the buffer.
tbs_status_t map_obj_get_name(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf);
// The object of the meta-type with the name; 1002 when none (or not
// visible to the caller).
tbs_status_t map_obj_resolve_name(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                  tbs_dbid_t* dbid);
tbs_status_t map_pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind);
// Whether the element type's type manager is "whole_copy" (*whole_copy 1);
// the type-manager look-up's failure is returned with *whole_copy 0.
tbs_status_t map_eltype_get_tsop_wc_mgr(qibinfo* qibh, tbs_dbid_t eltype, int* whole_copy);
// The user whose identity of the kind (the identity's domain) has the name;
// 1002 when none, nothing cached.
tbs_status_t map_get_userobj(qibinfo* qibh, tbs_dbid_t domain, const char* name,
                             tbs_dbid_t* dbid);
// 1002 without a message when the object has no master recorded.
tbs_status_t map_get_master(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* master);
