// A typical mix of the public calls on objects, version trees and labels,
// and the cost of one db_obj_get_info, against the same work in SQLite, in
// one run.
//
//   mix      per item: an element (db_obj_create), its main branch
//            (db_obj_create, db_elem_sprout_main_branch), a version
//            (db_obj_create, db_branch_add_ver), a label on it
//            (db_label_apply); 100 items per update transaction; then each
//            element looked up by name (db_obj_resolve_name) and its label
//            (db_label_lookup) in one read transaction.  Items per second.
//   info     db_obj_get_info on every element in one read transaction, with
//            the qib owned by root (no identity switch) and, when the run is
//            root, by another uid (two id switches per call).  Calls per
//            second (and ns per call in the table).
//
// SQLite holds the same rows: objects (dbid rowid, oid unique, metatype,
// name, type, info) with an index on (name, metatype), branches (element,
// parent, type, next number), versions (element, branch, number, creation
// time) with an index on (branch, number), labels (label type, element,
// branch, version) with indexes on (label type, element, branch) and
// version; it makes the same checks (name and oid not taken, the branch's
// counter read and raised), in the same transactions, WAL with
// synchronous=FULL.  The info peer is a rowid SELECT of the same columns.
//
// After the runs a table gives the rates and the object database's ratio to
// SQLite (above 1: the object database is faster).
//
//   lib_db_calls_bench [--benchmark_filter=...]   (items: CALLS_N, default 5000)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/frame/ident.h"
#include "db/db_obj.h"
#include "db_bench.h"

namespace {

enum op { MIX, INFO, INFO_OWNER, OPS };
const char* const op_name[OPS] = {"mix", "info", "info_owner"};
constexpr int per_transaction = 100;
constexpr uid_t bench_uid = 5021;
constexpr gid_t bench_gid = 6021;

int items() {
    static const int n = [] {
        const char* e = std::getenv("CALLS_N");
        return e != nullptr ? std::max(per_transaction, std::atoi(e)) : 5000;
    }();
    return n;
}

tbs_oid_t oid_of(std::uint32_t i) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, i);
    tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(i >> 16));
    tbs_uuid_set_time_hi_and_version(&o, 0x1000);
    o.clock_seq_hi_and_reserved = 0x80;
    return o;
}

class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;

protected:
    int round_ = 0;  // each mix run makes items of names of its own
    std::string name_of(int round, int i) const {
        return std::string("e").append(std::to_string(round)).append("_").append(std::to_string(i));
    }
};

// ---- The object database -------------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("") {
        if (!begin_setup(q, &h)) return;
        label_ = create(20, "REL", 0);
        branch_type_ = create(14, "main", 0);
        if (db_end_trans(h) != DB_OK) err = "commit";
        if (err.empty()) mix();  // the elements the info runs read
    }

    bool run(op o) override {
        if (o == MIX) return mix();
        const bool owned = o == INFO_OWNER;
        if (owned) {
            if (::geteuid() != 0) return fail("the owner run needs root");
            db_enable_dynamic_effective_ids_switch();
            h->owner_uid = static_cast<int>(bench_uid);
            h->owner_gid = static_cast<int>(bench_gid);
        }
        std::uint32_t info = 0;
        qib_mtype_t m = 0;
        tbs_dbid_t type = 0;
        tbs_oid_t oid{};
        bool ok = true;
        for (tbs_dbid_t e : first_elems_)
            ok = ok && db_obj_get_info(h, e, &info, &m, &type, &oid) == DB_OK && m == 5;
        db_end_trans(h);
        h->owner_uid = h->owner_gid = 0;
        return ok ? true : fail("db_obj_get_info");
    }

private:
    tbs_dbid_t create(qib_mtype_t m, const char* name, tbs_dbid_t type) {
        const tbs_oid_t o = oid_of(++oids_);
        tbs_dbid_t d = 0;
        if (db_obj_create(h, &o, m, name, type, 0, nullptr, &d) != DB_OK) err = "db_obj_create";
        return d;
    }
    bool mix() {
        const int n = items(), round = round_++;
        std::vector<tbs_dbid_t> elems;
        elems.reserve(static_cast<std::size_t>(n));
        const tbs_timeval_t t{1000, 0};
        for (int i = 0; i < n && err.empty();) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                const tbs_dbid_t e = create(5, name_of(round, i).c_str(), 0);
                const tbs_dbid_t b = create(11, "", branch_type_);
                const tbs_dbid_t v = create(8, "", 0);
                if (db_elem_sprout_main_branch(h, e, b) != DB_OK ||
                    db_branch_add_ver(h, b, v, &t) != DB_OK ||
                    db_label_apply(h, label_, v) != DB_OK)
                    return fail("version tree");
                elems.push_back(e);
            }
            if (db_end_trans(h) != DB_OK) return fail("commit");
        }
        if (!err.empty()) return false;
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t d = 0, v = 0;
            int more = 0;
            if (db_obj_resolve_name(h, 5, name_of(round, i).c_str(), &d) != DB_OK ||
                d != elems[static_cast<std::size_t>(i)] ||
                db_label_lookup(h, label_, d, 0, &v, &more) != DB_OK || v == 0)
                return fail("look-up");
        }
        db_end_trans(h);
        if (first_elems_.empty()) first_elems_ = elems;
        return true;
    }

    db_bench::qib_db q;
    db_handle* h = nullptr;
    tbs_dbid_t label_ = 0, branch_type_ = 0;
    std::uint32_t oids_ = 0;
    std::vector<tbs_dbid_t> first_elems_;
};

