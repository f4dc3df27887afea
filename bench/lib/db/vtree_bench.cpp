// The version-tree searches per second through the object database, against
// the same searches in SQLite, in one run: the latest version of a branch,
// the version of a number and the predecessor of a version, on one branch of
// 100,000 versions and on 10,000 branches of 10 versions each.
//
// The object database holds real objects (object record, version record on
// its branch, branch records sprouted from the element); the searches run in
// one read transaction through the version module's operations.  SQLite: a
// versions table with an index on (branch, number) and a branches table
// keyed by dbid, the same searches as prepared statements in one read
// transaction: latest = the highest number of the branch not checked out,
// number = the row of (branch, number), predecessor = the version's row, then
// the next lower number of its branch or its branch's sprout version.
//
// After the runs a table gives searches per second and the object database's
// ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_vtree_bench [--benchmark_filter=...]
//   (versions: VT_N, default 100000; runs of each search: VT_ITERATIONS, default 1)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "objects/branch/branch.h"
#include "base/frame/frame.h"
#include "db_bench.h"
#include "objects/obj/obj.h"
#include "tbs/uuid.h"
#include "objects/version/version.h"

namespace {

// The two shapes of tree and the searches, the same for every peer.
enum shape { ONE_BRANCH, MANY_BRANCHES, SHAPES };
// Indexed by the shape enum. The same strings go into the benchmark names in register_all and are
// matched back to indices in table_reporter::record, so renaming one here changes both together.
const char* const shape_name[SHAPES] = {"one_branch", "many_branches"};
enum op { LATEST, NUMBER, PRED, OPS };
const char* const op_name[OPS] = {"latest", "number", "pred"};

// Both peers read the same dataset, so they answer the same searches in the same order and their
// rates can be compared directly.
struct dataset {
    int versions;  // in each shape
    int per_branch[SHAPES];
    int searches;
    // Search i of a shape: a branch index and a version number on it.
    std::vector<std::pair<int, int>> picks[SHAPES];
    dataset() {
        const char* e = std::getenv("VT_N");
        // atoi gives 0 for text that is not a number, and the floor of 1000 then applies: VT_N=50
        // and VT_N=abc both give 1000 versions.
        versions = e != nullptr ? std::max(1000, std::atoi(e)) : 100000;
        per_branch[ONE_BRANCH] = versions;
        per_branch[MANY_BRANCHES] = 10;
        searches = versions;
        // A fixed seed makes the picks the same in each run for a given VT_N.
        std::mt19937 rng(30);
        for (int s = 0; s < SHAPES; ++s) {
            // The division rounds down, so picks fall on whole branches only: 1005 versions at 10
            // per branch give 100 branches, with branch indices 0 to 99 and numbers 0 to 9.
            const int branches = versions / per_branch[s];
            for (int i = 0; i < searches; ++i)
                picks[s].emplace_back(
                    static_cast<int>(rng() % static_cast<unsigned>(branches)),
                    static_cast<int>(rng() % static_cast<unsigned>(per_branch[s])));
        }
    }
    int branches(int s) const { return versions / per_branch[s]; }
};

const dataset& data() {
    // Built on the first call, which is when VT_N is read; later calls return the same object.
    static dataset d;
    return d;
}

constexpr int build_batch = 2000;  // versions appended per transaction while building

// One database under test. A subclass builds its data in its constructor and leaves the reason in
// err if that fails, so err must be checked before run is called.
class peer {
public:
    virtual ~peer() = default;
    // Runs every search of the op on the shape; false with err on failure.
    virtual bool run(int s, op o) = 0;
    std::string err;

protected:
    // Returns false in every case, so that run can record the reason and leave in one statement.
    bool fail(const char* what) {
        err = what;
        return false;
    }
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    // Building is not measured; the strings file is flushed once per commit.
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) {
        // An error from opening the database is taken over first, which keeps the loop below from
        // building on a handle that did not open.
        err = q.err;
        for (int s = 0; s < SHAPES && err.empty(); ++s) build(s);
    }

