// The tasks linked to an object (from feature level 7 on), one batch a call
// under the batch protocol of qib/ob.h.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

tbs_status_t obj_get_tasks(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count);
tbs_status_t obj_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks);
