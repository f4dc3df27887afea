// The hyperlink scan of an object that resolves the far end of each arrow:
// the qib handle (another qib's when the hyperlink crosses qibs) and dbid at
// the other end, and a not-found flag where the end could not be resolved.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

// Under the library's cursor protocol (qib/ob.h), at most 128 entries a
// call.  direction: 1 forward (from the object), 0 backward.
tbs_status_t obj_next_hlink_objs(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t hltype, int direction,
                                 qib_cursor_h_t* cursor, int max, qibinfo** qibhs,
                                 tbs_dbid_t* dbids, int* not_found, int* count);
