// Failure handling of a process: set-up, process types, signals, exit
// handlers, the exit procedure, the notify channel and the fork hooks of the
// failure layer.
//
// How signals are taken
// ---------------------
// Program handlers must not run in signal context (they take locks, print
// and post raises), so every thread keeps the asynchronous signals blocked
// and one dispatcher thread takes them with sigwaitinfo.  For a signal whose
// system disposition is ours (pfm_signal_handler) the dispatcher runs the
// handling below in plain thread context: on itself (the signal thread of
// types 1 to 3) or on a short-lived thread per signal (type 4).  Any other
// disposition (the default action, a handler the program had before us, a
// handler installed behind our back) is carried out natively on the
// dispatcher: the disposition is put in place, the signal unblocked and sent
// to the dispatcher itself, and everything put back.
//
// pfm_signal_handler itself only runs on a thread that has the signal
// unblocked (one made before the set-up, or by foreign code); it forwards the
// signal to the dispatcher with pthread_kill, which is async-signal-safe.
//
// The dispatcher is woken to end by an internal real-time signal outside the
// 1 .. 45 table.
#include "ks/pfm_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/pfm.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"
#include "base/pfm_internal.h"

// ---- Shared state ----------------------------------------------------------

zephthread_mutex pfm_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_exit_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_inh_susp_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
zephthread_mutex pfm_libc_handler_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
pthread_cond_t pfm_susp_cond = PTHREAD_COND_INITIALIZER;
int last_inh_signal = 0;
std::atomic<int> pfm_global_inh_susp{0};

std::atomic<int> pfm_exiting{0};
int pfm_exit_status = 0;
std::atomic<int> pfm_inited{0};
std::atomic<int> pfm_proc_type_v{PFM_PROCESS_INVALID};
std::atomic<pthread_t> pfm_signal_handler_tid{0};

extern "C" void pfm_signal_handler(int sig);

