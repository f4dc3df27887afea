// A directory version of 100,000 entries: nsdir_lookup_obj of one name and
// nsdir_next_entries of the whole listing in batches of 256, beside an
// SQLite table and LMDB tables keyed the same way (by version and name,
// and by version and entry offset); and do_oid_update_ref of +10 (ten
// single steps in one transaction of lock area 2) beside one SQLite
// UPDATE of a count in a committed transaction.
#include <lmdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/do.h"
#include "qib/nsdir.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int entries = 100000;
// The SQLite listing repeats this number as LIMIT 256 in its text. Change both together, because
// listings takes a shorter batch for the end of the directory.
constexpr int batch = 256;
// Ample for a batch: the longest name, entry_99999.c, takes 14 bytes with its NUL, so 256 names
// need at most 3,584.
constexpr int names_size = 64 * 1024;

// Set by build, so a benchmark must call shared_qib before it reads this.
tbs_dbid_t dir_ver = 0;

// The three stores get their names from here, and the look-ups build theirs the same way, so each
// store is asked for names it holds.
std::string name_of(int i) { return "entry_" + std::to_string(i) + ".c"; }

bool build(db_handle* h, const std::vector<tbs_dbid_t>& objs) {
    std::uint32_t serial = 0x70000;
    // Answers 0 on failure, which lets the test below check the four objects together.
    auto create = [&](qib_mtype_t mtype, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 5);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, nullptr, type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t brtype = create(14, 0);
    const tbs_dbid_t elem = create(2, 0);
    const tbs_dbid_t branch = create(11, brtype);
    dir_ver = create(3, 0);
    const tbs_timeval_t t{100, 0};
    // The order matters: the branch is sprouted from the element, then the version is added to
    // that branch, and only then are entries catalogued in it. The chain stops at the first
    // failure.
    if (brtype == 0 || elem == 0 || branch == 0 || dir_ver == 0 ||
        db_elem_sprout_main_branch(h, elem, branch) != DB_OK ||
        db_branch_add_ver(h, branch, dir_ver, &t) != DB_OK)
        return false;
    // The entries share the few objects of the qib in rotation: with 64 objects, entry 65 names
    // objs[1]. What grows to 100,000 is the directory, not the number of objects.
    for (int i = 0; i < entries; ++i)
        if (db_nsdir_ver_catalog_obj(h, dir_ver, name_of(i).c_str(),
                                     objs[static_cast<std::size_t>(i) % objs.size()]) != DB_OK)
            return false;
    return true;
}

qib_bench::qib& shared_qib() {
    // Static, so the 100,000 entries are catalogued once, although the benchmark library may call
    // a benchmark function several times to settle its iteration count.
    static qib_bench::qib q(64, DB_SCHEMA_80, false, build);
    return q;
}

