// Container transfers of a qib handle through the file-transfer test
// server, started by the stand-in broker in this test's own network: busy
// answers retried on the back-off (through the clock seam, no real waits),
// the cache slot, the temporary files, and what failures leave.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../platform/zephfs/zephfs_test_env.h"
#include "brenx/brenx_proto.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_modes.h"
#include "qib/qib_xfer.h"
#include "tbs/status.h"
#include "zephfs/zephfs_proto.h"

namespace {

broker_env::broker broker;
std::string stg, ctl, loc, tmp;
tbs_uuid_t replica{};
std::vector<int> waits;

void record_wait(int ms) {
    waits.push_back(ms);
}

void options(const std::string& text) {
    broker_env::write_file(ctl + "/options", text);
}

void busy(long n) {
    broker_env::write_file(ctl + "/busy", std::to_string(n) + "\n");
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Requests of one procedure the servers saw since the calls file was
// cleared.
int requests(unsigned proc) {
    std::istringstream in(slurp(ctl + "/calls"));
    unsigned p = 0;
    long uid = 0, prog = 0;
    int n = 0;
    while (in >> p >> uid >> prog) n += p == proc ? 1 : 0;
    return n;
}

class QibXfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        stg = broker_env::root_dir() + "/stg";
        ctl = broker_env::root_dir() + "/ctl";
        loc = broker_env::root_dir() + "/loc";
        ASSERT_TRUE(zephfs_test::start(broker, "main", stg, ctl, 0x2327c, &replica));
        for (const std::string& d : {loc, stg + "/p"}) ::mkdir(d.c_str(), 0755);
    }
    static void TearDownTestSuite() { broker.stop(); }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        options("");
        busy(0);
        ::unlink((ctl + "/calls").c_str());
        waits.clear();
        qib_xfer_set_wait_for_test(record_wait);
        // A qib of another host's storage, as far as the transfers need it.
        q = map_new_qibinfo();
        ASSERT_NE(q, nullptr);
        q->replica_uuid = replica;
        q->host_name = stg_strdup("localhost");
        q->local_path = stg_strdup(stg.c_str());
    }
    void TearDown() override {
        qib_xfer_set_wait_for_test(nullptr);
        qib_xfer_max_retry = QIB_XFER_MAX_RETRY;
        if (q != nullptr) map_free_qibinfo(q);
    }
    qibinfo* q = nullptr;
};

// The back-off of each retry index stays in its range and uses all of it.
TEST_F(QibXfer, BackoffRanges) {
    struct row {
        int index, low, high;
    };
    std::srand(2327);
    for (const row& r : {row{0, 10, 509}, row{1, 260, 759}, row{9, 1760, 2259},
                         row{10, 3510, 4509}, row{40, 3510, 4509}}) {
        SCOPED_TRACE(r.index);
        int lo = 1 << 30, hi = -1;
        for (int i = 0; i < 20000; ++i) {
            const int ms = qib_xfer_backoff_ms(r.index);
            lo = std::min(lo, ms);
            hi = std::max(hi, ms);
        }
        EXPECT_EQ(lo, r.low);
        EXPECT_EQ(hi, r.high);
    }
    qib_xfer_sleep(3);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], 760);
    EXPECT_LE(waits[0], 1259);
}

TEST_F(QibXfer, BothWaysAndIntoANewTemporaryFile) {
    std::ofstream(loc + "/src", std::ios::binary) << "container bytes";
    ASSERT_EQ(qib_xfer_sendfile(q, (loc + "/src").c_str(), "p/c1", nullptr), 0);
    EXPECT_EQ(slurp(stg + "/p/c1"), "container bytes");
    char buf[1024] = "";
    ASSERT_EQ(qib_xfer_recvfile(q, "p/c1", sizeof buf, buf, nullptr), 0);
    const std::string made = buf;
    EXPECT_EQ(made.rfind(tmp + "/qibxfer", 0), 0u) << made;
    EXPECT_EQ(slurp(made), "container bytes");
    ::unlink(made.c_str());
    std::string named = loc + "/named";
    std::snprintf(buf, sizeof buf, "%s", named.c_str());
    ASSERT_EQ(qib_xfer_recvfile_unshared(q, "p/c1", sizeof buf, buf, nullptr), 0);
    EXPECT_EQ(std::string(buf), named);
    EXPECT_EQ(slurp(named), "container bytes");
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 1);
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 2);
    // The unshared receive went to the unshared program.
    EXPECT_NE(slurp(ctl + "/calls").find("6 " + std::to_string(::getuid()) + " 390528"),
              std::string::npos);
    tbs_fstat_db_t fs{};
    ASSERT_EQ(qib_xfer_get_fstat(q, "p/c1", 1, &fs), 0);
    EXPECT_EQ(fs.size, 15);
    EXPECT_EQ(qib_xfer_get_fstat(q, "p/none", 1, &fs), TBS_ST_ENOENT);
    EXPECT_TRUE(waits.empty());
}

