// Per-object queries of an open qib: existence, kinds, display names,
// well-known objects, element and branch, data path, what a view sees of an
// object, and its file-system face (file status with the fix-up that gives
// versions and branches their element's mode, links and identities, owner,
// creator, lock, flag bits).
//
// Each query traces "%s called" at level 3 of "qib/obj", runs in a read
// transaction of its own (nested in any the caller holds) unless its
// comment says otherwise, maps database results naming the qib and, on
// failure, aborts its own level.  Null required arguments are the internal
// error "Invalid input arguments to "%s"." and 1072.  Reads whose answer
// depends on the caller decide for the request's caller (qib/caller.h).
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr const char* OBJ_SUBSYS = "qib/obj";

// The batch queries renew their read transaction after this many lookups.
inline constexpr int OBJ_BATCH_RENEW = 64;

// Object flag bits.
inline constexpr std::uint32_t OBJ_FLAG_WELL_KNOWN = 0x1;
inline constexpr std::uint32_t OBJ_FLAG_MSDOS = 0x1000;
inline constexpr std::uint32_t OBJ_FLAG_GUARD = 0x2000;

// Bits 9 and 10 of an object's flags hold its merge type; flag 0x800 marks
// one that a newer client set.
inline constexpr std::uint32_t OBJ_MERGETYPE_SHIFT = 9;
inline constexpr std::uint32_t OBJ_FLAG_NEWER_MERGETYPE = 0x800;

// File-status kinds.
inline constexpr std::uint32_t OBJ_FSTAT_FILE = 1;
inline constexpr std::uint32_t OBJ_FSTAT_DIR = 2;
inline constexpr std::uint32_t OBJ_FSTAT_SLINK = 5;

// A view handle: the dbid of the view's object.
using qib_view_info_h_t = tbs_dbid_t;

// ---- Identity, names and kinds --------------------------------------------------------

// 0 with *exists 0 for a dbid never used.
tbs_status_t obj_exists(qibinfo* qibh, tbs_dbid_t dbid, int* exists);
// Slots of 0 dbids, and of objects whose lookup failed, keep 0.
tbs_status_t obj_get_mtypes(qibinfo* qibh, const tbs_dbid_t* dbids, int count, qib_mtype_t* mtypes);
// Versions' and derived objects' id strings, branches' path names, the
// empty string for the rest; 1084 when even that does not fit.
tbs_status_t obj_get_name_ext(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf);
// The names as strings in the area; a null dbid or a failed name gives a
// null slot.
tbs_status_t obj_get_name_exts(qibinfo* qibh, const tbs_dbid_t* dbids, int count, stg_area area,
                               char** names);
