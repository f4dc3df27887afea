// Event searches of an object that are not served here yet: each fails
// with 1001 after an internal error naming it.
#include "qib/obj.h"
#include "qib/unavailable.h"

tbs_status_t obj_find_event(qibinfo*, tbs_dbid_t, qib_evkind_t, stg_area, tbs_dbid_t* event,
                            qib_event_info_t*) {
    if (event != nullptr) *event = 0;
    return qib_unavailable("qib/obj", "obj_find_event", __FILE__, __LINE__);
}
