// The public entries on a repository as a whole: its facts and settings,
// the repository-wide scans, the per-handle caches, transactions and
// operation groups, opening and looking up handles, and the names and
// paths a handle keeps.  Each runs one operation of the repository layer in
// the entry frame (see the library's README): a transaction the operation
// leaves open is aborted and answered with 1001, a raise aborts the
// handle's transactions and goes on to the caller.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/acc.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_pool_id.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/ob_work.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct adm_svch;
struct rgy_entry;

// ---- Facts, settings, scans, caches and closing (qib_ob) -----------------------------
tbs_status_t qib_ob_get_db_size(qibinfo* qibh, double* size);
tbs_status_t qib_ob_get_time(qibinfo* qibh, struct timeval* now);
tbs_status_t qib_ob_get_wk_obj(qibinfo* qibh, int index, tbs_dbid_t* dbid);
// The qibs linked to this one (administrative, client, relocation
// partners), each opened, in an array of the area; a global type's
// mastered copy and its copies in the qibs that use it.
tbs_status_t qib_ob_get_global_hierarchy(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                         tbs_dbid_t* gtype, int* count, qibinfo*** qibhs,
                                         tbs_dbid_t** objs);
tbs_status_t qib_ob_get_admin_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                   qibinfo*** array);
tbs_status_t qib_ob_get_relocation_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                        qibinfo*** array);
// Clients that cannot be reached are left out without a word.
tbs_status_t qib_ob_get_client_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                    qibinfo*** array);
tbs_status_t qib_ob_view_get_info(qibinfo* qibh, tbs_dbid_t view, int host_size, char* host,
                                  int path_size, char* path, tbs_uuid_t* uuid);
tbs_status_t qib_ob_view_uuid_to_view(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* view);
tbs_status_t qib_ob_is_replicated(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_get_feature_level(qibinfo* qibh, std::int32_t* level);
tbs_status_t qib_ob_get_max_feature_level(qibinfo* qibh, std::int32_t* level);
tbs_status_t qib_ob_get_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                 std::int32_t** kinds);
tbs_status_t qib_ob_get_remotepool_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                            std::int32_t** kinds);
tbs_status_t qib_ob_evil_twin_get_info(qibinfo* qibh, qib_evil_twin_info_t* settings);
tbs_status_t qib_ob_is_pqib(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_use_zephfs(qibinfo* qibh, int* use);
tbs_status_t qib_ob_get_schema_version(qibinfo* qibh, int* version, int* second);
tbs_status_t qib_ob_qibsvr_exit(qibinfo* qibh);
tbs_status_t qib_ob_qibsvr_free_handle(qibinfo* qibh);
tbs_status_t qib_ob_get_dbh(qibinfo* qibh, int open_if_closed, int require_trans, db_handle** dbh);
tbs_status_t qib_ob_is_mod_master_enabled(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_get_acl_enforcement(qibinfo* qibh, std::int32_t* level);
tbs_status_t qib_ob_get_qib_owner_db(qibinfo* qibh, credutl_sid_credentials_t* owner);
tbs_status_t qib_ob_get_num_mtypes(qibinfo* qibh, std::int32_t* count);
tbs_status_t qib_ob_is_enforcing_acls(qibinfo* qibh, qib_mtype_t mtype, int* enforced);
tbs_status_t qib_ob_next_objs(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                              tbs_dbid_t* dbids, int* count);
tbs_status_t qib_ob_next_objs_all(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* dbids, int* count);
tbs_status_t qib_ob_next_ckouts(qibinfo* qibh, const tbs_uuid_t* view, qib_cursor_h_t* cursor,
                                int max, qib_ckout_info_t* ckouts, int* count);
tbs_status_t qib_ob_next_long_events(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                     qib_event_long_info_t* events, int* count);
tbs_status_t qib_ob_next_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_dbid_t* views,
                               int* count);
tbs_status_t qib_ob_next_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                              tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                              qib_work_item_t* work, int* count);
tbs_status_t qib_ob_next_locked_objs(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                     tbs_dbid_t* dbids, int* count);
tbs_status_t qib_ob_what_changed(qibinfo* qibh, int backward, qib_event_order_key_t start, int max,
                                 qib_event_long_info_t* events, int* count);
