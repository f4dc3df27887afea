// The public calls of policies, role maps and effective ACLs, end to end on
// schema-80 databases through the calls alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_security.h"
#include "security_fixture.h"
#include "vtree_fixture.h"

namespace {

using namespace sec_test;
using V = std::vector<tbs_dbid_t>;
using Rows = std::vector<row>;

// Stands for an object that does not exist wherever a test needs a dbid to be refused.
constexpr tbs_dbid_t MISSING = 0x1ff00000;

// Gives each test its own database. The update helpers need begin() first and commit() after;
// reads may follow a commit directly and are closed with end_read(). The ASSERTs in the void
// helpers return from the helper alone, so the test body goes on after such a failure.
class SecurityCalls : public ::testing::Test {
protected:
    db_test::environment env;
    // Must stay below env: members are built in the order of declaration and destroyed in reverse,
    // and the database is built from the environment.
    db_test::qib q{env, DB_SCHEMA_80};
    tbs_dbid_t repo = 0;

    void SetUp() override {
        // The repository object is created and bound in a transaction of its own, so a test body
        // starts with none open.
        begin();
        repo = make(QIB_MTYPE_QIB, "qib");
        bind(DB_WK_QIB, repo);
        commit();
    }
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }
    // Closes the transaction that the reads opened for themselves. A test calls it before its next
    // begin(), and the result is not checked.
    void end_read() { db_end_trans(q.h); }

    // Needs an open update transaction. The oid comes from a counter shared by the whole process,
    // so objects with equal names still have distinct oids.
    tbs_dbid_t make(qib_mtype_t mtype, const char* name = "", const tbs_fstat_db_t* fs = nullptr) {
        const tbs_oid_t oid = vt_test::next_oid();
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(q.h, &oid, mtype, name, 0, 0, fs, &d), DB_OK) << mtype;
        return d;
    }
    // Binds a well-known index inside the open update transaction.
    void bind(int index, tbs_dbid_t d) {
        // The lambda's argument serves only for its type, which selects the instance of
        // db__obj_add_wk_obj for the database's schema.
        EXPECT_EQ(q.call(db::call_kind::update,
                         [&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, index, d); }),
                  DB_OK);
    }
    void set_policy(tbs_dbid_t policy, const policy_info& p) {
        // Both results start at 7, which neither may keep. regenerated is expected to be 1 even
        // when no role map uses the policy yet, as in the first call of each test, so it is not a
        // count of role maps.
        std::uint32_t regenerated = 7;
        tbs_dbid_t failed = 7;
        ASSERT_EQ(db_policy_set_info(q.h, policy, &p.info, &regenerated, &failed), DB_OK);
        EXPECT_EQ(regenerated, 1u);
        EXPECT_EQ(failed, 0u);
    }
    void set_rolemap(tbs_dbid_t rolemap, tbs_dbid_t policy, const bindings& bs) {
        // info only carries the handle, so map has to live until the call has returned.
        rolemap_acl map(bs);
        const qib_rolemap_info_t info{policy, map.h};
        std::uint32_t regenerated = 0;
        ASSERT_EQ(db_rolemap_set_info(q.h, rolemap, &info, &regenerated), DB_OK);
        EXPECT_EQ(regenerated, 1u);
    }
    // Each ACL of an effective ACL (whole query) as its kind and rows.
    std::vector<std::pair<qib_mtype_t, Rows>>
    eacl(tbs_dbid_t rolemap, const db_eacl_query_whole_t& query, int expect = DB_OK) {
        // Zeroed so that an expected failure leaves count at 0: the loop then adds nothing and the
        // result is empty.
        db_policy_info_t info{};
        std::uint32_t token = 0;
        // A limit of 0 is accepted here and the answer is complete at once, so the token must be 0
        // afterwards. db_policy_get_info, by contrast, refuses a limit of 0.
        EXPECT_EQ(db_effective_acl_get_info_whole(q.h, rolemap, &token, &info, 0, &query), expect);
        EXPECT_EQ(token, 0u);
        std::vector<std::pair<qib_mtype_t, Rows>> out;
        for (std::uint32_t i = 0; i < info.count; ++i)
            out.push_back({info.entries[i].mtype, rows(info.entries[i].acl)});
        // rows() has copied the names and masks into strings and numbers by now, so the result
        // outlives the data freed here.
        db_effective_acl_free_data(q.h, &info);
        return out;
    }
    // Who an identity is: the name of an Everyone or Role identity, else
    // its SID in text form.
    static std::string who(const tbs_sid_acl_id_t& id) {
        if (id.kind == TBS_ACL_ID_KIND_EVERYONE || id.kind == TBS_ACL_ID_KIND_ROLE)
            return id.name != nullptr ? id.name : "";
        // The return type is a string, so the text is copied before this buffer goes out of scope.
        char buf[CREDUTL_SID_STR_SIZE];
        return credutl_sid_to_str(&id.sid, buf);
    }
    // Expected rows pass through the same who() as the rows read back, so both sides compare in
    // one form.
    static row r(const tbs_sid_acl_id_t& id, std::uint32_t mask) {
        return {id.kind, who(id), mask};
    }
    static Rows rows(tbs_sid_acl_h_t acl) {
        Rows out;
        std::uint32_t i = 0;
        // i is the position of the walk and is advanced by the call; a null entry ends it.
        while (const tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
            out.push_back({e->id.kind, who(e->id), e->mask});
        return out;
    }
};

