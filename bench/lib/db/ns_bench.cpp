// Namespace and derived-object searches through the object database,
// against the same searches in SQLite, in one run:
//   - lookup:   names looked up in one directory version of 100,000 entries;
//   - listing:  the whole listing of that directory version, in batches of
//               1,000 entries into a 64 KiB name buffer (entries per second);
//   - shopping: shopping scans among 10,000 derived objects of one name in
//               one directory, whose configuration records fall into 100
//               groups of shopping hash 1, each candidate's dependency hashes
//               tested against the build's.
//
// The object database holds a real directory element, branch and directory
// version; the entries name distinct object dbids (the objects themselves
// play no part in the searches and are not made).  The derived objects are
// real objects with their configuration records and name records.  SQLite:
// an entries table keyed by (directory version, number) with an index on
// (directory version, name), and a names table with an index on (directory,
// name, hash 1, hash 2, shared descending, dbid descending) holding the
// dependency hashes as a blob, tested the same way in C.
//
// After the runs a table gives searches per second and the object
// database's ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_ns_bench [--benchmark_filter=...]
//   (entries: NS_N, default 100000; runs of each search: NS_ITERATIONS, default 1)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objects/branch/branch.h"
#include "base/frame/frame.h"
#include "names/cr/cr.h"
#include "db_bench.h"
#include "names/derived/derived.h"
#include "names/ns/ns.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

// Times three kinds of search in two peers loaded from one generated dataset, and checks the
// answers while doing so. Both peers draw their names and dependency hashes from entry_name,
// deps_of, wanted and data(), so a change there alters both sides alike. A peer builds its
// database in its constructor and leaves a message in err on failure. Its run method then makes
// one pass of an op and fails unless the number of right answers equals dataset::searches.
// BM_Search hands the peers to db_bench::measure, table_reporter gathers the rates in results(),
// and main prints them.
enum op { LOOKUP, LISTING, SHOPPING, OPS };
// Indexed by op, so the order must follow the enum. The same strings go into the benchmark names
// and are what table_reporter::record compares a group with.
const char* const op_name[OPS] = {"lookup", "listing", "shopping"};

// Must stay a multiple of 4 * do_groups: only then does every group hold the same number of
// candidates with exactly a quarter of them acceptable. Here 10000 / 100 / 4 gives 25, the count
// that both peers test for.
constexpr int do_count = 10000;
constexpr int do_groups = 100;  // shopping hash 1 values
// Twenty rounds over the 100 groups; since the wanted value changes from round to round with
// period four, each group is asked for each value five times.
constexpr int shop_queries = 2000;
constexpr int list_batch = 1000;
// Ample for a full batch: at the default size a name takes at most 19 characters and a terminator,
// so 1,000 of them need under 20,000 bytes and the entry count ends a batch, not the buffer.
constexpr int list_buffer = 64 * 1024;
// Entries or derived objects made per update transaction while the object database is loaded; the
// default 100,000 entries take 50 transactions.
constexpr int build_batch = 2000;

// The number keeps the names distinct, and the suffix varies their length: 3 gives
// "src_000003_module.c" and 4 gives "src_000004_x.c".
std::string entry_name(int i) {
    char b[48];
    std::snprintf(b, sizeof b, "src_%06d_%s.c", i, i % 3 == 0 ? "module" : "x");
    return b;
}

// The dependency hashes of derived object i: key words 1 to 3, the value of
// key word 2 taking four values within each shopping group, so that a build
// accepts a quarter of its group's candidates.
std::vector<tbs_cr_dep_hash_t> deps_of(int i) {
    // The group of i is i % do_groups, so i / do_groups counts the members within a group. Objects
    // 50, 150, 250, 350 and 450 of group 50 get the values 20, 21, 22, 23 and 20 for key word 2.
    return {{1, 10}, {2, static_cast<std::uint32_t>(20 + (i / do_groups) % 4)}, {3, 30}};
}
// The build's dependency hashes of query k.
std::vector<tbs_cr_dep_hash_t> wanted(int k) {
    // Query 150 searches group 50 and wants 20 + 1 = 21, which objects 150, 550, ... 9750 have: 25
    // in all. Key word 1 is not asked about, so it never rules a candidate out.
    return {{2, static_cast<std::uint32_t>(20 + (k / do_groups) % 4)}, {3, 30}};
}
// A candidate is refused only if it has a wanted key word (hash1) but with no matching value
// (hash2). A key word the candidate lacks does not count against it, and if one occurs several
// times a single matching value is enough.
bool deps_allow(const tbs_cr_dep_hash_t* cand, int ncand, const std::vector<tbs_cr_dep_hash_t>& w) {
    for (const auto& x : w) {
        bool has = false, match = false;
        for (int i = 0; i < ncand && !match; ++i) {
            if (cand[i].hash1 != x.hash1) continue;
            has = true;
            match = cand[i].hash2 == x.hash2;
        }
        // One contradicted key word settles the matter, so the remaining ones are not looked at.
        if (has && !match) return false;
    }
    return true;
}

