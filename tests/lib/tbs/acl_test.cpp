// ACL model, operations, storage form, permission checks and text forms.
#include <cstring>
#include <string>
#include <vector>

#include "acl_fixture.h"
#include "ks/imsg_list.h"
#include "ks/stg.h"

namespace {

// Checks access control lists kept in two forms: a name form, whose entries carry domain and
// account texts, and a SID form, whose entries are matched by numeric identity or, for domains and
// roles, by text. Compiling a name ACL fills its `cooked` member, the same place where a SID ACL
// holds its entries. The tests build identities with fixture helpers, put them into an ACL, run an
// operation and compare the status, the resulting entries and the captured messages. Messages pile
// up in the fixture's `printed`, so several tests clear it before looking for a new one. The byte
// helpers here build expected storage images by hand, which pins the layout independently of the
// encoder and decoder.
std::vector<unsigned char> words(std::initializer_list<std::uint32_t> ws) {
    std::vector<unsigned char> out;
    // Most significant byte first, whatever the host's byte order: 0x00020001 becomes 00 02 00 01.
    for (std::uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(w >> s));
    return out;
}

// Appends in place, so an expected image can be built field by field in storage order.
void append(std::vector<unsigned char>& v, const std::vector<unsigned char>& w) {
    v.insert(v.end(), w.begin(), w.end());
}

// An 8-bit string on the wire: length, bytes, zero padding.
std::vector<unsigned char> wire_str(const char* s) {
    // An absent text is a lone length word of all ones, which keeps it distinct from an empty
    // text, whose length word is 0.
    if (s == nullptr) return words({0xFFFFFFFFu});
    const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(s));
    // The length word counts the text bytes without the padding. As it takes four bytes itself,
    // padding the whole vector also aligns the text: "dev" gives 00 00 00 03, three letters and
    // one zero byte, 8 bytes in all.
    std::vector<unsigned char> out = words({n});
    out.insert(out.end(), s, s + n);
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

// Three object-specific bits with names. Bit 0x0008 is left out on purpose of the table's users:
// PermissionTexts needs a specific bit that has no name.
const tbs_acl_perm_set_flag_t obj_perms[] = {{"Bit0", 0x0001}, {"Bit1", 0x0002}, {"Bit2", 0x0004}};
// The first value is what "Read" stands for and the last what "Full" stands for; Full covers the
// three named bits plus the standard bits 0x00070000.
const tbs_acl_generic_map_t obj_map = {0x0003, 0x0004, 0x0000, 0x00070007};

}  // namespace

// ---- Validity and matching ---------------------------------------------------

TEST_F(AclTest, NameAndSidRulesDiffer) {
    // One row is run through both rule sets. A user without a name or without a domain fails the
    // name rules but passes the SID rules, while an empty domain text on a domain entry fails
    // both.
    struct Case {
        tbs_acl_id_kind_t kind;
        const char* domain;
        const char* name;
        tbs_status_t name_rules;
        tbs_status_t sid_rules;
        const char* message;  // of the name rules, when they fail
    } cases[] = {
        {TBS_ACL_ID_KIND_USER, "dom", nullptr, TBS_ST_ERROR, 0, "name must not be empty"},
        {TBS_ACL_ID_KIND_USER, nullptr, "u", TBS_ST_ERROR, 0, "domain must not be empty"},
        {TBS_ACL_ID_KIND_USER, "dom", "u", 0, 0, nullptr},
        {TBS_ACL_ID_KIND_DOMAIN, "dom", nullptr, 0, 0, nullptr},
        {TBS_ACL_ID_KIND_DOMAIN, "", nullptr, TBS_ST_ERROR, TBS_ST_ERROR,
         "domain must not be empty"},
        {TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0, 0, nullptr},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "dev", 0, 0, nullptr},
        {TBS_ACL_ID_KIND_NONE, "d", "n", TBS_ST_EINVAL, TBS_ST_EINVAL, "identity type (0)"},
        {9, "d", "n", TBS_ST_EINVAL, TBS_ST_EINVAL, "identity type (9)"},
    };
    for (const Case& c : cases) {
        // Without this a message left by an earlier row could satisfy the check for the current
        // one.
        printed.clear();
        tbs_acl_id_t n = name_id(c.kind, c.domain, c.name);
        // The name check and its message test come before the SID check, so a message found at
        // that point can't stem from the SID rules.
        EXPECT_EQ(tbs_acl_utl_sanity_check_id(&n), c.name_rules) << c.kind;
        if (c.message != nullptr) {
            EXPECT_TRUE(printed_has(c.message)) << all_printed();
        }
        // The sid is nobody in every row, so a user with the nobody sid still passes the SID
        // rules; the check does not ask whether the account exists.
        tbs_sid_acl_id_t s{c.kind, const_cast<char*>(c.domain), const_cast<char*>(c.name),
                           CREDUTL_SID_NOBODY};
        EXPECT_EQ(tbs_sid_acl_utl_sanity_check_id(&s), c.sid_rules) << c.kind;
    }
    // User and group under the sid rules keep only the sid.
    tbs_sid_acl_id_t u = {TBS_ACL_ID_KIND_USER, const_cast<char*>("d"), const_cast<char*>("n"),
                          credutl_uid_to_sid(5)};
    // The check is not read-only: it rewrites the identity passed to it, so a caller must not
    // expect the texts of a user to survive it.
    ASSERT_EQ(tbs_sid_acl_utl_sanity_check_id(&u), 0);
    // Compares pointers, not characters: the field must point at the shared empty text itself, so
    // it is no longer the caller's string.
    EXPECT_EQ(u.domain, tbs_acl_empty_text);
    EXPECT_EQ(u.name, tbs_acl_empty_text);
}

