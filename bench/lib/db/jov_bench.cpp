// Walks of the change-management stream tree through the object database,
// against a recursive query on the same tree in SQLite, in one run:
//   desc   every stream below the root (the post-order descendant walk);
//   acts   every jov activity of the root and of every stream below it.
// over two trees of streams, each stream holding one jov activity:
//   chain  a chain of JOV_DEPTH streams (default 1,000) below the root;
//   tree   JOV_N streams (default 10,000) in a tree of fan-out 10 (stream i
//          under stream (i - 1) / 10, the root is stream 0).
//
// The object database lists in batches of JOV_BATCH (default 100) until
// the cursor closes, all calls of one scan in one read transaction; the
// walks keep nothing but the cursor between calls and go up through each
// stream's owner.  SQLite keeps streams (dbid, parent) and activities
// (dbid, stream), both indexed by their parent, and answers each scan with
// one recursive common-table query stepped to its end.
//
// After the runs a table gives the calls per scan, the time per scan and
// the object database's ratio to SQLite (above 1: the object database is
// faster).
//
//   lib_db_jov_bench [--benchmark_filter=...]
//   (JOV_N, JOV_DEPTH, JOV_BATCH; scans per run: JOV_ITERATIONS, default 5)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/core/cursor.h"
#include "base/frame/frame.h"
#include "db_bench.h"
#include "cm/jovact/jovact.h"
#include "objects/obj/obj.h"
#include "cm/stream/stream.h"

namespace {

enum shape { CHAIN, TREE, SHAPES };
const char* const shape_name[SHAPES] = {"chain", "tree"};
enum walk { DESC, ACTS, WALKS };
const char* const walk_name[WALKS] = {"desc", "acts"};

int env_int(const char* name, int fallback, int least) {
    const char* e = std::getenv(name);
    return e != nullptr ? std::max(least, std::atoi(e)) : fallback;
}

struct dataset {
    int streams[SHAPES];  // streams below the root
    int batch;
    dataset() {
        streams[CHAIN] = env_int("JOV_DEPTH", 1000, 1);
        streams[TREE] = env_int("JOV_N", 10000, 1);
        batch = env_int("JOV_BATCH", 100, 1);
    }
    // The parent of stream i (1..n) of the shape; the root is 0.
    static int parent(shape s, int i) { return s == CHAIN ? i - 1 : (i - 1) / 10; }
    // Entries one scan lists.
    int expected(shape s, walk w) const { return streams[s] + (w == ACTS ? 1 : 0); }
};

const dataset& data() {
    static dataset d;
    return d;
}

constexpr int build_batch = 2000;  // streams made per transaction while building

class peer : public db_bench::peer_base {
public:
    // One whole scan; false on failure or a wrong count.
    virtual bool run(shape s, walk w) = 0;
    long calls = 0;  // listing calls (or statements) made by the last scan
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n") {
        err = q.err;
        for (int s = 0; s < SHAPES && err.empty(); ++s) build(static_cast<shape>(s));
    }

