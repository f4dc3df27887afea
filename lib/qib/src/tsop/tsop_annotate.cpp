// The type managers are not run from here yet: 1001 after an internal error
// naming the call, nothing written.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_annotate(qibinfo* /*qibh*/, tbs_dbid_t /*eltype*/, const tbs_oid_t* /*ver_oid*/,
                           tbs_dbid_t /*src_pool*/, const char* /*src_pname*/, int /*all*/,
                           const char* /*out_pname*/) {
    return qib_unavailable("qib/tsop", "tsop_annotate", __FILE__, __LINE__);
}
