// Calls of the object database into its neighbours above the record
// modules: the access-control, user and repository-settings records, the
// change-management records, three public calls of the administration
// interface and the dump-set schema query of the loader.
//
// Every entry starts with a stand-in that answers as for a qib without those
// features (no repository settings record, no ACLs enforced, no views, no
// change-management records, no dump files).  The module that owns an entry
// replaces the stand-in from its own source with DB_REGISTER_OP or
// DB_REGISTER_SLOT (base/core/ops.h); a test replaces an entry for its own scope
// with db::scoped_op (base/core/ops.h).  Entries whose
// schema-54 build does not exist have no schema-54 stand-in: calling them on
// a schema-54 handle is refused (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/ops.h"
#include "ks/credutl_cred.h"
#include "tbs/types.h"

struct db_cursor;

namespace db::ext {

// A batched listing with the arguments of the object listing by metatype:
// metatype, cursor (null to start), batch size, out dbids, out count.
using next_objs_sig = void(db_handle*, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*);
// Creation and deletion of the kind records of one object.
using obj_sig = void(db_handle*, tbs_dbid_t);
// Deletion that may refuse with 15 while the object is referenced.
using obj_refusing_sig = int(db_handle*, tbs_dbid_t);

// ---- Repository settings, access checks, users and roles ---------------------------------
// Stand-ins: no repository settings record (family level 1 and result 1,
// ACLs not enforced, evil-twin checks 3 and 1), every access allowed, no
// user, role or jov legacy records.
extern schema_op<void(db_handle*, tbs_dbid_t qib)> qib_set_default_info;
extern schema_op<int(db_handle*, int level)> qib_acl_enforced;
extern schema_op<int(db_handle*, std::int32_t* level)> qib_get_family_fl;
extern schema_op<void(db_handle*, std::uint32_t info[2])> qib_evil_twin_get_info;
extern schema_op<void(db_handle*, tbs_dbid_t obj, int zero, const credutl_sid_credentials_t* creds,
                      int op, int* verdict)>
    obj_check_permission;
extern schema_op<void(db_handle*, tbs_dbid_t obj, int zero,
                      const credutl_whole_credentials_t* creds, int op, int* verdict)>
    obj_check_permission_whole;
extern schema_op<obj_sig> user_create_obj, role_create_obj, qib_create_jov_legacy_obj;
extern schema_op<obj_refusing_sig> user_delete_obj, role_delete_obj;
extern schema_op<obj_sig> qib_delete_jov_legacy_obj;
extern schema_op<obj_sig> security_policy_create_obj, security_rolemap_create_obj;
extern schema_op<obj_sig> security_policy_delete_obj, security_rolemap_delete_obj;
extern schema_op<next_objs_sig> user_next_objs, role_next_objs, qib_next_jov_legacy_objs;
// References on a user object held by jov view associations and schema-54
// work entries (stand-ins: nothing counted).
extern schema_op<obj_sig> user_add_ref, user_drop_ref;
// The name of an operation kind ("unknown operation" in the stand-in).
extern slot<const char*(int op)> qib_op_to_str;

// ---- Change-management records ---------------------------------------------------------------
// Stand-ins: no views (references are not counted), no change-management
// records, nothing blocked by mod-master checkpoints.
extern schema_op<obj_sig> view_add_ref, view_drop_ref;
extern schema_op<obj_sig> activity_create_obj, checkpoint_create_obj, view_db_create_obj,
    jov_component_create_obj, jov_folder_create_obj, jov_project_create_obj,
    jov_activity_create_obj, jov_baseline_create_obj, jov_stream_create_obj,
    jov_timeline_create_obj, activity_type_create_obj;
extern schema_op<obj_sig> activity_delete_obj, checkpoint_delete_obj, view_db_delete_obj,
    jov_component_delete_obj, jov_folder_delete_obj, jov_project_delete_obj,
    jov_activity_delete_obj, jov_baseline_delete_obj, jov_stream_delete_obj,
    jov_timeline_delete_obj, activity_type_delete_obj;
extern schema_op<obj_sig> task_remove_all_from_obj;
extern schema_op<next_objs_sig> view_db_next_objs, activity_type_next_objs, activity_next_objs,
    checkpoint_next_objs, jov_baseline_next_objs, jov_component_next_objs, jov_timeline_next_objs,
    jov_folder_next_objs, jov_project_next_objs, jov_activity_next_objs, jov_stream_next_objs;
extern schema_op<int(db_handle*, tbs_dbid_t checkpoint)> checkpoint_is_mod_master_blocked;
// Refuses a change of a blocked checkpoint (message 89, the transaction
// aborted, the call answering 12) unless the caller is waived; the delete
// and the rename share it.  Stand-in: nothing blocked.
extern schema_op<obj_sig> checkpoint_require_not_blocked;
// Deletes every process variable of an object (the jov deletes call it).
// Stand-in: no process variables.
extern schema_op<obj_sig> process_delete_var_all;

// ---- Public calls of the administration interface -------------------------------------------
// Stand-ins answer 0 with a minimum client feature level of 5 and an ACL
// enforcement level of 0, as a qib without a repository object.
extern slot<int(db_handle*, int* level)> qib_get_min_client_fl;
extern slot<int(db_handle*, int* level)> qib_get_acl_enforcement;

// ---- Dump and load -----------------------------------------------------------------------------
// The schema of the dump file set in a directory; the stand-in finds none (0).
extern slot<int(const char* dir)> load_get_schema_version;

}  // namespace db::ext
