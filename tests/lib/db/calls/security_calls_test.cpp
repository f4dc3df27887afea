// The public calls of policies, role maps and effective ACLs, end to end on
// schema-80 databases through the calls alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "calls_fixture.h"
#include "db/db_security.h"
#include "ident_calls_fixture.h"
#include "ks/stg.h"
#include "security_fixture.h"
#include "strings/str/str.h"
#include "vtree_fixture.h"

namespace {

using namespace sec_test;
using V = std::vector<tbs_dbid_t>;
using Rows = std::vector<row>;

// A dbid for the refusal tests: the calls that take it below are expected to answer
// DB_NO_SUCH_DBID, so no object created in these tests may ever get it.
constexpr tbs_dbid_t MISSING = 0x1ff00000;

// Fixture for one fresh schema-80 database per test. Updates run between begin() and commit();
// reads are made without begin() and closed by end_read(), which has to come before the next
// begin(). The expected rows from r() and the actual ones from rows() both name identities through
// who(), so ACLs are compared as plain text and masks.
class SecurityCalls : public ::testing::Test {
protected:
    db_test::environment env;
    // Built from env, so env has to stay declared above it: members are constructed in declaration
    // order and destroyed in reverse.
    db_test::qib q{env, DB_SCHEMA_80};
    tbs_dbid_t repo = 0;

    // The repository object has to exist and be bound as the well-known one before the settings
    // calls work: without it, as SettingsWithoutRepository shows, the enforcement level reads 0
    // instead of 1 and the setters are refused.
    void SetUp() override {
        begin();
        repo = make(QIB_MTYPE_QIB, "qib");
        bind(DB_WK_QIB, repo);
        commit();
    }
    // ASSERT_EQ returns from the enclosing function only, so this helper and the others that
    // assert have to return void, and a failure here does not by itself stop the test that called
    // it.
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }
    // The status is dropped on purpose of use: this only closes whatever the preceding reads left
    // open, and the tests that care about the end of a transaction use commit().
    void end_read() { db_end_trans(q.h); }

