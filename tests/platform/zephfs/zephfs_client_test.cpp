// The file-transfer client against the test server of both programs,
// started by the stand-in broker in this test's own network, on real TCP
// sockets, with a storage directory and a local folder of the test's own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zephfs_test_env.h"
#include "brenx/brenx_proto.h"
#include "fstat/fstat_cvt.h"
#include "ks/credutl_sid.h"
#include "qib/map.h"
#include "tbs/status.h"
#include "zephfs/zephfs.h"
#include "zephfs/zephfs_proto.h"

namespace {

// Runs the client calls against a live server and checks the outcome in the file system, in stg on
// the server's side and loc on the client's. The broker, the folders and the replica uuid are set
// up once for the whole suite, while the control files in ctl, which steer how the server behaves,
// are reset before each test. A test usually makes a handle first, then sets an option, so that
// the fault meets the call under test and not the connection. Files written to stg and loc stay
// for later tests unless a test unlinks them, so checks for leftovers compare a listing taken
// before with one taken after.
broker_env::broker broker;
std::string stg, ctl, loc;
tbs_uuid_t replica{};
const char* const host = "localhost";

// The whole file is replaced, so an empty text clears whatever was set before. The tests use off,
// reset, silent and mute, one at a time.
void options(const std::string& text) {
    broker_env::write_file(ctl + "/options", text);
}

// The number of coming transfers that get the busy answer. With 2, the next retrieve and the next
// store are refused and the transfer after them is served.
void busy(long n) {
    broker_env::write_file(ctl + "/busy", std::to_string(n) + "\n");
}

// A file that cannot be opened reads as an empty string, so a match with non-empty content also
// shows that the file is there.
std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller's next line runs.
void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted, for "nothing else was left there".
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    // Only the two folder entries are dropped. Other names that start with a dot are kept, so a
    // hidden temporary file left by a broken transfer would show in a comparison.
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated; another
// seed gives other content of equal length.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A failure is only recorded, since a function that returns a value cannot use ASSERT. The caller
// then goes on with the record as it is, zeroed before the call.
tbs_fstat_db_t fstat_of(const std::string& path) {
    tbs_fstat_db_t fs{};
    int err = 0;
    EXPECT_EQ(tbs_get_fstat_db(path.c_str(), 1, &fs, &err), 0) << path;
    return fs;
}

// Shares one running server among the tests and gives each of them cleared control files and,
// afterwards, reset timeouts. Handles are not shared: a test makes its own and must free it.
class ZephfsClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        stg = broker_env::root_dir() + "/stg";
        ctl = broker_env::root_dir() + "/ctl";
        loc = broker_env::root_dir() + "/loc";
        ASSERT_TRUE(zephfs_test::start(broker, "main", stg, ctl, 0x2327, &replica));
        for (const std::string& d : {loc, stg + "/s"}) ::mkdir(d.c_str(), 0755);
    }
    static void TearDownTestSuite() { broker.stop(); }
    void SetUp() override {
        // This has to come before the control files are written. When the suite setup returned
        // early, ctl is still empty and the two writes below would go to /options and /busy.
        BROKER_ENV_REQUIRE();
        options("");
        busy(0);
    }
    // Done here and not at the end of the test that shortens the timeouts, because a failed ASSERT
    // leaves a test early and the short limits would then reach the next one.
    void TearDown() override { zephfs_set_timeouts_for_test(0, 0); }
    // Returns null when the handle could not be made, so callers check it with ASSERT before use.
    // The caller frees the handle.
    static zephfs_handle* handle(int flags = 0) {
        zephfs_handle* h = nullptr;
        EXPECT_EQ(zephfs_get_handle_flags(host, &replica, stg.c_str(), flags, 0, &h), 0);
        return h;
    }
};

