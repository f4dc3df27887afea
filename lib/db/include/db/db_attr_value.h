// An attribute value as it crosses the object database's interface.  The
// record does not carry its kind: the attribute type it is used with says
// which field counts (1 integer, 2 real, 3 time, 4 string, 5 opaque).
// Strings and opaque values name their bytes by a value handle
// (db_attr_create_value, db/db_meta.h).
#pragma once

#include <cstdint>

// In-memory form of a value (32 bytes).
struct db_attr_value_t {
    std::int32_t integer;  // kind 1
    std::int32_t pad0;
    double real;            // kind 2
    std::uint32_t time[2];  // kind 3: seconds, microseconds
    std::uint32_t bytes;    // kinds 4 and 5: value handle, 0 for none
    std::uint32_t pad1;
};
static_assert(sizeof(db_attr_value_t) == 32);
