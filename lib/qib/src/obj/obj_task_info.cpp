// The tasks of an object with their texts, one batch a call.

#include <vector>

#include "db/db_admin.h"
#include "ks/stg.h"
#include "obj_internal.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "tbs/status.h"

using namespace obj_internal;

tbs_status_t obj_get_task_infos(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                                qib_task_info_t* tasks, int* count) {
    // Each record gets a heap copy of its text (null when none can be made),
    // which the caller frees.
    return task_batch(qibh, "obj_get_task_infos", obj, cursor, max, tasks, count,
                      [&](int i, const qib_task_info_t& t) {
                          tasks[i] = t;
                          tasks[i].text = t.text != nullptr ? stg_strdup(t.text) : nullptr;
                      });
}
