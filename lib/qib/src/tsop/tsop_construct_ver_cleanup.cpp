// The type managers are not reached from here yet: 1001 after an internal
// error naming the call, nothing renamed or deleted.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_construct_ver_cleanup(qibinfo* /*qibh*/, tbs_dbid_t /*cltxt_pool*/,
                                        const tbs_oid_t* /*ver_oid*/, const char* /*tmp_pname*/,
                                        const char* /*final_name*/) {
    return qib_unavailable("qib/tsop", "tsop_construct_ver_cleanup", __FILE__, __LINE__);
}
