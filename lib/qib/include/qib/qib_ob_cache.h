// The public entry that applies a cache action to a handle's caches, or
// with a null handle to every handle and to the view client's caches.
#pragma once

#include "qib/handle.h"
#include "tbs/xdr_records.h"

tbs_status_t qib_ob_all_cache_action(qibinfo* qibh, qib_cache_actn_t action, tbs_boolean_t flag);
