// Stand-ins of the calls into the access-control, change-management,
// administration and loader layers: a qib without those features.
#include "base/core/ext.h"

#include "base/core/cursor.h"
#include "base/core/handle.h"

namespace db::ext {

namespace {

void nothing(db_handle*, tbs_dbid_t) {}
int nothing_refused(db_handle*, tbs_dbid_t) {
    return 0;
}
// A listing of records that do not exist: empty, cursor closed.
void no_objs(db_handle* h, qib_mtype_t, db_cursor** cursor, int, tbs_dbid_t*, int* count) {
    *count = 0;
    db__cursor_close(h, cursor);
}
void no_settings(db_handle*, tbs_dbid_t) {}
int not_enforced(db_handle*, int) {
    return 0;
}
int family_fl_without_settings(db_handle*, std::int32_t* level) {
    *level = 1;
    return 1;
}
void evil_twin_defaults(db_handle*, std::uint32_t info[2]) {
    info[0] = 3;
    info[1] = 1;
}
void allowed(db_handle*, tbs_dbid_t, int, const credutl_sid_credentials_t*, int, int* verdict) {
    *verdict = 1;
}
void allowed_whole(db_handle*, tbs_dbid_t, int, const credutl_whole_credentials_t*, int,
                   int* verdict) {
    *verdict = 1;
}
const char* unknown_op(int) {
    return "unknown operation";
}
int not_blocked(db_handle*, tbs_dbid_t) {
    return 0;
}
int min_client_fl_without_settings(db_handle*, int* level) {
    *level = 5;
    return 0;
}
int no_acl_enforcement(db_handle*, int* level) {
    *level = 0;
    return 0;
}
int no_dump_set(const char*) {
    return 0;
}

}  // namespace

// Schema-80 only.
#define DB_EXT_80(sig, name, f)                                                                    \
    constinit schema_op<sig> name {                                                                \
#name, f, nullptr                                                                          \
    }
// Both builds.
#define DB_EXT_BOTH(sig, name, f)                                                                  \
    constinit schema_op<sig> name {                                                                \
#name, f, f                                                                                \
    }

DB_EXT_80(void(db_handle*, tbs_dbid_t), qib_set_default_info, no_settings);
DB_EXT_80(int(db_handle*, int), qib_acl_enforced, not_enforced);
DB_EXT_BOTH(int(db_handle*, std::int32_t*), qib_get_family_fl, family_fl_without_settings);
DB_EXT_80(void(db_handle*, std::uint32_t[2]), qib_evil_twin_get_info, evil_twin_defaults);
DB_EXT_80(void(db_handle*, tbs_dbid_t, int, const credutl_sid_credentials_t*, int, int*),
          obj_check_permission, allowed);
DB_EXT_80(void(db_handle*, tbs_dbid_t, int, const credutl_whole_credentials_t*, int, int*),
          obj_check_permission_whole, allowed_whole);
DB_EXT_80(obj_sig, user_create_obj, nothing);
DB_EXT_80(obj_sig, role_create_obj, nothing);
DB_EXT_80(obj_sig, qib_create_jov_legacy_obj, nothing);
DB_EXT_80(obj_refusing_sig, user_delete_obj, nothing_refused);
DB_EXT_80(obj_refusing_sig, role_delete_obj, nothing_refused);
DB_EXT_80(obj_sig, qib_delete_jov_legacy_obj, nothing);
DB_EXT_80(obj_sig, security_policy_create_obj, nothing);
DB_EXT_80(obj_sig, security_rolemap_create_obj, nothing);
DB_EXT_80(obj_sig, security_policy_delete_obj, nothing);
DB_EXT_80(obj_sig, security_rolemap_delete_obj, nothing);
DB_EXT_80(next_objs_sig, user_next_objs, no_objs);
DB_EXT_80(next_objs_sig, role_next_objs, no_objs);
DB_EXT_80(next_objs_sig, qib_next_jov_legacy_objs, no_objs);
DB_EXT_BOTH(obj_sig, user_add_ref, nothing);
DB_EXT_BOTH(obj_sig, user_drop_ref, nothing);
constinit slot<const char*(int)> qib_op_to_str{"qib_op_to_str", unknown_op};

DB_EXT_BOTH(obj_sig, view_add_ref, nothing);
DB_EXT_BOTH(obj_sig, view_drop_ref, nothing);
DB_EXT_BOTH(obj_sig, activity_create_obj, nothing);
DB_EXT_BOTH(obj_sig, checkpoint_create_obj, nothing);
DB_EXT_80(obj_sig, view_db_create_obj, nothing);
DB_EXT_80(obj_sig, jov_component_create_obj, nothing);
DB_EXT_80(obj_sig, jov_folder_create_obj, nothing);
DB_EXT_80(obj_sig, jov_project_create_obj, nothing);
DB_EXT_80(obj_sig, jov_activity_create_obj, nothing);
DB_EXT_80(obj_sig, jov_baseline_create_obj, nothing);
DB_EXT_80(obj_sig, jov_stream_create_obj, nothing);
DB_EXT_80(obj_sig, jov_timeline_create_obj, nothing);
DB_EXT_80(obj_sig, activity_type_create_obj, nothing);
DB_EXT_80(obj_sig, activity_delete_obj, nothing);
DB_EXT_80(obj_sig, checkpoint_delete_obj, nothing);
DB_EXT_80(obj_sig, view_db_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_component_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_folder_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_project_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_activity_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_baseline_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_stream_delete_obj, nothing);
DB_EXT_80(obj_sig, jov_timeline_delete_obj, nothing);
DB_EXT_80(obj_sig, activity_type_delete_obj, nothing);
DB_EXT_80(obj_sig, task_remove_all_from_obj, nothing);
DB_EXT_80(next_objs_sig, view_db_next_objs, no_objs);
DB_EXT_80(next_objs_sig, activity_type_next_objs, no_objs);
DB_EXT_80(next_objs_sig, activity_next_objs, no_objs);
DB_EXT_80(next_objs_sig, checkpoint_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_baseline_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_component_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_timeline_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_folder_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_project_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_activity_next_objs, no_objs);
DB_EXT_80(next_objs_sig, jov_stream_next_objs, no_objs);
DB_EXT_80(int(db_handle*, tbs_dbid_t), checkpoint_is_mod_master_blocked, not_blocked);
DB_EXT_BOTH(obj_sig, checkpoint_require_not_blocked, nothing);
DB_EXT_BOTH(obj_sig, process_delete_var_all, nothing);

constinit slot<int(db_handle*, int*)> qib_get_min_client_fl{"db_qib_get_min_client_fl",
                                                            min_client_fl_without_settings};
constinit slot<int(db_handle*, int*)> qib_get_acl_enforcement{"db_qib_get_acl_enforcement",
                                                              no_acl_enforcement};
constinit slot<int(const char*)> load_get_schema_version{"db__load_get_schema_version",
                                                         no_dump_set};

}  // namespace db::ext
