// Program logs and daemon logging.
#include "ks/imsg_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/imsg_term.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

namespace {

using ks_detail::hold;

// Indexes in the "ks/imsg" table: the open failure and the entry header line.
constexpr int MSG_OPEN_FAILED = 3;
constexpr int MSG_LOG_HEADER = 71;

// Attempts to lock the log file, made one after another with no pause between them.
constexpr int lock_tries = 20;
// In seconds, as it is added to time() values.
constexpr long reopen_interval = 3600;
// Most bytes taken by one fgets; a longer line arrives in several pieces, each handled as a line
// of its own.
constexpr std::size_t pipe_line_max = 153599;

const char* const asterisk_line =
    "\n*******************************************************************\n";

// State of the one program log a process can have open. The stream is either a file opened here
// (owned) or the real standard error on loan, and locked is set only together with owned. Users
// hold ks_product_crit.
struct program_log {
    bool open = false;
    bool terminal = false;
    bool locked = false;  // a file lock of ours is held on the stream
    bool owned = false;   // the stream was opened here and is closed at the end
    bool headerless = false;
    std::FILE* stream = nullptr;
    std::string header_format;  // looked up once
};

// State of daemon logging, also under ks_product_crit. err may be the same stream as out, so code
// that closes or reopens one must compare them first. The susp_ pair holds the streams to put back
// on resume.
struct daemon_log {
    char* name = nullptr;  // heap copy; a daemon while set
    std::time_t reopen_time = 0;
    std::FILE* out = nullptr;       // the log as the real standard output
    std::FILE* err = nullptr;       // the log as the real standard error
    std::FILE* pipe_out = nullptr;  // read end behind descriptor 1 (type 0)
    std::FILE* pipe_err = nullptr;  // read end behind descriptor 2 (type 6)
    bool suspended = false;
    std::FILE* susp_out = nullptr;
    std::FILE* susp_err = nullptr;
    bool pipes = false;
    bool separate_err = true;
    bool draining = false;
    char* line = nullptr;  // drain buffer, pipe_line_max + 1 bytes
};

// A function-local static is built on first use, so code running during static initialization can
// reach it too.
program_log& plog() {
    static program_log p;
    return p;
}

daemon_log& dlog() {
    static daemon_log d;
    return d;
}

// Set once the daemon's pipes exist (they are never taken down).
std::atomic<bool> pipes_made{false};

std::FILE* real_err_or_stderr() {
    std::FILE* e = imsg_real_stderr();
    return e != nullptr ? e : stderr;
}

// True when path names a symbolic link.
bool names_symlink(const char* path) {
    struct stat sb {};
    // lstat examines the link itself instead of its target. A path that does not exist gives
    // false, which lets the caller go on and create it.
    return lstat(path, &sb) == 0 && sb.st_nlink != 0 && S_ISLNK(sb.st_mode);
}

void refuse_symlink(const char* path) {
    std::fprintf(real_err_or_stderr(),
                 "Unable to open log file \"%s\": pathname must not be a symbolic link.\n", path);
    std::fflush(real_err_or_stderr());
}

// Opens the program log file read-write, creating it when missing, never
// through a symbolic link (the lstat test above leaves a window in which the
// path could be swapped).
std::FILE* open_log_file(const char* path) {
    // An existing file is opened first, and only ENOENT leads to the creating call. O_NOFOLLOW
    // makes open fail with ELOOP when the last path component is a link, which is reported like
    // the earlier test.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP) refuse_symlink(path);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "r+");
    // Without a stream nobody owns the descriptor, so it has to be closed by hand.
    if (f == nullptr) close(fd);
    return f;
}

// Sets or, with F_UNLCK, drops a lock on the whole file; length 0 reaches to the end however far
// the file grows. F_SETLK returns at once instead of waiting when another process holds a
// conflicting lock.
bool lock_whole_file(std::FILE* f, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fileno(f), F_SETLK, &fl) == 0;
}

void write_header(program_log& p) {
    // The catalog text is copied on first use and serves all later headers. The fallback takes the
    // same four arguments in the same order: date, host, pid, user.
    if (p.header_format.empty()) {
        const char* h = imsg_cat_extractmsg(&_imsg_ks_msg_table, MSG_LOG_HEADER);
        p.header_format = h != nullptr ? h : "%s. host \"%s\", pid %d, user \"%s\"\n";
    }
    const char* date = date_fmt_long_date_time(std::time(nullptr));
    const char* user = sysutl_myloginname();
    std::fputs(asterisk_line, p.stream);
    std::fprintf(p.stream, p.header_format.c_str(), date != nullptr ? date : "",
                 sysutl_myhostname(), static_cast<int>(getpid()), user != nullptr ? user : "");
    std::fflush(p.stream);
}

