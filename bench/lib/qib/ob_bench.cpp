// The repository-wide scan and the file-status query: objects per second of
// ob_next_objs at batch sizes 1, 16, 128 and 1,024 beside db_next_objs called
// directly and an indexed SQLite scan of the same rows; time per
// obj_get_fstat_db beside db_obj_get_fstat_db.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/db_obj.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// Every whole scan has to return this many entries, and the rate counter multiplies by it. It is a
// multiple of each batch size used: at batch 1024 the rows fill 4 batches exactly, so the SQLite
// loop needs a fifth, empty batch to see the end.
constexpr int objects = 4096;
// The meta-type asked for in both library scans and stored in every SQLite row. The scans pass
// their count check only if all objects of the shared qib carry it.
constexpr qib_mtype_t scanned = 13;

// With a repository object, as every qib has: the transaction starts keep
// the feature level from it.
qib_bench::qib& shared_qib() {
    // Built on the first call and then kept for the whole process, so the benchmarks share the
    // same objects and the set-up stays outside the timed loops.
    static qib_bench::qib q(objects, DB_SCHEMA_80, true);
    return q;
}

void per_object(benchmark::State& state) {
    // kIsRate divides the total by the elapsed time: 10 iterations count as 40,960 objects. The
    // cast makes the product a double before it can overflow an integer.
    state.counters["objects/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * objects, benchmark::Counter::kIsRate);
}

// One whole scan per iteration; every batch is checked.
void BM_ob_next_objs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // The lambda fetches one batch into the same buffer each time, so a batch is overwritten
        // by the next and only the count survives to the check.
        const int seen = qib_bench::scan_entries(q.h, [&](qib_cursor_h_t* c, int* n) {
            return ob_next_objs(q.h, scanned, c, batch, out.data(), n);
        });
        // A negative count is reported as a failed scan, any other mismatch as a wrong count.
        // Either way the function leaves before the rate is set.
        if (seen != objects) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_object(state);
}
BENCHMARK(BM_ob_next_objs)->Arg(1)->Arg(16)->Arg(128)->Arg(1024);

void BM_db_next_objs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // The direct scan continues from a 32-bit token instead of a cursor handle; meta-type,
        // batch size and check are the same as in BM_ob_next_objs, which keeps their ratio
        // meaningful.
        const int seen = qib_bench::db_scan_entries(dbh, [&](std::uint32_t* token, int* n) {
            return db_next_objs(dbh, scanned, token, batch, out.data(), n);
        });
        if (seen != objects) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_object(state);
}
BENCHMARK(BM_db_next_objs)->Arg(1)->Arg(16)->Arg(128)->Arg(1024);

// The same rows in SQLite, scanned through an index on the meta-type, in
// batches continued from the last dbid as a cursor would.
void BM_sqlite_indexed_scan(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        state.SkipWithError("sqlite");
        return;
    }
    // With the meta-type first and the dbid second, the index alone gives the rows of one
    // meta-type in dbid order, so the query needs no sort and no table lookup.
    sqlite3_exec(db,
                 "CREATE TABLE objs(dbid INTEGER PRIMARY KEY, mtype INTEGER);"
                 "CREATE INDEX by_mtype ON objs(mtype, dbid);",
                 nullptr, nullptr, nullptr);
    // One transaction around all inserts; without it SQLite would commit each row separately.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO objs VALUES(?, ?)", -1, &ins, nullptr);
    for (tbs_dbid_t d : q.objects) {
        sqlite3_bind_int64(ins, 1, d);
        sqlite3_bind_int(ins, 2, scanned);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT dbid FROM objs WHERE mtype = ? AND dbid > ? ORDER BY dbid LIMIT ?",
                       -1, &sel, nullptr);
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // The query takes dbids above this value, so starting at 0 covers every positive dbid.
        sqlite3_int64 last = 0;
        int seen = 0;
        for (;;) {
            sqlite3_bind_int(sel, 1, scanned);
            sqlite3_bind_int64(sel, 2, last);
            sqlite3_bind_int(sel, 3, batch);
            int n = 0;
            // LIMIT holds n to the batch size, which keeps the writes into out within bounds. The
            // last dbid read becomes the lower bound of the next batch.
            while (sqlite3_step(sel) == SQLITE_ROW) {
                last = sqlite3_column_int64(sel, 0);
                out[static_cast<std::size_t>(n++)] = static_cast<tbs_dbid_t>(last);
            }
            sqlite3_reset(sel);
            seen += n;
            // A short or empty batch means that no rows are left.
            if (n < batch) break;
        }
        if (seen != objects) {
            state.SkipWithError("count");
            // Leaves the loop rather than the function, so that the statement and the database are
            // still closed below.
            break;
        }
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    per_object(state);
}
BENCHMARK(BM_sqlite_indexed_scan)->Arg(1)->Arg(16)->Arg(128)->Arg(1024);

void BM_obj_get_fstat_db(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    tbs_fstat_db_t fs{};
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        // The returned node has to be the dbid asked for, so an answer for another object fails
        // the cycle.
        return obj_get_fstat_db(q.h, d, TBS_TEXT_MODE_RAW, &fs) == 0 && fs.node == d;
    });
}
BENCHMARK(BM_obj_get_fstat_db);

void BM_db_obj_get_fstat_db(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    tbs_fstat_db_t fs{};
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        const bool ok = db_obj_get_fstat_db(dbh, d, &fs) == DB_OK;
        // Runs after success and failure alike, and within the measured work, so the direct
        // query's time includes ending its transaction.
        db_end_trans(dbh);
        return ok;
    });
}
BENCHMARK(BM_db_obj_get_fstat_db);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // These must match the Arg values registered above, because the library names each run as
        // the function, a slash and the argument, such as BM_ob_next_objs/16.
        for (const char* b : {"1", "16", "128", "1024"}) {
            const std::string ob = std::string("BM_ob_next_objs/") + b;
            const std::string db = std::string("BM_db_next_objs/") + b;
            const std::string sq = std::string("BM_sqlite_indexed_scan/") + b;
            r.ratio(("scan, batch " + std::string(b) + ": ob_next_objs / db_next_objs").c_str(),
                    ob, db);
            r.ratio(("scan, batch " + std::string(b) + ": ob_next_objs / SQLite").c_str(), ob,
                    sq);
        }
        r.ratio("obj_get_fstat_db / db_obj_get_fstat_db", "BM_obj_get_fstat_db",
                "BM_db_obj_get_fstat_db");
    });
}
