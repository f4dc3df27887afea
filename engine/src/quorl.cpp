// The quorl file: its mapping, login and set-up under the ".lck" companion
// lock, the segment mutex (with the takeover from a dead holder), the timed
// wait for grants, wake-ups and the detection of dead processes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "lm_internal.h"

using namespace lm_detail;

lm_locked_hook_fn lm_locked_test_hook = nullptr;
lm_locked_hook_fn lm_grant_test_hook = nullptr;

namespace {

using timedlock_fn = int (*)(pthread_mutex_t*, const struct timespec*);

struct process_state {
    bool initialised = false;
    int deadfactor = 4;
    int init_time = 2;
    timedlock_fn timedlock = nullptr;
    std::int32_t boot_time = 0;
};
process_state g_proc;

constexpr int MUTEX_WAIT_SECONDS = 2;
constexpr int MAX_LOCK_ATTEMPTS = 60;
constexpr int LCK_ATTEMPTS = 3;

int read_env_int(const char* name, int def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || n <= 0 || n > 3600) return def;
    return static_cast<int>(n);
}

void first_login_settings() {
    if (g_proc.initialised) return;
    g_proc.deadfactor = read_env_int("SMLM_DEADUSER_FACTOR", 4);
    g_proc.init_time = read_env_int("SMLM_QUORL_INIT_TIME", 2);
    g_proc.timedlock =
        reinterpret_cast<timedlock_fn>(dlsym(RTLD_DEFAULT, "pthread_mutex_timedlock"));
    g_proc.initialised = true;
}

// The system's boot time: "btime" of /proc/stat, else the boot record of the
// login accounting file.  0 when neither is known.
std::int32_t read_boot_time() {
    if (FILE* f = std::fopen("/proc/stat", "re")) {
        char line[256];
        long long bt = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "btime %lld", &bt) == 1) break;
        }
        std::fclose(f);
        if (bt > 0) return static_cast<std::int32_t>(bt);
    }
    std::int32_t bt = 0;
    setutxent();
    while (struct utmpx* e = getutxent()) {
        if (e->ut_type == BOOT_TIME) bt = static_cast<std::int32_t>(e->ut_tv.tv_sec);
    }
    endutxent();
    return bt;
}

struct timespec deadline_after_ms(long ms) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void sleep_seconds(int s) {
    struct timespec ts {
        s, 0
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- the ".lck" companion ------------------------------------------------

// Opens an existing file read-write, or creates it exclusively; never
// through a link planted under the name.  -1 with errno set.
int open_or_create(const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// What lock_quorl_file answers when, after a wait, `needed` says the lock is
// no longer needed: what it was to be taken for has been done meanwhile.
constexpr int LCK_NOT_NEEDED = -2;

// The ".lck" lock: its descriptor, -1 (reported), or LCK_NOT_NEEDED.  A
// holder seen at each attempt is another process when many log in at once,
// each holding the lock a moment to look at the tables: after every wait
// `needed` (when given) looks again at what the lock is for, so that those
// who find the tables set up meanwhile go on without it instead of running
// out of attempts behind one another.
int lock_quorl_file(const char* path, int attempts,
                    const std::function<bool()>& needed = nullptr) {
    std::string lck = std::string(path) + ".lck";
    int fd = open_or_create(lck.c_str());
    if (fd < 0) {
        report(DBE_SHMLM, 558, "Error opening locking file %s: %s", lck.c_str(),
               std::strerror(errno));
        return -1;
    }
    pid_t previous = 0;
    int waits = 0;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) == 0) return fd;
        int err = errno;
        if (err != EAGAIN && err != EACCES) {
            report(DBE_SHMLM, 559, "Error: Unable to acquire lock on %s: %s", lck.c_str(),
                   std::strerror(err));
            close(fd);
            return -1;
        }
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK) continue;
        if ((previous != 0 && probe.l_pid == previous) || waits >= attempts) {
            report(DBE_SHMLM, 559, "Error: Unable to acquire lock on %s: %s", lck.c_str(),
                   std::strerror(err));
            close(fd);
            return -1;
        }
        previous = probe.l_pid;
        ++waits;
        sleep_seconds(g_proc.init_time);
        if (needed && !needed()) {
            close(fd);
            return LCK_NOT_NEEDED;
        }
    }
}

int unlock_quorl_file(const char* path, int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    int rc = 0;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        report(DBE_SHMLM, 560, "Error: Unable to unlock %s%s: %s", path, ".lck",
               std::strerror(errno));
        rc = -1;
    }
    if (close(fd) != 0) {
        report(DBE_SHMLM, 561, "Error: Unable to close %s%s: %s", path, ".lck",
               std::strerror(errno));
        rc = -1;
    }
    return rc;
}

// ---- file size and mapping -------------------------------------------------

