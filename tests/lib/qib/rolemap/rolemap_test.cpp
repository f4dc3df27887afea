// Role maps on secured qibs of feature levels 7 and 8: contents and policy
// behind the read checks, effective ACLs for two callers, the effective-ACL
// identifier and the objects under it, the comparison of contents, and the
// warnings about the qib object's ACL in preserving and non-preserving
// replicas.  The access layer's checks and the policy read are stand-ins
// (access_fakes.h); role maps, policies and effective ACLs are the object
// database's.
#include <gtest/gtest.h>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "ks/trace.h"
#include "ob/ob_fixture.h"
#include "obj/access_fakes.h"
#include "public/acl_parts.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/rolemap.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;
using access_fake::acc;

using access_fake::reader_uid;
using access_fake::stranger_uid;
// Bit in the info word of the replica object; secure sets it when the replica is to preserve ids.
constexpr std::uint32_t replica_preserves_ids = 0x100;

// Fixture for role maps on a secured qib. secure fills the database and must come before
// open_handle. The access checks answer from the shared state acc, which tests change between
// calls.
class Rolemap : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // acc is shared by all tests, so an unreadable list or a policy left by the previous one
        // would change the answers of this one.
        acc = access_fake::state{};
    }
    // Frees the ACL copies that a test put into acc.policy, also when a failed ASSERT left the
    // test early. SetUp's reset would only drop the pointers. An entry may still be null if its
    // copy was never made.
    ~Rolemap() override {
        for (qib_policy_obj_acl_t& a : acc.policy)
            if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    }
    // The secured qib; a second policy whose qib-object template grants the
    // role "admin", and a role map "owners" binding admin to Owner-User;
    // file elements governed by "owners"; this replica, preserving ids when
    // asked.
    void secure(bool preserving) {
        sec = access_fake::secure_for_reader(*q, qib_oid);
        repository = sec.repository;
        admins = make(43, "admins");
        owners = make(44, "owners");
        idle = make(44, "idle");
        file = make(5, "f.c");
        replica_obj = make(24, "here");
        // The same grant to admin is given for two kinds of object: 1, the qib object, and 5, the
        // kind of f.c.
        sec_test::policy_info p{{1, {{sec_test::role("admin"), 0x6000}}},
                                {5, {{sec_test::role("admin"), 0x6000}}}};
        sec_test::rolemap_acl binds({{"admin", {sec_test::owner_user()}}});
        // Each step has its own return value, so a failing ASSERT shows which one went wrong: for
        // example 4 means that the file could not be put under "owners".
        ASSERT_EQ(q->update([&](auto) {
                      std::uint32_t regenerated = 0;
                      tbs_dbid_t failed = 0;
                      if (db_policy_set_info(q->h, admins, &p.info, &regenerated, &failed) != 0)
                          return 1;
                      const qib_rolemap_info_t ri{admins, binds.h};
                      if (db_rolemap_set_info(q->h, owners, &ri, &regenerated) != 0) return 2;
                      // "idle" has the same policy but no bindings, and no object is put under it.
                      // It serves as the role map without objects.
                      const qib_rolemap_info_t none{admins, nullptr};
                      if (db_rolemap_set_info(q->h, idle, &none, &regenerated) != 0) return 3;
                      if (db_obj_assoc_rolemap(q->h, file, owners) != 0) return 4;
                      if (db_set_wk_obj(q->h, 21, replica_obj) != 0) return 5;
                      return preserving ? db_obj_set_info(q->h, replica_obj, replica_preserves_ids)
                                        : 0;
                  }),
                  DB_OK);
    }
    void owner_warnings(bool preserving);
    map_test::secured sec;
    tbs_dbid_t admins = 0, owners = 0, idle = 0, file = 0, replica_obj = 0;
};

