// The socket-transfer calls: the stream of zephfs_sockutl.h as a state
// machine of non-blocking steps, and a driver that waits between them.
#include "zephfs/zephfs_sockutl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brenx/brenx_server_init.h"
#include "ks/imsg.h"
#include "tbs/status.h"
#include "zephfs/zephfs_msgs.h"

namespace {

// Moves one file over a connected stream socket. Allocation opens the source, or creates a
// temporary file beside the target, and picks the first phase by role; send_step or recv_step then
// runs through the phases until the socket would block, the share of one call is used up, or the
// transfer ends. The caller waits for the returned event and steps again, or lets
// zephfs_sockutl_xfer_run do both. A receiver renames its file into place before it sends DONE, so
// a sender completes only after the file stands under its name. A failed transfer cannot be
// resumed.
enum class phase {
    send_ready,  // receiver at the client: READY to go out
    wait_ready,  // sender at the server: READY to come in
    send_sync,
    wait_sync,
    data,
    send_done,
    wait_done,
    complete,
    failed,
};

// One zero block to compare received bytes with.
constexpr std::size_t ZERO_BLOCK = 64 * 1024;
const char zeros[ZERO_BLOCK] = {};

// Compares in blocks of at most 65536 bytes: 150000 bytes take two full blocks and one of 18928.
// An empty range counts as zero.
bool all_zero(const char* p, std::size_t n) {
    while (n > 0) {
        const std::size_t k = std::min(n, ZERO_BLOCK);
        if (std::memcmp(p, zeros, k) != 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

// Stream words travel in network byte order; the copy through memcpy lets p have any alignment.
void put32(char* p, std::uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

std::uint32_t get32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// The process's umask, read without changing it (setting and restoring it
// would hand other threads a umask of 0 meanwhile); 022 when the system
// does not tell.
mode_t process_umask() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return 022;
    char line[256];
    // Holds the fallback until a line matches; the value in the file is octal, hence %lo.
    unsigned long m = 022;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Umask: %lo", &m) == 1) break;
    std::fclose(f);
    return static_cast<mode_t>(m & 0777);
}

// The name of the new file beside the target: the target's name and a
// unique suffix, the name cut short where the whole would be longer than a
// name may be.
std::string temp_template(const std::string& target) {
    // mkostemp replaces the six X in place, so they must stay the last characters.
    static constexpr const char suffix[] = ".zephfs-XXXXXX";
    constexpr std::size_t suffix_len = sizeof suffix - 1;
    const std::size_t slash = target.rfind('/');
    // Only the part after the last slash counts against NAME_MAX; without a slash that is the
    // whole string.
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string out = target;
    // The suffix has 14 characters, so with a NAME_MAX of 255 a name of 250 is cut to 241 and the
    // result is exactly 255 long. The directory part is never cut.
    if (out.size() - base + suffix_len > NAME_MAX) out.resize(base + NAME_MAX - suffix_len);
    return out + suffix;
}

}  // namespace

// The state of one transfer between steps. It owns the file descriptor and the temporary file, but
// only borrows the socket: it changes the socket's flags and puts them back, and leaves closing it
// to the caller.
struct zephfs_sockutl_xfer {
    int sock = -1;
    int old_flags = -1;
    std::string path;
    int close_flag = 0;
    bool client = false;
    bool sending = false;
    // The size the caller announced. The sender sends exactly this many bytes, and the receiver
    // demands the same number in SYNC.
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    int fd = -1;             // the file read or written
    std::string tmp;         // receiving: the new file beside the target
    tbs_status_t open_status = 0;  // receiving: why the new file could not be made
    tbs_status_t done_status = 0;  // receiving: what DONE tells
    std::uint64_t moved = 0;
    std::int64_t offset = 0;  // sending: the file offset
    phase ph = phase::failed;
    // Twelve bytes fit the longest word, SYNC with its marker and 64-bit size; READY and DONE take
    // eight.
    char small[12];           // a stream word being written or read
    std::size_t small_len = 0;
    std::size_t small_pos = 0;
    std::vector<char> buf;
    zephfs_sockutl_finish_fn finish = nullptr;  // receiving: run before the rename
    void* finish_arg = nullptr;

    ~zephfs_sockutl_xfer() {
        if (fd >= 0) ::close(fd);
        // A name still held here means the rename did not happen, so an abandoned or failed
        // receive leaves the target as it was and its partial file is removed.
        if (!tmp.empty()) ::unlink(tmp.c_str());
        // Both values are set only once allocation has switched the socket to non-blocking, so an
        // earlier failure does not touch its flags.
        if (sock >= 0 && old_flags >= 0) ::fcntl(sock, F_SETFL, old_flags);
    }
};

namespace {

// Must come before each phase that reads a word: reading and writing share one buffer and
// position, and the position still stands at the end of the word before.
void expect_small(zephfs_sockutl_xfer* x, std::size_t n) {
    x->small_len = n;
    x->small_pos = 0;
}

void queue_small(zephfs_sockutl_xfer* x, std::uint32_t a, std::uint32_t b) {
    put32(x->small, a);
    put32(x->small + 4, b);
    x->small_len = 8;
    x->small_pos = 0;
}

// The size goes as two 32-bit halves, the high one first: 5368709120 bytes are sent as 1 and
// 1073741824.
void queue_sync(zephfs_sockutl_xfer* x) {
    put32(x->small, ZEPHFS_SYNC_MARKER);
    put32(x->small + 4, static_cast<std::uint32_t>(x->size >> 32));
    put32(x->small + 8, static_cast<std::uint32_t>(x->size));
    x->small_len = 12;
    x->small_pos = 0;
}

// Takes the error as a value, so printing the message cannot change what is turned into a status.
tbs_status_t send_failed(int err) {
    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_SEND,
               imsg_strerror(err));
    return tbs_errno2status(err);
}

// Writes the pending word: 0 with *blocked when the socket is full.
tbs_status_t write_small(zephfs_sockutl_xfer* x, bool* blocked) {
    *blocked = false;
    // The position lives in the transfer, so a word cut off by a full socket goes on at the next
    // step where it stopped.
    while (x->small_pos < x->small_len) {
        // MSG_NOSIGNAL makes a closed peer show as an error here instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(x->sock, x->small + x->small_pos, x->small_len - x->small_pos,
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *blocked = true;
            return TBS_STATUS_OK;
        }
        if (n < 0) return send_failed(errno);
        x->small_pos += static_cast<std::size_t>(n);
    }
    return TBS_STATUS_OK;
}

// Reads the expected word: 0 with *blocked while it is incomplete, *eof at
// an end of stream before it.
tbs_status_t read_small(zephfs_sockutl_xfer* x, bool* blocked, bool* eof) {
    *blocked = false;
    *eof = false;
    while (x->small_pos < x->small_len) {
        const ssize_t n =
            ::recv(x->sock, x->small + x->small_pos, x->small_len - x->small_pos, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *blocked = true;
            return TBS_STATUS_OK;
        }
        // A reset by the peer is treated like an end of stream, so the caller reports the missing
        // word rather than a receive error.
        if (n < 0 && errno != ECONNRESET) {
            const int e = errno;
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_RECEIVE,
                       imsg_strerror(e));
            return tbs_errno2status(e);
        }
        if (n <= 0) {
            *eof = true;
            return TBS_STATUS_OK;
        }
        x->small_pos += static_cast<std::size_t>(n);
    }
    return TBS_STATUS_OK;
}

// Makes the failure final: the step functions answer TBS_ST_EINVAL from then on, while the count
// of moved bytes stays readable.
tbs_status_t fail(zephfs_sockutl_xfer* x, tbs_status_t st) {
    x->ph = phase::failed;
    return st;
}

tbs_status_t bad_ack(zephfs_sockutl_xfer* x, std::uint32_t got, std::uint32_t want) {
    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_UNEXPECTED_ACK, got, want);
    return fail(x, TBS_ST_ERROR);
}

