// The repository library's entries as the repository RPC program reaches
// them: one function pointer per entry, filled by the program that serves
// the procedures (the server fills it with the library's public qib_*
// entries, tests with fakes).
//
// Every entry takes the qib handle first (except where its comment says
// otherwise), then the decoded fields of the request in message order, then
// the places for its out-values in reply order, and returns a status (0
// success).  Cursor scans take (handle, selection, cursor variable, largest
// number, output arrays, count out): the variable holds null to start a
// scan and is set to null by the entry when the scan is over.  Optional
// arguments arrive as pointers, null when absent.  Texts the server sizes
// (buffers of caller-given size) come as (size, buffer); the buffer holds
// size + 1 zero bytes.
//
// An entry left null answers 1001 ("Unexpected error") wherever the program
// would call it.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

struct qibinfo;

// A scan's cursor record; the query module that runs scans defines it.
struct qib_cursor_rec;
using qib_cursor_h_t = qib_cursor_rec*;

struct qib_entries_t {
    // ---- One dbid in, one value out -------------------------------------------
    tbs_status_t (*qib_branch_get_elem)(qibinfo*, tbs_dbid_t branch, tbs_dbid_t* elem);
    tbs_status_t (*qib_branch_get_parent_branch)(qibinfo*, tbs_dbid_t branch, tbs_dbid_t* parent);
    tbs_status_t (*qib_elem_get_main_branch)(qibinfo*, tbs_dbid_t elem, tbs_dbid_t* branch);
    tbs_status_t (*qib_obj_get_type)(qibinfo*, tbs_dbid_t obj, tbs_dbid_t* type);
    tbs_status_t (*qib_ver_get_branch)(qibinfo*, tbs_dbid_t ver, tbs_dbid_t* branch);
    tbs_status_t (*qib_vermap_get_info)(qibinfo*, tbs_dbid_t vermap, tbs_dbid_t* out);
    tbs_status_t (*qib_obj_get_oid)(qibinfo*, tbs_dbid_t obj, tbs_oid_t* oid);
    tbs_status_t (*qib_type_get_occurs)(qibinfo*, tbs_dbid_t type, qib_occurs_t* occurs);
    tbs_status_t (*qib_ver_get_ver_num)(qibinfo*, tbs_dbid_t ver, qib_ver_num_t* num);
    tbs_status_t (*qib_elem_is_text_file)(qibinfo*, tbs_dbid_t elem, tbs_boolean_t* flag);
    tbs_status_t (*qib_obj_is_readable)(qibinfo*, tbs_dbid_t obj, tbs_boolean_t* flag);
    tbs_status_t (*qib_nsdir_is_view_writable)(qibinfo*, tbs_dbid_t dir, tbs_boolean_t* flag);
    tbs_status_t (*qib_nsdir_is_searchable)(qibinfo*, tbs_dbid_t dir, tbs_boolean_t* flag);
    tbs_status_t (*qib_ver_get_ckout_info)(qibinfo*, tbs_dbid_t ver, qib_ckout_info_t* info);

    // ---- A dbid and a second key in -------------------------------------------
    tbs_status_t (*qib_branch_get_label_ver)(qibinfo*, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                             tbs_dbid_t* ver);
    tbs_status_t (*qib_branch_get_sub_branch)(qibinfo*, tbs_dbid_t branch, tbs_dbid_t brtype,
                                              tbs_dbid_t* sub);
    tbs_status_t (*qib_branch_get_ver)(qibinfo*, tbs_dbid_t branch, qib_ver_num_t num,
                                       tbs_dbid_t* ver);
    tbs_status_t (*qib_elem_get_branch)(qibinfo*, tbs_dbid_t elem, const char* name,
                                        tbs_dbid_t* branch);
    tbs_status_t (*qib_elem_idstr_to_version)(qibinfo*, tbs_dbid_t elem, const char* idstr,
                                              tbs_dbid_t* ver);
    tbs_status_t (*qib_nsdir_lookup_obj)(qibinfo*, tbs_dbid_t dir, const char* name,
                                         tbs_dbid_t* obj);
    tbs_status_t (*qib_branch_get_ckout_ver)(qibinfo*, tbs_dbid_t branch, const tbs_uuid_t* view,
                                             tbs_dbid_t* ver);
    tbs_status_t (*qib_elem_get_ckout)(qibinfo*, tbs_dbid_t elem, const tbs_uuid_t* view,
                                       qib_ckout_info_t* info);
    tbs_status_t (*qib_obj_get_fstat_db)(qibinfo*, tbs_dbid_t obj, tbs_text_mode_t mode,
                                         tbs_fstat_db_t* fstat);

