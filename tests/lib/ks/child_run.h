// Runs a piece of a test in a forked child, for checks that change the
// process's identity (supplementary groups, effective ids) and must not
// leave the test program changed.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace child_run {

// Runs fn in a child; returns what it reported ("" for success), or a text
// naming how the child ended otherwise.
inline std::string run(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const std::string report = fn();
        std::size_t off = 0;
        while (off < report.size()) {
            const ssize_t n = write(fds[1], report.data() + off, report.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
    return text;
}

// Whether this process may set its supplementary groups.
inline bool can_set_groups() {
    return geteuid() == 0;
}

// gids first, first + 1, ..., count of them.
inline std::vector<gid_t> gid_range(gid_t first, int count) {
    std::vector<gid_t> v;
    for (int i = 0; i < count; ++i) v.push_back(first + static_cast<gid_t>(i));
    return v;
}

}  // namespace child_run
