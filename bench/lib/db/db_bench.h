// What the object-database benchmarks share: a scratch directory, a qib
// database created and opened in it with a db.conf of the benchmark's own,
// an SQLite database beside it with error-checked statements, and the main
// that runs the registered benchmarks and then prints the comparison table.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/conf/conf.h"
#include "base/core/handle.h"
#include "db/db.h"
#include "ks/ks_product.h"
#include "ks/testing.h"
#include "objects/obj/obj.h"
#include "tbs/uuid.h"

namespace db_bench {

namespace fs = std::filesystem;

struct scratch {
    fs::path path;
    scratch() {
        char tmpl[] = "/tmp/qibdb_bench.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string file(const std::string& n) const { return (path / n).string(); }
};

// How a qib_db is opened: for update, or as the loader program opens the
// new database it loads (one user, no journal, forced writes off, the
// loader's default cache of 4096 pages).
enum class open_mode { update, load };

// A qib database of the schema (80 unless told) with the db.conf text,
// opened for update (or as the mode says); err says what failed.
class qib_db {
public:
    explicit qib_db(const char* db_conf, int schema = DB_SCHEMA_80,
                    open_mode mode = open_mode::update) {
        for (const char* d : {"host", "host/config", "host/log", "db"})
            ::mkdir(dir.file(d).c_str(), 0755);
        if (std::FILE* conf = std::fopen(dir.file("host/config/db.conf").c_str(), "w")) {
            std::fputs(db_conf, conf);
            std::fclose(conf);
        }
        ::setenv("CORVANDELHOME", VELKA_PRODUCT_DIR, 1);
        host_ = dir.file("host");
        candidates_[0] = host_.c_str();
        ks_product_reset_for_test(candidates_, 1);
        const std::string db = dir.file("db");
        // The settings are the process's: read this db.conf afresh, also
        // after the creation (which leaves the strings file unsynchronised).
        db_conf_reset_for_test();
        if (db_create_db_schema(nullptr, db.c_str(), nullptr, schema) != DB_OK) {
            err = "cannot create the database";
            return;
        }
        db_conf_reset_for_test();
        get_config_options();
        if (mode == open_mode::load) {
            if (db_open_db_no_trans("bench", db.c_str(), DB_INTENT_UPDATE, 4096, 0, &h) != DB_OK ||
                db_dl_utl_set_force_write(h, 0) != DB_OK)
                err = "cannot open the database";
        } else if (db_open_db_skip_host_check("bench", db.c_str(), DB_INTENT_UPDATE, 9, &h) !=
                   DB_OK) {
            err = "cannot open the database";
        }
    }
    ~qib_db() {
        if (h != nullptr) db_close_db(h);
        ks_product_reset_for_test(nullptr, 0);
    }
    qib_db(const qib_db&) = delete;
    qib_db& operator=(const qib_db&) = delete;

    // The database directory.
    std::string db_dir() const { return dir.file("db"); }

    db_handle* h = nullptr;
    std::string err;

private:
    scratch dir;
    std::string host_;
    const char* candidates_[1] = {nullptr};
};

// An SQLite database file in a scratch directory; the statements made with
// prepare are finalised with it.  err says what failed first.
class sqlite_db {
public:
    explicit sqlite_db(const char* name) {
        if (sqlite3_open(dir.file(name).c_str(), &db) != SQLITE_OK) err = "sqlite3_open";
    }
    ~sqlite_db() {
        sqlite3_stmt* s = nullptr;
        while ((s = sqlite3_next_stmt(db, nullptr)) != nullptr) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    sqlite_db(const sqlite_db&) = delete;
    sqlite_db& operator=(const sqlite_db&) = delete;

    // WAL with synchronous=FULL: every commit durable.
    void wal_full() {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
    }
    bool exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
        if (err.empty()) err = msg != nullptr ? msg : sql;
        sqlite3_free(msg);
        return false;
    }
    void prepare(sqlite3_stmt** s, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, s, nullptr) != SQLITE_OK && err.empty())
            err = sqlite3_errmsg(db);
    }