    // ---- A key other than a dbid in -------------------------------------------
    tbs_status_t (*qib_ob_get_wk_obj)(qibinfo*, qib_wkobj_t which, tbs_dbid_t* obj);
    tbs_status_t (*qib_ob_view_uuid_to_view)(qibinfo*, const tbs_uuid_t* view,
                                             qib_view_info_h_t* info);
    tbs_status_t (*qib_obj_oid_to_dbid)(qibinfo*, const tbs_oid_t* oid, tbs_dbid_t* obj);
    tbs_status_t (*qib_obj_resolve)(qibinfo*, qib_mtype_t mtype, const char* name, tbs_dbid_t* obj);
    tbs_status_t (*qib_work_view_has_work)(qibinfo*, const tbs_uuid_t* view, tbs_boolean_t* flag);
    tbs_status_t (*qib_hlink_view_has_hlink)(qibinfo*, const tbs_uuid_t* view, tbs_boolean_t* flag);
    tbs_status_t (*qib_ob_is_enforcing_acls)(qibinfo*, qib_mtype_t mtype, tbs_boolean_t* flag);
    tbs_status_t (*qib_ob_check_qib_access)(qibinfo*, credutl_sid_credentials_t creds,
                                            tbs_boolean_t* allowed);
    tbs_status_t (*qib_ob_check_qib_access_whole)(qibinfo*, credutl_whole_credentials_t creds,
                                                  tbs_boolean_t* allowed);

    // ---- The handle alone in --------------------------------------------------
    tbs_status_t (*qib_ob_start_op_group)(qibinfo*);
    tbs_status_t (*qib_ob_stop_op_group)(qibinfo*);
    tbs_status_t (*qib_ob_stop_op_group_next)(qibinfo*);
    tbs_status_t (*qib_ob_gen_oid)(qibinfo*, tbs_oid_t* oid);
    tbs_status_t (*qib_ob_get_gen_num)(qibinfo*, qib_gen_num_t* num);
    tbs_status_t (*qib_ob_get_root_nsdir_elem)(qibinfo*, tbs_dbid_t* elem);
    tbs_status_t (*qib_ob_get_time)(qibinfo*, tbs_timeval_t* now);
    tbs_status_t (*qib_ob_is_replicated)(qibinfo*, tbs_boolean_t* flag);
    tbs_status_t (*qib_ob_is_pc_line_count)(qibinfo*, tbs_boolean_t* flag);
    // The owner's identity record, or null when the qib cannot give one; the
    // record stays the library's.
    tbs_status_t (*qib_ob_get_qib_owner_sid)(qibinfo*, credutl_sid_credentials_t** owner);

    // ---- Texts of caller-given size -------------------------------------------
    tbs_status_t (*qib_obj_get_name)(qibinfo*, tbs_dbid_t obj, std::uint32_t size, char* name);
    tbs_status_t (*qib_slink_get_text)(qibinfo*, tbs_dbid_t slink, std::uint32_t size, char* text);
    tbs_status_t (*qib_obj_get_data_pname)(qibinfo*, tbs_dbid_t obj, const tbs_oid_t* oid,
                                           tbs_dbid_t dbid, tbs_boolean_t flag, std::uint32_t size,
                                           char* path);
    tbs_status_t (*qib_ver_construct_cltxt_pname)(qibinfo*, tbs_dbid_t ver, const tbs_oid_t* oid,
                                                  tbs_dbid_t dbid, tbs_text_mode_t mode,
                                                  std::uint32_t size, char* path,
                                                  tbs_boolean_t* exists);
    tbs_status_t (*qib_ver_construct_cltxt_prep_suf)(qibinfo*, tbs_dbid_t ver, const tbs_oid_t* oid,
                                                     tbs_dbid_t dbid, tbs_boolean_t flag,
                                                     const char* suffix, std::uint32_t size,
                                                     char* path, qib_cltxt_info_t* info);
    tbs_status_t (*qib_ver_construct_cltxt_cleanup)(qibinfo*, const qib_cltxt_info_t* info,
                                                    std::uint32_t size, char* path);