tbs_status_t qib_ob_is_locked(qibinfo* qibh, int print, int* inconsistent, int* locked);
tbs_status_t qib_ob_is_partially_locked(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_free_lock_info(qibinfo* qibh, qib_lock_info_t* info);
tbs_status_t qib_ob_cursor_close(qibinfo* qibh, qib_cursor_h_t* cursor);
tbs_status_t qib_ob_close_all();
tbs_status_t qib_ob_gen_oid(qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t qib_ob_close_resources(qibinfo** qibh);
tbs_status_t qib_ob_destroy_handle(qibinfo** qibh);
tbs_status_t qib_ob_wkobj_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_name_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_mtype_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_poolkind_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_tsop_wc_mgr_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_oid_cache_action(qibinfo* qibh, int action);
tbs_status_t qib_ob_fstat_cache_action(qibinfo* qibh, int action);
qibinfo* qib_ob_enable_idle_timeout(qibinfo* qibh, int on);
tbs_status_t qib_ob_get_qib_owner_sid(qibinfo* qibh, credutl_sid_credentials_t* owner);
tbs_status_t qib_ob_get_qib_owner(qibinfo* qibh, credutl_credentials_t* owner);
int qib_ob_remote_privileged_allowed(qibinfo* qibh);
int qib_ob_atomic_checkin_enabled(qibinfo* qibh);
int qib_ob_srfm_enabled(qibinfo* qibh);

// Entries with bodies of their own.
tbs_status_t qib_ob_get_gen_num(qibinfo* qibh, std::uint32_t* number);
tbs_status_t qib_ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level);
tbs_status_t qib_ob_get_root_nsdir_elem(qibinfo* qibh, tbs_dbid_t* elem);
tbs_status_t qib_ob_view_to_uuid(qibinfo* qibh, tbs_dbid_t view, tbs_uuid_t* uuid);
tbs_status_t qib_ob_is_pc_line_count(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_is_local_qib(qibinfo* qibh, int* flag);
tbs_status_t qib_ob_get_qib_type(qibinfo* qibh, int* kind);
// 1 when the caller is privileged on the qib, else 0 (a failure to decide
// included).
int qib_ob_is_privileged(qibinfo* qibh, int quiet);
// 1 when the caller is privileged on the closed replica the storage server
// names, else 0; the family oid only names the qib for the caller.
int qib_ob_is_privileged_closed(const char* host, const char* local_path,
                                const tbs_uuid_t* replica_uuid, const tbs_oid_t* family_oid);
// Sync modes: 0 the registry attributes do not name "replicated", 1 they
// name it without a value, 2 with one.
tbs_status_t qib_ob_get_qib_obj_rep_rgy_attr(qibinfo* qibh, int* mode);
tbs_status_t qib_ob_get_sync_mode_from_entry(const rgy_entry* entry, int* mode);
// The string is cut in place.
tbs_status_t qib_ob_get_sync_mode_from_string(char* attrs, int* mode);
tbs_status_t qib_ob_supports_acls(qibinfo* qibh, int* yes);
tbs_status_t qib_ob_supports_lfs(qibinfo* qibh, int* yes);
tbs_status_t qib_ob_eltype_supports_lfs(qibinfo* qibh, tbs_dbid_t eltype, int* yes);
tbs_status_t qib_ob_eltype_check_size_lfs(qibinfo* qibh, tbs_dbid_t eltype,
                                          const tbs_fstat_db_t* fstat, int quiet, int* yes);
tbs_status_t qib_ob_check_qib_access(qibinfo* qibh, credutl_sid_credentials_t creds, int* allowed);
tbs_status_t qib_ob_check_qib_access_whole(qibinfo* qibh, credutl_whole_credentials_t creds,
                                           int* allowed);
// Records of seventeen words: the time in seconds only.
tbs_status_t qib_ob_what_changed_legacy(qibinfo* qibh, int backward, qib_event_order_key_t start,
                                        int max, qib_event_legacy_long_info_t* events, int* count);
tbs_status_t qib_ob_close_idle();
tbs_status_t qib_ob_all_cache_action(qibinfo* qibh, int action, int set_default);

// The view client's release of idle connections and its cache actions.  A
// program that links the view client reaches its own; the others get forms
// that do nothing and answer 0.
void view_free_cached_handles();
tbs_status_t view_clnt_cache_all_action(int action);

// ---- Transactions and operation groups (qib_ob_d) ------------------------------------
tbs_status_t qib_ob_end_trans(qibinfo* qibh);
tbs_status_t qib_ob_abort_trans(qibinfo* qibh);
int qib_ob_is_in_trans(qibinfo* qibh);
tbs_status_t qib_ob_start_op_group(qibinfo* qibh);
tbs_status_t qib_ob_stop_op_group(qibinfo* qibh);
tbs_status_t qib_ob_stop_op_group_next(qibinfo* qibh);
// Opens the caller's explicit transaction: read (flag 0) or update.
tbs_status_t qib_ob_start_trans(qibinfo* qibh, int update);
// ob_trans over the handles, then each handle's transaction check: one
// left open is aborted and the entry answers 1001.
tbs_status_t qib_ob_trans(qibinfo** qibhs, int count, int update, ob_trans_op_t op, void* data);

// ---- Handles, identity, names and paths (qib_ob_n) -----------------------------------
tbs_status_t qib_ob_get_qib_oid(const qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t qib_ob_get_replica_oid(const qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t qib_ob_get_replica_uuid(const qibinfo* qibh, tbs_uuid_t* uuid);
tbs_status_t qib_ob_get_poolmaps(qibinfo* qibh, map_poolmap_rec_t* rec);
tbs_status_t qib_ob_stg_item_leaf_name(int item, const char** name);
tbs_status_t qib_ob_register_replica(const tbs_uuid_t* replica, const tbs_oid_t* family,
                                     const char* host, const char* path, int quiet, qibinfo** qibh);
tbs_status_t qib_ob_register_replica_long(const tbs_uuid_t* replica, const tbs_uuid_t* family,
                                          const char* host, const char* local_path,
                                          const char* global_path, int quiet, qibinfo** qibh);
tbs_status_t qib_ob_register_replica_from_rgy(const tbs_uuid_t* replica, const char* rgy_host,
                                              const char* region, int mode, int quiet,
                                              qibinfo** qibh);
// The copying entries: the text goes into the caller's buffer of size
// bytes, always terminated; 1084 when it does not fit.
tbs_status_t qib_ob_get_tag(qibinfo* qibh, int quiet, std::uint32_t size, char* buf);
tbs_status_t qib_ob_get_mount_dir_pname(qibinfo* qibh, int quiet, int accept_tag,
                                        std::uint32_t size, char* buf);
tbs_status_t qib_ob_get_uqib_pname(qibinfo* qibh, int quiet, std::uint32_t size, char* buf);
tbs_status_t qib_ob_get_stg_pname(qibinfo* qibh, std::uint32_t size, char* buf);
tbs_status_t qib_ob_translate_poolname(qibinfo* qibh, const char* pool, std::uint32_t size,
                                       char* buf);
tbs_status_t qib_ob_get_fsname(qibinfo* qibh, std::uint32_t host_size, char* host,
                               std::uint32_t path_size, char* path);
tbs_status_t qib_ob_qib_oid_to_qibh(const tbs_oid_t* qib_oid, qibinfo** qibh, int* unique);
tbs_status_t qib_ob_replica_oid_to_qibh(const tbs_oid_t* replica_oid, qibinfo** qibh);
tbs_status_t qib_ob_mounted_qib_oid_to_qibh(const tbs_oid_t* qib_oid, qibinfo** qibh, int* unique);
tbs_status_t qib_ob_stg_pname_to_qibh(const char* stg_pname, int quiet, qibinfo** qibh);
// Through the administration service handle: in process, or on the host
// it names.
tbs_status_t qib_ob_vrfy_stg_path(adm_svch* svch, const char* path, const tbs_oid_t* expected_oid,
                                  const tbs_uuid_t* expected_uuid, int* verdict, tbs_oid_t* qib_oid,
                                  tbs_uuid_t* replica_uuid);

// ---- Activities, link counts, arrows, evil twins, principals, paths, mounts ----------------
tbs_status_t qib_ob_next_acl_objs_prin(qibinfo* qibh, qib_mtype_t mtype, const char* principal,
                                       stg_area area, tbs_dbid_t** list, int* count);
tbs_status_t qib_ob_free_acl_objs_prin(qibinfo* qibh, tbs_dbid_t* list);
tbs_status_t qib_ob_next_activities_by_dtsm(qibinfo* qibh, std::int32_t reverse,
                                            std::int32_t start, tbs_dbid_t state_type,
                                            tbs_dbid_t user, tbs_dbid_t state, tbs_dbid_t role,
                                            tbs_dbid_t object_type, tbs_dbid_t ancestor,
                                            std::int32_t work, qib_cursor_h_t* cursor, int max,
                                            tbs_dbid_t* acts, int* count);
tbs_status_t qib_ob_next_activities(qibinfo* qibh, tbs_dbid_t state_type, tbs_dbid_t user,
                                    tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t activity_type,
                                    tbs_dbid_t container, std::int32_t work,
                                    tbs_dbid_t role_holder, qib_cursor_h_t* cursor, int max,
                                    tbs_dbid_t* acts, int* count);
tbs_status_t qib_ob_next_do_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                  tbs_uuid_t* views, int* count);
tbs_status_t qib_ob_next_do_oid_refs(qibinfo* qibh, std::int32_t largest, qib_cursor_h_t* cursor,
                                     int max, tbs_oid_t* dobjs, std::int32_t* totals, int* count);
tbs_status_t qib_ob_next_hlinks_of_any_hltype(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                              tbs_dbid_t* arrows, int* count);
tbs_status_t qib_ob_find_evil_twins(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t mtype,
                                    qib_cursor_h_t* cursor, tbs_boolean_t any_mtype,
                                    tbs_dbid_t* out_elem, tbs_dbid_t* ver_a, tbs_dbid_t* ver_b,
                                    tbs_dbid_t* obj_a, tbs_dbid_t* obj_b);
// A storage-relative path through the handle's pool maps (an empty text
// when no map applies), by the copying rule.
tbs_status_t qib_ob_translate_pathname(qibinfo* qibh, const char* path, std::uint32_t size,
                                       char* buf);
// A handle by mount directory; the l_ form skips the open check.  A
// repository server refuses both (1001).
tbs_status_t qib_ob_mount_pname_to_qibh(const char* mount_dir, qibinfo** qibh);
tbs_status_t qib_ob_l_mount_pname_to_qibh(const char* mount_dir, qibinfo** qibh);
