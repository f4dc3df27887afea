// Policies on a real schema-80 qib secured by one policy and role map: the
// permission tables and generic maps written out by hand, the default ACL
// of each kind, reading a policy and one of its ACLs as a reader and as a
// stranger, comparing records, listing the role maps, and the qib-ACL
// warning on a replica that does not preserve identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "public/acl_parts.h"
#include "map/map_fixture.h"
#include "ob/ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_priv.h"
#include "qib/policy.h"
#include "tbs/acl.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

// Only the reader gets entries in the ACLs that SetUp stores. The stranger has none and serves for
// the refusals; the owner id is never run as a caller and only fills the handle's owner SIDs. The
// three must stay distinct.
constexpr int reader_uid = 61, stranger_uid = 62, owner_uid = 63;
// The replica flag of identity preservation.
constexpr std::uint32_t replica_preserves_ids = 0x100;

// The entries of an ACL as (kind, mask) pairs in its order.
std::vector<std::pair<int, std::uint32_t>> entries(tbs_sid_acl_h_t acl) {
    // The SID of each entry is dropped, so two entries for different users with equal masks look
    // the same here. A test that cares whom an entry names must walk the ACL again.
    std::vector<std::pair<int, std::uint32_t>> out;
    std::uint32_t i = 0;
    // The iterator advances i itself and returns null after the last entry, which ends the loop.
    while (tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
        out.emplace_back(e->id.kind, e->mask);
    return out;
}

TEST(PolicyTables, EachKindNamesItsBitsAndGenericRights) {
    struct row {
        qib_mtype_t kind;
        int count;
        const char* first;
        const char* last;
        std::uint32_t last_mask;
        tbs_acl_generic_map_t map;
    };
    // Kinds 2 and 5 share one set of values, as do 43 and 44. Within a row, read is a subset of
    // change and change a subset of full. Kind 1 differs from 43 only in its count and in the
    // three low bits of full: 0x787e000 | 0x7 = 0x787e007.
    const row rows[] = {
        {1, 10, "read-info", "mod-hlink", 0x2000000, {0x26000, 0x302e000, 0, 0x787e007}},
        {2, 14, "read-info", "mod-trig", 0x2, {0x24080, 0x302c0e7, 0, 0x787c0ff}},
        {5, 14, "read-info", "mod-trig", 0x2, {0x24080, 0x302c0e7, 0, 0x787c0ff}},
        {43, 7, "read-info", "mod-hlink", 0x2000000, {0x26000, 0x302e000, 0, 0x787e000}},
        {44, 7, "read-info", "mod-hlink", 0x2000000, {0x26000, 0x302e000, 0, 0x787e000}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        int n = 0;
        const tbs_acl_perm_set_flag_t* t = nullptr;
        const tbs_acl_generic_map_t* g = nullptr;
        ASSERT_EQ(policy_get_app_perms(r.kind, &n, &t, &g), 0);
        // Fatal on a mismatch, because n indexes the table below.
        ASSERT_EQ(n, r.count);
        EXPECT_STREQ(t[0].name, r.first);
        EXPECT_EQ(t[0].mask, 0x4000u);
        EXPECT_STREQ(t[n - 1].name, r.last);
        // Table order is not mask order: the 14-entry tables start at 0x4000 and end at 0x2.
        EXPECT_EQ(t[n - 1].mask, r.last_mask);
        EXPECT_EQ(g->read, r.map.read);
        EXPECT_EQ(g->change, r.map.change);
        EXPECT_EQ(g->execute, r.map.execute);
        EXPECT_EQ(g->full, r.map.full);
    }
    // The qib object's own rights, by name.
    int n = 0;
    const tbs_acl_perm_set_flag_t* t = nullptr;
    // The generic map is an optional output; passing null for it must still succeed.
    ASSERT_EQ(policy_get_app_perms(1, &n, &t, nullptr), 0);
    EXPECT_STREQ(t[4].name, "mkpolicy");
    EXPECT_EQ(t[4].mask, 0x1u);
    EXPECT_STREQ(t[5].name, "mkrolemap");
    EXPECT_STREQ(t[6].name, "rmelem");
    EXPECT_EQ(t[6].mask, 0x4u);
    // Versions and every other kind have no tables.
    for (qib_mtype_t k : {0, 3, 8, 11, 42, 45})
        EXPECT_EQ(policy_get_app_perms(k, &n, &t, nullptr), TBS_ST_NOT_FOUND) << k;
    std::uint32_t m = 0;
    // This mapping exists for kinds 5 and 2 only among those tried. For kind 5 it yields 0x4000,
    // the same bit that the table calls read-info.
    EXPECT_EQ(policy_get_sysutl_acl_read_mapping(5, &m), 0);
    EXPECT_EQ(m, 0x4000u);
    EXPECT_EQ(policy_get_sysutl_acl_read_mapping(2, &m), 0);
    EXPECT_EQ(policy_get_sysutl_acl_read_mapping(1, &m), TBS_ST_NOT_FOUND);
    EXPECT_EQ(policy_get_sysutl_acl_read_mapping(44, &m), TBS_ST_NOT_FOUND);
    // The words of a refusal.
    ASSERT_EQ(policy_get_app_perms(5, &n, &t, nullptr), 0);
    const tbs_acl_generic_map_t* g = nullptr;
    policy_get_app_perms(5, &n, &t, &g);
    EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(0x4000, t, n, g), "read-info");
    // 0x18 is 0x10 | 0x8, so two names come back, joined by a comma without a space.
    EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(0x18, t, n, g), "rmver,mod-label");
}

