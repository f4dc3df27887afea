// Forcing files to disk: one file, or several at once when nothing orders
// them, and vectored writes of pieces of one file.
//
// Several files are forced by helper threads, one per file beyond the first
// (the calling thread forces the first): their flushes reach the device
// together instead of one after the other.  The helpers only call
// fdatasync on a descriptor they are handed and report its result; they
// touch no engine state.  They are made on first need, wait for work in
// between, and do not survive a fork: the child makes its own.

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "dio.h"
#include "dio_share.h"
#include "engine_testing.h"

namespace {

bool syncs_off = false;  // the test and benchmark seam (engine_testing.h)

void note_group(const int* fds, int n) {
    if (sync_test_hook == nullptr) return;
    for (int i = 0; i < n; ++i) sync_test_hook(fds[i]);
    sync_test_hook(-1);
}

int injected(int fd) {
    const sync_fault_fn f = sync_test_fault;
    return f != nullptr ? f(fd) : 0;
}

// Every forcing of a file that fails is noted for the shared forcings
// (dio_share.cpp): after it, this process's open file no longer reports the
// failure, so its forcings stand for nobody else's writes.
int failed(int fd, int err) {
    dio_share_forcing_failed(fd);
    return err;
}

int datasync(int fd) {
    if (int e = injected(fd); e != 0) return failed(fd, e);
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) return failed(fd, errno != 0 ? errno : EIO);
    return 0;
}

// One file of a group: its descriptor, and its lane and ticket when its
// forcing may be shared with other processes (dio_share.cpp).
struct force_job {
    int fd = -1;
    bool shared = false;
    dio_lane_ref lane;
    std::uint64_t ticket = 0;
};

int force_one(const force_job& j) {
    return j.shared ? dio_lane_force(j.lane, j.ticket, j.fd, datasync) : datasync(j.fd);
}

// One helper: the file it is to force (descriptor -1: none), and its answer.
struct helper {
    force_job job;
    int result = 0;
    bool busy = false;
};

constexpr int MAX_HELPERS = 16;

struct pool_state {
    std::mutex m;
    std::condition_variable work, done;
    helper helpers[MAX_HELPERS];
    int started = 0;
    bool atfork_set = false;
};

// Placement storage, so that a forked child can make the pool anew over
// the parent's (whose threads it does not have) without running destructors.
alignas(pool_state) unsigned char pool_store[sizeof(pool_state)];
pool_state* pool = nullptr;

void make_pool() {
    bool atfork = pool != nullptr && pool->atfork_set;
    pool = new (pool_store) pool_state;
    pool->atfork_set = atfork;
}

void after_fork_in_child() {
    if (pool != nullptr) make_pool();
}

void* helper_main(void* arg) {
    const int i = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    pool_state& p = *pool;
    std::unique_lock<std::mutex> l(p.m);
    for (;;) {
        p.work.wait(l, [&] { return p.helpers[i].busy && p.helpers[i].job.fd >= 0; });
        const force_job job = p.helpers[i].job;
        l.unlock();
        const int r = force_one(job);
        l.lock();
        p.helpers[i].result = r;
        p.helpers[i].job.fd = -1;
        p.helpers[i].busy = false;
        p.done.notify_all();
    }
}

// Makes helpers up to n; false when a thread cannot be made (the caller then
// forces the rest itself).
bool have_helpers(int n) {
    if (pool == nullptr) make_pool();
    pool_state& p = *pool;
    if (!p.atfork_set) {
        if (::pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) return false;
        p.atfork_set = true;
    }
    while (p.started < n) {
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) return false;
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attr, 256 * 1024);
        // Every signal stays blocked in a helper (it inherits the mask), so
        // that signals meant for the process still reach the threads that
        // expect them and interrupt their waits.
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t t;
        const int rc = ::pthread_create(&t, &attr, helper_main,
                                        reinterpret_cast<void*>(std::intptr_t{p.started}));
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::pthread_attr_destroy(&attr);
        if (rc == 0) ::pthread_setname_np(t, "engine sync");
        if (rc != 0) return false;
        ++p.started;
    }
    return true;
}

}  // namespace

sync_hook_fn sync_test_hook = nullptr;
sync_fault_fn sync_test_fault = nullptr;

void engine_test_syncs_off(bool off) {
    syncs_off = off;
}

