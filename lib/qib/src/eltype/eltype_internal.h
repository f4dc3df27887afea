// What the element-type sources share.
#pragma once

#include <cstdint>

#include "common/info_frame.h"
#include "qib/eltype.h"

namespace eltype_internal {

inline constexpr qib_info::mtypes ELTYPE{13};

// The second field of the type's record, in the frame's transaction; a
// failure went through the frame's tail.
tbs_status_t read_mtype(qib_info::read_frame& f, tbs_dbid_t eltype, std::int32_t* mtype);

}  // namespace eltype_internal
