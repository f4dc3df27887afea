// Trigger types and their attachments to objects.
//
// A trigger type (metatype 17) has, beside its type record, one record with
// the operation kinds it fires for (a set of 256 bits; schema 54 keeps the
// first 128), the all flag (it applies without being attached), its kind
// (before or after the operation) and object kind, and three lists in the
// string store: its texts, its restrictions and its actions.  Callers trade
// it as qib_trtype_info_t; flag2 of that structure is not stored and reads
// back 0.  Firing triggers is the clients' business.
//
// Attachments: attachment kind 1 puts the trigger type on the object
// itself; kind 0 lists it in the object's inheritance list (directories).
// Attaching never looks for an existing attachment: the same attachment may
// be made twice, and each is listed and removed on its own.  Another
// attachment kind, or removing an attachment that does not exist, is
// refused (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

inline constexpr std::int32_t DB_TRIGGER_INHERITED = 0;
inline constexpr std::int32_t DB_TRIGGER_ATTACHED = 1;

// An empty record.
DB_DECLARE_BUILDS(void, db__trigger_create_obj, (db_handle * h, tbs_dbid_t trtype))
// Replaces the record's contents and lists.
DB_DECLARE_BUILDS(void, db__trigger_set_info,
                  (db_handle * h, tbs_dbid_t trtype, const qib_trtype_info_t* info))
// Fills the structure with arrays and texts of its own, which
// db__trigger_free_info releases.
DB_DECLARE_BUILDS(void, db__trigger_get_info,
                  (db_handle * h, tbs_dbid_t trtype, qib_trtype_info_t* info))
void db__trigger_free_info_80(qib_trtype_info_t* info);
void db__trigger_free_info_54(qib_trtype_info_t* info);
// Drops the references of the record's lists and texts (the record keeps
// the strids until it is rewritten or deleted).
DB_DECLARE_BUILDS(void, delete_info, (db_handle * h, tbs_dbid_t trtype))
// Removes every attachment of the trigger type, its lists and its record.
DB_DECLARE_BUILDS(void, db__trigger_delete_obj, (db_handle * h, tbs_dbid_t trtype))

DB_DECLARE_BUILDS(void, db__trigger_add_obj_trtype,
                  (db_handle * h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t kind))
DB_DECLARE_BUILDS(void, db__trigger_drop_obj_trtype,
                  (db_handle * h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t kind))
// The trigger types attached to the object with the kind, in dbid order.
DB_DECLARE_BUILDS(void, db__trigger_next_obj_trtypes,
                  (db_handle * h, tbs_dbid_t obj, std::int32_t kind, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// The objects carrying the trigger type with the kind, in dbid order.
DB_DECLARE_BUILDS(void, db__trigger_next_trtype_objs,
                  (db_handle * h, tbs_dbid_t trtype, std::int32_t kind, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// The trigger types that may fire for an operation of the set on the
// object: those attached to it (kind 1), then those with the all flag, each
// whose set shares a bit with the given one.  One attached with the all
// flag set comes twice.
DB_DECLARE_BUILDS(void, db__trigger_next_candidates,
                  (db_handle * h, tbs_dbid_t obj, const std::uint32_t* opset, db_cursor** cursor,
                   int n, tbs_dbid_t* out, int* count))
// All trigger types in dbid order (metatype 17 on the first call).
DB_DECLARE_BUILDS(void, db__trigger_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
