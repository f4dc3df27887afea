// A network of this test's own with stand-in brokers on the broker port.
//
// The broker port (371) is fixed and privileged, so a test program that
// starts brokers first enters a network namespace of its own (as root; else
// inside a user namespace), brings its loopback up and names its host
// "localhost" (127.0.0.1 only, through a hosts file of its own); this must
// happen before any thread starts, so such a test program has a main of its
// own that calls enter() first.  The program's
// host data directory and product tree are temporary directories of its
// own: the marker file makes the broker port 371, and the product tree holds
// brenx_server, so this host is no client-only host.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace broker_env {

inline std::string& skip_reason() {
    static std::string why;
    return why;
}
inline std::string& root_dir() {
    static std::string dir;
    return dir;
}

// The build tree's programs (the build names the folder).
inline std::string bin_dir() {
    return VELKA_BIN_DIR;
}

inline bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

inline std::string enter_namespaces() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0)
            return std::string("cannot enter a network namespace: ") + std::strerror(errno);
        return "";
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS) != 0)
        return std::string("not root, and no user namespace: ") + std::strerror(errno);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot map this user into the user namespace";
    return "";
}

inline std::string loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return "no socket for the loopback interface";
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok ? "" : std::string("cannot bring the loopback up: ") + std::strerror(errno);
}

// Makes "localhost" name 127.0.0.1 alone, whatever the host's own hosts
// file says (Debian's also gives it ::1, which the resolver may put first):
// a private hosts file in a mount namespace of this process's own, so that
// the brokers, listening on 127.0.0.1, are the ones the client talks to.
// Where no mount namespace can be had, the host's file stays.
inline void pin_localhost() {
    const std::string hosts = root_dir() + "/hosts";
    if (!write_file(hosts, "127.0.0.1\tlocalhost\n")) return;
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Nothing mounted here may reach the host's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
}

// Enters the namespaces and lays out the directories; the reason to skip
// when it cannot (kept in skip_reason()).
inline void enter() {
    for (const char* d : {"/var/adm/merrowin/corvandel", "/var/adm/velka"})
        if (::access(d, F_OK) == 0) {
            skip_reason() = std::string("the host data directory ") + d +
                            " exists; the tests need one of their own";
            return;
        }
    std::string why = enter_namespaces();
    if (why.empty()) why = loopback_up();
    if (why.empty() && ::sethostname("localhost", 9) != 0) why = "cannot name the host";
    if (!why.empty()) {
        skip_reason() = why;
        return;
    }
    char tmpl[] = "/tmp/brenx_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        skip_reason() = "no temporary directory";
        return;
    }
    root_dir() = tmpl;
    pin_localhost();
    // Servers a broker started come back to this process when it ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string hostdata = root_dir() + "/hostdata";
    const std::string product = root_dir() + "/product";
    ::mkdir(hostdata.c_str(), 0755);
    ::mkdir((hostdata + "/log").c_str(), 0755);
    ::mkdir(product.c_str(), 0755);
    ::mkdir((product + "/etc").c_str(), 0755);
    write_file(hostdata + "/.brenx_well_known_port", "");
    ::symlink((bin_dir() + "/brenx_server").c_str(), (product + "/etc/brenx_server").c_str());
    ::setenv("TOVIN_HOSTDATA_DIR", hostdata.c_str(), 1);
    ::setenv("CORVANDELHOME", product.c_str(), 1);
    ::unsetenv("VELKAHOME");
    ::unsetenv("TOVIN_IP_VERSION");
}

inline void remove_tree(const std::string& dir) {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// The folder of the broker of that name.
inline std::string folder_of(const std::string& name) {
    return root_dir() + "/" + name;
}

// Writes a file (and its directories) below the folder of the broker of
// that name; for seeding before the broker starts.
inline bool seed(const std::string& name, const std::string& rel, const std::string& text) {
    const std::string path = folder_of(name) + "/" + rel;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
    return write_file(path, text);
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::string text, line;
    while (std::getline(f, line)) text += line + "\n";
    return text;
}

// How often the broker of that name was called with the procedure.
inline int count_calls(const std::string& name, unsigned proc) {
    std::ifstream f(folder_of(name) + "/calls");
    int n = 0;
    std::string line;
    while (std::getline(f, line))
        if (line == std::to_string(proc)) ++n;
    return n;
}

// A file of this host's configuration directory.
inline bool host_config(const std::string& file, const std::string& text) {
    const std::string dir = root_dir() + "/hostdata/config";
    ::mkdir(dir.c_str(), 0755);
    return write_file(dir + "/" + file, text);
}

// One stand-in broker, started in a folder of its own.
class broker {
public:
    // servers: lines of the folder's "servers" file; options: its "options"
    // file; env: extra "NAME=value" settings of the broker's environment.
    bool start(const std::string& name, const std::string& servers = "",
               const std::string& options = "", const std::vector<std::string>& env = {},
               const std::vector<std::string>& addrs = {}) {
        folder_ = folder_of(name);
        name_ = name;
        ::mkdir(folder_.c_str(), 0755);
        write_file(folder_ + "/servers", servers);
        write_file(folder_ + "/options", options);
        int out[2];
        if (::pipe(out) != 0) return false;
        const std::string exe = bin_dir() + "/brenx_server";
        std::vector<std::string> words = {exe, folder_};
        words.insert(words.end(), addrs.begin(), addrs.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = env;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test that dies takes its brokers along (and their servers,
            // through the lifelines), so that nothing holds its output open.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            if (capture_stderr) {
                const int err = ::open((folder_ + "/stderr").c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (err >= 0) ::dup2(err, 2);
            }
            for (const std::string& e : envs) ::putenv(const_cast<char*>(e.c_str()));
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        struct pollfd p = {out[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 &&
               ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        return line.rfind("ready ", 0) == 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    ~broker() { stop(); }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_; }
    int calls(unsigned proc) const { return count_calls(name_, proc); }
    // Set before start: the broker's standard error goes to "stderr" in its
    // folder.
    bool capture_stderr = false;

private:
    std::string folder_, name_;
    pid_t pid_ = -1;
};

// Waits, a bounded number of times, until the process is gone.
inline bool wait_gone(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        int st = 0;
        ::waitpid(pid, &st, WNOHANG);
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        ::usleep(25000);
    }
    return false;
}

}  // namespace broker_env

// The main of a test program that starts brokers.
#define BROKER_ENV_MAIN()                                                                          \
    int main(int argc, char** argv) {                                                              \
        broker_env::enter();                                                                       \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        const int rc = RUN_ALL_TESTS();                                                            \
        broker_env::remove_tree(broker_env::root_dir());                                           \
        return rc;                                                                                 \
    }

#define BROKER_ENV_REQUIRE()                                                                       \
    do {                                                                                           \
        if (!broker_env::skip_reason().empty()) GTEST_SKIP() << broker_env::skip_reason();         \
    } while (0)