TEST_F(AclTest, RoleNamesFollowTheNameRule) {
    // A dash is refused at the start of a role name, yet the next name shows that dashes, dots,
    // underscores and digits are accepted further in.
    tbs_sid_acl_id_t bad = role("-dev");
    EXPECT_EQ(tbs_sid_acl_utl_sanity_check_id(&bad), TBS_ST_ERROR);
    EXPECT_TRUE(printed_has("Invalid role name \"-dev\"."));
    tbs_sid_acl_id_t good = role("d3v_x-y.z");
    EXPECT_EQ(tbs_sid_acl_utl_sanity_check_id(&good), 0);
    // An empty role name is refused with the same status as a malformed one; the message tells
    // them apart.
    tbs_sid_acl_id_t empty = role("");
    EXPECT_EQ(tbs_sid_acl_utl_sanity_check_id(&empty), TBS_ST_ERROR);
    EXPECT_TRUE(printed_has("role name must not be empty"));
    tbs_sid_acl_id_t u = user(1);
    // The role check refuses another kind with TBS_ST_EINVAL, where a bad role name gives
    // TBS_ST_ERROR. The user identity itself would pass the general check.
    EXPECT_EQ(tbs_sid_acl_utl_sanity_check_role_id(&u), TBS_ST_EINVAL);
    EXPECT_TRUE(printed_has("must be a role"));
}

TEST_F(AclTest, SidMatchingRule) {
    // Domains are compared by text without regard to letter case.
    tbs_sid_acl_id_t d1 = domain("Corp"), d2 = domain("cORP");
    EXPECT_EQ(tbs_sid_acl_id_match(&d1, &d2), 1);
    tbs_sid_acl_id_t u1 = user(1), u2 = user(2);
    // Equal names must not make two users equal: with sids 1 and 2 the match is decided by the sid
    // alone.
    u1.name = u2.name = const_cast<char*>("same");
    EXPECT_EQ(tbs_sid_acl_id_match(&u1, &u2), 0);
    // An identity of kind NONE matches nothing, not even another NONE. Compilation relies on this
    // kind for accounts it can't resolve, so two unresolved accounts are not taken for one
    // another.
    tbs_sid_acl_id_t n1 = kind_only(TBS_ACL_ID_KIND_NONE), n2 = kind_only(TBS_ACL_ID_KIND_NONE);
    EXPECT_EQ(tbs_sid_acl_id_match(&n1, &n2), 0);
    tbs_sid_acl_id_t e1 = kind_only(TBS_ACL_ID_KIND_EVERYONE),
                     e2 = kind_only(TBS_ACL_ID_KIND_EVERYONE);
    // Everyone has no identity data that counts, so a differing sid must not break the match.
    e2.sid = credutl_uid_to_sid(7);
    EXPECT_EQ(tbs_sid_acl_id_match(&e1, &e2), 1);
    // Role names ignore letter case. An absent name equals another absent name but no present one,
    // so the comparison has to cope with null on either side.
    tbs_sid_acl_id_t r1 = role("Dev"), r2 = role("dev"), absent = role(nullptr);
    EXPECT_EQ(tbs_sid_acl_id_match(&r1, &r2), 1);
    EXPECT_EQ(tbs_sid_acl_id_match(&r1, &absent), 0);
    EXPECT_EQ(tbs_sid_acl_id_match(&absent, &absent), 1);
}

// ---- Entries ------------------------------------------------------------------

TEST_F(AclTest, NameEntriesUpdateRemoveAndKeepOrderRule) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    std::uint32_t index = 0;
    // On an empty ACL the iteration ends at once and leaves the cursor where it was.
    EXPECT_EQ(tbs_acl_next_entry(acl, &index), nullptr);
    EXPECT_EQ(index, 0u);

    tbs_acl_id_t a = name_id(TBS_ACL_ID_KIND_USER, "dom", "alice");
    tbs_acl_id_t b = name_id(TBS_ACL_ID_KIND_USER, "dom", "bob");
    tbs_acl_id_t c = name_id(TBS_ACL_ID_KIND_GROUP, "dom", "staff");
    ASSERT_EQ(tbs_acl_set_entry(acl, &a, 0x1), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &b, 0x2), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &c, 0x4), 0);
    // Letter case does not make another identity; the texts become the new ones.
    tbs_acl_id_t a2 = name_id(TBS_ACL_ID_KIND_USER, "DOM", "Alice");
    // Setting an entry for a known identity replaces its mask rather than adding to it: 0x1
    // becomes 0x8, not 0x9, and the count stays at 3.
    ASSERT_EQ(tbs_acl_set_entry(acl, &a2, 0x8), 0);
    EXPECT_EQ(tbs_acl_num_entries(acl), 3u);
    EXPECT_STREQ(acl->entries[0].id.name, "Alice");
    EXPECT_EQ(acl->entries[0].mask, 0x8u);

    // Generic and reserved bits are never stored.
    printed.clear();
    // Bit 31 is stripped before storing, which leaves 0. An empty set is an error and not a way to
    // remove an entry, so the earlier mask 0x8 must survive.
    EXPECT_EQ(tbs_acl_set_entry(acl, &a, 0x80000000u), TBS_ST_EINVAL);
    EXPECT_TRUE(printed_has("Empty permission set."));
    EXPECT_EQ(acl->entries[0].mask, 0x8u);

    // The lower-case identity still finds "Alice". The entries go from Alice, bob, staff to staff,
    // bob, so positions held across a removal are no longer valid.
    ASSERT_EQ(tbs_acl_remove_entry(acl, &a), 0);
    EXPECT_STREQ(acl->entries[0].id.name, "staff");  // the last took the hole
    EXPECT_EQ(tbs_acl_remove_entry(acl, &a), TBS_ST_NOT_FOUND);
    // Freeing takes the address of the handle and sets it to null, which is what makes the second
    // call possible.
    tbs_acl_free(&acl);
    EXPECT_EQ(acl, nullptr);
    tbs_acl_free(&acl);  // harmless
}

