// Server-wide options, the worker pool and the wake-up pipe.  No program
// switches the pool on; with it off every call is served on the thread that
// runs the request loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "rpc/rpc_internal.h"
#include "rpc/rpc_svc_internal.h"

// Holds the server's tunable limits and passes calls from the request loop to worker threads.
// ks_svc_setup_threads fills a waiting list; ks_svc_hand_over takes a worker from it, assigns a
// transport or datagram clone and wakes it; the worker serves the call, goes back on the waiting
// list and signals a caller that ran out of workers. A pipe, registered as a transport of its own,
// interrupts the main thread's wait. Locks nest in the order ks_svc_fd_lock, ks_svc_thread_lock,
// worker mutex, with the pipe lock innermost.
int __ks_svc_maxrec = KS_SVC_DEFAULT_MAXREC;
int ks_svc_partial_budget = KS_SVC_DEFAULT_PARTIAL_BUDGET;
int ks_svc_reply_stall = KS_SVC_DEFAULT_REPLY_STALL;
int ks_svc_idle_timeout = KS_SVC_DEFAULT_IDLE_TIMEOUT;
int ks_svc_mt_mode = 0;
int ks_svc_mt_max_threads = 16;

namespace {

// The list link changes under ks_svc_thread_lock; state and xprt are guarded by the worker's own
// mutex. Zeroed memory from calloc is a valid idle worker without a transport.
struct worker {
    worker* next;
    pthread_cond_t cond;
    zephthread_mutex mutex;
    pthread_t thread;
    int list_flag;  // 1 on the working list
    int state;      // 0 idle, 1 work, 2 exit
    ks_svcxprt* xprt;
};

int ks_svc_threads_running = 0;
worker* ks_svc_waiting_threads = nullptr;
worker* ks_svc_working_threads = nullptr;
zephthread_rwlock ks_svc_thread_lock = {PTHREAD_RWLOCK_INITIALIZER, ZEPHTHREAD_RWLOCK_NORAISE, 0};
zephthread_rwlock ks_svc_pipe_lock = {PTHREAD_RWLOCK_INITIALIZER, ZEPHTHREAD_RWLOCK_NORAISE, 0};
zephthread_mutex ks_svc_main_thread_wait_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
pthread_cond_t ks_svc_main_thread_wait_event;
// Nonzero while ks_svc_hand_over sleeps for want of a worker; guarded by
// ks_svc_main_thread_wait_lock.
int ks_svc_main_thread_waiting = 0;
int ks_svc_pipe_write_fd = -1;
// Set when a wake-up byte is written and cleared once update_select_request has read, so that
// repeated wake-ups need not pile up bytes in the pipe.
int ks_svc_pipe_written = 0;
int ks_svc_main_thread_in_select = 1;
ks_svcxprt* pipe_xprt = nullptr;

// Walking by the address of each link removes the head without a special case. A worker that is
// not on the list changes nothing.
void unlink_from(worker** head, worker* w) {
    for (worker** p = head; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            w->next = nullptr;
            return;
        }
    }
}

bool on_list(worker* head, worker* w) {
    for (; head != nullptr; head = head->next)
        if (head == w) return true;
    return false;
}

