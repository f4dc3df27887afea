// Handles on credential-mapping servers and their procedures, against the
// stand-in server of a stand-in broker on another loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brenx/brenx_handle.h"
#include "credmap/credmap_clnt.h"
#include "../wire_bytes.h"
#include "credmap_env.h"
#include "ks/credutl_name.h"
#include "ks/rpc_clnt.h"
#include "ks/stg.h"
#include "tbs/status.h"

namespace {

using credmap_env::host;

constexpr const char* FAR = "127.0.0.2";

class Clnt : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // The tests share one process and mostly one address, so the shortened timeout and the
        // broker handles are dropped here and do not carry over into the next test.
        credmap_set_reply_timeout_for_test(nullptr);
        brenx_reset_handles_for_test();
    }
    // A far host whose server knows alice (uid 5000) and staff (gid 6000).
    bool start(host* h, const std::string& options = "", const std::string& fixture = "") {
        // A fixture line gives the kind, name, id and sid. Lines passed by a test are appended, so
        // the three standard entries are present in every host started here.
        return h->start(name_, FAR, credmap_env::UNIX_HOSTINFO,
                        "user alice 5000 UNIX:UID-5000\n"
                        "group staff 6000 UNIX:GID-6000\n"
                        "group NT:eng 6001 SID:3.0105000000000005150000000a0b0c0d\n" +
                            fixture,
                        options);
    }
    std::string name_;
};

// The same sid as that of NT:eng in the fixture, so a lookup by it can succeed on a server that
// supports NT sids.
credutl_sid_t nt_sid() {
    credutl_sid_t s{};
    credutl_str_to_sid("SID:3.0105000000000005150000000a0b0c0d", &s);
    return s;
}

TEST_F(Clnt, ContactAndCallsCarryTheStampAndCountingSequenceNumbers) {
    host h;
    ASSERT_TRUE(start(&h, "attributes 2\n"));
    credmap_handle_t* hd = nullptr;
    ASSERT_EQ(credmap_get_handle(FAR, &hd), 0);
    ASSERT_NE(hd, nullptr);
    std::uint32_t attrs = 0;
    EXPECT_EQ(credmap_get_attribute(hd, &attrs), 0);
    // The option value 2 given to the server comes back as this bit, which the client learned at
    // contact.
    EXPECT_EQ(attrs, CREDMAP_ATTR_NT_SIDS);
    EXPECT_EQ(credmap_get_attribute(nullptr, &attrs), TBS_ST_EINVAL);
    credutl_passwd_sid_t pw{};
    ASSERT_EQ(credmap_svr_getpwnam(hd, "alice", &pw), 0);
    credutl_group_sid_t gr{};
    ASSERT_EQ(credmap_svr_getgrgid(hd, 6000, &gr), 0);
    const auto calls = h.calls();
    // Contact and the two lookups make three calls. credmap_get_attribute adds none, because it
    // answers from the handle.
    ASSERT_EQ(calls.size(), 3u);
    // Contact: sequence 0 and client version 3; then 1 and 2, one stamp.
    EXPECT_EQ(calls[0], (std::vector<long>{1, 0, static_cast<long>(hd->stamp), 3}));
    EXPECT_EQ(calls[1], (std::vector<long>{13, 1, static_cast<long>(hd->stamp)}));
    EXPECT_EQ(calls[2], (std::vector<long>{17, 2, static_cast<long>(hd->stamp)}));
    credmap_free_handle(hd);
}

