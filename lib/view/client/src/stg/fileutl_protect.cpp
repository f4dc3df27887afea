// Ownership through a descriptor opened without following links.
#include "view/fileutl_protect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int fileutl_protect(const char* path, uid_t uid, gid_t gid) {
    if (path == nullptr) return EINVAL;
    // O_NONBLOCK: a fifo planted at the name must not hold the caller.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fchown(fd, uid, gid) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}
