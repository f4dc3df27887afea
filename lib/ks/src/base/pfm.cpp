// Failure frames, raises, inhibits and the cross-thread raise.
#include "ks/pfm.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/imsg.h"
#include "ks/pfm_signal.h"
#include "ks/zephthread.h"
#include "base/pfm_internal.h"

namespace {

const char* const pfm_texts[2] = {
    "***ABORT***  '%s':%d\n",
    "PFM_ASSERT:(%s) failed: '%s':%d\n",
};
const std::int16_t pfm_numbers[2] = {1, 2};

constexpr int MSG_ABORT = 0;
constexpr int MSG_ASSERT = 1;

pthread_key_t pfm_tls_key;
std::atomic<bool> pfm_tls_key_made{false};
// The thread's value under pfm_tls_key, for the fast paths.
thread_local pfm_tls* pfm_tls_cached = nullptr;

void pfm_tls_free(void* block) {
    // A thread that ends without zephthread_exit must not leave its entry
    // behind: a later thread may get the same id and would inherit a stale
    // pending raise.
    zephthread_detail::forget_thread(static_cast<pfm_tls*>(block));
    if (pfm_tls_cached == block) pfm_tls_cached = nullptr;
    std::free(block);
}

#define PFM_CHECK(expr)                                                                            \
    ((expr) ? (void)0 : ::pfm_detail::print_and_abort(MSG_ASSERT, #expr, "pfm.cpp", __LINE__))

int read_pending(const zephthread_state* entry) {
    return __atomic_load_n(&entry->pending_raise, __ATOMIC_RELAXED);
}

// Adds delta to the process-wide inhibit count without the lock; false when
// the gate is closed and the change must be made under the lock.
bool global_inh_add_unlocked(int delta) {
    int w = pfm_global_inh_susp.load(std::memory_order_relaxed);
    while ((w & pfm_detail::susp_gate) == 0) {
        if (pfm_global_inh_susp.compare_exchange_weak(w, w + delta, std::memory_order_acq_rel,
                                                      std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Adjusts the process-wide inhibit count.
void global_inh_add(int delta) {
    if (global_inh_add_unlocked(delta)) return;
    zephthread_mutex_lock(&pfm_inh_susp_crit);
    pfm_global_inh_susp.fetch_add(delta, std::memory_order_acq_rel);
    zephthread_mutex_unlock(&pfm_inh_susp_crit);
}

void ensure_inited() {
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
}

// Leaves one level of raise or suspend inhibition (the common part of
// pfm_enable and pfm_enable_suspend).  With the gate open no stop signal is
// held back, so there is nothing to carry out and nothing to wait for.
void leave_inhibit(pfm_tls* state) {
    if (global_inh_add_unlocked(-1)) return;
    zephthread_mutex_lock(&pfm_inh_susp_crit);
    if (pfm_detail::global_inh_count() == 1) pfm_detail::trigger_suspend();
    pfm_global_inh_susp.fetch_sub(1, std::memory_order_acq_rel);
    if (last_inh_signal != 0 && state->pfm_inh_count == 0 && state->pfm_inh_susp == 0) {
        zephthread_cond_wait(&pfm_susp_cond, &pfm_inh_susp_crit);
    }
    zephthread_mutex_unlock(&pfm_inh_susp_crit);
}

int process_type() {
    return pfm_proc_type_v.load(std::memory_order_relaxed);
}

bool checks_on_release() {
    int type = process_type();
    return type == PFM_PROCESS_LIBC || type == PFM_PROCESS_SAFE;
}

}  // namespace

const imsg_msg_table _pfm_ks_msg_table = {
    "ks_lib", "pfm", 19, 2, pfm_texts, pfm_numbers,
};

// ---- Failure state ---------------------------------------------------------

void pfm_tls_init() {
    if (pthread_key_create(&pfm_tls_key, pfm_tls_free) != 0) {
        static const char text[] = " (pfm): unable to create the failure-state key\n";
        ssize_t n = ::write(2, text, sizeof text - 1);
        (void)n;
        std::abort();
    }
    pfm_tls_key_made.store(true, std::memory_order_release);
}

pfm_tls* zephthread_detail::pfm_tls_peek() {
    if (!pfm_tls_key_made.load(std::memory_order_acquire)) return nullptr;
    return static_cast<pfm_tls*>(pthread_getspecific(pfm_tls_key));
}

pfm_tls* pfm_tls_get() {
    if (pfm_tls* cached = pfm_tls_cached) return cached;
    zephthread_init();
    if (void* v = pthread_getspecific(pfm_tls_key))
        return pfm_tls_cached = static_cast<pfm_tls*>(v);
    void* block = std::calloc(1, sizeof(pfm_tls));
    if (block == nullptr || pthread_setspecific(pfm_tls_key, block) != 0) {
        // Printing needs this very state, so no message table here.
        char text[128];
        int n = std::snprintf(text, sizeof text, " (pfm): [P%u][T%lu]Unable to set PFM TLS %x\n",
                              static_cast<unsigned>(getpid()),
                              static_cast<unsigned long>(pthread_self()),
                              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)));
        if (n > 0) {
            ssize_t w = ::write(2, text, static_cast<std::size_t>(n));
            (void)w;
        }
        std::abort();
    }
    return pfm_tls_cached = static_cast<pfm_tls*>(block);
}

// ---- Pending raises --------------------------------------------------------

int zephthread_pending_raise(pfm_tls* state) {
    if (state == nullptr) state = pfm_tls_get();
    if (state->thread_state == nullptr) {
        pthread_t self = pthread_self();
        zephthread_state* entry = zephthread_find_thread_in_proc(self);
        if (entry == nullptr) entry = zephthread_add_thread_to_proc(self);
        state->thread_state = entry;
    }
    return read_pending(state->thread_state);
}

void zephthread_reset_raise(pfm_tls* state) {
    if (state == nullptr) state = pfm_tls_get();
    if (state->thread_state != nullptr) {
        __atomic_store_n(&state->thread_state->pending_raise, 0, __ATOMIC_RELAXED);
    }
}

void zephthread_notify_raise(int status) {
    // The caller gets the raise too, so make sure it has an entry.
    zephthread_pending_raise(nullptr);
    zephthread_mutex_lock(&zephthread_lock);
    llist_d* head = &zephthread_detail::zephthread_state_list;
    for (llist_d* e = head->next; e != nullptr && e != head; e = e->next) {
        auto* entry = static_cast<zephthread_state*>(e->data);
        __atomic_store_n(&entry->pending_raise, status, __ATOMIC_RELAXED);
    }
    zephthread_mutex_unlock(&zephthread_lock);
}

void pfm_notify_cc_thread(int status) {
    if (pfm_inited.load(std::memory_order_acquire) == 0) return;
    zephthread_notify_raise(status);
    pfm_notify_channel_send(status);
}

void pfm_detail::pending_check(pfm_tls* state) {
    int pending = zephthread_pending_raise(state);
    if (state->pfm_inh_count != 0) return;
    if (pfm_exiting.load(std::memory_order_acquire) != 0) {
        pfm_exit(pfm_exit_status);
    } else if (pending != 0 && forwarding_thread()) {
        // A thread whose raises are forwarded cannot take one: raising the
        // posted status here would post it to every thread again (and drain
        // the main thread's wake-up) at each of its checks.  The raise was
        // meant for the others; drop this thread's copy.
        zephthread_reset_raise(state);
    } else if (pending != 0) {
        pfm_flush_notify_channel();
        pfm_raise(pending);
    }
}

bool pfm_detail::forwarding_thread() {
    pthread_t self = pthread_self();
    pthread_t sig = pfm_signal_handler_tid.load(std::memory_order_relaxed);
    if (sig != 0 && pthread_equal(sig, self)) return true;
    return process_type() == PFM_PROCESS_SERVER && !zephthread_detail::on_main_thread();
}

void pfm_test_raise(pfm_tls* state) {
    if (state == nullptr) state = pfm_tls_get();
    pfm_detail::pending_check(state);
}

// ---- Cleanup records -------------------------------------------------------

int pfm_cleanup_start(pfm_cleanup_rec* rec, int /*flags*/) {
    pfm_tls* state = pfm_tls_get();
    pfm_detail::pending_check(state);
    pfm_cleanup_rec* root = state->cl_rec_root;

    if (rec->status == 0) {
        ensure_inited();
        pfm_cleanup_rec* cl_rec_root = root;
        if (cl_rec_root != nullptr) {
            PFM_CHECK(zephthread_equal(cl_rec_root->thr_id, zephthread_self()));
        }
        rec->inh = state->pfm_inh_count;
        rec->thr_id = pthread_self();
        rec->inh_susp = state->pfm_inh_susp;
        if (rec->magic == MAGIC_SET) {
            pfm_cleanup_rec* cl_rec = rec;
            for (pfm_cleanup_rec* cl_tmp = root; cl_tmp != nullptr; cl_tmp = cl_tmp->previous) {
                PFM_CHECK(cl_tmp != cl_rec);
            }
        }
        rec->previous = root;
        rec->magic = MAGIC_SET;
        state->cl_rec_root = rec;
        return 0;
    }

    pfm_cleanup_rec* cl_rec = rec;
    pfm_cleanup_rec* cl_rec_root = root;
    PFM_CHECK(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET);
    PFM_CHECK(zephthread_equal(zephthread_self(), cl_rec->thr_id));
    int pfm_inh_count = state->pfm_inh_count;
    int pfm_inh_susp = state->pfm_inh_susp;
    PFM_CHECK(pfm_inh_count >= cl_rec->inh);
    PFM_CHECK(pfm_inh_susp >= cl_rec->inh_susp);

    global_inh_add(-(pfm_inh_count - rec->inh) - (pfm_inh_susp - rec->inh_susp) + 1);

    rec->magic = MAGIC_TRIPPED;
    state->cl_rec_root = rec->previous;
    state->pfm_inh_count = rec->inh + 1;
    state->pfm_inh_susp = rec->inh_susp;
    return rec->status;
}

int pfm_cleanup_rls(pfm_cleanup_rec* rec) {
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_rec* cl_rec = rec;
    pfm_cleanup_rec* cl_rec_root = state->cl_rec_root;
    PFM_CHECK(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET);
    if (checks_on_release()) pfm_detail::pending_check(state);
    rec->magic = MAGIC_TRIPPED;
    state->cl_rec_root = rec->previous;
    return 0;
}

int pfm_cleanup_reset(pfm_cleanup_rec* rec) {
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_rec* cl_rec = rec;
    PFM_CHECK(cl_rec->magic == MAGIC_TRIPPED);
    if (checks_on_release()) pfm_detail::pending_check(state);
    rec->previous = state->cl_rec_root;
    rec->magic = MAGIC_SET;
    state->cl_rec_root = rec;
    pfm_enable();
    return 0;
}

void pfm_detail::frame::release_on_exit() noexcept {
    // The body was left by return, break or a foreign exception: take the
    // record off the chain wherever it is, leaving the depths alone.
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_rec** link = &state->cl_rec_root;
    while (*link != nullptr && *link != &rec_) link = &(*link)->previous;
    if (*link == &rec_) *link = rec_.previous;
    rec_.magic = MAGIC_TRIPPED;
}

int pfm_detail::frame::caught(int status) {
    rec_.status = status == 0 ? 1 : status;
    // The pending check at re-entry may itself deliver a raise; the record
    // is still the innermost then, so that raise re-enters this same block.
    for (;;) {
        try {
            return pfm_cleanup_start(&rec_, 0);
        } catch (const pfm_raise_exception& again) {
            rec_.status = again.status() == 0 ? 1 : again.status();
        }
    }
}

// ---- Raise -----------------------------------------------------------------

void pfm_raise(int status) {
    if (pfm_detail::forwarding_thread()) {
        pfm_notify_cc_thread(status);
        return;
    }
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_rec* cl_rec_root = state->cl_rec_root;
    if (cl_rec_root == nullptr) {
        pfm_exit(status);
        return;
    }
    PFM_CHECK(zephthread_equal(zephthread_self(), cl_rec_root->thr_id));
    zephthread_reset_raise(state);
    throw pfm_raise_exception(status == 0 ? 1 : status);
}

// ---- Inhibits --------------------------------------------------------------

namespace {

// The thread's failure state, without a call once it is made.
inline pfm_tls* own_state() {
    pfm_tls* state = pfm_tls_cached;
    return state != nullptr ? state : pfm_tls_get();
}

// The pending check, with its usual outcome (nothing to do: an inhibit is
// held, or nothing is pending and no exit was asked for) decided inline.
inline void check_pending(pfm_tls* state) {
    if (const zephthread_state* entry = state->thread_state; entry != nullptr) {
        if (state->pfm_inh_count != 0) return;
        if (read_pending(entry) == 0 && pfm_exiting.load(std::memory_order_acquire) == 0) return;
    }
    pfm_detail::pending_check(state);
}

// Enters one level of the inhibit kept in the field.  The pending check
// looks at the raise-inhibit depth in both cases.
void enter_inhibit(int pfm_tls::*depth) {
    if (pfm_detail::forwarding_thread()) return;
    ensure_inited();
    pfm_tls* state = own_state();
    check_pending(state);
    ++(state->*depth);
    global_inh_add(1);
}

}  // namespace

void pfm_inhibit() {
    enter_inhibit(&pfm_tls::pfm_inh_count);
}

void pfm_inhibit_suspend() {
    enter_inhibit(&pfm_tls::pfm_inh_susp);
}

void pfm_enable() {
    if (pfm_detail::forwarding_thread()) return;
    pfm_tls* state = own_state();
    int inh_count = --state->pfm_inh_count;
    // The assertion text is the one users have always seen.
    // clang-format off
    PFM_CHECK(inh_count >=0);
    // clang-format on
    leave_inhibit(state);
    check_pending(state);
}

void pfm_enable_suspend() {
    if (pfm_detail::forwarding_thread()) return;
    pfm_tls* state = own_state();
    --state->pfm_inh_susp;
    leave_inhibit(state);
    check_pending(state);
}

int pfm_inhibit_count() {
    pfm_tls* state = pfm_tls_get();
    pfm_detail::pending_check(state);
    return state->pfm_inh_count;
}

int pfm_inhibit_suspend_count() {
    pfm_tls* state = pfm_tls_get();
    pfm_detail::pending_check(state);
    return state->pfm_inh_susp;
}

// ---- Internal errors -------------------------------------------------------

void pfm_detail::print_and_abort(int index, const char* expr, const char* file, int line) {
    // Hold every raise back on the way out: printing makes pending checks,
    // and a failed check inside printing must not loop.
    static thread_local int aborting = 0;
    if (aborting++ == 0) {
        if (pfm_tls* state = zephthread_detail::pfm_tls_peek()) {
            ++state->pfm_inh_count;
        }
        if (index == MSG_ABORT) {
            imsg_print(IMSG_ERROR, &_pfm_ks_msg_table, MSG_ABORT, file, line);
        } else {
            imsg_print(IMSG_ERROR, &_pfm_ks_msg_table, MSG_ASSERT, expr, file, line);
        }
    } else {
        char text[512];
        int n = index == MSG_ABORT
                    ? std::snprintf(text, sizeof text, pfm_texts[0], file, line)
                    : std::snprintf(text, sizeof text, pfm_texts[1], expr, file, line);
        if (n > 0) {
            ssize_t w = ::write(
                2, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
            (void)w;
        }
    }
    std::abort();
}

void pfm_panic(const char* file, int line) {
    pfm_detail::print_and_abort(MSG_ABORT, nullptr, file, line);
}

void pfm_assert_fail(const char* expr, const char* file, int line) {
    pfm_detail::print_and_abort(MSG_ASSERT, expr, file, line);
}
