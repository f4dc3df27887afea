// Pool operations that are not served here yet: each fails with 1001 after
// an internal error naming it.
#include "qib/pool.h"

#include "qib/unavailable.h"

tbs_status_t pool_get_pname(qibinfo*, tbs_dbid_t, int, int, char*) {
    return qib_unavailable("qib/pool", "pool_get_pname", __FILE__, __LINE__);
}
