// Checkout operations of an element that are not served here yet: each
// fails with 1001 after an internal error naming it.
#include "qib/elem.h"
#include "qib/unavailable.h"

tbs_status_t elem_get_ckout(qibinfo*, tbs_dbid_t, const tbs_uuid_t*, qib_ckout_info_t*) {
    return qib_unavailable(ELEM_SUBSYS, "elem_get_ckout", __FILE__, __LINE__);
}