    tbs_dbid_t make(qib_mtype_t mtype, const char* name = "", const tbs_fstat_db_t* fs = nullptr) {
        return ident_test::create(q, mtype, name, 0, fs);
    }
    void bind(int index, tbs_dbid_t d) { ident_test::bind_wk(q, index, d); }
    // Both outputs start at 7, a value neither may end with, so the checks show that the call
    // wrote them. The expected 1 holds both for a policy no role map names yet and for one already
    // in use, so it cannot be read as a count of the role maps that use the policy.
    void set_policy(tbs_dbid_t policy, const policy_info& p) {
        std::uint32_t regenerated = 7;
        tbs_dbid_t failed = 7;
        ASSERT_EQ(db_policy_set_info(q.h, policy, &p.info, &regenerated, &failed), DB_OK);
        EXPECT_EQ(regenerated, 1u);
        EXPECT_EQ(failed, 0u);
    }
    // The info struct holds just the handle of map, so map has to stay in scope until the call has
    // returned. An empty binding list is fine and still yields an effective ACL, which is how the
    // tests make a role map that can govern objects.
    void set_rolemap(tbs_dbid_t rolemap, tbs_dbid_t policy, const bindings& bs) {
        rolemap_acl map(bs);
        const qib_rolemap_info_t info{policy, map.h};
        std::uint32_t regenerated = 0;
        ASSERT_EQ(db_rolemap_set_info(q.h, rolemap, &info, &regenerated), DB_OK);
        EXPECT_EQ(regenerated, 1u);
    }
    // Each ACL of an effective ACL (whole query) as its kind and rows.
    std::vector<std::pair<qib_mtype_t, Rows>>
    eacl(tbs_dbid_t rolemap, const db_eacl_query_whole_t& query, int expect = DB_OK) {
        // Zeroed first, so that when a failure is expected the count stays 0, the loop adds
        // nothing and the free call below gets an empty struct. One call must deliver the whole
        // answer, hence the check that the token is 0.
        db_policy_info_t info{};
        std::uint32_t token = 0;
        EXPECT_EQ(db_effective_acl_get_info_whole(q.h, rolemap, &token, &info, 0, &query), expect);
        EXPECT_EQ(token, 0u);
        std::vector<std::pair<qib_mtype_t, Rows>> out;
        for (std::uint32_t i = 0; i < info.count; ++i)
            out.push_back({info.entries[i].mtype, rows(info.entries[i].acl)});
        // May come before the return because rows() has copied names, SID texts and masks into the
        // result; nothing in out points into the freed ACLs.
        db_effective_acl_free_data(q.h, &info);
        return out;
    }
    // Who an identity is: the name of an Everyone or Role identity, else
    // its SID in text form.
    static std::string who(const tbs_sid_acl_id_t& id) {
        // These two kinds are told apart by name and not by SID. A null name becomes an empty
        // string, since a std::string must not be built from a null pointer.
        if (id.kind == TBS_ACL_ID_KIND_EVERYONE || id.kind == TBS_ACL_ID_KIND_ROLE)
            return id.name != nullptr ? id.name : "";
        // The text is written into this local buffer and copied into the returned std::string
        // before the buffer goes out of scope.
        char buf[CREDUTL_SID_STR_SIZE];
        return credutl_sid_to_str(&id.sid, buf);
    }
    // Builds an expected row by the same route as rows() builds an actual one, so a change to
    // who() affects both sides of a comparison alike.
    static row r(const tbs_sid_acl_id_t& id, std::uint32_t mask) {
        return {id.kind, who(id), mask};
    }
    std::string access_log() const { return db_test::slurp(env.hostdata + "/log/access_log"); }
    // The role map must already have an effective ACL, that is, have gone through set_rolemap();
    // otherwise the call answers DB_NO_SUCH_DBID, as SecuredCreationAndObjectRoleMaps shows.
    void assoc(tbs_dbid_t obj, tbs_dbid_t rolemap) {
        ASSERT_EQ(db_obj_assoc_rolemap(q.h, obj, rolemap), DB_OK);
    }
    // The start value 0xdead matches no mask the tests expect, so a call that returns DB_OK
    // without writing the mask is noticed.
    std::uint32_t permissions(tbs_dbid_t obj, const caller& c) {
        std::uint32_t m = 0xdead;
        EXPECT_EQ(db_obj_get_permission_whole(q.h, obj, c.get(), &m), DB_OK);
        return m;
    }
    // The index i is the iteration state: it starts at 0, the call moves it on, and a null entry
    // ends the walk. Entries keep their order in the ACL, so comparisons with the result depend on
    // order too.
    static Rows rows(tbs_sid_acl_h_t acl) {
        Rows out;
        std::uint32_t i = 0;
        while (const tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
            out.push_back({e->id.kind, who(e->id), e->mask});
        return out;
    }
};

// Follows one role map through its life: created with a policy, regenerated when that policy
// changes, moved to another policy, then targeted by calls that must be refused. The dbid of its
// effective ACL, kept in e, has to be the same at each stage.
TEST_F(SecurityCalls, PolicyReadsInBatchesAndRoleMapsRegenerated) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POLICY, "p"), rm = make(QIB_MTYPE_ROLEMAP, "rm");
    // The kinds are given as 44, 1, 5 while the read below expects 1, 5, 44, so the expected order
    // is not simply the one written here.
    set_policy(p, policy_info{{44, {{everyone(), 0x1}}},
                              {1, {{everyone(), 0x2}}},
                              {5, {{role("dev"), 0x4000}, {everyone(), 0x2000}}}});
    // The role dev stands for two identities, so its single 0x4000 entry in the kind 5 ACL becomes
    // two entries in the effective ACL, one for user 100 and one for group 7.
    set_rolemap(rm, p, {{"dev", {user(100), group(7)}}});
    commit();

    // Batches of 1: each ACL once in kind order, then an empty batch ends.
    std::vector<qib_mtype_t> kinds;
    std::vector<std::uint32_t> counts;
    std::uint32_t token = 0;
    int calls = 0;
    // Three ACLs take four rounds: the third full batch still leaves a nonzero token, and the
    // fourth returns count 0 and clears it. The calls counter only keeps a token that never clears
    // from looping forever.
    do {
        db_policy_info_t info{};
        ASSERT_EQ(db_policy_get_info(q.h, p, &token, &info, 1), DB_OK);
        counts.push_back(info.count);
        for (std::uint32_t i = 0; i < info.count; ++i) kinds.push_back(info.entries[i].mtype);
        // Each round has its own info, so its ACLs have to be freed before the round ends.
        db_policy_free_data(q.h, &info);
    } while (token != 0 && ++calls < 10);
    EXPECT_EQ(kinds, (std::vector<qib_mtype_t>{1, 5, 44}));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 1, 1, 0}));
    // -1: all in one call, the scan closed.
    db_policy_info_t all{};
    // The loop above left the token at 0, which makes this call start a new scan instead of
    // continuing one.
    ASSERT_EQ(db_policy_get_info(q.h, p, &token, &all, -1), DB_OK);
    EXPECT_EQ(all.count, 3u);
    EXPECT_EQ(token, 0u);
    db_policy_free_data(q.h, &all);
    // max 0 is the caller's mistake.
    EXPECT_EQ(db_policy_get_info(q.h, p, &token, &all, 0), DB_FAILED);

    // The three pointers narrow the answer by caller, by object kind and by mask, in that order; a
    // null one sets no limit.
    const db_eacl_query_whole_t any{nullptr, nullptr, nullptr};
    auto got = eacl(rm, any);
    ASSERT_EQ(got.size(), 3u);
    // Index 1 is kind 5 because the ACLs come in kind order 1, 5, 44. The role entry itself is
    // gone from its rows, replaced by the members bound to it.
    EXPECT_EQ(got[1].first, 5);
    EXPECT_EQ(got[1].second,
              (Rows{r(everyone(), 0x2000), r(user(100), 0x4000), r(group(7), 0x4000)}))
        << testing::PrintToString(got[1].second);
    tbs_dbid_t e = 0;
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e), DB_OK);
    EXPECT_NE(e, 0u);
    std::uint32_t n = 9;
    tbs_dbid_t maps[2];
    token = 0;
    ASSERT_EQ(db_policy_get_rolemaps(q.h, p, &token, 2, maps, &n), DB_OK);
    EXPECT_EQ(V(maps, maps + n), V{rm});
    EXPECT_EQ(token, 0u);
    end_read();

    // A new policy regenerates the role map's effective ACL under its dbid.
    begin();
    set_policy(p, policy_info{{5, {{role("dev"), 0x8}}}});
    commit();
    got = eacl(rm, any);
    // Setting a policy replaces its ACLs as a whole: kinds 1 and 44 of the first version disappear
    // along with the old kind 5 entries.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, (Rows{r(user(100), 0x8), r(group(7), 0x8)}));
    tbs_dbid_t e2 = 0;
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e2), DB_OK);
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
    EXPECT_EQ(db_rolemap_set_policy(q.h, rm, MISSING, &regenerated), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_rolemap_set_policy(q.h, MISSING, p2, &regenerated), DB_NO_SUCH_DBID);
    tbs_dbid_t failed = 0;
    const policy_info one{{5, {{everyone(), 0x1}}}};
    EXPECT_EQ(db_policy_set_info(q.h, MISSING, &one.info, &regenerated, &failed), DB_NO_SUCH_DBID);
    // An empty but real role map ACL, so that the missing policy dbid is the one thing wrong with
    // the call that uses it.
    rolemap_acl none({});
    const qib_rolemap_info_t dangling{MISSING, none.h};
    EXPECT_EQ(db_rolemap_set_info(q.h, rm, &dangling, &regenerated), DB_NO_SUCH_DBID);
    // Refused calls leave the transaction fit to commit. The reads that follow show the role map
    // still has policy p2 and the effective ACL e, so none of the four calls changed it.
    commit();
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e2), DB_OK);
    EXPECT_EQ(e2, e);
    qib_rolemap_info_t info{};
    token = 0;
    ASSERT_EQ(db_rolemap_get_info(q.h, rm, &token, &info, 0), DB_OK);  // the policy alone
    EXPECT_EQ(info.policy, p2);
    EXPECT_EQ(info.rolemap, nullptr);
    EXPECT_EQ(token, 0u);
    // With -1 the bindings come along with the policy, in an ACL that db_rolemap_free_data has to
    // release. The read before this one left the pointer null, so overwriting info loses nothing.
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
    const tbs_dbid_t bare = make(QIB_MTYPE_ROLEMAP, "never generated");
    // Three entries with different bits, so the rows that come back show which identities matched.
    // Caller c has user 3, group 8 and further group 7: it matches the entries of group 7 and user
    // 3, and the answer leaves out Everyone.
    set_policy(p, policy_info{{5, {{everyone(), 0x2000}, {group(7), 0x4000}, {user(3), 0x1}}},
                              {1, {{group(7), 0x4000}}}});
    set_rolemap(rm, p, {});
    set_rolemap(dflt, p, {});
    bind(DB_WK_DEFAULT_ROLEMAP, dflt);
    commit();

    // Kind 2 reads the element entries and is written back as 5; the
    // credentials select their group's entry, not Everyone's.
    const caller c(3, 8, {7});
    qib_mtype_t kind = 2;
    const db_eacl_query_whole_t mine{c.get(), &kind, nullptr};
    const auto got = eacl(rm, mine);
    EXPECT_EQ(kind, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, (Rows{r(group(7), 0x4000), r(user(3), 0x1)}));
    // The plain form interprets the same caller the same way.
    const credutl_sid_credentials_t sc = c.sid_credentials();
    // The first query wrote 5 into kind, so it is set back to 2; otherwise this query would not
    // test the same translation.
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
    // Role map dflt has the same policy p. Of its kind 5 entries 0x2000, 0x4000 and 0x1, only the
    // one equal to 0x4000 remains, and kind 1 keeps its single entry, which makes two ACLs.
    const auto dg = eacl(0, masked);
    ASSERT_EQ(dg.size(), 2u);
    EXPECT_EQ(dg[0].first, 1);
    EXPECT_EQ(dg[1].second, (Rows{r(group(7), 0x4000)}));

    // A role map that never had an effective ACL.
    const db_eacl_query_whole_t any{nullptr, nullptr, nullptr};
    EXPECT_TRUE(eacl(bare, any, DB_NO_SUCH_DBID).empty());
    tbs_dbid_t e = 99;
    // Having no effective ACL is no error for this call: it answers DB_OK and overwrites the 99
    // with 0, whereas the query just above answers DB_NO_SUCH_DBID for the same role map.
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
    ASSERT_EQ(db_rolemap_get_eacl(q.h, rm, &e), DB_OK);

    tbs_dbid_t out[4];
    // A limit of -1 means everything for db_policy_get_info, but these two calls fill an array the
    // caller owns, so a limit has to be positive. The count is reset to 9 before each call to show
    // that a refusal still sets it to 0.
    for (int max : {0, -1}) {
        std::uint32_t token = 0, n = 9;
        db_test::output_capture cap;
        EXPECT_EQ(db_policy_get_rolemaps(q.h, p, &token, max, out, &n), DB_FAILED) << max;
        EXPECT_EQ(n, 0u);
        n = 9;
        EXPECT_EQ(db_rolemap_next_objs(q.h, e, 0, &token, max, out, &n), DB_FAILED) << max;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(token, 0u);
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    }
    // 33 groups in client credentials.
    credutl_sid_credentials_t many = caller(3, 8).sid_credentials();
    // Only the count is raised past the bound; no further groups are filled in, because the
    // refusal is expected from the count alone.
    many.count = CREDUTL_MAX_GROUPS + 1;
    const db_eacl_query_t q33{&many, nullptr, nullptr};
    db_policy_info_t info{};
    std::uint32_t token = 0;
    EXPECT_EQ(db_effective_acl_get_info(q.h, rm, &token, &info, 0, &q33), DB_FAILED);
    // Both queries point at the same struct, so the new count is what the next call sees. Exactly
    // 32 groups is still accepted, and the success also shows that the refusal before it did not
    // harm the handle.
    many.count = CREDUTL_MAX_GROUPS;
    const db_eacl_query_t q32{&many, nullptr, nullptr};
    EXPECT_EQ(db_effective_acl_get_info(q.h, rm, &token, &info, 0, &q32), DB_OK);
    db_effective_acl_free_data(q.h, &info);

    // A governed object is listed by its effective ACL.
    end_read();
    begin();
    const tbs_dbid_t obj = make(QIB_MTYPE_FILE_ELEM, "f");
    // Runs the schema-80 routine directly inside q.call, where assoc() would go through the public
    // call; either way the object ends up under the role map.
    EXPECT_EQ(q.call(db::call_kind::update, [&](auto) { db__obj_assoc_rolemap_80(q.h, obj, rm); }),
              DB_OK);
    commit();
    std::uint32_t n = 0;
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

