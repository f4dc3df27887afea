// Storage pools as far as the handle layer and the queries need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// The pool's directory: relative, "s", "d" or "c", "/" and the pool's name;
// else the full path on this host.  1084 when it does not fit the buffer.
tbs_status_t pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size, char* buf);