// Opens the program log, or joins the one already open: then path is ignored and only a header may
// be added. A path that is null, a link, or cannot be opened or locked leads to the real standard
// error, so the caller gets a stream in those cases too.
std::FILE* start_log(const char* path, int header) {
    // Done before the log counts as open, so output already waiting in the pipes goes to the
    // daemon log and not into the new entry.
    imsg_drain_pipes();
    imsg_init();
    hold lock(&ks_product_crit);
    program_log& p = plog();
    if (!p.open) {
        p.headerless = header == 0;
        p.locked = false;
        p.owned = false;
        std::FILE* f = nullptr;
        if (path != nullptr && names_symlink(path))
            refuse_symlink(path);
        else if (path != nullptr)
            f = open_log_file(path);
        if (f == nullptr) {
            p.stream = real_err_or_stderr();
            p.terminal = isatty(fileno(p.stream)) != 0;
        } else if (isatty(fileno(f))) {
            p.stream = f;
            p.owned = true;
            p.terminal = true;
        } else {
            p.terminal = false;
            bool got = false;
            for (int i = 0; i < lock_tries && !got; ++i) got = lock_whole_file(f, F_WRLCK);
            if (got) {
                p.stream = f;
                p.owned = true;
                p.locked = true;
                // The stream starts at offset 0, so without the seek a new entry would overwrite
                // old ones. It comes after the lock, when other processes that honour the lock
                // have finished appending.
                std::fseek(f, 0, SEEK_END);
            } else {
                // The file is given up when no attempt got the lock. owned stays false, so end_log
                // will not close the standard error used in its place.
                std::fclose(f);
                p.stream = real_err_or_stderr();
            }
        }
        p.open = true;
    }
    if (header != 0) write_header(p);
    return p.stream;
}

void end_log() {
    hold lock(&ks_product_crit);
    program_log& p = plog();
    if (!p.open) return;
    // Must run while p.open is still true: drain_one then writes the waiting lines into this
    // entry. drain_pipes takes ks_product_crit again, so the lock has to allow nested holds by one
    // thread.
    imsg_drain_pipes();
    p.open = false;
    std::fflush(p.stream);
    // Buffered text was flushed just above, so it reaches the file before another process can take
    // the lock.
    if (p.locked && !p.terminal) lock_whole_file(p.stream, F_UNLCK);
    p.locked = false;
    // Decided by who opened it, not by comparing with the real standard
    // error now: that may have been changed since the entry started (a
    // daemon suspending its logging), and the stream in use must not be
    // closed under its owner.
    if (p.owned) std::fclose(p.stream);
    p.owned = false;
    p.stream = nullptr;
}

// ---- Daemon ----------------------------------------------------------------

void ensure_stdin() {
    // open returns the lowest free descriptor. Getting 0 means standard input was closed, and it
    // is left on /dev/null; a higher number shows that 0 was in use, and the extra one is closed.
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0)
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_OPEN_FAILED, "/dev/null",
                   imsg_strerror(errno));
    else if (fd > 0)
        close(fd);
}

int open_append(const char* path) {
    // With O_APPEND each write lands at the current end of the file, so the separate output and
    // error streams on one path do not overwrite each other.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Points an open stream at a fresh descriptor of path (a reopen in place).
bool reopen_stream(std::FILE* f, const char* path) {
    // Pending text is flushed to the old file first. dup2 then swaps the file beneath the same
    // FILE, so pointers to the stream held elsewhere stay good. If the open fails, the old file
    // remains in use.
    std::fflush(f);
    int fd = open_append(path);
    if (fd < 0) return false;
    bool ok = dup2(fd, fileno(f)) >= 0;
    close(fd);
    return ok;
}

std::FILE* fopen_append(const char* path) {
    int fd = open_append(path);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "a");
    if (f == nullptr) close(fd);
    return f;
}

// While logging is suspended the new streams are only stored for the resume; switching the real
// streams now would end the suspension early.
void publish_streams(daemon_log& d) {
    if (d.suspended) {
        d.susp_out = d.out;
        d.susp_err = d.err;
    } else {
        imsg_set_real_streams(d.out, d.err);
    }
}

