// Object creations, look-ups and listings per second through the object
// database's object records, against the same work done directly in SQLite,
// in one run.
//
// A creation is db__obj_create_obj: the checks that neither the oid nor the
// name of the metatype is taken, the name into the string store, a dbid
// from sequence counter 0, the object record with its keys (oid hash, dbid,
// name) and the default file status; N creations per update transaction.
// The look-ups find objects by dbid (db__obj_get_obj), by oid
// (db__obj_oid_to_dbid, through the oid hash) and by name
// (db__obj_resolve_obj_name), all in one read transaction; the listing walks
// every object of the metatype in batches of 100 (db__obj_next_objs).
// SQLite: one table with indexes on dbid, oid hash and (name, metatype),
// the dbid counter in a table of its own, the same checks before each
// insert, the same transaction sizes, a listing resumed after the last dbid
// of each batch, WAL with synchronous=FULL (NORMAL beside "-suppress_dsync",
// where the strings file is flushed once per commit instead of written
// synchronously).
//
// After the runs a table gives operations per second and the object
// database's ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_objects_bench [--benchmark_filter=...]   (objects: OBJ_N, default 20000)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/conf/conf.h"
#include "base/core/cursor.h"
#include "base/frame/frame.h"
#include "db/db.h"
#include "ks/testing.h"
#include "ks/ks_product.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "tbs/log.h"
#include "tbs/uuid.h"

