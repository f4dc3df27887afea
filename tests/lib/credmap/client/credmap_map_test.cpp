// The domain test, the mappings and their caches, the authentication of
// out-of-domain hosts and the dump, against stand-in hosts: a Windows host,
// a UNIX host outside the domain, and hosts that cannot be reached.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "../auth_body.h"
#include "credmap/credmap.h"
#include "credmap/credmap_map.h"
#include "credmap_env.h"
#include "ks/credutl_cred.h"
#include "ks/pfm_signal.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"

namespace {

using credmap_env::host;

// Broker procedure whose calls are counted below. The same number stands in the "lack 27" options,
// so the two belong together.
constexpr unsigned HOSTINFO = 27;
// Procedure number of the local-to-remote sid mapping, matched against the first word of each line
// in the server's calls file. The tests write 23 and 24 out for two other procedures.
constexpr long TO_SIDS = 22;

// Builds the same text as own_fixture(true), prefix and eight hex digits included: 5000 ends in
// 00001388. If the prefix changes in one place, it has to change in the other.
credutl_sid_t nt(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "SID:3.01050000000000051500000011223344%08x", n);
    credutl_sid_t s{};
    credutl_str_to_sid(text, &s);
    return s;
}

std::string sid_text(const credutl_sid_t& s) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&s, buf);
}

credutl_sid_credentials_t own() {
    credutl_sid_credentials_t c{};
    credutl_get_sid_credentials(&c);
    return c;
}

// Sid credentials of the ids given (-1 and -2 as don't care and nobody).
credutl_sid_credentials_t sids(std::int32_t uid, std::int32_t gid, std::vector<std::int32_t> gs) {
    // The count grows with each group stored, so an empty list leaves it at 0. The list has to fit
    // the groups array, since its length is not checked here.
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(uid);
    c.group_sid = credutl_gid_to_sid(gid);
    for (std::int32_t g : gs) c.groups[c.count++] = credutl_gid_to_sid(g);
    return c;
}

// Runs each test with empty caches and a fresh setup, and starts hosts under names built from the
// test's own. Hosts are declared inside the tests, so their brokers last only as long as the test
// body.
class Map : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The reset comes before the setup, so that the setup starts from empty caches whatever
        // the previous test mapped.
        credmap_reset_caches_for_test();
        credmap_setup();
    }
    void TearDown() override { brenx_reset_handles_for_test(); }
    bool windows(host* h, const std::string& extra = "", const std::string& options = "") {
        return h->start(name_ + "_win", "127.0.0.2", credmap_env::WINDOWS_HOSTINFO,
                        credmap_env::own_fixture(true) + extra, "attributes 2\n" + options);
    }
    // A UNIX host outside the domain: its broker gives no host information.
    bool unix_host(host* h, const std::string& extra = "", const std::string& options = "",
                   const std::string& addr = "127.0.0.3") {
        return h->start(name_ + "_" + addr, addr, "", credmap_env::own_fixture(false) + extra,
                        options, "lack 27\n");
    }
    std::string name_;
};

