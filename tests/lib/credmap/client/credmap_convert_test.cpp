// Conversions of SID ACLs, role maps and file-status owners for hosts
// inside and outside the domain, in each strictness mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "credmap/credmap_convert.h"
#include "credmap/credmap_map.h"
#include "credmap_env.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

using credmap_env::host;

// outside() starts its broker on this address, and the message checks below spell it out as
// literal text, so a change here has to be made in those strings too.
constexpr const char* OUTSIDE = "127.0.0.3";
constexpr const char* WINDOWS = "127.0.0.2";

// The name pointer is stored as it is, with const cast away to fit the field. The caller's string
// therefore has to outlive the identity; the one test that gives a name passes a literal.
tbs_sid_acl_id_t id(tbs_acl_id_kind_t kind, const credutl_sid_t& sid, const char* name = nullptr) {
    tbs_sid_acl_id_t i{};
    i.kind = kind;
    i.name = const_cast<char*>(name);
    i.sid = sid;
    return i;
}

// Returning a std::string copies the characters out before the local buffer goes away.
std::string text(const credutl_sid_t& s) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&s, buf);
}

// The entries of an ACL as "kind sid mask" texts.
std::vector<std::string> entries(tbs_sid_acl_h_t acl) {
    std::vector<std::string> out;
    std::uint32_t i = 0;
    // The cursor starts at 0 and is advanced by the library until it returns null. Order is kept
    // in the vector, so comparing two results also compares the order of the entries.
    while (tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
        out.push_back(std::to_string(e->id.kind) + " " + text(e->id.sid) + " " +
                      std::to_string(e->mask));
    return out;
}

// Frees the handle when the scope ends, also when a failed ASSERT returns early from a test. A
// copied holder would release the same handle twice, so helpers take a pointer to it.
struct acl_holder {
    tbs_sid_acl_h_t h = nullptr;
    ~acl_holder() { tbs_sid_acl_free(&h); }
};
struct rolemap_holder {
    tbs_rolemap_acl_h_t h = nullptr;
    ~rolemap_holder() { tbs_rolemap_acl_free(&h); }
};

// Gives each test fresh caches and the sids of the running process. The hosts' fixtures list that
// same user and primary group as 5000 and 6000, which is why the tests expect me_ to turn into
// UNIX:UID-5000 and back.
class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        // The test's name prefixes the seed names of its hosts, which keeps the folders of
        // different tests apart.
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Several tests start a new host on the same address, so an answer cached by an earlier
        // test must not be used for this one.
        credmap_reset_caches_for_test();
        credutl_sid_credentials_t c{};
        credutl_get_sid_credentials(&c);
        me_ = c.user_sid;
        my_group_ = c.group_sid;
    }
    void TearDown() override { brenx_reset_handles_for_test(); }
    // A UNIX host outside the domain whose server knows this process's own
    // identities and daemon (remote uid 5100).
    bool outside(host* h, const std::string& options = "") {
        // The empty host information and the broker option "lack 27" leave the domain question
        // without an answer. The server's options come from the caller, while the last argument
        // goes to the broker.
        return h->start(name_ + "_out", OUTSIDE, "",
                        credmap_env::own_fixture(false) + "user daemon 5100 UNIX:UID-5100\n",
                        options, "lack 27\n");
    }
    // A Windows host; its server maps daemon to a UNIX sid.
    bool windows(host* h) {
        // Own identities get NT sids here, but daemon gets a UNIX one. That mix lets one host
        // serve both the accepted and the refused conversion.
        return h->start(name_ + "_win", WINDOWS, credmap_env::WINDOWS_HOSTINFO,
                        credmap_env::own_fixture(true) + "user daemon 5100 UNIX:UID-5100\n",
                        "attributes 2\n");
    }
    // An ACL of Everyone, the user and the group sids given.
    tbs_status_t make_acl(acl_holder* acl, const credutl_sid_t& user, const credutl_sid_t& group) {
        // Each step runs only while the status is still 0, so the first failure is what the caller
        // sees. The tests index the entries in this order: 0 is everyone, 1 the user, 2 the group.
        // Each has a mask of its own, so a mix-up would show.
        tbs_status_t st = tbs_sid_acl_create(&acl->h);
        tbs_sid_acl_id_t everyone = id(TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_DONTCARE);
        tbs_sid_acl_id_t u = id(TBS_ACL_ID_KIND_USER, user);
        tbs_sid_acl_id_t g = id(TBS_ACL_ID_KIND_GROUP, group);
        if (st == 0) st = tbs_sid_acl_set_entry(acl->h, &everyone, TBS_ACL_PERM_ACL_READ);
        if (st == 0) st = tbs_sid_acl_set_entry(acl->h, &u, TBS_ACL_PERM_DELETE);
        if (st == 0) st = tbs_sid_acl_set_entry(acl->h, &g, TBS_ACL_PERM_ACL_WRITE);
        return st;
    }
    std::string name_;
    credutl_sid_t me_{}, my_group_{};
};

