// The type managers of the version tests' element types, in place of the
// library's lookup: a type whose name begins with "wc" has the whole-copy
// manager, every other one "text_file_delta".  Included by one source of
// each test program, which it gives the definition.
#pragma once

#include <cstdio>
#include <cstring>

#include "qib/map_cache.h"
#include "qib/tsop.h"
#include "tbs/status.h"

tbs_status_t tsop_find_mgr_name(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy) {
    char name[64] = "";
    const tbs_status_t st = map_obj_get_name(qibh, eltype, sizeof name, name);
    if (st != TBS_STATUS_OK) return st;
    *whole_copy = std::strncmp(name, "wc", 2) == 0 ? 1 : 0;
    std::snprintf(buf, size, "%s", *whole_copy ? "whole_copy" : "text_file_delta");
    return TBS_STATUS_OK;
}
