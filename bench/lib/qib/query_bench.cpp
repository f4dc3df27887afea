// Queries over one element of 10,000 versions on 500 branches (the main
// branch and 499 sub-branches of 20 versions each): elem_eval_query
// selecting the versions that carry a label, those whose integer attribute
// lies above a bound, those created since a time and those without the
// label, each beside the same selection as an SQLite query over equivalent
// indexed tables; and the parse rate of query_parse over the fuzz corpus
// beside sqlite3_prepare_v2 of the anchors' statements.
#include <sqlite3.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/elem.h"
#include "qib/query.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

// Times four version selections over one generated element and the same selections in SQLite, then
// query parsing beside SQLite statement preparation. build and sqlite_db fill their data by the
// same numbering, so version i follows the same label, attribute and time rules on both sides, and
// the constants below give the number of rows each selection must yield. eval and sqlite_select
// check that number in each iteration and stop with an error on a mismatch. The data sets are
// function-local statics, built at first use, before the timed loop starts, and then kept.
constexpr int branches = 500;
constexpr int per_branch = 20;
constexpr int versions = branches * per_branch;
// Version i carries the label when i % label_every is 0, the attribute
// value i, and its creation event at first_time + i seconds.
constexpr int label_every = 20;
// The comparison is strict: with 10,000 versions the bound is 9,900, and values 9,901 to 9,999 lie
// above it, which makes the 99 of want_attr.
constexpr int attr_above = versions - 100;
constexpr int first_time = 100000;
// This bound is inclusive: 109,900 is the time of version 9,900, so versions 9,900 to 9,999 count,
// 100 in all.
constexpr int since = first_time + versions - 100;

// 10,000 / 20 gives 500. As label_every equals per_branch, the labelled version is the first on
// each branch.
constexpr int want_label = versions / label_every;
constexpr int want_attr = versions - 1 - attr_above;
constexpr int want_since = 100;

// Zero ids mean that the object has not been made. The index in vers is the version's number i.
struct tree {
    tbs_dbid_t elem = 0, lbtype = 0, attype = 0;
    std::vector<tbs_dbid_t> vers;  // in the order made
};
tree made;

bool build(db_handle* h) {
    // Raised before each create, so no two objects made here share a serial number.
    std::uint32_t serial = 0x40000;
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    const tbs_dbid_t dev_t = create(14, "dev", 0);
    made.lbtype = create(20, "REL1", 0);
    made.attype = create(15, "A", 0);
    if (db_attr_type_set_info(h, made.attype, 1, 0) != DB_OK) return false;
    made.elem = create(5, "f.c", 0);
    const tbs_dbid_t main = create(11, "", main_t);
    if (db_elem_sprout_main_branch(h, made.elem, main) != DB_OK) return false;
    auto add_versions = [&](tbs_dbid_t branch) {
        for (int k = 0; k < per_branch; ++k) {
            // The number runs on across branches: main gets 0 to 19, and sub-branch b gets 20b to
            // 20b + 19, so sub-branch 3 holds 60 to 79.
            const int i = static_cast<int>(made.vers.size());
            const tbs_dbid_t v = create(8, "", 0);
            const tbs_timeval_t t{first_time + i, 0};
            if (v == 0 || db_branch_add_ver(h, branch, v, &t) != DB_OK) return false;
            db_attr_value_t value{};
            value.integer = i;
            if (db_obj_set_attr(h, v, made.attype, &value) != DB_OK) return false;
            if (i % label_every == 0 && db_label_apply(h, made.lbtype, v) != DB_OK) return false;
            qib_event_info_t e{};
            e.kind = 1;
            e.time = t;
            e.user = const_cast<char*>("jdoe");
            e.group = const_cast<char*>("dev");
            e.fullname = const_cast<char*>("J. Doe");
            e.host = const_cast<char*>("host");
            e.comment = const_cast<char*>("");
            tbs_dbid_t ev = 0;
            if (db_event_create(h, v, made.elem, &e, &ev) != DB_OK) return false;
            // Appended last, so that the size stays equal to i while this version is being filled
            // in.
            made.vers.push_back(v);
        }
        return true;
    };
    if (!add_versions(main)) return false;
    for (int b = 1; b < branches; ++b) {
        const tbs_dbid_t br = create(11, "", dev_t);
        // The remainder keeps the index within 0 to 19, which are the versions on the main branch:
        // sub-branch 1 springs from version 1, sub-branch 20 from version 0. The 499 sub-branches
        // thus spread over the 20 main versions.
        if (br == 0 || db_ver_sprout_branch(h, made.vers[static_cast<std::size_t>(b % per_branch)],
                                            br) != DB_OK ||
            !add_versions(br))
            return false;
    }
    return true;
}

