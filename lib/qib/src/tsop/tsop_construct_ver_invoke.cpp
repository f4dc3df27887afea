// The type managers are not run from here yet: 1001 after an internal error
// naming the call, nothing written.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_construct_ver_invoke(const char* /*mgr_name*/, const char* /*src_dir*/,
                                       const char* /*src_name*/, const char* /*tgt_dir*/,
                                       const char* /*tgt_name*/, const tbs_oid_t* /*ver_oid*/,
                                       int* use_src) {
    if (use_src != nullptr) *use_src = 0;
    return qib_unavailable("qib/tsop", "tsop_construct_ver_invoke", __FILE__, __LINE__);
}
