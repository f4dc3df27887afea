// Forcings shared between processes: group commit.
//
// Every process that commits on a database appends to the one journal and
// writes its entry into the one activity file, then forces that file to
// disk.  When several commit at once, one forcing can cover them all: a
// forcing of a file writes out every write made to the file (through any
// descriptor, by any process) that was complete when the forcing started.
// So a commit whose writes are complete may count on a forcing of the same
// file started after them, by whichever process, instead of forcing again;
// it returns only once that forcing has ended, with that forcing's result.
//
// The processes meet in a forcings file beside the activity file
// ("tarvo.frc", below), mapped shared; it is working state only: nothing in
// it is ever forced, read after a crash or needed by recovery, and a process
// that cannot map it forces alone, as does one whose file has no lane.  The
// first process to map it while no other has it mapped sets it to zeros, so
// that what a crash, an earlier program or anyone else left in it is never
// taken for a forcing.  Its layout (host order, all 8-byte words; a file of
// zeros is its empty state):
//
//   0      8   version (FRC_VERSION once used; another value: not used)
//   8     20   five 4-byte words, one per activity entry: each moves on
//              when its entry is freed (a commit waiting for a free entry
//              sleeps on the word of a live holder's; taf.cpp)
//   28    36   unused
//   64         FRC_LANES lanes of LANE_SIZE bytes, one per forced file:
//     0    8   device   of the file (0: lane free)
//     8    8   inode    of the file
//     16   8   ticket:  writes registered (each commit's writes take one)
//     24   8   done:    every ticket up to this one has had its forcing end
//     32   8   forcings ended
//     40   8   the lane's forcings count at its last forcing (a lane to
//              give to another file: a free one, else the one lowest here)
//     48   8   failed: not 0 once a forcing of the file failed (below, 6.)
//     56   4   wakes:   moved on each time a forcing of the lane ended
//                       (those waiting for one sleep on it)
//     60   4   unused
//     64       FRC_RING outcomes of the last forcings, 48 bytes each:
//              sequence (0 while being written), first ticket - 1, last
//              ticket, device, inode, errno (0: forced)
//
// Record locks on bytes past the mapped part (never read or written) order
// the processes: FRC_LOCK_AT is the lane table's (taken while a lane is given
// to a file), FRC_LOCK_AT + 1 + i lane i's: its holder is the one process
// forcing the lane's file; FRC_USERS_AT is held shared by every process that
// has the file mapped (and alone, for a moment, by the one that zeroes it).
// They are locks of the open file (each process opens the file for itself,
// a forked child again), not of the process: the forcings of one group run
// in threads of their own, each holding its own lane's lock, and a
// process-owned lock would be the whole process's, let go by any close of
// the file in it.  A lock ends with its process, so a process that dies
// while forcing leaves its lane to the next: a forked child lets go of its
// parent's open file and mapping at once (either keeps the open file, and
// so the parent's locks, alive while the child lives).
//
// Why a commit may rely on another's forcing (the orders that hold):
// 1. A commit takes its ticket only after its own writes to the file have
//    returned: the ticket stands for writes already in the file.
// 2. A forcing covers the tickets from `done` + 1 to the ticket count it
//    reads under the lane's lock, before it starts: every one of them was
//    taken, so its writes were complete, before the forcing started.
// 3. One forcing at a time per lane (its lock), and `done` moves only to
//    the last ticket of the forcing that ended: the forcings' ranges follow
//    each other without gap or overlap, and `done` >= t means that the
//    forcing whose range holds t has ended.
// 4. Its outcome is in the ring before `done` moves past its range: a
//    commit finds the outcome of the forcing it relied on, success or
//    failure, and fails with a forcing that failed.  An outcome gone from
//    the ring (a commit slower than FRC_RING forcings), a lane given to
//    another file meanwhile, or a forcing whose process died before it
//    ended: the commit forces the file itself, which covers its writes as
//    well (and, after a failed writeback, fails again on its own
//    descriptor).
// 5. Nobody waits for a lane's lock: a forcing is taken on only when the
//    lock is free at once.  While another process forces, a commit sleeps
//    on the lane's wakes (all who wait wake together when it ends), a few
//    milliseconds at a time, so that a forcer that died is noticed by its
//    lock coming free; and for FRC_WAIT_MS at most, after which it forces
//    on its own: a forcer that is stopped (or whose forcing hangs) holds
//    up each other commit once, not for as long as it stays so.  A commit
//    that gave up on a forcer does not wait for it again while the lane's
//    count of forcings has not moved.
// 6. A forcing that succeeds vouches only for writes whose failed writeback
//    nobody was told of yet: the system reports such a failure once to each
//    open file, so after one forcing reported it, the next forcing through
//    the same open file succeeds although another process's write, covered
//    by a later ticket, may be the one lost.  So once a forcing of the file
//    failed (through the lane or, in a process that then uses the lane, any
//    other way), the lane is marked failed: from then on nobody counts on
//    another's forcing of that file, each forces on its own open file (which
//    reports the failure to it), and the lane stays with its file.
//
// What each commit forces through a lane and why in that order is written
// above the commit sequence (trans.cpp).

