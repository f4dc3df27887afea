// Public entries the maintenance tools and the identity walker call beyond
// those of the other entry headers: storage pools, derived objects and
// their configuration records, replicas and their export times, policies,
// and the words of meta-types, operations and event kinds.  Each runs one
// operation of the repository layer in the entry frame (see qib_ob.h); the
// word conversions are plain calls.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/cr.h"
#include "qib/do.h"
#include "qib/handle.h"
#include "qib/policy.h"
#include "qib/pool.h"
#include "qib/replica.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// ---- Storage pools ---------------------------------------------------------------------

tbs_status_t qib_pool_get_info(qibinfo* qibh, tbs_dbid_t pool, stg_area area,
                               qib_pool_info_t* info);
tbs_status_t qib_pool_free_info(qibinfo* qibh, qib_pool_info_t* info);
tbs_status_t qib_pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size,
                                char* buf);
tbs_status_t qib_pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind);

// ---- Derived objects and configuration records ----------------------------------------

tbs_status_t qib_do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int relative, int size, char* buf);
tbs_status_t qib_do_get_crh(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* crh);
tbs_status_t qib_do_oids_get_containers(qibinfo* qibh, const tbs_oid_t* oids, int n,
                                        qib_do_container_info_t* records, int size, char* names,
                                        int* count);
tbs_status_t qib_cr_get_cr_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view,
                                tbs_cr_compressed_t** data, tbs_oid_t** oids, int* noids,
                                tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
                                std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs);
tbs_status_t qib_cr_free_cr_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids,
                                 int noids, tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs,
                                 int npairs);

// ---- Deletions and trimming ----------------------------------------------------------
//
// Each runs in one update transaction of its own: while the qib's lock area
// is locked the transaction is refused and the entry answers 1020 ("QIB
// database is locked") with nothing changed; the caller waits for the lock
// and tries again.

// The events, in array order; 1005 (no such object) when one does not
// exist, and then none of them is deleted.
tbs_status_t qib_events_delete(qibinfo* qibh, const tbs_dbid_t* events, int n);
// The operation-log entries of the order numbers; 1002 when one has no
// entry, and then none of them is deleted.
tbs_status_t qib_oplog_trim_entries(qibinfo* qibh, const qib_oplog_order_t* orders, int count);
// Configuration records no derived object refers to any more (view 0: of
// any view; smallest_age 0 or less: whatever their age), at most largest;
// how many were deleted and how many are left.
tbs_status_t qib_cr_delete_stranded_crs(qibinfo* qibh, tbs_dbid_t view, std::int32_t smallest_age,
                                        int largest, int* deleted, int* left);

// ---- Replicas and policies -------------------------------------------------------------

tbs_status_t qib_replica_get_info(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                  qib_replica_info_t* info, qib_wndx_preserve_t* preserve);
tbs_status_t qib_replica_free_info(qibinfo* qibh, qib_replica_info_t* info);
tbs_status_t qib_replica_next_export_times(qibinfo* qibh, tbs_dbid_t replica,
                                           qib_cursor_h_t* cursor, int max, std::int32_t* times,
                                           int* count);
tbs_status_t qib_policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int check,
                                 qib_policy_info_t* info);
// The policy's entry for the meta-type; 1002 when it has none.
tbs_status_t qib_utl_get_obj_acl_from_policy_info(qib_mtype_t mtype, const qib_policy_info_t* list,
                                                  const qib_policy_obj_acl_t** entry);

// ---- Words -----------------------------------------------------------------------------

const char* qib_utl_mtype_to_str(qib_mtype_t mtype);
const char* qib_utl_op_to_str(qib_op_t op);
const char* qib_utl_evkind_to_str(std::int32_t kind);
// 0 for a word that names no operation.
qib_op_t qib_utl_str_to_op(const char* text);
// The meta-type of the display word, 0 for a word that names none; the
// words two meta-types share ("activity", "baseline") give the one the
// qib's feature level uses (the change-management meta-types of their own
// from feature level 7 on).
tbs_status_t qib_utl_str_to_mtype(qibinfo* qibh, const char* text, qib_mtype_t* mtype);

// ---- The qib of a pathname -------------------------------------------------------------

// The registered qib whose tag (its mount pathname, in the tag registry of
// the default region) is the longest prefix in whole components of pname:
// its replica uuid, the tag entry's host and global storage path, the
// object registry's host-local storage path, and the rest of pname below
// the tag ("" for the tag itself).  Separators may lead or repeat, "." and
// ".." are taken as names of the path, not looked up.  Any (size, buffer)
// may be absent (size 0 or a null buffer); replica may be null.  1002 when
// no tag covers pname; 1072 for no pathname; 1084 for a pathname of 1024
// bytes or more, or an answer that does not fit its buffer (every buffer
// then empty); the registry's statuses unchanged.
tbs_status_t qib_utl_lookup_qib_prefix(const char* pname, tbs_uuid_t* replica, int host_size,
                                       char* host, int local_size, char* local_path,
                                       int global_size, char* global_path, int rem_size,
                                       char* remainder);

// ---- The text-mode switch and the configuration-record checker -------------------------

