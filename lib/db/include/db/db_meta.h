// The object database: public calls on hyperlink types and arrows, events,
// directory versions and checkouts, attribute types and values, derived
// objects and their link counts, configuration records and symbolic links.
//
// The frame, classes, scan protocol and caller bounds are those of
// db/db_obj.h: every call takes the database handle first and answers a
// result of db/db.h (0 unless noted; 1 after a reported failure or refused
// caller input; 8 when a dbid given as input does not exist).
#pragma once

#include <cstdint>

#include "db/db.h"
#include "db/db_limits.h"
#include "db/db_attr_value.h"
#include "tbs/types.h"
#include "ks/credutl_cred.h"
#include "tbs/cr.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// ---- Hyperlink types and arrows -------------------------------------------------------------
// Texts are NUL-terminated (null or "": none).
int db_hlink_type_set_info(db_handle* h, tbs_dbid_t hltype, std::int32_t word1, const char* text1,
                           std::int32_t word2, const char* text2, std::int32_t word3);
// 14 when either text was cut to its buffer (both buffers and all words are
// still filled).
int db_hlink_type_get_info(db_handle* h, tbs_dbid_t hltype, std::int32_t* word1, int size1,
                           char* buffer1, std::int32_t* word2, int size2, char* buffer2,
                           std::int32_t* word3);
// The harrow when the hyperlink object lives here, else an oarrow.
int db_arrow_create(db_handle* h, tbs_dbid_t hltype, const tbs_oid_t* hlink_qib,
                    const tbs_oid_t* hlink, const tbs_oid_t* from_qib, const tbs_oid_t* from,
                    const tbs_oid_t* to_qib, const tbs_oid_t* to, tbs_dbid_t* arrow);
int db_arrow_get(db_handle* h, tbs_dbid_t arrow, tbs_dbid_t* hltype, tbs_oid_t* hlink_qib,
                 tbs_oid_t* hlink, tbs_oid_t* from_qib, tbs_oid_t* from, tbs_oid_t* to_qib,
                 tbs_oid_t* to);
// One end (from_end nonzero: the from end) of each of the first 50 arrows
// (*count says how many; every arrow of the list must exist): an end here
// gives its dbid; an end in another qib gives object 0, the end object's
// oid and the hyperlink's oid.  The type entry is the hyperlink type.
int db_arrows_get_objs(db_handle* h, const tbs_dbid_t* arrows, int n, int from_end,
                       tbs_dbid_t* objs, tbs_dbid_t* types, tbs_oid_t* end_oids,
                       tbs_oid_t* hlink_oids, int* count);
// The same through hyperlink oids; one without an arrow here gives object 0
// and nil oids.
int db_arrows_oids_get_objs(db_handle* h, const tbs_oid_t* hlinks, int n, int from_end,
                            tbs_dbid_t* objs, tbs_dbid_t* types, tbs_oid_t* end_oids,
                            tbs_oid_t* hlink_oids, int* count);
// direction nonzero: the arrows whose from end is the object; hltype 0: any.
int db_obj_next_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                       std::uint32_t* token, int batch, tbs_dbid_t* arrows, int* count);
// With a type and a record limit above 0 a call may stop short (the token
// kept) once it examined that many arrows of other types.
int db_obj_next_batch_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                             std::uint32_t* token, int batch, int record_limit, tbs_dbid_t* arrows,
                             int* count);
// 2 and *arrow 0 when the qib has no arrow of the hyperlink.
int db_hlink_find_arrow(db_handle* h, const tbs_oid_t* hlink, tbs_dbid_t* arrow);
// hltype 0: every arrow of the qib.  Calls may return short batches.
int db_hlink_type_next_arrows(db_handle* h, tbs_dbid_t hltype, std::uint32_t* token, int batch,
                              tbs_dbid_t* arrows, int* count);
int db_arrow_delete(db_handle* h, tbs_dbid_t arrow);