// Each pass reads state afresh under the worker's mutex: idle sleeps, work serves one transport,
// and anything else unlinks and frees the worker.
void* ks_svc_worker_thread_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    for (;;) {
        zephthread_mutex_lock(&w->mutex);
        if (w->state == 0) {
            w->list_flag = 0;
            zephthread_mutex_unlock(&w->mutex);
            // The worker is on the waiting list before it takes this lock, and ks_svc_hand_over
            // checks the list while holding it. So either that check finds the worker or this
            // signal reaches the sleeper; no wake-up is lost.
            zephthread_mutex_lock(&ks_svc_main_thread_wait_lock);
            if (ks_svc_main_thread_waiting) pthread_cond_signal(&ks_svc_main_thread_wait_event);
            zephthread_mutex_unlock(&ks_svc_main_thread_wait_lock);
            // Work assigned between the two locks is seen at once by the state test, even though
            // its signal found nobody waiting.
            zephthread_mutex_lock(&w->mutex);
            while (w->state == 0) zephthread_cond_wait(&w->cond, &w->mutex);
            zephthread_mutex_unlock(&w->mutex);
            continue;
        }
        if (w->state == 1) {
            w->list_flag = 1;
            ks_svcxprt* xprt = w->xprt;
            zephthread_mutex_unlock(&w->mutex);
            // A clone serves one call and ks_svc_process_clone destroys it, so unlike the other
            // branch nothing is enabled again.
            if (xprt != nullptr && KS_SVC_CONTROL(xprt, KS_SVC_DG_ISCLONE, nullptr)) {
                ks_svc_process_clone(xprt);
                zephthread_rwlock_wrlock(&ks_svc_fd_lock);
                ks_wakeup_main_thread();
                zephthread_rwlock_unlock(&ks_svc_fd_lock);
            } else if (xprt != nullptr) {
                ks_svc_process_request(xprt);
                zephthread_rwlock_wrlock(&ks_svc_fd_lock);
                zephthread_mutex_lock(&w->mutex);
                // The transport may have been destroyed while it was being served, in which case
                // ks_svc_forget_worker_xprt cleared this field. The local copy would then dangle,
                // so the field decides. ks_svc_fd_lock, which that function's caller must hold
                // too, keeps the answer true until the transport is enabled.
                if (w->xprt != nullptr) {
                    ks_xprt_enable(w->xprt);
                    ks_wakeup_main_thread();
                }
                zephthread_mutex_unlock(&w->mutex);
                zephthread_rwlock_unlock(&ks_svc_fd_lock);
            }
            zephthread_rwlock_wrlock(&ks_svc_thread_lock);
            const bool found = on_list(ks_svc_working_threads, w);
            if (found) {
                unlink_from(&ks_svc_working_threads, w);
                w->next = ks_svc_waiting_threads;
                ks_svc_waiting_threads = w;
            }
            zephthread_mutex_lock(&w->mutex);
            w->xprt = nullptr;
            // State is reset in the same hold of ks_svc_thread_lock that put the worker back on
            // the waiting list. ks_svc_hand_over needs that lock to pick a worker, so this reset
            // cannot wipe out a new assignment.
            w->state = found ? 0 : 2;
            zephthread_mutex_unlock(&w->mutex);
            zephthread_rwlock_unlock(&ks_svc_thread_lock);
            continue;
        }
        // Exit.
        const int flag = w->list_flag;
        // Elsewhere ks_svc_thread_lock is taken before a worker's mutex; keeping the mutex while
        // asking for the list lock could deadlock.
        zephthread_mutex_unlock(&w->mutex);
        zephthread_rwlock_wrlock(&ks_svc_thread_lock);
        // Unlinking precedes the free, so nobody walking a list can reach released memory.
        unlink_from(flag ? &ks_svc_working_threads : &ks_svc_waiting_threads, w);
        zephthread_rwlock_unlock(&ks_svc_thread_lock);
        pthread_cond_destroy(&w->cond);
        zephthread_mutex_destroy(&w->mutex);
        std::free(w);
        return nullptr;
    }
}

// Stands in the receive slot of the pipe's operations. It swallows one wake-up byte and returns
// FALSE because there is no call to dispatch.
bool_t update_select_request(ks_svcxprt* xprt, struct rpc_msg*) {
    char c;
    if (read(xprt->xp_fd, &c, 1) != 1)
        std::fprintf(stderr, "update_select_request: bad read count\n");
    zephthread_rwlock_wrlock(&ks_svc_pipe_lock);
    ks_svc_pipe_written = 0;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
    return FALSE;
}
enum ks_xprt_stat pipe_stat(ks_svcxprt*) {
    return KS_XPRT_IDLE;
}
bool_t pipe_getargs(ks_svcxprt*, xdrproc_t, void*) {
    std::abort();
}
bool_t pipe_reply(ks_svcxprt*, struct rpc_msg*) {
    std::abort();
}
XDR* pipe_reply_xdrs(ks_svcxprt*) {
    std::abort();
}
// Both ends go together. Setting the write end to -1 under the lock turns later wake-ups into
// no-ops and lets ks_mk_update_select_pipe build a new pipe.
void update_select_destroy(ks_svcxprt* xprt) {
    ks_xprt_unregister(xprt);
    close(xprt->xp_fd);
    zephthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1) close(ks_svc_pipe_write_fd);
    ks_svc_pipe_write_fd = -1;
    pipe_xprt = nullptr;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
    std::free(xprt);
}
// pipe_reply and pipe_getargs each fill two slots with the same signature; reaching either one
// aborts, as the pipe carries no RPC messages.
const ks_xp_ops svcpipe_update_select_op = {
    update_select_request, pipe_stat,  pipe_getargs, pipe_reply,
    pipe_reply_xdrs,       pipe_reply, pipe_getargs, update_select_destroy};

}  // namespace

