// Auto-recovery: replays the overflow file of a transaction that passed its
// commit point in a process that then died, unless the journal shows that
// the transaction never committed.
#include "recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbcall.h"
#include "dio.h"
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

struct ovf_layout {
    unsigned char head[OVF_HEAD] = {};
    std::uint32_t tid = 0;
    std::vector<ovf_file> files;
    // Why the file cannot be replayed as it stands; empty when it can.
    std::string damage;
    // A file's record matched its seal: the header (the file count and the
    // journal transaction number), which every seal covers, is sound.
    bool head_sealed = false;
};

int short_read() {
    return tx_err(DBE_READ, 336, "");
}

bool read_exact(int fd, void* buf, std::size_t n, long long off) {
    return txio::pread_full(fd, buf, n, off) == static_cast<long long>(n);
}

// The replay of a damaged overflow file is refused: its pages could not be
// told from sound ones, and the journal holds no checked copy of the
// transaction.  The file stays for inspection, its activity entry for the
// next process; the status says what an administrator can do.
int refuse(const std::string& path, const std::string& why) {
    return tx_err(DBE_TAFERR, 712,
                  "Auto-recovery of %s refused: %s.  The database files may hold part of the "
                  "transaction it carries: restore the database from a backup, or load its last "
                  "dump into a new database; to open it as it stands instead, remove %s",
                  path.c_str(), why.c_str(), path.c_str());
}

// Reads the header, file descriptions, per-file entries and bitmaps, and
// checks each file's record against its seal (o_seal) before anything of
// it is believed.  Damage is noted in L.damage, not returned: the journal
// may still hold the transaction.
int read_layout(int fd, ovf_layout& L) {
    auto damaged = [&](std::string why) {
        if (L.damage.empty()) L.damage = std::move(why);
        return 0;
    };
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) return short_read();
    const long long size = sb.st_size;
    if (!read_exact(fd, L.head, sizeof L.head, 0)) return damaged("it is cut short");
    int n = get<std::int16_t>(L.head, OVF_H_NFILES);
    L.tid = get<std::uint32_t>(L.head, OVF_H_TID);
    const long long first_area =
        OVF_HEAD + static_cast<long long>(n) * (OVF_DESC_SIZE + OVF_ENTRY_SIZE);
    if (n < 1 || first_area > size) return damaged("its header is damaged");
    L.files.assign(static_cast<std::size_t>(n), {});
    std::vector<unsigned char> desc(static_cast<std::size_t>(n) * OVF_DESC_SIZE);
    std::vector<unsigned char> ents(static_cast<std::size_t>(n) * OVF_ENTRY_SIZE);
    if (!read_exact(fd, desc.data(), desc.size(), OVF_HEAD) ||
        !read_exact(fd, ents.data(), ents.size(), OVF_HEAD + static_cast<long long>(desc.size())))
        return damaged("it is cut short");
    for (int i = 0; i < n; ++i) {
        auto& f = L.files[static_cast<std::size_t>(i)];
        const unsigned char* d = desc.data() + static_cast<std::size_t>(i) * OVF_DESC_SIZE;
        f.pgsize = get<std::int16_t>(d, OVF_D_PGSIZE);
        const char* name = reinterpret_cast<const char*>(d + OVF_D_NAME);
        f.path = txs::with_wdir(std::string(name, strnlen(name, OVF_NAME - 1)).c_str());
        const unsigned char* e = ents.data() + static_cast<std::size_t>(i) * OVF_ENTRY_SIZE;
        f.pages = get<ovf_num>(e, OVF_E_PAGES);
        f.area = get<ovf_num>(e, OVF_E_AREA);
        f.pzsaved = get<std::int32_t>(e, OVF_E_PZFLAG);
        std::string which = "the record of file " + std::to_string(i) + " (" + f.path + ")";
        // Its index pages alone must fit the file: that bounds P before
        // the area's size is worked out from it.
        if (f.area != 0 &&
            (f.pages < 0 || f.pages / OVF_INDEX_ENTRIES > size / OVF_INDEX_PAGE || f.pgsize <= 0 ||
             f.area < first_area || f.area > size - o_area_size(f.pages))) {
            damaged(which + " lies outside it");
            f.area = 0;
            continue;
        }
        std::uint32_t seal = 0;
        if (o_seal(fd, L.head, i, d, e, &seal) != 0 || seal != get<std::uint32_t>(e, OVF_E_SEAL)) {
            damaged(which + " does not match its seal");
            f.area = 0;
            continue;
        }
        L.head_sealed = true;
        if (f.area == 0) continue;
        std::int64_t bytes = o_bitmap_bytes(f.pages);
        f.bitmap.resize(static_cast<std::size_t>(bytes / 4));
        if (bytes && !read_exact(fd, f.bitmap.data(), static_cast<std::size_t>(bytes), f.area))
            return damaged("it is cut short");
    }
    return 0;
}

