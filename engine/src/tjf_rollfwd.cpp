// Transaction journal: reading its entries, roll-forward recovery after a
// crash and the commit check used by the replay of an overflow file.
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

namespace {

constexpr std::size_t READ_CHUNK = 4u << 20;
constexpr std::size_t RF_BUDGET = std::size_t{64} << 20;  // blocks gathered by roll-forward
std::size_t rf_budget = RF_BUDGET;
std::atomic<long long> rf_fail_at{-1};   // a test's failing journal byte
std::atomic<bool> rf_block_fail{false};  // a test's failing block reads
std::atomic<int> rf_copy_delay{0};       // a test's pause before each batch of copies, in us
std::atomic<int> rf_open_room{0};        // a test's room for database files (0: the system's)

// Every read of the journal's entries: n bytes at off, fewer at its end, -1
// with errno on failure.
long long journal_read(int fd, unsigned char* p, std::size_t n, long long off) {
    const long long bad = rf_fail_at.load(std::memory_order_relaxed);
    if (bad >= off && bad < off + static_cast<long long>(n)) {
        errno = EIO;
        return -1;
    }
    return txio::pread_full(fd, p, n, off);
}

// Drops the cached pages of n bytes read at off.  The roll-forward forced
// the journal to disk before reading it, so the pages are clean and only
// the cache is affected: the bytes are in the reader's own buffers, and
// the cut at the end then finds no cached page of the journal to drop.
void drop_cached(int fd, long long off, long long n) {
    ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

// ---------------------------------------------------------------------------
// Reading the journal.

struct jentry {
    std::uint32_t tid;
    unsigned len;
    unsigned type;
    long long pos;
    const unsigned char* body;  // len - 12 bytes, valid until the next read
};

// Starts f in a thread of its own with every signal blocked, as the
// engine's other helper threads: signals meant for the process reach the
// threads that expect them, and no handler runs beside the engine's
// unlocked state.  Throws std::system_error when no thread can be started.
template <class F>
std::thread helper_thread(F f) {
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    struct restore {
        sigset_t mask;
        ~restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } r{old};
    return std::thread(std::move(f));
}

// Tells a helper thread waiting on cv for work to quit, and joins it.
void stop_helper(std::thread& th, std::mutex& m, std::condition_variable& cv, bool& quit) {
    if (!th.joinable()) return;
    {
        std::lock_guard<std::mutex> l(m);
        quit = true;
    }
    cv.notify_all();
    th.join();
}

// The body sum of the entry at pos, of length len, worked out ahead.
struct body_sum {
    long long pos;
    unsigned len;
    std::uint16_t sum;
};

// What the reading thread works out from a window it read, beside the
// read: the body sums of the entries that end in it.  The entries are
// walked from `cursor` (the start of an entry, in the window before or in
// this one; -1: not known), which is left at the first entry that does not
// end in the window.
struct sums_job {
    const unsigned char* prev = nullptr;  // the window before: its bytes,
    long long prev_at = 0;                // where they start in the file,
    std::size_t prev_n = 0;               // and how many
    long long* cursor = nullptr;
    std::vector<body_sum>* out = nullptr;  // null: nothing to work out
};

// The body sums of the entries that end in the window of n bytes read at
// `at` into p (see sums_job).  Only sums are worked out: the reader checks
// every entry it hands out itself, the sum taken from here when one was
// worked out for an entry of its position and length.
void work_out_sums(const sums_job& j, const unsigned char* p, long long at, std::size_t n) {
    j.out->clear();
    long long c = *j.cursor;
    const long long a0 = j.prev_at, end = at + static_cast<long long>(n);
    if (c < 0 || c < a0 || c > end || a0 + static_cast<long long>(j.prev_n) != at) return;
    // The bytes [x, x + k) of the two windows, in one or two pieces.
    auto piece = [&](long long x, long long k, auto&& f) {
        if (x < at) {
            const long long k0 = std::min(k, at - x);
            f(j.prev + (x - a0), static_cast<std::size_t>(k0));
            x += k0;
            k -= k0;
        }
        if (k > 0) f(p + (x - at), static_cast<std::size_t>(k));
    };
    try {
        while (c + TJF_ENTRY_HEAD <= end) {
            unsigned char h[TJF_ENTRY_HEAD];
            std::size_t got = 0;
            piece(c, TJF_ENTRY_HEAD, [&](const unsigned char* q, std::size_t k) {
                std::memcpy(h + got, q, k);
                got += k;
            });
            const std::uint32_t tid = get<std::uint32_t>(h, TJF_E_TID);
            const unsigned len = get<std::uint16_t>(h, TJF_E_LEN);
            if (tid == 0 || len < TJF_ENTRY_HEAD) {  // not an entry: the reader sees why
                c = -1;
                break;
            }
            const long long e = c + len;
            if (e > end) break;
            if (e > at) {
                std::uint32_t sum = 0x1EAF;
                piece(c + TJF_ENTRY_HEAD, len - TJF_ENTRY_HEAD,
                      [&](const unsigned char* q, std::size_t k) { sum = sum_bytes(sum, q, k); });
                j.out->push_back({c, len, static_cast<std::uint16_t>(sum)});
            }
            c = e + (len & 1);
        }
    } catch (const std::bad_alloc&) {
        c = -1;  // the sums kept are sound; the reader works out the rest
    }
    *j.cursor = c;
}

// Reads one stretch of the journal in a thread of its own, so that the
// next window is on its way from the disk while the current one is checked
// and replayed.  Only the window right after the buffered one is read so:
// what it yields (bytes, or the failure and its errno) is taken as a read
// made at that moment would have given it.  Without a thread (none could be
// started) the reads are made in turn.
class window_reader {
public:
    window_reader() = default;
    window_reader(const window_reader&) = delete;
    window_reader& operator=(const window_reader&) = delete;
    ~window_reader() { stop_helper(th_, m_, cv_, quit_); }
    // Waits for the read under way and ends the thread (a later start()
    // begins another).
    void stop() {
        wait();
        stop_helper(th_, m_, cv_, quit_);
        quit_ = false;
    }
    // Starts reading n bytes at off into dst (false: no thread to do it);
    // with `drop`, the pages read are then dropped from the system's cache.
    bool start(int fd, unsigned char* dst, std::size_t n, long long off, bool drop,
               const sums_job& sums) {
        if (!th_.joinable()) {
            try {
                th_ = helper_thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        {
            std::lock_guard<std::mutex> l(m_);
            job_ = {fd, dst, n, off, drop, sums};
            busy_ = pending_ = true;
        }
        cv_.notify_all();
        return true;
    }
    bool pending(long long off, std::size_t n) const {
        return pending_ && job_.off == off && job_.n == n;
    }
    // Waits for the read started last; its result, errno set as it left it.
    long long wait() {
        if (!pending_) return 0;
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !busy_; });
        pending_ = false;
        errno = err_;
        return result_;
    }

private:
    struct job {
        int fd = -1;
        unsigned char* dst = nullptr;
        std::size_t n = 0;
        long long off = 0;
        bool drop = false;
        sums_job sums;
    };
    void run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return quit_ || busy_; });
            if (busy_) {
                const job j = job_;
                l.unlock();
                const long long r = journal_read(j.fd, j.dst, j.n, j.off);
                const int e = errno;
                if (r > 0 && j.sums.out)
                    work_out_sums(j.sums, j.dst, j.off, static_cast<std::size_t>(r));
                l.lock();
                result_ = r;
                err_ = e;
                busy_ = false;
                cv_.notify_all();
                if (j.drop && r > 0) {  // after the hand-over: the bytes are ours
                    l.unlock();
                    drop_cached(j.fd, j.off, r);
                    l.lock();
                }
            } else if (quit_) {
                return;
            }
        }
    }
    std::thread th_;
    std::mutex m_;
    std::condition_variable cv_;
    job job_;
    bool busy_ = false, quit_ = false;  // under m_
    long long result_ = 0;
    int err_ = 0;
    bool pending_ = false;  // the caller's own: a read started and not waited for
};

