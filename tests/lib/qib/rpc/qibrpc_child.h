// A client in a child process while the test's main thread serves: the
// child becomes the user (root stays root), runs the client and sends back
// what it returns; the parent serves the RPC runtime's listeners (and
// sweeps closed connections) until the child is gone, then reads it.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ks/rpc_svc.h"
#include "qib/qibrpc.h"

namespace qibrpc_test {

// What fn returned in a child running as uid with gid and the groups, or
// how the child failed ("cannot become <uid>", "no pipe", "no fork").
inline std::string in_child(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                            const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(p[0]);
        std::string out = "cannot become " + std::to_string(uid);
        if (uid == 0 ||
            (setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0))
            out = fn();
        std::size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = write(p[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(p[1]);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        ks_svc_poll_once(10);
        qibrpc_sweep_connections();
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // Whatever the closing connections left is served before looking.
    for (int i = 0; i < 5; ++i) {
        ks_svc_poll_once(5);
        qibrpc_sweep_connections();
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return out;
}

}  // namespace qibrpc_test
