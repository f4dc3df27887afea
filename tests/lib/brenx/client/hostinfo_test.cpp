// Host information, its options, the existence and platform-family tests,
// the client list calls and the client list file, against stand-in brokers
// playing this host and others on further loopback addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "brenx/brenx_hostinfo.h"
#include "brenx/brenx_service.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_prop.h"
#include "broker_env.h"
#include "ks/date_token.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "tbs/product.h"
#include "tbs/status.h"

namespace {

// Call number used to count requests at a broker; the option "lack 27" further down refers to the
// same call and must change with it.
constexpr unsigned HOSTINFO = 27;
constexpr unsigned CLNT_LIST_REGISTER = 28;

class Hostinfo : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        // Answers, registry settings and handles are kept across calls within the process, so each
        // test has to begin without those of the one before. The call counts below depend on it.
        brenx_hostinfo_reset_for_test();
        registry_prop_reset_for_test();
        rgy_hostname_cache_inval();
        // The first host listed here and the region below are the values expected back as rgy_host
        // and rgy_region for this host.
        ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "regsrv\nbak1\n"));
        ASSERT_TRUE(broker_env::host_config(RGY_REGION_CONF, "east\n"));
        test_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { brenx_reset_handles_for_test(); }
    // A broker playing another host at the address.
    bool remote(broker_env::broker* b, const std::string& addr, const std::string& hostinfo,
                const std::string& options = "") {
        // Joining the test's name and the address gives every broker of a test its own name, so
        // their seeded answers do not overwrite each other.
        const std::string name = test_ + "_" + addr;
        // The answer is seeded before the broker starts, and a failed seed keeps it from starting
        // at all.
        return broker_env::seed(name, "hostinfo", hostinfo) &&
               b->start(name, "", options, {}, {addr});
    }
    broker_env::broker local;
    std::string test_;
};

TEST_F(Hostinfo, ThisHostIsDescribedWithoutABrokerCall) {
    // Started although it should not be asked: its call count at the end is what proves that the
    // description was put together locally.
    ASSERT_TRUE(local.start(test_));
    clnt_hostinfo_t info{};
    ASSERT_EQ(brenx_hostinfo("localhost", &info), 0);
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_STREQ(info.host, "localhost");
    EXPECT_STREQ(info.product, tbs_product_name());
    EXPECT_STREQ(info.os_name, u.sysname);
    EXPECT_STREQ(info.machine, u.machine);
    EXPECT_STREQ(info.rgy_host, "regsrv");
    EXPECT_STREQ(info.rgy_region, "east");
    EXPECT_EQ(info.reserved, nullptr);
    EXPECT_EQ(info.options, nullptr);  // the broker is installed here
    brenx_hostinfo_free(&info);
    EXPECT_EQ(local.calls(HOSTINFO), 0);
    // Without the broker's program this host has no servers.
    const std::string link = broker_env::root_dir() + "/product/etc/brenx_server";
    ASSERT_EQ(::rename(link.c_str(), (link + ".away").c_str()), 0);
    clnt_hostinfo_t bare{};
    // A null name stands for this host. The status is kept and checked after the program has been
    // moved back, since a failed ASSERT here would leave it missing for the tests that follow.
    const tbs_status_t st = brenx_hostinfo(nullptr, &bare);
    ::rename((link + ".away").c_str(), link.c_str());
    ASSERT_EQ(st, 0);
    EXPECT_STREQ(bare.options, "-no_servers");
    brenx_hostinfo_free(&bare);
}

TEST_F(Hostinfo, AnotherHostIsAskedOncePerCachedHandle) {
    broker_env::broker other;
    ASSERT_TRUE(
        remote(&other, "127.0.0.2",
               "host farhost\nproduct prod\nversion 9.1\nos_name SunOS\nos_version 5.10\n"
               "machine sun4u\nrgy_host regsrv\nrgy_region west\noptions -no_servers fast\n"));
    // The first result is freed before the second round asks again, yet the second must give the
    // same values without another call, so the caller's copy and the cached one are separate.
    for (int i = 0; i < 2; ++i) {
        clnt_hostinfo_t info{};
        ASSERT_EQ(brenx_hostinfo("127.0.0.2", &info), 0);
        EXPECT_STREQ(info.host, "farhost");
        EXPECT_STREQ(info.version, "9.1");
        EXPECT_STREQ(info.os_version, "5.10");
        EXPECT_STREQ(info.rgy_region, "west");
        EXPECT_EQ(info.reserved, nullptr);
        brenx_hostinfo_opts opts{};
        // The option string "-no_servers fast" is split in two: the known word sets the flag and
        // "fast" is what remains.
        ASSERT_EQ(brenx_hostinfo_parse_opts(&info, &opts), 0);
        EXPECT_EQ(opts.no_servers, 1);
        EXPECT_STREQ(opts.other_opts, "fast");
        brenx_hostinfo_free_opts(&opts);
        // Freeing also clears the pointer, so the structure can be used again.
        EXPECT_EQ(opts.other_opts, nullptr);
        brenx_hostinfo_free(&info);
    }
    EXPECT_EQ(other.calls(HOSTINFO), 1);
}