int adjust_file_size(lm_handle* h, std::int64_t want) {
    struct stat st;
    if (fstat(h->fd, &st) != 0) {
        report(DBE_SHMLM, 635, "Unable to extend quorl file: %s", std::strerror(errno));
        return -1;
    }
    if (st.st_size < want) {
        // The blocks are reserved, not only the size changed: a segment
        // mapped over blocks the file system cannot give faults (SIGBUS) at
        // its first write instead of failing here.
        if (int err = posix_fallocate(h->fd, 0, want); err != 0) {
            report(DBE_SHMLM, 636, "Unable to extend quorl file: %s", std::strerror(err));
            return -1;
        }
        if (lseek(h->fd, 0, SEEK_SET) < 0) {
            report(DBE_SHMLM, 635, "Unable to extend quorl file: %s", std::strerror(errno));
            return -1;
        }
    } else if (st.st_size > want) {
        if (ftruncate(h->fd, want) != 0) {
            report(DBE_SHMLM, 637, "Unable to truncate quorl file: %s", std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

void unmap(lm_handle* h) {
    if (h->base) munmap(h->base, static_cast<std::size_t>(h->mapped));
    h->base = nullptr;
    h->mapped = 0;
}

// Maps the larger of the file size and the segment size; returns the file
// size (at least 1) or -1.
std::int64_t mmap_quorl_file(lm_handle* h) {
    struct stat st;
    if (fstat(h->fd, &st) != 0) {
        report(DBE_SHMLM, 630, "Login: mmap file: %s", std::strerror(errno));
        return -1;
    }
    std::int64_t len = std::max<std::int64_t>(st.st_size, h->g.size);
    if (h->base && h->mapped >= len) return std::max<std::int64_t>(st.st_size, 1);
    // A file of the right size may still lack its blocks (made sparse, or
    // sized on a full disk): they are reserved before the mapping is
    // written through.
    if (st.st_size > 0)
        if (int err = posix_fallocate(h->fd, 0, st.st_size); err != 0) {
            report(DBE_SHMLM, 636, "Unable to extend quorl file: %s", std::strerror(err));
            return -1;
        }
    unmap(h);
    for (int attempt = 0;; ++attempt) {
        void* p = mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED,
                       h->fd, 0);
        if (p != MAP_FAILED) {
            h->base = static_cast<unsigned char*>(p);
            h->mapped = len;
            break;
        }
        int err = errno;
        if (attempt == 0 && (err == EACCES || err == EAGAIN || err == ENOMEM)) {
            sleep_seconds(g_proc.init_time);
            continue;
        }
        report(DBE_SHMLM, attempt == 0 ? 563 : 562, "Unable to mmap quorl file %s: %s", h->path,
               std::strerror(err));
        return -1;
    }
    return std::max<std::int64_t>(st.st_size, 1);
}

std::int64_t file_size(lm_handle* h) {
    struct stat st;
    if (fstat(h->fd, &st) != 0) return -1;
    return st.st_size;
}

void set_geometry(lm_handle* h, int U, int F, int Q) {
    h->U = U;
    h->F = F;
    h->Q = Q;
    h->g = make_geometry(U, F, Q);
}

// ---- set-up ------------------------------------------------------------------

int init_mutex(pthread_mutex_t* m, bool robust) {
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc != 0) {
        report(DBE_SHMLM, 564, "pthread_mutexattr_init: %s", std::strerror(rc));
        return -1;
    }
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (robust) pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        report(DBE_SHMLM, 565, "pthread_mutex_init: %s", std::strerror(rc));
        return -1;
    }
    return 0;
}

int init_cond(pthread_cond_t* c) {
    pthread_condattr_t a;
    int rc = pthread_condattr_init(&a);
    if (rc != 0) {
        report(DBE_SHMLM, 566, "pthread_condattr_init: %s", std::strerror(rc));
        return -1;
    }
    pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    if (rc != 0) {
        report(DBE_SHMLM, 567, "pthread_cond_init: %s", std::strerror(rc));
        return -1;
    }
    return 0;
}

// `same_boot`: the tables replace ones of this boot whose roll-forward
// check had run (taken over, damaged, or of other sizes): no host crash lies
// between, so the database files hold every write the old tables saw, and
// the first open runs the activity-file check rather than a roll-forward
// (whose truncation of the journal would cut the entries of processes still
// at work on the old tables).
int initialize_taftab(lm_handle* h, bool same_boot) {
    seg s{h};
    struct stat st;
    if (h->taf_fd < 0 || fstat(h->taf_fd, &st) != 0) {
        report(DBE_SYSERR, 552, "%s", "");
        return -1;
    }
    for (int i = 0; i < h->U; ++i) {
        db_slot& d = s.db(i);
        d.inode = static_cast<std::int64_t>(st.st_ino);
        d.device = static_cast<std::int32_t>(st.st_dev);
        d.unused = 0;
        d.ctime = h->taf_time;
        d.ckpt_due = 0;
        d.first_user = -1;
        d.holdings = 0;
        d.rec_state = 1;
        d.ckpt_state = same_boot ? 1 : 0;
    }
    return 0;
}

// Sets the tables up (lm_layout.h).  The header as it lies in the file
// (4-byte fields unless noted):
//   0    set-up mark: 2 once set up (written last, after a fence)
//   4    system boot time at set-up
//   8    version stamp: the login time of the setting-up process; -1 marks
//        abandoned tables
//   12   the stamp the tables had when they were marked abandoned
//   16   segment mutex (process-shared, 48 bytes)
//   64   auxiliary mutex (40 bytes) and at 104 the auxiliary condition (48
//        bytes), used where no timed mutex lock exists
//   152  pid holding the segment mutex; negated after release; 0 never held
//   156  write counter (1)            160  checkpoint interval (300 s)
//   164  U                            168  user slots in use
//   172  U again (database slots)     176  database slots in use (1)
//   180  Q                            184  head of the free queue entries
//   188  user-bitmap bytes UB         192  file-bitmap bytes FB
//   196  bitmap-area bytes BL         200  F
//   204  file slots in use
// Then the user slots, database slots, file slots, queue entries and the
// bitmap area.  With new_mutexes the whole segment is cleared and the
// mutexes and conditions made anew; else they are kept.
void forget_image(lm_handle* h);

int initialize_memory(lm_handle* h, bool new_mutexes, std::int32_t version) {
    seg s{h};
    header& hd = s.hd();
    const geometry& g = h->g;
    // The stamp is a time in seconds; tables set up again within the second
    // of the ones they replace must still get a stamp of their own, or the
    // processes left on the old tables would take the new ones for theirs.
    // Tables of this boot whose roll-forward check is done (checkpoint state
    // past 0) need none again.
    const bool same_boot = hd.setup_mark == 2 && hd.boot_time == g_proc.boot_time &&
                           hd.maxusers == h->U && s.db(0).ckpt_state != 0;
    if (hd.setup_mark == 2) {
        const std::int32_t prev = hd.version == -1 ? hd.prev_version : hd.version;
        if (prev >= version && prev < INT32_MAX) version = prev + 1;
    }
    hd.setup_mark = 0;
    forget_image(h);
    if (new_mutexes) {
        std::memset(h->base, 0, static_cast<std::size_t>(g.size));
        hd.holder_pid = 0;
        if (init_mutex(&hd.mutex.obj, true) != 0 || init_mutex(&hd.aux_mutex.obj, false) != 0 ||
            init_cond(&hd.aux_cond.obj) != 0)
            return -1;
    } else {
        std::memset(h->base + g.users, 0, static_cast<std::size_t>(g.size - g.users));
    }
    hd.ckpt_interval = 300;
    hd.maxusers = h->U;
    hd.maxdbs = h->U;
    hd.maxqueue = h->Q;
    hd.ub = static_cast<std::int32_t>(g.ub);
    hd.fb = static_cast<std::int32_t>(g.fb);
    hd.bl = static_cast<std::int32_t>(g.bl);
    hd.maxfiles = h->F;
    hd.files_in_use = 0;
    hd.write_counter = 1;
    hd.users_in_use = 0;
    hd.dbs_in_use = 1;
    for (int i = 0; i < h->U; ++i) {
        user_slot& u = s.u(i);
        u.pid = -1;
        u.open_bm = static_cast<std::int32_t>((3 * i) * g.fb);
        u.held_bm = static_cast<std::int32_t>((3 * i + 1) * g.fb);
        u.req_bm = static_cast<std::int32_t>((3 * i + 2) * g.fb);
        u.db = -1;
        u.next = -1;
        u.timeout = 10;
        u.recovering = -1;
        if (init_cond(&u.cond.obj) != 0) return -1;
    }
    const std::int64_t fbase = 3 * std::int64_t(h->U) * g.fb;
    for (int j = 0; j < h->F; ++j) {
        file_slot& f = s.f(j);
        f.state = 'f';
        f.openers = static_cast<std::int32_t>(fbase + (2 * j) * g.ub);
        f.holders = static_cast<std::int32_t>(fbase + (2 * j + 1) * g.ub);
        f.queue = -1;
        f.ckpt_queue = -1;
        f.intent_holder = -1;
    }
    for (int k = 0; k < h->Q; ++k) {
        queue_entry& e = s.q(k);
        e.kind = 'f';
        e.user = -1;
        e.next = k + 1 < h->Q ? k + 1 : -1;
    }
    hd.free_head = h->Q > 0 ? 0 : -1;
    if (initialize_taftab(h, same_boot) != 0) return -1;
    hd.version = version;
    hd.boot_time = g_proc.boot_time;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    hd.setup_mark = 2;
    return 0;
}

// The geometry of the header's sizes, when they are within the limits and
// agree with its byte counts.
bool header_geometry(lm_handle* h, geometry& g) {
    const header& hd = seg{h}.hd();
    if (hd.maxusers < 1 || hd.maxusers > LM_MAX_USERS || hd.maxqueue < 1 ||
        hd.maxqueue > LM_MAX_QUEUE || hd.maxfiles < 1 || hd.maxfiles > 32767)
        return false;
    g = make_geometry(hd.maxusers, hd.maxfiles, hd.maxqueue);
    return g.ub == hd.ub && g.fb == hd.fb && g.bl == hd.bl;
}

// The header's sizes, when they describe a segment this file can hold.
bool header_sizes_sane(lm_handle* h, std::int64_t fsize) {
    geometry g;
    return header_geometry(h, g) && g.size <= fsize && g.size <= h->mapped;
}

// Tables set up by a build that kept no before image: the file ends where
// the tables do.  Processes of that build may be at work on them, so they
// are not set up anew; the file is grown to hold the image (the tables stay
// where they are).  Such a process dying in the mutex leaves no image of its
// own, and its tables are given up as before (put_tables_back).  Under the
// ".lck" lock; true when the file was grown.
bool grow_for_the_image(lm_handle* h, std::int64_t fsize) {
    const header& hd = seg{h}.hd();
    geometry g;
    if (fsize < static_cast<std::int64_t>(HEADER_SIZE) || hd.setup_mark != 2 ||
        hd.boot_time != g_proc.boot_time || hd.version == -1 || !header_geometry(h, g) ||
        fsize < g.undo || fsize >= g.size)
        return false;
    // Mapped again over the file as grown (mmap_quorl_file maps at least
    // the file).
    return adjust_file_size(h, g.size) == 0 && mmap_quorl_file(h) >= 0;
}

// Whether every offset and index the tables hold is where the set-up put it
// or inside its table, and every list ends: the table operations follow
// them unchecked, so damaged ones would write through wild offsets or walk
// a list that loops.  The header's sizes must be sane (header_sizes_sane);
// the segment mutex is held, so no operation is half done.
bool tables_sound(lm_handle* h) {
    const unsigned char* base = h->base;
    const header& hd = *reinterpret_cast<const header*>(base);
    const int U = hd.maxusers, F = hd.maxfiles, Q = hd.maxqueue;
    const geometry g = make_geometry(U, F, Q);
    auto in = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v < hi; };
    if (!in(hd.users_in_use, 0, U + 1) || !in(hd.files_in_use, 0, F + 1) || hd.maxdbs != U ||
        hd.dbs_in_use != 1 || !in(hd.free_head, -1, Q))
        return false;
    auto user = [&](int i) { return reinterpret_cast<const user_slot*>(base + g.users) + i; };
    auto file = [&](int j) { return reinterpret_cast<const file_slot*>(base + g.files) + j; };
    auto entry = [&](int k) { return reinterpret_cast<const queue_entry*>(base + g.queue) + k; };
    for (int i = 0; i < U; ++i) {
        const user_slot& u = *user(i);
        if (u.open_bm != 3 * i * g.fb || u.held_bm != (3 * i + 1) * g.fb ||
            u.req_bm != (3 * i + 2) * g.fb || !in(u.db, -1, 1) || !in(u.next, -1, U) ||
            !in(u.recovering, -1, U) || !in(u.state, 0, 10) || !in(u.pending, 0, F + 1) ||
            !std::memchr(u.name, 0, sizeof u.name) ||
            !std::memchr(u.commit_file, 0, sizeof u.commit_file))
            return false;
    }
    const db_slot& d = *reinterpret_cast<const db_slot*>(base + g.dbs);
    if (!in(d.first_user, -1, U) || !in(d.rec_state, 0, 4) || !in(d.ckpt_state, 0, 4) ||
        d.holdings < 0)
        return false;
    const std::int64_t fbase = 3 * std::int64_t(U) * g.fb;
    for (int j = 0; j < F; ++j) {
        const file_slot& f = *file(j);
        if (f.openers != fbase + 2 * j * g.ub || f.holders != fbase + (2 * j + 1) * g.ub ||
            !in(f.queue, -1, Q) || !in(f.ckpt_queue, -1, Q) || !in(f.intent_holder, -1, U) ||
            !std::strchr("frwxiRX", f.state) || f.state == 0)
            return false;
    }
    for (int k = 0; k < Q; ++k)
        if (!in(entry(k)->next, -1, Q) || !in(entry(k)->user, -1, U)) return false;
    // Each queue entry lies on one list at most: the free list or one queue.
    std::vector<char> seen(static_cast<std::size_t>(Q), 0);
    auto walk = [&](std::int32_t head) {
        for (std::int32_t e = head; e >= 0; e = entry(e)->next) {
            if (seen[static_cast<std::size_t>(e)]) return false;
            seen[static_cast<std::size_t>(e)] = 1;
        }
        return true;
    };
    if (!walk(hd.free_head)) return false;
    for (int j = 0; j < F; ++j)
        if (!walk(file(j)->queue) || !walk(file(j)->ckpt_queue)) return false;
    std::vector<char> listed(static_cast<std::size_t>(U), 0);
    for (std::int32_t i = d.first_user; i >= 0; i = user(i)->next) {
        if (listed[static_cast<std::size_t>(i)]) return false;
        listed[static_cast<std::size_t>(i)] = 1;
    }
    return true;
}

