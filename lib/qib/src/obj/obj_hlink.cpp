// The hyperlink scan that resolves far ends is not served here yet: it
// fails with 1001 after an internal error naming it, and hands out nothing.
#include "qib/obj_hlink.h"
#include "qib/unavailable.h"

tbs_status_t obj_next_hlink_objs(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, qib_cursor_h_t*, int,
                                 qibinfo**, tbs_dbid_t*, int*, int* count) {
    if (count != nullptr) *count = 0;
    return qib_unavailable("qib/obj", "obj_next_hlink_objs", __FILE__, __LINE__);
}