int dio_datasync(int fd) {
    note_group(&fd, 1);
    if (syncs_off) return 0;
    if (int e = datasync(fd); e != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

int dio_fullsync(int fd) {
    note_group(&fd, 1);
    if (syncs_off) return 0;
    if (int e = injected(fd); e != 0) {
        errno = failed(fd, e);
        return -1;
    }
    while (::fsync(fd) != 0)
        if (errno != EINTR) {
            errno = failed(fd, errno);
            return -1;
        }
    return 0;
}

namespace {

// Forces the group's files at once: the first here, the others on helpers
// (or here, when no helper can be had).
int force_group(const force_job* jobs, int n, int* failed) {
    const int extra = std::min(n - 1, MAX_HELPERS);
    const int handed = have_helpers(extra) ? extra : 0;
    pool_state* p = pool;
    if (handed > 0) {
        std::lock_guard<std::mutex> l(p->m);
        for (int i = 0; i < handed; ++i) {
            p->helpers[i].job = jobs[1 + i];
            p->helpers[i].result = 0;
            p->helpers[i].busy = true;
        }
        p->work.notify_all();
    }
    // The first file here, and any that found no helper.
    int first_err = 0, first_at = -1;
    for (int i = 0; i < n; ++i) {
        if (i >= 1 && i <= handed) continue;
        if (int e = force_one(jobs[i]); e != 0 && first_at < 0) {
            first_err = e;
            first_at = i;
        }
    }
    if (handed > 0) {
        std::unique_lock<std::mutex> l(p->m);
        p->done.wait(l, [&] {
            for (int i = 0; i < handed; ++i)
                if (p->helpers[i].busy) return false;
            return true;
        });
        for (int i = 0; i < handed; ++i)
            if (p->helpers[i].result != 0 && (first_at < 0 || 1 + i < first_at)) {
                first_err = p->helpers[i].result;
                first_at = 1 + i;
            }
    }
    if (first_at < 0) return 0;
    if (failed) *failed = first_at;
    errno = first_err;
    return -1;
}

}  // namespace

int dio_datasync_all(const int* fds, int n, int* failed) {
    return dio_datasync_shared(fds, n, nullptr, failed);
}

int dio_datasync_shared(const int* fds, int n, const char* frc, int* failed) {
    if (failed) *failed = -1;
    if (n <= 0) return 0;
    if (n == 1 && frc == nullptr) {
        if (dio_datasync(fds[0]) != 0) {
            if (failed) *failed = 0;
            return -1;
        }
        return 0;
    }
    note_group(fds, n);
    if (syncs_off) return 0;
    force_job few[1 + MAX_HELPERS];
    std::vector<force_job> many;
    force_job* jobs = few;
    if (n > 1 + MAX_HELPERS) {
        many.resize(static_cast<std::size_t>(n));
        jobs = many.data();
    }
    // Every write to these files is complete: the tickets stand for them.
    for (int i = 0; i < n; ++i) {
        jobs[i].fd = fds[i];
        jobs[i].shared = frc != nullptr && dio_lane_of(frc, fds[i], &jobs[i].lane);
        if (jobs[i].shared) jobs[i].ticket = dio_lane_ticket(jobs[i].lane);
    }
    return force_group(jobs, n, failed);
}

int dio_write_pieces(int fd, dio_piece* pieces, int n) {
    if (n <= 0) return 0;
    std::sort(pieces, pieces + n,
              [](const dio_piece& a, const dio_piece& b) { return a.off < b.off; });
    constexpr int MAXV = IOV_MAX < 1024 ? IOV_MAX : 1024;
    iovec iov[MAXV];
    for (int i = 0; i < n;) {
        // One run of pieces that follow each other without a gap.
        const long long start = pieces[i].off;
        long long end = start;
        int k = 0;
        while (i < n && k < MAXV && pieces[i].off == end) {
            assert((k == 0 || pieces[i].off >= end) && "pieces of one write overlap");
            iov[k].iov_base = const_cast<void*>(pieces[i].bytes);
            iov[k].iov_len = pieces[i].size;
            end += static_cast<long long>(pieces[i].size);
            ++k;
            ++i;
        }
        assert(i >= n || pieces[i].off >= end);
        // The run, repeating after a partial write or an interruption.
        long long at = start;
        int v = 0;
        while (v < k) {
            ssize_t w = ::pwritev(fd, iov + v, k - v, static_cast<off_t>(at));
            if (w < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (w == 0) {
                errno = ENOSPC;
                return -1;
            }
            at += w;
            auto left = static_cast<std::size_t>(w);
            while (v < k && left >= iov[v].iov_len) left -= iov[v++].iov_len;
            if (v < k) {
                iov[v].iov_base = static_cast<char*>(iov[v].iov_base) + left;
                iov[v].iov_len -= left;
            }
        }
    }
    return 0;
}
