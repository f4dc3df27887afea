// Defaults of the task scans, answering 1001 until they are built.
#include "qib/obj.h"
#include "qib/obj_tasks.h"
#include "qib/unavailable.h"

tbs_status_t obj_get_tasks(qibinfo*, tbs_dbid_t, qib_cursor_h_t*, int, tbs_dbid_t*, int* count) {
    if (count != nullptr) *count = 0;
    return qib_unavailable(OBJ_SUBSYS, "obj_get_tasks", __FILE__, __LINE__);
}

tbs_status_t obj_free_tasks(qibinfo*, int, tbs_dbid_t*) {
    return qib_unavailable(OBJ_SUBSYS, "obj_free_tasks", __FILE__, __LINE__);
}
