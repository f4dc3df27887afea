// What hangs on an object, and attribute values: attributes and event
// handles per second of obj_next_attrs and obj_next_evenths at batch sizes
// 16 and 128 beside db_obj_next_attrs and db_obj_next_events called directly
// and an indexed SQLite scan of the same rows; val_str_to_value beside
// strtol, val_cmp_value beside strcmp and strcoll.
//
// The attribute types' value kinds come from a stand-in answering from a
// table, as a cache would; the event records themselves are left out (their
// module fills them), so the event scan is timed on its handles.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db_meta.h"
#include "qib/attype.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/val.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// Attribute types made on the one object, each with one value; a full scan must return this many.
constexpr int attrs = 1024;
constexpr int events = 1024;
// The sum of 1 to 1024, which is 1024 * 1025 / 2 = 524,800. The cast comes first so that the
// multiplication is done in long.
constexpr long attr_sum = static_cast<long>(attrs) * (attrs + 1) / 2;  // values 1 to attrs

// Filled while the shared qib is built and read by attype_get_vtype. A type has to be entered here
// before its attributes are scanned through the qib handle.
std::unordered_map<tbs_dbid_t, qib_vtype_t> kinds;

}  // namespace

// Defined outside the unnamed namespace so that calls from other units can link to it. The handle
// is ignored: the answer comes from kinds alone.
tbs_status_t attype_get_vtype(qibinfo*, tbs_dbid_t attype, qib_vtype_t* kind) {
    const auto it = kinds.find(attype);
    // An unknown type gives an error and leaves the caller's kind untouched.
    if (it == kinds.end()) return TBS_ST_ERROR;
    *kind = it->second;
    return 0;
}

namespace {

// The first object carries the attributes (integers, of types made here)
// and the events.
qib_bench::qib& shared_qib() {
    // The callback fills the database with the attributes first and the events second; it returns
    // false at the first call that fails. Being a static local, the qib is built once and its
    // contents serve all the scans.
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* h, const std::vector<tbs_dbid_t>& objs) {
                                const tbs_dbid_t o = objs[0];
                                for (int i = 1; i <= attrs; ++i) {
                                    // Each type needs its own oid: i runs from 1 to 1024, so the
                                    // first argument runs from 0x5001 to 0x5400.
                                    const tbs_oid_t oid =
                                        qib_bench::id_n(0x5000u + static_cast<std::uint32_t>(i), 9);
                                    const std::string name = "attr" + std::to_string(i);
                                    tbs_dbid_t at = 0;
                                    // The order matters: creating the object yields the dbid in
                                    // at, which the type information and then the value refer to.
                                    // The short circuit skips the second call if the first fails.
                                    if (db_obj_create(h, &oid, 15, name.c_str(), 0, 0, nullptr,
                                                      &at) != DB_OK ||
                                        db_attr_type_set_info(h, at, QIB_VTYPE_INT, 0) != DB_OK)
                                        return false;
                                    // The value is the loop index, which is what makes the sum of
                                    // a complete scan known in advance.
                                    db_attr_value_t v{};
                                    v.integer = i;
                                    if (db_obj_set_attr(h, o, at, &v) != DB_OK) return false;
                                    // Records the same kind as was stored in the database, so that
                                    // both sources agree on how the value is read.
                                    kinds[at] = QIB_VTYPE_INT;
                                }
                                for (int i = 0; i < events; ++i) {
                                    qib_event_info_t ev{};
                                    ev.kind = 6;
                                    // Events lie one second apart, from 1700000000 to 1700001023,
                                    // so no two share a time.
                                    ev.time = {1700000000 + i, 0};
                                    // The record's text fields are plain char pointers, hence the
                                    // casts; string literals must not be written through them.
                                    ev.user = const_cast<char*>("ann");
                                    ev.group = const_cast<char*>("staff");
                                    ev.comment = const_cast<char*>("");
                                    tbs_dbid_t e = 0;
                                    if (db_event_create(h, o, 0, &ev, &e) != DB_OK) return false;
                                }
                                return true;
                            });
    return q;
}

void per_entry(benchmark::State& state, int n) {
    // Takes the number of rows per iteration from the caller, since attribute and event scans
    // share this counter.
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}

// One whole scan of the object's attributes per iteration; the count and
// the values' sum are checked.
void BM_obj_next_attrs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const int batch = static_cast<int>(state.range(0));
    // Parallel arrays: types[i] is the attribute type of values[i]. Both are allocated once,
    // outside the timed loop.
    std::vector<tbs_dbid_t> types(static_cast<std::size_t>(batch));
    std::vector<qib_value_t> values(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        long sum = 0;
        const int seen = qib_bench::scan_entries(q.h, [&](qib_cursor_h_t* c, int* n) {
            const tbs_status_t st = obj_next_attrs(q.h, q.objects[0], STG_AREA_HEAP, c, batch,
                                                   types.data(), values.data(), n);
            // Values are read only after a call that succeeded and left a cursor; after any other,
            // the contents of the array are not relied on.
            if (st == 0 && *c != nullptr)
                for (int i = 0; i < *n; ++i) sum += values[static_cast<std::size_t>(i)].v.i;
            return st;
        });
        // The count alone would miss a wrong value: if one attribute came back twice in place of
        // another, seen would still be 1024 but the sum would differ from 524,800.
        if (seen != attrs || sum != attr_sum) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_entry(state, attrs);
}
BENCHMARK(BM_obj_next_attrs)->Arg(16)->Arg(128);

