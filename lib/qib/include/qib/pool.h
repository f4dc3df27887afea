// Storage pools and the names of the containers inside them.
//
// A pool of kind 1 (source), 2 (derived object) or 3 (cleartext) lives in
// "s", "d" or "c" under the storage directory.  A container's path inside
// its pool is two hash directories and a leaf: for the owning oid's 32-bit
// hash h, h mod 67 and (h >> 6) mod 67 in lower-case hexadecimal ("0" to
// "42"), so an oid of hash 3907 lives in "15/3d".  Paths sent to the
// storage-pool server are relative to the storage directory ("s/P/15/3d/
// leaf"); full paths go through the handle's pool maps.
//
// Leaves: temporary "tmp_<pid>.<n>" (n counts 1 to 65535, then 0, per
// process); source "<manager id>-<dense oid>" completed by a "-xx" tag;
// derived object and cleartext the dense oid ("." and a suffix for a
// cleartext in a text mode).
#pragma once

#include <cstddef>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr std::int32_t POOL_KIND_SOURCE = 1;
inline constexpr std::int32_t POOL_KIND_DO = 2;
inline constexpr std::int32_t POOL_KIND_CLEARTEXT = 3;

// Bytes of a container path and of a leaf.
inline constexpr std::size_t POOL_PNAME_MAX = 1024;
inline constexpr std::size_t POOL_LEAF_MAX = 256;
// Directories at each of the two hash levels.
inline constexpr std::uint32_t POOL_HASH_DIRS = 67;
// The temporary-name counter wraps to 0 here.
inline constexpr int POOL_TMP_COUNTER_WRAP = 65536;

// The name that counts as a permanent source container.
inline constexpr const char* POOL_BOGUS_RELOCATE_NAME = "..bogus-temporary-relocate-container..";

// The pool's kind from the handle's cache.
tbs_status_t pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind);
// The database's pool record; area 1 hands out the database's string
// (pool_free_info), any other area a heap copy (stg_free).
tbs_status_t pool_get_info(qibinfo* qibh, tbs_dbid_t pool, stg_area area, qib_pool_info_t* info);
tbs_status_t pool_free_info(qibinfo* qibh, qib_pool_info_t* info);
// The pool's directory: relative, "s", "d" or "c", "/" and the pool's name;
// else the full path on this host.  1084 when it does not fit the buffer.
tbs_status_t pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size, char* buf);
// The pool of that name; check_obsolete: an obsolete pool is refused (1001).
tbs_status_t pool_lookup(qibinfo* qibh, const char* name, int check_obsolete, tbs_dbid_t* pool);
// The storage-relative path of the pool-relative path.
tbs_status_t pool_get_container_pname(qibinfo* qibh, tbs_dbid_t pool, const char* rel_path,
                                      int size, char* buf);
// The pool-relative path of the leaf under the oid's hash directories;
// make_dirs: the two directories are made through the storage-pool server.
tbs_status_t pool_gen_pname_in_pool(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                    const char* leaf, int make_dirs, int size, char* buf);
// prefix + dense oid + suffix (null or empty counts as empty).
tbs_status_t pool_gen_perm_container_leafname(const char* prefix, const tbs_oid_t* oid,
                                              const char* suffix, int size, char* buf);
// The pool-relative path of a version's cleartext container.
tbs_status_t pool_gen_cltxt_container_pname(qibinfo* qibh, tbs_dbid_t pool,
                                            const tbs_oid_t* version, const char* suffix,
                                            int size, char* buf);
// The pool-relative directory of the oid's source containers.
tbs_status_t pool_get_related_source_container_dir(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* oid, int size, char* buf);
// The manager name, oid and (tag_size > 0) tag of a source container.
tbs_status_t pool_crack_source_cont_pname(qibinfo* qibh, const char* path, int mgr_size,
                                          char* mgr, tbs_oid_t* oid, int tag_size, char* tag);
// Whether the path names a source container, and a permanent one.
tbs_status_t pool_check_source_container_pname(const char* path, int* is_source,
                                               int* is_permanent);
// The next temporary leaf of this process, "tmp_<pid>.<n>".
tbs_status_t pool_gen_tmp_container_leafname(int size, char* buf);
// The two hash directories of the oid ("15", "3d"); 3 bytes each.
void pool_hash_dirs(const tbs_oid_t* oid, char level1[3], char level2[3]);
// Recomputes and sets the protection of the container (pathname inside the
// pool) from the element's file status and effective ACL.
tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t elem,
                                           int reserved, const char* pname);
