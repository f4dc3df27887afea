// Policies, role maps, principals and effective ACLs on a real schema-80
// database: the principal records and their counts, policy and role map
// reads in batches, effective ACLs rebuilt under their own dbid and read
// filtered, the objects they govern, and the principal queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/core/ext.h"
#include "ks/stg.h"
#include "security_fixture.h"

namespace {

using namespace sec_test;
using dbids = std::vector<tbs_dbid_t>;

// Fixture for the schema-80 tests. Its helpers copy what a read hands out into plain vectors and
// free the read's data before they return, so a test can compare whole results with == and has no
// handles to release.
class Acl : public SecurityTest {
protected:
    // Every ACL of a policy in one read of the given batch size.
    std::vector<std::pair<qib_mtype_t, std::vector<row>>> read_policy(tbs_dbid_t policy,
                                                                      int batch = -1) {
        // The read has to finish in one call, or the cursor check at the end fails. A batch that
        // the policy fills exactly leaves its cursor open, so batch must be larger than the number
        // of kinds: a two-kind policy read with 2 would fail here, while 45 passes. The default of
        // -1 asks for everything.
        std::vector<std::pair<qib_mtype_t, std::vector<row>>> out;
        db_cursor* cursor = nullptr;
        rd([&] {
            db_policy_info_t info{};
            EXPECT_EQ(db__security_policy_get_info_80(q.h, policy, &cursor, &info, batch), DB_OK);
            for (std::uint32_t i = 0; i < info.count; ++i)
                out.push_back({info.entries[i].mtype, rows(info.entries[i].acl)});
            db__security_policy_free_data_80(&info);
        });
        EXPECT_EQ(cursor, nullptr);
        return out;
    }
    // The effective ACL of a role map as read with the query.
    std::vector<std::pair<qib_mtype_t, std::vector<row>>>
    read_eacl(tbs_dbid_t rolemap, const db_eacl_query_whole_t* query = nullptr,
              int expect = DB_OK) {
        // The status is compared with expect, so a test can also ask for a failing read. As info
        // starts zeroed, a failure that writes nothing to it yields an empty vector, and the free
        // call runs on that path too. A null query reads without a filter.
        std::vector<std::pair<qib_mtype_t, std::vector<row>>> out;
        rd([&] {
            db_policy_info_t info{};
            db_cursor* cursor = nullptr;
            EXPECT_EQ(db__security_effective_acl_get_info_whole_80(q.h, rolemap, &cursor, &info, -1,
                                                                   query),
                      expect);
            for (std::uint32_t i = 0; i < info.count; ++i)
                out.push_back({info.entries[i].mtype, rows(info.entries[i].acl)});
            db__security_effective_acl_free_data_80(&info);
        });
        return out;
    }
    std::string sid_text(const credutl_sid_t& s) {
        // The text is built in this local buffer; the std::string return value takes its copy
        // before the buffer goes out of scope.
        char buf[CREDUTL_SID_STR_SIZE];
        return credutl_sid_to_str(&s, buf);
    }
};

using kind_rows = std::vector<std::pair<qib_mtype_t, std::vector<row>>>;

// Each binding of a role map as "role identity...".
std::vector<std::string> binding_names(tbs_rolemap_acl_h_t map) {
    std::vector<std::string> out;
    // Holds the position of the walk. It has to start at 0; the call below moves it on and answers
    // null after the last binding.
    std::uint32_t i = 0;
    while (tbs_acl_role_binding_t* b = tbs_rolemap_acl_next_role_binding(map, &i)) {
        std::string s = b->role.name;
        for (std::uint32_t j = 0; j < b->count; ++j) {
            s += " ";
            // Everyone has no text, so it contributes the separating space alone: a role b bound
            // to Everyone comes out as "b " with the trailing space, and expected strings have to
            // be written that way.
            s += who_of(b->ids[j]);
        }
        out.push_back(s);
    }
    return out;
}

// ---- Principals --------------------------------------------------------------------------------

TEST_F(Acl, PrincipalsAreCountedPerNamingEntryAndGoneAtZero) {
    const tbs_dbid_t p1 = create(QIB_MTYPE_POLICY, "p1");
    const tbs_dbid_t p2 = create(QIB_MTYPE_POLICY, "p2");
    set_policy(p1, {{5, {{user(1001), 0x1}}}});
    set_policy(p2, {{8, {{user(1001), 0x2}, {user(1002), 0x4}}}});
    // User 1001 is named under kind 5 of p1 and under kind 8 of p2, which makes 2. User 1002
    // stands in p2 alone, so deleting p2 must take its count from 1 to 0 while 1001 drops to 1.
    EXPECT_EQ(refs(user(1001)), 2);
    EXPECT_EQ(refs(user(1002)), 1);
    // Taken before the deletion so that the later comparison shows exactly one record leaving:
    // that of 1002. The record of 1001 has to stay because p1 still names it.
    const int principals = records(S::principal::rec);

    txn([&] { db__security_policy_delete_obj_80(q.h, p2); });
    EXPECT_EQ(refs(user(1001)), 1);
    EXPECT_EQ(refs(user(1002)), 0);  // gone with its last reference
    EXPECT_EQ(records(S::principal::rec), principals - 1);
    // A set replaces all that the policy held, so an empty list takes away p1's last entry. With
    // p2 already deleted, no principal, policy ACL or entry record may remain.
    set_policy(p1, {});
    EXPECT_EQ(refs(user(1001)), 0);
    EXPECT_EQ(records(S::principal::rec), 0);
    EXPECT_EQ(records(S::policy_acl::rec), 0);
    EXPECT_EQ(records(S::policy_acl_entry::rec), 0);
    EXPECT_EQ(q.check(), "");
}

// Owner and Everyone entries are stored under fixed identifiers, one principal for each of these
// identity kinds. The identifiers in the entries differ on purpose, to show that they have no part
// in the key.
TEST_F(Acl, EveryoneAndTheOwnerEntriesAreOnePrincipalEach) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    // Whatever identifier an owner entry carries it is the object's owner;
    // Everyone is one principal whatever name it was given.
    set_policy(p, {{5, {{everyone(), 0x1}, {owner_user(usid(77)), 0x2}}},
                   {8, {{everyone(), 0x1}, {owner_user(), 0x4}, {owner_group(gsid(9)), 0x8}}}});
    // Everyone and Owner-User are each named under kinds 5 and 8, hence 2. The two Owner-User
    // entries count together although one was given user 77 and the other no identifier.
    // Owner-Group is named once, and the three together make the three principal records checked
    // below.
    EXPECT_EQ(refs(everyone()), 2);
    EXPECT_EQ(refs(owner_user()), 2);
    EXPECT_EQ(refs(owner_group()), 1);
    rd([&] {
        // Owner-User and Owner-Group are kept apart though their bytes agree,
        // and no principal is stored under the identifiers the entries carried.
        const tbs_dbid_t ou = find_principal(q.h, fixed_principal_id(TBS_ACL_ID_KIND_OWNER_USER));
        const tbs_dbid_t og = find_principal(q.h, fixed_principal_id(TBS_ACL_ID_KIND_OWNER_GROUP));
        EXPECT_NE(ou, 0u);
        EXPECT_NE(og, 0u);
        EXPECT_NE(ou, og);
        const credutl_sid_t u77 = usid(77);
        // A lookup that finds nothing answers 0. User 77 must not be found under the Owner-User
        // kind, nor the NOBODY identifier under the plain user kind: identity kind and bytes are
        // looked up together.
        EXPECT_EQ(find_principal_80(q.h, TBS_ACL_ID_KIND_OWNER_USER, &u77, u77.length), 0u);
        EXPECT_EQ(find_principal_80(q.h, TBS_ACL_ID_KIND_USER, &CREDUTL_SID_NOBODY, 2), 0u);
    });
    EXPECT_EQ(records(S::principal::rec), 3);
    const kind_rows got = read_policy(p);
    ASSERT_EQ(got.size(), 2u);
    // The identifier given with an owner entry is lost once stored: the entry that went in with
    // user 77 is read back as NOBODY, while its mask 0x2 is kept.
    EXPECT_EQ(got[0].second[1], (row{TBS_ACL_ID_KIND_OWNER_USER, "NOBODY", 0x2}));
    EXPECT_EQ(q.check(), "");
}

