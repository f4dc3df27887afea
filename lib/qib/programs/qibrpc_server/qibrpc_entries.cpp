// The entries table of qibrpc_server: the repository library's public
// entries, each in the public entry's frame, and the replacements linked
// into the server in place of library calls that make no sense in a
// server.

#include <cstdint>
#include <initializer_list>

#include "ks/pfm.h"
#include "qib/acc.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/map_teskm.h"
#include "qib/ob.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "qib/obj.h"
#include "qib/obj_access.h"
#include "qib/rolemap.h"
#include "qib/ver.h"
#include "qibrpc_server.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// The internal errors of the server's own entries (logged under "qibrpc").
const char* const int_texts[] = {
    "Repository library entry %s is not available in this server.\n",
    "Invalid architectural violation calling teskm_mount_pname_to_qib_info(%s)\n",
    "Invalid architectural violation calling map_mount_pname_to_qibh(%s)\n",
    "Invalid architectural violation calling map_get_default_qibtag_by_pname(%s)\n",
};
const std::int16_t int_nums[] = {1, 2, 3, 4};
const imsg_msg_table int_table = {"qib_lib", "qibrpc", 52, 4, int_texts, int_nums};
enum : int { INT_MISSING = 0, INT_TESKM_MOUNT = 1, INT_MOUNT_QIBH = 2, INT_DEFAULT_TAG = 3 };

tbs_status_t violation(int index, const char* path) {
    tbs_log_int_error("qibrpc", &int_table, index, __FILE__, __LINE__, nullptr,
                      path != nullptr ? path : "");
    return TBS_ST_ERROR;
}

// A public entry's frame: a raise that passes aborts every level of the
// handle and goes on; a level the operation left open without a
// caller-held transaction becomes an internal error and 1001.  The handle
// is read from its cell after the operation, which may have freed it.
template <typename Op>
tbs_status_t entry_in(qibinfo* const* cell, Op op) {
    tbs_status_t st = TBS_ST_ERROR;
    PFM_TRY {
        st = op();
    }
    PFM_CATCH(raised) {
        if (map_qibh_ok(*cell)) map_db_abort_all_trans(*cell);
        pfm_raise(raised);
    }
    PFM_END;
    if (map_qibh_ok(*cell) && map_db_abort_if_trans(*cell) != TBS_STATUS_OK) st = TBS_ST_ERROR;
    return st;
}
template <typename Op>
tbs_status_t entry(qibinfo* qibh, Op op) {
    return entry_in(&qibh, op);
}

// A reply text's size as the library's calls take it.
int text_size(std::uint32_t size) {
    return size > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
}