TEST_F(Map, DomainTestOfAWindowsHostThisHostAUnixHostAndAnUnreachableOne) {
    host win, far;
    ASSERT_TRUE(windows(&win));
    // This host gives UNIX host information and has an empty fixture: the domain question is
    // settled by the broker's answer alone.
    ASSERT_TRUE(far.start(name_ + "_far", "127.0.0.3", credmap_env::UNIX_HOSTINFO, ""));
    // Both start at -1, a value no answer gives, so the checks also show that the call wrote them.
    int known = -1, is_windows = -1;
    EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.2", &known, &is_windows), 0);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(is_windows, 1);
    // The second answer is the cache's, even with the broker handles gone.
    brenx_reset_handles_for_test();
    EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.2", &known, &is_windows), 0);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(is_windows, 1);
    // Two questions, one broker call: the first filled the cache and the second was answered from
    // it.
    EXPECT_EQ(win.broker.calls(HOSTINFO), 1);
    EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.3", &known, &is_windows), 1);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(is_windows, 0);
    EXPECT_EQ(credmap_in_my_credentials_domain("localhost", &known, &is_windows), 1);
    EXPECT_EQ(known, 1);
    // No host is this host: nothing is asked and nothing entered.
    known = 0;
    EXPECT_EQ(credmap_in_my_credentials_domain(nullptr, &known, &is_windows), 1);
    EXPECT_EQ(known, 1);
    // Nobody answers for this one: outside, and asked again next time.
    for (int i = 0; i < 2; ++i) {
        // The failed look-up leaves known at 0 both times, so it was not cached as a negative
        // answer. The dump below confirms that this address has no entry.
        EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.9", &known, &is_windows), 0);
        EXPECT_EQ(known, 0);
    }
    // A name longer than 65 bytes is outside without a question.
    EXPECT_EQ(credmap_in_my_credentials_domain(std::string(66, 'h').c_str(), &known, &is_windows),
              0);
    EXPECT_EQ(known, 0);
    ::testing::internal::CaptureStdout();
    credmap_dump_cache();
    const std::string dump = ::testing::internal::GetCapturedStdout();
    // The expected text stops at "(0x" because what follows is not fixed by the test.
    EXPECT_NE(dump.find("    127.0.0.2 is NT and is NOT in my domain (0x"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("    127.0.0.3 is NOT NT and is in my domain"), std::string::npos);
    EXPECT_NE(dump.find("    localhost is NOT NT and is in my domain"), std::string::npos);
    EXPECT_EQ(dump.find("127.0.0.9"), std::string::npos);
}

TEST_F(Map, AHostWhoseBrokerGivesNoHostInformationIsOutsideOnceItsServerAnswered) {
    host bare;
    ASSERT_TRUE(unix_host(&bare, "", "", "127.0.0.4"));
    int known = -1, is_windows = -1;
    // The broker lacks the host information call, so the host counts as outside, but only
    // provisionally: known stays 0.
    EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.4", &known, &is_windows), 0);
    EXPECT_EQ(known, 0);
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t remote{};
    // A successful answer from the mapping server is what turns the provisional result into a
    // cache entry; the next domain question then reports known as 1.
    ASSERT_EQ(credmap_local_to_remote_sid(&me, "127.0.0.4", &remote), 0);
    const credutl_sid_t mapped = credutl_uid_to_sid(5000);
    EXPECT_TRUE(credutl_sid_eq(&remote.user_sid, &mapped));
    // Entered without either bit: outside, and known now.
    EXPECT_EQ(credmap_in_my_credentials_domain("127.0.0.4", &known, &is_windows), 0);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(is_windows, 0);
    ::testing::internal::CaptureStdout();
    credmap_dump_cache();
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("    127.0.0.4 is NOT NT and is NOT in my domain"), std::string::npos)
        << dump;
}

TEST_F(Map, ARepeatedMappingMakesNoServerCall) {
    host win;
    // Daemon gets NT sids for both user and group, so a second set of credentials can be mapped
    // next to the process's own.
    ASSERT_TRUE(windows(&win,
                        "user daemon 5100 SID:3.0105000000000005150000001122334400001000\n"
                        "group daemon 6100 SID:3.0105000000000005150000001122334400002000\n"));
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t remote{};
    ASSERT_EQ(credmap_local_to_remote_sid(&me, "127.0.0.2", &remote), 0);
    const credutl_sid_t mine = nt(5000);
    EXPECT_TRUE(credutl_sid_eq(&remote.user_sid, &mine)) << sid_text(remote.user_sid);
    // The process's own credentials were primed: mapping them took one call.
    EXPECT_EQ(win.calls(TO_SIDS), 1);
    const credutl_sid_credentials_t daemon = sids(1, 1, {});
    ASSERT_EQ(credmap_local_to_remote_sid(&daemon, "127.0.0.2", &remote), 0);
    EXPECT_EQ(remote.user_sid.type, CREDUTL_SID_TYPE_NT);
    // New credentials cost one more call, from 1 to 2. The rise also shows that the count reacts
    // to real traffic, which the unchanged count after the loop depends on.
    EXPECT_EQ(win.calls(TO_SIDS), 2);
    // Alternating the two sets shows that both stay cached side by side; if one displaced the
    // other, the count would go past 2.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(credmap_local_to_remote_sid(&daemon, "127.0.0.2", &remote), 0);
        ASSERT_EQ(credmap_local_to_remote_sid(&me, "127.0.0.2", &remote), 0);
    }
    EXPECT_EQ(win.calls(TO_SIDS), 2);
    // The other direction answers from its own cache after one call.
    credutl_sid_credentials_t back{};
    // The loop ended with the process's own credentials, so remote holds their mapping and the way
    // back must lead to me, not to daemon.
    ASSERT_EQ(credmap_remote_to_local_sid(&remote, "127.0.0.2", &back), 0);
    ASSERT_EQ(credmap_remote_to_local_sid(&remote, "127.0.0.2", &back), 0);
    EXPECT_TRUE(credutl_sid_eq(&back.user_sid, &me.user_sid)) << sid_text(back.user_sid);
    EXPECT_EQ(win.calls(23), 1);
}