// The hash narrows the search for a principal and the bytes decide it. Were the hash taken as
// proof, the second role would be counted on the first one's record and the policy would read back
// one name twice.
TEST_F(Acl, PrincipalsOfOneKindAndHashAreToldApartByTheirBytes) {
    // Two role names of one length and one hash: 'r' * 32 + 'a' == 's' * 32 + 'A'.
    const std::vector<std::string> names = {"ra", "sA"};
    // With the character codes put in, 114 * 32 + 97 and 115 * 32 + 65 both come to 3745. The
    // collision is asserted first because a change of the hash function would otherwise leave this
    // test passing without testing anything.
    ASSERT_EQ(db__misc_hash("ra", 2), db__misc_hash("sA", 2));
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    set_policy(p, {{5, {{role(names[0].c_str()), 0x1}, {role(names[1].c_str()), 0x2}}}});
    EXPECT_EQ(refs(role(names[0].c_str())), 1);
    EXPECT_EQ(refs(role(names[1].c_str())), 1);
    EXPECT_EQ(records(S::principal::rec), 2);
    const kind_rows got = read_policy(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, (std::vector<row>{{TBS_ACL_ID_KIND_ROLE, names[0], 0x1},
                                               {TBS_ACL_ID_KIND_ROLE, names[1], 0x2}}));
    EXPECT_EQ(q.check(), "");
}

// ---- Policies ----------------------------------------------------------------------------------

TEST_F(Acl, APolicyReadsBackItsIdentitiesInOrder) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    set_policy(
        p,
        {{2, {{group(2001), 0x10}}},
         {5,
          {{user(1001), 0x1}, {everyone(), 0x2}, {role("builder"), 0x4}, {owner_group(), 0x8}}}});
    // Inside a kind the entries come back in the order they were given: user, Everyone, role,
    // owner group. An effective ACL differs here, as its entries are read in the order of the
    // principals' dbids.
    const kind_rows want = {{2, {{TBS_ACL_ID_KIND_GROUP, sid_text(gsid(2001)), 0x10}}},
                            {5,
                             {{TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x1},
                              {TBS_ACL_ID_KIND_EVERYONE, "", 0x2},
                              {TBS_ACL_ID_KIND_ROLE, "builder", 0x4},
                              {TBS_ACL_ID_KIND_OWNER_GROUP, "NOBODY", 0x8}}}};
    EXPECT_EQ(read_policy(p), want);
    // Both kinds fit into a batch of 45 with room to spare, so the read closes its cursor in the
    // same call, as read_policy demands. A batch of 46 is cut down to 45, not refused as zero and
    // other bad sizes are.
    EXPECT_EQ(read_policy(p, 45), want);
    EXPECT_EQ(read_policy(p, 46), want);  // above 45 asks for 45
    EXPECT_EQ(q.check(), "");
}

// The cursor lives outside the rd calls and carries the position from one batch to the next. A
// null cursor after a call means that the read is over.
TEST_F(Acl, PolicyReadsInBatchesResumeAfterTheLastKind) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    set_policy(p, {{3, {{user(1), 1}}}, {7, {{user(2), 1}}}, {9, {{user(3), 1}}}});
    db_cursor* cursor = nullptr;
    std::vector<qib_mtype_t> kinds;
    int calls = 0;
    // The limit of 10 calls turns a cursor that is never closed into a failed count instead of an
    // endless loop.
    do {
        rd([&] {
            db_policy_info_t info{};
            EXPECT_EQ(db__security_policy_get_info_80(q.h, p, &cursor, &info, 1), DB_OK);
            // The first three calls deliver kinds 3, 7 and 9. The fourth delivers none, which is
            // why a count of 0 has to be accepted here.
            EXPECT_LE(info.count, 1u);
            for (std::uint32_t i = 0; i < info.count; ++i) kinds.push_back(info.entries[i].mtype);
            db__security_policy_free_data_80(&info);
        });
        ++calls;
    } while (cursor != nullptr && calls < 10);
    EXPECT_EQ(kinds, (std::vector<qib_mtype_t>{3, 7, 9}));
    EXPECT_EQ(calls, 4);  // the last batch was full: one more call closes the read

    // A resumed read whose last kind is gone answers 8.
    rd([&] {
        db_policy_info_t info{};
        EXPECT_EQ(db__security_policy_get_info_80(q.h, p, &cursor, &info, 1), DB_OK);
        db__security_policy_free_data_80(&info);
    });
    // The cursor now stands after kind 3, the one kind delivered. Without an open cursor the next
    // call would begin a new read and the case below would not be reached.
    ASSERT_NE(cursor, nullptr);
    // The set replaces the whole policy, so kinds 3 and 9 go and 7 stays. The resumed read fails
    // even though 7 would have been the next kind, because its starting point, kind 3, can't be
    // found any more.
    set_policy(p, {{7, {{user(2), 1}}}});
    rd([&] {
        db_policy_info_t info{};
        EXPECT_EQ(db__security_policy_get_info_80(q.h, p, &cursor, &info, 1), DB_NO_SUCH_DBID);
        EXPECT_EQ(info.count, 0u);
    });
    // The failing call closes the cursor as well: the caller gets it back null together with an
    // empty info and has nothing to resume.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(q.check(), "");
}