namespace {

pthread_cond_t pfm_exiting_cond = PTHREAD_COND_INITIALIZER;

const int synchronous_signals[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGTRAP};
sigset_t all_async_signals;

// Read by the dispatcher without pfm_crit; written under it.
std::atomic<pfm_signal_t> handler_sigvec[PFM_NSIG];
pfm_signal_t pre_handler_sigvec[PFM_NSIG];
sigset_t libc_deferred_signals;
int libc_deferred_sigtype = 0;  // 0 none, 1 call soon, 2 call at exit

// The thread that takes the signals: the signal thread in types 1 to 3, an
// internal dispatcher in type 4 (which has no signal thread).
std::atomic<pthread_t> dispatcher_tid{0};

struct on_exit_entry {
    pfm_exit_handler_t handler;
    void* arg;
    on_exit_entry* next;
};
on_exit_entry* on_exit_list = nullptr;

void standard_exit(int status) {
    std::exit(status);
}
pfm_exit_routine_t saved_exit_routine = standard_exit;

// Read end and write end; written under pfm_crit, read by the senders and
// the main thread without a lock.
std::atomic<int> pfm_notify_pipe[2] = {PFM_INVALID_CHANNEL, PFM_INVALID_CHANNEL};

bool pfm_cleanup_thread = false;

#define PFM_CHECK(expr)                                                                            \
    ((expr) ? (void)0 : ::pfm_detail::print_and_abort(1, #expr, "pfm_signal.cpp", __LINE__))

using crit_hold = ks_detail::hold;

int proc_type() {
    return pfm_proc_type_v.load(std::memory_order_relaxed);
}

bool pfm_in_safe_mode() {
    return proc_type() == PFM_PROCESS_SAFE;
}

bool pfm_is_safemode_signal(int sig) {
    return sig == SIGPIPE || sig == SIGALRM || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGTTOU;
}

bool on_signal_thread() {
    pthread_t sig = pfm_signal_handler_tid.load(std::memory_order_relaxed);
    return sig != 0 && pthread_equal(sig, pthread_self());
}

int wake_signal() {
    return SIGRTMAX;
}

void write_stderr(const char* text, std::size_t len) {
    ssize_t n = ::write(2, text, len);
    (void)n;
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
    {
        crit_hold hold(&pfm_exit_crit);
        pfm_exit_status = status;
        pfm_exiting.store(1, std::memory_order_release);
        pthread_cond_broadcast(&pfm_exiting_cond);
    }
    // The dispatcher waits in sigwaitinfo, not on the condition.
    pthread_t d = dispatcher_tid.load();
    if (d != 0 && !pthread_equal(d, pthread_self())) pthread_kill(d, wake_signal());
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

extern "C" void pfm_atexit_handler() {
    pfm_run_exit_handlers(0);
}

// ---- Native delivery -------------------------------------------------------

pfm_signal_t current_disposition(int sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) return SIG_DFL;
    if ((sa.sa_flags & SA_SIGINFO) != 0) return SIG_DFL;
    return sa.sa_handler;
}

// Has the system carry out the disposition for the signal on the calling
// thread (default action, ignore or a plain handler), then puts the
// disposition that was in place back.
void deliver_natively(int sig, pfm_signal_t disposition) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = disposition;
    sa.sa_mask = all_async_signals;
    sa.sa_flags = 0;
    sigaction(sig, &sa, &old);
    sigset_t one, mask;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_BLOCK, &one, &mask);
    pthread_kill(pthread_self(), sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // delivered here
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(sig, &old, nullptr);
}

// Passes the signal to the disposition it had before the set-up.
void pfm_call_pre_sighandler(int sig) {
    deliver_natively(sig, pre_handler_sigvec[sig - 1]);
}

bool is_real_handler(pfm_signal_t h) {
    return h != SIG_DFL && h != SIG_IGN && h != SIG_ERR;
}

// ---- Type-2 pass-through ---------------------------------------------------

void pfm_set_libc_deferred_sig(int sig) {
    crit_hold hold(&pfm_libc_handler_crit);
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
        libc_deferred_sigtype = 2;
        sigaddset(&libc_deferred_signals, sig);
    } else if (is_real_handler(pre_handler_sigvec[sig - 1])) {
        if (libc_deferred_sigtype != 2) libc_deferred_sigtype = 1;
        sigaddset(&libc_deferred_signals, sig);
    }
}

void pfm_test_call_pending_libc_handlers() {
    zephthread_mutex_lock(&pfm_libc_handler_crit);
    if (pfm_exiting.load() != 0 || libc_deferred_sigtype == 1) {
        libc_deferred_sigtype = 0;
        for (int sig = 1; sig <= PFM_NSIG; ++sig) {
            if (sigismember(&libc_deferred_signals, sig) != 1) continue;
            sigdelset(&libc_deferred_signals, sig);
            zephthread_mutex_unlock(&pfm_libc_handler_crit);
            pfm_call_pre_sighandler(sig);
            zephthread_mutex_lock(&pfm_libc_handler_crit);
        }
    }
    zephthread_mutex_unlock(&pfm_libc_handler_crit);
}

// ---- Handling of one signal ------------------------------------------------

void pfm_signal_handler_int(int sig) {
    // No attached thread means the set-up has not finished, except in safe
    // mode, which never attaches one: there the handlers it allows run as in
    // the other types instead of every signal taking its default action.
    if (zephthread_attached_tid() == 0 && !pfm_in_safe_mode()) {
        pfm_call_pre_sighandler(sig);
        return;
    }
    if (proc_type() == PFM_PROCESS_LIBC) pfm_set_libc_deferred_sig(sig);
    pfm_signal_t handler = handler_sigvec[sig - 1].load();
    if (sig == SIGTSTP) {
        crit_hold hold(&pfm_inh_susp_crit);
        // Closing the gate first sends every later change of the count
        // through this lock, so no thread enters an inhibit unseen between
        // the test and the stop.
        pfm_detail::close_susp_gate();
        if (pfm_detail::global_inh_count() == 0) {
            if (is_real_handler(handler)) handler(sig);
            if (last_inh_signal == 0) pfm_detail::open_susp_gate();
            return;
        }
        if (last_inh_signal == SIGTSTP) {
            char text[64];
            int n = std::snprintf(text, sizeof text,
                                  "pfm_signal_handler: got signal %d, inhibited\n", sig);
            if (n > 0) write_stderr(text, static_cast<std::size_t>(n));
        }
        last_inh_signal = SIGTSTP;
    } else {
        if (is_real_handler(handler)) handler(sig);
        if (proc_type() == PFM_PROCESS_LIBC) pfm_test_call_pending_libc_handlers();
    }
    pfm_notify_channel_send(EINTR);
}

void* per_signal_thread(void* arg) {
    pfm_signal_handler_int(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
    return nullptr;
}

// Takes one signal received by the dispatcher.
void dispatch(int sig) {
    if (sig < 1 || sig > PFM_NSIG) {
        deliver_natively(sig, current_disposition(sig));
        return;
    }
    pfm_signal_t disposition = current_disposition(sig);
    if (disposition == SIG_IGN) return;
    if (disposition != pfm_signal_handler) {
        deliver_natively(sig, disposition);
        return;
    }
    pfm_signal_t handler = handler_sigvec[sig - 1].load();
    PFM_CHECK(!pfm_in_safe_mode() || pfm_is_safemode_signal(sig));
    PFM_CHECK(handler != (pfm_signal_t)SIG_DFL);
    PFM_CHECK(handler != (pfm_signal_t)SIG_IGN);
    if (proc_type() == PFM_PROCESS_SERVER) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        int err = zephthread_create(&t, &attr, per_signal_thread,
                                    reinterpret_cast<void*>(static_cast<std::intptr_t>(sig)));
        pthread_attr_destroy(&attr);
        if (err != 0) std::abort();
        return;
    }
    pfm_signal_handler_int(sig);
}

void* dispatcher_main(void*) {
    sigset_t wait_set = all_async_signals;
    pthread_sigmask(SIG_BLOCK, &wait_set, nullptr);
    for (;;) {
        if (pfm_exiting.load(std::memory_order_acquire) != 0) break;
        siginfo_t info;
        int sig = sigwaitinfo(&wait_set, &info);
        if (sig < 0) continue;  // EINTR
        if (sig == wake_signal()) continue;
        dispatch(sig);
    }
    int status;
    {
        crit_hold hold(&pfm_exit_crit);
        status = pfm_exit_status;
    }
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(status));
}

