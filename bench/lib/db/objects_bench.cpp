// Object creations and look-ups per second through the object database,
// against the same work done directly in SQLite, in one run.
//
// A creation is what object creation does underneath: the name into the
// string store, a dbid from sequence counter 0 and an object record with its
// keys (oid hash, dbid, name); N creations per update transaction.  The
// look-ups find objects by dbid and by oid (through the oid hash) in one
// read transaction.  SQLite: one table with indexes on dbid, oid hash and
// name, the dbid counter in a table of its own, the same transaction sizes,
// WAL with synchronous=FULL (NORMAL beside "-suppress_dsync", where the
// strings file is flushed once per commit instead of written synchronously).
//
// After the runs a table gives operations per second and the object
// database's ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_objects_bench [--benchmark_filter=...]   (objects: OBJ_N, default 20000)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/engine_call.h"
#include "core/frame.h"
#include "db_bench.h"
#include "strings/str.h"
#include "sys/seq.h"
#include "tbs/log.h"
#include "tbs/uuid.h"

namespace {

// The objects every peer creates: an oid, a name and a metatype.
struct dataset {
    int n;
    std::vector<tbs_oid_t> oids;
    std::vector<std::string> names;
    std::vector<int> lookup_order;
    dataset() {
        const char* e = std::getenv("OBJ_N");
        n = e != nullptr ? std::max(1000, std::atoi(e)) : 20000;
        std::mt19937 rng(28);
        for (int i = 0; i < n; ++i) {
            tbs_oid_t o{};
            for (auto& b : o.node) b = static_cast<std::uint8_t>(rng());
            tbs_uuid_set_time_low(&o, rng());
            tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(rng()));
            tbs_uuid_set_time_hi_and_version(&o,
                                             static_cast<std::uint16_t>(0x1000 | (rng() & 0xfff)));
            o.clock_seq_hi_and_reserved = static_cast<std::uint8_t>(0x80 | (rng() & 0x3f));
            oids.push_back(o);
            char name[48];
            std::snprintf(name, sizeof name, "element-%07d.c", i);
            names.emplace_back(name);
        }
        lookup_order.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) lookup_order[static_cast<std::size_t>(i)] = i;
        std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    }
};

const dataset& data() {
    static dataset d;
    return d;
}

constexpr int single_creations = 200;  // one per durable transaction
constexpr int batch = 100;             // creations per transaction of the batched phase

enum phase { CREATE_1, CREATE_100, FIND_DBID, FIND_OID, PHASES };
const char* const phase_name[PHASES] = {"create_1", "create_100", "find_dbid", "find_oid"};

// A peer creates objects 0 .. k-1 in the creation phases (the single ones
// first), then looks all of them up.
class peer {
public:
    virtual ~peer() = default;
    // Creates objects [from, to) in transactions of `per` creations.
    virtual bool create(int from, int to, int per) = 0;
    virtual bool find_by_dbid(int count) = 0;
    virtual bool find_by_oid(int count) = 0;
    std::string err;
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    explicit qibdb_peer(bool suppressed) : q(suppressed ? "-suppress_dsync\n" : ""), h(q.h) {
        err = q.err;
    }

    bool create(int from, int to, int per) override {
        const dataset& d = data();
        dbids.resize(static_cast<std::size_t>(d.n));
        for (int at = from; at < to; at += per) {
            const int end = std::min(to, at + per);
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
            int r = db::call(h, db::update_call("bench_create"), {}, [&](auto) {
                db::eng e(h);
                for (int i = at; i < end; ++i) {
                    schema80::object::record rec{};
                    rec.oid = d.oids[static_cast<std::size_t>(i)];
                    rec.oid_hash = tbs_oid_to_hash32(&rec.oid);
                    rec.mtype = 5;
                    rec.name =
                        db__str_store_ascii_str_80(h, d.names[static_cast<std::size_t>(i)].c_str());
                    rec.dbid = static_cast<tbs_dbid_t>(db__seq_gen_seq_num_80(h, DB_SEQ_OBJ_DBID));
                    rec.fs_word0 = 0xffffffffu;
                    e.fillnew(schema80::object::rec, &rec);
                    e.keystore(schema80::object::name);
                    dbids[static_cast<std::size_t>(i)] = rec.dbid;
                }
                return DB_OK;
            });
            if (r != DB_OK) return fail("create");
            if (db_end_trans(h) != DB_OK) return fail("commit");
        }
        return true;
    }

    bool find_by_dbid(int count) override {
        return lookups(count, [&](db::eng& e, int i) {
            tbs_dbid_t dbid = dbids[static_cast<std::size_t>(i)];
            if (!e.keyfind(schema80::object::dbid, &dbid)) return false;
            schema80::object::record rec{};
            e.recread(&rec);
            return rec.dbid == dbid;
        });
    }

