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
#include "fstat/fstat_cvt.h"
#include "ks/credutl_cred.h"
#include "qib/xdr_qibsvr.h"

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

// Tags a source container's rename tries before it gives up.
inline constexpr int POOL_RENAME_ATTEMPTS = 5;
// Names tried for the old "pool_id" while a refresh puts the new one in place.
inline constexpr int POOL_ID_SAVED_NAMES = 100;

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

// ---- Container life cycle ----------------------------------------------------------
//
// Each step is one request to the qib's storage server; paths given and
// returned are pool-relative (a path that is absolute or holds a ".."
// component is refused with 1072).  The operations that reach the server
// refuse to run while a transaction is open on the handle (an internal
// error naming the operation, 1001).

// A file or directory (full->kind 1 or 2) owned by the status's owner and
// group, its mode with 0622 added; unique: a free name next to the path.
tbs_status_t pool_create_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                   const tbs_fstat_full_t* full, int size, char* out);
// The same from the stored form of the status, written back after.
tbs_status_t pool_create_container_db(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                      tbs_fstat_db_t* fstat, int size, char* out);
// A new "tmp_<pid>.<n>" under the oid's hash directories.
tbs_status_t pool_create_tmp_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                       const tbs_fstat_full_t* full, int size, char* out);
tbs_status_t pool_create_tmp_container_db(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                          tbs_fstat_db_t* fstat, int size, char* out);
tbs_status_t pool_create_tmp_source_container(qibinfo* qibh, tbs_dbid_t pool,
                                              const tbs_oid_t* oid, tbs_fstat_db_t* fstat,
                                              int size, char* out);
tbs_status_t pool_create_tmp_source_container_full(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* oid,
                                                   const tbs_fstat_full_t* full, int size,
                                                   char* out);
tbs_status_t pool_create_tmp_derived_container(qibinfo* qibh, tbs_dbid_t pool,
                                               const tbs_oid_t* oid, tbs_fstat_db_t* fstat,
                                               int size, char* out);
tbs_status_t pool_create_tmp_cltxt_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                             tbs_fstat_db_t* fstat, int size, char* out);
// Protects and renames a temporary container; size and when (may be null)
// get what the server reports.  1067 silently when the new name exists and
// unique is 0.
tbs_status_t pool_make_container_permanent(qibinfo* qibh, tbs_dbid_t pool, const char* tmp,
                                           const char* new_rel, int unique,
                                           const credutl_sid_credentials_t* creds,
                                           std::uint32_t mode,
                                           const qib_eacl_obj_mappable_t* eacl, int size,
                                           char* out, std::uint64_t* out_size,
                                           struct timeval* out_time);
// "<manager id>-<dense naming oid>" (the server adds its tag) in the
// temporary container's directory, protected as the element.
tbs_status_t pool_make_source_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                  const tbs_oid_t* naming_oid,
                                                  const tbs_oid_t* elem_oid, tbs_dbid_t rolemap,
                                                  const tbs_fstat_db_t* fstat, const char* mgr,
                                                  const char* tmp, int size, char* out);
tbs_status_t pool_make_derived_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* do_oid, const char* tmp,
                                                   int size, char* out, std::uint64_t* out_size,
                                                   struct timeval* out_time);
// 1067 silently: the cleartext exists already.
tbs_status_t pool_make_cltxt_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                 const tbs_oid_t* version, const char* tmp,
                                                 const char* final_rel);
// The new container takes the old one's place (a null or empty path: 0).
tbs_status_t pool_replace_container(qibinfo* qibh, tbs_dbid_t pool, const char* old_rel,
                                    const char* new_rel);
// Removes the container (the server may keep it for deferred deletion); a
// null or empty path: 0.
tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel);
// 1067 silently when the new name exists.
tbs_status_t pool_rename_container(qibinfo* qibh, tbs_dbid_t pool, const char* old_rel,
                                   const char* new_rel);
// To "<manager id>-<dense naming oid>-<tag>" under the directory oid's hash
// directories, five tags tried.
tbs_status_t pool_rename_source_container(qibinfo* qibh, tbs_dbid_t pool,
                                          const tbs_oid_t* dir_oid, const tbs_oid_t* naming_oid,
                                          const char* mgr, const char* old_rel, int size,
                                          char* out);