// Of the negative sizes -1 is the exception, since it asks for everything. Zero is refused here
// although a role map read accepts it and then answers with the policy alone.
TEST_F(Acl, PolicyReadBatchesOfZeroAndNegativeSizesAreRefused) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    for (int batch : {0, -2, -45}) {
        db_cursor* cursor = nullptr;
        const std::string printed = failing([&] {
            db_policy_info_t info{};
            db__security_policy_get_info_80(q.h, p, &cursor, &info, batch);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << batch;
        // The refusal comes without a cursor being left open, so the caller has none to close.
        EXPECT_EQ(cursor, nullptr);
    }
}

// A set that is refused must leave the stored policy and the principal counts as they were. The
// policy is therefore given one good entry first and compared with itself at the end.
TEST_F(Acl, IdentitiesThatCannotBeStoredAreRefusedAndNothingChanges) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    set_policy(p, {{5, {{user(1001), 0x1}}}});
    const kind_rows before = read_policy(p);
    tbs_sid_acl_id_t domain = ident(TBS_ACL_ID_KIND_DOMAIN);
    domain.domain = const_cast<char*>("corp");
    // The bad identity comes second, after a good kind that names user 1002. If kinds were written
    // as they were checked, 1002 would already have a principal when the refusal came; the count
    // of 0 at the end rules that out.
    const policy_info with_domain{{5, {{user(1002), 1}}}, {8, {{domain, 0x1}}}};
    // Kinds 45 and -1 lie just outside the two ends of the range a policy may carry. The pair
    // after them breaks another rule: a kind may be given once in a set, even if its two ACLs name
    // different users.
    const policy_info kind_45{{45, {{user(1002), 1}}}};
    const policy_info kind_negative{{-1, {{user(1002), 1}}}};
    const policy_info kind_twice{{5, {{user(1002), 1}}}, {5, {{user(1003), 1}}}};
    for (const policy_info* bad : {&with_domain, &kind_45, &kind_negative, &kind_twice}) {
        const std::string printed = failing([&] {
            std::uint32_t regenerated = 0;
            tbs_dbid_t failed = 0;
            db__security_policy_set_info_80(q.h, p, &bad->info, &regenerated, &failed);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos);
    }
    // An identity kind the model does not know, given in the raw form.
    tbs_acl_cooked_ent_t odd{};
    odd.id = ident(8);
    odd.mask = 1;
    tbs_acl_cooked_info_t cooked{1, &odd};
    const tbs_acl_pvt_t raw{0, nullptr, &cooked};
    tbs_sid_acl_h_t acl = nullptr;
    // The ACL handle itself accepts identity kind 8, and this assertion makes sure of it. The
    // refusal that follows thus comes from the policy set and not from building the ACL.
    ASSERT_EQ(tbs_sid_acl_set_acl(&acl, &raw), 0);
    qib_policy_obj_acl_t pair{5, acl};
    const db_policy_info_t odd_info{&pair, 1};
    // The printed text is not compared for this identity. What counts is that the call is refused
    // and that the policy reads back unchanged afterwards.
    failing([&] {
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        db__security_policy_set_info_80(q.h, p, &odd_info, &regenerated, &failed);
    });
    // The handle belongs to the test whether or not the set succeeds, so it is freed here after
    // the refused call.
    tbs_sid_acl_free(&acl);
    EXPECT_EQ(read_policy(p), before);
    EXPECT_EQ(refs(user(1002)), 0);
    EXPECT_EQ(q.check(), "");
}

// A role is keyed by its text "Role:<name>" in 256 bytes when an effective
// ACL is computed: a name of 250 characters is the longest that can take
// part, and 251 is refused wherever a caller hands a role in, before
// anything is written (it used to end the process at the rebuild).
TEST_F(Acl, RoleNamesTooLongToComputeAreRefusedAndNothingChanges) {
    // The prefix "Role:" takes 5 bytes, a name of 250 characters brings it to 255, and the closing
    // null byte fills the 256. A name of 251 would need 257. Two names of the full length are used
    // so that the limit is reached both as a role and as a bound identity.
    const std::string longest(250, 'r'), other(250, 's'), too_long(251, 'r');
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    set_policy(p, {{5, {{role(longest.c_str()), 0x1}}}});
    // The long role in the policy is replaced by what it is bound to: user 1001 and the other long
    // role, each with mask 0x1. A role that is named as a bound identity shows up in the effective
    // ACL as a role entry.
    set_rolemap(rm, p, {{longest.c_str(), {user(1001), role(other.c_str())}}});
    const kind_rows before = {
        {5,
         {{TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x1}, {TBS_ACL_ID_KIND_ROLE, other, 0x1}}}};
    ASSERT_EQ(read_eacl(rm), before);
    // Kept as a value to compare with after the refusals, so the check below is about change and
    // not about how many places name the role.
    const int role_refs = refs(role(other.c_str()));

    // A role can come in at three places, and each is tried with the name of 251 characters: as an
    // identity in a policy entry, as the role of a binding, and as an identity bound to a role.
    const policy_info in_policy{{5, {{role(too_long.c_str()), 0x2}}}};
    std::string printed = failing([&] {
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        db__security_policy_set_info_80(q.h, p, &in_policy.info, &regenerated, &failed);
    });
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos);
    const bindings as_role = {{too_long.c_str(), {user(1002)}}};
    const bindings as_bound = {{longest.c_str(), {role(too_long.c_str())}}};
    for (const bindings* bad : {&as_role, &as_bound}) {
        // The info below holds just the handle of this map, so the map has to stay alive until the
        // set call has returned.
        rolemap_acl map(*bad);
        const qib_rolemap_info_t info{p, map.h};
        printed = failing([&] {
            std::uint32_t regenerated = 0;
            db__security_rolemap_set_info_80(q.h, rm, &info, &regenerated);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos);
    }
    // The comparison covers more than the role map: had the refused policy been stored, a rebuild
    // would have dropped the entries that come from the long role with mask 0x1.
    EXPECT_EQ(read_eacl(rm), before);
    EXPECT_EQ(refs(role(other.c_str())), role_refs);
    EXPECT_EQ(refs(role(too_long.c_str())), 0);
    EXPECT_EQ(refs(user(1002)), 0);
    EXPECT_EQ(q.check(), "");
}

// ---- Role maps and effective ACLs ---------------------------------------------------------------

TEST_F(Acl, AnEffectiveAclReplacesRolesByTheirIdentities) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    // The role "unbound" has no binding, so its mask 0x8 turns up nowhere in the effective ACL.
    // Everyone is no role and passes through unchanged, while "dev" becomes one entry for each of
    // its two identities in both kinds.
    set_policy(p, {{5, {{role("dev"), 0x1}, {everyone(), 0x2}, {role("unbound"), 0x8}}},
                   {8, {{role("dev"), 0x4}}}});
    set_rolemap(rm, p, {{"dev", {user(1001), group(2001)}}});
    const kind_rows want = {{5,
                             {{TBS_ACL_ID_KIND_EVERYONE, "", 0x2},
                              {TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x1},
                              {TBS_ACL_ID_KIND_GROUP, sid_text(gsid(2001)), 0x1}}},
                            {8,
                             {{TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x4},
                              {TBS_ACL_ID_KIND_GROUP, sid_text(gsid(2001)), 0x4}}}};
    // Within a kind the entries come in principal dbid order: the principals
    // were made in the order the policy and then the bindings named them.
    EXPECT_EQ(read_eacl(rm), want);
    rd([&] {
        db::eng e(q.h);
        S::eff_acl::record r = db::read_record<S::eff_acl::record>(e, S::eff_acl::rolemap, rm);
        EXPECT_EQ(r.policy, p);
        // Kind 5 has three entries (Everyone, user 1001, group 2001) and kind 8 has two, so the
        // stored count is 5.
        EXPECT_EQ(r.nentries, 5);
    });
    // Principals: the role and its identities from the binding, again from
    // the entries of the effective ACL.
    EXPECT_EQ(refs(user(1001)), 1 + 2);
    // Two policy entries and the role of one binding. The effective ACL adds nothing, because
    // "dev" was replaced there by user 1001 and group 2001.
    EXPECT_EQ(refs(role("dev")), 2 + 1);
    // The policy entry is the one reference: a role without a binding leaves no trace in the
    // effective ACL.
    EXPECT_EQ(refs(role("unbound")), 1);
    EXPECT_EQ(refs(everyone()), 1 + 1);
    EXPECT_EQ(q.check(), "");
}

