// The upward slot of base/core/hooks.h, filled by the well-known object
// module.
#include "base/core/hooks.h"

namespace db::hook {

constinit schema_op<int(db_handle*, tbs_dbid_t)> obj_get_wk_obj_id{"obj_get_wk_obj_id", nullptr,
                                                                   nullptr};

}  // namespace db::hook
