// Access facts of one object on secured qibs of feature levels 7 and 8:
// the role map (recorded, default, refused, on an object that carries
// none), the policy, visibility and readability under the enforcement
// level, the permission set of two callers on one handle, creation rights.
// The access layer's checks are stand-ins (access_fakes.h); the permission
// sets are the object database's.
#include <gtest/gtest.h>

#include "access_fakes.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "ob/ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_perm.h"
#include "qib/obj_access.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;
using access_fake::acc;

using access_fake::reader_uid;
using access_fake::stranger_uid;

class Access : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        acc = access_fake::state{};
    }
    // The repository object, a policy granting the reader on the qib object,
    // file elements, policies and role maps, the default role map bound to
    // it; a file element and a branch; a role map of its own for the file.
    void secure(std::int32_t enforcement = 2) {
        sec = access_fake::secure_for_reader(*q, qib_oid);
        repository = sec.repository;
        file = make(5, "f.c");
        other = make(5, "g.c");
        branch = make(4);
        own = make(44, "own");
        ASSERT_EQ(q->update([&](auto) {
                      qib_rolemap_info_t ri{sec.policy, nullptr};
                      std::uint32_t regenerated = 0;
                      if (db_rolemap_set_info(q->h, own, &ri, &regenerated) != 0) return 1;
                      if (db_obj_assoc_rolemap(q->h, file, own) != 0) return 2;
                      return db_qib_set_acl_enforcement(q->h, enforcement);
                  }),
                  DB_OK);
    }
    map_test::secured sec;
    tbs_dbid_t file = 0, other = 0, branch = 0, own = 0;
};

TEST_P(Access, TheRoleMapAndPolicyOfAnObject) {
    secure();
    open_handle();
    tbs_dbid_t rm = 9, policy = 9;
    if (fl() < 8) {
        EXPECT_EQ(obj_get_rolemap(h, file, 0, 0, 1, &rm), TBS_ST_EINVAL);
        EXPECT_EQ(rm, 0u);
        ASSERT_EQ(obj_get_policy(h, file, &policy), 0);
        EXPECT_EQ(policy, 0u);
        EXPECT_EQ(acc.rolemap_calls, 0);
        return;
    }
    ASSERT_EQ(obj_get_rolemap(h, file, 0, 0, 0, &rm), 0);
    EXPECT_EQ(rm, own);
    ASSERT_EQ(obj_get_rolemap(h, other, 0, 0, 0, &rm), 0);
    EXPECT_EQ(rm, 0u);
    ASSERT_EQ(obj_get_rolemap(h, other, 0, 0, 1, &rm), 0);
    EXPECT_EQ(rm, sec.rolemap);  // the default role map
    EXPECT_EQ(acc.rolemap_calls, 3);
    rm = 9;
    EXPECT_EQ(obj_get_rolemap(h, branch, 1, 0, 1, &rm), TBS_ST_EINVAL);
    EXPECT_EQ(rm, 0u);
    acc.rolemap_hidden = {file};
    rm = 9;
    EXPECT_EQ(obj_get_rolemap(h, file, 0, 0, 1, &rm), TBS_ST_EACCES);
    EXPECT_EQ(rm, 0u);
    ASSERT_EQ(obj_get_rolemap(h, file, 1, 0, 1, &rm), 0);  // no check asked
    EXPECT_EQ(rm, own);
    ASSERT_EQ(obj_get_policy(h, file, &policy), 0);
    EXPECT_EQ(policy, sec.policy);
    ASSERT_EQ(obj_get_policy(h, other, &policy), 0);
    EXPECT_EQ(policy, 0u);  // nothing recorded
    EXPECT_EQ(h->level, 0);
}