// An effective ACL is rebuilt for each of three reasons in turn: a new policy content, new
// bindings, and another policy for the role map. After each, the dbid must be the same and the
// file's verdicts must follow the new content.
TEST_F(Acl, RebuildsKeepTheEffectiveAclDbidSoObjectsStayGoverned) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t p2 = create(QIB_MTYPE_POLICY, "p2");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    set_policy(p, {{5, {{role("dev"), 0x1}}}});
    set_rolemap(rm, p, {{"dev", {user(1001)}}});
    const tbs_dbid_t eacl = eacl_of(rm);
    ASSERT_NE(eacl, 0u);
    EXPECT_NE(eacl & DB_DBID_OTHER_BIT, 0u);
    const tbs_dbid_t file = create(QIB_MTYPE_FILE_ELEM, "f");
    govern(file, rm);
    const caller u1001(1001, 100);
    // The file's effective ACL grants user 1001 mask 0x1 through "dev", so asking for 0x4 is
    // denied. The later steps change this one answer without touching the file.
    EXPECT_EQ(verdict(file, 0, u1001, 0x4), 0);

    set_policy(p, {{5, {{role("dev"), 0x4}}}});  // the policy changes
    EXPECT_EQ(eacl_of(rm), eacl);
    EXPECT_EQ(verdict(file, 0, u1001, 0x4), 1);
    set_rolemap(rm, 0, {{"dev", {user(1002)}}});  // the bindings change, policy kept
    EXPECT_EQ(eacl_of(rm), eacl);
    // "dev" now stands for user 1002, so 1001 loses the 0x4 it had a step earlier and 1002 gains
    // it. That 1002 gets 0x4 also shows that policy p was kept when 0 was given.
    EXPECT_EQ(verdict(file, 0, u1001, 0x4), 0);
    EXPECT_EQ(verdict(file, 0, caller(1002, 100), 0x4), 1);
    // No role map uses p2 yet. Its entry names user 1001 directly, so the grant of 0x10 below
    // doesn't depend on the bindings, where "dev" is now user 1002.
    set_policy(p2, {{5, {{user(1001), 0x10}}}});
    txn([&] {
        std::uint32_t regenerated = 0;
        db__security_rolemap_set_policy_80(q.h, rm, p2,
                                           &regenerated);  // the policy binding changes
        // The flag tells the caller that the change of policy led to a rebuild of the effective
        // ACL.
        EXPECT_EQ(regenerated, 1u);
    });
    EXPECT_EQ(eacl_of(rm), eacl);
    EXPECT_EQ(verdict(file, 0, u1001, 0x10), 1);
    rd([&] { EXPECT_EQ(db__obj_get_rolemap_80(q.h, file), rm); });
    // Three rebuilds leave one record: each replaces the content under the existing dbid and adds
    // no second effective ACL.
    EXPECT_EQ(records(S::eff_acl::rec), 1);
    EXPECT_EQ(q.check(), "");
}

// The number of entries is kept in three ways that must agree after each rebuild: the count in the
// effective ACL's record, the entry records themselves, and the references of the principals
// named.
TEST_F(Acl, RebuildsThatGrowShrinkOrRenameEntriesKeepEveryCountRight) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    set_policy(p, {{5, {{role("dev"), 0x1}, {user(1003), 0x2}}}});
    set_rolemap(rm, p, {{"dev", {user(1001)}}});
    const tbs_dbid_t eacl = eacl_of(rm);
    // Reads the count stored in the effective ACL's record. It can be compared with the number of
    // all entry records because this test has a single role map.
    auto entries = [&] {
        int n = 0;
        rd([&] {
            db::eng e(q.h);
            n = db::read_record<S::eff_acl::record>(e, S::eff_acl::rolemap, rm).nentries;
        });
        return n;
    };
    // Grows: three kinds, the bound user named in two of them.
    set_policy(p, {{5, {{role("dev"), 0x1}, {user(1003), 0x2}}},
                   {8, {{role("dev"), 0x4}, {everyone(), 0x8}}},
                   {9, {{user(1004), 0x10}}}});
    EXPECT_EQ(eacl_of(rm), eacl);
    // Entries follow the age of the principals, not the order in the policy. User 1003 was named
    // by the first policy and comes before 1001, which the bindings brought in. Everyone was first
    // named by the second set, so it comes after 1001 in kind 8.
    EXPECT_EQ(read_eacl(rm),
              (kind_rows{{5,
                          {{TBS_ACL_ID_KIND_USER, sid_text(usid(1003)), 0x2},
                           {TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x1}}},
                         {8,
                          {{TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x4},
                           {TBS_ACL_ID_KIND_EVERYONE, "", 0x8}}},
                         {9, {{TBS_ACL_ID_KIND_USER, sid_text(usid(1004)), 0x10}}}}));
    // Two entries under kind 5, two under kind 8 and one under kind 9. The stored count and the
    // entry records both have to say 5.
    EXPECT_EQ(entries(), 5);
    EXPECT_EQ(records(S::eff_acl_entry::rec), 5);
    EXPECT_EQ(refs(user(1001)), 1 + 2);  // the binding, two entries
    EXPECT_EQ(refs(user(1003)), 1 + 1);
    EXPECT_EQ(refs(user(1004)), 1 + 1);
    EXPECT_EQ(refs(everyone()), 1 + 1);

    // Shrinks and renames: 1003 and Everyone leave, 1005 comes.
    set_policy(p, {{9, {{user(1005), 0x20}, {role("dev"), 0x40}}}});
    EXPECT_EQ(eacl_of(rm), eacl);
    // The policy names user 1005 first, yet 1001 is read first: its principal has existed since
    // the bindings were set, while that of 1005 was made by this last set.
    EXPECT_EQ(read_eacl(rm), (kind_rows{{9,
                                         {{TBS_ACL_ID_KIND_USER, sid_text(usid(1001)), 0x40},
                                          {TBS_ACL_ID_KIND_USER, sid_text(usid(1005)), 0x20}}}}));
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(records(S::eff_acl_entry::rec), 2);
    // One binding and one entry, down from 1 + 2. The rebuild has to give back the references of
    // the entries it replaces as well as take those of the new ones.
    EXPECT_EQ(refs(user(1001)), 1 + 1);
    EXPECT_EQ(refs(user(1005)), 1 + 1);
    EXPECT_EQ(refs(user(1003)), 0);  // gone with the policy's and the entry's references
    EXPECT_EQ(refs(user(1004)), 0);
    EXPECT_EQ(refs(everyone()), 0);
    EXPECT_EQ(records(S::eff_acl::rec), 1);
    EXPECT_EQ(q.check(), "");
}