TEST_F(Convert, InsideTheDomainAnAclComesBackEqual) {
    acl_holder acl, out;
    ASSERT_EQ(make_acl(&acl, me_, my_group_), 0);
    ASSERT_EQ(credmap_sid_acl_local_to_remote("localhost", acl.h, &out.h), 0);
    EXPECT_EQ(entries(out.h), entries(acl.h));
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&acl.h, &out.h), 1);  // 1: the same entries
    acl_holder back;
    // The original ACL goes in again, not the converted one, so this direction is checked
    // independently of the call above.
    ASSERT_EQ(credmap_sid_acl_remote_to_local("localhost", CREDMAP_MODE_STRICT, acl.h, &back.h), 0);
    EXPECT_EQ(entries(back.h), entries(acl.h));
    // No record in, none out.
    acl_holder none;
    // A non-null start value shows that the call itself clears the output; with a null start the
    // check below would pass even if nothing were written.
    none.h = reinterpret_cast<tbs_sid_acl_h_t>(1);
    EXPECT_EQ(credmap_sid_acl_local_to_remote("localhost", nullptr, &none.h), 0);
    EXPECT_EQ(none.h, nullptr);
    rolemap_holder no_map;
    EXPECT_EQ(credmap_rolemap_remote_to_local("localhost", CREDMAP_MODE_DROP, nullptr, &no_map.h),
              0);
    EXPECT_EQ(no_map.h, nullptr);
}

TEST_F(Convert, RemoteToLocalInEachModeWithAGroupThatCannotBeMapped) {
    host far;
    ASSERT_TRUE(outside(&far));
    acl_holder acl;
    // User 5000 is in the fixture and maps to me_. Group 9999 is the one the server cannot name,
    // so each mode has exactly one entry to decide about.
    ASSERT_EQ(make_acl(&acl, credutl_uid_to_sid(5000), credutl_gid_to_sid(9999)), 0);
    const std::string everyone = entries(acl.h)[0];
    // Written out by hand because the sid changes from UNIX:UID-5000 to the local one while kind
    // and mask stay. The leading 1 is the user kind as entries() prints it.
    const std::string mapped_user = "1 " + text(me_) + " " + std::to_string(TBS_ACL_PERM_DELETE);
    struct mode_case {
        int mode;
        tbs_status_t status;
        std::vector<std::string> entries;
        const char* printed;  // "" when nothing is
    };
    const std::string kept = entries(acl.h)[2];
    // One unmappable group, three outcomes: dropping leaves two entries and warns, keeping leaves
    // all three with the remote group sid unchanged and prints nothing, and strict gives an error
    // and no ACL.
    const mode_case cases[] = {
        {CREDMAP_MODE_DROP, CREDMAP_ST_PARTLY_MAPPED, {everyone, mapped_user}, "Warning: "},
        {CREDMAP_MODE_KEEP, CREDMAP_ST_PARTLY_MAPPED, {everyone, mapped_user, kept}, ""},
        {CREDMAP_MODE_STRICT, TBS_ST_ERROR, {}, "Error: "},
    };
    for (const mode_case& c : cases) {
        acl_holder out;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(credmap_sid_acl_remote_to_local(OUTSIDE, c.mode, acl.h, &out.h), c.status)
            << c.mode;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.status == TBS_ST_ERROR) {
            EXPECT_EQ(out.h, nullptr);
        } else {
            EXPECT_EQ(entries(out.h), c.entries) << c.mode;
        }
        // A silent mode must print nothing at all, so the searches for message texts below do not
        // apply to it.
        if (*c.printed == '\0') {
            EXPECT_EQ(err, "") << c.mode;
            continue;
        }
        const std::string line37 = std::string(c.printed) +
                                   "Unable to map group ID \"UNIX:GID-9999\" from remote host "
                                   "127.0.0.3 to local ID: ";
        const std::string line30 = std::string(c.printed) +
                                   "More information might be available in brenx or credmap "
                                   "logs on host: \"127.0.0.3\".";
        EXPECT_NE(err.find(line37), std::string::npos) << err;
        EXPECT_NE(err.find(line30), std::string::npos) << err;
        // The message about the group has to come before the pointer to the logs.
        EXPECT_LT(err.find(line37), err.find(line30));
    }
}

