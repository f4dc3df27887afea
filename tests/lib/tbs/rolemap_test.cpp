// Role maps and the effective ACL.
#include <string>
#include <vector>

#include "acl_fixture.h"
#include "ks/stg.h"

namespace {

// Exercises role maps, which bind a role name to a list of ids, and then the step that flattens a
// policy ACL through such a map into an effective ACL. map_holder and sid_acl_holder tie a handle
// to a test's scope, so an ASSERT that leaves the test early still frees it. Handles a call hands
// back, such as copies and generated ACLs, are plain pointers that the test must free by hand.
// Refusals are checked twice, by status code and by the text the fixture collects.
struct map_holder {
    tbs_rolemap_acl_h_t map = nullptr;
    map_holder() { EXPECT_EQ(tbs_rolemap_acl_create(&map), 0); }
    ~map_holder() { tbs_rolemap_acl_free(&map); }
};

// Starts the cursor at 0 and lets the iterator advance it until it returns null. Names come out in
// the map's own order, which lets a test check that order.
std::vector<std::string> role_names(tbs_rolemap_acl_h_t map) {
    std::vector<std::string> out;
    std::uint32_t i = 0;
    while (tbs_acl_role_binding_t* b = tbs_rolemap_acl_next_role_binding(map, &i))
        out.emplace_back(b->role.name);
    return out;
}

}  // namespace

TEST_F(AclTest, BindingsAddRemoveAndOrder) {
    map_holder m;
    tbs_sid_acl_id_t a = role("a"), b = role("b"), c = role("c");
    tbs_sid_acl_id_t u1 = user(1), u2 = user(2);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &u1), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &b, &u1), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &c, &u2), 0);
    // Binding the same pair again succeeds and adds nothing: role a still holds one id below.
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &u1), 0);  // already bound
    EXPECT_EQ(tbs_rolemap_acl_num_role_binding_ids(tbs_rolemap_acl_find_role_binding(m.map, &a)),
              1u);
    // A role name in another letter case finds the binding.
    tbs_sid_acl_id_t upper = role("A");
    EXPECT_NE(tbs_rolemap_acl_find_role_binding(m.map, &upper), nullptr);

    ASSERT_EQ(tbs_rolemap_acl_remove_role_binding(m.map, &a, &u1), 0);
    // Taking the last id out of a removes its whole binding. The rest come back as c, then b,
    // although b was added first, so callers can't count on insertion order.
    EXPECT_EQ(role_names(m.map), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(tbs_rolemap_acl_remove_role_binding(m.map, &a, &u1), TBS_ST_NOT_FOUND);
    // Role b exists but does not hold u2; that gives the same status as a role with no binding.
    EXPECT_EQ(tbs_rolemap_acl_remove_role_binding(m.map, &b, &u2), TBS_ST_NOT_FOUND);

    // The caller's role record is never changed.
    tbs_sid_acl_id_t mine = role("mine");
    // mine only borrows this literal, so nothing may write to it or free it. The stored binding
    // must end up with an empty domain while mine keeps its own.
    mine.domain = const_cast<char*>("keep");
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &mine, &u1), 0);
    EXPECT_STREQ(mine.domain, "keep");
    EXPECT_STREQ(tbs_rolemap_acl_find_role_binding(m.map, &mine)->role.domain, "");
}

TEST_F(AclTest, RoleChecksOnBinding) {
    map_holder m;
    tbs_sid_acl_id_t u = user(1), notrole = user(3), dash = role("-x");
    // A wrong kind of id and a malformed role name give different status codes: EINVAL for the
    // user id used as a role, ERROR for the name with a leading dash.
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &notrole, &u), TBS_ST_EINVAL);
    EXPECT_TRUE(printed_has("must be a role"));
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &dash, &u), TBS_ST_ERROR);
    EXPECT_TRUE(printed_has("Invalid role name \"-x\"."));
    // A refused add must not leave an empty binding behind.
    EXPECT_EQ(tbs_rolemap_acl_num_role_bindings(m.map), 0u);
}