#include "dio_share.h"

#include "engine_testing.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t FRC_VERSION = 3;
constexpr int FRC_LANES = 8;         // files forced through one forcings file
constexpr int FRC_RING = 64;         // outcomes kept per lane
constexpr std::size_t FRC_MAPS = 4;  // forcings files a process keeps mapped
constexpr int FRC_WAIT_MS = 10000;   // longest wait for another's forcing
constexpr int FRC_WAIT_SLICE_MS = 2; // between looks at the forcer's lock
int frc_wait_ms = FRC_WAIT_MS;       // a test may make it shorter
constexpr std::size_t HEAD_SIZE = 64, LANE_HEAD = 64, OUTCOME_SIZE = 48;
constexpr std::size_t ENTRY_WORDS_AT = 8, ENTRY_WORDS = 5;
constexpr std::size_t LANE_SIZE = LANE_HEAD + FRC_RING * OUTCOME_SIZE;
constexpr std::size_t FRC_SIZE = HEAD_SIZE + FRC_LANES * LANE_SIZE;
constexpr off_t FRC_LOCK_AT = off_t{1} << 20;
constexpr off_t FRC_USERS_AT = FRC_LOCK_AT - 1;
static_assert(FRC_SIZE < static_cast<std::size_t>(FRC_USERS_AT),
              "the lock bytes lie past the words");

struct outcome {
    std::uint64_t seq, lo, hi, dev, ino, err;
};
static_assert(sizeof(outcome) == OUTCOME_SIZE);

}  // namespace

struct dio_lane {
    std::uint64_t dev, ino, ticket, done, forcings, used, failed;
    std::uint32_t wakes, spare;
    outcome ring[FRC_RING];
};
static_assert(sizeof(dio_lane) == LANE_SIZE);

namespace {

std::uint64_t load(const std::uint64_t& w) {
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(w))
        .load(std::memory_order_acquire);
}
void store(std::uint64_t& w, std::uint64_t v) {
    std::atomic_ref<std::uint64_t>(w).store(v, std::memory_order_release);
}

// One mapped forcings file of this process.
struct frc_map {
    std::string path;
    int fd = -1;    // the process's own open file, whose locks order the lanes
    pid_t pid = 0;  // the process that opened it
    unsigned char* base = nullptr;
    dio_lane* lane(int i) const { return reinterpret_cast<dio_lane*>(base + HEAD_SIZE) + i; }
    std::uint64_t& version() const { return *reinterpret_cast<std::uint64_t*>(base); }
};

// The files mapped, the latest used last; at most FRC_MAPS of them, the one
// used longest ago let go for another.  A lane is only used between the
// dio_lane_of of a group's forcing and its end, while no other is asked for.
std::mutex maps_m;
std::deque<frc_map>& maps() {
    static auto* m = new std::deque<frc_map>;
    return *m;
}

void let_go(frc_map& m) {
    if (m.base) ::munmap(m.base, FRC_SIZE);
    if (m.fd >= 0) ::close(m.fd);
    m.base = nullptr;
    m.fd = -1;
}

// A lock of the open file on one byte of the forcings file: 0, or -1 with
// errno.
int byte_lock(int fd, off_t at, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR || !wait) return -1;
    }
}

