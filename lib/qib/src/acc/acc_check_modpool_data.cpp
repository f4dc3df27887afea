// The lock check of a pool's containers is not made here yet: every change
// is admitted.
#include "qib/acc.h"

tbs_status_t acc_check_modpool_data(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/) {
    return TBS_STATUS_OK;
}
