// The slots of base/core/hooks.h, empty until their modules fill them.
#include "base/core/hooks.h"

namespace db::hook {

constinit schema_op<void(db_handle*, int, tbs_dbid_t)> obj_add_wk_obj{"obj_add_wk_obj", nullptr,
                                                                      nullptr};
constinit schema_op<tbs_dbid_t(db_handle*, int)> obj_lookup_wk_obj{"obj_lookup_wk_obj", nullptr,
                                                                   nullptr};
constinit schema_op<void(db_handle*, db_cursor**, int*, tbs_dbid_t*)> obj_next_wk_obj{
    "obj_next_wk_obj", nullptr, nullptr};
constinit schema_op<void(db_handle*, int)> obj_drop_wk_obj{"obj_drop_wk_obj", nullptr, nullptr};
constinit schema_op<int(db_handle*, tbs_dbid_t)> obj_get_wk_obj_id{"obj_get_wk_obj_id", nullptr,
                                                                   nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_timeval_t*)> ver_get_ctime{"ver_get_ctime",
                                                                                nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, const tbs_timeval_t*)> ver_set_ctime{
    "ver_set_ctime", nullptr, nullptr};
constinit schema_op<tbs_dbid_t(db_handle*, tbs_dbid_t, const tbs_timeval_t*, int*, std::uint32_t*)>
    ver_get_latest_bra_ver_modified{"ver_get_latest_bra_ver_modified", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_dbid_t, std::int32_t, tbs_dbid_t, int,
                         std::uint32_t)>
    ckout_store_ckout{"ckout_store_ckout", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, std::uint32_t)> bra_set_next_gen_num{
    "bra_set_next_gen_num", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, std::uint32_t, int)> bra_set_next_gen_num_force{
    "bra_set_next_gen_num_force", nullptr, nullptr};

}  // namespace db::hook
