// Version id strings resolved per second on an element with 1,000
// branches: a version number, a label, the latest label type as of a time
// and a "..." pattern, each beside the bare database look-ups the
// resolution makes for it, in one read transaction per resolution.
//
// The type module is not in this build yet: the label-type name lookup
// comes from the tests' stand-ins, which resolve the name through the
// handle layer as the type module will.
#include <cstring>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "fixture/pending_fakes.h"
#include "qib/elem.h"
#include "qib/map.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int branches = 1000;
constexpr int fix_branches = 10;  // of type "fix", one under each of b0 .. b9
constexpr int main_versions = 8;

struct tree {
    tbs_dbid_t elem = 0, main = 0, rel = 0, latest = 0, fix_t = 0;
    tbs_dbid_t b500_t = 0, b500_v0 = 0, b3_fix_v0 = 0;
    std::vector<tbs_dbid_t> mainv;
};
tree made;

// The element and its types; the step that failed, or empty.
std::string build(db_handle* h) {
    std::uint32_t serial = 0x20000;
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 5);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    auto version = [&](tbs_dbid_t branch, std::int32_t sec) {
        const tbs_dbid_t v = create(8, "", 0);
        const tbs_timeval_t t{sec, 0};
        return v != 0 && db_branch_add_ver(h, branch, v, &t) == DB_OK ? v : 0;
    };
    auto branch = [&](tbs_dbid_t from, tbs_dbid_t type) {
        const tbs_dbid_t b = create(11, "", type);
        return b != 0 && db_ver_sprout_branch(h, from, b) == DB_OK ? b : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    made.fix_t = create(14, "fix", 0);
    made.elem = create(5, "f.c", 0);
    made.main = create(11, "", main_t);
    if (db_elem_sprout_main_branch(h, made.elem, made.main) != DB_OK) return "main branch";
    for (int i = 0; i < main_versions; ++i) made.mainv.push_back(version(made.main, 100 * (i + 1)));
    std::vector<tbs_dbid_t> first;  // version 0 of each sub-branch
    for (int i = 0; i < branches - fix_branches; ++i) {
        const tbs_dbid_t type = create(14, std::string("b").append(std::to_string(i)), 0);
        const tbs_dbid_t b = branch(made.mainv[0], type);
        const tbs_dbid_t v = b != 0 ? version(b, 1000 + i) : 0;
        if (v == 0) return "branch";
        first.push_back(v);
        if (i == 500) made.b500_t = type, made.b500_v0 = v;
    }
    for (int i = 0; i < fix_branches; ++i) {
        const tbs_dbid_t b = branch(first[static_cast<std::size_t>(i)], made.fix_t);
        const tbs_dbid_t v = b != 0 ? version(b, 5000 + i) : 0;
        if (v == 0) return "fix branch";
        if (i == 3) made.b3_fix_v0 = v;
    }
    made.rel = create(20, "REL", 0);
    made.latest = create(20, "LATEST", 0);
    if (made.rel == 0 || made.latest == 0) return "label types";
    if (db_label_apply(h, made.rel, made.mainv[5]) != DB_OK) return "label";
    if (db_set_wk_obj(h, 9, made.latest) != DB_OK) return "latest";
    return "";
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(1, DB_SCHEMA_80, true,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) {
                                return build(h).empty();
                            });
    return q;
}

// elem_idstr_time_to_version on the string, checked against the version.
void resolve(benchmark::State& state, const char* idstr, tbs_timeval_t as_of,
             const tbs_dbid_t* want) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        tbs_dbid_t v = 0;
        int flag = 0;
        if (elem_idstr_time_to_version(q.h, made.elem, idstr, &as_of, &v, &flag) != 0 ||
            v != *want) {
            state.SkipWithError("resolution");
            return;
        }
    }
    state.counters["resolutions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_idstr_number(benchmark::State& state) {
    resolve(state, "/main/b500/0", {0, 0}, &made.b500_v0);
}
void BM_idstr_label(benchmark::State& state) {
    resolve(state, "/main/REL", {0, 0}, &made.mainv[5]);
}
void BM_idstr_latest_as_of(benchmark::State& state) {
    resolve(state, "/main/LATEST", {350, 0}, &made.mainv[2]);
}
void BM_idstr_pattern(benchmark::State& state) {
    resolve(state, "/main/b3/.../fix/0", {0, 0}, &made.b3_fix_v0);
}

