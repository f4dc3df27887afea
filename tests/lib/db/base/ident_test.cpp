// The repository owner's identity: a root process that switches works as the
// qib's owner inside each call and is root again after it; a process that is
// not privileged must be the owner.  Runs as root (skipped otherwise).
#include "base/frame/ident.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/core/err.h"
#include "ks/srvident.h"
#include "db_fixture.h"

namespace {

constexpr uid_t owner_uid = 5001;
constexpr gid_t owner_gid = 6001;

#define ROOT_REQUIRED()                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the qib belongs to another user"

class Identity : public ::testing::Test {
protected:
    db_test::environment env;
    db_test::qib::options owned() {
        db_test::qib::options o;
        o.owner_uid = owner_uid;
        o.owner_gid = owner_gid;
        return o;
    }
    void TearDown() override {
        // Whatever a failure left, the next test starts as root.
        if (::geteuid() != 0) {
            EXPECT_EQ(::seteuid(0), 0);
        }
        ::setegid(0);
    }
};

TEST_F(Identity, TheOwnerInsideACallRootAfterItAlsoAfterAFailure) {
    ROOT_REQUIRED();
    db_enable_dynamic_effective_ids_switch();
    db_test::qib q(env, owned());
    ASSERT_NE(q.h, nullptr);
    EXPECT_EQ(q.h->owner_uid, static_cast<int>(owner_uid));
    EXPECT_EQ(q.h->owner_gid, static_cast<int>(owner_gid));
    EXPECT_EQ(::geteuid(), 0u);
    // Creation worked as the owner: the files are the owner's.
    struct stat st {};
    for (const char* f : {"qib_db.dbd", "qib_db_schema_version", "qib_db.str_file", "quorl"}) {
        ASSERT_EQ(::stat((q.dir + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, owner_uid) << f;
    }
    uid_t inside_uid = 0;
    gid_t inside_gid = 0;
    EXPECT_EQ(q.call(db::call_kind::free,
                     [&](auto) {
                         inside_uid = ::geteuid();
                         inside_gid = ::getegid();
                     }),
              DB_OK);
    EXPECT_EQ(inside_uid, owner_uid);
    EXPECT_EQ(inside_gid, owner_gid);
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), db_saved_root_gid);
    EXPECT_EQ(q.call(db::call_kind::free, [&](auto) -> int { db__err_abort_call(); }), DB_FAILED);
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), db_saved_root_gid);
    // Transactions write the owner's files.
    EXPECT_EQ(q.update([](auto) {}), DB_OK);
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(Identity, AQibOwnedByRootDoesNotSwitch) {
    ROOT_REQUIRED();
    db_enable_dynamic_effective_ids_switch();
    db_test::qib::options o;
    o.identity = true;
    db_test::qib q(env, o);
    ASSERT_NE(q.h, nullptr);
    EXPECT_EQ(q.h->owner_uid, 0);
    uid_t inside = 1;
    q.call(db::call_kind::free, [&](auto) { inside = ::geteuid(); });
    EXPECT_EQ(inside, 0u);
}

TEST_F(Identity, WithoutIdentityFilesASwitchingOpenFails) {
    ROOT_REQUIRED();
    db_test::qib::options o;
    o.open = false;
    db_test::qib q(env, o);
    db_enable_dynamic_effective_ids_switch();
    EXPECT_EQ(q.open(), DB_FAILED);
    EXPECT_EQ(q.h, nullptr);
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(Identity, AProcessThatIsNotTheOwnerIsRefusedWithMessage75) {
    ROOT_REQUIRED();
    db_test::qib::options o = owned();
    o.open = false;
    db_test::qib q(env, o);
    GTEST_FLAG_SET(death_test_style, "fast");
    // In a child that gave up root: another user is refused, the owner passes.
    // The identity files are the owner's alone: another user cannot read them.
    EXPECT_EXIT(
        {
            if (::setegid(6002) != 0 || ::seteuid(5002) != 0) _exit(5);
            _exit(db_set_effective_ids_from_db_dir(q.dir.c_str()) == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    // Readable by all (while other users may add groups), they name another
    // owner: message 75.
    ASSERT_EQ(server_allow_add_group_id(q.storage.c_str(), 1), 0);
    EXPECT_EXIT(
        {
            if (::setegid(6002) != 0 || ::seteuid(5002) != 0) _exit(5);
            _exit(db_set_effective_ids_from_db_dir(q.dir.c_str()) == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "You must be qib_owner or a privileged user \\(root\\) to access the database");
    EXPECT_EXIT(
        {
            if (::setegid(owner_gid) != 0 || ::seteuid(owner_uid) != 0) _exit(5);
            _exit(db_set_effective_ids_from_db_dir(q.dir.c_str()) == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Identity, EnablingIsForRootOnly) {
    ROOT_REQUIRED();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            if (::seteuid(5002) != 0) _exit(5);
            db_enable_dynamic_effective_ids_switch();
            _exit(db_dynamic_effective_ids_switch_enabled == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