TEST_F(Hostinfo, AFailedAnswerIsNotKept) {
    broker_env::broker other;
    // The seeded status makes the broker answer with a failure, which the caller sees as
    // TBS_ST_NOT_FOUND.
    ASSERT_TRUE(remote(&other, "127.0.0.2", "status 1002\n"));
    for (int i = 0; i < 2; ++i) {
        clnt_hostinfo_t info{};
        EXPECT_EQ(brenx_hostinfo("127.0.0.2", &info), TBS_ST_NOT_FOUND);
        // Nothing is filled in on failure, so the free below works on an empty structure.
        EXPECT_EQ(info.host, nullptr);
        brenx_hostinfo_free(&info);
    }
    // Two questions, two calls: the failure was not cached, and a host that recovers is noticed at
    // the next attempt.
    EXPECT_EQ(other.calls(HOSTINFO), 2);
    // A broker without the call.
    broker_env::broker old;
    // This broker lacks the HOSTINFO call itself, which is reported as an incompatible broker and
    // not as a missing host.
    ASSERT_TRUE(remote(&old, "127.0.0.3", "", "lack 27\n"));
    clnt_hostinfo_t info{};
    EXPECT_EQ(brenx_hostinfo("127.0.0.3", &info), TBS_ST_INCOMPATIBLE);
}

struct opts_case {
    const char* options;
    int no_servers;
    // Null means that other_opts must be null as well; an empty string would not do.
    const char* rest;
};

TEST(HostinfoOpts, OptionStrings) {
    // The flag may stand anywhere and is taken out of the rest, and runs of spaces shrink to one:
    // "a  b -no_servers c" leaves "a b c". It must match as a whole word, so "-no_serv" is kept as
    // an ordinary option.
    const opts_case cases[] = {
        {"-no_servers fast", 1, "fast"},
        {"-no_servers", 1, nullptr},
        {"", 0, nullptr},
        {nullptr, 0, nullptr},
        {"a  b -no_servers c", 1, "a b c"},
        {"-no_serv -x", 0, "-no_serv -x"},
    };
    for (const opts_case& c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "(null)");
        clnt_hostinfo_t info{};
        // Points at a string literal, so this structure must not be given to brenx_hostinfo_free;
        // the test frees the parsed options and nothing else.
        info.options = const_cast<char*>(c.options);
        // The flag starts at 7 so that the cases expecting 0 fail if the parser leaves it
        // untouched.
        brenx_hostinfo_opts opts{7, nullptr};
        ASSERT_EQ(brenx_hostinfo_parse_opts(&info, &opts), 0);
        EXPECT_EQ(opts.no_servers, c.no_servers);
        if (c.rest == nullptr)
            EXPECT_EQ(opts.other_opts, nullptr);
        else
            EXPECT_STREQ(opts.other_opts, c.rest);
        brenx_hostinfo_free_opts(&opts);
    }
}