TEST_F(SecurityCalls, PolicyReadsInBatchesAndRoleMapsRegenerated) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POLICY, "p"), rm = make(QIB_MTYPE_ROLEMAP, "rm");
    // The kinds are given as 44, 1, 5, so the ascending order seen later cannot simply be the
    // order of entry.
    set_policy(p, policy_info{{44, {{everyone(), 0x1}}},
                              {1, {{everyone(), 0x2}}},
                              {5, {{role("dev"), 0x4000}, {everyone(), 0x2000}}}});
    set_rolemap(rm, p, {{"dev", {user(100), group(7)}}});
    commit();

    // Batches of 1: each ACL once in kind order, then an empty batch ends.
    std::vector<qib_mtype_t> kinds;
    std::vector<std::uint32_t> counts;
    std::uint32_t token = 0;
    int calls = 0;
    // A token other than 0 means that the scan is still open. The limit on calls keeps a scan that
    // never closes from hanging the test.
    do {
        db_policy_info_t info{};
        ASSERT_EQ(db_policy_get_info(q.h, p, &token, &info, 1), DB_OK);
        counts.push_back(info.count);
        for (std::uint32_t i = 0; i < info.count; ++i) kinds.push_back(info.entries[i].mtype);
        db_policy_free_data(q.h, &info);
    } while (token != 0 && ++calls < 10);
    EXPECT_EQ(kinds, (std::vector<qib_mtype_t>{1, 5, 44}));
    // A batch that comes back full leaves the scan open even when nothing remains, so three ACLs
    // in batches of one take four calls.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 1, 1, 0}));
    // -1: all in one call, the scan closed.
    db_policy_info_t all{};
    // The token is 0 after the loop, so this begins a new scan instead of continuing the old one.
    ASSERT_EQ(db_policy_get_info(q.h, p, &token, &all, -1), DB_OK);
    EXPECT_EQ(all.count, 3u);
    EXPECT_EQ(token, 0u);
    db_policy_free_data(q.h, &all);
    // max 0 is the caller's mistake.
    EXPECT_EQ(db_policy_get_info(q.h, p, &token, &all, 0), DB_FAILED);

    // No credentials, no kind and no mask: nothing is filtered out.
    const db_eacl_query_whole_t any{nullptr, nullptr, nullptr};
    auto got = eacl(rm, any);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].first, 5);
    // The role itself does not appear in an effective ACL. The dev entry with 0x4000 becomes one
    // row for each identity bound to dev, user 100 and group 7, and Everyone's row keeps its own
    // mask.
    EXPECT_EQ(got[1].second,
              (Rows{r(everyone(), 0x2000), r(user(100), 0x4000), r(group(7), 0x4000)}))
        << testing::PrintToString(got[1].second);
    tbs_dbid_t e = 0;
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e), DB_OK);
    EXPECT_NE(e, 0u);
    std::uint32_t n = 9;
    tbs_dbid_t maps[2];
    token = 0;
    // One role map in an array for two: the batch is not full, so the scan closes in the same
    // call.
    ASSERT_EQ(db_policy_get_rolemaps(q.h, p, &token, 2, maps, &n), DB_OK);
    EXPECT_EQ(V(maps, maps + n), V{rm});
    EXPECT_EQ(token, 0u);
    end_read();

    // A new policy regenerates the role map's effective ACL under its dbid.
    begin();
    // Setting a policy replaces all of its ACLs. Kinds 1 and 44 disappear, and the role map,
    // untouched itself, now yields a single ACL in which dev's two members hold 0x8.
    set_policy(p, policy_info{{5, {{role("dev"), 0x8}}}});
    commit();
    got = eacl(rm, any);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, (Rows{r(user(100), 0x8), r(group(7), 0x8)}));
    tbs_dbid_t e2 = 0;
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e2), DB_OK);
    // The effective ACL is rewritten in place, so a dbid obtained before the change still names
    // it.
    EXPECT_EQ(e2, e);
    end_read();

    // Another policy for the role map: the same dbid again.
    begin();
    const tbs_dbid_t p2 = make(QIB_MTYPE_POLICY, "p2");
    set_policy(p2, policy_info{{2, {{everyone(), 0x10}}}});
    std::uint32_t regenerated = 0;
    ASSERT_EQ(db_rolemap_set_policy(q.h, rm, p2, &regenerated), DB_OK);
    EXPECT_EQ(regenerated, 1u);
    commit();
    // Dbids that name no object: 8 and nothing stored.
    begin();
    // First the policy is missing, then the role map. Each refusal leaves the transaction open for
    // the next call, and the commit below must still succeed.
    EXPECT_EQ(db_rolemap_set_policy(q.h, rm, MISSING, &regenerated), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_rolemap_set_policy(q.h, MISSING, p2, &regenerated), DB_NO_SUCH_DBID);
    tbs_dbid_t failed = 0;
    const policy_info one{{5, {{everyone(), 0x1}}}};
    EXPECT_EQ(db_policy_set_info(q.h, MISSING, &one.info, &regenerated, &failed), DB_NO_SUCH_DBID);
    // An empty map, so that the missing policy is the only reason for the refusal.
    rolemap_acl none({});
    const qib_rolemap_info_t dangling{MISSING, none.h};
    EXPECT_EQ(db_rolemap_set_info(q.h, rm, &dangling, &regenerated), DB_NO_SUCH_DBID);
    commit();
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e2), DB_OK);
    EXPECT_EQ(e2, e);
    qib_rolemap_info_t info{};
    token = 0;
    ASSERT_EQ(db_rolemap_get_info(q.h, rm, &token, &info, 0), DB_OK);  // the policy alone
    // The refused calls came after p2 was set, so finding p2 here shows that they changed nothing.
    EXPECT_EQ(info.policy, p2);
    EXPECT_EQ(info.rolemap, nullptr);
    EXPECT_EQ(token, 0u);
    // A limit of -1 also returns the map, which the caller then has to free.
    ASSERT_EQ(db_rolemap_get_info(q.h, rm, &token, &info, -1), DB_OK);
    EXPECT_NE(info.rolemap, nullptr);
    EXPECT_EQ(token, 0u);
    db_rolemap_free_data(q.h, &info);
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_F(SecurityCalls, EffectiveAclQueriesAndMissingOnes) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = make(QIB_MTYPE_ROLEMAP, "rm"), dflt = make(QIB_MTYPE_ROLEMAP, "dflt");
    // Gets no policy and no bindings, to show what the calls answer for a role map without an
    // effective ACL.
    const tbs_dbid_t bare = make(QIB_MTYPE_ROLEMAP, "never generated");
    set_policy(p, policy_info{{5, {{everyone(), 0x2000}, {group(7), 0x4000}, {user(3), 0x1}}},
                              {1, {{group(7), 0x4000}}}});
    // The policy names no roles, so an empty set of bindings is enough for it.
    set_rolemap(rm, p, {});
    set_rolemap(dflt, p, {});
    bind(DB_WK_DEFAULT_ROLEMAP, dflt);
    commit();

    // Kind 2 reads the element entries and is written back as 5; the
    // credentials select their group's entry, not Everyone's.
    const caller c(3, 8, {7});
    // Not const, because the query holds its address and the call writes the kind it really used
    // back through it.
    qib_mtype_t kind = 2;
    const db_eacl_query_whole_t mine{c.get(), &kind, nullptr};
    const auto got = eacl(rm, mine);
    EXPECT_EQ(kind, 5);
    ASSERT_EQ(got.size(), 1u);
    // The caller's identities include user 3 and group 7, so those two entries are returned, and
    // Everyone's 0x2000 is left out because a closer entry applies.
    EXPECT_EQ(got[0].second, (Rows{r(group(7), 0x4000), r(user(3), 0x1)}));
    // The plain form interprets the same caller the same way.
    const credutl_sid_credentials_t sc = c.sid_credentials();
    // The query before left 5 in kind, so it is set back to 2 to ask the same question again.
    kind = 2;
    const db_eacl_query_t plain{&sc, &kind, nullptr};
    db_policy_info_t info{};
    std::uint32_t token = 0;
    ASSERT_EQ(db_effective_acl_get_info(q.h, rm, &token, &info, 0, &plain), DB_OK);
    ASSERT_EQ(info.count, 1u);
    EXPECT_EQ(rows(info.entries[0].acl), got[0].second);
    db_effective_acl_free_data(q.h, &info);

    // Rolemap 0 reads the default role map's; a mask selects exactly.
    std::uint32_t mask = 0x4000;
    const db_eacl_query_whole_t masked{nullptr, nullptr, &mask};
    // Of the kind 5 entries 0x2000, 0x4000 and 0x1, only group 7's equals the mask; kind 1 has
    // just that entry, so both kinds are returned with one row.
    const auto dg = eacl(0, masked);
    ASSERT_EQ(dg.size(), 2u);
    EXPECT_EQ(dg[0].first, 1);
    EXPECT_EQ(dg[1].second, (Rows{r(group(7), 0x4000)}));

    // A role map that never had an effective ACL.
    const db_eacl_query_whole_t any{nullptr, nullptr, nullptr};
    // The same state is reported in two ways: reading the effective ACL fails, while asking for
    // its dbid succeeds with 0 in place of the 99 set beforehand.
    EXPECT_TRUE(eacl(bare, any, DB_NO_SUCH_DBID).empty());
    tbs_dbid_t e = 99;
    ASSERT_EQ(db_rolemap_get_eacl(q.h, bare, &e), DB_OK);
    EXPECT_EQ(e, 0u);
    qib_rolemap_info_t ri{};
    ASSERT_EQ(db_rolemap_get_info(q.h, bare, &token, &ri, 0), DB_OK);
    EXPECT_EQ(ri.policy, 0u);
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_F(SecurityCalls, CallerBoundsAreRefusedAndTheHandleGoesOn) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POLICY, "p"), rm = make(QIB_MTYPE_ROLEMAP, "rm");
    set_policy(p, policy_info{{5, {{everyone(), 0x2000}}}});
    set_rolemap(rm, p, {});
    commit();
    tbs_dbid_t e = 0;
    // Kept for the listing calls below, which take the dbid of the effective ACL and not that of
    // the role map.
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e), DB_OK);

    tbs_dbid_t out[4];
    // These calls fill an array of the caller's, so -1 does not mean everything here as it does
    // for db_policy_get_info; it is refused like 0.
    for (int max : {0, -1}) {
        std::uint32_t token = 0, n = 9;
        db_test::output_capture cap;
        EXPECT_EQ(db_policy_get_rolemaps(q.h, p, &token, max, out, &n), DB_FAILED) << max;
        EXPECT_EQ(n, 0u);
        // Set again because the first call wrote 0, which would hide a second call that wrote
        // nothing.
        n = 9;
        EXPECT_EQ(db_rolemap_next_objs(q.h, e, 0, &token, max, out, &n), DB_FAILED) << max;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(token, 0u);
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    }
    // 33 groups in client credentials.
    credutl_sid_credentials_t many = caller(3, 8).sid_credentials();
    // Only the count is raised, one past the limit; the rest of the credentials stays as the
    // caller object gave it.
    many.count = CREDUTL_MAX_GROUPS + 1;
    const db_eacl_query_t q33{&many, nullptr, nullptr};
    db_policy_info_t info{};
    std::uint32_t token = 0;
    EXPECT_EQ(db_effective_acl_get_info(q.h, rm, &token, &info, 0, &q33), DB_FAILED);
    // Exactly the limit is accepted, on the same handle that has just refused one more.
    many.count = CREDUTL_MAX_GROUPS;
    const db_eacl_query_t q32{&many, nullptr, nullptr};
    EXPECT_EQ(db_effective_acl_get_info(q.h, rm, &token, &info, 0, &q32), DB_OK);
    db_effective_acl_free_data(q.h, &info);

    // A governed object is listed by its effective ACL.
    end_read();
    begin();
    const tbs_dbid_t obj = make(QIB_MTYPE_FILE_ELEM, "f");
    // The object is tied to the role map rm, yet the listing below finds it through e, the
    // effective ACL that rm has.
    EXPECT_EQ(q.call(db::call_kind::update, [&](auto) { db__obj_assoc_rolemap_80(q.h, obj, rm); }),
              DB_OK);
    commit();
    std::uint32_t n = 0;
    // Starts a new scan. The two calls that follow must share this token, as it carries the
    // position from one batch to the next.
    token = 0;
    ASSERT_EQ(db_rolemap_next_objs(q.h, e, 0, &token, 1, out, &n), DB_OK);
    EXPECT_EQ(V(out, out + n), V{obj});
    EXPECT_NE(token, 0u);  // a full batch keeps the scan; the next one ends it
    ASSERT_EQ(db_rolemap_next_objs(q.h, e, 0, &token, 1, out, &n), DB_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(token, 0u);
    end_read();
    EXPECT_EQ(q.check(), "");
}

}  // namespace