void start_dispatcher() {
    pthread_t t;
    // The new thread inherits the caller's mask, so block before it starts.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &all_async_signals, &old);
    int err = zephthread_create(&t, nullptr, dispatcher_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) std::abort();
    dispatcher_tid.store(t);
    if (proc_type() != PFM_PROCESS_SERVER) pfm_signal_handler_tid.store(t);
}

// ---- Catchers --------------------------------------------------------------

void pfm_quit_signal_catcher(int /*sig*/) {
    if (pfm_inited.load() == 0) return;
    pfm_notify_cc_thread(EINTR);
}

void pfm_suspend_signal_catcher(int sig) {
    pfm_call_pre_sighandler(sig);
}

// ---- Fork ------------------------------------------------------------------

void pfm_thread_fork_prepare() {
    pfm_tls* state = pfm_tls_get();
    pfm_cleanup_thread =
        state->cl_rec_root != nullptr && pthread_equal(state->cl_rec_root->thr_id, pthread_self());
}

void pfm_thread_fork_child() {
    // Whatever the type, the child's threads keep the signals blocked for
    // the dispatcher, like the parent's.
    pthread_sigmask(SIG_BLOCK, &all_async_signals, nullptr);
    close_channel();
    pfm_get_notify_channel();
    pthread_cond_init(&pfm_exiting_cond, nullptr);
    pthread_cond_init(&pfm_susp_cond, nullptr);
    pfm_signal_handler_tid.store(0, std::memory_order_relaxed);
    dispatcher_tid.store(0);
    start_dispatcher();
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

}  // namespace

