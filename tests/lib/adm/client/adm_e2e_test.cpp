// The administration client against the stand-in administration server,
// started by stand-in brokers in the test's own network, and Debian's
// rpcbind there for clients that open the server by host name.
//
// Hosts (each a broker on a loopback address of its own):
//   main     127.0.0.1  this host; its server registers with rpcbind; its
//                       client list starts with 2,100 hosts
//   empty    127.0.0.2  no administration server
//   missing  127.0.0.3  its server lacks procedure 0x16
//   silent   127.0.0.4  its server answers nothing
//   long     127.0.0.5  its server sends texts longer than asked
//   failing  127.0.0.6  its client list fails from the second chunk on
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../../../platform/adm/admin_caller.h"
#include "../../brenx/client/broker_env.h"
#include "../../other_host.h"
#include "adm/adm_client.h"
#include "brenx/brenx_server_calls.h"
#include "client/adm_internal.h"
#include "brenx/brenx_handle.h"
#include "ks/rpc_msg.h"
#include "ks/srvident.h"
#include "ks/sysutl_host.h"
#include "qib/map.h"
#include "qib/qib_ob.h"
#include "tbs/status.h"
#include "view/view_access.h"
#include "view/view_stg.h"

namespace {

// The guardian process that start_rpcbind forks, not rpcbind itself. It stays -1 while nothing has
// been forked, and stop_rpcbind then does nothing.
pid_t rpcbind_pid = -1;
// Why rpcbind cannot be used; empty means no obstacle was met. The test that opens transports by
// host name skips with this text, and the other tests run regardless.
std::string rpcbind_skip;

// A bare TCP connect to port 111 on loopback, with no call made: a listening socket counts as an
// answer. Nothing is cached, so it can be polled.
bool rpcbind_answers() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// rpcbind in the foreground, in this network, with a /run of the test's own
// so that its socket file and the host's never meet.
void start_rpcbind() {
    // The reason is not copied into rpcbind_skip, because the fixture's SetUp checks the same
    // environment for its tests.
    if (!broker_env::skip_reason().empty()) return;
    const char* exe = nullptr;
    // There is no break, so if both paths are executable the later one is taken.
    for (const char* p : {"/usr/sbin/rpcbind", "/sbin/rpcbind"})
        if (::access(p, X_OK) == 0) exe = p;
    if (exe == nullptr) {
        rpcbind_skip = "no rpcbind (Debian package rpcbind)";
        return;
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        rpcbind_skip = std::string("no /run of the test's own: ") + std::strerror(errno);
        return;
    }
    // rpcbind changes its identity, which clears a parent-death signal: a
    // guardian that keeps one ends it when the test does, however it ends.
    rpcbind_pid = ::fork();
    // The guardian. Both signals are blocked before the parent-death signal is requested and
    // before the second fork, so that one arriving early stays pending for sigwait instead of
    // ending the guardian or going unnoticed.
    if (rpcbind_pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const pid_t rb = ::fork();
        // The blocked mask survives both fork and exec. Without unblocking it here, rpcbind would
        // start with SIGTERM blocked and the guardian's kill would not end it.
        if (rb == 0) {
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            ::execl(exe, "rpcbind", "-f", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wakes on SIGTERM, from stop_rpcbind or from the test's death, and on SIGCHLD, when
        // rpcbind ended by itself. In the second case the kill is harmless: until waitpid reaps
        // the child, its pid cannot pass to another process.
        int sig = 0;
        ::sigwait(&set, &sig);
        ::kill(rb, SIGTERM);
        int st = 0;
        ::waitpid(rb, &st, 0);
        ::_exit(0);
    }
    // Up to 500 rounds of 10 ms, about five seconds. The check after the loop tells a late start
    // from none at all.
    for (int i = 0; i < 500 && !rpcbind_answers(); ++i) ::usleep(10000);
    if (!rpcbind_answers()) rpcbind_skip = "rpcbind did not start";
}

// The signal goes to the guardian, which ends rpcbind and reaps it before exiting. When waitpid
// returns here, rpcbind is therefore gone as well.
void stop_rpcbind() {
    if (rpcbind_pid <= 0) return;
    ::kill(rpcbind_pid, SIGTERM);
    int st = 0;
    ::waitpid(rpcbind_pid, &st, 0);
}

const char* const HOSTINFO = "os_name Linux\nos_version 6\n";

// One simulated host. The name selects its folder in the broker environment, and the address is
// the loopback address its broker takes and the tests use to reach it.
struct host {
    const char* name;
    const char* addr;
    const char* server_options;  // null: no administration server
};

// The order matters: hosts[i] belongs to brokers[i], and the client list test uses brokers[0] as
// main. Servers other than main's carry no_rpcbind, so a look-up of the program through rpcbind
// leads to main's server.
const host hosts[] = {
    {"main", "127.0.0.1", ""},
    {"empty", "127.0.0.2", nullptr},
    {"missing", "127.0.0.3", "missing 0x16\nmissing 0x18\nno_rpcbind\n"},
    {"silent", "127.0.0.4", "silent\nno_rpcbind\n"},
    {"long", "127.0.0.5", "long\nno_rpcbind\n"},
    {"failing", "127.0.0.6", nullptr},
};

// The brokers and servers live for the whole suite, so what one test changes, such as the region
// names, and the lines in the calls files stay visible to later ones. The time-out is process-wide
// too, and TearDown puts it back after each test.
class AdmE2e : public ::testing::Test {
protected:
    // Seeds each host's files, starts its broker, then wakes the administration servers in
    // parallel. The seeding comes before the start so that broker and server find their files from
    // the beginning.
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        std::string clients;
        // 2,100 is more than two full chunks of 1,024 (2,048), so reading the whole list takes at
        // least three requests.
        for (int i = 0; i < 2100; ++i) {
            clients += "client";
            clients += std::to_string(i);
            clients += "\n";
        }
        std::string failing;
        // 1,500 hosts do not fit into one chunk of 1,024, so the client has to ask again, and the
        // fail_from line makes that later request fail.
        for (int i = 0; i < 1500; ++i) {
            failing += "c";
            failing += std::to_string(i);
            failing += "\n";
        }
        failing += "fail_from 100\n";
        for (std::size_t i = 0; i < std::size(hosts); ++i) {
            const host& h = hosts[i];
            const std::string folder = broker_env::folder_of(h.name) + "/adm";
            broker_env::seed(h.name, "hostinfo", std::string("host ") + h.addr + "\n" + HOSTINFO);
            std::string servers;
            if (h.server_options != nullptr) {
                broker_env::seed(h.name, "adm/options", h.server_options);
                // "south-east" has ten characters, more than the eight a test asks for, so that
                // the cut can be seen.
                broker_env::seed(h.name, "adm/properties",
                                 "executables_directory /opt/product/bin\nregion_names.1 north\n"
                                 "region_names.2 south-east\n");
                // The word 9, then seventeen numbers; the last of them, 17, comes back as
                // words[16].
                broker_env::seed(h.name, "adm/tesk",
                                 "9\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
                // Program 390523, version 1 over TCP, and the command that runs it. The folder
                // passed along is the one seeded above, and server_calls reads the server's calls
                // file from it. A host without options leaves this string empty.
                servers =
                    "390523 1 tcp " + broker_env::bin_dir() + "/admin_server " + folder + "\n";
            }
            if (std::string(h.name) == "main") broker_env::seed(h.name, "clients", clients);
            if (std::string(h.name) == "failing") broker_env::seed(h.name, "clients", failing);
            brokers[i].capture_stderr = true;
            // A failure leaves the set-up at once, before any child has been forked, so none is
            // left to reap.
            ASSERT_TRUE(brokers[i].start(h.name, servers, "", {}, {h.addr})) << h.name;
        }
        // A broker answers the first look-up of a server it had to start on
        // the client's retransmission, seconds later: the servers are
        // started all at once, each by a child of its own.
        std::vector<pid_t> children;
        for (const host& h : hosts) {
            if (h.server_options == nullptr) continue;
            // The child leaves through _exit, so it runs none of the test program's own clean-up
            // and reports through its exit status alone.
            const pid_t pid = ::fork();
            if (pid == 0) {
                // A call is served only once the server has registered
                // everywhere and runs its loop (the broker may hand out the
                // sockets it made before that).
                admin_server_handle_t a = nullptr;
                std::uint32_t out = 0;
                // The silent server would not answer a contact call, so for that host a handle is
                // enough. The others must also answer the call before the child exits with 0.
                const bool silent = std::string(h.name) == "silent";
                ::_exit(adm_get_handle(h.addr, &a) == 0 &&
                                (silent || admin_contact_call(1, &out, a->clnt) == 0)
                            ? 0
                            : 1);
            }
            children.push_back(pid);
        }
        // Every child is waited for even when an earlier one failed, so none stays a zombie and
        // each failure is reported.
        for (pid_t pid : children) {
            int st = 0;
            ::waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
    }
    static void TearDownTestSuite() {
        for (broker_env::broker& b : brokers) b.stop();
    }
    void SetUp() override { BROKER_ENV_REQUIRE(); }
    // Undoes the 300 ms and 60 s time-outs some tests set, which would otherwise govern the calls
    // of the tests after them.
    void TearDown() override { admin_change_timeout(nullptr, ADM_DEFAULT_TIMEOUT, 0); }

    // The server's calls file has a decimal procedure number on each line. The count covers the
    // server's whole life, so a test must compare with an earlier count or use a procedure nobody
    // else sends to that host. A file that does not exist counts as 0.
    static int server_calls(const char* name, unsigned proc) {
        std::ifstream f(broker_env::folder_of(name) + "/adm/calls");
        int n = 0;
        std::string line;
        while (std::getline(f, line))
            if (line == std::to_string(proc)) ++n;
        return n;
    }
    // Counts all lines of the broker's own file, one folder above the administration server's. An
    // unchanged count means that the broker logged nothing in between.
    static int broker_lines(const char* name) {
        std::ifstream f(broker_env::folder_of(name) + "/calls");
        int n = 0;
        std::string line;
        while (std::getline(f, line)) ++n;
        return n;
    }
    template <class F>
    static std::string errors_of(F body) {
        ::testing::internal::CaptureStderr();
        // The body runs in this process, so it can set the caller's variables by reference. An
        // ASSERT inside it would leave the body alone, not the test, which is why the bodies use
        // EXPECT.
        body();
        return ::testing::internal::GetCapturedStderr();
    }
    // Where this host's broker says its administration server listens.
    static brenx_addr_block_t main_server_addresses() {
        // On failure the returned block is still zeroed, with a count of 0; the callers assert on
        // the count before using an address. The broker handle is released here, as the block is
        // returned by value.
        brenx_handle* broker = nullptr;
        brenx_addr_block_t found{};
        EXPECT_EQ(brenx_get_handle("127.0.0.1", &broker), 0);
        if (broker == nullptr) return found;
        const brenx_rpc_trait_t trait{ADMIN_PROG, ADMIN_VERS, BRENX_PROTOCOL_TCP};
        const tbs_uuid_t null_uuid{};
        EXPECT_EQ(brenx_find_server(broker, &trait, &null_uuid, "", &found), 0);
        brenx_free_handle(broker);
        return found;
    }
    // Failure is recorded but does not stop the test, so callers assert that the handle is not
    // null. They also own it and free it with adm_free_handle.
    static admin_server_handle_t bind(const char* addr) {
        admin_server_handle_t h = nullptr;
        EXPECT_EQ(adm_get_handle(addr, &h), 0) << addr;
        return h;
    }
    // A view storage this process owns, under the test's folder.
    static std::string make_view(const std::string& name, const tbs_uuid_t& uuid) {
        const std::string stg = broker_env::root_dir() + "/" + name;
        EXPECT_EQ(::mkdir(stg.c_str(), 0750), 0);
        // mkdir's mode is reduced by the umask; chmod makes it exactly 0750, the value the view
        // information test expects back.
        EXPECT_EQ(::chmod(stg.c_str(), 0750), 0);
        EXPECT_EQ(server_save_ids(stg.c_str()), 0);
        view_definition_info_t def{};
        def.text1 = const_cast<char*>("one");
        def.text2 = const_cast<char*>("two");
        def.uuid = uuid;
        def.snapshot = 1;
        def.webview = 1;
        def.text_mode = 1;
        EXPECT_EQ(view_set_definition_info(stg.c_str(), nullptr, &def), 0);
        // The first record is read back with time 100 (0x64) and text "tools", the second with a
        // null user. These values are checked by the view information test, so change both
        // together.
        std::ofstream(stg + "/.access_info")
            << "-ver 2\n-ai 3 1 0x0 UNIX:UID-0 UNIX:GID-0 0x64 tools\n-ai 4 2 0x3 UNIX:UID-0 "
               "UNIX:GID-0 0x0 <>\n";
        return stg;
    }
    // Parallel to hosts, index for index.
    static broker_env::broker brokers[std::size(hosts)];
};
broker_env::broker AdmE2e::brokers[std::size(hosts)];

// Uuids that differ in their last byte alone. Each test takes numbers of its own, so that one
// test's view cannot pass for another's.
tbs_uuid_t uuid_n(std::uint8_t n) {
    tbs_uuid_t u{};
    u.time_low[0] = 0x42;
    u.node[5] = n;
    return u;
}

TEST_F(AdmE2e, LocalNamesAreServedInProcessWithoutTheBroker) {
    const int before = broker_lines("main");
    // The cast gives the three elements one type; a bare nullptr beside string literals would
    // leave the list's type undeducible.
    for (const char* name : {static_cast<const char*>(nullptr), "", "localhost"}) {
        adm_svch* s = nullptr;
        adm_svch_bind_status_t bound = 9;
        ASSERT_EQ(adm_get_svch(name, &s, &bound), 0);
        int kind = -1;
        // A pointer value no call would return, so the null checked below must have been written
        // by the call. The 9, the -1 and the "x" serve the same purpose.
        admin_server_handle_t h = reinterpret_cast<admin_server_handle_t>(1);
        const char* host = "x";
        ASSERT_EQ(adm_get_svch_info(s, &kind, &h, &host), 0);
        EXPECT_EQ(kind, ADM_SVCH_INPROC);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(bound, ADM_SVCH_BOUND);
        EXPECT_EQ(adm_free_svch(&s), 0);
        EXPECT_EQ(s, nullptr);
    }
    // The broker's log has not grown, which shows that all three names were handled without it.
    EXPECT_EQ(broker_lines("main"), before);
    EXPECT_EQ(adm_free_svch(nullptr), 0);
}

TEST_F(AdmE2e, AHostWithoutAnAdministrationServer) {
    // Starts as a non-null dummy to show that a failed call resets the handle.
    admin_server_handle_t h = reinterpret_cast<admin_server_handle_t>(1);
    tbs_status_t st = 0;
    const std::string err = errors_of([&] { st = adm_get_handle("127.0.0.2", &h); });
    EXPECT_NE(st, 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(err.find("Problem starting admin_server for host 127.0.0.2"), std::string::npos)
        << err;
    EXPECT_NE(err.find("See brenx_log or admin_log on host 127.0.0.2"), std::string::npos) << err;
    adm_svch* s = reinterpret_cast<adm_svch*>(1);
    adm_svch_bind_status_t bound = 0;
    // The same absent server that is an error for adm_get_handle is a normal result here: status
    // 0, the bind status saying not bound, and a null service handle. The message printed on the
    // way is captured and dropped.
    errors_of([&] { EXPECT_EQ(adm_get_direct_svch("127.0.0.2", &s, &bound), 0); });
    EXPECT_EQ(bound, ADM_SVCH_NOT_BOUND);
    EXPECT_EQ(s, nullptr);
}

TEST_F(AdmE2e, ADirectHandleToThisHost) {
    adm_svch* s = nullptr;
    adm_svch_bind_status_t bound = 9;
    // A null host means this host, yet unlike adm_get_svch this call goes through the broker to a
    // server and yields a direct handle.
    ASSERT_EQ(adm_get_direct_svch(nullptr, &s, &bound), 0);
    ASSERT_EQ(bound, ADM_SVCH_BOUND);
    int kind = -1;
    admin_server_handle_t h = nullptr;
    const char* host = nullptr;
    ASSERT_EQ(adm_get_svch_info(s, &kind, &h, &host), 0);
    EXPECT_EQ(kind, ADM_SVCH_DIRECT);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(host, sysutl_myhostname());
    std::uint32_t out = 0;
    EXPECT_EQ(admin_contact_call(77, &out, h->clnt), 0);
    EXPECT_EQ(out, 77u);
    // Counted texts by the size sent.
    char buf[64];
    // The fill shows how far the call writes: the sixteen characters of the path are followed by
    // an untouched '#', so no terminator is added. Callers have to use len.
    std::memset(buf, '#', sizeof buf);
    std::size_t bnd = 0, len = 0;
    EXPECT_EQ(adm_prop_get_executables_directory_if(h, sizeof buf, &bnd, &len, buf), 0);
    EXPECT_EQ(std::string(buf, len), "/opt/product/bin");
    EXPECT_EQ(buf[len], '#');
    char a[8], b[8];
    std::size_t l1 = 0, l2 = 0;
    // "north" fills the five characters asked for exactly, and the other text is limited to eight.
    EXPECT_EQ(adm_prop_get_region_names_if(h, 5, 8, nullptr, nullptr, &l1, &l2, a, b), 0);
    EXPECT_EQ(std::string(a, l1), "north");
    EXPECT_EQ(std::string(b, l2), "south-ea");  // cut by the server at the size asked
    std::uint32_t word = 0;
    adm_prop_tesk_settings_t settings{};
    EXPECT_EQ(adm_prop_get_tesk_settings_if(h, &word, &settings), 0);
    EXPECT_EQ(word, 9u);
    EXPECT_EQ(settings.words[16], 17u);
    // This process is root on this host: the setters are allowed.
    EXPECT_EQ(adm_prop_set_region_names_if(h, 4, 0, "west", nullptr), 0);
    // The new name stays in main's server for the rest of the suite, so a later test cannot count
    // on "north" still being there.
    EXPECT_EQ(adm_prop_get_region_names_if(h, 8, 8, nullptr, nullptr, &l1, &l2, a, b), 0);
    EXPECT_EQ(std::string(a, l1), "west");
    // The expected answer follows this process's effective uid.
    EXPECT_EQ(adm_prop_check_admin_access_if(h, 0), ::geteuid() == 0 ? 0 : TBS_ST_EACCES);
    adm_hostname_status_t hs = -1;
    EXPECT_EQ(adm_vrfy_hostname_r(h, "localhost", "", &hs), 0);
    EXPECT_EQ(hs, 0);
    // A time past 32 bits is refused before anything is sent.
    const int calls = server_calls("main", ADM_PROC_LOG_POSITION);
    // 2 to the power 33 is 8,589,934,592, beyond the signed 32-bit limit of 2,147,483,647. The
    // cast comes first because shifting a plain int by 33 is undefined.
    EXPECT_EQ(adm_log_position_if(h, 1, 2, static_cast<time_t>(1) << 33), TBS_ST_EINVAL);
    EXPECT_EQ(server_calls("main", ADM_PROC_LOG_POSITION), calls);
    EXPECT_EQ(adm_free_svch(&s), 0);
}

TEST_F(AdmE2e, ViewInformationAndPathChecksAnswerAlikeLocallyAndRemotely) {
    const tbs_uuid_t uuid = uuid_n(1);
    const std::string stg = make_view("view1", uuid);
    adm_svch* remote = nullptr;
    adm_svch_bind_status_t bound = 9;
    ASSERT_EQ(adm_get_direct_svch(nullptr, &remote, &bound), 0);
    ASSERT_EQ(bound, ADM_SVCH_BOUND);
    // One set of results for each way of asking. The text mode starts at -1 so that a value left
    // unwritten would not match the expected 1.
    struct info {
        tbs_uuid_t uuid{};
        credutl_string_credentials_t creds{};
        tbs_fmode_t mode = 0;
        view_access_info_vec_t access{};
        tbs_text_mode_t tm = -1;
        view_info_flags_t flags = 0;
    } local, far;
    // A null service handle does the work in this process; the same call with the remote handle
    // below goes through the server.
    ASSERT_EQ(view_get_info(nullptr, stg.c_str(), &local.uuid, &local.creds, &local.mode,
                            &local.access, &local.tm, &local.flags),
              0);
    ASSERT_EQ(view_get_info(remote, stg.c_str(), &far.uuid, &far.creds, &far.mode, &far.access,
                            &far.tm, &far.flags),
              0);
    // The two answers are compared with each other and also with what make_view wrote. Comparing
    // them with each other alone would pass if both were wrong in the same way.
    EXPECT_EQ(tbs_uuid_eq(&local.uuid, &far.uuid), 1);
    EXPECT_EQ(tbs_uuid_eq(&far.uuid, &uuid), 1);
    EXPECT_EQ(local.mode, far.mode);
    EXPECT_EQ(far.mode, 0750u);
    EXPECT_EQ(local.tm, far.tm);
    EXPECT_EQ(far.tm, 1);
    EXPECT_EQ(local.flags, far.flags);
    // Masked, since other flags may be set as well.
    EXPECT_EQ(far.flags & (VIEW_INFO_SNAPSHOT | VIEW_INFO_WEBVIEW),
              VIEW_INFO_SNAPSHOT | VIEW_INFO_WEBVIEW);
    EXPECT_STREQ(local.creds.user_name, far.creds.user_name);
    ASSERT_EQ(far.access.len, 2u);
    ASSERT_EQ(local.access.len, 2u);
    EXPECT_STREQ(far.access.infos[0].text, "tools");
    EXPECT_STREQ(far.access.infos[0].user, local.access.infos[0].user);
    EXPECT_EQ(far.access.infos[0].time, 100);
    EXPECT_EQ(far.access.infos[1].user, nullptr);
    // Each result is freed with the service handle it was obtained through.
    EXPECT_EQ(view_get_info_free(nullptr, &local.creds, &local.access), 0);
    EXPECT_EQ(view_get_info_free(remote, &far.creds, &far.access), 0);
    EXPECT_EQ(far.access.infos, nullptr);

    const tbs_uuid_t other = uuid_n(2);
    // A path, the uuid it should have or null to accept any view, and the verdict due.
    struct c {
        std::string path;
        const tbs_uuid_t* expected;
        view_stg_path_status_t verdict;
    };
    const c cases[] = {
        {stg, &uuid, VIEW_STG_PATH_OK},
        {stg, nullptr, VIEW_STG_PATH_OK},
        {stg, &other, VIEW_STG_PATH_OTHER_VIEW},
        {broker_env::root_dir() + "/none", &uuid, VIEW_STG_PATH_NOT_VIEW},
    };
    for (const c& k : cases) {
        view_stg_path_status_t lv = VIEW_STG_PATH_OK, rv = VIEW_STG_PATH_OK;
        tbs_uuid_t lu{}, ru{};
        // The status is 0 for each case, even for a path that does not exist: what was found out
        // is in the verdict, not in the status.
        ASSERT_EQ(view_vrfy_stg_path(nullptr, k.path.c_str(), k.expected, &lv, &lu), 0) << k.path;
        ASSERT_EQ(view_vrfy_stg_path(remote, k.path.c_str(), k.expected, &rv, &ru), 0) << k.path;
        EXPECT_EQ(lv, k.verdict) << k.path;
        EXPECT_EQ(rv, k.verdict) << k.path;
        EXPECT_EQ(tbs_uuid_eq(&lu, &ru), 1) << k.path;
    }
    // Not a view: the same status both ways.
    tbs_uuid_t u{};
    // Asking for information differs from checking a path: here a directory that is no view is an
    // error status. The null arguments are results the caller does not want.
    EXPECT_EQ(view_get_info(nullptr, (broker_env::root_dir() + "/none").c_str(), &u, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
              1002);
    EXPECT_EQ(view_get_info(remote, (broker_env::root_dir() + "/none").c_str(), &u, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
              1002);
    adm_free_svch(&remote);
}

TEST_F(AdmE2e, AdministrationDataOfAViewRemotely) {
    const std::string stg = make_view("view2", uuid_n(3));
    std::FILE* f = view_rinfo_open_write(stg.c_str(), &VIEW_RINFO_VIEW_SPACE);
    ASSERT_NE(f, nullptr);
    std::fputs("used 10\nfree 90\nshared 5\n", f);
    // Closing flushes the three lines to disk. The server is another process and could not see
    // them while they sat in this stream's buffer.
    std::fclose(f);
    admin_server_handle_t h = bind("127.0.0.1");
    ASSERT_NE(h, nullptr);
    int n = 0;
    adm_time32_t* times = nullptr;
    const tbs_uuid_t view = uuid_n(3);
    ASSERT_EQ(adm_rinfo_list(h, stg.c_str(), &VIEW_RINFO_VIEW_SPACE, &view, &n, &times), 0);
    ASSERT_EQ(n, 1);
    adm_rinfo_remote_h_t rh{};
    // Opening needs one of the times the listing returned, together with the same path, kind and
    // view uuid.
    ASSERT_EQ(adm_rinfo_open(h, stg.c_str(), &VIEW_RINFO_VIEW_SPACE, &view, times[0], &rh), 0);
    int got = 0;
    adm_rinfo_record_t* recs = nullptr;
    // Asks for two of the three records and gets "used" and "free".
    ASSERT_EQ(adm_rinfo_get(h, rh, 2, &got, &recs), 0);
    ASSERT_EQ(got, 2);
    EXPECT_STREQ(recs[0].key, "used");
    EXPECT_STREQ(recs[1].value, "90");
    EXPECT_EQ(adm_rinfo_get_free(h, got, &recs), 0);
    EXPECT_EQ(recs, nullptr);
    // The server keeps the position for the open handle: after two records, a request for five
    // returns the one that is left.
    ASSERT_EQ(adm_rinfo_get(h, rh, 5, &got, &recs), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(adm_rinfo_get_free(h, got, &recs), 0);
    EXPECT_EQ(adm_rinfo_close(h, rh), 0);
    // The first close ended the remote handle, so a second one finds nothing.
    EXPECT_EQ(adm_rinfo_close(h, rh), TBS_ST_NOT_FOUND);
    EXPECT_EQ(adm_rinfo_list_free(h, n, &times), 0);
    adm_free_handle(&h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(AdmE2e, ViewStorageMadeAndRemovedForTheCaller) {
    admin_server_handle_t h = bind("127.0.0.1");
    ASSERT_NE(h, nullptr);
    const std::string stg = broker_env::root_dir() + "/made.vws";
    const tbs_uuid_t uuid = uuid_n(4);
    char buf[1024];
    std::size_t size = 0;
    ASSERT_EQ(adm_stg_view_create_remote(h, &uuid, stg.c_str(), nullptr, nullptr, "first", 0755,
                                         "second", sizeof buf, &size, buf),
              0);
    EXPECT_EQ(std::string(buf), stg);
    // The size counts the characters without the terminator that buf also holds.
    EXPECT_EQ(size, stg.size());
    view_stg_path_status_t verdict = VIEW_STG_PATH_NOT_VIEW;
    tbs_uuid_t found{};
    // Checked in this process, so the proof that the storage exists with the requested uuid does
    // not rest on the server that made it.
    ASSERT_EQ(view_vrfy_stg_path(nullptr, stg.c_str(), &uuid, &verdict, &found), 0);
    EXPECT_EQ(verdict, VIEW_STG_PATH_OK);
    // Made again: the name is taken.
    EXPECT_EQ(adm_stg_view_create_remote(h, &uuid, stg.c_str(), nullptr, nullptr, "first", 0755,
                                         "second", sizeof buf, &size, buf),
              TBS_ST_EEXIST);
    // Removed only as the view it is.
    const tbs_uuid_t other = uuid_n(5);
    // The refusal is tried first, while the storage still exists: the wrong uuid must leave it in
    // place for the matching delete that follows.
    EXPECT_EQ(adm_stg_view_delete_remote(h, nullptr, &other, stg.c_str()), TBS_ST_NOT_FOUND);
    EXPECT_EQ(adm_stg_view_delete_remote(h, nullptr, &uuid, stg.c_str()), 0);
    EXPECT_NE(::access(stg.c_str(), F_OK), 0);
    adm_free_handle(&h);
}

TEST_F(AdmE2e, TheSecondAddressServesWhenTheFirstRefuses) {
    const brenx_addr_block_t found = main_server_addresses();
    ASSERT_GE(found.count, 1u);
    // A port nobody listens on: bound, then closed again.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back into a. As
    // the socket is closed without ever listening, a connect to that port is refused.
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
    ::close(s);
    // Built by hand instead of through the broker, to put the dead address first and the server's
    // real one second.
    admin_rpc_handle_s h{};
    h.addr_count = 2;
    h.addrs[0].in4 = a;
    h.addrs[1] = found.addrs[0];
    CLIENT* c = adm_detail::connect_first(&h);
    ASSERT_NE(c, nullptr);
    std::uint32_t out = 0;
    EXPECT_EQ(admin_contact_call(9, &out, c), 0);
    EXPECT_EQ(out, 9u);
    // The handle is a local struct and was not made by adm_get_handle, so the client it led to is
    // destroyed here directly.
    clnt_destroy(c);
    // Neither: none.
    h.addrs[1] = h.addrs[0];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(adm_detail::connect_first(&h), nullptr);
    ::testing::internal::GetCapturedStderr();
}

// The repository's storage-path check through the administration server
// answers as the check in this process; a server without the procedure is
// 1007 and nothing printed.
TEST_F(AdmE2e, TheQibStoragePathCheckThroughTheServer) {
    const std::string none = broker_env::root_dir() + "/noqib";
    ::mkdir(none.c_str(), 0755);
    // Two different start values, so the verdicts can agree only if at least one of them was
    // written.
    int lv = -1, rv = -2;
    tbs_oid_t lo{}, ro{};
    tbs_uuid_t lu{}, ru{};
    // Whatever status the check in this process gives is the reference; the test does not assume
    // which one it is for an empty directory.
    const tbs_status_t local = map_vrfy_stg_path(none.c_str(), nullptr, nullptr, &lv, &lo, &lu);
    adm_svch* remote = nullptr;
    adm_svch_bind_status_t bound = 9;
    ASSERT_EQ(adm_get_direct_svch(nullptr, &remote, &bound), 0);
    ASSERT_EQ(bound, ADM_SVCH_BOUND);
    EXPECT_EQ(qib_ob_vrfy_stg_path(remote, none.c_str(), nullptr, nullptr, &rv, &ro, &ru), local);
    // The verdicts are compared when the check itself succeeded.
    if (local == TBS_STATUS_OK) {
        EXPECT_EQ(rv, lv);
    }
    adm_free_svch(&remote);

    adm_svch* lacking = nullptr;
    ASSERT_EQ(adm_get_direct_svch("127.0.0.3", &lacking, &bound), 0);
    ASSERT_EQ(bound, ADM_SVCH_BOUND);
    tbs_status_t st = 0;
    const std::string err = errors_of([&] {
        // This host's options list 0x18, the procedure of this check, as missing.
        st = qib_ob_vrfy_stg_path(lacking, none.c_str(), nullptr, nullptr, &rv, &ro, &ru);
    });
    EXPECT_EQ(st, TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(err.find("Unable to verify qib storage path"), std::string::npos) << err;
    adm_free_svch(&lacking);
}

TEST_F(AdmE2e, AMissingProcedureIs1007AfterOneCall) {
    admin_server_handle_t h = bind("127.0.0.3");
    ASSERT_NE(h, nullptr);
    tbs_uuid_t u{};
    errors_of([&] {
        EXPECT_EQ(
            adm_view_get_info(h, nullptr, "/x", &u, nullptr, nullptr, nullptr, nullptr, nullptr),
            TBS_ST_INCOMPATIBLE);
    });
    // The refused call was logged once, so the client did not send it again.
    EXPECT_EQ(server_calls("missing", ADM_PROC_VIEW_GET_INFO), 1);
    // Its other procedures answer.
    std::uint32_t out = 0;
    EXPECT_EQ(admin_contact_call(1, &out, h->clnt), 0);
    adm_free_handle(&h);
}

TEST_F(AdmE2e, ASilentServerTimesOut) {
    admin_server_handle_t h = bind("127.0.0.4");
    ASSERT_NE(h, nullptr);
    // 300,000 microseconds, or 0.3 s. It is set after binding, which still runs under the default,
    // and it bounds each of the four sends below.
    admin_change_timeout(nullptr, 0, 300000);
    view_stg_path_status_t v{};
    errors_of([&] {
        // Error routine A: one call.
        EXPECT_EQ(adm_view_vrfy_stg_path(h, nullptr, "/x", nullptr, &v, nullptr), TBS_ST_TIMEOUT);
        // A reading procedure with the retrying routine: sent twice.
        char buf[16];
        EXPECT_EQ(adm_prop_get_automount_prefix_if(h, sizeof buf, nullptr, nullptr, buf),
                  TBS_ST_TIMEOUT);
        // A changing one: once.
        EXPECT_EQ(adm_log_position_if(h, 1, 0, 0), TBS_ST_TIMEOUT);
    });
    // Exact counts work because no other test sends these procedures to the silent host, and the
    // set-up skips its contact call there.
    EXPECT_EQ(server_calls("silent", ADM_PROC_VIEW_VRFY_STG_PATH), 1);
    EXPECT_EQ(server_calls("silent", ADM_PROC_PROP_GET_AUTOMOUNT_PREFIX), 2);
    EXPECT_EQ(server_calls("silent", ADM_PROC_LOG_POSITION), 1);
    adm_free_handle(&h);
}

TEST_F(AdmE2e, TextsLongerThanAskedAreRefusedAndTheBuffersStayAsTheyWere) {
    admin_server_handle_t h = bind("127.0.0.5");
    ASSERT_NE(h, nullptr);
    // Far larger than the eight characters asked for, so an overrun would land in the '#' fill and
    // be seen instead of damaging the stack.
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    std::size_t len = 99;
    errors_of([&] {
        // The reply is turned down while it is decoded, and that surfaces as the same status as a
        // call that got no reply. The results are not touched: len keeps its 99.
        EXPECT_EQ(adm_prop_get_executables_directory_if(h, 8, nullptr, &len, buf), TBS_ST_TIMEOUT);
    });
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    char a[8], b[8];
    std::memset(a, '#', sizeof a);
    errors_of([&] {
        EXPECT_EQ(adm_prop_get_region_names_if(h, 8, 8, nullptr, nullptr, nullptr, nullptr, a, b),
                  TBS_ST_TIMEOUT);
    });
    EXPECT_EQ(std::string(a, sizeof a), std::string(sizeof a, '#'));
    // The path of a new view storage longer than the caller's buffer.
    const std::string stg = broker_env::root_dir() + "/long.vws";
    const tbs_uuid_t uuid = uuid_n(6);
    // The storage path does not fit into sixteen bytes, and the decoder has to notice that before
    // anything is copied.
    char small[16];
    std::memset(small, '#', sizeof small);
    errors_of([&] {
        EXPECT_EQ(adm_stg_view_create_remote(h, &uuid, stg.c_str(), nullptr, nullptr, "a", 0755,
                                             "b", sizeof small, nullptr, small),
                  TBS_ST_TIMEOUT);
    });
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '#'));
    adm_free_handle(&h);
}

TEST_F(AdmE2e, ClientListsOverSeveralChunks) {
    const int before = brokers[0].calls(BRENX_PROC_CLNT_LIST_GET);
    std::uint32_t count = 0;
    clnt_entry_t* entries = nullptr;
    ASSERT_EQ(adm_clnt_list_get(nullptr, 0, &count, &entries), 0);
    // At least, not exactly: the seeded hosts are where the list starts, and more may have been
    // added.
    ASSERT_GE(count, 2100u);
    // The seeded order has to survive the joining of the chunks, so entry i must be client i.
    for (std::uint32_t i = 0; i < 2100; ++i)
        ASSERT_STREQ(entries[i].info.host, ("client" + std::to_string(i)).c_str()) << i;
    // Each entry has copies of its own.
    EXPECT_NE(entries[0].info.host, entries[1].info.host);
    // A datagram holds fewer than the 1,024 entries a chunk may ask for.
    EXPECT_GE(brokers[0].calls(BRENX_PROC_CLNT_LIST_GET) - before, 3);
    adm_clnt_list_free(count, &entries);
    EXPECT_EQ(entries, nullptr);
    // A failure on a later chunk: its status, nothing collected.
    count = 7;
    // Dummy values for both results, to show that the failure resets the count and the pointer
    // even though a first chunk had arrived.
    entries = reinterpret_cast<clnt_entry_t*>(1);
    EXPECT_EQ(adm_clnt_list_get("127.0.0.6", 0, &count, &entries), TBS_ST_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries, nullptr);
    clnt_entry_t one{};
    ASSERT_EQ(adm_clnt_list_lookup(nullptr, "client7", &one), 0);
    EXPECT_STREQ(one.info.host, "client7");
    // A looked-up entry lives in the caller's struct, so this frees what it holds and nulls the
    // host, not the struct itself.
    adm_clnt_list_lookup_free(&one);
    EXPECT_EQ(one.info.host, nullptr);
}

// What the administration server answers a caller on another host that
// claims to be root of this host, and, from the same host, one claiming uid
// 4242: "<check admin access> <set region names>" for each, split by "|".
bool claims_from_another_host(const brenx_sockaddr_t& server, std::string* got) {
    // The lambda runs on the other host and is handed this host's address as seen from there. Its
    // string comes back through got. A false result means that no other host could be made, which
    // the test treats as a reason to skip.
    return other_host::run(
        [&](const std::string& here) {
            std::string out;
            for (uid_t uid : {0u, 4242u}) {
                admin_rpc_handle_s h{};
                h.addr_count = 1;
                // Keeps the family and port the broker reported; the address is then replaced, as
                // the reported one need not be reachable from the other host.
                h.addrs[0] = server;
                ::inet_pton(AF_INET, here.c_str(), &h.addrs[0].in4.sin_addr);
                h.clnt = adm_detail::connect_first(&h);
                if (h.clnt == nullptr) {
                    out += "no connection|";
                    // The uid still has its entry in the string, so the entries stay in step with
                    // the uids.
                    continue;
                }
                // The client's own credentials are swapped for a forged claim: this host's name
                // with the chosen uid. The old ones are destroyed first, as overwriting the
                // pointer would leak them.
                auth_destroy(h.clnt->cl_auth);
                h.clnt->cl_auth = ks_authunix_create(sysutl_myhostname(), uid, 0, 0, nullptr);
                const tbs_status_t check = adm_prop_check_admin_access_if(&h, 0);
                const tbs_status_t set = adm_prop_set_region_names_if(&h, 4, 0, "afar", nullptr);
                out += std::to_string(check) + " " + std::to_string(set) + "|";
                // clnt_destroy does not free the credentials, so they go first, while the client
                // that points to them still exists.
                auth_destroy(h.clnt->cl_auth);
                clnt_destroy(h.clnt);
            }
            return out;
        },
        got);
}

TEST_F(AdmE2e, RootOfAnotherHostIsNoRootHere) {
    if (!other_host::possible())
        GTEST_SKIP() << "needs root and the ip command to make another host";
    const brenx_addr_block_t found = main_server_addresses();
    ASSERT_GE(found.count, 1u);
    brenx_sockaddr_t server{};
    // Takes the last IPv4 address in the block. If there is none, the family stays 0 and the
    // assertion below stops the test.
    for (std::uint32_t i = 0; i < found.count; ++i)
        if (found.addrs[i].sa.sa_family == AF_INET) server = found.addrs[i];
    ASSERT_EQ(server.sa.sa_family, AF_INET);
    std::string got;
    if (!claims_from_another_host(server, &got)) GTEST_SKIP() << "no veth pair could be made";
    // Neither is root here: the checks and the setter are refused.
    const std::string refused =
        std::to_string(TBS_ST_EACCES) + " " + std::to_string(TBS_ST_EACCES) + "|";
    // One entry for uid 0 and one for uid 4242, each with both calls refused.
    EXPECT_EQ(got, refused + refused);
    // This host's root is.
    admin_server_handle_t h = bind("127.0.0.1");
    ASSERT_NE(h, nullptr);
    char a[8], b[8];
    std::size_t l1 = 0, l2 = 0;
    // Shows that the refused setter changed nothing. The test asks for "not afar" because the
    // stored name depends on which tests ran before.
    EXPECT_EQ(adm_prop_get_region_names_if(h, 8, 8, nullptr, nullptr, &l1, &l2, a, b), 0);
    EXPECT_NE(std::string(a, l1), "afar");
    EXPECT_EQ(adm_prop_check_admin_access_if(h, 0), 0);
    adm_free_handle(&h);
}

// Only a kernel-checked caller of this host counts as root; a claim of uid
// 0 the kernel could not check, or from afar, does not.
TEST(AdmCaller, RootIsTheKernelsWordOnACallerOfThisHost) {
    // Root needs three things at once: a peer the kernel identified, its uid 0, and a claimed uid
    // of 0. The second row is a user claiming root, the third is root claiming to be a user, and
    // the fourth shows that a peer uid of 0 does not count when the peer is unknown.
    struct {
        int peer;
        std::int32_t peer_uid, uid;
        bool root;
    } const cases[] = {
        {KS_PEER_KNOWN, 0, 0, true},     {KS_PEER_KNOWN, 1000, 0, false},
        {KS_PEER_KNOWN, 0, 1000, false}, {KS_PEER_UNKNOWN, 0, 0, false},
        {KS_PEER_REMOTE, 0, 0, false},   {KS_PEER_REMOTE, 1000, 1000, false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(admin_caller_is_root(k.peer, k.peer_uid, k.uid), k.root)
            << k.peer << " " << k.peer_uid << " " << k.uid;
}

TEST_F(AdmE2e, TransportsOpenedByHostNameThroughRpcbind) {
    if (!rpcbind_skip.empty()) GTEST_SKIP() << rpcbind_skip;
    // A new time-out with no client open changes only what later calls use.
    ASSERT_EQ(admin_clnt, nullptr);
    // The arguments are seconds and microseconds, and the result is 1 even without a client.
    EXPECT_EQ(admin_change_timeout(nullptr, 60, 0), 1);
    EXPECT_EQ(admin_timeout.tv_sec, 60);
    // Needs rpcbind, where main's server registered, instead of the broker. The open client is
    // also kept in the process-wide admin_clnt.
    CLIENT* c = admin_open_transport("localhost", 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(admin_clnt, c);
    std::uint32_t out = 0;
    EXPECT_EQ(admin_contact_call(5, &out, c), 0);
    EXPECT_EQ(out, 5u);
    // A null argument closes the client held in admin_clnt, which is c, so c must not be used
    // after this line.
    EXPECT_EQ(admin_close_transport(nullptr), nullptr);
    EXPECT_EQ(admin_clnt, nullptr);
    const std::string err =
        errors_of([] { EXPECT_EQ(admin_open_transport(nullptr, 0, 0), nullptr); });
    EXPECT_EQ(err, "admin_open_transport(): servername (nil)!\n");
    char why[ADM_ERRTEXT_SIZE] = "";
    int status = 9;
    CLIENT* s = admin_open_service("localhost", nullptr, nullptr, nullptr, nullptr, why, &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, 0);
    // Closing by an explicit pointer returns that pointer; it is compared here but no longer
    // usable.
    EXPECT_EQ(admin_close_transport(s), s);
    EXPECT_EQ(admin_clnt, nullptr);
    EXPECT_EQ(admin_client_rpc_number(), 390523u);
    // A null client: the stub refuses it and error routine A gives 1004.
    const std::string nil = errors_of([] {
        std::uint32_t o = 0;
        EXPECT_EQ(admin_contact_call(1, &o, nullptr), TBS_ST_TIMEOUT);
    });
    EXPECT_NE(nil.find("admin_contact_call:Client Handle=(nil)!"), std::string::npos) << nil;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because start_rpcbind mounts over /run and takes port 111, which must happen
    // inside the test's own environment.
    broker_env::enter();
    bool listing = false;
    // The arguments are searched before InitGoogleTest, which removes the flags it recognises. A
    // run that merely lists the tests needs no rpcbind and so does not wait for one.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    // Has to precede the tests: main's server is started by the suite's set-up and needs a running
    // rpcbind to register with.
    if (!listing) start_rpcbind();
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept so that rpcbind can be stopped and the folder removed before returning.
    // By then the suite's tear-down has stopped the brokers that used the folder.
    const int rc = RUN_ALL_TESTS();
    stop_rpcbind();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}