// Whether the tables in the file can be used as they are.
int tables_usable(lm_handle* h, std::int64_t size, bool& usable) {
    usable = false;
    if (size < static_cast<std::int64_t>(HEADER_SIZE)) return 0;
    const header& hd = seg{h}.hd();
    if (hd.setup_mark != 2) return 0;
    if (g_proc.boot_time == 0) {
        report(DBE_SHMLM, 570, "Internal error: checking header with uninitialized boot time.");
        return -1;
    }
    // Tables that do not fit the file (cut short, or sizes beyond reason)
    // would be read past its end: they are set up anew like missing ones.
    usable = hd.boot_time == g_proc.boot_time && hd.version != -1 && header_sizes_sane(h, size);
    return 0;
}

// Guarantees: a slot in the user table with this process's id, or -1 with
// the table full even after dead users were logged out.
int really_login(lm_handle* h, const char* user_id, bool dead_found) {
    seg s{h};
    header& hd = s.hd();
    if (dead_found) clean_dead_users(h);
    for (int round = 0; round < 2; ++round) {
        int slot = -1;
        for (int i = 0; i < hd.users_in_use; ++i) {
            if (s.u(i).name[0] == '\0') {
                slot = i;
                break;
            }
        }
        if (slot < 0 && hd.users_in_use < h->U) slot = hd.users_in_use++;
        if (slot >= 0) {
            user_slot& u = s.u(slot);
            std::memset(u.name, 0, sizeof u.name);
            std::strncpy(u.name, user_id, sizeof u.name - 1);
            u.pid = own_pid();
            s.zero(u.open_bm, h->g.fb);
            s.zero(u.held_bm, h->g.fb);
            s.zero(u.req_bm, h->g.fb);
            u.pending = 0;
            u.waiting = 0;
            u.timeout = 10;
            u.deadline = 0;
            u.db = 0;
            u.state = 1;
            u.recovering = -1;
            u.commit_file[0] = '\0';
            // Only this slot's owner waits on its condition: a waiter that died
            // with the slot's previous owner must not swallow our signals.  The
            // condition is made afresh over cleared memory, not destroyed
            // first: destroying waits for its waiters, and a dead one never
            // comes back.
            std::memset(&u.cond, 0, sizeof u.cond);
            init_cond(&u.cond.obj);
            u.next = s.db(0).first_user;
            s.db(0).first_user = slot;
            return slot;
        }
        if (round == 0) {
            report(DBE_SHMLM, 569, "User table full - looking for dead users");
            clean_dead_users(h);
        }
    }
    report(DBE_SHMLM, 568, "User table full (maxusers = %d)", h->U);
    return -1;
}