TEST_F(AclTest, SidReplaceIdMergesOrMoves) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t u1 = user(1), u2 = user(2), u3 = user(3), g = group(9);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u1, 0x1), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u2, 0x2), 0);

    // The identity to be replaced must have an entry; the order of arguments is old, then new.
    EXPECT_EQ(tbs_sid_acl_replace_id(acl, &u3, &u1), TBS_ST_NOT_FOUND);
    // The masks of both entries are united, 0x1 | 0x2 = 0x3, and the entry of the old identity
    // disappears.
    ASSERT_EQ(tbs_sid_acl_replace_id(acl, &u1, &u2), 0);  // both present: merged
    ASSERT_EQ(tbs_sid_acl_num_entries(acl), 1u);
    EXPECT_EQ(acl->cooked->entries[0].mask, 0x3u);
    // The group has no entry yet, so the existing one takes over the new identity and keeps its
    // mask. Looking up the old user afterwards must fail.
    ASSERT_EQ(tbs_sid_acl_replace_id(acl, &u2, &g), 0);  // moved, kind and all
    ASSERT_EQ(tbs_sid_acl_num_entries(acl), 1u);
    EXPECT_EQ(acl->cooked->entries[0].id.kind, TBS_ACL_ID_KIND_GROUP);
    EXPECT_NE(tbs_sid_acl_find_entry(acl, &g), nullptr);
    EXPECT_EQ(tbs_sid_acl_find_entry(acl, &u2), nullptr);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, ComparisonIsByInclusion) {
    tbs_sid_acl_h_t a = nullptr, b = nullptr;
    // Two null handles compare as included, but an existing empty ACL is not included in a null
    // one, so null and empty are different things here.
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&a, &b), 1);
    ASSERT_EQ(tbs_sid_acl_create(&a), 0);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&a, &b), 0);
    ASSERT_EQ(tbs_sid_acl_create(&b), 0);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&a, &b), 1);
    tbs_sid_acl_id_t u = user(1), e = kind_only(TBS_ACL_ID_KIND_EVERYONE);
    // The entries go in opposite orders into the two ACLs, so the comparison has to pair them by
    // identity and not by position.
    tbs_sid_acl_set_entry(a, &u, 0x1);
    tbs_sid_acl_set_entry(a, &e, 0x2);
    tbs_sid_acl_set_entry(b, &e, 0x6);
    tbs_sid_acl_set_entry(b, &u, 0x3);
    // Each mask of the first lies within its partner in the second: 0x1 in 0x3 for the user and
    // 0x2 in 0x6 for Everyone. A result of 1 is therefore not equality; that takes a 1 in both
    // directions.
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&a, &b), 1);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&b, &a), 0);
    tbs_sid_acl_free(&a);
    tbs_sid_acl_free(&b);
}

TEST_F(AclTest, FilterKeepsWhatCanApplyToTheCaller) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    // Each kind with a sid occurs once with a match and once without, so the filter has something
    // to keep and something to drop.
    tbs_sid_acl_id_t ids[] = {user(10),
                              user(11),
                              group(20),
                              group(21),
                              kind_only(TBS_ACL_ID_KIND_OWNER_USER),
                              kind_only(TBS_ACL_ID_KIND_OWNER_GROUP),
                              role("dev"),
                              kind_only(TBS_ACL_ID_KIND_EVERYONE)};
    for (auto& id : ids) ASSERT_EQ(tbs_sid_acl_set_entry(acl, &id, 0x1), 0);
    credutl_sid_credentials_t creds{};
    // The caller is uid 10 with primary group 30 and supplementary group 21. That keeps user 10
    // and group 21 and drops user 11 and group 20.
    creds.user_sid = credutl_uid_to_sid(10);
    creds.group_sid = credutl_gid_to_sid(30);
    creds.count = 1;
    creds.groups[0] = credutl_gid_to_sid(21);
    // The first element is the owning user, the second the owning group. Uid 10 is the caller, so
    // the owner-user entry stays; gid 99 is neither 30 nor 21, so the owner-group entry goes.
    const credutl_sid_t owner[2] = {credutl_uid_to_sid(10), credutl_gid_to_sid(99)};
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(tbs_sid_acl_filter(acl, &creds, owner, &out), 0);
    std::vector<tbs_acl_id_kind_t> kinds;
    // The cursor starts at 0 and is advanced by the iterator, which returns null after the last
    // entry.
    std::uint32_t i = 0;
    while (tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(out, &i)) kinds.push_back(e->id.kind);
    // Kept entries stay in their original order. The role entry is kept although nothing in the
    // credentials was set to match it.
    EXPECT_EQ(kinds, (std::vector<tbs_acl_id_kind_t>{
                         TBS_ACL_ID_KIND_USER, TBS_ACL_ID_KIND_GROUP, TBS_ACL_ID_KIND_OWNER_USER,
                         TBS_ACL_ID_KIND_ROLE, TBS_ACL_ID_KIND_EVERYONE}));
    tbs_sid_acl_free(&out);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, CompilationGivesUnknownAccountsNoIdentity) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    // The name rules want a domain for a user: one that is not this host's.
    tbs_acl_id_t ghost = name_id(TBS_ACL_ID_KIND_USER, "elsewhere", "no-such-user-here-xyz");
    ASSERT_EQ(tbs_acl_set_entry(acl, &ghost, 0x1), 0);
    // Built here but added only after compilation, as the change that makes the compiled form
    // stale.
    tbs_acl_id_t root = name_id(TBS_ACL_ID_KIND_USER, "x", "root");
    tbs_acl_id_t dom = name_id(TBS_ACL_ID_KIND_DOMAIN, "corp", nullptr);
    ASSERT_EQ(tbs_acl_set_entry(acl, &dom, 0x2), 0);
    // An unknown account does not fail the compilation. Its entry is kept in place with no
    // identity, so compiled entries line up with the source entries: 0 is the ghost, 1 the domain.
    ASSERT_EQ(tbs_acl_compile_acl(acl), 0);
    ASSERT_NE(acl->cooked, nullptr);
    ASSERT_EQ(acl->cooked->count, 2u);
    EXPECT_EQ(acl->cooked->entries[0].id.kind, TBS_ACL_ID_KIND_NONE);
    EXPECT_EQ(credutl_sid_eq(&acl->cooked->entries[0].id.sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(acl->cooked->entries[1].id.kind, TBS_ACL_ID_KIND_DOMAIN);
    EXPECT_STREQ(acl->cooked->entries[1].id.domain, "corp");
    // A domain entry has no name, and the compiled form holds null for it rather than an empty
    // text.
    EXPECT_EQ(acl->cooked->entries[1].id.name, nullptr);
    // Any change drops the compiled form.
    ASSERT_EQ(tbs_acl_set_entry(acl, &root, 0x4), 0);
    // Code that reads `cooked` after a change has to compile again first, or it reads through a
    // null pointer.
    EXPECT_EQ(acl->cooked, nullptr);
    tbs_acl_free(&acl);
}

TEST_F(AclTest, OverlongAccountTextIsRefusedNotCut) {
    // The account text "domain/name" (or the name alone) holds at most 1023
    // characters.  Digits alone name a uid, so the longest text still finds
    // its account, and one character more must not find the account of its
    // first 1023 characters.
    const credutl_sid_t uid_1234 = credutl_uid_to_sid(1234);
    // 1019 zeros and four digits make 1023 characters; the leading zeros do not change the number,
    // so the result is uid 1234.
    const std::string digits_1023 = std::string(1019, '0') + "1234";
    credutl_sid_t sid{};
    ASSERT_EQ(tbs_acl_user_to_usid("", digits_1023.c_str(), &sid), 0);
    EXPECT_EQ(credutl_sid_eq(&sid, &uid_1234), 1);
    EXPECT_FALSE(printed_has("String buffer too small."));
    // Cut to 1023 characters this text would again read as uid 1234, so a silent cut would hand
    // out another account's identity.
    const std::string digits_1024 = digits_1023 + "5";
    EXPECT_EQ(tbs_acl_user_to_usid("", digits_1024.c_str(), &sid), TBS_ST_ENAMETOOLONG);
    // `sid` still held uid 1234 from the call above, so this shows that a refusal overwrites the
    // result with nobody instead of leaving the old value.
    EXPECT_EQ(credutl_sid_eq(&sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_TRUE(printed_has("String buffer too small."));

    // With a domain the separator counts.
    printed.clear();
    const std::string domain(500, 'd');
    // 500 characters of domain, one separator and 522 of name make exactly 1023.
    const std::string fits(1023 - 501, 'n');
    const std::string over = fits + "n";
    // The length is accepted here and the call fails for a different reason: there is no such
    // group. The status and the missing message tell this from the length refusal below.
    EXPECT_EQ(tbs_acl_group_to_gsid(domain.c_str(), fits.c_str(), &sid), TBS_ST_ERROR);
    EXPECT_FALSE(printed_has("String buffer too small."));
    EXPECT_EQ(tbs_acl_group_to_gsid(domain.c_str(), over.c_str(), &sid), TBS_ST_ENAMETOOLONG);
    EXPECT_TRUE(printed_has("String buffer too small."));
    EXPECT_EQ(credutl_sid_eq(&sid, &CREDUTL_SID_NOBODY), 1);

    // An entry naming such an account compiles to no identity.
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t id = name_id(TBS_ACL_ID_KIND_USER, domain.c_str(), over.c_str());
    // The name ACL takes the overlong text without complaint; the limit applies when the account
    // is looked up, during compilation.
    ASSERT_EQ(tbs_acl_set_entry(acl, &id, 0x1), 0);
    ASSERT_EQ(tbs_acl_compile_acl(acl), 0);
    ASSERT_EQ(acl->cooked->count, 1u);
    EXPECT_EQ(acl->cooked->entries[0].id.kind, TBS_ACL_ID_KIND_NONE);
    tbs_acl_free(&acl);
}

// ---- Storage form -----------------------------------------------------------------

TEST_F(AclTest, NameStorageFormByteForByte) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t u = name_id(TBS_ACL_ID_KIND_USER, "d", "n");
    ASSERT_EQ(tbs_acl_set_entry(acl, &u, 0x00020001), 0);
    std::uint32_t len = 0;
    char* buf = nullptr;
    ASSERT_EQ(tbs_acl_encode(acl, &len, &buf), 0);
    // A leading 1, the entry count written twice, and then the kind of the first entry, where a
    // user is 1.
    std::vector<unsigned char> want = words({1, 1, 1, 1});
    append(want, wire_str("d"));
    append(want, wire_str("n"));
    append(want, words({0x00020001}));
    // Four words, two texts of 8 bytes each and the mask word: 16 + 8 + 8 + 4 = 36.
    ASSERT_EQ(len, 36u);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), want);

    tbs_acl_h_t back = nullptr;
    ASSERT_EQ(tbs_acl_decode(len, buf, &back), 0);
    // Inclusion is asked in both directions, since one alone would let the decoded ACL hold more
    // than the original.
    EXPECT_EQ(tbs_acl_cmp_acl(&acl, &back), 1);
    EXPECT_EQ(tbs_acl_cmp_acl(&back, &acl), 1);
    // The encoder allocates the block and hands it to the caller, who releases it with stg_free
    // and not with the ACL.
    stg_free(buf);
    tbs_acl_free(&back);
    tbs_acl_free(&acl);
}

