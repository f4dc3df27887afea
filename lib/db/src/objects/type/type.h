// Types: the objects that classify other objects (element, branch,
// attribute, hyperlink, trigger, replica, label, activity and state types,
// policies and role maps).
//
// Every type object has one type record (how often an object of the type
// may occur, the metatype of the elements an element type makes, the name
// of its type manager; schema 80 also keeps the type's own metatype and
// lists the types of one kind by it), an ordered list of supertypes and a
// set of attached attribute types.  Most kinds have a record of their own,
// which the type module creates, deletes and lists through the kind's
// module when the object module creates, deletes or lists a type object.
//
// A metatype outside the type kinds asked of the create, delete or listing
// dispatch is refused (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/ops.h"
#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Whether the metatype is a type kind: 13, 14, 15, 16, 17, 18, 20, 27, 29, 43, 44.
bool db__type_is_type_mtype(qib_mtype_t mtype);

// The type record and the kind's own record.
DB_DECLARE_BUILDS(void, db__type_create_obj, (db_handle * h, tbs_dbid_t type, qib_mtype_t mtype))
// The kind's records, the type's links and its type record.
DB_DECLARE_BUILDS(void, db__type_delete_obj, (db_handle * h, tbs_dbid_t type, qib_mtype_t mtype))
// Manager name null or "": none.
DB_DECLARE_BUILDS(void, db__type_set_info,
                  (db_handle * h, tbs_dbid_t type, std::int32_t occurs, std::int32_t elem_mtype,
                   const char* mgr_name))
// Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__type_get_info,
                  (db_handle * h, tbs_dbid_t type, std::int32_t* occurs, std::int32_t* elem_mtype,
                   db_strid_t* mgr_name))
// Replaces the supertype list (duplicates and the type itself are kept).
DB_DECLARE_BUILDS(void, db__type_set_supertypes,
                  (db_handle * h, tbs_dbid_t type, const tbs_dbid_t* supertypes, int count))
// The supertypes in list order.
DB_DECLARE_BUILDS(void, db__type_next_supertypes,
                  (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// Attaches the attribute type (nothing when it is attached already).
DB_DECLARE_BUILDS(void, db__type_add_atype, (db_handle * h, tbs_dbid_t type, tbs_dbid_t attr_type))
// 1 when detached, 0 when it was not attached.
DB_DECLARE_BUILDS(int, db__type_drop_atype, (db_handle * h, tbs_dbid_t type, tbs_dbid_t attr_type))
// The attached attribute types in dbid order.
DB_DECLARE_BUILDS(void, db__type_next_atypes,
                  (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// The types that have the attribute type attached, in type dbid order.
// Each call reads on through the attachments of all types until it has n.
DB_DECLARE_BUILDS(void, db__attr_next_types,
                  (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// All types of one kind (the metatype is taken from the first call).
DB_DECLARE_BUILDS(void, db__type_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))

namespace db::type_kind {

// The replica-type records, which the replica module (hlinks/replica) keeps
// and fills these entries with.
extern schema_op<void(db_handle*, tbs_dbid_t type)> replica_type_create_obj;
extern schema_op<void(db_handle*, tbs_dbid_t type)> replica_type_delete_obj;
extern schema_op<void(db_handle*, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                      int* count)>
    replica_type_next_objs;

}  // namespace db::type_kind