    // The folder of the database file (and its logs).
    std::string folder() const { return dir.path.string(); }

    sqlite3* db = nullptr;
    std::string err;

private:
    scratch dir;
};

// The operation log in SQLite: a table keyed by the order number with an
// index on (replica, id); entries of two events, the second (and the
// payload) as blobs, as the object database keeps them.
class sqlite_oplog {
public:
    explicit sqlite_oplog(sqlite_db& sq) : sq_(sq) {
        sq.exec("CREATE TABLE oplog (ord INTEGER PRIMARY KEY, entry_time INTEGER, event_time "
                "INTEGER, replica INTEGER, oplog_id INTEGER, cr INTEGER, first_event INTEGER, "
                "payload_len INTEGER, nevents INTEGER, events BLOB, payload BLOB)");
        sq.exec("CREATE INDEX oplog_id ON oplog (replica, oplog_id)");
        sq.prepare(&add_, "INSERT INTO oplog VALUES (?, ?, ?, ?, ?, 0, ?, ?, 2, ?, ?)");
        sq.prepare(&read_,
                   "SELECT ord, entry_time, event_time, replica, oplog_id, cr, first_event, "
                   "payload_len, nevents, events, payload FROM oplog WHERE ord > ? ORDER "
                   "BY ord LIMIT 100");
    }
    // Entry `order` (its id the same), at time `time`; false when it failed.
    bool append(sqlite3_int64 order, std::int32_t time, sqlite3_int64 replica,
                sqlite3_int64 first_event, std::uint32_t second_event, const std::string& payload) {
        sqlite3_bind_int64(add_, 1, order);
        sqlite3_bind_int(add_, 2, time);
        sqlite3_bind_int(add_, 3, time);
        sqlite3_bind_int64(add_, 4, replica);
        sqlite3_bind_int64(add_, 5, order);
        sqlite3_bind_int64(add_, 6, first_event);
        sqlite3_bind_int(add_, 7, static_cast<int>(payload.size()));
        sqlite3_bind_blob(add_, 8, &second_event, sizeof second_event, SQLITE_TRANSIENT);
        sqlite3_bind_blob(add_, 9, payload.data(), static_cast<int>(payload.size()),
                          SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(add_) == SQLITE_DONE;
        sqlite3_reset(add_);
        return ok;
    }
    // The whole log forwards, 100 rows a select, the blobs copied out (as
    // the object database hands them over); the rows read, -1 on failure.
    long read_all() {
        if (!sq_.exec("BEGIN")) return -1;
        long seen = 0;
        sqlite3_int64 start = 0;
        for (;;) {
            sqlite3_bind_int64(read_, 1, start);
            int n = 0;
            while (sqlite3_step(read_) == SQLITE_ROW) {
                start = sqlite3_column_int64(read_, 0);
                std::vector<char> events(static_cast<std::size_t>(sqlite3_column_bytes(read_, 9)));
                std::vector<char> bytes(static_cast<std::size_t>(sqlite3_column_bytes(read_, 10)));
                if (!events.empty())
                    std::memcpy(events.data(), sqlite3_column_blob(read_, 9), events.size());
                if (!bytes.empty())
                    std::memcpy(bytes.data(), sqlite3_column_blob(read_, 10), bytes.size());
                ++n;
            }
            sqlite3_reset(read_);
            if (n == 0) break;
            seen += n;
        }
        return sq_.exec("COMMIT") ? seen : -1;
    }

private:
    sqlite_db& sq_;
    sqlite3_stmt* add_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
};

// The oid of the i-th object a benchmark makes.
inline tbs_oid_t nth_oid(std::uint32_t i) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, i);
    tbs_uuid_set_time_hi_and_version(&o, 0x1000);
    o.clock_seq_hi_and_reserved = 0x80;
    return o;
}

