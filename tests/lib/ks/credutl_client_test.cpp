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
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "id_fixture.h"
#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/sysutl_grouplist.h"
#include "ks/sysutl_host.h"
#include "ks/testing.h"
#include "../other_host.h"
#include "rpc_test_util.h"
#include "stdio_capture.h"

namespace {

// ---- Fakes of a request on a connection from a chosen address -----------------

// What the fake transport's kernel says of its peer (see set_kernel).
bool_t fake_control(ks_svcxprt* x, u_int rq, void* in);
// The table is defined ahead of fake_request because set_kernel takes its address, while
// fake_control can only be defined once fake_request is complete. That is why the function is
// declared first and written after the struct.
const ks_xp_ops2 fake_ops2 = {fake_control};

// One object holds the whole request: rq points at parms and xprt, parms at machname and gids, and
// xprt at peer and, after set_kernel, back at the object itself. A copied or moved fake_request
// would still point into the old one, so tests build each in place and keep it alive while its
// transport is in use.
struct fake_request {
    struct sockaddr_storage peer {};
    ks_svcxprt xprt{};
    ks_peer_info kernel{};
    ks_svc_req rq{};
    struct authunix_parms parms {};
    char machname[256] = {};
    gid_t gids[4] = {};

    // The group array g is read for ngids entries only, so its null default goes with a count of
    // 0. No more than four groups fit in gids, and nothing here checks that. A uid of -2 passes
    // through the cast and comes back as -2 when the sid is turned into an int.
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
    // From now on the transport knows its peer as the kernel would.
    void set_kernel(int status, uid_t uid = 0) {
        // Until this runs, xp_ops2 stays null and the transport has no way to answer a peer query,
        // which the tables below call "none". That differs from KS_PEER_UNKNOWN, where the
        // transport does answer but cannot name the owner. xp_p1 carries this object to
        // fake_control.
        kernel = {status, uid, 0};
        xprt.xp_ops2 = &fake_ops2;
        xprt.xp_p1 = this;
    }
    // A null address leaves the remote address with length 0 and no buffer, which stands for an
    // unknown connection. Everything is cleared first, so nothing of an earlier address remains
    // when the peer is changed.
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

// Only the peer query is answered; other requests get FALSE. The answer is a pointer to the kernel
// record inside the fake_request, not a copy, so it stays valid only as long as that object does.
bool_t fake_control(ks_svcxprt* x, u_int rq, void* in) {
    if (rq != KS_SVCGET_PEER) return FALSE;
    *static_cast<ks_peer_info**>(in) = &static_cast<fake_request*>(x->xp_p1)->kernel;
    return TRUE;
}

// Expected values are built from the name the library itself reports, so the tests hold on a
// machine of any name.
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
    // Both buffers start as "x", so an empty expected part passes only when the function really
    // writes an empty string, also for the null name.
    for (const auto& c : cases) {
        char d[16] = "x", h[16] = "x";
        credutl_crack_authunix_machname(c.in, d, sizeof d, h, sizeof h);
        EXPECT_STREQ(d, c.domain) << (c.in ? c.in : "(null)");
        EXPECT_STREQ(h, c.host) << (c.in ? c.in : "(null)");
    }
    // Four bytes hold three characters and the terminator, so "longdomain" and "longhost" are each
    // cut to "lon". Truncation applies to each part by its own size and the result stays
    // terminated.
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
    // This domain is 32 characters, longer than the 16-byte buffer on its own, so the name cannot
    // fit whatever the host is called. A name that does not fit is replaced by the placeholder,
    // itself cut to 15 characters and a terminator, rather than being shortened to a name that
    // might belong to another host.
    sysutl_set_host_domain_for_test("a-rather-long-domain.example.com");
    char small[16];
    stdio_capture err(2);
    credutl_mk_authunix_machname(small, sizeof small);
    const std::string text = err.finish();
    EXPECT_STREQ(small, "<credutl authun");
    EXPECT_NE(text.find("exceed 16 bytes"), std::string::npos) << text;
    // The domain override is process-wide, so it has to be undone here; this test has no fixture
    // to do it.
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
    // Four bytes cover only the family and the port; the address starts at offset 4. The record
    // holds a loopback address, so a function that ignored the length would answer 1 here.
    EXPECT_EQ(credutl_addr_is_local(reinterpret_cast<struct sockaddr*>(&a), 4), 0);

    // An address of one of this host's interfaces is local.
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // Interfaces without an address have a null ifa_addr and must be skipped before the family is
    // read. Only IPv4 entries are checked, since the length passed is that of sockaddr_in.
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        EXPECT_EQ(credutl_addr_is_local(i->ifa_addr, sizeof(struct sockaddr_in)), 1);
    }
    freeifaddrs(list);
}

// ---- Cracking requests ----------------------------------------------------------------

TEST(CrackRequest, RootIsRootOnlyWhenTheKernelShowsRootOfThisHost) {
    const std::string here = "eng/" + this_host();
    std::string upper = here;
    // The character goes through unsigned char because toupper is undefined for negative values
    // other than EOF, which a plain char can hold. The upper-case name checks that the host part
    // is compared without regard to case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    constexpr int none = -1;  // a transport with no word from the kernel
    // Root needs three things at once: uid 0 in the claim, this host's name, and a kernel that
    // shows uid 0 for the peer. Each failing row takes away at least one of them. The last column
    // is 0 when the claim stands and -2 when the caller becomes nobody.
    struct {
        const char* addr;
        std::string mach;
        int kernel;  // KS_PEER_ status, or none
        uid_t kernel_uid;
        int uid;
    } cases[] = {
        {"127.0.0.1", here, KS_PEER_KNOWN, 0, 0},
        {"::1", upper, KS_PEER_KNOWN, 0, 0},
        {"127.0.0.1", "eng/otherhost", KS_PEER_KNOWN, 0, -2},  // another host's root
        {"127.0.0.1", here, KS_PEER_KNOWN, 5001, -2},          // a user of this host posing as root
        {"127.0.0.1", here, KS_PEER_UNKNOWN, 0, -2},           // the kernel cannot say
        {"127.0.0.1", here, none, 0, -2},                      // nor can a bare transport
        {"192.0.2.7", here, KS_PEER_REMOTE, 0, -2},            // claims this host from afar
        {"2001:db8::9", here, none, 0, -2},
        {nullptr, here, none, 0, -2},  // connection unknown
    };
    for (const auto& c : cases) {
        fake_request f(c.addr, c.mach.c_str(), 0, 0);
        if (c.kernel != none) f.set_kernel(c.kernel, c.kernel_uid);
        const std::string label = c.mach + " " + (c.addr ? c.addr : "") + " kernel " +
                                  std::to_string(c.kernel) + "/" + std::to_string(c.kernel_uid);
        credutl_sid_credentials_t s;
        char d[256], h[256];
        // The result is 0 for refused claims too: a refusal shows in the returned sid, not in the
        // return code, so callers have to look at the uid they get.
        ASSERT_EQ(credutl_crack_rpc_auth(&f.rq, &s, sizeof d, d, sizeof h, h), 0);
        EXPECT_EQ(uid_of(s), c.uid == 0 ? 0 : CREDUTL_ID_NOBODY) << label;
        // The domain comes back spelled as it was sent, so the row with the upper-case name gives
        // "ENG" and needs a comparison that ignores case.
        EXPECT_EQ(strcasecmp(d, "eng"), 0);
        // The host as claimed is returned in every case.
        EXPECT_STREQ(h, std::strchr(c.mach.c_str(), '/') + 1);
        // For this family the record points at the request itself and its transport field is null.
        // The privileged rows therefore show that the connection is found through rq_xprt.
        credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, &f.rq, nullptr};
        // Starting from -1, which is neither answer, exposes a call that returns success without
        // setting the result.
        int priv = -1;
        ASSERT_EQ(credutl_client_is_privileged(&cl, &priv), 0);
        EXPECT_EQ(priv, c.uid == 0 ? 1 : 0) << label;
    }
}

