// Attribute types as far as the object queries need them.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The value kind of the attribute type, in a read transaction; a failure
// when the dbid is no attribute type.
tbs_status_t attype_get_vtype(qibinfo* qibh, tbs_dbid_t attype, qib_vtype_t* kind);
