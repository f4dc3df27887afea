// Many writers at once: 1, 4, 16 and 64 writer processes, each committing
// small durable update transactions on its own record of one shared
// database, for this engine (shared mode, journal and synchronous commit
// on), SQLite (WAL, synchronous=FULL) and Berkeley DB (transactional, one
// environment), the same writers for each, in one run.
//
//   engine_writers_bench [--benchmark_filter=...]   (window: WRITERS_MS, default 1000;
//     rounds: WRITERS_ROUNDS, default 3, the best of each counting;
//     WRITERS_ONLY=engine to run it alone)
//
// Each writer's record lies in a file of its own: for this engine a record
// type of its own (its own data file, which its write lock covers), for
// Berkeley DB a database of its own in the shared environment; SQLite keeps
// every table in its one file.  The writers are started together and commit
// until a common deadline; every commit's result is checked.  The table at
// the end gives commits per second for each and the ratios (above 1: this
// engine commits more).
#include <benchmark/benchmark.h>
#include <db.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/trans.h"
#include "engine_testing.h"

namespace {

namespace fs = std::filesystem;

constexpr int MAX_WRITERS = 64;

struct scratch {
    fs::path path;
    scratch() {
        char tmpl[] = "/tmp/e17writers.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& n) const { return (path / n).string(); }
};

double now_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int rounds() {
    const char* env = std::getenv("WRITERS_ROUNDS");
    const int r = env ? std::atoi(env) : 3;
    return r > 0 ? r : 3;
}

double window_s() {
    const char* env = std::getenv("WRITERS_MS");
    const int ms = env ? std::atoi(env) : 1000;
    return (ms > 0 ? ms : 1000) / 1000.0;
}

bool full_write(int fd, const void* p, std::size_t n) {
    return ::write(fd, p, n) == static_cast<ssize_t>(n);
}
bool full_read(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// What a writer sends back: its commits and its failures.
struct tally {
    std::int64_t commits = 0, failures = 0;
};

// Runs `setup` in a child (so that no database library state is left in
// this process for the writers to inherit), then n writer processes: each
// prepares itself (`prepare(i)`), says it is ready, waits for the start,
// then calls `commit()` until the deadline.  Returns the commits per second
// of all of them together, -1 when anything failed.
double run_writers(
    int n, const std::function<bool()>& setup, const std::function<bool(int)>& prepare,
    const std::function<bool()>& commit, const std::function<void()>& done = [] {}) {
    pid_t s = ::fork();
    if (s == 0) ::_exit(setup() ? 0 : 1);
    int status = 0;
    if (s < 0 || ::waitpid(s, &status, 0) != s || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    int ready[2], go[2], out[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(out) != 0) return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        pid_t p = ::fork();
        if (p == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(out[0]);
            tally t;
            const char ok = prepare(i) ? 1 : 0;
            full_write(ready[1], &ok, 1);
            double deadline = 0;
            if (ok && full_read(go[0], &deadline, sizeof deadline))
                while (now_s() < deadline) {
                    if (commit())
                        ++t.commits;
                    else
                        ++t.failures;
                }
            else
                t.failures = 1;
            done();
            full_write(out[1], &t, sizeof t);
            ::_exit(0);
        }
        if (p < 0) break;
        kids.push_back(p);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(out[1]);
    bool ok = static_cast<int>(kids.size()) == n;
    for (int i = 0; i < n && ok; ++i) {
        char c = 0;
        ok = full_read(ready[0], &c, 1) && c == 1;
    }
    const double win = window_s();
    const double start = now_s() + 0.05, deadline = start + win;
    for (int i = 0; i < n; ++i) full_write(go[1], &deadline, sizeof deadline);
    ::close(go[1]);
    tally sum;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        tally t;
        if (!full_read(out[0], &t, sizeof t)) {
            ok = false;
            break;
        }
        sum.commits += t.commits;
        sum.failures += t.failures;
    }
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
    ::close(ready[0]);
    ::close(out[0]);
    if (!ok || sum.failures != 0) return -1;
    return static_cast<double>(sum.commits) / win;
}

// ---- this engine ---------------------------------------------------------------------

// A database "mw": the system record in a file of its own, then one record
// type per writer, each in its own data file, with one integer field.
struct engine_peer {
    const scratch& dir;
    dbd::builder b{1024};
    int recno[MAX_WRITERS] = {};
    // In the writer process: its task, record and buffer.
    TASK task{};
    int mine = 0;
    DB_ADDR dba{};
    std::int32_t value = 0;

    explicit engine_peer(const scratch& d) : dir(d) {
        b.system_record(b.file("mw.d00", 'd'));
        for (int i = 0; i < MAX_WRITERS; ++i) {
            char name[16], rec[16];
            std::snprintf(name, sizeof name, "mw.d%02d", i + 1);
            std::snprintf(rec, sizeof rec, "w%d", i);
            int r = b.record(rec, b.file(name, 'd'));
            b.field(r, "value", 'i');
            recno[i] = b.record_number(r);
        }
    }

    void settings(const std::string& user) {
        dt_opentask(&task);
        dt_dbwdir(dir.path.c_str(), &task);
        dt_dblog("logs/", &task);
        dt_dbuserid(user.c_str(), &task);
        dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &task);
    }

    bool setup() {
        if (b.write(dir.file("mw.dbd")) != 0) return false;
        ::mkdir(dir.file("logs").c_str(), 0777);
        settings("setup");
        // Opened shared once, so that the lock tables are set up before the
        // writers log in together.
        return dt_open("mw", "c", &task) == 0 && dt_initialize(&task, 0) == 0 &&
               dt_close(&task) == 0 && dt_open("mw", "s", &task) == 0 && dt_close(&task) == 0;
    }

    bool prepare(int i) {
        mine = i;
        char user[16];
        std::snprintf(user, sizeof user, "w%d", i);
        settings(user);
        dt_on_opt(DBO_JOURNAL | DBO_SYNC, &task);
        if (dt_open("mw", "s", &task) != 0) return false;
        LOCK_REQUEST lock{recno[i], 'w'};
        return dt_trbegin("new", &task) == 0 && dt_lock(1, &lock, &task, 0) == 0 &&
               dt_fillnew(recno[i], &value, &task, 0) == 0 && dt_crget(&dba, &task, 0) == 0 &&
               dt_trend(&task) == 0;
    }

    // One update of the writer's own record.
    bool commit() {
        ++value;
        LOCK_REQUEST lock{recno[mine], 'w'};
        if (steps_on) mark(30);
        bool ok = dt_trbegin("upd", &task) == 0;
        if (steps_on) mark(31);
        ok = ok && dt_lock(1, &lock, &task, 0) == 0;
        if (steps_on) mark(32);
        ok = ok && dt_crset(&dba, &task, 0) == 0 && dt_recwrite(&value, &task, 0) == 0;
        if (steps_on) mark(33);
        ok = ok && dt_trend(&task) == 0;
        if (steps_on) mark(34);
        return ok;
    }

    // Where a writer's time goes (WRITERS_STEPS=1): the time from each mark
    // to the next, summed by the mark it started at, printed by writer 0.
    static inline bool steps_on = false;
    static inline double last = 0, spent[200] = {};
    static inline int last_mark = 0;
    static void mark(int m) {
        const double t = now_s();
        if (last_mark > 0) spent[last_mark] += t - last;
        last = t;
        last_mark = m;
    }
    static void hook(int step) { mark(step); }
    void report(std::int64_t commits) const {
        if (!steps_on || mine != 0 || commits == 0) return;
        for (int m = 0; m < 200; ++m)
            if (spent[m] > 0)
                std::fprintf(stderr, "  from mark %3d: %8.1f us a commit\n", m,
                             spent[m] * 1e6 / static_cast<double>(commits));
    }
};

// ---- SQLite ------------------------------------------------------------------------------

struct sqlite_peer {
    const scratch& dir;
    sqlite3* db = nullptr;
    sqlite3_stmt* upd = nullptr;
    int mine = 0;
    explicit sqlite_peer(const scratch& d) : dir(d) {}

