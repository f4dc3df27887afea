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

// Forgets the name separator of generated names.
void utl_names_reset();
// Forgets the group-list switch.
void utl_objutil_reset();
