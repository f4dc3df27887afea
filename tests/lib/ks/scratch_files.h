// Scratch directories and files of a test, and answers typed to the
// terminal prompts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ks/imsg_prompt.h"
#include "ks/testing.h"

namespace scratch {

// A new directory below the test's temporary directory.
inline std::string make_dir(const char* tag) {
    std::string tmpl = std::string(::testing::TempDir()) + tag + "_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(tmpl.data()));
    return tmpl;
}

inline void remove_tree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the terminal prompts read, until the object goes.
class typed_answers {
public:
    typed_answers() = default;
    ~typed_answers() { reset(); }
    typed_answers(const typed_answers&) = delete;
    typed_answers& operator=(const typed_answers&) = delete;
    void type(const char* text) {
        reset();
        in_ = std::tmpfile();
        std::fputs(text, in_);
        std::rewind(in_);
        imsg_prompt_set_input_for_test(in_);
    }
    // Bytes read so far.
    long consumed() const { return in_ != nullptr ? std::ftell(in_) : 0; }

private:
    void reset() {
        imsg_prompt_set_input_for_test(nullptr);
        if (in_ != nullptr) std::fclose(in_);
        in_ = nullptr;
    }
    std::FILE* in_ = nullptr;
};

// Whether a forked copy of the test ran the process's exit handlers: a
// handler registered here leaves a mark when it runs in any process but
// the one that registered it.
class exit_handler_probe {
public:
    explicit exit_handler_probe(const std::string& mark) {
        mark_path() = mark;
        owner() = getpid();
        static const bool registered = (std::atexit(run), true);
        (void)registered;
    }
    bool ran_in_child() const { return access(mark_path().c_str(), F_OK) == 0; }

private:
    static void run() {
        if (getpid() != owner()) std::ofstream(mark_path()) << "ran\n";
    }
    static std::string& mark_path() {
        static std::string path;
        return path;
    }
    static pid_t& owner() {
        static pid_t pid = 0;
        return pid;
    }
};

}  // namespace scratch
