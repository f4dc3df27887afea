// Subprocesses with redirected output, the output relay and the editor loops.
#include "ks/sysutl_subproc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/imsg_prompt.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "ks/sysutl_msgs.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

namespace {

// Accepts a null listener and a listener without a callback, so callers need not test for either.
void notify(const sysutl_subproc_listener* l, int event, int value) {
    if (l != nullptr && l->callback != nullptr) l->callback(event, l->arg, value);
}

// ---- Output relay ----------------------------------------------------------

// Prints what the child writes until it has closed both pipes.
void relay(int out_fd, int err_fd, const sysutl_subproc_listener* listener,
           sysutl_interval* interval) {
    // poll skips an entry whose descriptor is negative and reports no events for it. A pipe that
    // could not be made and a pipe that is finished are therefore both marked by -1.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    // The extra byte holds the terminator placed behind a read of up to 4096 bytes.
    static thread_local char buf[4096 + 1];
    while (open_count > 0) {
        // -1 blocks without limit, which is right without a listener, as there is nobody to tick.
        // A negative interval_ms has the same effect.
        int timeout = -1;
        if (listener != nullptr) {
            timeout = listener->interval_ms;
            if (interval != nullptr) {
                // An interval of 2500 ms becomes sec 2 and usec 500000.
                interval->sec = listener->interval_ms / 1000;
                interval->usec = (listener->interval_ms % 1000) * 1000L;
            }
        }
        const int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A tick is sent only when a full interval passes without output, since each poll starts
        // the timeout afresh.
        if (r == 0) {
            notify(listener, SYSUTL_SUBPROC_TICK, 0);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // POLLHUP is not a reason to drop here: the pipe may still hold data after the writer
            // is gone, so reading goes on until read returns 0.
            bool drop = (fds[i].revents & (POLLNVAL | POLLPRI)) != 0;
            if (!drop) {
                const ssize_t n = read(fds[i].fd, buf, sizeof buf - 1);
                if (n > 0) {
                    buf[n] = '\0';
                    imsg_print(i == 0 ? IMSG_OK : IMSG_ERROR_NP, "%s", -1, buf);
                } else if (n < 0 && errno == EINTR) {
                    // The entry stays open and the next poll reports it again.
                    continue;
                } else {
                    // Reached at end of file, when the last write end has been closed, and on a
                    // read error other than EINTR.
                    drop = true;
                }
            }
            if (drop) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Setting -1 makes a second call on the same variable harmless, so the cleanup can run over pipes
// that were never made.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Forks with the child's output and error going into pipes that the parent
// relays until the child has closed them.
pid_t fork_relayed(const sysutl_subproc_listener* listener, sysutl_interval* interval) {
    // Raises stay inhibited while the pipe ends are held in local variables, so none can skip the
    // closing below. Parent and child each enable them again on their own return path.
    pfm_inhibit();
    int op[2] = {-1, -1};
    int ep[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of programs started by other threads, where an
    // inherited write end would delay end of file. The copies dup2 makes on 1 and 2 do not carry
    // the flag and so survive the exec. If a pipe fails, that stream stays the parent's.
    if (pipe2(op, O_CLOEXEC) != 0) op[0] = op[1] = -1;
    if (pipe2(ep, O_CLOEXEC) != 0) ep[0] = ep[1] = -1;
    const pid_t pid = zephthread_fork(ZEPHTHREAD_FORK_EXEC);
    // The relay and the closes below may change errno, and the caller needs the one from a failed
    // fork.
    const int saved = errno;
    if (pid == 0) {
        if (op[1] >= 0) dup2(op[1], 1);
        if (ep[1] >= 0) dup2(ep[1], 2);
        for (int* fd : {&op[0], &op[1], &ep[0], &ep[1]}) close_fd(fd);
        pfm_enable();
        return 0;
    }
    // The parent must drop its own write ends before relaying; as long as it held them, the reads
    // would never see end of file.
    close_fd(&op[1]);
    close_fd(&ep[1]);
    // Returns only when both streams are finished, so the caller gets the pid late. The child
    // still has to be waited for.
    if (pid > 0) relay(op[0], ep[0], listener, interval);
    close_fd(&op[0]);
    close_fd(&ep[0]);
    pfm_enable();
    errno = saved;
    return pid;
}

// ---- Waiting for the child -------------------------------------------------

struct child_wait {
    // Set before the waiter thread starts and not changed afterwards, so the waiter reads it
    // without the mutex.
    pid_t pid;
    zephthread_mutex mutex;
    pthread_cond_t cond;
    // The raw status from waitpid, to be taken apart with the W macros.
    int status;
    int wait_errno;
    int wait_failed;
    // The condition that cond signals. It is set under the mutex together with the result fields,
    // so whoever sees it set sees them complete.
    int done;
};

// Thread body that blocks in waitpid, so that wait_child can wait with a timeout and send ticks in
// the meantime.
void* waiter(void* arg) {
    auto* w = static_cast<child_wait*>(arg);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(w->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    const int e = r < 0 ? errno : 0;
    if (r < 0)
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_WAIT_FAILED, imsg_strerror(e));
    zephthread_mutex_lock(&w->mutex);
    w->status = status;
    w->wait_errno = e;
    w->wait_failed = r != w->pid ? 1 : 0;
    w->done = 1;
    pthread_cond_signal(&w->cond);
    zephthread_mutex_unlock(&w->mutex);
    return nullptr;
}

// Builds an absolute time on CLOCK_REALTIME, the clock that a condition variable with default
// attributes measures against.
struct timespec deadline_after(int ms) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second. For 1500 ms from 10.7 s, the fields
    // are first 11 s and 1200000000 ns, then 12 s and 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

[[noreturn]] void exec_child(int use_vector, const char* what, char* const* argv,
                             const sigset_t* old_mask) {
    // A signal mask survives exec, so without this the new program would start with SIGCHLD
    // blocked.
    pthread_sigmask(SIG_SETMASK, old_mask, nullptr);
    if (ks_web_gui()) {
        char buf[8];
        if (getenv_safe("TOVIN_ZEPHWEB_PERLIO_PATCH", buf, sizeof buf, nullptr) == nullptr)
            close(0);
    }
    // execv does no PATH search and needs argv to end in a null pointer. In the shell form argv is
    // not used.
    if (use_vector)
        execv(what, argv);
    else
        execl("/bin/sh", "/bin/sh", "-c", what, static_cast<char*>(nullptr));
    // Reached only when the exec failed. The exit status 255 below is what wait_child turns into
    // an error value of -1.
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CANT_EXEC, what, imsg_strerror(errno));
    // The parent's exit handlers must not run in this copy of it.
    _exit(255);
}

// Waits for the child through the waiter thread; -1 with *ev set when the
// waiter could not be started or the wait failed.
int wait_child(pid_t pid, const sysutl_subproc_listener* listener, int* ev) {
    // A negative interval asks for no ticks, as in the output relay; taken
    // as a deadline it would not be a valid time.
    const bool ticks =
        listener != nullptr && listener->callback != nullptr && listener->interval_ms >= 0;
    child_wait w{};
    w.pid = pid;
    int e = pthread_cond_init(&w.cond, nullptr);
    if (e != 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_WAIT_THREAD_START,
                   imsg_strerror(e));
        *ev = e;
        return -1;
    }
    e = zephthread_mutex_init(&w.mutex);
    if (e == 0) {
        // Held across the thread creation, so the waiter cannot post its result before this thread
        // is waiting or has tested done.
        zephthread_mutex_lock(&w.mutex);
        pthread_t thread;
        e = zephthread_create(&thread, nullptr, waiter, &w);
        if (e == 0) {
            struct timespec deadline = deadline_after(ticks ? listener->interval_ms : 0);
            int wait_error = 0;
            // Testing done each time round covers spurious wakeups and a child that ended while
            // the tick callback was running.
            while (!w.done) {
                if (!ticks) {
                    zephthread_cond_wait(&w.cond, &w.mutex);
                    continue;
                }
                const int r = zephthread_cond_timedwait(&w.cond, &w.mutex, &deadline);
                if (r == ETIMEDOUT && !w.done) {
                    // The callback runs without the mutex, so a slow one does not keep the waiter
                    // from storing the status. The next deadline is counted from the callback's
                    // return.
                    zephthread_mutex_unlock(&w.mutex);
                    notify(listener, SYSUTL_SUBPROC_TICK, 0);
                    deadline = deadline_after(listener->interval_ms);
                    zephthread_mutex_lock(&w.mutex);
                } else if (r != 0 && r != ETIMEDOUT) {
                    // Ends only the timed waiting; the join below still blocks until the child has
                    // ended.
                    wait_error = r;
                    break;
                }
            }
            zephthread_mutex_unlock(&w.mutex);
            // The waiter works on w, which lives on this stack, so it must be finished before the
            // mutex and the condition are destroyed and this function returns.
            zephthread_join(thread, nullptr);
            zephthread_mutex_destroy(&w.mutex);
            pthread_cond_destroy(&w.cond);
            if (wait_error != 0) {
                imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_WAIT_THREAD_JOIN,
                           imsg_strerror(wait_error));
                *ev = wait_error;
                return -1;
            }
            if (w.wait_failed) {
                *ev = w.wait_errno;
                return -1;
            }
            const int st = w.status;
            // An exit status of 3 returns 3 with *ev 0. A status of 255 returns 255 with *ev -1,
            // because it cannot be told from the failed exec in exec_child.
            if (WIFEXITED(st)) {
                *ev = WEXITSTATUS(st) == 255 ? -1 : 0;
                return WEXITSTATUS(st);
            }
            // A child ended by a signal returns 0 with *ev -1, so a caller has to look at the
            // error value before it takes 0 as success.
            if (WIFSIGNALED(st)) {
                imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CHILD_SIGNAL,
                           WTERMSIG(st));
            } else {
                imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_CHILD_EXITED);
            }
            *ev = -1;
            return 0;
        }
        zephthread_mutex_unlock(&w.mutex);
        zephthread_mutex_destroy(&w.mutex);
    }
    pthread_cond_destroy(&w.cond);
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_WAIT_THREAD_START, imsg_strerror(e));
    *ev = e;
    return -1;
}

