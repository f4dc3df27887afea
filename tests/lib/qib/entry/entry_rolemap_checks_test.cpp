// The read checks the role-map entries ask their operations for: the
// contents and the policy of a role map need the right to read it, its
// effective ACLs the right to read it and its policy.  The access layer's
// checks and the policy read are stand-ins (access_fakes.h).
#include <gtest/gtest.h>

#include "broker_env.h"
#include "db/db_qib.h"
#include "obj/access_fakes.h"
#include "ob/ob_fixture.h"
#include "qib/qib_type.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;
using access_fake::acc;

class EntryRolemapChecks : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        acc = access_fake::state{};
        sec = access_fake::secure_for_reader(*q, qib_oid);
        repository = sec.repository;
        open_handle();
    }
    ~EntryRolemapChecks() override {
        for (qib_policy_obj_acl_t& a : acc.policy)
            if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    }
    map_test::secured sec;
};

TEST_P(EntryRolemapChecks, ContentsAndPolicyNeedTheRoleMapReadable) {
    qib_rolemap_info_t info{};
    ASSERT_EQ(qib_rolemap_get_info(h, sec.rolemap, &info), TBS_STATUS_OK);
    EXPECT_EQ(info.policy, sec.policy);
    qib_rolemap_free_info(&info);
    tbs_dbid_t policy = 0;
    ASSERT_EQ(qib_rolemap_get_policy(h, sec.rolemap, &policy), TBS_STATUS_OK);
    EXPECT_EQ(policy, sec.policy);

    acc.unreadable = {sec.rolemap};
    info = qib_rolemap_info_t{};
    info.policy = 9;
    EXPECT_EQ(qib_rolemap_get_info(h, sec.rolemap, &info), TBS_ST_EACCES);
    EXPECT_EQ(info.policy, 0u);
    policy = 9;
    EXPECT_EQ(qib_rolemap_get_policy(h, sec.rolemap, &policy), TBS_ST_EACCES);
    EXPECT_EQ(h->level, 0);
}

TEST_P(EntryRolemapChecks, EffectiveAclsNeedTheRoleMapAndItsPolicyReadable) {
    qib_eacl_info_t info{};
    ASSERT_EQ(qib_rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, &info),
              TBS_STATUS_OK);
    EXPECT_GT(info.n, 0);
    qib_rolemap_effective_acl_free_info(&info);

    // The role map readable, its policy not.
    acc.unreadable = {sec.policy};
    info = qib_eacl_info_t{};
    EXPECT_EQ(qib_rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, &info),
              TBS_ST_EACCES);
    EXPECT_EQ(info.n, 0);
    acc.unreadable = {sec.rolemap};
    EXPECT_EQ(qib_rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, &info),
              TBS_ST_EACCES);
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryRolemapChecks,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