qib_bench::qib& shared_qib() {
    // Built at the first call and kept for the benchmarks that follow, which is why eval fetches
    // it before its loop.
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

const std::string label_query = "lbtype(REL1)";
const std::string attr_query = "A > " + std::to_string(attr_above);
const std::string since_query = [] {
    // The time of day of the bound in the date-time syntax, in UTC.
    const int s = since;
    char text[64];
    // The date is fixed in the format, so the bound must fall on the second day, from 86,400 up to
    // 172,799 seconds. For 109,900 the hours are 23,500 / 3600 = 6, the minutes 1,900 / 60 = 31
    // and the seconds 40, giving 06:31:40. Minutes and seconds need no day taken off, as a day is
    // a whole number of hours.
    std::snprintf(text, sizeof text, "created_since(02-Jan-1970.%02d:%02d:%02dUTC)",
                  (s - 86400) / 3600, (s % 3600) / 60, s % 60);
    return std::string(text);
}();

void eval(benchmark::State& state, const std::string& text, int want) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        tbs_dbid_t* result = nullptr;
        int n = 0;
        const tbs_status_t st =
            elem_eval_query(q.h, made.elem, 0, text.c_str(), 3, -1, STG_AREA_HEAP, &result, &n);
        // Freed before the check, so that the early return needs no release of its own; the
        // release is part of the time measured.
        stg_free(result);
        if (st != 0 || n != want) {
            state.SkipWithError(("query " + text + ": " + std::to_string(st) + ", " +
                                 std::to_string(n) + " selected")
                                    .c_str());
            return;
        }
    }
}

void BM_eval_label(benchmark::State& state) {
    eval(state, label_query, want_label);
}
void BM_eval_attr(benchmark::State& state) {
    eval(state, attr_query, want_attr);
}
void BM_eval_since(benchmark::State& state) {
    eval(state, since_query, want_since);
}
// Nearly every version: the result list at its longest.
void BM_eval_not_label(benchmark::State& state) {
    eval(state, "!" + label_query, versions - want_label);
}

// The same rows in SQLite: the labels, attribute values and creation
// events of the versions, each table indexed as its query reads it.
struct sqlite_db {
    sqlite3* db = nullptr;
    sqlite_db() {
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) return;
        // BEGIN at the end opens one transaction for the inserts below, closed by the COMMIT;
        // without it each insert would be a transaction of its own.
        sqlite3_exec(db,
                     "CREATE TABLE vers(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE labels(lbtype INT, ver INT);"
                     "CREATE INDEX labels_by_type ON labels(lbtype, ver);"
                     "CREATE TABLE attrs(attype INT, obj INT, value INT);"
                     "CREATE INDEX attrs_by_value ON attrs(attype, value);"
                     "CREATE TABLE events(obj INT, kind INT, time INT);"
                     "CREATE INDEX events_by_time ON events(kind, time);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ver = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO vers VALUES(?)", -1, &ver, nullptr);
        sqlite3_stmt* lab = nullptr;
        sqlite3_stmt* att = nullptr;
        sqlite3_stmt* evt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO labels VALUES(1, ?)", -1, &lab, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO attrs VALUES(1, ?, ?)", -1, &att, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?, 1, ?)", -1, &evt, nullptr);
        for (int i = 0; i < versions; ++i) {
            // These ids need not match those of the element's versions, because just the number of
            // rows is compared.
            const int id = 1000 + i;
            sqlite3_bind_int(ver, 1, id);
            sqlite3_step(ver);
            sqlite3_reset(ver);
            if (i % label_every == 0) {
                sqlite3_bind_int(lab, 1, id);
                sqlite3_step(lab);
                sqlite3_reset(lab);
            }
            sqlite3_bind_int(att, 1, id);
            sqlite3_bind_int(att, 2, i);
            sqlite3_step(att);
            sqlite3_reset(att);
            sqlite3_bind_int(evt, 1, id);
            sqlite3_bind_int(evt, 2, first_time + i);
            sqlite3_step(evt);
            sqlite3_reset(evt);
        }
        // sqlite3_close in the destructor refuses to close while prepared statements are left, so
        // they are finalized here.
        sqlite3_finalize(ver);
        sqlite3_finalize(lab);
        sqlite3_finalize(att);
        sqlite3_finalize(evt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~sqlite_db() { sqlite3_close(db); }
};

const char* const sql_label = "SELECT ver FROM labels WHERE lbtype = 1";
const char* const sql_attr = "SELECT obj FROM attrs WHERE attype = 1 AND value > ?";
const char* const sql_not_label =
    "SELECT id FROM vers WHERE id NOT IN (SELECT ver FROM labels WHERE lbtype = 1)";
