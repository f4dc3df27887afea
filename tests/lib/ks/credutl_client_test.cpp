// Callers of RPC servers: cracking AUTH_UNIX and client records, privilege
// by connection and name, and the server group cache.
#include "ks/credutl_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <rpc/auth_unix.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "id_fixture.h"
#include "ks/ez_xdr.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/sysutl_grouplist.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// ---- Fakes of a request on a connection from a chosen address -----------------

struct fake_request {
    struct sockaddr_storage peer {};
    ks_svcxprt xprt{};
    ks_svc_req rq{};
    struct authunix_parms parms {};
    char machname[256] = {};
    gid_t gids[4] = {};

    fake_request(const char* addr, const char* mach, int uid, int gid, int ngids = 0,
                 const int* g = nullptr) {
        set_peer(addr);
        std::snprintf(machname, sizeof machname, "%s", mach);
        parms.aup_machname = machname;
        parms.aup_uid = static_cast<uid_t>(uid);
        parms.aup_gid = static_cast<gid_t>(gid);
        for (int i = 0; i < ngids; ++i) gids[i] = static_cast<gid_t>(g[i]);
        parms.aup_len = static_cast<u_int>(ngids);
        parms.aup_gids = gids;
        rq.rq_cred.oa_flavor = AUTH_UNIX;
        rq.rq_clntcred = &parms;
        rq.rq_xprt = &xprt;
    }
    void set_peer(const char* addr) {
        std::memset(&peer, 0, sizeof peer);
        xprt.xp_rtaddr = {};
        if (addr == nullptr) return;
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&peer);
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&peer);
        if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            xprt.xp_rtaddr.len = sizeof *v4;
        } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            xprt.xp_rtaddr.len = sizeof *v6;
        }
        xprt.xp_rtaddr.buf = &peer;
        xprt.xp_rtaddr.maxlen = sizeof peer;
    }
};

std::string this_host() {
    return sysutl_myhostname();
}

int uid_of(const credutl_sid_credentials_t& s) {
    return credutl_sid_to_uid(&s.user_sid);
}

// ---- Machine names -------------------------------------------------------------

