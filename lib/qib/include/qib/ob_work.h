// The work entries of a qib (view-to-stream and view-to-activity
// associations) matching a user, a view and an activity (each null or 0
// for any), one batch a call under the batch protocol of qib/ob.h.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

tbs_status_t ob_next_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                          tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                          qib_work_item_t* work, int* count);
