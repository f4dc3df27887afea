// The merge type of an object, which is not served here yet: it fails with
// 1001 after an internal error naming it.
#include "qib/obj.h"
#include "qib/unavailable.h"

tbs_status_t obj_get_mergetype(qibinfo*, tbs_dbid_t, std::int32_t* mergetype) {
    if (mergetype != nullptr) *mergetype = 0;
    return qib_unavailable(OBJ_SUBSYS, "obj_get_mergetype", __FILE__, __LINE__);
}