// Work that goes on with the bytes of entries after the reader handed them
// out (copies made by another thread).  A mark tells how far the work was
// handed over; the reader waits for the work up to a mark before it
// overwrites or frees the bytes that work reads.
class jreader_user {
public:
    virtual std::uint64_t mark() = 0;
    virtual void wait_for(std::uint64_t mark) = 0;

protected:
    ~jreader_user() = default;
};

// Sequential reader over [from, end) of a journal with a large buffer.
class jreader {
public:
    jreader(int fd, long long from, long long end) : fd_(fd), pos_(from), end_(end) {
        sum_cursor_ = from;
    }
    jreader(const jreader&) = delete;
    jreader& operator=(const jreader&) = delete;
    ~jreader() {
        if (user_) user_->wait_for(user_->mark());
    }
    void used_by(jreader_user* u) { user_ = u; }
    // An old journal's end is its size: the zeros of its last block end the
    // entries rather than counting as damage.
    void zeros_end_entries() { zeros_end_ = true; }
    // The pages read are dropped from the system's cache (a journal forced
    // to disk, read once).
    void drop_behind() { drop_ = true; }
    void seek(long long pos) { pos_ = pos; }
    // Bytes from `pos` on are to stay buffered (-1: none).
    void keep_from(long long pos) { keep_ = pos; }
    long long pos() const { return pos_; }
    long long end() const { return end_; }
    // No read of the journal is under way once this returns (before its
    // descriptor is closed or the file cut).
    void stop_reading() { ahead_.stop(); }

    // 0 an entry; 1 the end (or, tolerant, a damaged tail: `damaged` set);
    // negative an error (reported).
    int next(jentry& e, bool tolerant, bool& damaged) {
        if (pos_ >= end_) return 1;
        auto bad = [&](int code, int msg, const char* fmt, auto... args) -> int {
            if (tolerant) {
                damaged = true;
                std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                             static_cast<unsigned long>(end_ - pos_));
                pos_ = end_;
                return 1;
            }
            return tx_err(code, msg, fmt, args...);
        };
        const unsigned char* h = fetch(pos_, TJF_ENTRY_HEAD);
        if (!h) {
            if (io_error_)
                return tx_err(DBE_READ, 249, "TJF entry (0x%08lX) hdr: errno = %d\n", ul(pos_),
                              errno);
            return bad(DBE_TJFERR, 248, "Unable to read tjf entry (0x%08lX), junk on end",
                       ul(pos_));
        }
        std::uint32_t tid = get<std::uint32_t>(h, TJF_E_TID);
        unsigned len = get<std::uint16_t>(h, TJF_E_LEN);
        unsigned type = get<std::uint16_t>(h, TJF_E_TYPE);
        std::uint16_t bck = get<std::uint16_t>(h, TJF_E_BODYSUM);
        std::uint16_t hck = get<std::uint16_t>(h, TJF_E_HEADSUM);
        if (zeros_end_ && tid == 0 && len == 0 && type == 0 && rest_is_zero()) {
            pos_ = end_;
            return 1;
        }
        if (tid == 0 || len < 11 || len < TJF_ENTRY_HEAD) {
            // Zeros where the entry should be: the header's end reached the
            // disk before the entry did.  Only a tail can look like this.
            return bad(DBE_TJFERR, 251, "Suspicious tjf entry looking for changes (0x%08lX)",
                       ul(pos_));
        }
        if (tjf_head_checksum(tid, len, type, bck) != hck)
            return bad(DBE_TJFERR, 250, "tjf hdr checksum error (0x%08lX)\n", ul(pos_));
        if (pos_ + len > end_)
            return bad(DBE_TJFERR, 248, "Unable to read tjf entry (0x%08lX), junk on end",
                       ul(pos_));
        const unsigned char* full = fetch(pos_, len);
        if (!full) {
            if (io_error_)
                return tx_err(DBE_READ, 253, "Unable to read tjf entry (0x%08lX): error = %d",
                              ul(pos_), errno);
            return bad(DBE_TJFERR, 252, "Unable to read tjf entry (0x%08lX), junk on end",
                       ul(pos_));
        }
        // An entry read again (a transaction's changes, replayed from its
        // START) had its body checked the first time.
        if (pos_ >= checked_ && body_sum_at(pos_, len, full) != bck)
            return bad(DBE_TJFERR, 254, "tjf entry checksum error (0x%08lX)\n", ul(pos_));
        e = jentry{tid, len, type, pos_, full + TJF_ENTRY_HEAD};
        pos_ += len + (len & 1);
        checked_ = std::max(checked_, pos_);
        return 0;
    }