qib_entries_t make_entries() {
    qib_entries_t e{};
    e.qib_rolemap_effective_acl_free_info = qib_rolemap_effective_acl_free_info;
    e.rolemap_get_effective_acl_info = [](qibinfo* h, tbs_dbid_t obj,
                                          const credutl_whole_credentials_t* creds,
                                          const qib_mtype_t* mtype, std::int32_t option,
                                          std::int32_t nocheck, qib_eacl_info_t* info,
                                          tbs_timeval_t* time, tbs_oid_t* oid) {
        return entry(h, [&] {
            return rolemap_get_effective_acl_info(h, obj, creds, mtype, option, nocheck, info,
                                                  time, oid);
        });
    };
    e.obj_get_rolemap = [](qibinfo* h, tbs_dbid_t obj, std::int32_t nocheck, tbs_boolean_t flag,
                           std::int32_t use_default, tbs_dbid_t* rolemap) {
        return entry(h, [&] { return obj_get_rolemap(h, obj, nocheck, flag, use_default, rolemap); });
    };

    // ---- The library's public entries, each in its own frame -------------------------
    e.qib_ob_all_cache_action = qib_ob_all_cache_action;
    e.qib_ob_fstat_cache_action = qib_ob_fstat_cache_action;
    e.qib_ob_destroy_handle = qib_ob_destroy_handle;
    e.qib_ob_close_resources = qib_ob_close_resources;
    e.qib_ob_enable_idle_timeout = [](qibinfo* h, tbs_boolean_t on) {
        qib_ob_enable_idle_timeout(h, on != 0 ? 1 : 0);
    };
    e.qib_ob_gen_oid = qib_ob_gen_oid;
    e.qib_ob_get_wk_obj = qib_ob_get_wk_obj;
    e.qib_ob_register_replica = qib_ob_register_replica;
    e.qib_ob_start_op_group = qib_ob_start_op_group;
    e.qib_ob_stop_op_group = qib_ob_stop_op_group;
    e.qib_ob_stop_op_group_next = qib_ob_stop_op_group_next;
    e.qib_ob_get_gen_num = qib_ob_get_gen_num;
    e.qib_ob_get_root_nsdir_elem = qib_ob_get_root_nsdir_elem;
    e.qib_ob_get_time = [](qibinfo* h, tbs_timeval_t* now) {
        timeval tv{};
        const tbs_status_t st = qib_ob_get_time(h, &tv);
        now->tv_sec = static_cast<std::int32_t>(tv.tv_sec);
        now->tv_usec = static_cast<std::int32_t>(tv.tv_usec);
        return st;
    };
    e.qib_ob_view_uuid_to_view = qib_ob_view_uuid_to_view;
    e.qib_ob_cursor_close = qib_ob_cursor_close;
    e.qib_ob_what_changed = qib_ob_what_changed;
    e.qib_ob_what_changed_legacy = qib_ob_what_changed_legacy;
    e.qib_ob_check_qib_access = qib_ob_check_qib_access;
    e.qib_ob_check_qib_access_whole = qib_ob_check_qib_access_whole;
    // Texts the server sizes come with one byte more than the size.
    e.qib_obj_get_name = [](qibinfo* h, tbs_dbid_t obj, std::uint32_t size, char* name) {
        return qib_obj_get_name(h, obj, static_cast<int>(size) + 1, name);
    };
    e.qib_obj_get_data_pname = [](qibinfo* h, tbs_dbid_t obj, const tbs_oid_t* oid,
                                  tbs_dbid_t dbid, tbs_boolean_t flag, std::uint32_t size,
                                  char* path) {
        return qib_obj_get_data_pname(h, obj, oid, dbid, flag, static_cast<int>(size) + 1, path);
    };
    e.qib_obj_get_oid = qib_obj_get_oid;
    e.qib_obj_get_type = qib_obj_get_type;
    e.qib_obj_get_fstat_db = qib_obj_get_fstat_db;
    e.qib_obj_oid_to_dbid = qib_obj_oid_to_dbid;
    e.qib_obj_resolve = qib_obj_resolve;
    e.qib_obj_is_readable = qib_obj_is_readable;
    e.qib_obj_get_view_info = qib_obj_get_view_info;
    e.qib_obj_get_view_info_by_oid = qib_obj_get_view_info_by_oid;
    e.qib_ob_is_enforcing_acls = qib_ob_is_enforcing_acls;
    e.qib_ob_is_replicated = qib_ob_is_replicated;
    e.qib_ob_is_pc_line_count = qib_ob_is_pc_line_count;
    // The owner's record lives until the next request's: the reply is sent
    // before that.
    e.qib_ob_get_qib_owner_sid = [](qibinfo* h, credutl_sid_credentials_t** owner) {
        static credutl_sid_credentials_t record;
        record = credutl_sid_credentials_t{};
        const tbs_status_t st = qib_ob_get_qib_owner_sid(h, &record);
        *owner = st == TBS_STATUS_OK ? &record : nullptr;
        return st;
    };
    // Versions: their branch, number and checkout, their labels as a
    // cursor scan, and cleartexts built by the caller.
    e.qib_ver_get_branch = qib_ver_get_branch;
    e.qib_ver_get_ver_num = qib_ver_get_ver_num;
    e.qib_ver_get_ckout_info = qib_ver_get_ckout_info;
    e.qib_ver_next_labels = qib_ver_next_labels;
    e.qib_ver_construct_cltxt_pname = [](qibinfo* h, tbs_dbid_t ver, const tbs_oid_t* oid,
                                         tbs_dbid_t elem, tbs_text_mode_t mode,
                                         std::uint32_t size, char* path,
                                         tbs_boolean_t* exists) {
        return qib_ver_construct_cltxt_pname(h, ver, oid, elem, mode, text_size(size), path,
                                             exists);
    };
    e.qib_ver_construct_cltxt_prep_suf = [](qibinfo* h, tbs_dbid_t ver, const tbs_oid_t* oid,
                                            tbs_dbid_t elem, tbs_boolean_t relative,
                                            const char* suffix, std::uint32_t size, char* path,
                                            qib_cltxt_info_t* info) {
        return qib_ver_construct_cltxt_prep_suf(h, ver, oid, elem, relative, suffix,
                                                text_size(size), path, info);
    };
    // The record comes from the client: the operation ends the construction
    // through the storage layer's checked clean-up only.
    e.qib_ver_construct_cltxt_cleanup = [](qibinfo* h, const qib_cltxt_info_t* info,
                                           std::uint32_t size, char* path) {
        return qib_ver_construct_cltxt_cleanup(h, info, text_size(size), path);
    };
    e.qib_vermap_get_info = qib_vermap_get_info;
    e.qib_work_view_has_work = qib_work_view_has_work;
    e.qib_type_get_occurs = qib_type_get_occurs;
    e.qib_slink_get_text = [](qibinfo* h, tbs_dbid_t slink, std::uint32_t size, char* text) {
        return qib_slink_get_text(h, slink, static_cast<int>(size) + 1, text);
    };
    // Branches, elements, hyperlinks, directories and derived-object counts.
    e.qib_branch_get_elem = qib_branch_get_elem;
    e.qib_branch_get_parent_branch = qib_branch_get_parent_branch;
    e.qib_branch_get_label_ver = qib_branch_get_label_ver;
    e.qib_branch_get_sub_branch = qib_branch_get_sub_branch;
    e.qib_branch_get_ver = [](qibinfo* h, tbs_dbid_t branch, qib_ver_num_t num, tbs_dbid_t* ver) {
        return qib_branch_get_ver(h, branch, static_cast<std::int32_t>(num), ver);
    };
    e.qib_branch_get_ckout_ver = qib_branch_get_ckout_ver;
    e.qib_branch_next_sub_branches = qib_branch_next_sub_branches;
    e.qib_branch_next_vers = qib_branch_next_vers;
    e.qib_elem_get_main_branch = qib_elem_get_main_branch;
    e.qib_elem_is_text_file = qib_elem_is_text_file;
    e.qib_elem_get_branch = qib_elem_get_branch;
    e.qib_elem_idstr_to_version = qib_elem_idstr_to_version;
    e.qib_elem_idstr_time_to_version = qib_elem_idstr_time_to_version;
    e.qib_elem_get_ckout = qib_elem_get_ckout;
    e.qib_elem_next_label_vers = qib_elem_next_label_vers;
    e.qib_elem_next_ckouts = qib_elem_next_ckouts;
    e.qib_hlink_view_has_hlink = qib_hlink_view_has_hlink;
    e.qib_do_oid_update_ref = qib_do_oid_update_ref;
    e.qib_nsdir_is_view_writable = qib_nsdir_is_view_writable;
    e.qib_nsdir_is_searchable = qib_nsdir_is_searchable;
    e.qib_nsdir_lookup_obj = qib_nsdir_lookup_obj;
    e.qib_nsdir_next_entries = [](qibinfo* h, tbs_dbid_t dirver, std::uint32_t position,
                                  std::uint32_t names_size, std::int32_t max, char* names,
                                  tbs_dirent_t* entries, std::int32_t* count, std::int32_t* last) {
        return qib_nsdir_next_entries(h, dirver, position, names, text_size(names_size), entries,
                                      max, count, last);
    };
    e.qib_nsdir_obj_next_entries = [](qibinfo* h, tbs_dbid_t dirver, tbs_dbid_t obj,
                                      std::uint32_t position, std::uint32_t names_size,
                                      std::int32_t max, char* names, tbs_dirent_t* entries,
                                      std::int32_t* count, std::int32_t* last) {
        return qib_nsdir_obj_next_entries(h, dirver, obj, position, names, text_size(names_size),
                                          entries, max, count, last);
    };
    e.qib_ob_get_acl_enforcement = qib_ob_get_acl_enforcement;
    e.qib_ob_get_feature_level = qib_ob_get_feature_level;
    e.qib_ob_get_min_client_flevel = qib_ob_get_min_client_flevel;
    e.qib_obj_next_parent_nsdirs = qib_obj_next_parent_nsdirs;
    e.qib_obj_next_parent_nsdir_vers_byelem = qib_obj_next_parent_nsdir_vers_byelem;
    // What the server's own procedures reach beyond the public entries.
    e.map_set_server = [] { return map_set_server(); };
    e.map_obj_oid_to_dbid = [](qibinfo* h, const tbs_oid_t* oid, tbs_dbid_t* obj) {
        return map_obj_oid_to_dbid(h, oid, obj);
    };
    e.map_obj_get_oid = [](qibinfo* h, tbs_dbid_t obj, tbs_oid_t* oid) {
        return map_obj_get_oid(h, obj, oid);
    };
    return e;
}

}  // namespace

