// Mutex record lock/unlock against a recursive pthread mutex, for a first
// take and for a recursive take by the owner.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "ks/pfm.h"
#include "ks/zephthread.h"
#include "ratio_report.h"

namespace {

// Times one uncontended lock and unlock pair per iteration, for the record mutex and for a
// recursive pthread mutex, on a single thread. The plain runs start each pair with the mutex free,
// while the nested runs hold it around the whole loop. main then reports the record timings as
// ratios to their pthread counterparts.
pthread_mutex_t make_recursive() {
    pthread_mutex_t m;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

void BM_record_lock_unlock(benchmark::State& state) {
    zephthread_mutex m;
    // Argument 0 picks the plain initialiser, reported below as inhibiting, and argument 1 the
    // noraise one. The choice is made outside the timed loop.
    if (state.range(0) == 0) {
        zephthread_mutex_init(&m);
    } else {
        zephthread_mutex_init_noraise(&m);
    }
    for (auto _ : state) {
        zephthread_mutex_lock(&m);
        zephthread_mutex_unlock(&m);
    }
    zephthread_mutex_destroy(&m);
}

void BM_pthread_recursive_lock_unlock(benchmark::State& state) {
    pthread_mutex_t m = make_recursive();
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}

void BM_record_nested(benchmark::State& state) {
    zephthread_mutex m;
    zephthread_mutex_init(&m);
    // This outer take lasts for the whole loop, so every lock inside it is a repeat take by the
    // owner and no inner unlock frees the mutex.
    zephthread_mutex_lock(&m);
    for (auto _ : state) {
        zephthread_mutex_lock(&m);
        zephthread_mutex_unlock(&m);
    }
    zephthread_mutex_unlock(&m);
    zephthread_mutex_destroy(&m);
}

void BM_pthread_recursive_nested(benchmark::State& state) {
    pthread_mutex_t m = make_recursive();
    pthread_mutex_lock(&m);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    // Balances the outer take, since a pthread mutex must be unlocked before it is destroyed.
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

BENCHMARK(BM_record_lock_unlock)->Arg(0)->Arg(1);
BENCHMARK(BM_pthread_recursive_lock_unlock);
BENCHMARK(BM_record_nested);
BENCHMARK(BM_pthread_recursive_nested);

}  // namespace

int main(int argc, char** argv) {
    pfm_init();
    return run_with_ratios(argc, argv, [](const ratio_reporter& rep) {
        // Rows are found by their registered names, in which the argument follows a slash, so
        // renaming a benchmark or changing its Arg means changing these strings too.
        rep.ratio("record lock+unlock (inhibiting) / recursive pthread", "BM_record_lock_unlock/0",
                  "BM_pthread_recursive_lock_unlock");
        rep.ratio("record lock+unlock (noraise) / recursive pthread", "BM_record_lock_unlock/1",
                  "BM_pthread_recursive_lock_unlock");
        rep.ratio("record nested take / recursive pthread nested", "BM_record_nested",
                  "BM_pthread_recursive_nested");
    });
}
