// Inherited hyperlinks of a version whose branch holds 1,000 predecessors,
// each carrying one hyperlink: items per second of a whole
// ver_next_inh_hlinks scan (batches of 8, as ver_get_inh_hlinks reads, and
// of 100) beside the bare database scan db_ver_next_inherited_hlinks at the
// same batch sizes, one read transaction a batch; and ver_is_interesting
// asked every bit, on the last version (no test finds anything, every test
// runs to its end) and on a predecessor whose hyperlink ends the first test,
// beside the same first-entry reads made of the database's calls in one
// read transaction.
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/ver.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// A full scan from the last version must return exactly this many entries, since each predecessor
// carries one hyperlink. The scan benchmarks check their totals against it and per_item scales by
// it, so a change here carries through, apart from the "1,000" in main's labels.
constexpr int predecessors = 1000;

struct tree {
    std::vector<tbs_dbid_t> vers;  // predecessors..., then the version read
};
// Filled by build, so it stays empty until shared_qib has first run. After a complete build it
// holds 1,001 ids: indexes 0 to 999 have a hyperlink, index 1000 has none.
tree made;

bool build(db_handle* h) {
    std::uint32_t serial = 0x40000;
    const tbs_oid_t qib_oid = qib_bench::id_n(0xbe4d, 1);
    // Returns 0 when the object could not be made, which is how the callers detect failure. Each
    // call takes the next serial, the first being 0x40001, so no two objects share an oid.
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type,
                      tbs_oid_t* oid_out = nullptr) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        if (oid_out != nullptr) *oid_out = oid;
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    const tbs_dbid_t hltype = create(16, "Tested", 0);
    tbs_oid_t target_oid{};
    const tbs_dbid_t elem = create(5, "f.c", 0);
    const tbs_dbid_t target = create(5, "target", 0, &target_oid);
    const tbs_dbid_t main = create(11, "", main_t);
    if (elem == 0 || target == 0 || main == 0 || hltype == 0 ||
        db_elem_sprout_main_branch(h, elem, main) != DB_OK)
        return false;
    // Runs 1,001 times: i = 0 to 999 add a version, a hyperlink object and an arrow, while i =
    // 1000 adds only the version.
    for (int i = 0; i <= predecessors; ++i) {
        tbs_oid_t ver_oid{};
        const tbs_dbid_t v = create(8, "", 0, &ver_oid);
        // The first field climbs from 100 to 1100, so the order in time on the branch agrees with
        // the order in made.vers.
        const tbs_timeval_t t{100 + i, 0};
        if (v == 0 || db_branch_add_ver(h, main, v, &t) != DB_OK) return false;
        made.vers.push_back(v);
        // The last version gets no hyperlink of its own: all that a scan from it finds is
        // inherited, and ver_is_interesting must report no bits for it.
        if (i == predecessors) break;
        tbs_oid_t hl_oid{};
        tbs_dbid_t arrow = 0;
        // The arrow ties the hyperlink object to this version and to the one shared target. Each
        // of the three oids is paired with the same qib_oid, so both ends lie in this qib.
        if (create(QIB_MTYPE_HLINK, "", hltype, &hl_oid) == 0 ||
            db_arrow_create(h, hltype, &qib_oid, &hl_oid, &qib_oid, &ver_oid, &qib_oid,
                            &target_oid, &arrow) != DB_OK)
            return false;
    }
    return true;
}