// A dead holder of the segment mutex: the tables are marked abandoned and,
// when nobody else uses them, the mutex is destroyed, so the login sets
// everything up again (result 5).  `holding`: this process got the mutex back
// from the dead holder; `force`: the mutex is beyond repair.  0 when the
// holder turns out to be alive after all (try again).
int take_over(lm_handle* h, bool holding, bool force) {
    seg s{h};
    header& hd = s.hd();
    // Waiting for the lock, the takeover is still needed while the dead
    // holder is recorded (another process may have taken over meanwhile).
    auto still_dead = [&] {
        const int holder = hd.holder_pid;
        return holder > 0 && holder != own_pid() && !shm_is_live_process(holder);
    };
    int lfd = lock_quorl_file(h->path, LCK_ATTEMPTS,
                              holding || force ? std::function<bool()>() : still_dead);
    if (lfd == LCK_NOT_NEEDED) return 0;
    if (lfd < 0) {
        if (holding) pthread_mutex_unlock(&hd.mutex.obj);
        return DBE_SYSERR;
    }
    int holder = hd.holder_pid;
    bool dead_holder = holder > 0 && holder != own_pid() && !shm_is_live_process(holder);
    if (!holding && !force && !dead_holder) {
        unlock_quorl_file(h->path, lfd);
        return 0;
    }
    if (hd.version != -1) hd.prev_version = hd.version;
    hd.version = -1;
    hd.holder_pid = -own_pid();
    bool others = shm_check_for_live_users(h);
    if (holding) pthread_mutex_unlock(&hd.mutex.obj);
    if (!others) {
        if (!holding && !force) {
            int rc = pthread_mutex_unlock(&hd.mutex.obj);
            if (rc != 0 && rc != EPERM) {
                sleep_seconds(1);
                rc = pthread_mutex_unlock(&hd.mutex.obj);
                if (rc != 0 && rc != EPERM)
                    report(DBE_SHMLM, 614, "Can't unlock mutex from pid %d: %s", holder,
                           std::strerror(rc));
            }
        }
        // A mutex beyond repair is not destroyed: the set-up that follows
        // makes it afresh over cleared memory.
        int rc = force ? 0 : pthread_mutex_destroy(&hd.mutex.obj);
        if (rc != 0) {
            sleep_seconds(1);
            rc = pthread_mutex_destroy(&hd.mutex.obj);
            if (rc != 0)
                report(DBE_SHMLM, 615, "Can't destroy mutex from pid %d: %s", holder,
                       std::strerror(rc));
        }
        // The auxiliary condition is not destroyed: destroying waits for its
        // waiters, and one that died waiting never comes back.  The set-up
        // that follows makes it afresh.
        if (!g_proc.timedlock) pthread_mutex_destroy(&hd.aux_mutex.obj);
    }
    unlock_quorl_file(h->path, lfd);
    return 5;
}

// The segment mutex did not come within the wait while logging in.
int login_timedout(lm_handle* h, int& attempts) {
    int holder = seg{h}.hd().holder_pid;
    // Held by nobody alive, or damaged into looking held: with no live
    // process logged in, nobody can give it back; the tables are set up
    // anew rather than waited on.
    if (!shm_check_for_live_users(h) && (holder <= 0 || !shm_is_live_process(holder)))
        return take_over(h, false, true);
    if (holder <= 0 || shm_is_live_process(holder)) {
        if (++attempts >= MAX_LOCK_ATTEMPTS) {
            report(DBE_SHMLM, 616,
                   "Process %d timed out (%d tries) waiting for shared-memory lock on login.",
                   own_pid(), attempts);
            return DBE_SYSERR;
        }
        return 0;
    }
    return take_over(h, false, false);
}

// One attempt at the mutex, bounded by the wait.
int timed_acquire(lm_handle* h) {
    header& hd = seg{h}.hd();
    struct timespec until = deadline_after_ms(MUTEX_WAIT_SECONDS * 1000L);
    if (g_proc.timedlock) return g_proc.timedlock(&hd.mutex.obj, &until);
    // Without a timed lock: try, and wait on the auxiliary condition between
    // tries until the deadline.
    pthread_mutex_lock(&hd.aux_mutex.obj);
    int rc;
    for (;;) {
        rc = pthread_mutex_trylock(&hd.mutex.obj);
        if (rc != EBUSY) break;
        if (pthread_cond_timedwait(&hd.aux_cond.obj, &hd.aux_mutex.obj, &until) == ETIMEDOUT) {
            rc = pthread_mutex_trylock(&hd.mutex.obj);
            if (rc == EBUSY) rc = ETIMEDOUT;
            break;
        }
    }
    pthread_mutex_unlock(&hd.aux_mutex.obj);
    return rc;
}

// The tables this login knows: not abandoned, same version stamp.
// `found_first`: the changed-version text names the stamp found first.
int version_check(lm_handle* h, int msg_invalid, const char* invalid_text, int msg_changed,
                  const char* changed_fmt, bool found_first) {
    const header& hd = seg{h}.hd();
    if (hd.version == -1) {
        report(DBE_SHMLM, msg_invalid, "%s", invalid_text);
        return -1;
    }
    if (hd.version != h->version) {
        unsigned found = static_cast<unsigned>(hd.version),
                 mine = static_cast<unsigned>(h->version);
        report(DBE_SHMLM, msg_changed, changed_fmt, found_first ? found : mine,
               found_first ? mine : found);
        return -1;
    }
    return 0;
}

