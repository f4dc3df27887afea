// The entries of base/core/ext.h, empty until their modules fill them
// before main.
#include "base/core/ext.h"

namespace db::ext {

// Both builds of an entry, filled by its module.
#define DB_EXT(sig, name)                                                                          \
    constinit schema_op<sig> name {                                                                \
#name, nullptr, nullptr                                                                    \
    }

// Each DB_EXT line defines an entry holding its own name as text and two null pointers, one for
// each schema build. constinit makes the compiler refuse an entry that would need initialization
// at run time. The entries are therefore ready before any module's start-up code fills them,
// whatever order the source files are initialized in.
DB_EXT(void(db_handle*, tbs_dbid_t), qib_set_default_info);
DB_EXT(int(db_handle*, int), qib_acl_enforced);
DB_EXT(int(db_handle*, std::int32_t*), qib_get_family_fl);
// As a parameter the array is just a pointer, so the compiler does not check that the caller
// passes two words.
DB_EXT(void(db_handle*, std::uint32_t[2]), qib_evil_twin_get_info);
// The commas of the signature are inside its parentheses, so the macro still sees two arguments.
DB_EXT(void(db_handle*, tbs_dbid_t, int, const credutl_sid_credentials_t*, int, int*),
       obj_check_permission);
DB_EXT(void(db_handle*, tbs_dbid_t, int, const credutl_whole_credentials_t*, int, int*),
       obj_check_permission_whole);
DB_EXT(obj_sig, security_policy_create_obj);
DB_EXT(obj_sig, security_rolemap_create_obj);
DB_EXT(obj_sig, security_policy_delete_obj);
DB_EXT(obj_sig, security_rolemap_delete_obj);
DB_EXT(obj_sig, user_add_ref);
DB_EXT(obj_sig, user_drop_ref);
// A slot has a single pointer and no pair of builds; this signature has no handle from which a
// schema could be chosen.
constinit slot<const char*(int)> qib_op_to_str{"qib_op_to_str", nullptr};

DB_EXT(obj_sig, view_add_ref);
DB_EXT(obj_sig, view_drop_ref);
DB_EXT(obj_sig, activity_type_create_obj);
DB_EXT(obj_sig, activity_type_delete_obj);
DB_EXT(next_objs_sig, activity_type_next_objs);
DB_EXT(obj_sig, task_remove_all_from_obj);
DB_EXT(int(db_handle*, tbs_dbid_t), checkpoint_is_mod_master_blocked);
DB_EXT(obj_sig, checkpoint_require_not_blocked);
DB_EXT(obj_sig, process_delete_var_all);

// Written out without a macro because the text, with its db_ prefix, differs from the variable's
// name.
constinit slot<int(db_handle*, int*)> qib_get_min_client_fl{"db_qib_get_min_client_fl", nullptr};
constinit slot<int(db_handle*, int*)> qib_get_acl_enforcement{"db_qib_get_acl_enforcement",
                                                              nullptr};
constinit slot<int(const char*)> load_get_schema_version{"db__load_get_schema_version", nullptr};

}  // namespace db::ext