// The name of a named kind (pools, types, replicas, the change-management
// and access-control objects), else empty; a missing dbid is no failure.
tbs_status_t obj_get_name_sil(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf);
tbs_status_t obj_is_file(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t obj_is_dir(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t obj_is_slink(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
// The well-known index of the object, 0 when it is none.
tbs_status_t obj_find_wkobj(qibinfo* qibh, tbs_dbid_t dbid, int* index);
tbs_status_t obj_get_elem(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* elem);
tbs_status_t obj_get_branch(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* branch);
// Versions' and derived objects' data paths; 1002 for other objects.
tbs_status_t obj_get_data_pname(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid,
                                tbs_dbid_t elem, int flag, int size, char* buf);
// What the view sees of the object; 1002 for a dbid that does not exist.
tbs_status_t obj_get_view_info(qibinfo* qibh, tbs_dbid_t dbid, int fix, qib_view_info_h_t view,
                               tbs_text_mode_t mode, tbs_oid_t* oid, qib_mtype_t* mtype,
                               tbs_dbid_t* elem, tbs_fstat_db_t* fstat, int* checked_out);
// The same by oid; 1002 without a failure trace for an oid the qib does
// not know.
tbs_status_t obj_get_view_info_by_oid(qibinfo* qibh, const tbs_oid_t* oid, int fix,
                                      qib_view_info_h_t view, tbs_text_mode_t mode,
                                      tbs_dbid_t* dbid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                                      tbs_fstat_db_t* fstat, int* checked_out);

// ---- File status, owner, creator, locks, flags ---------------------------------------------

// The fix-up of a stored file status for display: the second time becomes
// the third; versions take their element's mode, identities and link count
// (a directory version adds its own), their node id is the element's dbid
// and a newer element change time wins; a text mode corrects a version's
// size by its line count; branches take the element's mode and identities.
// 1001 ("Unexpected error.") for a version or branch without its element's
// record.  No transaction.
tbs_status_t obj_fix_fstat_db(tbs_dbid_t dbid, qib_mtype_t mtype, tbs_dbid_t elem,
                              const tbs_fstat_db_t* elem_fstat, tbs_text_mode_t mode,
                              tbs_fstat_db_t* fstat);
// The status a client shows: stored, then fixed up with the element's.
tbs_status_t obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_text_mode_t mode,
                              tbs_fstat_db_t* fstat);
// The stored record behind the caller's read permission; an object without
// one gets zeros and nobody, or for types, pools, replicas and the like its
// creator's identities.
tbs_status_t obj_get_stored_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
// Stores the object's file status in its record, in an update transaction
// of its own (nested in any the caller holds; 1020 while the lock area is
// locked).  The record keeps neither the node word nor the second time
// value: a status carrying either (a fixed-up one, as obj_get_fstat_db
// gives) and identities of impossible lengths are refused as invalid
// arguments (1072) before the database is asked.  The handle's file-status
// cache is flushed, so later reads see the stored status.
tbs_status_t obj_set_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat);
tbs_status_t obj_get_owner_group(qibinfo* qibh, tbs_dbid_t dbid, credutl_sid_t* owner,
                                 credutl_sid_t* group);
tbs_status_t obj_get_creator_group(qibinfo* qibh, tbs_dbid_t dbid, int no_perm_check,
                                   credutl_sid_t* user, credutl_sid_t* group);
// The lock: 1002 when the object is not locked.  With area 1 the
// database's arrays are handed over (freed with ob_free_lock_info); with
// another area the names are copies in it.
tbs_status_t obj_get_lock(qibinfo* qibh, tbs_dbid_t dbid, stg_area area, qib_lock_info_t* lock);
tbs_status_t obj_get_obsolete(qibinfo* qibh, tbs_dbid_t dbid, int* obsolete);
// The node id is the dbid itself.  No transaction.
tbs_status_t obj_get_nodeid(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* node);
// 1 when any bit of the mask is set in the object's flags.  No transaction.
tbs_status_t obj_get_flag(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t mask, int* flag);
tbs_status_t obj_get_guard_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t obj_get_msdos_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag);

// ---- Access ------------------------------------------------------------------------------

// Whether the caller may read the object of the meta-type.
tbs_status_t obj_is_readable(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, int* flag);

// ---- Attributes, hyperlinks, triggers ------------------------------------------------------
//
// The cursor queries (obj_next_*) follow the batch protocol of ob.h on one
// object: the caller's variable starts null, each call runs in a read
// transaction of its own, and the entries of a call count only while the
// variable is still set after it; a failure sets the count to 0 and keeps
// the record for ob_cursor_close.  A batch the caller sizes holds at most
// QIB_BATCH_MAX entries (qib/limits.h) whatever the caller asks.

// Largest batches of the scans that bound them whatever the caller asks.
inline constexpr int OBJ_HLINK_OBJS_BATCH_MAX = 128;
inline constexpr int OBJ_EVENTS_BATCH_MAX = 1024;
// Batches of the searches.
inline constexpr int OBJ_WK_HLINK_BATCH = 10;
inline constexpr int OBJ_TRIGGER_BATCH = 4;
inline constexpr int OBJ_EVENT_SEARCH_BATCH = 16;