TEST(CrackRequest, ALocalClaimStandsOnlyForThatUserOrForRoot) {
    // The rule is that a local claim holds if the kernel shows the claimed uid or uid 0. In the
    // first row the uid stands but the group becomes nobody, because claimed groups are not
    // vouched for by the kernel and the server has no groups on record for 4242.
    struct {
        int kernel;
        uid_t kernel_uid;
        int claimed;
        int uid;  // what the caller is taken for
        int gid;  // and its primary group (claimed: 7)
    } cases[] = {
        {KS_PEER_KNOWN, 4242, 4242, 4242, -2},  // its own uid (groups: the user's, none known)
        {KS_PEER_KNOWN, 4242, 4243, -2, -2},    // another user's
        {KS_PEER_KNOWN, 4242, -2, -2, -2},      // nobody is nobody either way
        {KS_PEER_KNOWN, 0, 4243, 4243, 7},      // root speaks for a user
        {KS_PEER_UNKNOWN, 0, 4242, -2, -2},     // the kernel cannot say
        {KS_PEER_REMOTE, 0, 4242, 4242, 7},     // from afar: as claimed
    };
    for (const auto& c : cases) {
        const int g[] = {7};
        // Every row uses the loopback address, even the KS_PEER_REMOTE one, so it is the status
        // from the transport that decides whether the claim is treated as local, not the address.
        fake_request f("127.0.0.1", "eng/here", c.claimed, 7, 1, g);
        f.set_kernel(c.kernel, c.kernel_uid);
        credutl_whole_credentials_t w;
        char d[256], h[256];
        stdio_capture err(2);
        ASSERT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 0);
        const std::string text = err.finish();
        const std::string label = std::to_string(c.kernel) + "/" + std::to_string(c.kernel_uid) +
                                  " claims " + std::to_string(c.claimed);
        EXPECT_EQ(credutl_sid_to_uid(&w.user_sid), c.uid) << label;
        EXPECT_EQ(credutl_sid_to_gid(&w.group_sid), c.gid) << label;
        // When the primary group falls to nobody the further groups must go as well. Otherwise a
        // refused caller could keep group 7, which every row claims both as primary and in its
        // list.
        if (c.gid == -2) {
            EXPECT_EQ(w.count, 0) << label;  // no claimed group survives
        }
        // The cracked record owns its group list and has to be released after each successful
        // crack, the repeated one below included.
        credutl_free_whole_credentials(&w);
        // A refused claim of a user other than nobody says so, once.
        const bool refused = c.uid == -2 && c.claimed != -2;
        // The third row ends as nobody too, but it asked to be nobody, so no message is expected
        // there. The test is an equality with refused, so it fails both on a missing message and
        // on a needless one.
        EXPECT_EQ(text.find("claims uid " + std::to_string(c.claimed)) != std::string::npos,
                  refused)
            << label << ": " << text;
        if (refused) {
            EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
            // The request is cracked again unchanged, and this time nothing may be printed. Yet
            // the row with the unknown owner must still log although an earlier refused row used
            // the same address, so the once-only rule cannot go by the address alone.
            stdio_capture again(2);
            ASSERT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 0);
            credutl_free_whole_credentials(&w);
            EXPECT_EQ(again.finish(), "") << "the same peer is logged once";
        }
    }
}

TEST(CrackRequest, OtherUidsAreTakenAsClaimedAndNeverPrivileged) {
    const int g[] = {7, 8, 9};
    // No set_kernel here: the caller is remote by its address alone. That is enough for an
    // ordinary uid to be taken as claimed, while the table above shows that root never is.
    fake_request f("192.0.2.7", "eng/elsewhere", 4242, 7, 3, g);
    credutl_whole_credentials_t w;
    char d[256], h[256];
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(credutl_sid_to_uid(&w.user_sid), 4242);
    EXPECT_EQ(credutl_sid_to_gid(&w.group_sid), 7);
    // The claimed primary group 7 is also the first entry of the list, and it is neither removed
    // nor moved: the count stays 3 and index 2 still holds 9.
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
    // The record is filled with a pattern so that the comparison below can tell an untouched
    // record from one that was reset, even if the reset wrote zeros.
    std::memset(&s, 0x5A, sizeof s);
    const credutl_sid_credentials_t before = s;
    char d[8] = "x", h[8] = "x";
    f.rq.rq_cred.oa_flavor = AUTH_NONE;
    // The two unusable cases have their own codes: 2 for a call without credentials and 1 for a
    // flavour that is not taken. The domain buffer is emptied even though the credentials record
    // is left alone.
    EXPECT_EQ(credutl_crack_rpc_auth(&f.rq, &s, sizeof d, d, sizeof h, h), 2);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);  // left untouched
    EXPECT_STREQ(d, "");
    f.rq.rq_cred.oa_flavor = 3;  // a flavour this side does not take
    credutl_whole_credentials_t w;
    // Unlike the AUTH_NONE case above, here the output is filled in with nobody and no groups
    // although the result is not 0.
    EXPECT_EQ(credutl_crack_whole_rpc_auth(&f.rq, &w, sizeof d, d, sizeof h, h), 1);
    EXPECT_EQ(credutl_sid_eq(&w.user_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(w.count, 0);
    // The caller record then names the nobody caller of an unknown host.
    credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, &f.rq, nullptr};
    // Both flags start at the opposite of what is expected, so the call has to write each of them.
    // The same trick is used in the tests of the system's own flavour.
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

    // Builds a record that names the user with group root and asks whether it is privileged. The
    // names are strdup copies handed to the record, and the credutl_free_client call below is
    // their only release; the record itself is a local variable. The family afterwards must be
    // NONE, which marks the client as emptied.
    static int privileged(const char* user, const char* host, const ks_svcxprt* xprt) {
        credutl_auth_corvandel_t a{};
        a.kind = CREDUTL_AUTH_KIND_STRINGS;
        std::snprintf(a.host, sizeof a.host, "%s", host);
        std::snprintf(a.domain, sizeof a.domain, "eng");
        a.strcreds.user_name = strdup(user);
        a.strcreds.group_name = strdup("root");
        // A record of this family holds no request from which to reach a connection, so the
        // transport is passed beside it. With null the connection is unknown, and no name makes
        // such a caller privileged.
        credutl_client_t cl{CREDUTL_AUTH_FAMILY_CORVANDEL, &a, xprt};
        int priv = -1;
        EXPECT_EQ(credutl_client_is_privileged(&cl, &priv), 0);
        credutl_free_client(&cl);
        EXPECT_EQ(cl.family, CREDUTL_AUTH_FAMILY_NONE);
        return priv;
    }
};