// ---- the before image ------------------------------------------------------------
//
// A process killed while it holds the segment mutex may leave the tables
// half changed: a queue entry taken off the free list and not yet queued, a
// lock granted in one bitmap and not in the other, a count moved and its
// table not.  The robust mutex passes to the next process, which cannot tell
// how far the dead one got.  So every holder first copies what it may
// change into the before image (lm_layout.h) and only then records its pid
// as the holder; the next one to get the mutex with a dead holder's pid
// still recorded puts the tables back from the image.
//
// Why that is safe:
// - The holder's pid is written after the image is complete (a fence
//   between), so a recorded dead holder always has a whole image; one killed
//   while it copied has not recorded itself, and the tables are untouched.
//   The image names the pid that took it, and only the image of the dead
//   holder itself is put back: a holder that recorded itself without one
//   leaves an earlier holder's image, older than changes others act on.
// - The image is the tables as they stood when the dead process took the
//   mutex (or took it back in a timed wait), a state every process has seen
//   whole: put back, the dead holder's call never happened, as if it had
//   been killed just before it, which is how every other dead process is
//   met: it is logged out as dead by the ordinary login and lock paths,
//   handing a commit it had named to a live process for recovery.
// - Nothing the dead call did outside the tables needs undoing: its reply
//   went to a process that is gone, and the wake-ups it sent only make
//   waiters look at their state again.  A commit it was naming (l_trcommit)
//   is not named: it died before the activity-file entry that follows, so
//   that commit never happened; a commit it was ending (l_trend) stays
//   named, its write locks kept, and is replayed from its overflow file,
//   whose pages are those already written.
// - The restorer records itself as holder only after the tables are put
//   back, with the negated pid in between: killed while it puts them back,
//   the dead holder's pid and image stay for the next.
// - Live processes keep their locks, so nobody is granted a lock that a live
//   process still believes it holds, and a commit under way past its commit
//   point finishes under its own write locks.
// - The mutexes and conditions are not in the image (they are in use);
//   slots past the counts in use are not either: every slot is set up
//   afresh when it is taken.  Tables set up again under the mutex
//   (initialize_memory) clear the image first; a holder killed there, or an
//   image that does not fit the tables, leaves the tables to the takeover
//   as before.

struct image_head {
    std::int32_t valid;
    std::int32_t users, files;  // slots in use when it was taken
    std::int32_t U, F, Q;
    std::int32_t taker;  // pid of the holder that took it
    std::int32_t unused;
};
static_assert(sizeof(image_head) == 32);
static_assert(offsetof(image_head, taker) == UNDO_TAKER);
constexpr std::size_t IMAGE_HEADER_A = 32, IMAGE_HEADER_B = 48, IMAGE_DB = 104;
constexpr std::size_t HEADER_B_AT = offsetof(header, write_counter);
static_assert(IMAGE_HEADER_B + (HEADER_SIZE - HEADER_B_AT) <= IMAGE_DB);
static_assert(IMAGE_DB + DB_SIZE == UNDO_HEAD);

image_head& image_of(lm_handle* h) {
    return *reinterpret_cast<image_head*>(h->base + h->g.undo);
}

// The handle to reach the image through: `h` when its sizes are the
// tables', else `other` given the tables' sizes (a login that has not
// adopted them yet); null when the tables' sizes do not fit the file.
lm_handle* image_handle(lm_handle* h, lm_handle& other) {
    const header& hd = seg{h}.hd();
    if (hd.maxusers == h->U && hd.maxfiles == h->F && hd.maxqueue == h->Q &&
        h->g.size <= h->mapped)
        return h;
    if (!header_sizes_sane(h, file_size(h))) return nullptr;
    other = *h;
    set_geometry(&other, hd.maxusers, hd.maxfiles, hd.maxqueue);
    return &other;
}

// Copies the tables into the image (`save`) or back from it, for `users`
// user slots and `files` file slots in use.
void image_copy(lm_handle* h, bool save, int users, int files) {
    const geometry& g = h->g;
    unsigned char* const t = h->base;
    unsigned char* const im = h->base + g.undo;
    auto move = [&](std::int64_t at_table, std::int64_t at_image, std::int64_t n) {
        if (n <= 0) return;
        unsigned char* a = t + at_table;
        unsigned char* b = im + at_image;
        if (save)
            std::memcpy(b, a, static_cast<std::size_t>(n));
        else
            std::memcpy(a, b, static_cast<std::size_t>(n));
    };
    move(0, IMAGE_HEADER_A, offsetof(header, mutex));
    move(HEADER_B_AT, IMAGE_HEADER_B, HEADER_SIZE - HEADER_B_AT);
    move(g.dbs, IMAGE_DB, DB_SIZE);
    std::int64_t at = UNDO_HEAD;
    for (int i = 0; i < users; ++i)
        move(g.users + std::int64_t(USER_SIZE) * i, at + std::int64_t(UNDO_USER) * i, UNDO_USER);
    at += std::int64_t(UNDO_USER) * h->U;
    for (int i = 0; i < users; ++i) {
        // A commit file is copied up to its end only: most are empty.
        char* table = reinterpret_cast<char*>(t + g.users + std::int64_t(USER_SIZE) * i +
                                              offsetof(user_slot, commit_file));
        char* image = reinterpret_cast<char*>(im + at + std::int64_t(UNDO_COMMIT) * i);
        const char* from = save ? table : image;
        char* to = save ? image : table;
        const std::size_t n = strnlen(from, UNDO_COMMIT - 1);
        std::memcpy(to, from, n);
        to[n] = '\0';
    }
    at += std::int64_t(UNDO_COMMIT) * h->U;
    move(g.files, at, std::int64_t(FILE_SIZE) * files);
    at += std::int64_t(FILE_SIZE) * h->F;
    // Of the queue entries only the queued ones are kept, each at its own
    // index: the free list is made again from the others when the tables
    // are put back (which free entry is taken first means nothing).  The
    // file slots are the same in the tables and the image by then.
    auto* const table_q = reinterpret_cast<queue_entry*>(t + g.queue);
    auto* const image_q = reinterpret_cast<queue_entry*>(im + at);
    const queue_entry* from = save ? table_q : image_q;
    queue_entry* to = save ? image_q : table_q;
    std::vector<char> queued(save ? 0 : static_cast<std::size_t>(h->Q), 0);
    const auto* fslots = reinterpret_cast<const file_slot*>(t + g.files);
    for (int j = 0; j < files; ++j)
        for (std::int32_t head : {fslots[j].queue, fslots[j].ckpt_queue}) {
            int steps = 0;
            for (std::int32_t e = head; e >= 0 && e < h->Q && steps <= h->Q;
                 e = from[e].next, ++steps) {
                to[e] = from[e];
                if (!save) queued[static_cast<std::size_t>(e)] = 1;
            }
        }
    if (!save) {
        std::int32_t* link = &reinterpret_cast<header*>(t)->free_head;
        for (int k = 0; k < h->Q; ++k) {
            if (queued[static_cast<std::size_t>(k)]) continue;
            table_q[k].kind = 'f';
            table_q[k].user = -1;
            *link = k;
            link = &table_q[k].next;
        }
        *link = -1;
    }
    at += round8(std::int64_t(QUEUE_SIZE) * h->Q);
    move(g.bitmaps, at, 3 * g.fb * users);
    const std::int64_t file_bitmaps = 3 * std::int64_t(h->U) * g.fb;
    move(g.bitmaps + file_bitmaps, at + file_bitmaps, 2 * g.ub * files);
}

// Before the tables are set up again in place: a holder killed meanwhile
// leaves no image to put back.
void forget_image(lm_handle* h) {
    lm_handle other;
    if (lm_handle* ih = image_handle(h, other)) image_of(ih).valid = 0;
}

// Records this process as the holder of the segment mutex (held), once the
// image of the tables as they stand is complete.
void become_holder(lm_handle* h) {
    header& hd = seg{h}.hd();
    lm_handle other;
    if (lm_handle* th = image_handle(h, other)) {
        image_head& ih = image_of(th);
        ih.valid = 0;
        const int users = std::clamp(hd.users_in_use, 0, th->U);
        const int files = std::clamp(hd.files_in_use, 0, th->F);
        image_copy(th, true, users, files);
        ih.users = users;
        ih.files = files;
        ih.U = th->U;
        ih.F = th->F;
        ih.Q = th->Q;
        ih.taker = own_pid();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        ih.valid = 1;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&hd.holder_pid, own_pid(), __ATOMIC_SEQ_CST);
}