// One inherited hyperlink: the version it was found on, its type, its oid
// and the predecessor steps from the starting version (seven words).
struct db_inherited_hlink_entry_t {
    tbs_dbid_t version;
    tbs_dbid_t hltype;
    tbs_oid_t hlink;
    std::int32_t depth;
};
// stop 0: down to the root; hltype 0: every type.
int db_ver_next_inherited_hlinks(db_handle* h, tbs_dbid_t version, tbs_dbid_t stop,
                                 tbs_dbid_t hltype, int nearest_only, std::uint32_t* token,
                                 int batch, db_inherited_hlink_entry_t* entries, int* count);

// ---- Events -----------------------------------------------------------------------------------
// The current records carry microseconds, the legacy ones whole seconds
// (schema 54 keeps whole seconds: the current calls give 0 microseconds).
// elem 0: an event without element, which no element scan returns.
int db_event_create(db_handle* h, tbs_dbid_t obj, tbs_dbid_t elem, const qib_event_info_t* info,
                    tbs_dbid_t* event);
int db_event_legacy_create(db_handle* h, tbs_dbid_t obj, tbs_dbid_t elem,
                           const qib_event_legacy_info_t* info, tbs_dbid_t* event);
// 12 when the comment would alter a version another replica mod-master
// locked (message 89): the transaction is aborted, the comment kept.
int db_event_set_comment(db_handle* h, tbs_dbid_t event, const char* comment);
int db_event_set_info(db_handle* h, tbs_dbid_t event, tbs_dbid_t rel_obj, qib_op_t op);
int db_event_delete(db_handle* h, tbs_dbid_t event);
// In array order; 8 at the first dbid that does not exist, the events
// before it deleted in the caller's transaction.
int db_events_delete(db_handle* h, const tbs_dbid_t* events, int n);
// The strings are the caller's until db_event_free / db_event_legacy_free.
int db_event_get_info(db_handle* h, tbs_dbid_t event, qib_event_info_t* info);
int db_event_legacy_get_info(db_handle* h, tbs_dbid_t event, qib_event_legacy_info_t* info);
int db_event_free(db_handle* h, qib_event_info_t* info);
int db_event_legacy_free(db_handle* h, qib_event_legacy_info_t* info);
int db_event_get_obj(db_handle* h, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem);
int db_obj_next_events(db_handle* h, tbs_dbid_t obj, int newest_first, std::uint32_t* token,
                       int batch, tbs_dbid_t* events, int* count);
// No token: after (backward 0) or before (backward nonzero) the start dbid,
// which need not exist (0: from the lowest or the highest end); go on with
// the last dbid returned.
int db_next_events(db_handle* h, int backward, tbs_dbid_t start, int batch,
                   qib_event_long_info_t* events, int* count);
int db_next_events_legacy(db_handle* h, int backward, tbs_dbid_t start, int batch,
                          qib_event_legacy_long_info_t* events, int* count);
// Every event of the qib, newest first, with its element.
int db_next_lh_events(db_handle* h, std::uint32_t* token, int batch, qib_event_long_info_t* events,
                      int* count);
int db_next_lh_events_legacy(db_handle* h, std::uint32_t* token, int batch,
                             qib_event_legacy_long_info_t* events, int* count);
// The same keeping the events the caller may read (schema 80 only): an
// event of a policy or role map needs obj_mask on it; while the qib
// enforces ACLs an event with an element needs elem_mask on the element and
// one of the qib object obj_mask.  Batches may come back short, even empty,
// with the token kept.
int db_next_lh_events_visible(db_handle* h, std::uint32_t* token, int batch,
                              const credutl_sid_credentials_t* creds, int obj_mask, int elem_mask,
                              qib_event_long_info_t* events, int* count);
// The events recorded with the element (0: every event), newest first,
// between the bounds in whole seconds (0: none); elem_flag 1 fills elem.
int db_elem_next_events_ext(db_handle* h, tbs_dbid_t elem, std::uint32_t* token,
                            std::uint32_t start, std::uint32_t stop, int batch, int elem_flag,
                            qib_event_long_info_t* events, int* count);
