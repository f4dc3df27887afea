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
tbs_status_t obj_get_mtypes(qibinfo* qibh, const tbs_dbid_t* dbids, int count,
                            qib_mtype_t* mtypes);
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

// ---- Events -----------------------------------------------------------------------------

// The object's first event of the kind: its handle and information (the
// strings in the area); 1002 when it has none.
tbs_status_t obj_find_event(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind, stg_area area,
                            tbs_dbid_t* event, qib_event_info_t* info);