// With the mutex got back from a holder that died in a call (its pid still
// recorded): the tables put back from its image.  False when the image
// cannot be used (the tables are then as the dead holder left them) or the
// tables put back are not sound after all; either way they are given up.
bool put_tables_back(lm_handle* h) {
    header& hd = seg{h}.hd();
    lm_handle other;
    lm_handle* th = image_handle(h, other);
    if (!th) return false;
    const image_head& ih = image_of(th);
    // The image must be the dead holder's own: a holder that took the mutex
    // without writing one (a build of the tables without the image, or one
    // whose mapping did not reach it) leaves the image of an earlier
    // holder, taken before changes that live processes act on.
    const int dead = hd.holder_pid;
    if (ih.valid != 1 || ih.taker != dead || ih.U != th->U || ih.F != th->F || ih.Q != th->Q ||
        ih.users < 0 || ih.users > th->U || ih.files < 0 || ih.files > th->F)
        return false;
    image_copy(th, false, ih.users, ih.files);
    if (!tables_sound(h)) return false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&hd.holder_pid, -own_pid(), __ATOMIC_SEQ_CST);
    note(575, 1, "lock tables in %s put back as they were before pid %d died holding their lock",
         h->path, dead);
    return true;
}

// A dead holder's tables that cannot be put back: marked abandoned, so that
// every process logged in to them logs in again and the next login sets
// them up anew (the takeover).  Held; the caller gives the mutex back.
void abandon_tables(lm_handle* h) {
    header& hd = seg{h}.hd();
    if (hd.version != -1) hd.prev_version = hd.version;
    hd.version = -1;
    hd.holder_pid = -own_pid();
}

}  // namespace

namespace lm_detail {

// The process id, asked once per process: every segment call compares
// holders with it.  A forked child asks again.
namespace {
int cached_pid = 0;
void forget_pid() {
    cached_pid = 0;
}
}  // namespace

int own_pid() {
    if (cached_pid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
        if (!registered) return static_cast<int>(getpid());
        cached_pid = static_cast<int>(getpid());
    }
    return cached_pid;
}

std::int32_t now() {
    return static_cast<std::int32_t>(time(nullptr));
}

}  // namespace lm_detail

void lm_detail::use_timed_lock(bool on) {
    first_login_settings();
    g_proc.timedlock =
        on ? reinterpret_cast<timedlock_fn>(dlsym(RTLD_DEFAULT, "pthread_mutex_timedlock"))
           : nullptr;
}

void lm_detail::reread_settings() {
    g_proc.initialised = false;
    first_login_settings();
}

int lm_deaduser_factor() {
    return g_proc.deadfactor;
}
int lm_quorl_init_time() {
    return g_proc.init_time;
}

// ---- segment mutex -------------------------------------------------------------

// Guarantees: 0 only with the segment mutex held by this process and the
// tables of the version it logged in with.
int shm_lock(lm_handle* h, int login) {
    if (!h || !h->base) {
        report(DBE_SHMLM, 606, "Shared memory not mapped");
        return DBE_SYSERR;
    }
    header& hd = seg{h}.hd();
    if (!login && version_check(h, 607, "Shared memory version invalid.", 608,
                                "Shared memory version changed on lock from %x to %x.", false) != 0)
        return DBE_SYSERR;
    int attempts = 0;
    bool owner_died = false;
    for (;;) {
        int rc = timed_acquire(h);
        if (rc == EOWNERDEAD) {
            // The holder died inside a call; what it left is judged below by
            // the holder pid it recorded.
            pthread_mutex_consistent(&hd.mutex.obj);
            owner_died = true;
            rc = 0;
        }
        if (rc == ETIMEDOUT) {
            if (login) {
                int r = login_timedout(h, attempts);
                if (r != 0) return r;
                continue;
            }
            int holder = hd.holder_pid;
            if (holder <= 0 || shm_is_live_process(holder)) {
                if (++attempts >= MAX_LOCK_ATTEMPTS) {
                    report(DBE_SHMLM, 613,
                           "Process %d timed out (%d tries) waiting for shared-memory lock.",
                           own_pid(), attempts);
                    return DBE_SYSERR;
                }
                continue;
            }
            return DBE_SYSERR;
        }
        if (rc == ENOTRECOVERABLE && login) return take_over(h, false, true);
        // A damaged mutex may refuse outright; the same holds as for one
        // that never comes (login_timedout).
        if (rc != 0 && login && !shm_check_for_live_users(h)) return take_over(h, false, true);
        if (rc != 0) {
            report(DBE_SHMLM, 643, "Problem acquiring shared-memory mutex: %s", std::strerror(rc));
            return DBE_SYSERR;
        }
        break;
    }
    // With the mutex.  A holder's pid still recorded is a process that died
    // holding it: its tables are put back (put_tables_back) and the call
    // goes on.  It may be this process's own pid, given again to a process
    // after the one that had it died in the mutex (the mutex says so).
    const bool stranded = hd.holder_pid > 0 && (hd.holder_pid != own_pid() || owner_died);
    const bool put_back = stranded && put_tables_back(h);
    h->tables_put_back = put_back;
    if (login) {
        if (stranded && !put_back) return take_over(h, true, false);
    } else {
        int bad = version_check(h, 609, "Shared memory version invalid.", 610,
                                "Shared memory version changed: %x found, %x expected.", true);
        if (bad == 0 && stranded && !put_back) {
            report(DBE_SHMLM, 611, "Shared memory corrupted, pid %d stranded lock", hd.holder_pid);
            abandon_tables(h);
            bad = -1;
        }
        if (bad != 0) {
            int rc = pthread_mutex_unlock(&hd.mutex.obj);
            if (rc != 0)
                report(DBE_SHMLM, 612, "Can't unlock mutex from pid %d: %s", own_pid(),
                       std::strerror(rc));
            return DBE_SYSERR;
        }
    }
    become_holder(h);
    // The dead holder is logged out at once, like any dead process found (a
    // login does so once it has the tables' sizes, in really_login).
    if (put_back && !login) handle_dead_users(h);
    if (lm_locked_test_hook) lm_locked_test_hook();
    return 0;
}

int shm_unlock(lm_handle* h) {
    header& hd = seg{h}.hd();
    if (hd.holder_pid != own_pid()) {
        report(DBE_SHMLM, 617, "Shared memory corrupted, pid %d smashed lock", hd.holder_pid);
        return DBE_SYSERR;
    }
    hd.holder_pid = -own_pid();
    int rc = pthread_mutex_unlock(&hd.mutex.obj);
    if (rc == 0 && !g_proc.timedlock) {
        pthread_mutex_lock(&hd.aux_mutex.obj);
        pthread_cond_broadcast(&hd.aux_cond.obj);
        pthread_mutex_unlock(&hd.aux_mutex.obj);
    }
    if (rc != 0) {
        report(DBE_SHMLM, 618, "Can't unlock mutex from pid %d: %s", own_pid(), std::strerror(rc));
        return DBE_SYSERR;
    }
    return 0;
}