// The transports differ only in what can be learned of the peer; the user and host named in the
// record vary in the calls. One call passes every check, and the refused ones each fail on a
// single point, so a failure names the broken check.
TEST_F(OwnRecord, RootByNameNeedsTheDomainThisHostAndTheKernelsRoot) {
    fake_request local("127.0.0.1", "x", 0, 0);
    local.set_kernel(KS_PEER_KNOWN, 0);
    fake_request user("127.0.0.1", "x", 0, 0);
    user.set_kernel(KS_PEER_KNOWN, 5001);
    fake_request unknown("127.0.0.1", "x", 0, 0);
    unknown.set_kernel(KS_PEER_UNKNOWN);
    fake_request remote("192.0.2.7", "x", 0, 0);
    const std::string here = this_host();
    sysutl_set_host_domain_for_test("eng");
    EXPECT_EQ(privileged("eng/root", here.c_str(), &local.xprt), 1);
    // The domain is compared without regard to case but the user name exactly, as the "eng/Root"
    // call below shows.
    EXPECT_EQ(privileged("ENG/root", here.c_str(), &local.xprt), 1);
    EXPECT_EQ(privileged("root", here.c_str(), &local.xprt), 0);       // no domain
    EXPECT_EQ(privileged("eng/Root", here.c_str(), &local.xprt), 0);   // exact name
    EXPECT_EQ(privileged("eng/root", "other", &local.xprt), 0);        // another host
    EXPECT_EQ(privileged("eng/root", here.c_str(), &remote.xprt), 0);  // from afar
    EXPECT_EQ(privileged("eng/root", here.c_str(), nullptr), 0);       // connection unknown
    {
        // The refusals write to standard error, and the message must name both the claim and what
        // the kernel showed. The block ends the capture before the remaining check runs.
        stdio_capture err(2);
        EXPECT_EQ(privileged("eng/root", here.c_str(), &user.xprt), 0);     // a user posing
        EXPECT_EQ(privileged("eng/root", here.c_str(), &unknown.xprt), 0);  // owner unknown
        const std::string text = err.finish();
        EXPECT_NE(text.find("claims user \"eng/root\", but the kernel shows uid 5001"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("the kernel shows no owner"), std::string::npos) << text;
    }
    // "(none)" is what Linux reports when no domain is set. The host then has no domain to put
    // before a user name, so the bare "root" that was refused above is the correct full name here.
    sysutl_set_host_domain_for_test("(none)");
    EXPECT_EQ(privileged("root", here.c_str(), &local.xprt), 1);
}

TEST_F(OwnRecord, ANameOnALocalConnectionStandsOnlyForThatUserOrForRoot) {
    sysutl_set_host_domain_for_test("eng");
    // For names the kernel's uid has to be matched with a user of this host. Uid 5001 is
    // velka_alice, so "eng/velka_alice" stands, but the same name in another domain is another
    // person and falls to nobody. Uid 0 may name anyone, and a remote peer is taken at its word.
    struct {
        int kernel;
        uid_t kernel_uid;
        const char* claimed;
        const char* taken;
    } cases[] = {
        {KS_PEER_KNOWN, 5001, "eng/velka_alice", "eng/velka_alice"},  // velka_alice is 5001
        {KS_PEER_KNOWN, 5001, "eng/velka_bob", "nobody"},
        {KS_PEER_KNOWN, 5001, "other/velka_alice", "nobody"},  // another domain's user
        {KS_PEER_KNOWN, 5001, "eng/no_such_user", "nobody"},
        {KS_PEER_KNOWN, 0, "eng/velka_bob", "eng/velka_bob"},  // root speaks for bob
        {KS_PEER_UNKNOWN, 0, "eng/velka_alice", "nobody"},
        {KS_PEER_REMOTE, 0, "eng/velka_bob", "eng/velka_bob"},
    };
    for (const auto& c : cases) {
        fake_request f("127.0.0.1", "x", 0, 0);
        f.set_kernel(c.kernel, c.kernel_uid);
        credutl_auth_corvandel_t a{};
        a.kind = CREDUTL_AUTH_KIND_STRINGS;
        a.strcreds.user_name = strdup(c.claimed);
        a.strcreds.group_name = strdup("velka_staff");
        credutl_client_t cl{CREDUTL_AUTH_FAMILY_CORVANDEL, &a, &f.xprt};
        int onc = 1, strs = 0;
        credutl_sid_credentials_t s;
        credutl_string_credentials_t sc{};
        char d[64], h[64];
        stdio_capture err(2);
        ASSERT_EQ(credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
        (void)err.finish();
        ASSERT_EQ(strs, 1);
        EXPECT_STREQ(sc.user_name, c.taken) << c.claimed << " kernel " << c.kernel_uid;
        // A refused name takes its group with it: the claimed velka_staff must not outlive the
        // user it was claimed for.
        if (std::strcmp(c.taken, "nobody") == 0) {
            EXPECT_STREQ(sc.group_name, "nobody");
        }
        // The strings are the caller's to free whenever strs is 1, separately from the client
        // record, which is released on its own in the next line.
        credutl_free_string_credentials(&sc);
        credutl_free_client(&cl);
    }
    sysutl_set_host_domain_for_test(nullptr);
}

TEST_F(OwnRecord, KindsAndTheNullRecord) {
    credutl_auth_corvandel_t a{};
    credutl_client_t cl{};
    sysutl_set_host_domain_for_test("eng");
    // Even a record of kind NONE carries the domain and host of its maker. Only the user is
    // missing, which is why cracking it gives nobody for both user and group.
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

    // This kind names the user the process runs as, here velka_me. No transport is given, and the
    // name is still returned as it stands: cracking an unknown connection does not refuse the
    // name, although the test above shows that it earns no privilege.
    ASSERT_EQ(credutl_mk_client_corvandel(CREDUTL_AUTH_KIND_STRINGS, &a, &cl), 0);
    ASSERT_EQ(credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_STREQ(sc.user_name, "eng/velka_me");
    credutl_free_string_credentials(&sc);
    credutl_free_client(&cl);

    // A null client counts as an unknown ONC caller: the sids are filled with nobody and strs is
    // 0, so there are no strings to free afterwards.
    ASSERT_EQ(credutl_crack_client(nullptr, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(onc, 1);
    EXPECT_EQ(strs, 0);
    EXPECT_EQ(credutl_sid_eq(&s.group_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_STREQ(h, "<unknown>");
}

// ---- Group substitution ------------------------------------------------------------------

std::atomic<int> lookups{0};
// Counts and then passes the call on, so the answers stay real. One group list may take more than
// one call, because getgrouplist fails when the array is too small and the caller has to retry
// with a larger one. Tests therefore compare multiples of a first count instead of fixed numbers.
int counting_getgrouplist(const char* user, gid_t base, gid_t* groups, int* n) {
    ++lookups;
    return ::getgrouplist(user, base, groups, n);
}

// Only whole seconds move and the microseconds stay fixed, so the age of a cache entry is an exact
// number of seconds that a test can place on either side of the limit.
long fake_now = 1000000;
void fake_clock(struct timeval* tv) {
    tv->tv_sec = fake_now;
    tv->tv_usec = 500000;
}

// Puts a counting lookup and a hand-moved clock under the group cache and turns it on with a
// lifetime of 60 seconds. Hooks, lifetime and cache are process-wide, so TearDown restores them.
// Leaving the cache on would replace claimed groups with the server's own in tests that expect the
// claimed ones.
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
    // Asks the cache for the groups of uid; local chooses between client mode (0) and local mode
    // (1). With the cache on, found must be 1 exactly when the result is 0. That does not hold
    // with the cache off, where the result is 0 and nothing is found, so the test for that case
    // calls the function directly.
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
    // At least this many, not exactly, since the system's list also brings in the primary group.
    // It is well above the 16 groups an AUTH_UNIX credential can carry, so such a list can only
    // come from the server's side.
    EXPECT_GE(w.count, id_fixture::many_groups);
    const int one = lookups.load();  // the system's calls for one group list
    ASSERT_GE(one, 1);
    credutl_free_whole_credentials(&w);

    // At an age of 59 seconds the entry is still used, and one second later, at exactly 60, it is
    // looked up afresh. An entry is thus valid while its age is below the lifetime, not equal to
    // it.
    fake_now += 59;
    w = ask(5003, 0, &rc);
    EXPECT_EQ(lookups.load(), one);
    EXPECT_GE(w.count, id_fixture::many_groups);
    credutl_free_whole_credentials(&w);

    fake_now += 1;  // 60 seconds after the entry was made
    w = ask(5003, 0, &rc);
    // A renewed lookup costs the same number of system calls as the first one, so the total
    // doubles. Comparing with 2 * one keeps the test independent of how many calls a single list
    // takes.
    EXPECT_EQ(lookups.load(), 2 * one);
    credutl_free_whole_credentials(&w);
}

TEST_F(GroupCache, UnknownUidsInClientAndLocalMode) {
    int rc = 0;
    stdio_capture err(2);
    credutl_whole_credentials_t w = ask(5999, 0, &rc);
    // In client mode an unknown uid is not an error: it gets group nobody and no further groups,
    // and that empty answer is cached like any other.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(credutl_sid_eq(&w.group_sid, &CREDUTL_SID_NOBODY), 1);
    EXPECT_EQ(w.count, 0);
    w = ask(5999, 0, &rc);  // cached: no second warning
    const std::string text = err.finish();
    // Equal first and last positions mean that the message appears once, but they are also equal
    // when it does not appear at all. The next check rules that out.
    EXPECT_EQ(text.find("No group list for uid 5999"), text.rfind("No group list for uid 5999"));
    EXPECT_NE(text.find("No group list for uid 5999"), std::string::npos) << text;

    // Local mode reports failure for an unknown uid instead of substituting nobody. A different
    // uid is used so that the entry cached for 5999 plays no part.
    w = ask(5998, 1, &rc);
    EXPECT_EQ(rc, 1);
}

TEST_F(GroupCache, OffMeansNotFoundAndUidMinusTwoSkipsIt) {
    credutl_set_server_group_lifetime(0);
    int rc = 0;
    credutl_whole_credentials_t w{};
    int found = 1;
    EXPECT_EQ(credutl_interpret_client_uid(5001, 0, &w, &found), 0);
    // With a lifetime of 0 the call still succeeds, so only found tells the caller that the record
    // holds no groups. It starts at 1 to prove that it is cleared.
    EXPECT_EQ(found, 0);

    credutl_set_server_group_lifetime(60);
    const int g[] = {11, 12};
    // Uid -2 is nobody, who has no groups on the server to look up. The claimed 11 and 12 are
    // kept, and the lookup count of 0 shows that the cache was bypassed.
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
    // The primary 999 has become 6001, and of the claimed list 12 must be nowhere. Checking only
    // the primary would miss a merge of the two lists.
    for (int i = 0; i < w.count; ++i) EXPECT_NE(credutl_sid_to_gid(&w.groups[i]), 12);
    credutl_free_whole_credentials(&w);
    (void)rc;
}

// ---- A server of the runtime that cracks its callers ------------------------------
//
// Over loopback TCP, UDP and a local-domain socket, callers that are really
// another user (a child that took an unused uid) and the test itself (root
// in CI) make claims; the server answers what it made of them.  The calls
// of the other user are written by hand, byte for byte, so that nothing of
// this runtime stands between its socket and the server.

constexpr rpcprog_t prog = 0x20000514;
// Both numbers must agree with the fake user database. The child process really takes them on, so
// the kernel reports 5001 while the server looks up that uid's name and groups.
constexpr uid_t other_uid = 5001;  // velka_alice in the fake user database
constexpr gid_t other_gid = 6001;

// In the server text borrows a string that dispatch still owns. In a client it starts as null, so
// decoding allocates it and xdr_free has to release it.
struct answer {
    int rc;
    int uid;
    int privileged;
    char* text;  // the host (proc 1) or the user name (proc 2) as taken
};
// The order of fields is the order on the wire. read_answer picks the same fields out by fixed
// offsets, so a change here has to be made there too.
bool_t xdr_answer(XDR* x, answer* a) {
    return xdr_int(x, &a->rc) && xdr_int(x, &a->uid) && xdr_int(x, &a->privileged) &&
           xdr_string(x, &a->text, 1024);
}

// What the server made of the latest call, "uid privileged text" (also for
// callers that are gone before the reply).
std::mutex last_mutex;
// Written by the server's thread and read by the tests, and so touched only under last_mutex.
// Tests must let go of the mutex before making another call, or dispatch would block on it.
std::string last_answer;
std::string last_groups;  // "primary other..." of an AUTH_UNIX caller

// Procedure 1: the AUTH_UNIX credentials of the call; procedure 2: a
// client record of the system's own flavour in the arguments.
void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    // Zeroed because the decoder allocates a string only where it finds a null pointer. The client
    // record points at this local, so both have to last until the reply is sent and the arguments
    // are freed.
    credutl_auth_corvandel_t auth{};
    credutl_client_t cl{CREDUTL_AUTH_FAMILY_ONC, rq, nullptr};
    if (rq->rq_proc == 2) {
        // For this procedure the AUTH_UNIX credentials in the call header are not what is judged:
        // the record in the arguments takes their place, together with the transport the call came
        // in on.
        if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_credutl_auth_corvandel_t), &auth)) {
            ks_svcerr_decode(xprt);
            return;
        }
        cl = {CREDUTL_AUTH_FAMILY_CORVANDEL, &auth, xprt};
    } else if (rq->rq_proc != 1) {
        ks_svcerr_noproc(xprt);
        return;
    }
    credutl_sid_credentials_t s;
    credutl_string_credentials_t sc{};
    int onc = 0, strs = 0;
    char d[256], h[256];
    answer a{};
    a.rc = credutl_crack_client(&cl, &onc, &strs, &s, &sc, sizeof d, d, sizeof h, h);
    // A caller known by strings has no uid, so -1 is sent for it. That keeps it apart from -2,
    // which means that a numeric claim ended as nobody.
    a.uid = onc != 0 ? credutl_sid_to_uid(&s.user_sid) : -1;
    credutl_client_is_privileged(&cl, &a.privileged);
    // This points into sc or h without copying, so the strings may only be freed after the reply
    // has been encoded.
    a.text = strs != 0 && sc.user_name != nullptr ? sc.user_name : h;
    {
        // The results are published before the reply goes out. A test that has its reply can
        // therefore read last_groups at once, without waiting for the server's thread.
        std::lock_guard<std::mutex> hold(last_mutex);
        last_answer = std::to_string(a.uid) + " " + std::to_string(a.privileged) + " " + a.text;
        // Cleared first, so that a caller known by strings does not leave the groups of an earlier
        // call to be mistaken for its own.
        last_groups.clear();
        if (onc != 0) {
            last_groups = std::to_string(credutl_sid_to_gid(&s.group_sid));
            for (int i = 0; i < s.count; ++i)
                last_groups += " " + std::to_string(credutl_sid_to_gid(&s.groups[i]));
        }
    }
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_answer), &a);
    if (strs != 0) credutl_free_string_credentials(&sc);
    if (rq->rq_proc == 2) KS_SVC_FREEARGS(xprt, ks_xdrproc(xdr_credutl_auth_corvandel_t), &auth);
}