TEST_F(QibXfer, BusyAnswersAreRetriedOnTheBackoff) {
    std::ofstream(stg + "/p/b") << "b";
    busy(3);
    char buf[1024] = "";
    ASSERT_EQ(qib_xfer_recvfile(q, "p/b", sizeof buf, buf, nullptr), 0);
    EXPECT_EQ(slurp(buf), "b");
    ::unlink(buf);
    ASSERT_EQ(waits.size(), 3u);
    const int low[] = {10, 260, 260}, high[] = {509, 759, 759};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(waits[i], low[i]) << i;
        EXPECT_LE(waits[i], high[i]) << i;
    }
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 4);
}

// A server busy for ever: the retry limits, then 1004; the temporary file
// is removed and the buffer emptied.
TEST_F(QibXfer, RetryLimitsAgainstAServerBusyForEver) {
    std::ofstream(stg + "/p/b") << "b";
    busy(1000000);
    const auto tmp_before = names_in(tmp);
    char buf[1024] = "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_recvfile(q, "p/b", sizeof buf, buf, nullptr), TBS_ST_TIMEOUT);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to transfer a file: "), std::string::npos) << err;
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(names_in(tmp), tmp_before);
    ASSERT_EQ(waits.size(), 22u);
    long total = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const int base = i < 10 ? qib_xfer_backoff_table[i] - 240 : 3510;
        const int span = i < 10 ? 500 : 1000;
        EXPECT_GE(waits[i], base) << i;
        EXPECT_LT(waits[i], base + span) << i;
        total += waits[i];
    }
    // Between about 51 and 68 seconds of waiting in all.
    EXPECT_GE(total, 51000);
    EXPECT_LE(total, 68000);
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 23);
    // No-wait mode: 60 retries of half a second.
    waits.clear();
    ::unlink((ctl + "/calls").c_str());
    std::ofstream(loc + "/nw") << "nw";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_sendfile_nowait(q, (loc + "/nw").c_str(), "p/nw", nullptr, nullptr),
              TBS_ST_TIMEOUT);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, std::vector<int>(60, 500));
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 61);
    // The process-wide limit counts.
    waits.clear();
    qib_xfer_max_retry = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_sendfile(q, (loc + "/nw").c_str(), "p/nw", nullptr), TBS_ST_TIMEOUT);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_FALSE(::access((stg + "/p/nw").c_str(), F_OK) == 0);
}

