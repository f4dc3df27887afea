// The storage pools' step is not reached from here yet: 1001 after an
// internal error naming it, nothing changed.
#include "qib/unavailable.h"
#include "tsop/tsop_pool.h"

tbs_status_t pool_make_cltxt_container_permanent(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/,
                                                 const tbs_oid_t* /*ver_oid*/,
                                                 const char* /*tmp_pname*/,
                                                 const char* /*final_pname*/) {
    return qib_unavailable("qib/pool", "pool_make_cltxt_container_permanent", __FILE__, __LINE__);
}