TEST(MachineName, SplitAtTheFirstSlash) {
    struct {
        const char* in;
        const char* domain;
        const char* host;
    } cases[] = {
        {"eng/hosta", "eng", "hosta"}, {"hosta", "", "hosta"}, {"a/b/c", "a", "b/c"},
        {"/hosta", "", "hosta"},       {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        char d[16] = "x", h[16] = "x";
        credutl_crack_authunix_machname(c.in, d, sizeof d, h, sizeof h);
        EXPECT_STREQ(d, c.domain) << (c.in ? c.in : "(null)");
        EXPECT_STREQ(h, c.host) << (c.in ? c.in : "(null)");
    }
    char d[4], h[4];
    credutl_crack_authunix_machname("longdomain/longhost", d, sizeof d, h, sizeof h);
    EXPECT_STREQ(d, "lon");
    EXPECT_STREQ(h, "lon");
}

TEST(MachineName, DomainSlashHostOrThePlaceholder) {
    NSS_WRAP_REQUIRED();
    sysutl_set_host_domain_for_test("eng");
    char buf[256];
    EXPECT_EQ(std::string(credutl_mk_authunix_machname(buf, sizeof buf)), "eng/" + this_host());
    sysutl_set_host_domain_for_test("a-rather-long-domain.example.com");
    char small[16];
    stdio_capture err(2);
    credutl_mk_authunix_machname(small, sizeof small);
    const std::string text = err.finish();
    EXPECT_STREQ(small, "<credutl authun");
    EXPECT_NE(text.find("exceed 16 bytes"), std::string::npos) << text;
    sysutl_set_host_domain_for_test(nullptr);
}

// ---- Addresses --------------------------------------------------------------------

TEST(LocalAddress, LoopbackAndOwnAddressesOnly) {
    struct {
        const char* addr;
        int local;
    } cases[] = {
        {"127.0.0.1", 1},        {"127.1.2.3", 1}, {"::1", 1},
        {"::ffff:127.0.0.1", 1}, {"192.0.2.7", 0}, {"2001:db8::1", 0},
        {"::ffff:192.0.2.7", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        fake_request f(c.addr, "x", 1, 1);
        EXPECT_EQ(credutl_xprt_is_local(&f.xprt), c.local) << (c.addr ? c.addr : "(none)");
    }
    EXPECT_EQ(credutl_xprt_is_local(nullptr), 0);
    // A short record is not read past its length.
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(credutl_addr_is_local(reinterpret_cast<struct sockaddr*>(&a), 4), 0);

    // An address of one of this host's interfaces is local.
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        EXPECT_EQ(credutl_addr_is_local(i->ifa_addr, sizeof(struct sockaddr_in)), 1);
    }
    freeifaddrs(list);
}

// ---- Cracking requests ----------------------------------------------------------------

TEST(CrackRequest, RootIsRootOnlyFromThisHostOverALocalConnection) {
    const std::string here = "eng/" + this_host();
    std::string upper = here;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct {
        const char* addr;
        std::string mach;
        int uid;
        int privileged;
    } cases[] = {
        {"127.0.0.1", here, 0, 0},
        {"::1", upper, 0, 0},
        {"127.0.0.1", "eng/otherhost", -2, 0},  // another host's root
        {"192.0.2.7", here, -2, 0},             // claims this host from afar
        {"2001:db8::9", here, -2, 0},
        {nullptr, here, -2, 0},  // connection unknown
    };
    for (const auto& c : cases) {
        fake_request f(c.addr, c.mach.c_str(), 0, 0);
        credutl_sid_credentials_t s;
        char d[256], h[256];
        ASSERT_EQ(credutl_crack_rpc_auth(&f.rq, &s, sizeof d, d, sizeof h, h), 0);
        EXPECT_EQ(uid_of(s), c.uid == 0 ? 0 : CREDUTL_ID_NOBODY)
            << c.mach << " " << (c.addr ? c.addr : "");
        EXPECT_EQ(strcasecmp(d, "eng"), 0);
        // The host as claimed is returned in every case.
        EXPECT_STREQ(h, std::strchr(c.mach.c_str(), '/') + 1);
        credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, &f.rq, nullptr};
        int priv = -1;
        ASSERT_EQ(credutl_client_is_privileged(&cl, &priv), 0);
        EXPECT_EQ(priv, c.uid == 0 ? 1 : 0) << c.mach << " " << (c.addr ? c.addr : "");
    }
}

TEST(CrackRequest, OtherUidsAreTakenAsClaimedAndNeverPrivileged) {
    const int g[] = {7, 8, 9};
    fake_request f("192.0.2.7", "eng/elsewhere", 4242, 7, 3, g);
    credutl_whole_credentials_t w;
    char d[256], h[256];
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(credutl_sid_to_uid(&w.user_sid), 4242);
    EXPECT_EQ(credutl_sid_to_gid(&w.group_sid), 7);
    ASSERT_EQ(w.count, 3);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[2]), 9);
    credutl_free_whole_credentials(&w);
    credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, &f.rq, nullptr};
    int priv = -1;
    ASSERT_EQ(credutl_client_is_privileged(&cl, &priv), 0);
    EXPECT_EQ(priv, 0);
}

TEST(CrackRequest, FlavoursWithoutUsableCredentials) {
    fake_request f("127.0.0.1", "h", 5, 5);
    credutl_sid_credentials_t s;
    std::memset(&s, 0x5A, sizeof s);
    const credutl_sid_credentials_t before = s;
    char d[8] = "x", h[8] = "x";
    f.rq.rq_cred.oa_flavor = AUTH_NONE;
    EXPECT_EQ(credutl_crack_rpc_auth(&f.rq, &s, sizeof d, d, sizeof h, h), 2);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);  // left untouched
    EXPECT_STREQ(d, "");
    f.rq.rq_cred.oa_flavor = 3;  // a flavour this side does not take
    credutl_whole_credentials_t w;
    EXPECT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 1);
    EXPECT_EQ(credutl_sid_eq(&w.user_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(w.count, 0);
    // The caller record then names the nobody caller of an unknown host.
    credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, &f.rq, nullptr};
    int onc = 0, strs = 1;
    credutl_string_credentials_t sc{};
    char dd[32], hh[32];
    ASSERT_EQ(credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof dd, dd, sizeof hh, hh), 0);
    EXPECT_EQ(onc, 1);
    EXPECT_EQ(strs, 0);
    EXPECT_STREQ(dd, "<unknown>");
    EXPECT_STREQ(hh, "<unknown>");
    EXPECT_EQ(credutl_sid_eq(&s.user_sid, &CREDUTL_SID_NOBODY), 1);
}