private:
    static unsigned long ul(long long v) { return static_cast<unsigned long>(v); }

    // Each buffer holds what a refill keeps (at most KEEP bytes) in front of
    // one window of READ_CHUNK bytes read from the journal.  The buffers
    // take turns: the current one, the one the next window is read into,
    // and the one before, whose bytes the user may still be working on.
    static constexpr std::size_t KEEP = READ_CHUNK / 2 + 2 * (MAX_ENTRY + 1);
    static constexpr int NBUF = 3;

    // Buffer i may be written once the user is done with what it held.
    unsigned char* writable(int i) {
        if (user_) user_->wait_for(used_until_[i]);
        return bufs_[i].get() + KEEP;
    }

    long long checked_ = 0;  // entries before it had their bodies checked

    // The body sum of the entry at pos: worked out by the reading thread
    // with the window it read, or here.
    std::uint16_t body_sum_at(long long pos, unsigned len, const unsigned char* entry) {
        const std::vector<body_sum>& v = sums_[cur_];
        while (six_ < v.size() && v[six_].pos < pos) ++six_;
        if (six_ < v.size() && v[six_].pos == pos && v[six_].len == len) return v[six_].sum;
        return tjf_body_checksum(entry, len);
    }

    // The bytes [pos, pos + n), refilling the buffer when they are not all
    // in it.  A refill keeps what is buffered from the kept position on
    // (when that lies in the buffer and not too far behind pos), so that the
    // open transactions' entries stay for their replay, and reads the next
    // window.  That window is read by the window reader while this one is
    // worked through, into the next buffer.
    const unsigned char* fetch(long long pos, std::size_t n) {
        io_error_ = false;
        const long long bend = bstart_ + static_cast<long long>(blen_);
        if (pos >= bstart_ && pos + static_cast<long long>(n) <= bend)
            return data_ + (pos - bstart_);
        if (!bufs_[0])  // left uncleared: only bytes read are ever looked at
            for (auto& b : bufs_) b.reset(new unsigned char[KEEP + READ_CHUNK]);
        long long from = pos;
        if (keep_ >= bstart_ && keep_ <= pos && keep_ < bend &&
            pos - keep_ <= static_cast<long long>(READ_CHUNK / 2))
            from = keep_;
        long long have = from >= bstart_ && from < bend ? bend - from : 0;
        if (have > static_cast<long long>(KEEP)) {  // cannot happen: keep less
            from = pos;
            have = from >= bstart_ && from < bend ? bend - from : 0;
        }
        const long long at = from + have;  // the window to read
        const std::size_t want =
            static_cast<std::size_t>(std::min<long long>(end_ - at, READ_CHUNK));
        const int nx = (cur_ + 1) % NBUF;
        long long r = 0;
        if (want > 0) {
            if (ahead_.pending(at, want)) {
                r = ahead_.wait();
            } else {
                ahead_.wait();  // a window not wanted after all (a seek)
                sums_[nx].clear();
                r = journal_read(fd_, writable(nx), want, at);
                if (drop_ && r > 0) drop_cached(fd_, at, r);
            }
        }
        if (r < 0) {
            io_error_ = true;
            blen_ = 0;
            return nullptr;
        }
        unsigned char* base = writable(nx) - have;
        if (have > 0) std::memcpy(base, data_ + (from - bstart_), static_cast<std::size_t>(have));
        if (user_) used_until_[cur_] = user_->mark();
        cur_ = nx;
        six_ = 0;
        if (want == 0) sums_[cur_].clear();
        data_ = base;
        bstart_ = from;
        blen_ = static_cast<std::size_t>(have + r);
        const long long next = at + r;
        if (r == static_cast<long long>(want) && next < end_) {
            const std::size_t n2 =
                static_cast<std::size_t>(std::min<long long>(end_ - next, READ_CHUNK));
            const int ax = (cur_ + 1) % NBUF;
            // The window just read stays as it is while the next is read.
            const sums_job sums{bufs_[cur_].get() + KEEP, at, static_cast<std::size_t>(r),
                                &sum_cursor_, &sums_[ax]};
            ahead_.start(fd_, writable(ax), n2, next, drop_, sums);
        }
        if (pos + static_cast<long long>(n) > bstart_ + static_cast<long long>(blen_))
            return nullptr;
        return data_ + (pos - bstart_);
    }

    bool rest_is_zero() {
        for (long long at = pos_; at < end_;) {
            std::size_t n = static_cast<std::size_t>(std::min<long long>(end_ - at, 4096));
            const unsigned char* p = fetch(at, n);
            if (!p) return false;
            if (!std::all_of(p, p + n, [](unsigned char b) { return b == 0; })) return false;
            at += static_cast<long long>(n);
        }
        return true;
    }

    bool zeros_end_ = false, drop_ = false;
    long long keep_ = -1;
    int fd_;
    long long pos_, end_;
    std::unique_ptr<unsigned char[]> bufs_[NBUF];
    std::vector<body_sum> sums_[NBUF];     // worked out with each buffer's window
    std::size_t six_ = 0;                  // where the look-up in sums_[cur_] stands
    long long sum_cursor_ = -1;            // the reading thread's (see sums_job)
    int cur_ = 0;                          // the buffered window's
    std::uint64_t used_until_[NBUF] = {};  // the user's mark when each stopped being current
    jreader_user* user_ = nullptr;
    const unsigned char* data_ = nullptr;  // byte bstart_ in bufs_[cur_]
    long long bstart_ = 0;
    std::size_t blen_ = 0;
    bool io_error_ = false;
    window_reader ahead_;  // last: it stops before the buffers go
};

