// The access checks of the repository layer beside the database's own
// questions, as checks per second: the caller-class check (the object's
// owner), an ACL check answered from the handle's permission cache and one
// that asks the database, beside the bare db_obj_check_permission_whole;
// and the lock check of an operation over five listed objects, none locked
// and one locked with the caller excepted, beside the bare database
// question whether any of the five has a lock.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_security.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/utl_lock.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int objects = 16;
constexpr int listed = 5;
constexpr qib_op_t op_checkout = 10;
// The read-info bit, granted to everyone on the objects.
constexpr std::uint32_t read_info = 0x4000;
constexpr qib_mtype_t mtype_objects = 13;

// Object 10 locked for everyone but the process's own user, named as a
// lock's exceptions are (its uid when it has no name).
bool lock_one(db_handle* h, const std::vector<tbs_dbid_t>& objs) {
    const passwd* pw = ::getpwuid(::geteuid());
    std::string me = pw != nullptr ? pw->pw_name : std::to_string(static_cast<long>(::geteuid()));
    char* names[] = {me.data()};
    const qib_lock_info_t info{1, names, 0};
    return db_obj_set_lock(h, objs[10], &info, 0) == DB_OK;
}

// Every object owned by the process's user, object 10 locked.
bool populate(db_handle* h, const std::vector<tbs_dbid_t>& objs) {
    const credutl_sid_t me = qib_caller_current()->whole.user_sid;
    for (const tbs_dbid_t d : objs) {
        tbs_fstat_db_t fs{};
        if (db_obj_get_fstat_db(h, d, &fs) != DB_OK) return false;
        fs.owner = me;
        if (db_obj_set_fstat_db(h, d, &fs) != DB_OK) return false;
    }
    return lock_one(h, objs);
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(objects, DB_SCHEMA_80, true, populate);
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

// With cached, the handle's caches on and filled by a first check.
void run_check(benchmark::State& state, int first, bool cached = false) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    list_from(q, first);
    if (cached) map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    const credutl_whole_credentials_t* whole = &qib_caller_current()->whole;
    for (auto _ : state) {
        if (acc_check_locks(q.h, op_checkout, whole) != 0) {
            state.SkipWithError("check");
            break;
        }
    }
    acc_empty_lock_objs();
    if (cached) map_all_cache_action(nullptr, QIB_CACHE_DISABLE, 1);
    rate(state);
}

void BM_owner_class_check(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const credutl_whole_credentials_t* whole = &qib_caller_current()->whole;
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        int remote_owner = 1;
        return acc_check_permission(q.h, d, ACC_WHO_OBJ_OWNER, op_checkout, whole,
                                    &remote_owner) == TBS_STATUS_OK;
    });
    rate(state);
}
BENCHMARK(BM_owner_class_check);

// The ACL check of one object; with cached, every object's bits are in the
// permission cache before the loop.
void run_acl(benchmark::State& state, bool cached) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    if (cached) {
        map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
        std::uint32_t bits = 0;
        for (const tbs_dbid_t d : q.objects) map_obj_get_permission(q.h, d, &bits);
    }
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        int granted = 0;
        return acc_check_db_acl(q.h, op_checkout, d, mtype_objects, read_info, 1, &granted) ==
                   TBS_STATUS_OK &&
               granted == 1;
    });
    if (cached) map_all_cache_action(nullptr, QIB_CACHE_DISABLE, 1);
    rate(state);
}

void BM_acl_check_cached(benchmark::State& state) {
    run_acl(state, true);
}
BENCHMARK(BM_acl_check_cached);

void BM_acl_check_database(benchmark::State& state) {
    run_acl(state, false);
}
BENCHMARK(BM_acl_check_database);

void BM_bare_check_permission(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
    const credutl_whole_credentials_t whole = qib_caller_current()->whole;
    qib_bench::cycle(state, q, [&](tbs_dbid_t d) {
        std::uint32_t allowed = 0;
        const bool ok = db_obj_check_permission_whole(dbh, d, static_cast<std::uint32_t>(op_checkout),
                                                      &whole, read_info, &allowed) == DB_OK;
        db_end_trans(dbh);  // the read call's own transaction
        return ok && allowed != 0;
    });
    rate(state);
}
BENCHMARK(BM_bare_check_permission);

void BM_lock_check_unlocked(benchmark::State& state) {
    run_check(state, 0);
}
BENCHMARK(BM_lock_check_unlocked);

void BM_lock_check_excepted(benchmark::State& state) {
    run_check(state, 8);
}
BENCHMARK(BM_lock_check_excepted);

void BM_lock_check_unlocked_cached(benchmark::State& state) {
    run_check(state, 0, true);
}
BENCHMARK(BM_lock_check_unlocked_cached);

void BM_bare_check_locks(benchmark::State& state) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    db_handle* dbh = qib_bench::dbh_of(state, q);
    if (dbh == nullptr) return;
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
        r.ratio("caller-class check, object owner / bare database permission check",
                "BM_owner_class_check", "BM_bare_check_permission");
        r.ratio("ACL check, permission cache hit / bare database permission check",
                "BM_acl_check_cached", "BM_bare_check_permission");
        r.ratio("ACL check, cache off, asking the database / bare database permission check",
                "BM_acl_check_database", "BM_bare_check_permission");
        r.ratio("five-object lock check, none locked / bare database check",
                "BM_lock_check_unlocked", "BM_bare_check_locks");
        r.ratio("five-object lock check, none locked, caches on / bare database check",
                "BM_lock_check_unlocked_cached", "BM_bare_check_locks");
        r.ratio("five-object lock check, one locked, caller excepted / bare database check",
                "BM_lock_check_excepted", "BM_bare_check_locks");
    });
}