TEST_F(Convert, LocalToRemoteRefusesASidOfTheWrongKindForAWindowsHost) {
    host win;
    ASSERT_TRUE(windows(&win));
    acl_holder fine, out;
    ASSERT_EQ(make_acl(&fine, me_, my_group_), 0);
    // The process's own identities convert first, which shows that the refusal further down comes
    // from the sid's kind and not from the host.
    ASSERT_EQ(credmap_sid_acl_local_to_remote(WINDOWS, fine.h, &out.h), 0);
    const std::vector<std::string> got = entries(out.h);
    ASSERT_EQ(got.size(), 3u);
    // Entry 1 is the user; the prefix marks an NT sid text, as own_fixture(true) writes it.
    EXPECT_NE(got[1].find("SID:3."), std::string::npos) << got[1];
    // daemon maps to a UNIX sid there.
    acl_holder wrong, refused;
    // The fixture lists daemon by name while the ACL carries uid 1, so this case relies on uid 1
    // being daemon on the test machine.
    ASSERT_EQ(make_acl(&wrong, credutl_uid_to_sid(1), my_group_), 0);
    ::testing::internal::CaptureStderr();
    // The server does answer for daemon, but with a UNIX sid, and the whole conversion is then
    // refused: no partial ACL comes back.
    EXPECT_EQ(credmap_sid_acl_local_to_remote(WINDOWS, wrong.h, &refused.h), TBS_ST_EINVAL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.h, nullptr);
    EXPECT_NE(err.find("Unable to map local user ID \"UNIX:UID-1\" to remote host 127.0.0.2: "),
              std::string::npos)
        << err;
}

TEST_F(Convert, BadDirectionsAndModesSayNothing) {
    acl_holder acl, out;
    ASSERT_EQ(make_acl(&acl, me_, my_group_), 0);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(credmap_sid_acl_remote_to_local("localhost", 3, acl.h, &out.h), TBS_ST_EINVAL);
    // Here the second argument is the direction and the third the mode, so it is the direction 2
    // that is refused.
    EXPECT_EQ(credmap_sid_acl_convert("localhost", 2, 0, acl.h, &out.h), TBS_ST_EINVAL);
    rolemap_holder map;
    // A null role map with a valid mode succeeds in the first test. The error here shows that the
    // mode is checked before the empty input is accepted.
    EXPECT_EQ(credmap_rolemap_remote_to_local("localhost", -1, nullptr, &map.h), TBS_ST_EINVAL);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.h, nullptr);
}

