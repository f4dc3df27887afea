// Services the entries call that this build does not have yet: each answers
// 1001 after an internal error naming it, until the module that owns it
// provides it.
#pragma once

#include "ks/credutl_cred.h"
#include "tbs/types.h"

struct qibinfo;

// Whether the type manager of an element type keeps large files.
tbs_status_t qib_entry_tsop_mgr_supports_lfs(qibinfo* qibh, tbs_dbid_t eltype, int* yes);
