// Lock files: one holder at a time, the holder's pid for the others, the
// lock gone with the holder, links never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server_lock/server_lock.h"

namespace {

std::string temp_dir() {
    char t[] = "/tmp/server_lock_test.XXXXXX";
    return ::mkdtemp(t) != nullptr ? t : "";
}

TEST(ServerLock, OneHolderAndItsPid) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/.pid";
    int holder = -1;
    server_lock_h h = nullptr;
    ASSERT_EQ(server_lock_set(path.c_str(), &holder, &h), 0);
    std::string text;
    std::getline(std::ifstream(path), text);
    EXPECT_EQ(text, std::to_string(::getpid()));
    // Another process is refused and told who holds it.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int who = 0;
        server_lock_h mine = nullptr;
        const int r = server_lock_set(path.c_str(), &who, &mine);
        const int out[2] = {r, who};
        if (::write(pipefd[1], out, sizeof out) != sizeof out) ::_exit(2);
        ::_exit(0);
    }
    int got[2] = {0, 0};
    ASSERT_EQ(::read(pipefd[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(got[0], SERVER_LOCK_HELD);
    EXPECT_EQ(got[1], ::getpid());
    server_lock_clear(h);
    // Released: taken again, by anyone.
    ASSERT_EQ(server_lock_set(path.c_str(), &holder, &h), 0);
    server_lock_clear(h);
    server_lock_clear(nullptr);
    // A link planted under the name is not followed.
    const std::string link = dir + "/.pid_admin";
    ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(server_lock_set(link.c_str(), &holder, &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(::access((dir + "/elsewhere").c_str(), F_OK), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ServerLock, ASecondNameOfAnotherFileOrAFifoIsRefused) {
    const std::string dir = temp_dir();
    // A file elsewhere, and a hard link to it planted under the lock's name:
    // the lock would truncate and overwrite that file.
    const std::string other = dir + "/precious", link = dir + "/.pid_admin";
    std::ofstream(other) << "keep me\n";
    ASSERT_EQ(::link(other.c_str(), link.c_str()), 0);
    int holder = -1;
    server_lock_h h = nullptr;
    errno = 0;
    EXPECT_EQ(server_lock_set(link.c_str(), &holder, &h), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(h, nullptr);
    std::string text;
    std::getline(std::ifstream(other), text);
    EXPECT_EQ(text, "keep me");
    // A fifo under the name.
    const std::string fifo = dir + "/.pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    errno = 0;
    EXPECT_EQ(server_lock_set(fifo.c_str(), &holder, &h), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(h, nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