// Reads the journal header for roll-forward; `first` and `end` delimit the
// entries.  Version 1 journals (9-byte header, end = file size) are read too.
int read_hdr_rf(tjf_header& h, long long& first, long long& end) {
    int fd = T().tjf_fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tx_err(DBE_TAFERR, 243, "");
    unsigned char raw[TJF_HDR_SIZE] = {};
    long long r = txio::pread_full(fd, raw, sizeof raw, 0);
    if (r < 0) return tx_err(DBE_READ, 245, "TJF file hdr read error");
    std::uint32_t magic = r >= 8 ? get<std::uint32_t>(raw, 0) : 0;
    std::uint32_t ver = r >= 8 ? get<std::uint32_t>(raw, 4) : 0;
    if (magic == TJF_MAGIC && ver == 1 && r >= 9) {
        std::memset(&h, 0, sizeof h);
        h.magic = magic;
        h.version = 1;
        first = 9;
        end = st.st_size;
        return 0;
    }
    if (r < TJF_HDR_SIZE) return tx_err(DBE_READ, 245, "TJF file hdr read error");
    std::memcpy(&h, raw, sizeof h);
    if (h.magic != TJF_MAGIC || h.version != TJF_VERSION || h.end < TJF_HDR_SIZE)
        return tx_err(DBE_TJFERR, 247, "Invalid TJF file hdr");
    first = TJF_HDR_SIZE;
    end = h.end;
    if (end > st.st_size) {
        tx_warn(DBE_TJFERR, 531,
                "TJF file hdr read error, file_length (0x%08X) less than actual size (0x%08X)",
                static_cast<unsigned>(end), static_cast<unsigned>(st.st_size));
        end = st.st_size;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Roll-forward: the database files named by the checkpoint file.

// Fills the gathered blocks in a thread of its own, in the order the work
// is handed over, while the journal is read on: a block is read from its
// file before the changes to it are copied in, and a later change of the
// same bytes lands after an earlier one.  The bytes handed over stay where
// they are until drain() returns; nothing else touches the blocks
// meanwhile.  A failed read is reported by drain(), before any block is
// written out.  Without a thread (none could be started) the work is done
// at once.
class block_copier final : public jreader_user {
public:
    block_copier() = default;
    block_copier(const block_copier&) = delete;
    block_copier& operator=(const block_copier&) = delete;
    ~block_copier() {
        settle();
        stop_helper(th_, m_, cv_, quit_);
    }
    void copy(unsigned char* to, const unsigned char* from, std::size_t n) {
        if (!th_.joinable() && !start()) {
            std::memcpy(to, from, n);
            return;
        }
        put({to, from, n, -1, 0, false});
    }
    // Reads n bytes at off of the file into `to`, zeros past the file's end
    // (unless `to` holds zeros already).
    int read(int fd, unsigned char* to, std::size_t n, long long off, bool zero) {
        if (!th_.joinable() && !start()) return fill(fd, to, n, off, zero) ? 0 : read_failed();
        put({to, nullptr, n, fd, off, zero});
        return 0;
    }
    // 0 once all work handed over is done; the read error if a read failed.
    int drain() { return drain_to(handed_); }
    // 0 once the first `m` pieces of work are done; the read error if a
    // read failed (any handed over so far).
    int drain_to(std::uint64_t m) {
        wait_for(m);
        bool bad;
        {
            std::lock_guard<std::mutex> l(m_);
            bad = failed_read_;
        }
        return bad ? read_failed() : 0;
    }
    // Waits for all work handed over, reporting nothing.
    void settle() { wait_for(handed_); }
    // The copies handed over so far, counted.
    std::uint64_t mark() override { return handed_; }
    // Waits until the first `m` copies are made.
    void wait_for(std::uint64_t m) override {
        if (!th_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(m_);
            if (made_ >= m) return;
        }
        hand_over();
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [this, m] { return made_ >= m; });
    }

private:
    static constexpr std::size_t BATCH = 512;
    struct piece {
        unsigned char* to;
        const unsigned char* from;
        std::size_t n;
        int fd;         // a read: the file (else -1, a copy from `from`)
        long long off;  // where a read starts
        bool zero;      // a read into zeros
    };
    static bool fill(int fd, unsigned char* to, std::size_t n, long long off, bool zero) {
        const long long r =
            rf_block_fail.load(std::memory_order_relaxed) ? -1 : txio::pread_full(fd, to, n, off);
        if (r < 0) return false;
        if (!zero) std::memset(to + r, 0, n - static_cast<std::size_t>(r));
        return true;
    }
    int read_failed() {
        if (status_ == 0) status_ = tx_err(DBE_READ, 705, "");
        return status_;
    }
    void put(const piece& p) {
        batch_.push_back(p);
        ++handed_;
        if (batch_.size() >= BATCH) hand_over();
    }
    bool start() {
        if (failed_) return false;
        try {
            th_ = helper_thread([this] { run(); });
        } catch (const std::system_error&) {
            failed_ = true;
            return false;
        }
        return true;
    }
    void hand_over() {
        if (batch_.empty()) return;
        {
            std::lock_guard<std::mutex> l(m_);
            if (queue_.empty())
                queue_.swap(batch_);
            else
                queue_.insert(queue_.end(), batch_.begin(), batch_.end());
        }
        batch_.clear();
        cv_.notify_all();
    }
    void run() {
        std::vector<piece> work;
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;  // quit, and nothing left
            work.swap(queue_);
            l.unlock();
            if (int us = rf_copy_delay.load(std::memory_order_relaxed); us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(us));
            bool bad = false;
            for (const piece& c : work) {
                if (c.fd < 0)
                    std::memcpy(c.to, c.from, c.n);
                else if (!bad)  // after a failure the blocks are never written
                    bad = !fill(c.fd, c.to, c.n, c.off, c.zero);
            }
            l.lock();
            failed_read_ |= bad;
            made_ += work.size();
            work.clear();
            done_.notify_all();
        }
    }
    std::vector<piece> batch_;  // the caller's, not yet handed over
    std::thread th_;
    std::mutex m_;
    std::condition_variable cv_, done_;
    std::vector<piece> queue_;  // under m_
    std::uint64_t made_ = 0;    // under m_
    bool quit_ = false;         // under m_
    bool failed_read_ = false;  // under m_
    std::uint64_t handed_ = 0;
    int status_ = 0;  // the read error, once reported
    bool failed_ = false;
};