    // ---- Other single-shot entries --------------------------------------------
    tbs_status_t (*qib_do_oid_update_ref)(qibinfo*, const tbs_oid_t* oid, const tbs_uuid_t* view,
                                          std::int32_t value);
    tbs_status_t (*qib_ob_all_cache_action)(qibinfo*, qib_cache_actn_t action, tbs_boolean_t flag);
    // (handle cell) closes the handle's database, unregisters and frees the
    // handle and sets the cell to null.
    tbs_status_t (*qib_ob_destroy_handle)(qibinfo** cell);
    // (handle cell) closes the handle's database and frees its other
    // resources; the handle stays.
    tbs_status_t (*qib_ob_close_resources)(qibinfo** cell);
    tbs_status_t (*qib_ob_cursor_close)(qibinfo*, qib_cursor_h_t* cursor);
    void (*qib_ob_enable_idle_timeout)(qibinfo*, tbs_boolean_t on);
    tbs_status_t (*qib_elem_idstr_time_to_version)(qibinfo*, tbs_dbid_t elem, const char* idstr,
                                                   const tbs_timeval_t* when, tbs_dbid_t* ver,
                                                   tbs_boolean_t* flag);
    // (replica uuid, oid, host name, storage path, quiet flag, handle out):
    // no handle argument.
    tbs_status_t (*qib_ob_register_replica)(const tbs_uuid_t* replica, const tbs_oid_t* oid,
                                            const char* host, const char* path, tbs_boolean_t quiet,
                                            qibinfo** qibh);
    tbs_status_t (*qib_obj_get_view_info)(qibinfo*, tbs_dbid_t obj, tbs_boolean_t flag,
                                          qib_view_info_h_t view, tbs_text_mode_t mode,
                                          tbs_oid_t* oid, qib_mtype_t* mtype, tbs_dbid_t* dbid,
                                          tbs_fstat_db_t* fstat, tbs_boolean_t* out_flag);
    tbs_status_t (*qib_obj_get_view_info_by_oid)(qibinfo*, const tbs_oid_t* oid, tbs_boolean_t flag,
                                                 qib_view_info_h_t view, tbs_text_mode_t mode,
                                                 tbs_dbid_t* obj, qib_mtype_t* mtype,
                                                 tbs_dbid_t* dbid, tbs_fstat_db_t* fstat,
                                                 tbs_boolean_t* out_flag);

    // ---- Cursor scans -----------------------------------------------------------
    tbs_status_t (*qib_branch_next_sub_branches)(qibinfo*, tbs_dbid_t branch,
                                                 qib_cursor_h_t* cursor, std::int32_t max,
                                                 tbs_dbid_t* out, std::int32_t* count);
    tbs_status_t (*qib_branch_next_vers)(qibinfo*, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                         std::int32_t max, tbs_dbid_t* out, std::int32_t* count);
    // Two arrays filled in pairs.
    tbs_status_t (*qib_elem_next_label_vers)(qibinfo*, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                             std::int32_t max, tbs_dbid_t* first,
                                             tbs_dbid_t* second, std::int32_t* count);
    tbs_status_t (*qib_obj_next_parent_nsdirs)(qibinfo*, tbs_dbid_t obj, tbs_boolean_t flag,
                                               qib_cursor_h_t* cursor, std::int32_t max,
                                               tbs_dbid_t* out, std::int32_t* count);
    tbs_status_t (*qib_ver_next_labels)(qibinfo*, tbs_dbid_t ver, qib_cursor_h_t* cursor,
                                        std::int32_t max, tbs_dbid_t* out, std::int32_t* count);
    tbs_status_t (*qib_elem_next_ckouts)(qibinfo*, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                         std::int32_t max, qib_ckout_info_t* out,
                                         std::int32_t* count);
    tbs_status_t (*qib_obj_next_parent_nsdir_vers_byelem)(qibinfo*, tbs_dbid_t obj, tbs_dbid_t elem,
                                                          qib_cursor_h_t* cursor, std::int32_t max,
                                                          tbs_dbid_t* out, std::int32_t* count);