// ---- Decisions ------------------------------------------------------------------------------------

// A repository governed by the default role map, whose policy grants kind 1
// (the repository), kind 5 (elements) and kind 43 (policies).
class Decisions : public SecurityCalls {
protected:
    tbs_dbid_t pol = 0, dflt = 0;
    void SetUp() override {
        // Has to run first: it creates and binds the repository object in a transaction of its
        // own, which is committed before the begin() below opens the next.
        SecurityCalls::SetUp();
        begin();
        pol = make(QIB_MTYPE_POLICY, "default policy");
        dflt = make(QIB_MTYPE_ROLEMAP, "default");
        // Each kind 5 entry has a bit of its own, so a resulting mask tells exactly which entries
        // matched: 0x1 Everyone, 0x2 user 100, 0x4 group 7, 0x100 the owning user, 0x200 the
        // owning group.
        set_policy(pol, policy_info{{1, {{everyone(), 0x1}, {owner_user(), 0x100}}},
                                    {5,
                                     {{everyone(), 0x1},
                                      {owner_user(), 0x100},
                                      {owner_group(), 0x200},
                                      {user(100), 0x2},
                                      {group(7), 0x4}}},
                                    {43, {{user(100), 0x2000}}}});
        set_rolemap(dflt, pol, {});
        bind(DB_WK_DEFAULT_ROLEMAP, dflt);
        commit();
    }
};

