// Transaction journal and checkpoint file: the files and the header lock,
// the checkpoint file's entries, and appending the entries of journalled
// transactions up to their COMMIT.  Roll-forward and the commit check are in
// tjf_rollfwd.cpp, the checkpoint and truncation in tjf_chkpt.cpp.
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
#include "lmc.h"
#include "trans_internal.h"
#include "trans_io.h"
#include "trans_report.h"
#include "tjf_internal.h"

namespace tjf_detail {

using txio::get;
using txio::put;

constexpr int LOCK_TRIES = 61;
constexpr std::uint32_t DEFAULT_LIMIT = 0x10000000u;
constexpr std::uint32_t MIN_LIMIT = 0x100000u;
constexpr std::uint32_t MAX_LIMIT = 0x40000000u;

using txs::T;

// start + every byte, modulo 65536.  Where the processor has SSE2, sixteen
// bytes at a time: a sum of absolute differences against zero adds each
// eight bytes into a 64-bit lane, which cannot overflow.  Otherwise eight
// bytes at a time: the even and the odd bytes of a word are added into four
// 16-bit lanes, which hold up to 128 words (128 x 510 < 65536) before they
// are folded into the total.
std::uint16_t sum_bytes(std::uint32_t start, const unsigned char* p, std::size_t n) {
    std::uint64_t total = start;
#if defined(__SSE2__)
    if (n >= 64) {
        const __m128i zero = _mm_setzero_si128();
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (; n >= 64; p += 64, n -= 64) {
            const auto* q = reinterpret_cast<const __m128i*>(p);
            a0 = _mm_add_epi64(a0, _mm_sad_epu8(_mm_loadu_si128(q), zero));
            a1 = _mm_add_epi64(a1, _mm_sad_epu8(_mm_loadu_si128(q + 1), zero));
            a2 = _mm_add_epi64(a2, _mm_sad_epu8(_mm_loadu_si128(q + 2), zero));
            a3 = _mm_add_epi64(a3, _mm_sad_epu8(_mm_loadu_si128(q + 3), zero));
        }
        const __m128i a = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
        total += lanes[0] + lanes[1];
    }
#endif
    constexpr std::uint64_t EVEN = 0x00FF00FF00FF00FFull;
    while (n >= 8) {
        const std::size_t words = std::min<std::size_t>(n / 8, 128);
        std::uint64_t lanes = 0;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * i, 8);
            lanes += (w & EVEN) + ((w >> 8) & EVEN);
        }
        total +=
            (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
        p += 8 * words;
        n -= 8 * words;
    }
    while (n-- > 0) total += *p++;
    return static_cast<std::uint16_t>(total);
}

// ---------------------------------------------------------------------------
// Files and the header lock.

// No space (a short write) is -900 with the first number; any other write
// failure -919 with the second.  The journal's own writes are 207 and 208.
int write_err(int msg_nospace, int msg_other) {
    return errno == ENOSPC ? tx_err(DBE_NOSPACE, msg_nospace, "")
                           : tx_err(DBE_WRITE, msg_other, "");
}

int write_at(int fd, const void* buf, std::size_t n, long long off, int msg_nospace,
             int msg_other) {
    if (txio::pwrite_full(fd, buf, n, off) != static_cast<long long>(n))
        return write_err(msg_nospace, msg_other);
    return 0;
}

int block_size() {
    auto& t = T();
    return t.fs_blksize > 0 ? t.fs_blksize : 512;
}

// Grows a file to a whole number of blocks holding at least `need` bytes.
int grow_file(int fd, long long need) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tx_err(DBE_WRITE, 208, "");
    long long len = st.st_size;
    long long blk = block_size();
    if (len >= need) return 0;
    long long target = (need + blk - 1) / blk * blk;
    unsigned char zero = 0;
    if (int st2 = write_at(fd, &zero, 1, target - 1, 207, 208); st2 != 0) return st2;
    if (static_cast<unsigned long long>(target) >= T().tjf_limit) db_need_checkpoint();
    return 0;
}

int fresh_file(int fd, const void* hdr, std::size_t n, int msg, const char* text) {
    if (grow_file(fd, n) != 0 || txio::pwrite_full(fd, hdr, n, 0) != static_cast<long long>(n) ||
        dio_fullsync(fd) != 0)
        return tx_err(DBE_TJFERR, msg, text);
    return 0;
}

// The header of an empty journal: magic, version 3, end 28 (no entry), no
// committed entries, `n` as the last number handed out and at truncation, no
// last commit.
tjf_header fresh_journal_header(std::uint32_t n) {
    return tjf_header{TJF_MAGIC, TJF_VERSION, TJF_HDR_SIZE, 0, n, n, 0};
}

// Checkpoint-file header: magic, version 2, length (12: no entry yet).
void fresh_tcf_header(unsigned char out[TCF_HDR_SIZE]) {
    put<std::uint32_t>(out, TCF_H_MAGIC, TCF_MAGIC);
    put<std::uint32_t>(out, TCF_H_VERSION, TCF_VERSION);
    put<std::uint32_t>(out, TCF_H_LENGTH, TCF_HDR_SIZE);
}