// The entries in an SQLite table keyed by (version, name) with an index by
// (version, offset).
struct sqlite_dir {
    db_bench::sqlite_db sq{"nsdir.sqlite"};
    sqlite3_stmt* lookup = nullptr;
    sqlite3_stmt* list = nullptr;
    sqlite_dir() {
        sq.exec("CREATE TABLE dirent (ver INTEGER, name TEXT, obj INTEGER, off INTEGER, "
                "PRIMARY KEY (ver, name))");
        sq.exec("CREATE INDEX dirent_off ON dirent (ver, off)");
        // One transaction around all the inserts; otherwise SQLite would commit each of the
        // 100,000 rows by itself.
        sq.exec("BEGIN");
        sqlite3_stmt* add = nullptr;
        sq.prepare(&add, "INSERT INTO dirent VALUES (1, ?, ?, ?)");
        for (int i = 0; i < entries && sq.err.empty(); ++i) {
            const std::string n = name_of(i);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, since n goes out of
            // scope with this round of the loop.
            sqlite3_bind_text(add, 1, n.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(add, 2, 1000 + i % 64);
            // Offsets run from 3 to 100,002 without gaps. A listing that asks for offsets above 0
            // therefore starts at the first entry.
            sqlite3_bind_int(add, 3, i + 3);
            if (sqlite3_step(add) != SQLITE_DONE) sq.err = "insert";
            sqlite3_reset(add);
        }
        sqlite3_finalize(add);
        sq.exec("COMMIT");
        // Both statements are prepared once here, so the timed loops pay for binding and stepping
        // but not for parsing SQL.
        sq.prepare(&lookup, "SELECT obj FROM dirent WHERE ver = 1 AND name = ?");
        sq.prepare(&list, "SELECT off, obj, name FROM dirent WHERE ver = 1 AND off > ? "
                          "ORDER BY off LIMIT 256");
    }
};

sqlite_dir& shared_sqlite() {
    static sqlite_dir d;
    return d;
}

// The entries in two LMDB tables: "ver/name" to the object, and the
// big-endian (version, offset) to the object and the name.
struct lmdb_dir {
    // Declared before env and so destroyed after it: the destructor body closes the environment
    // while the scratch directory still exists.
    db_bench::scratch dir;
    MDB_env* env = nullptr;
    MDB_dbi by_name = 0, by_off = 0;
    std::string err;
    // LMDB compares keys byte by byte by default, so the highest byte must come first for byte
    // order to equal number order. 255 is 00 00 00 ff and 256 is 00 00 01 00; stored lowest byte
    // first, 256 would sort before 255.
    static void be32(char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
    }
    lmdb_dir() {
        MDB_txn* t = nullptr;
        // The size and table limits are set before the environment is opened; the two named tables
        // need the limit of 2. The map size of 1 GiB is an upper bound on the data.
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, std::size_t{1} << 30) != 0 ||
            mdb_env_set_maxdbs(env, 2) != 0 || mdb_env_open(env, dir.path.c_str(), 0, 0664) != 0 ||
            mdb_txn_begin(env, nullptr, 0, &t) != 0 ||
            mdb_dbi_open(t, "name", MDB_CREATE, &by_name) != 0 ||
            mdb_dbi_open(t, "off", MDB_CREATE, &by_off) != 0) {
            err = "lmdb open";
            return;
        }
        for (int i = 0; i < entries; ++i) {
            const std::string k = "1/" + name_of(i);
            std::uint32_t obj = 1000 + static_cast<std::uint32_t>(i % 64);
            MDB_val key{k.size(), const_cast<char*>(k.data())}, val{sizeof obj, &obj};
            char ok[8];
            be32(ok, 1);
            be32(ok + 4, static_cast<std::uint32_t>(i + 3));
            // A record is the 4 bytes of the object followed by the name. The + 1 below stores the
            // NUL too, so entry_0.c makes 4 + 9 + 1 = 14 bytes.
            std::string rec(reinterpret_cast<const char*>(&obj), sizeof obj);
            rec += name_of(i);
            MDB_val okey{sizeof ok, ok}, oval{rec.size() + 1, const_cast<char*>(rec.c_str())};
            // Both tables are written in one transaction, so a failed put drops the entries of
            // both with the abort.
            if (mdb_put(t, by_name, &key, &val, 0) != 0 || mdb_put(t, by_off, &okey, &oval, 0) != 0) {
                err = "lmdb put";
                mdb_txn_abort(t);
                return;
            }
        }
        if (mdb_txn_commit(t) != 0) err = "lmdb commit";
    }
    ~lmdb_dir() { mdb_env_close(env); }
};

lmdb_dir& shared_lmdb() {
    static lmdb_dir d;
    return d;
}

// n is the number of entries one iteration handles: 1 for a look-up, the whole directory for a
// listing.
void per_entry(benchmark::State& state, long n) {
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(n),
        benchmark::Counter::kIsRate);
}

void BM_nsdir_lookup_obj(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    int i = 0;
    for (auto _ : state) {
        tbs_dbid_t obj = 0;
        if (nsdir_lookup_obj(q.h, dir_ver, name_of(i).c_str(), &obj) != 0 || obj == 0) {
            state.SkipWithError("nsdir_lookup_obj");
            return;
        }
        // 7919 has no factor in common with 100,000, so the walk visits each entry once before it
        // repeats: 0, 7919, 15838 and, at the 13th step, 102,947 - 100,000 = 2,947. The SQLite and
        // LMDB look-ups take the same steps and so ask for the same names in the same order.
        i = (i + 7919) % entries;
    }
    per_entry(state, 1);
}
BENCHMARK(BM_nsdir_lookup_obj);