bool ks_svc_is_pipe_xprt(const ks_svcxprt* xprt) {
    return xprt->xp_ops == &svcpipe_update_select_op;
}

int ks_svc_pipe_read_fd() {
    zephthread_rwlock_rdlock(&ks_svc_pipe_lock);
    const int fd = pipe_xprt != nullptr ? pipe_xprt->xp_fd : -1;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
    return fd;
}

// info points to an int that a set request reads and a get request fills. Null, an unknown request
// or a value out of range gives FALSE and changes nothing.
bool_t ks_rpc_control(int request, void* info) {
    int* v = static_cast<int*>(info);
    if (v == nullptr) return FALSE;
    switch (request) {
    case KS_RPC_SVC_CONNMAXREC_SET:
        if (*v < 1) return FALSE;
        zephthread_rwlock_wrlock(&ks_svc_fd_lock);
        __ks_svc_maxrec = *v;
        zephthread_rwlock_unlock(&ks_svc_fd_lock);
        return TRUE;
    case KS_RPC_SVC_CONNMAXREC_GET:
        zephthread_rwlock_rdlock(&ks_svc_fd_lock);
        *v = __ks_svc_maxrec;
        zephthread_rwlock_unlock(&ks_svc_fd_lock);
        return TRUE;
    case KS_RPC_SVC_MTMODE_SET:
        // Fixed once ks_svc_setup_threads has run, since it reads the mode and thread limit when
        // it starts; that holds with the pool off too.
        if ((*v != 0 && *v != 1) || ks_svc_threads_running) return FALSE;
        ks_svc_mt_mode = *v;
        return TRUE;
    case KS_RPC_SVC_MTMODE_GET: *v = ks_svc_mt_mode; return TRUE;
    case KS_RPC_SVC_THRMAX_SET:
        if (*v < 1 || ks_svc_threads_running) return FALSE;
        ks_svc_mt_max_threads = *v;
        return TRUE;
    case KS_RPC_SVC_THRMAX_GET: *v = ks_svc_mt_max_threads; return TRUE;
    case KS_RPC_SVC_IDLETIMEOUT_SET:
        // Zero is accepted here, while the partial budget and reply stall must be at least 1.
        if (*v < 0) return FALSE;
        // Relaxed order is enough for a lone integer: a reader gets the old value or the new one,
        // and no other data is published with it.
        __atomic_store_n(&ks_svc_idle_timeout, *v, __ATOMIC_RELAXED);
        return TRUE;
    case KS_RPC_SVC_IDLETIMEOUT_GET:
        *v = __atomic_load_n(&ks_svc_idle_timeout, __ATOMIC_RELAXED);
        return TRUE;
    case KS_RPC_SVC_PEERLOOKUP_SET:
        if (*v != 0 && *v != 1) return FALSE;
        ks_svc_peer_lookup = *v;
        return TRUE;
    case KS_RPC_SVC_PEERLOOKUP_GET: *v = ks_svc_peer_lookup; return TRUE;
    case KS_RPC_SVC_PARTIALBUDGET_SET:
        if (*v < 1) return FALSE;
        __atomic_store_n(&ks_svc_partial_budget, *v, __ATOMIC_RELAXED);
        return TRUE;
    case KS_RPC_SVC_PARTIALBUDGET_GET:
        *v = __atomic_load_n(&ks_svc_partial_budget, __ATOMIC_RELAXED);
        return TRUE;
    case KS_RPC_SVC_REPLYSTALL_SET:
        if (*v < 1) return FALSE;
        __atomic_store_n(&ks_svc_reply_stall, *v, __ATOMIC_RELAXED);
        return TRUE;
    case KS_RPC_SVC_REPLYSTALL_GET:
        *v = __atomic_load_n(&ks_svc_reply_stall, __ATOMIC_RELAXED);
        return TRUE;
    default: return FALSE;
    }
}

