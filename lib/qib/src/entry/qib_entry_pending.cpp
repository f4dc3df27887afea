#include "entry/qib_entry_pending.h"

#include "qib/unavailable.h"

tbs_status_t qib_entry_tsop_mgr_supports_lfs(qibinfo*, tbs_dbid_t, int* yes) {
    *yes = 0;
    return qib_unavailable("qib", "tsop_mgr_supports_lfs", __FILE__, __LINE__);
}

tbs_status_t qib_entry_acc_check_qib_access(qibinfo*, const credutl_whole_credentials_t*, int,
                                            int* allowed) {
    *allowed = 0;
    return qib_unavailable("qib", "acc_check_qib_access", __FILE__, __LINE__);
}
