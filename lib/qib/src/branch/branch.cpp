// Branch operations that are not served here yet: each fails with 1001
// after an internal error naming it.
#include "qib/branch.h"

#include "qib/unavailable.h"

tbs_status_t branch_get_pname(qibinfo*, tbs_dbid_t, int, char*) {
    return qib_unavailable("qib/branch", "branch_get_pname", __FILE__, __LINE__);
}