tbs_status_t no_ack(zephfs_sockutl_xfer* x) {
    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_NO_ACK);
    return fail(x, TBS_ST_ERROR);
}

// The received file made whole under its name: the status DONE tells.
tbs_status_t finish_file(zephfs_sockutl_xfer* x) {
    const off_t end = static_cast<off_t>(x->size);
    // Skipped zero blocks only move the file position, so a file that ends in zeros is still too
    // short here; ftruncate brings it to its full size. fsync comes before the rename so that the
    // name does not point to data not yet written out.
    if (::ftruncate(x->fd, end) != 0 || ::fsync(x->fd) != 0) return tbs_errno2status(errno);
    // mkostemp makes the file private to its owner, and fchmod ignores the umask, so it is applied
    // by hand: mode 0666 under umask 022 gives 0644.
    if (::fchmod(x->fd, static_cast<mode_t>(x->mode & 0777) & ~process_umask()) != 0)
        return tbs_errno2status(errno);
    // Runs while the descriptor is open and the file still has its temporary name, so whatever it
    // does to the file is in place when the target name appears.
    if (x->finish != nullptr) x->finish(x->fd, x->finish_arg);
    const int fd = x->fd;
    // Forgotten before the close, whatever its result, so the destructor cannot close a number
    // that may have been given out again.
    x->fd = -1;
    if (::close(fd) != 0) return tbs_errno2status(errno);
    if (::rename(x->tmp.c_str(), x->path.c_str()) != 0) return tbs_errno2status(errno);
    // The temporary name is gone after the rename, so the destructor must not unlink it. When the
    // rename fails the name is kept and the file removed.
    x->tmp.clear();
    return TBS_STATUS_OK;
}

