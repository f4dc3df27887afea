// Auto-recovery: replays the overflow file of a transaction that passed its
// commit point in a process that then died, unless the journal shows that
// the transaction never committed.
#include "recover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbcall.h"
#include "overflow.h"
#include "taf.h"
#include "tjf.h"
#include "trans_internal.h"
#include "trans_io.h"
#include "trans_report.h"

namespace {

using txio::get;

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

struct ovf_file {
    int pgsize = 0;
    std::string path;
    std::int64_t pages = 0;
    std::int64_t area = 0;
    std::int32_t pzsaved = 0;
    std::vector<std::uint32_t> bitmap;
};

int short_read() {
    return tx_err(DBE_READ, 336, "");
}

bool read_exact(int fd, void* buf, std::size_t n, long long off) {
    return txio::pread_full(fd, buf, n, off) == static_cast<long long>(n);
}

// Reads the header, file descriptions, per-file entries and bitmaps.
int read_layout(int fd, std::uint32_t& tid, std::vector<ovf_file>& files) {
    unsigned char head[OVF_HEAD];
    if (!read_exact(fd, head, sizeof head, 0)) return short_read();
    int n = get<std::int16_t>(head, OVF_H_NFILES);
    tid = get<std::uint32_t>(head, OVF_H_TID);
    if (n < 0) return tx_err(DBE_SYSERR, 329, "");
    files.assign(static_cast<std::size_t>(n), {});
    std::vector<unsigned char> desc(static_cast<std::size_t>(n) * OVF_DESC_SIZE);
    if (n && !read_exact(fd, desc.data(), desc.size(), OVF_HEAD)) return short_read();
    std::vector<unsigned char> ents(static_cast<std::size_t>(n) * OVF_ENTRY_SIZE);
    if (n &&
        !read_exact(fd, ents.data(), ents.size(), OVF_HEAD + static_cast<long long>(desc.size())))
        return short_read();
    for (int i = 0; i < n; ++i) {
        auto& f = files[static_cast<std::size_t>(i)];
        const unsigned char* d = desc.data() + static_cast<std::size_t>(i) * OVF_DESC_SIZE;
        f.pgsize = get<std::int16_t>(d, OVF_D_PGSIZE);
        const char* name = reinterpret_cast<const char*>(d + OVF_D_NAME);
        f.path = txs::with_wdir(std::string(name, strnlen(name, OVF_NAME - 1)).c_str());
        const unsigned char* e = ents.data() + static_cast<std::size_t>(i) * OVF_ENTRY_SIZE;
        f.pages = get<std::int64_t>(e, OVF_E_PAGES);
        f.area = get<std::int64_t>(e, OVF_E_AREA);
        f.pzsaved = get<std::int32_t>(e, OVF_E_PZFLAG);
        if (f.area == 0) continue;
        if (f.pages < 0 || f.area < 0 || f.pgsize <= 0) return tx_err(DBE_SYSERR, 329, "");
        std::int64_t bytes = o_bitmap_bytes(f.pages);
        if (bytes >= 0x7FFFFFFF) return tx_err(DBE_SYSERR, 329, "");
        f.bitmap.resize(static_cast<std::size_t>(bytes / 4));
        if (bytes && !read_exact(fd, f.bitmap.data(), static_cast<std::size_t>(bytes), f.area))
            return short_read();
    }
    return 0;
}

int replay_file(int ofd, const ovf_file& f, std::vector<unsigned char>& page) {
    fd_guard db;
    db.fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    if (db.fd < 0) return tx_err(DBE_NOFILE, 331, "");
    std::int64_t bbytes = o_bitmap_bytes(f.pages);
    std::int64_t h = o_index_pages(f.pages);
    page.resize(static_cast<std::size_t>(f.pgsize));
    std::int64_t index[OVF_INDEX_ENTRIES];
    for (std::int64_t k = 0; k < h; ++k) {
        if (!o_bit(f.bitmap.data(), k)) continue;
        if (!read_exact(ofd, index, sizeof index, f.area + bbytes + OVF_INDEX_PAGE * k))
            return short_read();
        for (int j = 0; j < OVF_INDEX_ENTRIES; ++j) {
            if (index[j] == 0) continue;
            long long pno = OVF_INDEX_ENTRIES * k + j + 1;
            if (!read_exact(ofd, page.data(), page.size(), index[j])) return short_read();
            long long off = pno * f.pgsize;
            if (txio::pwrite_full(db.fd, page.data(), page.size(), off) !=
                static_cast<long long>(page.size()))
                return tx_err(DBE_NOSPACE, 332, "Auto-recovery: write of %s @ %lld failed: %d\n",
                              f.path.c_str(), off, errno);
        }
    }
    if (f.pzsaved == 1) {
        unsigned char pz[OVF_PZ_SIZE];
        if (!read_exact(ofd, pz, sizeof pz, f.area + bbytes + OVF_INDEX_PAGE * h))
            return short_read();
        if (txio::pwrite_full(db.fd, pz, sizeof pz, 0) != static_cast<long long>(sizeof pz))
            return tx_err(DBE_WRITE, 333, "Auto-recovery: write of %s @ 0 failed: %d\n",
                          f.path.c_str(), errno);
    }
    if (::fsync(db.fd) != 0) {
        std::fprintf(stderr, "Auto-recovery: sync_file of %s failed: %d\n", f.path.c_str(), errno);
        return tx_err(DBE_WRITE, 384, "");
    }
    int fd = db.fd;
    db.fd = -1;
    if (::close(fd) != 0) {
        std::fprintf(stderr, "Auto-recovery: DB_CLOSE of %s failed: %d\n", f.path.c_str(), errno);
        return tx_err(DBE_WRITE, 706, "");
    }
    return 0;
}

}  // namespace

int recover(const char* path) {
    txs::hook(101);
    dbautorec();
    std::string full = txs::with_wdir(path);
    std::fprintf(stderr, "Auto-recovery of %s\n", full.c_str());

    fd_guard ovf;
    ovf.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (ovf.fd < 0) return tx_err(DBE_NOFILE, 328, "");
    std::uint32_t tid = 0;
    std::vector<ovf_file> files;
    if (int st = read_layout(ovf.fd, tid, files); st != 0) return st;

    txs::hook(102);
    int committed = tjf_recover_commit(tid);
    if (committed < 0) return committed;
    if (committed == 2) {
        std::fprintf(stderr, "Auto-recovery of %s: tfj_tid %ld not commited\n", full.c_str(),
                     static_cast<long>(tid));
        if (int st = taf_del(path); st != 0) return st;
        return taf_syncfiles();
    }

    txs::hook(103);
    std::vector<unsigned char> page;
    for (auto& f : files) {
        if (f.area == 0) continue;
        if (int st = replay_file(ovf.fd, f, page); st != 0) return st;
        txs::hook(104);
    }
    ::close(ovf.fd);
    ovf.fd = -1;
    txs::hook(105);
    if (int st = taf_del(path); st != 0) return st;
    return taf_syncfiles();
}

int dt_recover(const char* path, TASK* task) {
    if (int st = db_enter(NO_DB, task); st != 0) return st;
    if (int st = recover(path); st != 0) {
        dbout_code(535, 0, "*** db_TARVO auto-recovery of '%s' failed, exiting", path);
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    db_status = 0;
    return 0;
}