// The database files of the checkpoint-file table, opened on demand, and
// the changes of the roll-forward gathered in blocks of them: a journal of
// many small changes is then written with few system calls.  Each block is
// read from its file when first changed and written back (only from its
// first to its last changed byte) before its file is closed, at the end
// before the files are forced to disk, and, when the gathered bytes pass a
// budget, for the blocks changed least recently: enough of them to bring
// the bytes a step below the budget.  Changes spread over a little more
// than the budget then cost a few blocks written and read again, not all
// of them.  The files end up as writing each change in turn would leave
// them.
class slot_files {
public:
    explicit slot_files(std::vector<std::string> paths)
        : paths_(std::move(paths)), fds_(paths_.size(), -1), files_(paths_.size()) {}
    ~slot_files() {
        copier_.settle();  // no read of a file is under way once it is closed
        for (int& fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t size() const { return paths_.size(); }
    int open_files() const {
        return static_cast<int>(
            std::count_if(fds_.begin(), fds_.end(), [](int f) { return f >= 0; }));
    }
    // What reads the journal's bytes after write() returned.
    jreader_user* copier() { return &copier_; }

    int fd(std::size_t slot, int& out) {
        if (fds_[slot] >= 0) {
            out = fds_[slot];
            return 0;
        }
        for (;;) {
            const int room = rf_open_room.load(std::memory_order_relaxed);
            const bool full = room > 0 && open_files() >= room;
            int f = full ? -1 : ::open(paths_[slot].c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (f >= 0) {
                fds_[slot] = out = f;
                return 0;
            }
            int e = full ? EMFILE : errno;
            if (e != EMFILE && e != ENFILE)
                return tx_err(DBE_TJFERR, 240,
                              "Roll_forward: TCF entry(%d) file \"%s\": error = %d",
                              static_cast<int>(slot), paths_[slot].c_str(), e);
            // Out of descriptors: close one other file of the table, in turn.
            bool closed = false;
            for (std::size_t k = 0; k < fds_.size() && !closed; ++k) {
                std::size_t i = (victim_ + k) % fds_.size();
                if (i == slot || fds_[i] < 0) continue;
                if (int st = write_back(i); st != 0) return st;
                int vf = fds_[i];
                fds_[i] = -1;
                victim_ = i + 1;
                // Closed whatever the forcing gave: the table no longer
                // names it, so nothing else would.
                const bool forced = dio_fullsync(vf) == 0;
                if (::close(vf) != 0 || !forced) return tx_err(DBE_WRITE, 241, "");
                closed = true;
            }
            if (!closed) return tx_err(DBE_NOFILE, 242, "");
        }
    }

    // Changes n bytes at off of the slot's file.
    int write(std::size_t slot, const unsigned char* p, std::size_t n, long long off) {
        int fd = -1;
        if (int st = this->fd(slot, fd); st != 0) return st;
        while (n > 0) {
            const long long b = off / BLOCK;
            const int at = static_cast<int>(off % BLOCK);
            const int k =
                static_cast<int>(std::min<long long>(static_cast<long long>(n), BLOCK - at));
            block* bl = nullptr;
            if (int st = find_block(slot, fd, b, k == BLOCK, bl); st != 0) return st;
            copier_.copy(bl->bytes + at, p, static_cast<std::size_t>(k));
            bl->lo = std::min(bl->lo, at);
            bl->hi = std::max(bl->hi, at + k);
            bl->used = ++changes_;
            bl->copied = copier_.mark();
            p += k;
            n -= static_cast<std::size_t>(k);
            off += k;
        }
        if (cached_ > rf_budget) return write_back_oldest();
        return 0;
    }

    // Writes the gathered changes, forces every open file to disk (nothing
    // orders them among themselves: they are forced together) and closes it.
    int finish() {
        int first = 0;
        std::vector<int> open;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] < 0) continue;
            int bad = write_back(i);
            if (bad != 0 && first == 0) first = bad;
            open.push_back(fds_[i]);
        }
        bool bad = dio_datasync_all(open.data(), static_cast<int>(open.size()), nullptr) != 0;
        for (int& f : fds_) {
            if (f < 0) continue;
            bad |= ::close(f) != 0;
            f = -1;
        }
        if (bad && first == 0) first = tx_err(DBE_WRITE, 269, "");
        return first;
    }

private:
    static constexpr long long BLOCK = 16 * 1024;
    static constexpr std::size_t WRITE_STRETCH = std::size_t{4} << 20;
    // Blocks are found through a directory of groups of GROUP consecutive
    // blocks (a group's table holds block index + 1, 0 for none), with the
    // last group used at hand: changes cluster, and a lookup is then one
    // array access.  The groups of the first NEAR ones (the first 64 GiB of
    // a file) are found by their number, any further ones by a hash.
    static constexpr long long GROUP = 1024, NEAR = 4096;
    struct block {
        long long no;
        unsigned char* bytes;
        int lo = BLOCK, hi = 0;    // the changed bytes
        std::uint64_t used = 0;    // the count of changes when it was last changed
        std::uint64_t copied = 0;  // the copier's mark once its last change is copied
    };

    // Block memory: runs of fresh pages (huge pages where the system gives
    // them, so that the gathering does not fault its memory in page by
    // page), handed out in turn; blocks given back are handed out again
    // first.  Memory never handed out before is still zero.
    class block_arena {
    public:
        static constexpr std::size_t HUGE = std::size_t{2} << 20, RUN = 4 * HUGE;
        ~block_arena() {
            for (auto& r : runs_) ::munmap(r.map, RUN + HUGE);
        }
        // A block's memory (null when none can be had); `zero` tells that
        // it holds zeros.
        unsigned char* take(bool& zero) {
            zero = false;
            if (!free_.empty()) {
                unsigned char* p = free_.back();
                free_.pop_back();
                return p;
            }
            if (at_ + BLOCK > RUN) {  // the next run
                if (!map_run()) return nullptr;
                cur_ = runs_.size() - 1;
                at_ = 0;
            }
            unsigned char* p = runs_[cur_].base + at_;
            at_ += BLOCK;
            zero = true;
            return p;
        }
        // Fails only when memory runs out; the block's memory is then lost
        // until the arena goes.
        void give_back(unsigned char* p) {
            try {
                free_.push_back(p);
            } catch (const std::bad_alloc&) {
            }
        }

