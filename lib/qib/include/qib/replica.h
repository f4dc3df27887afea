// Replica records of the replication layer: the replica record, epoch rows
// (how far a replica has seen the operation logs of the others), the same
// rows widened with the times of those operations, export rows and times,
// a replica's feature level and state flags, whether replication may be
// switched off, the check before replaying an operation of a deleted
// replica, and the mastership and latest version of a branch.
//
// Replicas are objects of meta-type 24; this replica, whose database the
// qib's is, is well-known object 21.  The reads run in the read frame of
// the object-information operations (trace "%s called" at level 3 of
// "qib/replica", a read transaction of their own on lock area 1, the
// replica argument checked, database results mapped and reported naming
// the qib).
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* REPLICA_SUBSYS = "qib/replica";
inline constexpr qib_mtype_t REPLICA_MTYPE = 24;
// The well-known index of this replica.
inline constexpr int REPLICA_WK_THIS = 21;

// Object flags of a replica.
inline constexpr std::uint32_t REPLICA_FLAG_DELETE_IN_PROGRESS = 0x200;
inline constexpr std::uint32_t REPLICA_FLAG_DELETED = 0x400;
inline constexpr std::uint32_t REPLICA_FLAG_AWAITING_RECOVERY = 0x800;
inline constexpr std::uint32_t REPLICA_FLAG_DISCONNECTED = 0x1000;
// Flag of the qib object: operations of deleted replicas may be replayed.
inline constexpr std::uint32_t REPLICA_QIB_FLAG_REPLAY_DELETED = 0x1000000;
// Replicas read per batch by replica_disable_is_allowed.
inline constexpr int REPLICA_DISABLE_SCAN_BATCH = 16;

// The record and the replica's preservation mode.  For the heap (area
// STG_AREA_HEAP) the database's text is handed over and replica_free_info
// releases it; for another area the text is a copy in it.
tbs_status_t replica_get_info(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                              qib_replica_info_t* info, qib_wndx_preserve_t* preserve);
tbs_status_t replica_free_info(qibinfo* qibh, qib_replica_info_t* info);

// The pairs of an epoch row are qib_epoch_row_entry_t (tbs/xdr_records.h):
// a replica and the operation-log id of its changes that the row's replica
// has seen.  The row of this replica ends with an entry for itself (the
// last id its own log handed out), which the database does not keep.  The
// row is made in the area; replica_free_epoch_row releases a heap row.
tbs_status_t replica_get_epoch_row(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                   qib_epoch_row_entry_t** row, int* count);
tbs_status_t replica_free_epoch_row(qibinfo* qibh, tbs_dbid_t replica, qib_epoch_row_entry_t* row);
// Replica other's entry in the row of replica (for other == replica, this
// qib's knowledge of how far replica is); 1002 when the row has none.
tbs_status_t replica_get_epoch_row_entry(qibinfo* qibh, tbs_dbid_t replica, tbs_dbid_t other,
                                         qib_epoch_row_entry_t* entry);
// The epoch row with the operation time of each entry's log entry (0 for
// id 0 and for an entry no longer in the log).
tbs_status_t replica_get_wide_epoch_row(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                        qib_epoch_row_wide_entry_t** row, int* count);
tbs_status_t replica_free_wide_epoch_row(qibinfo* qibh, tbs_dbid_t replica,
                                         qib_epoch_row_wide_entry_t* row);

// Export rows, as the database keeps them, released with
// replica_free_export_row; the distinct export times through a cursor (the
// batch protocol of qib/ob.h).
tbs_status_t replica_get_export_row(qibinfo* qibh, tbs_dbid_t replica, std::int32_t time,
                                    qib_epoch_row_entry_t** row, int* count);
tbs_status_t replica_free_export_row(qibinfo* qibh, tbs_dbid_t replica, qib_epoch_row_entry_t* row,
                                     int count);
tbs_status_t replica_next_export_times(qibinfo* qibh, tbs_dbid_t replica, qib_cursor_h_t* cursor,
                                       int max, std::int32_t* times, int* count);

// -1 when the database has none for the replica.
tbs_status_t replica_get_feature_level(qibinfo* qibh, tbs_dbid_t replica, std::int32_t* level);

// State flags (1 when set).
tbs_status_t replica_is_deleted(qibinfo* qibh, tbs_dbid_t replica, int* flag);
tbs_status_t replica_delete_is_inprogress(qibinfo* qibh, tbs_dbid_t replica, int* flag);
tbs_status_t replica_is_awaiting_recovery(qibinfo* qibh, tbs_dbid_t replica, int* flag);
// 1 while the disconnected flag is clear.
tbs_status_t replica_is_connected(qibinfo* qibh, tbs_dbid_t replica, int* connected);

// 1 when every replica but this one and leave_out (0: none) is deleted.
tbs_status_t replica_disable_is_allowed(qibinfo* qibh, tbs_dbid_t leave_out, int* allowed);
// Before replaying an operation of the replica: 0, or 1001 after its
// message for a deleted replica (outside replay always; in replay unless
// the qib lets operations of deleted replicas be replayed).
tbs_status_t replica_ensure_not_removed(qibinfo* qibh, tbs_dbid_t replica);
// Each of the three dbids that is 0 is filled: this replica, the branch's
// master, and (when asked) the branch's latest version.
tbs_status_t replica_get_rep_and_latest_ver_info(qibinfo* qibh, int want_latest, tbs_dbid_t branch,
                                                 tbs_dbid_t* this_replica, tbs_dbid_t* master,
                                                 tbs_dbid_t* latest);