// The object's attribute of the type, its string or bytes in the area;
// 1002 when it has none.  With the heap as area nothing is left on it after
// a failure.
tbs_status_t obj_get_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, stg_area area,
                          qib_value_t* value);
tbs_status_t obj_has_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, int* flag);
// 1 when the object has an attribute of the type equal to the value.
tbs_status_t obj_has_attr_value(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype,
                                const qib_value_t* value, int* flag);
// direction 1: arrows leaving the object, 0: arriving; hltype 0: any type.
tbs_status_t obj_has_hlink(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                           int* flag);
// The hyperlink of the type from the object to the other end (which may lie
// in another qib); 1002 when there is none.  1072 for a type that is no
// hyperlink type.
tbs_status_t obj_find_hlink(qibinfo* qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                            tbs_dbid_t hltype, qibinfo** hlink_qibh, tbs_dbid_t* hlink);
// The hyperlink of the well-known type between two objects of one or two
// qibs, scanning the side with fewer arrows; 1072 for an index that names
// no hyperlink type, 1002 when there is none.
tbs_status_t obj_find_wk_hlink(qibinfo* from_qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                               qib_wkobj_t index, qibinfo** hlink_qibh, tbs_dbid_t* hlink);
// Whether the well-known index names a hyperlink type.
bool obj_wk_is_hltype(qib_wkobj_t index);
tbs_status_t obj_has_trigger(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t trtype, int list_kind,
                             int* flag);

// The attribute types and their values (strings and bytes in the area).
tbs_status_t obj_next_attrs(qibinfo* qibh, tbs_dbid_t dbid, stg_area area, qib_cursor_h_t* cursor,
                            int max, tbs_dbid_t* attypes, qib_value_t* values, int* count);
tbs_status_t obj_next_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                             qib_cursor_h_t* cursor, int max, tbs_dbid_t* arrows, int* count);
// The same reading at most record_bound database records a call (a call
// may then come back short with the scan going on).
tbs_status_t obj_next_batch_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                   int record_bound, qib_cursor_h_t* cursor, int max,
                                   tbs_dbid_t* arrows, int* count);
// The other ends of the arrows, at most 128 a call: their qib handles and
// dbids, not_found 1 where the handle stayed null.
tbs_status_t obj_next_hlink_objs(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                 qib_cursor_h_t* cursor, int max, qibinfo** qibhs,
                                 tbs_dbid_t* dbids, int* not_found, int* count);
// With tolerance an end whose qib cannot be reached gets the unavailable
// mark (qib/hlink.h) and the batch goes on.
tbs_status_t obj_next_hlink_objs_genl(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                      int direction, int tolerance, int open_option,
                                      qib_cursor_h_t* cursor, int max, qibinfo** qibhs,
                                      tbs_dbid_t* dbids, int* not_found, int* count);
tbs_status_t obj_next_triggers(qibinfo* qibh, tbs_dbid_t dbid, int list_kind,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* trtypes, int* count);

// ---- Process variables, tasks and other facts -------------------------------------------
//
// A variable of type 2 names an object and reads back as its selector
// ("stream:name"); texts handed out are copies in the caller's area, freed
// with the free operations when the area is the heap.

// A tested variable that is not what was expected.
inline constexpr tbs_status_t OBJ_PVAR_MISMATCH = 1087;
// Longest text a variable shows, with its NUL.
inline constexpr int OBJ_PVAR_TEXT_MAX = 1024;
// Objects have tasks from this feature level on; the tasks listed are of
// this type.
inline constexpr std::int32_t OBJ_TASKS_FEATURE_LEVEL = 7;
inline constexpr qib_task_type_t OBJ_TASK_TYPE = 1;

// 1002 with *value null when the variable is not set.
tbs_status_t obj_get_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name, stg_area area,
                                 char** value);