// Both ways on one connection, which carries the next request after each
// good transfer; the bytes, the size and the mode arrive whole.
TEST_F(ZephfsClient, StoreAndRetrieveOnOneConnection) {
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    // An empty file, a single byte, and 3 << 20 = 3145728 bytes, which is too much for one small
    // read or write. The size also serves as the seed.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, static_cast<unsigned>(size));
        const std::string src = loc + "/src_" + std::to_string(size);
        put(src, data);
        ::chmod(src.c_str(), 0640);
        const std::string rel = "s/f_" + std::to_string(size);
        const tbs_fstat_db_t fs = fstat_of(src);
        ASSERT_EQ(zephfs_store_file(h, src.c_str(), rel.c_str(), &fs), 0);
        EXPECT_EQ(bytes_of(stg + "/" + rel), data);
        tbs_fstat_db_t remote{};
        ASSERT_EQ(zephfs_get_fstat(h, rel.c_str(), 1, &remote), 0);
        EXPECT_EQ(remote.size, static_cast<std::int64_t>(size));
        EXPECT_EQ(remote.kind, 1u);
        EXPECT_EQ(remote.mode, 0640u);
        const std::string back = loc + "/back_" + std::to_string(size);
        ASSERT_EQ(zephfs_retrieve_file(h, rel.c_str(), back.c_str()), 0);
        EXPECT_EQ(bytes_of(back), data);
        // The contact shares the connection with the two transfers before it. It would fail if
        // either had left stream bytes unread or had closed the socket.
        EXPECT_EQ(zephfs_contact(h), 0);
    }
    // Retrieving over an existing file replaces it whole.
    put(loc + "/over", "an older and longer content");
    // s/f_1 holds one byte, so any tail of the longer old text would show in the comparison.
    ASSERT_EQ(zephfs_retrieve_file(h, "s/f_1", (loc + "/over").c_str()), 0);
    EXPECT_EQ(bytes_of(loc + "/over"), bytes_of(stg + "/s/f_1"));
    zephfs_free_handle(h);
}

// Files of 2^31 - 1 and 2^31 bytes, sparse, both ways: every byte placed
// arrives in its place and the copies stay sparse.
TEST_F(ZephfsClient, LargeSparseFilesBothWays) {
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    // The first size is the largest a signed 32-bit number can hold and the second is one more, so
    // a size or offset kept in 32 bits anywhere on the way would break the second round.
    for (std::int64_t size : {std::int64_t{2147483647}, std::int64_t{2147483648}}) {
        SCOPED_TRACE(size);
        const std::string src = loc + "/big", rel = "s/big", back = loc + "/big_back";
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // For 2147483648 the marks are 0, 1048576, 1073741824 and 2147483647. The write at size -
        // 1 also gives the file its full length, with holes between the marks.
        const std::vector<std::int64_t> marks = {0, 1 << 20, size / 2, size - 1};
        for (std::int64_t at : marks) ASSERT_EQ(::pwrite(fd, "Z", 1, at), 1);
        ::close(fd);
        const tbs_fstat_db_t fs = fstat_of(src);
        ASSERT_EQ(fs.size, size);
        ASSERT_EQ(zephfs_store_file(h, src.c_str(), rel.c_str(), &fs), 0);
        ASSERT_EQ(zephfs_retrieve_file(h, rel.c_str(), back.c_str()), 0);
        for (const std::string& p : {stg + "/" + rel, back}) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, size) << p;
            // st_blocks counts units of 512 bytes. A copy with its holes written out would take
            // about 2 GiB, far over the 16 MiB allowed here.
            EXPECT_LT(st.st_blocks * 512, 16 << 20) << p;
            const int rfd = ::open(p.c_str(), O_RDONLY);
            for (std::int64_t at : marks) {
                char c = 0, z = 1;
                EXPECT_EQ(::pread(rfd, &c, 1, at), 1);
                EXPECT_EQ(c, 'Z') << p << " at " << at;
                // The byte after a mark lies in a hole and must read as zero; the last mark has no
                // byte after it. z starts at 1 so that a read that failed cannot pass for a zero.
                if (at + 1 < size) {
                    EXPECT_EQ(::pread(rfd, &z, 1, at + 1), 1);
                    EXPECT_EQ(z, 0) << p << " at " << at + 1;
                }
            }
            ::close(rfd);
            ::unlink(p.c_str());
        }
        ::unlink(src.c_str());
    }
    zephfs_free_handle(h);
}

// Both directions draw on the same busy count, and a refused transfer must not create its target
// on either side. The retry on the same handle shows that the refusals did not cost the
// connection.
TEST_F(ZephfsClient, BusyThenServed) {
    put(stg + "/s/b", "busy file");
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    busy(2);
    const std::string to = loc + "/b";
    EXPECT_EQ(zephfs_retrieve_file(h, "s/b", to.c_str()), ZEPHFS_ST_BUSY);
    const tbs_fstat_db_t fs = fstat_of(stg + "/s/b");
    EXPECT_EQ(zephfs_store_file(h, (stg + "/s/b").c_str(), "s/b2", &fs), ZEPHFS_ST_BUSY);
    EXPECT_FALSE(exists(to));
    EXPECT_FALSE(exists(stg + "/s/b2"));
    // A busy answer leaves the connection as it was.
    ASSERT_EQ(zephfs_retrieve_file(h, "s/b", to.c_str()), 0);
    EXPECT_EQ(bytes_of(to), "busy file");
    zephfs_free_handle(h);
}

