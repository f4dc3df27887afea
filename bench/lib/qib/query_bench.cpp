// Query evaluation on an element of 10,000 versions over 500 branches: a
// label, an attribute comparison and created_since, each through
// elem_eval_query, beside the same selections as SQLite queries over
// equivalent indexed tables (versions with their branch, element and
// creation time; labels; attribute values), in the same run.  Beside them,
// the parse rate of the query parser over the parser's fuzz corpus, and
// the parse of the three queries beside SQLite's preparation of the three
// statements.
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
#include "ks/stg.h"
#include "qib/elem.h"
#include "qib/query.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int branches = 500;  // main and 499 sub-branches of its version 0
constexpr int versions_per_branch = 20;
constexpr int versions = branches * versions_per_branch;
constexpr int attr_values = 100;     // A of the nth version: n % 100
constexpr int labelled_index = 10;   // REL on version 10 of every branch
constexpr int since_seconds = 9900;  // the nth version was created at n s

// The three selections of versions (query kind 3) and their SQL.
const char* const label_query = "lbtype(REL)";
const char* const attr_query = "A == 7";
// 9,900 s after the epoch.
const char* const since_query = "created_since(01-Jan-1970.02:45:00UTC)";
const char* const label_sql =
    "SELECT v.id FROM labels l JOIN versions v ON v.id = l.ver "
    "WHERE l.lbtype = ?1 AND v.elem = ?2";
const char* const attr_sql =
    "SELECT v.id FROM attrs a JOIN versions v ON v.id = a.obj "
    "WHERE a.attr = ?1 AND a.value = 7 AND v.elem = ?2";
const char* const since_sql = "SELECT id FROM versions WHERE elem = ?2 AND created >= 9900";

struct tree {
    tbs_dbid_t elem = 0, rel = 0, attr = 0;
    std::vector<tbs_dbid_t> vers;     // in creation order
    std::vector<tbs_dbid_t> branch_of;  // of each version
};
tree made;

int expected(const char* query) {
    if (query == label_query) return branches;
    if (query == attr_query) return versions / attr_values;
    return versions - since_seconds;
}

// The element, its branches and versions, a label of every branch, an
// attribute and a creation event of every version; false when a step failed.
bool build(db_handle* h) {
    std::uint32_t serial = 0x40000;
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 5);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    made.elem = create(5, "f.c", 0);
    made.rel = create(20, "REL", 0);
    made.attr = create(15, "A", 0);
    if (main_t == 0 || made.elem == 0 || made.rel == 0 || made.attr == 0 ||
        db_attr_type_set_info(h, made.attr, 1, 0) != DB_OK)
        return false;
    std::vector<tbs_dbid_t> all_branches;
    const tbs_dbid_t main = create(11, "", main_t);
    if (main == 0 || db_elem_sprout_main_branch(h, made.elem, main) != DB_OK) return false;
    all_branches.push_back(main);
    int n = 0;
    auto version = [&](tbs_dbid_t branch) {
        const tbs_dbid_t v = create(8, "", 0);
        const tbs_timeval_t t{n, 0};
        if (v == 0 || db_branch_add_ver(h, branch, v, &t) != DB_OK) return false;
        db_attr_value_t value{};
        value.integer = n % attr_values;
        if (db_obj_set_attr(h, v, made.attr, &value) != DB_OK) return false;
        qib_event_info_t e{};
        e.kind = 1;
        e.time = {n, 0};
        e.user = const_cast<char*>("jdoe");
        e.group = const_cast<char*>("dev");
        e.fullname = const_cast<char*>("J. Doe");
        e.host = const_cast<char*>("h1");
        e.comment = const_cast<char*>("");
        tbs_dbid_t ev = 0;
        if (db_event_create(h, v, made.elem, &e, &ev) != DB_OK) return false;
        made.vers.push_back(v);
        made.branch_of.push_back(branch);
        ++n;
        return true;
    };
    if (!version(main)) return false;
    const tbs_dbid_t root = made.vers[0];
    for (int b = 1; b < branches; ++b) {
        const tbs_dbid_t type = create(14, std::string("b").append(std::to_string(b)), 0);
        const tbs_dbid_t br = create(11, "", type);
        if (type == 0 || br == 0 || db_ver_sprout_branch(h, root, br) != DB_OK) return false;
        all_branches.push_back(br);
    }
    // Versions round the branches, so that creation times interleave.
    for (int i = 0; i < versions_per_branch; ++i)
        for (int b = 0; b < branches; ++b)
            if ((b != 0 || i != 0) && !version(all_branches[static_cast<std::size_t>(b)]))
                return false;
    for (std::size_t i = 0; i < made.vers.size(); ++i)
        if (static_cast<int>(i) / branches == labelled_index &&
            db_label_apply(h, made.rel, made.vers[i]) != DB_OK)
            return false;
    return true;
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(1, DB_SCHEMA_80, true,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

void BM_elem_eval_query(benchmark::State& state, const char* query) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        tbs_dbid_t* result = nullptr;
        int count = 0;
        if (elem_eval_query(q.h, made.elem, 0, query, 3, -1, STG_AREA_HEAP, &result, &count) !=
                0 ||
            count != expected(query)) {
            state.SkipWithError(("elem_eval_query gave " + std::to_string(count)).c_str());
            stg_free(result);
            return;
        }
        stg_free(result);
    }
    state.counters["versions/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * versions, benchmark::Counter::kIsRate);
}

