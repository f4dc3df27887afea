// The storage-pool client against the test server of the program, started
// by the stand-in broker in this test's own network, on real UDP and TCP
// sockets, in a storage directory of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../brenx/client/broker_env.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "qib/map.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

namespace {

// Drives the storage-pool client against a test server and compares return codes, handle state and
// stderr with what happened on disk. The tests steer the server by writing the options and busy
// files in ctl, and read back from the calls file there which requests arrived. That file is not
// cleared between tests, so a test takes its length first and looks only at what follows. The
// broker and the storage directory serve the whole suite, while handles are made and freed within
// each test. Containers can outlive the test that made them, so tests use different names under
// s/p.
broker_env::broker broker;
// Both paths are filled in by SetUpTestSuite and stay empty when the environment is missing and
// the suite is skipped.
std::string stg, ctl;
// The identity written into the storage directory and asked for by each handle the fixture makes.
// Bytes not set in SetUpTestSuite stay zero.
tbs_uuid_t replica{};
const char* const host = "localhost";

// One request as the server logged it; the fields are read in this order from each line of the
// calls file.
struct call_line {
    unsigned proc;
    unsigned seq;
    int uid;
};

// Returns all requests since the suite began. A file that does not exist yet gives an empty list,
// and reading stops at the first line that is not three numbers.
std::vector<call_line> calls() {
    std::vector<call_line> out;
    std::ifstream f(ctl + "/calls");
    call_line c{};
    while (f >> c.proc >> c.seq >> c.uid) out.push_back(c);
    return out;
}

// The test server's switches, written as text ending in a newline; SetUp passes an empty text so
// that a switch does not carry over into the next test.
void options(const std::string& text) {
    broker_env::write_file(ctl + "/options", text);
}

// Uses lstat, so a symbolic link counts as existing by itself, whatever it points at.
bool exists(const std::string& rel) {
    struct stat st {};
    return ::lstat((stg + "/" + rel).c_str(), &st) == 0;
}

// Keeps the permission bits and drops the file type: a regular file's 0100444 becomes 0444. The
// zeroed struct makes a missing file come out as 0, which matches none of the modes expected here.
mode_t mode_of(const std::string& rel) {
    struct stat st {};
    ::lstat((stg + "/" + rel).c_str(), &st);
    return st.st_mode & 07777;
}

// Everything under a directory, one path a line, for "nothing changed".
std::string listing(const std::string& dir) {
    // The output goes into ctl, which lies beside the listed directories, so the listing never
    // contains itself. Sorting removes the directory order that find would otherwise show.
    const std::string cmd = "cd '" + dir + "' && find . | sort > '" + ctl + "/listing'";
    if (std::system(cmd.c_str()) != 0) return "";
    return broker_env::read_file(ctl + "/listing");
}

// The owner handed to the create and protect calls is the user and group the test itself runs as.
credutl_sid_credentials_t me() {
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
    c.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
    return c;
}

class QibsvrClnt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Nothing is started when the environment cannot be used; BROKER_ENV_REQUIRE in SetUp then
        // deals with each test.
        if (!broker_env::skip_reason().empty()) return;
        stg = broker_env::root_dir() + "/stg";
        ctl = broker_env::root_dir() + "/ctl";
        ::mkdir(stg.c_str(), 0755);
        ::mkdir(ctl.c_str(), 0755);
        ::mkdir((stg + "/s").c_str(), 0755);
        ::mkdir((stg + "/s/p").c_str(), 0755);
        tbs_uuid_set_time_low(&replica, 0x12345678);
        replica.clock_seq_hi_and_reserved = 0x80;
        replica.node[5] = 7;
        // The identity file has to be in place before a server runs on this directory, since
        // handles ask for exactly this replica.
        ASSERT_EQ(map_make_replica_uuid_file(stg.c_str(), &replica), 0);
        const std::string server = broker_env::bin_dir() + "/qibsvr_test_server " + stg + " " + ctl;
        broker.capture_stderr = true;
        // The same server command is registered once for udp and once for tcp, so handles of both
        // kinds find it.
        ASSERT_TRUE(broker.start("main", "390514 3 udp " + server + "\n390514 3 tcp " + server + "\n",
                                 "", {}, {"127.0.0.1"}));
    }
    static void TearDownTestSuite() { broker.stop(); }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        options("");
        broker_env::write_file(ctl + "/busy", "0\n");
        ::unsetenv("CORVANDEL_QIBSVR_CLNT_TIMEOUT");
    }
    void TearDown() override {
        // These two settings belong to no handle, so a value such as the 30 of
        // SilentServerTimesOut would otherwise reach the tests that follow.
        qibsvr_set_contact_timeout_for_test(0);
        qibsvr_set_lock_wait_for_test(0);
    }
    // Makes a handle for the suite's replica, over TCP when tcp is 1 and over UDP when it is 0. A
    // failure is recorded but does not stop the test, because an ASSERT cannot be used in a
    // function that returns a value. Callers therefore check for null themselves, and they free
    // the handle.
    static qibsvr_handle* handle(int tcp) {
        qibsvr_handle* h = nullptr;
        EXPECT_EQ(qibsvr_get_handle(host, stg.c_str(), &replica, tcp, &h), 0);
        return h;
    }
};

