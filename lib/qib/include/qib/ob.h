// Repository-wide facts of a qib.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// A new oid from the uuid generator (the handle is not used): 0, or the
// generator's status with the null oid.
tbs_status_t ob_gen_oid(qibinfo* qibh, tbs_oid_t* oid);