    private:
        struct run {
            void* map;
            unsigned char* base;  // aligned to a huge page
        };
        bool map_run() {
            void* m = ::mmap(nullptr, RUN + HUGE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return false;
            auto a = reinterpret_cast<std::uintptr_t>(m);
            auto* base = reinterpret_cast<unsigned char*>((a + HUGE - 1) / HUGE * HUGE);
            ::madvise(base, RUN, MADV_HUGEPAGE);
            runs_.push_back({m, base});
            return true;
        }
        std::vector<run> runs_;
        std::vector<unsigned char*> free_;
        std::size_t cur_ = 0, at_ = RUN;
    };
    struct file_blocks {
        std::vector<block> blocks;
        std::vector<std::unique_ptr<std::int32_t[]>> near;
        std::unordered_map<long long, std::unique_ptr<std::int32_t[]>> far;
        long long last_group = -1;
        std::int32_t* last = nullptr;
    };

    // The block b of the slot's file, read from the file when first met
    // (unless the change covers it whole).
    int find_block(std::size_t slot, int fd, long long b, bool whole, block*& out) {
        file_blocks& fb = files_[slot];
        std::int32_t* ix = nullptr;
        if (int st = entry(fb, b, ix); st != 0) return st;
        if (*ix != 0) {
            out = &fb.blocks[static_cast<std::size_t>(*ix - 1)];
            return 0;
        }
        bool zero = false;
        unsigned char* bytes = arena_.take(zero);
        if (!bytes) return tx_err(DBE_NOMEMORY, 705, "");
        if (!whole)
            if (int st = copier_.read(fd, bytes, BLOCK, b * BLOCK, zero); st != 0) {
                arena_.give_back(bytes);
                return st;
            }
        fb.blocks.push_back(block{b, bytes});
        cached_ += BLOCK;
        *ix = static_cast<std::int32_t>(fb.blocks.size());
        out = &fb.blocks.back();
        return 0;
    }

    // The directory's entry of block b (block index + 1, 0 for none).
    static int entry(file_blocks& fb, long long b, std::int32_t*& out) {
        const long long g = b / GROUP;
        if (g != fb.last_group) {
            std::unique_ptr<std::int32_t[]>* tab = nullptr;
            try {
                if (g < NEAR) {
                    if (fb.near.size() <= static_cast<std::size_t>(g))
                        fb.near.resize(static_cast<std::size_t>(g) + 1);
                    tab = &fb.near[static_cast<std::size_t>(g)];
                } else {
                    tab = &fb.far[g];
                }
            } catch (const std::bad_alloc&) {
                return tx_err(DBE_NOMEMORY, 705, "");
            }
            if (!*tab) {
                tab->reset(new (std::nothrow) std::int32_t[GROUP]());
                if (!*tab) {
                    fb.last_group = -1;
                    return tx_err(DBE_NOMEMORY, 705, "");
                }
            }
            fb.last_group = g;
            fb.last = tab->get();
        }
        out = &fb.last[b % GROUP];
        return 0;
    }

    // Writes the slot's blocks (its file is open while it has any), in file
    // order and in stretches of about WRITE_STRETCH bytes, asking the system
    // to start writing each stretch to the disk at once: the forcing of the
    // file at the end then finds most of it on its way.
    int write_back(std::size_t slot) {
        file_blocks& fb = files_[slot];
        const int st = write_blocks(slot, fb.blocks, true);
        fb = file_blocks{};
        return st;
    }

    // Writes the given blocks of the slot's file once the copies into them
    // are made (not waiting for copies into other blocks), unless a read of
    // a block failed, and gives their memory back.  With `all` (every
    // block of the file, most of them never to change again) the system is
    // asked to start writing each stretch to the disk at once; blocks
    // written out for room may be gathered and written again, and are left
    // to the system.
    int write_blocks(std::size_t slot, const std::vector<block>& blocks, bool all) {
        std::uint64_t m = 0;
        for (const block& bl : blocks) m = std::max(m, bl.copied);
        if (int st = copier_.drain_to(m); st != 0) return st;
        if (blocks.empty()) return 0;
        std::vector<dio_piece> pieces;
        pieces.reserve(blocks.size());
        for (const block& bl : blocks)
            pieces.push_back(
                {bl.no * BLOCK + bl.lo, bl.bytes + bl.lo, static_cast<std::size_t>(bl.hi - bl.lo)});
        std::sort(pieces.begin(), pieces.end(),
                  [](const dio_piece& a, const dio_piece& b) { return a.off < b.off; });
        int st = 0;
        for (std::size_t i = 0; i < pieces.size() && st == 0;) {
            std::size_t j = i, bytes = 0;
            while (j < pieces.size() && bytes < WRITE_STRETCH) bytes += pieces[j++].size;
            st = dio_write_pieces(fds_[slot], pieces.data() + i, static_cast<int>(j - i));
#if defined(SYNC_FILE_RANGE_WRITE)
            const long long lo = pieces[i].off,
                            hi = pieces[j - 1].off + static_cast<long long>(pieces[j - 1].size);
            if (st == 0 && all) ::sync_file_range(fds_[slot], lo, hi - lo, SYNC_FILE_RANGE_WRITE);
#endif
            i = j;
        }
        cached_ -= BLOCK * blocks.size();
        for (const block& bl : blocks) arena_.give_back(bl.bytes);
        return st != 0 ? write_err(705, 705) : 0;
    }

    // Writes the blocks changed least recently, of every file, until the
    // gathered bytes are a step below the budget, and forgets them.  The
    // copies into them were handed over long ago: the write rarely waits.
    int write_back_oldest() {
        std::vector<std::pair<std::uint64_t, std::size_t>> by_use;  // last change, slot
        by_use.reserve(cached_ / BLOCK);
        for (std::size_t i = 0; i < files_.size(); ++i)
            for (const block& bl : files_[i].blocks) by_use.emplace_back(bl.used, i);
        const std::size_t step = std::max<std::size_t>(rf_budget / 256, BLOCK);
        const std::size_t keep = rf_budget > step ? (rf_budget - step) / BLOCK : 0;
        if (by_use.size() <= keep) return 0;
        const std::size_t n = by_use.size() - keep;
        std::nth_element(by_use.begin(), by_use.begin() + static_cast<long>(n - 1), by_use.end());
        const std::uint64_t last = by_use[n - 1].first;  // the newest change written back
        for (std::size_t i = 0; i < files_.size(); ++i) {
            file_blocks& fb = files_[i];
            if (fb.blocks.empty()) continue;
            std::vector<block> old;
            auto mid = std::stable_partition(fb.blocks.begin(), fb.blocks.end(),
                                             [last](const block& bl) { return bl.used > last; });
            if (mid == fb.blocks.end()) continue;
            old.assign(mid, fb.blocks.end());
            fb.blocks.erase(mid, fb.blocks.end());
            if (int st = write_blocks(i, old, false); st != 0) return st;
            // The blocks kept moved: the directory is made anew.
            for (auto& tab : fb.near)
                if (tab) std::fill_n(tab.get(), GROUP, 0);
            fb.far.clear();
            fb.last_group = -1;
            fb.last = nullptr;
            for (std::size_t k = 0; k < fb.blocks.size(); ++k) {
                std::int32_t* ix = nullptr;
                if (int st = entry(fb, fb.blocks[k].no, ix); st != 0) return st;
                *ix = static_cast<std::int32_t>(k + 1);
            }
        }
        return 0;
    }

