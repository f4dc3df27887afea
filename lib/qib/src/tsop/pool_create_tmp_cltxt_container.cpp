// The storage pools' step is not reached from here yet: 1001 after an
// internal error naming it, nothing changed.
#include "qib/unavailable.h"
#include "tsop/tsop_pool.h"

tbs_status_t pool_create_tmp_cltxt_container(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/,
                                             const tbs_oid_t* /*oid*/, tbs_fstat_db_t* /*fstat*/,
                                             int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return qib_unavailable("qib/pool", "pool_create_tmp_cltxt_container", __FILE__, __LINE__);
}