// Objects and version trees in SQLite, as the object database keeps them:
// objects (dbid rowid, oid unique, metatype, name, type, info) with an index
// on (name, metatype), branches (element, parent, type, next number),
// versions (element, branch, number, creation time) with an index on
// (branch, number), labels (label type, element, branch, version) with
// indexes on (label type, element, branch) and version.  Each call makes the
// checks the object database makes; a failure is kept in the database's err.
class sqlite_objects {
public:
    explicit sqlite_objects(sqlite_db& sq) : sq_(sq) {
        sq.exec("CREATE TABLE objects (dbid INTEGER PRIMARY KEY, oid BLOB NOT NULL UNIQUE, mtype "
                "INTEGER NOT NULL, name TEXT, type INTEGER NOT NULL, info INTEGER NOT NULL)");
        sq.exec("CREATE INDEX objects_name ON objects (name, mtype)");
        sq.exec("CREATE TABLE branches (dbid INTEGER PRIMARY KEY, elem INTEGER NOT NULL, parent "
                "INTEGER NOT NULL, type INTEGER NOT NULL, next_num INTEGER NOT NULL)");
        sq.exec("CREATE TABLE versions (dbid INTEGER PRIMARY KEY, elem INTEGER NOT NULL, branch "
                "INTEGER NOT NULL, num INTEGER NOT NULL, ctime INTEGER NOT NULL)");
        sq.exec("CREATE INDEX versions_branch ON versions (branch, num)");
        sq.exec("CREATE TABLE labels (type INTEGER NOT NULL, elem INTEGER NOT NULL, branch "
                "INTEGER NOT NULL, version INTEGER NOT NULL)");
        sq.exec("CREATE UNIQUE INDEX labels_type ON labels (type, elem, branch)");
        sq.exec("CREATE INDEX labels_version ON labels (version)");
        sq.prepare(&taken_, "SELECT 1 FROM objects WHERE name = ? AND mtype = ?");
        sq.prepare(&oid_taken_, "SELECT 1 FROM objects WHERE oid = ?");
        sq.prepare(&add_obj_, "INSERT INTO objects VALUES (?, ?, ?, ?, ?, 0)");
        sq.prepare(&add_branch_, "INSERT INTO branches VALUES (?, ?, ?, ?, 0)");
        sq.prepare(&counter_, "SELECT next_num, elem FROM branches WHERE dbid = ?");
        sq.prepare(&raise_, "UPDATE branches SET next_num = next_num + 1 WHERE dbid = ?");
        sq.prepare(&add_ver_, "INSERT INTO versions VALUES (?, ?, ?, ?, ?)");
        sq.prepare(&ver_of_, "SELECT elem, branch FROM versions WHERE dbid = ?");
        sq.prepare(&add_label_, "INSERT INTO labels VALUES (?, ?, ?, ?)");
        sq.prepare(&by_name_, "SELECT dbid FROM objects WHERE name = ? AND mtype = ?");
        sq.prepare(
            &label_of_,
            "SELECT version FROM labels WHERE type = ? AND elem = ? ORDER BY branch LIMIT 2");
    }