TEST_F(QibsvrClnt, ContainerCallsOverUdpAndTcp) {
    for (int tcp : {0, 1}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        qibsvr_handle* h = handle(tcp);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qibsvr_get_protocol(h), tcp ? QIBSVR_PROTO_TCP : QIBSVR_PROTO_UDP);
        EXPECT_EQ(qibsvr_get_server_version(h), 5);
        EXPECT_EQ(qibsvr_geterror(h), 0);
        const credutl_sid_credentials_t owner = me();
        // Each transport works in its own directory; with a shared one the first create of the
        // second round would meet the container left by the first.
        const std::string dir = tcp ? "s/p/t1" : "s/p/u1";
        char made[64];
        ASSERT_EQ(qibsvr_create_container(h, dir.c_str(), 0, &owner, 2, 0755, sizeof made, made), 0);
        EXPECT_EQ(std::string(made), dir);
        EXPECT_TRUE(exists(dir));
        // An existing one: 1067 without message; unique: a new name.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(qibsvr_create_container(h, dir.c_str(), 0, &owner, 2, 0755, sizeof made, made),
                  TBS_ST_EEXIST);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The third argument asks for a unique name, so the taken name is not an error: the server
        // appends .1 and the name really used comes back in made.
        ASSERT_EQ(qibsvr_create_container(h, dir.c_str(), 1, &owner, 2, 0755, sizeof made, made), 0);
        EXPECT_EQ(std::string(made), dir + ".1");
        const std::string tmp = dir + "/tmp_1.1";
        ASSERT_EQ(qibsvr_create_container(h, tmp.c_str(), 0, &owner, 1, 0644, sizeof made, made), 0);
        // The bytes are written into the storage directory directly, past the server. These five
        // are the size that making the container permanent reports below.
        std::ofstream(stg + "/" + tmp) << "12345";
        const std::string perm = dir + "/leaf";
        std::uint64_t size = 0;
        struct timeval when {};
        // One call renames the temporary container, sets its mode and reports its size and time,
        // which is why the old name is gone afterwards and the new one has mode 0444.
        ASSERT_EQ(qibsvr_make_container_permanent(h, tmp.c_str(), perm.c_str(), 0, sizeof made, made,
                                                  0, &owner, 0444, nullptr, &size, &when),
                  0);
        EXPECT_EQ(std::string(made), perm);
        EXPECT_EQ(size, 5u);
        EXPECT_GT(when.tv_sec, 0);
        EXPECT_FALSE(exists(tmp));
        EXPECT_EQ(mode_of(perm), 0444);
        ASSERT_EQ(qibsvr_protect_container(h, perm.c_str(), &owner, 0440, nullptr), 0);
        EXPECT_EQ(mode_of(perm), 0440);
        std::uint32_t flags = 9;
        char* report = nullptr;
        // The container has mode 0440 from the call before and is compared with 0444, so the check
        // must flag it. The call itself still returns 0: the difference is in flags and in the
        // report, which the caller frees.
        ASSERT_EQ(qibsvr_check_container_protections(h, perm.c_str(), &owner, 0444, nullptr, &flags,
                                                     &report),
                  0);
        EXPECT_EQ(flags, QIBSVR_CHECK_MISPROTECTED);
        ASSERT_NE(report, nullptr);
        // The server's report cut short: the client says so, naming the host.
        EXPECT_EQ(std::string(report), std::string("mode differs...\nOutput truncated to fit into "
                                                   "network packet; see qib_log on QIB server host "
                                                   "\"localhost\".\n"));
        stg_free(report);
        const std::string moved = dir + "/moved";
        ASSERT_EQ(qibsvr_rename_container(h, perm.c_str(), moved.c_str()), 0);
        EXPECT_TRUE(exists(moved));
        // Renaming a container to its own name is answered as an existing target, not as a success
        // that does nothing.
        EXPECT_EQ(qibsvr_rename_container(h, moved.c_str(), moved.c_str()), TBS_ST_EEXIST);
        EXPECT_EQ(qibsvr_fsync_container(h, moved.c_str()), 0);
        struct timeval now {};
        ASSERT_EQ(qibsvr_get_time(h, &now), 0);
        EXPECT_GT(now.tv_sec, 1600000000);
        int answer = 0;
        char* text = nullptr;
        ASSERT_EQ(qibsvr_feature_check(h, "acls", 4, &answer, &text), 0);
        EXPECT_EQ(answer, 5);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "known");
        stg_free(text);
        credutl_sid_credentials_t qib_owner{};
        ASSERT_EQ(qibsvr_get_qib_owner(h, &qib_owner), 0);
        EXPECT_EQ(credutl_sid_to_uid(&qib_owner.user_sid), static_cast<std::int32_t>(::getuid()));
        const char* list[] = {moved.c_str()};
        // After a list call without failures failed is -1, since 0 would be a valid index into the
        // list.
        int failed = 7;
        ASSERT_EQ(qibsvr_protect_container_list(h, 1, list, &owner, 0400, nullptr, &failed), 0);
        EXPECT_EQ(failed, -1);
        EXPECT_EQ(mode_of(moved), 0400);
        EXPECT_EQ(qibsvr_remove_container(h, moved.c_str()), 0);
        EXPECT_FALSE(exists(moved));
        // The refusals above, an existing container and a rename onto itself, were answers from a
        // working server, so they have not marked the handle.
        EXPECT_EQ(qibsvr_geterror(h), 0);
        qibsvr_free_handle(h);
    }
}

