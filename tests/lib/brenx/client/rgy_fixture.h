// A registry test: this host's registry host is the stand-in broker on
// localhost, started in a folder named after the test and seeded first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_prop.h"
#include "broker_env.h"
#include "tbs/uuid.h"

namespace rgy_fixture {

// Broker procedures counted in the tests.
enum : unsigned {
    P_GET_ID = 13,
    P_FINDBYSTRING = 14,
    P_FINDBYUUID = 15,
    P_GET = 16,
    P_ADD = 17,
    P_REMOVE = 18,
    P_CHK_ACCESS = 20,
    P_GET_DTM = 21,
    P_SVR_CONF = 31,
    P_GET_PATTERN = 76,
};

// A uuid whose first bytes are n (big-endian), the rest fixed.
inline tbs_uuid_t uuid_n(unsigned n) {
    tbs_uuid_t u = {{0, 0, 0, 0}, {0xab, 0xcd}, {0x12, 0x34}, 0x56, 0x78, {1, 2, 3, 4, 5, 6}};
    u.time_low[0] = static_cast<unsigned char>(n >> 24);
    u.time_low[1] = static_cast<unsigned char>(n >> 16);
    u.time_low[2] = static_cast<unsigned char>(n >> 8);
    u.time_low[3] = static_cast<unsigned char>(n);
    return u;
}

inline std::string uuid_text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf) != nullptr ? buf : "";
}

// Entries a lookup handed out, deleted at the end.
struct entries {
    explicit entries(int n) : v(static_cast<std::size_t>(n), nullptr) {}
    ~entries() {
        for (rgy_entry*& e : v)
            if (e != nullptr) rgy_delete_entry(&e);
    }
    rgy_entry** data() { return v.data(); }
    std::string item(int i, unsigned item) const {
        const char* value = nullptr;
        return rgy_getstring_from_entry_const(v[static_cast<std::size_t>(i)], item, &value) == 0
                   ? value
                   : "<none>";
    }
    std::vector<rgy_entry*> v;
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        rgy_reset_bindings_for_test();
        rgy_cache_reset_for_test();
        registry_prop_reset_for_test();
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "localhost\n"));
    }
    void TearDown() override {
        rgy_reset_bindings_for_test();
        brenx_reset_handles_for_test();
        b.stop();
    }
    bool seed(const std::string& rel, const std::string& text) {
        return broker_env::seed(name_, rel, text);
    }
    void start(const std::string& options = "") { ASSERT_TRUE(b.start(name_, "", options)); }
    std::string file(const std::string& rel) const {
        return broker_env::read_file(b.folder() + "/" + rel);
    }

    broker_env::broker b;
    std::string name_;
};

// The entry cache's clock stands still: what is cached stays fresh.
class CachedRegistry : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        if (IsSkipped()) return;
        rgy_cache_set_clock_for_test([](struct timeval* tv) { *tv = {300000, 0}; });
    }
    void TearDown() override {
        rgy_cache_set_clock_for_test(nullptr);
        Registry::TearDown();
    }
};

}  // namespace rgy_fixture
