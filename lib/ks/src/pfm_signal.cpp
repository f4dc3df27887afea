// Failure handling of a process: set-up, process types, exit handlers, the
// exit procedure, the notify channel and the fork hooks of the failure layer.
//
// TODO: the signal thread, the signal dispatcher with the quit and stop
// catchers, the type-2 pass-through to pre-existing handlers and the full
// select of the event loop are not built yet; the places are marked below.
#include "ks/pfm_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ks/pfm.h"
#include "ks/zephthread.h"
#include "ks_hold.h"
#include "pfm_internal.h"

// ---- Shared state ----------------------------------------------------------

zephthread_mutex pfm_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_exit_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_inh_susp_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_libc_handler_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
pthread_cond_t pfm_susp_cond = PTHREAD_COND_INITIALIZER;
int last_inh_signal = 0;
int pfm_global_inh_susp = 0;

std::atomic<int> pfm_exiting{0};
int pfm_exit_status = 0;
std::atomic<int> pfm_inited{0};
std::atomic<int> pfm_proc_type_v{PFM_PROCESS_INVALID};
std::atomic<pthread_t> pfm_signal_handler_tid{0};

namespace {

pthread_cond_t pfm_exiting_cond = PTHREAD_COND_INITIALIZER;

const int synchronous_signals[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGTRAP};
sigset_t all_async_signals;

pfm_signal_t handler_sigvec[PFM_NSIG];
pfm_signal_t pre_handler_sigvec[PFM_NSIG];
sigset_t libc_deferred_signals;

struct on_exit_entry {
    pfm_exit_handler_t handler;
    void* arg;
    on_exit_entry* next;
};
on_exit_entry* on_exit_list = nullptr;

void standard_exit(int status) { std::exit(status); }
pfm_exit_routine_t saved_exit_routine = standard_exit;

// Read end and write end; written under pfm_crit, read by the senders and
// the main thread without a lock.
std::atomic<int> pfm_notify_pipe[2] = {PFM_INVALID_CHANNEL, PFM_INVALID_CHANNEL};

bool pfm_cleanup_thread = false;

#define PFM_CHECK(expr) \
    ((expr) ? (void)0 : ::pfm_detail::print_and_abort(1, #expr, "pfm_signal.cpp", __LINE__))

using crit_hold = ks_detail::hold;

int proc_type() { return pfm_proc_type_v.load(std::memory_order_relaxed); }

bool pfm_in_safe_mode() { return proc_type() == PFM_PROCESS_SAFE; }

bool pfm_is_safemode_signal(int sig) {
    return sig == SIGPIPE || sig == SIGALRM || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGTTOU;
}

bool on_signal_thread() {
    pthread_t sig = pfm_signal_handler_tid.load(std::memory_order_relaxed);
    return sig != 0 && pthread_equal(sig, pthread_self());
}

int pfm_setup_pipe(std::atomic<int>* fds, bool /*blocking_read*/, bool /*blocking_write*/) {
    int p[2];
    if (pipe(p) != 0) return errno;
    for (int fd : {p[0], p[1]}) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    for (int fd : {p[1], p[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds[0].store(p[0]);
    fds[1].store(p[1]);
    return 0;
}

void drain_channel() {
    int fd = pfm_notify_pipe[0].load();
    if (fd == PFM_INVALID_CHANNEL) return;
    for (;;) {
        int value = 0;
        ssize_t n = ::read(fd, &value, sizeof value);
        if (n <= 0 || value <= 0) break;
    }
}

void close_channel() {
    crit_hold hold(&pfm_crit);
    std::atomic<int>* fds = pfm_notify_pipe;
    bool both_closed = fds[0] == PFM_INVALID_CHANNEL && fds[1] == PFM_INVALID_CHANNEL;
    if (both_closed) return;
    PFM_CHECK(fds[0] != PFM_INVALID_CHANNEL && fds[1] != PFM_INVALID_CHANNEL);
    drain_channel();
    ::close(fds[0].exchange(PFM_INVALID_CHANNEL));
    ::close(fds[1].exchange(PFM_INVALID_CHANNEL));
}

void set_exiting(int status) {
    crit_hold hold(&pfm_exit_crit);
    pfm_exit_status = status;
    pfm_exiting.store(1, std::memory_order_release);
    pthread_cond_broadcast(&pfm_exiting_cond);
}

void pfm_run_exit_handlers(int status) {
    crit_hold hold(&pfm_crit);
    while (on_exit_list != nullptr) {
        on_exit_entry* entry = on_exit_list;
        on_exit_list = entry->next;
        pfm_exit_handler_t handler = entry->handler;
        void* arg = entry->arg;
        std::free(entry);
        handler(status, arg);
    }
}

extern "C" void pfm_atexit_handler() { pfm_run_exit_handlers(0); }

// TODO: the pass-through of signals to their pre-existing handlers in
// type-2 processes (pfm_test_call_pending_libc_handlers).
void pfm_test_call_pending_libc_handlers() {}

void pfm_thread_fork_prepare() {
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_thread = state->cl_rec_root != nullptr &&
                         pthread_equal(state->cl_rec_root->thr_id, pthread_self());
}

void pfm_thread_fork_child() {
    // TODO: in type 1, block the asynchronous signals here once the signal
    // thread exists to take them.
    close_channel();
    pfm_get_notify_channel();
    pthread_cond_init(&pfm_exiting_cond, nullptr);
    pthread_cond_init(&pfm_susp_cond, nullptr);
    // TODO: start a new signal thread (all types but 4).
    pfm_signal_handler_tid.store(0, std::memory_order_relaxed);
    if (pfm_cleanup_thread) {
        pfm_cleanup_thread = false;
        pfm_tls* state = pfm_tls_get();
        pfm_cleanup_rec* cl_rec_root = state->cl_rec_root;
        PFM_CHECK(cl_rec_root != NULL);
        for (pfm_cleanup_rec* rec = cl_rec_root; rec != nullptr; rec = rec->previous) {
            rec->thr_id = pthread_self();
        }
    }
}

pfm_signal_t current_disposition(int sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) return SIG_DFL;
    if ((sa.sa_flags & SA_SIGINFO) != 0) return SIG_DFL;
    return sa.sa_handler;
}

}  // namespace

// ---- Set-up ----------------------------------------------------------------

void pfm_proc_init(int proc_type) {
    PFM_CHECK(proc_type != PFM_PROCESS_INVALID);
    if (proc_type == PFM_PROCESS_SAFE) {
        int pfm_inited = ::pfm_inited.load();
        PFM_CHECK(pfm_inited == 0);
    }
    int none = PFM_PROCESS_INVALID;
    pfm_proc_type_v.compare_exchange_strong(none, proc_type);
    pfm_init();
}

int pfm_proc_type() { return proc_type(); }

int pfm_is_inited() { return pfm_inited.load(std::memory_order_acquire); }

void pfm_init() {
    crit_hold hold(&pfm_crit);
    if (pfm_inited.load() != 0) return;
    pfm_inited.store(1, std::memory_order_release);
    zephthread_init();
    pfm_exiting.store(0);

    sigfillset(&all_async_signals);
    for (int sig : synchronous_signals) sigdelset(&all_async_signals, sig);

    // TODO: in type 1 block the asynchronous signals in the calling thread
    // and start the signal thread (all types but 4).  Until the signal
    // thread exists the signals stay with whichever thread receives them.

    pfm_get_notify_channel();

    for (int sig = 1; sig <= PFM_NSIG; ++sig) {
        pfm_signal_t disposition = current_disposition(sig);
        pre_handler_sigvec[sig - 1] = disposition;
        handler_sigvec[sig - 1] = disposition;
    }
    sigemptyset(&libc_deferred_signals);
    saved_exit_routine = standard_exit;

    if (proc_type() == PFM_PROCESS_SAFE) return;

    // TODO: install pfm_quit_signal_catcher for SIGINT, SIGHUP and SIGTERM
    // (unless ignored), reset SIGCHLD and install the SIGTSTP catcher.

    std::atexit(pfm_atexit_handler);
    if (proc_type() == PFM_PROCESS_INVALID) pfm_proc_init(PFM_PROCESS_STANDARD);
    zephthread_atfork(pfm_thread_fork_prepare, nullptr, pfm_thread_fork_child);
    PFM_CHECK(zephthread_try_attach_lib() == 0);
}

// ---- Signals ---------------------------------------------------------------

pfm_signal_t pfm_signal(int sig, pfm_signal_t handler) {
    PFM_CHECK(!pfm_in_safe_mode() || pfm_is_safemode_signal(sig));
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    if (sig < 1 || sig > PFM_NSIG) return SIG_ERR;
    // TODO: route real handlers through the dispatcher onto the signal
    // thread; until then the handler is installed as it is.
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_mask = all_async_signals;
    sa.sa_flags = 0;

    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_BLOCK, &one, &old);
    pfm_signal_t previous;
    {
        crit_hold hold(&pfm_crit);
        sigaction(sig, &sa, nullptr);
        previous = handler_sigvec[sig - 1];
        handler_sigvec[sig - 1] = handler;
    }
    sigdelset(&old, sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return previous;
}

void pfm_proc_asignals(int how) {
    PFM_CHECK((how == SIG_BLOCK) || (how == SIG_UNBLOCK));
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    pthread_sigmask(how, &all_async_signals, nullptr);
}

// Carries out a held-back stop signal (under pfm_inh_susp_crit).
void pfm_detail::trigger_suspend() {
    if (last_inh_signal != SIGTSTP) return;
    pfm_signal_t handler = handler_sigvec[SIGTSTP - 1];
    // TODO: the stop catcher itself; a program handler is called as it is.
    if (handler != SIG_DFL && handler != SIG_IGN && handler != nullptr) handler(SIGTSTP);
    last_inh_signal = 0;
    pthread_cond_broadcast(&pfm_susp_cond);
}

pthread_t pfm_signal_thread() { return pfm_signal_handler_tid.load(std::memory_order_relaxed); }

int pfm_is_exiting() { return pfm_exiting.load(std::memory_order_acquire); }

// ---- Exit ------------------------------------------------------------------

void pfm_on_exit(pfm_exit_handler_t handler, void* arg) {
    // The handlers must also run when the program ends without pfm_exit,
    // which needs the set-up's atexit hook.
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    auto* new_entry = static_cast<on_exit_entry*>(std::malloc(sizeof(on_exit_entry)));
    if (new_entry == nullptr) {
        pfm_detail::print_and_abort(
            1, "(new = (struct on_exit_entry *)malloc(sizeof(struct on_exit_entry))) != NULL",
            "pfm_signal.cpp", __LINE__);
    }
    new_entry->handler = handler;
    new_entry->arg = arg;
    crit_hold hold(&pfm_crit);
    new_entry->next = on_exit_list;
    on_exit_list = new_entry;
}

pfm_exit_routine_t pfm_set_exit(pfm_exit_routine_t routine) {
    // The set-up installs the standard routine, so it must come first or it
    // would throw this one away.
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    crit_hold hold(&pfm_crit);
    pfm_exit_routine_t previous = saved_exit_routine;
    saved_exit_routine = routine;
    return previous;
}

void pfm_exit(int status) {
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    int type = proc_type();
    bool main_thread = zephthread_detail::on_main_thread();

    if (on_signal_thread() || (type == PFM_PROCESS_SERVER && !main_thread)) {
        set_exiting(status);
        return;
    }
    if (!main_thread) {
        zephthread_exit(reinterpret_cast<void*>(static_cast<std::intptr_t>(status)));
    }

    pfm_run_exit_handlers(status);
    set_exiting(status);

    if (type == PFM_PROCESS_LIBC) {
        for (int sig = 1; sig <= PFM_NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            pfm_signal(sig, pre_handler_sigvec[sig - 1]);
        }
        pfm_test_call_pending_libc_handlers();
    }
    pfm_exit_routine_t routine;
    {
        crit_hold hold(&pfm_crit);
        routine = saved_exit_routine;
    }
    if ((type == PFM_PROCESS_LIBC || type == PFM_PROCESS_SAFE) && routine == standard_exit) return;

    zephthread_release_critical_section();
    close_channel();
    pthread_t sig_tid = pfm_signal_handler_tid.load();
    if (type != PFM_PROCESS_SERVER && sig_tid != 0) pthread_join(sig_tid, nullptr);
    pfm_proc_type_v.store(PFM_PROCESS_INVALID);
    pfm_signal_handler_tid.store(0);
    pfm_inited.store(0);
    routine(status);
}

// ---- Notify channel --------------------------------------------------------

int pfm_get_notify_channel() {
    if (pfm_inited.load(std::memory_order_acquire) == 0) pfm_init();
    crit_hold hold(&pfm_crit);
    std::atomic<int>* fds = pfm_notify_pipe;
    if (fds[0] != PFM_INVALID_CHANNEL && fds[1] != PFM_INVALID_CHANNEL) return fds[0];
    PFM_CHECK(fds[0] == PFM_INVALID_CHANNEL && fds[1] == PFM_INVALID_CHANNEL);
    const bool FALSE = false;
    PFM_CHECK(pfm_setup_pipe(pfm_notify_pipe, FALSE, FALSE) == 0);
    return fds[0];
}

void pfm_notify_channel_send(int status) {
    int fd = pfm_notify_pipe[1].load();
    if (fd == PFM_INVALID_CHANNEL) return;
    // A full pipe drops the value: the raise still waits in each thread's
    // pending status.
    ssize_t n = ::write(fd, &status, sizeof status);
    (void)n;
}

void pfm_flush_notify_channel() {
    if (!zephthread_detail::on_main_thread()) return;
    drain_channel();
}

void pfm_close_notify_channel() { close_channel(); }

int pfm_select_inhibited(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                         struct timeval* timeout) {
    int pfm_inh_count = pfm_tls_get()->pfm_inh_count;
    PFM_CHECK(pfm_inh_count == 1);
    // TODO: watch the notify channel and the held-back stop signal; until
    // then this is the plain select of threads other than the main one.
    return select(nfds, readfds, writefds, exceptfds, timeout);
}

// ---- Fork ------------------------------------------------------------------

void pfm_collect_all_locks() {
    zephthread_mutex_lock(&pfm_crit);
    zephthread_mutex_lock(&pfm_exit_crit);
    zephthread_mutex_lock(&pfm_inh_susp_crit);
    zephthread_mutex_lock(&pfm_libc_handler_crit);
}

void pfm_release_all_locks() {
    zephthread_mutex_unlock(&pfm_libc_handler_crit);
    zephthread_mutex_unlock(&pfm_inh_susp_crit);
    zephthread_mutex_unlock(&pfm_exit_crit);
    zephthread_mutex_unlock(&pfm_crit);
}