TEST_F(AclTest, CircularBindingsAreRefused) {
    map_holder m;
    tbs_sid_acl_id_t a = role("A"), b = role("B"), c = role("C"), u = user(1);
    // A role bound to itself is the smallest possible cycle.
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &a), TBS_ST_EINVAL);
    EXPECT_TRUE(printed_has("Role: A is circularly defined."));
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &b), 0);  // B under A
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &b, &c), 0);  // C under B
    // Cleared so that the message checked next can only come from the next call.
    printed.clear();
    // A already holds B and B holds C, so A under C would close the ring. The message names C, the
    // role being added to, not the member.
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &c, &a), TBS_ST_EINVAL);  // A under C
    EXPECT_TRUE(printed_has("Role: C is circularly defined."));
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &u), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &b, &u), 0);
    // Membership is followed through nested roles, C being in A by way of B, but in one direction
    // only: A is not in C.
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &a, &c), 1);
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &c, &a), 0);
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &a, &u), 1);
}

TEST_F(AclTest, StoredCycleDoesNotHangTheLookup) {
    map_holder m;
    tbs_sid_acl_id_t a = role("A"), b = role("B"), c = role("C"), u = user(1);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &a, &b), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &b, &u), 0);
    // Plant A under B behind the checks, as a damaged stored map could hold.
    tbs_acl_role_binding_t* bb = tbs_rolemap_acl_find_role_binding(m.map, &b);
    ASSERT_NE(bb, nullptr);
    // Growing the array may move it, so the result is stored back before the new slot is written.
    // The slot is zeroed before the copy and count is raised last, so a failed copy leaves it
    // outside the counted ids.
    void* grown = stg_array_ensure(bb->ids, bb->count);
    ASSERT_NE(grown, nullptr);
    bb->ids = static_cast<tbs_sid_acl_id_t*>(grown);
    bb->ids[bb->count] = {};
    ASSERT_EQ(tbs_sid_acl_copy_id(&a, &bb->ids[bb->count]), 0);
    ++bb->count;
    // A and B now hold each other. The lookups must still end, with 0 for C, which has no binding,
    // and with 1 for u, which is in A through B.
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &c, &u), 0);
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &a, &u), 1);
    EXPECT_EQ(tbs_acl_id_in_role(m.map, &c, &a), 0);
}

TEST_F(AclTest, ReplaceBinding) {
    map_holder m;
    tbs_sid_acl_id_t r = role("dev"), u1 = user(1), u2 = user(2), u3 = user(3);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &r, &u1), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &r, &u2), 0);
    // The id to be replaced, u3, isn't bound yet, so the call reports it and the list stays as it
    // was.
    EXPECT_EQ(tbs_rolemap_acl_replace_role_binding(m.map, &r, &u3, &u1), TBS_ST_NOT_FOUND);
    // Turning u1 into an id that is already listed must not leave it there twice: {u1, u2} becomes
    // {u2}, hence the count of 1.
    ASSERT_EQ(tbs_rolemap_acl_replace_role_binding(m.map, &r, &u1, &u2), 0);  // u2 already there
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(m.map, &r);
    ASSERT_EQ(b->count, 1u);
    // b was looked up before this call and is read after it, so the binding record has to stay in
    // place while its id changes.
    ASSERT_EQ(tbs_rolemap_acl_replace_role_binding(m.map, &r, &u2, &u3), 0);
    EXPECT_NE(tbs_rolemap_acl_find_binding_id(b, &u3), nullptr);
    EXPECT_EQ(tbs_rolemap_acl_find_binding_id(b, &u2), nullptr);
}

