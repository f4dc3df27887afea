// Default of the work-entry scan, answering 1001 until it is built.
#include "qib/ob.h"
#include "qib/ob_work.h"
#include "qib/unavailable.h"

tbs_status_t ob_next_work(qibinfo*, tbs_dbid_t, const tbs_uuid_t*, tbs_dbid_t, qib_cursor_h_t*,
                          int, qib_work_item_t*, int* count) {
    if (count != nullptr) *count = 0;
    return qib_unavailable(OB_SUBSYS, "ob_next_work", __FILE__, __LINE__);
}