// With a repository object: the transaction starts keep the feature level.
qib_bench::qib& shared_qib() {
    // A function-local static is constructed once, on the first call. The benchmarks share one
    // tree and build it before their timed loops.
    static qib_bench::qib q(1, DB_SCHEMA_80, true,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

// One iteration is a whole scan, so iterations are multiplied by 1,000: 50 scans in 0.1 s show as
// 500,000 items/s.
void per_item(benchmark::State& state) {
    state.counters["items/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * predecessors, benchmark::Counter::kIsRate);
}

void BM_ver_next_inh_hlinks(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<qib_inh_hlink_t> out(static_cast<std::size_t>(batch));
    const tbs_dbid_t ver = made.vers.back();
    for (auto _ : state) {
        const int seen = qib_bench::scan_entries(q.h, [&](qib_cursor_h_t* c, int* n) {
            return ver_next_inh_hlinks(q.h, ver, 0, 0, 0, c, batch, out.data(), n);
        });
        // A negative total means a call failed, any other mismatch that entries were lost or
        // repeated. Either stops the run, so a short scan cannot pass for a fast one.
        if (seen != predecessors) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_item(state);
}
// 1,000 entries need at least 125 calls in batches of 8 and at least 10 in batches of 100. The
// arguments become the "/8" and "/100" name endings that main looks up.
BENCHMARK(BM_ver_next_inh_hlinks)->Arg(8)->Arg(100);

void BM_db_ver_next_inherited_hlinks(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<db_inherited_hlink_entry_t> out(static_cast<std::size_t>(batch));
    const tbs_dbid_t ver = made.vers.back();
    for (auto _ : state) {
        // Zero starts a new scan, and the database sets it back to zero at the end. The loop
        // therefore follows the token and not the size of a batch.
        std::uint32_t token = 0;
        int seen = 0;
        bool ok = true;
        do {
            int n = 0;
            // The read is skipped if the transaction did not start. The token outlives each
            // transaction, which lets the next batch resume where this one ended.
            ok = db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) == DB_OK &&
                 db_ver_next_inherited_hlinks(dbh, ver, 0, 0, 0, &token, batch, out.data(),
                                              &n) == DB_OK;
            db_end_trans(dbh);
            seen += n;
        } while (ok && token != 0);
        if (!ok || seen != predecessors) {
            state.SkipWithError(!ok ? "scan" : "count");
            return;
        }
    }
    per_item(state);
}
BENCHMARK(BM_db_ver_next_inherited_hlinks)->Arg(8)->Arg(100);

void interesting(benchmark::State& state, tbs_dbid_t ver, std::uint32_t want) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        // Preset to all ones so that a call which returns 0 without writing its answer fails the
        // comparison, whichever value is wanted.
        std::uint32_t bits = ~0u;
        // The bits must match exactly, so the linked version has to report its hyperlink and
        // nothing else.
        if (ver_is_interesting(q.h, ver, 0x1f, &bits) != 0 || bits != want) {
            state.SkipWithError("ver_is_interesting");
            return;
        }
    }
}
void BM_ver_is_interesting_last(benchmark::State& state) {
    // The version is picked before interesting gets to call shared_qib, so the tree has to be
    // built here first. If it is still empty, 0 is passed instead of calling back() on an empty
    // vector.
    if (made.vers.empty()) shared_qib();
    interesting(state, made.vers.empty() ? 0 : made.vers.back(), 0);
}
void BM_ver_is_interesting_linked(benchmark::State& state) {
    if (made.vers.empty()) shared_qib();
    // Index 500, halfway along the branch; it lies below 1000, so this version has a hyperlink of
    // its own.
    interesting(state, made.vers.empty() ? 0 : made.vers[predecessors / 2], VER_INTEREST_HLINKS);
}
// The same questions asked of the database directly, in one read
// transaction: the first entry of each scan, batches of one, an open
// database cursor closed once it has answered.
void BM_db_interest_reads(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const tbs_dbid_t ver = made.vers.back();
    using scan = std::function<int(std::uint32_t*, int*)>;
    // The scans overwrite these shared one-entry outputs. Only the counts are used afterwards.
    tbs_dbid_t one = 0;
    db_attr_value_t value{};
    qib_task_info_t task{};
    const scan scans[] = {
        [&](std::uint32_t* t, int* n) { return db_obj_next_arrows(dbh, ver, 1, 0, t, 1, &one, n); },
        [&](std::uint32_t* t, int* n) { return db_obj_next_arrows(dbh, ver, 0, 0, t, 1, &one, n); },
        [&](std::uint32_t* t, int* n) { return db_ver_next_labels(dbh, ver, t, 1, &one, n); },
        [&](std::uint32_t* t, int* n) { return db_ver_next_sub_branches(dbh, ver, t, 1, &one, n); },
        [&](std::uint32_t* t, int* n) { return db_obj_next_attrs(dbh, ver, t, 1, &one, &value, n); },
        [&](std::uint32_t* t, int* n) {
            const int r = db_obj_get_tasks(dbh, ver, 1, t, 1, &task, n);
            // A returned task holds memory from the database layer, so it is released in the same
            // call, and only when one was returned.
            if (r == DB_OK && *n > 0) db_obj_free_tasks(dbh, *n, &task);
            return r;
        },
    };
    for (auto _ : state) {
        bool ok = db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) == DB_OK;
        int found = 0;
        for (const scan& next : scans) {
            std::uint32_t token = 0;
            int n = 0;
            // An empty batch with a nonzero token means the scan has not finished, so it is asked
            // again. The first entry or a zero token ends it.
            do {
                // Once ok is false no further read is made, and the remaining scans fall through
                // with n at 0.
                ok = ok && next(&token, &n) == DB_OK;
            } while (ok && n == 0 && token != 0);
            // A nonzero token is a cursor still open. It is closed before the next scan and before
            // the transaction ends; a zero token leaves nothing to close.
            if (ok && token != 0) ok = db_cursor_close(dbh, &token) == DB_OK;
            found += n;
        }
        db_end_trans(dbh);
        // The last version has nothing for these scans to find, so an entry here would mean they
        // stopped early and did less work than the ratio assumes.
        if (!ok || found != 0) {
            state.SkipWithError("read");
            return;
        }
    }
}
BENCHMARK(BM_db_interest_reads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ver_is_interesting_last)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ver_is_interesting_linked)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        for (const char* b : {"8", "100"}) {
            const std::string ours = std::string("BM_ver_next_inh_hlinks/") + b;
            const std::string bare = std::string("BM_db_ver_next_inherited_hlinks/") + b;
            r.ratio(("1,000 inherited hyperlinks, batch " + std::string(b) +
                     ": ver_next_inh_hlinks / db_ver_next_inherited_hlinks")
                        .c_str(),
                    ours.c_str(), bare.c_str());
        }
        r.ratio("ver_is_interesting, all bits, nothing found / the bare reads",
                "BM_ver_is_interesting_last", "BM_db_interest_reads");
        // The divisor still runs all six scans to their end, while the linked version is answered
        // by the first test, so a low ratio here reflects the early stop.
        r.ratio("ver_is_interesting, all bits, hyperlink found / the bare reads",
                "BM_ver_is_interesting_linked", "BM_db_interest_reads");
    });
}