TEST_F(Hostinfo, PlatformFamilies) {
    broker_env::broker win, sun;
    ASSERT_TRUE(remote(&win, "127.0.0.2", "os_name Windows NT\n"));
    ASSERT_TRUE(remote(&sun, "127.0.0.3", "os_name SunOS\n"));
    int flag = -1;
    // The answer follows from the os_name the broker reports: "Windows NT" gives 1 and "SunOS"
    // gives 0.
    ASSERT_EQ(brenx_is_hetero_server("127.0.0.2", &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(brenx_is_hetero_server("127.0.0.3", &flag), 0);
    EXPECT_EQ(flag, 0);
    // No broker was started for this host in this test, so the answer has to come from local
    // information.
    ASSERT_EQ(brenx_is_hetero_server("localhost", &flag), 0);
    EXPECT_EQ(flag, 0);
}

TEST_F(Hostinfo, ExistenceTestKeepsTheLastWholeName) {
    broker_env::broker other;
    ASSERT_TRUE(remote(&other, "127.0.0.2", ""));
    EXPECT_EQ(brenx_exist_check("127.0.0.2"), 0);
    EXPECT_EQ(brenx_exist_check("127.0.0.2"), 0);
    // The second check is answered from what the first one learned.
    EXPECT_EQ(other.calls(HOSTINFO), 1);
    // Two names that agree in their first 260 characters (leading zeros of
    // an address part are octal): one host has a broker, the other none.
    const std::string zeros(260, '0');
    const std::string with = zeros + "177.0.0.2", without = zeros + "177.0.0.9";
    EXPECT_EQ(brenx_exist_check(with.c_str()), 0);
    // A remembered name cut off at 260 characters would match here and wrongly give 0 for a host
    // without a broker.
    EXPECT_EQ(brenx_exist_check(without.c_str()), TBS_ST_ERROR);
    EXPECT_EQ(brenx_exist_check(with.c_str()), 0);
}

// Registers a made-up host in the broker's client list.
void register_host(brenx_handle* h, const char* name, const char* options) {
    brenx_clnt_list_register_req_t req{};
    // The cast drops const for the request's field types; the strings stay the caller's and must
    // last until the call returns.
    req.info.host = const_cast<char*>(name);
    req.info.options = const_cast<char*>(options);
    brenx_null_reply_t reply{};
    // A failed ASSERT returns from this helper alone. The calling test goes on, and then fails
    // where it looks for the missing host.
    ASSERT_EQ(brenx_call(h, CLNT_LIST_REGISTER, &req.hdr,
                         ks_xdrproc(xdr_brenx_clnt_list_register_req_t), &req,
                         ks_xdrproc(xdr_brenx_null_reply_t), &reply),
              RPC_SUCCESS);
}

// This process registers itself with the first two brokers it meets and with no further one. Going
// round the hosts twice shows that the first two are not registered with again and that the third
// does not get its turn later.
TEST_F(Hostinfo, ThreeBrokersGetTwoRegistrations) {
    broker_env::broker b2, b3, b4;
    ASSERT_TRUE(remote(&b2, "127.0.0.2", ""));
    ASSERT_TRUE(remote(&b3, "127.0.0.3", ""));
    ASSERT_TRUE(remote(&b4, "127.0.0.4", ""));
    const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    broker_env::broker* brokers[] = {&b2, &b3, &b4};
    for (int round = 0; round < 2; ++round)
        for (const char* host : hosts) {
            brenx_handle* h = nullptr;
            ASSERT_EQ(brenx_get_handle(host, &h), 0);
            brenx_clnt_list_register(h);
            brenx_free_handle(h);
        }
    // The first two brokers saw one registration each over both rounds, the third none.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(brokers[i]->calls(CLNT_LIST_REGISTER), i < 2 ? 1 : 0);
    // The broker keeps this host with the address it came from.
    brenx_handle* h = nullptr;
    ASSERT_EQ(brenx_get_handle("127.0.0.2", &h), 0);
    clnt_entry_t e{};
    ASSERT_EQ(brenx_clnt_list_lookup(h, "localhost", &e), 0);
    EXPECT_STREQ(e.info.host, "localhost");
    EXPECT_STREQ(e.info.rgy_host, "regsrv");
    // The address is kept in IPv6 form even for a host that came over IPv4, which then shows as
    // the mapped address ::ffff:127.0.0.1.
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(&e.addr);
    ASSERT_EQ(v6->sin6_family, AF_INET6);
    char text[64];
    EXPECT_STREQ(inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text), "::ffff:127.0.0.1");
    brenx_clnt_list_lookup_free(h, &e);
    EXPECT_EQ(brenx_clnt_list_lookup(h, "nohost", &e), TBS_ST_NOT_FOUND);
    brenx_free_handle(h);
    ASSERT_EQ(brenx_get_handle("127.0.0.4", &h), 0);
    // The third broker was never sent a registration, so it does not know this host.
    EXPECT_EQ(brenx_clnt_list_lookup(h, "localhost", &e), TBS_ST_NOT_FOUND);
    brenx_free_handle(h);
}

TEST_F(Hostinfo, ClientListInChunksInBothForms) {
    // The same list is read from a broker with default options and from one started with "version
    // 5", which is served through other call numbers.
    for (const char* options : {"", "version 5\n"}) {
        SCOPED_TRACE(options);
        broker_env::broker b2;
        ASSERT_TRUE(remote(&b2, "127.0.0.2", "", options));
        brenx_handle* h = nullptr;
        ASSERT_EQ(brenx_get_handle_prim_timeout("127.0.0.2", 0, &h, 5, 0), 0);
        for (const char* name : {"h1", "h2", "h3"}) register_host(h, name, "-no_servers");
        int cursor = 0, done = 0;
        std::string seen;
        for (int chunk = 0; chunk < 2; ++chunk) {
            std::uint32_t count = 0;
            clnt_entry_t* entries = nullptr;
            // The cursor carries the position from one call to the next. With three hosts and at
            // most two per call, the first gives 2 entries with done at 0, the second 1 entry with
            // done at 1.
            ASSERT_EQ(brenx_clnt_list_get(h, 0, 2, &cursor, &done, &count, &entries), 0);
            EXPECT_EQ(count, chunk == 0 ? 2u : 1u);
            // The names are copied into the string here because the entries are freed right after.
            for (std::uint32_t i = 0; i < count; ++i) seen += entries[i].info.host;
            brenx_clnt_list_get_free(h, count, &entries);
            EXPECT_EQ(entries, nullptr);
            EXPECT_EQ(done, chunk == 1 ? 1 : 0);
        }
        EXPECT_EQ(seen, "h1h2h3");
        clnt_entry_t e{};
        ASSERT_EQ(brenx_clnt_list_lookup(h, "h2", &e), 0);
        EXPECT_STREQ(e.info.options, "-no_servers");
        brenx_clnt_list_lookup_free(h, &e);
        // Two list calls and one lookup: counted as 75 and 74 at the default broker, and as 26 and
        // 24 at the version 5 one.
        EXPECT_EQ(b2.calls(options[0] == '\0' ? 75 : 26), 2);
        EXPECT_EQ(b2.calls(options[0] == '\0' ? 74 : 24), 1);
        brenx_free_handle(h);
        // The next round starts a broker on the same address, so this one must be gone and the
        // handles to it dropped first.
        b2.stop();
        brenx_reset_handles_for_test();
        // Gives the broker of the next round a name of its own.
        test_ += "5";
    }
}

clnt_entry_t entry_v4(const char* addr) {
    clnt_entry_t e{};
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&e.addr);
    v6->sin6_family = AF_INET6;
    std::string mapped = std::string("::ffff:") + addr;
    inet_pton(AF_INET6, mapped.c_str(), &v6->sin6_addr);
    return e;
}