// The flags of the two getters run opposite ways: for rolemap_get_info a 1 asks for the read
// check, for rolemap_get_policy a 1 skips it.
TEST_P(Rolemap, ContentsAndPolicyBehindTheReadCheck) {
    secure(false);
    open_handle();
    qib_rolemap_info_t info{};
    ASSERT_EQ(rolemap_get_info(h, owners, 1, &info), 0);
    EXPECT_EQ(info.policy, admins);
    ASSERT_NE(info.rolemap, nullptr);
    EXPECT_EQ(tbs_rolemap_acl_num_role_bindings(info.rolemap), 1u);
    rolemap_free_info(&info);
    // Exactly one check was made, on the role map's kind 44; reading the contents does not check
    // the policy as well.
    EXPECT_EQ(acc.read_kinds, std::vector<std::int32_t>{44});
    acc.unreadable = {owners};
    // A mark: the refused call must put 0 here, so a caller never sees a stale policy.
    info.policy = 9;
    EXPECT_EQ(rolemap_get_info(h, owners, 1, &info), TBS_ST_EACCES);
    EXPECT_EQ(info.policy, 0u);
    // The role map is still unreadable, but with 0 no check is made and the contents come back.
    ASSERT_EQ(rolemap_get_info(h, owners, 0, &info), 0);
    rolemap_free_info(&info);
    tbs_dbid_t policy = 9;
    EXPECT_EQ(rolemap_get_policy(h, owners, 0, &policy), TBS_ST_EACCES);
    ASSERT_EQ(rolemap_get_policy(h, owners, 1, &policy), 0);
    EXPECT_EQ(policy, admins);
    EXPECT_EQ(h->level, 0);
}

// The identifier handed out with the ACLs is the oid of the policy behind the role map. It is
// optional, like the caller and the kind: null for both of those gives the ACLs unselected, four
// in this qib.
TEST_P(Rolemap, EffectiveAclsForTwoCallersAndThePolicyCheck) {
    secure(false);
    open_handle();
    tbs_oid_t oid{}, want{};
    ASSERT_EQ(map_obj_get_oid(h, sec.policy, &want), 0);
    qib_eacl_info_t info{};
    ASSERT_EQ(rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, 0, &info,
                                             nullptr, &oid),
              0);
    EXPECT_EQ(info.n, 4);
    EXPECT_EQ(std::memcmp(&oid, &want, sizeof oid), 0);
    rolemap_effective_acl_free_info(&info);
    // Selected for each caller: the reader has entries, the stranger none.
    const qib_mtype_t five = 5;
    sec_test::caller reader(reader_uid, reader_uid), stranger(stranger_uid, stranger_uid);
    // Naming kind 5 narrows the four ACLs to one, and naming the caller narrows that one to the
    // entries that apply to the reader.
    ASSERT_EQ(rolemap_get_effective_acl_info(h, sec.rolemap, reader.get(), &five, 0, 0, &info,
                                             nullptr, nullptr),
              0);
    ASSERT_EQ(info.n, 1);
    EXPECT_EQ(tbs_sid_acl_num_entries(info.acls[0].acl), 1u);
    rolemap_effective_acl_free_info(&info);
    ASSERT_EQ(rolemap_get_effective_acl_info(h, sec.rolemap, stranger.get(), &five, 0, 0, &info,
                                             nullptr, nullptr),
              0);
    // Entries are summed over whatever ACLs come back, so the check holds both for no ACL at all
    // and for an ACL without entries.
    std::uint32_t entries = 0;
    for (int i = 0; i < info.n; ++i) entries += tbs_sid_acl_num_entries(info.acls[i].acl);
    EXPECT_EQ(entries, 0u);
    rolemap_effective_acl_free_info(&info);
    // A caller who may not read the policy: 1063, unless no check is asked.
    acc.unreadable = {sec.policy};
    // The check is on the policy, not on the role map: only sec.policy is unreadable here. The
    // refused call leaves a count of 0, so there is nothing to free.
    EXPECT_EQ(rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, 0, &info,
                                             nullptr, nullptr),
              TBS_ST_EACCES);
    EXPECT_EQ(info.n, 0);
    // Same arguments except for the 1, which skips the check; all four ACLs come back although the
    // policy is still unreadable.
    ASSERT_EQ(rolemap_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, 0, 1, &info,
                                             nullptr, nullptr),
              0);
    EXPECT_EQ(info.n, 4);
    rolemap_effective_acl_free_info(&info);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Rolemap, TheIdentifierAndTheObjectsItGoverns) {
    secure(false);
    open_handle();
    tbs_dbid_t eacl = 9;
    ASSERT_EQ(rolemap_get_eacl(h, owners, &eacl), 0);
    int flag = 9;
    ASSERT_EQ(rolemap_objs_exist(h, owners, &flag), 0);
    // Below level 8 both calls succeed with zero results. The rest of the test needs a real
    // identifier for its scan, so it ends here.
    if (fl() < 8) {
        EXPECT_EQ(eacl, 0u);  // without a database call
        EXPECT_EQ(flag, 0);
        return;
    }
    EXPECT_NE(eacl, 0u);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(rolemap_objs_exist(h, idle, &flag), 0);
    EXPECT_EQ(flag, 0);
    qib_cursor_h_t c = nullptr;
    std::vector<tbs_dbid_t> seen;
    // The scan runs until the cursor is null again, and a batch counts only while the cursor is
    // set. The one object found must be the file, which secure put under "owners".
    do {
        tbs_dbid_t batch[4];
        int n = 0;
        ASSERT_EQ(rolemap_next_objs(h, eacl, 0, &c, 4, batch, &n), 0);
        if (c != nullptr) seen.insert(seen.end(), batch, batch + n);
    } while (c != nullptr);
    EXPECT_EQ(seen, std::vector<tbs_dbid_t>{file});
    // A failed batch is traced in this module's frame: a scan whose
    // database cursor the database does not know.
    tbs_dbid_t batch[2];
    int n = 9;
    // A batch of one is full after the file, so the cursor stays open and can be spoiled for the
    // failing call below.
    ASSERT_EQ(rolemap_next_objs(h, eacl, 0, &c, 1, batch, &n), 0);
    ASSERT_NE(c, nullptr);
    *c = qib_cursor_rec{0x7ffffff0u, 0};
    // Tracing is narrowed to this module and turned on only around the failing call, so the
    // captured text holds little else. Both settings are made without a handle and would outlast
    // the test, hence the reset right after.
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("qib/rolemap");
    capture();
    const tbs_status_t st = rolemap_next_objs(h, eacl, 0, &c, 2, batch, &n);
    const std::string traced = captured();
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_NE(st, 0);
    // The failed batch sets the count from its earlier value to 0, so no old entry in batch is
    // taken for a result.
    EXPECT_EQ(n, 0);
    // The made-up database cursor is cleared first so that the close does not hand it to the
    // database; the cursor record itself still has to be released.
    c->db_cursor = 0;
    EXPECT_EQ(ob_cursor_close(h, &c), 0);
    EXPECT_NE(traced.find("Failure in libqib/rolemap_next_objs"), std::string::npos) << traced;
    EXPECT_EQ(h->level, 0);
}