TEST_F(AclTest, SidStorageFormWritesOnlyTheTextsThatCount) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t u = user(5), r = role("dev");
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u, 0x1), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &r, 0x2), 0);
    std::uint32_t len = 0;
    char* buf = nullptr;
    ASSERT_EQ(tbs_sid_acl_encode(acl, &len, &buf), 0);
    // The third word is the number of entries, here the user and the role.
    std::vector<unsigned char> want = words({1, 1, 2});
    // The user: kind, two absent texts, the sid (length 7, type 2, 5 bytes), mask.
    append(want, words({1, 0xFFFFFFFFu, 0xFFFFFFFFu, 7, 2}));
    // Five sid bytes followed by three zero bytes up to the next multiple of four. The length 7
    // above counts the type as two bytes plus these five, without the padding.
    append(want, {0, 0, 0, 5, 1, 0, 0, 0});
    append(want, words({1}));
    // The role: kind, absent domain, its name, the nobody sid (length 2, type 0), mask.
    append(want, words({7, 0xFFFFFFFFu}));
    append(want, wire_str("dev"));
    // The nobody sid has no bytes after its type, so its length is 2 and the mask follows
    // directly.
    append(want, words({2, 0, 2}));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), want);
    tbs_sid_acl_h_t back = nullptr;
    ASSERT_EQ(tbs_sid_acl_decode(len, buf, &back), 0);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&acl, &back), 1);
    stg_free(buf);
    tbs_sid_acl_free(&back);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, BadStorageFormsAreRefusedWithTheirOffset) {
    struct Case {
        // The offset in the message tells how far decoding got: a wrong first word stops it after
        // 4 bytes, disagreeing counts after 12.
        std::vector<unsigned char> bytes;
        const char* message;
    } cases[] = {
        {words({2, 0, 0}),
         "tbs_acl_decode: Problem decoding (possibly corrupt) ACL at or around byte offset 4"},
        {words({1, 2, 3}), "byte offset 12"},                  // the two counts disagree
        {words({1, 0xFFFFFFF, 0xFFFFFFF, 1}), "byte offset"},  // a hostile count
        {words({1, 1}), "byte offset"},                        // cut short
    };
    for (const Case& c : cases) {
        printed.clear();
        tbs_acl_h_t out = nullptr;
        EXPECT_EQ(tbs_acl_decode(static_cast<std::uint32_t>(c.bytes.size()),
                                 reinterpret_cast<const char*>(c.bytes.data()), &out),
                  TBS_ST_ERROR);
        // A failed decode hands out no ACL, so there is nothing for the caller to free.
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(printed_has(c.message)) << all_printed();
    }
    // A user entry with an empty name decodes but fails the name rules.
    std::vector<unsigned char> bytes = words({1, 1, 1, 1});
    append(bytes, wire_str("d"));
    // Only a zero length word with no bytes and no padding, so the image is well formed and the
    // refusal comes from the name rules.
    append(bytes, wire_str(""));
    append(bytes, words({1}));
    tbs_acl_h_t out = nullptr;
    EXPECT_EQ(tbs_acl_decode(static_cast<std::uint32_t>(bytes.size()),
                             reinterpret_cast<const char*>(bytes.data()), &out),
              TBS_ST_ERROR);
    EXPECT_EQ(out, nullptr);
}

