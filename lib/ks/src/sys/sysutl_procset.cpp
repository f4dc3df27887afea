// Process settings: umask, descriptor limit and descriptor operations.
#include "ks/sysutl_procset.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/sysutl_msgs.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

namespace {

// ---- Umask state -----------------------------------------------------------

// Recursive and of the inhibiting kind: the holder of a temporary change may
// create files (and take the lock again) without other threads interfering.
zephthread_mutex umask_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
// Holds a usable value only once umask_booted or umask_initialized is true; it is read and written
// under umask_crit.
mode_t process_umask = 0;
bool umask_booted = false;
bool umask_initialized = false;
// True from a successful sysutl_set_umask until sysutl_restore_umask; while it is true,
// saved_umask is the value to go back to.
bool something_saved = false;
mode_t saved_umask = 0;

// ---- Descriptor limit ------------------------------------------------------

int proc_fds_limit = 0;

constexpr int stdio_floor = 256;

int close_retry(int fd) {
    int rc;
    do {
        rc = ::close(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

// ---- Umask -----------------------------------------------------------------

void sysutl_umask_init() {
    if (umask_booted || umask_initialized) return;
    ks_detail::hold lock(&umask_crit);
    if (umask_booted || umask_initialized) return;
    // The process umask can only be read by setting it, so it is changed and put straight back.
    // With 0777 in place, a file that another thread creates in the gap gets no permission bits
    // instead of too many.
    mode_t current = ::umask(0777);
    ::umask(current);
    process_umask = current;
    umask_booted = true;
}

// Takes effect once; later calls return 1 and change nothing. With a current umask of 022 and a
// mask of 007, a nonzero add gives 027, while add 0 gives plain 007.
int sysutl_initialize_umask(int add, mode_t mask) {
    ks_detail::hold lock(&umask_crit);
    if (umask_initialized) return 1;
    umask_initialized = true;
    if (add) {
        // The umask present now, whether or not the start-up read it.
        mode_t current = umask_booted ? process_umask : ::umask(0777);
        // Needed only when the line above had to set 0777 in order to read the value.
        if (!umask_booted) ::umask(current);
        mask |= current;
    }
    ::umask(mask);
    process_umask = mask;
    return 0;
}

int sysutl_get_umask(mode_t* mask) {
    {
        ks_detail::hold lock(&umask_crit);
        if (umask_booted || umask_initialized) {
            *mask = process_umask;
            return 0;
        }
    }
    // Reached with *mask untouched, after the inner block has released the lock.
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_UMASK_GET_MISUSE);
    return 1;
}

int sysutl_set_umask(mode_t mask) {
    zephthread_mutex_lock(&umask_crit);
    // Other threads wait at the lock, but the holder gets through it again because the mutex is
    // recursive. something_saved turns such a nested change away, which would otherwise overwrite
    // saved_umask with the temporary value.
    if ((umask_booted || umask_initialized) && !something_saved) {
        saved_umask = ::umask(mask);
        something_saved = true;
        process_umask = mask;
        return 0;  // the caller keeps the lock until sysutl_restore_umask
    }
    zephthread_mutex_unlock(&umask_crit);
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_UMASK_SET_MISUSE);
    return 1;
}

void sysutl_restore_umask() {
    PFM_ASSERT(something_saved);
    something_saved = false;
    ::umask(saved_umask);
    process_umask = saved_umask;
    // Gives back the lock that sysutl_set_umask kept, so the restore has to run on the thread that
    // made the change.
    zephthread_mutex_unlock(&umask_crit);
    pfm_test_raise(nullptr);
}

// ---- Descriptor limit ------------------------------------------------------

rlim_t sysutl_fds_target(rlim_t soft, rlim_t hard) {
    const rlim_t target = SYSUTL_TARGET_FDS;
    if (soft == target) return soft;
    return hard < target ? hard : target;
}

// Also moves the soft limit to the value sysutl_fds_target picks, so a call has an effect beyond
// its result.
int sysutl_get_max_fds() {
    ks_detail::hold lock(&sysutl_crit);
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        // Keep the limit the process started with: a second call must not
        // report the value this layer set.
        if (proc_fds_limit == 0) {
            // An unlimited or very large soft limit is stored as 0x7fffffff, the largest value an
            // int holds.
            proc_fds_limit = rl.rlim_cur > static_cast<rlim_t>(0x7fffffff)
                                 ? 0x7fffffff
                                 : static_cast<int>(rl.rlim_cur);
        }
        rlim_t want = sysutl_fds_target(rl.rlim_cur, rl.rlim_max);
        if (want != rl.rlim_cur) {
            rl.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
    // Read after setrlimit, so it reports the limit now in force whether or not the change
    // succeeded.
    long count = sysconf(_SC_OPEN_MAX);
    return count < 0 ? 0 : static_cast<int>(count);
}

// Yields 0 until sysutl_get_max_fds has recorded the starting limit.
int sysutl_get_proc_fds(int* proc_fds) {
    int value;
    {
        ks_detail::hold lock(&sysutl_crit);
        value = proc_fds_limit;
    }
    if (proc_fds != nullptr) *proc_fds = value;
    return value;
}

// ---- Closing ---------------------------------------------------------------

int sysutl_close_fds_proc(int lowest) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    // The directory stream has a descriptor of its own in the listing; closing it would break the
    // loop that reads from it.
    const int own = dirfd(dir);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because close_retry may have set it.
    errno = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != nullptr) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." drop out here, since strtol consumes nothing of them and leaves
        // end at the start of the name.
        if (end != entry->d_name && *end == '\0' && fd >= lowest && fd != own) {
            close_retry(static_cast<int>(fd));
        }
        errno = 0;
    }
    const int failed = errno != 0;
    closedir(dir);
    return failed ? -1 : 0;
}

