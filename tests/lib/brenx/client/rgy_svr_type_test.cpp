// The host's registry role, configuration changes, and a standby promoted
// to master and demoted back, against stand-in brokers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "brenx/rgy_svr_type.h"
#include "rgy_fixture.h"
#include "tbs/status.h"

namespace {

using namespace rgy_fixture;

// The tests change this host's registry role and registry host, then check the role file, the host
// file, the printed messages and the changes the broker recorded. Roles starts each test with no
// role file, no saved host file and a known host and backup list. Promotion points the host file
// at the promoted server and keeps the old text under .old; demotion puts that text back and uses
// it up. A demotion therefore works only after a promotion, and the steps inside those tests
// cannot be reordered.
std::string config_path(const std::string& name) {
    return broker_env::root_dir() + "/hostdata/config/" + name;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Output of a call: standard output and standard error.
struct captured {
    std::string out, err;
};
// Runs f with both streams diverted and returns what it printed. f must not call capture itself,
// because GoogleTest allows one capture per stream at a time.
template <class F>
captured capture(F f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    captured c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

class Roles : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be checked again
        // before any file is touched.
        if (IsSkipped()) return;
        // A role left by an earlier test would be read as this host's, and a leftover .old file
        // would give a demotion something to restore.
        for (const char* f : {"rgy_svr.conf", "rgy_hosts.conf.old"})
            std::remove(config_path(f).c_str());
        // This replaces the base fixture's single line, so the tests can also see whether the
        // backup list survives a change of host.
        ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "localhost\nbak1:bak2\n"));
    }
    // The role file as it is, line ends and all.
    static std::string svr_conf() {
        // Reading through the stream buffer keeps white space, so a stray line end after the role
        // name would be noticed.
        std::ifstream f(config_path("rgy_svr.conf"));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static std::string hosts_conf() { return broker_env::read_file(config_path(RGY_HOSTS_CONF)); }
};

