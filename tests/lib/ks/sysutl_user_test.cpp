// Users, groups and sids: names to sids and back, the caches, full names,
// home directories and the reentrant lookups, against fake users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "id_fixture.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// Checks the lookups between names, ids and sids against fake account data, so the expected uids
// and gids are fixed numbers. The expected sids are built from plain ids and compared with
// credutl_sid_eq. Lookups by name keep their last answer, so what a test sees can depend on the
// name asked just before. One test edits the passwd data while it runs and puts it back at its
// end, because SidsToNames asks for uid 5001 again. The reentrant lookups hand their buffer to the
// caller, who frees it with stg_free.
credutl_sid_t uid_sid(int id) {
    credutl_sid_t s;
    credutl_unix_uid_to_sid(id, &s);
    return s;
}

credutl_sid_t gid_sid(int id) {
    credutl_sid_t s;
    credutl_unix_gid_to_sid(id, &s);
    return s;
}

// ASSERT_TRUE needs a void function, and a failure here leaves only this helper: the calling test
// carries on, with the failure recorded.
void replace_passwd(const std::string& from, const std::string& to) {
    ASSERT_TRUE(id_fixture::replace_passwd(from, to));
}

class SysutlUser : public ::testing::Test {
protected:
    void SetUp() override { NSS_WRAP_REQUIRED(); }
    // Runs also after a test that a fatal assertion ended early, so a domain such as "eng" does
    // not reach the next test.
    void TearDown() override { sysutl_set_host_domain_for_test(nullptr); }
};

// A number without an entry can still be a uid or a gid, but not lead to a user's primary group,
// which stands only in the entry: hence "12345" gives uid 12345 with which 0 and ENOENT with which
// 1. "99999999999" does not fit in 32 bits and is treated as an unknown name.
TEST_F(SysutlUser, NamesToSids) {
    struct row {
        const char* name;
        int which;  // 0 user_to_usid, 1 user_to_gsid, 2 group_to_gsid
        int rc;
        credutl_sid_t sid;
    } rows[] = {
        {"velka_alice", 0, 0, uid_sid(5001)},
        {"velka_alice", 1, 0, gid_sid(6001)},
        {"velka_staff", 2, 0, gid_sid(6001)},
        // A sid's text answers for itself, also without any entry.
        {"UNIX:UID-424242", 0, 0, uid_sid(424242)},
        {"UNIX:GID-424242", 2, 0, gid_sid(424242)},
        {"NOBODY", 1, 0, CREDUTL_SID_NOBODY},
        // Numbers: a user without an entry is that uid; a user called "100"
        // is found as that user; a group number always wins over a name.
        {"12345", 0, 0, uid_sid(12345)},
        {"100", 0, 0, uid_sid(5100)},
        {"200", 2, 0, gid_sid(200)},
        {"12345", 1, ENOENT, {}},
        {"no_such_user", 0, ENOENT, {}},
        {"no_such_group", 2, ENOENT, {}},
        {"99999999999", 0, ENOENT, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + std::to_string(r.which));
        credutl_sid_t got{};
        const int rc = r.which == 0   ? sysutl_user_to_usid(r.name, 1, &got)
                       : r.which == 1 ? sysutl_user_to_gsid(r.name, 1, &got)
                                      : sysutl_group_to_gsid(r.name, 1, &got);
        EXPECT_EQ(rc, r.rc);
        // The ENOENT rows carry an empty sid that is not compared; for them only the return code
        // counts.
        if (r.rc == 0) {
            EXPECT_TRUE(credutl_sid_eq(&got, &r.sid));
        }
    }
}

TEST_F(SysutlUser, UnknownNamesPrintUnlessQuiet) {
    credutl_sid_t s;
    stdio_capture err(2);
    EXPECT_EQ(sysutl_user_to_usid("no_such_user", 0, &s), ENOENT);
    EXPECT_EQ(sysutl_group_to_gsid("no_such_group", 0, &s), ENOENT);
    // A null name is reported like an empty one, which is the Unknown user name: "" line expected
    // below.
    EXPECT_EQ(sysutl_user_to_usid(nullptr, 0, &s), ENOENT);
    EXPECT_EQ(sysutl_user_to_usid("no_such_user", 1, &s), ENOENT);
    const std::string text = err.finish();
    EXPECT_NE(text.find("Unknown user name: \"no_such_user\"."), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown group name: \"no_such_group\"."), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown user name: \"\"."), std::string::npos) << text;
    // Searches again from one past the first hit. The name was asked for twice, once with quiet 0
    // and once with quiet 1, so a second hit could only come from the quiet call.
    EXPECT_EQ(text.find("no_such_user", text.find("no_such_user") + 1), std::string::npos)
        << "the quiet call printed: " << text;
}