struct dataset {
    int entries;
    std::vector<int> lookups;  // entry indexes
    // The fixed seed gives the same look-up order in every run of the program, for both peers.
    // Indexes are drawn independently, so some entries are looked up more than once and others not
    // at all; the number of look-ups still equals the number of entries.
    dataset() {
        const char* e = std::getenv("NS_N");
        // Text that is not a number reads as 0 and so becomes the minimum of 1000.
        entries = e != nullptr ? std::max(1000, std::atoi(e)) : 100000;
        std::mt19937 rng(31);
        for (int i = 0; i < entries; ++i)
            lookups.push_back(static_cast<int>(rng() % static_cast<unsigned>(entries)));
    }
    // The searches one run of the op makes (listing: entries listed).
    int searches(op o) const { return o == SHOPPING ? shop_queries : entries; }
};

// Built on the first call and shared from then on, so NS_N is read only once.
const dataset& data() {
    static dataset d;
    return d;
}

class peer : public db_bench::peer_base {
public:
    // Makes all the searches of one op and returns true only if the count of right answers is the
    // expected one, so that a fast but wrong search cannot pass as a result.
    virtual bool run(op o) = 0;
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    // The member order matters here: q opens the database, h copies its handle, and objects_ is
    // then initialised from h. Nothing is built if the opening left an error.
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) {
        err = q.err;
        if (err.empty()) build();
    }

    bool run(op o) override {
        const dataset& d = data();
        long found = 0;
        // The whole pass runs inside one read call, so the cost of starting and ending it is
        // spread over all the searches.
        const int r = db::call(h, db::read_call("bench_search"), {}, [&](auto) {
            if (o == LOOKUP) {
                for (int i : d.lookups) {
                    // Zeroed for each name, so that an entry that is not found cannot be counted
                    // through the previous answer: object_of never gives 0.
                    tbs_dbid_t obj = 0;
                    db__ns_lookup_nsdir_ver_entry_80(
                        h, dv_, names_[static_cast<std::size_t>(i)].c_str(), &obj, nullptr);
                    found += obj == object_of(i);
                }
            } else if (o == LISTING) {
                std::vector<char> buf(list_buffer);
                std::vector<db_ns_entry> out(list_batch);
                std::int32_t start = 0;
                for (int done = 0; done == 0;) {
                    int used = 0, count = 0;
                    if (db__ns_get_nsdir_ver_entries_80(h, dv_, 0, start, buf.data(), list_buffer,
                                                        &used, out.data(), list_batch, &count,
                                                        &done) != DB_OK)
                        return DB_FAILED;
                    found += count;
                    // The next batch resumes from the last entry number received. The test for an
                    // empty batch keeps count - 1 from indexing before the start of out.
                    if (count > 0) start = out[static_cast<std::size_t>(count - 1)].entry_num;
                }
            } else {
                std::vector<tbs_dbid_t> out(64);
                for (int k = 0; k < shop_queries; ++k) {
                    const auto w = wanted(k);
                    // A null cursor starts a new scan. The calls go on with the same cursor until
                    // it is null again, and got sums the candidates over all of them.
                    db_cursor* c = nullptr;
                    int got = 0;
                    do {
                        int count = 0;
                        db__do_next_shopping_dos_80(
                            h, do_dir_, "out.o", static_cast<std::uint32_t>(k % do_groups), 0, &c,
                            w.data(), static_cast<int>(w.size()), 64, out.data(), &count);
                        got += count;
                    } while (c != nullptr);
                    // Counts whole queries, not candidates: a scan adds one only if it yielded
                    // exactly the expected number.
                    found += got == shop_expected_;
                }
            }
            return DB_OK;
        });
        // Ends the transaction whether or not the searches succeeded, before the result is judged.
        db_end_trans(h);
        if (r != DB_OK) return fail("search");
        return found == d.searches(o) ? true : fail("a search found the wrong entries");
    }

