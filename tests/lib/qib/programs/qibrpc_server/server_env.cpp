/*
 * Prepares a qib on disk and gives the server tests their fixture steps and wire-word helpers. A
 * layout is built in order: directories, process environment, host files, dump load, identity
 * files; a failure leaves its text in error, which SetUp turns into a skip. The environment is set
 * with setenv, so processes forked later inherit it. In a test the registry is seeded before the
 * broker starts, and either the broker or a fork then runs the server, which find() looks up by
 * replica and storage path.
 */
#include "server_env.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "qib/map.h"
#include "qib/qib_obj.h"
#include "tbs/xdr_common.h"

namespace server_test {

namespace {

std::string source_root() {
    return VELKA_SOURCE_DIR;
}

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A fixed uuid of the example's fields: time_low, then 0.1000.80, node n.
tbs_uuid_t example_id(std::uint32_t time_low, std::uint8_t node_last) {
    tbs_uuid_t u{};
    tbs_uuid_set_time_low(&u, time_low);
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    u.node[5] = node_last;
    return u;
}

}  // namespace

layout lay_out_qib(const std::string& folder) {
    // The repository object and the replica object of the example.
    return lay_out_qib_from(folder, source_root() + "/examples/small-qib/dump",
                            example_id(0x51ab0001, 1), example_id(0x51ab0002, 2));
}

layout lay_out_qib_from(const std::string& folder, const std::string& dump_dir,
                        const tbs_oid_t& qib_oid, const tbs_uuid_t& replica) {
    layout l;
    if (!broker_env::skip_reason().empty()) {
        l.error = broker_env::skip_reason();
        return l;
    }
    l.root = broker_env::root_dir() + "/" + folder;
    l.product = l.root + "/product";
    l.host = l.root + "/host";
    l.stg = l.root + "/stg";
    l.bin = broker_env::bin_dir();
    const std::string src = source_root();
    ::mkdir(l.root.c_str(), 0755);
    // The script is sourced because its functions are called in the same shell; set -e makes a
    // failing step give a non-zero status.
    if (sh("bash -c 'set -e; source \"" + src + "/scripts/qib-layout.sh\"; qib_layout_env \"" +
           l.root + "\" \"" + l.bin + "\"; qib_layout_storage \"" + l.stg + "\"' >/dev/null") !=
        0) {
        l.error = "the qib layout could not be made";
        return l;
    }
    ::setenv("CORVANDELHOME", l.product.c_str(), 1);
    ::setenv("TOVIN_HOSTDATA_DIR", l.host.c_str(), 1);
    // This host has a broker on the well-known port and is its own
    // registry server, in region r1.
    broker_env::write_file(l.host + "/.brenx_well_known_port", "");
    broker_env::write_file(l.host + "/config/rgy_hosts.conf", "localhost\n");
    broker_env::write_file(l.host + "/config/rgy_region.conf", "r1\n");
    ::symlink((l.bin + "/brenx_server").c_str(), (l.product + "/etc/brenx_server").c_str());
    // dbingest is given the database path alone and runs inside a copy of the dump set. Its output
    // is kept in a file for the error text.
    if (sh("mkdir -p \"" + l.root + "/dump\" && cp \"" + dump_dir + "\"/* \"" +
           l.root + "/dump/\" && cd \"" + l.root + "/dump\" && \"" + l.bin + "/dbingest\" \"" +
           l.stg + "/db\" >\"" + l.root + "/dbingest.out\" 2>&1") != 0) {
        l.error = "dbingest failed: " + broker_env::read_file(l.root + "/dbingest.out");
        return l;
    }
    l.qib_oid = qib_oid;
    l.replica = replica;
    if (map_make_qib_oid_file(l.stg.c_str(), &l.qib_oid) != 0 ||
        map_make_replica_uuid_file(l.stg.c_str(), &l.replica) != 0)
        l.error = "the identity files could not be written";
    return l;
}

const layout& the_layout() {
    // Built on the first call and kept for the whole process, a failed layout included: later
    // tests then skip with the same error.
    static const layout l = lay_out_qib("qiblayout");
    return l;
}

words uuid_words(const tbs_uuid_t& u) {
    return qibrpc_raw::uuid_words(u);
}

// Encodes the record with its XDR routine and reads the bytes back as 32-bit units, which gives
// host-order words to compare with a reply. A record needing more than 256 bytes gives an empty
// list.
words fstat_words(const tbs_fstat_db_t& fs) {
    char buf[256];
    XDR x{};
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    tbs_fstat_db_t copy = fs;
    if (!xdr_tbs_fstat_db_t(&x, &copy)) return {};
    const u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    words w;
    XDR d{};
    xdrmem_create(&d, buf, used, XDR_DECODE);
    std::uint32_t v = 0;
    while (xdr_getpos(&d) < used && xdr_u_int(&d, &v)) w.push_back(v);
    xdr_destroy(&d);
    return w;
}

std::string uuid_text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

words contact(qibrpc_raw::client& c, std::uint32_t type) {
    words reply;
    // An empty list stands for a failed call, so a comparison with expected words fails.
    if (c.call(1, {0, type}, &reply) != RPC_SUCCESS) return {};
    return reply;
}

words open_qib(qibrpc_raw::client& c, const tbs_uuid_t& replica, const std::string& path) {
    const words args = qibrpc_raw::cat({{0, 1},
                                        uuid_words(replica),
                                        {0},
                                        qibrpc_raw::str8("localhost"),
                                        qibrpc_raw::str8(path),
                                        {1}});
    words reply;
    if (c.call(58, args, &reply) != RPC_SUCCESS) return {};
    return reply;
}

std::vector<tbs_dbid_t> first_objects(qibinfo* h, const std::vector<qib_mtype_t>& mtypes) {
    std::vector<tbs_dbid_t> first(mtypes.size(), 0);
    std::size_t left = mtypes.size();
    // Dbids 1 to 3999 are tried in rising order, which leaves 0 free to mean not found. The scan
    // ends once left reaches 0: with the two types asked for first seen at 3 and 7, nothing after
    // 7 is read.
    for (tbs_dbid_t d = 1; d < 4000 && left > 0; ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        for (std::size_t i = 0; i < mtypes.size(); ++i) {
            // The test for 0 keeps the lowest dbid. No break follows, so a type listed twice fills
            // both entries.
            if (mtypes[i] == m && first[i] == 0) {
                first[i] = d;
                --left;
            }
        }
    }
    return first;
}

words with_handle(std::uint32_t index, const words& fields, std::uint32_t group) {
    return qibrpc_raw::cat({{0, index, group}, fields});
}

void process::kill() {
    // A pid of 0 or -1 would make the signal go to a whole group or to every process within reach.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

int process::wait_exit(int seconds) {
    if (pid <= 0) return -1;
    for (int i = 0; i < seconds * 20; ++i) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // The child is collected and its number may be reused, so the destructor must not
            // signal it.
            pid = -1;
            // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        ::usleep(50000);
    }
    kill();
    return -1;
}

bool process::alive() const {
    if (pid <= 0) return false;
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

void ServerTest::SetUp() {
    BROKER_ENV_REQUIRE();
    q = &the_layout();
    // Skipping returns from SetUp with name still empty, so a derived SetUp has to test
    // IsSkipped() before going on.
    if (!q->error.empty()) GTEST_SKIP() << q->error;
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void ServerTest::TearDown() {
    broker_.stop();
}

void ServerTest::seed_registry(const std::string& extra_objects) {
    const std::string r = uuid_text(q->replica);
    const std::string objects = "-qib_replica=" + r + ";-qib_family=" + uuid_text(q->qib_oid) +
                                ";-hostname=localhost;-local_path=" + q->stg + ";\n" +
                                extra_objects;
    const std::string tags = "-tag=small;-qib_replica=" + r +
                             ";-hostname=localhost;-global_path=" + q->stg + ";-region=r1;\n";
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_object", objects));
    ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag", tags));
}

void ServerTest::start_broker(bool list_server, const std::string& extra_objects) {
    // An ASSERT leaves just the function it stands in; the wrapper makes a failed seeding stop
    // here too.
    ASSERT_NO_FATAL_FAILURE(seed_registry(extra_objects));
    const std::string servers =
        list_server ? "390518 2 tcp " + q->bin + "/qibrpc_server " + q->stg + "\n" : "";
    broker_.capture_stderr = true;
    ASSERT_TRUE(broker_.start(name, servers));
}

bool ServerTest::find(struct sockaddr_in* addr) {
    return qibrpc_raw::find_server(q->replica, q->stg.c_str(), addr);
}

bool ServerTest::wait_registered(struct sockaddr_in* addr) {
    // The default of 100 tries, a tenth of a second apart, waits about ten seconds plus the
    // lookups' own time.
    return eventually([&] { return find(addr); });
}

// Returns once the child is forked, without waiting for the server to register. p must not hold a
// running process, since its pid is overwritten.
void ServerTest::start_by_hand(process* p, const std::vector<std::string>& args, bool bare,
                               const std::vector<std::string>& env, int max_files,
                               const std::string& bin_dir) {
    p->out = broker_env::root_dir() + "/" + name + ".server.out";
    std::vector<std::string> words = {(bin_dir.empty() ? q->bin : bin_dir) + "/qibrpc_server"};
    words.insert(words.end(), args.begin(), args.end());
    if (!bare) words.push_back(q->stg);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // putenv takes a writable string and keeps the pointer, hence this copy, which lasts in the
    // child until execv.
    std::vector<std::string> envs = env;
    p->pid = ::fork();
    // If execv fails, _exit(127) ends the child without running the test program's exit handlers.
    if (p->pid == 0) {
        const int fd = ::open(p->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        for (std::string& e : envs) ::putenv(e.data());
        if (max_files > 0) {
            // Soft and hard limits are equal, so an unprivileged server cannot raise its own; the
            // limit survives execv.
            const struct rlimit rl {
                static_cast<rlim_t>(max_files), static_cast<rlim_t>(max_files)
            };
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

std::vector<std::string> ServerTest::broker_lines(const std::string& file) const {
    std::vector<std::string> lines;
    std::istringstream in(broker_env::read_file(broker_.folder() + "/" + file));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

pid_t ServerTest::reported_pid() const {
    // Returns from the first line; atoi stops at the space, so a line of 1234, a uuid and a load
    // gives 1234.
    for (const std::string& line : broker_lines("sched")) return std::atoi(line.c_str());
    return -1;
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The name and colon take 6 characters and atol skips the blanks after them: a line with 5120
    // kB gives 5120. A missing process or line gives -1.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int open_fds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

}  // namespace server_test
