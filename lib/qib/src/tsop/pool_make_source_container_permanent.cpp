// The storage pools' step is not reached from here yet: 1001 after an
// internal error naming it, nothing changed.
#include "qib/unavailable.h"
#include "tsop/tsop_pool.h"

tbs_status_t pool_make_source_container_permanent(qibinfo* /*qibh*/, tbs_dbid_t /*pool*/,
                                                  const tbs_oid_t* /*naming_oid*/,
                                                  const tbs_oid_t* /*elem_oid*/,
                                                  tbs_dbid_t /*rolemap*/, tbs_fstat_db_t* /*fstat*/,
                                                  const char* /*mgr*/, const char* /*tmp_pname*/,
                                                  int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return qib_unavailable("qib/pool", "pool_make_source_container_permanent", __FILE__, __LINE__);
}