// Runs the sending phases in a loop and returns only to wait, at the end or on failure. *event is
// set just when the status is TBS_STATUS_OK.
tbs_status_t send_step(zephfs_sockutl_xfer* x, int* event) {
    bool blocked = false, eof = false;
    tbs_status_t st;
    for (;;) {
        switch (x->ph) {
        case phase::wait_ready:
            if ((st = read_small(x, &blocked, &eof)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_READ, TBS_STATUS_OK;
            if (eof) return no_ack(x);
            if (get32(x->small) != ZEPHFS_ACK_READY)
                return bad_ack(x, get32(x->small), ZEPHFS_ACK_READY);
            // The second word is the receiver's own status: a client that could not create its
            // file stops the transfer here, before any data is sent.
            if ((st = static_cast<tbs_status_t>(get32(x->small + 4))) != 0) return fail(x, st);
            queue_sync(x);
            x->ph = phase::send_sync;
            break;
        case phase::send_sync:
            if ((st = write_small(x, &blocked)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_WRITE, TBS_STATUS_OK;
            x->ph = phase::data;
            break;
        case phase::data:
            // step counts the bytes of this call alone, while moved counts the whole transfer. An
            // empty file skips the loop and goes straight on to wait for DONE.
            for (std::uint64_t step = 0; x->moved < x->size;) {
                // Other transfers of a server get their turn in between.
                if (step >= ZEPHFS_XFER_STEP_MAX) return *event = ZEPHFS_EV_WRITE, TBS_STATUS_OK;
                const std::uint64_t left = x->size - x->moved;
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(left, ZEPHFS_XFER_STEP_MAX - step));
                // With an offset passed in, sendfile leaves the file's own position alone. The
                // stored offset moves only after a successful send, so an interrupted or blocked
                // try repeats from the same place.
                off_t off = static_cast<off_t>(x->offset);
                const ssize_t n = ::sendfile(x->sock, x->fd, &off, want);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return *event = ZEPHFS_EV_WRITE, TBS_STATUS_OK;
                if (n < 0) return fail(x, send_failed(errno));
                if (n == 0) {
                    // The file became shorter than its status said.
                    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_UNEXPECTED_SIZE,
                               static_cast<unsigned long long>(x->moved), x->path.c_str(),
                               static_cast<unsigned long long>(x->size));
                    return fail(x, TBS_ST_ERROR);
                }
                x->offset = off;
                x->moved += static_cast<std::uint64_t>(n);
                step += static_cast<std::uint64_t>(n);
            }
            expect_small(x, 8);
            x->ph = phase::wait_done;
            break;
        case phase::wait_done:
            if ((st = read_small(x, &blocked, &eof)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_READ, TBS_STATUS_OK;
            if (eof) return no_ack(x);
            if (get32(x->small) != ZEPHFS_ACK_DONE)
                return bad_ack(x, get32(x->small), ZEPHFS_ACK_DONE);
            // DONE carries the result of the receiver's write, sync and rename, so a full disk at
            // the other end becomes this transfer's status.
            if ((st = static_cast<tbs_status_t>(get32(x->small + 4))) != 0) return fail(x, st);
            x->ph = phase::complete;
            break;
        case phase::complete: return *event = ZEPHFS_EV_DONE, TBS_STATUS_OK;
        default: return TBS_ST_EINVAL;
        }
    }
}

// The receiving twin of send_step, with the same rules for *event. A client starts by sending
// READY, a server by waiting for SYNC.
tbs_status_t recv_step(zephfs_sockutl_xfer* x, int* event) {
    bool blocked = false, eof = false;
    tbs_status_t st;
    for (;;) {
        switch (x->ph) {
        case phase::send_ready:
            if ((st = write_small(x, &blocked)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_WRITE, TBS_STATUS_OK;
            // Checked only after READY has gone out, so the server learns the reason before the
            // client gives up.
            if (x->open_status != 0) return fail(x, x->open_status);
            expect_small(x, 12);
            x->ph = phase::wait_sync;
            break;
        case phase::wait_sync: {
            if ((st = read_small(x, &blocked, &eof)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_READ, TBS_STATUS_OK;
            if (eof) {
                imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_NO_SYNC_MARKER);
                return fail(x, TBS_ST_ERROR);
            }
            if (get32(x->small) != ZEPHFS_SYNC_MARKER) {
                imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_BAD_SYNC_MARKER);
                return fail(x, TBS_ST_ERROR);
            }
            // The high half is widened before the shift, which would overflow in 32 bits: 1 and
            // 1073741824 make 5368709120 again.
            const std::uint64_t told = (std::uint64_t{get32(x->small + 4)} << 32) |
                                       get32(x->small + 8);
            if (told != x->size) {
                imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_UNEXPECTED_SIZE,
                           static_cast<unsigned long long>(told), x->path.c_str(),
                           static_cast<unsigned long long>(x->size));
                return fail(x, TBS_ST_ERROR);
            }
            // A server that could not make the file takes the bytes all the
            // same and tells the client why in DONE.
            x->ph = phase::data;
            break;
        }
        case phase::data:
            for (std::uint64_t step = 0; x->moved < x->size;) {
                // Tested before each read, so one call may pass the limit by up to a buffer less
                // one byte. The event asks for reading, and a poll returns at once if more data is
                // waiting.
                if (step >= ZEPHFS_XFER_STEP_MAX) return *event = ZEPHFS_EV_READ, TBS_STATUS_OK;
                const std::uint64_t left = x->size - x->moved;
                // Never asks for more than the file still lacks, so bytes that follow the file
                // stay in the socket.
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, x->buf.size()));
                const ssize_t n = ::recv(x->sock, x->buf.data(), want, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return *event = ZEPHFS_EV_READ, TBS_STATUS_OK;
                if (n <= 0) {
                    // A cut stream: fewer bytes than the file has.
                    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_UNEXPECTED_SIZE,
                               static_cast<unsigned long long>(x->moved), x->path.c_str(),
                               static_cast<unsigned long long>(x->size));
                    return fail(x, TBS_ST_ERROR);
                }
                const auto got = static_cast<std::size_t>(n);
                if (x->fd < 0) {
                    // Nowhere to write: the bytes are dropped.
                } else if (all_zero(x->buf.data(), got)) {
                    // Zeros are not written but skipped, which leaves a hole that reads back as
                    // zeros and can save disk space. A skip at the very end does not lengthen the
                    // file; finish_file does that.
                    if (::lseek(x->fd, static_cast<off_t>(got), SEEK_CUR) < 0)
                        return fail(x, tbs_errno2status(errno));
                } else {
                    // write may take only part of the data, so the rest is offered again.
                    for (std::size_t done = 0; done < got;) {
                        const ssize_t w = ::write(x->fd, x->buf.data() + done, got - done);
                        if (w < 0 && errno == EINTR) continue;
                        if (w < 0) return fail(x, tbs_errno2status(errno));
                        done += static_cast<std::size_t>(w);
                    }
                }
                // Dropped and skipped bytes count too, since moved follows the stream and not the
                // disk.
                x->moved += got;
                step += got;
            }
            // The file is finished before DONE is queued, because DONE has to carry the final
            // result. If the file was never created, the first error is passed on instead.
            x->done_status = x->open_status != 0 ? x->open_status : finish_file(x);
            queue_small(x, ZEPHFS_ACK_DONE, static_cast<std::uint32_t>(x->done_status));
            x->ph = phase::send_done;
            break;
        case phase::send_done:
            if ((st = write_small(x, &blocked)) != 0) return fail(x, st);
            if (blocked) return *event = ZEPHFS_EV_WRITE, TBS_STATUS_OK;
            // The local failure is returned only after the peer has been sent it.
            if (x->done_status != 0) return fail(x, x->done_status);
            x->ph = phase::complete;
            break;
        case phase::complete: return *event = ZEPHFS_EV_DONE, TBS_STATUS_OK;
        default: return TBS_ST_EINVAL;
        }
    }
}

}  // namespace

// Must be called before the step that takes in the last byte, since finish_file runs there. A null
// finish means no extra work, and a sender does not use it.
void zephfs_sockutl_xfer_set_finish(zephfs_sockutl_xfer* xh, zephfs_sockutl_finish_fn finish,
                                    void* arg) {
    if (xh == nullptr) return;
    xh->finish = finish;
    xh->finish_arg = arg;
}

// On success the caller owns *xh and releases it with zephfs_sockutl_xfer_free, and the socket
// must stay open until then because its flags are restored there. On failure *xh is null when xh
// itself is given, and the socket is still the caller's.
tbs_status_t zephfs_sockutl_xfer_allocate(int sock, const char* path, int close_flag, int client,
                                          int direction, std::uint64_t size, std::uint32_t mode,
                                          int bufsize, zephfs_sockutl_xfer** xh) {
    if (xh == nullptr) return TBS_ST_EINVAL;
    *xh = nullptr;
    if (sock < 0 || path == nullptr || *path == '\0' ||
        (direction != ZEPHFS_XFER_SEND && direction != ZEPHFS_XFER_RECEIVE))
        return TBS_ST_EINVAL;
    auto* x = new (std::nothrow) zephfs_sockutl_xfer;
    if (x == nullptr) return TBS_ST_ENOMEM;
    try {
        x->path = path;
        // A small, zero or negative bufsize is raised to ZEPHFS_XFER_CHUNK, so a read never asks
        // for zero bytes and mistakes the answer for a cut stream.
        x->buf.resize(static_cast<std::size_t>(std::max(bufsize, ZEPHFS_XFER_CHUNK)));
    } catch (const std::bad_alloc&) {
        delete x;
        return TBS_ST_ENOMEM;
    }
    x->close_flag = close_flag;
    x->client = client != 0;
    x->sending = direction == ZEPHFS_XFER_SEND;
    x->size = size;
    x->mode = mode;
    if (x->sending) {
        x->fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (x->fd < 0) {
            // The error is converted before the delete, whose cleanup may change errno.
            const tbs_status_t st = tbs_errno2status(errno);
            delete x;
            return st;
        }
        if (x->client) {
            // The client speaks first: its SYNC goes at once.
            queue_sync(x);
            x->ph = phase::send_sync;
        } else {
            x->ph = phase::wait_ready;
            expect_small(x, 8);
        }
    } else {
        std::string tmpl = temp_template(x->path);
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            // Not a failure of the allocation: the error is kept so that the peer can be told, by
            // READY from a client or by DONE from a server.
            x->open_status = tbs_errno2status(errno);
        } else {
            x->fd = fd;
            x->tmp = tmpl;
        }
        if (x->client) {
            queue_small(x, ZEPHFS_ACK_READY, static_cast<std::uint32_t>(x->open_status));
            x->ph = phase::send_ready;
        } else {
            expect_small(x, 12);
            x->ph = phase::wait_sync;
        }
    }
    x->old_flags = ::fcntl(sock, F_GETFL);
    // Adds the one flag to those already set, and the old set is kept for the destructor.
    if (x->old_flags < 0 || ::fcntl(sock, F_SETFL, x->old_flags | O_NONBLOCK) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_NONBLOCK,
                   imsg_strerror(e));
        x->old_flags = -1;
        delete x;
        return tbs_errno2status(e);
    }
    // Set last: from here on the destructor restores the socket's flags.
    x->sock = sock;
    *xh = x;
    return TBS_STATUS_OK;
}

