// Label-type operations that are not served here yet: each fails with 1001
// after an internal error naming it.
#include "qib/lbtype.h"

#include "qib/unavailable.h"

tbs_status_t lbtype_check_modmaster(qibinfo*, tbs_dbid_t, int* blocked) {
    if (blocked != nullptr) *blocked = 0;
    return qib_unavailable("qib/lbtype", "lbtype_check_modmaster", __FILE__, __LINE__);
}