// ---- Calls written by hand ----

void put32(std::string& b, std::uint32_t v) {
    v = htonl(v);
    b.append(reinterpret_cast<const char*>(&v), 4);
}
// An XDR string is its length, its bytes and zeros up to a multiple of four. Five bytes get (4 -
// 1) % 4 = 3 zeros and eight get (4 - 0) % 4 = 0; without the outer remainder the second would get
// four too many.
void put_string(std::string& b, const std::string& t) {
    put32(b, static_cast<std::uint32_t>(t.size()));
    b += t;
    b.append((4 - t.size() % 4) % 4, '\0');
}
// A word that would reach past the end reads as 0 instead of running off the buffer, which lets
// read_answer look at fields of a short reply before it checks the full length.
std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return ntohl(v);
}

// A call of prog version 1 with AUTH_UNIX credentials (groups gids); for
// procedure 2 the arguments are a record of kind 1 naming user.
std::string call_bytes(std::uint32_t proc, const std::string& machname, uid_t uid, gid_t gid,
                       const std::string& user, const std::vector<gid_t>& gids = {}) {
    // The credentials are built apart because they travel as one opaque block with its length in
    // front, known only once the block is complete.
    std::string body;
    put32(body, 0);  // stamp
    put_string(body, machname);
    put32(body, uid);
    put32(body, gid);
    put32(body, static_cast<std::uint32_t>(gids.size()));
    for (gid_t g : gids) put32(body, g);
    std::string b;
    // The call header: transaction id, message type 0 for a call, RPC version 2, then program,
    // version and procedure. read_answer looks for the same id.
    for (std::uint32_t w : {0x5eedu, 0u, 2u, static_cast<std::uint32_t>(prog), 1u, proc})
        put32(b, w);
    put32(b, AUTH_UNIX);
    // An opaque block is encoded just like a string, so the same helper serves. The block is made
    // of padded items and is already a multiple of four long, so no padding is added.
    put_string(b, body);
    put32(b, AUTH_NONE);
    put32(b, 0);
    // The fields must follow the order in which xdr_credutl_auth_corvandel_t decodes them: kind,
    // domain, host, user, group and a final zero word. The host is this one, so that only the
    // user's name is in question.
    if (proc == 2) {
        put32(b, CREDUTL_AUTH_KIND_STRINGS);
        put_string(b, "eng");
        put_string(b, sysutl_myhostname());
        put_string(b, user);
        put_string(b, "velka_staff");
        put32(b, 0);
    }
    return b;
}