namespace {

namespace fs = std::filesystem;

// Runs six phases of object work on two kinds of peer, each owning a database in a scratch
// directory that disappears with it. The phases depend on each other: the two creation phases fill
// the database and record the dbids, and the find and list phases check against them, so peers()
// keeps a peer alive between phases. register_all fixes the order, BM_Phase runs one phase on the
// peer that peer_for supplies, and table_reporter stores the rates in results() for the final
// table. Because settings of the object database are process-wide, peer_for drops all peers when
// the mode changes.
struct scratch {
    fs::path path;
    scratch() {
        // A writable array, because mkdtemp replaces the X characters in place with a unique
        // suffix.
        char tmpl[] = "/tmp/qibdb_bench.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch() {
        // The error_code overload reports failure without throwing, which matters in a destructor;
        // a directory that cannot be removed is left behind.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& n) const { return (path / n).string(); }
};

// The objects every peer creates: an oid, a name and a metatype.
struct dataset {
    int n;
    std::vector<tbs_oid_t> oids;
    std::vector<std::string> names;
    std::vector<int> lookup_order;
    dataset() {
        const char* e = std::getenv("OBJ_N");
        // The minimum of 1000 keeps n above single_creations, so the batched phase always has
        // objects left to create. Text that is not a number reads as 0 and gives the minimum.
        n = e != nullptr ? std::max(1000, std::atoi(e)) : 20000;
        // A fixed seed: both peers, and repeated runs with the same OBJ_N, get the same oids and
        // look-up order.
        std::mt19937 rng(28);
        for (int i = 0; i < n; ++i) {
            tbs_oid_t o{};
            for (auto& b : o.node) b = static_cast<std::uint8_t>(rng());
            tbs_uuid_set_time_low(&o, rng());
            tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(rng()));
            // The top four bits are set to 1, the version of a time-based UUID, with 12 random
            // bits below; a draw ending in 0xabc gives 0x1abc.
            tbs_uuid_set_time_hi_and_version(&o,
                                             static_cast<std::uint16_t>(0x1000 | (rng() & 0xfff)));
            // The top two bits are 10, the standard UUID variant, so the byte lies between 0x80
            // and 0xbf.
            o.clock_seq_hi_and_reserved = static_cast<std::uint8_t>(0x80 | (rng() & 0x3f));
            oids.push_back(o);
            char name[48];
            std::snprintf(name, sizeof name, "element-%07d.c", i);
            names.emplace_back(name);
        }
        lookup_order.resize(static_cast<std::size_t>(n));
        // Filled with 0 .. n-1 and then shuffled, so it is a permutation: a full pass looks up
        // every object exactly once, in an order unrelated to that of creation.
        for (int i = 0; i < n; ++i) lookup_order[static_cast<std::size_t>(i)] = i;
        std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    }
};

// Built once on first use and alive until the program exits. The SQLite peer relies on this when
// it binds oids and names without copying them.
const dataset& data() {
    static dataset d;
    return d;
}

constexpr int single_creations = 200;  // one per durable transaction
constexpr int batch = 100;             // creations per transaction of the batched phase

// Objects asked for per listing step in both peers; separate from batch, which sizes the creation
// transactions.
constexpr int list_batch = 100;
// The metatype of all the objects. The SQLite statements below spell it as a literal 5, so the two
// have to change together.
constexpr qib_mtype_t file_elem = 5;

// The order is also the order of running, as register_all goes through the values from 0: the
// creations have to come before the phases that look for their objects. phase_name is indexed by
// these values and must keep the same order.
enum phase { CREATE_1, CREATE_100, FIND_DBID, FIND_OID, FIND_NAME, LIST, PHASES };
const char* const phase_name[PHASES] = {"create_1", "create_100", "find_dbid",
                                        "find_oid", "find_name",  "list"};

// A peer creates objects 0 .. k-1 in the creation phases (the single ones
// first), then looks all of them up.
class peer {
public:
    virtual ~peer() = default;
    // Creates objects [from, to) in transactions of `per` creations.
    virtual bool create(int from, int to, int per) = 0;
    // The find methods search for objects 0 .. count-1 and return true only if all were found;
    // those objects must have been created on this peer beforehand.
    virtual bool find_by_dbid(int count) = 0;
    virtual bool find_by_oid(int count) = 0;
    virtual bool find_by_name(int count) = 0;
    // Lists every object of the metatype; the count listed.
    virtual bool list(int count) = 0;
    // Empty while the peer is usable. A constructor that fails sets it instead of throwing, and
    // BM_Phase reads it both before a phase and after a failed one.
    std::string err;
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    // Lays out a private host directory and database directory, writes db.conf, points the product
    // look-up at that host, and only then creates and opens the database. The configuration must
    // be in place first, since it decides how the database writes its strings file.
    explicit qibdb_peer(bool suppressed) {
        ::mkdir(dir.file("host").c_str(), 0755);
        ::mkdir(dir.file("host/config").c_str(), 0755);
        ::mkdir(dir.file("host/log").c_str(), 0755);
        ::mkdir(dir.file("db").c_str(), 0755);
        std::FILE* conf = std::fopen(dir.file("host/config/db.conf").c_str(), "w");
        if (conf != nullptr) {
            // In the "sync" mode the file is still made but stays empty, so the defaults apply.
            if (suppressed) std::fputs("-suppress_dsync\n", conf);
            std::fclose(conf);
        }
        ::setenv("CORVANDELHOME", VELKA_PRODUCT_DIR, 1);
        host_ = dir.file("host");
        // The pointer leads into host_, so both are members: it stays valid for as long as the
        // peer lives, and host_ must not be changed after this.
        candidates_[0] = host_.c_str();
        ks_product_reset_for_test(candidates_, 1);
        const std::string db = dir.file("db");
        // The settings are the process's: read this peer's db.conf afresh, also
        // after the creation (which leaves the strings file unsynchronised).
        db_conf_reset_for_test();
        if (db_create_db_schema(nullptr, db.c_str(), nullptr, DB_SCHEMA_80) != DB_OK) {
            err = "cannot create the database";
            return;
        }
        // Creation has touched the process's settings, so they are cleared a second time and read
        // again from db.conf before the database is opened.
        db_conf_reset_for_test();
        get_config_options();
        if (db_open_db_skip_host_check("bench", db.c_str(), DB_INTENT_UPDATE, 9, &h) != DB_OK)
            err = "cannot open the database";
    }
    // The database is closed before the product look-up is reset. The scratch directory is a
    // member and so is removed only after this body has finished, when the files are no longer in
    // use. The null test covers a constructor that gave up early.
    ~qibdb_peer() override {
        if (h != nullptr) db_close_db(h);
        ks_product_reset_for_test(nullptr, 0);
    }

