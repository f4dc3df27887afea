// Branch types as far as the iterations need them.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* BRTYPE_SUBSYS = "qib/brtype";

// One batch of the branches of the branch type, of the element (0: of
// every element), under the cursor frame of qib/branch.h.
tbs_status_t brtype_next_objs(qibinfo* qibh, tbs_dbid_t brtype, tbs_dbid_t elem,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* branches, int* count);
