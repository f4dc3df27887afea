// Derived objects as far as the object queries need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// The derived object's id string; 1084 when it does not fit the buffer.
tbs_status_t do_get_idstr(qibinfo* qibh, tbs_dbid_t dobj, int size, char* buf);
// The path of the derived object's data container.
tbs_status_t do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int flag, int size, char* buf);