// Follows a role map through the life of its policy: set without one, bound to one, keeping the
// bound dbid and the computed ACL after the policy is deleted, and at last deleted itself.
TEST_F(Acl, RoleMapPoliciesAndTheirDeletion) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    // A new role map set without a policy has an effective ACL with none.
    set_rolemap(rm, 0, {{"dev", {user(1)}}});
    // This read succeeds with an empty result. A role map that has no effective ACL at all is a
    // different case and answers DB_NO_SUCH_DBID, as at the end of this test.
    EXPECT_EQ(read_eacl(rm), kind_rows{});
    rd([&] {
        db::eng e(q.h);
        const auto r = db::read_record<S::eff_acl::record>(e, S::eff_acl::rolemap, rm);
        EXPECT_EQ(r.policy, 0u);
        EXPECT_EQ(r.nentries, 0);
    });
    set_policy(p, {{5, {{role("dev"), 0x1}}}});
    txn([&] {
        std::uint32_t regenerated = 0;
        db__security_rolemap_set_policy_80(q.h, rm, p, &regenerated);
    });
    const kind_rows with_policy = read_eacl(rm);
    // Makes sure that there is an entry to lose. Two empty results would also compare equal after
    // the deletion and prove nothing.
    ASSERT_EQ(with_policy.size(), 1u);
    // Deleting the policy leaves the effective ACL as it was.
    txn([&] { db__security_policy_delete_obj_80(q.h, p); });
    EXPECT_EQ(read_eacl(rm), with_policy);
    // Setting the role map with policy 0 keeps the policy it had.
    set_rolemap(rm, 0, {{"dev", {user(2)}}});
    rd([&] {
        qib_rolemap_info_t info{};
        db_cursor* cursor = nullptr;
        EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &info, 0), DB_OK);
        // The role map still gives the dbid of p although p has been deleted, since neither the
        // deletion nor the set with policy 0 clears it.
        EXPECT_EQ(info.policy, p);
        EXPECT_EQ(info.rolemap, nullptr);  // batch 0: the policy alone
        EXPECT_EQ(cursor, nullptr);
    });
    // Deleting the role map removes its records, effective ACL and principals.
    txn([&] { db__security_rolemap_delete_obj_80(q.h, rm); });
    EXPECT_EQ(eacl_of(rm), 0u);
    // The policy's own records went with its deletion earlier. The principals can reach 0 here
    // because the role map's bindings and effective ACL held the last references to them.
    for (int rec : {S::rolemap::rec, S::role_binding::rec, S::bound_identity::rec, S::eff_acl::rec,
                    S::eff_acl_entry::rec, S::principal::rec})
        EXPECT_EQ(records(rec), 0) << rec;
    read_eacl(rm, nullptr, DB_NO_SUCH_DBID);
    EXPECT_EQ(q.check(), "");
}

// The whole map is read once with -1 as a yardstick. The same map read in batches of 2 must then
// give the same bindings in the same order.
TEST_F(Acl, RoleMapReadsInBatchesResumeAfterTheLastRole) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    set_rolemap(rm, p,
                {{"a", {user(1), group(2)}}, {"b", {everyone()}}, {"c", {role("a"), user(3)}}});
    const auto names = binding_names;
    // Role b is bound to Everyone, which has no text, hence the trailing space. In the binding of
    // c the first identity is the role "a", written by its bare name.
    const std::vector<std::string> all = {"a " + std::string("UNIX:UID-1") + " UNIX:GID-2", "b ",
                                          "c a UNIX:UID-3"};
    rd([&] {
        qib_rolemap_info_t info{};
        db_cursor* cursor = nullptr;
        EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &info, -1), DB_OK);
        EXPECT_EQ(info.policy, p);
        EXPECT_EQ(names(info.rolemap), all);
        EXPECT_EQ(cursor, nullptr);
        db__security_rolemap_free_data_80(&info);
        // The free call sets the handle in info to null, so the caller isn't left with one that
        // was already released.
        EXPECT_EQ(info.rolemap, nullptr);
    });
    std::vector<std::string> got;
    db_cursor* cursor = nullptr;
    int calls = 0;
    do {
        rd([&] {
            qib_rolemap_info_t info{};
            EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &info, 2), DB_OK);
            for (const std::string& s : names(info.rolemap)) got.push_back(s);
            db__security_rolemap_free_data_80(&info);
        });
        ++calls;
    } while (cursor != nullptr && calls < 10);
    EXPECT_EQ(got, all);
    // The first call brings a and b and fills the batch. The second finds c alone, and a batch
    // that isn't full ends the read at once, so no extra call is needed.
    EXPECT_EQ(calls, 2);

    // A resumed read whose last binding is gone answers 8.
    rd([&] {
        qib_rolemap_info_t info{};
        EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &info, 1), DB_OK);
        db__security_rolemap_free_data_80(&info);
    });
    ASSERT_NE(cursor, nullptr);
    // The cursor stands after role a, and this set removes a while keeping b. The next call can't
    // find its place and fails, even though b would have been next.
    set_rolemap(rm, p, {{"b", {everyone()}}});
    rd([&] {
        qib_rolemap_info_t info{};
        EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &info, 1), DB_NO_SUCH_DBID);
        db__security_rolemap_free_data_80(&info);
    });
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(q.check(), "");
}

