// The operations of the object records that the version-tree modules call:
// the generic object deletion (which reaches every kind's own records), the
// object record's fields they read, the batched key walk behind the
// listings by metatype and the dbids of records that are no objects.  The
// object module fills these slots from its own source.
#pragma once

#include <cstdint>

#include "core/ops.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_cursor;

namespace db::vt {

// 0, or the refusal of a kind whose object is still referenced.
extern schema_op<int(db_handle*, tbs_dbid_t dbid)> obj_delete_obj;
// The object's metatype and info word.
extern schema_op<qib_mtype_t(db_handle*, tbs_dbid_t dbid)> obj_get_obj_mtype;
extern schema_op<std::uint32_t(db_handle*, tbs_dbid_t dbid)> obj_get_obj_info;
// The replica that masters the object.
extern schema_op<tbs_dbid_t(db_handle*, tbs_dbid_t dbid)> obj_get_obj_master;
// The batched walk of a dbid key: metatype, key field, check flag (compare
// each entry's object metatype with the cursor's), cursor, batch size, out
// dbids, out count.
extern schema_op<void(db_handle*, qib_mtype_t mtype, long key_field, int check, db_cursor** cursor,
                      int batch, tbs_dbid_t* out, int* count)>
    obj_next_objs_util;
// A new dbid for a record that is no object.
extern schema_op<tbs_dbid_t(db_handle*)> misc_gen_dbid;

}  // namespace db::vt