// One non-blocking step for a sender; a handle made for receiving is refused. *bytes gets the
// running total, also when the step fails.
tbs_status_t zephfs_sockutl_sendfile_nonblock(zephfs_sockutl_xfer* xh, int* event,
                                              std::uint64_t* bytes) {
    if (xh == nullptr || event == nullptr || !xh->sending) return TBS_ST_EINVAL;
    const tbs_status_t st = send_step(xh, event);
    if (bytes != nullptr) *bytes = xh->moved;
    return st;
}

tbs_status_t zephfs_sockutl_recvfile_nonblock(zephfs_sockutl_xfer* xh, int* event,
                                              std::uint64_t* bytes) {
    if (xh == nullptr || event == nullptr || xh->sending) return TBS_ST_EINVAL;
    const tbs_status_t st = recv_step(xh, event);
    if (bytes != nullptr) *bytes = xh->moved;
    return st;
}

// Tells only whether the transfer is complete; a failure shows in the status of the step that met
// it.
tbs_status_t zephfs_sockutl_xfer_get_state(zephfs_sockutl_xfer* xh, int* state,
                                           std::uint64_t* bytes) {
    if (xh == nullptr) return TBS_ST_EINVAL;
    if (state != nullptr) *state = xh->ph == phase::complete ? ZEPHFS_EV_DONE : ZEPHFS_XFER_RUNNING;
    if (bytes != nullptr) *bytes = xh->moved;
    return TBS_STATUS_OK;
}