// A role map handle may carry two bindings of one role (they are one
// principal): a read in batches resumes after the binding it handed out,
// not after the first binding of that role.
TEST_F(Acl, RoleMapReadsInBatchesResumeAfterARepeatedRole) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    // The bindings below point into this array and don't hold the identities themselves, so it has
    // to live as long as they are in use.
    tbs_sid_acl_id_t ids[3] = {user(1), user(2), user(3)};
    tbs_acl_role_binding_t raw[3] = {
        {role("a"), 1, &ids[0]}, {role("a"), 1, &ids[1]}, {role("b"), 1, &ids[2]}};
    const tbs_rolemap_acl_bindings_t rec{3, raw};
    tbs_rolemap_acl_h_t map = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_set_bindings(&map, &rec), 0);
    const qib_rolemap_info_t info{p, map};
    txn([&] {
        std::uint32_t regenerated = 0;
        db__security_rolemap_set_info_80(q.h, rm, &info, &regenerated);
    });
    // The set is done and the role map is read back from the database from here on, so the handle
    // built for it can go.
    tbs_rolemap_acl_free(&map);

    std::vector<std::string> got;
    db_cursor* cursor = nullptr;
    int calls = 0;
    do {
        rd([&] {
            qib_rolemap_info_t part{};
            EXPECT_EQ(db__security_rolemap_get_info_80(q.h, rm, &cursor, &part, 1), DB_OK);
            for (const std::string& s : binding_names(part.rolemap)) got.push_back(s);
            db__security_rolemap_free_data_80(&part);
        });
    } while (cursor != nullptr && ++calls < 10);
    // Resuming by role name would go back to the first a each time: the calls would bring user 1,
    // then user 2, then user 2 again, without reaching b. The limit of 10 would then end the loop
    // and this comparison would fail.
    EXPECT_EQ(got, (std::vector<std::string>{"a UNIX:UID-1", "a UNIX:UID-2", "b UNIX:UID-3"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(q.check(), "");
}

// Role maps are found by the policy they are bound to, whether or not they carry bindings; the
// ones made here have none.
TEST_F(Acl, TheRoleMapsOfAPolicyAreListedOnceEachInBatchesOfOne) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t other = create(QIB_MTYPE_POLICY, "other");
    dbids rolemaps;
    for (const char* n : {"r1", "r2", "r3"}) {
        rolemaps.push_back(create(QIB_MTYPE_ROLEMAP, n));
        set_rolemap(rolemaps.back(), p, {});
    }
    // Bound to another policy, this role map must not turn up in the list of p.
    set_rolemap(create(QIB_MTYPE_ROLEMAP, "elsewhere"), other, {});
    dbids got;
    db_cursor* cursor = nullptr;
    int calls = 0;
    do {
        rd([&] {
            tbs_dbid_t out[1];
            int count = -1;
            db__security_policy_get_rolemaps_80(q.h, p, &cursor, 1, out, &count);
            EXPECT_LE(count, 1);
            for (int i = 0; i < count; ++i) got.push_back(out[i]);
        });
        ++calls;
    } while (cursor != nullptr && calls < 10);
    EXPECT_EQ(got, rolemaps);
    // Three full batches of one and a fourth, empty call that closes the cursor. A batch that is
    // exactly filled can't tell the caller that nothing follows.
    EXPECT_EQ(calls, 4);
    // Batch sizes below 1 are refused.
    failing([&] {
        tbs_dbid_t out[1];
        int count = 0;
        db__security_policy_get_rolemaps_80(q.h, p, &cursor, 0, out, &count);
    });
    EXPECT_EQ(cursor, nullptr);
}

// A query can hold a caller, a kind and a mask, each given by pointer and null when unused. The
// tests below set one at a time and count which of the stored entries come back.
TEST_F(Acl, EffectiveAclReadsFilterByCallerKindAndMask) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    set_policy(p, {{5,
                    {{everyone(), 0x1},
                     {user(1001), 0x2},
                     {group(2001), 0x4},
                     {group(2002), 0x4},
                     {owner_user(), 0x8},
                     {owner_group(), 0x10},
                     {user(1009), 0x2}}},
                   {2, {{user(1001), 0x20}}},
                   {8, {{user(1001), 0x2}}}});
    const tbs_dbid_t rm = default_rolemap(p);

    // The caller's own entries and the owner entries, not Everyone's or
    // another user's.
    const caller c(1001, 2001, {2002});
    db_eacl_query_whole_t mine{c.get(), nullptr, nullptr};
    const kind_rows got = read_eacl(0, &mine);  // 0: the default role map
    // The policy was given its kinds in the order 5, 2, 8. The read delivers them sorted as 2, 5,
    // 8, and all three remain because user 1001 has an entry in each.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 2);
    ASSERT_EQ(got[1].first, 5);
    // The order of entries depends on the principals' dbids, so the masks are sorted before they
    // are compared. This test is about which entries are chosen, not where they stand.
    std::vector<std::uint32_t> masks;
    for (const row& r : got[1].second) masks.push_back(r.mask);
    std::sort(masks.begin(), masks.end());
    // One 0x2 for user 1001, a 0x4 for each of the caller's two groups, and 0x8 and 0x10 for the
    // owner entries. Everyone's 0x1 is absent, and a second 0x2 would mean that user 1009's entry
    // had slipped in.
    EXPECT_EQ(masks, (std::vector<std::uint32_t>{0x2, 0x4, 0x4, 0x8, 0x10}));
    EXPECT_EQ(got[2].first, 8);

    // Kind 2 reads the file-element entries and is written back as 5.
    qib_mtype_t kind = 2;
    db_eacl_query_whole_t by_kind{nullptr, &kind, nullptr};
    const kind_rows files = read_eacl(rm, &by_kind);
    EXPECT_EQ(kind, 5);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, 5);
    // With no caller in the query all seven entries of kind 5 are delivered, Everyone and user
    // 1009 among them. The entry 0x20 stored under kind 2 itself isn't part of the answer.
    EXPECT_EQ(files[0].second.size(), 7u);

    std::uint32_t mask = 0x2;
    db_eacl_query_whole_t by_mask{nullptr, nullptr, &mask};
    const kind_rows twos = read_eacl(rm, &by_mask);
    // Kind 2 holds just the mask 0x20 and drops out altogether: a kind without a matching entry
    // isn't listed as an empty one.
    ASSERT_EQ(twos.size(), 2u);
    EXPECT_EQ(twos[0].second.size(), 2u);  // kind 5: users 1001 and 1009
    EXPECT_EQ(twos[1].first, 8);

    // The client form converts the credentials first.
    const credutl_sid_credentials_t sc = c.sid_credentials();
    db_eacl_query_t client{&sc, nullptr, nullptr};
    rd([&] {
        db_policy_info_t info{};
        db_cursor* cursor = nullptr;
        EXPECT_EQ(db__security_effective_acl_get_info_80(q.h, rm, &cursor, &info, -1, &client),
                  DB_OK);
        // The same caller as in the first read, so the same three kinds have to be found from the
        // credentials in their client form.
        EXPECT_EQ(info.count, 3u);
        db__security_effective_acl_free_data_80(&info);
    });
    // A role map without an effective ACL answers 8 and an empty info.
    const tbs_dbid_t bare = create(QIB_MTYPE_ROLEMAP, "bare");
    // This role map was created but never set. Setting one even without a policy gives it an empty
    // effective ACL, which reads with DB_OK.
    EXPECT_EQ(read_eacl(bare, nullptr, DB_NO_SUCH_DBID), kind_rows{});
    EXPECT_EQ(q.check(), "");
}

