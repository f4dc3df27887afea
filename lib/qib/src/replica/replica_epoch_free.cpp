// Default of the release of an epoch row (see replica_epoch.cpp).
#include "qib/replica.h"
#include "qib/unavailable.h"

tbs_status_t replica_free_epoch_row(qibinfo*, tbs_dbid_t, qib_epoch_row_entry_t*) {
    return qib_unavailable("qib/replica", "replica_free_epoch_row", __FILE__, __LINE__);
}
