// Attribute-value queries per second through the object database, against
// the same queries in SQLite, in one run: the objects whose value of an
// attribute type equals a given value, and the values of one version, over
// 200,000 attribute records.
//
// The object database holds real objects: 20 attribute types (10 integer,
// 10 string), versions on their branches, and on every version one value of
// each attribute type, so 10,000 versions carry 200,000 records; each value
// is shared by 10 versions.  A value query is db__attr_next_attr_value_objs
// without a scope, run in batches of 100 until its cursor closes (its
// non-version phase finds nothing, its version phase walks the value key
// from the value's hash and compares the stored bytes); a listing is
// db__attr_next_obj_attrs in batches of 32, every string value freed again.
// All queries of a run are in one read transaction.
//
// SQLite: one table of the same records (attribute type, object, element,
// branch, order, hash, length, value bytes) with an index on (attribute
// type, value hash) and one on (object, attribute type); a value query
// selects the objects of (attribute type, hash) whose length and bytes
// equal the value's, a listing the values of the object in attribute-type
// order; prepared statements in one read transaction.
//
// After the runs a table gives queries per second and the object database's
// ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_attr_bench [--benchmark_filter=...]
//   (records: ATTR_N, default 200000; queries per run: ATTR_QUERIES, default 20000;
//    runs of each query: ATTR_ITERATIONS, default 1)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "objects/branch/branch.h"
#include "base/core/cursor.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db_bench.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

constexpr int attr_types = 20;         // the first half integers, the second strings
constexpr int distinct_values = 1000;  // per attribute type
constexpr int per_branch = 100;
constexpr int build_batch = 4000;  // values set per transaction while building

enum op { BY_VALUE, LIST_VALUES, OPS };
const char* const op_name[OPS] = {"by_value", "list_values"};

bool is_string(int t) {
    return t >= attr_types / 2;
}

// The stored form of value k of attribute type t: the integer's 4 bytes, or
// a text with its NUL as the repository layer stores strings.
std::string form(int t, int k) {
    if (!is_string(t)) {
        std::string s(4, '\0');
        const std::int32_t v = k * 7 + t;
        std::memcpy(s.data(), &v, 4);
        return s;
    }
    std::string s = "release-" + std::to_string(t) + "-" + std::to_string(k);
    s.push_back('\0');
    return s;
}

struct dataset {
    int records;
    int versions;
    int queries;
    // Query i: an attribute type and a value index; and a version index.
    std::vector<std::pair<int, int>> values;
    std::vector<int> picked;
    dataset() {
        const char* e = std::getenv("ATTR_N");
        records = e != nullptr ? std::max(20000, std::atoi(e)) : 200000;
        versions = records / attr_types;
        const char* qn = std::getenv("ATTR_QUERIES");
        queries = qn != nullptr ? std::max(100, std::atoi(qn)) : 20000;
        std::mt19937 rng(32);
        for (int i = 0; i < queries; ++i) {
            values.emplace_back(static_cast<int>(rng() % attr_types),
                                static_cast<int>(rng() % distinct_values));
            picked.push_back(static_cast<int>(rng() % static_cast<unsigned>(versions)));
        }
    }
    // Versions carrying each value.
    int carriers() const { return versions / distinct_values; }
};

const dataset& data() {
    static dataset d;
    return d;
}

class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) {
        err = q.err;
        if (err.empty()) build();
    }

    bool run(op o) override {
        const dataset& d = data();
        long found = 0;
        const int r = db::call(h, db::read_call("bench_attr"), {}, [&](auto) {
            if (o == BY_VALUE) {
                for (const auto& [t, k] : d.values) found += by_value(t, k);
            } else {
                for (int v : d.picked) found += list(versions_[static_cast<std::size_t>(v)]);
            }
            return DB_OK;
        });
        db_end_trans(h);
        if (r != DB_OK) return fail("query");
        const long want =
            static_cast<long>(d.queries) * (o == BY_VALUE ? d.carriers() : attr_types);
        return found == want ? true : fail("a query found the wrong number");
    }

