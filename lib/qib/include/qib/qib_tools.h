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

// The events, in array order; 1002 at the first that does not exist, those
// before it deleted.
tbs_status_t qib_events_delete(qibinfo* qibh, const tbs_dbid_t* events, int n);
// The operation-log entries of the order numbers; 1002 at the first that
// has no entry, those before it deleted.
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
// status is returned once the rest is done.
tbs_status_t qib_do_delete_dos(qibinfo* qibh, int count, const tbs_dbid_t* dos);