TEST(ClientListFile, Lines) {
    // Must be a writable array, because mkdtemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/clnt_list_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/list";
    // The three entries differ in how much they hold: all fields, a host with options, and an
    // address alone. Fields left null are expected to be missing from the line, not written empty.
    clnt_entry_t e[3] = {entry_v4("192.0.2.7"), entry_v4("10.1.2.3"), clnt_entry_t{}};
    // The strings are literals, so these entries must not be passed to a function that frees them.
    e[0].info.host = const_cast<char*>("alpha");
    e[0].info.product = const_cast<char*>("Prod");
    e[0].info.version = const_cast<char*>("2.0");
    e[0].info.os_name = const_cast<char*>("SunOS");
    e[0].info.os_version = const_cast<char*>("5.10");
    e[0].info.machine = const_cast<char*>("sun4u");
    e[0].info.rgy_host = const_cast<char*>("regsrv");
    e[0].info.rgy_region = const_cast<char*>("east");
    e[0].info.options = const_cast<char*>("-no_servers");
    // 365 days in seconds. The other two entries keep a time of 0, and their lines have no
    // -registry item.
    e[0].rgy_time = 86400 * 365;
    e[1].info.host = const_cast<char*>("beta");
    e[1].info.options = const_cast<char*>("-x -y");
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&e[2].addr);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6->sin6_addr);
    ASSERT_EQ(clnt_list_write_file(path.c_str(), 3, e), 0);
    // The expected text comes from the library's own formatter, so this test does not fix how a
    // date looks.
    const std::string token = date_fmt_token_date_time(86400 * 365);
    EXPECT_EQ(broker_env::read_file(path),
              "-dbversion=1.0;\n"
              "-address=192.0.2.7;-hostname=alpha;-product=Prod;-version=2.0;-osname=SunOS;"
              "-osversion=5.10;-machine=sun4u;-registry_host=regsrv;-region=east;-registry=" +
                  token +
                  ";-no_servers\n"
                  "-address=10.1.2.3;-hostname=beta;-x -y\n"
                  "-address=2001:db8::1;\n");
    // One entry, two lines; an address of no family is written as such.
    clnt_entry_t odd{};
    ASSERT_EQ(clnt_list_write_file(path.c_str(), 1, &odd), 0);
    EXPECT_EQ(broker_env::read_file(path),
              "-dbversion=1.0;\n-address=<unresolvable numeric address>;\n");
    // Nothing to write leaves the file alone.
    EXPECT_EQ(clnt_list_write_file(path.c_str(), 0, e), TBS_ST_EINVAL);
    EXPECT_EQ(clnt_list_write_file(nullptr, 1, e), TBS_ST_EINVAL);
    EXPECT_EQ(clnt_list_write_file(path.c_str(), 1, nullptr), TBS_ST_EINVAL);
    // The rejected calls have not touched the file: it still holds the two lines of the last
    // successful write.
    EXPECT_EQ(broker_env::read_file(path),
              "-dbversion=1.0;\n-address=<unresolvable numeric address>;\n");
    // The directory "no" does not exist, so the file cannot be created, and the system's reason
    // reaches the caller as a status of its own.
    EXPECT_EQ(clnt_list_write_file((std::string(tmpl) + "/no/such").c_str(), 1, e), TBS_ST_ENOENT);
    broker_env::remove_tree(tmpl);
}

}  // namespace

BROKER_ENV_MAIN()