// ---- Client records of the system's own flavour -------------------------------------

class OwnRecord : public ::testing::Test {
protected:
    void SetUp() override { NSS_WRAP_REQUIRED(); }
    void TearDown() override { sysutl_set_host_domain_for_test(nullptr); }

    static int privileged(const char* user, const char* host, const ks_svcxprt* xprt) {
        credutl_auth_corvandel_t a{};
        a.kind = CREDUTL_AUTH_KIND_STRINGS;
        std::snprintf(a.host, sizeof a.host, "%s", host);
        std::snprintf(a.domain, sizeof a.domain, "eng");
        a.strcreds.user_name = strdup(user);
        a.strcreds.group_name = strdup("root");
        credutl_client_t cl{CREDUTL_AUTH_FAMILY_CORVANDEL, &a, xprt};
        int priv = -1;
        EXPECT_EQ(credutl_client_is_privileged(&cl, &priv), 0);
        credutl_free_client(&cl);
        EXPECT_EQ(cl.family, CREDUTL_AUTH_FAMILY_NONE);
        return priv;
    }
};

TEST_F(OwnRecord, RootByNameNeedsTheDomainThisHostAndALocalConnection) {
    fake_request local("127.0.0.1", "x", 0, 0);
    fake_request remote("192.0.2.7", "x", 0, 0);
    const std::string here = this_host();
    sysutl_set_host_domain_for_test("eng");
    EXPECT_EQ(privileged("eng/root", here.c_str(), &local.xprt), 1);
    EXPECT_EQ(privileged("ENG/root", here.c_str(), &local.xprt), 1);
    EXPECT_EQ(privileged("root", here.c_str(), &local.xprt), 0);       // no domain
    EXPECT_EQ(privileged("eng/Root", here.c_str(), &local.xprt), 0);   // exact name
    EXPECT_EQ(privileged("eng/root", "other", &local.xprt), 0);        // another host
    EXPECT_EQ(privileged("eng/root", here.c_str(), &remote.xprt), 0);  // from afar
    EXPECT_EQ(privileged("eng/root", here.c_str(), nullptr), 0);       // connection unknown
    sysutl_set_host_domain_for_test("(none)");
    EXPECT_EQ(privileged("root", here.c_str(), &local.xprt), 1);
}