const qib_entries_t* qibrpc_server_entries() {
    static const qib_entries_t entries = make_entries();
    return &entries;
}

// ---- Replacements of library calls ---------------------------------------------------
//
// A server reaches its qib through the registry alone: a mount directory of
// the versioning file system names nothing it may use, and it keeps no view
// client handles.  These definitions take the place of the library's (the
// program is linked so that its own come first).

tbs_status_t teskm_mount_pname_to_qib_info(const char* mount_dir, tbs_uuid_t* replica_uuid,
                                           tbs_oid_t* qib_oid, int, char* gpath, int, char* host,
                                           int, char* local_path) {
    if (replica_uuid != nullptr) *replica_uuid = tbs_uuid_t{};
    if (qib_oid != nullptr) *qib_oid = tbs_oid_t{};
    for (char* buf : {gpath, host, local_path})
        if (buf != nullptr) buf[0] = '\0';
    return violation(INT_TESKM_MOUNT, mount_dir);
}

tbs_status_t map_mount_pname_to_qibh(const char* mount_dir, int, int, qibinfo** qibh) {
    if (qibh != nullptr) *qibh = nullptr;
    return violation(INT_MOUNT_QIBH, mount_dir);
}

tbs_status_t map_get_default_qibtag_by_pname(const char* path, int, int, char* tag) {
    if (tag != nullptr) tag[0] = '\0';
    return violation(INT_DEFAULT_TAG, path);
}

void view_free_cached_handles() {}

tbs_status_t view_clnt_cache_all_action(int) {
    return TBS_STATUS_OK;
}