// Permissions are the union of all matching entries, not the first or most specific one. The cases
// compare masks for a file, an object of nobody, a directory and the repository, whose owner is
// stored by a separate call and not in its file status.
TEST_F(Decisions, EntriesAddUpByOwnerUserAndGroup) {
    begin();
    const tbs_fstat_db_t owned = fstat_of(usid(600), gsid(60));
    const tbs_fstat_db_t nobodys = fstat_of(CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY);
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "f", &owned);
    const tbs_dbid_t orphan = make(QIB_MTYPE_FILE_ELEM, "orphan", &nobodys);
    const tbs_dbid_t d = make(QIB_MTYPE_DIR_ELEM, "d", &owned);
    credutl_sid_credentials_t owner{};
    owner.user_sid = usid(500);
    owner.group_sid = gsid(50);
    ASSERT_EQ(db_qib_set_qib_owner(q.h, &owner), DB_OK);
    commit();

    struct want {
        const char* what;
        tbs_dbid_t obj;
        caller c;
        std::uint32_t mask;
    };
    // Worked sums: user 600 in group 60 gets 0x1 + 0x100 + 0x200 = 0x301 on f; user 100 in group 7
    // gets 0x1 + 0x2 + 0x4 = 0x7. On the repository, caller (600, 50) shares the owner's group 50
    // but gets 0x1 only, since the kind 1 ACL has no entry for an owning group.
    const want cases[] = {
        {"owner of the file, in its group", f, caller(600, 60), 0x301},
        {"in the file's group by a further group", f, caller(601, 61, {60}), 0x201},
        {"named user and group", f, caller(100, 7), 0x7},
        {"a group among the further ones", f, caller(3, 8, {9, 7}), 0x5},
        {"a nobody caller owns no nobody's object", orphan,
         caller(CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY), 0x1},
        {"a directory element is judged as an element", d, caller(600, 1), 0x101},
        {"the repository owner", repo, caller(500, 1), 0x101},
        {"not the repository owner", repo, caller(600, 50), 0x1},
    };
    for (const want& w : cases) EXPECT_EQ(permissions(w.obj, w.c), w.mask) << w.what;
    // The plain form interprets client credentials to the same decision.
    const credutl_sid_credentials_t sc = caller(100, 7).sid_credentials();
    std::uint32_t m = 0;
    ASSERT_EQ(db_obj_get_permission(q.h, f, &sc, &m), DB_OK);
    EXPECT_EQ(m, 0x7u);
    EXPECT_EQ(db_obj_get_permission(q.h, MISSING, &sc, &m), DB_NO_SUCH_DBID);
    end_read();

    // With no owner stored nobody owns the repository.
    begin();
    ASSERT_EQ(db_qib_delete_qib_owner(q.h), DB_OK);
    commit();
    // The same caller had 0x101 while an owner was stored, so the 0x100 of the owner entry is what
    // the deletion takes away.
    EXPECT_EQ(permissions(repo, caller(500, 1)), 0x1u);
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_F(Decisions, ChecksAllowAndLogDenialsByOperationKind) {
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "f");
    commit();
    const caller stranger(3, 8);
    const credutl_sid_credentials_t sc = stranger.sid_credentials();
    std::uint32_t allowed = 9;
    // Everyone's bit suffices.
    ASSERT_EQ(db_obj_check_permission(q.h, f, 8, &sc, 0x1, &allowed), DB_OK);
    EXPECT_EQ(allowed, 1u);
    // Kind 129 is never logged; kind 8 writes one entry.
    ASSERT_EQ(db_obj_check_permission_whole(q.h, f, 129, stranger.get(), 0x3, &allowed), DB_OK);
    // The request 0x3 needs both bits and user 3 has only 0x1 from Everyone, so a partial match is
    // a denial. A denial is not an error status: the call returns DB_OK and reports it through
    // allowed.
    EXPECT_EQ(allowed, 0u);
    EXPECT_EQ(access_log(), "");
    ASSERT_EQ(db_obj_check_permission(q.h, f, 8, &sc, 0x3, &allowed), DB_OK);
    EXPECT_EQ(allowed, 0u);
    const std::string log = access_log();
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    // One newline means one entry, so neither the granted check nor the denied one of kind 129
    // left a line of its own.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // 33 client groups are refused.
    credutl_sid_credentials_t many = sc;
    many.count = CREDUTL_MAX_GROUPS + 1;
    // Refused although the mask 0x1 alone would be granted to everyone: the group bound is checked
    // regardless of what the decision would be.
    EXPECT_EQ(db_obj_check_permission(q.h, f, 8, &many, 0x1, &allowed), DB_FAILED);
    end_read();
}

TEST_F(Decisions, SecuredCreationAndObjectRoleMaps) {
    begin();
    const tbs_dbid_t own = make(QIB_MTYPE_ROLEMAP, "own");
    set_rolemap(own, pol, {});
    const tbs_dbid_t taken = make(QIB_MTYPE_FILE_ELEM, "taken");
    tbs_oid_t oid = vt_test::next_oid();
    tbs_dbid_t out = 77;
    EXPECT_EQ(db_obj_create_with_security(q.h, &oid, QIB_MTYPE_FILE_ELEM, "taken", 0, 0, nullptr,
                                          own, &out),
              DB_PERMISSION_DENIED);
    // A refused creation leaves the output as it was. The same oid is used again in the next
    // creation, which succeeds, so the refusal did not store it either.
    EXPECT_EQ(out, 77u);
    // The same name under another metatype is free; rolemap 0 is the default.
    ASSERT_EQ(
        db_obj_create_with_security(q.h, &oid, QIB_MTYPE_POLICY, "taken", 0, 0, nullptr, 0, &out),
        DB_OK);
    tbs_dbid_t rm = 9;
    ASSERT_EQ(db_obj_get_rolemap(q.h, out, &rm), DB_OK);
    EXPECT_EQ(rm, dflt);
    // The previous oid now belongs to the policy just created, and an oid that is taken is
    // refused, so the next object needs a new one.
    oid = vt_test::next_oid();
    ASSERT_EQ(db_obj_create_with_security(q.h, &oid, QIB_MTYPE_FILE_ELEM, "mine", 0, 0, nullptr,
                                          own, &out),
              DB_OK);
    ASSERT_EQ(db_obj_get_rolemap(q.h, out, &rm), DB_OK);
    EXPECT_EQ(rm, own);
    // An oid that is nil or already taken, and a second repository object,
    // are the client's mistakes: refused, the server goes on.
    {
        const tbs_oid_t nil{}, fresh = vt_test::next_oid();
        // Within this block the name taken means an oid, that of the default role map, and hides
        // the dbid of the file element with the same name outside it.
        tbs_oid_t taken{};
        ASSERT_EQ(db_obj_get_oid(q.h, dflt, &taken), DB_OK);
        struct bad {
            const char* what;
            const tbs_oid_t* oid;
            qib_mtype_t mtype;
        };
        // Each case has a single fault: the first two use an ordinary metatype with a bad oid, the
        // third a fresh oid with a metatype that may exist only once. The capture is made anew per
        // round, so a message from an earlier round cannot satisfy the check.
        for (const bad& b :
             {bad{"nil", &nil, QIB_MTYPE_FILE_ELEM}, bad{"taken", &taken, QIB_MTYPE_FILE_ELEM},
              bad{"second repository", &fresh, QIB_MTYPE_QIB}}) {
            db_test::output_capture cap;
            out = 77;
            EXPECT_EQ(
                db_obj_create_with_security(q.h, b.oid, b.mtype, "", 0, 0, nullptr, own, &out),
                DB_FAILED)
                << b.what;
            EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos)
                << b.what;
            EXPECT_EQ(out, 77u) << b.what;
        }
        tbs_dbid_t none = 0;
        // The fresh oid of the third case must still be unknown, which shows that the refused
        // repository object was not left half created.
        EXPECT_EQ(db_obj_oid_to_dbid(q.h, &fresh, &none), DB_NOT_FOUND);
    }
    // Metatypes without a default role map must name one.
    oid = vt_test::next_oid();
    EXPECT_EQ(db_obj_create_with_security(q.h, &oid, QIB_MTYPE_USER, "u", 0, 0, nullptr, 0, &out),
              DB_FAILED);
    tbs_dbid_t none = 0;
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_USER, "u", &none), DB_NOT_FOUND);
    // An object without a role map reads 0 (and is judged by the default).
    ASSERT_EQ(db_obj_get_rolemap(q.h, taken, &rm), DB_OK);
    EXPECT_EQ(rm, 0u);
    // A role map without an effective ACL cannot govern.
    const tbs_dbid_t bare = make(QIB_MTYPE_ROLEMAP, "bare");
    // The file element keeps no role map after this refusal; the association with own, which has
    // an effective ACL, then goes through in the same transaction.
    EXPECT_EQ(db_obj_assoc_rolemap(q.h, taken, bare), DB_NO_SUCH_DBID);
    assoc(taken, own);
    ASSERT_EQ(db_obj_get_rolemap(q.h, taken, &rm), DB_OK);
    EXPECT_EQ(rm, own);
    commit();
    EXPECT_EQ(q.check(), "");
}

