// The one operation the ground floor calls upward: the metatype maps of
// base/core/misc.h ask the well-known object module for the well-known
// index bound to a dbid.  The module fills the slot with DB_REGISTER_OP
// (base/core/ops.h) from its own source; the library is linked whole, so it
// is filled before main.
#pragma once

#include "base/core/ops.h"
#include "tbs/types.h"

namespace db::hook {

// The well-known index bound to a dbid (the schema-54 build answers 0).
extern schema_op<int(db_handle*, tbs_dbid_t dbid)> obj_get_wk_obj_id;

}  // namespace db::hook
