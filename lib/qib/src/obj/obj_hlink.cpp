// Hyperlink queries of an object that are not served here yet: each fails
// with 1001 after an internal error naming it.
#include "qib/obj_hlink.h"

#include "qib/obj.h"
#include "qib/unavailable.h"

tbs_status_t obj_has_hlink(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int* flag) {
    if (flag != nullptr) *flag = 0;
    return qib_unavailable(OBJ_SUBSYS, "obj_has_hlink", __FILE__, __LINE__);
}

tbs_status_t obj_next_hlinks(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, qib_cursor_h_t*, int,
                             tbs_dbid_t*, int* count) {
    if (count != nullptr) *count = 0;
    return qib_unavailable(OBJ_SUBSYS, "obj_next_hlinks", __FILE__, __LINE__);
}
