// Test support of the owner's identity: a schema-80 qib that belongs to a
// test uid and gid, so that every framed call switches to them and back.
// The tests run as root and are skipped otherwise.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "base/frame/ident.h"
#include "db/db.h"
#include "db_fixture.h"

namespace owner_test {

inline constexpr uid_t test_uid = 5011;
inline constexpr gid_t test_gid = 6011;

class owned_qib : public ::testing::Test {
protected:
    explicit owned_qib(uid_t uid = test_uid, gid_t gid = test_gid) : uid_(uid), gid_(gid) {}
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the qib belongs to a test uid";
        db_enable_dynamic_effective_ids_switch();
        db_test::qib::options o;
        o.owner_uid = uid_;
        o.owner_gid = gid_;
        q = std::make_unique<db_test::qib>(env, o);
        ASSERT_NE(q->h, nullptr);
    }
    void TearDown() override {
        if (::geteuid() != 0) {
            EXPECT_EQ(::seteuid(0), 0);
        }
        ::setegid(0);
    }
    void expect_root(const char* after) {
        EXPECT_EQ(::geteuid(), 0u) << after;
        EXPECT_EQ(::getegid(), db_saved_root_gid) << after;
    }
    db_test::environment env;
    std::unique_ptr<db_test::qib> q;

private:
    uid_t uid_;
    gid_t gid_;
};

}  // namespace owner_test