int zephfs_sockutl_xfer_close_flag(const zephfs_sockutl_xfer* xh) {
    return xh == nullptr ? 0 : xh->close_flag;
}

void zephfs_sockutl_xfer_free(zephfs_sockutl_xfer* xh) {
    delete xh;
}

// Drives either direction to its end. timeout_ms limits each wait and not the whole transfer, so a
// slow peer that keeps moving data is not cut off; a negative value waits without limit.
tbs_status_t zephfs_sockutl_xfer_run(zephfs_sockutl_xfer* xh, int timeout_ms,
                                     std::uint64_t* bytes) {
    if (xh == nullptr) return TBS_ST_EINVAL;
    for (;;) {
        int event = 0;
        const tbs_status_t st = xh->sending ? zephfs_sockutl_sendfile_nonblock(xh, &event, bytes)
                                            : zephfs_sockutl_recvfile_nonblock(xh, &event, bytes);
        if (st != TBS_STATUS_OK) return st;
        if (event == ZEPHFS_EV_DONE) return TBS_STATUS_OK;
        short want = 0;
        switch (event) {
        case ZEPHFS_EV_WAIT_PEER: want = xh->sending ? POLLIN : POLLOUT; break;
        case ZEPHFS_EV_READ: want = POLLIN; break;
        case ZEPHFS_EV_WRITE: want = POLLOUT; break;
        default: return TBS_ST_ERROR;
        }
        struct pollfd p {xh->sock, want, 0};
        int r;
        do {
            // Only the return value matters: on a hang-up or socket error poll returns too, and
            // the next step meets the error in its own send or receive. A signal starts the wait
            // again with the full timeout.
            r = ::poll(&p, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return tbs_errno2status(errno);
        if (r == 0) return TBS_ST_TIMEOUT;
    }
}

// Fills one entry with an IPv4 TCP socket on all interfaces, whatever larger max allows. The
// caller owns the descriptor on success; on failure *count stays 0 and the socket is closed.
tbs_status_t zephfs_sockutl_listen(brenx_socket_desc* table, int max, int* count, int* flags) {
    if (table == nullptr || max < 1 || count == nullptr) return TBS_ST_EINVAL;
    *count = 0;
    if (flags != nullptr) *flags = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_SOCKET, imsg_strerror(errno));
        return TBS_ST_ERROR;
    }
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    brenx_socket_desc d{};
    d.fd = fd;
    d.protocol = BRENX_PROTOCOL_TCP;
    d.addr.in4.sin_family = AF_INET;
    d.addr.in4.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof d.addr.in4;
    if (::bind(fd, &d.addr.sa, sizeof d.addr.in4) != 0 || ::listen(fd, ZEPHFS_LISTEN_BACKLOG) != 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_BIND, imsg_strerror(errno));
        ::close(fd);
        return TBS_ST_ERROR;
    }
    // Replaces port 0 with the one actually given, so the caller can announce it.
    if (::getsockname(fd, &d.addr.sa, &len) != 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_GETSOCKNAME,
                   imsg_strerror(errno));
        ::close(fd);
        return TBS_ST_ERROR;
    }
    table[0] = d;
    *count = 1;
    return TBS_STATUS_OK;
}

