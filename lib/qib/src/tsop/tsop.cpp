// The type-manager operations.  The type managers are not reached from
// here yet: a lookup fails with 1001 after an internal error naming it.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_find_mgr_name(qibinfo* /*qibh*/, tbs_dbid_t /*eltype*/, std::size_t size,
                                char* buf, int* whole_copy) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    if (whole_copy != nullptr) *whole_copy = 0;
    return qib_unavailable("qib/tsop", "tsop_find_mgr_name", __FILE__, __LINE__);
}
