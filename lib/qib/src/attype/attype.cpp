// Attribute-type operations that are not served here yet: each fails with
// 1001 after an internal error naming it.
#include "qib/attype.h"

#include "qib/unavailable.h"

tbs_status_t attype_get_vtype(qibinfo*, tbs_dbid_t, qib_vtype_t*) {
    return qib_unavailable("qib/attype", "attype_get_vtype", __FILE__, __LINE__);
}