    bool find_by_oid(int count) override {
        const dataset& d = data();
        return lookups(count, [&](db::eng& e, int i) {
            const tbs_oid_t& oid = d.oids[static_cast<std::size_t>(i)];
            std::uint32_t hash = tbs_oid_to_hash32(&oid);
            for (bool on = e.keyfind(schema80::object::oid_hash, &hash); on;
                 on = e.keynext(schema80::object::oid_hash)) {
                schema80::object::record rec{};
                e.recread(&rec);
                if (rec.oid_hash != hash) return false;
                if (tbs_oid_eq(&rec.oid, &oid)) return true;
            }
            return false;
        });
    }

private:
    template <class F>
    bool lookups(int count, F&& find) {
        const dataset& d = data();
        int found = 0;
        int r = db::call(h, db::read_call("bench_find"), {}, [&](auto) {
            db::eng e(h);
            for (int k = 0; k < d.n && found < count; ++k) {
                const int i = d.lookup_order[static_cast<std::size_t>(k)];
                if (i >= count) continue;
                if (!find(e, i)) return DB_NOT_FOUND;
                ++found;
            }
            return DB_OK;
        });
        db_end_trans(h);
        return r == DB_OK && found == count ? true : fail("look-up");
    }
    bool fail(const char* what) {
        err = what;
        return false;
    }
    db_bench::qib_db q;
    db_handle* h;
    std::vector<tbs_dbid_t> dbids;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    explicit sqlite_peer(bool suppressed) : sq("objects.db") {
        exec("PRAGMA journal_mode=WAL");
        exec(suppressed ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
        exec("CREATE TABLE seq (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
        exec("INSERT INTO seq VALUES (0, 0)");
        exec("CREATE TABLE objects (dbid INTEGER NOT NULL, oid BLOB NOT NULL, oid_hash INTEGER "
             "NOT NULL, mtype INTEGER NOT NULL, name TEXT, type INTEGER, info INTEGER, master "
             "INTEGER, fstat BLOB)");
        exec("CREATE UNIQUE INDEX objects_dbid ON objects (dbid)");
        exec("CREATE INDEX objects_oid_hash ON objects (oid_hash)");
        exec("CREATE INDEX objects_name ON objects (name)");
        sq.prepare(&next_, "UPDATE seq SET value = value + 1 WHERE id = 0 RETURNING value");
        sq.prepare(&insert_,
                   "INSERT INTO objects (dbid, oid, oid_hash, mtype, name, type, info, master) "
                   "VALUES (?, ?, ?, 5, ?, 0, 0, 0)");
        sq.prepare(&by_dbid_, "SELECT dbid, oid, mtype, name FROM objects WHERE dbid = ?");
        sq.prepare(&by_hash_, "SELECT dbid, oid, mtype, name FROM objects WHERE oid_hash = ?");
        err = sq.err;
    }

    bool create(int from, int to, int per) override {
        const dataset& d = data();
        dbids.resize(static_cast<std::size_t>(d.n));
        for (int at = from; at < to; at += per) {
            const int end = std::min(to, at + per);
            if (!exec("BEGIN")) return false;
            for (int i = at; i < end; ++i) {
                if (sqlite3_step(next_) != SQLITE_ROW) return fail("next dbid");
                const auto dbid = sqlite3_column_int64(next_, 0);
                sqlite3_reset(next_);
                const tbs_oid_t& oid = d.oids[static_cast<std::size_t>(i)];
                sqlite3_bind_int64(insert_, 1, dbid);
                sqlite3_bind_blob(insert_, 2, &oid, sizeof oid, SQLITE_STATIC);
                sqlite3_bind_int64(insert_, 3, tbs_oid_to_hash32(&oid));
                sqlite3_bind_text(insert_, 4, d.names[static_cast<std::size_t>(i)].c_str(), -1,
                                  SQLITE_STATIC);
                if (sqlite3_step(insert_) != SQLITE_DONE) return fail("insert");
                sqlite3_reset(insert_);
                dbids[static_cast<std::size_t>(i)] = dbid;
            }
            if (!exec("COMMIT")) return false;
        }
        return true;
    }

    bool find_by_dbid(int count) override {
        return lookups(count, [&](int i) {
            sqlite3_bind_int64(by_dbid_, 1, dbids[static_cast<std::size_t>(i)]);
            const bool ok = sqlite3_step(by_dbid_) == SQLITE_ROW;
            sqlite3_reset(by_dbid_);
            return ok;
        });
    }

    bool find_by_oid(int count) override {
        const dataset& d = data();
        return lookups(count, [&](int i) {
            const tbs_oid_t& oid = d.oids[static_cast<std::size_t>(i)];
            sqlite3_bind_int64(by_hash_, 1, tbs_oid_to_hash32(&oid));
            bool ok = false;
            while (!ok && sqlite3_step(by_hash_) == SQLITE_ROW) {
                ok = sqlite3_column_bytes(by_hash_, 1) == sizeof oid &&
                     std::memcmp(sqlite3_column_blob(by_hash_, 1), &oid, sizeof oid) == 0;
            }
            sqlite3_reset(by_hash_);
            return ok;
        });
    }

private:
    template <class F>
    bool lookups(int count, F&& find) {
        const dataset& d = data();
        if (!exec("BEGIN")) return false;
        int found = 0;
        for (int k = 0; k < d.n && found < count; ++k) {
            const int i = d.lookup_order[static_cast<std::size_t>(k)];
            if (i >= count) continue;
            if (!find(i)) return fail("look-up");
            ++found;
        }
        return exec("COMMIT") && found == count;
    }
    bool exec(const char* sql) {
        if (sq.exec(sql)) return true;
        err = sq.err;
        return false;
    }
    bool fail(const char* what) {
        err = what;
        return false;
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* by_dbid_ = nullptr;
    sqlite3_stmt* by_hash_ = nullptr;
    std::vector<sqlite3_int64> dbids;
};

// ---- Runs ----------------------------------------------------------------------------------

// One peer per name ("qibdb" or "sqlite" with "sync" or "suppressed"), kept
// from one phase to the next.
std::map<std::string, std::unique_ptr<peer>>& peers() {
    static std::map<std::string, std::unique_ptr<peer>> p;
    return p;
}

peer* peer_for(const std::string& who, const std::string& mode) {
    // The db.conf settings are process-wide: the peers of one mode at a time.
    static std::string current_mode;
    if (mode != current_mode) {
        peers().clear();
        current_mode = mode;
    }
    auto& p = peers()[who + "/" + mode];
    if (!p) {
        const bool suppressed = mode == "suppressed";
        if (who == "qibdb") {
            p = std::make_unique<qibdb_peer>(suppressed);
        } else {
            p = std::make_unique<sqlite_peer>(suppressed);
        }
    }
    return p.get();
}

void BM_Phase(benchmark::State& state, std::string who, std::string mode, phase ph) {
    peer* p = peer_for(who, mode);
    if (!p->err.empty()) {
        state.SkipWithError(p->err.c_str());
        return;
    }
    const int n = data().n;
    long ops = 0;
    for (auto _ : state) {
        bool ok = false;
        switch (ph) {
        case CREATE_1:
            ok = p->create(0, single_creations, 1);
            ops = single_creations;
            break;
        case CREATE_100:
            ok = p->create(single_creations, n, batch);
            ops = n - single_creations;
            break;
        case FIND_DBID:
            ok = p->find_by_dbid(n);
            ops = n;
            break;
        case FIND_OID:
            ok = p->find_by_oid(n);
            ops = n;
            break;
        default: break;
        }
        if (!ok) {
            state.SkipWithError(p->err.c_str());
            return;
        }
    }
    state.counters["ops_per_s"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}

// Results: operations per second by peer, mode and phase.
std::map<std::string, std::array<double, PHASES>>& results() {
    static std::map<std::string, std::array<double, PHASES>> r;
    return r;
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("ops_per_s") {}

protected:
    void record(const std::string& who, const std::string& mode, const std::string& ph,
                double rate) override {
        for (int i = 0; i < PHASES; ++i)
            if (ph == phase_name[i])
                results()[who + "/" + mode][static_cast<std::size_t>(i)] = rate;
    }
};

void print_table() {
    auto& r = results();
    std::printf("\n%d objects; operations per second (ratio: object database / SQLite)\n",
                data().n);
    std::printf("%-11s %-11s %14s %14s %8s\n", "mode", "phase", "qibdb", "sqlite", "ratio");
    for (const char* mode : {"sync", "suppressed"}) {
        for (int i = 0; i < PHASES; ++i) {
            auto v = [&](const std::string& who) {
                const std::string key = who + "/" + mode;
                return r.count(key) ? r[key][static_cast<std::size_t>(i)] : 0.0;
            };
            const double q = v("qibdb"), s = v("sqlite");
            if (q == 0 && s == 0) continue;
            std::printf("%-11s %-11s %14.0f %14.0f %8.2f\n", mode, phase_name[i], q, s,
                        s > 0 ? q / s : 0.0);
        }
    }
}

void register_all() {
    for (const char* mode : {"sync", "suppressed"})
        for (const char* who : {"qibdb", "sqlite"})
            for (int i = 0; i < PHASES; ++i)
                benchmark::RegisterBenchmark(
                    (std::string("BM_") + who + "/" + mode + "/" + phase_name[i]).c_str(), BM_Phase,
                    std::string(who), std::string(mode), static_cast<phase>(i))
                    ->Iterations(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        peers().clear();
        print_table();
    });
}