TEST_F(Map, NobodyAndDontCarePositionsStayWhateverTheServerSays) {
    host far;
    ASSERT_TRUE(unix_host(&far, "group daemon 7001 UNIX:GID-7001\n"));
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t local = me;
    // Replaces the process's own group list with three positions: don't care, daemon and nobody.
    // Only the middle one has anything to map.
    local.count = 3;
    local.groups[0] = CREDUTL_SID_DONTCARE;
    local.groups[1] = credutl_gid_to_sid(1);
    local.groups[2] = CREDUTL_SID_NOBODY;
    credutl_sid_credentials_t remote{};
    ASSERT_EQ(credmap_local_to_remote_sid(&local, "127.0.0.3", &remote), 0);
    ASSERT_EQ(remote.count, 3);
    EXPECT_EQ(remote.groups[0].type, CREDUTL_SID_TYPE_DONTCARE);
    const credutl_sid_t daemon = credutl_gid_to_sid(7001);
    EXPECT_TRUE(credutl_sid_eq(&remote.groups[1], &daemon));
    EXPECT_EQ(remote.groups[2].type, CREDUTL_SID_TYPE_NOBODY);
    // The same from the cache.
    ASSERT_EQ(credmap_local_to_remote_sid(&local, "127.0.0.3", &remote), 0);
    EXPECT_EQ(remote.groups[0].type, CREDUTL_SID_TYPE_DONTCARE);
    // And as UNIX ids: don't care and nobody groups left out.
    credutl_credentials_t ids{};
    ASSERT_EQ(credmap_local_sid_to_remote_posix(&local, "127.0.0.3", &ids), 0);
    EXPECT_EQ(ids.uid, 5000);
    EXPECT_EQ(ids.gid, 6000);
    // Of the three positions only 7001 is left. Sid credentials keep the placeholders in their
    // places, whereas the list of UNIX ids closes up.
    ASSERT_EQ(ids.count, 1);
    EXPECT_EQ(ids.groups[0], 7001);
}

TEST_F(Map, GroupOrders) {
    host far, win;
    ASSERT_TRUE(unix_host(&far, "group daemon 7001 UNIX:GID-7001\ngroup sys 7003 UNIX:GID-7003\n"));
    // Daemon maps to a UNIX sid and sys to an NT sid on this host, so the checked mapping has two
    // kinds to put in order.
    ASSERT_TRUE(windows(&win, "group daemon 7001 UNIX:GID-7001\ngroup sys 7003 " +
                                  sid_text(nt(7003)) + "\n"));
    const credutl_sid_credentials_t me = own();
    // bin (gid 2) is unknown to both servers.
    credutl_sid_credentials_t local = me;
    local.count = 3;
    // The local order is bin, sys, daemon, that is gids 2, 3, 1. Sys maps to 7003 and daemon to
    // 7001, so the sorted and the local order give different results.
    local.groups[0] = credutl_gid_to_sid(2);
    local.groups[1] = credutl_gid_to_sid(3);
    local.groups[2] = credutl_gid_to_sid(1);
    // UNIX ids after a server answer: sorted, the unknown group dropped.
    credutl_credentials_t ids{};
    ASSERT_EQ(credmap_local_sid_to_remote_posix(&local, "127.0.0.3", &ids), 0);
    EXPECT_EQ(std::vector<std::int32_t>(ids.groups, ids.groups + ids.count),
              (std::vector<std::int32_t>{7001, 7003}));
    // From the cache: the order of the local groups.
    ASSERT_EQ(credmap_local_sid_to_remote_posix(&local, "127.0.0.3", &ids), 0);
    // The same request now gives 7003 before 7001. Callers must not rely on the order of the
    // groups, since it depends on whether the cache answered.
    EXPECT_EQ(std::vector<std::int32_t>(ids.groups, ids.groups + ids.count),
              (std::vector<std::int32_t>{7003, 7001}));
    // Checked sids: NT before UNIX, nobody cut off.
    credutl_sid_credentials_t remote{};
    ASSERT_EQ(credmap_local_to_remote_with_check(&local, "127.0.0.2", &remote), 0);
    // Bin came back as nobody and is cut off, which leaves two of the three groups.
    ASSERT_EQ(remote.count, 2);
    EXPECT_EQ(sid_text(remote.groups[0]), sid_text(nt(7003)));
    EXPECT_EQ(sid_text(remote.groups[1]), sid_text(credutl_gid_to_sid(7001)));
}

