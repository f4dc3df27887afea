// The lock check of an operation over five listed objects, none locked and
// one locked with the caller excepted, beside the bare database question
// whether any of the five has a lock, as checks per second.
#include <unistd.h>

#include <string>
#include <vector>

#include "db/db_admin.h"
#include "qib/caller.h"
#include "qib/utl_lock.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int objects = 16;
constexpr int listed = 5;
constexpr qib_op_t op_checkout = 10;

// Object 10 locked for everyone but the process's own user.
bool lock_one(db_handle* h, const std::vector<tbs_dbid_t>& objs) {
    std::string me = std::to_string(static_cast<long>(::geteuid()));
    char* names[] = {me.data()};
    const qib_lock_info_t info{1, names, 0};
    return db_obj_set_lock(h, objs[10], &info, 0) == DB_OK;
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects, DB_SCHEMA_80, false, lock_one);
    return q;
}

void rate(benchmark::State& state) {
    state.counters["checks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The five objects from first on.
void list_from(const qib_bench::qib& q, int first) {
    acc_empty_lock_objs();
    for (int k = 0; k < listed; ++k)
        acc_add_lock_obj(q.objects[static_cast<std::size_t>(first + k)]);
}

void run_check(benchmark::State& state, int first) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    list_from(q, first);
    const credutl_whole_credentials_t* whole = &qib_caller_current()->whole;
    for (auto _ : state) {
        if (acc_check_locks(q.h, op_checkout, whole) != 0) {
            state.SkipWithError("check");
            break;
        }
    }
    acc_empty_lock_objs();
    rate(state);
}

void BM_lock_check_unlocked(benchmark::State& state) {
    run_check(state, 0);
}
BENCHMARK(BM_lock_check_unlocked);

void BM_lock_check_excepted(benchmark::State& state) {
    run_check(state, 8);
}
BENCHMARK(BM_lock_check_excepted);

void BM_bare_check_locks(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = nullptr;
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return;
    }
    const std::vector<tbs_dbid_t> five(q.objects.begin(), q.objects.begin() + listed);
    for (auto _ : state) {
        int any = -1;
        const bool ok = db_obj_check_locks(dbh, five.data(), listed, &any) == DB_OK && any == 0;
        db_end_trans(dbh);  // the read call's own transaction
        if (!ok) {
            state.SkipWithError("read");
            break;
        }
    }
    rate(state);
}
BENCHMARK(BM_bare_check_locks);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("five-object lock check, none locked / bare database check",
                "BM_lock_check_unlocked", "BM_bare_check_locks");
        r.ratio("five-object lock check, one locked, caller excepted / bare database check",
                "BM_lock_check_excepted", "BM_bare_check_locks");
    });
}
