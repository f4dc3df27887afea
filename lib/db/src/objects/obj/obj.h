// Object records: the one record every repository object has (oid, dbid,
// metatype, name, type, info word, master replica, stored file status and
// role-map link), the two identifier spaces and the operations on single
// objects.
//
// Creating an object stores its object record and then lets the kind module
// of its metatype create the kind's own records (objects/dispatch/kinds.h); deleting
// it runs the kind module's delete first (which may refuse with 15 while
// the object is referenced), then the steps that other modules own
// (objects/obj/obj_steps.h), then removes the record.  A metatype that no module has
// entered yet has no kind records: its objects are object records alone.
//
// Identifiers.  Object dbids come from sequence counter 0 and lie in
// 1..0x1fffffff; the dbids of other records that need one come from counter
// 3 with bit 0x20000000 set (0x20000001..0x3fffffff).  A counter value with
// any of the top three bits set is never handed out: message 50, result 1,
// and the counter is left as it was.
//
// Caller input the object database cannot serve (a metatype no qib database
// stores, one schema 54 does not know, an identifier of impossible length,
// the two file-status members that are never stored) is refused before
// anything is written: message 87, result 1, the process goes on.  Broken
// invariants of the callers (a nil or duplicate oid, a second qib object, a
// duplicate name, a forbidden metatype change, an object with hyperlink
// arrows deleted) are internal errors.
//
// Everything runs inside the caller's transaction on lock area 1.
#pragma once

#include <cstdint>

#include "base/core/engine_call.h"
#include "base/core/schema.h"
#include "db/db_obj.h"
#include "strings/str/str.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;

// The metatypes (QIB_MTYPE_*) are the public face's: db/db_obj.h.

// Whether objects of the metatype are stored in a qib database of the
// schema: 1..44 without the view-private and view-held kinds (19, 21, 22,
// 23, 26); schema 54 also lacks the split change-management kinds 35..42.
bool db__obj_mtype_is_stored(int schema, qib_mtype_t mtype);

// ---- Info word, dbids ------------------------------------------------------------------------
// On the qib object: mirrors the control record's replicated flag.
inline constexpr std::uint32_t DB_OBJ_INFO_REPLICATED = 0x40;
// A mod-master-locked object.
inline constexpr std::uint32_t DB_OBJ_INFO_MOD_MASTER = 0x2000000;

inline constexpr std::uint32_t DB_DBID_HIGH_BITS = 0xe0000000u;
inline constexpr std::uint32_t DB_DBID_OTHER_BIT = 0x20000000u;

// File status word 0 of an object without a stored file status.
inline constexpr std::uint32_t DB_FSTAT_NONE = 0xffffffffu;

// ---- Helpers of the kind modules ---------------------------------------------------------------
namespace db {

// Makes the record with the dbid current through its unique dbid key (the
// dbid-miss path when absent) and reads it.
template <class Rec>
Rec read_record(eng& e, long key_field, tbs_dbid_t dbid, srcloc at = srcloc::current()) {
    e.find_dbid(key_field, dbid, at);
    Rec rec{};
    e.recread(&rec, at);
    return rec;
}

// Reads one field of the record with the dbid and writes f(value) back.
template <class T, class F>
void rewrite_field(eng& e, long key_field, tbs_dbid_t dbid, long field, F&& f,
                   srcloc at = srcloc::current()) {
    e.find_dbid(key_field, dbid, at);
    T value{};
    e.crread(field, &value, at);
    value = f(value);
    e.crwrite(field, &value, at);
}

// Kind-table entries (objects/dispatch/kinds.h) of a module's create and delete
// operations that take no metatype.
template <void (*Create)(db_handle*, tbs_dbid_t)>
void kind_create(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    Create(h, dbid);
}
template <int (*Delete)(db_handle*, tbs_dbid_t)>
int kind_delete(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    return Delete(h, dbid);
}
template <void (*Delete)(db_handle*, tbs_dbid_t)>
int kind_delete_always(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    Delete(h, dbid);
    return 0;
}

}  // namespace db

// ---- Reference counts of the kinds that refuse deletion while referred to --------------------
// The count one dropped reference leaves (a count of 0 is an internal
// error).  Schema 80 keeps an object that was ever referred to at 1, so it
// is never deleted; schema 54 lets the count go back to 0.
template <class S>
std::int32_t db__obj_dropped_ref_count(std::int32_t count);

// ---- Creation and deletion -------------------------------------------------------------------
// The new object's dbid.  name may be null or empty (a nameless object);
// fstat null stores no file status.
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_create_obj,
                  (db_handle * h, const tbs_oid_t* oid, qib_mtype_t mtype, const char* name,
                   tbs_dbid_t type, tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                   std::uint32_t info))
