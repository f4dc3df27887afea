// Password and group entries with sids, qualified names and string
// credentials, against fake users.
#include "ks/credutl_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "id_fixture.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"

namespace {

// Every test here runs with the host domain set to "eng", so looked-up names are expected in the
// form "eng/velka_alice", and the numeric ids in the tests are those of the fake accounts.
class CredutlName : public ::testing::Test {
protected:
    void SetUp() override {
        NSS_WRAP_REQUIRED();
        sysutl_set_host_domain_for_test("eng");
    }
    // The domain override outlives the fixture object, so it is cleared here; otherwise a test
    // would hand its domain on to the next one.
    void TearDown() override { sysutl_set_host_domain_for_test(nullptr); }
};

// A name may be bare or qualified with either separator. The domain is compared whole and without
// regard to case: "ENG" matches "eng", while the shorter "en" and the longer "engx" do not.
TEST_F(CredutlName, DomainRuleOfLookups) {
    struct row {
        const char* name;
        bool found;
    } rows[] = {
        {"velka_alice", true},        {"ENG\\velka_alice", true}, {"eng/velka_alice", true},
        {"other/velka_alice", false}, {"en/velka_alice", false},  {"engx/velka_alice", false},
        {"no_such_user", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        credutl_passwd_sid_t* pw = credutl_getpwnam(r.name);
        ASSERT_EQ(pw != nullptr, r.found);
        if (pw == nullptr) continue;
        EXPECT_STREQ(pw->user.name, "eng/velka_alice");
        EXPECT_EQ(pw->user.uid, 5001);
        EXPECT_STREQ(pw->group.name, "eng/velka_staff");
        EXPECT_EQ(pw->group.gid, 6001);
        EXPECT_STREQ(pw->home_dir, "/home/velka_alice");
        // The comment field holds this fixed text, not anything from the account.
        EXPECT_STREQ(pw->comment, "<credutl_fq_passwd unknown>");
    }
    ASSERT_NE(credutl_getgrnam("Eng/velka_g05"), nullptr);
    EXPECT_EQ(credutl_getgrnam("Eng/velka_g05")->gid, 7005);
    EXPECT_EQ(credutl_getgrnam("x/velka_g05"), nullptr);

    // Without a domain every qualified name finds nothing and names are plain.
    sysutl_set_host_domain_for_test(nullptr);
    // The text "(none)" counts as having no domain: the qualified lookup fails, the bare one
    // returns an unqualified name, and the domain reads "<unknown>".
    sysutl_set_host_domain_for_test("(none)");
    EXPECT_EQ(credutl_getpwnam("eng/velka_alice"), nullptr);
    ASSERT_NE(credutl_getpwnam("velka_alice"), nullptr);
    EXPECT_STREQ(credutl_getpwnam("velka_alice")->user.name, "velka_alice");
    EXPECT_STREQ(credutl_get_domain(), "<unknown>");
}

TEST_F(CredutlName, SidLookups) {
    // User 5002 and group 6002 are both called velka_bob, so only the kind stored in the sid tells
    // the two lookups apart.
    const credutl_sid_t bob = credutl_uid_to_sid(5002), bobs = credutl_gid_to_sid(6002);
    ASSERT_NE(credutl_getpwsid(&bob), nullptr);
    EXPECT_STREQ(credutl_getpwsid(&bob)->user.name, "eng/velka_bob");
    EXPECT_EQ(credutl_getpwsid(&bobs), nullptr);  // a group sid has no uid
    EXPECT_EQ(credutl_getpwsid(&CREDUTL_SID_DONTCARE), nullptr);
    ASSERT_NE(credutl_getgrsid(&bobs), nullptr);
    EXPECT_STREQ(credutl_getgrsid(&bobs)->name, "eng/velka_bob");
    EXPECT_EQ(credutl_getgrsid(&CREDUTL_SID_DONTCARE), nullptr);
    EXPECT_EQ(credutl_getgrsid(&bob), nullptr);

    // A primary group without an entry: empty name, valid sid.
    credutl_passwd_sid_t* orphan = credutl_getpwnam("velka_orphan");
    ASSERT_NE(orphan, nullptr);
    // The user is still found when its primary gid, 6999, has no group entry; a caller must expect
    // an empty group name beside a usable group sid.
    EXPECT_STREQ(orphan->group.name, "");
    const credutl_sid_t want = credutl_gid_to_sid(6999);
    EXPECT_TRUE(credutl_sid_eq(&orphan->group.sid, &want));
    EXPECT_STREQ(credutl_get_domain(), "eng");
}

// The split is at the first separator, so "a/b/c" gives "a" and "b/c". Without a separator the
// domain part becomes "<unknown>".
TEST_F(CredutlName, CrackAndCompareNames) {
    struct row {
        const char* in;
        const char* domain;
        const char* name;
    } rows[] = {
        {"alice", "<unknown>", "alice"},
        {"eng/", "eng", ""},
        {"a/b/c", "a", "b/c"},
        {"dom\\user", "dom", "user"},
    };
    for (const row& r : rows) {
        char d[64], n[64];
        credutl_crack_fq_name(r.in, d, sizeof d, n, sizeof n);
        EXPECT_STREQ(d, r.domain) << r.in;
        EXPECT_STREQ(n, r.name) << r.in;
    }
    char d[4], n[4];
    // Each four-byte buffer takes three characters and the terminator, so a long part is cut short
    // instead of overrunning.
    credutl_crack_fq_name("longdomain/longname", d, sizeof d, n, sizeof n);
    EXPECT_STREQ(d, "lon");
    EXPECT_STREQ(n, "lon");

    // Only the part after the domain is compared, ignoring case, and 1 means equal. Names from two
    // different domains therefore match.
    EXPECT_EQ(credutl_string_eq("eng/Alice", "other\\alice"), 1);
    EXPECT_EQ(credutl_string_eq("ALICE", "alice"), 1);
    EXPECT_EQ(credutl_string_eq("alice", "bob"), 0);
    // A null name is not a wildcard: it matches velka_me in any case and another null, but not
    // velka_bob.
    EXPECT_EQ(credutl_string_eq(nullptr, "VELKA_ME"), 1);
    EXPECT_EQ(credutl_string_eq(nullptr, nullptr), 1);
    EXPECT_EQ(credutl_string_eq(nullptr, "velka_bob"), 0);
}

TEST_F(CredutlName, StringCredentialConversions) {
    credutl_sid_credentials_t s{};
    s.user_sid = credutl_uid_to_sid(5001);
    s.group_sid = credutl_gid_to_sid(6001);
    s.groups[0] = credutl_gid_to_sid(7001);
    // The length counts its own byte and the type byte, so 3 leaves one value byte. A sid of this
    // type has no group id to look up.
    s.groups[1].length = 3;
    s.groups[1].type = CREDUTL_SID_TYPE_NT;
    s.groups[2] = credutl_gid_to_sid(424242);  // no entry
    s.count = 3;
    credutl_string_credentials_t str;
    ASSERT_EQ(credutl_sid_credentials_to_string_credentials(&s, &str), 0);
    EXPECT_STREQ(str.user_name, "eng/velka_alice");
    EXPECT_STREQ(str.group_name, "eng/velka_staff");
    ASSERT_EQ(str.count, 3);
    EXPECT_STREQ(str.groups[0], "eng/velka_g01");
    // Groups without a name become "nobody" in place, so the count stays 3 and later groups keep
    // their index.
    EXPECT_STREQ(str.groups[1], "nobody");
    EXPECT_STREQ(str.groups[2], "nobody");

    credutl_credentials_t c;
    ASSERT_EQ(credutl_string_credentials_to_credentials(&str, &c), 0);
    EXPECT_EQ(c.uid, 5001);
    EXPECT_EQ(c.gid, 6001);
    ASSERT_EQ(c.count, 3);  // nothing is dropped
    EXPECT_EQ(c.groups[0], 7001);
    // Going through names loses information: a group that became "nobody" comes back as -2, not as
    // its former sid.
    EXPECT_EQ(c.groups[1], -2);

    credutl_string_credentials_t copy;
    ASSERT_EQ(credutl_copy_string_credentials(&str, &copy), 0);
    // Different pointers show that the copy owns its own strings, which is why both records are
    // freed.
    EXPECT_NE(copy.user_name, str.user_name);
    EXPECT_STREQ(copy.groups[0], "eng/velka_g01");
    credutl_free_string_credentials(&copy);
    credutl_free_string_credentials(&str);
    credutl_free_string_credentials(&str);  // the record is zero: harmless
    EXPECT_EQ(str.user_name, nullptr);

    credutl_credentials_t unix_creds{};
    unix_creds.uid = -2;
    unix_creds.gid = 6002;
    unix_creds.count = 1;
    unix_creds.groups[0] = 7040;
    ASSERT_EQ(credutl_credentials_to_string_credentials(&unix_creds, &str), 0);
    EXPECT_STREQ(str.user_name, "nobody");
    EXPECT_STREQ(str.group_name, "eng/velka_bob");
    EXPECT_STREQ(str.groups[0], "eng/velka_g40");
    credutl_sid_credentials_t back;
    ASSERT_EQ(credutl_string_credentials_to_sid_credentials(&str, &back), 0);
    // The name "nobody" turns into the special sid, not into a Unix user sid holding -2.
    EXPECT_TRUE(credutl_sid_eq(&back.user_sid, &CREDUTL_SID_NOBODY));
    const credutl_sid_t g40 = credutl_gid_to_sid(7040);
    EXPECT_TRUE(credutl_sid_eq(&back.groups[0], &g40));
    credutl_free_string_credentials(&str);

    // Whole shapes, with more groups than the fixed records hold.
    std::vector<credutl_sid_t> groups;
    // The gids run from 7001 to 7040, so index 39 is velka_g40.
    for (int i = 1; i <= 40; ++i) groups.push_back(credutl_gid_to_sid(7000 + i));
    // This record borrows the vector's storage, so the vector must not grow while it is in use and
    // the record must not go to the free function.
    credutl_whole_credentials_t whole{credutl_uid_to_sid(5003), credutl_gid_to_sid(6001), 40,
                                      groups.data()};
    credutl_whole_string_credentials_t wstr;
    ASSERT_EQ(credutl_whole_credentials_to_whole_string_credentials(&whole, &wstr), 0);
    ASSERT_EQ(wstr.count, 40);
    EXPECT_STREQ(wstr.groups[39], "eng/velka_g40");
    credutl_whole_credentials_t again;
    ASSERT_EQ(credutl_whole_string_credentials_to_whole_credentials(&wstr, &again), 0);
    // The comparison returns 1 for a match, unlike memcmp.
    EXPECT_EQ(credutl_compare_whole_credentials(&whole, &again), 1);
    credutl_free_whole_credentials(&again);
    credutl_free_whole_string_credentials(&wstr);
    credutl_free_whole_string_credentials(&wstr);
}

}  // namespace

ID_FIXTURE_MAIN()