// Opens the file without following a link, creating it exclusively when it
// is missing (mode 0666 before the umask, as the activity file); a file of
// zeros FRC_SIZE long is its empty state.  Anything but a plain file of one
// name (a device, a pipe, a hard link to some other file planted under the
// name) is not used: its mapping would write into what it is.  Every process
// that maps it holds FRC_USERS_AT shared; the one that finds nobody else
// holding it zeroes the file first.
int open_frc(const std::string& path) {
    for (int round = 0; round < 4; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0 && errno == EEXIST) continue;  // another process made it meanwhile
        if (fd < 0) return -1;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                  (st.st_size >= static_cast<off_t>(FRC_SIZE) ||
                   ::ftruncate(fd, static_cast<off_t>(FRC_SIZE)) == 0);
        if (ok && byte_lock(fd, FRC_USERS_AT, F_WRLCK, false) == 0) {
            // Nobody else has it mapped: whatever it holds is left over.
            static const unsigned char zeros[FRC_SIZE] = {};
            ok = ::pwrite(fd, zeros, FRC_SIZE, 0) == static_cast<ssize_t>(FRC_SIZE);
        }
        // Shared from here on (a lock held alone is turned, not let go).
        if (ok) ok = byte_lock(fd, FRC_USERS_AT, F_RDLCK, true) == 0;
        if (!ok) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// In a forked child (one thread): the parent's open files and mappings are
// let go, so that the parent's locks end with the parent; the child opens
// and maps its own at its first forcing (map_of).
void after_fork_in_child() {
    for (frc_map& m : maps()) let_go(m);
}

// Opens and maps the file for process `me`; base null when it cannot be had.
void make(frc_map& m, pid_t me) {
    m.pid = me;
    m.fd = open_frc(m.path);
    if (m.fd >= 0) {
        void* p = ::mmap(nullptr, FRC_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
        if (p != MAP_FAILED) {
            m.base = static_cast<unsigned char*>(p);
        } else {
            ::close(m.fd);
            m.fd = -1;
        }
    }
}

const frc_map* map_of(const char* frc) {
    std::lock_guard<std::mutex> l(maps_m);
    static const bool atfork = ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)atfork;
    const pid_t me = ::getpid();
    auto& all = maps();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->path != frc) continue;
        if (it + 1 != all.end()) {
            // The latest used goes last.
            frc_map keep = *it;
            all.erase(it);
            all.push_back(keep);
        }
        frc_map& m = all.back();
        if (m.pid != me) {
            // A forked child, which let go of its parent's (above): its own.
            let_go(m);
            make(m, me);
        }
        return m.base ? &m : nullptr;
    }
    frc_map m;
    m.path = frc;
    make(m, me);
    if (all.size() >= FRC_MAPS) {
        let_go(all.front());
        all.pop_front();
    }
    all.push_back(m);  // a file that cannot be had is not tried again while kept
    return m.base ? &all.back() : nullptr;
}

// The lane given to (dev, ino), giving it one under the table's lock: a free
// lane, else the one that forced least.  A lane keeps its counts when given
// to another file (so that they only ever grow), and an outcome names the
// file it was for.
dio_lane* lane_for(const frc_map& m, std::uint64_t dev, std::uint64_t ino) {
    auto find = [&]() -> dio_lane* {
        for (int i = 0; i < FRC_LANES; ++i)
            if (load(m.lane(i)->ino) == ino && load(m.lane(i)->dev) == dev) return m.lane(i);
        return nullptr;
    };
    const std::uint64_t v = load(m.version());
    if (v != 0 && v != FRC_VERSION) return nullptr;
    if (dio_lane* l = find(); l != nullptr && v == FRC_VERSION) return l;
    if (byte_lock(m.fd, FRC_LOCK_AT, F_WRLCK, true) != 0) return nullptr;
    dio_lane* l = nullptr;
    if (load(m.version()) == 0) store(m.version(), FRC_VERSION);
    if (load(m.version()) == FRC_VERSION) {
        l = find();
        if (l == nullptr) {
            // A failed lane stays with its file (6. above): its mark is the
            // file's, not the lane's.
            dio_lane* pick = nullptr;
            for (int i = 0; i < FRC_LANES; ++i) {
                dio_lane* c = m.lane(i);
                if (load(c->dev) == 0 && load(c->ino) == 0) {
                    pick = c;
                    break;
                }
                if (load(c->failed) == 0 && (pick == nullptr || load(c->used) < load(pick->used)))
                    pick = c;
            }
            if (pick != nullptr) {
                store(pick->dev, 0);
                store(pick->ino, ino);
                store(pick->dev, dev);
                l = pick;
            }
        }
    }
    byte_lock(m.fd, FRC_LOCK_AT, F_UNLCK, false);
    return l;
}