int db_elem_next_events(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                        qib_event_long_info_t* events, int* count);
int db_elem_next_events_legacy(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                               qib_event_legacy_long_info_t* events, int* count);
// Metatypes 2 and 5: the element scan.  Otherwise the object's own events
// newest first; elem is filled (flag 1) for metatypes 3, 6, 8 and 11, and
// without it obj_mtype is the metatype given and obj_oid is not written.
int db_obj_next_long_events(db_handle* h, tbs_dbid_t obj, qib_mtype_t mtype, std::uint32_t* token,
                            std::uint32_t start, std::uint32_t stop, int batch, int elem_flag,
                            qib_event_long_info_t* events, int* count);
int db_obj_next_long_events_legacy(db_handle* h, tbs_dbid_t obj, qib_mtype_t mtype,
                                   std::uint32_t* token, std::uint32_t start, std::uint32_t stop,
                                   int batch, int elem_flag, qib_event_legacy_long_info_t* events,
                                   int* count);

// ---- Directory versions and checkouts -------------------------------------------------------
// "." and "..", a name the directory version has already, a name longer
// than DB_DUMP_TEXT_MAX (db/db_limits.h) and a directory version on no
// branch are refused (result 1).
int db_nsdir_ver_catalog_obj(db_handle* h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t obj);
// A name the directory version lacks is refused (result 1).
int db_nsdir_ver_uncatalog_obj(db_handle* h, tbs_dbid_t dir_ver, const char* name);
// 2 and *obj 0 when the name is not cataloged there.
int db_nsdir_ver_lookup_entry(db_handle* h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t* obj);
// One entry of db_nsdir_ver_next_entries: its number, its object and its
// name inside the caller's name buffer.
struct db_nsdir_entry_t {
    std::int32_t entry_num;
    tbs_dbid_t object;
    char* name;
};
// The entries numbered above start (0: from the first), of the object
// filter only (0: all), names packed NUL-terminated into the buffer.  *done
// becomes 1 when no entry is left; 14 when not even the first name fitted.
// Go on with the last entry number returned.
int db_nsdir_ver_next_entries(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t filter,
                              std::int32_t start, char* names, int size, int* used,
                              db_nsdir_entry_t* entries, int batch, int* count, int* done);
// Catalogs every entry of the source in the target; nothing when they are
// the same.  A name the target has already is refused (result 1, nothing
// copied).
int db_nsdir_ver_copy(db_handle* h, tbs_dbid_t from, tbs_dbid_t to);
// elem_flag nonzero: the directory elements cataloging the object, each
// once; 0: the directory versions.
int db_obj_next_parent_nsdirs(db_handle* h, tbs_dbid_t obj, int elem_flag, std::uint32_t* token,
                              int batch, tbs_dbid_t* dirs, int* count);
int db_obj_next_parent_nsdir_vers_byelem(db_handle* h, tbs_dbid_t obj, tbs_dbid_t dir_elem,
                                         std::uint32_t* token, int batch, tbs_dbid_t* dir_vers,
                                         int* count);
// The checkout's dbid is the version's.  A second reserved checkout of a
// branch is refused (result 1).
int db_ckout_create(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                    tbs_dbid_t view, int reserved, std::uint32_t info, tbs_dbid_t* ckout);
int db_ckout_set_info(db_handle* h, tbs_dbid_t ckout, int reserved, std::uint32_t info);
int db_ckout_delete(db_handle* h, tbs_dbid_t ckout);
// 14 when the view's host or path was cut to its buffer.
int db_ckout_get_info(db_handle* h, tbs_dbid_t ckout, tbs_dbid_t* ckout_out, tbs_dbid_t* branch,
                      tbs_dbid_t* view, int* reserved, std::uint32_t* info, tbs_dbid_t* pred,
                      std::int32_t* pred_num, tbs_dbid_t* master, tbs_uuid_t* view_uuid,
                      int host_size, char* host, int path_size, char* path);