// Creates a missing file with its fresh header in one step: the header is
// written into a private file that is then linked under the real name, so no
// other process ever sees the file without its header.
int create_file(const std::string& path, const void* hdr, std::size_t n, int msg, const char* text,
                int& fd, bool& created) {
    std::string tmp = path + ".new." + std::to_string(::getpid());
    // Created exclusively: a stale one (a dead process of the same pid) goes
    // first, and a link planted under the name is not followed.
    ::unlink(tmp.c_str());
    int nfd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (nfd < 0) return tx_err(DBE_TJFERR, msg, text);
    auto& t = T();
    if (t.fs_blksize <= 0) {
        long bs = 0;
        if (int st = txs::fsblock(nfd, bs); st != 0) {
            ::close(nfd);
            ::unlink(tmp.c_str());
            return st;
        }
        t.fs_blksize = static_cast<int>(bs);
    }
    if (int st = fresh_file(nfd, hdr, n, msg, text); st != 0) {
        ::close(nfd);
        ::unlink(tmp.c_str());
        return st;
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        ::close(nfd);
        ::unlink(tmp.c_str());
        if (errno != EEXIST) return tx_err(DBE_TJFERR, msg, text);
        // Another process made it first: use theirs.
        nfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (nfd < 0) return tx_err(DBE_TJFERR, msg, text);
        fd = nfd;
        return 0;
    }
    ::unlink(tmp.c_str());
    fd = nfd;
    created = true;
    return 0;
}

int open_existing(const std::string& path, int& fd) {
    int flags = (txs::opts() & txs::OPT_READONLY) ? O_RDONLY : O_RDWR;
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    return fd >= 0 ? 0 : (errno == ENOENT ? 1 : -1);
}

// The record lock of the header's 28 bytes (a write lock from offset 0,
// the lock that lockf takes there).
int header_lock(int type, bool wait) {
    struct flock fl {};
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = TJF_HDR_SIZE;
    return ::fcntl(T().tjf_fd, wait ? F_SETLKW : F_SETLK, &fl);
}

int lock_header() {
    auto& t = T();
    if (t.tjf_fd < 0 || t.tcf_fd < 0)
        txs::invariant("journal header lock without open journal files");
    for (int i = 0;; ++i) {
        if (header_lock(F_WRLCK, true) == 0) return 0;
        if (i + 1 >= LOCK_TRIES) return tx_err(DBE_TAFACCESS, 216, "tjf lock failed");
        tarvo_sleep(0, 10000);
    }
}

void unlock_header() {
    auto& t = T();
    if (t.tjf_fd < 0) return;
    header_lock(F_UNLCK, false);
}

int tjf_access(tjf_header* h) {
    if (int st = lock_header(); st != 0) return st;
    if (!h) return 0;
    long long r = txio::pread_full(T().tjf_fd, h, sizeof *h, 0);
    int st = 0;
    if (r < 0)
        st = tx_err(DBE_READ, 217, "Unable to read the tjf header");
    else if (r < static_cast<long long>(sizeof *h))
        st = tx_err(DBE_TJFERR, 218, "Unable to read the tjf header");
    else if (h->magic != TJF_MAGIC || h->version != TJF_VERSION)
        st = tx_err(DBE_TJFERR, 219, "Invalid TJF file hdr");
    if (st != 0) unlock_header();
    return st;
}

int tjf_release(const tjf_header* h) {
    int st = 0;
    if (h) st = write_at(T().tjf_fd, h, sizeof *h, 0, 207, 208);
    unlock_header();
    return st;
}

// ---------------------------------------------------------------------------
// Checkpoint file.

