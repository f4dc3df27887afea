// State shared by the failure frames (pfm.cpp), the signal and exit layer
// (pfm_signal.cpp) and the thread layer (zephthread*.cpp).
#pragma once

#include <pthread.h>

#include <atomic>

#include "ks/pfm.h"
#include "ks/zephthread.h"

// Process-wide count of inhibits entered with pfm_inhibit and
// pfm_inhibit_suspend and not yet left.  Bit pfm_detail::susp_gate is set
// while a stop signal is being decided or is held back (last_inh_signal
// non-zero); it changes only under pfm_inh_susp_crit.  While the gate is
// clear the count changes by compare-and-swap without the lock, since no
// stop is waiting for it; while the gate is set every change of the count
// is made under pfm_inh_susp_crit, as the stop's bookkeeping needs.
extern std::atomic<int> pfm_global_inh_susp;
extern zephthread_mutex pfm_inh_susp_crit;
extern zephthread_mutex pfm_crit;
extern zephthread_mutex pfm_exit_crit;
extern zephthread_mutex pfm_libc_handler_crit;
// Threads wait here for a held-back stop signal (with pfm_inh_susp_crit).
extern pthread_cond_t pfm_susp_cond;
// The stop signal being held back, 0 for none.
extern int last_inh_signal;

// Set once pfm_exit was requested from a thread that may not end the
// process; read without a lock by the pending check.
extern std::atomic<int> pfm_exiting;
extern int pfm_exit_status;
extern std::atomic<int> pfm_inited;
extern std::atomic<int> pfm_proc_type_v;
extern std::atomic<pthread_t> pfm_signal_handler_tid;

// The attached main thread, 0 for none.
extern std::atomic<pthread_t> zephthread_lib_attached_tid;

namespace pfm_detail {

// The gate bit of pfm_global_inh_susp and the count without it.
inline constexpr int susp_gate = 1 << 30;
inline int global_inh_count() {
    return pfm_global_inh_susp.load(std::memory_order_acquire) & ~susp_gate;
}
// Opens and closes the gate; under pfm_inh_susp_crit.
inline void close_susp_gate() {
    pfm_global_inh_susp.fetch_or(susp_gate, std::memory_order_acq_rel);
}
inline void open_susp_gate() {
    pfm_global_inh_susp.fetch_and(~susp_gate, std::memory_order_acq_rel);
}

// The pending check of the calling thread (see pfm.cpp).
void pending_check(pfm_tls* state);
// True on threads whose raises, inhibits and exits are forwarded: the signal
// thread, and in a type-4 process every thread but the attached main one.
bool forwarding_thread();
// Carries out a held-back stop signal; called under pfm_inh_susp_crit.
void trigger_suspend();
// Prints one message of the pfm table as an error, then aborts.
[[noreturn]] void print_and_abort(int index, const char* expr, const char* file, int line);

}  // namespace pfm_detail

namespace zephthread_detail {

// Head of the process thread list (entries are zephthread_state records).
extern llist_d zephthread_state_list;
// Takes the calling thread's entry out of the list, quietly when it has none,
// and clears the failure state's pointer to it (state may be null).
void forget_thread(pfm_tls* state);
// The calling thread's failure state when it has one; never makes it.
pfm_tls* pfm_tls_peek();

// Whether the calling thread is the attached main thread.
bool on_main_thread();
extern int fork_mutex_update;
extern pthread_t fork_thread_id;
extern pthread_t post_fork_thread_id;
// In a fork child whose forking thread got a new id, a record owned by the
// old id belongs to the child's thread.
inline void fix_owner(zephthread_mutex* mutex) {
    if (fork_mutex_update == 1) {
        pthread_t owner = __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED);
        if (owner != 0 && pthread_equal(owner, fork_thread_id)) {
            __atomic_store_n(&mutex->owner, post_fork_thread_id, __ATOMIC_RELAXED);
        }
    }
}
// Thread tracing is on (read without a lock; set once at initialisation).
extern int trace_enabled;

// Time of day as seconds and microseconds.
zephthread_time now();
void time_add(zephthread_time& acc, const zephthread_time& from, const zephthread_time& to);

}  // namespace zephthread_detail

// A trace line of the thread layer; the arguments are only evaluated while
// tracing is on.
#define ZEPHTHREAD_TRACE(...)                                                                      \
    do {                                                                                           \
        if (::zephthread_detail::trace_enabled) zephthread_trace(__VA_ARGS__);                     \
    } while (0)
