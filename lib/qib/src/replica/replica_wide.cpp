// The wide epoch row: each entry of a replica's epoch row with the
// operation time of the log entry it names.
#include "common/info_frame.h"
#include "qib/oplog.h"
#include "replica_internal.h"
#include "tbs/status.h"

namespace {

// Turns a replica's plain epoch row into one that also carries times. The plain row is fetched as
// a temporary heap block, a second block is allocated in the caller's area, and op_time_of fills
// in each entry's time from the log. The plain row is released on every path once it has been
// obtained, and the new block reaches the caller only after the frame has ended well.
constexpr const char* source = "lib/qib/src/replica/replica_wide.cpp";

// The operation time of the replica's log entry with the id: 0 when the
// log no longer has it.
tbs_status_t op_time_of(qibinfo* qibh, const qib_epoch_row_entry_t& e, std::int32_t* time) {
    *time = 0;
    if (e.oplog_id == 0) return TBS_STATUS_OK;
    qib_oplog_order_t order = 0;
    // The lookup goes by the entry's own replica, which can differ from the one whose row is being
    // read.
    tbs_status_t st = oplog_id_to_order(qibh, e.replica, e.oplog_id, &order);
    // A missing entry counts as success with time 0, so it does not fail the whole row.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    qib_oplog_cursor_t* cursor = nullptr;
    qib_oplog_ent_t ent{};
    qib_event_legacy_info_t ev{};
    int n = 0;
    st = oplog_next_entries(qibh, 0, order, order, 0, nullptr, 1, 1, 0, &ev, &cursor, &ent, &n);
    if (st == TBS_STATUS_OK && n > 0) *time = ent.op_time;
    // Cleanup depends on the cursor and not on st, so a cursor set by a failed read is released
    // too. The entries go first, since freeing them takes the cursor.
    if (cursor != nullptr) {
        oplog_free_entries(qibh, &cursor, n, &ent);
        oplog_close_cursor(qibh, &cursor);
    }
    return st;
}

}  // namespace

tbs_status_t replica_get_wide_epoch_row(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                        qib_epoch_row_wide_entry_t** row, int* count) {
    qib_query::frame f(qibh, REPLICA_SUBSYS, "replica_get_wide_epoch_row", source);
    qib_info::called(REPLICA_SUBSYS, "replica_get_wide_epoch_row");
    if (row == nullptr || count == nullptr)
        return qib_query::bad_args(REPLICA_SUBSYS, "replica_get_wide_epoch_row", source, __LINE__,
                                   TBS_ST_EINVAL);
    *row = nullptr;
    *count = 0;
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    qib_epoch_row_entry_t* epoch = nullptr;
    int n = 0;
    if ((st = replica_get_epoch_row(qibh, replica, STG_AREA_HEAP, &epoch, &n)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // An empty row still gets a block the caller can free: n = 0 allocates one entry and reports a
    // count of 0.
    const int room = n > 0 ? n : 1;
    auto* wide = static_cast<qib_epoch_row_wide_entry_t*>(
        stg_alloc(area, static_cast<std::uint32_t>(room * sizeof(qib_epoch_row_wide_entry_t))));
    if (wide == nullptr) {
        replica_free_epoch_row(qibh, replica, epoch);
        return f.fail(TBS_ST_ENOMEM, __LINE__);
    }
    for (int i = 0; i < n; ++i) {
        wide[i] = qib_epoch_row_wide_entry_t{0, epoch[i].oplog_id, epoch[i].replica};
        // One failed time lookup discards the whole result, including entries already filled.
        if ((st = op_time_of(qibh, epoch[i], &wide[i].time)) != TBS_STATUS_OK) {
            replica_free_epoch_row(qibh, replica, epoch);
            if (area == STG_AREA_HEAP) stg_free(wide);
            return f.fail(st, __LINE__);
        }
    }
    replica_free_epoch_row(qibh, replica, epoch);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) stg_free(wide);
        return st;
    }
    *row = wide;
    *count = n;
    return TBS_STATUS_OK;
}

tbs_status_t replica_free_wide_epoch_row(qibinfo*, tbs_dbid_t, qib_epoch_row_wide_entry_t* row) {
    if (row != nullptr) stg_free(row);
    return TBS_STATUS_OK;
}