    // Counts the searches that gave a result and compares the count with the number of picks, so a
    // search that silently misses fails the run instead of making it look fast.
    bool run(int s, op o) override {
        const dataset& d = data();
        long found = 0;
        const int r = db::call(h, db::read_call("bench_search"), {}, [&](auto) {
            for (const auto& [bi, num] : d.picks[s]) {
                const tbs_dbid_t b = branches_[s][static_cast<std::size_t>(bi)];
                if (o == LATEST) {
                    found += db__ver_get_latest_bra_ver_80(h, b, nullptr, nullptr) != 0;
                } else if (o == NUMBER) {
                    found += db__ver_gen_num_to_dbid_80(h, b, num) != 0;
                } else {
                    tbs_dbid_t pred = 0;
                    int checked_out = 0, same = 0;
                    db__ver_get_pred_ver_80(h, version_of(s, bi, num), &pred, &checked_out, &same);
                    // Number 0 is the first version of its branch and has no lower one, so a zero
                    // predecessor is accepted there. For a higher number a zero predecessor is a
                    // miss.
                    found += pred != 0 || num == 0;
                }
            }
            return DB_OK;
        });
        // The transaction is ended before r is looked at, so a failed run goes through here as
        // well.
        db_end_trans(h);
        if (r != DB_OK) return fail("search");
        return found == d.searches ? true : fail("a search found nothing");
    }

private:
    // Relies on build appending versions branch by branch in number order. With 10 per branch,
    // branch 3 and number 7 are at index 3 * 10 + 7 = 37.
    tbs_dbid_t version_of(int s, int bi, int num) const {
        return versions_[s][static_cast<std::size_t>(bi * data().per_branch[s] + num)];
    }
    // Makes identifiers from a counter instead of the clock. The whole counter goes into the low
    // time field, so the values differ until 32 bits wrap around; the upper 16 bits are repeated
    // in the middle field. Counter 65537 gives low 0x00010001 and middle 1.
    tbs_oid_t next_oid() {
        ++oids_;
        tbs_oid_t o{};
        tbs_uuid_set_time_low(&o, oids_);
        tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(oids_ >> 16));
        tbs_uuid_set_time_hi_and_version(&o, 0x1000);
        o.clock_seq_hi_and_reserved = 0x80;
        return o;
    }
    // Each object gets a fresh oid. The type argument stays 0 except for branches, which pass
    // their own.
    tbs_dbid_t create(qib_mtype_t mtype, tbs_dbid_t type = 0) {
        const tbs_oid_t oid = next_oid();
        return db__obj_create_obj_80(h, &oid, mtype, nullptr, type, 0, nullptr, 0);
    }
    // Each branch of the shape on an element of its own, its versions
    // appended in transactions of build_batch.
    void build(int s) {
        const dataset& d = data();
        const int per = d.per_branch[s];
        int made = 0;
        // One pass is one transaction. made runs on across passes, so a branch may be filled by
        // many transactions: 100,000 versions in batches of 2000 take 50 of them, all on the
        // single branch of the first shape.
        while (made < d.versions && err.empty()) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
                err = "start";
                return;
            }
            const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
                for (int k = 0; k < build_batch && made < d.versions; ++k, ++made) {
                    // True at the first version of each branch: with 10 per branch at made = 0,
                    // 10, 20 and so on. The element and branch must exist and be sprouted before
                    // the append below uses branches_[s].back().
                    if (made % per == 0) {
                        const tbs_dbid_t e = create(5);
                        const tbs_dbid_t b = create(QIB_MTYPE_BRANCH, 0x20000001);
                        db__bra_sprout_bra_80(h, b, e, 0);
                        branches_[s].push_back(b);
                    }
                    const tbs_dbid_t v = create(QIB_MTYPE_VERSION);
                    // The time grows by one second per version, so versions are appended in rising
                    // time order.
                    const tbs_timeval_t t{1000000 + made, 0};
                    db__ver_append_ver_to_bra_80(h, v, branches_[s].back(), &t);
                    // The push order is the lookup order of version_of; a version created but not
                    // pushed here would shift the index of all later ones.
                    versions_[s].push_back(v);
                }
                return DB_OK;
            });
            // Setting err also ends the loop, and the constructor then skips the remaining shape.
            if (r != DB_OK || db_end_trans(h) != DB_OK) err = "build";
        }
    }

    // Must stay declared before h: members are initialised in declaration order, and h is copied
    // from q.h.
    db_bench::qib_db q;
    db_handle* h;
    // Not reset between the shapes, so objects of the second shape do not repeat oids of the
    // first.
    std::uint32_t oids_ = 0;
    std::vector<tbs_dbid_t> branches_[SHAPES];
    std::vector<tbs_dbid_t> versions_[SHAPES];
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    // The order matters: SQLite compiles a statement against the existing schema, so the tables
    // must be there before the searches are prepared.
    sqlite_peer() : sq("vtree.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        // In WAL mode this setting leaves out the sync at each commit and syncs at checkpoints.
        sq.exec("PRAGMA synchronous=NORMAL");
        sq.exec("CREATE TABLE branches (dbid INTEGER PRIMARY KEY, elem INTEGER NOT NULL, sprout "
                "INTEGER NOT NULL, next_num INTEGER NOT NULL)");
        sq.exec("CREATE TABLE versions (dbid INTEGER PRIMARY KEY, elem INTEGER NOT NULL, branch "
                "INTEGER NOT NULL, num INTEGER NOT NULL, container INTEGER NOT NULL, ctime_sec "
                "INTEGER NOT NULL, ctime_usec INTEGER NOT NULL, checked_out INTEGER NOT NULL)");
        // Serves all three searches by branch: equality on branch with num in index order lets the
        // latest and next lower version be found by a seek, without sorting.
        sq.exec("CREATE INDEX versions_branch_num ON versions (branch, num)");
        sq.prepare(&latest_,
                   "SELECT dbid FROM versions WHERE branch = ? AND checked_out = 0 ORDER BY num "
                   "DESC LIMIT 1");
        // checked_out is fetched along with the dbid because run counts a row only when it is 0.
        sq.prepare(&number_, "SELECT dbid, checked_out FROM versions WHERE branch = ? AND num = ?");
        sq.prepare(&version_, "SELECT branch, num, checked_out FROM versions WHERE dbid = ?");
        sq.prepare(&lower_,
                   "SELECT dbid FROM versions WHERE branch = ? AND num < ? AND num >= 0 ORDER BY "
                   "num DESC LIMIT 1");
        sq.prepare(&sprout_, "SELECT sprout FROM branches WHERE dbid = ?");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    bool run(int s, op o) override {
        const dataset& d = data();
        // An explicit transaction spans all the searches; without it each statement would open and
        // close a read transaction of its own.
        if (!sq.exec("BEGIN")) return fail("begin");
        long found = 0;
        for (const auto& [bi, num] : d.picks[s]) {
            const sqlite3_int64 b = branch_of(s, bi);
            if (o == LATEST) {
                sqlite3_bind_int64(latest_, 1, b);
                found += sqlite3_step(latest_) == SQLITE_ROW;
                // A statement must be reset before it can be bound again, and sqlite3_bind fails
                // on one that is still stepping. Each search here therefore ends with a reset.
                sqlite3_reset(latest_);
            } else if (o == NUMBER) {
                sqlite3_bind_int64(number_, 1, b);
                sqlite3_bind_int(number_, 2, num);
                found += sqlite3_step(number_) == SQLITE_ROW && sqlite3_column_int(number_, 1) == 0;
                sqlite3_reset(number_);
            } else {
                found += pred(version_of(s, bi, num)) != 0 || num == 0;
            }
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        return found == d.searches ? true : fail("a search found nothing");
    }

private:
    // Branch and version dbids: the shapes numbered apart.
    static sqlite3_int64 branch_of(int s, int bi) { return (s + 1) * 10000000LL + bi; }
    // Computed rather than stored, since build assigns dbids by the same formula. For shape 1,
    // branch 3 and number 7 the result is 200000000 + 3 * 10 + 7 = 200000037. The casts keep the
    // arithmetic in 64 bits.
    static sqlite3_int64 version_of(int s, int bi, int num) {
        return (s + 1) * 100000000LL + static_cast<sqlite3_int64>(bi) * data().per_branch[s] + num;
    }
    // Takes two or three statements. Number 7 of a branch reads its own row, then finds number 6
    // through lower_. Number 0 skips lower_ and returns the branch's sprout, which build sets to
    // 0; run accepts that zero because num is 0.
    sqlite3_int64 pred(sqlite3_int64 v) {
        sqlite3_bind_int64(version_, 1, v);
        if (sqlite3_step(version_) != SQLITE_ROW) {
            sqlite3_reset(version_);
            return 0;
        }
        const sqlite3_int64 b = sqlite3_column_int64(version_, 0);
        const int num = sqlite3_column_int(version_, 1);
        sqlite3_reset(version_);
        sqlite3_int64 p = 0;
        if (num > 0) {
            sqlite3_bind_int64(lower_, 1, b);
            sqlite3_bind_int(lower_, 2, num);
            if (sqlite3_step(lower_) == SQLITE_ROW) p = sqlite3_column_int64(lower_, 0);
            sqlite3_reset(lower_);
            // The sprout version is consulted only when no lower number exists on the branch.
            if (p != 0) return p;
        }
        sqlite3_bind_int64(sprout_, 1, b);
        if (sqlite3_step(sprout_) == SQLITE_ROW) p = sqlite3_column_int64(sprout_, 0);
        sqlite3_reset(sprout_);
        return p;
    }
    void build() {
        const dataset& d = data();
        sqlite3_stmt* add_branch = nullptr;
        sqlite3_stmt* add_version = nullptr;
        sq.prepare(&add_branch, "INSERT INTO branches VALUES (?, ?, 0, ?)");
        // The fixed zeros are container, ctime_usec and checked_out. With no version checked out,
        // the latest and number searches must find a row for each pick.
        sq.prepare(&add_version, "INSERT INTO versions VALUES (?, ?, ?, ?, 0, ?, 0, 0)");
        for (int s = 0; s < SHAPES && sq.err.empty(); ++s) {
            // One transaction per shape, so the inserts do not each commit on their own.
            sq.exec("BEGIN");
            for (int bi = 0; bi < d.branches(s); ++bi) {
                sqlite3_bind_int64(add_branch, 1, branch_of(s, bi));
                sqlite3_bind_int64(add_branch, 2, branch_of(s, bi) + 5000000);
                sqlite3_bind_int(add_branch, 3, d.per_branch[s]);
                // The error does not break off the inner loops; it is seen by the outer loop's
                // condition before the next shape and by the constructor afterwards.
                if (sqlite3_step(add_branch) != SQLITE_DONE) sq.err = "insert branch";
                sqlite3_reset(add_branch);
                for (int num = 0; num < d.per_branch[s]; ++num) {
                    sqlite3_bind_int64(add_version, 1, version_of(s, bi, num));
                    sqlite3_bind_int64(add_version, 2, branch_of(s, bi) + 5000000);
                    sqlite3_bind_int64(add_version, 3, branch_of(s, bi));
                    sqlite3_bind_int(add_version, 4, num);
                    sqlite3_bind_int(add_version, 5, 1000000 + num);
                    if (sqlite3_step(add_version) != SQLITE_DONE) sq.err = "insert version";
                    sqlite3_reset(add_version);
                }
            }
            sq.exec("COMMIT");
        }
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt* latest_ = nullptr;
    sqlite3_stmt* number_ = nullptr;
    sqlite3_stmt* version_ = nullptr;
    sqlite3_stmt* lower_ = nullptr;
    sqlite3_stmt* sprout_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

std::map<std::string, std::unique_ptr<peer>>& peers() {
    static std::map<std::string, std::unique_ptr<peer>> p;
    return p;
}

// Builds a database the first time one of its benchmarks runs and shares it among the later ones,
// so a peer left out by the filter costs nothing. Any name but qibdb gives the SQLite peer.
peer* peer_for(const std::string& who) {
    auto& p = peers()[who];
    if (!p) {
        if (who == "qibdb") {
            p = std::make_unique<qibdb_peer>();
        } else {
            p = std::make_unique<sqlite_peer>();
        }
    }
    return p.get();
}

// Searches per second by peer, shape and op.
std::map<std::string, std::array<std::array<double, OPS>, SHAPES>>& results() {
    // A new entry starts with all rates 0.0, which print_table takes to mean not measured.
    static std::map<std::string, std::array<std::array<double, OPS>, SHAPES>> r;
    return r;
}

void BM_Search(benchmark::State& state, std::string who, int s, op o) {
    // Building may happen here, ahead of the timed loop. A failure in run also stays in err, so
    // later benchmarks on the same peer are skipped with that message.
    peer* p = peer_for(who);
    if (!p->err.empty()) {
        state.SkipWithError(p->err.c_str());
        return;
    }
    for (auto _ : state) {
        if (!p->run(s, o)) {
            state.SkipWithError(p->err.c_str());
            return;
        }
    }
    // The library divides the total by the elapsed time: 100,000 searches in one iteration of 0.05
    // s are shown as 2,000,000 per second.
    state.counters["searches_per_s"] = benchmark::Counter(
        static_cast<double>(data().searches) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("searches_per_s") {}

protected:
    // Turns the name parts back into array indices. Names that match no shape or search are
    // dropped.
    void record(const std::string& who, const std::string& sh, const std::string& o,
                double rate) override {
        for (int s = 0; s < SHAPES; ++s)
            for (int k = 0; k < OPS; ++k)
                if (sh == shape_name[s] && o == op_name[k])
                    results()[who][static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    auto& r = results();
    const dataset& d = data();
    std::printf("\n%d versions per shape, %d searches each; searches per second "
                "(ratio: object database / SQLite)\n",
                d.versions, d.searches);
    std::printf("%-28s %-7s %14s %14s %8s\n", "shape", "search", "qibdb", "sqlite", "ratio");
    for (int s = 0; s < SHAPES; ++s) {
        char shape[64];
        std::snprintf(shape, sizeof shape, "%s (%d x %d)", shape_name[s], d.branches(s),
                      d.per_branch[s]);
        for (int k = 0; k < OPS; ++k) {
            // The count test comes first because operator[] alone would insert an entry for a peer
            // that never ran.
            auto v = [&](const char* who) {
                return r.count(who)
                           ? r[who][static_cast<std::size_t>(s)][static_cast<std::size_t>(k)]
                           : 0.0;
            };
            const double q = v("qibdb"), sq = v("sqlite");
            // Rows that neither peer measured are left out, as happens with a filter. If only
            // SQLite is missing the row stays, with a ratio of 0.00.
            if (q == 0 && sq == 0) continue;
            std::printf("%-28s %-7s %14.0f %14.0f %8.2f\n", shape, op_name[k], q, sq,
                        sq > 0 ? q / sq : 0.0);
        }
    }
}

// Registers 2 peers * 2 shapes * 3 searches = 12 benchmarks, with names such as
// BM_qibdb/one_branch/latest. All runs of one peer come before those of the other.
void register_all() {
    const int iterations = db_bench::env_iterations("VT_ITERATIONS", 1);
    for (const char* who : {"qibdb", "sqlite"})
        for (int s = 0; s < SHAPES; ++s)
            for (int k = 0; k < OPS; ++k)
                db_bench::add_run(std::string("BM_") + who + "/" + shape_name[s] + "/" + op_name[k],
                                  iterations, BM_Search, std::string(who), s, static_cast<op>(k));
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        // Destroys both databases here instead of leaving them to static destruction at exit. The
        // table needs only the rates in results().
        peers().clear();
        print_table();
    });
}