TEST_P(Access, ReadabilityFollowsTheLevelAndTheEnforcement) {
    secure(1);
    open_handle();
    acc.unreadable = {file};
    acc.invisible = {file};
    int flag = 0;
    ASSERT_EQ(obj_is_readable(h, file, 0, &flag), 0);
    EXPECT_EQ(flag, 1);  // enforcement 1, or below feature level 8
    EXPECT_EQ(acc.read_calls, 0);
    ASSERT_EQ(obj_is_visible(h, file, 3, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(obj_is_visible(h, other, 3, &flag), 0);
    EXPECT_EQ(flag, 1);
    change([&] { return db_qib_set_acl_enforcement(q->h, 2); });
    ASSERT_EQ(obj_is_readable(h, file, 7, &flag), 0);
    EXPECT_EQ(flag, fl() < 8 ? 1 : 0);
    EXPECT_EQ(acc.read_calls, fl() < 8 ? 0 : 1);
    acc.check_status = TBS_ST_ERROR;
    EXPECT_EQ(obj_is_readable(h, other, 7, &flag), fl() < 8 ? 0 : TBS_ST_ERROR);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Access, TwoCallersOnOneHandleGetTheirOwnPermissions) {
    secure();
    open_handle();
    qib_caller_t reader = map_test::caller_of(reader_uid, reader_uid);
    qib_caller_t stranger = map_test::caller_of(stranger_uid, stranger_uid);
    std::uint32_t perms = 9;
    if (fl() < 8) {
        capture();
        EXPECT_EQ(obj_get_permission(h, other, &perms), TBS_ST_ERROR);
        captured();
        EXPECT_EQ(perms, 0u);
        return;
    }
    for (int round = 0; round < 2; ++round) {
        {
            qib_caller_scope scope(&reader);
            ASSERT_EQ(obj_get_permission(h, other, &perms), 0);
            EXPECT_EQ(perms, 0x6000u) << round;
        }
        {
            qib_caller_scope scope(&stranger);
            ASSERT_EQ(obj_get_permission(h, other, &perms), 0);
            EXPECT_EQ(perms, 0u) << round;
        }
        // The second round on security-identifier credentials, as a handle
        // whose database refused whole credentials goes on for good.
        ASSERT_EQ(map_obj_set_wcred_support(h, 0), 0);
    }
    int wcreds = 1;
    ASSERT_EQ(map_obj_supports_wcreds(h, &wcreds), 0);
    EXPECT_EQ(wcreds, 0);
    acc.unreadable = {other};
    perms = 9;
    EXPECT_EQ(obj_get_permission(h, other, &perms), TBS_ST_EACCES);
    EXPECT_EQ(perms, 0u);
    EXPECT_EQ(acc.read_kinds.back(), 0);
    capture();
    EXPECT_EQ(obj_get_permission(h, other, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_permission(nullptr, other, &perms), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(h->level, 0);
}

TEST_P(Access, CreationRights) {
    secure();
    open_handle();
    struct row {
        qib_mtype_t mtype;
        tbs_status_t mktype, mkrolemap_status;
        int mkrolemap;
        tbs_status_t want;
        int flag;
    };
    const row rows[] = {
        {20, 0, 0, 1, 0, 1},                    // the type check passes
        {20, TBS_ST_EPERM, 0, 1, TBS_ST_ERROR, 0},  // and refuses
        {13, 0, 0, 1, 0, 1},
        {44, 0, 0, 1, 0, 1},
        {44, 0, 0, 0, 0, 0},
        {44, 0, TBS_ST_ERROR, 1, TBS_ST_ERROR, 0},
        {5, 0, 0, 1, TBS_ST_EINVAL, 0},
        {2, 0, 0, 1, TBS_ST_EINVAL, 0},
    };
    for (const row& r : rows) {
        acc.mktype_status = r.mktype;
        acc.mkrolemap_status = r.mkrolemap_status;
        acc.mkrolemap = r.mkrolemap;
        int flag = 9;
        EXPECT_EQ(obj_allowed_to_create_obj(h, r.mtype, &flag), r.want) << r.mtype;
        EXPECT_EQ(flag, r.flag) << r.mtype;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Access,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