int shm_sleep(lm_handle* h, pthread_cond_t* cond, int milliseconds) {
    header& hd = seg{h}.hd();
    if (hd.holder_pid != own_pid()) {
        report(DBE_SHMLM, 624, "Shared memory corrupted, pid %d smashed lock", hd.holder_pid);
        return DBE_SYSERR;
    }
    hd.holder_pid = -own_pid();
    struct timespec until = deadline_after_ms(std::max(milliseconds, 1));
    int rc = pthread_cond_timedwait(cond, &hd.mutex.obj, &until);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&hd.mutex.obj);
        rc = 0;
    }
    if (rc != 0 && rc != ETIMEDOUT) {
        report(DBE_SHMLM, 645, "Problem acquiring conditional mutex: %s", std::strerror(rc));
        return DBE_SYSERR;
    }
    int bad = version_check(h, 625, "Shared memory version invalid", 626,
                            "Shared memory version changed on wakeup from %x to %x.", false);
    // Back with the mutex, from a holder that died with it: as in shm_lock.
    const bool stranded = bad == 0 && hd.holder_pid > 0;
    const bool put_back = stranded && put_tables_back(h);
    if (stranded && !put_back) {
        report(DBE_SHMLM, 627, "Shared memory corrupted, pid %d stranded lock", hd.holder_pid);
        abandon_tables(h);
        bad = -1;
    }
    if (bad != 0) {
        pthread_mutex_unlock(&hd.mutex.obj);
        return DBE_SYSERR;
    }
    become_holder(h);
    if (rc == ETIMEDOUT || put_back) clean_dead_users(h);
    return 0;
}

int shm_wakeup(lm_handle* h, int user) {
    int rc = pthread_cond_signal(&seg{h}.u(user).cond.obj);
    if (rc != 0) {
        report(DBE_SHMLM, 623, "pthread_cond_signal: %s", std::strerror(rc));
        return DBE_SYSERR;
    }
    return 0;
}

// ---- dead processes ---------------------------------------------------------------

bool shm_is_live_process(int pid) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) {
        if (errno == ENOENT || errno == ESRCH) {
            // /proc may hide the processes of other users: ask the kernel
            // before taking a missing entry for a dead process.
            return kill(pid, 0) == 0 || errno == EPERM;
        }
        report(DBE_SHMLM, 640, "System error checking for DB clients: %s", std::strerror(errno));
        return true;
    }
    // "pid (comm) S ppid pgrp session tty tpgid flags ...": a zombie has
    // ended already, and one flagged as exiting (PF_EXITING) never runs
    // again.  The flag is set before the process's robust mutexes are handed
    // on, so a holder killed in the segment mutex is dead to the process
    // that gets the mutex from it, not alive until its exit is done.
    constexpr unsigned PF_EXITING_FLAG = 0x4;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren && close_paren[1] == ' ') {
        char st = close_paren[2];
        if (st == 'Z' || st == 'X') return false;
        unsigned flags = 0;
        if (std::sscanf(close_paren + 2, "%*c %*d %*d %*d %*d %*d %u", &flags) == 1 &&
            (flags & PF_EXITING_FLAG))
            return false;
    }
    return true;
}

namespace {
bool user_is_dead(const user_slot& u) {
    return u.pid != -1 && (u.pid <= 0 || !shm_is_live_process(u.pid));
}
}  // namespace

bool find_dead_users(lm_handle* h) {
    seg s{h};
    int n = std::min(s.hd().users_in_use, h->U);
    for (int i = 0; i < n; ++i)
        if (s.u(i).name[0] != '\0' && user_is_dead(s.u(i))) return true;
    return false;
}

void clean_dead_users(lm_handle* h) {
    seg s{h};
    for (int i = 0; i < std::min(s.hd().users_in_use, h->U); ++i) {
        if (s.u(i).name[0] != '\0' && user_is_dead(s.u(i))) logout_user(s, i);
    }
}

void handle_dead_users(lm_handle* h) {
    if (find_dead_users(h)) clean_dead_users(h);
}

bool shm_check_for_live_users(lm_handle* h) {
    seg s{h};
    int n = std::min(s.hd().users_in_use, h->U);
    for (int i = 0; i < n; ++i) {
        const user_slot& u = s.u(i);
        if (u.pid > 0 && u.pid != own_pid() && shm_is_live_process(u.pid)) return true;
    }
    return false;
}

// ---- login ------------------------------------------------------------------------

void lm_limit_sizes(int& maxusers, int& maxqueue) {
    if (maxusers <= 0) maxusers = LM_DEFAULT_USERS;
    if (maxqueue <= 0) maxqueue = LM_DEFAULT_QUEUE;
    if (maxusers > LM_MAX_USERS) {
        note(571, 1, "lock manager user table size %d exceeds %d, using %d", maxusers, LM_MAX_USERS,
             LM_MAX_USERS);
        maxusers = LM_MAX_USERS;
    }
    if (maxqueue > LM_MAX_QUEUE) {
        note(572, 1, "lock manager queue size %d exceeds %d, using %d", maxqueue, LM_MAX_QUEUE,
             LM_MAX_QUEUE);
        maxqueue = LM_MAX_QUEUE;
    }
}

std::int64_t lm_segment_size(int maxusers, int maxfiles, int maxqueue) {
    return make_geometry(maxusers, maxfiles, maxqueue).size;
}