// The outcome of the forcing whose range holds `ticket`, when the ring still
// has it for this file: true with *err set.
bool outcome_of(const dio_lane* lane, std::uint64_t ticket, std::uint64_t dev, std::uint64_t ino,
                int* err) {
    for (const outcome& o : lane->ring) {
        const std::uint64_t s1 = load(o.seq);
        if (s1 == 0) continue;
        const std::uint64_t lo = load(o.lo), hi = load(o.hi), d = load(o.dev), i = load(o.ino);
        const auto e = static_cast<std::int64_t>(load(o.err));
        if (load(o.seq) != s1) continue;  // rewritten while read
        if (ticket > lo && ticket <= hi && d == dev && i == ino) {
            *err = static_cast<int>(e);
            return true;
        }
    }
    return false;
}

void publish(dio_lane* lane, std::uint64_t lo, std::uint64_t hi, std::uint64_t dev,
             std::uint64_t ino, int err) {
    const std::uint64_t n = load(lane->forcings) + 1;
    outcome& o = lane->ring[n % FRC_RING];
    store(o.seq, 0);
    store(o.lo, lo);
    store(o.hi, hi);
    store(o.dev, dev);
    store(o.ino, ino);
    store(o.err, static_cast<std::uint64_t>(std::int64_t{err}));
    store(o.seq, n);
    store(lane->forcings, n);
    store(lane->used, n);
    store(lane->done, hi);  // the outcome is there before anyone looks for it
    // After `done`, so that a commit this forcing covered sees its outcome
    // rather than the mark; still under the lane's lock, so before anyone
    // else forces through the lane.
    if (err != 0) store(lane->failed, 1);
}

std::uint32_t load32(const std::uint32_t& w) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(w))
        .load(std::memory_order_acquire);
}

// Sleeps while the word holds `seen`, `ms` at most (the word is in the
// shared mapping: a wake from any process ends it).
void sleep_on(std::uint32_t& word, std::uint32_t seen, int ms) {
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    ::syscall(SYS_futex, &word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void wake_all(std::uint32_t& word) {
    std::atomic_ref<std::uint32_t>(word).fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The forcers this process gave up waiting for (5. above): the lane's file
// and its count of forcings then.
struct gave_up {
    std::uint64_t dev, ino, forcings;
};
std::mutex gave_up_m;
std::vector<gave_up>& gave_up_list() {
    static auto* v = new std::vector<gave_up>;
    return *v;
}

bool gave_up_on(const dio_lane_ref& ref, std::uint64_t forcings) {
    std::lock_guard<std::mutex> l(gave_up_m);
    auto& v = gave_up_list();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->dev != ref.dev || it->ino != ref.ino) continue;
        if (it->forcings == forcings) return true;
        v.erase(it);  // forcings went on since
        return false;
    }
    return false;
}

void give_up_on(const dio_lane_ref& ref, std::uint64_t forcings) {
    std::lock_guard<std::mutex> l(gave_up_m);
    auto& v = gave_up_list();
    for (gave_up& g : v)
        if (g.dev == ref.dev && g.ino == ref.ino) {
            g.forcings = forcings;
            return;
        }
    v.push_back({ref.dev, ref.ino, forcings});
}

// Files whose forcing failed in this process outside a lane (6. above).
std::mutex failed_m;
std::atomic<bool> any_failed{false};
std::vector<std::pair<std::uint64_t, std::uint64_t>>& failed_files() {
    static auto* v = new std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    return *v;
}

bool failed_here(std::uint64_t dev, std::uint64_t ino) {
    if (!any_failed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> l(failed_m);
    for (const auto& f : failed_files())
        if (f.first == dev && f.second == ino) return true;
    return false;
}

}  // namespace

bool dio_lane_of(const char* frc, int fd, dio_lane_ref* out) {
    if (frc == nullptr || frc[0] == '\0') return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const frc_map* m = map_of(frc);
    if (m == nullptr) return false;
    const auto dev = static_cast<std::uint64_t>(st.st_dev);
    const auto ino = static_cast<std::uint64_t>(st.st_ino);
    dio_lane* lane = lane_for(*m, dev, ino);
    if (lane == nullptr) return false;
    if (failed_here(dev, ino)) store(lane->failed, 1);
    if (load(lane->failed) != 0) return false;
    *out = {lane, dev, ino, m->fd, FRC_LOCK_AT + 1 + static_cast<off_t>(lane - m->lane(0))};
    return true;
}

std::uint64_t dio_lane_ticket(const dio_lane_ref& ref) {
    return std::atomic_ref<std::uint64_t>(ref.lane->ticket)
               .fetch_add(1, std::memory_order_acq_rel) +
           1;
}

void dio_share_forcing_failed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::pair<std::uint64_t, std::uint64_t> f{static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)};
    std::lock_guard<std::mutex> l(failed_m);
    auto& v = failed_files();
    for (const auto& e : v)
        if (e == f) return;
    v.push_back(f);
    any_failed.store(true, std::memory_order_release);
}