// The contact that makes a handle carries sequence number 0 and the calls
// after it the next numbers; the server sees the caller's own uid.
TEST_F(QibsvrClnt, SequenceNumbersAndTheCallersUid) {
    // Earlier tests have already left lines in the calls file, so positions are counted from here.
    const std::size_t before = calls().size();
    qibsvr_handle* h = handle(0);
    ASSERT_NE(h, nullptr);
    struct timeval now {};
    ASSERT_EQ(qibsvr_get_time(h, &now), 0);
    ASSERT_EQ(qibsvr_contact_call(h), 0);
    int p = 0;
    ASSERT_EQ(qibsvr_preserving_container(h, "s/p", &p), 0);
    qibsvr_free_handle(h);
    const std::vector<call_line> all = calls();
    ASSERT_EQ(all.size(), before + 4);
    // The contact that made the handle, get_time, the explicit contact and preserving_container,
    // numbered 0 to 3. Freeing the handle before the file is read adds no fifth request.
    const unsigned procs[] = {1, 3, 1, 17};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(all[before + i].proc, procs[i]);
        EXPECT_EQ(all[before + i].seq, i);
        EXPECT_EQ(all[before + i].uid, static_cast<int>(::getuid()));
    }
}

TEST_F(QibsvrClnt, ReplyTimeOutFromTheEnvironment) {
    struct row {
        const char* value;
        int seconds;
    };
    // Unset, unreadable, zero and negative values all give the default of 120 seconds, and
    // anything above 1200 is cut to 1200. The rows 1200 and 1201 test both sides of that limit.
    for (const row& r : {row{nullptr, 120}, row{"5000", 1200}, row{"abc", 120}, row{"0", 120},
                         row{"-3", 120}, row{"45", 45}, row{"1200", 1200}, row{"1201", 1200}}) {
        // The variable is set before the handle is made. The last row leaves 1201 in the
        // environment, and the next SetUp removes it.
        if (r.value != nullptr)
            ::setenv("CORVANDEL_QIBSVR_CLNT_TIMEOUT", r.value, 1);
        else
            ::unsetenv("CORVANDEL_QIBSVR_CLNT_TIMEOUT");
        qibsvr_handle* h = handle(0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qibsvr_get_timeout(h), r.seconds) << (r.value ? r.value : "unset");
        qibsvr_free_handle(h);
    }
}

