// What the utl module's sources share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/types.h"

// Formats the text of the utl table with that index and the arguments into
// the buffer, cut to its size (nothing for a null or empty buffer).
void utl_format(char* buf, std::size_t size, int index, ...);

// Internal errors of the module's argument checks, logged under the
// component: "Invalid input arguments to "routine"." (1072) and "String
// buffer too small." (1084).
tbs_status_t utl_invalid_args(const char* subsys, const char* routine, const char* file, int line);
tbs_status_t utl_too_small(const char* subsys, const char* file, int line);

// Process-wide switches read once from the environment: the separator of
// generated names (utl_names.cpp) and the group-list switch
// (utl_objutil.cpp).  They live beside the test reset, which forgets them,
// so that a program linking the vocabulary does not link the name checks.
struct utl_env_switches {
    bool sep_ready;
    char sep[16];
    int grplist;  // -1 not read yet
};
extern utl_env_switches utl_switches;