const char* const sql_since = "SELECT obj FROM events WHERE kind = 1 AND time >= ?";

// A bound of 0 means that the statement has no parameter, so 0 cannot serve as a real bound. The
// statement is prepared once before the loop, while eval hands over its query text in each
// iteration.
void sqlite_select(benchmark::State& state, const char* sql, int bound, int want) {
    static sqlite_db s;
    sqlite3_stmt* st = nullptr;
    if (s.db == nullptr || sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr) != SQLITE_OK) {
        state.SkipWithError("sqlite");
        return;
    }
    std::vector<tbs_dbid_t> got;
    for (auto _ : state) {
        // clear keeps the capacity, so later iterations fill the vector without growing it.
        got.clear();
        if (bound != 0) sqlite3_bind_int(st, 1, bound);
        while (sqlite3_step(st) == SQLITE_ROW)
            got.push_back(static_cast<tbs_dbid_t>(sqlite3_column_int(st, 0)));
        sqlite3_reset(st);
        if (static_cast<int>(got.size()) != want) {
            state.SkipWithError("sqlite count");
            break;
        }
    }
    sqlite3_finalize(st);
}

void BM_sqlite_label(benchmark::State& state) {
    sqlite_select(state, sql_label, 0, want_label);
}
void BM_sqlite_attr(benchmark::State& state) {
    sqlite_select(state, sql_attr, attr_above, want_attr);
}
void BM_sqlite_since(benchmark::State& state) {
    sqlite_select(state, sql_since, since, want_since);
}
void BM_sqlite_not_label(benchmark::State& state) {
    sqlite_select(state, sql_not_label, 0, versions - want_label);
}

// The texts of the fuzz corpus that parse (byte 0 there chooses the
// locale), and the benchmark's own queries.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        const std::filesystem::path dir =
            std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/query_parse_fuzz";
        // With the error code a missing directory gives an empty range instead of an exception,
        // and the three queries added below are still there.
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An empty file has no first byte to drop, and substr(1) on it would throw.
            if (!s.empty()) out.push_back(s.substr(1));
        }
        out.push_back(label_query);
        out.push_back(attr_query);
        out.push_back(since_query);
        // The texts that parse: a failed parse prints its message, which
        // would be timed with it.
        std::setlocale(LC_ALL, "C.UTF-8");
        std::vector<std::string> good;
        for (const std::string& t : out) {
            query_pinfo* p = nullptr;
            if (query_parse(t.c_str(), &p) == 0) {
                query_free(&p);
                good.push_back(t);
            }
        }
        return good;
    }();
    return texts;
}

void BM_query_parse(benchmark::State& state) {
    std::setlocale(LC_ALL, "C.UTF-8");
    // Fetched before the loop, so reading the files and sorting out the failures is not timed.
    const std::vector<std::string>& texts = corpus();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& t : texts) {
            query_pinfo* p = nullptr;
            if (query_parse(t.c_str(), &p) != 0) {
                state.SkipWithError("parse");
                return;
            }
            query_free(&p);
            // Summed over the iterations, so the rate reported is bytes of query text per second.
            bytes += t.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["texts"] = static_cast<double>(texts.size());
}

void BM_sqlite_prepare(benchmark::State& state) {
    // A database apart from the one in sqlite_select; the statements need its tables to prepare.
    static sqlite_db s;
    const char* const sqls[] = {sql_label, sql_attr, sql_since};
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const char* sql : sqls) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr) != SQLITE_OK) {
                state.SkipWithError("prepare");
                return;
            }
            sqlite3_finalize(st);
            bytes += std::strlen(sql);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

// Registered in pairs without UseRealTime, so the names carry no suffix and main looks them up as
// they stand.
BENCHMARK(BM_eval_label)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_label)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eval_attr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_attr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eval_since)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_since)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eval_not_label)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_not_label)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_query_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_prepare)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("10,000 versions, a label: elem_eval_query / SQLite", "BM_eval_label",
                "BM_sqlite_label");
        r.ratio("10,000 versions, A > bound: elem_eval_query / SQLite", "BM_eval_attr",
                "BM_sqlite_attr");
        r.ratio("10,000 versions, created_since: elem_eval_query / SQLite", "BM_eval_since",
                "BM_sqlite_since");
        r.ratio("10,000 versions, not the label: elem_eval_query / SQLite", "BM_eval_not_label",
                "BM_sqlite_not_label");
        // One iteration on the left parses the whole corpus and on the right prepares 3
        // statements, so this compares batches of unlike size; the byte rates allow for the amount
        // of text.
        r.ratio("parse of the corpus / prepare of the 3 SQL statements", "BM_query_parse",
                "BM_sqlite_prepare");
    });
}
