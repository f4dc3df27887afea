// Transaction activity file: open, record lock, read and write of the five
// entries, add and delete of an overflow file's name.
#include "taf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "dio.h"
#include "dio_share.h"
#include "lmc.h"
#include "trans_internal.h"
#include "trans_io.h"
#include "trans_report.h"

char taf_files[TAF_ENTRIES][TAF_NAME];

namespace {

using txio::get;
using txio::put;

using txs::T;

bool read_only() {
    return (txs::opts() & txs::OPT_READONLY) != 0;
}

// Writes the whole file from offset 0 in the current format (taf.h): the
// state word (0x2EAF once journalling), the creation time, the five entries
// each with its checksum, path and zero padding.
// The entry as stored: checksum, path, zero padding.
void encode_entry(int i, unsigned char* e) {
    std::memset(e, 0, TAF_ENTRY_SIZE);
    put<std::uint16_t>(e, TAF_E_SUM, taf_checksum(taf_files[i]));
    std::size_t n = strnlen(taf_files[i], TAF_NAME - 1);
    std::memcpy(e + TAF_E_NAME, taf_files[i], n);
}

// Forces the file to disk with the synchronous-commit option; with sync_fd
// that is left to the caller (*sync_fd the descriptor, -1 when nothing is
// to be forced).
int sync_files(int* sync_fd) {
    auto& t = T();
    if (sync_fd) *sync_fd = (txs::opts() & txs::OPT_SYNC) ? t.taf_fd : -1;
    if (!sync_fd && (txs::opts() & txs::OPT_SYNC) && dio_datasync(t.taf_fd) != 0)
        return tx_err(DBE_TAFERR, 281, "");
    return 0;
}

// Whether the file as read is in the current format with the state word a
// write would give it: then one changed entry can be written alone.
bool entry_writable() {
    auto& t = T();
    return t.taf_format_current && !(t.taf_state == TAF_STATE && (txs::opts() & txs::OPT_JOURNAL));
}

// Writes entry i alone (the rest of the file as read stands).
int write_entry(int i, int* sync_fd) {
    auto& t = T();
    unsigned char e[TAF_ENTRY_SIZE];
    encode_entry(i, e);
    if (txio::pwrite_full(t.taf_fd, e, sizeof e, TAF_HEAD + i * TAF_ENTRY_SIZE) !=
        static_cast<long long>(sizeof e))
        return tx_err(DBE_TAFERR, 279, "");
    return sync_files(sync_fd);
}

int write_files(int* sync_fd = nullptr) {
    auto& t = T();
    unsigned char buf[TAF_FILE_SIZE] = {};
    int state = t.taf_state;
    if (state == TAF_STATE && (txs::opts() & txs::OPT_JOURNAL)) state = TAF_STATE_JOURNAL;
    put<std::uint16_t>(buf, TAF_H_STATE, static_cast<std::uint16_t>(state));
    put<std::int32_t>(buf, TAF_H_TIME, t.taf_time);
    for (int i = 0; i < TAF_ENTRIES; ++i) encode_entry(i, buf + TAF_HEAD + i * TAF_ENTRY_SIZE);
    if (txio::pwrite_full(t.taf_fd, buf, sizeof buf, 0) != static_cast<long long>(sizeof buf))
        return tx_err(DBE_TAFERR, 278, "");
    t.taf_state = state;
    t.taf_format_current = 1;
    return sync_files(sync_fd);
}

int read_files() {
    auto& t = T();
    unsigned char buf[TAF_FILE_SIZE];
    // The whole file in one read; the old format is 4 bytes shorter.
    long long r = txio::pread_full(t.taf_fd, buf, sizeof buf, 0);
    if (r < 0) return tx_err(DBE_SEEK, 282, "");
    if (r < TAF_H_TIME) return tx_err(DBE_TAFERR, 283, "");
    int state = get<std::uint16_t>(buf, TAF_H_STATE);
    long long off = TAF_H_TIME;  // the old format's entries follow the state word
    if (state == TAF_STATE_JOURNAL || state == TAF_STATE) {
        if (r < TAF_HEAD) return tx_err(DBE_TAFERR, 284, "");
        t.taf_time = get<std::int32_t>(buf, TAF_H_TIME);
        t.taf_state = state;
        t.taf_format_current = 1;
        off = TAF_HEAD;
    } else if (state == TAF_STATE_OLD) {
        // Old format without the time: taken as time 1, written back in the
        // current format.
        t.taf_time = 1;
        t.taf_state = TAF_STATE;
        t.taf_format_current = 0;
    } else {
        return tx_err(DBE_TAFERR, 286, "");
    }
    if (r < off + TAF_ENTRIES * TAF_ENTRY_SIZE) return tx_err(DBE_TAFERR, 287, "");
    const unsigned char* ents = buf + off;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const unsigned char* e = ents + i * TAF_ENTRY_SIZE;
        const char* name = reinterpret_cast<const char*>(e + TAF_E_NAME);
        std::size_t n = strnlen(name, TAF_NAME);
        std::memset(taf_files[i], 0, TAF_NAME);
        // A name shorter than its field ends in the field.
        if (n >= TAF_NAME || get<std::uint16_t>(e, TAF_E_SUM) != taf_checksum(name)) {
            // Unterminated or bad checksum: the entry counts as free.
            dbout_code(534, 1, "Note:  TAF entry #%d is corrupt, skipping", i);
            t.taf_format_current = 0;  // written whole, so that it reads sound again
            continue;
        }
        std::memcpy(taf_files[i], name, n);
    }
    return 0;
}