// The same tables in SQLite, in a file beside the qib's, indexed on what
// the selections look up.
class sql_tables {
public:
    sql_tables() {
        path_ = std::filesystem::temp_directory_path() / ("query_bench_" +
                                                          std::to_string(::getpid()) + ".sqlite");
        std::filesystem::remove(path_);
        if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) return;
        exec("PRAGMA journal_mode=WAL");
        exec("CREATE TABLE versions(id INTEGER PRIMARY KEY, elem INTEGER, branch INTEGER, "
             "created INTEGER)");
        exec("CREATE INDEX versions_created ON versions(elem, created)");
        exec("CREATE TABLE labels(lbtype INTEGER, ver INTEGER, PRIMARY KEY(lbtype, ver))");
        exec("CREATE TABLE attrs(obj INTEGER, attr INTEGER, value INTEGER, "
             "PRIMARY KEY(obj, attr))");
        exec("CREATE INDEX attrs_value ON attrs(attr, value)");
        exec("BEGIN");
        sqlite3_stmt* v = prepare("INSERT INTO versions VALUES(?, ?, ?, ?)");
        sqlite3_stmt* a = prepare("INSERT INTO attrs VALUES(?, ?, ?)");
        sqlite3_stmt* l = prepare("INSERT INTO labels VALUES(?, ?)");
        for (std::size_t i = 0; i < made.vers.size(); ++i) {
            const auto n = static_cast<sqlite3_int64>(i);
            bind_run(v, {made.vers[i], made.elem, made.branch_of[i], n});
            bind_run(a, {made.vers[i], made.attr, n % attr_values});
            if (static_cast<int>(i) / branches == labelled_index)
                bind_run(l, {made.rel, made.vers[i]});
        }
        for (sqlite3_stmt* s : {v, a, l}) sqlite3_finalize(s);
        exec("COMMIT");
        exec("ANALYZE");
    }
    ~sql_tables() {
        sqlite3_close(db);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-wal");
        std::filesystem::remove(path_.string() + "-shm");
    }
    sql_tables(const sql_tables&) = delete;
    sql_tables& operator=(const sql_tables&) = delete;

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) ok = false;
        return s;
    }

    sqlite3* db = nullptr;
    bool ok = true;

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ok = false;
    }
    void bind_run(sqlite3_stmt* s, std::initializer_list<sqlite3_int64> values) {
        int i = 1;
        for (sqlite3_int64 x : values) sqlite3_bind_int64(s, i++, x);
        if (sqlite3_step(s) != SQLITE_DONE) ok = false;
        sqlite3_reset(s);
    }
    std::filesystem::path path_;
};

sql_tables& shared_sql() {
    shared_qib();
    static sql_tables t;
    return t;
}