tbs_status_t pool_fsync_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel);
// Removes every write permission.
tbs_status_t pool_reprotect_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel);
// Moves (or, when the move fails, copies) the container to "lost+found/"
// and its path; out: the path inside "lost+found".
tbs_status_t pool_laf_adopt_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                      int size, char* out);
// The directories leading to the pool-relative path.
tbs_status_t pool_mkdirs(qibinfo* qibh, tbs_dbid_t pool, const char* rel);
tbs_status_t pool_is_deferred_deletion_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel,
                                                 int* deferred);

// ---- Protections ---------------------------------------------------------------------

// Deferred protections of up to POOL_PROTECT_BATCH containers that share
// owner, mode and ACL.
struct pool_protect_batch;
inline constexpr int POOL_PROTECT_BATCH = 50;

// The effective ACL of the object (or of oid when obj is 0) for its
// container: a file element's, a version's or branch's element's; other
// meta-types NULL.  The ACL is the caller's (tbs_sid_acl_free).
tbs_status_t pool_eacl_from_obj(qibinfo* qibh, tbs_dbid_t obj, const tbs_oid_t* oid,
                                tbs_dbid_t rolemap, qib_eacl_obj_mappable_t* eacl);
// Sets the protection of the container from the object's file status and
// (eacl null: computed) effective ACL.
tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t obj,
                                           const qib_eacl_obj_mappable_t* eacl,
                                           const char* rel);
tbs_status_t pool_fix_container_protection_array(qibinfo* qibh, stg_area area, int count,
                                                 const tbs_dbid_t* pools,
                                                 const credutl_sid_credentials_t* creds,
                                                 std::uint32_t mode, int acl_flag,
                                                 std::int32_t feature_level,
                                                 const qib_eacl_obj_mappable_t* eacl,
                                                 const char* const* rels);
// One call per storage-relative path in order, stopping at the first
// failure (its index in *failed).
tbs_status_t pool_protect_container_list(qibinfo* qibh, qibsvr_handle** client, int count,
                                         const char* const* paths,
                                         const credutl_sid_credentials_t* creds,
                                         std::uint32_t mode, int acl_flag,
                                         const qib_eacl_obj_mappable_t* eacl, int* failed,
                                         int* tcp_taken, int* fatal);
tbs_status_t pool_fix_container_protection_defer(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t obj,
                                                 const qib_eacl_obj_mappable_t* eacl,
                                                 const char* rel, pool_protect_batch** batch);
tbs_status_t pool_fix_container_protection_execute(pool_protect_batch** batch);
void pool_fix_container_protection_abort(pool_protect_batch** batch);
// misprotected: the server's flags; report: a heap copy (stg_free) or null.
tbs_status_t pool_check_container_protections(qibinfo* qibh, tbs_dbid_t pool, const char* rel,
                                              tbs_dbid_t obj, std::uint32_t* misprotected,
                                              char** report);
// Logs the element oid of a source container's name.
void pool_log_problematic_container(const char* rel);
// "Problematic element oid: <oid>" in "err_elem_oid_log" of the temporary
// directory, started anew by each process.
tbs_status_t pool_log_problematic_oids(const char* oid_text);
// Test seam: the next log call of this process starts the log anew.
void pool_reset_problematic_log_for_test();

// ---- Identity ----------------------------------------------------------------------

// Rewrites the pool's "pool_id" through the storage server; a file naming
// another pool: 1001 unless forced.
tbs_status_t pool_refresh_id_info(qibinfo* qibh, tbs_dbid_t pool, int force, int quiet);

// ---- Scans ---------------------------------------------------------------------------

struct pool_cont_cursor;
struct qib_cursor_rec;
using qib_cursor_h_t = qib_cursor_rec*;
// A container file of a pool.
struct pool_cont_rec_t {
    char* path;  // pool-relative, heap (stg_free)
    std::int64_t size;
    std::int64_t mtime;
};

tbs_status_t pool_next_elems(qibinfo* qibh, tbs_dbid_t pool, qib_cursor_h_t* cursor, int max,
                             tbs_dbid_t* elems, int* count);
tbs_status_t pool_next_dos(qibinfo* qibh, tbs_dbid_t pool, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* dos, int* count);
tbs_status_t pool_check_used(qibinfo* qibh, tbs_dbid_t pool, int quiet, int* used);
tbs_status_t pool_next_containers(qibinfo* qibh, tbs_dbid_t pool, pool_cont_cursor** cursor,
                                  int max, pool_cont_rec_t* recs, int* count);
tbs_status_t pool_cursor_alloc(const char* pool_dir, pool_cont_cursor** cursor);
tbs_status_t pool_cursor_free(qibinfo* qibh, pool_cont_cursor** cursor);