// The record lock of the entries.  A read-only task has the file open for
// reading only, where an exclusive record lock cannot be had at all: it
// takes the shared lock instead, which still keeps writers out while it
// reads.
int entries_lock(int fd, int type, bool wait) {
    struct flock fl {};
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = TAF_LOCK_BYTES;
    return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

// The write lock that lockf takes on the first 5140 bytes.
int lock_entries(int fd) {
    return entries_lock(fd, read_only() ? F_RDLCK : F_WRLCK, true);
}

// Holder locks.  While a task's entry is in the file, from its taf_add to
// its removal, the task's process holds the record lock of one byte past
// the file's contents: TAF_HOLD_AT + the entry's index.  A commit that finds
// all five entries taken waits for such a live holder's entry to be freed,
// instead of pausing for seconds: it sleeps on the entry's word in the
// forcings file (dio_share.h), which every removal of the entry moves on,
// TAF_WAIT_SLICE_MS at a time, and then looks again; so a holder that is
// stopped, or died, keeps it no longer than that, and the next look starts
// at the next entry.  Without the forcings file it waits on the holder's
// lock itself.  An entry without a holder (a dead process's, waiting for
// its replay) has no such lock; with only those taken, the pause stands.
// The holder's lock is let go while the entries are still locked, so that
// the next taf_add finds it free.
constexpr off_t TAF_HOLD_AT = off_t{1} << 20;
constexpr int TAF_WAIT_SLICE_MS = 50;

int hold_lock(int fd, int slot, short type, int cmd, struct flock* out = nullptr) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = TAF_HOLD_AT + slot;
    fl.l_len = 1;
    int r;
    do r = ::fcntl(fd, cmd, &fl);
    while (r != 0 && errno == EINTR && cmd == F_SETLKW);
    if (out) *out = fl;
    return r;
}

constexpr int HOLD_TRIES = 100;          // attempts at an entry's holder lock
constexpr long HOLD_PAUSE_NS = 100000;   // between them (waiters let go at once)

void drop_hold() {
    auto& t = T();
    if (t.taf_hold == 0) return;
    if (t.taf_fd >= 0) hold_lock(t.taf_fd, t.taf_hold - 1, F_UNLCK, F_SETLK);
    t.taf_hold = 0;
}

void hold_entry(int slot) {
    auto& t = T();
    drop_hold();  // one entry at a time
    if (!txs::lm_in_use() || t.taf_fd < 0) return;
    // A waiter holds the byte for a moment only (below), so a few tries
    // get it.  They are not a wait: a byte still held by a process whose
    // entry was taken from it (the file emptied by a new login's check)
    // must not keep this one, which has the entries locked, from going on,
    // nor that process, which needs the entries lock to let the byte go,
    // from ending its commit.  Without the lock the entry just has no
    // holder to wait on.
    for (int i = 0; i < HOLD_TRIES; ++i) {
        if (hold_lock(t.taf_fd, slot, F_WRLCK, F_SETLK) == 0) {
            t.taf_hold = slot + 1;
            return;
        }
        if (errno != EAGAIN && errno != EACCES) return;
        struct timespec pause {
            0, HOLD_PAUSE_NS
        };
        ::nanosleep(&pause, nullptr);
    }
}

