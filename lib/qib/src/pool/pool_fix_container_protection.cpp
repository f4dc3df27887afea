// Container protections are not set from here yet: 1001 after an internal
// error naming the call, nothing changed.
#include "qib/pool.h"

#include "qib/unavailable.h"

tbs_status_t pool_fix_container_protection(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/,
                                           tbs_dbid_t /*elem*/, int /*reserved*/,
                                           const char* /*pname*/) {
    return qib_unavailable("qib/pool", "pool_fix_container_protection", __FILE__, __LINE__);
}
