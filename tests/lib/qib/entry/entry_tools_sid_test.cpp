// The identity walker's entries on a qib of schema 80: a policy's ACLs and a
// role map's bindings written back come back as written, a changed identity
// in them included, and bad records reach no database.
#include <gtest/gtest.h>

#include "db/db_security.h"
#include "ob/ob_fixture.h"
#include "public/acl_parts.h"
#include "qib/policy.h"
#include "qib/qib_tools.h"
#include "qib/qib_type.h"
#include "qib/rolemap.h"
#include "qib/utl.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

// Adds nothing to QibTest; the separate suite name lets the instantiation at the end pick the
// parameters for these tests alone.
class EntrySid : public QibTest {};

// The sid of the first entry of a policy's ACL.
credutl_sid_t first_sid(tbs_sid_acl_h_t acl) {
    // The walk starts from position 0. An ACL with no entries yields null here, and the caller
    // then gets CREDUTL_SID_DONTCARE instead of a read through null. The sid is returned by value,
    // so it stays usable after the ACL is freed.
    std::uint32_t i = 0;
    tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i);
    return e != nullptr ? e->id.sid : CREDUTL_SID_DONTCARE;
}

TEST_P(EntrySid, APolicysAclsComeBackAsWritten) {
    const tbs_dbid_t policy = make(43, "p");
    open_handle();
    sec_test::policy_info p{{5, {{sec_test::user(1000), 0x6000}}},
                            {43, {{sec_test::group(1000), 0x2000}}}};
    qib_policy_info_t info{};
    info.n = static_cast<std::int32_t>(p.info.count);
    // Copies the entries of p as they stand, ACL handles included, so p has to stay alive until
    // the set call has returned; unlike got, info is not passed to policy_free_info.
    for (std::uint32_t i = 0; i < p.info.count; ++i) info.acls[i] = p.info.entries[i];
    ASSERT_EQ(qib_policy_set_acl_info(h, policy, &info), TBS_STATUS_OK);

    qib_policy_info_t got{};
    ASSERT_EQ(policy_get_info(h, policy, 0, &got), TBS_STATUS_OK);
    ASSERT_EQ(got.n, 2);
    // The ACLs are expected in the order written, 5 before 43; the index-based checks that follow
    // depend on it.
    EXPECT_EQ(got.acls[0].mtype, 5);
    EXPECT_EQ(got.acls[1].mtype, 43);
    credutl_sid_t s = first_sid(got.acls[0].acl);
    const credutl_sid_t u1000 = sec_test::usid(1000), u2000 = sec_test::usid(2000);
    EXPECT_TRUE(credutl_sid_eq(&s, &u1000));
    // An identity replaced as the walker does, stored and read again.
    const tbs_sid_acl_id_t from = sec_test::user(1000), to = sec_test::user(2000);
    ASSERT_EQ(tbs_sid_acl_replace_id(got.acls[0].acl, &from, &to), TBS_STATUS_OK);
    // The edit was made through the handle inside got, so the record just read is written back
    // whole, its untouched group ACL included.
    ASSERT_EQ(qib_policy_set_acl_info(h, policy, &got), TBS_STATUS_OK);
    // Has to come before got is filled again, since the next read overwrites the handles that this
    // call needs.
    policy_free_info(&got);
    ASSERT_EQ(policy_get_info(h, policy, 0, &got), TBS_STATUS_OK);
    ASSERT_EQ(got.n, 2);
    s = first_sid(got.acls[0].acl);
    EXPECT_TRUE(credutl_sid_eq(&s, &u2000));
    // Only acls[0] was edited, so group 1000 must come through the second write unchanged.
    const credutl_sid_t g = first_sid(got.acls[1].acl);
    const credutl_sid_t g1000 = sec_test::gsid(1000);
    EXPECT_TRUE(credutl_sid_eq(&g, &g1000));
    policy_free_info(&got);

    // Bad records: nothing reaches the database.
    EXPECT_EQ(qib_policy_set_acl_info(h, policy, nullptr), TBS_ST_EINVAL);
    qib_policy_info_t bad{};
    // The count is signed, so it is tried past both ends: one above the limit, then negative.
    bad.n = QIB_POLICY_ACLS + 1;
    EXPECT_EQ(qib_policy_set_acl_info(h, policy, &bad), TBS_ST_EINVAL);
    bad.n = -1;
    EXPECT_EQ(qib_policy_set_acl_info(h, policy, &bad), TBS_ST_EINVAL);
}

