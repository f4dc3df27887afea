// qibrpc_server under load: 200 clients at once run the typical mix of
// requests for a bounded time, every reply checked against the same calls
// made in this process on the same qib before the server started, while
// one client stalls in the middle of a record, one pipelines thousands of
// requests and reads their replies slowly, some drop their connections in the middle of their work and one
// sends garbage.  The others are answered within a short deadline, the
// server's memory and descriptors stay bounded, and it stops cleanly.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "brenx/brenx_proto.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/ver.h"
#include "server_env.h"

namespace {

using namespace server_test;
using qibrpc_raw::cat;
using qibrpc_raw::client;
using clock_type = std::chrono::steady_clock;

constexpr int CLIENTS = 200;
constexpr int DROPPERS = 10;  // of them, drop their connection mid-way
constexpr auto RUN_FOR = std::chrono::seconds(4);
// Longest wait for any reply (under the sanitizers, beside the other tests).
constexpr auto DEADLINE = std::chrono::seconds(10);
constexpr std::uint32_t NAME_SIZE = 64;
// Requests the slow reader pipelines (their replies are more than its
// socket takes and the runtime keeps waiting for one connection).
constexpr std::uint32_t SLOW_PIPELINED = 30000;
// How long the server serves it alone, and how long its reader waits
// before it reads (longer than a reply write could wait for the socket).
constexpr auto SLOW_ALONE = std::chrono::milliseconds(500);
constexpr int SLOW_PAUSE_MS = 2500;

// One request of the mix and the reply it must get.
struct step {
    std::uint32_t proc;
    words args;
    // Empty: the warm client's reply, once its status word (at status_at)
    // is the status the same entry gave in this process.
    words reply;
    std::size_t status_at = 0;
    std::uint32_t status = 0;
};

// The file status the server sends for an entry that could not fill it.
const words FSTAT0(17, 0);

// The mix, with the values this process read from the qib itself.
std::vector<step> typical_mix(const layout& l) {
    std::vector<step> mix;
    qibinfo* h = nullptr;
    if (tbs_status_t st = map_register_replica_from_rgy(&l.replica, nullptr, nullptr, 1, &h);
        st != 0) {
        ADD_FAILURE() << "register: " << st;
        return mix;
    }
    // Names are read and resolved of an object that has one: this replica,
    // well-known index 21 (the qib object, index 1, has none, and name
    // reads refuse its meta-type as an internal error).
    tbs_dbid_t obj = 0, type = 0, by_oid = 0, named = 0, resolved = 0;
    qib_mtype_t named_mtype = 0;
    tbs_oid_t oid{};
    char name[NAME_SIZE + 1] = {};
    // In order (a braced list is evaluated left to right).
    const int results[] = {
        map_get_wk_obj(h, 1, &obj),
        map_obj_get_oid(h, obj, &oid),
        map_obj_get_type(h, obj, &type),
        map_get_wk_obj(h, 21, &named),
        map_obj_get_mtype(h, named, &named_mtype),
        map_obj_get_name(h, named, NAME_SIZE, name),
        map_obj_oid_to_dbid(h, &oid, &by_oid),
        map_obj_resolve_name(h, named_mtype, name, &resolved),
    };
    // A version of the example, its branch and number, for the version
    // procedures, and an element type for the file status of an object
    // whose identities come from its creation event.
    tbs_dbid_t ver = 0, branch = 0, eltype = 0;
    qib_ver_num_t num = 0;
    for (tbs_dbid_t dbid = 1; dbid < 4000 && (ver == 0 || eltype == 0); ++dbid) {
        qib_mtype_t m = 0;
        if (map_obj_get_mtype(h, dbid, &m) != 0) continue;
        if (m == 13 && eltype == 0) eltype = dbid;
        if (m != 8 || ver != 0) continue;
        if (ver_get_ver_num(h, dbid, &num) == 0 && ver_get_branch(h, dbid, &branch) == 0)
            ver = dbid;
    }
    // The change history as the public entry gives it here.
    std::vector<qib_event_long_info_t> events(16);
    int n_events = 0;
    const tbs_status_t changed_st = qib_ob_what_changed(h, 0, 0, 16, events.data(), &n_events);
    std::vector<qib_event_legacy_long_info_t> legacy(16);
    int n_legacy = 0;
    const tbs_status_t legacy_st =
        qib_ob_what_changed_legacy(h, 0, 0, 16, legacy.data(), &n_legacy);
    tbs_fstat_db_t ver_fs{}, type_fs{};
    const tbs_status_t ver_fs_st = qib_obj_get_fstat_db(h, ver, 0, &ver_fs);
    const tbs_status_t type_fs_st = qib_obj_get_fstat_db(h, eltype, 0, &type_fs);
    map_db_close_qib(&h);
    if (ver == 0 || eltype == 0 || ver_fs_st != 0 || type_fs_st != 0) {
        ADD_FAILURE() << "no numbered version or element type in the example, or no file status";
        return mix;
    }
    if (results[0] != 0 || results[1] != 0 || results[3] != 0 || results[4] != 0 ||
        results[5] != 0 || results[7] != 0 || resolved != named) {
        ADD_FAILURE() << "in-process reads: " << ::testing::PrintToString(results)
                      << broker_env::read_file(l.host + "/log/error_log");
        return mix;
    }
    const auto st = [&](int i) { return static_cast<std::uint32_t>(results[i]); };
    const words o = uuid_words(oid);
    // Well-known object 1 opening an operation group (code 1), then reads in
    // it, a version's branch and number, the procedures this build lacks, a
    // scan and the change history,
    // and the group stopped (code 3).
    mix.push_back({27, with_handle(0, {1}, 1), {0, 1, obj}});
    mix.push_back({33, with_handle(0, {obj}), cat({{st(1), 1}, o})});
    mix.push_back({34, with_handle(0, {obj}), {st(2), 1, type}});
    mix.push_back({27, with_handle(0, {21}), {st(3), 1, named}});
    mix.push_back({32, with_handle(0, {named, NAME_SIZE}),
                   cat({{st(5), NAME_SIZE}, qibrpc_raw::str8(name)})});
    mix.push_back({38, with_handle(0, cat({{1}, o})), {st(6), 1, by_oid}});
    mix.push_back(
        {39,
         with_handle(0, cat({{static_cast<std::uint32_t>(named_mtype)}, qibrpc_raw::str8(name)})),
         {st(7), 1, resolved}});
    mix.push_back({41, with_handle(0, {type}), {1001, 1, 0}});
    mix.push_back({42, with_handle(0, {ver}), {0, 1, branch}});
    mix.push_back({44, with_handle(0, {ver}), {0, 1, static_cast<std::uint32_t>(num)}});
    const auto fstat_reply = [](tbs_status_t fs_st, const tbs_fstat_db_t& fs) {
        return cat({{static_cast<std::uint32_t>(fs_st), 1}, fs_st == 0 ? fstat_words(fs) : FSTAT0});
    };
    mix.push_back({70, with_handle(0, {ver, 0}), fstat_reply(ver_fs_st, ver_fs)});
    mix.push_back({70, with_handle(0, {eltype, 0}), fstat_reply(type_fs_st, type_fs)});
    mix.push_back({83, with_handle(0, {0, 0, 16}), {}, 2, static_cast<std::uint32_t>(changed_st)});
    mix.push_back({56, with_handle(0, {0, 0, 16}), {}, 2, static_cast<std::uint32_t>(legacy_st)});
    mix.push_back({27, with_handle(0, {1}, 3), {0, 1, obj}});
    return mix;
}

// A raw connection of our own for the misbehaving clients.
int raw_connect(const struct sockaddr_in& addr, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One call message of the program as one record: xid, call, RPC version 2,
// program, version, procedure, AUTH_NONE twice, the arguments.
std::string call_record(std::uint32_t xid, std::uint32_t proc, const words& args) {
    words w = cat({{xid, 0, 2, 390518, 2, proc, 0, 0, 0, 0}, args});
    std::string bytes;
    const std::uint32_t mark = htonl(0x80000000u | static_cast<std::uint32_t>(w.size() * 4));
    bytes.append(reinterpret_cast<const char*>(&mark), 4);
    for (std::uint32_t v : w) {
        const std::uint32_t n = htonl(v);
        bytes.append(reinterpret_cast<const char*>(&n), 4);
    }
    return bytes;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

class Load : public ServerTest {};

TEST_F(Load, TwoHundredClientsOnTheTypicalMixWithStallingSlowAndDroppingOnes) {
    start_broker(false);
    std::vector<step> mix = typical_mix(*q);
    ASSERT_FALSE(mix.empty()) << "the qib could not be read in this process";
    process p;
    // Under the sanitizers freed memory is held back for a while; a small
    // quarantine keeps the figure about what the server holds.
    start_by_hand(&p, {"-d"}, false,
                  {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=16"});
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    {
        client warm;
        ASSERT_TRUE(warm.connect(addr));
        ASSERT_EQ(contact(warm, 7), (words{0, 1, 7}));
        ASSERT_EQ(open_qib(warm, q->replica, q->stg), (words{0, 1, 0}));
        for (step& s : mix) {
            words reply;
            ASSERT_EQ(warm.call(s.proc, s.args, &reply), RPC_SUCCESS) << s.proc;
            if (s.reply.empty()) {
                ASSERT_GT(reply.size(), s.status_at) << "procedure " << s.proc;
                ASSERT_EQ(reply[s.status_at], s.status) << "procedure " << s.proc;
                s.reply = reply;
            }
            ASSERT_EQ(reply, s.reply) << "procedure " << s.proc;
        }
    }
    const long rss_before = rss_kb(p.pid);
    const int fds_before = open_fds(p.pid);

    // The misbehaving ones.  A record that never ends.
    const int staller = raw_connect(addr);
    ASSERT_GE(staller, 0);
    {
        const std::string rec = call_record(1, 27, with_handle(0, {1}));
        ASSERT_TRUE(send_all(staller, rec.substr(0, rec.size() / 2)));
    }
    // Thousands of requests pipelined, their replies read slowly: the
    // server keeps what the socket does not take and stops reading them
    // while too much waits, and serves everyone else meanwhile.
    const int slow = raw_connect(addr, 4096);
    ASSERT_GE(slow, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> slow_replies{0}, slow_wrong{0};
    std::atomic<bool> slow_closed{false};
    // The slow reader's requests: the mix's last file-status request.
    words slow_args;
    for (const step& s : mix)
        if (s.proc == 70) slow_args = s.args;
    ASSERT_FALSE(slow_args.empty());
    std::thread slow_sender([&] {
        std::string burst;
        for (std::uint32_t i = 0; i < SLOW_PIPELINED; ++i)
            burst += call_record(100 + i, 70, slow_args);
        send_all(slow, burst);  // ends when the socket is shut down
    });
    std::thread slow_reader([&] {
        // Nothing read for longer than a reply write could wait, then 512
        // bytes at a time.
        for (int i = 0; i < SLOW_PAUSE_MS / 50 && !stop.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string in;
        char buf[512];
        while (!stop.load()) {
            const ssize_t n = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                slow_closed.store(true);
                break;
            }
            if (n > 0) in.append(buf, static_cast<std::size_t>(n));
            // Each reply is one record: its xid follows the mark.
            while (in.size() >= 8) {
                std::uint32_t mark = 0, xid = 0;
                std::memcpy(&mark, in.data(), 4);
                const std::size_t len = ntohl(mark) & 0x7fffffffu;
                if (in.size() < 4 + len) break;
                std::memcpy(&xid, in.data() + 4, 4);
                if (ntohl(xid) != 100u + static_cast<std::uint32_t>(slow_replies.load()))
                    ++slow_wrong;
                ++slow_replies;
                in.erase(0, 4 + len);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Garbage: a record of bytes that are no call.
    const int garbage = raw_connect(addr);
    ASSERT_GE(garbage, 0);
    {
        std::string junk = call_record(7, 27, {0xdeadbeef, 0xffffffff});
        junk.replace(8, 4, "\xff\xff\xff\xff", 4);  // no call message
        ASSERT_TRUE(send_all(garbage, junk));
        ASSERT_TRUE(send_all(garbage, std::string("\x80\x00\x00\x08\x01\x02\x03", 7)));
    }

    // The server serves the pipeline alone for a while: its replies fill
    // the socket long before the reader starts.
    std::this_thread::sleep_for(SLOW_ALONE);

    std::atomic<int> mismatches{0}, failures{0}, calls{0};
    std::atomic<long> slowest_ms{0};
    std::mutex first_lock;
    std::string first_problem;
    const auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(first_lock);
        if (first_problem.empty()) first_problem = what;
    };
    const auto until = clock_type::now() + RUN_FOR;
    std::vector<std::thread> threads;
    for (int n = 0; n < CLIENTS; ++n) {
        threads.emplace_back([&, n] {
            client c;
            if (!c.connect(addr)) {
                ++failures;
                note("connect");
                return;
            }
            const auto timed = [&](std::uint32_t proc, const words& args, words* reply) {
                const auto t0 = clock_type::now();
                const enum clnt_stat st = c.call(proc, args, reply, 30);
                const long ms = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0)
                        .count());
                long seen = slowest_ms.load();
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
                ++calls;
                return st;
            };
            words reply;
            if (const enum clnt_stat cs = timed(1, {0, 7}, &reply);
                cs != RPC_SUCCESS || reply != words{0, 1, 7}) {
                ++mismatches;
                note("contact: " + std::string(clnt_sperrno(cs)) + " " +
                     ::testing::PrintToString(reply));
                return;
            }
            if (timed(58,
                      cat({{0, 1},
                           uuid_words(q->replica),
                           {0},
                           qibrpc_raw::str8("localhost"),
                           qibrpc_raw::str8(q->stg),
                           {1}}),
                      &reply) != RPC_SUCCESS ||
                reply != words{0, 1, 0}) {
                ++mismatches;
                note("open: " + ::testing::PrintToString(reply));
                return;
            }
            const bool drops = n < DROPPERS;
            int round = 0;
            do {
                for (std::size_t i = 0; i < mix.size(); ++i) {
                    // A dropper leaves in the middle of its second round,
                    // with a request on the wire.
                    if (drops && round == 1 && i == mix.size() / 2) {
                        const std::string rec = call_record(9, mix[i].proc, mix[i].args);
                        send_all(c.fd(), rec);
                        ::shutdown(c.fd(), SHUT_RDWR);
                        return;
                    }
                    if (timed(mix[i].proc, mix[i].args, &reply) != RPC_SUCCESS) {
                        ++failures;
                        note("call " + std::to_string(mix[i].proc));
                        return;
                    }
                    if (reply != mix[i].reply) {
                        ++mismatches;
                        note("reply of " + std::to_string(mix[i].proc));
                    }
                }
                ++round;
            } while (clock_type::now() < until);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_problem;
    EXPECT_EQ(mismatches.load(), 0) << first_problem << broker_env::read_file(p.out);
    EXPECT_LE(slowest_ms.load(),
              std::chrono::duration_cast<std::chrono::milliseconds>(DEADLINE).count());
    EXPECT_GT(calls.load(), CLIENTS * static_cast<int>(mix.size()));
    EXPECT_TRUE(p.alive());

    // The garbage connection got no reply it could take for one, or was closed.
    ::close(garbage);
    ::close(staller);
    stop.store(true);
    slow_reader.join();
    ::shutdown(slow, SHUT_RDWR);
    slow_sender.join();
    ::close(slow);
    EXPECT_FALSE(slow_closed.load()) << "the slow reader's connection was closed";
    EXPECT_GT(slow_replies.load(), 0);
    EXPECT_EQ(slow_wrong.load(), 0);

    // Every connection gone: the descriptors are back, the memory bounded.
    EXPECT_TRUE(eventually([&] { return open_fds(p.pid) <= fds_before; }))
        << open_fds(p.pid) << " descriptors, " << fds_before << " before";
    const long rss_after = rss_kb(p.pid);
    EXPECT_LT(rss_after, rss_before + 64 * 1024) << rss_before << " kB before";
    // The last client left: idle with the flag 0, and the server still serves.
    EXPECT_TRUE(eventually([&] { return broker_lines("idle").size() >= 2; }));
    client last;
    ASSERT_TRUE(last.connect(addr));
    words reply;
    ASSERT_EQ(last.call(76, {}, &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0}));
    EXPECT_EQ(p.wait_exit(30), 0);

    // Well-formed requests log no internal error: the only ones in the log
    // name the entries this build lacks (each logged once).
    std::istringstream log(broker_env::read_file(q->host + "/log/error_log"));
    std::set<std::string> missing;
    for (std::string line; std::getline(log, line);) {
        if (line.find("Error:") == std::string::npos) continue;
        EXPECT_NE(line.find("is not available in this server"), std::string::npos) << line;
        EXPECT_TRUE(missing.insert(line.substr(line.find("Error:"))).second) << line;
    }
}

}  // namespace

BROKER_ENV_MAIN()
