// qibrpc_server as a process on loopback serving the typical mix of a
// client (well-known object in an operation group, oid, type, name, oid to
// dbid, name resolution, the procedures this build lacks, a scan, the
// change history, the group stopped) at 1, 8 and 64 clients: calls per
// second and the 50th and 99th percentile of a call's time.  Beside it, in
// the same run, the floor: the null procedure of the RPC runtime's own
// server over the same loopback with the same clients; and SQLite (WAL) in
// this process doing the same reads on the same rows, one read transaction
// per round as the operation group makes one.
//
// Run as root (the broker and the server live in a private network of the
// benchmark's own, as in the server's tests): bash scripts/bench.sh
// lib_qib_qibrpc_server_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "../ks/ratio_report.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "programs/qibrpc_server/server_env.h"

namespace {

using server_test::words;
using clock_type = std::chrono::steady_clock;

struct step {
    std::uint32_t proc;
    words args;
};

// What the benchmark read of the qib, for the mix and for SQLite's rows.
struct qib_facts {
    std::uint32_t obj = 0, type = 0;
    tbs_oid_t oid{};
    std::string name;
};
qib_facts facts;
std::vector<step> mix;
struct sockaddr_in server_addr {};
bool ready = false;
std::string why_not;

broker_env::broker broker;
server_test::process server;

bool set_up() {
    const server_test::layout& l = server_test::the_layout();
    if (!l.error.empty()) {
        why_not = l.error;
        return false;
    }
    const std::string r = server_test::uuid_text(l.replica);
    broker_env::seed("bench", "registry/qib_object",
                     "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(l.qib_oid) +
                         ";-hostname=localhost;-local_path=" + l.stg + ";\n");
    broker_env::seed("bench", "registry/qib_tag",
                     "-tag=small;-qib_replica=" + r + ";-hostname=localhost;-global_path=" + l.stg +
                         ";-region=r1;\n");
    broker.capture_stderr = true;
    if (!broker.start("bench")) {
        why_not = "the broker did not start";
        return false;
    }
    // The facts, read in this process before the server opens the qib.
    qibinfo* h = nullptr;
    if (map_register_replica_from_rgy(&l.replica, nullptr, nullptr, 1, &h) != 0) {
        why_not = "the qib could not be opened";
        return false;
    }
    // Names are read and resolved of this replica (well-known index 21):
    // the qib object has no name to read.
    tbs_dbid_t obj = 0, type = 0, named = 0;
    qib_mtype_t named_mtype = 0;
    char name[65] = "";
    map_get_wk_obj(h, 1, &obj);
    map_obj_get_oid(h, obj, &facts.oid);
    map_obj_get_type(h, obj, &type);
    const bool have_name = map_get_wk_obj(h, 21, &named) == 0 &&
                           map_obj_get_mtype(h, named, &named_mtype) == 0 &&
                           map_obj_get_name(h, named, sizeof name, name) == 0;
    map_db_close_qib(&h);
    if (!have_name) {
        why_not = "the replica's name could not be read";
        return false;
    }
    facts.obj = obj;
    facts.type = type;
    facts.name = name;
    const words o = server_test::uuid_words(facts.oid);
    using qibrpc_raw::cat;
    using server_test::with_handle;
    mix = {
        {27, with_handle(0, {1}, 1)},
        {33, with_handle(0, {obj})},
        {34, with_handle(0, {obj})},
        {27, with_handle(0, {21})},
        {32, with_handle(0, {named, 64})},
        {38, with_handle(0, cat({{1}, o}))},
        {39, with_handle(0, cat({{static_cast<std::uint32_t>(named_mtype)},
                                 qibrpc_raw::str8(facts.name)}))},
        {41, with_handle(0, {type})},
        {42, with_handle(0, {obj})},
        {44, with_handle(0, {obj})},
        {70, with_handle(0, {obj, 0})},
        {48, with_handle(0, {obj, 1, 0, 16})},
        {83, with_handle(0, {0, 0, 16})},
        {27, with_handle(0, {1}, 3)},
    };
    // The server, by hand, with its output out of the way.
    server.out = broker_env::root_dir() + "/bench.server.out";
    server.pid = ::fork();
    if (server.pid == 0) {
        const int fd = ::open(server.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const std::string exe = l.bin + "/qibrpc_server";
        ::execl(exe.c_str(), exe.c_str(), "-d", l.stg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        if (qibrpc_raw::find_server(l.replica, l.stg.c_str(), &server_addr)) return true;
        ::usleep(50000);
    }
    why_not = "the server did not register";
    return false;
}

// Each thread's call times, merged for the percentiles.
std::mutex times_lock;
std::vector<double> times_us;

void report(benchmark::State& state, std::vector<double>& mine) {
    {
        std::lock_guard<std::mutex> hold(times_lock);
        times_us.insert(times_us.end(), mine.begin(), mine.end());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    // Thread 0 reports what the threads that finished before it gave, and
    // its own: percentiles of a sample of the run.
    std::vector<double> all;
    {
        std::lock_guard<std::mutex> hold(times_lock);
        all.swap(times_us);
    }
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// ---- The server on the mix ----------------------------------------------------------

void BM_qibrpc_server_mix(benchmark::State& state) {
    if (!ready) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    const server_test::layout& l = server_test::the_layout();
    qibrpc_raw::client c;
    if (!c.connect(server_addr) || server_test::contact(c, 7).size() != 3 ||
        server_test::open_qib(c, l.replica, l.stg) != words{0, 1, 0}) {
        state.SkipWithError("no connection to the server");
        return;
    }
    std::vector<double> mine;
    std::size_t i = 0;
    words reply;
    for (auto _ : state) {
        const step& s = mix[i++ % mix.size()];
        const auto t0 = clock_type::now();
        if (c.call(s.proc, s.args, &reply) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    report(state, mine);
}
BENCHMARK(BM_qibrpc_server_mix)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// ---- The floor: the runtime's own server, null procedure ----------------------------------

constexpr rpcprog_t floor_prog = 0x20000998;

void floor_dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    if (rq->rq_proc == NULLPROC)
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
    else
        ks_svcerr_noproc(xprt);
}

std::uint16_t floor_port() {
    static std::uint16_t port = []() -> std::uint16_t {
        ks_svcxprt* t = ks_svctcp_create(-1, 0, 0);
        if (t == nullptr || !ks_svc_register(t, floor_prog, 1, floor_dispatch, 0)) return 0;
        std::thread([] {
            for (;;) ks_svc_poll_once(100);
        }).detach();
        return t->xp_port;
    }();
    return static_cast<std::uint16_t>(port);
}

void BM_runtime_null_floor(benchmark::State& state) {
    struct sockaddr_in a = qibrpc_raw::loopback(floor_port());
    int sock = RPC_ANYSOCK;
    CLIENT* cl = clnttcp_create(&a, floor_prog, 1, &sock, 0, 0);
    if (cl == nullptr) {
        state.SkipWithError("no connection to the floor server");
        return;
    }
    const struct timeval tv { 10, 0 };
    std::vector<double> mine;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (clnt_call(cl, NULLPROC, ks_xdrproc(xdr_void), nullptr, ks_xdrproc(xdr_void), nullptr,
                      tv) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    clnt_destroy(cl);
    report(state, mine);
}
BENCHMARK(BM_runtime_null_floor)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// ---- SQLite (WAL) on the same rows in this process ----------------------------------------

// The qib's object rows as SQLite holds them, and the reads of the mix: by
// dbid (wk object, oid, type, name), by oid, by name; the procedures the
// server lacks are not reads SQLite could stand in for and are left out.
class sqlite_mix {
public:
    // With make, the database is made anew with the rows; otherwise opened.
    explicit sqlite_mix(bool make) {
        const std::string path = broker_env::root_dir() + "/bench.sqlite";
        ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK;
        sqlite3_busy_timeout(db_, 10000);
        if (make)
            ok_ = ok_ && fill();
        else
            ok_ = ok_ && exec("PRAGMA synchronous=FULL;");
        const char* sql[] = {
            "SELECT dbid FROM wk WHERE idx=?",   "SELECT oid FROM obj WHERE dbid=?",
            "SELECT type FROM obj WHERE dbid=?", "SELECT name FROM obj WHERE dbid=?",
            "SELECT dbid FROM obj WHERE oid=?",  "SELECT dbid FROM obj WHERE mtype=1 AND name=?"};
        for (int i = 0; i < 6 && ok_; ++i)
            ok_ = sqlite3_prepare_v2(db_, sql[i], -1, &q_[i], nullptr) == SQLITE_OK;
    }
    ~sqlite_mix() {
        for (sqlite3_stmt* s : q_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    bool fill() {
        if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                  "CREATE TABLE wk(idx INTEGER PRIMARY KEY, dbid INTEGER);"
                  "CREATE TABLE obj(dbid INTEGER PRIMARY KEY, oid BLOB UNIQUE,"
                  " type INTEGER, mtype INTEGER, name TEXT);"
                  "CREATE INDEX obj_name ON obj(mtype, name);"))
            return false;
        sqlite3_stmt* ins = nullptr;
        if (sqlite3_prepare_v2(db_, "INSERT INTO obj VALUES(?,?,?,1,?)", -1, &ins, nullptr) !=
            SQLITE_OK)
            return false;
        sqlite3_bind_int64(ins, 1, facts.obj);
        sqlite3_bind_blob(ins, 2, &facts.oid, sizeof facts.oid, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 3, facts.type);
        sqlite3_bind_text(ins, 4, facts.name.c_str(), -1, SQLITE_STATIC);
        const bool done = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_finalize(ins);
        return done && exec(("INSERT INTO wk VALUES(1," + std::to_string(facts.obj) + ")").c_str());
    }
    // One read of the mix (i counts them); the group's start and stop begin
    // and end the read transaction.
    bool read(std::size_t i) {
        const std::size_t k = i % 8;
        if (k == 0 && !exec("BEGIN")) return false;
        bool row = true;
        if (k < 6) {
            sqlite3_stmt* s = q_[k];
            if (k == 0)
                sqlite3_bind_int(s, 1, 1);
            else if (k == 4)
                sqlite3_bind_blob(s, 1, &facts.oid, sizeof facts.oid, SQLITE_STATIC);
            else if (k == 5)
                sqlite3_bind_text(s, 1, facts.name.c_str(), -1, SQLITE_STATIC);
            else
                sqlite3_bind_int64(s, 1, facts.obj);
            row = sqlite3_step(s) == SQLITE_ROW;
            sqlite3_reset(s);
        }
        if (k == 7 && !exec("COMMIT")) return false;
        return row;
    }

private:
    bool exec(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* q_[6] = {};
    bool ok_ = false;
};

void BM_sqlite_wal_mix(benchmark::State& state) {
    if (!ready) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    sqlite_mix sq(false);  // a connection of each thread's own
    if (!sq.ok()) {
        state.SkipWithError("sqlite");
        return;
    }
    std::vector<double> mine;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (!sq.read(i++)) {
            state.SkipWithError("sqlite read");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    report(state, mine);
}
BENCHMARK(BM_sqlite_wal_mix)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

bool make_sqlite() {
    sqlite_mix made(true);
    return made.ok();
}

}  // namespace

int main(int argc, char** argv) {
    broker_env::enter();
    if (!broker_env::skip_reason().empty()) {
        why_not = broker_env::skip_reason();
    } else {
        ready = set_up();
        if (ready && !make_sqlite()) {
            ready = false;
            why_not = "the SQLite database could not be made";
        }
    }
    if (!ready) std::fprintf(stderr, "qibrpc_server_bench: %s\n", why_not.c_str());
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        for (const char* n : {"1", "8", "64"}) {
            const std::string t = std::string("/real_time/threads:") + n;
            r.ratio((std::string("server mix / runtime null floor, ") + n + " clients").c_str(),
                    "BM_qibrpc_server_mix" + t, "BM_runtime_null_floor" + t);
            r.ratio((std::string("server mix / SQLite WAL in-process, ") + n + " clients").c_str(),
                    "BM_qibrpc_server_mix" + t, "BM_sqlite_wal_mix" + t);
        }
    });
    server.kill();
    broker.stop();
    broker_env::remove_tree(broker_env::root_dir());
    return rc;
}
