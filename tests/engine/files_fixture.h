// Test support for the files layer: a scratch directory, a task of its own
// per test, a small schema built with the dictionary builder, and helpers
// to read files and catch the engine's message lines.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbcall.h"
#include "engine/dbd_builder.h"
#include "dio.h"
#include "engine/engine.h"

namespace files_test {

struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/engine_files_XXXXXX";
        char* p = ::mkdtemp(tmpl);
        path = p != nullptr ? p : "";
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A schema of one data file with the system record and two record types, a
// second data file, and one key file:
//   person (10000): id 'i' unique key, name char[20] key with duplicates, age 's'
//   note   (10001, second data file, timestamped): text char[16]
//   set 20000 "people": system -> person, order last
//   set 20001 "notes": person -> note, order first
struct sample_schema {
    dbd::builder b{512};
    int data1, data2, keys, sys, person, note, id, name, age, text, people, notes;
    explicit sample_schema(const std::string& prefix = "s") {
        data1 = b.file(prefix + ".d01", 'd');
        data2 = b.file(prefix + ".d02", 'd');
        keys = b.file(prefix + ".k01", 'k');
        sys = b.system_record(data1);
        person = b.record("person", data1);
        id = b.field(person, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        name = b.field(person, "name", 'c', 20, {.key = 'd', .keyfile = keys, .dims = {20, 0, 0}});
        age = b.field(person, "age", 's');
        note = b.record("note", data2, true);
        text = b.field(note, "text", 'c', 16, {.dims = {16, 0, 0}});
        people = b.set("people", 'l', sys);
        b.member(people, person);
        notes = b.set("notes", 'f', person);
        b.member(notes, note);
    }
};

// Every test gets a task of its own, working in a scratch directory.
class files_fixture : public ::testing::Test {
protected:
    scratch_dir dir;
    TASK task{};

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(dt_opentask(&task), 0);
        ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &task), 0);
        ASSERT_EQ(dt_dbuserid("files_test", &task), 0);
    }
    void TearDown() override {
        dt_close(&task);
        dt_closetask(&task);
    }

    std::string path(const std::string& rel) const { return dir.path + "/" + rel; }

    void write_dict(const dbd::builder& b, const std::string& name) {
        std::filesystem::create_directories(
            std::filesystem::path(path(name + ".dbd")).parent_path());
        ASSERT_EQ(b.write(path(name + ".dbd")), 0);
    }

    // Writes the dictionary, opens it in mode "c" and creates its files.
    void open_fresh(const dbd::builder& b, const std::string& name) {
        write_dict(b, name);
        ASSERT_EQ(dt_open(name.c_str(), "c", &task), 0);
        ASSERT_EQ(dt_initialize(&task, CURR_DB), 0);
    }
};

// Runs `body` in a child whose directory `dir` is a file system of its own of
// `kib` KiB (a tmpfs in a mount namespace of the child's own, writable by its owner
// alone, so nothing is seen outside); the child's standard error goes to `err`.  The exit status
// of the body, or 77 when no such file system can be had here.
inline int on_small_disk(const std::string& dir, int kib, const std::string& err, int (*body)(void*),
                  void* arg) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) ::dup2(fd, 2);
        if (::unshare(CLONE_NEWNS) != 0) {
            // Not privileged: be root in a user namespace of our own.
            uid_t uid = ::getuid();
            gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
            auto put = [](const char* file, const std::string& text) {
                int f = ::open(file, O_WRONLY);
                bool ok = f >= 0 &&
                          ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (f >= 0) ::close(f);
                return ok;
            };
            put("/proc/self/setgroups", "deny");
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                ::_exit(77);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) ::_exit(77);
        ::_exit(body(arg));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a body run on a small disk did: its exit status (77: no such disk
// can be had here) and what it wrote to standard error.
struct small_disk_run {
    int rc;
    std::string err;
};

// Runs body(task, dir, param) in a child whose directory dir is a file
// system of its own of kib KiB (on_small_disk).
inline small_disk_run run_on_small_disk(TASK* task, const std::string& dir, int kib, int param,
                                        int (*body)(TASK*, const std::string&, int)) {
    scratch_dir outside;
    struct args {
        TASK* task;
        std::string dir;
        int param;
        int (*body)(TASK*, const std::string&, int);
    } a{task, dir, param, body};
    const int rc = on_small_disk(
        dir, kib, outside.path + "/err",
        [](void* p) -> int {
            auto& a = *static_cast<args*>(p);
            return a.body(a.task, a.dir, a.param);
        },
        &a);
    const std::vector<unsigned char> e = read_file(outside.path + "/err");
    return {rc, std::string(e.begin(), e.end())};
}

}  // namespace files_test