void sysutl_close_fds_each(int lowest) {
    int count = sysutl_get_max_fds();
    // A count of 1024 closes up to 1023; a count below 4, including the 0 for an unknown limit,
    // closes up to 20.
    int last = count < 4 ? 20 : count - 1;
    for (int fd = lowest < 0 ? 0 : lowest; fd <= last; ++fd) close_retry(fd);
}

int sysutl_close_fds(int lowest) {
    using closefrom_t = void (*)(int);
    static closefrom_t sys_closefrom =
        reinterpret_cast<closefrom_t>(dlsym(RTLD_DEFAULT, "closefrom"));
    if (sys_closefrom != nullptr) {
        sys_closefrom(lowest);
        return 0;
    }
    // If the listing fails part way, the numeric loop goes over the range again; descriptors
    // already closed just fail with EBADF.
    if (sysutl_close_fds_proc(lowest) != 0) sysutl_close_fds_each(lowest);
    return 0;
}

// ---- Descriptor flags ------------------------------------------------------

namespace {

int change_flag(int fd, int get, int set, int bit, int on) {
    int flags = fcntl(fd, get);
    if (flags < 0) return 1;
    flags = on ? (flags | bit) : (flags & ~bit);
    return fcntl(fd, set, flags) < 0 ? 1 : 0;
}

}  // namespace

int sysutl_set_cloexec_file(int fd, int on) {
    return change_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, on);
}

// O_NONBLOCK belongs to the open file description, so duplicates of fd change with it; FD_CLOEXEC
// above belongs to the one descriptor.
int sysutl_set_socket_nonblocking(int fd, int on) {
    return change_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, on);
}

int sysutl_dup_for_stdio(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    // Picks the lowest free number from 256 up. The copy starts without close-on-exec, which is
    // why the flags read above are set on it again. When no copy can be made, the caller goes on
    // with fd itself.
    int copy = fcntl(fd, F_DUPFD, stdio_floor);
    if (copy < 0) return fd;
    if (fcntl(copy, F_SETFD, flags) < 0) {
        int saved = errno;
        ::close(copy);
        errno = saved;
        return -1;
    }
    ::close(fd);
    return copy;
}

// ---- Pipes and syncing -----------------------------------------------------

int sysutl_pipe(int read_end, int fds[2]) {
    if (::pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return 1;
    }
    // Only the end named by read_end gets close-on-exec; the other one stays open across an exec.
    if (sysutl_set_cloexec_file(read_end ? fds[0] : fds[1], 1) != 0) {
        int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
        errno = saved;
        return 1;
    }
    return 0;
}

int sysutl_pipe_close(int fd) {
    return ::close(fd) != 0 ? 1 : 0;
}

int sysutl_fsync(int fd) {
    return ::fsync(fd);
}

int sysutl_fsync_fptr(std::FILE* stream) {
    // fsync covers only what has reached the kernel, so the stream's own buffer has to be written
    // out first.
    int rc = std::fflush(stream);
    if (rc != 0) return rc;
    return ::fsync(fileno(stream));
}