TEST_F(Roles, TheRoleFile) {
    int type = -1;
    // A host without a role file simply has no role; nothing is reported.
    captured c = capture([&] { type = rgy_get_svr_type(); });
    EXPECT_EQ(type, RGY_SVR_NONE);
    EXPECT_EQ(c.out + c.err, "");
    // A number outside the table writes nothing.
    tbs_status_t st = 0;
    c = capture([&] { st = rgy_set_svr_type(5); });
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_FALSE(exists(config_path("rgy_svr.conf")));
    c = capture([&] { st = rgy_set_svr_type(RGY_SVR_SLAVE); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(c.out, "Registry server type is \"slave\".\n");
    EXPECT_EQ(svr_conf(), "slave");  // the name alone
    EXPECT_EQ(rgy_get_svr_type(), RGY_SVR_SLAVE);
    // The caller owns the returned word and releases it with std::free.
    char* word = rgy_get_svr_type_str();
    ASSERT_NE(word, nullptr);
    EXPECT_STREQ(word, "slave");
    std::free(word);
    // Only the first word is read back.
    struct row {
        const char* text;
        int type;
        bool format_message;
    };
    const std::string too_long(40, 'm');
    // "standby master" counts as standby, while "not a server" gives no role because "not" is not
    // a role name. Only the empty file draws the format message; an unknown or overlong word gives
    // no role without it.
    const row rows[] = {
        {"  backup\n", RGY_SVR_BACKUP, false},      {"not a server", RGY_SVR_NONE, false},
        {"standby master", RGY_SVR_STANDBY, false}, {"", RGY_SVR_NONE, true},
        {too_long.c_str(), RGY_SVR_NONE, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        ASSERT_TRUE(broker_env::host_config("rgy_svr.conf", r.text));
        c = capture([&] { type = rgy_get_svr_type(); });
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(c.err.find("Invalid registry config file format") != std::string::npos,
                  r.format_message)
            << c.err;
    }
}

TEST_F(Roles, ClientConfigurationChanges) {
    tbs_status_t st = 0;
    const std::string list63(63, 'b'), list64(64, 'b');
    // At 64 characters the list is one too long, so the request is refused and the file keeps both
    // its lines.
    captured c = capture([&] { st = rgy_clnt_conf_change(RGY_CONF_BACKUP_LIST, list64.c_str()); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(c.err.find("Bad registry configuration request with \"" + list64 + "\""),
              std::string::npos);
    EXPECT_EQ(hosts_conf(), "localhost\nbak1:bak2\n");
    // Each request changes one line and carries the other over: first the list under the same
    // host, then the host above the new list.
    ASSERT_EQ(rgy_clnt_conf_change(RGY_CONF_BACKUP_LIST, list63.c_str()), 0);
    EXPECT_EQ(hosts_conf(), "localhost\n" + list63 + "\n");
    ASSERT_EQ(rgy_clnt_conf_change(RGY_CONF_REGISTRY_HOST, "regsrv2"), 0);
    EXPECT_EQ(hosts_conf(), "regsrv2\n" + list63 + "\n");
    // The .old file holds the text from just before the latest change, so it already has the
    // 63-character list and not "bak1:bak2".
    EXPECT_EQ(broker_env::read_file(config_path("rgy_hosts.conf.old")),
              "localhost\n" + list63 + "\n");
    // The process sees the new registry host at once.
    const char* host = nullptr;
    ASSERT_EQ(rgy_load_svrloc(&host), 0);
    EXPECT_STREQ(host, "regsrv2");
    // Starting a service is not a change to the client configuration, so this call rejects the
    // request.
    c = capture([&] { st = rgy_clnt_conf_change(RGY_CONF_START_SERVICE, "x"); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(c.err.find("Bad registry configuration request"), std::string::npos);
    // A name that would not read back.
    c = capture([&] { st = rgy_clnt_conf_change(RGY_CONF_REGISTRY_HOST, "two words"); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_EQ(hosts_conf(), "regsrv2\n" + list63 + "\n");
}

TEST_F(Roles, AStandbyPromotedAndDemotedBack) {
    ASSERT_TRUE(seed("registry/view_tag", "-tag=on_master;\n"));
    start();
    broker_env::broker standby;
    ASSERT_TRUE(broker_env::seed("standby", "registry/view_tag", "-tag=on_standby;\n"));
    ASSERT_TRUE(standby.start("standby", "", "registry_status 1029\n", {}, {"127.0.0.2"}));
    const std::string before = hosts_conf();
    auto first_tag = [](const char* host) {
        rgy_cursor* cursor = nullptr;
        entries got(1);
        int count = 0;
        std::string tag = "<failed>";
        if (rgy_get_entry(RGY_DB_VIEW_TAG, host, nullptr, &cursor, 1, got.data(), &count) == 0)
            tag = count == 1 ? got.item(0, RGY_ITEM_TAG) : "<none>";
        rgy_close_cursor_loudly(&cursor);
        return tag;
    };
    EXPECT_EQ(first_tag(nullptr), "on_master");
    // The standby refuses lookups until it is promoted; the capture keeps its error message out of
    // the test output.
    captured c = capture([&] { EXPECT_EQ(first_tag("127.0.0.2"), "<failed>"); });
    ASSERT_EQ(rgy_promote_standby_svr("127.0.0.2"), 0);
    EXPECT_EQ(broker_env::read_file(standby.folder() + "/conf_changes"), "svr 12 \n");
    // Only the host line changes; the backup list stays.
    EXPECT_EQ(hosts_conf(), "127.0.0.2\nbak1:bak2\n");
    EXPECT_EQ(first_tag(nullptr), "on_standby");  // now this host's registry
    ASSERT_EQ(rgy_demote_master_svr("127.0.0.2", RGY_SVR_STANDBY), 0);
    EXPECT_EQ(broker_env::read_file(standby.folder() + "/conf_changes"), "svr 12 \nsvr 13 \n");
    EXPECT_EQ(hosts_conf(), before);
    // Restoring used up the saved file, which is why the second demotion below has nothing to work
    // from.
    EXPECT_FALSE(exists(config_path("rgy_hosts.conf.old")));
    EXPECT_EQ(svr_conf(), "standby");
    EXPECT_EQ(first_tag(nullptr), "on_master");
    c = capture([&] { EXPECT_EQ(first_tag("127.0.0.2"), "<failed>"); });
    EXPECT_NE(c.err.find("Trouble contacting registry on host \"127.0.0.2\""), std::string::npos);
    // Demoting again: nothing to restore.
    tbs_status_t st = 0;
    c = capture([&] { st = rgy_demote_master_svr("127.0.0.2", RGY_SVR_STANDBY); });
    EXPECT_EQ(st, TBS_ST_ENOENT);
    EXPECT_NE(c.err.find("Cannot demote MASTER registry server \"127.0.0.2\""), std::string::npos);
    EXPECT_NE(c.err.find("The registry server was not promoted from a STANDBY server."),
              std::string::npos);
    // The broker's record has not grown, so the failed demotion never got as far as changing the
    // server.
    EXPECT_EQ(broker_env::read_file(standby.folder() + "/conf_changes"), "svr 12 \nsvr 13 \n");
}

TEST_F(Roles, ChangingThisHostsRole) {
    start("registry_status 1029\n");
    tbs_status_t st = 0;
    // A slave cannot become master directly; the change is accepted only from standby.
    ASSERT_EQ(rgy_set_svr_type(RGY_SVR_SLAVE), 0);
    captured c = capture([&] { st = rgy_change_server_type(RGY_SVR_MASTER); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(c.err.find("is not a STANDBY registry server"), std::string::npos) << c.err;
    EXPECT_EQ(rgy_change_server_type(RGY_SVR_SLAVE), 0);  // the same role
    c = capture([&] { st = rgy_change_server_type(7); });
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(c.err.find("Unrecognized registry server type."), std::string::npos);
    // Standby to master and back.
    ASSERT_EQ(rgy_change_server_type(RGY_SVR_STANDBY), 0);
    EXPECT_EQ(svr_conf(), "standby");
    const std::string before = hosts_conf();
    c = capture([&] { st = rgy_change_server_type(RGY_SVR_MASTER); });
    ASSERT_EQ(st, 0) << c.err;
    EXPECT_EQ(c.out, "Registry server type is \"master\".\n");
    EXPECT_EQ(svr_conf(), "master");
    EXPECT_EQ(file("conf_changes"), "svr 12 \n");
    const char* host = nullptr;
    // The promoted server is this host itself, so the registry host still reads "localhost".
    ASSERT_EQ(rgy_load_svrloc(&host), 0);
    EXPECT_STREQ(host, "localhost");
    ASSERT_EQ(rgy_change_server_type(RGY_SVR_STANDBY), 0);
    EXPECT_EQ(svr_conf(), "standby");
    EXPECT_EQ(file("conf_changes"), "svr 12 \nsvr 13 \n");
    EXPECT_EQ(hosts_conf(), before);
}

TEST_F(Roles, AHostWithoutABrokerIsNotPromoted) {
    tbs_status_t st = 0;
    // The .invalid domain is reserved and never resolves, so no real machine is contacted.
    captured c = capture([&] { st = rgy_promote_standby_svr("no-such-host.invalid"); });
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_NE(c.err.find("Unable to start registry service on host \"no-such-host.invalid\""),
              std::string::npos)
        << c.err;
    // The failure comes before the host file is rewritten, so this host keeps its registry.
    EXPECT_EQ(hosts_conf(), "localhost\nbak1:bak2\n");
}

}  // namespace

BROKER_ENV_MAIN()
