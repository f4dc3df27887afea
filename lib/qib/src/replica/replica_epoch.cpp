// The replication layer's epoch rows are not built yet: their calls answer
// 1001, each in this file of its own so that a program defining them takes
// its own.
#include "qib/replica.h"
#include "qib/unavailable.h"

tbs_status_t replica_get_epoch_row(qibinfo*, tbs_dbid_t, int, qib_epoch_row_entry_t** row,
                                   int* count) {
    if (row != nullptr) *row = nullptr;
    if (count != nullptr) *count = 0;
    return qib_unavailable("qib/replica", "replica_get_epoch_row", __FILE__, __LINE__);
}