void BM_sqlite_lookup(benchmark::State& state) {
    sqlite_dir& d = shared_sqlite();
    if (!d.sq.err.empty()) {
        state.SkipWithError(d.sq.err.c_str());
        return;
    }
    int i = 0;
    for (auto _ : state) {
        const std::string n = name_of(i);
        sqlite3_bind_text(d.lookup, 1, n.c_str(), -1, SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(d.lookup) == SQLITE_ROW;
        // Reset on success and failure alike: SQLite refuses to bind a new name to a statement
        // that has been stepped and not reset.
        sqlite3_reset(d.lookup);
        if (!ok) {
            state.SkipWithError("lookup");
            return;
        }
        i = (i + 7919) % entries;
    }
    per_entry(state, 1);
}
BENCHMARK(BM_sqlite_lookup);

void BM_lmdb_lookup(benchmark::State& state) {
    lmdb_dir& d = shared_lmdb();
    if (!d.err.empty()) {
        state.SkipWithError(d.err.c_str());
        return;
    }
    int i = 0;
    for (auto _ : state) {
        MDB_txn* t = nullptr;
        const std::string k = "1/" + name_of(i);
        MDB_val key{k.size(), const_cast<char*>(k.data())}, val{};
        const bool ok = mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &t) == 0 &&
                        mdb_get(t, d.by_name, &key, &val) == 0;
        // A read-only transaction has nothing to commit, so abort is simply its end. t stays null
        // if it never began.
        if (t != nullptr) mdb_txn_abort(t);
        if (!ok) {
            state.SkipWithError("lookup");
            return;
        }
        i = (i + 7919) % entries;
    }
    per_entry(state, 1);
}
BENCHMARK(BM_lmdb_lookup);

// Whole listings, one per iteration: next(&from, names) reads the batch of
// at most 256 entries after the offset into the names buffer, moves the
// offset to its last entry and answers its size (-1: failed).
template <class Next>
void listings(benchmark::State& state, Next&& next) {
    std::vector<char> names(names_size);
    for (auto _ : state) {
        std::uint32_t from = 0;
        long seen = 0;
        // Starting at a full batch gets the loop going, and a short batch ends it. 100,000 entries
        // are 390 full batches and one of 160, so 391 calls. If the total were a multiple of 256,
        // a last call answering 0 would end the listing.
        int n = batch;
        while (n == batch) {
            if ((n = next(&from, names.data())) < 0) {
                state.SkipWithError("listing");
                return;
            }
            seen += n;
        }
        // Catches a listing that skipped or repeated entries, for instance through an offset moved
        // wrongly between batches.
        if (seen != entries) {
            state.SkipWithError("count");
            return;
        }
    }
    per_entry(state, entries);
}

void BM_nsdir_next_entries(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    std::vector<tbs_dirent_t> got(batch);
    listings(state, [&](std::uint32_t* from, char* names) {
        int n = 0, end = 0;
        if (nsdir_next_entries(q.h, dir_ver, *from, names, names_size, got.data(), batch, &n,
                               &end) != 0)
            return -1;
        // The guard keeps an empty batch from indexing got[-1]; the offset then stays where it
        // was.
        if (n > 0) *from = got[static_cast<std::size_t>(n - 1)].offset;
        return n;
    });
}
BENCHMARK(BM_nsdir_next_entries)->Unit(benchmark::kMillisecond);

void BM_sqlite_next_entries(benchmark::State& state) {
    sqlite_dir& d = shared_sqlite();
    if (!d.sq.err.empty()) {
        state.SkipWithError(d.sq.err.c_str());
        return;
    }
    listings(state, [&](std::uint32_t* from, char* names) {
        // The query asks for off > ?, so the last offset seen is bound as it is, with no 1 added.
        sqlite3_bind_int64(d.list, 1, *from);
        int n = 0;
        std::size_t used = 0;
        while (sqlite3_step(d.list) == SQLITE_ROW) {
            *from = static_cast<std::uint32_t>(sqlite3_column_int64(d.list, 0));
            // The pointer from SQLite holds only until the next step or reset, so the name is
            // copied at once, packed behind the one before it with its NUL.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(d.list, 2));
            const std::size_t len = std::strlen(text) + 1;
            std::memcpy(names + used, text, len);
            used += len;
            ++n;
        }
        sqlite3_reset(d.list);
        return n;
    });
}
BENCHMARK(BM_sqlite_next_entries)->Unit(benchmark::kMillisecond);

