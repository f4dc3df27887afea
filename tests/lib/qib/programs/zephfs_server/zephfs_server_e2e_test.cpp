// zephfs_server as a real process on real TCP sockets: started by the
// stand-in broker in this test's own network (or by hand) on the qib the
// server tests lay out, reached through the file-transfer client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../qibrpc_server/server_env.h"
#include "fstat/fstat_cvt.h"
#include "tbs/status.h"
#include "zephfs/zephfs.h"
#include "zephfs/zephfs_proto.h"

namespace {

const char* const host = "localhost";

std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class ZephfsServer : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        rel = "zfs_" + name;
        dir = q->stg + "/" + rel;
        ::mkdir(dir.c_str(), 0755);
        loc = broker_env::root_dir() + "/" + name + ".local";
        ::mkdir(loc.c_str(), 0755);
    }
    void TearDown() override {
        if (h != nullptr) zephfs_free_handle(h);
        ::unlink((q->stg + "/qib_server.conf").c_str());
        ServerTest::TearDown();
    }
    // The broker lists the server of the program (flags "-1" for the
    // unshared one).
    void start(const std::string& flags = "") {
        const std::string prog = flags == "-1" ? "390528" : "390527";
        const std::string s = q->bin + "/zephfs_server -d 1 " + flags + " " + q->stg;
        // The qib's registry entries, for the server's own opening of it.
        const std::string r = server_test::uuid_text(q->replica);
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_object",
                                     "-qib_replica=" + r + ";-qib_family=" +
                                         server_test::uuid_text(q->qib_oid) +
                                         ";-hostname=localhost;-local_path=" + q->stg + ";\n"));
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag",
                                     "-tag=small;-qib_replica=" + r +
                                         ";-hostname=localhost;-global_path=" + q->stg +
                                         ";-region=r1;\n"));
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, prog + " 1 tcp " + s + "\n"));
    }
    tbs_status_t connect(zephfs_handle** out, int flags = 0) {
        return zephfs_get_handle_flags(host, &q->replica, q->stg.c_str(), flags, 0, out);
    }
    // zephfs_server by hand with its output in a file; its exit status.
    int run(const std::vector<std::string>& args, std::string* out) {
        server_test::process p;
        p.out = broker_env::root_dir() + "/" + name + ".out";
        const std::string exe = q->bin + "/zephfs_server";
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        p.pid = ::fork();
        if (p.pid == 0) {
            const int fd = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        const int st = p.wait_exit(10);
        *out = broker_env::read_file(p.out);
        return st;
    }
    std::string stderr_text() const {
        return broker_env::read_file(broker_env::folder_of(name) + "/stderr");
    }

    zephfs_handle* h = nullptr;
    std::string rel, dir, loc;
};

TEST_F(ZephfsServer, CommandLine) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string stg = q->stg;
    for (const row& r : {row{{}, 1, "usage:"}, row{{"-d", "1", stg, "extra"}, 1, "usage:"},
                         row{{"-x", stg}, 1, "usage:"}, row{{"-d"}, 1, "usage:"},
                         row{{"-Ver"}, 0, "zephfs_server"}, row{{"-version"}, 0, "zephfs_server"},
                         row{{"-d", "1", "/nonexistent/stg"}, 1,
                             "Invalid storage directory: /nonexistent/stg"}}) {
        std::string joined, out;
        for (const std::string& a : r.args) joined += a + " ";
        EXPECT_EQ(run(r.args, &out), r.status) << joined << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << joined << out;
    }
}