    // Runs a statement that returns no row, and resets it.
    bool step_done(sqlite3_stmt* s) {
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        if (!ok && sq_.err.empty()) sq_.err = sqlite3_errmsg(sq_.db);
        return ok;
    }
    // A new object row, its oid and (when named) its name not taken.
    sqlite3_int64 create(int mtype, const std::string& name, sqlite3_int64 type = 0) {
        const tbs_oid_t o = nth_oid(++oids_);
        sqlite3_bind_blob(oid_taken_, 1, &o, sizeof o, SQLITE_STATIC);
        if (exists(oid_taken_)) sq_.err = "oid taken";
        if (!name.empty()) {
            sqlite3_bind_text(taken_, 1, name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(taken_, 2, mtype);
            if (exists(taken_)) sq_.err = "name taken";
        }
        const sqlite3_int64 d = ++dbids_;
        sqlite3_bind_int64(add_obj_, 1, d);
        sqlite3_bind_blob(add_obj_, 2, &o, sizeof o, SQLITE_STATIC);
        sqlite3_bind_int(add_obj_, 3, mtype);
        if (name.empty()) {
            sqlite3_bind_null(add_obj_, 4);
        } else {
            sqlite3_bind_text(add_obj_, 4, name.c_str(), -1, SQLITE_STATIC);
        }
        sqlite3_bind_int64(add_obj_, 5, type);
        step_done(add_obj_);
        return d;
    }
    // Branch b (of the branch type) sprouted from element e, and version v
    // appended to it: the branch's counter read and raised.
    bool add_version(sqlite3_int64 e, sqlite3_int64 b, sqlite3_int64 type, sqlite3_int64 v,
                     std::int32_t time) {
        sqlite3_bind_int64(add_branch_, 1, b);
        sqlite3_bind_int64(add_branch_, 2, e);
        sqlite3_bind_int64(add_branch_, 3, e);
        sqlite3_bind_int64(add_branch_, 4, type);
        if (!step_done(add_branch_)) return false;
        sqlite3_bind_int64(counter_, 1, b);
        if (sqlite3_step(counter_) != SQLITE_ROW) return false;
        const sqlite3_int64 num = sqlite3_column_int64(counter_, 0);
        const sqlite3_int64 elem = sqlite3_column_int64(counter_, 1);
        sqlite3_reset(counter_);
        sqlite3_bind_int64(raise_, 1, b);
        if (!step_done(raise_)) return false;
        sqlite3_bind_int64(add_ver_, 1, v);
        sqlite3_bind_int64(add_ver_, 2, elem);
        sqlite3_bind_int64(add_ver_, 3, b);
        sqlite3_bind_int64(add_ver_, 4, num);
        sqlite3_bind_int64(add_ver_, 5, time);
        return step_done(add_ver_);
    }
    // Label type l on version v: the version's element and branch read first.
    bool apply_label(sqlite3_int64 l, sqlite3_int64 v) {
        sqlite3_bind_int64(ver_of_, 1, v);
        if (sqlite3_step(ver_of_) != SQLITE_ROW) return false;
        sqlite3_bind_int64(add_label_, 1, l);
        sqlite3_bind_int64(add_label_, 2, sqlite3_column_int64(ver_of_, 0));
        sqlite3_bind_int64(add_label_, 3, sqlite3_column_int64(ver_of_, 1));
        sqlite3_bind_int64(add_label_, 4, v);
        sqlite3_reset(ver_of_);
        return step_done(add_label_);
    }
    // The object of the name and metatype, 0 if none.
    sqlite3_int64 by_name(const std::string& name, int mtype) {
        sqlite3_bind_text(by_name_, 1, name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(by_name_, 2, mtype);
        const sqlite3_int64 d =
            sqlite3_step(by_name_) == SQLITE_ROW ? sqlite3_column_int64(by_name_, 0) : 0;
        sqlite3_reset(by_name_);
        return d;
    }
    // The version label type l labels on element e (the last of up to two
    // rows, their count in *found).
    sqlite3_int64 label_of(sqlite3_int64 l, sqlite3_int64 e, int* found) {
        sqlite3_bind_int64(label_of_, 1, l);
        sqlite3_bind_int64(label_of_, 2, e);
        sqlite3_int64 v = 0;
        *found = 0;
        while (sqlite3_step(label_of_) == SQLITE_ROW) {
            v = sqlite3_column_int64(label_of_, 0);
            ++*found;
        }
        sqlite3_reset(label_of_);
        return v;
    }

private:
    bool exists(sqlite3_stmt* s) {
        const bool row = sqlite3_step(s) == SQLITE_ROW;
        sqlite3_reset(s);
        return row;
    }

    sqlite_db& sq_;
    sqlite3_stmt *taken_ = nullptr, *oid_taken_ = nullptr, *add_obj_ = nullptr,
                 *add_branch_ = nullptr, *counter_ = nullptr, *raise_ = nullptr,
                 *add_ver_ = nullptr, *ver_of_ = nullptr, *add_label_ = nullptr,
                 *by_name_ = nullptr, *label_of_ = nullptr;
    sqlite3_int64 dbids_ = 0;
    std::uint32_t oids_ = 0;
};

// A console reporter that also hands each run's rate counter on, with the
// three parts of the benchmark's name "BM_<peer>/<group>/<what>".
class rate_reporter : public benchmark::ConsoleReporter {
public:
    explicit rate_reporter(const char* counter) : counter_(counter) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string n = r.benchmark_name();
            const auto a = n.find('/'), b = n.find('/', a + 1);
            if (n.compare(0, 3, "BM_") != 0 || a == std::string::npos || b == std::string::npos)
                continue;
            const auto it = r.counters.find(counter_);
            if (it == r.counters.end()) continue;
            record(n.substr(3, a - 3), n.substr(a + 1, b - a - 1),
                   n.substr(b + 1, n.find('/', b + 1) - b - 1), it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    virtual void record(const std::string& peer, const std::string& group, const std::string& what,
                        double rate) = 0;

private:
    const char* counter_;
};

// Objects of distinct oids, made in the caller's transaction on the handle
// (of either schema).
class object_maker {
public:
    explicit object_maker(db_handle* h) : h_(h) {}
    tbs_dbid_t create(qib_mtype_t mtype, tbs_dbid_t type = 0) {
        const tbs_oid_t o = nth_oid(++oids_);
        if (h_->schema_version == DB_SCHEMA_54)
            return db__obj_create_obj_54(h_, &o, mtype, nullptr, type, 0, nullptr, 0);
        return db__obj_create_obj_80(h_, &o, mtype, nullptr, type, 0, nullptr, 0);
    }

private:
    db_handle* h_;
    std::uint32_t oids_ = 0;
};

// What every peer of a benchmark keeps: the first failure.
class peer_base {
public:
    virtual ~peer_base() = default;
    std::string err;

protected:
    bool fail(const char* what) {
        err = what;
        return false;
    }
    // Takes the qib's handle and starts the update transaction its setup
    // runs in: false with err set when the qib did not open or the start
    // failed.
    bool begin_setup(const qib_db& q, db_handle** h) {
        err = q.err;
        if (!err.empty()) return false;
        *h = q.h;
        if (db_start_trans(*h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
        return true;
    }
};

// The two peers of a benchmark, made on first use and dropped together:
// "qibdb" (the object database) and "sqlite".
template <class Peer, class QibPeer, class SqlitePeer>
class peer_set {
public:
    Peer* get(const std::string& who) {
        auto& p = peers_[who];
        if (!p) {
            if (who == "qibdb") {
                p = std::make_unique<QibPeer>();
            } else {
                p = std::make_unique<SqlitePeer>();
            }
        }
        return p.get();
    }
    void clear() { peers_.clear(); }

private:
    std::map<std::string, std::unique_ptr<Peer>> peers_;
};

// The runs of a benchmark whose operations are named "<group>/<name>": the
// two peers, and the rate of each operation by peer.
template <class Peer, class QibPeer, class SqlitePeer, std::size_t N>
struct grouped_runs {
    const char* const* groups;
    const char* const* names;
    peer_set<Peer, QibPeer, SqlitePeer> peers;
    std::map<std::string, std::array<double, N>> results;

    std::string work(int k) const { return std::string(groups[k]) + "/" + names[k]; }
    void record(const std::string& who, const std::string& group, const std::string& what,
                double rate) {
        for (std::size_t k = 0; k < N; ++k)
            if (group == groups[k] && what == names[k]) results[who][k] = rate;
    }
};

// The reporter that keeps the rates of the counter in runs().
template <class Runs, Runs& (*runs)(), const char* counter>
class grouped_reporter : public rate_reporter {
public:
    grouped_reporter() : rate_reporter(counter) {}

protected:
    void record(const std::string& who, const std::string& group, const std::string& what,
                double rate) override {
        runs().record(who, group, what, rate);
    }
};

// Runs run(peer) once per iteration (false: the peer's err ends the
// benchmark) and reports `counter` as per_run operations per second.
template <class Peer, class Run>
void measure(benchmark::State& state, Peer* p, const char* counter, double per_run, Run&& run) {
    if (!p->err.empty()) {
        state.SkipWithError(p->err.c_str());
        return;
    }
    for (auto _ : state) {
        if (!run(p)) {
            state.SkipWithError(p->err.c_str());
            return;
        }
    }
    state.counters[counter] = benchmark::Counter(per_run * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// One lock request on the handle (an empty read transaction).  A journal
// that update transactions have grown past its limit is checkpointed at the
// next lock request, whatever that request is for: a write phase calls this
// at its end to pay for its own checkpoint, and a setup before look-ups so
// that the first timed look-ups do not.
inline bool settle_checkpoint(db_handle* h) {
    return db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS) == DB_OK && db_end_trans(h) == DB_OK;
}

// The iteration count from the environment variable var (at least 1), or dflt.
inline int env_iterations(const char* var, int dflt) {
    const char* e = std::getenv(var);
    return e != nullptr ? std::max(1, std::atoi(e)) : dflt;
}

// A count from the environment variable var (at least least), or dflt.
inline int env_count(const char* var, int least, int dflt) {
    const char* e = std::getenv(var);
    return e != nullptr ? std::max(least, std::atoi(e)) : dflt;
}

// Registers fn(state, args...) as the benchmark `name`: `iterations`
// iterations, timed in real time, reported in milliseconds.
template <class Fn, class... Args>
void add_run(const std::string& name, int iterations, Fn fn, Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)
        ->Iterations(iterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// For each peer and each operation k < ops: registers fn(state, peer, Op(k))
// as "BM_<peer>/" + path(k), for `iterations` iterations.
template <class Op, class Path, class Fn>
void add_peer_runs(int ops, Path&& path, int iterations, Fn fn) {
    for (const char* who : {"qibdb", "sqlite"})
        for (int k = 0; k < ops; ++k)
            add_run(std::string("BM_") + who + "/" + path(k), iterations, fn, std::string(who),
                    static_cast<Op>(k));
}

// printf into a string.
__attribute__((format(printf, 1, 2))) inline std::string text(const char* fmt, ...) {
    std::va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

// The rate of operation k recorded for the peer who (0 if none).
template <std::size_t N>
double rate_of(const std::map<std::string, std::array<double, N>>& r, const char* who, int k) {
    const auto it = r.find(who);
    return it != r.end() ? it->second[static_cast<std::size_t>(k)] : 0.0;
}

// How the closing table looks.
struct table_style {
    const char* first;          // heading of the first column
    int first_width;            // its width
    const char* qib = "qibdb";  // headings of the peers' columns
    const char* sqlite = "sqlite";
    int width = 14;          // width of the peers' columns
    int precision = 0;       // decimals of their figures
    bool skip_empty = true;  // leave out the rows that neither peer ran
};

// The closing comparison table: a blank line, the title, the header row,
// then for each row k < rows its name(k), the rates rate(peer, k) of the two
// peers and their ratio (object database / SQLite).
template <class Name, class Rate>
void print_table(const std::string& title, const table_style& s, int rows, Name&& name,
                 Rate&& rate) {
    std::printf("\n%s\n", title.c_str());
    std::printf("%-*s %*s %*s %8s\n", s.first_width, s.first, s.width, s.qib, s.width, s.sqlite,
                "ratio");
    for (int k = 0; k < rows; ++k) {
        const double q = rate("qibdb", k), sq = rate("sqlite", k);
        if (s.skip_empty && q == 0 && sq == 0) continue;
        const std::string n = name(k);
        std::printf("%-*s %*.*f %*.*f %8.2f\n", s.first_width, n.c_str(), s.width, s.precision, q,
                    s.width, s.precision, sq, sq > 0 ? q / sq : 0.0);
    }
}

// Registers the benchmarks, runs them through a Reporter, then done()
// (which drops the peers and prints the table).
template <class Reporter, class Register, class Done>
int run_main(int argc, char** argv, Register&& register_all, Done&& done) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    done();
    benchmark::Shutdown();
    return 0;
}

// The rest of a benchmark whose runs are "BM_<peer>/<name>/run", one per
// operation k < Ops of Peer::run(Op), each iteration items() items: the
// peers, their rates, the registration, and after the runs the closing
// table of items per second with the ratio.
template <class Op, class Peer, class QibPeer, class SqlitePeer, std::size_t Ops>
int items_main(int argc, char** argv, const char* const (&names)[Ops], int (*items)()) {
    static peer_set<Peer, QibPeer, SqlitePeer> peers;
    static std::map<std::string, std::array<double, Ops>> results;
    static const char* const* op_names = names;
    static int (*count)() = items;
    struct reporter : rate_reporter {
        reporter() : rate_reporter("per_s") {}
        void record(const std::string& who, const std::string& group, const std::string&,
                    double rate) override {
            for (std::size_t k = 0; k < Ops; ++k)
                if (group == op_names[k]) results[who][k] = rate;
        }
    };
    const auto bm = [](benchmark::State& state, std::string who, Op o) {
        measure(state, peers.get(who), "per_s", static_cast<double>(count()),
                [o](Peer* p) { return p->run(o); });
    };
    return run_main<reporter>(
        argc, argv,
        [&] {
            add_peer_runs<Op>(
                static_cast<int>(Ops), [](int k) { return std::string(op_names[k]) + "/run"; }, 1,
                bm);
        },
        [] {
            peers.clear();
            print_table(
                text("%d items per run; items per second (ratio: object database / SQLite)",
                     count()),
                {.first = "run",
                 .first_width = 8,
                 .qib = "qibdb/s",
                 .sqlite = "sqlite/s",
                 .width = 12,
                 .skip_empty = false},
                static_cast<int>(Ops), [](int k) { return std::string(op_names[k]); },
                [](const char* who, int k) { return rate_of(results, who, k); });
        });
}

// The main of a benchmark of grouped runs: each operation k < ops runs once
// per peer as "BM_<peer>/" + runs().work(k), counting items(k) items per
// run as `counter`; afterwards the peers are dropped and the table is
// printed under title(), its first column first_width wide.
template <class Op, class Runs, Runs& (*runs)(), const char* counter>
int grouped_main(int argc, char** argv, int ops, std::function<double(Op)> items,
                 std::function<std::string()> title, int first_width) {
    static std::function<double(Op)> items_of;
    items_of = std::move(items);
    auto work = [](int k) { return runs().work(k); };
    auto run = [](benchmark::State& state, std::string who, Op o) {
        measure(state, runs().peers.get(who), counter, items_of(o),
                [o](auto* p) { return p->run(o); });
    };
    return run_main<grouped_reporter<Runs, runs, counter>>(
        argc, argv, [&] { add_peer_runs<Op>(ops, work, 1, +run); },
        [&] {
            runs().peers.clear();
            print_table(title(), {.first = "work", .first_width = first_width}, ops, work,
                        [](const char* who, int k) { return rate_of(runs().results, who, k); });
        });
}

}  // namespace db_bench