// The branch's checkout in the view of the uuid: 2 with *found and *view 0
// when there is none (also for a uuid no view has); else *found and
// *ckout the checkout, the rest as db_ckout_get_info (0 or 14).
int db_ckout_get_view_info(db_handle* h, tbs_dbid_t branch, const tbs_uuid_t* view_uuid,
                           tbs_dbid_t* found, tbs_dbid_t* ckout, tbs_dbid_t* branch_out,
                           tbs_dbid_t* view, int* reserved, std::uint32_t* info, tbs_dbid_t* pred,
                           std::int32_t* pred_num, int host_size, char* host, int path_size,
                           char* path);
// 2 and *ckout 0 when the branch has no checkout in the view.
int db_ckout_find(db_handle* h, tbs_dbid_t branch, tbs_dbid_t view, tbs_dbid_t* ckout);
// The branch's reserved checkout; 2 and *ckout 0 when none.
int db_branch_get_locking_ckout(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* ckout);
// elem 0: every element; view 0: every view.
int db_next_ckouts(db_handle* h, tbs_dbid_t elem, tbs_dbid_t view, std::uint32_t* token, int batch,
                   tbs_dbid_t* ckouts, int* count);
// 2 (the output untouched) when the version is not checked out.
int db_ver_get_ckout(db_handle* h, tbs_dbid_t version, tbs_dbid_t* ckout);

// ---- Attribute types and values -------------------------------------------------------------
// Value kinds 1 integer, 2 real, 3 time, 4 string, 5 opaque; restriction
// kinds 1 none, 2 enumeration, 3 bounds; bound kinds 1 none, 2 exclusive,
// 3 inclusive.  Every call returning a string or opaque value makes a new
// value handle for it, which the caller frees with db_attr_free_value.  An
// unknown value handle, a range on an enumerated type, an enumeration on a
// bounded one and the default of a type without one are refused (result 1).
int db_type_next_attr_types(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                            tbs_dbid_t* attr_types, int* count);
int db_attr_type_next_types(db_handle* h, tbs_dbid_t attr_type, std::uint32_t* token, int batch,
                            tbs_dbid_t* types, int* count);
int db_attr_type_set_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t kind,
                          std::int32_t extra);
int db_attr_type_get_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t* kind,
                          std::int32_t* restriction, int* has_default, std::int32_t* extra);
int db_attr_create_value(db_handle* h, const void* bytes, int length, std::uint32_t* value);
// 0 does nothing; an unknown handle gives 1.
int db_attr_free_value(db_handle* h, std::uint32_t value);
// From the offset at most `most` bytes (a negative most: none); *copied 0
// at or past the end.
int db_attr_next_bytes(db_handle* h, std::uint32_t value, int offset, int most, void* buffer,
                       int* copied);
int db_attr_get_value_size(db_handle* h, std::uint32_t value, int* length);
int db_attr_type_set_default(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value);
int db_attr_type_get_default(db_handle* h, tbs_dbid_t attr_type, db_attr_value_t* value);
int db_attr_type_delete_default(db_handle* h, tbs_dbid_t attr_type);
// Replaces the whole enumeration (count 0: enumerated with no values).
int db_attr_type_set_enum(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* values,
                          int count);
int db_attr_type_next_enums(db_handle* h, tbs_dbid_t attr_type, std::uint32_t* token, int batch,
                            db_attr_value_t* values, int* count);
int db_attr_type_delete_enum(db_handle* h, tbs_dbid_t attr_type);
// A side of bound kind 1 has no value (its pointer may be null).
int db_attr_type_set_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t low_kind,
                            const db_attr_value_t* low, std::int32_t high_kind,
                            const db_attr_value_t* high);
// 8 for a type without bounds; a side of kind 1 leaves its value untouched.
int db_attr_type_get_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t* low_kind,
                            db_attr_value_t* low, std::int32_t* high_kind, db_attr_value_t* high);