TEST_F(AclTest, CopiesCompareAndReplaceSids) {
    map_holder m;
    tbs_sid_acl_id_t r1 = role("one"), r2 = role("two"), u1 = user(1), u2 = user(2), g1 = group(5),
                     g2 = group(6), e = kind_only(TBS_ACL_ID_KIND_EVERYONE);
    // The mixed order of users, groups and everyone matters: it fixes the order of the ids checked
    // after the sids are replaced.
    for (auto* id : {&u1, &u2, &g1, &e, &g2})
        ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &r1, id), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &r2, &u2), 0);

    tbs_rolemap_acl_h_t copy = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_copy(m.map, &copy), 0);
    // The compare gives 1 for equal maps and 0 for different ones, unlike strcmp.
    EXPECT_EQ(tbs_rolemap_acl_cmp(&m.map, &copy), 1);
    EXPECT_EQ(tbs_rolemap_contains_id(copy, &g2), 1);
    // If the copy shared its bindings with m, this removal would change both and the next compare
    // would still give 1.
    ASSERT_EQ(tbs_rolemap_acl_remove_role_binding(copy, &r2, &u2), 0);
    EXPECT_EQ(tbs_rolemap_acl_cmp(&m.map, &copy), 0);
    tbs_rolemap_acl_free(&copy);

    // The first sid stands in for every user and the second for every group. The five ids u1, u2,
    // g1, e, g2 of role one thus shrink to user 100, group 200 and everyone, in order of first
    // appearance.
    const credutl_sid_t sids[2] = {credutl_uid_to_sid(100), credutl_gid_to_sid(200)};
    tbs_rolemap_acl_h_t replaced = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_replace_sid_ids(m.map, sids, &replaced), 0);
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(replaced, &r1);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->count, 3u);
    EXPECT_EQ(b->ids[0].kind, TBS_ACL_ID_KIND_USER);
    EXPECT_EQ(credutl_sid_to_uid(&b->ids[0].sid), 100);
    EXPECT_EQ(b->ids[1].kind, TBS_ACL_ID_KIND_GROUP);
    EXPECT_EQ(credutl_sid_to_gid(&b->ids[1].sid), 200);
    EXPECT_EQ(b->ids[2].kind, TBS_ACL_ID_KIND_EVERYONE);
    tbs_rolemap_acl_free(&replaced);

    tbs_rolemap_acl_h_t none = nullptr, none2 = nullptr;
    // Two null maps count as equal, while a null map differs from a filled one.
    EXPECT_EQ(tbs_rolemap_acl_cmp(&none, &none2), 1);
    EXPECT_EQ(tbs_rolemap_acl_cmp(&none, &m.map), 0);
}

// ---- Effective ACL ------------------------------------------------------------

namespace {

struct sid_acl_holder {
    tbs_sid_acl_h_t acl = nullptr;
    sid_acl_holder() { EXPECT_EQ(tbs_sid_acl_create(&acl), 0); }
    ~sid_acl_holder() { tbs_sid_acl_free(&acl); }
    // Returns void because ASSERT_EQ needs that. A failure here leaves only this function, and the
    // calling test runs on.
    void set(tbs_sid_acl_id_t id, tbs_acl_permission_set_t mask) {
        ASSERT_EQ(tbs_sid_acl_set_entry(acl, &id, mask), 0);
    }
};

}  // namespace

