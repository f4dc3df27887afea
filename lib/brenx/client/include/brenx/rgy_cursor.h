// The caller's position in a batched walk of one registry database.
//
// A walk sends the cursor's server position and database stamp with every
// batch; the server hands back the new position (0: no more) and stamp.  A
// cursor stays bound to the registry host of its first batch.
#pragma once

#include <cstdint>

#include "brenx/rgy_entry.h"

inline constexpr std::uint32_t RGY_CURSOR_TAG = 0xfeedfeedu;

struct rgy_cursor {
    rgy_svr_cursor_h_t svr_cursor;  // 0 before the first batch and after the last
    rgy_id_t id;                    // the database stamp, sent and updated with each batch
    std::uint32_t tag;              // RGY_CURSOR_TAG
    std::int32_t finished;          // the position came back 0 after a batch with entries
    char* host;                     // heap copy of the registry host of every batch
};