// The cache slot keeps the handle after success and it is reused; a cached
// handle that no longer answers is replaced, and the new one kept.
TEST_F(QibXfer, CacheSlotReuseAndReplacement) {
    std::ofstream(stg + "/p/k") << "kept";
    zephfs_handle* cache = nullptr;
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s/k1", loc.c_str());
    ASSERT_EQ(qib_xfer_recvfile(q, "p/k", sizeof buf, buf, &cache), 0);
    ASSERT_NE(cache, nullptr);
    zephfs_handle* first = cache;
    // A handle is tested by a contact, or by a null call when it was made
    // from the qib's kept address.
    const int tests = requests(ZEPHFS_PROC_CONTACT) + requests(ZEPHFS_PROC_NULL);
    std::snprintf(buf, sizeof buf, "%s/k2", loc.c_str());
    ASSERT_EQ(qib_xfer_recvfile(q, "p/k", sizeof buf, buf, &cache), 0);
    EXPECT_EQ(cache, first);
    // The reuse was one test and no new connection.
    EXPECT_EQ(requests(ZEPHFS_PROC_CONTACT) + requests(ZEPHFS_PROC_NULL), tests + 1);
    // The server goes away (a reset ends it): the cached handle is dead.
    options("reset\n");
    {
        zephfs_handle* other = nullptr;
        ASSERT_EQ(zephfs_get_handle_flags("localhost", &replica, stg.c_str(), 0, 0, &other), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(zephfs_retrieve_file(other, "p/k", (loc + "/k3").c_str()), 0);
        ::testing::internal::GetCapturedStderr();
        zephfs_free_handle(other);
    }
    options("");
    EXPECT_NE(zephfs_contact(cache), 0);
    std::snprintf(buf, sizeof buf, "%s/k4", loc.c_str());
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(qib_xfer_recvfile(q, "p/k", sizeof buf, buf, &cache), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(zephfs_contact(cache), 0);
    EXPECT_EQ(slurp(loc + "/k4"), "kept");
    // A failure frees the cached handle and clears the slot.
    std::snprintf(buf, sizeof buf, "%s/k5", loc.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_recvfile(q, "p/none", sizeof buf, buf, &cache), TBS_ST_ENOENT);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache, nullptr);
    EXPECT_STREQ(buf, (loc + "/k5").c_str());
}

// The handle layer's file-transfer handles: the availability test keeps the
// server's address, which the next handle reuses without the broker; the
// use option asks for the unshared connection the attribute offers.
TEST_F(QibXfer, HandlesReuseTheKeptAddressAndOfferFlags2) {
    const int finds = broker.calls(BRENX_PROC_FIND_SERVER);
    zephfs_handle* a = nullptr;
    ASSERT_EQ(map_get_zephfsh(q, 0, &a), 0);
    EXPECT_EQ(broker.calls(BRENX_PROC_FIND_SERVER), finds + 1);
    EXPECT_EQ(q->zephfs_flags & ZEPHFS_ATTR_FLAGS2, ZEPHFS_ATTR_FLAGS2);
    zephfs_handle* b = nullptr;
    ASSERT_EQ(map_get_zephfsh(q, 0, &b), 0);
    EXPECT_EQ(broker.calls(BRENX_PROC_FIND_SERVER), finds + 1);
    EXPECT_EQ(zephfs_contact(b), 0);
    ::unlink((ctl + "/calls").c_str());
    zephfs_handle* u = nullptr;
    ASSERT_EQ(map_get_zephfsh(q, 1, &u), 0);
    EXPECT_EQ(slurp(ctl + "/calls"), "1 " + std::to_string(::getuid()) + " 390528\n");
    for (zephfs_handle* h : {a, b, u}) zephfs_free_handle(h);
}

// Bad input changes nothing on either side.
TEST_F(QibXfer, BadInputAndFailuresChangeNothing) {
    const auto stg_before = names_in(stg + "/p");
    const auto tmp_before = names_in(tmp);
    char buf[1024] = "";
    EXPECT_EQ(qib_xfer_recvfile(nullptr, "p/x", sizeof buf, buf, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_xfer_recvfile(q, nullptr, sizeof buf, buf, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_xfer_recvfile(q, "p/x", sizeof buf, nullptr, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_xfer_sendfile(q, nullptr, "p/x", nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_xfer_sendfile(q, (loc + "/src").c_str(), nullptr, nullptr), TBS_ST_EINVAL);
    tbs_fstat_db_t fs{};
    EXPECT_EQ(qib_xfer_get_fstat(q, nullptr, 1, &fs), TBS_ST_EINVAL);
    // An unreadable local file: its message, nothing sent.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_sendfile(q, (loc + "/missing").c_str(), "p/x", nullptr), TBS_ST_ENOENT);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to access \"" + loc + "/missing\": No such file or directory."),
              std::string::npos)
        << err;
    // A failed receive into an empty buffer: the message with the status
    // text, the temporary file removed.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_recvfile(q, "p/missing", sizeof buf, buf, nullptr), TBS_ST_ENOENT);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to transfer a file: "), std::string::npos) << err;
    EXPECT_STREQ(buf, "");
    // Inside a transaction nothing is tried: an internal error of the
    // library's common table, naming the operation, in the host's log.
    const std::string log = broker_env::root_dir() + "/hostdata/log/error_log";
    const std::string log_before = broker_env::read_file(log);
    q->in_trans = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_recvfile(q, "p/k", sizeof buf, buf, nullptr), TBS_ST_ERROR);
    EXPECT_EQ(qib_xfer_get_fstat(q, "p/k", 1, &fs), TBS_ST_ERROR);
    err = ::testing::internal::GetCapturedStderr();
    q->in_trans = 0;
    EXPECT_NE(err.find("INTERNAL ERROR detected and logged in \"" + log + "\""),
              std::string::npos)
        << err;
    const std::string logged = broker_env::read_file(log).substr(log_before.size());
    for (const char* op : {"qib_xfer_recvfile", "qib_xfer_get_fstat"})
        EXPECT_NE(logged.find(std::string("Can't perform operation \"") + op +
                              "\" while transaction in progress."),
                  std::string::npos)
            << logged;
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 1);
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 0);
    EXPECT_EQ(names_in(stg + "/p"), stg_before);
    EXPECT_EQ(names_in(tmp), tmp_before);
}

// No file-transfer server: 1002 without a message, so that callers can
// reach the file themselves; the given credentials are the caller's.
TEST_F(QibXfer, NoServerIsQuietAndCredentialsAreTheCallers) {
    options("off\n");
    char buf[1024] = "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qib_xfer_recvfile(q, "p/k", sizeof buf, buf, nullptr), TBS_ST_NOT_FOUND);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Unable to transfer"), std::string::npos) << err;
    EXPECT_STREQ(buf, "");
    map_free_qibinfo(q);
    q = map_new_qibinfo();
    q->replica_uuid = replica;
    q->host_name = stg_strdup("localhost");
    q->local_path = stg_strdup(stg.c_str());
    options("");
    std::ofstream(stg + "/p/c") << "c";
    ::unlink((ctl + "/calls").c_str());
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(4321);
    c.group_sid = credutl_gid_to_sid(765);
    ASSERT_EQ(qib_xfer_recvfile_nowait(q, "p/c", sizeof buf, buf, &c, nullptr), 0);
    ::unlink(buf);
    EXPECT_NE(slurp(ctl + "/calls").find("6 4321 390527"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    broker_env::enter();
    // The temporary directory is chosen once per process.
    char tmpl[] = "/tmp/qib_xfer_tmp.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    tmp = tmpl;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    broker_env::remove_tree(broker_env::root_dir());
    broker_env::remove_tree(tmp);
    return rc;
}