TEST_F(OwnRecord, KindsAndTheNullRecord) {
    credutl_auth_corvandel_t a{};
    credutl_client_t cl{};
    sysutl_set_host_domain_for_test("eng");
    ASSERT_EQ(credutl_mk_client_corvandel(CREDUTL_AUTH_KIND_NONE, &a, &cl), 0);
    EXPECT_EQ(cl.family, CREDUTL_AUTH_FAMILY_CORVANDEL);
    EXPECT_STREQ(a.domain, "eng");
    EXPECT_EQ(std::string(a.host), this_host());
    int onc = 1, strs = 0;
    credutl_sid_credentials_t s;
    credutl_string_credentials_t sc{};
    char d[64], h[64];
    ASSERT_EQ(credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(onc, 0);
    ASSERT_EQ(strs, 1);
    EXPECT_STREQ(sc.user_name, "nobody");
    EXPECT_STREQ(sc.group_name, "nobody");
    EXPECT_EQ(sc.count, 0);
    credutl_free_string_credentials(&sc);
    credutl_free_client(&cl);

    ASSERT_EQ(credutl_mk_client_corvandel(CREDUTL_AUTH_KIND_STRINGS, &a, &cl), 0);
    ASSERT_EQ(credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_STREQ(sc.user_name, "eng/velka_me");
    credutl_free_string_credentials(&sc);
    credutl_free_client(&cl);

    ASSERT_EQ(credutl_crack_client(nullptr, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(onc, 1);
    EXPECT_EQ(strs, 0);
    EXPECT_EQ(credutl_sid_eq(&s.group_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_STREQ(h, "<unknown>");
}

// ---- Group substitution ------------------------------------------------------------------

std::atomic<int> lookups{0};
int counting_getgrouplist(const char* user, gid_t base, gid_t* groups, int* n) {
    ++lookups;
    return ::getgrouplist(user, base, groups, n);
}

long fake_now = 1000000;
void fake_clock(struct timeval* tv) {
    tv->tv_sec = fake_now;
    tv->tv_usec = 500000;
}

class GroupCache : public ::testing::Test {
protected:
    void SetUp() override {
        NSS_WRAP_REQUIRED();
        sysutl_getgrouplist_set_for_test(counting_getgrouplist);
        credutl_set_group_cache_clock_for_test(fake_clock);
        credutl_set_server_group_lifetime(60);
        fake_now += 100000;  // entries of earlier tests are stale
        lookups = 0;
    }
    void TearDown() override {
        credutl_set_server_group_lifetime(0);
        credutl_set_group_cache_clock_for_test(nullptr);
        sysutl_getgrouplist_reset_for_test();
    }
    static credutl_whole_credentials_t ask(int uid, int local, int* rc) {
        credutl_whole_credentials_t w{};
        int found = -1;
        *rc = credutl_interpret_client_uid(uid, local, &w, &found);
        EXPECT_EQ(found, *rc == 0 ? 1 : 0);
        return w;
    }
};

TEST_F(GroupCache, OneLookupWithinTheLifetime) {
    int rc = 0;
    credutl_whole_credentials_t w = ask(5003, 0, &rc);  // velka_many: 40 groups and more
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(credutl_sid_to_gid(&w.group_sid), 6001);
    EXPECT_GE(w.count, id_fixture::many_groups);
    const int one = lookups.load();  // the system's calls for one group list
    ASSERT_GE(one, 1);
    credutl_free_whole_credentials(&w);

    fake_now += 59;
    w = ask(5003, 0, &rc);
    EXPECT_EQ(lookups.load(), one);
    EXPECT_GE(w.count, id_fixture::many_groups);
    credutl_free_whole_credentials(&w);

    fake_now += 1;  // 60 seconds after the entry was made
    w = ask(5003, 0, &rc);
    EXPECT_EQ(lookups.load(), 2 * one);
    credutl_free_whole_credentials(&w);
}

TEST_F(GroupCache, UnknownUidsInClientAndLocalMode) {
    int rc = 0;
    stdio_capture err(2);
    credutl_whole_credentials_t w = ask(5999, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(credutl_sid_eq(&w.group_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(w.count, 0);
    w = ask(5999, 0, &rc);  // cached: no second warning
    const std::string text = err.finish();
    EXPECT_EQ(text.find("No group list for uid 5999"), text.rfind("No group list for uid 5999"));
    EXPECT_NE(text.find("No group list for uid 5999"), std::string::npos) << text;

    w = ask(5998, 1, &rc);
    EXPECT_EQ(rc, 1);
}

TEST_F(GroupCache, OffMeansNotFoundAndUidMinusTwoSkipsIt) {
    credutl_set_server_group_lifetime(0);
    int rc = 0;
    credutl_whole_credentials_t w{};
    int found = 1;
    EXPECT_EQ(credutl_interpret_client_uid(5001, 0, &w, &found), 0);
    EXPECT_EQ(found, 0);

    credutl_set_server_group_lifetime(60);
    const int g[] = {11, 12};
    fake_request f("192.0.2.7", "eng/x", -2, 10, 2, g);
    char d[32], h[32];
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_EQ(credutl_sid_eq(&w.user_sid, &CREDUTL_SID_NOBODY), 1);
    ASSERT_EQ(w.count, 2);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[1]), 12);
    credutl_free_whole_credentials(&w);

    // A claimed uid gets the server's own group list, not the claimed one.
    fake_request a("192.0.2.7", "eng/x", 5001, 999, 2, g);
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&a.rq, &w, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(credutl_sid_to_gid(&w.group_sid), 6001);
    EXPECT_EQ(credutl_has_group_whole(&w.groups[0], &w), 1);
    for (int i = 0; i < w.count; ++i) EXPECT_NE(credutl_sid_to_gid(&w.groups[i]), 12);
    credutl_free_whole_credentials(&w);
    (void)rc;
}

// ---- A server of the runtime that cracks its callers ------------------------------

constexpr rpcprog_t prog = 0x20000514;

struct answer {
    int rc;
    int uid;
    int privileged;
    char* host;
};
bool_t xdr_answer(XDR* x, answer* a) {
    return xdr_int(x, &a->rc) && xdr_int(x, &a->uid) && xdr_int(x, &a->privileged) &&
           xdr_ez_wrapstring8(x, &a->host);
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, rq, nullptr};
    credutl_sid_credentials_t s;
    credutl_string_credentials_t sc{};
    int onc = 0, strs = 0;
    char d[256], h[256];
    answer a{};
    a.rc = credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h);
    a.uid = credutl_sid_to_uid(&s.user_sid);
    credutl_client_is_privileged(&cl, &a.privileged);
    a.host = h;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_answer), &a);
}

class CrackingServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tcp = ks_svctcp_create(-1, 0, 0);
        ASSERT_NE(tcp, nullptr);
        ASSERT_EQ(ks_svc_register(tcp, prog, 1, dispatch, 0), 1);
        stop = false;
        loop = std::thread([] {
            while (!stop) ks_svc_poll_once(20);
        });
    }
    static void TearDownTestSuite() {
        stop = true;
        loop.join();
        ks_svc_unregister(prog, 1);
        KS_SVC_DESTROY(tcp);
    }
    static answer call(const char* machname, uid_t uid) {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp->xp_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = -1;
        CLIENT* cl =
            ks_clnttcp_create_sockaddr(reinterpret_cast<struct sockaddr*>(&a), prog, 1, &fd, 0, 0);
        answer out{};
        out.rc = -1;
        EXPECT_NE(cl, nullptr);
        if (cl == nullptr) return out;
        gid_t g = 0;
        cl->cl_auth = ks_authunix_create(machname, uid, 0, 1, &g);
        const struct timeval five = {5, 0};
        EXPECT_EQ(clnt_call(cl, 1, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_answer),
                            reinterpret_cast<char*>(&out), five),
                  RPC_SUCCESS);
        AUTH_DESTROY(cl->cl_auth);
        CLNT_DESTROY(cl);
        return out;
    }
    static ks_svcxprt* tcp;
    static std::thread loop;
    static std::atomic<bool> stop;
};
ks_svcxprt* CrackingServer::tcp;
std::thread CrackingServer::loop;
std::atomic<bool> CrackingServer::stop;

TEST_F(CrackingServer, LocalRootIsPrivilegedAndForeignRootIsNobody) {
    const std::string here = "eng/" + this_host();
    answer a = call(here.c_str(), 0);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.uid, 0);
    EXPECT_EQ(a.privileged, 1);
    EXPECT_EQ(std::string(a.host != nullptr ? a.host : ""), this_host());
    std::free(a.host);

    a = call("eng/some-other-host", 0);
    EXPECT_EQ(a.uid, CREDUTL_ID_NOBODY);
    EXPECT_EQ(a.privileged, 0);
    EXPECT_STREQ(a.host, "some-other-host");
    std::free(a.host);

    a = call(this_host().c_str(), 4242);  // no domain part
    EXPECT_EQ(a.uid, 4242);
    EXPECT_EQ(a.privileged, 0);
    std::free(a.host);
}

}  // namespace

ID_FIXTURE_MAIN()
