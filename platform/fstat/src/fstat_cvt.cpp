// File-status conversions and the file-status reader.
#include "fstat/fstat_cvt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "ks/credutl_sid.h"
#include "tbs/status.h"

namespace {

// Turns stat results into status records, converts those records between layouts, and compares two
// files by content. tbs_get_fstat_db fills a tbs_fstat_db_t from a path; the converters wrap that
// record in the full form, unwrap it, or narrow it to the 32-bit tbs_fstat_t. fileutl_cmp uses
// none of these records and works on open descriptors through fd_guard and read_full.
std::uint32_t kind_of(mode_t mode) {
    if (S_ISREG(mode)) return TBS_FSTAT_KIND_FILE;
    if (S_ISDIR(mode)) return TBS_FSTAT_KIND_DIR;
    if (S_ISLNK(mode)) return TBS_FSTAT_KIND_SLINK;
    return TBS_FSTAT_KIND_NONE;
}

// Nanoseconds are cut, not rounded, to microseconds: 1999999 ns gives 1999.
tbs_timeval_t tv(const struct timespec& t) {
    return {static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec / 1000)};
}

// Reads until n bytes or the end; the count read, -1 on failure.
ssize_t read_full(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        // An interrupted read is retried at the same offset, so bytes already gathered are kept.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t* db, tbs_fstat_full_t* full) {
    if (db == nullptr || full == nullptr) return TBS_ST_EINVAL;
    full->kind = db->kind;
    full->word2 = 0;
    full->db = *db;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t* full, tbs_fstat_db_t* db, int flag) {
    if (full == nullptr || db == nullptr || flag != 0) return TBS_ST_EINVAL;
    *db = full->db;
    // The full form holds the kind twice; the outer one wins over the copy inside db.
    db->kind = full->kind;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t* db, int flag, tbs_fstat_t* out) {
    if (db == nullptr || out == nullptr || flag != 1) return TBS_ST_EINVAL;
    // The size must fit 32 bits: 4294967295 passes, 4294967296 gives TBS_ST_EFBIG and leaves *out
    // untouched.
    if (db->size < 0 || db->size > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        return TBS_ST_EFBIG;
    tbs_fstat_t r{};
    r.kind = db->kind;
    r.mode = db->mode;
    r.nlink = db->nlink;
    r.uid = static_cast<std::uint32_t>(credutl_sid_to_uid(&db->owner));
    r.gid = static_cast<std::uint32_t>(credutl_sid_to_gid(&db->group));
    r.size = static_cast<std::uint32_t>(db->size);
    r.ino = db->node;
    r.atime = db->times[1];
    r.mtime = db->times[2];
    r.ctime = db->times[3];
    *out = r;
    return TBS_STATUS_OK;
}

int tbs_get_fstat_db(const char* path, int flag, tbs_fstat_db_t* db, int* err) {
    int dummy = 0;
    int& e = err != nullptr ? *err : dummy;
    e = 0;
    if (path == nullptr || db == nullptr) {
        e = EINVAL;
        return -1;
    }
    struct stat st {};
    const int r = (flag & TBS_FSTAT_FOLLOW) != 0 ? ::stat(path, &st) : ::lstat(path, &st);
    if (r != 0) {
        e = errno;
        return -1;
    }
    tbs_fstat_db_t out{};
    out.kind = kind_of(st.st_mode);
    // Keeps the permission, set-id and sticky bits and drops the type, which kind already carries:
    // 0100644 becomes 0644.
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.nlink = static_cast<std::uint32_t>(st.st_nlink);
    out.owner = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
    out.group = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
    out.size = static_cast<std::int64_t>(st.st_size);
    out.times[0] = tv(st.st_mtim);
    out.times[2] = tv(st.st_mtim);
    out.times[3] = tv(st.st_ctim);
    *db = out;
    return 0;
}

// Returns 0 for equal contents, 1 for different and -1 when they can't be compared; 1 says nothing
// about order.
int fileutl_cmp(const char* path1, const char* path2) {
    if (path1 == nullptr || path2 == nullptr) {
        errno = EINVAL;
        return -1;
    }
    fd_guard a{::open(path1, O_RDONLY | O_CLOEXEC)};
    if (a.fd < 0) return -1;
    fd_guard b{::open(path2, O_RDONLY | O_CLOEXEC)};
    if (b.fd < 0) return -1;
    struct stat sa {}, sb {};
    if (::fstat(a.fd, &sa) != 0 || ::fstat(b.fd, &sb) != 0) return -1;
    // The shortcuts hold for regular files only; for others, such as pipes, st_size does not give
    // the length of the data.
    if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
        if (sa.st_size != sb.st_size) return 1;
        if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return 0;
    }
    constexpr std::size_t chunk = 1 << 16;
    // Static keeps 128 KiB off the stack, and thread_local stops concurrent calls from sharing
    // buffers.
    static thread_local char ba[chunk], bb[chunk];
    for (;;) {
        const ssize_t na = read_full(a.fd, ba, chunk);
        const ssize_t nb = read_full(b.fd, bb, chunk);
        if (na < 0 || nb < 0) return -1;
        // read_full comes up short only at the end, so unequal counts mean unequal lengths.
        if (na != nb || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0) return 1;
        if (na == 0) return 0;
    }
}
