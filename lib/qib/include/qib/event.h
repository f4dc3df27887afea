// Events as far as the object queries need them.
#pragma once

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The event record in the layout of the qib's feature level, its strings
// in the area.
tbs_status_t event_get_info(qibinfo* qibh, tbs_dbid_t event, stg_area area, qib_event_info_t* info);
// Frees what the record holds.
tbs_status_t event_info_free(qibinfo* qibh, qib_event_info_t* info);
// Copies the record's strings into the area; with free_old the heap copies
// they came from are freed.
tbs_status_t event_realloc(qibinfo* qibh, qib_event_info_t* info, stg_area area, int free_old);
