// Calls of the object database's lower modules (the core, the object layer,
// the namespace and transaction code) up into the modules above them that
// they may not include: the access-control, user and repository-settings
// records, the change-management records, two public calls of the
// administration interface and the dump-set schema query of the loader.
//
// Each entry is filled by the module named beside it, from its own source,
// with DB_REGISTER_OP or DB_REGISTER_SLOT (base/core/ops.h); the library is
// linked whole, so every entry is filled before main.  A test replaces an
// entry for its own scope with db::scoped_op (base/core/ops.h).  An entry
// whose module has no schema-54 build refuses the call on a schema-54 handle
// (message 87, result 1).
//
// The kinds of these layers' objects (users, roles, activities, checkpoints,
// view databases, the jov kinds) are not entered here: their modules enter
// them into the kind tables themselves (objects/dispatch/kinds.h).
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

// ---- Repository settings, access checks, users (access/) ------------------------------------
// access/settings: the settings record of a new repository object, the ACL
// enforcement test, the family feature level, the evil-twin words.
extern schema_op<void(db_handle*, tbs_dbid_t qib)> qib_set_default_info;
extern schema_op<int(db_handle*, int level)> qib_acl_enforced;
extern schema_op<int(db_handle*, std::int32_t* level)> qib_get_family_fl;
extern schema_op<void(db_handle*, std::uint32_t info[2])> qib_evil_twin_get_info;
// access/security: the permission decision and the policy and role-map
// records of their objects.
extern schema_op<void(db_handle*, tbs_dbid_t obj, int zero, const credutl_sid_credentials_t* creds,
                      int op, int* verdict)>
    obj_check_permission;
extern schema_op<void(db_handle*, tbs_dbid_t obj, int zero,
                      const credutl_whole_credentials_t* creds, int op, int* verdict)>
    obj_check_permission_whole;
extern schema_op<obj_sig> security_policy_create_obj, security_rolemap_create_obj;
extern schema_op<obj_sig> security_policy_delete_obj, security_rolemap_delete_obj;
// access/user: references on a user object held by jov view associations
// and schema-54 work entries.
extern schema_op<obj_sig> user_add_ref, user_drop_ref;
// access/security: the name of an operation kind.
extern slot<const char*(int op)> qib_op_to_str;

// ---- Change-management records (activities/, cm/, objects/task) ------------------------------
// activities/view: references on view records.
extern schema_op<obj_sig> view_add_ref, view_drop_ref;
// activities/activity (actype): the activity-type records of the type
// metatypes.
extern schema_op<obj_sig> activity_type_create_obj, activity_type_delete_obj;
extern schema_op<next_objs_sig> activity_type_next_objs;
// objects/task: the task links of an object being deleted.
extern schema_op<obj_sig> task_remove_all_from_obj;
// cm/checkpoint: the mod-master block of a checkpoint.
extern schema_op<int(db_handle*, tbs_dbid_t checkpoint)> checkpoint_is_mod_master_blocked;
// Refuses a change of a blocked checkpoint (message 89, the transaction
// aborted, the call answering 12) unless the caller is waived; the delete
// and the rename share it.
extern schema_op<obj_sig> checkpoint_require_not_blocked;
// cm/jovtree: deletes every process variable of an object (the jov deletes
// call it).
extern schema_op<obj_sig> process_delete_var_all;

// ---- Public calls of the administration interface (access/settings) --------------------------
// Opening a handle reads them before any frame exists.
extern slot<int(db_handle*, int* level)> qib_get_min_client_fl;
extern slot<int(db_handle*, int* level)> qib_get_acl_enforcement;

// ---- Dump and load (load/run) ----------------------------------------------------------------
// The schema of the dump file set in a directory (0 for none).
extern slot<int(const char* dir)> load_get_schema_version;

}  // namespace db::ext