int db_attr_type_delete_bounds(db_handle* h, tbs_dbid_t attr_type);
// Replaces the object's value of the type.
int db_obj_set_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                    const db_attr_value_t* value);
// 2 (the output untouched) when the object has no value of the type.
int db_obj_get_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type, db_attr_value_t* value);
// 2 when there was none.
int db_obj_drop_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type);
int db_obj_next_attrs(db_handle* h, tbs_dbid_t obj, std::uint32_t* token, int batch,
                      tbs_dbid_t* attr_types, db_attr_value_t* values, int* count);
// Without a scope every non-version object first, then the versions; a
// scope (an element or a branch) keeps to its versions; skip leaves out
// checked-out ones.  Calls may return short batches with the token kept.
int db_attr_type_next_objs(db_handle* h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                           std::uint32_t* token, int batch, tbs_dbid_t* objs, int* count);
// The same for the objects whose value equals the given one byte for byte.
int db_next_attr_value_objs(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                            tbs_dbid_t scope, int skip, std::uint32_t* token, int batch,
                            tbs_dbid_t* objs, int* count);

// ---- Derived objects and their link counts ---------------------------------------------------
// Storage kind 1: the data lives in a container (storage dbid), 0: in a
// view's storage.  A nonzero view dbid needs storage kind 1 and a storage;
// the configuration record must be the one recorded for the object's oid
// (0: none); at least one name entry.  Input breaking these is refused
// (result 1).
int db_do_set_info(db_handle* h, tbs_dbid_t dobj, const tbs_dbid_t* dirs, const char* const* names,
                   int count, int storage_kind, tbs_dbid_t storage, tbs_dbid_t view, tbs_dbid_t cr);
int db_do_move(db_handle* h, tbs_dbid_t dobj, int storage_kind, tbs_dbid_t storage,
               tbs_dbid_t view);
// Any output may be null, the three name outputs together; the arrays are
// the caller's until db_do_free_info.
int db_do_get_info(db_handle* h, tbs_dbid_t dobj, tbs_dbid_t** dirs, char*** names, int* count,
                   int* storage_kind, tbs_dbid_t* storage, tbs_dbid_t* view, tbs_dbid_t* cr);
int db_do_free_info(db_handle* h, tbs_dbid_t* dirs, char** names, int count);
// name null: any name.
int db_do_next_named_dos(db_handle* h, std::uint32_t* token, tbs_dbid_t dir_elem, const char* name,
                         int batch, tbs_dbid_t* dos, int* count);
// One reuse candidate per call: *dobj is valid while the token comes back
// nonzero.  word2 0: not compared.
int db_next_shopping_dos(db_handle* h, tbs_dbid_t dir_elem, const char* name, std::uint32_t word1,
                         std::uint32_t word2, std::uint32_t* token, const tbs_cr_dep_hash_t* pairs,
                         int npairs, tbs_dbid_t* dobj);
int db_view_next_dos(db_handle* h, tbs_dbid_t view, std::uint32_t* token, int batch,
                     tbs_dbid_t* dos, int* count);
// One entry per oid handled: the derived object (0: none, or not of
// metatype 9), its storage kind and its view dbid; the container's
// pathname (or an empty text) into the buffer.  Stops before a text that
// does not fit: *done says how many oids were handled.
struct db_do_container_t {
    tbs_dbid_t dobj;
    std::int32_t storage_kind;
    tbs_dbid_t view;
};
int db_do_containers(db_handle* h, const tbs_oid_t* oids, int n, db_do_container_t* entries,
                     int size, char* buffer, int* used, int* done);

// Link counts: lock area 2.  A change is +1 or -1 (else refused); a -1
// without a count in the view is taken from the null uuid's.  A total that
// would go below 0 prints message 35 and answers 1, the per-view change
// kept in the transaction for the caller to abort.
int db_do_lc_create(db_handle* h, const tbs_oid_t* dobj);
// 2 when the object has no total-count record (nothing deleted).
int db_do_lc_delete(db_handle* h, const tbs_oid_t* dobj);
// 2 when a -1 finds no total-count record.
int db_do_lc_update(db_handle* h, const tbs_oid_t* dobj, const tbs_uuid_t* view, int change);
// In order; an entry whose -1 finds no total is skipped and makes the
// result 2; message 35 ends the call with 1, the earlier entries applied.
int db_do_lc_update_batch(db_handle* h, const tbs_oid_t* dobjs, const tbs_uuid_t* view,
                          const int* changes, int n);
