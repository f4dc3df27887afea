// The hyperlinks of an object as far as the object-information operations
// need them.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

// 1 when the object has a hyperlink of the type (0: any type) in the
// direction (1 leaving the object, 0 arriving at it).
tbs_status_t obj_has_hlink(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t hltype, int direction,
                           int* flag);
// One batch of the object's hyperlink arrows of the type in the direction,
// under the batch protocol of qib/ob.h.
tbs_status_t obj_next_hlinks(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t hltype, int direction,
                             qib_cursor_h_t* cursor, int max, tbs_dbid_t* arrows, int* count);