TEST_F(Clnt, EntriesComeBackInTheThreadsBuffersAndUnknownOnesCleared) {
    host h;
    // 1,100 characters exceed the 1,023 kept for a text, and the home directory built from the
    // name exceeds them as well.
    const std::string long_name(1100, 'q');
    ASSERT_TRUE(start(&h, "attributes 2\n", "user " + long_name + " 5005 UNIX:UID-5005\n"));
    credmap_handle_t* hd = nullptr;
    ASSERT_EQ(credmap_get_handle(FAR, &hd), 0);
    credutl_passwd_sid_t pw{};
    ASSERT_EQ(credmap_svr_getpwuid(hd, 5000, &pw), 0);
    EXPECT_STREQ(pw.user.name, "alice");
    EXPECT_EQ(pw.user.uid, 5000);
    EXPECT_STREQ(pw.home_dir, "/home/alice");
    EXPECT_STREQ(pw.comment, "stand-in");
    // The uid is turned into the sid UNIX:UID-5000 of the fixture, so both ways of asking must
    // lead to the same entry.
    const credutl_sid_t alice = credutl_uid_to_sid(5000);
    ASSERT_EQ(credmap_svr_getpwsid(hd, &alice, &pw), 0);
    EXPECT_EQ(pw.user.uid, 5000);
    // Texts past 1,023 bytes come back cut.
    ASSERT_EQ(credmap_svr_getpwnam(hd, long_name.c_str(), &pw), 0);
    EXPECT_EQ(std::strlen(pw.user.name), 1023u);
    EXPECT_EQ(std::strlen(pw.home_dir), 1023u);
    // Unknown: the status, the entry cleared.
    EXPECT_EQ(credmap_svr_getpwnam(hd, "nosuch", &pw), TBS_ST_NOT_FOUND);
    // The record still held the long name from the call before, so null here shows that a failed
    // lookup leaves no old pointers behind.
    EXPECT_EQ(pw.user.name, nullptr);
    EXPECT_EQ(pw.home_dir, nullptr);
    credutl_group_sid_t gr{};
    const credutl_sid_t nt = nt_sid();
    ASSERT_EQ(credmap_svr_getgrsid(hd, &nt, &gr), 0);
    EXPECT_STREQ(gr.name, "NT:eng");
    EXPECT_EQ(credmap_svr_getgrnam(hd, "nosuch", &gr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(gr.name, nullptr);
    char text[1024] = "";
    ASSERT_EQ(credmap_lookup_user_sid(hd, "alice", 0, text), 0);
    credutl_sid_t parsed{};
    // The sid comes back as text and is parsed first, so the comparison is between sids rather
    // than spellings.
    ASSERT_EQ(credutl_str_to_sid(text, &parsed), 0);
    EXPECT_TRUE(credutl_sid_eq(&parsed, &alice));
    credmap_user_sid_credentials_t usc{};
    ASSERT_EQ(credmap_lookup_user_sid_credentials(hd, "alice", &usc), 0);
    EXPECT_STREQ(usc.user.name, "alice");
    EXPECT_EQ(usc.count, 0u);
    // This record owns storage, unlike the password and group entries above, which are not freed.
    // Freeing also clears it, so it can be used for the next call.
    credmap_lookup_user_sid_credentials_free(hd, &usc);
    EXPECT_EQ(usc.user.name, nullptr);
    EXPECT_EQ(credmap_lookup_user_sid_credentials(hd, "nosuch", &usc), TBS_ST_NOT_FOUND);
    EXPECT_EQ(usc.user.name, nullptr);
    credutl_credentials_t c{};
    ASSERT_EQ(credmap_svr_get_credentials(hd, "alice", &c), 0);
    EXPECT_EQ(c.uid, 5000);
    credmap_free_handle(hd);
}

TEST_F(Clnt, MappingsBothWays) {
    host h;
    ASSERT_TRUE(start(&h));
    credmap_handle_t* hd = nullptr;
    ASSERT_EQ(credmap_get_handle(FAR, &hd), 0);
    // The records hold non-const char pointers, so the names are arrays instead of string
    // literals. They stay owned by the test.
    char alice[] = "alice", staff[] = "staff", other[] = "other";
    credutl_string_credentials_t names{};
    names.user_name = alice;
    names.group_name = staff;
    names.count = 2;
    names.groups[0] = staff;
    names.groups[1] = other;
    credutl_credentials_t ids{};
    ASSERT_EQ(credmap_lookup_string_credentials(hd, &names, &ids), 0);
    EXPECT_EQ(ids.uid, 5000);
    EXPECT_EQ(ids.gid, 6000);
    ASSERT_EQ(ids.count, 2);
    EXPECT_EQ(ids.groups[0], 6000);
    // The server does not know the group other. Its slot becomes nobody instead of being dropped,
    // so the count stays 2 and positions still match the names.
    EXPECT_EQ(ids.groups[1], CREDUTL_ID_NOBODY);
    credutl_sid_credentials_t sids{};
    ASSERT_EQ(credmap_lookup_string_credentials_sid(hd, &names, &sids), 0);
    const credutl_sid_t staff_sid = credutl_gid_to_sid(6000);
    EXPECT_TRUE(credutl_sid_eq(&sids.group_sid, &staff_sid));
    EXPECT_EQ(sids.groups[1].type, CREDUTL_SID_TYPE_NOBODY);
    credutl_string_credentials_t back{};
    ASSERT_EQ(credmap_lookup_sid_credentials(hd, &sids, &back), 0);
    EXPECT_STREQ(back.user_name, "alice");
    // The way back cannot restore other: the nobody sid turns into the text nobody.
    EXPECT_STREQ(back.groups[1], "nobody");
    credmap_lookup_sid_credentials_free(hd, &back);
    EXPECT_EQ(back.user_name, nullptr);
    // back is filled a second time, which is why the result of the first lookup was freed before.
    ASSERT_EQ(credmap_lookup_credentials(hd, &ids, &back), 0);
    EXPECT_STREQ(back.group_name, "staff");
    credmap_lookup_credentials_free(hd, &back);
    // Any number of groups.
    char* wgroups[] = {staff, other, staff};
    credutl_whole_string_credentials_t wnames{alice, staff, 3, wgroups};
    credutl_whole_credentials_t whole{};
    ASSERT_EQ(credmap_lookup_whole_string_credentials(hd, &wnames, &whole), 0);
    ASSERT_EQ(whole.count, 3);
    EXPECT_TRUE(credutl_sid_eq(&whole.groups[2], &staff_sid));
    credutl_free_whole_credentials(&whole);
    credmap_free_handle(hd);
}

TEST_F(Clnt, NtSidsAreRefusedWithoutSendingAnythingToAServerWithoutNtSupport) {
    host h;
    ASSERT_TRUE(start(&h, "attributes 0\n"));
    credmap_handle_t* hd = nullptr;
    ASSERT_EQ(credmap_get_handle(FAR, &hd), 0);
    const credutl_sid_t nt = nt_sid();
    credutl_passwd_sid_t pw{};
    credutl_group_sid_t gr{};
    credutl_sid_credentials_t sids{};
    sids.user_sid = nt;
    // Only the user sid is of NT type here: a single one in the record is enough to refuse the
    // whole lookup.
    sids.group_sid = CREDUTL_SID_NOBODY;
    credutl_string_credentials_t names{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(credmap_svr_getpwsid(hd, &nt, &pw), TBS_ST_NOT_FOUND);
    EXPECT_EQ(credmap_svr_getgrsid(hd, &nt, &gr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(credmap_lookup_sid_credentials(hd, &sids, &names), TBS_ST_NOT_FOUND);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"NT\"-type SID is not supported by credmap_server"), std::string::npos)
        << err;
    // The three lookups use procedures 15, 18 and 23. None was called, so the client decides from
    // the attributes learned at contact.
    EXPECT_EQ(h.calls(15) + h.calls(18) + h.calls(23), 0);
    // A UNIX sid goes.
    const credutl_sid_t alice = credutl_uid_to_sid(5000);
    EXPECT_EQ(credmap_svr_getpwsid(hd, &alice, &pw), 0);
    EXPECT_EQ(h.calls(15), 1);
    credmap_free_handle(hd);
}

TEST_F(Clnt, AnOlderServerWithoutProcedure24GivesIncompatible) {
    host h;
    ASSERT_TRUE(start(&h, "old\n"));
    credmap_handle_t* hd = nullptr;
    ASSERT_EQ(credmap_get_handle(FAR, &hd), 0);
    char alice[] = "alice", staff[] = "staff";
    // No groups are given, so the count is 0 and the pointer null; the failure comes from the
    // server's missing procedure.
    credutl_whole_string_credentials_t wnames{alice, staff, 0, nullptr};
    credutl_whole_credentials_t whole{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(credmap_lookup_whole_string_credentials(hd, &wnames, &whole), TBS_ST_INCOMPATIBLE);
    // An older server is an expected case that the caller handles by the status, so nothing is
    // printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(whole.groups, nullptr);
    credmap_free_handle(hd);
}

TEST_F(Clnt, ARefusedContactIsNotTriedAgain) {
    host h;
    ASSERT_TRUE(start(&h, "contact_status 1007\n"));
    // A starting value other than null proves that the failed call resets the handle.
    credmap_handle_t* hd = reinterpret_cast<credmap_handle_t*>(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(credmap_get_handle(FAR, &hd), TBS_ST_INCOMPATIBLE);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hd, nullptr);
    EXPECT_NE(err.find("Unable to contact credmap svr:127.0.0.2"), std::string::npos) << err;
    // The server did answer, so a repeat would bring the same refusal. One contact call is all it
    // sees.
    EXPECT_EQ(h.calls(1), 1);
}

TEST_F(Clnt, ASilentServerIsTriedFourTimesEachWithANewStamp) {
    host h;
    ASSERT_TRUE(start(&h, "silent\n"));
    // 300,000 microseconds, so that four unanswered attempts do not take the full timeout each.
    const struct timeval quick = {0, 300000};
    credmap_set_reply_timeout_for_test(&quick);
    credmap_handle_t* hd = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(credmap_get_handle(FAR, &hd), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hd, nullptr);
    const std::size_t started = err.find("Timed out trying to start credmap_server:127.0.0.2");
    const std::size_t logs = err.find("See brenx or credmap error logs on host 127.0.0.2");
    ASSERT_NE(started, std::string::npos) << err;
    ASSERT_NE(logs, std::string::npos) << err;
    // The reason comes first and the hint where to look after it.
    EXPECT_LT(started, logs);
    // Each attempt sends the next sequence number with a stamp of its own;
    // its retransmissions, if any, repeat both.
    // The server may still be reading the last attempt's datagram when the
    // client gives up on it (a loaded machine): wait a little for it.
    std::map<long, std::set<long>> stamps_of;
    // At most 100 rounds of 100 milliseconds, about 10 seconds. The map is rebuilt each round
    // because h.calls gives the whole log again.
    for (int waited = 0; waited < 100; ++waited) {
        stamps_of.clear();
        for (const auto& c : h.calls())
            if (c.size() >= 3 && c[0] == 1) stamps_of[c[1]].insert(c[2]);
        if (stamps_of.size() >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stamps_of.size(), 4u);
    std::set<long> stamps;
    long seq = 0;
    // The map is ordered by sequence number, so comparing with a counter proves the numbers are 0
    // to 3 without a gap. Retransmissions with the same stamp collapse in the inner set.
    for (const auto& [n, s] : stamps_of) {
        EXPECT_EQ(n, seq++);
        EXPECT_EQ(s.size(), 1u) << n;
        stamps.insert(s.begin(), s.end());
    }
    // Four attempts and four different stamps: had two attempts shared one, the set would be
    // smaller.
    EXPECT_EQ(stamps.size(), 4u);
}

TEST_F(Clnt, NoBrokerNoHandle) {
    credmap_handle_t* hd = nullptr;
    ::testing::internal::CaptureStderr();
    // No host was started on this address, so the search for a broker fails before any mapping
    // server is contacted. Both layers report it, which gives the two messages below.
    EXPECT_EQ(credmap_get_handle("127.0.0.9", &hd), TBS_ST_NOT_FOUND);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hd, nullptr);
    EXPECT_NE(err.find("Unable to find brenx_server on host '127.0.0.9'"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Unable to contact credmap svr:127.0.0.9"), std::string::npos) << err;
}

// ---- A hostile server ---------------------------------------------------------------

using wire_bytes::bytes;
using wire_bytes::text;
using wire_bytes::words;
using wire_bytes::operator+;

// Answers the first call it receives, whatever it is, with an accepted
// reply whose results are the bytes given.
class one_reply_server {
public:
    // Binding to port 0 lets the system choose a free port, and getsockname reads it back for
    // addr. If any step fails, no thread is started and the destructor has nothing to join.
    explicit one_reply_server(bytes results) : results_(std::move(results)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
            return;
        // The thread starts last, when the socket, the address and the results it uses are all
        // set.
        thread_ = std::thread([this] { serve(); });
    }
    ~one_reply_server() {
        // Joining comes before closing, so the thread never works on a closed descriptor. If no
        // call arrives, this waits until the poll in serve runs out.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        // The limit of 10 seconds keeps the destructor from hanging when the client sends nothing.
        if (::poll(&p, 1, 10000) != 1) return;
        std::uint8_t in[4096];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // The first four bytes are the xid, which the reply must repeat for the client to accept
        // it. A shorter datagram has none.
        if (n < 4) return;
        // xid, REPLY, MSG_ACCEPTED, a null verifier, SUCCESS.
        const bytes out = bytes(in, in + 4) + words({1, 0, 0, 0, 0}) + results_;
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
    bytes results_;
    int fd_ = -1;
    sockaddr_in addr_{};
    std::thread thread_;
};

// A handle on that server, as credmap_get_handle leaves it after contact.
credmap_handle_t* handle_on(const one_reply_server& s) {
    auto* h = static_cast<credmap_handle_t*>(stg_malloc(sizeof(credmap_handle_t)));
    // Zeroing leaves the attributes, stamp and sequence number at 0, so no contact is needed
    // before the first call.
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    int fd = -1;
    h->conn.clnt = ks_clntudp_create_sockaddr(s.addr(), CREDMAP_PROG, CREDMAP_VERS, {2, 0}, &fd);
    h->conn.fd = fd;
    h->conn.timeout = {10, 0};
    return h;
}

// Replies that break off after decoding has taken storage: the call fails
// with the status of a failed call and keeps none of it (the leak checker
// of the sanitizer build sees what a failed decode would leave behind).
TEST(ClntHostile, RepliesThatBreakOffLeaveNothingBehind) {
    // A nobody sid takes just two words on the wire, which makes it a short filler for the sid
    // fields in the replies.
    const bytes nobody_sid = words({2, 0});
    // Each case pairs the reply bytes with the status expected and a call that tells whether its
    // out record stayed empty. The first three are ordinary failed calls; the last expects
    // TBS_ST_INCOMPATIBLE.
    struct {
        const char* what;
        bytes results;
        tbs_status_t want;
        // The call; false when it left anything in its out record.
        std::function<bool(credmap_handle_t*, tbs_status_t*)> call;
    } const cases[] = {
        {"password entry cut after the uid", words({0, 0}) + text("alice") + words({5000}),
         TBS_ST_TIMEOUT,
         [](credmap_handle_t* h, tbs_status_t* st) {
             credutl_passwd_sid_t pw{};
             *st = credmap_svr_getpwnam(h, "alice", &pw);
             return pw.user.name == nullptr;
         }},
        {"names cut after the user name", words({0, 0}) + text("alice"), TBS_ST_TIMEOUT,
         [](credmap_handle_t* h, tbs_status_t* st) {
             credutl_credentials_t c{};
             credutl_string_credentials_t names{};
             *st = credmap_lookup_credentials(h, &c, &names);
             return names.user_name == nullptr;
         }},
        {"user sid credentials cut in the groups",
         words({0, 0}) + text("al") + words({5000}) + nobody_sid + text("g") + words({6000}) +
             nobody_sid + words({2}) + text("g1") + words({6001}) + nobody_sid,
         TBS_ST_TIMEOUT,
         [](credmap_handle_t* h, tbs_status_t* st) {
             // The reply announces two groups but carries only g1, so names and the group array
             // have already been decoded when the data ends.
             credmap_user_sid_credentials_t usc{};
             *st = credmap_lookup_user_sid_credentials(h, "al", &usc);
             return usc.user.name == nullptr && usc.groups == nullptr;
         }},
        {"whole credentials cut in the groups",
         words({0, 0}) + nobody_sid + nobody_sid + words({2}) + nobody_sid, TBS_ST_INCOMPATIBLE,
         [](credmap_handle_t* h, tbs_status_t* st) {
             // Two groups are announced and one sid follows, so decoding fails inside the array.
             char u[] = "u", g[] = "g";
             credutl_whole_string_credentials_t names{u, g, 0, nullptr};
             credutl_whole_credentials_t whole{};
             *st = credmap_lookup_whole_string_credentials(h, &names, &whole);
             return whole.groups == nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server answers only once, so each case gets its own. It is declared before the handle
        // is made and outlives it.
        one_reply_server s(c.results);
        credmap_handle_t* h = handle_on(s);
        ASSERT_NE(h->conn.clnt, nullptr);
        ::testing::internal::CaptureStderr();
        tbs_status_t st = TBS_STATUS_OK;
        EXPECT_TRUE(c.call(h, &st));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, c.want);
        // The lookup of whole credentials fails silently, as with an older server, while the other
        // calls must report the failure.
        if (c.want == TBS_ST_TIMEOUT)
            EXPECT_NE(err.find("call failed"), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        // Released before the server goes out of scope, whose destructor then joins a thread that
        // has already sent its reply.
        credmap_free_handle(h);
    }
}

}  // namespace

BROKER_ENV_MAIN()