// "uid privileged text" read from an accepted reply, or what went wrong.
std::string read_answer(const std::string& r) {
    // The smallest accepted reply is 24 bytes: five words up to the verifier's length, and the
    // status when the verifier is empty. Word 4 must be 1 for a reply and word 8 must be 0 for
    // accepted.
    if (r.size() < 24 || get32(r, 0) != 0x5eedu || get32(r, 4) != 1 || get32(r, 8) != 0)
        return "no accepted reply (" + std::to_string(r.size()) + " bytes)";
    // The verifier is padded to four bytes, so its length is rounded up: 5 becomes (5 + 3) & ~3 =
    // 8. The status then stands at this offset, followed by rc, uid, privileged and the text's
    // length, 4 bytes each.
    const std::size_t at = 20 + ((get32(r, 16) + 3u) & ~3u);  // past the verifier
    if (get32(r, at) != 0) return "status " + std::to_string(get32(r, at));
    const std::uint32_t n = get32(r, at + 16);
    if (at + 20 + n > r.size()) return "short answer";
    // The uid is turned back into a signed number, so that nobody prints as -2 and not as
    // 4294967294.
    return std::to_string(static_cast<int>(get32(r, at + 8))) + " " +
           std::to_string(get32(r, at + 12)) + " " + r.substr(at + 20, n);
}

