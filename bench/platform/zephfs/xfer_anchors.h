// What the file-transfer benchmarks measure against: a source file of a
// given size, and a plain sendfile copy of it over a loopback TCP socket
// into a file (forced to disk when asked, as a transfer forces the file it
// receives).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace xfer_anchors {

// The copy a user makes by hand: cp, run as a program.
inline bool cp_copy(const std::string& from, const std::string& to) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline bool make_source(const std::string& path, std::int64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) | 1);
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(block.size()))
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    return ::close(fd) == 0;
}

// sendfile from src into a loopback TCP connection whose other end a thread
// writes into the file to.
inline bool sendfile_copy(const std::string& src, const std::string& to, std::int64_t bytes,
                          bool force) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    bool ok = true;
    std::thread sink([&] {
        const int c = ::accept(ls, nullptr, nullptr);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> buf(256 * 1024);
        ssize_t n;
        while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) ok = false;
        if (force && ::fsync(out) != 0) ok = false;
        ::close(out);
        ::close(c);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
    const int in = ::open(src.c_str(), O_RDONLY);
    off_t off = 0;
    while (ok && off < bytes)
        if (::sendfile(s, in, &off, static_cast<std::size_t>(bytes - off)) <= 0) ok = false;
    ::close(in);
    ::close(s);
    sink.join();
    ::close(ls);
    return ok;
}

}  // namespace xfer_anchors
