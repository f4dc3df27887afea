// The lock is an open-file-description write lock on the whole file: the
// kernel drops it when the holder ends, however it ends, so no stale file
// can keep a server from starting; and unlike a process lock it is not lost
// when the holder happens to open and close the same file elsewhere.  Such
// locks carry no pid, so the holder's pid is read from the file's text.
#include "server_lock/server_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct server_lock_rec {
    int fd;
};

int server_lock_set(const char* path, int* holder, server_lock_h* handle) {
    if (holder != nullptr) *holder = 0;
    if (handle != nullptr) *handle = nullptr;
    if (path == nullptr || handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // The file is truncated and written, often by root in a folder its
    // server's owner can write: only a plain file of one name, never a
    // second name (a hard link) of a file elsewhere, nor a fifo or device.
    struct stat st {};
    const int bad = ::fstat(fd, &st) != 0                        ? errno
                    : !S_ISREG(st.st_mode) || st.st_nlink != 1 ? EPERM
                                                               : 0;
    if (bad != 0) {
        ::close(fd);
        errno = bad;
        return -1;
    }
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        const int e = errno;
        if (e == EAGAIN || e == EACCES) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0 && holder != nullptr) *holder = std::atoi(text);
            ::close(fd);
            return SERVER_LOCK_HELD;
        }
        ::close(fd);
        errno = e;
        return -1;
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(n), 0) != n) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *handle = new server_lock_rec{fd};
    return 0;
}

void server_lock_clear(server_lock_h handle) {
    if (handle == nullptr) return;
    ::close(handle->fd);
    delete handle;
}
