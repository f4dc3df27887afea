// Another host for a test: a child process in a network namespace of its
// own, joined to the test's network by a veth pair with an address pair of
// its own, so that what it sends comes from an address that is not this
// host's.  Needs root and the ip command.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace other_host {

// Runs a shell command quietly, without the libraries preloaded into the
// test (the stand-in user database, the sanitizers); true when it succeeded.
inline bool sh(const std::string& cmd) {
    return std::system(("env -u LD_PRELOAD " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether another host can be made here.
inline bool possible() {
    return ::geteuid() == 0 && sh("ip -V");
}

// Runs body on the other host, given the address this host has there
// ("10.x.y.1"), and hands back its text; false when no veth pair could be
// made (*out is then empty).
inline bool run(const std::function<std::string(const std::string& here)>& body,
                std::string* out) {
    out->clear();
    const int tag = static_cast<int>(::getpid() % 60000);
    const std::string here_if = "vka" + std::to_string(tag);
    const std::string there_if = "vkb" + std::to_string(tag);
    const std::string net = "10.251." + std::to_string(tag % 250) + ".";
    int up[2], down[2], back[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0 || ::pipe(back) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        char c = 0;
        std::string text = "no namespace";
        if (::unshare(CLONE_NEWNET) == 0 && ::write(up[1], "r", 1) == 1 &&
            ::read(down[0], &c, 1) == 1 && sh("ip addr add " + net + "2/30 dev " + there_if) &&
            sh("ip link set " + there_if + " up"))
            text = body(net + "1");
        (void)!::write(back[1], text.data(), text.size());
        ::_exit(0);
    }
    char c = 0;
    const bool linked = ::read(up[0], &c, 1) == 1 &&
                        sh("ip link add " + here_if + " type veth peer name " + there_if +
                           " netns " + std::to_string(pid)) &&
                        sh("ip addr add " + net + "1/30 dev " + here_if) &&
                        sh("ip link set " + here_if + " up");
    (void)!::write(down[1], "g", 1);
    ::close(back[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(back[0], buf, sizeof buf)) > 0;)
        out->append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid, nullptr, 0);
    sh("ip link del " + here_if);
    for (int fd : {up[0], up[1], down[0], down[1], back[0]}) ::close(fd);
    if (!linked) out->clear();
    return linked;
}

}  // namespace other_host