namespace {

void close_handle(lm_handle* h) {
    unmap(h);
    if (h->fd >= 0 && close(h->fd) != 0)
        report(DBE_SHMLM, 554, "Unable to close %s: %s", h->path, std::strerror(errno));
    h->fd = -1;
}

// Steps 3 to 7 of a login; the slot or -1.
// Guarantees: on success the tables are usable, of the sizes in use, and the
// process has a user slot; the segment mutex is not held on return.
int login_steps(lm_handle* h, const lm_login_info& info) {
    h->fd = open_or_create(h->path);
    if (h->fd < 0) {
        report(DBE_SHMLM, 556, "Error opening lockmgr file %s: %s", h->path, std::strerror(errno));
        return -1;
    }
    for (int round = 0; round < 2; ++round) {
        // Each look at the tables first maps all of the file: another login
        // may have set it up larger meanwhile.
        std::int64_t size = mmap_quorl_file(h);
        if (size < 0) return -1;
        bool usable = false;
        if (tables_usable(h, size, usable) != 0) return -1;
        // Waiting for the lock, the set-up is still needed while the tables
        // are not usable (another login may set them up meanwhile).
        auto unusable = [&] {
            const std::int64_t now_size = mmap_quorl_file(h);
            bool u = false;
            return now_size < 0 || tables_usable(h, now_size, u) != 0 || !u;
        };
        int lfd = usable ? LCK_NOT_NEEDED : lock_quorl_file(h->path, LCK_ATTEMPTS, unusable);
        if (lfd != LCK_NOT_NEEDED) {
            if (lfd < 0) return -1;
            size = file_size(h);
            if (size >= 0 && mmap_quorl_file(h) < 0) size = -1;
            if (size < 0) {
                std::perror("shm_login: MMAP file");
                unlock_quorl_file(h->path, lfd);
                return -1;
            }
            int rc = tables_usable(h, size, usable);
            if (rc == 0 && !usable && grow_for_the_image(h, size)) {
                size = file_size(h);
                rc = tables_usable(h, size, usable);
            }
            if (rc == 0 && !usable) {
                if (adjust_file_size(h, h->g.size) != 0 || mmap_quorl_file(h) < 0 ||
                    initialize_memory(h, true, h->version) != 0)
                    rc = -1;
            }
            if (unlock_quorl_file(h->path, lfd) != 0 || rc != 0) return -1;
        }
        bool dead = find_dead_users(h);
        int rc = shm_lock(h, 1);
        if (rc == 5) continue;
        if (rc != 0) return -1;
        header& hd = seg{h}.hd();
        if (hd.version == -1) {
            report(DBE_SHMLM, 553,
                   "shared-memory version not set, but there are live logged in users.");
            shm_unlock(h);
            return -1;
        }
        if (!header_sizes_sane(h, file_size(h)) || !tables_sound(h)) {
            // Damaged tables: marked abandoned and set up anew by the next
            // round, as those of a dead mutex holder are.
            note(574, 1, "lock tables in %s are damaged; they are set up anew", h->path);
            hd.prev_version = hd.version;
            hd.version = -1;
            shm_unlock(h);
            continue;
        }
        if (hd.maxusers != h->U || hd.maxqueue != h->Q || hd.maxfiles != h->F) {
            if (shm_check_for_live_users(h)) {
                if (!header_sizes_sane(h, file_size(h))) {
                    report(DBE_SHMLM, 573, "shared-memory tables in %s have unusable sizes",
                           h->path);
                    shm_unlock(h);
                    return -1;
                }
                set_geometry(h, hd.maxusers, hd.maxfiles, hd.maxqueue);
            } else {
                // Shrink or grow under the mutex; the mapping covers the new
                // size before the tables are written.
                forget_image(h);
                set_geometry(h, h->U, h->F, h->Q);
                if (adjust_file_size(h, h->g.size) != 0 || mmap_quorl_file(h) < 0 ||
                    initialize_memory(h, false, hd.version) != 0) {
                    shm_unlock(h);
                    return -1;
                }
            }
        }
        h->version = hd.version;
        // A holder met dead in the mutex may have looked alive before it.
        int slot = really_login(h, info.user_id, dead || h->tables_put_back);
        if (shm_unlock(h) != 0) return -1;
        return slot;
    }
    return -1;
}

}  // namespace

int shm_login(lm_handle** handle, const lm_login_info& info) {
    *handle = nullptr;
    first_login_settings();
    auto* h = new lm_handle{};
    h->fd = -1;
    h->taf_fd = info.taf_fd;
    h->taf_time = info.taf_time;
    std::snprintf(h->path, sizeof h->path, "%s", info.quorl_path ? info.quorl_path : "");
    int U = info.maxusers, Q = info.maxqueue;
    lm_limit_sizes(U, Q);
    set_geometry(h, U, LM_FILES, Q);

    int slot = -1;
    g_proc.boot_time = read_boot_time();
    if (g_proc.boot_time == 0) {
        report(DBE_SHMLM, 631, "Failed to get boot time");
    } else {
        time_t t = time(nullptr);
        if (t == static_cast<time_t>(-1)) {
            report(DBE_SHMLM, 629, "Error: Unable to determine system time: %s",
                   std::strerror(errno));
        } else {
            h->version = static_cast<std::int32_t>(t);
            slot = login_steps(h, info);
        }
    }
    if (slot < 0) {
        close_handle(h);
        report(DBE_SHMLM, 555, "Login failed for process %d, quorl file %s", own_pid(), h->path);
        delete h;
        return -1;
    }
    *handle = h;
    return slot;
}

// A dead holder of the mutex does not lose the login: the next process to
// take the mutex puts the tables back, and every lock stays.  Tables that
// could not be put back are marked abandoned (another stamp).
bool lm_login_lost(const lm_handle* h) {
    if (!h || !h->base) return false;
    const header& hd = *reinterpret_cast<const header*>(h->base);
    return hd.version != h->version;
}

int shm_close_lockmgr(lm_handle** handle) {
    lm_handle* h = handle ? *handle : nullptr;
    if (!h) return 0;
    int rc = 0;
    if (h->base && munmap(h->base, static_cast<std::size_t>(h->mapped)) != 0) {
        report(DBE_SHMLM, 639, "Unable to remove shared memory segment: %s", std::strerror(errno));
        rc = -1;
    }
    h->base = nullptr;
    if (h->fd >= 0 && close(h->fd) != 0) {
        report(DBE_SHMLM, 639, "Unable to remove shared memory segment: %s", std::strerror(errno));
        rc = -1;
    }
    delete h;
    *handle = nullptr;
    return rc;
}

// ---- views --------------------------------------------------------------------------

bool lm_view_segment(const lm_handle* h, lm_segment_view& out) {
    if (!h || !h->base) return false;
    seg s{const_cast<lm_handle*>(h)};
    const header& hd = s.hd();
    out.version = hd.version;
    out.boot_time = hd.boot_time;
    out.setup_mark = hd.setup_mark;
    out.write_counter = hd.write_counter;
    out.maxusers = hd.maxusers;
    out.maxqueue = hd.maxqueue;
    out.maxfiles = hd.maxfiles;
    out.users_in_use = hd.users_in_use;
    out.files_in_use = hd.files_in_use;
    out.recovery_state = s.db(0).rec_state;
    out.checkpoint_state = s.db(0).ckpt_state;
    out.holdings = s.db(0).holdings;
    out.size = h->g.size;
    return true;
}

bool lm_view_user(const lm_handle* h, int user, lm_user_view& out) {
    if (!h || !h->base || user < 0 || user >= h->U) return false;
    const user_slot& u = seg{const_cast<lm_handle*>(h)}.u(user);
    std::memcpy(out.name, u.name, sizeof out.name);
    out.name[15] = '\0';
    out.pid = u.pid;
    out.state = u.state;
    out.pending = u.pending;
    out.waiting = u.waiting;
    out.timeout = u.timeout;
    out.recovering = u.recovering;
    std::memcpy(out.commit_file, u.commit_file, sizeof out.commit_file);
    out.commit_file[sizeof out.commit_file - 1] = '\0';
    return true;
}

bool lm_view_file(const lm_handle* h, int file, lm_file_view& out) {
    if (!h || !h->base || file < 0 || file >= h->F) return false;
    const file_slot& f = seg{const_cast<lm_handle*>(h)}.f(file);
    out.inode = f.inode;
    out.device = f.device;
    out.state = f.state;
    out.intent_holder = f.intent_holder;
    out.last_write = f.last_write;
    return true;
}

int lm_view_queue(const lm_handle* h, int file, bool ckpt, char* kinds, int* users, int max) {
    if (!h || !h->base || file < 0 || file >= h->F) return 0;
    seg s{const_cast<lm_handle*>(h)};
    int n = 0;
    int guard = 0;
    for (int e = ckpt ? s.f(file).ckpt_queue : s.f(file).queue; e >= 0 && n < max && guard <= h->Q;
         e = s.q(e).next, ++guard) {
        kinds[n] = s.q(e).kind;
        users[n] = s.q(e).user;
        ++n;
    }
    return n;
}