// The base fixture binds only the repository and no default role map, so role map 0 resolves to
// nothing here, unlike in the Decisions tests. Neither the oid nor the name may be found
// afterwards, although the transaction itself commits.
TEST_F(SecurityCalls, SecuredCreationWithoutADefaultRoleMapWritesNothing) {
    begin();
    const tbs_oid_t oid = vt_test::next_oid();
    tbs_dbid_t out = 77;
    EXPECT_EQ(
        db_obj_create_with_security(q.h, &oid, QIB_MTYPE_FILE_ELEM, "lost", 0, 0, nullptr, 0, &out),
        DB_FAILED);
    EXPECT_EQ(out, 77u);
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &oid, &d), DB_NOT_FOUND);
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_FILE_ELEM, "lost", &d), DB_NOT_FOUND);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_F(Decisions, VisibleScansFilterPoliciesAtEveryEnforcementLevel) {
    begin();
    // Only seen gets a role map of its own. The policy hidden stays under the default one, whose
    // kind 43 ACL grants 0x2000 to user 100 alone, so caller (3, 8) cannot see it.
    const tbs_dbid_t seen = make(QIB_MTYPE_POLICY, "seen"), hidden = make(QIB_MTYPE_POLICY, "hid");
    const tbs_dbid_t open_pol = make(QIB_MTYPE_POLICY, "open");
    // Kind 43 opens the policies governed through this policy to everyone, and kind 44 does the
    // same for role maps; the second is what makes open_map visible once it governs itself.
    set_policy(open_pol, policy_info{{43, {{everyone(), 0x2000}}}, {44, {{everyone(), 0x2000}}}});
    const tbs_dbid_t open_map = make(QIB_MTYPE_ROLEMAP, "open map");
    set_rolemap(open_map, open_pol, {});
    assoc(seen, open_map);
    assoc(open_map, open_map);  // the default role map grants nothing on role maps
    commit();
    (void)hidden;

    const caller c(3, 8);
    // The expectations inside the loop are the same for each level, so visibility must not depend
    // on the enforcement setting. The level is committed before the scans so that they run with
    // the new value.
    for (std::int32_t level = 0; level <= 3; ++level) {
        begin();
        ASSERT_EQ(db_qib_set_acl_enforcement(q.h, level), DB_OK);
        commit();
        std::vector<int> batches;
        const V got = calls_test::scan_all(
            1,
            [&](std::uint32_t* t, int b, tbs_dbid_t* o, int* n) {
                // The scan helper wants an int count while the call writes an unsigned one, so the
                // value goes through this local.
                std::uint32_t u = 0;
                const int r =
                    db_next_objs_visible_whole(q.h, QIB_MTYPE_POLICY, t, b, c.get(), 0x2000, o, &u);
                *n = static_cast<int>(u);
                return r;
            },
            &batches);
        EXPECT_EQ(got, V{seen}) << level;
        // Hidden ones leave empty batches with the token kept.
        EXPECT_NE(std::count(batches.begin(), batches.end(), 0), 0) << level;
        // User 100 may see every policy of the default role map as well.
        const credutl_sid_credentials_t u100 = caller(100, 7).sid_credentials();
        const V all = calls_test::scan_all(10, [&](std::uint32_t* t, int b, tbs_dbid_t* o, int* n) {
            std::uint32_t u = 0;
            const int r = db_next_objs_visible(q.h, QIB_MTYPE_POLICY, t, b, &u100, 0x2000, o, &u);
            *n = static_cast<int>(u);
            return r;
        });
        // For user 100 three of the four come from the default role map and one, seen, from the
        // Everyone entry of its own role map.
        EXPECT_EQ(all.size(), 4u) << level;  // the default policy, seen, hidden, open
        // Role maps likewise: only the one whose own ACL shows it.
        const V maps =
            calls_test::scan_all(10, [&](std::uint32_t* t, int b, tbs_dbid_t* o, int* n) {
                std::uint32_t u = 0;
                const int r = db_next_objs_visible_whole(q.h, QIB_MTYPE_ROLEMAP, t, b, c.get(),
                                                         0x2000, o, &u);
                *n = static_cast<int>(u);
                return r;
            });
        // The default role map is missing here because it has no role map of its own and the
        // default policy has no kind 44 ACL to show it.
        EXPECT_EQ(maps, V{open_map}) << level;
        end_read();
    }
    EXPECT_EQ(q.check(), "");
}

TEST_F(Decisions, DefaultRoleMapsAreSetInBatchesOfFifty) {
    begin();
    const tbs_dbid_t own = make(QIB_MTYPE_ROLEMAP, "own");
    set_rolemap(own, pol, {});
    V files;
    for (int i = 0; i < 60; ++i) files.push_back(make(QIB_MTYPE_FILE_ELEM));
    // One object in the first batch already has a role map, to show that the walk fills gaps and
    // does not overwrite.
    assoc(files[7], own);
    std::vector<std::uint32_t> counts;
    std::uint32_t token = 0;
    do {
        std::uint32_t n = 0;
        ASSERT_EQ(db_obj_set_default_rolemap(q.h, QIB_MTYPE_FILE_ELEM, &token, &n), DB_OK);
        counts.push_back(n);
    } while (token != 0 && counts.size() < 10);
    // All 60 files are counted, including files[7], which keeps its own role map: the count tells
    // how many objects were visited, not how many were changed. The short batch of 10 ends the
    // scan itself, with no empty call after it.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{50, 10}));
    for (std::size_t i = 0; i < files.size(); ++i) {
        tbs_dbid_t rm = 0;
        ASSERT_EQ(db_obj_get_rolemap(q.h, files[i], &rm), DB_OK);
        EXPECT_EQ(rm, i == 7 ? own : dflt) << i;
    }
    commit();
    EXPECT_EQ(q.check(), "");
}

