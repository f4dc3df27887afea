// The per-kind type records that the type queries compare and search: the
// element types' info word and merge type, the attribute types' value
// information, the hyperlink types' occurs words and the trigger types'
// info records.  Each read runs in a read transaction of its own.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The second word of the element type's record and whether its flag 0x10
// is set.
tbs_status_t eltype_get_info(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* info, int* flag);
tbs_status_t eltype_get_mergetype(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* mergetype);

// The value information of the attribute type (values converted when
// convert is 1); the caller frees it with attype_free_info.
tbs_status_t attype_get_info(qibinfo* qibh, tbs_dbid_t attype, int convert,
                             qib_attype_vinfo_t* info);
void attype_free_info(qib_attype_vinfo_t* info);
// Whether two value informations are the same.
bool attype_cmp_info(const qib_attype_vinfo_t* a, const qib_attype_vinfo_t* b);

tbs_status_t hltype_get_occurs(qibinfo* qibh, tbs_dbid_t hltype, qib_occurs_t* first,
                               qib_occurs_t* second);

// The trigger type's info record; its lists go with trtype_free_info.
tbs_status_t trtype_get_info(qibinfo* qibh, tbs_dbid_t trtype, int flag, qib_trtype_info_t* info);
tbs_status_t trtype_free_info(qib_trtype_info_t* info);
