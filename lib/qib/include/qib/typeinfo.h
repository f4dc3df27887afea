// The per-kind type records that the type queries compare and search: the
// element types' info word and merge type, the attribute types' value
// information, the hyperlink types' occurs words and the trigger types'
// info records.  Each read runs in a read transaction of its own (nested in
// any the caller holds).  The rest of each kind's operations are in
// qib/attype.h, qib/eltype.h, qib/hltype.h and qib/trtype.h.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The second word of the element type's record and whether its flag 0x10
// is set.
tbs_status_t eltype_get_info(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* info, int* flag);
tbs_status_t eltype_get_mergetype(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* mergetype);

// The value information of the attribute type, its values and their array
// made in the area (STG_AREA_HEAP: on the heap, freed with
// attype_free_vinfo; another area: freed with the area).
tbs_status_t attype_get_info(qibinfo* qibh, tbs_dbid_t attype, stg_area area,
                             qib_attype_vinfo_t* info);
// Frees the heap parts of value information and sets their pointers to
// none; the failure of a value's free is returned at once.
tbs_status_t attype_free_vinfo(qib_attype_vinfo_t* info);
// Whether two value informations describe the same type: kinds, defaults,
// bounds with their flags and the allowed values pairwise in order.
bool attype_cmp_info(const qib_attype_vinfo_t* a, const qib_attype_vinfo_t* b);

// The second and third words of the hyperlink type's record.
tbs_status_t hltype_get_occurs(qibinfo* qibh, tbs_dbid_t hltype, qib_occurs_t* first,
                               qib_occurs_t* second);

// The trigger type's info record in the current layout whatever the
// qib's feature level, its lists copied into the area (STG_AREA_HEAP: on
// the heap, freed with trtype_free_info).  The record is written only on
// success.
tbs_status_t trtype_get_info(qibinfo* qibh, tbs_dbid_t trtype, stg_area area,
                             qib_trtype_info_t* info);
// Frees the heap lists of the record and sets their pointers to none (the
// counts stay); 0.
tbs_status_t trtype_free_info(qib_trtype_info_t* info);