// Returns 1 when set-up succeeds, including with the pool off, where neither threads nor pipe are
// made. A call after a successful one returns 0.
int ks_svc_setup_threads() {
    if (ks_svc_threads_running) return 0;
    ks_svc_threads_running = 1;
    if (ks_svc_mt_mode == 0) return 1;
    if (pthread_cond_init(&ks_svc_main_thread_wait_event, nullptr) != 0) {
        ks_svc_threads_running = 0;
        return 0;
    }
    zephthread_rwlock_wrlock(&ks_svc_thread_lock);
    for (int i = 0; i < ks_svc_mt_max_threads; ++i) {
        auto* w = static_cast<worker*>(std::calloc(1, sizeof(worker)));
        bool ok = w != nullptr;
        if (ok) {
            pthread_cond_init(&w->cond, nullptr);
            zephthread_mutex_init_noraise(&w->mutex);
            ok = zephthread_create(&w->thread, nullptr, ks_svc_worker_thread_main, w) == 0;
            if (!ok) {
                pthread_cond_destroy(&w->cond);
                zephthread_mutex_destroy(&w->mutex);
                std::free(w);
            }
        }
        if (!ok) {
            // Stops the workers already started, one by one. An exiting worker needs
            // ks_svc_thread_lock to unlink itself, so the lock is dropped around the join; holding
            // it would block both threads. The thread id is copied first because the worker frees
            // its own structure.
            while (worker* first = ks_svc_waiting_threads) {
                const pthread_t t = first->thread;
                zephthread_mutex_lock(&first->mutex);
                first->state = 2;
                pthread_cond_signal(&first->cond);
                zephthread_mutex_unlock(&first->mutex);
                zephthread_rwlock_unlock(&ks_svc_thread_lock);
                zephthread_join(t, nullptr);
                zephthread_rwlock_wrlock(&ks_svc_thread_lock);
            }
            zephthread_rwlock_unlock(&ks_svc_thread_lock);
            return 0;
        }
        w->next = ks_svc_waiting_threads;
        ks_svc_waiting_threads = w;
    }
    zephthread_rwlock_unlock(&ks_svc_thread_lock);
    ks_mk_update_select_pipe();
    return 1;
}

void ks_mk_update_select_pipe() {
    zephthread_rwlock_wrlock(&ks_svc_pipe_lock);
    // An existing pipe is kept, so repeated calls are harmless.
    if (ks_svc_pipe_write_fd != -1) {
        zephthread_rwlock_unlock(&ks_svc_pipe_lock);
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::fprintf(stderr, "ks_mk_update_select_pipe: problem creating pipe\n");
        std::abort();
    }
    auto* xprt = static_cast<ks_svcxprt*>(std::calloc(1, sizeof(ks_svcxprt)));
    if (xprt == nullptr) {
        std::fprintf(stderr, "ks_mk_update_select_pipe: out of memory\n");
        std::abort();
    }
    xprt->xp_fd = fds[0];
    xprt->xp_ops = &svcpipe_update_select_op;
    ks_svc_pipe_write_fd = fds[1];
    pipe_xprt = xprt;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
    if (!ks_xprt_register(xprt)) std::abort();
}

// A first look under the read lock spares most callers the write lock: no byte is needed without a
// pipe, with a wake-up already pending, or while the main thread is not in its wait.
void ks_wakeup_main_thread() {
    zephthread_rwlock_rdlock(&ks_svc_pipe_lock);
    const bool needed =
        ks_svc_pipe_write_fd != -1 && !ks_svc_pipe_written && ks_svc_main_thread_in_select;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
    if (!needed) return;
    zephthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1) {
        const char c = 0;
        // The flag follows a successful write, so after a failed one the next caller tries again.
        if (write(ks_svc_pipe_write_fd, &c, 1) == 1) ks_svc_pipe_written = 1;
    }
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
}

// Has to bracket the main thread's wait: while the flag is 0, ks_wakeup_main_thread writes
// nothing.
void ks_svc_note_main_thread(bool in_select) {
    zephthread_rwlock_wrlock(&ks_svc_pipe_lock);
    ks_svc_main_thread_in_select = in_select ? 1 : 0;
    zephthread_rwlock_unlock(&ks_svc_pipe_lock);
}