TEST_F(Map, ACheckedMappingRefusesAnUnknownPrimaryGroup) {
    host far;
    ASSERT_TRUE(unix_host(&far));
    const credutl_sid_credentials_t me = own();
    // The user is the process's own and maps; the primary group, gid 2, is not in the fixture. The
    // refusal can therefore only come from the group.
    const credutl_sid_credentials_t local = sids(credutl_sid_to_uid(&me.user_sid), 2, {});
    credutl_sid_credentials_t remote{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(credmap_local_to_remote_with_check(&local, "127.0.0.3", &remote), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The given credentials are not recognized by the remote host."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("More information might be available in brenx or credmap logs on host: "
                       "\"127.0.0.3\"."),
              std::string::npos);
    // The output is written even though the call fails, with nobody in the place of the unknown
    // group.
    EXPECT_EQ(remote.group_sid.type, CREDUTL_SID_TYPE_NOBODY);
}

TEST_F(Map, FailuresGiveTheNobodyResult) {
    // A remote sid of an unknown type: no traffic at all.
    host win;
    ASSERT_TRUE(windows(&win));
    credutl_sid_credentials_t odd{};
    // A sid put together by hand, because the conversion helpers used elsewhere in these tests
    // give only known types.
    odd.user_sid = {4, 7, {1, 2}};
    odd.group_sid = CREDUTL_SID_NOBODY;
    credutl_sid_credentials_t local{};
    EXPECT_EQ(credmap_remote_to_local_sid(&odd, "127.0.0.2", &local), TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(local.user_sid.type, CREDUTL_SID_TYPE_NOBODY);
    // The nobody result has one group, itself nobody, and not an empty list.
    EXPECT_EQ(local.count, 1);
    EXPECT_EQ(local.groups[0].type, CREDUTL_SID_TYPE_NOBODY);
    // The server is started by the first look-up and records its calls in a file. An empty list
    // means that the sid was rejected before the host was asked.
    EXPECT_TRUE(win.calls().empty());
    // A server that refuses.
    host refusing;
    ASSERT_TRUE(unix_host(&refusing, "", "refuse\n"));
    const credutl_sid_credentials_t me = own();
    credutl_sid_credentials_t remote{};
    EXPECT_EQ(credmap_local_to_remote_sid(&me, "127.0.0.3", &remote), TBS_ST_EACCES);
    EXPECT_EQ(remote.user_sid.type, CREDUTL_SID_TYPE_NOBODY);
    credutl_credentials_t ids{};
    // The same refusal seen through the UNIX-id variant: it returns the same status and also fills
    // the output with nobody.
    EXPECT_EQ(credmap_local_sid_to_remote_posix(&me, "127.0.0.3", &ids), TBS_ST_EACCES);
    EXPECT_EQ(ids.uid, CREDUTL_ID_NOBODY);
    EXPECT_EQ(ids.count, 1);
}

TEST_F(Map, WholeCredentialsMapWithTheirWholeGroupList) {
    host far;
    ASSERT_TRUE(unix_host(&far, "group daemon 7001 UNIX:GID-7001\n"));
    credutl_whole_credentials_t local{};
    ASSERT_EQ(credutl_get_complete_whole_credentials(&local), 0);
    credutl_whole_credentials_t remote{};
    ASSERT_EQ(credmap_local_to_remote_whole(&local, "127.0.0.3", &remote), 0);
    EXPECT_EQ(sid_text(remote.user_sid), sid_text(credutl_uid_to_sid(5000)));
    // The counts match although the fixture may not name every group, so the mapping keeps one
    // position for each local group.
    EXPECT_EQ(remote.count, local.count);
    // The group list belongs to the caller and has to be freed before the structure is used for
    // the next result, or the first list would be lost.
    credutl_free_whole_credentials(&remote);
    // Repeated: from the cache.
    const int calls = far.calls(24);
    // The count was taken after the first mapping, so the check does not depend on how many calls
    // that one needed.
    ASSERT_EQ(credmap_local_to_remote_whole(&local, "127.0.0.3", &remote), 0);
    EXPECT_EQ(far.calls(24), calls);
    credutl_free_whole_credentials(&remote);
    credutl_free_whole_credentials(&local);
}

using auth_body::body_of;
using auth_body::unix_cred;

TEST_F(Map, AuthenticationForHostsOutsideTheDomain) {
    host far, refusing, serverless;
    ASSERT_TRUE(unix_host(&far, "group daemon 7001 UNIX:GID-7001\n"));
    ASSERT_TRUE(unix_host(&refusing, "", "refuse\n", "127.0.0.4"));
    // Starts the broker directly with an empty server list and not through host::start, which
    // would register a mapping server. The host is reachable, but has nobody to ask about
    // credentials.
    ASSERT_TRUE(serverless.broker.start(name_ + "_none", "", "lack 27\n", {}, {"127.0.0.5"}));
    // Mapped: the server host's ids.
    AUTH* a = credmap_auth_create_default("127.0.0.3");
    unix_cred c;
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.uid, 5000u);
    EXPECT_EQ(c.gid, 6000u);
    AUTH_DESTROY(a);
    // Refused: no authentication at all.
    ::testing::internal::CaptureStderr();
    // A refusal gives a null handle, so there is nothing to destroy here. It differs from the next
    // case, where a missing server still yields an authentication, as nobody.
    EXPECT_EQ(credmap_auth_create_default("127.0.0.4"), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Credentials DENIED on host 127.0.0.4"), std::string::npos) << err;
    // No server to ask: nobody.
    ::testing::internal::CaptureStderr();
    a = credmap_auth_create_default("127.0.0.5");
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(body_of(a, &c));
    // This is -2 as an unsigned 32-bit number, the nobody id in the form the credential body
    // carries it.
    EXPECT_EQ(c.uid, 0xfffffffeu);
    EXPECT_TRUE(c.groups.empty());
    EXPECT_NE(err.find("Can't get credentials for use on host 127.0.0.5; using \"nobody\""),
              std::string::npos)
        << err;
    AUTH_DESTROY(a);
    // A host inside the domain, and this host: the process's own ids.
    host inside;
    // The host information puts this host inside the domain, and its fixture is empty: the
    // effective uid is sent as it is, without a mapping.
    ASSERT_TRUE(inside.start(name_ + "_in", "127.0.0.6", credmap_env::UNIX_HOSTINFO, ""));
    a = credmap_auth_create_default("127.0.0.6");
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.uid, static_cast<std::uint32_t>(::geteuid()));
    AUTH_DESTROY(a);
    a = credmap_auth_create_default("localhost");
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.uid, static_cast<std::uint32_t>(::geteuid()));
    AUTH_DESTROY(a);
}