private:
    // Made-up object dbids, consecutive from 0x1000000. The SQLite peer stores and expects the
    // same numbers, so a look-up can be checked by arithmetic alone.
    static tbs_dbid_t object_of(int i) { return 0x1000000 + static_cast<tbs_dbid_t>(i); }
    tbs_dbid_t create(qib_mtype_t mtype, tbs_dbid_t type = 0) {
        return objects_.create(mtype, type);
    }
    // Runs body in one update transaction on the objects area. True means that the start, the call
    // and the commit all returned DB_OK; build stops at the first false.
    template <class F>
    bool in_txn(F&& body) {
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return false;
        const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
            body();
            return DB_OK;
        });
        return r == DB_OK && db_end_trans(h) == DB_OK;
    }
    // Makes the directory version first, then its entries, then the derived objects, since the
    // later steps use dv_ and do_dir_. The names are kept in names_ so that a timed look-up does
    // not have to format them.
    void build() {
        const dataset& d = data();
        for (int i = 0; i < d.entries; ++i) names_.push_back(entry_name(i));
        bool ok = in_txn([&] {
            const tbs_dbid_t e = create(QIB_MTYPE_DIR_ELEM);
            const tbs_dbid_t b = create(QIB_MTYPE_BRANCH, 0x20000001);
            db__bra_sprout_bra_80(h, b, e, 0);
            dv_ = create(QIB_MTYPE_DIR_VERSION);
            const tbs_timeval_t t{1000000, 0};
            db__ver_append_ver_to_bra_80(h, dv_, b, &t);
            do_dir_ = create(QIB_MTYPE_DIR_ELEM);
        });
        // The counter lives outside the lambda and is advanced inside it, so each transaction goes
        // on where the last one stopped and the final one may be shorter.
        for (int made = 0; ok && made < d.entries;) {
            ok = in_txn([&] {
                for (int k = 0; k < build_batch && made < d.entries; ++k, ++made)
                    db__ns_add_nsdir_ver_entry_80(
                        h, dv_, names_[static_cast<std::size_t>(made)].c_str(), object_of(made));
            });
        }
        for (int made = 0; ok && made < do_count;) {
            ok = in_txn([&] {
                for (int k = 0; k < build_batch && made < do_count; ++k, ++made) {
                    const tbs_dbid_t dobj = create(QIB_MTYPE_DERIVED_OBJ);
                    tbs_oid_t oid{};
                    // The configuration record is created with the object's oid, so the oid has to
                    // be fetched first; the record's dbid in turn is needed by db__do_set_info_80
                    // below.
                    db__obj_dbid_to_oid_80(h, dobj, &oid);
                    const auto deps = deps_of(made);
                    tbs_dbid_t cr = 0;
                    // The two hashes are the group number and a value unique to the object, as in
                    // the SQLite table. The literal 3 is the number of pairs deps_of returns and
                    // must change with it.
                    db__cr_create_cr_80(h, 0, 1000, nullptr, 1, &oid, 0, nullptr,
                                        static_cast<std::uint32_t>(made % do_groups),
                                        static_cast<std::uint32_t>(made + 1), 3, deps.data(), &cr);
                    const char* name = "out.o";
                    db__do_set_info_80(h, dobj, &do_dir_, &name, 1, 1, 0, 0, cr);
                }
            });
        }
        if (!ok) err = "build";
        // Every group holds do_count / do_groups candidates, a quarter of
        // which have the wanted value of key word 2.
        shop_expected_ = do_count / do_groups / 4;
    }

    db_bench::qib_db q;
    db_handle* h;
    db_bench::object_maker objects_{h};
    tbs_dbid_t dv_ = 0, do_dir_ = 0;
    int shop_expected_ = 0;
    std::vector<std::string> names_;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    // The tables must exist before the statements are prepared, because SQLite resolves table
    // names at that point. The copy of sq.err comes last so that it also covers errors from build.
    sqlite_peer() : sq("ns.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL leaves out the sync at each commit, in keeping with the
        // "-suppress_dsync" setting of the other peer.
        sq.exec("PRAGMA synchronous=NORMAL");
        // The primary key serves the listing: rows of one dir_ver are found in num order, so a
        // page needs no sort.
        sq.exec("CREATE TABLE entries (dir_ver INTEGER NOT NULL, num INTEGER NOT NULL, obj "
                "INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (dir_ver, num))");
        sq.exec("CREATE INDEX entries_name ON entries (dir_ver, name)");
        sq.exec("CREATE TABLE do_names (dbid INTEGER NOT NULL, dir INTEGER NOT NULL, name TEXT NOT "
                "NULL, hash1 INTEGER NOT NULL, hash2 INTEGER NOT NULL, shared INTEGER NOT NULL, "
                "deps BLOB)");
        // The columns after hash1 repeat the ORDER BY of the shopping query, so that its rows can
        // come from the index already in order.
        sq.exec("CREATE INDEX do_names_key ON do_names (dir, name, hash1, hash2, shared DESC, dbid "
                "DESC)");
        sq.prepare(&lookup_, "SELECT obj FROM entries WHERE dir_ver = ? AND name = ?");
        sq.prepare(&list_,
                   "SELECT num, obj, name FROM entries WHERE dir_ver = ? AND num > ? ORDER BY num "
                   "LIMIT ?");
        sq.prepare(&shop_,
                   "SELECT dbid, deps FROM do_names WHERE dir = ? AND name = ? AND hash1 = ? "
                   "ORDER BY hash2, shared DESC, dbid DESC");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    bool run(op o) override {
        const dataset& d = data();
        // One explicit transaction for the pass; otherwise SQLite would open and close a read
        // transaction for each statement.
        if (!sq.exec("BEGIN")) return fail("begin");
        long found = 0;
        if (o == LOOKUP) {
            for (int i : d.lookups) {
                const std::string n = entry_name(i);
                sqlite3_bind_int(lookup_, 1, 1);
                // SQLITE_STATIC makes no copy, so n has to outlive the step below.
                sqlite3_bind_text(lookup_, 2, n.c_str(), static_cast<int>(n.size()), SQLITE_STATIC);
                // The column is read only when there is a row, since && stops at a failed step.
                found += sqlite3_step(lookup_) == SQLITE_ROW &&
                         sqlite3_column_int64(lookup_, 0) == 0x1000000 + i;
                // A statement that has been stepped must be reset before it can be bound again.
                sqlite3_reset(lookup_);
            }
        } else if (o == LISTING) {
            std::vector<char> buf(list_buffer);
            std::vector<db_ns_entry> out(list_batch);
            int start = 0;
            for (bool more = true; more;) {
                sqlite3_bind_int(list_, 1, 1);
                sqlite3_bind_int(list_, 2, start);
                sqlite3_bind_int(list_, 3, list_batch);
                int count = 0;
                std::size_t used = 0;
                while (sqlite3_step(list_) == SQLITE_ROW) {
                    // The text is fetched before its length, so that sqlite3_column_bytes measures
                    // the UTF-8 form.
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(list_, 2));
                    const std::size_t len =
                        static_cast<std::size_t>(sqlite3_column_bytes(list_, 2));
                    if (used + len + 1 > buf.size()) break;
                    // SQLite ends column text with a zero byte; the extra byte copies it, so each
                    // name in buf is a C string of its own.
                    std::memcpy(buf.data() + used, text, len + 1);
                    // The name pointers lead into buf, which the next page overwrites, so they
                    // hold for one page only.
                    out[static_cast<std::size_t>(count)] = {
                        sqlite3_column_int(list_, 0),
                        static_cast<tbs_dbid_t>(sqlite3_column_int64(list_, 1)), buf.data() + used};
                    used += len + 1;
                    start = out[static_cast<std::size_t>(count)].entry_num;
                    ++count;
                }
                sqlite3_reset(list_);
                found += count;
                // A short page is the last. With 100,000 entries that means 100 full pages and one
                // empty page that ends the loop.
                more = count == list_batch;
            }
        } else {
            for (int k = 0; k < shop_queries; ++k) {
                const auto w = wanted(k);
                sqlite3_bind_int(shop_, 1, 2);
                sqlite3_bind_text(shop_, 2, "out.o", 5, SQLITE_STATIC);
                sqlite3_bind_int(shop_, 3, k % do_groups);
                int got = 0;
                while (sqlite3_step(shop_) == SQLITE_ROW) {
                    // The blob belongs to the statement and is valid only until the next step or
                    // reset, so it is tested at once. Its length in bytes gives the number of
                    // pairs.
                    const auto* deps =
                        static_cast<const tbs_cr_dep_hash_t*>(sqlite3_column_blob(shop_, 1));
                    const int n = sqlite3_column_bytes(shop_, 1) /
                                  static_cast<int>(sizeof(tbs_cr_dep_hash_t));
                    got += deps_allow(deps, n, w);
                }
                sqlite3_reset(shop_);
                found += got == do_count / do_groups / 4;
            }
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        return found == d.searches(o) ? true : fail("a search found the wrong entries");
    }

private:
    // Loads both tables in one transaction. A failed insert does not stop the loops but leaves its
    // message in sq.err, which the constructor passes on. The fixed directory numbers, 1 for
    // entries and 2 for do_names, are the ones run binds.
    void build() {
        const dataset& d = data();
        sqlite3_stmt* add_entry = nullptr;
        sqlite3_stmt* add_name = nullptr;
        sq.prepare(&add_entry, "INSERT INTO entries VALUES (1, ?, ?, ?)");
        sq.prepare(&add_name, "INSERT INTO do_names VALUES (?, 2, 'out.o', ?, ?, 1, ?)");
        sq.exec("BEGIN");
        for (int i = 0; i < d.entries; ++i) {
            const std::string n = entry_name(i);
            sqlite3_bind_int(add_entry, 1, 3 + i);
            sqlite3_bind_int64(add_entry, 2, 0x1000000 + i);
            // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on the
            // lifetime of n; the blob below is bound the same way.
            sqlite3_bind_text(add_entry, 3, n.c_str(), static_cast<int>(n.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(add_entry) != SQLITE_DONE) sq.err = "insert entry";
            sqlite3_reset(add_entry);
        }
        for (int i = 0; i < do_count; ++i) {
            const auto deps = deps_of(i);
            sqlite3_bind_int(add_name, 1, 100 + i);
            sqlite3_bind_int(add_name, 2, i % do_groups);
            sqlite3_bind_int(add_name, 3, i + 1);
            sqlite3_bind_blob(add_name, 4, deps.data(),
                              static_cast<int>(deps.size() * sizeof(tbs_cr_dep_hash_t)),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(add_name) != SQLITE_DONE) sq.err = "insert name";
            sqlite3_reset(add_name);
        }
        sq.exec("COMMIT");
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt* lookup_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
    sqlite3_stmt* shop_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

// Rates by peer name, then by op. A new peer's array starts as zeros, so an op that was not run
// reads as 0.
std::map<std::string, std::array<double, OPS>>& results() {
    static std::map<std::string, std::array<double, OPS>> r;
    return r;
}

// The counter name must be the one table_reporter passes to its base class, or no rate would reach
// the table.
void BM_Search(benchmark::State& state, std::string who, op o) {
    db_bench::measure(state, peers().get(who), "searches_per_s", data().searches(o),
                      [o](peer* p) { return p->run(o); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("searches_per_s") {}

protected:
    void record(const std::string& who, const std::string& group, const std::string&,
                double rate) override {
        // A group that matches no op name is ignored.
        for (int k = 0; k < OPS; ++k)
            if (group == op_name[k]) results()[who][static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    db_bench::print_table(
        db_bench::text("One directory version of %d entries; %d derived objects of one name in %d "
                       "shopping groups.\nSearches per second (listing: entries listed per "
                       "second; ratio: object database / SQLite)",
                       data().entries, do_count, do_groups),
        {.first = "search", .first_width = 10}, OPS, [](int k) { return op_name[k]; },
        [](const char* who, int k) { return db_bench::rate_of(results(), who, k); });
}

void register_all() {
    db_bench::add_peer_runs<op>(
        OPS, [](int k) { return std::string(op_name[k]) + "/run"; },
        db_bench::env_iterations("NS_ITERATIONS", 1), BM_Search);
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        // The peers can go before the table is printed, as it reads only results() and the
        // dataset.
        peers().clear();
        print_table();
    });
}
