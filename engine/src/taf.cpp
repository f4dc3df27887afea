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
int write_files() {
    auto& t = T();
    unsigned char buf[TAF_FILE_SIZE] = {};
    int state = t.taf_state;
    if (state == TAF_STATE && (txs::opts() & txs::OPT_JOURNAL)) state = TAF_STATE_JOURNAL;
    put<std::uint16_t>(buf, TAF_H_STATE, static_cast<std::uint16_t>(state));
    put<std::int32_t>(buf, TAF_H_TIME, t.taf_time);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        unsigned char* e = buf + TAF_HEAD + i * TAF_ENTRY_SIZE;
        put<std::uint16_t>(e, TAF_E_SUM, taf_checksum(taf_files[i]));
        std::size_t n = strnlen(taf_files[i], TAF_NAME - 1);
        std::memcpy(e + TAF_E_NAME, taf_files[i], n);
    }
    if (txio::pwrite_full(t.taf_fd, buf, sizeof buf, 0) != static_cast<long long>(sizeof buf))
        return tx_err(DBE_TAFERR, 278, "");
    t.taf_state = state;
    if ((txs::opts() & txs::OPT_SYNC) && ::fsync(t.taf_fd) != 0) return tx_err(DBE_TAFERR, 281, "");
    return 0;
}

int read_files() {
    auto& t = T();
    unsigned char buf[TAF_FILE_SIZE];
    long long r = txio::pread_full(t.taf_fd, buf, TAF_H_TIME, TAF_H_STATE);
    if (r < 0) return tx_err(DBE_SEEK, 282, "");
    if (r < TAF_H_TIME) return tx_err(DBE_TAFERR, 283, "");
    int state = get<std::uint16_t>(buf, TAF_H_STATE);
    long long off = TAF_H_TIME;  // the old format's entries follow the state word
    if (state == TAF_STATE_JOURNAL || state == TAF_STATE) {
        if (txio::pread_full(t.taf_fd, buf + TAF_H_TIME, 4, TAF_H_TIME) != 4)
            return tx_err(DBE_TAFERR, 284, "");
        t.taf_time = get<std::int32_t>(buf, TAF_H_TIME);
        t.taf_state = state;
        off = TAF_HEAD;
    } else if (state == TAF_STATE_OLD) {
        // Old format without the time: taken as time 1, written back in the
        // current format.
        t.taf_time = 1;
        t.taf_state = TAF_STATE;
    } else {
        return tx_err(DBE_TAFERR, 286, "");
    }
    unsigned char* ents = buf + TAF_HEAD;
    if (txio::pread_full(t.taf_fd, ents, TAF_ENTRIES * TAF_ENTRY_SIZE, off) !=
        TAF_ENTRIES * TAF_ENTRY_SIZE)
        return tx_err(DBE_TAFERR, 287, "");
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const unsigned char* e = ents + i * TAF_ENTRY_SIZE;
        const char* name = reinterpret_cast<const char*>(e + TAF_E_NAME);
        std::size_t n = strnlen(name, TAF_NAME);
        std::memset(taf_files[i], 0, TAF_NAME);
        if (n >= TAF_NAME ||
            get<std::uint16_t>(e, TAF_E_SUM) != taf_checksum(std::string(name, n).c_str())) {
            // Unterminated or bad checksum: the entry counts as free.
            dbout_code(534, 1, "Note:  TAF entry #%d is corrupt, skipping", i);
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
int lock_entries(int fd) {
    if (!read_only()) return ::lockf(fd, F_LOCK, TAF_LOCK_BYTES);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = TAF_LOCK_BYTES;
    return ::fcntl(fd, F_SETLKW, &fl);
}

int taf_lock() {
    auto& t = T();
    if (!txs::lm_in_use()) return 0;
    int tries = txs::taf_retry_count() > 0 ? txs::taf_retry_count() : 1;
    int pause = txs::taf_retry_delay();
    for (int i = 0;; ++i) {
        if (::lseek(t.taf_fd, 0, SEEK_SET) < 0) return tx_err(DBE_SEEK, 291, "");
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
    ::lseek(t.taf_fd, 0, SEEK_SET);
    ::lockf(t.taf_fd, F_ULOCK, TAF_LOCK_BYTES);
    t.taf_locked = 0;
}

// Creates the file complete in a private name and links it in, so that two
// processes racing to create it agree on one creation time (the time names
// the database to the lock manager).
int create_taf(const std::string& path) {
    auto& t = T();
    std::string tmp = path + ".new." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tx_err(DBE_TAFERR, 288, "");
    t.taf_fd = fd;
    t.taf_state = TAF_STATE;
    t.taf_time = static_cast<std::int32_t>(std::time(nullptr));
    std::memset(taf_files, 0, sizeof taf_files);
    int st = write_files();
    if (st == 0 && ::fsync(fd) != 0) st = tx_err(DBE_TAFERR, 288, "");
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
        int fd = ::open(path.c_str(), (read_only() ? O_RDONLY : O_RDWR) | O_CLOEXEC);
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
    return 0;
}

int taf_access(int mode) {
    auto& t = T();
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
        // Five transactions past their commit point at once: wait for one.
        taf_unlock();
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

int taf_add(const char* path) {
    if (std::strlen(path) >= TAF_NAME) return tx_err(DBE_NAMELEN, 290, "");
    if (int st = taf_access(1); st != 0) return st;
    for (auto& e : taf_files) {
        if (e[0] == '\0') {
            std::memset(e, 0, TAF_NAME);
            std::memcpy(e, path, std::strlen(path));
            break;
        }
    }
    return taf_release();
}

int taf_del(const char* path) {
    if (int st = taf_access(0); st != 0) return st;
    for (auto& e : taf_files) {
        if (std::strncmp(e, path, TAF_NAME) == 0) {
            std::memset(e, 0, TAF_NAME);
            break;
        }
    }
    if (!read_only()) {
        if (int st = write_files(); st != 0) return st;
    }
    taf_unlock();
    return 0;
}

int taf_syncfiles() {
    auto& t = T();
    int st = 0;
    if (t.taf_fd >= 0 && ::fsync(t.taf_fd) != 0) st = tx_err(DBE_WRITE, 384, "");
    if (t.tjf_fd >= 0 && ::fsync(t.tjf_fd) != 0 && st == 0) st = tx_err(DBE_WRITE, 384, "");
    if (t.tcf_fd >= 0 && ::fsync(t.tcf_fd) != 0 && st == 0) st = tx_err(DBE_WRITE, 384, "");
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
