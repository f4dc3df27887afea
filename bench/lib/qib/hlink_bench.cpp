// The ends of 1,000 arrows: hlink_hlinkhs_get_objs on the whole list beside
// hlink_hlinkh_get_one_obj asked once per arrow and the bare
// db_arrows_get_objs in batches of 50, one read transaction a batch.  The
// arrows' ends lie in the qib itself (the set-up registers one qib), so the
// figures are those of the local reads and the batching; the reads of other
// qibs' groups are not measured here.
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/hlink.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int arrows = 1000;
// Sizes both the request and the arrays types, end_oids and hlinks, so one call of
// db_arrows_get_objs cannot be asked for more than they hold. With full batches, 1,000 arrows take
// 20 transactions.
constexpr int batch = 50;

// made and made_ends run in step: made_ends[i] is the to end of made[i]. build fills both, and
// all_found relies on the shared index.
std::vector<tbs_dbid_t> made;        // the arrows
std::vector<tbs_dbid_t> made_ends;   // their to ends

bool build(db_handle* h) {
    // Raised before each use, so the first object gets id_n(0x50001, 6). Two objects plus two per
    // arrow make 2,002 distinct ids, the last from 0x507d2.
    std::uint32_t serial = 0x50000;
    const tbs_oid_t qib_oid = qib_bench::id_n(0xbe4d, 1);
    // Answers the new object's dbid, or 0 when the database refuses, so 0 stands for failure in
    // the tests below. The oid is handed out as well because db_arrow_create names its ends by
    // oid.
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type,
                      tbs_oid_t* oid_out) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        *oid_out = oid;
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    tbs_oid_t type_oid{}, from_oid{};
    const tbs_dbid_t hltype = create(16, "Tested", 0, &type_oid);
    // All the arrows start from this one object and differ in their to ends, so an answer in the
    // wrong order shows up in all_found.
    const tbs_dbid_t from = create(5, "from", 0, &from_oid);
    if (hltype == 0 || from == 0) return false;
    for (int i = 0; i < arrows; ++i) {
        tbs_oid_t to_oid{}, hl_oid{};
        const tbs_dbid_t to = create(5, "to" + std::to_string(i), 0, &to_oid);
        tbs_dbid_t arrow = 0;
        // The hlink object must exist before the arrow that names its oid, and the || chain stops
        // at the first step that fails. Its dbid is only tested, since the arrow needs just the
        // oid.
        if (to == 0 || create(QIB_MTYPE_HLINK, "", hltype, &hl_oid) == 0 ||
            db_arrow_create(h, hltype, &qib_oid, &hl_oid, &qib_oid, &from_oid, &qib_oid, &to_oid,
                            &arrow) != DB_OK)
            return false;
        // Both lists grow only once the arrow exists, which keeps their lengths and indexes equal.
        made.push_back(arrow);
        made_ends.push_back(to);
    }
    return true;
}

qib_bench::qib& shared_qib() {
    // Built by the first benchmark to ask and then shared. A second build would append another
    // 1,000 arrows to made and made_ends, and the comparison in all_found would fail.
    static qib_bench::qib q(1, DB_SCHEMA_80, true,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

// Call it after the timed loop, when the iteration count is final. One iteration covers the whole
// list, so 500 iterations in a second read as 500,000 arrows/s.
void per_arrow(benchmark::State& state) {
    state.counters["arrows/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * arrows, benchmark::Counter::kIsRate);
}

// Vector equality compares size, order and values, so callers size dbids to exactly the number of
// arrows and keep the order of made.
bool all_found(const std::vector<tbs_dbid_t>& dbids) { return dbids == made_ends; }

void BM_hlink_hlinkhs_get_objs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    std::vector<qibinfo*> qibhs(arrows);
    std::vector<tbs_dbid_t> dbids(arrows);
    for (auto _ : state) {
        int unavailable = 0;
        // The status is tested first, so the count and the ends are judged only after a successful
        // call. One unavailable end is enough to stop the run.
        if (hlink_hlinkhs_get_objs(q.h, made.data(), arrows, 1, 0, 1, qibhs.data(), dbids.data(),
                                   &unavailable) != TBS_STATUS_OK ||
            unavailable != 0 || !all_found(dbids)) {
            state.SkipWithError("hlink_hlinkhs_get_objs");
            return;
        }
    }
    per_arrow(state);
}
BENCHMARK(BM_hlink_hlinkhs_get_objs)->Unit(benchmark::kMicrosecond);

void BM_hlink_hlinkh_get_one_obj(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    std::vector<tbs_dbid_t> dbids(arrows);
    for (auto _ : state) {
        // The inner loop makes 1,000 calls, so one iteration does the same work as one whole-list
        // call and the times compare directly.
        for (int i = 0; i < arrows; ++i) {
            qibinfo* end_q = nullptr;
            int unavailable = 0;
            if (hlink_hlinkh_get_one_obj(q.h, made[i], 1, 0, 1, &end_q, &dbids[i],
                                         &unavailable) != TBS_STATUS_OK ||
                unavailable != 0) {
                state.SkipWithError("hlink_hlinkh_get_one_obj");
                return;
            }
        }
        if (!all_found(dbids)) {
            state.SkipWithError("ends");
            return;
        }
    }
    per_arrow(state);
}
BENCHMARK(BM_hlink_hlinkh_get_one_obj)->Unit(benchmark::kMicrosecond);

void BM_db_arrows_get_objs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    std::vector<tbs_dbid_t> dbids(arrows);
    tbs_dbid_t types[batch];
    tbs_oid_t end_oids[batch], hlinks[batch];
    for (auto _ : state) {
        // The loop has no step of its own: done moves by what the call delivered. If a call gave
        // 30 of 50, the next would start at arrow 30. The min trims the last request to what is
        // left.
        for (int done = 0; done < arrows;) {
            int got = 0;
            const bool ok =
                db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) == DB_OK &&
                db_arrows_get_objs(dbh, made.data() + done, std::min(batch, arrows - done), 0,
                                   dbids.data() + done, types, end_oids, hlinks, &got) == DB_OK;
            // Ended before the result is looked at, so the early return below does not leave the
            // read transaction open.
            db_end_trans(dbh);
            // An empty answer counts as a failure, because done would stand still and the loop
            // would never end.
            if (!ok || got <= 0) {
                state.SkipWithError("db_arrows_get_objs");
                return;
            }
            done += got;
        }
        if (!all_found(dbids)) {
            state.SkipWithError("ends");
            return;
        }
    }
    per_arrow(state);
}
BENCHMARK(BM_db_arrows_get_objs)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // The last two arguments must match the registered function names, since the runs are
        // picked out by these strings.
        r.ratio("1,000 arrows, ends here: hlink_hlinkhs_get_objs / db_arrows_get_objs",
                "BM_hlink_hlinkhs_get_objs", "BM_db_arrows_get_objs");
        r.ratio("1,000 arrows, ends here: hlink_hlinkh_get_one_obj each / db_arrows_get_objs",
                "BM_hlink_hlinkh_get_one_obj", "BM_db_arrows_get_objs");
        r.ratio("1,000 arrows, ends here: hlink_hlinkhs_get_objs / hlink_hlinkh_get_one_obj each",
                "BM_hlink_hlinkhs_get_objs", "BM_hlink_hlinkh_get_one_obj");
    });
}