// A stream may hand over fewer bytes than asked for, so the read is repeated until all have come.
// End of file, an error and the receive timeout set in raw_call all end it with false.
bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// One call over a new socket of the type to the address.
std::string raw_call(int type, const struct sockaddr* to, socklen_t len, const std::string& call) {
    const int fd = socket(to->sa_family, type, 0);
    if (fd < 0) return "no socket";
    struct timeval tv = {5, 0};
    // A server that drops a call without a reply ends it after five seconds with an empty reply,
    // reported as 0 bytes, instead of hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    // Connecting also works for UDP: it fixes the server's address, so that send needs none and
    // recv takes datagrams only from there.
    if (connect(fd, to, len) != 0) {
        close(fd);
        return std::string("connect: ") + std::strerror(errno);
    }
    if (type == SOCK_DGRAM) {
        char buf[2048];
        const ssize_t n = send(fd, call.data(), call.size(), 0) == static_cast<ssize_t>(call.size())
                              ? recv(fd, buf, sizeof buf, 0)
                              : -1;
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    } else {
        std::string rec;
        // On a stream each call is preceded by a record mark: the top bit says that this is the
        // last fragment and the other 31 bits give its length. A call of 100 bytes is marked
        // 0x80000064.
        put32(rec, 0x80000000u | static_cast<std::uint32_t>(call.size()));
        rec += call;
        char hdr[4];
        if (write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size()) &&
            read_all(fd, hdr, 4)) {
            std::uint32_t h;
            std::memcpy(&h, hdr, 4);
            // The top bit of the reply's mark is masked off to get the length. One fragment is
            // read, which is enough for the short answers of this server.
            reply.resize(ntohl(h) & 0x7fffffffu);
            if (!read_all(fd, reply.data(), reply.size())) reply.clear();
        }
    }
    close(fd);
    return read_answer(reply);
}

// Runs a real server inside the test process: three transports and one polling thread, shared by
// all tests of the suite. Tests call it from the same process or from children, and compare either
// the reply or what dispatch recorded.
class CrackingServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tcp = ks_svctcp_create(-1, 0, 0);
        udp = ks_svcudp_create(-1);
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(udp, nullptr);
        char tmpl[] = "/tmp/credutl_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(tmpl, 0755);  // the other user must reach the socket
        local = {};
        local.sun_family = AF_UNIX;
        std::snprintf(local.sun_path, sizeof local.sun_path, "%s/s", tmpl);
        const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(listen(lfd, 16), 0);
        // Connecting to a local-domain socket takes write permission on its file. The mode given
        // by bind depends on the umask, so it is opened up here for the child that is not root.
        chmod(local.sun_path, 0777);
        unix_listener = ks_svc_vc_create(lfd, 0, 0);
        ASSERT_NE(unix_listener, nullptr);
        // A single registration, made with the TCP transport, covers all three: calls for this
        // program that arrive over UDP or the local socket reach dispatch as well.
        ASSERT_EQ(ks_svc_register(tcp, prog, 1, dispatch, 0), 1);
        stop = false;
        // Each poll returns after a limited wait, so the thread looks at stop again even when no
        // call comes in.
        loop = std::thread([] {
            while (!stop) ks_svc_poll_once(20);
        });
    }
    static void TearDownTestSuite() {
        // The thread must have ended before the transports are destroyed, since it may be serving
        // any of them. The socket file goes before the directory because rmdir removes only an
        // empty one.
        stop = true;
        loop.join();
        ks_svc_unregister(prog, 1);
        KS_SVC_DESTROY(tcp);
        KS_SVC_DESTROY(udp);
        KS_SVC_DESTROY(unix_listener);
        unlink(local.sun_path);
        rmdir(dir.c_str());
    }
    // Set for each test and not once for the suite, because TearDown puts it back. The domain has
    // to be "eng", the one used in the machine names and user names of the calls.
    void SetUp() override { sysutl_set_host_domain_for_test("eng"); }
    void TearDown() override { sysutl_set_host_domain_for_test(nullptr); }

    static struct sockaddr_in loopback(u_short port) {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // One call by hand over TCP, UDP or the local-domain socket.
    static std::string by_hand(int kind, const std::string& call) {
        // The port matters only for TCP and UDP; the local-domain call returns before this address
        // is used.
        struct sockaddr_in a = loopback(kind == 'u' ? udp->xp_port : tcp->xp_port);
        if (kind == 'l')
            return raw_call(SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&local), sizeof local,
                            call);
        return raw_call(kind == 'u' ? SOCK_DGRAM : SOCK_STREAM,
                        reinterpret_cast<struct sockaddr*>(&a), sizeof a, call);
    }
    // The same call made by a child that is another user, not root.
    static std::string as_other_user(int kind, const std::string& call) {
        // A child does this because a process that has given up root cannot take it back, and the
        // test process needs root for the calls that follow. The child's text comes back as the
        // result.
        return child_run::run([&]() -> std::string {
            // The order matters: groups and gid go first, since changing them needs the privilege
            // that setuid gives up. A child that kept root's groups would not be a plain user.
            if (setgroups(0, nullptr) != 0 || setgid(other_gid) != 0 || setuid(other_uid) != 0)
                return "cannot become the other user";
            return by_hand(kind, call);
        });
    }
    // A call of the platform library's client (TCP 't' or UDP 'u').
    static std::string platform_call(int kind, const std::string& machname, uid_t uid) {
        struct sockaddr_in a = loopback(kind == 'u' ? udp->xp_port : tcp->xp_port);
        // RPC_ANYSOCK makes the library open a socket of its own, which clnt_destroy closes again.
        int fd = RPC_ANYSOCK;
        CLIENT* cl = kind == 'u' ? clntudp_create(&a, prog, 1, {1, 0}, &fd)
                                 : clnttcp_create(&a, prog, 1, &fd, 0, 0);
        if (cl == nullptr) return "no client";
        // The platform's client puts whatever uid it is given into the credentials, so a process
        // can claim to be anyone. Gid 0 and an empty group list are claimed with it.
        cl->cl_auth = authunix_create(const_cast<char*>(machname.c_str()), uid, 0, 0, nullptr);
        answer out{};
        const struct timeval five = {5, 0};
        const enum clnt_stat st =
            clnt_call(cl, 1, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_answer),
                      reinterpret_cast<char*>(&out), five);
        std::string r = st != RPC_SUCCESS
                            ? "call failed"
                            : std::to_string(out.uid) + " " + std::to_string(out.privileged) + " " +
                                  (out.text != nullptr ? out.text : "");
        // Frees the decoded text after it has been copied into the result; after a failed call the
        // pointer is still null and nothing is freed. The credentials need their own destroy,
        // because clnt_destroy does not release them.
        xdr_free(ks_xdrproc(xdr_answer), reinterpret_cast<char*>(&out));
        AUTH_DESTROY(cl->cl_auth);
        clnt_destroy(cl);
        return r;
    }
    static ks_svcxprt* tcp;
    static ks_svcxprt* udp;
    static ks_svcxprt* unix_listener;
    static struct sockaddr_un local;
    static std::string dir;
    static std::thread loop;
    static std::atomic<bool> stop;
};
ks_svcxprt* CrackingServer::tcp;
ks_svcxprt* CrackingServer::udp;
ks_svcxprt* CrackingServer::unix_listener;
struct sockaddr_un CrackingServer::local;
std::string CrackingServer::dir;
std::thread CrackingServer::loop;
std::atomic<bool> CrackingServer::stop;

