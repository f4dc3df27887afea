// The namespace: directory versions with their entry counters, the name
// entries that bind a name of a directory version to an object, the parent
// links through which an object finds the directories that catalog it,
// symbolic links, and the evil-twin key with which a new name is checked
// against every version of its directory.
//
// Objects of metatypes 2 (directory element), 3 (directory version) and 7
// (symbolic link) are created, deleted and listed through this module
// (the kind tables).  A directory version's element comes from its version
// record: a directory version must be on a branch of its element before a
// name is cataloged in it.
//
// Name entries.  A name is kept partly inline (81 bytes in schema 80, 90 in
// schema 54) and the rest as a shared string.  Entries get numbers from
// their directory version's counter, from 3 upwards, never given back.
// Names are found by the hash of their bytes and then compared exactly.
//
// Evil twins (schema 80 only; schema 54 refuses: message 87, result 1).  An
// evil twin is a name that different versions of one directory element
// bind to different objects.  For every (directory element, exact name,
// object) cataloged in any version of the element, exactly one entry holds
// the evil-twin key (element, folded-name hash, object): the one cataloged
// last, or the one it was handed to when its holder was removed.  Names
// are folded to lower case in the process locale.
//
// Broken invariants of the callers (cataloging a name a directory version
// has already, removing one it lacks, a directory version on no branch,
// copying a directory version onto itself, deleting a directory element in
// which derived objects are cataloged) are internal errors.  Everything
// runs in the caller's transaction on lock area 1.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// The symbolic link; with the directory element (2) and the directory
// version (3) the metatypes of this module.
inline constexpr qib_mtype_t DB_MTYPE_SLINK = 7;

// The number the first name entry of a directory version gets.
inline constexpr std::int32_t DB_NS_FIRST_ENTRY = 3;

// One entry of the batched listing: its number, its object and its name,
// copied NUL-terminated into the caller's name buffer.
struct db_ns_entry {
    std::int32_t entry_num;
    tbs_dbid_t object;
    char* name;
};

// ---- The kind dispatch of metatypes 2, 3 and 7 ---------------------------------------------------
DB_DECLARE_BUILDS(void, db__ns_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype))
// 0, or 15 (nothing deleted) for a directory element in which a derived
// object is still cataloged.
DB_DECLARE_BUILDS(int, db__ns_delete_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype))
// The metatype is the cursor's once it is open.
DB_DECLARE_BUILDS(void, db__ns_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))

// ---- Name entries -----------------------------------------------------------------------------------
// Catalogs the object under the name in the directory version.
DB_DECLARE_BUILDS(void, db__ns_add_nsdir_ver_entry,
                  (db_handle * h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t object))
// The object cataloged under the name (0 when none) and its entry number
// (either out pointer may be null).
DB_DECLARE_BUILDS(void, db__ns_lookup_nsdir_ver_entry,
                  (db_handle * h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t* object,
                   std::int32_t* entry_num))
DB_DECLARE_BUILDS(void, db__ns_delete_nsdir_ver_entry,
                  (db_handle * h, tbs_dbid_t dir_ver, const char* name))
// One batch of the entries numbered above `start` (0 to begin, then the
// last number returned), of the object `filter` only when it is not 0:
// names into buf (size bytes; *used the bytes taken), entries into out (at
// most max).  *done becomes 1 when the directory version has no entries
// left.  DB_OK, or DB_TOO_SMALL when not even the first name fitted.
DB_DECLARE_BUILDS(int, db__ns_get_nsdir_ver_entries,
                  (db_handle * h, tbs_dbid_t dir_ver, tbs_dbid_t filter, std::int32_t start,
                   char* buf, int size, int* used, db_ns_entry* out, int max, int* count,
                   int* done))
// Catalogs every entry of the source in the target, in the source's order,
// numbered by the target's counter.
DB_DECLARE_BUILDS(void, db__ns_copy_nsdir_ver, (db_handle * h, tbs_dbid_t from, tbs_dbid_t to))

// ---- Parents ------------------------------------------------------------------------------------------
// The directory elements (elem_mode nonzero, each once) or the directory
// versions (elem_mode 0) that catalog the object.  The cursor is closed by
// a call that returns fewer than n.
DB_DECLARE_BUILDS(void, db__ns_next_parent_nsdirs,
                  (db_handle * h, tbs_dbid_t object, int elem_mode, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// The directory versions of one directory element that catalog the object.
DB_DECLARE_BUILDS(void, db__ns_next_parent_nsdir_vers_byelem,
                  (db_handle * h, tbs_dbid_t object, tbs_dbid_t elem, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))

// ---- Symbolic links -------------------------------------------------------------------------------------
// The target text's string id (0 for none).
DB_DECLARE_BUILDS(db_strid_t, db__ns_get_slink_text, (db_handle * h, tbs_dbid_t slink))
DB_DECLARE_BUILDS(void, db__ns_update_slink_text,
                  (db_handle * h, tbs_dbid_t slink, const char* text))

// ---- Evil twins (schema 80; the schema-54 builds refuse) ----------------------------------------------
// Gives the evil-twin key of (element, name, object) to an entry that
// still catalogs the name for the object in a version of the element.
void db__ns_create_evil_twin_lookup_80(db_handle* h, tbs_dbid_t elem, const char* name,
                                       tbs_dbid_t object);
void db__ns_create_evil_twin_lookup_54(db_handle* h, tbs_dbid_t elem, const char* name,
                                       tbs_dbid_t object);
// An evil twin of the name bound to the object, in any version of the
// directory version's element: its directory version and object, both 0
// when there is none (or when the qib's check is off).
void db__ns_check_nsdir_ver_entry_80(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t object,
                                     const char* name, tbs_dbid_t* twin_ver, tbs_dbid_t* twin_obj);
void db__ns_check_nsdir_ver_entry_54(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t object,
                                     const char* name, tbs_dbid_t* twin_ver, tbs_dbid_t* twin_obj);
// At most one evil-twin pair per call, of the element (0: every element),
// with objects of the metatype (0: any A; with any_type 0 the second
// object must have the metatype too).  A call examines at most 16 key
// entries: *out_elem 0 means no pair in this call; the listing has ended
// when the cursor comes back null.
void db__ns_find_evil_twins_80(db_handle* h, tbs_dbid_t elem, qib_mtype_t mtype, db_cursor** cursor,
                               int any_type, tbs_dbid_t* out_elem, tbs_dbid_t* ver_a,
                               tbs_dbid_t* ver_b, tbs_dbid_t* obj_a, tbs_dbid_t* obj_b);
void db__ns_find_evil_twins_54(db_handle* h, tbs_dbid_t elem, qib_mtype_t mtype, db_cursor** cursor,
                               int any_type, tbs_dbid_t* out_elem, tbs_dbid_t* ver_a,
                               tbs_dbid_t* ver_b, tbs_dbid_t* obj_a, tbs_dbid_t* obj_b);

// Key entries a call of the evil-twin listing examines.
inline constexpr int DB_NS_TWIN_STEPS = 16;