// With the journal, every byte it says the transaction wrote must be in the
// overflow file as well: in the copy of its page, or, for page zero, in the
// saved page-zero record.  Pages beyond a file's page count P went to the
// database file directly and have no copy.  *why tells what is missing.
int check_against_journal(int fd, const ovf_layout& L, const std::vector<tjf_change>& changes,
                          std::string* why) {
    struct want {
        std::vector<unsigned char> bytes;
        std::vector<char> set;
    };
    std::map<std::pair<int, std::int64_t>, want> pages;
    for (const tjf_change& c : changes) {
        if (c.file < 0 || c.file >= static_cast<int>(L.files.size())) {
            *why = "the journal names a file it does not describe";
            return 0;
        }
        const ovf_file& f = L.files[static_cast<std::size_t>(c.file)];
        if (f.area == 0 || c.offset < 0 ||
            c.offset > INT64_MAX - static_cast<long long>(c.bytes.size())) {
            *why = "it lacks changes of " + f.path + " that the journal holds";
            return 0;
        }
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            long long at = c.offset + static_cast<long long>(i);
            std::int64_t page = at / f.pgsize;
            if (page > f.pages) continue;
            std::size_t in = static_cast<std::size_t>(at % f.pgsize);
            want& w = pages[{c.file, page}];
            if (w.bytes.empty()) {
                w.bytes.resize(static_cast<std::size_t>(f.pgsize));
                w.set.resize(static_cast<std::size_t>(f.pgsize));
            }
            w.bytes[in] = c.bytes[i];
            w.set[in] = 1;
        }
    }
    std::vector<unsigned char> copy;
    for (auto& [key, w] : pages) {
        const ovf_file& f = L.files[static_cast<std::size_t>(key.first)];
        const std::int64_t page = key.second;
        const std::int64_t b = o_bitmap_bytes(f.pages), h = o_index_pages(f.pages);
        long long at = 0;
        std::size_t n = static_cast<std::size_t>(f.pgsize);
        if (page == 0) {
            // Only the page-zero record changes in page zero.
            if (f.pzsaved != 1 ||
                std::find(w.set.begin() + OVF_PZ_SIZE, w.set.end(), 1) != w.set.end()) {
                *why = "it lacks the page zero of " + f.path + " the journal holds";
                return 0;
            }
            at = f.area + b + OVF_INDEX_PAGE * h;
            n = OVF_PZ_SIZE;
        } else {
            std::int64_t k = (page - 1) / OVF_INDEX_ENTRIES;
            ovf_num index[OVF_INDEX_ENTRIES] = {};
            if (k < h && o_bit(f.bitmap.data(), k) &&
                !read_exact(fd, index, sizeof index, f.area + b + OVF_INDEX_PAGE * k))
                return short_read();
            at = index[(page - 1) % OVF_INDEX_ENTRIES];
            if (k >= h || !o_bit(f.bitmap.data(), k) || at <= 0) {
                *why = "it lacks page " + std::to_string(page) + " of " + f.path +
                       " that the journal changed";
                return 0;
            }
        }
        copy.resize(n);
        if (!read_exact(fd, copy.data(), n, at)) return short_read();
        for (std::size_t i = 0; i < n; ++i)
            if (w.set[i] && w.bytes[i] != copy[i]) {
                *why = "page " + std::to_string(page) + " of " + f.path + " differs from the journal";
                return 0;
            }
    }
    return 0;
}

// Whether the journal's entries of the transaction can stand in for the
// overflow file: each names the database file its bytes belong to.
bool journal_names_every_file(const std::vector<tjf_change>& changes) {
    return std::all_of(changes.begin(), changes.end(),
                       [](const tjf_change& c) { return !c.path.empty() && c.offset >= 0; });
}