TEST_F(AclTest, EncodingBlockHasRoomForLongTexts) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    // Two texts of 256 characters take 260 bytes each with their length words; with the header,
    // the kind and the mask the image has 540 bytes.
    std::string d(256, 'd'), n(256, 'n');
    tbs_acl_id_t u = name_id(TBS_ACL_ID_KIND_USER, d.c_str(), n.c_str());
    ASSERT_EQ(tbs_acl_set_entry(acl, &u, 1), 0);
    std::uint32_t len = 0;
    char* buf = nullptr;
    EXPECT_EQ(tbs_acl_encode(acl, &len, &buf), 0);
    stg_free(buf);
    std::string big(600, 'x');
    tbs_acl_id_t v = name_id(TBS_ACL_ID_KIND_USER, big.c_str(), big.c_str());
    // The second entry adds 4 + 604 + 604 + 4 = 1216 bytes. Setting it succeeds, and only encoding
    // finds that the block is too small.
    ASSERT_EQ(tbs_acl_set_entry(acl, &v, 1), 0);
    printed.clear();
    EXPECT_EQ(tbs_acl_encode(acl, &len, &buf), TBS_ST_ENOMEM);
    EXPECT_TRUE(printed_has("Operation \"tbs_acl\" failed"));
    tbs_acl_free(&acl);
}

// ---- Permission checks ------------------------------------------------------------

namespace {

// Credentials together with the storage their group pointer refers to. `creds.groups` points into
// the vector of the same object, so the object must outlive its use, and a copy would still point
// at the storage of its source.
struct whole_creds {
    credutl_whole_credentials_t creds{};
    std::vector<credutl_sid_t> groups;
    whole_creds(std::int32_t uid, std::int32_t gid, std::vector<std::int32_t> more) {
        creds.user_sid = credutl_uid_to_sid(uid);
        creds.group_sid = credutl_gid_to_sid(gid);
        for (auto g : more) groups.push_back(credutl_gid_to_sid(g));
        // Count and pointer are taken after the last push_back, since growing the vector may move
        // its elements. Without supplementary groups the pointer is null and the count 0.
        creds.count = static_cast<std::int32_t>(groups.size());
        creds.groups = groups.empty() ? nullptr : groups.data();
    }
};

}  // namespace