// 2 (the output untouched) without a total-count record.
int db_do_lc_get(db_handle* h, const tbs_oid_t* dobj, std::int32_t* total);
// *number becomes n; every entry gets the object's count in the view.
int db_do_get_view_link_counts(db_handle* h, const tbs_uuid_t* view, const tbs_oid_t* dobj, int n,
                               std::int32_t* counts, int* number);
int db_do_lc_all_next_views(db_handle* h, std::uint32_t* token, int batch, tbs_uuid_t* views,
                            int* count);
int db_do_lc_next_views(db_handle* h, const tbs_oid_t* dobj, std::uint32_t* token, int batch,
                        tbs_uuid_t* views, std::int32_t* counts, int* count);
// largest negative: every object.
int db_do_lc_next_link_counts(db_handle* h, std::int32_t largest, std::uint32_t* token, int batch,
                              tbs_oid_t* dobjs, std::int32_t* totals, int* count);
int db_do_lc_next_view_link_counts(db_handle* h, const tbs_uuid_t* view, std::uint32_t* token,
                                   int batch, tbs_oid_t* dobjs, std::int32_t* counts, int* count);

// ---- Configuration records ------------------------------------------------------------------
// A view or data (not both) and at least one oid, else refused (result 1).
// 16 and *cr 0, nothing written, when an oid belongs to a record already.
int db_cr_create(db_handle* h, tbs_dbid_t view, const tbs_cr_compressed_t* data,
                 const tbs_oid_t* oids, int noids, const tbs_dbid_t* subs, int nsubs,
                 std::uint32_t word1, std::uint32_t word2, const tbs_cr_dep_hash_t* pairs,
                 int npairs, tbs_dbid_t* cr);
// Exactly one of view and data.
int db_cr_set_data(db_handle* h, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data);
int db_cr_add_do(db_handle* h, tbs_dbid_t cr, const tbs_oid_t* dobj);
// 2 and *cr 0 when the oid belongs to no record.
int db_cr_lookup_by_do(db_handle* h, const tbs_oid_t* dobj, tbs_dbid_t* cr);
// One entry per oid (0 for none); *count n.
int db_cr_lookup_by_dos(db_handle* h, int n, const tbs_oid_t* const* dobjs, tbs_dbid_t* crs,
                        int* count);
// Every output may be null, each array with its count; the outputs are the
// caller's until db_cr_free.  1 for a record stranded by a dropped
// reference.
int db_cr_get(db_handle* h, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
              tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
              std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs);
int db_cr_free(db_handle* h, tbs_cr_compressed_t* data, tbs_oid_t* oids, int noids,
               tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs, int npairs);
// view 0: any; smallest_age 0 or less: no age test.
int db_cr_delete_strands(db_handle* h, tbs_dbid_t view, std::int32_t smallest_age, int largest,
                         int* deleted, int* left);
// At most 32 records of the view per call; repeat while the token is nonzero.
int db_cr_remove_by_view(db_handle* h, tbs_dbid_t view, std::uint32_t* token, int* deleted);

// ---- Symbolic links and the string table ----------------------------------------------------
// A text longer than DB_DUMP_TEXT_MAX is refused (result 1), as are the
// texts of db_hlink_type_set_info.
int db_slink_set_text(db_handle* h, tbs_dbid_t slink, const char* text);
// 1 (the buffer untouched) when the text and its NUL do not fit.
int db_slink_get_text(db_handle* h, tbs_dbid_t slink, int size, char* buffer);
// Prints every string of the string store on standard output: 0, or 2
// (nothing printed) for an empty table.
int db_debug_dump_str_table(db_handle* h);
