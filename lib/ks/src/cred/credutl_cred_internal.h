// Helpers shared by the credentials modules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace credutl_detail {

// A fixed record's group count as it may be used: 0 .. 32.
int fixed_count(std::int32_t count);
// A whole record's group count, never negative.
int whole_count(std::int32_t count);
// A heap array of count elements (stg_free), null for 0 or on exhaustion
// (errno ENOMEM, after the storage layer's message unless the size overflows).
void* alloc_array(std::size_t count, std::size_t elsize);
// All supplementary groups of the process; false after the "getgroups
// failed" message.
bool read_process_groups(std::vector<gid_t>* out);

}  // namespace credutl_detail