TEST_F(AclTest, SidCheckTable) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t ids[] = {kind_only(TBS_ACL_ID_KIND_EVERYONE),
                              group(20),
                              user(10),
                              kind_only(TBS_ACL_ID_KIND_OWNER_USER),
                              kind_only(TBS_ACL_ID_KIND_OWNER_GROUP),
                              domain("corp"),
                              role("dev")};
    // One separate bit for each entry, in the order of `ids`, so a verdict shows exactly which
    // entries were applied.
    const tbs_acl_permission_set_t masks[] = {0x1, 0x00010000, 0x4, 0x8, 0x10, 0x20, 0x40};
    for (std::size_t i = 0; i < std::size(ids); ++i)
        ASSERT_EQ(tbs_sid_acl_set_entry(acl, &ids[i], masks[i]), 0);
    // Uid 10 with primary group 30 reaches the group entry only through supplementary group 20.
    // Without an owner the masks add up to 0x1 | 0x00010000 | 0x4 = 0x00010005.
    whole_creds caller(10, 30, {20});
    const credutl_sid_t owner = credutl_uid_to_sid(10);
    // The owning group is also found through the supplementary list; this is why 0x18 is granted,
    // 0x8 from the owner-user entry and 0x10 from the owner-group entry.
    const credutl_sid_t owner_group = credutl_gid_to_sid(20);
    struct Case {
        tbs_acl_permission_set_t requested;
        bool with_owner;
        int verdict;
    } cases[] = {
        {0x1, false, 1}, {0x00010001, false, 1},  // Everyone plus the group
        {0x4, false, 1}, {0x8, false, 0},         // owner entries need the owner
        {0x8, true, 1},  {0x18, true, 1},
        {0x20, true, 0}, {0x40, true, 0},  // domain and role never apply
        {0x0, false, 1}, {0x80, true, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that is no verdict, so a call that forgets to write its result is
        // noticed. A refusal is not an error: the call returns 0 and the answer is in the verdict.
        int verdict = -1;
        EXPECT_EQ(tbs_sid_acl_check_permission_creds(
                      acl, c.requested, &caller.creds, c.with_owner ? &owner : nullptr,
                      c.with_owner ? &owner_group : nullptr, &verdict),
                  0);
        EXPECT_EQ(verdict, c.verdict) << std::hex << c.requested;
    }
    // A request of 0 against an empty SID ACL is refused.
    tbs_sid_acl_h_t empty = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&empty), 0);
    int verdict = -1;
    // The table above grants a request of 0 because that ACL has entries. With none at all the
    // answer turns to a refusal, unlike in the name form.
    tbs_sid_acl_check_permission_creds(empty, 0, &caller.creds, nullptr, nullptr, &verdict);
    EXPECT_EQ(verdict, 0);
    tbs_sid_acl_free(&empty);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, RefusalTraceShowsWhatIsMissing) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t g = group(20);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &g, TBS_ACL_PERM_DELETE), 0);
    // Verbosity and subsystem have to be set before the check, because the texts looked for below
    // are trace output.
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("tbs_acl");
    // Uid 0 gives the client line a known account name. It also shows that uid 0 gets no
    // permission beyond what the entries grant.
    whole_creds caller(0, 20, {});
    int verdict = -1;
    tbs_sid_acl_check_permission_creds(acl, TBS_ACL_PERM_DELETE | 0x3, &caller.creds, nullptr,
                                       nullptr, &verdict);
    EXPECT_EQ(verdict, 0);
    EXPECT_TRUE(printed_has("ACL permission is NOT granted.\n"));
    // Missing is what was requested without what is allowed: 0x00010003 less 0x00010000 leaves
    // 0x00000003.
    EXPECT_TRUE(printed_has("Missing:   0x00000003.\n")) << all_printed();
    EXPECT_TRUE(printed_has("Allowed:   0x00010000.\n"));
    EXPECT_TRUE(printed_has("Client: <<no domain>> root,")) << all_printed();
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, NameCheckProbesInOrder) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t every = name_id(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr);
    tbs_acl_id_t dom = name_id(TBS_ACL_ID_KIND_DOMAIN, "corp", nullptr);
    tbs_acl_id_t u = name_id(TBS_ACL_ID_KIND_USER, "corp", "alice");
    tbs_acl_id_t g = name_id(TBS_ACL_ID_KIND_GROUP, "corp", "eng");
    tbs_acl_id_t own = name_id(TBS_ACL_ID_KIND_OWNER_USER, nullptr, nullptr);
    ASSERT_EQ(tbs_acl_set_entry(acl, &every, 0x1), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &dom, 0x2), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &u, 0x4), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &g, 0x8), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &own, 0x10), 0);

    credutl_string_credentials_t s{};
    // The credentials differ from the entries in letter case and use both separators, slash and
    // backslash; both must still find their entries.
    s.user_name = const_cast<char*>("CORP/Alice");
    s.group_name = const_cast<char*>("corp/users");
    s.count = 1;
    s.groups[0] = const_cast<char*>("corp\\eng");
    struct Case {
        tbs_acl_permission_set_t requested;
        // The domain entry is matched against this argument and not against the domain in the user
        // name: with "other" the request 0x3 fails although the user is in CORP.
        const char* domain;
        // In the name check the caller states ownership as a flag, where the SID check compares
        // owner sids. Without it the bit 0x10 is refused.
        int owner;
        int verdict;
    } cases[] = {
        {0x1, "x", 0, 1},     {0x3, "corp", 0, 1},  {0x3, "other", 0, 0}, {0xF, "corp", 0, 1},
        {0x10, "corp", 0, 0}, {0x10, "corp", 1, 1}, {0x20, "corp", 1, 0}, {0x0, "", 0, 1},
    };
    for (const Case& c : cases) {
        int verdict = -1;
        EXPECT_EQ(
            tbs_acl_check_permission_screds(acl, c.requested, c.domain, &s, c.owner, 0, &verdict),
            0);
        EXPECT_EQ(verdict, c.verdict) << std::hex << c.requested << " " << c.domain;
    }
    // A user name without a domain is looked up under "<unknown>".
    s.user_name = const_cast<char*>("alice");
    int verdict = -1;
    // The domain argument does not fill in the missing one, so the entry for corp/alice and its
    // bit 0x4 are not reached.
    tbs_acl_check_permission_screds(acl, 0x4, "corp", &s, 0, 0, &verdict);
    EXPECT_EQ(verdict, 0);

    // An empty name ACL grants a request of 0 at the first probe.
    tbs_acl_h_t empty = nullptr;
    ASSERT_EQ(tbs_acl_create(&empty), 0);
    credutl_sid_credentials_t creds{};
    creds.user_sid = credutl_uid_to_sid(0);
    creds.group_sid = credutl_gid_to_sid(0);
    // The sid credentials take the other entry point of the name check. An empty name ACL grants
    // 0, where the empty SID ACL in SidCheckTable refuses it; callers can't treat the two forms
    // alike here.
    EXPECT_EQ(tbs_acl_check_permission_creds(empty, 0, "corp", &creds, 0, 0, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(tbs_acl_check_permission_creds(empty, 1, "corp", &creds, 0, 0, &verdict), 0);
    EXPECT_EQ(verdict, 0);
    tbs_acl_free(&empty);
    tbs_acl_free(&acl);
}

TEST_F(AclTest, NameCheckComparesLongNamesWhole) {
    // Entries for a name of 255 characters and for the longest account
    // text there is (1023 characters with its domain).
    const std::string n255(255, 'a');
    // With "corp/" in front this makes 5 + 1018 = 1023 characters, the longest text that can
    // match.
    const std::string n1018(1018, 'b');
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t short_user = name_id(TBS_ACL_ID_KIND_USER, "corp", n255.c_str());
    tbs_acl_id_t long_user = name_id(TBS_ACL_ID_KIND_USER, "corp", n1018.c_str());
    tbs_acl_id_t long_group = name_id(TBS_ACL_ID_KIND_GROUP, "corp", n1018.c_str());
    ASSERT_EQ(tbs_acl_set_entry(acl, &short_user, 0x4), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &long_user, 0x8), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &long_group, 0x10), 0);

    // Each grant is paired with a name one character longer that must be refused. A cut at 255 or
    // 1023 characters would turn those refusals into grants.
    struct Case {
        std::string user;
        std::string group;
        tbs_acl_permission_set_t requested;
        int verdict;
    } cases[] = {
        {"corp/" + n255, "corp/x", 0x4, 1},
        // Sharing the first 255 characters of the name is not the same name.
        {"corp/" + n255 + "a", "corp/x", 0x4, 0},
        {"corp/" + n1018, "corp/x", 0x8, 1},  // 1023 characters
        {"corp/" + n1018 + "b", "corp/x", 0x8, 0},
        {"corp/" + n1018 + "b", "corp/x", 0x4, 0},
        {"corp/y", "corp/" + n1018, 0x10, 1},
        {"corp/y", "corp/" + n1018 + "b", 0x10, 0},  // 1024 characters
    };
    for (const Case& c : cases) {
        credutl_string_credentials_t s{};
        // The credentials only borrow the strings of the row, which live longer than `s`.
        s.user_name = const_cast<char*>(c.user.c_str());
        s.group_name = const_cast<char*>(c.group.c_str());
        int verdict = -1;
        EXPECT_EQ(tbs_acl_check_permission_screds(acl, c.requested, "corp", &s, 0, 0, &verdict), 0);
        EXPECT_EQ(verdict, c.verdict) << c.user.size() << " " << c.group.size();
    }
    // The same for a supplementary group.
    credutl_string_credentials_t s{};
    s.user_name = const_cast<char*>("corp/y");
    s.group_name = const_cast<char*>("corp/x");
    // The first 1023 characters equal the group entry exactly, so cutting the text would wrongly
    // grant 0x10.
    const std::string g1024 = "corp/" + n1018 + "b";
    s.count = 1;
    s.groups[0] = const_cast<char*>(g1024.c_str());
    int verdict = -1;
    tbs_acl_check_permission_screds(acl, 0x10, "corp", &s, 0, 0, &verdict);
    EXPECT_EQ(verdict, 0);
    tbs_acl_free(&acl);
}

