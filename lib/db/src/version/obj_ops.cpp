// The object-record slots of the version-tree modules, empty until the
// object module fills them.
#include "version/obj_ops.h"

namespace db::vt {

// Each slot starts with its name and two null pointers. constinit makes the compiler reject any
// initializer that would have to run at startup, so no later dynamic initialization of this file
// can overwrite a slot that another source has already filled.
constinit schema_op<int(db_handle*, tbs_dbid_t)> obj_delete_obj{"obj_delete_obj", nullptr, nullptr};
constinit schema_op<qib_mtype_t(db_handle*, tbs_dbid_t)> obj_get_obj_mtype{"obj_get_obj_mtype",
                                                                           nullptr, nullptr};
constinit schema_op<std::uint32_t(db_handle*, tbs_dbid_t)> obj_get_obj_info{"obj_get_obj_info",
                                                                            nullptr, nullptr};
constinit schema_op<tbs_dbid_t(db_handle*, tbs_dbid_t)> obj_get_obj_master{"obj_get_obj_master",
                                                                           nullptr, nullptr};
constinit schema_op<void(db_handle*, qib_mtype_t, long, int, db_cursor**, int, tbs_dbid_t*, int*)>
    obj_next_objs_util{"obj_next_objs_util", nullptr, nullptr};
// This operation takes the handle alone, because the dbid is its result and not an argument.
constinit schema_op<tbs_dbid_t(db_handle*)> misc_gen_dbid{"misc_gen_dbid", nullptr, nullptr};

}  // namespace db::vt