    std::vector<std::string> paths_;
    std::vector<int> fds_;
    std::vector<file_blocks> files_;  // per slot
    block_arena arena_;
    std::size_t cached_ = 0;
    std::uint64_t changes_ = 0;
    std::size_t victim_ = 0;
    block_copier copier_;
};

struct open_tx {
    long long start;
    bool has_files = false;
    std::vector<std::pair<int, int>> pairs;  // file number, checkpoint slot
};

// Guarantees: every CHANGE of the transaction is written where it belongs
// and the reader is back where it was.
int replay(jreader& rd, std::uint32_t tid, const open_tx& ot, long long stop, slot_files& files) {
    long long resume = rd.pos();
    rd.seek(ot.start);
    int st = 0;
    bool damaged = false;
    jentry e{};
    for (;;) {
        int r = rd.next(e, false, damaged);
        if (r < 0) {
            st = r;
            break;
        }
        if (r == 1 || e.pos > stop) {
            st = tx_err(DBE_TJFERR, 256, "");
            break;
        }
        if (e.tid != tid) continue;
        if (e.type == TJF_COMMIT) break;
        if (e.type == TJF_START && e.pos == ot.start) continue;
        if (e.type == TJF_FILES) continue;
        if (e.type != TJF_CHANGE) {
            st = tx_err(DBE_TJFERR, 259, "Unknown tjf entry looking for changes (0x%08X)",
                        static_cast<unsigned>(e.pos));
            break;
        }
        if (e.len < CHANGE_HEAD) {
            st = tx_err(DBE_TJFERR, 251, "Suspicious tjf entry looking for changes (0x%08lX)",
                        static_cast<unsigned long>(e.pos));
            break;
        }
        long long off = get<tjf_offset>(e.body, TJF_CHG_OFFSET);
        int fno = get<std::int16_t>(e.body, TJF_CHG_FILE);
        int slot = -1;
        for (auto& p : ot.pairs)
            if (p.first == fno) slot = p.second;
        if (slot < 0) {
            st = tx_err(DBE_TJFERR, 257, "Invalid file_no in tjf change entry (0x%08X)",
                        static_cast<unsigned>(e.pos));
            break;
        }
        std::size_t n = e.len - CHANGE_HEAD;
        if (off < 0) {
            st = tx_err(DBE_SEEK, 258, "");
            break;
        }
        if ((st = files.write(static_cast<std::size_t>(slot), e.body + TJF_CHG_DATA, n, off)) != 0)
            break;
    }
    rd.seek(resume);
    return st;
}

// Guarantees: every committed transaction is in the database files, forced
// to disk, before the journal is emptied; the header lock is given back.
int roll_forward_body(bool announce) {
    auto& t = T();
    if (int st = tjf_open(); st != 0) return st;
    if (int st = lock_header(); st != 0) return st;
    struct unlock_guard {
        ~unlock_guard() { unlock_header(); }
    } guard;

    tcf_contents tc;
    if (int st = tcf_read(tc, true); st != 0) return st;
    std::vector<std::string> paths;
    paths.reserve(tc.names.size());
    for (auto& n : tc.names) paths.push_back(txs::with_wdir(n.c_str()));
    slot_files files(std::move(paths));

    if (dio_fullsync(t.tjf_fd) != 0) return tx_err(DBE_TAFERR, 243, "");
    tjf_header h{};
    long long first = 0, end = 0;
    if (int st = read_hdr_rf(h, first, end); st != 0) return st;

    jreader rd(t.tjf_fd, first, end);
    rd.used_by(files.copier());
    rd.drop_behind();
    if (h.version == 1) rd.zeros_end_entries();
    std::map<std::uint32_t, open_tx> open;
    std::set<long long> starts;  // of the open transactions
    bool damaged = false;
    jentry e{};
    for (;;) {
        // The open transactions' entries stay buffered for their replay.
        rd.keep_from(starts.empty() ? rd.pos() : *starts.begin());
        int r = rd.next(e, true, damaged);
        if (r < 0) return r;
        if (r == 1) break;
        auto it = open.find(e.tid);
        unsigned pos = static_cast<unsigned>(e.pos);
        switch (e.type) {
        case TJF_START:
            if (it != open.end())
                return tx_err(DBE_TJFERR, 261, "Duplicate TJF_START found (0x%08X) for 0x%08X", pos,
                              e.tid);
            open.emplace(e.tid, open_tx{e.pos, false, {}});
            starts.insert(e.pos);
            break;
        case TJF_CHANGE:
            if (it == open.end())
                return tx_err(DBE_TJFERR, 262, "TJF_START missing for TJF_ENTRY_CHANGE (0x%08X)",
                              pos);
            break;
        case TJF_FILES: {
            if (it == open.end())
                return tx_err(DBE_TJFERR, 263, "TJF_START missing for TJF_ENTRY_FILES (0x%08X)\n",
                              pos);
            if (it->second.has_files)
                return tx_err(DBE_TJFERR, 264,
                              "Duplicate TJF_ENTRY_FILES found (0x%08X) for 0x%08X", pos, e.tid);
            const unsigned pairs_at = TJF_ENTRY_HEAD + TJF_FILES_PAIRS;
            unsigned m = e.len >= pairs_at ? get<std::uint16_t>(e.body, TJF_FILES_COUNT) : 0;
            if (m > TJF_MAX_FILES || pairs_at + TJF_FILES_PAIR * m > e.len)
                return tx_err(DBE_TJFERR, 265, "Too many files in TJF_ENTRY_FILES found (0x%08X)",
                              pos);
            for (unsigned i = 0; i < m; ++i) {
                const int at = tjf_files_pair_at(static_cast<int>(i));
                int fno = get<std::int16_t>(e.body, at + TJF_PAIR_FILE);
                int slot = get<std::int16_t>(e.body, at + TJF_PAIR_SLOT);
                if (slot < 0 || static_cast<std::size_t>(slot) >= files.size())
                    return tx_err(DBE_TJFERR, 266, "tjf files tcf_slot %d out of range (0x%08X)",
                                  slot, pos);
                it->second.pairs.emplace_back(fno, slot);
            }
            it->second.has_files = true;
            break;
        }
        case TJF_COMMIT:
        case TJF_ABORT:
            if (it == open.end())
                return tx_err(DBE_TJFERR, 267,
                              "TJF_START missing for TJF_ENTRY_COMMIT/ABORT (0x%08X)", pos);
            if (e.type == TJF_COMMIT) {
                if (int st = replay(rd, e.tid, it->second, e.pos, files); st != 0) return st;
            }
            starts.erase(it->second.start);
            open.erase(it);
            break;
        default:
            std::fprintf(stderr, "Unknown tjf entry type (0x%08X)\n", pos);
            return tx_err(DBE_TJFERR, 268, "");
        }
    }
    // Transactions still open here never committed: they stay out.
    rd.stop_reading();
    if (int st = files.finish(); st != 0) return st;
    bool empty = tc.names.empty() && end <= TJF_HDR_SIZE && !damaged && !tc.damaged && !tc.old &&
                 h.version == TJF_VERSION;
    if (empty) return 0;
    return tjf_truncate(h.last_tid, announce && (damaged || tc.damaged));
}

std::string now_text() {
    std::time_t now = std::time(nullptr);
    char buf[64];
    ctime_r(&now, buf);
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------

void engine_test_rf_block_read_fail(bool on) {
    rf_block_fail.store(on);
}

void engine_test_rf_open_room(int files) {
    rf_open_room.store(files > 0 ? files : 0);
}

void engine_test_rf_copy_delay(int us) {
    rf_copy_delay.store(us);
}

void engine_test_rf_read_fail(long long at) {
    rf_fail_at.store(at);
}

void engine_test_rf_budget(std::size_t bytes) {
    rf_budget = bytes > 0 ? bytes : RF_BUDGET;
}

int tjf_roll_forward(int announce) {
    if (txs::opts() & txs::OPT_READONLY) return tx_err(DBE_READONLY, 260, "");
    std::string path = txs::with_wdir(txs::tjf_path());
    if (announce)
        dbout_code(532, 2, "Rollforward recovery using \"%s\" started %s", path.c_str(),
                   now_text().c_str());
    int st = roll_forward_body(announce != 0);
    if (announce) {
        if (st == 0)
            dbout_code(605, 2, "Rollforward recovery using \"%s\" finished %s", path.c_str(),
                       now_text().c_str());
        else
            dbout_code(533, 0, "Rollforward recovery using \"%s\" failed %s: status %d",
                       path.c_str(), now_text().c_str(), st);
    }
    return st;
}

int tjf_recover_commit(std::uint32_t tid) {
    return tjf_committed_changes(tid, nullptr);
}

int tjf_committed_changes(std::uint32_t tid, std::vector<tjf_change>* changes) {
    if (changes) changes->clear();
    if (tid == 0) return 0;
    if (int st = tjf_open(); st != 0) return st;
    tjf_header h{};
    if (int st = tjf_access(&h); st != 0) return st;
    struct stat sb {};
    long long end = h.end;
    if (::fstat(T().tjf_fd, &sb) == 0 && end > sb.st_size) end = sb.st_size;
    jreader rd(T().tjf_fd, TJF_HDR_SIZE, end);
    bool damaged = false;
    jentry e{};
    int result = 2;
    std::vector<std::pair<int, int>> pairs;  // file number, checkpoint-file slot
    for (;;) {
        int r = rd.next(e, true, damaged);
        if (r < 0) {
            result = r;
            break;
        }
        if (r == 1) break;
        if (e.type == TJF_FILES && changes && e.tid == tid && e.len >= TJF_ENTRY_HEAD + 2) {
            const int body = static_cast<int>(e.len) - TJF_ENTRY_HEAD;
            const int m = get<std::uint16_t>(e.body, TJF_FILES_COUNT);
            for (int i = 0; i < m && tjf_files_pair_at(i) + TJF_FILES_PAIR <= body; ++i)
                pairs.emplace_back(get<std::int16_t>(e.body, tjf_files_pair_at(i) + TJF_PAIR_FILE),
                                   get<std::int16_t>(e.body, tjf_files_pair_at(i) + TJF_PAIR_SLOT));
        }
        if (e.type == TJF_CHANGE && changes && e.tid == tid && e.len >= CHANGE_HEAD) {
            const unsigned char* data = e.body + TJF_CHG_DATA;
            changes->push_back({get<std::int16_t>(e.body, TJF_CHG_FILE),
                                get<tjf_offset>(e.body, TJF_CHG_OFFSET),
                                {data, data + (e.len - CHANGE_HEAD)},
                                {}});
        }
        if (e.type == TJF_START || e.type == TJF_CHANGE || e.type == TJF_FILES) continue;
        if (e.type == TJF_COMMIT || e.type == TJF_ABORT) {
            if (e.tid == tid) {
                result = e.type == TJF_COMMIT ? 0 : 2;
                break;
            }
            continue;
        }
        result = tx_err(DBE_TJFERR, 271, "Unknown tjf entry type (0x%08lX)",
                        static_cast<unsigned long>(e.pos));
        break;
    }
    // The paths of the files, while the header lock keeps the checkpoint
    // file as the transaction left it.
    if (result == 0 && changes && !changes->empty()) {
        tcf_contents tc;
        if (tcf_read(tc) == 0)
            for (tjf_change& c : *changes)
                for (const auto& [file, slot] : pairs)
                    if (file == c.file && slot >= 0 && slot < static_cast<int>(tc.names.size()))
                        c.path = txs::with_wdir(tc.names[static_cast<std::size_t>(slot)].c_str());
    }
    unlock_header();
    if (result != 0 && changes) changes->clear();
    return result;
}
