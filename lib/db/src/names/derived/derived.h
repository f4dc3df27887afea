// Derived objects: the files builds produce.  Beside its object record a
// derived object has one derived-object record (where its data lives: a
// container record when the shared flag is set, else a view; its pool; the
// configuration record that produced it) and one name record per name it
// has in a directory.  The name records, members of the derived object's
// name set, also carry the shopping hashes and the dependency-hash list of
// the configuration record, so that one key scan finds the derived objects
// of a name in a directory whose configuration record matches a build's.
//
// A derived-object record holds one reference on its storage object and
// one on its configuration record.  Metatypes: 9 a derived object, 6 a
// derived-object version (also a version); 22 and 26 are kept in views,
// never in a qib database.  A derived object's storage key, by which the
// storage scan finds it, is its pool, or its storage object without a pool.
//
// Scans take a cursor (null to start) and a batch size; a scan has ended
// only when the cursor comes back null.  The storage and metatype scans
// take a bounded number of key steps per call, so a call may return fewer
// entries than asked, even none, with the cursor still open.
//
// Broken invariants of the callers are internal errors; a metatype of a
// caller that no derived-object scan lists is refused (message 87, result
// 1).  Everything runs in the caller's transaction on lock area 1.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/cr.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

inline constexpr qib_mtype_t DB_MTYPE_VIEW_DO = 22;
inline constexpr qib_mtype_t DB_MTYPE_VIEW_DO_2 = 26;
// The metatypes of derived objects: 6, 9, 22 and 26.
inline bool qib_mtype_is_do(qib_mtype_t m) {
    return m == 6 || m == 9 || m == DB_MTYPE_VIEW_DO || m == DB_MTYPE_VIEW_DO_2;
}

// Key steps per call of the storage scan and of the metatype scan, at least.
inline constexpr int DB_DO_STORAGE_STEPS = 1024;
inline constexpr int DB_DO_MTYPE_STEPS = 128;

// The record of a new derived object, everything 0; metatypes 3, 6 and 8
// also get the version record.  The version that becomes a derived-object
// version passes metatype 0.
DB_DECLARE_BUILDS(void, db__do_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype))
// Names (directory i, name i for i < count, count at least 1), storage,
// pool and configuration record (which must be the one recorded for the
// object's oid, 0 when none).
DB_DECLARE_BUILDS(void, db__do_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const tbs_dbid_t* dirs, const char* const* names,
                   int count, int shared, tbs_dbid_t storage, tbs_dbid_t pool, tbs_dbid_t cr))
DB_DECLARE_BUILDS(void, db__do_move_do,
                  (db_handle * h, tbs_dbid_t dbid, int shared, tbs_dbid_t storage, tbs_dbid_t pool))
// Every out pointer may be null; the three name outputs are given together
// or not at all.  The arrays are released with db__do_free_do_info.
DB_DECLARE_BUILDS(void, db__do_get_info,
                  (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t** dirs, char*** names, int* count,
                   int* shared, tbs_dbid_t* storage, tbs_dbid_t* pool, tbs_dbid_t* cr))
void db__do_free_do_info_80(tbs_dbid_t* dirs, char** names, int count);
void db__do_free_do_info_54(tbs_dbid_t* dirs, char** names, int count);
DB_DECLARE_BUILDS(void, db__do_delete_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype))

// ---- Scans ----------------------------------------------------------------------------------------
// The derived objects named in the directory element (with the name, when
// one is given), once per name; shared ones first, the highest dbid first.
DB_DECLARE_BUILDS(void, db__do_next_named_dos,
                  (db_handle * h, tbs_dbid_t elem, const char* name, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// The derived objects of the name in the directory whose configuration
// record has shopping hash 1 (and hash 2, when it is not 0) and whose
// dependency hashes do not contradict the caller's: a candidate that has a
// caller's key word only with other value words is passed over.
DB_DECLARE_BUILDS(void, db__do_next_shopping_dos,
                  (db_handle * h, tbs_dbid_t elem, const char* name, std::uint32_t hash1,
                   std::uint32_t hash2, db_cursor** cursor, const tbs_cr_dep_hash_t* deps,
                   int ndeps, int n, tbs_dbid_t* out, int* count))
// The derived objects with the storage key, from the highest dbid down.
// `word` is kept in the cursor and not used.
DB_DECLARE_BUILDS(void, db__do_next_storage_dos,
                  (db_handle * h, tbs_dbid_t storage_key, std::uint32_t word, db_cursor** cursor,
                   int n, tbs_dbid_t* out, int* count))
// All derived objects of the metatype (6, 9, 22 or 26; the cursor's once
// it is open).
DB_DECLARE_BUILDS(void, db__do_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))

// ---- Containers of derived objects ------------------------------------------------------------------
// Per oid, three words into info: the dbid of the derived object (0 when
// the oid names none, or an object of another metatype than 9), its
// container when the data is shared (else 0) and its pool; and the
// container's pathname, NUL-terminated, into buf (a lone NUL without one).
// The call stops at the first pathname that does not fit; *done says how
// many oids were handled, *used how many bytes of buf were taken.
DB_DECLARE_BUILDS(void, db__do_containers,
                  (db_handle * h, const tbs_oid_t* oids, int count, tbs_dbid_t* info, int size,
                   char* buf, int* used, int* done))