// Retrieve, store and status over one connection, which stays in service
// after every transfer and every refusal.
TEST_F(ZephfsServer, TransfersOverOneConnection) {
    start();
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
    put(dir + "/big", data);
    for (int round = 0; round < 2; ++round) {
        ::unlink((loc + "/got").c_str());
        ASSERT_EQ(zephfs_retrieve_file(h, (rel + "/big").c_str(), (loc + "/got").c_str()), 0)
            << stderr_text();
        EXPECT_EQ(bytes_of(loc + "/got"), data);
    }
    put(loc + "/up", "stored bytes\n");
    ::chmod((loc + "/up").c_str(), 06755);
    tbs_fstat_db_t fs{};
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db((loc + "/up").c_str(), 1, &fs, &err), 0);
    ASSERT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), (rel + "/up").c_str(), &fs), 0)
        << stderr_text();
    EXPECT_EQ(bytes_of(dir + "/up"), "stored bytes\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/up").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id and sticky bits never come from a client";
    tbs_fstat_db_t got{};
    ASSERT_EQ(zephfs_get_fstat(h, (rel + "/big").c_str(), 1, &got), 0);
    EXPECT_EQ(got.size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(zephfs_get_fstat(h, (rel + "/none").c_str(), 1, &got), TBS_ST_ENOENT);
    EXPECT_EQ(zephfs_contact(h), 0);
}

// Paths that could reach outside the storage directory read and write
// nothing there.
TEST_F(ZephfsServer, PathsOutsideTheStorageAreRefused) {
    start();
    ASSERT_EQ(connect(&h), 0) << stderr_text();
    const std::string outside = broker_env::root_dir() + "/" + name + ".outside";
    put(outside, "secret\n");
    ::symlink(outside.c_str(), (dir + "/link").c_str());
    ::symlink(broker_env::root_dir().c_str(), (dir + "/dirlink").c_str());
    put(loc + "/up", "attack\n");
    tbs_fstat_db_t fs{};
    int err = 0;
    ASSERT_EQ(tbs_get_fstat_db((loc + "/up").c_str(), 1, &fs, &err), 0);
    struct row {
        std::string path;
        tbs_status_t status;
    };
    for (const row& r : {row{outside, TBS_ST_EINVAL}, row{rel + "/../../x", TBS_ST_EINVAL},
                         row{"..", TBS_ST_EINVAL}, row{rel + "/link", TBS_ST_EINVAL},
                         row{rel + "/dirlink/" + name + ".outside", TBS_ST_EINVAL}}) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(zephfs_retrieve_file(h, r.path.c_str(), (loc + "/got").c_str()), r.status);
        EXPECT_EQ(zephfs_store_file(h, (loc + "/up").c_str(), r.path.c_str(), &fs), r.status);
    }
    EXPECT_EQ(bytes_of(outside), "secret\n");
    struct stat st {};
    EXPECT_NE(::stat((loc + "/got").c_str(), &st), 0);
    // The connection still serves.
    EXPECT_EQ(zephfs_contact(h), 0);
}

TEST_F(ZephfsServer, ContactOfAnotherReplica) {
    start();
    tbs_uuid_t other = q->replica;
    other.time_low[0] ^= 1;
    EXPECT_EQ(zephfs_get_handle_flags(host, &other, q->stg.c_str(), 0, 0, &h),
              ZEPHFS_ST_WRONG_QIB);
    EXPECT_EQ(h, nullptr);
}

// "no" in the storage directory's file turns the service off.
TEST_F(ZephfsServer, ServiceTurnedOff) {
    put(q->stg + "/qib_server.conf", "ZephfsServer = no\n");
    start();
    EXPECT_EQ(connect(&h), TBS_ST_NOT_FOUND);
}

// The unshared program takes one connection at a time.
TEST_F(ZephfsServer, UnsharedRefusesASecondConnection) {
    start("-1");
    ASSERT_EQ(connect(&h, ZEPHFS_FLAGS_UNSHARED), 0) << stderr_text();
    put(dir + "/f", "unshared\n");
    ASSERT_EQ(zephfs_retrieve_file(h, (rel + "/f").c_str(), (loc + "/got").c_str()), 0)
        << stderr_text();
    EXPECT_EQ(bytes_of(loc + "/got"), "unshared\n");
    zephfs_handle* second = nullptr;
    EXPECT_NE(connect(&second, ZEPHFS_FLAGS_UNSHARED), 0);
    zephfs_free_handle(second);
    EXPECT_NE(stderr_text().find("Unable to share a busy zephfs_server."), std::string::npos);
    EXPECT_EQ(zephfs_contact(h), 0);
}

}  // namespace

BROKER_ENV_MAIN()
