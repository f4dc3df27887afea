// The role-map reads of the public entries on a secured qib whose access
// checks are the access layer's own: a caller the role map's ACL refuses
// gets 1063 from each read, one whom only the policy's ACL refuses gets it
// from the effective-ACL read alone, and no read leaves a transaction.
#include <gtest/gtest.h>

#include <string>

#include "db/db_qib.h"
#include "ob/ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/qib_type.h"
#include "tbs/status.h"

namespace {

using ob_test::level;

// The reader may read (0x4000) policies and role maps, the role-map reader
// role maps only, the stranger neither; each may see (0x2000) the role map.
constexpr int reader_uid = 4242, rolemap_reader_uid = 4444, stranger_uid = 4343;

class EntryRolemap : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped()) return;
        sec = map_test::secure_qib(*q, qib_oid,
                                   {{1, {{reader_uid, 0x6000}, {rolemap_reader_uid, 0x6000},
                                         {stranger_uid, 0x6000}}},
                                    {43, {{reader_uid, 0x6000}, {rolemap_reader_uid, 0x2000}}},
                                    {44, {{reader_uid, 0x6000}, {rolemap_reader_uid, 0x6000},
                                          {stranger_uid, 0x2000}}}});
        repository = sec.repository;
        ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
        open_handle();
        map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    }
    struct answers {
        tbs_status_t info = -1, policy = -1, eacl = -1;
        tbs_dbid_t policy_dbid = 9;
        int eacl_n = -1;
    };
    answers read_as(int uid) {
        qib_caller_t c = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&c);
        answers a;
        qib_rolemap_info_t info{};
        info.policy = 9;
        capture();
        a.info = qib_rolemap_get_info(h, sec.rolemap, &info);
        if (a.info == TBS_STATUS_OK) {
            EXPECT_EQ(info.policy, sec.policy) << uid;
            qib_rolemap_free_info(&info);
        } else {
            EXPECT_EQ(info.policy, 0u) << uid;
        }
        a.policy = qib_rolemap_get_policy(h, sec.rolemap, &a.policy_dbid);
        qib_eacl_info_t eacl{};
        a.eacl = qib_rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, &eacl);
        a.eacl_n = eacl.n;
        if (a.eacl == TBS_STATUS_OK) qib_rolemap_effective_acl_free_info(&eacl);
        (void)captured();
        EXPECT_EQ(h->level, 0) << uid;
        EXPECT_EQ(map_db_abort_if_trans(h), TBS_STATUS_OK) << uid;
        return a;
    }
    map_test::secured sec;
};

TEST_P(EntryRolemap, ACallerTheRoleMapsAclRefusesGets1063FromEachRead) {
    const answers reader = read_as(reader_uid);
    EXPECT_EQ(reader.info, TBS_STATUS_OK);
    EXPECT_EQ(reader.policy, TBS_STATUS_OK);
    EXPECT_EQ(reader.policy_dbid, sec.policy);
    EXPECT_EQ(reader.eacl, TBS_STATUS_OK);
    EXPECT_GT(reader.eacl_n, 0);

    const answers stranger = read_as(stranger_uid);
    EXPECT_EQ(stranger.info, TBS_ST_EACCES);
    EXPECT_EQ(stranger.policy, TBS_ST_EACCES);
    EXPECT_EQ(stranger.eacl, TBS_ST_EACCES);
    EXPECT_EQ(stranger.eacl_n, 0);
}

TEST_P(EntryRolemap, APolicyTheCallerMayNotReadRefusesOnlyTheEffectiveAcls) {
    const answers a = read_as(rolemap_reader_uid);
    EXPECT_EQ(a.info, TBS_STATUS_OK);
    EXPECT_EQ(a.policy, TBS_STATUS_OK);
    EXPECT_EQ(a.policy_dbid, sec.policy);
    EXPECT_EQ(a.eacl, TBS_ST_EACCES);
    EXPECT_EQ(a.eacl_n, 0);
}

INSTANTIATE_TEST_SUITE_P(Schema80, EntryRolemap, ::testing::Values(level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