    bool open() {
        if (sqlite3_open(dir.file("w.sqlite").c_str(), &db) != SQLITE_OK) return false;
        sqlite3_busy_timeout(db, 60000);
        return sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) ==
                   SQLITE_OK &&
               sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool setup() {
        if (!open()) return false;
        bool ok = sqlite3_exec(db, "CREATE TABLE w(id INTEGER PRIMARY KEY, value INTEGER)", nullptr,
                               nullptr, nullptr) == SQLITE_OK;
        for (int i = 0; i < MAX_WRITERS && ok; ++i)
            ok = sqlite3_exec(db, ("INSERT INTO w VALUES(" + std::to_string(i) + ", 0)").c_str(),
                              nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
    bool prepare(int i) {
        mine = i;
        return open() && sqlite3_prepare_v2(db, "UPDATE w SET value = value + 1 WHERE id = ?", -1,
                                            &upd, nullptr) == SQLITE_OK;
    }
    bool commit() {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_int(upd, 1, mine);
        bool done = sqlite3_step(upd) == SQLITE_DONE;
        sqlite3_reset(upd);
        if (!done) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

// ---- Berkeley DB ----------------------------------------------------------------------------

struct bdb_peer {
    const scratch& dir;
    DB_ENV* env = nullptr;
    DB* db = nullptr;
    std::int32_t key = 1, value = 0;
    explicit bdb_peer(const scratch& d) : dir(d) {}

    bool open_env(std::uint32_t extra) {
        return db_env_create(&env, 0) == 0 && env->set_lk_detect(env, DB_LOCK_DEFAULT) == 0 &&
               env->open(env, dir.path.c_str(),
                         DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL |
                             extra,
                         0) == 0;
    }
    bool open_db(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%d.db", i);
        return db_create(&db, env, 0) == 0 && db->open(db, nullptr, name, nullptr, DB_BTREE,
                                                       DB_CREATE | DB_AUTO_COMMIT, 0666) == 0;
    }
    bool setup() {
        if (!open_env(DB_RECOVER)) return false;
        bool ok = true;
        for (int i = 0; i < MAX_WRITERS && ok; ++i) {
            ok = open_db(i) && put();
            if (db) db->close(db, 0);
            db = nullptr;
        }
        env->close(env, 0);
        return ok;
    }
    bool put() {
        DBT k{}, v{};
        k.data = &key;
        k.size = sizeof key;
        v.data = &value;
        v.size = sizeof value;
        DB_TXN* txn = nullptr;
        if (env->txn_begin(env, nullptr, &txn, 0) != 0) return false;
        if (db->put(db, txn, &k, &v, 0) != 0) {
            txn->abort(txn);
            return false;
        }
        return txn->commit(txn, 0) == 0;
    }
    bool prepare(int i) { return open_env(0) && open_db(i); }
    bool commit() {
        ++value;
        return put();
    }
};

// ---- the runs side by side --------------------------------------------------------------------

std::map<int, std::map<std::string, double>>& results() {
    static std::map<int, std::map<std::string, double>> r;
    return r;
}

// A peer's writers in a scratch directory of their own.
template <class Peer>
double run_peer(int n) {
    scratch dir;
    Peer p(dir);
    return run_writers(
        n, [&] { return p.setup(); }, [&](int i) { return p.prepare(i); },
        [&] { return p.commit(); });
}

void BM_Writers(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const char* only = std::getenv("WRITERS_ONLY");
    const bool alone = only != nullptr && std::strcmp(only, "engine") == 0;
    const char* names[] = {"engine", "SQLite WAL FULL", "Berkeley DB"};
    for (auto _ : state) {
        // Rounds of the three in turn, so that the machine's load meets
        // them alike; each one's best round counts.
        double best[3] = {};
        for (int round = 0; round < rounds(); ++round) {
            double rate[3] = {};
            {
                scratch dir;
                engine_peer e(dir);
                engine_peer::steps_on = std::getenv("WRITERS_STEPS") != nullptr;
                std::int64_t mine = 0;
                rate[0] = run_writers(
                    n, [&] { return e.setup(); },
                    [&](int i) {
                        if (engine_peer::steps_on) trend_test_hook = engine_peer::hook;
                        return e.prepare(i);
                    },
                    [&] {
                        ++mine;
                        return e.commit();
                    },
                    [&] { e.report(mine); });
            }
            if (!alone) {
                rate[1] = run_peer<sqlite_peer>(n);
                rate[2] = run_peer<bdb_peer>(n);
            }
            for (int k = 0; k < 3; ++k) {
                if (rate[k] < 0) {
                    state.SkipWithError((std::string(names[k]) + ": a writer failed").c_str());
                    return;
                }
                best[k] = std::max(best[k], rate[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            results()[n][names[k]] = best[k];
            state.counters[names[k]] = best[k];
        }
    }
}

void print_table() {
    if (results().empty()) return;
    std::printf("\ndurable update transactions per second, every writer on its own record "
                "(best of %d rounds of %.1f s)\n",
                rounds(), window_s());
    std::printf("%8s %11s %11s %11s %11s %11s\n", "writers", "engine", "SQLite", "BDB", "vs SQLite",
                "vs BDB");
    for (auto& [n, r] : results()) {
        const double e = r["engine"], s = r["SQLite WAL FULL"], b = r["Berkeley DB"];
        std::printf("%8d %11.0f %11.0f %11.0f %11.2f %11.2f\n", n, e, s, b, s > 0 ? e / s : 0.0,
                    b > 0 ? e / b : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int n : {1, 4, 16, 64})
        benchmark::RegisterBenchmark("BM_Writers", BM_Writers)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    return 0;
}