// Lists what an effective ACL governs. The order is by kind first and by dbid inside a kind,
// independent of the order in which the objects were put under the role map.
TEST_F(Acl, TheObjectsOfAnEffectiveAclInKindAndDbidOrder) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    const tbs_dbid_t rm2 = create(QIB_MTYPE_ROLEMAP, "rm2");
    set_rolemap(rm, p, {});
    set_rolemap(rm2, p, {});
    const tbs_dbid_t f1 = create(QIB_MTYPE_FILE_ELEM, "f1");
    const tbs_dbid_t d1 = create(QIB_MTYPE_DIR_ELEM, "d1");
    const tbs_dbid_t f2 = create(QIB_MTYPE_FILE_ELEM, "f2");
    const tbs_dbid_t other = create(QIB_MTYPE_FILE_ELEM, "other");
    // Governed in an order that matches neither creation nor kind, so a list that merely repeated
    // it would be noticed.
    for (tbs_dbid_t o : {f2, d1, f1}) govern(o, rm);
    // The second role map uses the same policy but has an effective ACL of its own, so this file
    // must not appear among the objects of the first.
    govern(other, rm2);
    const tbs_dbid_t eacl = eacl_of(rm);
    auto list = [&](qib_mtype_t kind, int batch, int* calls) {
        dbids got;
        db_cursor* cursor = nullptr;
        *calls = 0;
        do {
            rd([&] {
                // The caller provides room for batch dbids, and the call reports in count how many
                // it filled; just that many are taken over.
                std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
                int count = -1;
                db__security_rolemap_next_objs_80(q.h, eacl, kind, &cursor, batch, out.data(),
                                                  &count);
                got.insert(got.end(), out.begin(), out.begin() + count);
            });
            ++*calls;
        } while (cursor != nullptr && *calls < 10);
        return got;
    };
    int calls = 0;
    // Kind 0 asks for objects of every kind. The directory comes first although f1 was created
    // before it, and then the files by dbid. Three objects don't fill a batch of 10, so one call
    // is enough.
    EXPECT_EQ(list(0, 10, &calls), (dbids{d1, f1, f2}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list(0, 1, &calls), (dbids{d1, f1, f2}));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(list(QIB_MTYPE_FILE_ELEM, 2, &calls), (dbids{f1, f2}));
    // Two files fill the batch of 2 exactly, so a second call is needed to learn that there are no
    // more.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(list(QIB_MTYPE_DIR_ELEM, 5, &calls), (dbids{d1}));
    db_cursor* cursor = nullptr;
    failing([&] {
        tbs_dbid_t out[1];
        int count = 0;
        // Here -1 is no way to ask for everything as it is in the policy and role map reads: the
        // results go into an array of the caller's, so the size has to be a real one.
        db__security_rolemap_next_objs_80(q.h, eacl, 0, &cursor, -1, out, &count);
    });
    EXPECT_EQ(cursor, nullptr);
}

// ---- Principal queries ---------------------------------------------------------------------------

TEST_F(Acl, PrincipalQueriesListEachPolicyAndRoleMapOnce) {
    const tbs_dbid_t p1 = create(QIB_MTYPE_POLICY, "p1");
    const tbs_dbid_t p2 = create(QIB_MTYPE_POLICY, "p2");
    const tbs_dbid_t p3 = create(QIB_MTYPE_POLICY, "p3");
    set_policy(p1, {{5, {{user(1001), 1}}}, {8, {{user(1001), 2}}}, {9, {{role("dev"), 1}}}});
    set_policy(p2, {{5, {{group(7), 1}}}});
    set_policy(p3, {{3, {{user(1001), 1}}}});
    const tbs_dbid_t r1 = create(QIB_MTYPE_ROLEMAP, "r1");
    const tbs_dbid_t r2 = create(QIB_MTYPE_ROLEMAP, "r2");
    set_rolemap(r1, p2, {{"dev", {user(1001)}}, {"ops", {user(1001), group(7)}}});
    set_rolemap(r2, p2, {{"dev", {group(7)}}});

    // Runs either query without credentials and without a filter. The list is copied before it is
    // freed, so the result can be used after the call.
    auto query = [&](const tbs_sid_acl_id_t& id, bool rolemaps) {
        dbids got;
        rd([&] {
            tbs_dbid_t* list = nullptr;
            int count = -1;
            if (rolemaps)
                db__security_principal_get_rolemaps_whole_80(q.h, id, nullptr, 0, 0, &list, &count);
            else
                db__security_principal_get_policies_whole_80(q.h, id, nullptr, 0, 0, &list, &count);
            got.assign(list, list + count);
            // An empty result hands out a null list, and the free call below is made with that
            // null.
            if (count == 0) {
                EXPECT_EQ(list, nullptr);
            }
            db__security_principal_free_list_80(list);
        });
        return got;
    };
    // User 1001 has entries under kinds 5 and 8 of p1, but p1 is listed once. The policy p3
    // follows with its single entry.
    EXPECT_EQ(query(user(1001), false), (dbids{p1, p3}));
    EXPECT_EQ(query(group(7), false), (dbids{p2}));
    EXPECT_EQ(query(role("dev"), false), (dbids{p1}));
    // Role map r1 binds user 1001 to both "dev" and "ops" and is still listed once.
    EXPECT_EQ(query(user(1001), true), (dbids{r1}));
    EXPECT_EQ(query(group(7), true), (dbids{r1, r2}));
    // A role counts as named by a role map when it is the role of a binding, not just when it is
    // bound to another role. Both maps bind something to "dev".
    EXPECT_EQ(query(role("dev"), true), (dbids{r1, r2}));
    EXPECT_EQ(query(user(4242), false), dbids{});
    EXPECT_EQ(query(user(4242), true), dbids{});
    tbs_sid_acl_id_t domain = ident(TBS_ACL_ID_KIND_DOMAIN);
    // A policy can't store a domain identity, but asking for one is no error: the query answers
    // with an empty list.
    EXPECT_EQ(query(domain, false), dbids{});
    EXPECT_EQ(q.check(), "");
}

TEST_F(Acl, PrincipalQueriesFilterByPermissionWithoutLogging) {
    const tbs_dbid_t pd = create(QIB_MTYPE_POLICY, "default");
    const tbs_dbid_t p1 = create(QIB_MTYPE_POLICY, "p1");
    const tbs_dbid_t p2 = create(QIB_MTYPE_POLICY, "p2");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    // Policies are governed by kind 43 of their role map: user 1001 may
    // read through the default role map, and p2 has a role map of its own
    // that grants nothing.
    set_policy(pd, {{43, {{user(1001), 0x1}}}});
    default_rolemap(pd);
    // Given no policy, this role map gets an effective ACL without entries. An object it governs
    // therefore grants nothing, even to a user whom the default role map would allow.
    set_rolemap(rm, 0, {});
    set_policy(p1, {{5, {{group(7), 1}}}});
    set_policy(p2, {{5, {{group(7), 1}}}});
    govern(p2, rm);
    const caller c(1001, 100);
    const credutl_sid_credentials_t sc = c.sid_credentials();
    // Asks for the policies that name group 7, in the form that takes converted credentials or in
    // the client form. Policy "default" names user 1001 alone and so can't be in either answer.
    auto query = [&](int filter, bool client) {
        dbids got;
        rd([&] {
            tbs_dbid_t* list = nullptr;
            int count = -1;
            if (client)
                db__security_principal_get_policies_80(q.h, group(7), &sc, 0x1, filter, &list,
                                                       &count);
            else
                db__security_principal_get_policies_whole_80(q.h, group(7), c.get(), 0x1, filter,
                                                             &list, &count);
            got.assign(list, list + count);
            db__security_principal_free_list_80(list);
        });
        return got;
    };
    EXPECT_EQ(query(0, false), (dbids{p1, p2}));  // no filter flag: credentials unused
    // With the filter on, p1 falls to the default role map, where kind 43 gives user 1001 the 0x1
    // asked for. The role map of p2 gives nothing, so p2 is left out of the list without an error.
    EXPECT_EQ(query(1, false), (dbids{p1}));
    EXPECT_EQ(query(1, true), (dbids{p1}));
    // Leaving out p2 rests on a denied check, yet a filtered query must not record it as a denied
    // access.
    EXPECT_EQ(access_log(), "");
    EXPECT_EQ(q.check(), "");
}