// A version-4 server: the handle falls back (the second contact carries
// 1); calls with an ACL are refused before they reach it.
TEST_F(QibsvrClnt, VersionFourServer) {
    options("version 4\n");
    const std::size_t before = calls().size();
    qibsvr_handle* h = handle(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qibsvr_get_server_version(h), 4);
    std::vector<call_line> all = calls();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].seq, 0u);
    EXPECT_EQ(all[before + 1].seq, 1u);
    const credutl_sid_credentials_t owner = me();
    char made[64];
    ASSERT_EQ(qibsvr_create_container(h, "s/p/v4", 0, &owner, 1, 0644, sizeof made, made), 0);
    ASSERT_EQ(qibsvr_protect_container(h, "s/p/v4", &owner, 0400, nullptr), 0);
    EXPECT_EQ(mode_of("s/p/v4"), 0400);
    // Starting from the null ACL, one changed field is enough to make this an ACL that a version-4
    // server cannot be sent.
    qib_eacl_obj_mappable_t eacl = qib_eacl_obj_mappable_t_NULL;
    eacl.read_map = 4;
    // Counted after the two calls that version 4 does accept, so the later comparison covers only
    // the refused ones.
    const std::size_t made_calls = calls().size();
    EXPECT_EQ(qibsvr_protect_container(h, "s/p/v4", &owner, 0444, &eacl), TBS_ST_INCOMPATIBLE);
    std::uint32_t flags = 0;
    EXPECT_EQ(qibsvr_check_container_protections(h, "s/p/v4", &owner, 0444, &eacl, &flags, nullptr),
              TBS_ST_INCOMPATIBLE);
    // No ACL is passed here; what differs from the successful call in the first test is the 1
    // after made, where that one has 0.
    EXPECT_EQ(qibsvr_make_container_permanent(h, "s/p/v4", "s/p/v4b", 0, sizeof made, made, 1,
                                              &owner, 0444, nullptr, nullptr, nullptr),
              TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(qibsvr_lock_server(h), TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(calls().size(), made_calls);
    EXPECT_EQ(mode_of("s/p/v4"), 0400);
    // Refusals made on the client's side leave the handle usable and its last status at 0.
    EXPECT_EQ(qibsvr_geterror(h), 0);
    qibsvr_free_handle(h);
}

TEST_F(QibsvrClnt, WrongReplicaIsRefused) {
    tbs_uuid_t other = replica;
    // Only the last byte differs from the suite's replica, 8 instead of 7, so the whole identity
    // has to be compared.
    other.node[5] = 8;
    // A pointer that is not null at the start shows that the failed call itself clears the output.
    // It is never dereferenced.
    qibsvr_handle* h = reinterpret_cast<qibsvr_handle*>(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qibsvr_get_handle(host, stg.c_str(), &other, 0, &h), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    char text[TBS_UUID_STR_SIZE];
    // The message names the replica the server really has, not the one that was asked for.
    EXPECT_NE(err.find(std::string("Connected to wrong qib_server '") +
                       tbs_uuid_to_str(&replica, text) + "'"),
              std::string::npos)
        << err;
}

// Twelve contacts without an answer end in 1001 after both messages.
TEST_F(QibsvrClnt, SilentServerTimesOut) {
    options("silent\n");
    // Shortens the wait for each contact so that all twelve attempts run out quickly; TearDown
    // sets it back.
    qibsvr_set_contact_timeout_for_test(30);
    qibsvr_handle* h = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qibsvr_get_handle(host, stg.c_str(), &replica, 0, &h), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(err.find("Timed out trying to start qib_server for qib localhost:" + stg),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("See brenx or qib error logs on host localhost"), std::string::npos);
}

// A protect list too big for a datagram: 1113 without a message and the
// handle marked; over TCP the same list goes through.
TEST_F(QibsvrClnt, ListTooBigForUdpGoesOverTcp) {
    const credutl_sid_credentials_t owner = me();
    qibsvr_handle* t = handle(1);
    ASSERT_NE(t, nullptr);
    char made[64];
    ASSERT_EQ(qibsvr_create_container(t, "s/p/big", 0, &owner, 1, 0644, sizeof made, made), 0);
    // Fifty long names of one container ("./" segments keep them one file).
    std::string name = "s/p";
    while (name.size() < 3000) name += "/.";
    // The loop grows the name from 3 characters in steps of 2 to 3001, and this makes it 3005.
    // Fifty of them come to about 150,000 bytes, more than the 65,535 a UDP datagram can hold at
    // most.
    name += "/big";
    // All fifty entries point into the one string, so name must not change or go away while the
    // list is in use.
    std::vector<const char*> list(50, name.c_str());
    qibsvr_handle* u = handle(0);
    ASSERT_NE(u, nullptr);
    int failed = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qibsvr_protect_container_list(u, 50, list.data(), &owner, 0400, nullptr, &failed),
              QIBSVR_ST_TOO_BIG_FOR_UDP);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The mark stays on the handle after the call, so an owner can see that this transport will
    // not do and switch to TCP.
    EXPECT_EQ(qibsvr_geterror(u), QIBSVR_ST_TOO_BIG_FOR_UDP);
    qibsvr_free_handle(u);
    EXPECT_EQ(qibsvr_protect_container_list(t, 50, list.data(), &owner, 0400, nullptr, &failed), 0);
    EXPECT_EQ(mode_of("s/p/big"), 0400);
    // 51 paths are refused without a call.
    std::vector<const char*> over(51, "s/p/big");
    // The limit is on the number of paths: these are short and would fit easily, but 51 is one
    // more than a call may carry.
    EXPECT_EQ(qibsvr_protect_container_list(t, 51, over.data(), &owner, 0400, nullptr, &failed),
              TBS_ST_EINVAL);
    // A server without procedure 41: 1007, and the handle marked.
    options("no41\n");
    EXPECT_EQ(qibsvr_protect_container_list(t, 1, over.data(), &owner, 0400, nullptr, &failed),
              TBS_ST_INCOMPATIBLE);
    // Here the server itself turned out to lack the procedure, and the handle keeps that status,
    // unlike the client-side refusals in VersionFourServer.
    EXPECT_EQ(qibsvr_geterror(t), TBS_ST_INCOMPATIBLE);
    qibsvr_free_handle(t);
}

// A busy server closes the waiting connection; the locked handle starts
// over and gets the lock on a new one.  UDP handles cannot lock.
TEST_F(QibsvrClnt, LockWaitsOnABusyServer) {
    qibsvr_handle* u = handle(0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(qibsvr_lock_server(u), TBS_ST_EINVAL);
    qibsvr_free_handle(u);
    // The server turns away this many lock requests and counts the number down as it does.
    broker_env::write_file(ctl + "/busy", "2\n");
    const std::size_t before = calls().size();
    qibsvr_handle* h = nullptr;
    ASSERT_EQ(qibsvr_get_handle_locked(host, stg.c_str(), &replica, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qibsvr_get_protocol(h), QIBSVR_PROTO_TCP);
    int locks = 0;
    const std::vector<call_line> all = calls();
    for (std::size_t i = before; i < all.size(); ++i) locks += all[i].proc == 42 ? 1 : 0;
    // Two refused requests and the one that got the lock. Only requests after before are counted,
    // and procedure 42 is the lock.
    EXPECT_EQ(locks, 3);
    EXPECT_EQ(broker_env::read_file(ctl + "/busy"), "0\n");
    // The connection that holds the lock still carries ordinary calls.
    EXPECT_EQ(qibsvr_contact_call(h), 0);
    qibsvr_free_handle(h);
}

// Paths outside the storage directory are refused with 1063, and nothing
// changes there or outside; a link does not lead a path out.
TEST_F(QibsvrClnt, PathsStayInsideTheStorageDirectory) {
    const credutl_sid_credentials_t owner = me();
    qibsvr_handle* h = handle(1);
    ASSERT_NE(h, nullptr);
    const std::string outside = broker_env::root_dir() + "/outside";
    ::mkdir(outside.c_str(), 0755);
    ASSERT_EQ(qibsvr_symlink(h, outside.c_str(), "s/p/escape"), 0);
    // Seen from s/p, three steps up lead past s and the storage directory to its parent, so
    // s/p/up/x would lie outside although the path has no dot segments itself.
    ASSERT_EQ(qibsvr_symlink(h, "../../..", "s/p/up"), 0);
    // Taken after both links are made, so that the links belong to the state that must not change.
    const std::string inside = listing(stg), out = listing(outside);
    char made[64];
    // The list mixes parent steps, absolute paths, the two links and an empty path. It also holds
    // ./s and s/p/.., which would resolve to places inside but are refused all the same.
    for (const char* bad : {"../x", "/tmp/x", "..", "./s", "s/../../x", "s/p/..", "s/p/escape/x",
                            "s/p/up/x", ""}) {
        SCOPED_TRACE(bad);
        ::testing::internal::CaptureStderr();
        const tbs_status_t st =
            qibsvr_create_container(h, bad, 0, &owner, 1, 0644, sizeof made, made);
        const tbs_status_t removed = qibsvr_remove_container(h, bad);
        // The source s/p exists, so the failure can only come from the target path.
        const tbs_status_t renamed = qibsvr_rename_container(h, "s/p", bad);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(st, 0);
        EXPECT_STREQ(made, "");
        EXPECT_NE(removed, 0);
        EXPECT_NE(renamed, 0);
        EXPECT_NE(err.find("Qib server operation \"Create Container\" failed."), std::string::npos);
    }
    // The loop asks only for some failure, as the reasons differ from path to path; the exact
    // status is checked for this one.
    EXPECT_EQ(qibsvr_create_container(h, "../x", 0, &owner, 1, 0644, sizeof made, made),
              TBS_ST_EACCES);
    EXPECT_EQ(listing(stg), inside);
    EXPECT_EQ(listing(outside), out);
    // A result longer than the caller's buffer: 1084 and nothing left.
    EXPECT_EQ(qibsvr_create_container(h, "s/p/a-long-name", 0, &owner, 1, 0644, 8, made),
              TBS_ST_ENAMETOOLONG);
    // The name needs 15 characters and a terminator but the buffer given was 8, so the container
    // must not stay behind under a name the caller never received.
    EXPECT_FALSE(exists("s/p/a-long-name"));
    EXPECT_EQ(qibsvr_geterror(h), 0);
    qibsvr_free_handle(h);
}

// A handle whose server went away fails its next call with 1004 and keeps
// that as its last status, so that its owner replaces it; the new handle
// reaches the server the broker starts again.
TEST_F(QibsvrClnt, DeadServerMarksTheHandle) {
    qibsvr_handle* old = handle(1);
    ASSERT_NE(old, nullptr);
    // A second connection is used to end the server, so that old learns of it only through its own
    // next call.
    qibsvr_handle* killer = handle(1);
    ASSERT_NE(killer, nullptr);
    EXPECT_EQ(qibsvr_exit(killer), 0);
    qibsvr_free_handle(killer);
    struct timeval now {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qibsvr_get_time(old, &now), TBS_ST_TIMEOUT);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("qibsvr_get_time call failed"), std::string::npos) << err;
    EXPECT_EQ(qibsvr_geterror(old), TBS_ST_TIMEOUT);
    qibsvr_free_handle(old);
    // Making a handle goes through the broker again, which starts a new server; the old handle is
    // not repaired but replaced.
    qibsvr_handle* fresh = handle(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(qibsvr_get_time(fresh, &now), 0);
    qibsvr_free_handle(fresh);
}

}  // namespace

BROKER_ENV_MAIN()