    bool run(shape s, walk w) override {
        db_handle* h = q.h;
        const int batch = data().batch;
        std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
        long listed = 0;
        calls = 0;
        const tbs_dbid_t root = roots_[s];
        const int r = db::call(h, db::read_call("bench_walk"), {}, [&](auto) {
            db_cursor* c = nullptr;
            do {
                int count = 0;
                const int got = w == DESC ? db__jov_stream_get_child_streams_rec_80(
                                                h, root, &c, batch, out.data(), &count)
                                          : db__jov_stream_get_child_activities_rec_80(
                                                h, root, &c, batch, out.data(), &count);
                ++calls;
                if (got != DB_OK) {
                    db__cursor_close(h, &c);
                    return got;
                }
                listed += count;
            } while (c != nullptr);
            return DB_OK;
        });
        db_end_trans(h);
        if (r != DB_OK) return fail("walk");
        return listed == data().expected(s, w) ? true : fail("a walk listed a wrong count");
    }

private:
    void build(shape s) {
        db_handle* h = q.h;
        const int n = data().streams[s];
        std::vector<tbs_dbid_t> streams;
        for (int done = -1; done <= n && err.empty();) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
                err = "start";
                return;
            }
            const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
                for (int k = 0; k < build_batch && done <= n; ++k, ++done) {
                    if (done < 0) {
                        project_ = objects_.create(QIB_MTYPE_JOV_PROJECT);
                        continue;
                    }
                    const tbs_dbid_t st = objects_.create(QIB_MTYPE_JOV_STREAM);
                    const tbs_dbid_t parent =
                        done == 0 ? project_
                                  : streams[static_cast<std::size_t>(dataset::parent(s, done))];
                    qib_jov_stream_info_t si{nullptr, parent, 0, 0};
                    db__jov_stream_set_info_80(h, st, &si);
                    streams.push_back(st);
                    const tbs_dbid_t act = objects_.create(QIB_MTYPE_JOV_ACTIVITY);
                    qib_jov_activity_info_t ai{nullptr, st, 0, 0};
                    db__jov_activity_set_info_80(h, act, &ai);
                }
                return DB_OK;
            });
            if (r != DB_OK || db_end_trans(h) != DB_OK) err = "build";
        }
        if (err.empty()) roots_[s] = streams.front();
    }

    db_bench::qib_db q;
    db_bench::object_maker objects_{q.h};
    tbs_dbid_t project_ = 0;
    std::array<tbs_dbid_t, SHAPES> roots_{};
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("jov.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=NORMAL");
        sq.exec("CREATE TABLE streams (dbid INTEGER PRIMARY KEY, parent INTEGER NOT NULL)");
        sq.exec("CREATE INDEX streams_parent ON streams (parent)");
        sq.exec("CREATE TABLE activities (dbid INTEGER PRIMARY KEY, stream INTEGER NOT NULL)");
        sq.exec("CREATE INDEX activities_stream ON activities (stream)");
        sq.prepare(&desc_,
                   "WITH RECURSIVE below(id) AS (SELECT dbid FROM streams WHERE parent = ?1 "
                   "UNION ALL SELECT s.dbid FROM streams s JOIN below ON s.parent = below.id) "
                   "SELECT id FROM below");
        sq.prepare(&acts_, "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT s.dbid FROM "
                           "streams s JOIN below ON s.parent = below.id) "
                           "SELECT a.dbid FROM below JOIN activities a ON a.stream = below.id");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    bool run(shape s, walk w) override {
        if (!sq.exec("BEGIN")) return fail("begin");
        sqlite3_stmt* st = w == DESC ? desc_ : acts_;
        sqlite3_bind_int64(st, 1, root(s));
        long listed = 0;
        int rc = 0;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) listed += sqlite3_column_int64(st, 0) != 0;
        sqlite3_reset(st);
        calls = 1;
        if (!sq.exec("COMMIT") || rc != SQLITE_DONE) return fail("walk");
        return listed == data().expected(s, w) ? true : fail("a walk listed a wrong count");
    }