void ks_svc_forget_worker_xprt(ks_svcxprt* xprt) {
    zephthread_rwlock_rdlock(&ks_svc_thread_lock);
    for (worker* w = ks_svc_working_threads; w != nullptr; w = w->next) {
        zephthread_mutex_lock(&w->mutex);
        const bool mine = w->xprt == xprt;
        // Tells the worker, once it finishes, not to enable a transport that is going away.
        if (mine) w->xprt = nullptr;
        zephthread_mutex_unlock(&w->mutex);
        if (mine) break;
    }
    zephthread_rwlock_unlock(&ks_svc_thread_lock);
}

// Blocks until a worker is idle, then gives it the transport. Meant to run on one thread at a
// time, since the worker seen waiting in the first part is taken further down without a second
// test.
void ks_svc_hand_over(ks_svcxprt* xprt) {
    zephthread_mutex_lock(&ks_svc_main_thread_wait_lock);
    for (;;) {
        zephthread_rwlock_rdlock(&ks_svc_thread_lock);
        const bool none = ks_svc_waiting_threads == nullptr;
        zephthread_rwlock_unlock(&ks_svc_thread_lock);
        if (!none) break;
        ks_svc_main_thread_waiting = 1;
        // The wait releases the lock while asleep, which lets a worker in to signal; the list is
        // then checked again from the top.
        zephthread_cond_wait(&ks_svc_main_thread_wait_event, &ks_svc_main_thread_wait_lock);
        ks_svc_main_thread_waiting = 0;
    }
    zephthread_mutex_unlock(&ks_svc_main_thread_wait_lock);

    ks_svcxprt* work = xprt;
    ks_svcxprt* clone = nullptr;
    if (KS_SVC_CONTROL(xprt, KS_SVC_DG_CLONE, &clone)) {
        // The datagram is read here, on the calling thread, so it has left the shared socket
        // before the caller looks for input again. The null message makes the clone decode into
        // its own area. If that fails there is nothing to serve and no worker is used up.
        if (!(*clone->xp_ops->xp_recv)(clone, nullptr)) {
            KS_SVC_DESTROY(clone);
            return;
        }
        work = clone;
    } else {
        // Transports that cannot be cloned, and datagram ones whose cloning failed, go to the
        // worker themselves. Disabling comes before the hand-over, so that the worker's later
        // ks_xprt_enable cannot be undone by it.
        zephthread_rwlock_wrlock(&ks_svc_fd_lock);
        ks_xprt_disable(xprt);
        zephthread_rwlock_unlock(&ks_svc_fd_lock);
    }
    zephthread_rwlock_wrlock(&ks_svc_thread_lock);
    worker* w = ks_svc_waiting_threads;
    ks_svc_waiting_threads = w->next;
    w->next = ks_svc_working_threads;
    ks_svc_working_threads = w;
    // List move and assignment happen in one hold of ks_svc_thread_lock, so nobody sees a worker
    // on the working list with its old state.
    zephthread_mutex_lock(&w->mutex);
    w->xprt = work;
    w->state = 1;
    zephthread_mutex_unlock(&w->mutex);
    zephthread_rwlock_unlock(&ks_svc_thread_lock);
    zephthread_mutex_lock(&w->mutex);
    pthread_cond_signal(&w->cond);
    zephthread_mutex_unlock(&w->mutex);
}

// Finishes on the worker what ks_svc_hand_over began: the header already lies decoded in the
// clone's area, so no receive happens here. The clone is destroyed in either case, which leaves
// the shared socket open.
void ks_svc_process_clone(ks_svcxprt* clone) {
    char* area = nullptr;
    if (KS_SVC_CONTROL(clone, KS_SVC_DG_GETMSG, &area) && area != nullptr) {
        // Credential storage lives on this stack frame, so it is valid only until the message has
        // been handled.
        alignas(8) char cred_area[KS_RQCRED_SIZE];
        ks_svc_req r{};
        r.rq_clntcred = cred_area;
        (void)ks_svc_handle_message(clone, reinterpret_cast<struct rpc_msg*>(area), &r);
    }
    KS_SVC_DESTROY(clone);
}
