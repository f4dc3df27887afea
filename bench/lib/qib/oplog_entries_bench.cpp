// Operation-log entries read per second over a log of 100,000 entries:
// oplog_next_entries (each entry's replica oid, its payload decoded for the
// operation code, its event read) beside the bare database batches of 128
// that it reads them with, in one run.  Every call's entries are freed
// after it, as a replication export does.
#include <benchmark/benchmark.h>

#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "qib/oplog.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// The set-up appends this many entries and each full read must count them all. In batches of 128
// that is 781 full batches, 99,968 entries, and a last one of 32.
constexpr int entries_in_log = 100000;

// A checkin payload, the same bytes for every entry.
std::vector<char> payload() {
    // Everything but the operation code stays zero, so the payload is a checkin without contents.
    qib_oplog_data_t d{};
    d.op = 172;
    char* bytes = nullptr;
    std::uint32_t len = 0;
    XDR* stream = nullptr;
    // A failed encoding gives an empty vector, which the set-up below takes as its own failure.
    if (oplog_encode_data(&d, &bytes, &len, &stream) != 0) return {};
    // The bytes are copied out before the stream is freed, so the result does not depend on the
    // encoder's memory.
    std::vector<char> out(bytes, bytes + len);
    oplog_encode_free(&stream);
    return out;
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* dbh, const std::vector<tbs_dbid_t>&) {
                                // The replica object comes first, because every log entry carries
                                // its dbid.
                                const tbs_oid_t oid = qib_bench::id_n(0xbe4c, 1);
                                tbs_dbid_t self = 0;
                                if (db_obj_create(dbh, &oid, 24, "replica", 0, 0, nullptr,
                                                  &self) != DB_OK ||
                                    db_set_wk_obj(dbh, 21, self) != DB_OK)
                                    return false;
                                std::vector<char> p = payload();
                                if (p.empty()) return false;
                                // All entries point at the same payload buffer, which has to
                                // outlive the loop. The order number returned for each is not
                                // needed.
                                for (int i = 0; i < entries_in_log; ++i) {
                                    db_oplog_entry_t e{};
                                    e.replica = self;
                                    e.payload = p.data();
                                    e.payload_len = static_cast<std::uint32_t>(p.size());
                                    qib_oplog_order_t o = 0;
                                    if (db_oplog_append_entry(dbh, &e, &o) != DB_OK) return false;
                                }
                                return true;
                            });
    return q;
}

void per_entry(benchmark::State& state) {
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * entries_in_log, benchmark::Counter::kIsRate);
}

void BM_oplog_next_entries(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    std::vector<qib_oplog_ent_t> ents(OPLOG_BATCH);
    std::vector<qib_event_legacy_info_t> evs(OPLOG_BATCH);
    for (auto _ : state) {
        // A null cursor starts at the beginning of the log; later calls continue through the same
        // cursor.
        qib_oplog_cursor_t* cursor = nullptr;
        int seen = 0, n = 0;
        do {
            if (oplog_next_entries(q.h, 0, 0, 0, 0, nullptr, OPLOG_BATCH, 0, 0, evs.data(), &cursor,
                                   ents.data(), &n) != 0) {
                state.SkipWithError("read");
                return;
            }
            seen += n;
            // Entries are freed after every call, the short last one included, and before the
            // arrays are filled again. The count n is still needed afterwards, by the loop
            // condition.
            oplog_free_entries(q.h, &cursor, n, ents.data());
        } while (n == OPLOG_BATCH);
        // Closed once per iteration, so the next one starts with a new cursor.
        oplog_close_cursor(q.h, &cursor);
        if (seen != entries_in_log) {
            state.SkipWithError("count");
            return;
        }
    }
    per_entry(state);
}
// One iteration reads the whole log, hence milliseconds. The warm-up runs for at least a second
// before anything is measured.
BENCHMARK(BM_oplog_next_entries)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

// The database's own batches, a read transaction each, the entries freed
// after each batch.
void BM_db_oplog_next_entries(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    std::vector<db_oplog_entry_t> batch(OPLOG_BATCH);
    for (auto _ : state) {
        // Here the position is kept by hand: the order number of the last entry seen, with 0
        // before the first.
        qib_oplog_order_t after = 0;
        int seen = 0, n = 0;
        do {
            if (db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK ||
                db_oplog_next_entries(dbh, 0, after, OPLOG_BATCH, batch.data(), &n) != DB_OK) {
                state.SkipWithError("read");
                return;
            }
            // The transaction ends before the entries are used and freed, so each batch has a read
            // transaction of its own.
            db_end_trans(dbh);
            // Has to be read before the batch is freed. The guard keeps an empty batch from
            // indexing at -1 and leaves the position as it was.
            if (n > 0) after = batch[static_cast<std::size_t>(n - 1)].order;
            seen += n;
            db_oplog_free_entries(dbh, batch.data(), n);
        } while (n == OPLOG_BATCH);
        if (seen != entries_in_log) {
            state.SkipWithError("count");
            return;
        }
    }
    per_entry(state);
}
BENCHMARK(BM_db_oplog_next_entries)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // Each name appears without a suffix, as neither benchmark takes an argument.
        r.ratio("oplog_next_entries / bare database batches", "BM_oplog_next_entries",
                "BM_db_oplog_next_entries");
    });
}
