// Elements as far as the object queries need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// The element's checkout in the view; 1002 when there is none.
tbs_status_t elem_get_ckout(qibinfo* qibh, tbs_dbid_t elem, const tbs_uuid_t* view,
                            qib_ckout_info_t* info);
