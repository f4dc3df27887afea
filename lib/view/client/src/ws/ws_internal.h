// What the workspace modules share.
#pragma once

#include <cstddef>
#include <string>

#include "stg/view_internal.h"

namespace ws_detail {

using view_detail::errtext;
// dir joined with leaf, a "/" between them unless dir ends in one.
std::string join(const std::string& dir, const char* leaf);
// Logs the internal error "String buffer too small.\n" at this line.
void buffer_too_small(int line);
// Copies s into out when it fits size bytes with its NUL.
bool fits(const std::string& s, std::size_t size, char* out);
// Forgets the registry pathname worked out.
void rgy_reset_for_test();

}  // namespace ws_detail
