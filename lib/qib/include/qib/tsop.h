// The type-manager operations as far as the handle layer needs them.
#pragma once

#include <cstddef>

#include "qib/handle.h"
#include "tbs/types.h"

// The name of the element type's type manager into buf ("directory" for
// directory element types), *whole_copy 1 when it is "whole_copy".  The
// lookup runs in transactions of its own.
tbs_status_t tsop_find_mgr_name(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy);
