// Runs a test program against fake users, groups, hosts and a fake host
// name, so that tests need no change to the machine.
//
// The program's main calls run_wrapped first.  The first run writes the
// fixture files into a fresh directory and runs itself again as a child with
// the name-service stand-in preloaded and pointed at them (the sanitizer
// runtime, when the program has one, stays first in the preload list), then
// removes the directory and returns the child's exit status.  In the child
// run_wrapped returns -1 and main goes on to run the tests.  When the
// stand-in library is missing, run_wrapped returns -1 at once and
// wrapped() answers false, so tests that need it skip.
#pragma once

#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nss_wrap {

inline constexpr const char* wrapped_var = "VELKA_NSS_WRAPPED";
inline constexpr const char* dir_var = "VELKA_NSS_WRAP_DIR";

struct fixture {
    std::string passwd;    // passwd(5) lines
    std::string group;     // group(5) lines
    std::string hosts;     // hosts(5) lines
    std::string hostname;  // what gethostname answers
};

inline bool wrapped() {
    const char* v = std::getenv(wrapped_var);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// The directory holding the fixture files (only in the wrapped run).
inline std::string fixture_dir() {
    const char* v = std::getenv(dir_var);
    return v != nullptr ? v : "";
}

inline const char* wrapper_library() {
    static const char* const candidates[] = {
        "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
        "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
        "/usr/lib/libnss_wrapper.so",
        "/usr/lib64/libnss_wrapper.so",
    };
    for (const char* c : candidates)
        if (access(c, R_OK) == 0) return c;
    return nullptr;
}

// The path of the address-sanitizer runtime the program loaded, if any.
inline std::string sanitizer_runtime() {
    std::string found;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            if (name != nullptr && std::strstr(name, "libasan.so") != nullptr) {
                *static_cast<std::string*>(data) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

inline int run_wrapped(int argc, char** argv, const fixture& fx) {
    (void)argc;
    if (wrapped()) return -1;
    const char* lib = wrapper_library();
    if (lib == nullptr) {
        std::fprintf(stderr, "libnss_wrapper.so not found: tests that need it are skipped\n");
        return -1;
    }
    char tmpl[] = "/tmp/velka_nss_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir(tmpl);
    write_file(dir / "passwd", fx.passwd);
    write_file(dir / "group", fx.group);
    write_file(dir / "hosts", fx.hosts);

    std::string preload;
    const std::string asan = sanitizer_runtime();
    if (!asan.empty()) preload = asan + ":";
    preload += lib;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0')
        preload += std::string(":") + old;

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("NSS_WRAPPER_PASSWD", (dir / "passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (dir / "group").c_str(), 1);
        setenv("NSS_WRAPPER_HOSTS", (dir / "hosts").c_str(), 1);
        if (!fx.hostname.empty()) setenv("NSS_WRAPPER_HOSTNAME", fx.hostname.c_str(), 1);
        setenv(wrapped_var, "1", 1);
        setenv(dir_var, dir.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace nss_wrap

// Skips the current test unless it runs against the fixture.
#define NSS_WRAP_REQUIRED()                                                                        \
    do {                                                                                           \
        if (!nss_wrap::wrapped()) GTEST_SKIP() << "needs libnss_wrapper";                          \
    } while (0)