// ---- SQLite -----------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("calls.db"), rows(sq) {
        sq.wal_full();
        sq.prepare(&info_, "SELECT info, mtype, type, oid FROM objects WHERE dbid = ?");
        if (sq.err.empty()) {
            sq.exec("BEGIN");
            label_ = rows.create(20, "REL", 0);
            branch_type_ = rows.create(14, "main", 0);
            sq.exec("COMMIT");
        }
        err = sq.err;
        if (err.empty()) mix();
    }

    bool run(op o) override {
        if (o == MIX) return mix();
        if (!sq.exec("BEGIN")) return fail("begin");
        bool ok = true;
        for (sqlite3_int64 e : first_elems_) {
            sqlite3_bind_int64(info_, 1, e);
            ok = ok && sqlite3_step(info_) == SQLITE_ROW && sqlite3_column_int(info_, 1) == 5 &&
                 sqlite3_column_bytes(info_, 3) == 16;
            sqlite3_reset(info_);
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        return ok ? true : fail("info");
    }

private:
    bool mix() {
        const int n = items(), round = round_++;
        std::vector<sqlite3_int64> elems;
        for (int i = 0; i < n && sq.err.empty();) {
            if (!sq.exec("BEGIN")) return fail("begin");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                const sqlite3_int64 e = rows.create(5, name_of(round, i), 0);
                const sqlite3_int64 b = rows.create(11, "", branch_type_);
                const sqlite3_int64 v = rows.create(8, "", 0);
                if (!rows.add_version(e, b, branch_type_, v, 1000)) return fail("version");
                if (!rows.apply_label(label_, v)) return fail("label");
                elems.push_back(e);
            }
            if (!sq.exec("COMMIT")) return fail("commit");
        }
        if (!sq.err.empty()) return fail(sq.err.c_str());
        if (!sq.exec("BEGIN")) return fail("begin");
        for (int i = 0; i < n; ++i) {
            const sqlite3_int64 d = rows.by_name(name_of(round, i), 5);
            int found = 0;
            rows.label_of(label_, d, &found);
            if (d != elems[static_cast<std::size_t>(i)] || found == 0) return fail("look-up");
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        if (first_elems_.empty()) first_elems_ = elems;
        return true;
    }

    db_bench::sqlite_db sq;
    db_bench::sqlite_objects rows;
    sqlite3_stmt* info_ = nullptr;
    sqlite3_int64 label_ = 0, branch_type_ = 0;
    std::vector<sqlite3_int64> first_elems_;
};

// ---- Runs ------------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

std::map<std::string, std::array<double, OPS>>& results() {
    static std::map<std::string, std::array<double, OPS>> r;
    return r;
}

void BM_Calls(benchmark::State& state, std::string who, op o) {
    db_bench::measure(state, peers().get(who), "per_s", static_cast<double>(items()),
                      [o](peer* p) { return p->run(o); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("per_s") {}

protected:
    void record(const std::string& who, const std::string& group, const std::string&,
                double rate) override {
        for (int k = 0; k < OPS; ++k)
            if (group == op_name[k]) results()[who][static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    auto& r = results();
    std::printf("\n%d items; items (mix) or calls (info) per second, ns per call "
                "(ratio: object database / SQLite)\n",
                items());
    std::printf("%-11s %12s %12s %10s %10s %8s\n", "run", "qibdb/s", "sqlite/s", "qibdb ns",
                "sqlite ns", "ratio");
    for (int k = 0; k < OPS; ++k) {
        auto v = [&](const char* who) { return db_bench::rate_of(r, who, k); };
        const double q = v("qibdb");
        // Both info runs are compared with the same rowid SELECT.
        const double sq = v("sqlite") != 0 ? v("sqlite") : r["sqlite"][INFO];
        if (q == 0 && sq == 0) continue;
        std::printf("%-11s %12.0f %12.0f %10.0f %10.0f %8.2f\n", op_name[k], q, sq,
                    q > 0 ? 1e9 / q : 0.0, sq > 0 ? 1e9 / sq : 0.0, sq > 0 ? q / sq : 0.0);
    }
}

void register_all() {
    for (const char* who : {"qibdb", "sqlite"})
        for (int k = 0; k < OPS; ++k) {
            if (k == INFO_OWNER && std::string(who) == "sqlite") continue;
            db_bench::add_run(std::string("BM_") + who + "/" + op_name[k] + "/run",
                              k == MIX ? 1 : 20, BM_Calls, std::string(who), static_cast<op>(k));
        }
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        peers().clear();
        print_table();
    });
}
