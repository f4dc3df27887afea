// The storage pools' step is not reached from here yet: 1001 after an
// internal error naming it, nothing changed.
#include "qib/unavailable.h"
#include "tsop/tsop_pool.h"

tbs_status_t pool_delete_container(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/, const char* /*pname*/) {
    return qib_unavailable("qib/pool", "pool_delete_container", __FILE__, __LINE__);
}
