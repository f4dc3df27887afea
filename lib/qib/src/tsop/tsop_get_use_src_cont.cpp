// The type managers are not reached from here yet: 1001 after an internal
// error naming the call.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_get_use_src_cont(qibinfo* /*qibh*/, tbs_dbid_t /*eltype*/,
                                   tbs_dbid_t /*cltxt_pool*/, int /*reserved*/, int* use_src) {
    if (use_src != nullptr) *use_src = 0;
    return qib_unavailable("qib/tsop", "tsop_get_use_src_cont", __FILE__, __LINE__);
}