int zephfs_sockutl_accept(int listen_fd, struct sockaddr* addr, unsigned int* addr_len) {
    // The length goes in as the room in addr and comes back as the size of the peer's address;
    // accept4 gets no length when addr is null.
    socklen_t len = addr_len != nullptr ? *addr_len : 0;
    int fd;
    do {
        fd = ::accept4(listen_fd, addr, addr != nullptr ? &len : nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // The caller decides by errno whether to go on.
        const int e = errno;
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_ACCEPT,
                   imsg_strerror(e));
        errno = e;
        return -1;
    }
    if (addr_len != nullptr) *addr_len = len;
    // A reply's header and the data that follows it leave as two small
    // writes; held back for the peer's delayed acknowledgement each
    // transfer would wait some 40 ms, so segments go out at once.
    struct sockaddr_storage local {};
    socklen_t local_len = sizeof local;
    // TCP_NODELAY exists only for TCP, so a local-domain socket is left alone. The option's result
    // is ignored because without it the connection still works, only slower.
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_len) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
        int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// The close is not tried again after an error: Linux has released the number by then, and another
// thread may already have it.
int zephfs_sockutl_close(int fd) {
    if (::close(fd) == 0) return 0;
    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_CLOSE,
               imsg_strerror(errno));
    return -1;
}
