// Not served here yet: fails with 1001 after an internal error naming it.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_mkbranch(qibinfo*, tbs_dbid_t, tbs_dbid_t, int) {
    return qib_unavailable("qib/acc", "acc_check_mkbranch", __FILE__, __LINE__);
}
