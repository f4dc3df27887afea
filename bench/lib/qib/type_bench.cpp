// Access facts and the type hierarchy: the caller's permission set and
// visibility of one object through the object queries, beside the bare
// permission check and permission-set read of the database; the root-type walk up a ten-deep
// hierarchy, beside the same walk made with the database's supertype scans
// in one transaction.  The access layer's checks are stand-ins that allow
// (their own cost is not what is measured here).
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_security.h"
#include "ks/credutl_cred.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/obj_access.h"
#include "qib/type.h"
#include "qib_bench.h"
#include "ratio_report.h"

tbs_status_t acc_check_get_rolemap(qibinfo*, tbs_dbid_t, qib_mtype_t, int, int* allowed) {
    *allowed = 1;
    return 0;
}
tbs_status_t acc_check_mkrolemap(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int* allowed) {
    *allowed = 1;
    return 0;
}
tbs_status_t acc_check_mktype(qibinfo*, qib_mtype_t, tbs_dbid_t) {
    return 0;
}
tbs_status_t acc_check_obj_readability(qibinfo*, tbs_dbid_t, std::int32_t, int, int* readable) {
    *readable = 1;
    return 0;
}
tbs_status_t acc_check_obj_visibility(qibinfo*, tbs_dbid_t, std::int32_t, int, int* visible) {
    *visible = 1;
    return 0;
}

namespace {

constexpr int objects = 16;
constexpr int depth = 10;

// The transaction starts report feature level 8, where ACLs exist.
int start_at_8(db_handle* h, int kind, int area, const db_trans_debug_t* debug, tbs_dbid_t* r,
               std::uint32_t* f, tbs_oid_t* o, qib_mtype_t* m, tbs_dbid_t* t, std::uint32_t* fl) {
    const int result = db_start_trans_get_info(h, kind, area, debug, r, f, o, m, t, fl);
    if (result == DB_OK) *fl = 8;
    return result;
}
const map_db_trans_ops at_8 = {start_at_8, db_end_trans, db_abort_trans, db_get_db_gen_num};

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects, DB_SCHEMA_80, true);
    static bool chained = false;
    if (!chained && q.err.empty()) {
        chained = true;
        map_set_db_trans_ops_for_test(&at_8);
        // objects[i] has objects[i - 1] as its supertype, up to the depth.
        db_handle* dbh = nullptr;
        if (map_db_start_trans(q.h, DB_AREA_OBJECTS, DB_INTENT_UPDATE, &dbh) != 0) {
            q.err = "chain";
            return q;
        }
        for (int i = 1; i < depth; ++i)
            if (db_type_set_supertypes(dbh, q.objects[i], &q.objects[i - 1], 1) != DB_OK)
                q.err = "supertype";
        if (map_db_end_trans(q.h, &dbh) != 0) q.err = "commit";
    }
    return q;
}

void rate(benchmark::State& state, const char* what) {
    state.counters[what] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// Runs answer() once per iteration while it answers an empty text, else
// stops with that text as the error; then the rate.
template <class F>
void answers(benchmark::State& state, const char* what, F&& answer) {
    for (auto _ : state) {
        const std::string err = answer();
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    rate(state, what);
}

// The handle's database handle for the bare reads; null (the benchmark
// stopped with an error) when there is none.
db_handle* bare_dbh(benchmark::State& state, qib_bench::qib& q) {
    db_handle* dbh = nullptr;
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return nullptr;
    }
    return dbh;
}

void BM_obj_get_permission(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const tbs_dbid_t d = q.objects[objects - 1];
    std::uint32_t bits = 0;
    answers(state, "answers/s", [&] {
        const tbs_status_t st = obj_get_permission(q.h, d, &bits);
        return st == 0 && bits == 0x6000 ? std::string()
                                         : "permission: status " + std::to_string(st) +
                                               ", bits " + std::to_string(bits);
    });
}
BENCHMARK(BM_obj_get_permission);

void BM_obj_is_visible(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const tbs_dbid_t d = q.objects[objects - 1];
    int flag = 0;
    answers(state, "answers/s", [&] {
        return obj_is_visible(q.h, d, 0, &flag) == 0 && flag == 1 ? std::string() : "visible";
    });
}
BENCHMARK(BM_obj_is_visible);

void BM_bare_check_permission(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = bare_dbh(state, q);
    if (dbh == nullptr) return;
    const tbs_dbid_t d = q.objects[objects - 1];
    const credutl_whole_credentials_t whole = qib_caller_current()->whole;
    std::uint32_t allowed = 0;
    answers(state, "answers/s", [&] {
        const int r = db_obj_check_permission_whole(dbh, d, 0, &whole, 0x2000, &allowed);
        db_end_trans(dbh);  // the call's own transaction
        return r == DB_OK && allowed == 1 ? std::string() : "check";
    });
}
BENCHMARK(BM_bare_check_permission);

// The read obj_get_permission makes, bare.
void BM_bare_get_permission(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = bare_dbh(state, q);
    if (dbh == nullptr) return;
    const tbs_dbid_t d = q.objects[objects - 1];
    const credutl_whole_credentials_t whole = qib_caller_current()->whole;
    std::uint32_t bits = 0;
    answers(state, "answers/s", [&] {
        const int r = db_obj_get_permission_whole(dbh, d, &whole, &bits);
        db_end_trans(dbh);  // the call's own transaction
        return r == DB_OK && bits == 0x6000 ? std::string() : "get";
    });
}
BENCHMARK(BM_bare_get_permission);

void BM_root_type_walk(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const tbs_dbid_t bottom = q.objects[depth - 1];
    tbs_dbid_t root = 0;
    answers(state, "walks/s", [&] {
        return type_get_root_type(q.h, bottom, &root) == 0 && root == q.objects[0] ? std::string()
                                                                                  : "root";
    });
}
BENCHMARK(BM_root_type_walk);

void BM_bare_supertype_walk(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = bare_dbh(state, q);
    if (dbh == nullptr) return;
    answers(state, "walks/s", [&] {
        if (db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) return std::string("start");
        tbs_dbid_t at = q.objects[depth - 1];
        for (;;) {
            std::uint32_t token = 0;
            tbs_dbid_t up[2];
            int n = 0;
            if (db_type_next_supertypes(dbh, at, &token, 2, up, &n) != DB_OK) break;
            if (token != 0) db_cursor_close(dbh, &token);
            if (n == 0) break;
            at = up[0];
        }
        db_end_trans(dbh);
        return at == q.objects[0] ? std::string() : "walk";
    });
}
BENCHMARK(BM_bare_supertype_walk);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("permission set / bare permission check", "BM_obj_get_permission",
                "BM_bare_check_permission");
        r.ratio("permission set / bare permission-set read", "BM_obj_get_permission",
                "BM_bare_get_permission");
        r.ratio("visibility / bare permission check", "BM_obj_is_visible",
                "BM_bare_check_permission");
        r.ratio("root type, ten deep / bare supertype walk", "BM_root_type_walk",
                "BM_bare_supertype_walk");
    });
}