tbs_status_t obj_free_process_var(qibinfo* qibh, char* value);
// One variable a call under the cursor protocol; the call that finds no
// more sets the cursor to null and hands nothing out.  A failure leaves the
// cursor for ob_cursor_close.
tbs_status_t obj_next_process_var(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                                  stg_area area, char** name, char** value);
tbs_status_t obj_free_next_process_var(qibinfo* qibh, char* name, char* value);
// 0 when the variable is set to exactly the expected text; 1087 when it is
// set to another, set with no text expected, or not set with one expected;
// 1002 when it is not set and none is expected.
tbs_status_t obj_test_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name,
                                  const char* expected);
// The object's tasks as dbids, at most max (and QIB_BATCH_MAX) a call,
// under the cursor protocol; none below feature level 7.
tbs_status_t obj_get_tasks(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count);
tbs_status_t obj_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks);
// The same with each task's record, its text a heap copy the caller frees
// with stg_free.
tbs_status_t obj_get_task_infos(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                                qib_task_info_t* tasks, int* count);
// Bits 9 and 10 of the flags; 1001 after "Unknown mergetype - possibly set
// by newer client." when flag 0x800 is set.
tbs_status_t obj_get_mergetype(qibinfo* qibh, tbs_dbid_t obj, std::int32_t* mergetype);
// Each oid's dbid at its place, 0 for an oid the qib does not know.
tbs_status_t obj_oids_to_dbids(qibinfo* qibh, const tbs_oid_t* oids, int count, tbs_dbid_t* dbids);
// The selector kind that names the object (the change-management objects
// of a process qib have kinds of their own); 1001 for a metatype no
// selector names.
tbs_status_t obj_get_selector_kind(qibinfo* qibh, tbs_dbid_t obj, std::int32_t* kind);

// ---- Parents and events --------------------------------------------------------------------

// The directory elements (flag nonzero) or versions (flag 0) that name the
// object.  While "qib/obj" is traced the object must be an element or a
// symbolic link (1001 otherwise).
tbs_status_t obj_next_parent_nsdirs(qibinfo* qibh, tbs_dbid_t dbid, int flag,
                                    qib_cursor_h_t* cursor, int max, tbs_dbid_t* dirs, int* count);
// The versions of the directory element that name the object.
tbs_status_t obj_next_parent_nsdir_vers_byelem(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t dir_elem,
                                               qib_cursor_h_t* cursor, int max,
                                               tbs_dbid_t* dir_vers, int* count);
// The object's event handles (order nonzero: newest first).
tbs_status_t obj_next_evenths(qibinfo* qibh, tbs_dbid_t dbid, int order, qib_cursor_h_t* cursor,
                              int max, tbs_dbid_t* events, int* count);
// Their records, strings in the area, at most 1,024 a call.
tbs_status_t obj_next_events(qibinfo* qibh, tbs_dbid_t dbid, int order, stg_area area,
                             qib_cursor_h_t* cursor, int max, qib_event_info_t* infos, int* count);
// The object's events as long records (the element's for an element)
// between the bounds in whole seconds (0: none); elem_flag fills the
// element of versions and branches.  Below feature level 7 the legacy
// records come with 0 microseconds.
tbs_status_t obj_next_long_events(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype,
                                  std::uint32_t start, std::uint32_t stop, int elem_flag,
                                  qib_cursor_h_t* cursor, int max, qib_event_long_info_t* events,
                                  int* count);
// The object's first event of the kind: its handle and information (the
// strings in the area); 1002 when it has none or the caller may not read
// the object; 1001 for information asked without an area.
tbs_status_t obj_find_event(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind, stg_area area,
                            tbs_dbid_t* event, qib_event_info_t* info);
// The object's newest event recording the operation and the dbid; 1002
// when none does.
tbs_status_t obj_find_md_event(qibinfo* qibh, tbs_dbid_t dbid, qib_op_t op, tbs_dbid_t rel,
                               stg_area area, tbs_dbid_t* event, qib_event_info_t* info);