// The sevens and the null cursor are marks. Where a refused read zeroes its outputs, a call with
// bad arguments must leave them as they were.
TEST_P(Rolemap, MissingArgumentsAre1072AndTouchNothing) {
    secure(false);
    open_handle();
    capture();
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t objs[2] = {7, 7};
    int n = 7;
    EXPECT_EQ(rolemap_get_info(h, owners, 1, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_get_policy(h, owners, 0, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_get_eacl(h, owners, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_objs_exist(h, owners, nullptr), TBS_ST_EINVAL);
    // Room for zero objects is refused like a missing pointer; the next call has room for two but
    // no place to keep the cursor.
    EXPECT_EQ(rolemap_next_objs(h, 5, 0, &c, 0, objs, &n), TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_next_objs(h, 5, 0, nullptr, 2, objs, &n), TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_get_effective_acl_info(h, owners, nullptr, nullptr, 0, 1, nullptr, nullptr,
                                             nullptr),
              TBS_ST_EINVAL);
    EXPECT_EQ(rolemap_warn_if_modifying_qib_acl(h, owners, nullptr, admins), TBS_ST_EINVAL);
    // Ends the capture and drops the text: the message is looked up in the error log instead.
    captured();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(objs[0], 7u);
    EXPECT_EQ(n, 7);
    EXPECT_NE(error_log().find("Invalid input arguments to \"rolemap_next_objs\""),
              std::string::npos);
    EXPECT_EQ(h->level, 0);
}

// Needs no qib, so it is a plain test that runs once and not per level.
TEST(RolemapCmp, ANullAclEqualsOnlyANullOne) {
    sec_test::rolemap_acl empty({});
    sec_test::rolemap_acl a({{"admin", {sec_test::user(1)}}});
    sec_test::rolemap_acl a2({{"admin", {sec_test::user(1)}}});
    sec_test::rolemap_acl b({{"admin", {sec_test::user(2)}}});
    struct row {
        qib_rolemap_info_t x, y;
        bool same;
    };
    // A null ACL and an empty one differ in both directions. a and a2 are built separately, so
    // their match shows a comparison by content. The last row has equal ACLs and differs only in
    // the policy, 7 against 8.
    const row rows[] = {
        {{7, nullptr}, {7, nullptr}, true},
        {{7, nullptr}, {7, empty.h}, false},
        {{7, empty.h}, {7, nullptr}, false},
        {{7, a.h}, {7, a2.h}, true},
        {{7, a.h}, {7, b.h}, false},
        {{7, a.h}, {8, a2.h}, false},
    };
    for (const row& r : rows) EXPECT_EQ(rolemap_cmp_info(&r.x, &r.y), r.same);
}

// The warnings of both kinds: once each in a preserving replica, never in
// another.
void Rolemap::owner_warnings(bool preserving) {
    {
        secure(preserving);
        open_handle();
        // The new contents of the qib object's role map bind admin to
        // Owner-Group; the policy's qib template names admin, then another
        // role.
        sec_test::sid_acl names_admin({{sec_test::role("admin"), 0x6000}});
        sec_test::sid_acl names_other({{sec_test::role("other"), 0x6000}});
        sec_test::rolemap_acl binds({{"admin", {sec_test::owner_group()}}});
        const qib_rolemap_info_t changed{sec.policy, binds.h};
        // Runs one call with its output captured, expects success even when it warns, and returns
        // the number of warnings with the text. Searching on from at + 1 keeps the same warning
        // from being counted twice.
        const auto warnings = [&](const std::function<tbs_status_t()>& call) {
            capture();
            EXPECT_EQ(call(), 0);
            const std::string out = captured();
            int n = 0;
            for (auto at = out.find("The effective ACL contains the"); at != std::string::npos;
                 at = out.find("The effective ACL contains the", at + 1))
                ++n;
            return std::make_pair(n, out);
        };
        acc.policy = {{1, nullptr}};
        tbs_sid_acl_copy(names_admin.h, &acc.policy[0].acl);
        auto [n, out] = warnings(
            [&] { return rolemap_warn_if_modifying_qib_acl(h, sec.rolemap, &changed, sec.policy); });
        // A warning needs all of it: ids preserved, a template naming admin, and new contents that
        // bind admin to an owner account.
        EXPECT_EQ(n, preserving ? 1 : 0) << out;
        if (preserving) {
            EXPECT_NE(out.find("\"Owner-Group\" account for the QIB ACL"), std::string::npos);
        }
        // Another role map than the one governing the qib object.
        std::tie(n, out) = warnings(
            [&] { return rolemap_warn_if_modifying_qib_acl(h, owners, &changed, sec.policy); });
        EXPECT_EQ(n, 0) << out;
        // The first copy is freed before its slot takes the next one; the fixture's destructor
        // frees the last.
        tbs_sid_acl_free(&acc.policy[0].acl);
        tbs_sid_acl_copy(names_other.h, &acc.policy[0].acl);
        std::tie(n, out) = warnings(
            [&] { return rolemap_warn_if_modifying_qib_acl(h, sec.rolemap, &changed, sec.policy); });
        // The template now names only "other", which the new contents do not bind to an owner
        // account.
        EXPECT_EQ(n, 0) << out;

        // Protecting the qib object with "owners" (admin is Owner-User).
        std::tie(n, out) =
            warnings([&] { return rolemap_warn_if_protecting_qib_acl(h, repository, owners); });
        EXPECT_EQ(n, preserving ? 1 : 0) << out;
        if (preserving) {
            EXPECT_NE(out.find("\"Owner-User\" account for the QIB ACL"), std::string::npos);
        }
        // Protecting another object.
        std::tie(n, out) =
            warnings([&] { return rolemap_warn_if_protecting_qib_acl(h, file, owners); });
        EXPECT_EQ(n, 0) << out;
        EXPECT_EQ(h->level, 0);
    }
}

TEST_P(Rolemap, OwnerWarningsInAPreservingReplica) {
    if (fl() < 8) GTEST_SKIP() << "role maps are feature level 8";
    owner_warnings(true);
}

TEST_P(Rolemap, NoOwnerWarningsInANonPreservingReplica) {
    if (fl() < 8) GTEST_SKIP() << "role maps are feature level 8";
    // The same steps as in the preserving replica, with each expected count at 0; only the info
    // bit of the replica object differs.
    owner_warnings(false);
}

// Both entries use the same schema and differ only in feature level, so the level 7 run shows what
// the calls do when the schema is new but the level is not yet raised.
INSTANTIATE_TEST_SUITE_P(Levels, Rolemap,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