// A token is bound to the call that issued it. Two scans are started, each token is offered to
// other calls, which must refuse it, and then each scan has to go on from where it stood.
TEST_F(Decisions, AScanTokenGoesOnOnlyWithTheCallThatIssuedIt) {
    begin();
    const tbs_dbid_t own = make(QIB_MTYPE_ROLEMAP, "own");
    set_rolemap(own, pol, {});
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "f");
    commit();

    // A listing of the two role maps that stops on the last one: its cursor
    // stands on `own`.
    const caller c(100, 7);
    // The limit of 2 equals the number of role maps in the database, so the call stops before it
    // has met the end and the token stays nonzero.
    std::uint32_t listing = 0, n = 0;
    tbs_dbid_t out[2];
    ASSERT_EQ(
        db_next_objs_visible_whole(q.h, QIB_MTYPE_ROLEMAP, &listing, 2, c.get(), 0x2000, out, &n),
        DB_OK);
    ASSERT_NE(listing, 0u);
    // The listing's token outlives this end and the later commit: the last call on it, further
    // down, still continues the same scan.
    end_read();
    // Handed to the default-role-map walk, the listing's token is no scan of
    // that call: refused, and no object is given a role map.
    begin();
    // A copy is handed over, so that whatever a refused call does to its token argument cannot
    // disturb the listing, which is continued later.
    std::uint32_t stolen = listing;
    EXPECT_EQ(db_obj_set_default_rolemap(q.h, QIB_MTYPE_FILE_ELEM, &stolen, &n), DB_FAILED);
    EXPECT_EQ(n, 0u);
    tbs_dbid_t rm = 9;
    ASSERT_EQ(db_obj_get_rolemap(q.h, f, &rm), DB_OK);
    EXPECT_EQ(rm, 0u);
    commit();
    // A policy read's token is no role-map read's either, and stays its own.
    std::uint32_t reading = 0;
    db_policy_info_t info{};
    ASSERT_EQ(db_policy_get_info(q.h, pol, &reading, &info, 1), DB_OK);
    db_policy_free_data(q.h, &info);
    ASSERT_NE(reading, 0u);
    std::uint32_t other = reading;
    qib_rolemap_info_t ri{};
    EXPECT_EQ(db_rolemap_get_info(q.h, own, &other, &ri, 1), DB_FAILED);
    EXPECT_EQ(db_ns_find_evil_twins(q.h, 0, 0, &other, 1, out, out, out, out, out), DB_FAILED);
    // Takes up the original token after the refusals. The first read delivered kind 1 of the kinds
    // 1, 5 and 43, so this one must deliver kind 5; a refused call that had moved the scan would
    // show up here.
    ASSERT_EQ(db_policy_get_info(q.h, pol, &reading, &info, 1), DB_OK);
    ASSERT_EQ(info.count, 1u);
    EXPECT_EQ(info.entries[0].mtype, 5);  // the second ACL
    db_policy_free_data(q.h, &info);
    // The listing goes on with its own call.
    ASSERT_EQ(
        db_next_objs_visible_whole(q.h, QIB_MTYPE_ROLEMAP, &listing, 2, c.get(), 0x2000, out, &n),
        DB_OK);
    EXPECT_EQ(listing, 0u);
    // The policy scan still has kind 43 to deliver and would not end by itself, so its cursor is
    // closed explicitly; the listing needs no such step, as its token is already 0.
    EXPECT_EQ(db_cursor_close(q.h, &reading), DB_OK);
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_F(Decisions, PrincipalQueriesListEachOnce) {
    begin();
    const tbs_dbid_t p2 = make(QIB_MTYPE_POLICY, "p2");
    // User 100 stands in two ACLs of this policy, yet the policy must appear once in the list.
    set_policy(p2, policy_info{{5, {{user(100), 0x1}}}, {44, {{user(100), 0x2}}}});
    const tbs_dbid_t rm = make(QIB_MTYPE_ROLEMAP, "rm");
    // Again two matches for one result: user 100 is bound to both dev and ops, and the role map
    // must be listed once.
    set_rolemap(rm, p2, {{"dev", {user(100)}}, {"ops", {user(100)}}});
    commit();

    tbs_dbid_t* list = nullptr;
    std::uint32_t n = 9;
    ASSERT_EQ(db_security_principal_get_policies_whole(q.h, user(100), nullptr, 0, 0, &list, &n),
              DB_OK);
    EXPECT_EQ(V(list, list + n), (V{pol, p2}));
    db_security_principal_free_list(q.h, list);
    const credutl_sid_credentials_t sc = caller(100, 7).sid_credentials();
    ASSERT_EQ(db_security_principal_get_rolemaps(q.h, user(100), &sc, 0, 0, &list, &n), DB_OK);
    // The default role map is absent although its policy names user 100: this query looks at the
    // members bound in role maps, and that one was made with no bindings.
    EXPECT_EQ(V(list, list + n), V{rm});
    db_security_principal_free_list(q.h, list);
    ASSERT_EQ(db_security_principal_get_rolemaps_whole(q.h, role("ops"), nullptr, 0, 0, &list, &n),
              DB_OK);
    EXPECT_EQ(V(list, list + n), V{rm});
    db_security_principal_free_list(q.h, list);
    // Filtered by the caller's permission on each policy (kind 43 entries).
    ASSERT_EQ(db_security_principal_get_policies(q.h, user(100), &sc, 0x2000, 1, &list, &n), DB_OK);
    // Neither policy has a role map of its own, so both are judged by the default one, where user
    // 100 has 0x2000 on kind 43.
    EXPECT_EQ(V(list, list + n), (V{pol, p2}));
    db_security_principal_free_list(q.h, list);
    const credutl_sid_credentials_t other = caller(4, 4).sid_credentials();
    // An invalid address that is only compared, not followed. It stands for an old value left in
    // the caller's variable, and the checks for null show that an empty result overwrites it.
    tbs_dbid_t* untouched = reinterpret_cast<tbs_dbid_t*>(0x10);
    list = untouched;
    ASSERT_EQ(db_security_principal_get_policies(q.h, user(100), &other, 0x2000, 1, &list, &n),
              DB_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(list, nullptr);
    // No principal for the identity: count 0 and a null list, which the free
    // call ignores (a pointer the caller left in it is never handed back).
    list = untouched;
    ASSERT_EQ(db_security_principal_get_policies_whole(q.h, user(999), nullptr, 0, 0, &list, &n),
              DB_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(db_security_principal_free_list(q.h, nullptr), DB_OK);
    end_read();
    // Leaving policies out of a filtered list is not a denied operation, so the queries above
    // write nothing to the log.
    EXPECT_EQ(access_log(), "");
}

// ---- Settings -------------------------------------------------------------------------------------

TEST_F(SecurityCalls, SettingsOfANewRepositoryAndTheirChanges) {
    std::int32_t level = -1, fl = -1;
    qib_evil_twin_info_t twin{};
    credutl_sid_credentials_t owner{};
    // A nonzero count shows that the read really sets it to 0 when no owner is stored, instead of
    // leaving the caller's value.
    owner.count = 7;
    ASSERT_EQ(db_qib_get_acl_enforcement(q.h, &level), DB_OK);
    ASSERT_EQ(db_qib_get_min_client_fl(q.h, &fl), DB_OK);
    ASSERT_EQ(db_qib_evil_twin_get_info(q.h, &twin), DB_OK);
    ASSERT_EQ(db_qib_get_qib_owner(q.h, &owner), DB_OK);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(fl, 5);
    EXPECT_EQ(twin.enforcement, 3);
    EXPECT_EQ(twin.flag, 1);
    EXPECT_EQ(owner.count, 0);
    db_qib_jov_pqib_info_t pq{};
    pq.legacy[0] = 0x55;
    EXPECT_EQ(db_qib_get_jov_pqib_info(q.h, &pq), DB_NOT_FOUND);
    // Unlike the owner, missing data here is DB_NOT_FOUND and the caller's struct is left
    // untouched.
    EXPECT_EQ(pq.legacy[0], 0x55u);
    end_read();

    begin();
    ASSERT_EQ(db_qib_set_acl_enforcement(q.h, 7), DB_OK);  // stored unchecked
    ASSERT_EQ(db_qib_set_min_client_fl(q.h, 9), DB_OK);
    const qib_evil_twin_info_t t2{1, 0};
    ASSERT_EQ(db_qib_evil_twin_set_info(q.h, &t2), DB_OK);
    credutl_sid_credentials_t o3{};
    o3.user_sid = usid(500);
    o3.group_sid = gsid(50);
    o3.count = 3;
    o3.groups[0] = gsid(1);
    o3.groups[1] = gsid(2);
    o3.groups[2] = gsid(3);
    ASSERT_EQ(db_qib_set_qib_owner(q.h, &o3), DB_OK);
    credutl_sid_credentials_t o33 = o3;
    o33.count = CREDUTL_MAX_GROUPS + 1;
    // One group over the bound is refused before anything is replaced: the read after the commit
    // still finds the owner with 3 groups.
    EXPECT_EQ(db_qib_set_qib_owner(q.h, &o33), DB_FAILED);
    db_qib_jov_pqib_info_t first{};
    first.legacy[0] = 0x1234;
    first.uuids[2].time_low[0] = 0xab;
    ASSERT_EQ(db_qib_set_jov_pqib_info(q.h, &first), DB_OK);
    db_qib_jov_pqib_info_t second{};
    second.legacy[1] = 0x999;
    // This data can be set once. The second call answers DB_OK but has no effect, which is why
    // legacy[1] reads 0 below and not 0x999.
    ASSERT_EQ(db_qib_set_jov_pqib_info(q.h, &second), DB_OK);  // the first stays
    commit();

    ASSERT_EQ(db_qib_get_acl_enforcement(q.h, &level), DB_OK);
    ASSERT_EQ(db_qib_get_min_client_fl(q.h, &fl), DB_OK);
    ASSERT_EQ(db_qib_evil_twin_get_info(q.h, &twin), DB_OK);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(fl, 9);
    EXPECT_EQ(twin.enforcement, 1);
    EXPECT_EQ(twin.flag, 0);
    credutl_sid_credentials_t got{};
    ASSERT_EQ(db_qib_get_qib_owner(q.h, &got), DB_OK);
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(std::memcmp(&got.user_sid, &o3.user_sid, sizeof got.user_sid), 0);
    EXPECT_EQ(std::memcmp(&got.groups[2], &o3.groups[2], sizeof got.groups[2]), 0);
    ASSERT_EQ(db_qib_get_jov_pqib_info(q.h, &pq), DB_OK);
    EXPECT_EQ(pq.legacy[0], 0x1234u);
    EXPECT_EQ(pq.legacy[1], 0u);
    EXPECT_EQ(pq.uuids[2].time_low[0], 0xab);
    end_read();

    begin();
    ASSERT_EQ(db_qib_delete_qib_owner(q.h), DB_OK);
    commit();
    ASSERT_EQ(db_qib_get_qib_owner(q.h, &got), DB_OK);
    EXPECT_EQ(got.count, 0);
    end_read();
    EXPECT_EQ(q.check(), "");
}

// Uses its own environment instead of the fixture, so no repository object exists. Reads still
// answer DB_OK with built-in values, and the level is 0 where a new repository has 1. The owner
// struct is not written at all, where a repository without an owner sets its count to 0.
TEST(SettingsWithoutRepository, ReadDefaultsAndRefuseWrites) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    std::int32_t level = -1, fl = -1;
    qib_evil_twin_info_t twin{};
    credutl_sid_credentials_t owner{};
    owner.count = 5;
    owner.user_sid = usid(42);
    ASSERT_EQ(db_qib_get_acl_enforcement(q.h, &level), DB_OK);
    ASSERT_EQ(db_qib_get_min_client_fl(q.h, &fl), DB_OK);
    ASSERT_EQ(db_qib_evil_twin_get_info(q.h, &twin), DB_OK);
    ASSERT_EQ(db_qib_get_qib_owner(q.h, &owner), DB_OK);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(fl, 5);
    EXPECT_EQ(twin.enforcement, 3);
    EXPECT_EQ(twin.flag, 1);
    EXPECT_EQ(owner.count, 5);  // untouched
    db_end_trans(q.h);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_qib_set_acl_enforcement(q.h, 2), DB_FAILED);
    EXPECT_EQ(db_qib_set_min_client_fl(q.h, 2), DB_FAILED);
    EXPECT_EQ(db_qib_evil_twin_set_info(q.h, &twin), DB_FAILED);
    EXPECT_EQ(db_qib_set_qib_owner(q.h, &owner), DB_FAILED);
    EXPECT_EQ(db_qib_delete_qib_owner(q.h), DB_FAILED);
    // The five refused writes do not spoil the transaction, which still has to end with DB_OK.
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

// Deletes the settings record behind the calls' back, then sets an owner. The refusal has to come
// before the owner's SIDs are put into the string store, or they would remain there with nothing
// referring to them.
TEST_F(SecurityCalls, ARepositoryWithoutItsSettingsRecordTakesNoOwnerString) {
    begin();
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto) {
                         using S = db::schema80;
                         // Works through the engine, as the test needs a state built by hand:
                         // find_dbid makes the settings record of repo the current one, and disdel
                         // then acts on that current record, so the two cannot be swapped.
                         db::eng e(q.h);
                         e.find_dbid(S::qib_settings::dbid, repo);
                         e.disdel();
                     }),
              DB_OK);
    credutl_sid_credentials_t owner{};
    // These two SIDs are used nowhere else in these tests, so finding one in the string store
    // could only mean that the refused call had put it there.
    owner.user_sid = usid(4711);
    owner.group_sid = gsid(4712);
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_qib_set_qib_owner(q.h, &owner), DB_FAILED);
        cap.finish();
    }
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto) {
                         EXPECT_EQ(db__str_find_str_80(q.h, &owner.user_sid, CREDUTL_SID_SIZE), 0u);
                         EXPECT_EQ(db__str_find_str_80(q.h, &owner.group_sid, CREDUTL_SID_SIZE),
                                   0u);
                     }),
              DB_OK);
    // Aborted instead of committed, so the deletion of the settings record is undone along with
    // everything else in this transaction.
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
}