// Opens or reopens the daemon log; the caller holds ks_product_crit. When d.out exists the streams
// are reopened in place, otherwise they are made new. Returns 0, or -1 with the reopen time
// unchanged. It does not touch d.name.
int open_daemon_locked(const char* path) {
    daemon_log& d = dlog();
    if (path == nullptr) return -1;
    if (path[0] != '\0' && names_symlink(path)) {
        refuse_symlink(path);
        return -1;
    }
    if (d.out != nullptr) {
        // Lines written before the switch still belong in the old file, so they are moved there
        // first.
        imsg_drain_pipes();
        if (!reopen_stream(d.out, path)) {
            std::perror(path);
            return -1;
        }
        if (d.separate_err) {
            // A shared or missing error stream cannot be reopened in place and gets a stream of
            // its own. Should that fail, errors go on sharing d.out.
            if (d.err == d.out || d.err == nullptr) {
                d.err = fopen_append(path);
                if (d.err == nullptr) {
                    d.err = d.out;
                    std::perror(path);
                    return -1;
                }
            } else if (!reopen_stream(d.err, path)) {
                std::perror(path);
                return -1;
            }
        } else if (d.err != d.out) {
            // One stream is wanted but two exist: the error stream is closed and both names then
            // refer to d.out.
            if (d.err != nullptr) std::fclose(d.err);
            d.err = d.out;
        }
    } else {
        d.out = fopen_append(path);
        if (d.out == nullptr) {
            std::perror(path);
            return -1;
        }
        if (d.separate_err) {
            d.err = fopen_append(path);
            if (d.err == nullptr) {
                std::perror(path);
                // Undone so that d.out is null again, and a later call takes this first-time
                // branch instead of reopening half a pair.
                std::fclose(d.out);
                d.out = nullptr;
                return -1;
            }
        } else {
            d.err = d.out;
        }
    }
    // The umask may have removed bits from the 0666 given to open; fchmod is not subject to it.
    fchmod(fileno(d.out), 0666);
    d.reopen_time = std::time(nullptr) + reopen_interval;
    publish_streams(d);
    return 0;
}

void set_name(daemon_log& d, const char* path) {
    // Copied before the old name is freed, so running out of memory leaves the previous name in
    // place.
    char* copy = strdup(path);
    if (copy == nullptr) return;
    std::free(d.name);
    d.name = copy;
}

// First time as a daemon: open the log, or put the streams back.
int first_open(daemon_log& d, const char* path) {
    // Cleared so that open_daemon_locked makes new streams rather than reopening old ones.
    d.out = d.err = nullptr;
    if (open_daemon_locked(path) != 0) {
        imsg_set_real_streams(stdout, stderr);
        return -1;
    }
    set_name(d, path);
    return 0;
}

bool set_nonblocking(int fd) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Puts the write ends of two pipes behind descriptors 1 and 2, so that plain writes to standard
// output and error can be collected by drain_pipes and put in the log. On failure the old
// descriptors are put back and -1 is returned.
int install_pipes(daemon_log& d) {
    int po[2], pe[2];
    if (pipe(po) != 0) {
        std::perror("Can't create pipe");
        return -1;
    }
    if (pipe(pe) != 0) {
        std::perror("Can't create pipe");
        close(po[0]);
        close(po[1]);
        return -1;
    }
    // Text still buffered by stdio was meant for the old destinations, so it has to leave before
    // descriptors 1 and 2 are replaced.
    std::fflush(stdout);
    std::fflush(stderr);
    // Copies of the original descriptors, needed only to restore them if a later step fails.
    int keep1 = dup(1), keep2 = dup(2);
    const char* failed = nullptr;
    if (keep1 < 0 || keep2 < 0 || dup2(po[1], 1) < 0 || dup2(pe[1], 2) < 0)
        failed = "Can't dup pipes to stdout/err";
    else if (!set_nonblocking(po[0]))
        failed = "Unable to set stdout read pipe non-blocking";
    else if (!set_nonblocking(pe[0]))
        failed = "Unable to set stderr read pipe non-blocking";
    else if (!set_nonblocking(1))
        failed = "Unable to set stdout non-blocking";
    else if (!set_nonblocking(2))
        failed = "Unable to set stderr non-blocking";
    if (failed == nullptr) {
        // The read ends are for this process alone, so a program started by exec does not inherit
        // them.
        sysutl_set_cloexec_file(po[0], 1);
        sysutl_set_cloexec_file(pe[0], 1);
        d.pipe_out = fdopen(po[0], "r");
        if (d.pipe_out == nullptr) failed = "Can't set stdout pipe read handle";
    }
    if (failed == nullptr) {
        d.pipe_err = fdopen(pe[0], "r");
        if (d.pipe_err == nullptr) failed = "Can't set stderr pipe read handle";
    }
    // Descriptors 1 and 2 now refer to the write ends, so these extra ones are no longer needed.
    close(po[1]);
    close(pe[1]);
    if (failed != nullptr) {
        // After a successful fdopen the stream owns the descriptor, and fclose closes both;
        // closing po[0] as well would close it twice. Opening pipe_err is the last step that can
        // fail, so pe[0] never has a stream here.
        if (d.pipe_out != nullptr)
            std::fclose(d.pipe_out);
        else
            close(po[0]);
        close(pe[0]);
        d.pipe_out = nullptr;
        close(1);
        close(2);
        if (keep1 >= 0) dup2(keep1, 1);
        if (keep2 >= 0) dup2(keep2, 2);
        if (keep1 >= 0) close(keep1);
        if (keep2 >= 0) close(keep2);
        // Printed after the originals are back, since before that the text would go into a pipe
        // nobody reads.
        std::perror(failed);
        return -1;
    }
    close(keep1);
    close(keep2);
    d.pipes = true;
    // The release store pairs with the acquire load in drain_pipes, so a thread that sees true
    // also sees the setup done before it.
    pipes_made.store(true, std::memory_order_release);
    return 0;
}

