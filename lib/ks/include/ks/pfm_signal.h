// Failure handling of a process: process types, signals, exit handlers and
// the notify channel.
//
// A process picks its type with pfm_proc_init before failure handling starts
// (the default is PFM_PROCESS_STANDARD).  pfm_init sets up the handling once:
// the notify channel (a pipe that wakes the main thread's event loop with
// one 4-byte int per posted raise or handled signal), the exit handler list,
// the fork hooks and the attach of the calling thread as the main thread.
//
// Signals: every thread keeps the asynchronous signals blocked; a dispatcher
// thread takes them and runs the program's handlers (pfm_signal) in plain
// thread context, on itself (the signal thread) or, in type 4, on a
// short-lived thread per signal.  SIGINT, SIGHUP and SIGTERM, unless ignored
// at the set-up, post raise 4 (EINTR) to every thread and wake the main
// thread through the notify channel.  SIGTSTP waits while any thread holds
// an inhibit (pfm_inhibit, pfm_inhibit_suspend).
//
// pfm_exit runs the exit handlers (newest first, each once) and then the exit
// routine; called on a thread other than the main thread it ends only that
// thread, or in a type-4 process records the request for the main thread.
#pragma once

#include <signal.h>
#include <poll.h>
#include <sys/select.h>

inline constexpr int PFM_PROCESS_INVALID = 0;
inline constexpr int PFM_PROCESS_STANDARD = 1;  // signals on the signal thread
inline constexpr int PFM_PROCESS_LIBC = 2;      // also pass to pre-existing handlers
inline constexpr int PFM_PROCESS_SAFE = 3;      // safe mode
inline constexpr int PFM_PROCESS_SERVER = 4;    // a short-lived thread per signal

inline constexpr int PFM_INVALID_CHANNEL = -1;
inline constexpr int PFM_NSIG = 45;  // signal numbers 1 .. 45

using pfm_signal_t = void (*)(int);
using pfm_exit_handler_t = void (*)(int status, void* arg);
using pfm_exit_routine_t = void (*)(int status);

void pfm_proc_init(int proc_type);
int pfm_proc_type();
void pfm_init();
int pfm_is_inited();

// The program's handler of the signal; returns the previous one.
pfm_signal_t pfm_signal(int sig, pfm_signal_t handler);
// Blocks or unblocks every asynchronous signal in the calling thread.
void pfm_proc_asignals(int how);

void pfm_on_exit(pfm_exit_handler_t handler, void* arg);
pfm_exit_routine_t pfm_set_exit(pfm_exit_routine_t routine);
// Ends the process (main thread) or the thread; see above.  Returns only when
// it records the request, or in types 2 and 3 with the standard exit routine.
void pfm_exit(int status);

// The read end of the notify channel, made on first use.
int pfm_get_notify_channel();
// Main thread only: reads and drops everything waiting in the channel.
void pfm_flush_notify_channel();
void pfm_close_notify_channel();
// Writes one status into the channel; dropped when the pipe is full or closed.
void pfm_notify_channel_send(int status);

// A select that also wakes on the notify channel (-1 with EINTR then).  The
// caller holds exactly one raise inhibit.
int pfm_select_inhibited(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                         struct timeval* timeout);

// The same wait over poll records, for descriptors of any size: fds must
// have room for one more record behind the nfds given (the channel's).
int pfm_poll_inhibited(struct pollfd* fds, nfds_t nfds, const struct timeval* timeout);
// Whether a record's result makes it ready for the asked event (POLLIN,
// POLLOUT or POLLPRI) as select counts readiness: end of file and errors
// make a descriptor ready for reading and writing.
inline bool pfm_poll_ready(const struct pollfd& p, short event) {
    if ((p.events & event) == 0) return false;
    short extra = event == POLLPRI ? 0 : (POLLHUP | POLLERR);
    return (p.revents & (event | extra)) != 0;
}

// For zephthread_fork: take and release every lock of the failure layer.
void pfm_collect_all_locks();
void pfm_release_all_locks();

// The signal thread, or 0 when there is none.
pthread_t pfm_signal_thread();
// 1 while pfm_exit has been requested (the process is ending).
int pfm_is_exiting();