TEST_F(SysutlUser, RepeatedNameIsLookedUpOnce) {
    credutl_sid_t s;
    // Asking for velka_bob first pushes out a velka_alice that an earlier test may have left in
    // the cache, so the next call really reads uid 5001 from the data.
    ASSERT_EQ(sysutl_user_to_usid("velka_bob", 1, &s), 0);
    ASSERT_EQ(sysutl_user_to_usid("velka_alice", 1, &s), 0);
    ASSERT_TRUE(credutl_sid_eq(&s, &CREDUTL_SID_NOBODY) == 0);
    // The data changes while the cache still holds velka_alice with 5001; only this order can tell
    // a cached answer from a fresh one.
    replace_passwd("velka_alice:x:5001:", "velka_alice:x:5901:");
    // The same name again is answered from the cache: the old uid.
    ASSERT_EQ(sysutl_user_to_usid("velka_alice", 1, &s), 0);
    credutl_sid_t old_uid = uid_sid(5001);
    EXPECT_TRUE(credutl_sid_eq(&s, &old_uid));
    // Another name replaces the entry, so the next ask looks again.
    ASSERT_EQ(sysutl_user_to_usid("velka_bob", 1, &s), 0);
    ASSERT_EQ(sysutl_user_to_usid("velka_alice", 1, &s), 0);
    credutl_sid_t new_uid = uid_sid(5901);
    EXPECT_TRUE(credutl_sid_eq(&s, &new_uid));
    replace_passwd("velka_alice:x:5901:", "velka_alice:x:5001:");
}

TEST_F(SysutlUser, QualifiedNamesFollowTheHostDomain) {
    credutl_sid_t s;
    sysutl_set_host_domain_for_test("eng");
    // The domain is compared without regard to case, "ENG" against "eng", and both a backslash and
    // a slash may separate it from the name.
    EXPECT_EQ(sysutl_user_to_usid("ENG\\velka_bob", 1, &s), 0);
    credutl_sid_t bob = uid_sid(5002);
    EXPECT_TRUE(credutl_sid_eq(&s, &bob));
    EXPECT_EQ(sysutl_user_to_usid("other/velka_bob", 1, &s), ENOENT);
    // A host domain of "(none)" matches no prefix, so even "eng/", the domain set before, is now
    // unknown.
    sysutl_set_host_domain_for_test("(none)");
    EXPECT_EQ(sysutl_user_to_usid("eng/velka_bob", 1, &s), ENOENT);
}

TEST_F(SysutlUser, SidsToNames) {
    sysutl_set_host_domain_for_test("eng");
    const credutl_sid_t alice = uid_sid(5001), staff = gid_sid(6001), ghost = uid_sid(424242),
                        ghost_group = gid_sid(424243);
    credutl_sid_t nt{};
    // The text expected for this sid, SID:3.0105, shows two value bytes in hex, 01 and 05. The
    // length of 4 therefore counts two bytes besides the value.
    nt.length = 4;
    nt.type = CREDUTL_SID_TYPE_NT;
    nt.value[0] = 1;
    nt.value[1] = 5;
    struct row {
        const credutl_sid_t* sid;
        bool user;
        // The rows treat this as bits: 1 is the plain name, 2 the name with its domain, 4 the full
        // name, 8 the sid's own text. The lowest bit set decides, so 7 gives velka_alice and 6
        // gives eng/velka_staff.
        int mode;
        const char* name;
        // Is 0 whenever the answer is only the sid's text, be it for want of an entry, for a sid
        // of the wrong kind, or because mode 8 asked for it.
        int found;
    } rows[] = {
        {&alice, true, 1, "velka_alice", 1},
        {&alice, true, 7, "velka_alice", 1},
        {&alice, true, 2, "eng/velka_alice", 1},
        {&alice, true, 4, "Alice Liddell", 1},
        {&alice, true, 8, "UNIX:UID-5001", 0},
        {&staff, true, 1, "UNIX:GID-6001", 0},
        {&ghost, true, 1, "UNIX:UID-424242", 0},
        {&ghost, true, 2, "UNIX:UID-424242", 0},
        {&CREDUTL_SID_NOBODY, true, 1, "NOBODY", 1},
        {&CREDUTL_SID_DONTCARE, false, 99, "DONTCARE", 1},
        {&nt, true, 1, "SID:3.0105", 0},
        {&staff, false, 3, "velka_staff", 1},
        {&staff, false, 6, "eng/velka_staff", 1},
        {&staff, false, 4, "UNIX:GID-6001", 0},
        {&ghost_group, false, 1, "UNIX:GID-424243", 0},
        {&alice, false, 1, "UNIX:UID-5001", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode));
        // Neither 0 nor 1, so a lookup that leaves the flag untouched fails the comparison.
        int found = -1;
        const char* got = r.user ? sysutl_usid_to_user(r.sid, r.mode, &found)
                                 : sysutl_gsid_to_group(r.sid, r.mode, &found);
        EXPECT_STREQ(got, r.name);
        EXPECT_EQ(found, r.found);
    }
    // The found flag may be left out.
    EXPECT_STREQ(sysutl_usid_to_user(&alice, 1, nullptr), "velka_alice");
}

