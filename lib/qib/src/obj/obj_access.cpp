// Access facts of an object that are not served here yet: each fails with
// 1001 after an internal error naming it.
#include "qib/obj.h"
#include "qib/unavailable.h"

tbs_status_t obj_is_readable(qibinfo*, tbs_dbid_t, qib_mtype_t, int* flag) {
    if (flag != nullptr) *flag = 0;
    return qib_unavailable("qib/obj", "obj_is_readable", __FILE__, __LINE__);
}