// Goes through the db::ext entry points for creating and deleting, which must reach the same
// records that the other tests see through the security calls.
TEST_F(Acl, TheObjectLayerEntriesReachTheRecords) {
    const tbs_dbid_t p = create(QIB_MTYPE_POLICY, "p");
    const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "rm");
    txn([&] {
        db::ext::security_policy_create_obj(q.h, p);  // nothing until the first set
        db::ext::security_rolemap_create_obj(q.h, rm);
    });
    EXPECT_EQ(records(S::policy_acl::rec), 0);
    EXPECT_EQ(records(S::rolemap::rec), 0);
    set_policy(p, {{5, {{role("dev"), 1}}}});
    set_rolemap(rm, p, {{"dev", {user(1)}}});
    // Both objects are deleted in one transaction, the role map first. Principals such as "dev"
    // are shared by the two, so their records can go only when both deletions have given back
    // their references.
    txn([&] {
        db::ext::security_rolemap_delete_obj(q.h, rm);
        db::ext::security_policy_delete_obj(q.h, p);
    });
    for (int rec :
         {S::policy_acl::rec, S::policy_acl_entry::rec, S::rolemap::rec, S::role_binding::rec,
          S::bound_identity::rec, S::eff_acl::rec, S::eff_acl_entry::rec, S::principal::rec})
        EXPECT_EQ(records(rec), 0) << rec;
    EXPECT_EQ(q.check(), "");
}

// ---- Schema 54 ---------------------------------------------------------------------------------

TEST(Security54, AccessControlIsRefusedAndTheFreeOperationsWork) {
    // Stands outside the fixture because it needs a database in schema 54. The access control
    // calls must be refused there, while creating and deleting the objects and freeing results
    // have to work.
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    db_cursor* cursor = nullptr;
    const policy_info pinfo{{5, {{user(1), 1}}}};
    rolemap_acl map({{"dev", {user(1)}}});
    const qib_rolemap_info_t rinfo{0, map.h};
    db_policy_info_t info{};
    qib_rolemap_info_t rout{};
    std::uint32_t flag = 0;
    tbs_dbid_t d = 0, out[2];
    int count = 0;
    int v = 0;
    std::uint32_t mask = 0;
    const caller c(1, 1);
    const credutl_sid_credentials_t sc = c.sid_credentials();
    tbs_dbid_t* list = nullptr;
    // Each case pairs a name with one call. The lambdas share the variables above by reference,
    // and the cursor is handed over as well.
    expect_refused(
        q,
        {
            {"policy set",
             [&] { db__security_policy_set_info_54(q.h, 1, &pinfo.info, &flag, &d); }},
            {"policy get", [&] { db__security_policy_get_info_54(q.h, 1, &cursor, &info, -1); }},
            {"policy rolemaps",
             [&] { db__security_policy_get_rolemaps_54(q.h, 1, &cursor, 2, out, &count); }},
            {"rolemap set", [&] { db__security_rolemap_set_info_54(q.h, 1, &rinfo, &flag); }},
            {"rolemap policy", [&] { db__security_rolemap_set_policy_54(q.h, 1, 2, &flag); }},
            {"rolemap get", [&] { db__security_rolemap_get_info_54(q.h, 1, &cursor, &rout, -1); }},
            {"rolemap eacl", [&] { db__security_rolemap_get_eacl_54(q.h, 1); }},
            {"eacl whole",
             [&] {
                 db__security_effective_acl_get_info_whole_54(q.h, 0, &cursor, &info, -1, nullptr);
             }},
            {"eacl",
             [&] { db__security_effective_acl_get_info_54(q.h, 0, &cursor, &info, -1, nullptr); }},
            {"rolemap objects",
             [&] { db__security_rolemap_next_objs_54(q.h, 1, 0, &cursor, 2, out, &count); }},
            {"check whole", [&] { db__obj_check_permission_whole_54(q.h, 1, 11, c.get(), 1, &v); }},
            {"check", [&] { db__obj_check_permission_54(q.h, 1, 11, &sc, 1, &v); }},
            {"check through the object layer",
             [&] { db::ext::obj_check_permission(q.h, 1, 0, &sc, 1, &v); }},
            {"get whole", [&] { db__obj_get_permission_whole_54(q.h, 1, c.get(), &mask); }},
            {"get", [&] { db__obj_get_permission_54(q.h, 1, &sc, &mask); }},
            {"policies whole",
             [&] {
                 db__security_principal_get_policies_whole_54(q.h, user(1), nullptr, 0, 0, &list,
                                                              &count);
             }},
            {"policies",
             [&] {
                 db__security_principal_get_policies_54(q.h, user(1), nullptr, 0, 0, &list, &count);
             }},
            {"rolemaps whole",
             [&] {
                 db__security_principal_get_rolemaps_whole_54(q.h, user(1), nullptr, 0, 0, &list,
                                                              &count);
             }},
            {"rolemaps",
             [&] {
                 db__security_principal_get_rolemaps_54(q.h, user(1), nullptr, 0, 0, &list, &count);
             }},
        },
        &cursor);
    // The process went on.  Policy and role map objects come and go without
    // records, and the free operations work in schema 54.
    ASSERT_EQ(q.update([&](auto) {
        db__security_policy_create_obj_54(q.h, 1);
        db__security_rolemap_create_obj_54(q.h, 2);
        db__security_policy_delete_obj_54(q.h, 1);
        db__security_rolemap_delete_obj_54(q.h, 2);
    }),
              DB_OK);
    // No read can deliver data in schema 54, so the test builds by hand what a read would hand
    // out: an array from stg_malloc with one ACL handle in it. The free call releases both and
    // sets the array pointer to null.
    db_policy_info_t got{
        static_cast<qib_policy_obj_acl_t*>(stg_malloc(sizeof(qib_policy_obj_acl_t))), 1};
    ASSERT_EQ(tbs_sid_acl_create(&got.entries[0].acl), 0);
    db__security_policy_free_data_54(&got);
    EXPECT_EQ(got.entries, nullptr);
    db_policy_info_t eacl{
        static_cast<qib_policy_obj_acl_t*>(stg_malloc(sizeof(qib_policy_obj_acl_t))), 1};
    ASSERT_EQ(tbs_sid_acl_create(&eacl.entries[0].acl), 0);
    db__security_effective_acl_free_data_54(&eacl);
    qib_rolemap_info_t r{0, nullptr};
    ASSERT_EQ(tbs_rolemap_acl_create(&r.rolemap), 0);
    db__security_rolemap_free_data_54(&r);
    EXPECT_EQ(r.rolemap, nullptr);
    // The list has to come from stg_malloc, as the free call releases it. Null must be accepted
    // too, because a query without results hands out a null list.
    db__security_principal_free_list_54(static_cast<tbs_dbid_t*>(stg_malloc(8)));
    db__security_principal_free_list_54(nullptr);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
