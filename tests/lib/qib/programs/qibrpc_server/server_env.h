// Tests of qibrpc_server as a real process: a qib laid out as the example
// scripts lay one out (scripts/qib-layout.sh), the example repository
// loaded into it with dbingest, its identity files written by the handle
// layer and its replica in the stand-in broker's registry; the broker, the
// server (started by the broker or by hand) and plain clients on loopback,
// all in the private network of the test program.
//
// Test programs that use it have BROKER_ENV_MAIN().
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker_env.h"
#include "qibrpc_raw_client.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct qibinfo;

namespace server_test {

using qibrpc_raw::words;

// The qib every test of the program serves, made once.
struct layout {
    std::string root;     // everything below this
    std::string product;  // CORVANDELHOME
    std::string host;     // TOVIN_HOSTDATA_DIR
    std::string stg;      // the storage directory
    std::string bin;      // build/bin
    tbs_oid_t qib_oid{};
    tbs_uuid_t replica{};
    std::string error;  // why it could not be made
};
const layout& the_layout();
// Another such qib, below the folder of the test's root directory (for
// tests that change it); its product and host directories become the
// process's own, as the_layout()'s do.
layout lay_out_qib(const std::string& folder);
// The same with the dump set of the folder given loaded instead of the
// example, its repository object and replica those given.
layout lay_out_qib_from(const std::string& folder, const std::string& dump_dir,
                        const tbs_oid_t& qib_oid, const tbs_uuid_t& replica);

// The words of a uuid on the wire.
words uuid_words(const tbs_uuid_t& u);
std::string uuid_text(const tbs_uuid_t& u);
// The words of a file-status record on the wire.
words fstat_words(const tbs_fstat_db_t& fs);

// The contact call with the type, then procedure 58 for the served replica
// (or the one given) with the storage path given: the reply's words.
words contact(qibrpc_raw::client& c, std::uint32_t type);
words open_qib(qibrpc_raw::client& c, const tbs_uuid_t& replica, const std::string& path);
// The first object (lowest dbid) of each meta-type in the qib of the
// handle, 0 where it has none among its first dbids.
std::vector<tbs_dbid_t> first_objects(qibinfo* h, const std::vector<qib_mtype_t>& mtypes);
// A request's words: header word 0, the handle's index and group code,
// then the fields.
words with_handle(std::uint32_t index, const words& fields, std::uint32_t group = 0);

// A server started by hand: its process, standard output and error going
// to files of the test.
struct process {
    pid_t pid = -1;
    std::string out;  // file of its standard output and error
    ~process() { kill(); }
    void kill();
    // The exit status within the seconds given, or -1 (then it is killed).
    int wait_exit(int seconds);
    bool alive() const;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds the registry with the served replica (and the extra object
    // lines) and starts the test's broker, listing the server when asked.
    void start_broker(bool list_server, const std::string& extra_objects = "");
    // The seeding alone, for a test that starts the broker with servers of
    // its own.
    void seed_registry(const std::string& extra_objects = "");
    // The server's address through the broker (which starts a listed one).
    bool find(struct sockaddr_in* addr);
    // qibrpc_server with the arguments (the storage path appended unless
    // bare), by hand, in an environment with the extra settings and, when
    // max_files is given, with at most that many descriptors; the program
    // of bin_dir when one is given (the test build's folder), else the
    // shipped one.
    void start_by_hand(process* p, const std::vector<std::string>& args, bool bare = false,
                       const std::vector<std::string>& env = {}, int max_files = 0,
                       const std::string& bin_dir = "");
    // Waits a bounded time until the broker has a live registration of the
    // server; its address.
    bool wait_registered(struct sockaddr_in* addr);
    // The server started by hand and registered, and a client of it with
    // the qib open.
    void serve_by_hand(process* p, qibrpc_raw::client* c,
                       const std::vector<std::string>& env = {}, const std::string& bin_dir = "") {
        start_by_hand(p, {"-d"}, false, env, 0, bin_dir);
        struct sockaddr_in addr {};
        ASSERT_TRUE(wait_registered(&addr));
        ASSERT_TRUE(c->connect(addr));
        ASSERT_EQ(contact(*c, 7), (words{0, 1, 7}));
        ASSERT_EQ(open_qib(*c, q->replica, q->stg), (words{0, 1, 0}));
    }
    // The lines of a file the broker writes ("calls", "sched", "idle").
    std::vector<std::string> broker_lines(const std::string& file) const;
    int broker_calls(unsigned proc) const { return broker_.calls(proc); }
    // Waits a bounded time until the predicate holds.
    template <typename F>
    static bool eventually(F f, int tenths = 100) {
        for (int i = 0; i < tenths; ++i) {
            if (f()) return true;
            ::usleep(100000);
        }
        return f();
    }
    // The process id of the server the broker reports load for.
    pid_t reported_pid() const;

    const layout* q = nullptr;
    std::string name;
    broker_env::broker broker_;
};

// The server's resident memory (kB) and open descriptors.
long rss_kb(pid_t pid);
int open_fds(pid_t pid);

}  // namespace server_test