// ---- Shell information -----------------------------------------------------

char shell_path[SYSUTL_SHELL_PATH_SIZE];
// Like shell_path, written under sysutl_crit before shell_known is set, and read without the lock
// afterwards.
char shell_leaf[SYSUTL_SHELL_LEAF_SIZE];
const char shell_option[] = "-c";
// The release store after filling the buffers pairs with the acquire load in
// sysutl_get_shell_info, so a thread that sees true also sees the finished strings.
std::atomic<bool> shell_known{false};

void shell_default() {
    strutl_cpy_buf(shell_path, "/bin/sh", sizeof shell_path);
    strutl_cpy_buf(shell_leaf, "sh", sizeof shell_leaf);
}

// ---- Editor ----------------------------------------------------------------

// The file as one shell word: single quotes, each quote inside as '\''.
std::string shell_quote(const char* s) {
    // The shell interprets nothing between single quotes, so blanks and dollar signs stay literal.
    // The name a'b comes out as 'a'\''b': the word is closed, an escaped quote added and the word
    // opened again.
    std::string q = "'";
    for (const char* p = s; *p != '\0'; ++p) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += *p;
    }
    q += '\'';
    return q;
}

void choose_editor(char* buf, std::size_t size) {
    // The first variable with a nonempty value wins; vi is the fallback.
    for (const char* var : {"WINEDITOR", "VISUAL", "EDITOR"}) {
        // An empty value names no editor; taken as one it would run the file.
        const char* v = getenv_safe(var, buf, size, nullptr);
        if (v != nullptr && v[0] != '\0') return;
    }
    strutl_cpy_buf(buf, "vi", size);
}

}  // namespace