// Under the entries lock, all five taken: an entry whose holder is alive, or
// -1.  The search starts at an entry of its own for each process, so that
// the waiters spread over the holders.  Only a write lock is a holder's: a
// shared one is another waiter's, held a moment, and waiting on it would
// come back at once and go round again without pause.
int live_holder(int turn) {
    auto& t = T();
    if (!txs::lm_in_use()) return -1;
    const int first = static_cast<int>((::getpid() + turn) % TAF_ENTRIES);
    for (int k = 0; k < TAF_ENTRIES; ++k) {
        const int i = (first + k) % TAF_ENTRIES;
        struct flock fl {};
        if (hold_lock(t.taf_fd, i, F_WRLCK, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK) return i;
    }
    return -1;
}

// Waits, without the entries lock, until entry i's holder lets it go: false
// when the wait could not be made.  The waiters' locks are shared, so that
// they do not wait for each other, and let go at once.  (Only where the
// forcings file cannot be had: this wait has no end while the holder is
// stopped.)
bool wait_holder(int i) {
    auto& t = T();
    if (hold_lock(t.taf_fd, i, F_RDLCK, F_SETLKW) != 0) return false;
    hold_lock(t.taf_fd, i, F_UNLCK, F_SETLK);
    return true;
}

// Entry i freed: those waiting for it wake (after the entries lock is let
// go, so that they find it free).
void wake_entry(int i) {
    if (!txs::lm_in_use()) return;
    if (std::uint32_t* word = dio_share_entry_word(txs::frc_path().c_str(), i))
        dio_share_wake(word);
}

int taf_lock() {
    auto& t = T();
    if (!txs::lm_in_use()) return 0;
    int tries = txs::taf_retry_count() > 0 ? txs::taf_retry_count() : 1;
    int pause = txs::taf_retry_delay();
    for (int i = 0;; ++i) {
        if (lock_entries(t.taf_fd) == 0) {
            t.taf_locked = 1;
            return 0;
        }
        if (i + 1 >= tries) return tx_err(DBE_TAFACCESS, 292, "taf lock failed");
        tarvo_sleep(pause / 1000, (pause % 1000) * 1000);
    }
}

void taf_unlock() {
    auto& t = T();
    if (!txs::lm_in_use() || t.taf_fd < 0) return;
    entries_lock(t.taf_fd, F_UNLCK, false);
    t.taf_locked = 0;
}

// Creates the file complete in a private name and links it in, so that two
// processes racing to create it agree on one creation time (the time names
// the database to the lock manager).
int create_taf(const std::string& path) {
    auto& t = T();
    std::string tmp = path + ".new." + std::to_string(::getpid());
    // Created exclusively: a stale one (a dead process of the same pid) goes
    // first, and a link planted under the name is not followed.
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return tx_err(DBE_TAFERR, 288, "");
    t.taf_fd = fd;
    t.taf_state = TAF_STATE;
    t.taf_time = static_cast<std::int32_t>(std::time(nullptr));
    std::memset(taf_files, 0, sizeof taf_files);
    int st = write_files();
    if (st == 0 && dio_fullsync(fd) != 0) st = tx_err(DBE_TAFERR, 288, "");
    if (st == 0 && ::link(tmp.c_str(), path.c_str()) != 0)
        st = errno == EEXIST ? 1 : tx_err(DBE_TAFERR, 288, "");
    ::unlink(tmp.c_str());
    if (st != 0) {
        ::close(fd);
        t.taf_fd = -1;
    }
    return st;
}

}  // namespace

std::uint16_t taf_checksum(const char* path) {
    std::uint32_t s = 0xBEEF;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) s += *p;
    return static_cast<std::uint16_t>(s);
}

int taf_open() {
    auto& t = T();
    if (t.taf_fd >= 0) return 0;
    std::string path = txs::with_wdir(txs::taf_path());
    for (;;) {
        int fd = ::open(path.c_str(), (read_only() ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno != ENOENT || read_only()) return tx_err(DBE_TAFERR, 289, "");
            int st = create_taf(path);
            if (st == 1) continue;  // another process created it first
            return st;
        }
        t.taf_fd = fd;
        int st = taf_lock();
        if (st == 0) {
            st = read_files();
            taf_unlock();
        }
        if (st != 0) {
            ::close(t.taf_fd);
            t.taf_fd = -1;
        }
        return st;
    }
}

int taf_close() {
    auto& t = T();
    if (t.taf_fd >= 0) ::close(t.taf_fd);
    t.taf_fd = -1;
    t.taf_locked = 0;
    t.taf_own = 0;
    t.taf_hold = 0;  // the close let every lock of the file go
    return 0;
}

int taf_access(int mode) {
    auto& t = T();
    int turn = 0;
    for (;;) {
        if (int st = taf_open(); st != 0) return st;
        if (int st = taf_lock(); st != 0) {
            ::close(t.taf_fd);
            t.taf_fd = -1;
            return st;
        }
        if (int st = read_files(); st != 0) {
            taf_unlock();
            return st;
        }
        if (mode != 1) return 0;
        for (auto& e : taf_files)
            if (e[0] == '\0') return 0;
        // Five transactions past their commit point at once: wait for one
        // of them to end, or (none of them alive) pause.  The entry's word
        // is read under the entries lock: a removal after it moves it on.
        const int holder = live_holder(turn++);
        std::uint32_t* word =
            holder < 0 ? nullptr : dio_share_entry_word(txs::frc_path().c_str(), holder);
        const std::uint32_t seen = word ? dio_share_word(word) : 0;
        taf_unlock();
        if (word)
            dio_share_sleep(word, seen, TAF_WAIT_SLICE_MS);
        else if (holder < 0 || !wait_holder(holder))
            tarvo_sleep(5, 0);
    }
}