TEST_F(SysutlUser, FullNames) {
    EXPECT_STREQ(sysutl_user_to_fullname("velka_alice"), "Alice Liddell");
    EXPECT_STREQ(sysutl_user_to_fullname("velka_bob"), "velka_bob Builder & Co");
    EXPECT_EQ(sysutl_user_to_fullname("100"), nullptr);  // empty comment
    EXPECT_EQ(sysutl_user_to_fullname("no_such_user"), nullptr);
    EXPECT_EQ(sysutl_user_to_fullname(nullptr), nullptr);
    // A long comment is kept within 256 characters.
    const char* longname = sysutl_user_to_fullname("velka_long");
    ASSERT_NE(longname, nullptr);
    // The entry's comment is 3000 characters long, as the reentrant test below confirms, so this
    // result was cut; the 256 do not include the terminating null.
    EXPECT_EQ(std::strlen(longname), 256u);
}

TEST_F(SysutlUser, TheCallingProcess) {
    EXPECT_STREQ(sysutl_myloginname(), "velka_me");
    // The second call must give the same text, whether it is looked up anew or kept from the
    // first.
    EXPECT_STREQ(sysutl_myloginname(), "velka_me");
    EXPECT_STREQ(sysutl_mygroupname(), "velka_megrp");
    EXPECT_STREQ(sysutl_myfullname(), "Velka Me");
    // Taken from the running process and not written as numbers, because the tests run under
    // whatever user started them.
    const credutl_sid_t me = uid_sid(static_cast<int>(getuid()));
    const credutl_sid_t my_group = gid_sid(static_cast<int>(getgid()));
    const credutl_sid_t u = sysutl_myusid(), g = sysutl_mygsid();
    EXPECT_TRUE(credutl_sid_eq(&u, &me));
    EXPECT_TRUE(credutl_sid_eq(&g, &my_group));
}

TEST_F(SysutlUser, HomeDirectories) {
    char buf[64];
    EXPECT_EQ(sysutl_get_homedir("velka_alice", sizeof buf, buf), 1);
    EXPECT_STREQ(buf, "/home/velka_alice");
    // Eight bytes hold seven characters and the null, so the path is cut to "/home/v", and the
    // call still returns 1: success does not mean that the whole path fitted.
    char small[8];
    EXPECT_EQ(sysutl_get_homedir("velka_alice", sizeof small, small), 1);
    EXPECT_STREQ(small, "/home/v");
    EXPECT_EQ(sysutl_get_homedir("no_such_user", sizeof buf, buf), 0);
}

TEST_F(SysutlUser, ReentrantLookupsGrowTheirBuffer) {
    struct passwd pw;
    struct passwd* res = nullptr;
    char* buf = nullptr;
    ASSERT_EQ(sysutl_getpwnam_r("velka_long", &pw, &buf, &res), 0);
    ASSERT_NE(res, nullptr);
    // The strings of the entry lie in buf, so they must be read before it is freed.
    EXPECT_EQ(std::strlen(res->pw_gecos), 3000u);
    stg_free(buf);

    // An unknown name is not an error here: the code is 0, and only the null res tells. No buffer
    // is handed over, so there is nothing to free.
    ASSERT_EQ(sysutl_getpwnam_r("no_such_user", &pw, &buf, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(buf, nullptr);

    stdio_capture err(2);
    // Growth has a limit: an entry too large for it gives ERANGE and a message, with res and buf
    // both null, unlike the 3000 characters that fitted above.
    EXPECT_EQ(sysutl_getpwnam_r("velka_huge", &pw, &buf, &res), ERANGE);
    EXPECT_NE(err.finish().find("getpwnam_r buffer overflow."), std::string::npos);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(buf, nullptr);

    struct group gr;
    struct group* gres = nullptr;
    ASSERT_EQ(sysutl_getgrgid_r(7040, &gr, &buf, &gres), 0);
    ASSERT_NE(gres, nullptr);
    EXPECT_STREQ(gres->gr_name, "velka_g40");
    stg_free(buf);
    ASSERT_EQ(sysutl_getgrnam_r("velka_g01", &gr, &buf, &gres), 0);
    ASSERT_NE(gres, nullptr);
    EXPECT_EQ(gres->gr_gid, 7001u);
    stg_free(buf);
    ASSERT_EQ(sysutl_getpwuid_r(5002, &pw, &buf, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res->pw_name, "velka_bob");
    stg_free(buf);
}

}  // namespace

ID_FIXTURE_MAIN()