TEST_F(Convert, ARoleMapLosesOnlyTheUserThatCannotBeMapped) {
    host far;
    ASSERT_TRUE(outside(&far));
    rolemap_holder map, out;
    ASSERT_EQ(tbs_rolemap_acl_create(&map.h), 0);
    tbs_sid_acl_id_t role = id(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_DONTCARE, "builders");
    tbs_sid_acl_id_t known = id(TBS_ACL_ID_KIND_USER, credutl_uid_to_sid(5000));
    tbs_sid_acl_id_t stranger = id(TBS_ACL_ID_KIND_USER, credutl_uid_to_sid(9999));
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map.h, &role, &known), 0);
    // Both users are bound to the same role, so the result should still hold one role binding,
    // with one user fewer.
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map.h, &role, &stranger), 0);
    ::testing::internal::CaptureStderr();
    // The status reports the loss, yet the output is filled and usable; callers cannot treat every
    // nonzero status as "no result".
    EXPECT_EQ(credmap_rolemap_remote_to_local(OUTSIDE, CREDMAP_MODE_DROP, map.h, &out.h),
              CREDMAP_ST_PARTLY_MAPPED);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to map user ID \"UNIX:UID-9999\""), std::string::npos) << err;
    ASSERT_EQ(tbs_rolemap_acl_num_role_bindings(out.h), 1u);
    std::uint32_t i = 0;
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_next_role_binding(out.h, &i);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->role.name, "builders");
    // Asserted before ids[0] is read, since a role left without users would have nothing there.
    ASSERT_EQ(b->count, 1u);
    EXPECT_EQ(text(b->ids[0].sid), text(me_));
    // Local to remote: the role's users in the host's sids.
    rolemap_holder sent;
    rolemap_holder local;
    ASSERT_EQ(tbs_rolemap_acl_create(&local.h), 0);
    tbs_sid_acl_id_t me = id(TBS_ACL_ID_KIND_USER, me_);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(local.h, &role, &me), 0);
    ASSERT_EQ(credmap_rolemap_local_to_remote(OUTSIDE, local.h, &sent.h), 0);
    // The cursor still stands past the first map's binding and has to be reset before walking
    // another map.
    i = 0;
    b = tbs_rolemap_acl_next_role_binding(sent.h, &i);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(b->ids[0].sid), "UNIX:UID-5000");
}

TEST_F(Convert, FileStatusOwnersAndSingleIdentities) {
    host far, refusing;
    ASSERT_TRUE(outside(&far));
    ASSERT_TRUE(refusing.start(name_ + "_ref", "127.0.0.4", "", credmap_env::own_fixture(false),
                               "refuse\n", "lack 27\n"));
    tbs_fstat_db_t st{};
    st.owner = credutl_uid_to_sid(5000);
    st.group = credutl_gid_to_sid(6000);
    // The record is converted in place: 5000 and 6000 become the local user and group, and the
    // next call turns the same record back.
    ASSERT_EQ(credmap_fstat_db_remote_to_local(OUTSIDE, &st), 0);
    EXPECT_EQ(text(st.owner), text(me_));
    EXPECT_EQ(text(st.group), text(my_group_));
    ASSERT_EQ(credmap_fstat_db_local_to_remote(OUTSIDE, &st), 0);
    EXPECT_EQ(text(st.owner), "UNIX:UID-5000");
    // A failure leaves the record as it was.
    tbs_fstat_db_t kept = st;
    // This server was started with "refuse". The record holds UNIX:UID-5000 from the call above
    // and must still hold it afterwards, without a half-written owner.
    EXPECT_EQ(credmap_fstat_db_local_to_remote("127.0.0.4", &st), TBS_ST_EACCES);
    EXPECT_EQ(text(st.owner), text(kept.owner));
    // One identity: users and groups mapped, others untouched; nobody fails.
    tbs_sid_acl_id_t user = id(TBS_ACL_ID_KIND_USER, me_);
    ASSERT_EQ(credmap_sid_acl_id_local_to_remote(OUTSIDE, &user), 0);
    EXPECT_EQ(text(user.sid), "UNIX:UID-5000");
    tbs_sid_acl_id_t owner = id(TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_DONTCARE);
    // An owner entry carries no sid of its own, so the call succeeds and leaves the don't-care
    // value in place.
    EXPECT_EQ(credmap_sid_acl_id_remote_to_local(OUTSIDE, &owner), 0);
    EXPECT_EQ(owner.sid.type, CREDUTL_SID_TYPE_DONTCARE);
    tbs_sid_acl_id_t stranger = id(TBS_ACL_ID_KIND_GROUP, credutl_gid_to_sid(9999));
    // A single identity has no mode argument, and one that cannot be mapped is an error, as in
    // strict mode.
    EXPECT_EQ(credmap_sid_acl_id_remote_to_local(OUTSIDE, &stranger), TBS_ST_ERROR);
}

}  // namespace

BROKER_ENV_MAIN()
