// The strings file: a plain file of string tails and configuration-record
// data at offsets the allocator hands out.  It has no header and no
// structure of its own; all bookkeeping lives in the free-extent records
// (record 4: size, offset), so every allocation and release commits or
// rolls back with the engine transaction.  The file only grows; bytes of
// freed regions stay until the region is handed out again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "base/conf/conf.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "ks/imsg.h"
#include "ks/sysutl_procset.h"
#include "strings/str/str.h"
#include "tbs/types.h"

namespace {

void file_msg(int type, int index, const db_handle* h, int err) {
    imsg_print(type, &_db_db_msg_table, index, h->db_dir.c_str(), imsg_strerror(err));
}

[[noreturn]] void file_failure(const db_handle* h, int index, int err) {
    file_msg(IMSG_ERROR, index, h, err);
    db__err_abort_call();
}

void seek_to(const db_handle* h, std::uint64_t offset) {
    if (::lseek(h->str_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        file_failure(h, DB_MSG_STR_FILE_SEEK, errno);
}

void write_at(db_handle* h, std::uint64_t offset, const void* data, std::size_t length) {
    seek_to(h, offset);
    ssize_t n;
    do {
        n = ::write(h->str_fd, data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) file_failure(h, DB_MSG_STR_FILE_WRITE, errno);
    if (static_cast<std::size_t>(n) != length) file_failure(h, DB_MSG_STR_FILE_WRITE, ENOSPC);
    h->str_written = 1;
}

}  // namespace

template <class S>
int db__str_file_open(db_handle* h, const char* dir, int create) {
    const std::string path = std::string(dir) + "/" + DB_STR_FILE_NAME;
    if (path.size() >= TBS_PNAME_SIZE) DB_INTERNAL_ERROR();
    int flags = O_RDWR | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    if (!suppress_str_file_dsync) flags |= O_DSYNC;
    h->str_fd = ::open(path.c_str(), flags, 0666);
    h->str_written = 0;
    if (h->str_fd < 0) {
        file_msg(IMSG_ERROR, DB_MSG_STR_FILE_OPEN, h, errno);
        return 0;
    }
    return 1;
}

template <class S>
void db__str_file_close(db_handle* h) {
    if (h->str_fd > 0 && ::close(h->str_fd) != 0)
        file_msg(IMSG_WARNING, DB_MSG_STR_FILE_CLOSE, h, errno);
    h->str_fd = -1;
}

template <class S>
std::uint64_t db__str_file_save(db_handle* h, std::uint32_t length, const void* data) {
    db::eng e(h);
    std::uint64_t wanted = length;
    // Best fit: an extent of exactly the size, else the next larger one.
    if (!e.keyfind(S::str_free::size, &wanted) && !e.keynext(S::str_free::size)) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_STR_FILE_FULL, h->db_dir.c_str());
        db__err_abort_call();
    }
    typename S::str_free::record ext{};
    e.recread(&ext);
    if (ext.size < wanted) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_STR_FILE_FULL, h->db_dir.c_str());
        db__err_abort_call();
    }
    const std::uint64_t region = ext.offset;
    ext.offset += wanted;
    ext.size -= wanted;
    if (ext.size == 0) {
        e.disdel();
    } else {
        e.recwrite(&ext);
    }
    write_at(h, region, data, length);
    return region;
}

template <class S>
void db__str_file_get(db_handle* h, std::uint32_t length, std::uint64_t offset, void* buffer) {
    seek_to(h, offset);
    errno = 0;
    ssize_t n = ::read(h->str_fd, buffer, length);
    if (n != static_cast<ssize_t>(length))
        file_failure(h, DB_MSG_STR_FILE_READ, n < 0 || errno != 0 ? errno : EIO);
}

template <class S>
void db__str_file_rm(db_handle* h, std::uint64_t offset, std::uint32_t length) {
    if (length == 0) DB_INTERNAL_ERROR();
    auto* node = new (std::nothrow) db_free_node{offset, length, h->pending_frees};
    if (node == nullptr) DB_INTERNAL_ERROR();
    h->pending_frees = node;
}

namespace {

// Returns one region to the free list, merged with the free extents on both
// sides.
template <class S>
void release_region(db::eng& e, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;
    typename S::str_free::record ext{};
    if (e.keyfind(S::str_free::offset, &end)) {
        e.recread(&ext);
        length += ext.size;
        e.disdel();
    }
    // The extent with the greatest offset below the region's end.
    if (!e.keyfind(S::str_free::offset, &end) && e.keyprev(S::str_free::offset)) {
        e.recread(&ext);
        const std::uint64_t ext_end = ext.offset + ext.size;
        if (ext_end > start) DB_INTERNAL_ERROR();  // overlapping free space
        if (ext_end == start) {
            start = ext.offset;
            length += ext.size;
            e.disdel();
        }
    }
    const typename S::str_free::record merged{length, start};
    e.fillnew(S::str_free::rec, &merged);
}

}  // namespace

template <class S>
void db__str_file_really_free(db_handle* h, int aborting) {
    if (aborting) {
        db_free_chain(h->pending_frees);
        return;
    }
    db::eng e(h);
    while (db_free_node* n = h->pending_frees) {
        h->pending_frees = n->next;
        const std::uint64_t offset = n->offset;
        const std::uint64_t length = n->length;
        delete n;
        release_region<S>(e, offset, length);
    }
}

template <class S>
void db__str_file_fsync(db_handle* h, int aborting) {
    // With synchronous writes every write is on disk already.
    if (!h->str_written || !h->journalling || !suppress_str_file_dsync) return;
    if (!aborting && sysutl_fsync(h->str_fd) != 0) file_failure(h, DB_MSG_STR_FILE_WRITE, errno);
    h->str_written = 0;
}

DB_DEFINE_BUILDS(int, db__str_file_open, (db_handle * h, const char* dir, int create),
                 (h, dir, create))
DB_DEFINE_BUILDS(void, db__str_file_close, (db_handle * h), (h))
DB_DEFINE_BUILDS(std::uint64_t, db__str_file_save,
                 (db_handle * h, std::uint32_t length, const void* data), (h, length, data))
DB_DEFINE_BUILDS(void, db__str_file_get,
                 (db_handle * h, std::uint32_t length, std::uint64_t offset, void* buffer),
                 (h, length, offset, buffer))
DB_DEFINE_BUILDS(void, db__str_file_rm, (db_handle * h, std::uint64_t offset, std::uint32_t length),
                 (h, offset, length))
DB_DEFINE_BUILDS(void, db__str_file_really_free, (db_handle * h, int aborting), (h, aborting))
DB_DEFINE_BUILDS(void, db__str_file_fsync, (db_handle * h, int aborting), (h, aborting))
