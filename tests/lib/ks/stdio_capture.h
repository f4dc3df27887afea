// Captures what a test writes to standard output or standard error (at the
// descriptor, so the streams and anything writing to them directly are
// caught alike).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class stdio_capture {
public:
    explicit stdio_capture(int fd) : fd_(fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~stdio_capture() { finish(); }
    stdio_capture(const stdio_capture&) = delete;
    stdio_capture& operator=(const stdio_capture&) = delete;

    // Stops capturing and returns what was written.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// Captures both streams at once.
struct stdio_capture_both {
    stdio_capture out{1};
    stdio_capture err{2};
};