TEST_P(EntrySid, ARoleMapsBindingsComeBackAsWritten) {
    const tbs_dbid_t policy = make(43, "p");
    const tbs_dbid_t rm = make(44, "rm");
    open_handle();
    sec_test::rolemap_acl binds({{"admin", {sec_test::user(1000), sec_test::group(7)}}});
    const qib_rolemap_info_t ri{policy, binds.h};
    ASSERT_EQ(qib_rolemap_set_info(h, rm, &ri), TBS_STATUS_OK);
    qib_rolemap_info_t got{};
    ASSERT_EQ(rolemap_get_info(h, rm, 0, &got), TBS_STATUS_OK);
    EXPECT_EQ(got.policy, policy);
    ASSERT_NE(got.rolemap, nullptr);
    ASSERT_EQ(tbs_rolemap_acl_num_role_bindings(got.rolemap), 1u);
    // The user replaced in the binding as the walker does.
    tbs_sid_acl_id_t role = got.rolemap->bindings[0].role;
    const tbs_sid_acl_id_t from = sec_test::user(1000), to = sec_test::user(2000);
    // The role picks the binding to edit; within it user 1000 becomes user 2000 and group 7 stays.
    ASSERT_EQ(tbs_rolemap_acl_replace_role_binding(got.rolemap, &role, &from, &to),
              TBS_STATUS_OK);
    ASSERT_EQ(qib_rolemap_set_info(h, rm, &got), TBS_STATUS_OK);
    rolemap_free_info(&got);
    ASSERT_EQ(rolemap_get_info(h, rm, 0, &got), TBS_STATUS_OK);
    ASSERT_EQ(tbs_rolemap_acl_num_role_bindings(got.rolemap), 1u);
    const tbs_acl_role_binding_t& b = got.rolemap->bindings[0];
    // Still two ids: the new user took the old one's place and was not added as a third.
    ASSERT_EQ(b.count, 2u);
    const credutl_sid_t u2000 = sec_test::usid(2000), g7 = sec_test::gsid(7);
    // The order of ids inside a binding is not assumed, so both are searched for.
    bool user = false, group = false;
    for (std::uint32_t i = 0; i < b.count; ++i) {
        user = user || credutl_sid_eq(&b.ids[i].sid, &u2000);
        group = group || credutl_sid_eq(&b.ids[i].sid, &g7);
    }
    EXPECT_TRUE(user);
    EXPECT_TRUE(group);
    rolemap_free_info(&got);
    EXPECT_EQ(qib_rolemap_set_info(h, rm, nullptr), TBS_ST_EINVAL);
}

TEST_P(EntrySid, TheLogWordOfAMetaTypeIsTheVocabularys) {
    open_handle();
    for (qib_mtype_t m : {2, 5, 8, 38, 41, 43, 44})
        EXPECT_STREQ(qib_utl_act_mtype_to_str(h, 0, m), utl_mtype_to_str(m)) << m;
    // The word must also be found with no qib handle at all.
    EXPECT_STREQ(qib_utl_act_mtype_to_str(nullptr, 0, 5), utl_mtype_to_str(5));
}

// A single parameter set, so each test above runs once, at schema 80.
INSTANTIATE_TEST_SUITE_P(Levels, EntrySid, ::testing::Values(level{DB_SCHEMA_80, 8}), level_name);

}  // namespace

BROKER_ENV_MAIN()