// ---- Running ---------------------------------------------------------------

int sysutl_invoke_general_redirect_with_listener(int use_vector, const char* path_or_command,
                                                 char* const* argv,
                                                 const sysutl_subproc_listener* listener,
                                                 int* error_value) {
    int dummy = 0;
    int& ev = error_value != nullptr ? *error_value : dummy;
    ev = 0;
    sigset_t set;
    sigset_t old;
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGCHLD) != 0) {
        ev = errno;
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_SIGSET, imsg_strerror(ev));
        return -1;
    }
    // Blocked before the fork, so that even a child that ends at once raises no SIGCHLD handler in
    // this thread. The waiter thread inherits the mask, and the child gets the old one back in
    // exec_child.
    const int me = pthread_sigmask(SIG_BLOCK, &set, &old);
    if (me != 0) {
        ev = me;
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_SIGMASK, imsg_strerror(me));
        return -1;
    }
    // Sent before the fork, so a listener gets START and DONE even when the fork fails. If the
    // signal setup above fails, it gets neither.
    notify(listener, SYSUTL_SUBPROC_START, 0);
    // In the GUI the output has already been relayed to its end when the pid arrives, and
    // wait_child then only collects the status. Otherwise the child writes straight to the
    // inherited streams.
    const pid_t pid =
        imsg_in_gui() ? fork_relayed(listener, nullptr) : zephthread_fork(ZEPHTHREAD_FORK_EXEC);
    int result = -1;
    if (pid < 0) {
        ev = errno;
    } else {
        if (pid == 0) exec_child(use_vector, path_or_command, argv, &old);
        result = wait_child(pid, listener, &ev);
    }
    notify(listener, SYSUTL_SUBPROC_DONE, ev);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// argv matters only with a nonzero use_vector; without it the string is a command for /bin/sh.
