// Types the record structs of the qib database are made of, beside the
// common ones (tbs_dbid_t, tbs_oid_t, tbs_uuid_t).
#pragma once

#include <cstdint>

// The identifier of a string in the string store: the engine database
// address of the string's record; 0 for none.
using strid = std::uint64_t;

// A time kept as two signed 32-bit words.
struct db_timeval {
    std::int32_t sec;
    std::int32_t usec;
};
