// Work items of views: the work entries a view has in a qib (its
// associations with streams and activities) and whether it has any.
// Traces name the component "qib/work".
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr const char* WORK_SUBSYS = "qib/work";

// The view's work items for the user (0: any), one batch per call under
// the batch protocol of qib/ob.h.
tbs_status_t work_next_view_items(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                                  qib_cursor_h_t* cursor, int max, qib_work_item_t* items,
                                  int* count);
// 1 in *flag when the view has at least one work entry in the qib; 0 (and
// status 0) for a view the qib has no record of.
tbs_status_t work_view_has_work(qibinfo* qibh, const tbs_uuid_t* view, tbs_boolean_t* flag);