// Reads the header and the sound entries.  A version-1 file (13-byte
// header, length = file size) is read only by roll-forward (`old_ok`),
// which leaves a current file behind; anywhere else it is refused, since
// entries cannot be appended to it.
// Guarantees: c holds the sound entries in slot order; a damaged tail is
// marked, never an error.
int tcf_read(tcf_contents& c, bool old_ok) {
    int fd = T().tcf_fd;
    unsigned char h[TCF_HDR_SIZE];
    long long r = txio::pread_full(fd, h, sizeof h, 0);
    if (r < 0) return tx_err(DBE_READ, 222, "Unable to read the tcf header");
    if (r < static_cast<long long>(sizeof h) || get<std::uint32_t>(h, TCF_H_MAGIC) != TCF_MAGIC)
        return tx_err(DBE_TJFERR, 224, "Invalid TCF file hdr");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tx_err(DBE_READ, 222, "Unable to read the tcf header");
    long long size = st.st_size;
    std::uint32_t ver = get<std::uint32_t>(h, TCF_H_VERSION);
    if (ver == TCF_VERSION) {
        c.first = TCF_HDR_SIZE;
        c.length = get<std::uint32_t>(h, TCF_H_LENGTH);
        if (c.length > size) {
            tx_warn(DBE_TJFERR, 521,
                    "TCF file hdr read error, file_length (0x%08X) less than actual size (0x%08X)",
                    static_cast<unsigned>(c.length), static_cast<unsigned>(size));
            c.length = size;
        }
    } else if (ver == 1 && old_ok) {
        c.old = true;
        c.first = 13;
        c.length = size;
    } else {
        return tx_err(DBE_TJFERR, 224, "Invalid TCF file hdr");
    }
    c.names.clear();
    c.good_end = c.first;
    if (c.length <= c.first) return 0;
    std::vector<unsigned char> buf(static_cast<std::size_t>(c.length - c.first));
    r = txio::pread_full(fd, buf.data(), buf.size(), c.first);
    if (r < 0)
        return tx_err(DBE_READ, 226, "TCF entry (0x%08lX) hdr: errno = %d",
                      static_cast<unsigned long>(c.first), errno);
    std::size_t have = static_cast<std::size_t>(r);
    std::size_t pos = 0;
    // An old file's length is its size: the zeros of its last block follow
    // the entries and end the list.
    auto zero_rest = [&](std::size_t from) {
        return from >= have || std::all_of(buf.begin() + static_cast<long>(from),
                                           buf.begin() + static_cast<long>(have),
                                           [](unsigned char b) { return b == 0; });
    };
    while (pos < buf.size()) {
        if (c.old &&
            (pos + TCF_E_NAME > have || get<std::uint16_t>(buf.data(), pos + TCF_E_LEN) == 0) &&
            zero_rest(pos))
            break;
        // A damaged tail (short, bad length, no terminator, bad checksum)
        // ends the list.
        if (pos + TCF_E_NAME > have) {
            c.damaged = true;
            break;
        }
        unsigned len = get<std::uint16_t>(buf.data(), pos + TCF_E_LEN);
        std::uint16_t ck = get<std::uint16_t>(buf.data(), pos + TCF_E_SUM);
        if (len < 1 || len > TCF_MAX_NAME || pos + TCF_E_NAME + len > have) {
            c.damaged = true;
            break;
        }
        const char* name = reinterpret_cast<const char*>(buf.data() + pos + TCF_E_NAME);
        if (name[len - 1] != '\0' || std::strlen(name) != len - 1) {
            c.damaged = true;
            break;
        }
        if (sum_bytes(0xBEEF, buf.data() + pos + TCF_E_NAME, len - 1) != ck) {
            c.damaged = true;
            break;
        }
        c.names.emplace_back(name);
        pos += tcf_entry_size(len);
        c.good_end = c.first + static_cast<long long>(pos);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Buffered entries.

// The journal grows by whole blocks only: any other length was made outside
// the engine (the file cut short, or grown).  It is repaired here, under the
// header lock, before anything is appended: a commit's append comes after
// its commit point, where a refusal would end the process.  The file is
// grown to the next whole block.  When the cut took entries with it (the
// header's end lies beyond it), the journal no longer holds all it vouches
// for: a checkpoint is asked for, which forces the database files to disk
// and empties the journal.
// The journal's length, taken from the end of the file rather than from
// its status: a status read would have the file's next write stamp it with
// a fine-grained time, and so write its inode again, in every commit.
long long journal_length(int fd) {
    return static_cast<long long>(::lseek(fd, 0, SEEK_END));
}

int repair_length(const tjf_header& h) {
    auto& t = T();
    t.tjf_len_ok = 0;
    long long len = journal_length(t.tjf_fd), blk = block_size();
    if (len < 0) return tx_err(DBE_WRITE, 208, "");
    if (len % blk != 0) {
        tx_warn(DBE_TJFERR, 210, "The transaction journal file has a suspicious length (%d)",
                static_cast<int>(len));
        long long target = (len + blk - 1) / blk * blk;
        unsigned char zero = 0;
        if (int st2 = write_at(t.tjf_fd, &zero, 1, target - 1, 207, 208); st2 != 0) return st2;
        if (len < static_cast<long long>(h.end)) db_need_checkpoint();
        len = target;
    }
    t.tjf_len = len;
    t.tjf_len_ok = 1;
    return 0;
}

// The length the journal is grown to when `need` bytes do not fit: large
// steps of written zeros, so that the commit's sync finds the length and
// the blocks as they were; not past the checkpoint limit, where the journal
// is emptied (beyond it block by block, as it fills).
long long grown_length(long long need) {
    constexpr long long STEP = 1 << 20;
    const long long blk = block_size();
    const long long blocks = (need + blk - 1) / blk * blk;
    const long long limit = static_cast<long long>(T().tjf_limit);
    long long target = (need + STEP - 1) / STEP * STEP;
    if (target > limit) target = std::max(blocks, limit / blk * blk);
    return std::max(target, blocks);
}

// The START's bookkeeping in the header the caller holds locked and has
// read: a journal of a bad length is repaired before the transaction
// appends anything to it (its length holds for the transaction from here
// on), slots found before a truncation since are forgotten, and the next
// transaction number is taken.  The entries buffered since the START carry
// a stand-in number: they get the real one (and their head checksums)
// here, before any of them is written.
// A journal whose header cannot take a START asks for the checkpoint
// that sets it up anew.
int start_refused(int st) {
    if (st == DBE_TJFERR && txs::lm_in_use()) lmc_checkpoint(txs::lm_user());
    return st;
}

int take_start(tjf_header& h) {
    auto& t = T();
    if (int st = repair_length(h); st != 0) return st;
    if (h.trunc_tid != t.tcf_trunc || h.last_tid < t.tcf_last) tjf_forget_slots();
    t.tjf_trunc_seen = h.trunc_tid;
    h.last_tid = h.last_tid == 0xFFFFFFFFu ? 1 : h.last_tid + 1;
    const std::uint32_t tid = h.last_tid;
    for (std::uint32_t at = 0; at + TJF_ENTRY_HEAD <= t.tjf_fill;) {
        unsigned char* e = t.tjf_buf + at;
        const unsigned len = get<std::uint16_t>(e, TJF_E_LEN);
        if (len < TJF_ENTRY_HEAD) txs::invariant("journal buffer entry shorter than its head");
        put<std::uint32_t>(e, TJF_E_TID, tid);
        put<std::uint16_t>(e, TJF_E_HEADSUM,
                           tjf_head_checksum(tid, len, get<std::uint16_t>(e, TJF_E_TYPE),
                                             get<std::uint16_t>(e, TJF_E_BODYSUM)));
        at += (len + 1) & ~1u;
    }
    if (t.tjf_tid != 0) t.tjf_tid = tid;
    return 0;
}

// Writes the buffered entries behind the journal's end under the header
// lock, in one vectored write with the zeros of a growth behind them, then
// the header with the new end.
int flush_buffer(bool commit, std::uint32_t tid) {
    auto& t = T();
    tjf_header h{};
    if (int st = tjf_access(&h); st != 0) return t.tjf_pending ? start_refused(st) : st;
    if (t.tjf_pending) {
        if (int st = take_start(h); st != 0) {
            unlock_header();
            return st;
        }
    }
    const unsigned long long newend = static_cast<unsigned long long>(h.end) + t.tjf_fill;
    int st = 0;
    if (newend > 0xFFFFFFFFull) st = tx_err(DBE_NOSPACE, 207, "");
    // A length known since this transaction's START stands: the journal
    // only grew since.  Without one it is looked at (and repaired) now.
    if (st == 0 && !t.tjf_len_ok) st = repair_length(h);
    static const std::vector<unsigned char> zeros(1 << 16, 0);
    static std::vector<dio_piece> pieces;
    pieces.clear();
    long long grown = 0;
    if (st == 0 && static_cast<long long>(newend) > t.tjf_len) {
        // Another process may have grown it meanwhile.
        const long long len = journal_length(t.tjf_fd);
        if (len < 0) st = tx_err(DBE_WRITE, 208, "");
        if (st == 0) t.tjf_len = std::max(t.tjf_len, len);
        if (st == 0 && static_cast<long long>(newend) > t.tjf_len) {
            grown = grown_length(static_cast<long long>(newend));
            for (long long at = std::max<long long>(t.tjf_len, static_cast<long long>(newend));
                 at < grown;) {
                const long long n =
                    std::min<long long>(grown - at, static_cast<long long>(zeros.size()));
                pieces.push_back({at, zeros.data(), static_cast<std::size_t>(n)});
                at += n;
            }
        }
    }
    if (st == 0) {
        const long long blk = block_size();
        const long long was = (static_cast<long long>(h.end) + blk - 1) / blk * blk;
        const long long now = (static_cast<long long>(newend) + blk - 1) / blk * blk;
        if (now > was && static_cast<unsigned long long>(now) >= t.tjf_limit) db_need_checkpoint();
        if (t.tjf_fill > 0) pieces.push_back({h.end, t.tjf_buf, t.tjf_fill});
        if (!pieces.empty() &&
            dio_write_pieces(t.tjf_fd, pieces.data(), static_cast<int>(pieces.size())) != 0)
            st = write_err(207, 208);
        else if (grown > t.tjf_len)
            t.tjf_len = grown;
    }
    if (st != 0) {
        tjf_release(nullptr);
        return st;
    }
    h.end = static_cast<std::uint32_t>(newend);
    if (commit) {
        h.commit_end = h.end;
        h.commit_tid = tid;
    }
    t.tjf_fill = 0;
    const int st_release = tjf_release(&h);
    // The START's number is taken once the header holding it is written.
    if (st_release == 0) t.tjf_pending = 0;
    return st_release;
}

int ensure_buffer(unsigned need) {
    auto& t = T();
    if (t.tjf_buf && t.tjf_size >= need) return 0;
    unsigned want = static_cast<unsigned>(4 * txs::max_pgsize());
    if (want < 4096) want = 4096;
    if (want < need) want = need;
    auto* nb = static_cast<unsigned char*>(std::realloc(t.tjf_buf, want));
    if (!nb) return tx_err(DBE_NOMEMORY, 213, "");
    t.tjf_buf = nb;
    t.tjf_size = want;
    return 0;
}

// Puts one entry into the buffer, writing the buffer out first when the
// entry does not fit behind what is there.  The entry as stored (tjf.h):
// transaction number (4), length (2), type (2), body checksum (2), head
// checksum (2), then the body: `fixed`, then `data`; one zero byte pads an
// odd length.
int put_entry(std::uint16_t type, const void* fixed, unsigned nfixed, const void* data,
              unsigned ndata) {
    auto& t = T();
    unsigned len = TJF_ENTRY_HEAD + nfixed + ndata;
    if (len > MAX_ENTRY) txs::invariant("journal entry longer than its length field");
    unsigned padded = (len + 1) & ~1u;
    if (t.tjf_buf && t.tjf_fill + padded > t.tjf_size && t.tjf_fill > 0) {
        if (int st = flush_buffer(false, 0); st != 0) return st;
    }
    if (t.tjf_fill + padded > t.tjf_size || !t.tjf_buf) {
        if (t.tjf_fill != 0) txs::invariant("journal buffer overrun");
        if (int st = ensure_buffer(padded); st != 0) return st;
    }
    assert(txs::in_trans() && t.tjf_tid != 0 &&
           "journal entries belong to an open transaction with its START");
    unsigned char* e = t.tjf_buf + t.tjf_fill;
    put<std::uint32_t>(e, TJF_E_TID, t.tjf_tid);
    put<std::uint16_t>(e, TJF_E_LEN, static_cast<std::uint16_t>(len));
    put<std::uint16_t>(e, TJF_E_TYPE, type);
    if (nfixed) std::memcpy(e + TJF_ENTRY_HEAD, fixed, nfixed);
    if (ndata) std::memcpy(e + TJF_ENTRY_HEAD + nfixed, data, ndata);
    std::uint16_t body = tjf_body_checksum(e, len);
    put<std::uint16_t>(e, TJF_E_BODYSUM, body);
    put<std::uint16_t>(e, TJF_E_HEADSUM, tjf_head_checksum(t.tjf_tid, len, type, body));
    if (padded != len) e[len] = 0;
    t.tjf_fill += padded;
    return 0;
}

bool journalling() {
    return (txs::opts() & txs::OPT_JOURNAL) && txs::in_trans();
}

// CHANGE entries of `count` bytes written at `offset` of task file `file`,
// cut into pieces that fit the 16-bit length.  Body: 4 reserved bytes
// (zero), offset (8), file number (2), site number (2), 4 reserved bytes
// (zero), the bytes.
int journal_change(int file, long long offset, const unsigned char* bytes, long long count,
                   int site) {
    if (!journalling() || count <= 0) return 0;
    auto& t = T();
    if (t.tjf_tid == 0) {
        // Past the commit point the pages go straight to the files; nothing
        // more belongs to this transaction's journal.
        if (trcommit) return 0;
        // The transaction's journal starts with its first change, in both
        // modes (see lock_requests).  A journal that cannot take the
        // START asks for the checkpoint that sets it up anew.
        if (int st = tjf_start(); st != 0) {
            if (st == DBE_TJFERR && txs::lm_in_use()) lmc_checkpoint(txs::lm_user());
            return st;
        }
        if (t.tjf_tid == 0) return 0;
    }
    // An offset the entry cannot hold would replay elsewhere.
    if (offset < 0 ||
        offset > static_cast<long long>(std::numeric_limits<tjf_offset>::max()) - count + 1)
        return tx_err(DBE_SYSERR, 280, "");
    const long long chunk = MAX_ENTRY - CHANGE_HEAD;
    while (count > 0) {
        unsigned n = static_cast<unsigned>(count < chunk ? count : chunk);
        unsigned char fixed[TJF_CHG_DATA] = {};
        put<tjf_offset>(fixed, TJF_CHG_OFFSET, static_cast<tjf_offset>(offset));
        put<std::int16_t>(fixed, TJF_CHG_FILE, static_cast<std::int16_t>(file));
        put<std::int16_t>(fixed, TJF_CHG_SITE, static_cast<std::int16_t>(site));
        if (int st = put_entry(TJF_CHANGE, fixed, sizeof fixed, bytes, n); st != 0) return st;
        count -= n;
        if (count == 0) break;  // the last byte may lie at the largest offset
        bytes += n;
        offset += n;
    }
    txs::set_fflag(file, txs::FILE_JOURNALED, true);
    return 0;
}

// The FILES entry: the pair count, then {file number, checkpoint-file slot}.
int put_files(const std::vector<std::pair<int, int>>& pairs) {
    unsigned char body[TJF_FILES_PAIRS + TJF_FILES_PAIR * TJF_MAX_FILES];
    put<std::uint16_t>(body, TJF_FILES_COUNT, static_cast<std::uint16_t>(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int at = tjf_files_pair_at(static_cast<int>(i));
        put<std::int16_t>(body, at + TJF_PAIR_FILE, static_cast<std::int16_t>(pairs[i].first));
        put<std::int16_t>(body, at + TJF_PAIR_SLOT, static_cast<std::int16_t>(pairs[i].second));
    }
    return put_entry(TJF_FILES, body,
                     static_cast<unsigned>(TJF_FILES_PAIRS + TJF_FILES_PAIR * pairs.size()),
                     nullptr, 0);
}

// Keeps the slots of the task's files among the checkpoint file's names,
// for the truncation this transaction's START saw.
void keep_slots(const std::vector<std::string>& names) {
    auto& t = T();
    const int n = txs::nfiles();
    if (t.tcf_nslots != n) {
        tjf_forget_slots();
        auto* a = static_cast<std::int16_t*>(std::malloc(sizeof(std::int16_t) * std::size_t(n)));
        if (!a) return;  // slots are then looked up each time
        t.tcf_slots = a;
        t.tcf_nslots = n;
    }
    for (int f = 0; f < n; ++f) {
        t.tcf_slots[f] = -1;
        const std::string stored = txs::without_wdir(txs::fname(f));
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == stored) t.tcf_slots[f] = static_cast<std::int16_t>(k);
    }
    t.tcf_trunc = t.tjf_trunc_seen;
    t.tcf_last = t.tjf_tid;
}

}  // namespace tjf_detail

using namespace tjf_detail;

std::uint16_t tjf_body_checksum(const unsigned char* entry, unsigned length) {
    return sum_bytes(0x1EAF, entry + TJF_ENTRY_HEAD,
                     length > TJF_ENTRY_HEAD ? length - TJF_ENTRY_HEAD : 0);
}

std::uint16_t tjf_head_checksum(std::uint32_t tid, unsigned length, unsigned type,
                                std::uint16_t body) {
    return static_cast<std::uint16_t>(tid + length + type + body + 0x1EAFu);
}

int tjf_init() {
    T().tjf_limit = DEFAULT_LIMIT;
    return 0;
}

int tjf_set_checkpoint_limit(long long bytes) {
    if (bytes < 0)
        return tx_err(DBE_TJFERR, 206, "Invalid TJF checkpoint limit %d", static_cast<int>(bytes));
    std::uint32_t v;
    if (bytes == 0)
        v = DEFAULT_LIMIT;
    else if (bytes > MAX_LIMIT)
        v = MAX_LIMIT;
    else if (bytes < MIN_LIMIT)
        v = MIN_LIMIT;
    else
        v = static_cast<std::uint32_t>(bytes);
    T().tjf_limit = v;
    return 0;
}

int tjf_open() {
    auto& t = T();
    if (t.tjf_fd >= 0 && t.tcf_fd >= 0 && t.tjf_buf) return 0;
    bool made_j = false, made_c = false;
    std::string jp = txs::with_wdir(txs::tjf_path());
    std::string cp = txs::with_wdir(txs::tcf_path());
    int st = 0;
    auto one = [&](const std::string& path, int& fd, bool& made, const void* hdr, std::size_t n,
                   int msg, const char* text) -> int {
        if (fd >= 0) return 0;
        int r = open_existing(path, fd);
        if (r == 0) return 0;
        if (r < 0 || (txs::opts() & txs::OPT_READONLY)) return -1;
        return create_file(path, hdr, n, msg, text, fd, made);
    };
    tjf_header jh = fresh_journal_header(0);
    unsigned char ch[TCF_HDR_SIZE];
    fresh_tcf_header(ch);
    st = one(cp, t.tcf_fd, made_c, ch, sizeof ch, 519, "TCF init hdr failed");
    if (st == 0) st = one(jp, t.tjf_fd, made_j, &jh, sizeof jh, 520, "TJF init hdr failed");
    if (st == 0 && t.fs_blksize <= 0) {
        long bs = 0;
        st = txs::fsblock(t.tjf_fd, bs);
        if (st == 0) t.fs_blksize = static_cast<int>(bs);
    }
    if (st == 0) st = ensure_buffer(0);
    if (st == 0) return 0;
    if (t.tjf_fd >= 0) ::close(t.tjf_fd);
    if (t.tcf_fd >= 0) ::close(t.tcf_fd);
    t.tjf_fd = t.tcf_fd = -1;
    if (made_j) ::unlink(jp.c_str());
    if (made_c) ::unlink(cp.c_str());
    return tx_err(DBE_TJFERR, 214, "");
}

int tjf_close() {
    auto& t = T();
    if (t.tjf_fd >= 0) ::close(t.tjf_fd);
    if (t.tcf_fd >= 0) ::close(t.tcf_fd);
    t.tjf_fd = t.tcf_fd = -1;
    std::free(t.tjf_buf);
    t.tjf_buf = nullptr;
    t.tjf_size = t.tjf_fill = 0;
    t.tjf_len_ok = 0;
    tjf_forget_slots();
    return 0;
}

int tjf_begin() {
    auto& t = T();
    for (int f = 0; f < txs::nfiles(); ++f) txs::set_fflag(f, txs::FILE_JOURNALED, false);
    t.tjf_tid = 0;
    t.tjf_pending = 0;
    t.tjf_len_ok = 0;
    if (!(txs::opts() & txs::OPT_JOURNAL) || (txs::opts() & txs::OPT_READONLY)) return 0;
    return tjf_open();
}

int tjf_start() {
    auto& t = T();
    if (!journalling() || t.tjf_tid != 0) return 0;
    for (int f = 0; f < txs::nfiles(); ++f)
        if (txs::fflag(f, txs::FILE_JOURNALED)) txs::invariant("journal FILES flag set at START");
    if (int st = tjf_open(); st != 0) return st;
    // The START's number is taken from the header under its lock when the
    // buffer is first written (flush_buffer), or earlier when something
    // needs the number or the slots the START vouches for (tjf_start_now):
    // one round trip on the header instead of two.  Nothing of the
    // transaction reaches the journal before its number is taken, so the
    // journal holds the same entries in the same order; a process that dies
    // first leaves nothing in it, as before its first flush.
    t.tjf_fill = 0;
    t.tjf_pending = 1;
    t.tjf_tid = PENDING_TID;
    // START body: the time of the start.
    unsigned char body[4];
    put<std::int32_t>(body, TJF_START_TIME, static_cast<std::int32_t>(std::time(nullptr)));
    int st = put_entry(TJF_START, body, sizeof body, nullptr, 0);
    if (st != 0) {
        t.tjf_tid = 0;
        t.tjf_pending = 0;
    }
    return st;
}

int tjf_start_now() {
    auto& t = T();
    if (!t.tjf_pending) return 0;
    tjf_header h{};
    if (int st = tjf_access(&h); st != 0) return start_refused(st);
    if (int st = take_start(h); st != 0) {
        unlock_header();
        return st;
    }
    if (int st = tjf_release(&h); st != 0) return st;
    t.tjf_pending = 0;
    return 0;
}

int tjf_journal(int file, long long offset, const void* bytes, int count, int site) {
    return journal_change(file, offset, static_cast<const unsigned char*>(bytes), count, site);
}

int tjf_journal_pg(int file, const void* page, const void* first, int count, long long page_no,
                   int site) {
    if (!journalling()) return 0;
    if (file < 0 || file >= txs::nfiles()) return tx_err(DBE_SYSERR, 232, "");
    long long off = page_no * txs::fpgsize(file) + (static_cast<const unsigned char*>(first) -
                                                    static_cast<const unsigned char*>(page));
    return journal_change(file, off, static_cast<const unsigned char*>(first), count, site);
}

int tjf_journal_rec(std::uint64_t dba, const void* slot, const void* first, int count, int site) {
    if (!journalling()) return 0;
    int rel = dba_file(dba);
    if (rel >= txs::db_nfiles()) return tx_err(DBE_SYSERR, 231, "");
    int file = rel + txs::db_first();
    long long s = static_cast<long long>(dba_slot(dba));
    long long spp = txs::fspp(file) > 0 ? txs::fspp(file) : 1;
    long long off =
        ((s - 1) / spp + 1) * txs::fpgsize(file) + 4 + ((s - 1) % spp) * txs::fslotsize(file) +
        (static_cast<const unsigned char*>(first) - static_cast<const unsigned char*>(slot));
    return journal_change(file, off, static_cast<const unsigned char*>(first), count, site);
}

int tjf_journal_rec_ndba(const void* slot, const void* first, int count, int site) {
    if (!journalling()) return 0;
    return tjf_journal_rec(txs::slot_dba(slot), slot, first, count, site);
}

// Guarantees: on success every file the transaction journalled has its
// checkpoint-file slot and the FILES entry naming them is buffered.
int tjf_save_files() {
    auto& t = T();
    if (!journalling()) return 0;
    // Kept from one commit to the next (the engine runs one call at a time).
    static std::vector<int> flagged;
    static std::vector<std::pair<int, int>> pairs;
    flagged.clear();
    pairs.clear();
    for (int f = 0; f < txs::nfiles(); ++f)
        if (txs::fflag(f, txs::FILE_JOURNALED)) flagged.push_back(f);
    if (flagged.empty()) return 0;
    if (flagged.size() > static_cast<std::size_t>(TJF_MAX_FILES))
        return tx_err(DBE_TJFERR, 703,
                      "%d files changed in one journalled transaction (at most %d)",
                      static_cast<int>(flagged.size()), TJF_MAX_FILES);
    if (int st = tjf_open(); st != 0) return st;
    // The slots kept are good for the truncation the START saw.
    if (int st = tjf_start_now(); st != 0) return st;
    // Slots found since the last truncation stand (an entry stays until the
    // files are emptied): the checkpoint file is read only for a file it
    // has not yet been seen to name.
    const bool known =
        t.tcf_slots != nullptr && t.tcf_nslots == txs::nfiles() &&
        std::all_of(flagged.begin(), flagged.end(), [&](int f) { return t.tcf_slots[f] >= 0; });
    if (known) {
        for (int f : flagged) txs::set_fflag(f, txs::FILE_JOURNALED, false);
        for (int f : flagged) pairs.emplace_back(f, t.tcf_slots[f]);
        return put_files(pairs);
    }
    if (int st = lock_header(); st != 0) return st;
    tcf_contents tc;
    int st = tcf_read(tc);
    bool appended = false;
    long long length = tc.good_end;  // new entries replace a damaged tail
    if (st == 0) {
        std::vector<std::string> stored;
        for (int f : flagged) stored.push_back(txs::without_wdir(txs::fname(f)));
        for (std::size_t i = 0; i < flagged.size() && st == 0; ++i) {
            int slot = -1;
            for (std::size_t k = 0; k < tc.names.size(); ++k)
                if (tc.names[k] == stored[i]) slot = static_cast<int>(k);
            if (slot < 0) {
                const std::string& name = stored[i];
                // A checkpoint-file entry: name length L (zero included),
                // checksum, name, padded to an even size.
                unsigned L = static_cast<unsigned>(name.size() + 1);
                if (L > TCF_MAX_NAME) {
                    st = tx_err(DBE_NAMELEN, 704, "");
                    break;
                }
                unsigned size = tcf_entry_size(L);
                std::vector<unsigned char> ent(size, 0);
                put<std::uint16_t>(ent.data(), TCF_E_LEN, static_cast<std::uint16_t>(L));
                put<std::uint16_t>(ent.data(), TCF_E_SUM,
                                   sum_bytes(0xBEEF,
                                             reinterpret_cast<const unsigned char*>(name.data()),
                                             name.size()));
                std::memcpy(ent.data() + TCF_E_NAME, name.c_str(), L);
                if ((st = grow_file(t.tcf_fd, length + size)) != 0) break;
                if ((st = write_at(t.tcf_fd, ent.data(), size, length, 233, 233)) != 0) break;
                length += size;
                slot = static_cast<int>(tc.names.size());
                tc.names.push_back(name);
                appended = true;
            }
            pairs.emplace_back(flagged[i], slot);
        }
        if (st == 0 && appended) {
            unsigned char h[TCF_HDR_SIZE];
            fresh_tcf_header(h);
            put<std::uint32_t>(h, TCF_H_LENGTH, static_cast<std::uint32_t>(length));
            st = write_at(t.tcf_fd, h, sizeof h, 0, 234, 234);
            if (st == 0 && dio_fullsync(t.tcf_fd) != 0) st = tx_err(DBE_WRITE, 234, "");
        }
    }
    unlock_header();
    if (st != 0) return st;
    keep_slots(tc.names);
    for (int f : flagged) txs::set_fflag(f, txs::FILE_JOURNALED, false);
    return put_files(pairs);
}

int tjf_commit(int* sync_fd) {
    auto& t = T();
    if (sync_fd) *sync_fd = -1;
    if (!(txs::opts() & txs::OPT_JOURNAL)) return 0;
    // No START: nothing of this transaction is in the journal.
    if (t.tjf_tid == 0) return 0;
    for (int f = 0; f < txs::nfiles(); ++f)
        if (txs::fflag(f, txs::FILE_JOURNALED)) txs::invariant("journal FILES flag set at COMMIT");
    if (int st = tjf_start_now(); st != 0) return st;
    if (int st = put_entry(TJF_COMMIT, nullptr, 0, nullptr, 0); st != 0) return st;
    std::uint32_t tid = t.tjf_tid;
    t.tjf_tid = 0;
    int st = flush_buffer(true, tid);
    t.tjf_len_ok = 0;
    if (st != 0) return st;
    if (sync_fd) {
        *sync_fd = t.tjf_fd;
        return 0;
    }
    if (dio_datasync(t.tjf_fd) != 0) return tx_err(DBE_WRITE, 208, "");
    return 0;
}

int tjf_abort() {
    auto& t = T();
    if (t.tjf_tid == 0) return 0;
    if (put_entry(TJF_ABORT, nullptr, 0, nullptr, 0) == 0) {
        t.tjf_tid = 0;
        flush_buffer(false, 0);
    }
    t.tjf_tid = 0;
    t.tjf_pending = 0;
    t.tjf_fill = 0;
    t.tjf_len_ok = 0;
    return 0;
}

void tjf_forget_slots() {
    auto& t = T();
    std::free(t.tcf_slots);
    t.tcf_slots = nullptr;
    t.tcf_nslots = 0;
}