int sysutl_invoke_general_redirect(int use_vector, const char* path_or_command, char* const* argv,
                                   int* error_value) {
    return sysutl_invoke_general_redirect_with_listener(use_vector, path_or_command, argv, nullptr,
                                                        error_value);
}

int sysutl_system_redirect(const char* command, int* error_value) {
    return sysutl_invoke_general_redirect_with_listener(0, command, nullptr, nullptr, error_value);
}

int sysutl_system_redirect_with_listener(const char* command,
                                         const sysutl_subproc_listener* listener,
                                         int* error_value) {
    return sysutl_invoke_general_redirect_with_listener(0, command, nullptr, listener, error_value);
}

int sysutl_invokev_redirect(const char* path, char* const* argv, int* error_value) {
    return sysutl_invoke_general_redirect_with_listener(1, path, argv, nullptr, error_value);
}

int sysutl_system_no_window(const char* command) {
    // This is the raw wait status, not the exit code: on Linux a command that exits with 1 gives
    // 256.
    return std::system(command);
}

pid_t sysutl_fork_redirect() {
    return sysutl_fork_redirect_with_listener(nullptr, nullptr);
}

// Returns in both processes, with 0 in the child. In the GUI the parent returns only after the
// child has closed its output; outside it, listener and interval go unused. Waiting for the child
// is left to the caller.
pid_t sysutl_fork_redirect_with_listener(const sysutl_subproc_listener* listener,
                                         sysutl_interval* interval) {
    if (!imsg_in_gui()) return zephthread_fork(ZEPHTHREAD_FORK_EXEC);
    return fork_relayed(listener, interval);
}

// ---- Shell -----------------------------------------------------------------

int sysutl_get_shell_info(const char** path, const char** leaf, const char** option,
                          int use_default) {
    int rc = 0;
    if (!shell_known.load(std::memory_order_acquire)) {
        ks_detail::hold lock(&sysutl_crit);
        // Tested again under the lock, since another thread may have filled the buffers while this
        // one waited for it.
        if (!shell_known.load(std::memory_order_relaxed)) {
            char value[SYSUTL_SHELL_PATH_SIZE];
            std::size_t need = 0;
            // use_default counts only in the call that fills the buffers; later calls get the
            // stored shell whatever they pass.
            const char* v =
                use_default ? nullptr : getenv_safe("SHELL", value, sizeof value, &need);
            if (v == nullptr) {
                shell_default();
            } else if (need > sizeof value) {
                shell_path[0] = '\0';
                shell_default();
                // Only the call that met the overlong value returns 1; later calls find the
                // default stored and return 0.
                rc = 1;
            } else {
                char dir[SYSUTL_SHELL_PATH_SIZE];
                strutl_cpy_buf(shell_path, value, sizeof shell_path);
                // Splits the path for the sake of its last part; dir is scratch space and is not
                // used again.
                rc = fileutl_strip_leaf(shell_path, sizeof dir, dir, sizeof shell_leaf, shell_leaf);
            }
            shell_known.store(true, std::memory_order_release);
        }
    }
    // The results point into static storage, so callers must not free them.
    if (path != nullptr) *path = shell_path;
    if (leaf != nullptr) *leaf = shell_leaf;
    if (option != nullptr) *option = shell_option;
    return rc;
}

// Empties the same buffers that earlier callers hold pointers to, so those pointers then show
// empty strings.
void sysutl_shell_info_reset_for_test() {
    ks_detail::hold lock(&sysutl_crit);
    shell_known.store(false);
    shell_path[0] = '\0';
    shell_leaf[0] = '\0';
}

// ---- Editor ----------------------------------------------------------------

