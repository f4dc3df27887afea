// The schemas a test runs on and the distinct oids of its objects, with the
// public faces alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

namespace vt_test {

inline const auto schemas = ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54);
inline std::string schema_name(const ::testing::TestParamInfo<int>& info) {
    return "schema" + std::to_string(info.param);
}

// A distinct oid per object of the process.
inline tbs_oid_t next_oid() {
    static std::uint32_t n = 0;
    ++n;
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, 0x30000000u + n);
    tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(n >> 16));
    tbs_uuid_set_time_hi_and_version(&o, 0x1000);
    o.clock_seq_hi_and_reserved = 0x80;
    o.node[5] = static_cast<std::uint8_t>(n);
    return o;
}

}  // namespace vt_test