private:
    db_attr_value_t value_of(int t, int k) {
        db_attr_value_t v{};
        const std::string f = form(t, k);
        if (is_string(t)) {
            v.bytes = db__attr_create_bytes_value_80(h, f.data(), static_cast<int>(f.size()));
        } else {
            std::memcpy(&v.integer, f.data(), 4);
        }
        return v;
    }
    int by_value(int t, int k) {
        db_attr_value_t v = value_of(t, k);
        db_cursor* c = nullptr;
        tbs_dbid_t out[100];
        int count = 0, found = 0;
        do {
            db__attr_next_attr_value_objs_80(h, types_[static_cast<std::size_t>(t)], &v, 0, 0, &c,
                                             100, out, &count);
            found += count;
        } while (c != nullptr);
        db__attr_free_bytes_value_80(h, &v.bytes);
        return found;
    }
    int list(tbs_dbid_t version) {
        db_cursor* c = nullptr;
        tbs_dbid_t types[32];
        db_attr_value_t values[32];
        int count = 0, found = 0;
        do {
            db__attr_next_obj_attrs_80(h, version, &c, 32, types, values, &count);
            for (int i = 0; i < count; ++i) db__attr_free_bytes_value_80(h, &values[i].bytes);
            found += count;
        } while (c != nullptr);
        return found;
    }
    tbs_dbid_t create(qib_mtype_t mtype, tbs_dbid_t type = 0) {
        return objects_.create(mtype, type);
    }
    bool in_transaction(const char* what, auto&& body) {
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail(what);
        const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
            body();
            return DB_OK;
        });
        if (r != DB_OK || db_end_trans(h) != DB_OK) return fail(what);
        return true;
    }
    void build() {
        const dataset& d = data();
        if (!in_transaction("types", [&] {
                for (int t = 0; t < attr_types; ++t) {
                    types_.push_back(create(QIB_MTYPE_ATTR_TYPE));
                    db__attr_set_info_80(h, types_.back(), is_string(t) ? 4 : 1, 0);
                }
            }))
            return;
        int made = 0;
        while (made < d.versions) {
            if (!in_transaction("versions", [&] {
                    for (int k = 0; k < build_batch / attr_types && made < d.versions;
                         ++k, ++made) {
                        if (made % per_branch == 0) {
                            const tbs_dbid_t e = create(5);
                            branch_ = create(QIB_MTYPE_BRANCH, 0x20000001);
                            db__bra_sprout_bra_80(h, branch_, e, 0);
                        }
                        const tbs_dbid_t v = create(QIB_MTYPE_VERSION);
                        const tbs_timeval_t tv{1000000 + made, 0};
                        db__ver_append_ver_to_bra_80(h, v, branch_, &tv);
                        versions_.push_back(v);
                        for (int t = 0; t < attr_types; ++t) {
                            db_attr_value_t val = value_of(t, made % distinct_values);
                            db__attr_set_obj_attr_80(h, v, types_[static_cast<std::size_t>(t)],
                                                     &val);
                            db__attr_free_bytes_value_80(h, &val.bytes);
                        }
                    }
                }))
                return;
        }
    }

    db_bench::qib_db q;
    db_handle* h;
    db_bench::object_maker objects_{h};
    tbs_dbid_t branch_ = 0;
    std::vector<tbs_dbid_t> types_;
    std::vector<tbs_dbid_t> versions_;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("attr.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=NORMAL");
        sq.exec("CREATE TABLE attrs (dbid INTEGER PRIMARY KEY, attr_type INTEGER NOT NULL, object "
                "INTEGER NOT NULL, elem INTEGER NOT NULL, branch INTEGER NOT NULL, ord INTEGER NOT "
                "NULL, hash INTEGER NOT NULL, length INTEGER NOT NULL, value BLOB NOT NULL)");
        sq.exec("CREATE INDEX attrs_type_hash ON attrs (attr_type, hash)");
        sq.exec("CREATE INDEX attrs_object ON attrs (object, attr_type)");
        sq.prepare(&by_value_,
                   "SELECT object FROM attrs WHERE attr_type = ? AND hash = ? AND length = ? AND "
                   "value = ?");
        sq.prepare(&list_,
                   "SELECT attr_type, value FROM attrs WHERE object = ? ORDER BY attr_type");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    bool run(op o) override {
        const dataset& d = data();
        if (!sq.exec("BEGIN")) return fail("begin");
        long found = 0;
        if (o == BY_VALUE) {
            for (const auto& [t, k] : d.values) {
                const std::string f = form(t, k);
                sqlite3_bind_int(by_value_, 1, t + 1);
                sqlite3_bind_int64(by_value_, 2,
                                   db__misc_hash(f.data(), static_cast<int>(f.size())));
                sqlite3_bind_int(by_value_, 3, static_cast<int>(f.size()));
                sqlite3_bind_blob(by_value_, 4, f.data(), static_cast<int>(f.size()),
                                  SQLITE_STATIC);
                while (sqlite3_step(by_value_) == SQLITE_ROW) ++found;
                sqlite3_reset(by_value_);
            }
        } else {
            for (int v : d.picked) {
                sqlite3_bind_int64(list_, 1, v + 1000000);
                while (sqlite3_step(list_) == SQLITE_ROW) {
                    // The value is copied out, as the object database hands out its own.
                    const int n = sqlite3_column_bytes(list_, 1);
                    std::string copy(static_cast<const char*>(sqlite3_column_blob(list_, 1)),
                                     static_cast<std::size_t>(n));
                    found += !copy.empty();
                }
                sqlite3_reset(list_);
            }
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        const long want =
            static_cast<long>(d.queries) * (o == BY_VALUE ? d.carriers() : attr_types);
        return found == want ? true : fail("a query found the wrong number");
    }

private:
    void build() {
        const dataset& d = data();
        sqlite3_stmt* add = nullptr;
        sq.prepare(&add, "INSERT INTO attrs VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?)");
        sq.exec("BEGIN");
        for (int v = 0; v < d.versions && sq.err.empty(); ++v) {
            for (int t = 0; t < attr_types; ++t) {
                const std::string f = form(t, v % distinct_values);
                sqlite3_bind_int(add, 1, t + 1);
                sqlite3_bind_int64(add, 2, v + 1000000);
                sqlite3_bind_int64(add, 3, v / per_branch + 1);
                sqlite3_bind_int64(add, 4, v / per_branch + 500000);
                sqlite3_bind_int(add, 5, v % per_branch);
                sqlite3_bind_int64(add, 6, db__misc_hash(f.data(), static_cast<int>(f.size())));
                sqlite3_bind_int(add, 7, static_cast<int>(f.size()));
                sqlite3_bind_blob(add, 8, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(add) != SQLITE_DONE) sq.err = "insert";
                sqlite3_reset(add);
            }
        }
        sq.exec("COMMIT");
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt* by_value_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

std::map<std::string, std::array<double, OPS>>& results() {
    static std::map<std::string, std::array<double, OPS>> r;
    return r;
}

void BM_Query(benchmark::State& state, std::string who, op o) {
    db_bench::measure(state, peers().get(who), "queries_per_s", data().queries,
                      [o](peer* p) { return p->run(o); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("queries_per_s") {}

protected:
    void record(const std::string& who, const std::string&, const std::string& what,
                double rate) override {
        for (int k = 0; k < OPS; ++k)
            if (what == op_name[k]) results()[who][static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    const dataset& d = data();
    db_bench::print_table(
        db_bench::text("%d attribute records (%d versions x %d attribute types), %d queries each; "
                       "queries per second (ratio: object database / SQLite)",
                       d.records, d.versions, attr_types, d.queries),
        {.first = "query", .first_width = 14}, OPS, [](int k) { return op_name[k]; },
        [](const char* who, int k) { return db_bench::rate_of(results(), who, k); });
}

void register_all() {
    db_bench::add_peer_runs<op>(
        OPS, [](int k) { return std::string("attrs/") + op_name[k]; },
        db_bench::env_iterations("ATTR_ITERATIONS", 1), BM_Query);
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        peers().clear();
        print_table();
    });
}
