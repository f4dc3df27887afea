// Steps of object creation, retyping and deletion that modules above the
// object module own: the hyperlink arrows (hlinks/arrow), events
// (hlinks/event), attribute values (objects/attr), trigger attachments
// (objects/trigger) and branch records (objects/branch).  Each is filled by
// its module from its own source, before main:
//
//     DB_REGISTER_OP(db::obj_step::event_delete_obj, db__event_delete_obj_80,
//                    db__event_delete_obj_54);
//
// Task links are the task module's (db::ext::task_remove_all_from_obj).
#pragma once

#include "base/core/ops.h"
#include "tbs/types.h"

struct db_cursor;

namespace db::obj_step {

// The arrows of an object in one direction (1: the object is the from end,
// 0: the to end), of one hyperlink type (0: any), in batches; the cursor
// is null once the listing ended.  Deletion asks for one arrow per call.
extern schema_op<void(db_handle*, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                      db_cursor** cursor, int batch, tbs_dbid_t* arrows, int* count)>
    hlink_next_obj_arrows;

// Deletes every event of the object.
extern schema_op<void(db_handle*, tbs_dbid_t obj)> event_delete_obj;

// Drops every attribute value of the object, freeing each value's bytes.
extern schema_op<void(db_handle*, tbs_dbid_t obj)> attr_drop_obj_attrs;

// The trigger types attached to the object with one attachment kind (0 or
// 1), in dbid order and batches; and the removal of one attachment.
extern schema_op<void(db_handle*, tbs_dbid_t obj, int kind, db_cursor** cursor, int batch,
                      tbs_dbid_t* trtypes, int* count)>
    trigger_next_obj_trtypes;
extern schema_op<void(db_handle*, tbs_dbid_t obj, tbs_dbid_t trtype, int kind)>
    trigger_drop_obj_trtype;

// Sets a branch record's type (after the branch's creation and whenever the
// branch object's type changes).
extern schema_op<void(db_handle*, tbs_dbid_t branch, tbs_dbid_t type)> bra_set_type;
// Makes a new branch object's branch record with its type in place.
extern schema_op<void(db_handle*, tbs_dbid_t branch, tbs_dbid_t type)> bra_create_typed;

}  // namespace db::obj_step