    bool create(int from, int to, int per) override {
        const dataset& d = data();
        // Sized for all objects at once, so the second creation phase finds the size unchanged and
        // keeps the dbids of the first.
        dbids.resize(static_cast<std::size_t>(d.n));
        for (int at = from; at < to; at += per) {
            // The last transaction may be shorter. With the defaults the batched phase covers
            // objects 200 to 19999 in 198 transactions of 100.
            const int end = std::min(to, at + per);
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
            int r = db::call(h, db::update_call("bench_create"), {}, [&](auto) {
                for (int i = at; i < end; ++i) {
                    const auto k = static_cast<std::size_t>(i);
                    dbids[k] = db__obj_create_obj_80(h, &d.oids[k], file_elem, d.names[k].c_str(),
                                                     0, 0, nullptr, 0);
                }
                return DB_OK;
            });
            if (r != DB_OK) return fail("create");
            // The commit is inside the timed work, so a phase with one creation per transaction
            // measures mostly the cost of making each one durable.
            if (db_end_trans(h) != DB_OK) return fail("commit");
        }
        return true;
    }

    bool find_by_dbid(int count) override {
        return lookups(count, [&](int i) {
            // Both start at 0, so a call that fills in nothing fails the test below. The name is
            // checked only for having a string id, not for its text.
            qib_mtype_t mtype = 0;
            db_strid_t name = 0;
            db__obj_get_obj_80(h, dbids[static_cast<std::size_t>(i)], nullptr, &mtype, &name,
                               nullptr, nullptr);
            return mtype == file_elem && name != 0;
        });
    }

    bool find_by_oid(int count) override {
        const dataset& d = data();
        return lookups(count, [&](int i) {
            const auto k = static_cast<std::size_t>(i);
            // The dbid recorded at creation is the expected answer, so finding some other object
            // counts as a failure.
            return db__obj_oid_to_dbid_80(h, &d.oids[k]) == dbids[k];
        });
    }

    bool find_by_name(int count) override {
        const dataset& d = data();
        return lookups(count, [&](int i) {
            const auto k = static_cast<std::size_t>(i);
            return db__obj_resolve_obj_name_80(h, file_elem, d.names[k].c_str(), 0) == dbids[k];
        });
    }