// Stores the object's file status (obj_set_fstat_db, qib/obj.h: an update
// transaction of its own, 1020 while the lock area is locked; a status
// with a node word or a second time value, which the record does not
// keep, is refused with 1072 before the database is asked).  The handle's
// file-status cache answers the new status afterwards.
tbs_status_t qib_obj_set_fstat_db(qibinfo* qibh, tbs_dbid_t obj, const tbs_fstat_db_t* fstat);
// Turns the repository's PC line-count mode on (on nonzero) or off, in an
// update transaction of its own (1020 while the lock area is locked); the
// handle answers the new mode afterwards.
tbs_status_t qib_ob_set_pc_line_count(qibinfo* qibh, int on);
// Replaces the configuration record's data by the compressed record (the
// record then belongs to no view); with a view and no data the database is
// asked to make it the view's instead.  word1 and word2 are reserved and
// 0.  One update transaction of its own (1020 while the lock area is
// locked); 1072 for a call that gives both or neither of view and data,
// empty data or a reserved word set.
tbs_status_t qib_cr_set_data(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t view, std::uint32_t word1,
                             std::uint32_t word2, const tbs_cr_compressed_t* data);

// ---- The identity walker's -------------------------------------------------------------
//
// The ACL value of an element without a mappable ACL is
// qib_eacl_obj_mappable_t_NULL (qib/xdr_qibsvr.h).

// The qib registered under the tag, opened.
tbs_status_t qib_resolve_qib(const char* tag, qibinfo** qibh);
// The policy's ACLs replaced by those of the record (each in one update
// transaction: 1020 while the qib is locked), and the effective ACLs of its
// role maps made again.
tbs_status_t qib_policy_set_acl_info(qibinfo* qibh, tbs_dbid_t policy,
                                     const qib_policy_info_t* info);
// The role map's bindings replaced by those of the record (its policy kept
// when the record names none).
tbs_status_t qib_rolemap_set_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                  const qib_rolemap_info_t* info);
// The display word of a meta-type for an object of it (dbid 0: for the
// meta-type as such), as the qib's feature level words it.
const char* qib_utl_act_mtype_to_str(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype);

// ---- The repository scrubber's entries (qib_tools_scrub) -----------------------------

// Seconds between two looks at the locks of the qibs waited for.
inline constexpr int QIB_UNLOCK_POLL_SECONDS = 5;
// What qib_utl_wait4_unlock_qiblist answers when a qib is still locked.
inline constexpr tbs_status_t QIB_UNLOCK_STILL_LOCKED = 1020;

// Handles of the qibs of this host: the registry's qib entries whose host
// is this host and whose storage opens (quiet: no message for one that does
// not).  The list is allocated in the area; a failure to read the registry
// is its status.
tbs_status_t qib_utl_get_all_qibs(int quiet, stg_area area, qibinfo*** list, int* count);
// Waits up to the minutes (0: one look) for the lock areas of the qibs to be
// unlocked: 0 once none is locked, QIB_UNLOCK_STILL_LOCKED when one still
// is.  Unless silent (or quiet), says once that it waits.
tbs_status_t qib_utl_wait4_unlock_qiblist(qibinfo** list, int count, int silent, int quiet,
                                          int minutes);
// Deletes the replica's export row of the time; 1002 when it has none.
tbs_status_t qib_replica_delete_export_row(qibinfo* qibh, tbs_dbid_t replica, std::int32_t time);
// Deletes the operation-log entries whose entry time is before the cut-off
// and gives their number, in transactions of a batch each (those of the
// batches done stay deleted when a later one fails).
tbs_status_t qib_oplog_trim_entries(qibinfo* qibh, std::int32_t cutoff, int* count);

// ---- Derived objects of the pool scrubber ---------------------------------------------
//
// Each database step runs in an update transaction of its own: while the
// qib's lock area is locked the entry answers 1020 with nothing changed.

// Deletes the reference-count records of the derived objects (those
// without one are passed over), all in one transaction of lock area 2.
tbs_status_t qib_do_oid_delete_refs(qibinfo* qibh, int count, const tbs_oid_t* oids);
// Deletes the derived objects: first the containers of those whose data
// is in a pool (one already gone is no failure), then, in one transaction,
// the objects whose containers went, then their reference-count records.
// A dbid that is no derived object is 1001 before anything changes; a
// container that cannot be removed keeps its derived object, and its
// status is returned once the rest is done.  One whose reference count is
// above 0 when the call is made is passed over, container and all.
tbs_status_t qib_do_delete_dos(qibinfo* qibh, int count, const tbs_dbid_t* dos);

// ---- The pathname of an object in a view (qib_obj_to_pname) ---------------------------
//
// The view is the view client's handle (opaque here: the repository library
// does not depend on the view client).

struct view_handle_rec;

// The object's pathname in the view: the view server finds the object by its
// oid and names its pathname relative to the view's root, which is joined to
// the qib's tag ("<tag>/<pathname>", the tag alone for the view's root), into
// buf (size bytes, always terminated).  1084 when it does not fit; 1001 for a
// null handle, view or buffer; the view server's status when it does not
// find the object; 1007 in a program that does not link the view client.
tbs_status_t qib_obj_to_pname(qibinfo* qibh, tbs_dbid_t dbid, view_handle_rec* view,
                              std::uint32_t size, char* buf);

// The view client's half: the object's pathname relative to the view's root
// (empty for the root) into buf of size bytes.  A program that links the
// view client reaches its own; the others get a form that answers 1007.
tbs_status_t view_oid_to_rel_pname(view_handle_rec* view, const tbs_oid_t* oid,
                                   std::uint32_t size, char* buf);
