// Branches as far as the object queries need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// The branch path name: the branch type names from the main branch down,
// each after a slash; 1084 when it does not fit the buffer.
tbs_status_t branch_get_pname(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf);