    // ---- Directory entries ------------------------------------------------------
    // The names go into the names buffer (names_size bytes, zero-filled, one
    // more for safety), each entry's name pointing into it.
    tbs_status_t (*qib_nsdir_next_entries)(qibinfo*, tbs_dbid_t dirver, std::uint32_t position,
                                           std::uint32_t names_size, std::int32_t max, char* names,
                                           tbs_dirent_t* entries, std::int32_t* count,
                                           std::int32_t* last);
    tbs_status_t (*qib_nsdir_obj_next_entries)(qibinfo*, tbs_dbid_t dirver, tbs_dbid_t obj,
                                               std::uint32_t position, std::uint32_t names_size,
                                               std::int32_t max, char* names, tbs_dirent_t* entries,
                                               std::int32_t* count, std::int32_t* last);

    // ---- Change history ---------------------------------------------------------
    tbs_status_t (*qib_ob_what_changed)(qibinfo*, tbs_boolean_t backward,
                                        qib_event_order_key_t start, std::int32_t max,
                                        qib_event_long_info_t* events, std::int32_t* count);
    tbs_status_t (*qib_ob_what_changed_legacy)(qibinfo*, tbs_boolean_t backward,
                                               qib_event_order_key_t start, std::int32_t max,
                                               qib_event_legacy_long_info_t* events,
                                               std::int32_t* count);

    // ---- What the server's own procedures reach beyond the public entries -------
    // Marks the process as a repository server (no handle).
    tbs_status_t (*map_set_server)();
    tbs_status_t (*qib_ob_fstat_cache_action)(qibinfo*, qib_cache_actn_t action);
    tbs_status_t (*qib_ob_get_acl_enforcement)(qibinfo*, std::int32_t* level);
    tbs_status_t (*qib_ob_get_feature_level)(qibinfo*, std::int32_t* level);
    tbs_status_t (*qib_ob_get_min_client_flevel)(qibinfo*, std::int32_t* level);
    tbs_status_t (*map_obj_oid_to_dbid)(qibinfo*, const tbs_oid_t* oid, tbs_dbid_t* obj);
    tbs_status_t (*map_obj_get_oid)(qibinfo*, tbs_dbid_t obj, tbs_oid_t* oid);
    // (handle, object, caller's whole credentials or none, meta-type selector
    // or none, option word, no-check flag, ACL information out, ignored time
    // out, policy oid out).
    tbs_status_t (*rolemap_get_effective_acl_info)(qibinfo*, tbs_dbid_t obj,
                                                   const credutl_whole_credentials_t* creds,
                                                   const qib_mtype_t* mtype, std::int32_t option,
                                                   std::int32_t nocheck, qib_eacl_info_t* info,
                                                   tbs_timeval_t* time, tbs_oid_t* oid);
    // (handle, object, no-check flag, flag handed to the read check, default
    // flag, role map out).
    tbs_status_t (*obj_get_rolemap)(qibinfo*, tbs_dbid_t obj, std::int32_t nocheck,
                                    tbs_boolean_t flag, std::int32_t use_default,
                                    tbs_dbid_t* rolemap);
    // Frees the ACLs the information holds (no handle).
    void (*qib_rolemap_effective_acl_free_info)(qib_eacl_info_t* info);
};
