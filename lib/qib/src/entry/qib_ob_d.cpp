// The public entries on transactions and operation groups, module qib_ob_d.

#include "entry/qib_entry.h"
#include "qib/qib_ob.h"

// Passes transaction and operation-group calls on a handle down to the map_db layer, after tracing
// the entry's name. Statuses come back unchanged, except in the multi-handle entry, which follows
// its operation with an abort check of each handle.
tbs_status_t qib_ob_end_trans(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_end_trans_ext(qibh);
}

tbs_status_t qib_ob_abort_trans(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_abort_trans_ext(qibh);
}

int qib_ob_is_in_trans(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_trans_in_progress(qibh);
}

tbs_status_t qib_ob_start_op_group(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_start_op_group(qibh);
}

tbs_status_t qib_ob_stop_op_group(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_stop_op_group(qibh);
}

tbs_status_t qib_ob_stop_op_group_next(qibinfo* qibh) {
    qib_entry_trace_call(__func__);
    return map_db_stop_op_group(qibh);
}

namespace {
constexpr int TRANS_AREA = 1;
constexpr int INTENT_READ = 1;
constexpr int INTENT_UPDATE = 2;
}  // namespace

tbs_status_t qib_ob_start_trans(qibinfo* qibh, int update) {
    qib_entry_trace_call(__func__);
    // Every nonzero update counts as an update: 5 or -1 gives 2, and 0 gives 1.
    return map_db_start_trans_ext(qibh, TRANS_AREA, update != 0 ? INTENT_UPDATE : INTENT_READ);
}

tbs_status_t qib_ob_trans(qibinfo** qibhs, int count, int update, ob_trans_op_t op, void* data) {
    qib_entry_trace_call(__func__);
    tbs_status_t st = ob_trans(qibhs, count, update, op, data);
    // Every handle is tested, whatever the earlier ones gave.
    for (int i = 0; i < count && qibhs != nullptr; ++i)
        if (map_db_abort_if_trans(qibhs[i]) != TBS_STATUS_OK) st = TBS_ST_ERROR;
    // One failed check replaces even a more specific error from ob_trans; with no handles its
    // status stands.
    return st;
}
