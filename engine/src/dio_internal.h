// Helpers shared by the files layer's sources: the lock tests of the shared
// mode, the cache's held-or-modified count, and whole-buffer positional I/O
// that repeats interrupted calls.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

bool dio_is_static(int file);       // the file may be read without a lock
bool dio_has_read_lock(int file);   // the task holds a read lock on the file
bool dio_has_write_lock(int file);  // write or exclusive lock
bool dio_has_lock(int file);        // any lock (read, write, intent, exclusive)
// Inside a transaction of a shared open: the task may change the file (it
// holds its write, exclusive or intent lock).
bool dio_trans_may_write(int file);
int dio_held_or_modified();
// Reads the file's page zero into its entry unless the task already knows
// it (then a modified entry is kept as it is).
int dio_pzensure(int file);

// Frees every entry of a rename list (dt_renfile) and the list.
struct llist;
void ren_list_free(llist* list);
// The current task's cached image of a page, or null; counts nothing and
// loads nothing.
const char* dio_cached_page(int file, std::int64_t page);

namespace dio_io {

// Reads up to n bytes at off; returns the count read (short only at the end
// of the file or on an error, then *err holds errno, else 0).
inline long long pread_all(int fd, void* buf, std::size_t n, off_t off, int* err = nullptr) {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    if (err) *err = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

// Writes all n bytes at off; returns the count written (short on failure).
inline long long pwrite_all(int fd, const void* buf, std::size_t n, off_t off) {
    auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    return static_cast<long long>(done);
}

// Whether a write that did not write everything (errno as it left it) was
// short: it wrote less than asked (errno 0) or the device had no more space
// (a full disk or quota).  Any other failure is a write error.
inline bool short_write(int err) {
    return err == 0 || err == ENOSPC || err == EDQUOT;
}

inline bool pread_full(int fd, void* buf, std::size_t n, off_t off) {
    return pread_all(fd, buf, n, off) == static_cast<long long>(n);
}
inline bool pwrite_full(int fd, const void* buf, std::size_t n, off_t off) {
    return pwrite_all(fd, buf, n, off) == static_cast<long long>(n);
}

}  // namespace dio_io
