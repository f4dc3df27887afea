// Replica records of the replication layer: the epoch row of a replica.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The pairs of an epoch row are qib_epoch_row_entry_t (tbs/xdr_records.h):
// a replica and the epoch number (operation-log id) of its changes that the
// row's replica has seen.
// The replica's epoch row (flag 1: as stored): count pairs in a row that
// replica_free_epoch_row releases.
tbs_status_t replica_get_epoch_row(qibinfo* qibh, tbs_dbid_t replica, int flag,
                                   qib_epoch_row_entry_t** row, int* count);
tbs_status_t replica_free_epoch_row(qibinfo* qibh, tbs_dbid_t replica, qib_epoch_row_entry_t* row);

// State flags of a replica object.
inline constexpr std::uint32_t REPLICA_FLAG_AWAITING_RECOVERY = 0x800;
// 1 in *flag when the replica waits for recovery after a restore.
tbs_status_t replica_is_awaiting_recovery(qibinfo* qibh, tbs_dbid_t replica, int* flag);
