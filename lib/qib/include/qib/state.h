// State types: which predefined state type a state object belongs to.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* STATE_SUBSYS = "qib/state";

// The well-known index of the state's root type (0: none), in a read
// transaction.  A null handle, state or out pointer is the internal error
// "Invalid input arguments" and 1072; an object that is no state is 1001.
tbs_status_t state_get_sttype_wkobj(qibinfo* qibh, tbs_dbid_t state, int* index);