TEST_F(AclTest, EffectiveAclMergesByIdentity) {
    sid_acl_holder policy;
    // The policy spells the role "Dev" and the map "dev", so the merge only works if role names
    // match without regard to case.
    policy.set(role("Dev"), 0x1);  // Read
    policy.set(user(7), 0x2);      // Change
    policy.set(kind_only(TBS_ACL_ID_KIND_EVERYONE), 0x10);
    map_holder m;
    tbs_sid_acl_id_t dev = role("dev"), u = user(7), g = group(8), nested = role("ops"),
                     e = kind_only(TBS_ACL_ID_KIND_EVERYONE), unused = role("unused");
    for (auto* id : {&u, &g, &nested, &e})
        ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &dev, id), 0);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &unused, &u), 0);

    // Tracing is switched on before the call because a bound role that the policy lacks is no
    // error: the call returns 0 and only a printed notice tells of it.
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys("tbs_acl");
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_generate_effective_acl(policy.acl, m.map, &out), 0);
    EXPECT_TRUE(printed_has("The role name \"unused\" is not defined in the specified policy."));
    // Role dev gives 0x1 to each of its four ids. User 7 gets 0x2 | 0x1 = 0x3 and everyone 0x10 |
    // 0x1 = 0x11, while the group and role ops have 0x1 alone. Ids the policy names itself come
    // first.
    ASSERT_EQ(tbs_sid_acl_num_entries(out), 4u);
    const tbs_acl_cooked_ent_t* ents = out->cooked->entries;
    EXPECT_EQ(ents[0].id.kind, TBS_ACL_ID_KIND_USER);
    EXPECT_EQ(ents[0].mask, 0x3u);
    EXPECT_EQ(ents[1].id.kind, TBS_ACL_ID_KIND_EVERYONE);
    EXPECT_EQ(ents[1].mask, 0x11u);
    EXPECT_EQ(ents[2].id.kind, TBS_ACL_ID_KIND_GROUP);
    EXPECT_EQ(ents[2].mask, 0x1u);
    EXPECT_EQ(ents[3].id.kind, TBS_ACL_ID_KIND_ROLE);  // expanded one level only
    EXPECT_STREQ(ents[3].id.name, "ops");
    EXPECT_EQ(ents[3].mask, 0x1u);
    tbs_sid_acl_free(&out);
}

TEST_F(AclTest, EffectiveAclLaterRoleEntryWinsAndFailures) {
    sid_acl_holder policy;
    policy.set(role("dev"), 0x1);
    // A second entry in another letter case is the same identity for set_entry,
    // so build the later one by hand as stored data may hold it.
    tbs_sid_acl_id_t later = role("DEV");
    void* grown = stg_array_ensure(policy.acl->cooked->entries, 1);
    ASSERT_NE(grown, nullptr);
    policy.acl->cooked->entries = static_cast<tbs_acl_cooked_ent_t*>(grown);
    policy.acl->cooked->entries[1] = {};
    ASSERT_EQ(tbs_sid_acl_copy_id(&later, &policy.acl->cooked->entries[1].id), 0);
    policy.acl->cooked->entries[1].mask = 0x4;
    policy.acl->cooked->count = 2;
    map_holder m;
    tbs_sid_acl_id_t dev = role("dev"), u = user(1);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(m.map, &dev, &u), 0);
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_generate_effective_acl(policy.acl, m.map, &out), 0);
    ASSERT_EQ(tbs_sid_acl_num_entries(out), 1u);
    // The later entry's mask replaces the earlier one, giving 0x4 and not 0x1 | 0x4 = 0x5. Rights
    // are only combined between an id's own entry and its roles, as in the test above.
    EXPECT_EQ(out->cooked->entries[0].mask, 0x4u);
    tbs_sid_acl_free(&out);

    sid_acl_holder with_domain;
    with_domain.set(domain("corp"), 0x1);
    printed.clear();
    // A marker value that is never dereferenced; finding it unchanged shows that a failed call
    // does not write to its output.
    tbs_sid_acl_h_t untouched = reinterpret_cast<tbs_sid_acl_h_t>(0x1);
    EXPECT_EQ(tbs_rolemap_acl_generate_effective_acl(with_domain.acl, m.map, &untouched),
              TBS_ST_ERROR);
    EXPECT_EQ(untouched, reinterpret_cast<tbs_sid_acl_h_t>(0x1));
    EXPECT_TRUE(printed_has("Unrecognized ACL identity type (3)."));

    sid_acl_holder empty;
    map_holder none;
    // An empty policy with an empty map is valid input and gives an ACL without entries.
    ASSERT_EQ(tbs_rolemap_acl_generate_effective_acl(empty.acl, none.map, &out), 0);
    EXPECT_EQ(tbs_sid_acl_num_entries(out), 0u);
    tbs_sid_acl_free(&out);
}
