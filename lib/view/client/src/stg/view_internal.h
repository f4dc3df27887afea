// What the modules of the view storage files share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tbs/status.h"

namespace view_detail {

// The system's text of an errno value.
inline const char* errtext(int err) {
    return tbs_strerror(tbs_errno2status(err));
}

// The whole of a file appended to out, or the status of errno; flags are
// added to the open's (O_NOFOLLOW for a file of a folder others write).
inline tbs_status_t read_whole(const char* path, std::string* out, int flags = 0) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return tbs_errno2status(errno);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return tbs_errno2status(e);
        }
        if (n == 0) break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return TBS_STATUS_OK;
}

}  // namespace view_detail