void BM_db_obj_next_attrs(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> types(static_cast<std::size_t>(batch));
    std::vector<db_attr_value_t> values(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        long sum = 0;
        const int seen = qib_bench::db_scan_entries(dbh, [&](std::uint32_t* token, int* n) {
            const int r = db_obj_next_attrs(dbh, q.objects[0], token, batch, types.data(),
                                            values.data(), n);
            // The direct call returns the database's own value record, so the sum reads its
            // integer field, where the qib scan reads v.i. The summing is part of the timed work
            // on both sides.
            if (r == DB_OK)
                for (int i = 0; i < *n; ++i) sum += values[static_cast<std::size_t>(i)].integer;
            return r;
        });
        if (seen != attrs || sum != attr_sum) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_entry(state, attrs);
}
BENCHMARK(BM_db_obj_next_attrs)->Arg(16)->Arg(128);

void BM_obj_next_evenths(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // The object, the argument 1 and the batch size are the same as in BM_db_obj_next_events;
        // change them in both places or the ratio compares different scans.
        const int seen = qib_bench::scan_entries(q.h, [&](qib_cursor_h_t* c, int* n) {
            return obj_next_evenths(q.h, q.objects[0], 1, c, batch, out.data(), n);
        });
        if (seen != events) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_entry(state, events);
}
BENCHMARK(BM_obj_next_evenths)->Arg(16)->Arg(128);

void BM_db_obj_next_events(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // Only handles are fetched here as well, and only their number is checked.
        const int seen = qib_bench::db_scan_entries(dbh, [&](std::uint32_t* token, int* n) {
            return db_obj_next_events(dbh, q.objects[0], 1, token, batch, out.data(), n);
        });
        if (seen != events) {
            state.SkipWithError(seen < 0 ? "scan" : "count");
            return;
        }
    }
    per_entry(state, events);
}
BENCHMARK(BM_db_obj_next_events)->Arg(16)->Arg(128);