TEST_F(CrackingServer, AnotherLocalUserIsNeverRootNorAnyoneElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second, unprivileged user";
    const std::string here = "eng/" + this_host();
    // A claim that holds gives the caller's own uid, no privilege and the host it named. Refused
    // claims in the rows below change the uid to -2 but still show that host.
    const std::string alice = std::to_string(other_uid) + " 0 " + this_host();
    // Procedure 1 rows expect a uid and the host, procedure 2 rows expect -1 and the user name. In
    // the latter the AUTH_UNIX uid is the caller's true one, so a refusal can only come from the
    // name in the record.
    struct {
        int kind;  // 't' TCP, 'u' UDP, 'l' local-domain
        std::uint32_t proc;
        uid_t claimed;
        const char* user;
        std::string expected;  // "uid privileged text"
    } cases[] = {
        {'t', 1, 0, "", "-2 0 " + this_host()},  // claims root
        {'u', 1, 0, "", "-2 0 " + this_host()},
        {'l', 1, 0, "", "-2 0 " + this_host()},
        {'t', 1, 5002, "", "-2 0 " + this_host()},  // claims another user
        {'u', 1, 5002, "", "-2 0 " + this_host()},
        {'l', 1, 5002, "", "-2 0 " + this_host()},
        {'t', 1, other_uid, "", alice},  // claims itself
        {'u', 1, other_uid, "", alice},
        {'l', 1, other_uid, "", alice},
        {'t', 2, other_uid, "eng/root", "-1 0 nobody"},  // names root
        {'l', 2, other_uid, "eng/root", "-1 0 nobody"},
        {'t', 2, other_uid, "eng/velka_bob", "-1 0 nobody"},
        {'l', 2, other_uid, "eng/velka_alice", "-1 0 eng/velka_alice"},
    };
    for (const auto& c : cases) {
        const std::string got =
            as_other_user(c.kind, call_bytes(c.proc, here, c.claimed, other_gid, c.user));
        EXPECT_EQ(got, c.expected) << static_cast<char>(c.kind) << " proc " << c.proc << " claims "
                                   << c.claimed << " " << c.user;
    }
}

TEST_F(CrackingServer, AnotherLocalUserKeepsOnlyItsOwnGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second, unprivileged user";
    // The kernel vouches for the uid alone: of the groups claimed with it
    // only the user's own stand (velka_alice is in velka_staff, 6001, only).
    const std::string here = "eng/" + this_host();
    // First row: primary 6001 stands, 0 and 7200 are dropped, and the repeated 6001 is not listed
    // twice. Last row: the claimed primary 0 is not alice's and becomes nobody, 7200 goes, and
    // 6001 stays as a further group.
    struct {
        int kind;
        gid_t gid;
        std::vector<gid_t> gids;
        std::string expected;  // "primary others" (the primary is not among the others)
    } cases[] = {
        {'t', other_gid, {other_gid, 0, 7200}, "6001"},
        {'u', other_gid, {0}, "6001"},
        {'l', 0, {7200, other_gid}, std::to_string(CREDUTL_ID_NOBODY) + " 6001"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(as_other_user(c.kind, call_bytes(1, here, other_uid, c.gid, "", c.gids)),
                  std::to_string(other_uid) + " 0 " + this_host());
        // Taken only after the call has returned and let go at the end of each turn; holding it
        // across the next call would stall the server in dispatch.
        std::lock_guard<std::mutex> hold(last_mutex);
        EXPECT_EQ(last_groups, c.expected) << static_cast<char>(c.kind);
    }
    // Root speaking for another user is believed with the groups it names.
    ASSERT_EQ(by_hand('t', call_bytes(1, here, 5002, 0, "", {0, 7200})), "5002 0 " + this_host());
    std::lock_guard<std::mutex> hold(last_mutex);
    // Group 0 passes here only because the kernel shows the caller as root. The same claim made by
    // velka_alice is cut down in the rows above.
    EXPECT_EQ(last_groups, "0 7200");
}

TEST_F(CrackingServer, RootIsRootAndSpeaksForOthers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the kernel shows this test's callers as root only when it runs as root";
    const std::string here = "eng/" + this_host();
    for (int kind : {'t', 'u'}) {
        EXPECT_EQ(platform_call(kind, here, 0), "0 1 " + this_host()) << static_cast<char>(kind);
        // Speaking for another user gives up privilege: the uid becomes 5002 and the middle field
        // is 0, although the kernel shows root behind the socket.
        EXPECT_EQ(platform_call(kind, here, 5002), "5002 0 " + this_host())
            << static_cast<char>(kind);
        // Another host's root stays nobody, kernel or not.
        EXPECT_EQ(platform_call(kind, "eng/some-other-host", 0), "-2 0 some-other-host");
    }
    EXPECT_EQ(by_hand('l', call_bytes(1, here, 0, 0, "")), "0 1 " + this_host());
    // A record with names is privileged by name and peer together: uid -1 because it has none,
    // then 1 for root's name over a connection that the kernel shows to be root's.
    EXPECT_EQ(by_hand('l', call_bytes(2, here, 0, 0, "eng/root")), "-1 1 eng/root");
    EXPECT_EQ(by_hand('t', call_bytes(2, here, 0, 0, "eng/velka_bob")), "-1 0 eng/velka_bob");
    // From an IPv6 socket to the IPv4-mapped address of the IPv4 server:
    // the kernel knows such a socket too.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        struct sockaddr_in6 a6 {};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(type == SOCK_DGRAM ? udp->xp_port : tcp->xp_port);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &a6.sin6_addr);
        EXPECT_EQ(raw_call(type, reinterpret_cast<struct sockaddr*>(&a6), sizeof a6,
                           call_bytes(1, here, 0, 0, "")),
                  "0 1 " + this_host())
            << (type == SOCK_DGRAM ? "udp" : "tcp");
    }
}