// The system-level disposition of signals with a program handler.  Runs only
// on a thread that has the signal unblocked; async-signal-safe.
extern "C" void pfm_signal_handler(int sig) {
    int saved = errno;
    pthread_t d = dispatcher_tid.load();
    if (pfm_exiting.load() != 0 && sig >= 1 && sig <= PFM_NSIG) {
        // The dispatcher has ended (a type 2 or 3 process goes on after
        // pfm_exit): the receiving thread handles the signal itself.
        pfm_signal_handler_int(sig);
    } else if (d != 0 && !pthread_equal(d, pthread_self())) {
        pthread_kill(d, sig);
    }
    errno = saved;
}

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

int pfm_proc_type() {
    return proc_type();
}

int pfm_is_inited() {
    return pfm_inited.load(std::memory_order_acquire);
}

void pfm_init() {
    crit_hold hold(&pfm_crit);
    if (pfm_inited.load() != 0) return;
    pfm_inited.store(1, std::memory_order_release);
    zephthread_init();
    pfm_exiting.store(0);

    sigfillset(&all_async_signals);
    for (int sig : synchronous_signals) sigdelset(&all_async_signals, sig);

    // Every thread made from here on inherits the block; the dispatcher
    // takes the signals.
    pthread_sigmask(SIG_BLOCK, &all_async_signals, nullptr);

    pfm_get_notify_channel();

    for (int sig = 1; sig <= PFM_NSIG; ++sig) {
        pfm_signal_t disposition = current_disposition(sig);
        pre_handler_sigvec[sig - 1] = disposition;
        handler_sigvec[sig - 1].store(disposition);
    }
    sigemptyset(&libc_deferred_signals);
    libc_deferred_sigtype = 0;
    saved_exit_routine = standard_exit;

    start_dispatcher();

    if (proc_type() == PFM_PROCESS_SAFE) return;

    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        if (current_disposition(sig) != SIG_IGN) pfm_signal(sig, pfm_quit_signal_catcher);
    }
    struct sigaction chld {};
    chld.sa_handler = SIG_DFL;
    sigemptyset(&chld.sa_mask);
    chld.sa_flags = 0;
    sigaction(SIGCHLD, &chld, nullptr);
    handler_sigvec[SIGCHLD - 1].store(SIG_DFL);
    pfm_signal(SIGTSTP, pfm_suspend_signal_catcher);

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
    struct sigaction sa {};
    bool as_is = handler == SIG_IGN || handler == SIG_DFL || handler == pre_handler_sigvec[sig - 1];
    sa.sa_handler = as_is ? handler : pfm_signal_handler;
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
        previous = handler_sigvec[sig - 1].exchange(handler);
    }
    // The caller's mask comes back as it was: an asynchronous signal stays
    // blocked there, since the dispatcher takes it.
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
    pfm_signal_t handler = handler_sigvec[SIGTSTP - 1].load();
    if (is_real_handler(handler)) handler(SIGTSTP);
    last_inh_signal = 0;
    pfm_detail::open_susp_gate();
    pthread_cond_broadcast(&pfm_susp_cond);
}

pthread_t pfm_signal_thread() {
    return pfm_signal_handler_tid.load(std::memory_order_relaxed);
}

