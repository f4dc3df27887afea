// Transaction journal: the checkpoint that forces the listed database files
// to disk and empties both files, and the truncation it shares with
// roll-forward.
#include "tjf.h"

#include <cassert>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <string>
#include <vector>

#include "taf.h"
#include "dio.h"
#include "engine_testing.h"
#include "trans_internal.h"
#include "trans_io.h"
#include "trans_report.h"
#include "tjf_internal.h"

using namespace tjf_detail;

namespace tjf_detail {

// ---------------------------------------------------------------------------
// Truncation.

std::string rename_target(const std::string& path) {
    unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    char name[1200];
    std::snprintf(name, sizeof name, "%s.%lx", path.c_str(), now);
    struct stat st {};
    if (::stat(name, &st) != 0) return name;
    for (int i = 0; i < 9; ++i) {
        std::snprintf(name, sizeof name, "%s.%lx.%d", path.c_str(), now, i);
        if (::stat(name, &st) != 0) return name;
    }
    return {};
}

int rename_aside(const std::string& path) {
    std::string to = rename_target(path);
    if (to.empty()) return 0;  // ten names taken: the fresh file replaces it
    if (::rename(path.c_str(), to.c_str()) != 0)
        return tx_err(DBE_TAFERR, 235, "TJF rename of \"%s\" to \"%s\" failed: errno = %d",
                      path.c_str(), to.c_str(), errno);
    return 0;
}

// Forces the directory that holds `path` (its entries: names taken and
// given up).
int sync_dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    const int r = dio_fullsync(dfd);
    return ::close(dfd) == 0 ? r : -1;
}

// Sets a damaged file aside and puts a fresh one with its header in its
// place.  The fresh file is made whole (header written and forced) under a
// private name and takes the real name only after the damaged one left it:
// a crash at any moment leaves under the name the damaged file, nothing (a
// fresh one is made at the next open) or the fresh file, never a file
// without its header, which no later roll-forward could read.  The
// directory is then forced, so that the journal's new file is on the disk
// before the checkpoint file's is: an emptied checkpoint file under the
// old journal would fail every later roll-forward.
int recreate(const std::string& path, int& fd, const void* hdr, std::size_t n, int close_msg,
             const char* close_text, int open_msg, const char* open_text, int init_msg,
             const char* init_text) {
    if (fd >= 0 && ::close(fd) != 0) {
        fd = -1;
        return tx_err(DBE_TJFERR, close_msg, close_text, errno);
    }
    fd = -1;
    const std::string tmp = path + ".new." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    const int nfd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (nfd < 0) return tx_err(DBE_TJFERR, open_msg, open_text, errno);
    auto give_up = [&](int st) {
        ::close(nfd);
        ::unlink(tmp.c_str());
        return st;
    };
    if (int st = fresh_file(nfd, hdr, n, init_msg, init_text); st != 0) return give_up(st);
    if (int st = rename_aside(path); st != 0) return give_up(st);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return give_up(tx_err(DBE_TJFERR, open_msg, open_text, errno));
    fd = nfd;
    if (sync_dir_of(path) != 0) return tx_err(DBE_TJFERR, init_msg, init_text);
    return 0;
}

int rewrite(int fd, const void* hdr, std::size_t n, int write_msg, const char* write_text,
            int trunc_msg, const char* trunc_text) {
    long long blk = block_size();
    if (grow_file(fd, blk) != 0 || txio::pwrite_full(fd, hdr, n, 0) != static_cast<long long>(n) ||
        dio_fullsync(fd) != 0)
        return tx_err(DBE_TJFERR, write_msg, write_text, errno);
    if (::ftruncate(fd, static_cast<off_t>(blk)) != 0)
        return tx_err(DBE_TJFERR, trunc_msg, trunc_text, errno);
    return 0;
}