// Fixture whose policy holds one single-entry ACL for each of the kinds 1, 5, 43 and 44. SetUp
// builds the objects and opens the handle, and as() runs a call under a chosen identity.
class Policy : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        file = make(5, "f.c");
        replica_obj = make(24, "here");
        // The order 1, 5, 43, 44 matters, since the read test expects the ACLs back in it. Kind 2
        // is left out on purpose of the lookup test, which asks for 2 and must be given the ACL of
        // kind 5.
        const map_test::secured sec =
            map_test::secure_qib(*q, qib_oid,
                                 {{1, {{reader_uid, 0x26000}}},
                                  {5, {{reader_uid, 0x6000}}},
                                  {43, {{reader_uid, 0x6000}}},
                                  {44, {{reader_uid, 0x26000}}}});
        repository = sec.repository;
        policy = sec.policy;
        rolemap = sec.rolemap;
        // Both settings go into one update, made before the handle is opened. A failed ASSERT here
        // makes gtest skip the test body.
        ASSERT_EQ(q->update([&](auto) {
                      if (db_set_wk_obj(q->h, 21, replica_obj) != 0) return 1;
                      return db_qib_set_acl_enforcement(q->h, 2);
                  }),
                  DB_OK);
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(owner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(owner_uid);
    }
    // Runs body with uid as both user and group id. The result is computed before the scope object
    // is destroyed, and rec is declared first so that it outlives the scope pointing at it.
    template <class F>
    auto as(int uid, F body) {
        qib_caller_t rec = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&rec);
        return body();
    }
    tbs_dbid_t file = 0, policy = 0, rolemap = 0, replica_obj = 0;
};

