/*
 * Clears the caller's answer, then fails through qib_unavailable, naming the service.
 */
#include "entry/qib_entry_pending.h"

#include "qib/unavailable.h"

tbs_status_t qib_entry_tsop_mgr_supports_lfs(qibinfo*, tbs_dbid_t, int* yes) {
    *yes = 0;
    return qib_unavailable("qib", "tsop_mgr_supports_lfs", __FILE__, __LINE__);
}