// ---- Text forms ---------------------------------------------------------------------

TEST_F(AclTest, KindTexts) {
    EXPECT_STREQ(tbs_acl_utl_id_kind_to_str(TBS_ACL_ID_KIND_OWNER_GROUP), "Owner-Group");
    // An unknown kind still yields a text instead of null, with its number and a trailing newline.
    EXPECT_STREQ(tbs_acl_utl_id_kind_to_str(12), "Unrecognized ACL identity type (12).\n");
    tbs_acl_id_kind_t k = 0;
    // With a flag of 0 the text has to be in lower case, so "Domain" fails further down; with 1
    // letter case does not matter.
    EXPECT_EQ(tbs_acl_utl_id_kind_from_str("owner-user", 0, &k), 0);
    EXPECT_EQ(k, TBS_ACL_ID_KIND_OWNER_USER);
    EXPECT_EQ(tbs_acl_utl_id_kind_from_str("DOMAIN", 1, &k), 0);
    EXPECT_EQ(k, TBS_ACL_ID_KIND_DOMAIN);
    EXPECT_EQ(tbs_acl_utl_id_kind_from_str("Domain", 0, &k), TBS_ST_EINVAL);
    EXPECT_TRUE(printed_has("Unrecognized ACL identity type \"Domain\"."));
}