// Writes the transaction's CHANGE entries, in journal order, at their
// offsets into the files their FILES entry names (as roll-forward does),
// then forces and closes each file.  The entries carry their own
// checksums, which the journal reader has checked.
int replay_journal(const std::vector<tjf_change>& changes) {
    std::map<std::string, int> fds;
    int st = 0;
    for (const tjf_change& c : changes) {
        auto it = fds.find(c.path);
        if (it == fds.end()) {
            int fd = ::open(c.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                st = tx_err(DBE_NOFILE, 331, "%s", c.path.c_str());
                break;
            }
            it = fds.emplace(c.path, fd).first;
        }
        if (txio::pwrite_full(it->second, c.bytes.data(), c.bytes.size(), c.offset) !=
            static_cast<long long>(c.bytes.size())) {
            st = tx_err(DBE_NOSPACE, 332, "Auto-recovery: write of %s @ %lld failed: %d\n",
                        c.path.c_str(), c.offset, errno);
            break;
        }
    }
    for (auto& [path, fd] : fds) {
        if (st == 0 && dio_fullsync(fd) != 0) {
            std::fprintf(stderr, "Auto-recovery: sync_file of %s failed: %d\n", path.c_str(),
                         errno);
            st = tx_err(DBE_WRITE, 384, "");
        }
        if (::close(fd) != 0 && st == 0) {
            std::fprintf(stderr, "Auto-recovery: DB_CLOSE of %s failed: %d\n", path.c_str(),
                         errno);
            st = tx_err(DBE_WRITE, 706, "");
        }
    }
    return st;
}

int replay_file(int ofd, const ovf_file& f, std::vector<unsigned char>& page) {
    fd_guard db;
    db.fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (db.fd < 0) return tx_err(DBE_NOFILE, 331, "");
    std::int64_t bbytes = o_bitmap_bytes(f.pages);
    std::int64_t h = o_index_pages(f.pages);
    page.resize(static_cast<std::size_t>(f.pgsize));
    ovf_num index[OVF_INDEX_ENTRIES];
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
    if (dio_fullsync(db.fd) != 0) {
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

int recover(const char* path, bool* refused) {
    if (refused) *refused = false;
    txs::hook(101);
    dbautorec();
    std::string full = txs::with_wdir(path);
    std::fprintf(stderr, "Auto-recovery of %s\n", full.c_str());

    fd_guard ovf;
    ovf.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (ovf.fd < 0) {
        // Removed by an administrator after a refusal (the engine never
        // removes an overflow file it listed): the database is taken as
        // it stands.
        if (errno == ENOENT) {
            dbout_code(715, 1,
                       "Auto-recovery of %s: the file is gone; its entry is dropped and the "
                       "database is taken as it stands",
                       full.c_str());
            if (int st = taf_del(path); st != 0) return st;
            return taf_syncfiles();
        }
        return tx_err(DBE_NOFILE, 328, "%s", full.c_str());
    }
    ovf_layout layout;
    if (int st = read_layout(ovf.fd, layout); st != 0) return st;
    const std::uint32_t tid = layout.tid;
    auto refusal = [&](const std::string& why) {
        if (refused) *refused = true;
        return refuse(full, why);
    };
    // Without one sound seal the transaction number itself is in doubt.
    if (!layout.damage.empty() && !layout.head_sealed) return refusal(layout.damage);

    txs::hook(102);
    std::vector<tjf_change> changes;
    int committed = tjf_committed_changes(tid, &changes);
    if (committed < 0) return committed;
    if (committed == 2) {
        std::fprintf(stderr, "Auto-recovery of %s: tfj_tid %ld not commited\n", full.c_str(),
                     static_cast<long>(tid));
        if (int st = taf_del(path); st != 0) return st;
        return taf_syncfiles();
    }
    std::string why = layout.damage;
    if (why.empty())
        if (int st = check_against_journal(ovf.fd, layout, changes, &why); st != 0) return st;

    txs::hook(103);
    if (!why.empty()) {
        // The journal's checked entries of the transaction stand in for
        // the overflow file's copies.
        if (tid == 0 || !journal_names_every_file(changes)) return refusal(why);
        dbout_code(716, 1, "Auto-recovery of %s: %s; transaction %lu replayed from the journal",
                   full.c_str(), why.c_str(), static_cast<unsigned long>(tid));
        if (int st = replay_journal(changes); st != 0) return st;
    } else {
        std::vector<unsigned char> page;
        for (auto& f : layout.files) {
            if (f.area == 0) continue;
            if (int st = replay_file(ovf.fd, f, page); st != 0) return st;
            txs::hook(104);
        }
    }
    ::close(ovf.fd);
    ovf.fd = -1;
    txs::hook(105);
    if (int st = taf_del(path); st != 0) return st;
    return taf_syncfiles();
}

int dt_recover(const char* path, TASK* task) {
    if (int st = db_enter(NO_DB, task); st != 0) return st;
    bool refused = false;
    if (int st = recover(path, &refused); st != 0) {
        // A refusal is the database's state, not this process's failure:
        // the opener is told, the entry stays.
        if (refused) return db_status = st;
        dbout_code(535, 0, "*** db_TARVO auto-recovery of '%s' failed, exiting", path);
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    db_status = 0;
    return 0;
}