TEST_F(Map, TheDumpOfAProcessThatMappedNothing) {
    ::testing::internal::CaptureStdout();
    // The whole text is compared, so headings, spacing and the order of the five tables are all
    // fixed. It also requires that the setup before each test leaves no visible entry.
    credmap_dump_cache();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n----------------------- Credmap Table Dump "
              "------------------------------------\n"
              "Same domain\n    Empty\n\n"
              "Credmap SID loc->rmt\n    Empty\n\n"
              "Credmap SID rmt->loc\n    Empty\n\n"
              "Credmap l SID->Posix\n    Empty\n\n"
              "Credmap r Posix->SID\n    Empty\n\n");
}

// Stands in as the exit routine, so that running the exit path returns to the test and does not
// end the process.
void quiet_exit(int) {}

TEST_F(Map, TheDumpIsPrintedAtExitWhenAskedFor) {
    // pfm_set_exit returns the routine it replaces. That gives the test the standard one to put
    // back later, and quiet_exit is in place before the setup installs its own.
    const pfm_exit_routine_t standard = pfm_set_exit(quiet_exit);
    credmap_reset_caches_for_test();
    ::setenv("CORVANDEL_CREDMAP_DUMP", "1", 1);
    // The fixture has already run the setup without the variable, so it is run again after a
    // reset. The variable is removed straight afterwards: it has to take effect during the setup,
    // and later tests must not see it.
    credmap_setup();
    ::unsetenv("CORVANDEL_CREDMAP_DUMP");
    int known = 0, is_windows = 0;
    credmap_in_my_credentials_domain("localhost", &known, &is_windows);
    // One call does two things: it restores the standard routine and hands over the one the setup
    // installed. If that were still quiet_exit, no dump would have been arranged.
    const pfm_exit_routine_t installed = pfm_set_exit(standard);
    ASSERT_NE(installed, quiet_exit);
    ::testing::internal::CaptureStdout();
    // Called directly, the installed routine prints the dump and comes back, so its output can be
    // captured and checked for the localhost entry made above.
    installed(0);
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("Credmap Table Dump"), std::string::npos);
    EXPECT_NE(dump.find("    localhost is NOT NT and is in my domain"), std::string::npos) << dump;
}

}  // namespace

BROKER_ENV_MAIN()