// One pipe's lines into the log; false when a write failed.
bool drain_one(daemon_log& d, std::FILE* pipe, int type) {
    program_log& p = plog();
    // An earlier read that found the pipe empty can leave the error or end mark on the stream, and
    // reading could then stop at once.
    std::clearerr(pipe);
    errno = 0;
    while (std::fgets(d.line, static_cast<int>(pipe_line_max) + 1, pipe) != nullptr) {
        // An open program log takes the lines as they are, without the time and prefix added for
        // the daemon log.
        if (p.open) {
            std::fputs(d.line, p.stream);
            std::fputs("\n", p.stream);
            std::fflush(p.stream);
            continue;
        }
        char prefix[160];
        std::snprintf(prefix, sizeof prefix, imsg_prefix_format(type, 0), imsg_get_app_name(), "");
        std::string text = std::string(prefix) + d.line;
        // The drained lines go to the log itself, not to the current real
        // streams: while logging is suspended those are the pipes.
        std::FILE* to = type == IMSG_OK ? d.out : d.err;
        imsg_print_time(to, type);
        if (imsg_fputs(text.c_str(), to) != 0) return false;
        // Writing may have changed errno; it is reset so that the test after the loop sees only
        // what the next read reports.
        errno = 0;
    }
    // The read end is non-blocking, so EAGAIN or EWOULDBLOCK just means the pipe is empty, the
    // normal way for the loop to end.
    if (std::ferror(pipe) && errno != EAGAIN && errno != EWOULDBLOCK && errno != 0)
        std::fprintf(d.out, "Error while reading pipe: %s\n", imsg_strerror(errno));
    std::clearerr(pipe);
    return true;
}

void drain_pipes() {
    // Pipes once made stay: until then there is nothing to drain, and a
    // server that drains after every request takes no lock for it.
    if (!pipes_made.load(std::memory_order_acquire)) return;
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    // The draining flag stops a nested call on the same thread, which the lock would let through,
    // from reading into d.line while it is in use.
    if (!d.pipes || d.draining) return;
    d.draining = true;
    // Moves text held in the stdio buffers into the pipes, so that this drain picks it up as well.
    std::fflush(stdout);
    std::fflush(stderr);
    // Allocated on the first drain and kept for later ones. If that fails, nothing is read and the
    // next drain tries again.
    if (d.line == nullptr) d.line = static_cast<char*>(std::malloc(pipe_line_max + 1));
    // Output is drained before errors, and a failed write to the log skips the error pipe this
    // time.
    if (d.line != nullptr && drain_one(d, d.pipe_out, IMSG_OK))
        drain_one(d, d.pipe_err, IMSG_ERROR);
    d.draining = false;
}

std::FILE* hook_log_stream() {
    hold lock(&ks_product_crit);
    // Null tells the caller that no program log is open.
    return plog().open ? plog().stream : nullptr;
}

int hook_headerless() {
    hold lock(&ks_product_crit);
    return plog().open && plog().headerless ? 1 : 0;
}

}  // namespace