TEST_F(AclTest, NameIdentityTextRoundTrips) {
    // Parsing and printing do not mirror each other exactly: a backslash comes back as a slash,
    // Everyone gains a colon, a role loses what follows the slash, and a lone user text is taken
    // as the domain.
    struct Case {
        const char* text;
        tbs_acl_id_kind_t kind;
        const char* domain;
        const char* name;
        const char* printed_back;
    } cases[] = {
        {"User:corp/alice", TBS_ACL_ID_KIND_USER, "corp", "alice", "User:corp/alice"},
        {"group:corp\\eng", TBS_ACL_ID_KIND_GROUP, "corp", "eng", "Group:corp/eng"},
        {"Everyone", TBS_ACL_ID_KIND_EVERYONE, "", "", "Everyone:"},
        {"Role:dev/extra", TBS_ACL_ID_KIND_ROLE, "", "dev", "Role:dev"},
        {"Domain:corp", TBS_ACL_ID_KIND_DOMAIN, "corp", "", "Domain:corp"},
        {"User:lonely", TBS_ACL_ID_KIND_USER, "lonely", "", "User:lonely/"},
    };
    for (const Case& c : cases) {
        tbs_acl_id_t id{};
        ASSERT_EQ(tbs_acl_utl_id_from_str(c.text, &id), 0) << c.text;
        EXPECT_EQ(id.kind, c.kind);
        EXPECT_STREQ(id.domain, c.domain);
        EXPECT_STREQ(id.name, c.name);
        char buf[64];
        ASSERT_EQ(tbs_acl_utl_id_to_str(&id, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, c.printed_back);
        // The parser allocates the texts, so each parsed identity is released; those made by
        // `name_id` are not freed here.
        tbs_acl_free_id(&id);
    }
    // A null domain prints as an empty one, and the separator stays.
    tbs_acl_id_t no_domain = name_id(TBS_ACL_ID_KIND_USER, nullptr, "bob");
    char wide[16];
    ASSERT_EQ(tbs_acl_utl_id_to_str(&no_domain, sizeof wide, wide), 0);
    EXPECT_STREQ(wide, "User:/bob");
    char buf[8];
    tbs_acl_id_t longer = name_id(TBS_ACL_ID_KIND_USER, "domain", "someone");
    // On overflow the buffer still gets a terminated beginning, seven characters and the
    // terminator in 8 bytes. The status must be checked, as the text alone looks complete.
    EXPECT_EQ(tbs_acl_utl_id_to_str(&longer, sizeof buf, buf), TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(buf, "User:do");
    EXPECT_TRUE(printed_has("String buffer too small."));
    // "User:domain/someone" needs 20 bytes with its terminator.
    char exact[20];
    EXPECT_EQ(tbs_acl_utl_id_to_str(&longer, sizeof exact, exact), 0);
    EXPECT_STREQ(exact, "User:domain/someone");
    EXPECT_EQ(tbs_acl_utl_id_to_str(&longer, sizeof exact - 1, exact), TBS_ST_ENAMETOOLONG);
    // A text is read up to 1023 characters; from 1024 on it is refused.
    const std::string longest = "User:d/" + std::string(1023 - 7, 'a');
    tbs_acl_id_t id{};
    ASSERT_EQ(tbs_acl_utl_id_from_str(longest.c_str(), &id), 0);
    EXPECT_EQ(std::strlen(id.name), 1016u);
    tbs_acl_free_id(&id);
    EXPECT_EQ(tbs_acl_utl_id_from_str((longest + "a").c_str(), &id), TBS_ST_ENAMETOOLONG);
    // The identity is released after a failed parse too.
    tbs_acl_free_id(&id);
    std::string huge = "User:" + std::string(2000, 'a');
    EXPECT_NE(tbs_acl_utl_id_from_str(huge.c_str(), &id), 0);
}

TEST_F(AclTest, SidIdentityTexts) {
    tbs_sid_acl_id_t id{};
    ASSERT_EQ(tbs_sid_acl_utl_id_from_str("User:root", &id), 0);
    // The account name is resolved to its uid while parsing, and the text printed below is found
    // again from the sid.
    EXPECT_EQ(credutl_sid_to_uid(&id.sid), 0);
    char buf[64];
    ASSERT_EQ(tbs_sid_acl_utl_id_to_str(&id, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "User:root");
    tbs_sid_acl_free_id(&id);

    printed.clear();
    EXPECT_EQ(tbs_sid_acl_utl_id_from_str("User:corp/no-such-user-xyz", &id), TBS_ST_ERROR);
    // The message names the account without its kind prefix.
    EXPECT_TRUE(printed_has("Unknown ACL identity: corp/no-such-user-xyz.")) << all_printed();
    tbs_sid_acl_free_id(&id);

    // A domain has no text in the SID form in either direction: parsing and printing both refuse
    // it with TBS_ST_EINVAL.
    EXPECT_EQ(tbs_sid_acl_utl_id_from_str("Domain:corp", &id), TBS_ST_EINVAL);
    tbs_sid_acl_id_t d = domain("corp");
    EXPECT_EQ(tbs_sid_acl_utl_id_to_str(&d, sizeof buf, buf), TBS_ST_EINVAL);
    ASSERT_EQ(tbs_sid_acl_utl_id_from_str("Role:dev", &id), 0);
    // The SID parser leaves the domain of a role null, while the name parser above yields an empty
    // text.
    EXPECT_EQ(id.domain, nullptr);
    ASSERT_EQ(tbs_sid_acl_utl_id_to_str(&id, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "Role:dev");
    tbs_sid_acl_free_id(&id);
}

TEST_F(AclTest, PermissionTexts) {
    const int n = static_cast<int>(std::size(obj_perms));
    // Only Read has a mapping. The zero mappings must not print, although 0 is contained in every
    // mask.
    const tbs_acl_generic_map_t map{0x0003, 0, 0, 0};
    // A generic name is used when its whole mapping is present: 0x3 prints as Read, 0x1 only as
    // Bit0. Bits without a name are gathered, 0x0008 under SpecificOther and 0x00100000 under
    // StandardOther.
    struct Case {
        tbs_acl_permission_set_t mask;
        const char* text;
    } cases[] = {
        {0x0003, "Read"},
        {0x0001, "Bit0"},
        {0x00030000, "Delete,AclRead"},
        {0x00080000, "StandardOther"},
        {0x08000000, "Reserved"},
        {0x00010004, "Bit2,Delete"},
        {0x00100000 | 0x0008, "SpecificOther,StandardOther"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(c.mask, obj_perms, n, &map), c.text)
            << std::hex << c.mask;

    // A filled value shows that a successful parse replaces the mask instead of adding bits to it.
    tbs_acl_permission_set_t mask = 0xDEAD;
    ASSERT_EQ(tbs_acl_utl_perm_set_from_str("Read", obj_perms, n, &map, &mask), 0);
    EXPECT_EQ(mask, 0x0003u);
    // Permission names ignore letter case, and the empty name between the two commas is skipped:
    // 0x4 | 0x00010000 = 0x00010004.
    ASSERT_EQ(tbs_acl_utl_perm_set_from_str("bit2,,delete", obj_perms, n, &map, &mask), 0);
    EXPECT_EQ(mask, 0x00010004u);
    mask = 7;
    EXPECT_EQ(tbs_acl_utl_perm_set_from_str("Bit0,Nope", obj_perms, n, &map, &mask), TBS_ST_EINVAL);
    // Bit0 was valid, but the unknown name makes the whole text fail and the caller's mask stays
    // untouched.
    EXPECT_EQ(mask, 7u);
    EXPECT_TRUE(printed_has("Unrecognized ACL permission: \"Nope\"."));
    ASSERT_EQ(
        tbs_acl_utl_perm_set_from_combined_strings("Full", "Bit1", obj_perms, n, &obj_map, &mask),
        0);
    // The first text grants and the second takes away: 0x00070007 without Bit1, 0x0002, leaves
    // 0x00070005.
    EXPECT_EQ(mask, 0x00070005u);
}

TEST_F(AclTest, OverlongPermissionTextIsRefusedNotCut) {
    // Past 1023 characters a cut would drop the last names; for the removal
    // text that would leave Delete granted.
    const int n = static_cast<int>(std::size(obj_perms));
    // The commas fill the text to 1023 characters, so "Delete" begins just past the limit and a
    // cut would remove only Bit1.
    std::string removed = "Bit1";
    removed.append(1023 - removed.size(), ',');  // empty names are skipped
    removed += "Delete";
    tbs_acl_permission_set_t mask = 7;
    EXPECT_EQ(tbs_acl_utl_perm_set_from_combined_strings("Full", removed.c_str(), obj_perms, n,
                                                         &obj_map, &mask),
              TBS_ST_ENAMETOOLONG);
    EXPECT_TRUE(printed_has("String buffer too small."));
    // Set again because the call above makes no promise here about the mask after a failure; the
    // check below is for the plain parser.
    mask = 7;
    EXPECT_EQ(tbs_acl_utl_perm_set_from_str(removed.c_str(), obj_perms, n, &obj_map, &mask),
              TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(mask, 7u);
}

TEST_F(AclTest, AclAsMessageList) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t e = kind_only(TBS_ACL_ID_KIND_EVERYONE), r = role("dev");
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &e, 0x0003), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &r, 0x00010000), 0);
    const tbs_acl_generic_map_t map{0x0003, 0, 0, 0};
    imsg_list list;
    imsg_list_create(&list);
    ASSERT_EQ(tbs_sid_acl_to_imsg_list(acl, obj_perms, 3, &map, &list), 0);
    // One line for an entry, in ACL order. Everyone keeps the colon of its text form, which is why
    // it alone seems to have one before the permissions.
    EXPECT_STREQ(imsg_list_get_buf(&list), "    Everyone: Read\n    Role:dev Delete\n");
    tbs_sid_acl_id_t d = domain("corp");
    // An entry without a text form ends the listing with its status.
    tbs_sid_acl_h_t bad = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&bad), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(bad, &d, 1), 0);
    // The listing from above would otherwise still be in the buffer, and the check for an empty
    // one would fail.
    imsg_list_reset(&list);
    // The ACL itself accepts a domain entry; the refusal comes from its missing text form. As it
    // is the first entry, nothing has been listed yet.
    EXPECT_EQ(tbs_sid_acl_to_imsg_list(bad, obj_perms, 3, &map, &list), TBS_ST_EINVAL);
    EXPECT_STREQ(imsg_list_get_buf(&list), "");
    imsg_list_destroy(&list);
    tbs_sid_acl_free(&bad);
    tbs_sid_acl_free(&acl);
}