void BM_lmdb_next_entries(benchmark::State& state) {
    lmdb_dir& d = shared_lmdb();
    if (!d.err.empty()) {
        state.SkipWithError(d.err.c_str());
        return;
    }
    listings(state, [&](std::uint32_t* from, char* names) {
        MDB_txn* t = nullptr;
        MDB_cursor* c = nullptr;
        if (mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &t) != 0) return -1;
        if (mdb_cursor_open(t, d.by_off, &c) != 0) {
            mdb_txn_abort(t);
            return -1;
        }
        char k[8];
        lmdb_dir::be32(k, 1);
        // MDB_SET_RANGE finds the first key not below the one given, so 1 is added to get the
        // entries after the offset. From 0 the search key is 1 and lands on 3; after a first batch
        // ending at 258 it is 259.
        lmdb_dir::be32(k + 4, *from + 1);
        MDB_val key{sizeof k, k}, val{};
        int n = 0;
        std::size_t used = 0;
        // Keys are not tested for their version, because the table holds version 1 alone. The
        // entry fetched after a full batch is left uncopied and comes first in the next call.
        for (int rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE); rc == 0 && n < batch;
             rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
            // Undoes be32 on the offset half of the key. The bytes are read as unsigned so that
            // one above 0x7f is not sign-extended into the higher bits.
            const auto* p = static_cast<const unsigned char*>(key.mv_data);
            *from = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
                    (std::uint32_t{p[6]} << 8) | p[7];
            // Drops the 4 bytes of the object; what remains is the name with its NUL.
            const std::size_t len = val.mv_size - 4;
            std::memcpy(names + used, static_cast<const char*>(val.mv_data) + 4, len);
            used += len;
            ++n;
        }
        // LMDB does not free the cursor of a read-only transaction along with the transaction, so
        // it is closed on its own.
        mdb_cursor_close(c);
        mdb_txn_abort(t);
        return n;
    });
}
BENCHMARK(BM_lmdb_next_entries)->Unit(benchmark::kMillisecond);

void BM_do_oid_update_ref_10(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    // One fixed pair of ids, so each iteration raises the same count by 10.
    const tbs_oid_t oid = qib_bench::id_n(0x7fff0, 5);
    const tbs_uuid_t view = qib_bench::id_n(0x7fff1, 5);
    for (auto _ : state) {
        if (do_oid_update_ref(q.h, &oid, &view, 10) != 0) {
            state.SkipWithError("do_oid_update_ref");
            return;
        }
    }
}
BENCHMARK(BM_do_oid_update_ref_10)->Unit(benchmark::kMicrosecond);

void BM_sqlite_update_count(benchmark::State& state) {
    db_bench::sqlite_db sq("counts.sqlite");
    sq.wal_full();
    sq.exec("CREATE TABLE lc (oid BLOB, view BLOB, count INTEGER, PRIMARY KEY (oid, view))");
    sq.exec("INSERT INTO lc VALUES (x'01', x'02', 0)");
    sqlite3_stmt* up = nullptr;
    // Run outside BEGIN, so each step is a transaction of its own and commits before it answers
    // SQLITE_DONE. The set-up inserts the one row that it matches.
    sq.prepare(&up, "UPDATE lc SET count = count + 10 WHERE oid = x'01' AND view = x'02'");
    if (!sq.err.empty()) {
        state.SkipWithError(sq.err.c_str());
        return;
    }
    for (auto _ : state) {
        const bool ok = sqlite3_step(up) == SQLITE_DONE;
        // Reset before the result is tested, so that the next iteration can run the statement
        // again from the start.
        sqlite3_reset(up);
        if (!ok) {
            state.SkipWithError("update");
            return;
        }
    }
}
BENCHMARK(BM_sqlite_update_count)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("100,000 entries: nsdir_lookup_obj / SQLite lookup", "BM_nsdir_lookup_obj",
                "BM_sqlite_lookup");
        r.ratio("100,000 entries: nsdir_lookup_obj / LMDB lookup", "BM_nsdir_lookup_obj",
                "BM_lmdb_lookup");
        r.ratio("100,000 entries: nsdir_next_entries / SQLite listing", "BM_nsdir_next_entries",
                "BM_sqlite_next_entries");
        r.ratio("100,000 entries: nsdir_next_entries / LMDB listing", "BM_nsdir_next_entries",
                "BM_lmdb_next_entries");
        r.ratio("do_oid_update_ref +10 / one SQLite UPDATE", "BM_do_oid_update_ref_10",
                "BM_sqlite_update_count");
    });
}