TEST_F(ZephfsClient, ServiceOffAndWrongReplica) {
    options("off\n");
    // Starts as a pointer that is neither null nor valid, so finding null afterwards proves that
    // the failed call cleared it.
    zephfs_handle* h = reinterpret_cast<zephfs_handle*>(1);
    EXPECT_EQ(zephfs_get_handle_flags(host, &replica, stg.c_str(), 0, 1, &h), TBS_ST_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    options("");
    // The service is back on, so the refusal below comes from the uuid alone, which differs from
    // the real one in a single node byte.
    tbs_uuid_t other = replica;
    other.node[0] = 1;
    EXPECT_EQ(zephfs_get_handle_flags(host, &other, stg.c_str(), 0, 0, &h), ZEPHFS_ST_WRONG_QIB);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ZephfsClient, MissingFilesAndRefusedPaths) {
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    tbs_fstat_db_t fs{};
    EXPECT_EQ(zephfs_get_fstat(h, "s/none", 1, &fs), TBS_ST_ENOENT);
    const std::string to = loc + "/none";
    // The target holds content beforehand, to show that a failed retrieve neither truncates nor
    // removes it.
    put(to, "kept");
    EXPECT_EQ(zephfs_retrieve_file(h, "s/none", to.c_str()), TBS_ST_ENOENT);
    EXPECT_EQ(bytes_of(to), "kept");
    // The first path would climb out and come back into the storage folder, and the second starts
    // inside before it climbs out. Both are refused like the absolute path and the bare parent.
    for (const char* bad : {"../stg/s/b", "s/../../x", "/etc/passwd", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(zephfs_retrieve_file(h, bad, to.c_str()), TBS_ST_EINVAL);
        EXPECT_EQ(zephfs_get_fstat(h, bad, 1, &fs), TBS_ST_EINVAL);
    }
    EXPECT_EQ(bytes_of(to), "kept");
    // A store the server cannot write: its reason comes back.
    const tbs_fstat_db_t kept = fstat_of(to);
    // The local file is readable, so the error can only come from the server's side, where the
    // folder no_dir does not exist.
    EXPECT_EQ(zephfs_store_file(h, to.c_str(), "s/no_dir/f", &kept), TBS_ST_ENOENT);
    zephfs_free_handle(h);
    h = handle();
    ASSERT_NE(h, nullptr);
    // A link is itself or what it names, as the flag says.
    ASSERT_EQ(::symlink("b", (stg + "/s/ln").c_str()), 0);
    // The link holds the relative name b, which is looked up in its own folder s, so this file is
    // what it names.
    put(stg + "/s/b", "x");
    // Flag 0 describes the link itself, kind 5. Flag 1 follows it to the plain file, kind 1.
    ASSERT_EQ(zephfs_get_fstat(h, "s/ln", 0, &fs), 0);
    EXPECT_EQ(fs.kind, 5u);
    ASSERT_EQ(zephfs_get_fstat(h, "s/ln", 1, &fs), 0);
    EXPECT_EQ(fs.kind, 1u);
    zephfs_free_handle(h);
}

// Bad input is refused here: nothing reaches the server, nothing changes.
TEST_F(ZephfsClient, BadInputChangesNothing) {
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    const auto before = names_in(stg + "/s");
    tbs_fstat_db_t fs{};
    // Kind 1 is what the server reports for a plain file, so the record is a plausible one and
    // each refusal below is due to the argument being tested.
    fs.kind = 1;
    EXPECT_EQ(zephfs_retrieve_file(nullptr, "s/b", "/tmp/x"), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_retrieve_file(h, nullptr, "/tmp/x"), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_retrieve_file(h, "s/b", ""), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_store_file(h, nullptr, "s/n", &fs), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_store_file(h, (loc + "/src_1").c_str(), nullptr, &fs), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_store_file(h, (loc + "/src_1").c_str(), "s/n", nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_store_file(h, (loc + "/no_such").c_str(), "s/n", &fs), TBS_ST_ENOENT);
    EXPECT_EQ(zephfs_get_fstat(h, "", 1, &fs), TBS_ST_EINVAL);
    // One character more than ZEPHFS_PNAME_MAX, so it is the length that is refused.
    const std::string longest(ZEPHFS_PNAME_MAX + 1, 'a');
    EXPECT_EQ(zephfs_get_fstat(h, longest.c_str(), 1, &fs), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_contact(nullptr), TBS_ST_EINVAL);
    zephfs_handle* none = reinterpret_cast<zephfs_handle*>(1);
    EXPECT_EQ(zephfs_get_handle_flags(host, nullptr, stg.c_str(), 0, 0, &none), TBS_ST_EINVAL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(names_in(stg + "/s"), before);
    zephfs_free_handle(h);
}

// A reset in the middle of the stream leaves no file at the receiving end,
// not even a partial one beside the target.
TEST_F(ZephfsClient, ResetMidStreamLeavesNoFile) {
    // 24 MiB, so that plenty of data is still to come when the connection is reset.
    const std::string data = random_bytes(24 << 20, 7);
    put(stg + "/s/r", data);
    put(loc + "/r_src", data);
    const auto loc_before = names_in(loc);
    const auto stg_before = names_in(stg + "/s");
    {
        zephfs_handle* h = handle();
        ASSERT_NE(h, nullptr);
        // Set only after the handle is made, so the connection is set up normally and the reset
        // strikes the transfer.
        options("reset\n");
        ::testing::internal::CaptureStderr();
        EXPECT_NE(zephfs_retrieve_file(h, "s/r", (loc + "/r_dst").c_str()), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(exists(loc + "/r_dst"));
        // The listing would also show a partial file under another name, which the check of r_dst
        // alone would miss.
        EXPECT_EQ(names_in(loc), loc_before);
        zephfs_free_handle(h);
    }
    options("");
    {
        // A target that was there keeps what it held.
        put(loc + "/r_old", "old bytes");
        // Taken after r_old is written, so the old target belongs to the expected listing.
        const auto with_old = names_in(loc);
        zephfs_handle* h = handle();
        ASSERT_NE(h, nullptr);
        options("reset\n");
        ::testing::internal::CaptureStderr();
        EXPECT_NE(zephfs_retrieve_file(h, "s/r", (loc + "/r_old").c_str()), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bytes_of(loc + "/r_old") == "old bytes");
        EXPECT_EQ(names_in(loc), with_old);
        ::unlink((loc + "/r_old").c_str());
        // The broken connection is no longer usable.
        EXPECT_NE(zephfs_contact(h), 0);
        zephfs_free_handle(h);
    }
    options("");
    {
        zephfs_handle* h = handle();
        ASSERT_NE(h, nullptr);
        options("reset\n");
        const tbs_fstat_db_t fs = fstat_of(loc + "/r_src");
        ::testing::internal::CaptureStderr();
        // What this store leaves in the storage folder is checked at the end of the test, together
        // with the store after it.
        EXPECT_NE(zephfs_store_file(h, (loc + "/r_src").c_str(), "s/r_new", &fs), 0);
        ::testing::internal::GetCapturedStderr();
        zephfs_free_handle(h);
    }
    options("");
    {
        // A storage file that was there keeps what it held.
        zephfs_handle* h = handle();
        ASSERT_NE(h, nullptr);
        const std::string other = loc + "/r_other";
        // As long as the stored file but made from another seed, so a replaced file would differ
        // in its bytes even though its size is the same.
        put(other, random_bytes(24 << 20, 9));
        options("reset\n");
        const tbs_fstat_db_t fs = fstat_of(other);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(zephfs_store_file(h, other.c_str(), "s/r", &fs), 0);
        ::testing::internal::GetCapturedStderr();
        zephfs_free_handle(h);
        ::unlink(other.c_str());
        // Compared inside EXPECT_TRUE, so a failure does not print two strings of 24 MiB.
        EXPECT_TRUE(bytes_of(stg + "/s/r") == data);
    }
    options("");
    // Covers both failed stores: neither s/r_new nor a partial file beside s/r may have appeared.
    EXPECT_EQ(names_in(stg + "/s"), stg_before);
    ::unlink((stg + "/s/r").c_str());
    ::unlink((loc + "/r_src").c_str());
}

// A server that does not answer, or stops in the stream, times the call
// out; nothing is left behind.
TEST_F(ZephfsClient, SilenceTimesOut) {
    put(stg + "/s/q", random_bytes(1000, 3));
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    // Set after the handle exists, so the first contact still runs under the ordinary limits.
    zephfs_set_timeouts_for_test(300, 300);
    options("silent\n");
    tbs_fstat_db_t fs{};
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zephfs_get_fstat(h, "s/q", 1, &fs), TBS_ST_TIMEOUT);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("zephfs_get_fstat call failed"), std::string::npos) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    zephfs_free_handle(h);
    // A server that takes the connection and never answers the contact is
    // waited for once, not looked up again and again: no server, told.
    const int finds = broker.calls(BRENX_PROC_FIND_SERVER);
    zephfs_handle* none = reinterpret_cast<zephfs_handle*>(1);
    ::testing::internal::CaptureStderr();
    // The silent option is still on, so the lookup finds the server but the contact that follows
    // gets no answer.
    EXPECT_EQ(zephfs_get_handle_flags(host, &replica, stg.c_str(), 0, 0, &none),
              TBS_ST_NOT_FOUND);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(broker.calls(BRENX_PROC_FIND_SERVER), finds + 1);
    EXPECT_NE(told.find("Unable to contact zephfs svr:localhost"), std::string::npos) << told;
    // With this option the contact is answered, so a handle can be made, and the silence comes
    // only once the file is asked for.
    options("mute\n");
    h = handle();
    ASSERT_NE(h, nullptr);
    const auto before = names_in(loc);
    EXPECT_EQ(zephfs_retrieve_file(h, "s/q", (loc + "/q").c_str()), TBS_ST_TIMEOUT);
    EXPECT_EQ(names_in(loc), before);
    zephfs_free_handle(h);
}

// The handle layer's reuse: a handle made from the kept address of an
// earlier one, and the unshared connection that attribute bit 1 offers.
TEST_F(ZephfsClient, KeptAddressAndUnsharedConnection) {
    put(stg + "/s/k", "kept address");
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    std::uint32_t attr = 0;
    ASSERT_EQ(zephfs_get_attribute(h, &attr), 0);
    // The whole mask is compared, so every bit in it must be set and not just one of them.
    EXPECT_EQ(attr & ZEPHFS_ATTR_FLAGS2, ZEPHFS_ATTR_FLAGS2);
    // A plain byte array has no alignment of its own, and it is used as a sockaddr below, hence
    // the alignas.
    alignas(struct sockaddr) unsigned char addr[ZEPHFS_ADDR_SIZE] = {};
    ASSERT_EQ(zephfs_get_addr(h, reinterpret_cast<struct sockaddr*>(addr)), 0);
    zephfs_handle* again = nullptr;
    // Neither a host name nor a replica uuid is given: the address kept from h is enough to reach
    // the server, and the new handle is freed on its own.
    ASSERT_EQ(zephfs_get_handle_addr(reinterpret_cast<struct sockaddr*>(addr), &again), 0);
    EXPECT_EQ(zephfs_contact(again), 0);
    ASSERT_EQ(zephfs_retrieve_file(again, "s/k", (loc + "/k").c_str()), 0);
    EXPECT_EQ(bytes_of(loc + "/k"), "kept address");
    zephfs_free_handle(again);
    zephfs_free_handle(h);
    ::unlink((ctl + "/calls").c_str());
    zephfs_handle* u = handle(ZEPHFS_FLAGS_UNSHARED);
    ASSERT_NE(u, nullptr);
    // The log was removed just before, so this single line shows that making the handle took one
    // logged call. The middle field is the caller's uid, and the last number is 390528 where an
    // ordinary handle logs 390527.
    EXPECT_EQ(bytes_of(ctl + "/calls"), "1 " + std::to_string(::getuid()) + " 390528\n");
    ASSERT_EQ(zephfs_retrieve_file(u, "s/k", (loc + "/k2").c_str()), 0);
    EXPECT_EQ(bytes_of(loc + "/k2"), "kept address");
    zephfs_free_handle(u);
}

// The credentials set on a handle are what the server sees.
TEST_F(ZephfsClient, CredentialsGoOutAsAuthUnix) {
    zephfs_handle* h = handle();
    ASSERT_NE(h, nullptr);
    ::unlink((ctl + "/calls").c_str());
    tbs_fstat_db_t fs{};
    // The status is not looked at here or in the second call, since only the line that each one
    // leaves in the server's log matters.
    zephfs_get_fstat(h, "s", 1, &fs);
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(4321);
    c.group_sid = credutl_gid_to_sid(765);
    ASSERT_EQ(zephfs_handle_set_credentials(h, &c), 0);
    zephfs_get_fstat(h, "s", 1, &fs);
    const std::string calls = bytes_of(ctl + "/calls");
    const std::string me = std::to_string(::getuid());
    // The same request is logged twice, first under this process's own uid and then under 4321, so
    // the new credentials take effect on a handle already in use. The log does not show the group.
    EXPECT_EQ(calls, "8 " + me + " 390527\n8 4321 390527\n");
    zephfs_free_handle(h);
}

}  // namespace

BROKER_ENV_MAIN()