int dio_lane_force(const dio_lane_ref& ref, std::uint64_t ticket, int fd, int (*force)(int fd)) {
    dio_lane* lane = ref.lane;
    auto mine = [&] { return load(lane->dev) == ref.dev && load(lane->ino) == ref.ino; };
    // Forcing alone, on this process's own open file: a failure marks the
    // lane, so that nobody counts on a later forcing through this open file.
    auto own = [&] {
        const int err = force(fd);
        if (err != 0 && mine()) store(lane->failed, 1);
        return err;
    };
    bool waiting = false;
    std::chrono::steady_clock::time_point waited_from{};
    for (;;) {
        // Counts that no forcing can have left (a damaged file): nobody's
        // forcing stands for this one's.
        if (load(lane->done) > load(lane->ticket)) return own();
        if (load(lane->done) >= ticket) {
            int err = 0;
            return outcome_of(lane, ticket, ref.dev, ref.ino, &err) ? err : own();
        }
        // A failed lane: no forcing still to come stands for this one's (a
        // forcing that covered it has its outcome, failure included, above;
        // the mark is set after `done`, so `done` is read again here).
        if (load(lane->failed) != 0) {
            if (load(lane->done) >= ticket) continue;
            return own();
        }
        // The lock, to force, when it is free at once; else another process
        // forces: sleep until its forcing ends (5. above), then see whether
        // it covered this ticket.
        const std::uint32_t seen = load32(lane->wakes);
        if (load(lane->done) >= ticket) continue;
        if (byte_lock(ref.lock_fd, ref.lock_at, F_WRLCK, false) != 0) {
            if (errno != EACCES && errno != EAGAIN) return own();
            const std::uint64_t forcings = load(lane->forcings);
            if (gave_up_on(ref, forcings)) return own();
            const auto now = std::chrono::steady_clock::now();
            if (!waiting) {
                waiting = true;
                waited_from = now;
            } else if (now - waited_from >= std::chrono::milliseconds(frc_wait_ms)) {
                give_up_on(ref, forcings);
                return own();
            }
            sleep_on(lane->wakes, seen, FRC_WAIT_SLICE_MS);
            continue;
        }
        if (!mine()) {
            byte_lock(ref.lock_fd, ref.lock_at, F_UNLCK, false);
            return own();  // given to another file meanwhile
        }
        if (load(lane->done) >= ticket) {
            byte_lock(ref.lock_fd, ref.lock_at, F_UNLCK, false);
            continue;  // covered meanwhile: that forcing's outcome
        }
        if (load(lane->failed) != 0) {
            byte_lock(ref.lock_fd, ref.lock_at, F_UNLCK, false);
            return own();
        }
        const std::uint64_t lo = load(lane->done);
        const std::uint64_t hi = load(lane->ticket);
        const int err = force(fd);
        publish(lane, lo, hi, ref.dev, ref.ino, err);
        byte_lock(ref.lock_fd, ref.lock_at, F_UNLCK, false);
        // After the lock came free, so that those it did not cover find it
        // free when they wake.
        wake_all(lane->wakes);
        return err;
    }
}

std::uint32_t* dio_share_entry_word(const char* frc, int entry) {
    if (frc == nullptr || frc[0] == '\0' || entry < 0 ||
        static_cast<std::size_t>(entry) >= ENTRY_WORDS)
        return nullptr;
    const frc_map* m = map_of(frc);
    if (m == nullptr) return nullptr;
    return reinterpret_cast<std::uint32_t*>(m->base + ENTRY_WORDS_AT) + entry;
}

std::uint32_t dio_share_word(const std::uint32_t* word) {
    return load32(*word);
}

void dio_share_sleep(std::uint32_t* word, std::uint32_t seen, int ms) {
    sleep_on(*word, seen, ms);
}

void dio_share_wake(std::uint32_t* word) {
    wake_all(*word);
}

void engine_test_frc_wait_ms(int ms) {
    frc_wait_ms = ms > 0 ? ms : FRC_WAIT_MS;
}