TEST_F(CrackingServer, ACallerOfAnotherNetworkIsRemote) {
    if (!other_host::possible())
        GTEST_SKIP() << "needs root and the ip command to make a network namespace";
    // Its end's address is not this host's.
    const std::string here = "eng/" + this_host();
    std::string got;
    const bool linked = other_host::run(
        [&](const std::string& addr) {
            // Only the port is kept from loopback; the address is replaced by the one under which
            // the other side reaches this host. Both calls are made there and their answers joined
            // with a bar, since one string comes back.
            struct sockaddr_in to = loopback(tcp->xp_port);
            inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
            return raw_call(SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&to), sizeof to,
                            call_bytes(1, here, 0, 0, "")) +
                   "|" +
                   raw_call(SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&to), sizeof to,
                            call_bytes(1, here, 4242, 0, ""));
        },
        &got);
    if (!linked) GTEST_SKIP() << "no veth pair could be made";
    // Root of another host is nobody; another uid stands as claimed.
    EXPECT_EQ(got, "-2 0 " + this_host() + "|4242 0 " + this_host());
}

TEST_F(CrackingServer, WithoutTheKernelsWordNoLocalClaimStands) {
    int off = 0, on = 1, was = -1;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PEERLOOKUP_GET, &was));
    EXPECT_EQ(was, 1);  // on by default
    // The switch is process-wide, so the running server obeys it from the next call on. It has to
    // be turned on again below, because later tests depend on the lookup.
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PEERLOOKUP_SET, &off));
    const std::string here = "eng/" + this_host();
    EXPECT_EQ(by_hand('t', call_bytes(1, here, 0, 0, "")), "-2 0 " + this_host());
    // Even a true claim fails now: the caller names its own uid, but without the lookup nothing
    // shows that a local claim is true.
    EXPECT_EQ(by_hand('u', call_bytes(1, here, getuid(), 0, "")), "-2 0 " + this_host());
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_PEERLOOKUP_SET, &on));
    int bad = 2;
    // A value that is neither 0 nor 1 is refused.
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_PEERLOOKUP_SET, &bad));
}

// Whether the TCP socket bound to 127.0.0.1:from that talks to 127.0.0.1:to
// was closed by its process and its close acknowledged: it then lingers in
// the kernel's table (FIN_WAIT2 or TIME_WAIT), held by no process.
bool closed_and_acknowledged(u_short from, u_short to) {
    struct inet_diag_msg m {};
    // A socket no longer in the table at all has been closed for good, so it counts as gone too.
    if (!rpc_test::tcp_socket_info(from, to, ~0u, &m)) return true;
    // In Linux's numbering 5 is FIN_WAIT2 and 6 is TIME_WAIT. State 4, FIN_WAIT1, is left out
    // because the close is not yet acknowledged there. Inode 0 means that no process holds the
    // socket; the kernel reports uid 0 for a TIME_WAIT entry, which is why a bare look at the uid
    // would see root.
    return m.idiag_inode == 0 && (m.idiag_state == 5 || m.idiag_state == 6);
}

TEST_F(CrackingServer, ACallerWhoseSocketIsGoneIsNobody) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second, unprivileged user";
    // The other user connects, sends a call claiming root and closes its
    // socket before the server takes the connection: what the kernel's
    // table then shows for that end (a closed socket, held by no process)
    // must not pass for root.
    const std::string here = "eng/" + this_host();
    const std::string call = call_bytes(1, here, 0, 0, "");
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &alen), 0);
    // The kernel completes connections and keeps their data for a listening socket before anyone
    // accepts them. The child can therefore connect, send its call and exit while the server knows
    // nothing of it.
    ASSERT_EQ(listen(lfd, 4), 0);
    const std::string port = child_run::run([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(other_gid) != 0 || setuid(other_uid) != 0)
            return "cannot become the other user";
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        std::string rec;
        put32(rec, 0x80000000u | static_cast<std::uint32_t>(call.size()));
        rec += call;
        // The child's own port has to be read before the close; it is what lets the parent find
        // this socket in the kernel's table.
        struct sockaddr_in me {};
        socklen_t len = sizeof me;
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
            write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) ||
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&me), &len) != 0)
            return "no call";
        close(fd);
        return std::to_string(ntohs(me.sin_port));
    });
    // The child returns either a port or an error text. The texts begin with a letter, which gives
    // position 0 and stops the test with the text shown, before stoi could fail on it.
    ASSERT_NE(port.find_first_not_of("0123456789"), 0u) << port;
    const auto from = static_cast<u_short>(std::stoi(port));
    // Waits up to five seconds, 500 turns of 10 ms, for the close to be acknowledged. Starting the
    // server earlier might let it look while the socket still had its true owner, and the case
    // would not be tested.
    for (int i = 0; i < 500 && !closed_and_acknowledged(from, ntohs(a.sin_port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(closed_and_acknowledged(from, ntohs(a.sin_port)));
    {
        std::lock_guard<std::mutex> hold(last_mutex);
        // Emptied before the listener exists, so that any text found below comes from this call
        // and not from an earlier test.
        last_answer.clear();
    }
    // Only now does the server listen on the socket and take the connection.
    ks_svcxprt* listener = ks_svc_vc_create(lfd, 0, 0);
    ASSERT_NE(listener, nullptr);
    std::string got;
    // The caller is gone and can receive no reply, so the test watches what dispatch recorded. The
    // lock is released at the end of each turn, which gives the server's thread room to write.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> hold(last_mutex);
        got = last_answer;
    }
    KS_SVC_DESTROY(listener);
    EXPECT_EQ(got, "-2 0 " + this_host());
}

}  // namespace

ID_FIXTURE_MAIN()