int sysutl_format_edit_cmd(char* buf, const char* editor, const char* file) {
    // The command changes to /tmp first, so a relative name is made absolute.
    std::string name = file != nullptr ? file : "";
    if (!name.empty() && name[0] != '/') {
        char cwd[SYSUTL_EDIT_CMD_SIZE];
        if (getcwd(cwd, sizeof cwd) != nullptr) name = std::string(cwd) + "/" + name;
    }
    // buf must have room for SYSUTL_EDIT_CMD_SIZE bytes. The editor goes in unquoted, so a value
    // with options such as "vi -R" still splits into words, while the file name stays one word.
    const int n = std::snprintf(buf, SYSUTL_EDIT_CMD_SIZE, "cd /tmp; %s %s", editor,
                                shell_quote(name.c_str()).c_str());
    // snprintf returns the length it needed without the terminator, so a result equal to the size
    // already means a cut command.
    return n < 0 || static_cast<std::size_t>(n) >= SYSUTL_EDIT_CMD_SIZE ? 1 : 0;
}

int sysutl_edit_and_apply_until_ok(const char* file, const char* lib_name,
                                   const char* apply_question, int apply_default,
                                   const char* again_question, int again_default, void* apply_arg,
                                   sysutl_apply_fn apply) {
    char editor[SYSUTL_EDIT_CMD_SIZE];
    choose_editor(editor, sizeof editor);
    char cmd[SYSUTL_EDIT_CMD_SIZE];
    if (sysutl_format_edit_cmd(cmd, editor, file) != 0) {
        // A cut command would edit some other file, or break the quoting.
        imsg_print_shared(IMSG_ERROR, lib_name, &_sysutl_ks_msg_table, SYSUTL_MSG_BUFFER_OVERFLOW,
                          "Editor command");
        return 1;
    }
    for (;;) {
        int ev = 0;
        const int st = sysutl_invoke_general_redirect_with_listener(0, cmd, nullptr, nullptr, &ev);
        // Covers an editor that could not be started and one ended by a signal; both leave ev
        // nonzero.
        if (ev != 0) {
            imsg_print_shared(IMSG_ERROR, lib_name, &_sysutl_ks_msg_table, SYSUTL_MSG_CANT_EXEC,
                              cmd, imsg_strerror(ev));
            return 1;
        }
        // A nonzero exit status is only a warning, and the user still decides whether to apply the
        // file.
        if (st != 0)
            imsg_print_shared(IMSG_WARNING, lib_name, &_sysutl_ks_msg_table,
                              SYSUTL_MSG_EDITOR_STATUS, editor, st);
        // Without a question the file is applied at once. No and abort both end the call with 1.
        if (apply_question != nullptr &&
            imsg_prompt_yes_no(IMSG_OK, apply_question,
                               IMSG_CHOICE_YES | IMSG_CHOICE_NO | IMSG_CHOICE_ABORT,
                               apply_default) != IMSG_CHOICE_YES)
            return 1;
        const int status = apply(apply_arg, file);
        if (status == 0) return 0;
        // Without a question there is no second round, and the status from apply goes to the
        // caller. Otherwise the same file is opened again, with the earlier edits still in it.
        if (again_question == nullptr ||
            imsg_prompt_yes_no(IMSG_OK, again_question, IMSG_CHOICE_YES | IMSG_CHOICE_NO,
                               again_default) != IMSG_CHOICE_YES)
            return status;
    }
}

int sysutl_edit_content_from_imsg_list_and_apply_until_ok(const imsg_list* list,
                                                          const char* lib_name,
                                                          const char* apply_question,
                                                          const char* again_question,
                                                          void* apply_arg, sysutl_apply_fn apply) {
    char path[1024];
    path[0] = '\0';
    std::FILE* f = nullptr;
    bool made = false;
    // This value stands if the temporary file cannot be created.
    int rc = 1;
    PFM_TRY {
        f = fileutl_tmpfile_ext(nullptr, "edit", nullptr, path, sizeof path);
        if (f == nullptr) {
            imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_TEMP_FILE,
                       imsg_strerror(errno));
        } else {
            made = true;
            imsg_list_fprint(list, f);
            // Closing writes the text out before the editor opens the file by name. Clearing f
            // keeps the cleanup at the end from closing it twice.
            std::fclose(f);
            f = nullptr;
            rc = sysutl_edit_and_apply_until_ok(path, lib_name, apply_question, IMSG_CHOICE_YES,
                                                again_question, IMSG_CHOICE_YES, apply_arg, apply);
        }
    }
    PFM_CATCH(status) {
        // A raise is a failure of the edit, never an applied one.
        rc = status;
        pfm_enable();
    }
    PFM_END;
    // Still open only if a raise came while the list was being written.
    if (f != nullptr) std::fclose(f);
    // The file goes away on success and on failure, so apply has to take what it needs from it
    // during its call.
    if (made) unlink(path);
    return rc;
}