std::FILE* imsg_start_log(const char* path, int, int header) {
    return start_log(path, header);
}
// Always writes a header, unlike imsg_start_log, where the caller decides.
std::FILE* imsg_start_log_file(const char* path, int) {
    return start_log(path, 1);
}
void imsg_end_log() {
    end_log();
}
void imsg_end_log_file() {
    end_log();
}
std::FILE* imsg_log_stream() {
    return hook_log_stream();
}
int imsg_log_headerless() {
    return hook_headerless();
}

// Turns the process into a daemon for logging. A repeated call only moves the log to the new path
// and keeps the pipes; the stored name changes only when that open succeeds.
int imsg_init_daemon(const char* path) {
    imsg_init();
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    imsg_set_ok_output(1);
    // Comes before the log is opened, which could otherwise be given the free descriptor 0.
    ensure_stdin();
    restorettysettings();
    forgetttysettings();
    if (d.name != nullptr) {
        int rc = open_daemon_locked(path);
        if (rc == 0) set_name(d, path);
        return rc;
    }
    if (first_open(d, path) != 0) return -1;
    return install_pipes(d);
}

// Like imsg_init_daemon, but with one stream for output and errors and no pipes, so direct writes
// to descriptors 1 and 2 are not captured.
int imsg_init_abe(const char* path) {
    imsg_init();
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    imsg_set_ok_output(1);
    ensure_stdin();
    // Set before the open, because open_daemon_locked reads it to choose between one stream and
    // two.
    d.separate_err = false;
    restorettysettings();
    forgetttysettings();
    int rc = d.name != nullptr ? open_daemon_locked(path) : first_open(d, path);
    if (rc != 0) return rc;
    // Set again here because a reopen in place goes through dup2, which does not carry over the
    // close-on-exec flag.
    sysutl_set_cloexec_file(fileno(d.out), 1);
    sysutl_set_cloexec_file(fileno(d.err), 1);
    // first_open has already stored the name; this call matters when the process was a daemon
    // before and only the path is new.
    set_name(d, path);
    return 0;
}

// Switches the log without changing the stored name, so the timed reopen in imsg_starting_process
// still goes to the path given at initialization.
int imsg_open_daemon(const char* path) {
    imsg_init();
    hold lock(&ks_product_crit);
    return open_daemon_locked(path);
}

void imsg_drain_pipes() {
    drain_pipes();
}

// Sends messages to stdout and stderr until the resume. Calling it twice is harmless: the second
// call returns before it could save the temporary streams over the log's own.
void imsg_suspend_daemon_logging() {
    imsg_init();
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    if (d.name == nullptr) {
        std::perror("Can't suspend daemon logging, process not a daemon");
        return;
    }
    if (d.suspended) return;
    d.susp_out = imsg_real_stdout();
    d.susp_err = imsg_real_stderr();
    imsg_set_real_streams(stdout, stderr);
    imsg_set_ok_output(0);
    d.suspended = true;
}

void imsg_resume_daemon_logging() {
    imsg_init();
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    if (d.name == nullptr) {
        std::perror("Can't resume daemon logging, process not a daemon");
        return;
    }
    if (!d.suspended) return;
    // These may be newer than the ones saved at suspension, since publish_streams updates them
    // when the log is reopened in between.
    imsg_set_real_streams(d.susp_out, d.susp_err);
    imsg_set_ok_output(1);
    d.susp_out = d.susp_err = nullptr;
    d.suspended = false;
}

// Reopens the log by name once its hour is over, so a file that was renamed or removed is replaced
// by a new one at the same path. Opened at 10:00, it is left alone until the first call at or
// after 11:00. Suspended logging is not touched.
void imsg_starting_process() {
    hold lock(&ks_product_crit);
    daemon_log& d = dlog();
    if (d.name == nullptr || d.suspended) return;
    if (std::time(nullptr) < d.reopen_time) return;
    std::string name(d.name);
    if (open_daemon_locked(name.c_str()) != 0)
        d.reopen_time = std::time(nullptr) + reopen_interval;  // try again later, not per message
}

int imsg_am_daemon() {
    hold lock(&ks_product_crit);
    return dlog().name != nullptr ? 1 : 0;
}

int imsg_daemon_suspended() {
    hold lock(&ks_product_crit);
    return dlog().suspended ? 1 : 0;
}

void imsg_daemon_set_reopen_in_for_test(long secs) {
    hold lock(&ks_product_crit);
    // Zero or a negative value makes the reopen due at the next imsg_starting_process call; a
    // successful reopen then sets the usual hour again.
    dlog().reopen_time = std::time(nullptr) + secs;
}
