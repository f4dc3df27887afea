// Label types as far as the object-information operations need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// 1 in *blocked when the mastership check of the label type refuses a
// change in this replica.
tbs_status_t lbtype_check_modmaster(qibinfo* qibh, tbs_dbid_t lbtype, int* blocked);