int taf_release() {
    if (!read_only()) {
        if (int st = write_files(); st != 0) return st;  // stays locked
    }
    taf_unlock();
    return 0;
}

int taf_add(const char* path, int* sync_fd) {
    if (sync_fd) *sync_fd = -1;
    if (std::strlen(path) >= TAF_NAME) return tx_err(DBE_NAMELEN, 290, "");
    if (int st = taf_access(1); st != 0) return st;
    int slot = 0;
    while (slot < TAF_ENTRIES && taf_files[slot][0] != '\0') ++slot;
    std::memset(taf_files[slot], 0, TAF_NAME);
    std::memcpy(taf_files[slot], path, std::strlen(path));
    if (read_only()) {
        taf_unlock();
        return 0;
    }
    int st = entry_writable() ? write_entry(slot, sync_fd) : write_files(sync_fd);
    if (st != 0) return st;  // stays locked, as a failed release leaves it
    T().taf_own = slot + 1;
    hold_entry(slot);
    taf_unlock();
    return 0;
}

int taf_del(const char* path, int* sync_fd) {
    if (sync_fd) *sync_fd = -1;
    if (int st = taf_access(0); st != 0) return st;
    int slot = -1;
    for (int i = 0; i < TAF_ENTRIES && slot < 0; ++i)
        if (std::strncmp(taf_files[i], path, TAF_NAME) == 0) slot = i;
    if (slot >= 0) std::memset(taf_files[slot], 0, TAF_NAME);
    if (!read_only()) {
        // A path that is not there still has the file written back.
        int st = slot >= 0 && entry_writable() ? write_entry(slot, sync_fd) : write_files(sync_fd);
        if (st != 0) return st;
    }
    if (slot >= 0 && T().taf_hold == slot + 1) drop_hold();
    taf_unlock();
    if (slot >= 0) wake_entry(slot);
    return 0;
}

// Between this task's taf_add and here, under the record lock, the entry
// can have been freed by nobody but this task: a recovery frees only a dead
// process's entry, and the open-time check that empties the file runs only
// for the first user of lock tables set up anew, which this task's login
// notices (the check is made under the lock, and the tables are set up
// before any such check takes it).  Every other writer writes its own entry
// alone or the whole file as read under the lock, with this entry in it.
// So the entry is written free without reading the file first; where that
// certainty is missing (no entry noted, the login lost, a file that cannot
// take one entry alone) it is taf_del.
int taf_del_own(const char* path, int* sync_fd) {
    auto& t = T();
    if (sync_fd) *sync_fd = -1;
    const int slot = t.taf_own - 1;
    t.taf_own = 0;
    // The entry gone, wherever it was found, its holder lock goes too.
    auto by_path = [&] {
        const int st = taf_del(path, sync_fd);
        if (st == 0) drop_hold();
        return st;
    };
    if (slot < 0 || slot >= TAF_ENTRIES || read_only() || t.taf_fd < 0 || !entry_writable() ||
        std::strncmp(taf_files[slot], path, TAF_NAME) != 0)
        return by_path();
    if (int st = taf_lock(); st != 0) {
        ::close(t.taf_fd);
        t.taf_fd = -1;
        return st;
    }
    if (lmc_login_lost()) {
        taf_unlock();
        return by_path();
    }
    std::memset(taf_files[slot], 0, TAF_NAME);
    if (int st = write_entry(slot, sync_fd); st != 0) return st;  // stays locked
    drop_hold();
    taf_unlock();
    wake_entry(slot);
    return 0;
}

int taf_syncfiles() {
    auto& t = T();
    int st = 0;
    int fds[3], n = 0;
    for (int fd : {t.taf_fd, t.tjf_fd, t.tcf_fd})
        if (fd >= 0) fds[n++] = fd;
    if (dio_datasync_all(fds, n, nullptr) != 0) st = tx_err(DBE_WRITE, 384, "");
    return st;
}

int taf_pending_entries() {
    if (int st = taf_access(0); st != 0) return st;
    taf_unlock();
    int n = 0;
    for (auto& e : taf_files)
        if (e[0] != '\0') ++n;
    return n;
}