int tjf_truncate(std::uint32_t n, bool rename) {
    auto& t = T();
    tjf_header jh = fresh_journal_header(n);
    unsigned char ch[TCF_HDR_SIZE];
    fresh_tcf_header(ch);
    // The journal goes first: an emptied checkpoint file under a journal
    // that still names its slots would make every later roll-forward fail.
    if (!rename) {
        if (int st =
                rewrite(t.tjf_fd, &jh, sizeof jh, 522, "TJF pre truncate write failed: errno = %d",
                        523, "Tjf_truncate: truncate of tjf failed, errno=%d");
            st != 0)
            return st;
        return rewrite(t.tcf_fd, ch, sizeof ch, 526, "TCF pre truncate write failed: errno = %d",
                       527, "Tjf truncate: truncate of tcf failed, errno=%d");
    }
    if (int st = recreate(txs::with_wdir(txs::tjf_path()), t.tjf_fd, &jh, sizeof jh, 524,
                          "Tjf_truncate: close of tjf failed, errno=%d", 236,
                          "TJF open failed: errno = %d", 525, "TJF init hdr failed");
        st != 0)
        return st;
    return recreate(txs::with_wdir(txs::tcf_path()), t.tcf_fd, ch, sizeof ch, 528,
                    "Tjf_truncate close of tcf failed, errno=%d", 237,
                    "TCF open failed: errno = %d", 529, "TCF init hdr failed");
}

}  // namespace tjf_detail

int tjf_chkpoint() {
    auto& t = T();
    // The task's own journal transaction is open: the checkpoint would cut
    // its entries off.  Refuse it; the lock manager asks again later.
    if (t.tjf_tid != 0)
        return tx_err(DBE_TJFERR, 702, "checkpoint refused inside journal transaction 0x%08X",
                      t.tjf_tid);
    if (int st = tjf_open(); st != 0) return st;
    tcf_contents tc;
    if (int st = tcf_read(tc); st != 0) return st;
    // Every listed file must be on disk before the journal is cut; nothing
    // orders them among themselves, so they are forced together (in batches
    // when the process runs out of descriptors).  Their data and the sizes
    // needed to read it back are what the journal stood for (fdatasync); no
    // other metadata is needed after a crash.
    std::vector<int> fds;
    std::vector<std::size_t> entry;  // the checkpoint-file entry of each descriptor
    auto force_batch = [&]() -> int {
        int failed = -1, st = 0;
        if (dio_datasync_all(fds.data(), static_cast<int>(fds.size()), &failed) != 0) {
            const int e = errno;
            const std::size_t i = entry[static_cast<std::size_t>(failed)];
            st = tx_err(DBE_TJFERR, 530, "TCF entry(%d) sync of %s failed, errno=%d",
                        static_cast<int>(i), txs::with_wdir(tc.names[i].c_str()).c_str(), e);
        }
        bool closed = true;
        for (int fd : fds) closed = ::close(fd) == 0 && closed;
        fds.clear();
        entry.clear();
        if (st == 0 && !closed) st = tx_err(DBE_TJFERR, 239, "");
        return st;
    };
    for (std::size_t i = 0; i < tc.names.size(); ++i) {
        std::string p = txs::with_wdir(tc.names[i].c_str());
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !fds.empty()) {
            if (int st = force_batch(); st != 0) return st;
            fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            const int e = errno;
            for (int f : fds) ::close(f);
            return tx_err(DBE_TJFERR, 238, "TCF entry(%d) open of %s failed, errno=%d",
                          static_cast<int>(i), p.c_str(), e);
        }
        fds.push_back(fd);
        entry.push_back(i);
    }
    if (int st = force_batch(); st != 0) return st;
    tjf_header h{};
    if (int st = tjf_access(&h); st != 0) return st;
    int st = 0;
    // A committed transaction whose copy back is still pending (its overflow
    // file named in the activity file) is found committed only through the
    // journal: keep the journal until that replay has run.
    bool pending = taf_pending_entries() != 0;  // entries, or the file cannot be read
    if (!pending && !(tc.names.empty() && h.end == TJF_HDR_SIZE))
        st = tjf_truncate(h.last_tid, false);
    unlock_header();
    return st;
}