// The statement run to its end in a read transaction, into an array as the
// evaluation gives its selection.
void BM_sqlite(benchmark::State& state, const char* sql, const char* query) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    sql_tables& t = shared_sql();
    sqlite3_stmt* s = t.prepare(sql);
    if (!t.ok || s == nullptr) {
        state.SkipWithError("sqlite");
        return;
    }
    sqlite3_bind_int64(s, 1, query == label_query ? made.rel : made.attr);
    sqlite3_bind_int64(s, 2, made.elem);
    std::vector<tbs_dbid_t> got;
    for (auto _ : state) {
        got.clear();
        sqlite3_exec(t.db, "BEGIN", nullptr, nullptr, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW)
            got.push_back(static_cast<tbs_dbid_t>(sqlite3_column_int64(s, 0)));
        sqlite3_reset(s);
        sqlite3_exec(t.db, "COMMIT", nullptr, nullptr, nullptr);
        if (static_cast<int>(got.size()) != expected(query)) {
            state.SkipWithError(("sqlite gave " + std::to_string(got.size())).c_str());
            break;
        }
    }
    sqlite3_finalize(s);
    state.counters["versions/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * versions, benchmark::Counter::kIsRate);
}

// The texts of the parser's fuzz corpus as its target reads them: byte 0
// (the locale) dropped, cut at the first NUL.
std::vector<std::string> corpus() {
    std::vector<std::string> texts;
    const std::filesystem::path dir =
        std::filesystem::path(VELKA_SOURCE_DIR) / "fuzz/corpus/query_parse_fuzz";
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        texts.emplace_back(bytes.c_str() + 1);
    }
    return texts;
}

void parse_all(benchmark::State& state, const std::vector<std::string>& texts) {
    if (texts.empty()) {
        state.SkipWithError("no texts");
        return;
    }
    std::size_t bytes = 0;
    for (const std::string& t : texts) bytes += t.size();
    for (auto _ : state)
        for (const std::string& t : texts) {
            query_pinfo* p = nullptr;
            if (query_parse(t.c_str(), &p) == 0) query_free(&p);
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["texts/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
}

void BM_query_parse_corpus(benchmark::State& state) {
    static const std::vector<std::string> texts = corpus();
    parse_all(state, texts);
}

void BM_query_parse_three(benchmark::State& state) {
    parse_all(state, {label_query, attr_query, since_query});
}

void BM_sqlite_prepare_three(benchmark::State& state) {
    sql_tables& t = shared_sql();
    for (auto _ : state)
        for (const char* sql : {label_sql, attr_sql, since_sql}) {
            sqlite3_stmt* s = t.prepare(sql);
            sqlite3_finalize(s);
        }
    if (!t.ok) state.SkipWithError("sqlite");
}

void register_all() {
    benchmark::RegisterBenchmark("BM_elem_eval_query/label", BM_elem_eval_query, label_query);
    benchmark::RegisterBenchmark("BM_sqlite/label", BM_sqlite, label_sql, label_query);
    benchmark::RegisterBenchmark("BM_elem_eval_query/attr", BM_elem_eval_query, attr_query);
    benchmark::RegisterBenchmark("BM_sqlite/attr", BM_sqlite, attr_sql, attr_query);
    benchmark::RegisterBenchmark("BM_elem_eval_query/since", BM_elem_eval_query, since_query);
    benchmark::RegisterBenchmark("BM_sqlite/since", BM_sqlite, since_sql, since_query);
    benchmark::RegisterBenchmark("BM_query_parse_corpus", BM_query_parse_corpus);
    benchmark::RegisterBenchmark("BM_query_parse_three", BM_query_parse_three);
    benchmark::RegisterBenchmark("BM_sqlite_prepare_three", BM_sqlite_prepare_three);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    register_all();
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("label: elem_eval_query / SQLite select", "BM_elem_eval_query/label",
                "BM_sqlite/label");
        r.ratio("attribute A == 7: elem_eval_query / SQLite select", "BM_elem_eval_query/attr",
                "BM_sqlite/attr");
        r.ratio("created_since: elem_eval_query / SQLite select", "BM_elem_eval_query/since",
                "BM_sqlite/since");
        r.ratio("parse of the three queries / SQLite prepare of the three",
                "BM_query_parse_three", "BM_sqlite_prepare_three");
    });
}