TEST_P(Policy, DefaultAclsOfEachKind) {
    credutl_sid_credentials_t owner{};
    ASSERT_EQ(map_get_qib_owner(h, &owner), 0);
    struct row {
        qib_mtype_t kind;
        std::vector<std::pair<int, std::uint32_t>> want;
    };
    // The masks build on the generic maps. For kind 1 everyone gets read plus rmelem: 0x26000 |
    // 0x4 = 0x26004. For kinds 5 and 2 the owner group gets change plus the rmver and mod-label
    // bits: 0x302c0e7 | 0x18 = 0x302c0ff. The owning user gets full for each kind.
    const row rows[] = {
        {1, {{TBS_ACL_ID_KIND_EVERYONE, 0x26004}, {TBS_ACL_ID_KIND_USER, 0x787e007}}},
        {5, {{TBS_ACL_ID_KIND_OWNER_USER, 0x787c0ff}, {TBS_ACL_ID_KIND_OWNER_GROUP, 0x302c0ff}}},
        {2, {{TBS_ACL_ID_KIND_OWNER_USER, 0x787c0ff}, {TBS_ACL_ID_KIND_OWNER_GROUP, 0x302c0ff}}},
        {43, {{TBS_ACL_ID_KIND_OWNER_USER, 0x787e000}, {TBS_ACL_ID_KIND_EVERYONE, 0x26000}}},
        {44, {{TBS_ACL_ID_KIND_OWNER_USER, 0x787e000}, {TBS_ACL_ID_KIND_EVERYONE, 0x26000}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        tbs_sid_acl_h_t acl = nullptr;
        ASSERT_EQ(policy_default_acl(h, r.kind, &acl), 0);
        auto got = entries(acl);
        // Both sides are sorted, so the test fixes which entries exist but not their order in the
        // ACL.
        std::sort(got.begin(), got.end());
        auto want = r.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // entries() loses the SIDs, so a second walk is needed to check who the user entry stands
        // for.
        if (r.kind == 1) {
            // The owner's entry names the qib owner.
            std::uint32_t i = 0;
            bool found = false;
            while (tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
                if (e->id.kind == TBS_ACL_ID_KIND_USER)
                    found = credutl_sid_eq(&e->id.sid, &owner.user_sid) != 0;
            EXPECT_TRUE(found);
        }
        tbs_sid_acl_free(&acl);
    }
    // Starts as a bogus non-null handle, so the null check below proves that the failing call
    // cleared it. It must never be dereferenced or freed.
    tbs_sid_acl_h_t acl = reinterpret_cast<tbs_sid_acl_h_t>(1);
    EXPECT_EQ(policy_default_acl(h, 8, &acl), TBS_ST_NOT_FOUND);
    EXPECT_EQ(acl, nullptr);
}

TEST_P(Policy, ReadForTheCallerInStoredOrder) {
    qib_policy_info_t info{};
    // The third argument asks for the permission check against the current caller; with 0 the
    // check is skipped, as the later reads rely on.
    ASSERT_EQ(as(reader_uid, [&] { return policy_get_info(h, policy, 1, &info); }), 0);
    ASSERT_EQ(info.n, 4);
    const qib_mtype_t kinds[] = {1, 5, 43, 44};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info.acls[i].mtype, kinds[i]);
        EXPECT_NE(info.acls[i].acl, nullptr);
    }
    // Read again: the same; without one kind: not the same.
    qib_policy_info_t again{};
    ASSERT_EQ(policy_get_info(h, policy, 0, &again), 0);
    // The comparison returns 1 for equal and 0 for different, the reverse of strcmp.
    EXPECT_EQ(policy_cmp_info(&info, &again), 1);
    // Turns the record into one of three kinds by hand: the ACL is freed while its slot is still
    // counted, then the kind is cleared and the count lowered.
    tbs_sid_acl_free(&again.acls[3].acl);
    again.acls[3].mtype = 0;
    again.n = 3;
    EXPECT_EQ(policy_cmp_info(&info, &again), 0);
    // Compared both ways round, so that a record which is merely a subset of the other cannot pass
    // as equal.
    EXPECT_EQ(policy_cmp_info(&again, &info), 0);
    qib_policy_info_t none1{}, none2{};
    EXPECT_EQ(policy_cmp_info(&none1, &none2), 1);
    // An ACL present in one, absent in the other.
    qib_policy_info_t absent{};
    ASSERT_EQ(policy_get_info(h, policy, 0, &absent), 0);
    // The count stays 4 and the kind stays 1, so the missing ACL is the only difference left to
    // find.
    tbs_sid_acl_free(&absent.acls[0].acl);
    EXPECT_EQ(policy_cmp_info(&info, &absent), 0);
    policy_free_info(&absent);
    policy_free_info(&again);
    policy_free_info(&info);
    // Freeing resets the count, which lets the same record be filled again below.
    EXPECT_EQ(info.n, 0);

    // A stranger may not read it; without the check anyone may.
    EXPECT_EQ(as(stranger_uid, [&] { return policy_get_info(h, policy, 1, &info); }),
              TBS_ST_EACCES);
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(h->level, 0);
    ASSERT_EQ(as(stranger_uid, [&] { return policy_get_info(h, policy, 0, &info); }), 0);
    policy_free_info(&info);
    // Not a policy.
    capture();
    // The role map is a real object of another kind, so this exercises the kind check and not a
    // missing id.
    EXPECT_EQ(policy_get_info(h, rolemap, 0, &info), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("INTERNAL ERROR"), std::string::npos) << out;
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Policy, OneKindsAclAndTheRoleMapsThatImplementIt) {
    qib_policy_obj_acl_t acl{};
    // Asking for kind 2 yields the ACL stored under kind 5, and the result reports the stored
    // kind, not the requested one.
    ASSERT_EQ(as(reader_uid, [&] { return policy_get_acl(h, policy, 2, &acl); }), 0);
    EXPECT_EQ(acl.mtype, 5);
    ASSERT_NE(acl.acl, nullptr);
    tbs_sid_acl_free(&acl.acl);
    EXPECT_EQ(as(stranger_uid, [&] { return policy_get_acl(h, policy, 5, &acl); }),
              TBS_ST_EACCES);
    EXPECT_EQ(acl.acl, nullptr);
    EXPECT_EQ(as(reader_uid, [&] { return policy_get_acl(h, policy, 8, &acl); }),
              TBS_ST_NOT_FOUND);

    std::vector<tbs_dbid_t> seen;
    qib_cursor_h_t cursor = nullptr;
    // A null cursor means both "start" and "finished", hence the test at the bottom. A batch of
    // one makes the walk depend on the cursor as soon as there is more than one role map.
    do {
        tbs_dbid_t batch[1];
        int n = 0;
        ASSERT_EQ(policy_next_rolemaps(h, policy, &cursor, 1, batch, &n), 0);
        seen.insert(seen.end(), batch, batch + n);
    } while (cursor != nullptr);
    EXPECT_EQ(seen, std::vector<tbs_dbid_t>{rolemap});
    EXPECT_EQ(h->level, 0);
}

// The qib object's own role map binds the role "admin" to Owner-User; a new
// qib-object ACL naming admin warns on a preserving replica only.
TEST_P(Policy, OwnerEntryWarningOnPreservingReplicasOnly) {
    // Both objects live outside the loop because each pass uses their handles again.
    sec_test::rolemap_acl binds({{"admin", {sec_test::owner_user()}}});
    sec_test::sid_acl names_admin({{sec_test::role("admin"), 0x6000}});
    for (bool preserving : {false, true}) {
        SCOPED_TRACE(preserving ? "preserving" : "not preserving");
        // Each pass rewrites the role map and the replica's flag, so the second does not depend on
        // what the first left. The distinct return values tell which step failed.
        change([&] {
            std::uint32_t regenerated = 0;
            const qib_rolemap_info_t ri{policy, binds.h};
            if (db_rolemap_set_info(q->h, rolemap, &ri, &regenerated) != 0) return 1;
            if (db_obj_assoc_rolemap(q->h, repository, rolemap) != 0) return 2;
            return db_obj_set_info(q->h, replica_obj, preserving ? replica_preserves_ids : 0);
        });
        qib_policy_info_t info{};
        info.n = 1;
        info.acls[0].mtype = 1;
        // The record gets its own copy, because policy_free_info releases it at the end of the
        // pass while names_admin is needed for the next one.
        ASSERT_EQ(tbs_sid_acl_copy(names_admin.h, &info.acls[0].acl), 0);
        capture();
        // The call returns 0 whether or not it warns, so the captured text is the only evidence.
        EXPECT_EQ(as(reader_uid, [&] { return policy_warn_if_modifying_qib_acl(h, policy, &info); }),
                  0);
        std::string out = captured();
        EXPECT_EQ(out.find("\"Owner-User\" account for the QIB ACL") != std::string::npos,
                  preserving)
            << out;
        // Another policy than the qib object's, or no qib-object ACL: silent.
        capture();
        // Silence here means most in the preserving pass, where the same record has just produced
        // the warning.
        EXPECT_EQ(policy_warn_if_modifying_qib_acl(h, policy + 1000, &info), 0);
        // Only the kind changes; the ACL still names admin, which shows that the kind decides.
        info.acls[0].mtype = 5;
        EXPECT_EQ(policy_warn_if_modifying_qib_acl(h, policy, &info), 0);
        out = captured();
        EXPECT_EQ(out.find("The effective ACL"), std::string::npos) << out;
        policy_free_info(&info);
        EXPECT_EQ(h->level, 0);
    }
}

// Runs the Policy tests at a single schema level. PolicyTables is a plain TEST, uses no qib and is
// not affected by this list.
INSTANTIATE_TEST_SUITE_P(Schemas, Policy, ::testing::Values(level{DB_SCHEMA_80, 8}), level_name);

}  // namespace

BROKER_ENV_MAIN()