// Creation with a role map (0: the default role map, well-known object 81,
// for the metatypes that have one: 1, 2, 5, 43, 44).  Schema 80 only.
tbs_dbid_t db__obj_create_obj_with_security_80(db_handle* h, const tbs_oid_t* oid,
                                               qib_mtype_t mtype, const char* name, tbs_dbid_t type,
                                               tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                                               std::uint32_t info, tbs_dbid_t rolemap);
tbs_dbid_t db__obj_create_obj_with_security_54(db_handle* h, const tbs_oid_t* oid,
                                               qib_mtype_t mtype, const char* name, tbs_dbid_t type,
                                               tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                                               std::uint32_t info, tbs_dbid_t rolemap);
// 0, or the refusal of the kind module (15: still referenced; nothing is
// deleted then).
DB_DECLARE_BUILDS(int, db__obj_delete_obj, (db_handle * h, tbs_dbid_t dbid))

// ---- Look-ups --------------------------------------------------------------------------------
// 0 when no object has the oid.
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_oid_to_dbid, (db_handle * h, const tbs_oid_t* oid))
DB_DECLARE_BUILDS(void, db__obj_dbid_to_oid, (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid))
// Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__obj_get_obj,
                  (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                   db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info))
DB_DECLARE_BUILDS(void, db__obj_get_obj_plus_fstat,
                  (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                   db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info, tbs_fstat_db_t* fstat))
DB_DECLARE_BUILDS(qib_mtype_t, db__obj_get_obj_mtype, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_get_obj_type, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_get_obj_master, (db_handle * h, tbs_dbid_t dbid))
// The name into buffer, cut to size - 1 characters and NUL-terminated
// (nothing is written for size 0); *length is that of the whole name.
DB_DECLARE_BUILDS(void, db__obj_get_obj_name,
                  (db_handle * h, tbs_dbid_t dbid, char* buffer, int size, int* length))
// The first object of the metatype with the name, 0 when none.  With
// compat, stored split change-management kinds match under their older
// common kinds (35..40 and 42 as 28, 41 as 33).
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_resolve_obj_name,
                  (db_handle * h, qib_mtype_t mtype, const char* name, int compat))

// ---- Changes ---------------------------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__obj_update_obj_name, (db_handle * h, tbs_dbid_t dbid, const char* name))
DB_DECLARE_BUILDS(void, db__obj_update_obj_oid,
                  (db_handle * h, tbs_dbid_t dbid, const tbs_oid_t* oid))
// Only a version (8) or a derived object (9) may become a derived-object
// version (6); the object gains the records of the other kind.
DB_DECLARE_BUILDS(void, db__obj_set_obj_mtype, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype))
DB_DECLARE_BUILDS(void, db__obj_set_type, (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t type))
DB_DECLARE_BUILDS(void, db__obj_set_obj_info, (db_handle * h, tbs_dbid_t dbid, std::uint32_t info))
DB_DECLARE_BUILDS(void, db__obj_set_obj_master,
                  (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t replica))

// ---- File status -----------------------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__obj_store_fstat_db,
                  (db_handle * h, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat))
// 1 and the block when a file status is stored; 0 and an all-zero block
// with nobody owner and group when not.
DB_DECLARE_BUILDS(int, db__obj_get_fstat_db,
                  (db_handle * h, tbs_dbid_t dbid, tbs_fstat_db_t* fstat))
// True when a schema-53 database may store the block: the file status its
// dumps carry whole (UNIX user and group identities or nobody, a size below
// 2^32, no fourth word, no first time).  The stores refuse any other block
// on a schema-53 handle.
bool db__obj_fstat_fits_53(const tbs_fstat_db_t& fs);
// The same from an object record the caller has read already.
int db__obj_record_fstat_db_80(db_handle* h, const db::schema80::object::record& rec,
                               tbs_fstat_db_t* fstat);

// ---- Role maps (schema 80; the schema-54 builds refuse) ---------------------------------------
void db__obj_assoc_rolemap_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t rolemap);
void db__obj_assoc_rolemap_54(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t rolemap);
// The object's role map, 0 for none.
tbs_dbid_t db__obj_get_rolemap_80(db_handle* h, tbs_dbid_t dbid);
tbs_dbid_t db__obj_get_rolemap_54(db_handle* h, tbs_dbid_t dbid);

// ---- The qib object, dbid generation ------------------------------------------------------------
// 1 when the database holds a qib object (metatype 1), else 0.
DB_DECLARE_BUILDS(int, qib_obj_exists, (db_handle * h))
// The qib object's dbid found by scanning the object records, 0 when none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__obj_scan_qib_obj, (db_handle * h))
// The qib object's oid, cached on the handle for the transaction.
DB_DECLARE_BUILDS(void, db__misc_get_qib_obj_oid, (db_handle * h, tbs_oid_t* oid))
DB_DECLARE_BUILDS(tbs_dbid_t, db__misc_gen_obj_dbid, (db_handle * h))
DB_DECLARE_BUILDS(tbs_dbid_t, db__misc_gen_dbid, (db_handle * h))
