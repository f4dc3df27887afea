// Lock-manager round trips over a real quorl file: one process locking and
// freeing a file alone, and several processes taking write locks on one file
// in turn (each grant after the first wakes a sleeping process).
//
//   engine_lm_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lm.h"

namespace {

namespace fs = std::filesystem;

// A directory with an activity file and one database file.
struct scratch {
    fs::path path;
    int taf_fd = -1;
    std::string data;
    scratch() {
        char tmpl[] = "/tmp/lmbench.XXXXXX";
        path = ::mkdtemp(tmpl);
        taf_fd = ::open((path / "tarvo.taf").c_str(), O_RDWR | O_CREAT, 0644);
        data = (path / "data").string();
        ::close(::open(data.c_str(), O_RDWR | O_CREAT, 0644));
    }
    ~scratch() {
        ::close(taf_fd);
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One login with the file open.
struct login {
    lm_handle* h = nullptr;
    int slot = -1;
    int file = -1;
    std::vector<unsigned char> reply = std::vector<unsigned char>(lm_lock_reply_size(1));

    explicit login(const scratch& s, const char* user) {
        const std::string quorl = (s.path / "quorl").string();
        lm_login_info info{quorl.c_str(), user, 64, 256, s.taf_fd, 1};
        slot = shm_login(&h, info);
        if (slot < 0) return;
        std::vector<unsigned char> req(lm_open_request_size(1)), rep(lm_open_reply_size(1));
        struct stat st;
        ::stat(s.data.c_str(), &st);
        lm_put16(req.data(), LM_PKT_COUNT, 1);
        lm_put16(req.data(), LM_OPEN_MODE, 's');
        lm_put64(req.data(), LM_OPEN_FILES, static_cast<std::int64_t>(st.st_ino));
        lm_put32(req.data(), LM_OPEN_FILES + 8, static_cast<std::int32_t>(st.st_dev));
        if (l_dbopen(h, slot, req.data(), rep.data(), rep.size()) != 0 ||
            lm_get16(rep.data(), 0) != 0)
            return;
        file = lm_get16(rep.data(), LM_OREPLY_SLOTS);
        if (lm_get16(rep.data(), LM_OREPLY_ACTION) != LM_ACTION_NONE) l_recovered(h, slot);
    }
    ~login() {
        if (h) {
            l_closeuser(h, slot);
            shm_close_lockmgr(&h);
        }
    }
    bool ok() const { return file >= 0; }
    // Lock and free the file once; false when the lock was not granted.
    bool cycle(char kind) {
        unsigned char pkt[lm_lock_packet_capacity(1)] = {};
        lm_put16(pkt, LM_PKT_COUNT, 1);
        lm_put16(pkt, LM_PKT_ENTRIES, static_cast<std::int16_t>(file));
        lm_put16(pkt, LM_PKT_ENTRIES + 2, kind);
        if (l_lock(h, slot, pkt, reply.data(), reply.size()) != 0 ||
            lm_get16(reply.data(), 0) != LM_GRANTED)
            return false;
        unsigned char fre[lm_free_packet_capacity(1)] = {};
        lm_put16(fre, LM_PKT_COUNT, 1);
        lm_put16(fre, LM_PKT_ENTRIES, static_cast<std::int16_t>(file));
        return l_freelock(h, slot, fre) == 0;
    }
};

void BM_LM_LockFreeAlone(benchmark::State& state) {
    const char kind = static_cast<char>(state.range(0));
    scratch s;
    login me(s, "alone");
    if (!me.ok()) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        if (!me.cycle(kind)) {
            state.SkipWithError("lock not granted");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LM_LockFreeAlone)->Arg('r')->Arg('w')->ArgName("kind")->Unit(benchmark::kMicrosecond);

// N processes, each taking and giving back a write lock on the one file
// `per_process` times; one iteration is the whole run.
void BM_LM_WriteLocksInTurn(benchmark::State& state) {
    const int procs = static_cast<int>(state.range(0));
    const int per_process = 500;
    scratch s;
    login owner(s, "owner");  // keeps the tables set up between runs
    if (!owner.ok()) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        std::vector<pid_t> kids;
        for (int i = 0; i < procs; ++i) {
            pid_t p = ::fork();
            if (p == 0) {
                int rc = 0;
                {
                    login me(s, "writer");
                    if (!me.ok()) rc = 1;
                    for (int j = 0; rc == 0 && j < per_process; ++j)
                        if (!me.cycle('w')) rc = 2;
                }
                ::_exit(rc);
            }
            kids.push_back(p);
        }
        for (pid_t p : kids) {
            int st = 0;
            ::waitpid(p, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("a writer failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * procs * per_process);
}
BENCHMARK(BM_LM_WriteLocksInTurn)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("procs")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