// ---- Schema 54 --------------------------------------------------------------------------------------

TEST(SecuritySchema54, CallsAreRefusedFreeCallsWorkAndATakenNameComesFirst) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_dbid_t taken = ident_test::create(q, QIB_MTYPE_FILE_ELEM, "taken");
    const caller c(3, 8);
    const credutl_sid_credentials_t sc = c.sid_credentials();
    const policy_info p{{5, {{everyone(), 0x1}}}};
    rolemap_acl none({});
    const qib_rolemap_info_t ri{0, none.h};
    std::uint32_t u = 0, token = 0;
    tbs_dbid_t d = 0, out[2];
    std::int32_t i = 0;
    db_policy_info_t info{};
    qib_rolemap_info_t rinfo{};
    const db_eacl_query_whole_t wq{nullptr, nullptr, nullptr};
    const db_eacl_query_t sq{nullptr, nullptr, nullptr};
    qib_evil_twin_info_t twin{};
    db_qib_jov_pqib_info_t pq{};
    tbs_dbid_t* list = nullptr;
    const tbs_oid_t oid = vt_test::next_oid();
    // The lambdas capture by reference and share the outputs declared above, so what one call
    // writes is seen by the next. The free calls are left out here because they work on this
    // schema and are tested at the end.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"policy_set_info", [&] { return db_policy_set_info(q.h, taken, &p.info, &u, &d); }},
        {"policy_get_info", [&] { return db_policy_get_info(q.h, taken, &token, &info, -1); }},
        {"rolemap_set_info", [&] { return db_rolemap_set_info(q.h, taken, &ri, &u); }},
        {"rolemap_set_policy", [&] { return db_rolemap_set_policy(q.h, taken, 0, &u); }},
        {"rolemap_get_info", [&] { return db_rolemap_get_info(q.h, taken, &token, &rinfo, -1); }},
        {"eacl_get_info", [&] { return db_effective_acl_get_info(q.h, 0, &token, &info, 0, &sq); }},
        {"eacl_get_info_whole",
         [&] { return db_effective_acl_get_info_whole(q.h, 0, &token, &info, 0, &wq); }},
        {"policy_get_rolemaps",
         [&] { return db_policy_get_rolemaps(q.h, taken, &token, 2, out, &u); }},
        {"rolemap_get_eacl", [&] { return db_rolemap_get_eacl(q.h, taken, &d); }},
        {"rolemap_next_objs", [&] { return db_rolemap_next_objs(q.h, 1, 0, &token, 2, out, &u); }},
        {"get_permission", [&] { return db_obj_get_permission(q.h, taken, &sc, &u); }},
        {"check_permission_whole",
         [&] { return db_obj_check_permission_whole(q.h, taken, 8, c.get(), 1, &u); }},
        {"create_with_security",
         [&] {
             // The name is one that no object has, so the refusal comes from the schema and not
             // from the name check, which is tested separately below.
             return db_obj_create_with_security(q.h, &oid, QIB_MTYPE_FILE_ELEM, "new", 0, 0,
                                                nullptr, 0, &d);
         }},
        {"assoc_rolemap", [&] { return db_obj_assoc_rolemap(q.h, taken, taken); }},
        {"get_rolemap", [&] { return db_obj_get_rolemap(q.h, taken, &d); }},
        {"next_objs_visible",
         [&] { return db_next_objs_visible(q.h, 43, &token, 2, &sc, 1, out, &u); }},
        {"set_default_rolemap", [&] { return db_obj_set_default_rolemap(q.h, 5, &token, &u); }},
        {"principal_get_policies",
         [&] {
             return db_security_principal_get_policies(q.h, user(1), nullptr, 0, 0, &list, &u);
         }},
        {"principal_get_rolemaps_whole",
         [&] {
             return db_security_principal_get_rolemaps_whole(q.h, user(1), nullptr, 0, 0, &list,
                                                             &u);
         }},
        {"get_acl_enforcement", [&] { return db_qib_get_acl_enforcement(q.h, &i); }},
        {"set_min_client_fl", [&] { return db_qib_set_min_client_fl(q.h, 7); }},
        {"delete_qib_owner", [&] { return db_qib_delete_qib_owner(q.h); }},
        {"evil_twin_get_info", [&] { return db_qib_evil_twin_get_info(q.h, &twin); }},
        {"set_jov_pqib_info", [&] { return db_qib_set_jov_pqib_info(q.h, &pq); }},
    };
    for (const auto& [what, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), DB_FAILED) << what;
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema from 'tester'"),
                  std::string::npos)
            << what;
        // The token is shared by several of the calls, so it has to remain 0 after each one;
        // otherwise a later call would be handed a scan to continue.
        EXPECT_EQ(token, 0u) << what;
    }
    // The name check answers before the refusal; nothing is created.
    d = 77;
    EXPECT_EQ(
        db_obj_create_with_security(q.h, &oid, QIB_MTYPE_FILE_ELEM, "taken", 0, 0, nullptr, 0, &d),
        DB_PERMISSION_DENIED);
    // The status tells which check answered: a free name gave DB_FAILED in the loop, while a taken
    // one gives DB_PERMISSION_DENIED and leaves the output alone.
    EXPECT_EQ(d, 77u);
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &oid, &d), DB_NOT_FOUND);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    // The free calls still free (the leak checker sees the rest).
    db_policy_info_t filled{};
    // Built by hand, as no read call fills it on this schema. The array comes from stg_malloc
    // because the free call takes over its release, and since that memory is not initialised, each
    // field is set before use.
    filled.entries = static_cast<qib_policy_obj_acl_t*>(stg_malloc(sizeof(qib_policy_obj_acl_t)));
    filled.count = 1;
    filled.entries[0].mtype = 5;
    filled.entries[0].acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&filled.entries[0].acl), 0);
    EXPECT_EQ(db_policy_free_data(q.h, &filled), DB_OK);
    qib_rolemap_info_t rm{0, nullptr};
    ASSERT_EQ(tbs_rolemap_acl_create(&rm.rolemap), 0);
    EXPECT_EQ(db_rolemap_free_data(q.h, &rm), DB_OK);
    db_policy_info_t empty{};
    // A zeroed struct, with no entries and count 0, is valid input for the free call, which the
    // fixture's eacl() relies on after a failed query.
    EXPECT_EQ(db_effective_acl_free_data(q.h, &empty), DB_OK);
    EXPECT_EQ(db_security_principal_free_list(q.h, nullptr), DB_OK);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
