// Several processes running short update transactions through the lock
// manager on one shared counter: no deadlock, no lost update, bounded time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lm.h"
#include "lm_worker.h"

using namespace lmt;

namespace {

enum { COUNTER = 0, INDEX = 1 };

std::int64_t read_counter(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    std::int64_t v = 0;
    if (pread(fd, &v, sizeof v, 0) != sizeof v) v = 0;
    close(fd);
    return v;
}

// Writer: intent on the counter and a read of the index, then the upgrade
// to a write lock (as a commit does), the increment, and the release.
int writer(const scratch& s, int m) {
    session me;
    if (!me.start(s, "writer")) return 10;
    int fd = open(s.files[COUNTER].c_str(), O_RDWR);
    for (int i = 0; i < m; ++i) {
        rep r;
        int tries = 0;
        do {
            r = me.lock({{COUNTER, 'i'}, {INDEX, 'r'}});
            if (r.status == LM_QUEUE_FULL) usleep(1000);
        } while (r.status != LM_GRANTED && ++tries < 100);
        if (r.status != LM_GRANTED) return 11;
        std::int64_t v = 0;
        if (pread(fd, &v, sizeof v, 0) < 0) return 12;
        r = me.lock({{COUNTER, 'w'}});
        if (r.status != LM_GRANTED) return 13;
        ++v;
        if (pwrite(fd, &v, sizeof v, 0) != sizeof v) return 14;
        if (me.free({COUNTER, INDEX}) != 0) return 15;
    }
    close(fd);
    me.stop();
    return 0;
}

// Reader: the counter never goes back while it is read-locked.
int reader(const scratch& s, volatile bool* stop_flag) {
    session me;
    if (!me.start(s, "reader")) return 20;
    int fd = open(s.files[COUNTER].c_str(), O_RDONLY);
    std::int64_t last = 0;
    while (!*stop_flag) {
        rep r = me.lock({{COUNTER, 'r'}});
        if (r.status == LM_QUEUE_FULL) continue;
        if (r.status != LM_GRANTED) return 21;
        std::int64_t a = 0, b = 0;
        if (pread(fd, &a, sizeof a, 0) < 0) return 22;
        usleep(200);
        if (pread(fd, &b, sizeof b, 0) < 0) return 22;
        if (a != b || a < last) return 23;
        last = a;
        if (me.free({COUNTER}) != 0) return 24;
        usleep(500);
    }
    close(fd);
    me.stop();
    return 0;
}

int env_or(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

}  // namespace

TEST(LockManagerLoad, ConcurrentUpdatersLoseNothing) {
    const int n = env_or("LM_LOAD_PROCS", 8);
    const int m = env_or("LM_LOAD_TXNS", 150);
    const int limit_s = env_or("LM_LOAD_LIMIT", 120);
    scratch s;
    session owner;  // keeps the segment set up and does the open-time check
    ASSERT_TRUE(owner.start(s, "owner"));

    // A shared stop flag for the readers.
    auto* stop_flag = static_cast<volatile bool*>(
        mmap(nullptr, sizeof(bool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *stop_flag = false;

    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> writers, readers;
    for (int i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) _exit(writer(s, m));
        writers.push_back(p);
    }
    for (int i = 0; i < 2; ++i) {
        pid_t p = fork();
        if (p == 0) _exit(reader(s, stop_flag));
        readers.push_back(p);
    }
    int failures = 0;
    const auto deadline = t0 + std::chrono::seconds(limit_s);
    for (pid_t p : writers) {
        bool late = false;
        int st = wait_bounded(p, deadline, &late);
        if (late) ADD_FAILURE() << "writer " << p << " did not finish in " << limit_s << " s";
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            ++failures;
            ADD_FAILURE() << "writer status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *stop_flag = true;
    for (pid_t p : readers) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "reader status " << st;
    }
    munmap(const_cast<bool*>(stop_flag), sizeof(bool));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(read_counter(s.files[COUNTER]), std::int64_t(n) * m);
    // The segment is left clean: no holdings, every queue entry free again.
    lm_segment_view v{};
    lm_view_segment(owner.h, v);
    EXPECT_EQ(v.holdings, 0);
    EXPECT_EQ(v.users_in_use, 1);
    std::printf(
        "lock manager load: %d processes x %d transactions in %.2f s, %.0f transactions/s\n", n, m,
        secs, n * m / secs);
    RecordProperty("transactions_per_second", static_cast<int>(n * m / secs));
    owner.stop();
}