private:
    // Stream i of the shape (the root is 0), its activity and the project.
    static sqlite3_int64 stream_of(int s, int i) { return 1000000LL * (s + 1) + i; }
    static sqlite3_int64 activity_of(int s, int i) { return 1000000LL * (s + 3) + i; }
    static sqlite3_int64 root(int s) { return stream_of(s, 0); }

    void build() {
        sqlite3_stmt *add_stream = nullptr, *add_act = nullptr;
        sq.prepare(&add_stream, "INSERT INTO streams VALUES (?, ?)");
        sq.prepare(&add_act, "INSERT INTO activities VALUES (?, ?)");
        if (!sq.err.empty()) return;
        auto add = [&](sqlite3_stmt* st, sqlite3_int64 a, sqlite3_int64 b) {
            sqlite3_bind_int64(st, 1, a);
            sqlite3_bind_int64(st, 2, b);
            if (sqlite3_step(st) != SQLITE_DONE && sq.err.empty()) sq.err = sqlite3_errmsg(sq.db);
            sqlite3_reset(st);
        };
        sq.exec("BEGIN");
        for (int s = 0; s < SHAPES; ++s) {
            const auto sh = static_cast<shape>(s);
            for (int i = 0; i <= data().streams[s] && sq.err.empty(); ++i) {
                add(add_stream, stream_of(s, i),
                    i == 0 ? -1 - s : stream_of(s, dataset::parent(sh, i)));
                add(add_act, activity_of(s, i), stream_of(s, i));
            }
        }
        sq.exec("COMMIT");
    }

    db_bench::sqlite_db sq;
    sqlite3_stmt *desc_ = nullptr, *acts_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

struct figures {
    double scans_per_s = 0;
    long calls = 0;
};
std::map<std::string, std::array<std::array<figures, WALKS>, SHAPES>>& results() {
    static std::map<std::string, std::array<std::array<figures, WALKS>, SHAPES>> r;
    return r;
}

void BM_Walk(benchmark::State& state, std::string who, shape s, walk w) {
    peer* p = peers().get(who);
    db_bench::measure(state, p, "scans_per_s", 1.0, [s, w](peer* x) { return x->run(s, w); });
    state.counters["calls_per_scan"] = static_cast<double>(p->calls);
    results()[who][s][w].calls = p->calls;
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("scans_per_s") {}

protected:
    void record(const std::string& who, const std::string& group, const std::string& what,
                double rate) override {
        for (int s = 0; s < SHAPES; ++s)
            for (int w = 0; w < WALKS; ++w)
                if (group == shape_name[s] && what == walk_name[w])
                    results()[who][static_cast<std::size_t>(s)][static_cast<std::size_t>(w)]
                        .scans_per_s = rate;
    }
};

void print_table() {
    auto& r = results();
    const dataset& d = data();
    std::printf("\nchain of %d streams, tree of %d streams (fan-out 10), one activity each, "
                "batches of %d\n(ms per scan; ratio: SQLite time / object database time)\n",
                d.streams[CHAIN], d.streams[TREE], d.batch);
    std::printf("%-12s %8s %12s %12s %12s %8s\n", "scan", "entries", "qibdb calls", "qibdb ms",
                "sqlite ms", "ratio");
    for (int s = 0; s < SHAPES; ++s)
        for (int w = 0; w < WALKS; ++w) {
            auto fig = [&](const char* who) {
                return r.count(who)
                           ? r[who][static_cast<std::size_t>(s)][static_cast<std::size_t>(w)]
                           : figures{};
            };
            const figures q = fig("qibdb"), sq = fig("sqlite");
            if (q.scans_per_s == 0 && sq.scans_per_s == 0) continue;
            auto ms = [](const figures& f) { return f.scans_per_s > 0 ? 1e3 / f.scans_per_s : 0; };
            const std::string name = std::string(shape_name[s]) + "/" + walk_name[w];
            std::printf("%-12s %8d %12ld %12.3f %12.3f %8.2f\n", name.c_str(),
                        d.expected(static_cast<shape>(s), static_cast<walk>(w)), q.calls, ms(q),
                        ms(sq), ms(q) > 0 ? ms(sq) / ms(q) : 0.0);
        }
}

void register_all() {
    const int iterations = env_int("JOV_ITERATIONS", 5, 1);
    for (const char* who : {"qibdb", "sqlite"})
        for (int s = 0; s < SHAPES; ++s)
            for (int w = 0; w < WALKS; ++w)
                db_bench::add_run(
                    std::string("BM_") + who + "/" + shape_name[s] + "/" + walk_name[w], iterations,
                    BM_Walk, std::string(who), static_cast<shape>(s), static_cast<walk>(w));
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        peers().clear();
        print_table();
    });
}