int pfm_is_exiting() {
    return pfm_exiting.load(std::memory_order_acquire);
}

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
    // Without an attached thread (safe mode attaches none) there is no main
    // thread to hand the exit to: the caller ends the process itself rather
    // than only its own thread.
    bool main_thread = zephthread_detail::on_main_thread() || zephthread_attached_tid() == 0;

    pthread_t self = pthread_self();
    pthread_t d = dispatcher_tid.load();
    bool on_dispatcher = d != 0 && pthread_equal(d, self);
    if (on_signal_thread() || on_dispatcher || (type == PFM_PROCESS_SERVER && !main_thread)) {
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
    if ((type == PFM_PROCESS_LIBC || type == PFM_PROCESS_SAFE) && routine == standard_exit) {
        // The process goes on without the dispatcher, so the caller takes
        // its signals again rather than leaving them blocked for good.
        pthread_sigmask(SIG_UNBLOCK, &all_async_signals, nullptr);
        return;
    }

    zephthread_release_critical_section();
    close_channel();
    if (d != 0) {
        // The type-4 dispatcher is no signal thread, but it must not outlive
        // the state it reads either.
        pthread_join(d, nullptr);
    }
    dispatcher_tid.store(0);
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

void pfm_close_notify_channel() {
    close_channel();
}

int pfm_poll_inhibited(struct pollfd* fds, nfds_t nfds, const struct timeval* tv) {
    int pfm_inh_count = pfm_tls_get()->pfm_inh_count;
    PFM_CHECK(pfm_inh_count == 1);
    struct timespec ts {};
    struct timespec* timeout = nullptr;
    if (tv != nullptr) {
        ts.tv_sec = tv->tv_sec;
        ts.tv_nsec = tv->tv_usec * 1000L;
        timeout = &ts;
    }
    if (!zephthread_detail::on_main_thread()) return ppoll(fds, nfds, timeout, nullptr);
    bool held_back;
    {
        crit_hold hold(&pfm_inh_susp_crit);
        held_back = last_inh_signal != 0;
    }
    if (held_back) {
        drain_channel();
        errno = EINTR;
        return -1;
    }
    const int channel = pfm_notify_pipe[0].load();
    nfds_t total = nfds;
    if (channel != PFM_INVALID_CHANNEL) {
        fds[nfds] = {channel, POLLIN, 0};
        total = nfds + 1;
    }
    errno = 0;
    int n = ppoll(fds, total, timeout, nullptr);
    if (n > 0 && total > nfds && (fds[nfds].revents & POLLIN) != 0) {
        drain_channel();
        errno = EINTR;
        return -1;
    }
    return n;
}

int pfm_select_inhibited(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                         struct timeval* timeout) {
    // The sets are read as words, so a caller may pass sets sized by hand
    // for descriptors beyond FD_SETSIZE.
    constexpr int word_bits = 8 * sizeof(fd_mask);
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    auto word = [](fd_set* s, int fd) -> fd_mask& {
        return reinterpret_cast<fd_mask*>(s)[fd / word_bits];
    };
    auto bit = [](int fd) { return fd_mask{1} << (fd % word_bits); };
    std::vector<pollfd> fds;
    for (int fd = 0; fd < nfds; ++fd) {
        short want = 0;
        for (int k = 0; k < 3; ++k) {
            if (sets[k] != nullptr && (word(sets[k], fd) & bit(fd)) != 0) want |= events[k];
        }
        if (want != 0) fds.push_back({fd, want, 0});
    }
    std::size_t used = fds.size();
    fds.push_back({-1, 0, 0});  // room for the channel
    int n = pfm_poll_inhibited(fds.data(), used, timeout);
    if (n < 0) return n;
    for (std::size_t i = 0; i < used; ++i) {
        // As select, a descriptor that is not open fails the call and
        // leaves the caller's sets as they were.
        if ((fds[i].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    }
    for (fd_set* s : sets) {
        if (s == nullptr) continue;
        for (std::size_t i = 0; i < used; ++i) word(s, fds[i].fd) &= ~bit(fds[i].fd);
    }
    int ready = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const pollfd& p = fds[i];
        for (int k = 0; k < 3; ++k) {
            if (sets[k] != nullptr && pfm_poll_ready(p, events[k])) {
                word(sets[k], p.fd) |= bit(p.fd);
                ++ready;
            }
        }
    }
    return ready;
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
