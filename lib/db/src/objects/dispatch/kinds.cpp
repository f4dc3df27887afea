// The kind tables of both schemas.
#include "objects/dispatch/kinds.h"

#include <array>

#include "base/core/ext.h"

namespace db::kind {

namespace {

using db::schema_op;

// Entries that forward to an access-control or change-management call.
template <schema_op<ext::obj_sig>* Op>
void create_via(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    (*Op)(h, dbid);
}
template <schema_op<ext::obj_sig>* Op>
int delete_via(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    (*Op)(h, dbid);
    return 0;
}
template <schema_op<ext::obj_refusing_sig>* Op>
int delete_refusing_via(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    return (*Op)(h, dbid);
}
template <schema_op<ext::next_objs_sig>* Op>
void list_via(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
              int* count) {
    (*Op)(h, mtype, cursor, batch, out, count);
}

using table = std::array<entry, MTYPE_MAX + 1>;

constexpr entry ext_kind(const char* module, create_fn c, delete_fn d, list_fn l) {
    return {module, c, d, l};
}

constexpr table initial_80() {
    table t{};
    t[25] = ext_kind("view databases", create_via<&ext::view_db_create_obj>,
                     delete_via<&ext::view_db_delete_obj>, list_via<&ext::view_db_next_objs>);
    t[28] = ext_kind("activities", create_via<&ext::activity_create_obj>,
                     delete_via<&ext::activity_delete_obj>, list_via<&ext::activity_next_objs>);
    t[31] = ext_kind("roles", create_via<&ext::role_create_obj>,
                     delete_refusing_via<&ext::role_delete_obj>, list_via<&ext::role_next_objs>);
    t[32] = ext_kind("users", create_via<&ext::user_create_obj>,
                     delete_refusing_via<&ext::user_delete_obj>, list_via<&ext::user_next_objs>);
    t[33] = ext_kind("checkpoints", create_via<&ext::checkpoint_create_obj>,
                     delete_via<&ext::checkpoint_delete_obj>, list_via<&ext::checkpoint_next_objs>);
    t[35] = ext_kind("jov components", create_via<&ext::jov_component_create_obj>,
                     delete_via<&ext::jov_component_delete_obj>,
                     list_via<&ext::jov_component_next_objs>);
    t[36] = ext_kind("jov folders", create_via<&ext::jov_folder_create_obj>,
                     delete_via<&ext::jov_folder_delete_obj>, list_via<&ext::jov_folder_next_objs>);
    t[37] =
        ext_kind("jov projects", create_via<&ext::jov_project_create_obj>,
                 delete_via<&ext::jov_project_delete_obj>, list_via<&ext::jov_project_next_objs>);
    t[38] =
        ext_kind("jov activities", create_via<&ext::jov_activity_create_obj>,
                 delete_via<&ext::jov_activity_delete_obj>, list_via<&ext::jov_activity_next_objs>);
    t[39] = ext_kind("jov streams", create_via<&ext::jov_stream_create_obj>,
                     delete_via<&ext::jov_stream_delete_obj>, list_via<&ext::jov_stream_next_objs>);
    t[40] =
        ext_kind("jov timelines", create_via<&ext::jov_timeline_create_obj>,
                 delete_via<&ext::jov_timeline_delete_obj>, list_via<&ext::jov_timeline_next_objs>);
    t[41] =
        ext_kind("jov baselines", create_via<&ext::jov_baseline_create_obj>,
                 delete_via<&ext::jov_baseline_delete_obj>, list_via<&ext::jov_baseline_next_objs>);
    t[42] = ext_kind("jov legacy objects", create_via<&ext::qib_create_jov_legacy_obj>,
                     delete_via<&ext::qib_delete_jov_legacy_obj>,
                     list_via<&ext::qib_next_jov_legacy_objs>);
    return t;
}

constexpr table initial_54() {
    table t{};
    // Schema 54 keeps activities and checkpoints in its own form; creating
    // them is the only change-management work its object creation does.
    t[28] = ext_kind("activities", create_via<&ext::activity_create_obj>, nullptr, nullptr);
    t[33] = ext_kind("checkpoints", create_via<&ext::checkpoint_create_obj>, nullptr, nullptr);
    return t;
}

constinit table kinds80 = initial_80();
constinit table kinds54 = initial_54();
constexpr entry none{};

}  // namespace

const entry& of_schema(int schema, qib_mtype_t mtype) {
    if (mtype < 1 || mtype > MTYPE_MAX) return none;
    return schema == DB_SCHEMA_LEGACY ? kinds54[static_cast<std::size_t>(mtype)]
                                      : kinds80[static_cast<std::size_t>(mtype)];
}

const entry& of(const db_handle* h, qib_mtype_t mtype) {
    return of_schema(h->schema_version, mtype);
}

bool enter(int schema, qib_mtype_t mtype, const entry& e) {
    if (mtype < 1 || mtype > MTYPE_MAX) return false;
    (schema == DB_SCHEMA_LEGACY ? kinds54 : kinds80)[static_cast<std::size_t>(mtype)] = e;
    return true;
}

}  // namespace db::kind