    bool list(int count) override {
        int listed = 0;
        int r = db::call(h, db::read_call("bench_list"), {}, [&](auto) {
            // The scoped cursor carries the position from one batch to the next. The loop tests it
            // after the call, because a null cursor means that the walk is over.
            db_scoped_cursor walk(h);
            do {
                tbs_dbid_t out[list_batch];
                int n = 0;
                db__obj_next_objs_80(h, file_elem, &walk.c, list_batch, out, &n);
                // Only the number is kept; the dbids in out are overwritten by the next batch.
                listed += n;
            } while (walk.c != nullptr);
            return DB_OK;
        });
        db_end_trans(h);
        return r == DB_OK && listed == count ? true : fail("listing");
    }

private:
    // Runs find on the objects below count in shuffled order, within one read call, and stops at
    // the first miss. With count 3 and an order beginning 4, 0, 2, 1, it skips 4, finds the other
    // three and ends there.
    template <class F>
    bool lookups(int count, F&& find) {
        const dataset& d = data();
        int found = 0;
        int r = db::call(h, db::read_call("bench_find"), {}, [&](auto) {
            for (int k = 0; k < d.n && found < count; ++k) {
                const int i = d.lookup_order[static_cast<std::size_t>(k)];
                if (i >= count) continue;
                if (!find(i)) return DB_NOT_FOUND;
                ++found;
            }
            return DB_OK;
        });
        db_end_trans(h);
        return r == DB_OK && found == count ? true : fail("look-up");
    }
    // Returns false so that a caller can record the reason and leave in one statement.
    bool fail(const char* what) {
        err = what;
        return false;
    }
    // Declared first and therefore destroyed last, after the members that refer to paths within
    // it.
    scratch dir;
    std::string host_;
    const char* candidates_[1] = {nullptr};
    db_handle* h = nullptr;
    std::vector<tbs_dbid_t> dbids;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    // Tables come first, then indexes, then statements, as preparing a statement needs its table
    // to exist. Errors from exec and prepare are not tested one by one here; they stay in err,
    // where BM_Phase finds them.
    explicit sqlite_peer(bool suppressed) {
        if (sqlite3_open(dir.file("objects.db").c_str(), &db_) != SQLITE_OK) {
            err = "sqlite3_open";
            return;
        }
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode FULL syncs the log at every commit, while NORMAL leaves that to the
        // checkpoints.
        exec(suppressed ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
        exec("CREATE TABLE seq (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
        exec("INSERT INTO seq VALUES (0, 0)");
        exec("CREATE TABLE objects (dbid INTEGER NOT NULL, oid BLOB NOT NULL, oid_hash INTEGER "
             "NOT NULL, mtype INTEGER NOT NULL, name TEXT, type INTEGER, info INTEGER, master "
             "INTEGER, fstat BLOB)");
        exec("CREATE UNIQUE INDEX objects_dbid ON objects (dbid)");
        // Not unique, unlike the dbid index: two oids may share a 32-bit hash, so oid_taken
        // compares the full oid as well.
        exec("CREATE INDEX objects_oid_hash ON objects (oid_hash)");
        exec("CREATE INDEX objects_name ON objects (name, mtype)");
        // Raises the counter and returns the new value in one statement. The counter starts at 0,
        // so the first dbid is 1 and 0 stays free to mean "none" in name_dbid and "from the start"
        // in list.
        prepare(&next_, "UPDATE seq SET value = value + 1 WHERE id = 0 RETURNING value");
        prepare(&by_name_, "SELECT dbid FROM objects WHERE name = ? AND mtype = 5");
        // Resumes by key rather than by OFFSET, so a late page costs no more than an early one.
        prepare(&page_,
                "SELECT dbid FROM objects WHERE dbid > ? AND mtype = 5 ORDER BY dbid LIMIT ?");
        prepare(&insert_,
                "INSERT INTO objects (dbid, oid, oid_hash, mtype, name, type, info, master) "
                "VALUES (?, ?, ?, 5, ?, 0, 0, 0)");
        prepare(&by_dbid_, "SELECT dbid, oid, mtype, name FROM objects WHERE dbid = ?");
        prepare(&by_hash_, "SELECT dbid, oid, mtype, name FROM objects WHERE oid_hash = ?");
    }
    ~sqlite_peer() override {
        // Statements must be finalised before the close, because sqlite3_close refuses while any
        // remain. Null pointers, left by a constructor that returned early, are accepted by both
        // calls.
        for (sqlite3_stmt* s : {next_, insert_, by_dbid_, by_hash_, by_name_, page_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    bool create(int from, int to, int per) override {
        const dataset& d = data();
        dbids.resize(static_cast<std::size_t>(d.n));
        for (int at = from; at < to; at += per) {
            const int end = std::min(to, at + per);
            if (!exec("BEGIN")) return false;
            for (int i = at; i < end; ++i) {
                // As the object database does: neither the oid nor the name taken.
                if (oid_taken(i) || name_dbid(i) != 0) return fail("taken");
                if (sqlite3_step(next_) != SQLITE_ROW) return fail("next dbid");
                const auto dbid = sqlite3_column_int64(next_, 0);
                // The dbid is already read, and SQLite finishes the update before it hands out the
                // RETURNING row, so resetting after one step loses nothing.
                sqlite3_reset(next_);
                const tbs_oid_t& oid = d.oids[static_cast<std::size_t>(i)];
                sqlite3_bind_int64(insert_, 1, dbid);
                // Bound without a copy; the oid and the name live in the dataset, which outlasts
                // the statement.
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
            // The dbid index is unique, so one step is enough and the presence of a row is the
            // whole test.
            const bool ok = sqlite3_step(by_dbid_) == SQLITE_ROW;
            sqlite3_reset(by_dbid_);
            return ok;
        });
    }

    bool find_by_oid(int count) override {
        return lookups(count, [&](int i) { return oid_taken(i); });
    }

    bool find_by_name(int count) override {
        return lookups(count,
                       [&](int i) { return name_dbid(i) == dbids[static_cast<std::size_t>(i)]; });
    }

    bool list(int count) override {
        if (!exec("BEGIN")) return false;
        // The highest dbid seen so far. Dbids start at 1, so 0 puts the first page at the
        // beginning.
        sqlite3_int64 last = 0;
        int listed = 0;
        for (bool more = true; more;) {
            sqlite3_bind_int64(page_, 1, last);
            sqlite3_bind_int(page_, 2, list_batch);
            int n = 0;
            while (sqlite3_step(page_) == SQLITE_ROW) {
                last = sqlite3_column_int64(page_, 0);
                ++n;
            }
            sqlite3_reset(page_);
            listed += n;
            // A full page may have a successor, a short one cannot. With 20,000 objects there are
            // 200 full pages and then an empty one that ends the loop.
            more = n == list_batch;
        }
        return exec("COMMIT") && listed == count ? true : fail("listing");
    }

private:
    // Narrows by hash through the index, then compares the stored bytes, so a hash collision is
    // not taken for a match. It serves both as the check before an insert and as the look-up by
    // oid.
    bool oid_taken(int i) {
        const tbs_oid_t& oid = data().oids[static_cast<std::size_t>(i)];
        sqlite3_bind_int64(by_hash_, 1, tbs_oid_to_hash32(&oid));
        bool found = false;
        while (!found && sqlite3_step(by_hash_) == SQLITE_ROW) {
            found = sqlite3_column_bytes(by_hash_, 1) == sizeof oid &&
                    std::memcmp(sqlite3_column_blob(by_hash_, 1), &oid, sizeof oid) == 0;
        }
        sqlite3_reset(by_hash_);
        return found;
    }
    sqlite3_int64 name_dbid(int i) {
        sqlite3_bind_text(by_name_, 1, data().names[static_cast<std::size_t>(i)].c_str(), -1,
                          SQLITE_STATIC);
        // Read before the reset below, which ends access to the row. A missing name gives 0, which
        // is no object's dbid.
        const sqlite3_int64 dbid =
            sqlite3_step(by_name_) == SQLITE_ROW ? sqlite3_column_int64(by_name_, 0) : 0;
        sqlite3_reset(by_name_);
        return dbid;
    }
    // The counterpart of qibdb_peer::lookups: the same order and the same skipping, inside one
    // explicit transaction, so that SQLite does not start a new one for each look-up.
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
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
        // The message is copied into err before it is freed; without one, the SQL text itself
        // shows which statement failed. Freeing a null pointer does nothing.
        err = msg != nullptr ? msg : sql;
        sqlite3_free(msg);
        return false;
    }
    void prepare(sqlite3_stmt** s, const char* sql) {
        // Returns nothing: a failure shows only in err, and a later failure replaces an earlier
        // one.
        if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) err = sqlite3_errmsg(db_);
    }
    bool fail(const char* what) {
        err = what;
        return false;
    }
    scratch dir;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* by_dbid_ = nullptr;
    sqlite3_stmt* by_hash_ = nullptr;
    sqlite3_stmt* by_name_ = nullptr;
    sqlite3_stmt* page_ = nullptr;
    std::vector<sqlite3_int64> dbids;
};

// ---- Runs ----------------------------------------------------------------------------------

// One peer per name ("qibdb" or "sqlite" with "sync" or "suppressed"), kept
// from one phase to the next.
std::map<std::string, std::unique_ptr<peer>>& peers() {
    static std::map<std::string, std::unique_ptr<peer>> p;
    return p;
}

// Returns the peer for a key such as "qibdb/sync", making it on first use. A peer whose
// constructor failed also stays in the map, so its later phases are skipped with the same message
// instead of trying again.
peer* peer_for(const std::string& who, const std::string& mode) {
    // The db.conf settings are process-wide: the peers of one mode at a time.
    static std::string current_mode;
    if (mode != current_mode) {
        // Destroys the old peers, closing their databases, before one of the new mode reads its
        // settings. Going back to an earlier mode would start with empty databases, so the runs of
        // one mode must stay together.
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

// Making the peer happens before the timed loop, so building the schema is not measured. The find
// and list phases expect both creation phases to have run on the same peer.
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
            // Objects 0 to 199 are created here and the rest by the next case, so the two ranges
            // meet without overlapping.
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
        case FIND_NAME:
            ok = p->find_by_name(n);
            ops = n;
            break;
        case LIST:
            ok = p->list(n);
            ops = n;
            break;
        default: break;
        }
        if (!ok) {
            state.SkipWithError(p->err.c_str());
            return;
        }
    }
    // kIsRate divides the count by the elapsed time, which is wall time as register_all asks for
    // real time. The count is that of a single pass, in line with the one iteration registered.
    state.counters["ops_per_s"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}

// Results: operations per second by peer, mode and phase.
std::map<std::string, std::array<double, PHASES>>& results() {
    static std::map<std::string, std::array<double, PHASES>> r;
    return r;
}

class table_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // BM_<who>/<mode>/<phase>
            const std::string n = r.benchmark_name();
            const auto a = n.find('/'), b = n.find('/', a + 1);
            if (n.compare(0, 3, "BM_") != 0 || a == std::string::npos || b == std::string::npos)
                continue;
            // For "BM_qibdb/sync/create_1/iterations:1/real_time" the slashes are at 8 and 13, so
            // the key is the 10 characters "qibdb/sync". The phase runs up to the next slash, or
            // to the end if there is none, which drops the suffixes the library adds.
            const std::string key = n.substr(3, b - 3);
            const std::string ph = n.substr(b + 1, n.find('/', b + 1) - b - 1);
            auto it = r.counters.find("ops_per_s");
            for (int i = 0; i < PHASES && it != r.counters.end(); ++i)
                if (ph == phase_name[i])
                    results()[key][static_cast<std::size_t>(i)] = it->second.value;
        }
        // The usual console lines still appear, including those of runs that ended in an error and
        // were passed over above.
        ConsoleReporter::ReportRuns(runs);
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
                // Tests with count first, because operator[] alone would add an empty entry for a
                // peer that was not run.
                return r.count(key) ? r[key][static_cast<std::size_t>(i)] : 0.0;
            };
            const double q = v("qibdb"), s = v("sqlite");
            // Leaves out phases without a result on either side, for instance those excluded by a
            // filter. If only SQLite's figure is absent, the ratio prints as 0 instead of dividing
            // by zero.
            if (q == 0 && s == 0) continue;
            std::printf("%-11s %-11s %14.0f %14.0f %8.2f\n", mode, phase_name[i], q, s,
                        s > 0 ? q / s : 0.0);
        }
    }
}

// The nesting sets the order of the runs: mode outermost, so that peer_for changes over just once,
// and phase innermost, so that a peer goes through its phases in enum order. One iteration is
// required, as a second creation pass would find its oids taken.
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
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    table_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Closes the databases and removes the scratch directories here rather than during static
    // destruction at exit. The table needs only results() and the dataset.
    peers().clear();
    print_table();
    benchmark::Shutdown();
    return 0;
}