// The database's own look-ups for the same answers, one read transaction
// each, through the handle's database.
template <class F>
void bare(benchmark::State& state, F&& lookups) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = nullptr;
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return;
    }
    for (auto _ : state) {
        const bool ok = db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) == DB_OK &&
                        lookups(dbh);
        db_end_trans(dbh);
        if (!ok) {
            state.SkipWithError("lookup");
            return;
        }
    }
    state.counters["resolutions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_db_number(benchmark::State& state) {
    bare(state, [](db_handle* h) {
        tbs_dbid_t sub = 0, v = 0;
        return db_branch_lookup_sub_branch(h, made.main, made.b500_t, &sub) == DB_OK &&
               db_branch_get_ver(h, sub, 0, &v) == DB_OK && v == made.b500_v0;
    });
}
void BM_db_label(benchmark::State& state) {
    bare(state, [](db_handle* h) {
        tbs_dbid_t v = 0;
        int more = 0;
        return db_label_lookup(h, made.rel, made.main, 1, &v, &more) == DB_OK &&
               v == made.mainv[5];
    });
}
void BM_db_latest_as_of(benchmark::State& state) {
    bare(state, [](db_handle* h) {
        tbs_dbid_t v = 0;
        int newer = 0;
        const tbs_timeval_t t{350, 0};
        return db_branch_get_latest_ver(h, made.main, &t, &v, &newer) == DB_OK &&
               v == made.mainv[2];
    });
}
// The candidates of the pattern's leaf type, all of them, as the pattern
// search scans them.
void BM_db_pattern(benchmark::State& state) {
    bare(state, [](db_handle* h) {
        std::uint32_t token = 0;
        tbs_dbid_t got[20];
        int n = 0, seen = 0;
        do {
            if (db_branch_next_named_branches(h, made.fix_t, made.elem, &token, 20, got, &n) !=
                DB_OK)
                return false;
            seen += n;
        } while (token != 0);
        return seen == fix_branches;
    });
}

// The same scan with each candidate's path name read as the pattern search
// reads it: the climb to the main branch, one type name per branch.
void BM_db_pattern_names(benchmark::State& state) {
    bare(state, [](db_handle* h) {
        std::uint32_t token = 0;
        tbs_dbid_t got[20];
        int n = 0, seen = 0;
        char name[256];
        do {
            if (db_branch_next_named_branches(h, made.fix_t, made.elem, &token, 20, got, &n) !=
                DB_OK)
                return false;
            for (int i = 0; i < n; ++i) {
                std::size_t length = 0;  // of the path name
                for (tbs_dbid_t b = got[i]; b != 0;) {
                    tbs_dbid_t type = 0, pred = 0;
                    if (db_obj_get_type(h, b, &type) != DB_OK ||
                        db_obj_get_name(h, type, sizeof name, name) != DB_OK ||
                        db_branch_get_pred_ver(h, b, &pred) != DB_OK)
                        return false;
                    length += 1 + std::strlen(name);
                    b = 0;
                    if (pred != 0 && db_ver_get_branch(h, pred, &b) != DB_OK) return false;
                }
                if (length < 5) return false;
            }
            seen += n;
        } while (token != 0);
        return seen == fix_branches;
    });
}

BENCHMARK(BM_idstr_number);
BENCHMARK(BM_db_number);
BENCHMARK(BM_idstr_label);
BENCHMARK(BM_db_label);
BENCHMARK(BM_idstr_latest_as_of);
BENCHMARK(BM_db_latest_as_of);
BENCHMARK(BM_idstr_pattern);
BENCHMARK(BM_db_pattern);
BENCHMARK(BM_db_pattern_names);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("version number: elem_idstr_to_version / database look-ups", "BM_idstr_number",
                "BM_db_number");
        r.ratio("label: elem_idstr_to_version / database look-ups", "BM_idstr_label",
                "BM_db_label");
        r.ratio("latest as of: elem_idstr_time_to_version / database look-ups",
                "BM_idstr_latest_as_of", "BM_db_latest_as_of");
        r.ratio("\"...\" pattern: elem_idstr_to_version / database look-ups", "BM_idstr_pattern",
                "BM_db_pattern");
        r.ratio("\"...\" pattern: elem_idstr_to_version / look-ups with the path names",
                "BM_idstr_pattern", "BM_db_pattern_names");
    });
}
