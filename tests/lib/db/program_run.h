// Runs one of the built programs (build/bin) as a user would: in a working
// directory, with arguments, catching its standard output, standard error
// and exit status.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace db_test {

struct program_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, -1 when it did not exit normally
};

// The build tree's programs (the build names the folder).
inline std::string bin_dir() {
    return VELKA_BIN_DIR;
}

#ifdef VELKA_SEAMED_BIN_DIR
// The test build of a program, with the test seams it reads from the
// environment (lib/db/CMakeLists.txt); run_program takes the path.
inline std::string seamed(const std::string& program) {
    return std::string(VELKA_SEAMED_BIN_DIR) + "/" + program;
}
#endif

inline std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Runs bin_dir()/program with args in cwd; extra_env entries ("NAME=value")
// are added to the environment, an entry "NAME" alone removes it.  The
// output is caught in files of io_dir (default: cwd).
inline program_result run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& cwd,
                                  const std::vector<std::string>& extra_env = {},
                                  const std::string& io_dir = "", int as_user = -1) {
    program_result r;
    // An absolute path names the program itself (seamed()); anything else is
    // taken below bin_dir().
    const bool absolute = !program.empty() && program[0] == '/';
    const std::string exe = absolute ? program : bin_dir() + "/" + program;
    const std::string name = absolute ? program.substr(program.rfind('/') + 1) : program;
    const std::string& io = io_dir.empty() ? cwd : io_dir;
    std::string out_path = io + "/.prog_out." + std::to_string(::getpid());
    std::string err_path = io + "/.prog_err." + std::to_string(::getpid());
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        // As another user (uid and gid as_user; root only).
        if (as_user >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as_user) != 0 ||
                             ::setuid(as_user) != 0))
            ::_exit(126);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (const std::string& v : extra_env) {
            const auto eq = v.find('=');
            if (eq == std::string::npos) {
                ::unsetenv(v.c_str());
            } else {
                ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(name.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    for (auto* p : {&out_path, &err_path}) {
        const int fd = ::open(p->c_str(), O_RDONLY);
        if (fd >= 0) {
            (p == &out_path ? r.out : r.err) = read_all(fd);
            ::close(fd);
        }
        ::unlink(p->c_str());
    }
    return r;
}

// Runs body in a child process in which `dir` is a file system of its own,
// a tmpfs mounted with `options` ("size=64k", "nr_inodes=8") in a mount
// namespace of the child's, seen by nothing outside it.  The body does its
// work and its checks in there and answers "" when all held, else what
// failed.  Answers the body's text, or "unavailable" when no such file
// system can be had here (no privilege for the namespace).
inline std::string on_own_tmpfs(const std::string& dir, const std::string& options,
                                const std::function<std::string()>& body) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string said = "unavailable";
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            said = body();
        }
        const ssize_t n = ::write(p[1], said.data(), said.size());
        ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(p[1]);
    const std::string said = read_all(p[0]);
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "the child did not end cleanly: " + said;
    return said;
}

}  // namespace db_test