// The same rows in SQLite: (object, key, value) through an index on the
// object and key, in batches continued from the last key as a cursor would.
void sqlite_scan(benchmark::State& state, int rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        state.SkipWithError("sqlite");
        return;
    }
    // The index holds the object and the key but not the value, so each row found through it takes
    // one further lookup in the table to read v.
    sqlite3_exec(db,
                 "CREATE TABLE meta(obj INTEGER, k INTEGER, v INTEGER);"
                 "CREATE INDEX by_obj ON meta(obj, k);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO meta VALUES(?, ?, ?)", -1, &ins, nullptr);
    // Three objects get identical rows, 3,072 in all for 1,024 rows each. The query reads the
    // middle one, so the index has entries of other objects on both sides of the range.
    for (int obj = 1; obj <= 3; ++obj)
        for (int i = 1; i <= rows; ++i) {
            sqlite3_bind_int(ins, 1, obj);
            sqlite3_bind_int(ins, 2, i);
            sqlite3_bind_int(ins, 3, i);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    // Continues by key instead of using OFFSET, which would step over all earlier rows again in
    // each batch.
    sqlite3_prepare_v2(db, "SELECT k, v FROM meta WHERE obj = 2 AND k > ? ORDER BY k LIMIT ?", -1,
                       &sel, nullptr);
    const int batch = static_cast<int>(state.range(0));
    std::vector<int> out(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        // Keys start at 1, so a lower bound of 0 takes in the first row.
        sqlite3_int64 last = 0;
        int seen = 0;
        for (;;) {
            sqlite3_bind_int64(sel, 1, last);
            sqlite3_bind_int(sel, 2, batch);
            int n = 0;
            while (sqlite3_step(sel) == SQLITE_ROW) {
                last = sqlite3_column_int64(sel, 0);
                // The write stays within out because LIMIT allows at most one batch of rows.
                out[static_cast<std::size_t>(n++)] = sqlite3_column_int(sel, 1);
            }
            sqlite3_reset(sel);
            seen += n;
            // Ends on the first batch that is not full. Batches of 128 give 8 full ones and then
            // an empty ninth; batches of 16 give 64 and an empty one.
            if (n < batch) break;
        }
        if (seen != rows) {
            state.SkipWithError("count");
            // Breaks instead of returning, so that the clean-up after the loop still runs.
            break;
        }
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    per_entry(state, rows);
}

void BM_sqlite_attr_scan(benchmark::State& state) {
    // Both SQLite scans run the same function; each has its own name and row count so that the
    // ratios can pair it with its counterpart.
    sqlite_scan(state, attrs);
}
BENCHMARK(BM_sqlite_attr_scan)->Arg(16)->Arg(128);

void BM_sqlite_event_scan(benchmark::State& state) {
    sqlite_scan(state, events);
}
BENCHMARK(BM_sqlite_event_scan)->Arg(16)->Arg(128);

// ---- Values ---------------------------------------------------------------------------------

const char* const integer_texts[] = {"0", "42", "-17", "0x1F", "2147483647", "010", "-2147483648",
                                     "123456"};

void BM_val_str_to_value(benchmark::State& state) {
    std::size_t i = 0;
    long sum = 0;
    for (auto _ : state) {
        qib_value_t v{};
        // Each iteration parses one text into a fresh value, so nothing carries over from the
        // previous one. Any text that is refused ends the run.
        if (val_str_to_value(QIB_VTYPE_INT, integer_texts[i], STG_AREA_HEAP, &v) != 0) {
            state.SkipWithError("parse");
            return;
        }
        sum += v.v.i;
        // Wraps round after the last of the eight texts, so long runs weigh them evenly.
        i = (i + 1) % std::size(integer_texts);
    }
    // Uses the sum, so that the compiler cannot drop the parsing as unneeded.
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_val_str_to_value);

void BM_strtol(benchmark::State& state) {
    std::size_t i = 0;
    long sum = 0;
    for (auto _ : state) {
        char* end = nullptr;
        // Base 0 lets the prefix choose the base: "0x1F" gives 31 and "010" gives 8, as in C.
        sum += std::strtol(integer_texts[i], &end, 0);
        // The end pointer must have reached the terminator; otherwise only the front of the text
        // was a number.
        if (*end != '\0') {
            state.SkipWithError("parse");
            return;
        }
        i = (i + 1) % std::size(integer_texts);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_strtol);

const char* const strings[] = {"alpha", "alphabet", "beta", "gamma delta", "Gamma", "", "zeta",
                               "alpha"};

void BM_val_cmp_value(benchmark::State& state) {
    qib_value_t a{}, b{};
    // The kind is set once; inside the loop only the string pointers change.
    a.kind = b.kind = QIB_VTYPE_STRING;
    std::size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        a.v.s = const_cast<char*>(strings[i]);
        // The partner is three places on, wrapping round: index 0 compares "alpha" with "gamma
        // delta", index 6 "zeta" with "alphabet". None of the eight pairs is equal, though "alpha"
        // is listed twice.
        b.v.s = const_cast<char*>(strings[(i + 3) % std::size(strings)]);
        int order = 0;
        if (val_cmp_value(&a, &b, &order) != 0) {
            state.SkipWithError("compare");
            return;
        }
        // Only the sign of a comparison has a meaning, so it is reduced to -1, 0 or 1: a result of
        // -7 adds -1, and 5 adds 1.
        total += order < 0 ? -1 : order > 0;
        i = (i + 1) % std::size(strings);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_val_cmp_value);

// The bare comparisons: strcmp, and strcoll, which the values' order is
// (the same order in the C locale, at its own cost).
template <int (*Compare)(const char*, const char*)>
void bare_compare(benchmark::State& state) {
    // The pairs and the folding of the result are those of BM_val_cmp_value, so that the ratios
    // compare the same work.
    std::size_t i = 0;
    int total = 0;
    for (auto _ : state) {
        const char* x = strings[i];
        const char* y = strings[(i + 3) % std::size(strings)];
        // Makes the pointers opaque to the compiler, which could otherwise work out a comparison
        // of known literals ahead of time.
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
        const int order = Compare(x, y);
        total += order < 0 ? -1 : order > 0;
        i = (i + 1) % std::size(strings);
    }
    benchmark::DoNotOptimize(total);
}

void BM_strcmp(benchmark::State& state) {
    bare_compare<std::strcmp>(state);
}
BENCHMARK(BM_strcmp);

void BM_strcoll(benchmark::State& state) {
    bare_compare<std::strcoll>(state);
}
BENCHMARK(BM_strcoll);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // Only sizes registered with Arg above have results to look up, so a new batch size has to
        // be added in both places.
        for (const char* b : {"16", "128"}) {
            const std::string s(b);
            r.ratio(("attributes, batch " + s + ": obj_next_attrs / db_obj_next_attrs").c_str(),
                    "BM_obj_next_attrs/" + s, "BM_db_obj_next_attrs/" + s);
            r.ratio(("attributes, batch " + s + ": obj_next_attrs / SQLite").c_str(),
                    "BM_obj_next_attrs/" + s, "BM_sqlite_attr_scan/" + s);
            r.ratio(("events, batch " + s + ": obj_next_evenths / db_obj_next_events").c_str(),
                    "BM_obj_next_evenths/" + s, "BM_db_obj_next_events/" + s);
            r.ratio(("events, batch " + s + ": obj_next_evenths / SQLite").c_str(),
                    "BM_obj_next_evenths/" + s, "BM_sqlite_event_scan/" + s);
        }
        // These three runs take no argument, so their names carry no suffix.
        r.ratio("val_str_to_value / strtol", "BM_val_str_to_value", "BM_strtol");
        r.ratio("val_cmp_value / strcmp", "BM_val_cmp_value", "BM_strcmp");
        r.ratio("val_cmp_value / strcoll", "BM_val_cmp_value", "BM_strcoll");
    });
}
