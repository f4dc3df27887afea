// Transaction overflow file: name and file-table entry, header, per-file
// areas with their index pages, page writes during a transaction, and the
// two commit steps (complete the file; copy the pages back).
#include "overflow.h"

#include <algorithm>
#include <cassert>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dbcall.h"
#include "dio.h"
#include "taf.h"
#include "tjf.h"
#include "trans_internal.h"
#include "trans_io.h"
#include "trans_report.h"

namespace {

using txio::put;

using txs::T;
// The overflow file's number in the file table: the entry behind the
// database files.
int ovf() {
    return txs::nfiles();
}

int ovf_fd(int& fd) {
    if (int st = dio_open(ovf()); st != 0) return st;
    fd = txs::fdesc(ovf());
    return 0;
}

void ovf_done() {
    if (txs::opts() & txs::OPT_CLOSE) dio_close(ovf());
}

o_fileinfo* info(int file) {
    auto& t = T();
    if (file < 0 || file >= t.o_nfiles || !t.o_files) return nullptr;
    return &t.o_files[file];
}

// The file grows in steps of written zeros, so that the commit's sync of
// the file finds its length (and its blocks) as they were.
constexpr std::int64_t GROW_STEP = 64 * 1024;

void forget_areas() {
    auto& t = T();
    for (int i = 0; i < t.o_nfiles; ++i) {
        std::free(t.o_files[i].bitmap);
        t.o_files[i] = o_fileinfo{};
    }
    t.o_ncrcs = 0;
    t.o_npend = 0;
}

// Makes room for `need` elements in a heap array of plain records.
template <class E>
bool room(E*& a, int& cap, int need) {
    if (need <= cap) return true;
    int want = cap > 0 ? cap * 2 : 16;
    if (want < need) want = need;
    auto* na = static_cast<E*>(std::realloc(a, sizeof(E) * static_cast<std::size_t>(want)));
    if (!na) return false;
    a = na;
    cap = want;
    return true;
}

// Notes the checksum of the page copy about to be written at pos (the
// newest copy at a position replaces an older one).  Positions are handed
// out in increasing order, so a new one goes at the end.
int note_copy(std::int64_t pos, const char* bytes, int size) {
    auto& t = T();
    const std::uint32_t crc = txio::crc32(0, bytes, static_cast<std::size_t>(size));
    o_copy_crc* end = t.o_crcs + t.o_ncrcs;
    o_copy_crc* at =
        t.o_ncrcs == 0 || t.o_crcs[t.o_ncrcs - 1].pos < pos
            ? end
            : std::lower_bound(t.o_crcs, end, pos,
                               [](const o_copy_crc& c, std::int64_t p) { return c.pos < p; });
    if (at != end && at->pos == pos) {
        at->crc = crc;
        return 0;
    }
    const auto i = at - t.o_crcs;
    if (!room(t.o_crcs, t.o_crccap, t.o_ncrcs + 1)) return tx_err(DBE_NOMEMORY, 361, "");
    at = t.o_crcs + i;
    std::memmove(at + 1, at, sizeof *at * static_cast<std::size_t>(t.o_ncrcs - i));
    *at = {pos, crc};
    ++t.o_ncrcs;
    return 0;
}

bool copy_crc(std::int64_t pos, std::uint32_t& crc) {
    auto& t = T();
    const o_copy_crc* end = t.o_crcs + t.o_ncrcs;
    const o_copy_crc* at =
        std::lower_bound(static_cast<const o_copy_crc*>(t.o_crcs), end, pos,
                         [](const o_copy_crc& c, std::int64_t p) { return c.pos < p; });
    if (at == end || at->pos != pos) return false;
    crc = at->crc;
    return true;
}

// Writes pieces of the overflow file in one go; when they reach past the
// file's length, zeros follow them up to the next step.
int write_pieces(int fd, std::vector<dio_piece>& pieces) {
    auto& t = T();
    static const std::vector<unsigned char> zeros(GROW_STEP, 0);
    std::int64_t end = 0;
    for (const dio_piece& p : pieces)
        end = std::max<std::int64_t>(end, p.off + std::int64_t(p.size));
    std::int64_t grown = t.o_alloc;
    if (end > t.o_alloc) {
        grown = (end + GROW_STEP - 1) / GROW_STEP * GROW_STEP;
        if (grown > end)
            pieces.push_back({end, zeros.data(), static_cast<std::size_t>(grown - end)});
    }
    if (dio_write_pieces(fd, pieces.data(), static_cast<int>(pieces.size())) != 0) return -1;
    t.o_alloc = std::max(t.o_alloc, grown);
    return 0;
}

// Fills the gaps between the sorted pieces of a completion that hold
// nothing a reader of the file looks at: index pages whose bitmap bit is
// clear (zeros) and the page-zero slot of a file whose record was not saved
// (zeros) or was saved and written before (the record again).  The pieces
// then make one run and go out in one write.  Gaps elsewhere (page copies
// written before), or longer than a growth step, stay.
void close_gaps(std::vector<dio_piece>& pieces) {
    auto& t = T();
    static const std::vector<unsigned char> zeros(GROW_STEP, 0);
    std::sort(pieces.begin(), pieces.end(),
              [](const dio_piece& a, const dio_piece& b) { return a.off < b.off; });
    const std::size_t n = pieces.size();
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const std::int64_t g0 = pieces[p].off + static_cast<std::int64_t>(pieces[p].size);
        const std::int64_t g1 = pieces[p + 1].off;
        if (g1 <= g0 || g1 - g0 > GROW_STEP) continue;
        for (int i = 0; i < t.o_nfiles; ++i) {
            const o_fileinfo& fi = t.o_files[i];
            if (fi.area == 0 || g0 < fi.area || g1 > fi.area + o_area_size(fi.pages)) continue;
            const std::int64_t ix = fi.area + o_bitmap_bytes(fi.pages);
            const std::int64_t pz = ix + OVF_INDEX_PAGE * o_index_pages(fi.pages);
            const std::int64_t ix_end = std::min(g1, pz);
            bool fits = g0 >= ix && (g0 - ix) % OVF_INDEX_PAGE == 0 &&
                        (ix_end == g0 || (ix_end - ix) % OVF_INDEX_PAGE == 0);
            for (std::int64_t k = (g0 - ix) / OVF_INDEX_PAGE;
                 fits && ix + OVF_INDEX_PAGE * k < ix_end; ++k)
                fits = !o_bit(fi.bitmap, k);
            if (fits && g1 > pz) fits = g1 == pz + OVF_PZ_SIZE && !fi.pzdirty;
            if (!fits) break;
            if (ix_end > g0)
                pieces.push_back({g0, zeros.data(), static_cast<std::size_t>(ix_end - g0)});
            if (g1 > pz) pieces.push_back({pz, fi.pzsaved ? fi.pzrec : zeros.data(), OVF_PZ_SIZE});
            break;
        }
    }
}

// The pieces that wait for the completion: the page copies and the saved
// page-zero records.
void pending_pieces(std::vector<dio_piece>& out) {
    auto& t = T();
    for (int i = 0; i < t.o_npend; ++i)
        out.push_back(
            {t.o_pend[i].pos, t.o_pend[i].bytes, static_cast<std::size_t>(t.o_pend[i].size)});
    for (int i = 0; i < t.o_nfiles; ++i) {
        const o_fileinfo& fi = t.o_files[i];
        if (fi.area == 0 || !fi.pzdirty) continue;
        out.push_back(
            {fi.area + o_bitmap_bytes(fi.pages) + OVF_INDEX_PAGE * o_index_pages(fi.pages),
             fi.pzrec, OVF_PZ_SIZE});
    }
}

void pending_written() {
    auto& t = T();
    t.o_npend = 0;
    for (int i = 0; i < t.o_nfiles; ++i) t.o_files[i].pzdirty = 0;
}

// File i's description: its page size, then its name without the working
// directory in a zero-filled 1025-byte field (d holds OVF_DESC_SIZE zeros).
void describe(int i, unsigned char* d) {
    put<std::int16_t>(d, OVF_D_PGSIZE, static_cast<std::int16_t>(txs::fpgsize(i)));
    std::string name = txs::without_wdir(txs::fname(i));
    std::memcpy(d + OVF_D_NAME, name.c_str(), std::min<std::size_t>(name.size(), OVF_NAME - 1));
}

// Creates the file with its header (overflow.h): N, the journal transaction
// number, then the description of each database file.  The per-file entries
// behind it are written at each commit (o_flush).
int write_header() {
    auto& t = T();
    int n = t.o_nfiles;
    int fd = ::open(txs::ovf_path(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return tx_err(DBE_TAFERR, 354, "");
    std::vector<unsigned char> buf(OVF_HEAD + static_cast<std::size_t>(n) * OVF_DESC_SIZE, 0);
    put<std::int16_t>(buf.data(), OVF_H_NFILES, static_cast<std::int16_t>(n));
    put<std::uint32_t>(buf.data(), OVF_H_TID, t.tjf_tid);
    for (int i = 0; i < n; ++i)
        describe(i, buf.data() + OVF_HEAD + static_cast<std::size_t>(i) * OVF_DESC_SIZE);
    int st = 0;
    if (txio::pwrite_full(fd, buf.data(), buf.size(), 0) != static_cast<long long>(buf.size()))
        st = tx_err(DBE_NOSPACE, 358, "");
    if (::close(fd) != 0 && st == 0) st = tx_err(DBE_WRITE, 359, "");
    if (st != 0) return st;
    // The header is written again with every completion (its number
    // changes, the rest is this): the seals take each file's number and
    // description from their checksums.
    auto* head = static_cast<unsigned char*>(std::realloc(t.o_head, buf.size()));
    if (!head) return tx_err(DBE_NOMEMORY, 361, "");
    t.o_head = head;
    std::memcpy(head, buf.data(), buf.size());
    auto* crcs = static_cast<std::uint32_t*>(std::realloc(
        t.o_desc_crc, sizeof(std::uint32_t) * static_cast<std::size_t>(n > 0 ? n : 1)));
    if (!crcs) return tx_err(DBE_NOMEMORY, 361, "");
    t.o_desc_crc = crcs;
    for (int i = 0; i < n; ++i) {
        unsigned char ino[2];
        put<std::int16_t>(ino, 0, static_cast<std::int16_t>(i));
        crcs[i] = txio::crc32(txio::crc32(0, ino, sizeof ino),
                              buf.data() + OVF_HEAD + static_cast<std::size_t>(i) * OVF_DESC_SIZE,
                              OVF_DESC_SIZE);
    }
    t.o_alloc = static_cast<std::int64_t>(buf.size());
    t.o_hdr_written = 1;
    t.o_hdr_nfiles = n;
    return 0;
}

// The index page k of a file's area, through the overflow-index cache.
int index_page(const o_fileinfo& fi, std::int64_t k, int msg, PAGE_ENTRY*& pg) {
    LOOKUP_ENTRY* lu = nullptr;
    pg = nullptr;
    std::int64_t pos = fi.area + o_bitmap_bytes(fi.pages) + OVF_INDEX_PAGE * k;
    if (int st = dio_findpg(ovf(), pos, ix_lookup, &pg, &lu); st != 0) return st;
    if (!pg || !pg->buff) return tx_err(DBE_INVPTR, msg, "");
    return 0;
}

}  // namespace

int o_seal(int fd, const unsigned char* head, int i, const unsigned char* desc,
           const unsigned char* entry, std::uint32_t* seal) {
    std::uint32_t c = txio::crc32(0, head, OVF_HEAD);
    unsigned char ino[2];
    put<std::int16_t>(ino, 0, static_cast<std::int16_t>(i));
    c = txio::crc32(c, ino, sizeof ino);
    c = txio::crc32(c, desc, OVF_DESC_SIZE);
    c = txio::crc32(c, entry, OVF_E_SEAL);
    const std::int64_t pages = txio::get<ovf_num>(entry, OVF_E_PAGES);
    const std::int64_t area = txio::get<ovf_num>(entry, OVF_E_AREA);
    const int pgsize = txio::get<std::int16_t>(desc, OVF_D_PGSIZE);
    if (area != 0) {
        if (pages < 0 || area < 0 || pgsize <= 0) return -1;
        auto fits = [&](void* buf, std::size_t n, long long at) {
            return txio::pread_full(fd, buf, n, at) == static_cast<long long>(n);
        };
        const std::int64_t b = o_bitmap_bytes(pages), h = o_index_pages(pages);
        std::vector<std::uint32_t> bitmap(static_cast<std::size_t>(b / 4));
        if (!fits(bitmap.data(), static_cast<std::size_t>(b), area)) return -1;
        c = txio::crc32(c, bitmap.data(), static_cast<std::size_t>(b));
        std::vector<unsigned char> index(OVF_INDEX_PAGE), page(static_cast<std::size_t>(pgsize));
        for (std::int64_t k = 0; k < h; ++k) {
            if (!o_bit(bitmap.data(), k)) continue;
            if (!fits(index.data(), index.size(), area + b + OVF_INDEX_PAGE * k)) return -1;
            c = txio::crc32(c, index.data(), index.size());
            for (int j = 0; j < OVF_INDEX_ENTRIES; ++j) {
                std::int64_t pos = o_index_get(index.data(), j);
                if (pos == 0) continue;
                if (pos < 0 || !fits(page.data(), page.size(), pos)) return -1;
                c = txio::crc32(c, page.data(), page.size());
            }
        }
        if (txio::get<std::int32_t>(entry, OVF_E_PZFLAG) == 1) {
            unsigned char pz[OVF_PZ_SIZE];
            if (!fits(pz, sizeof pz, area + b + OVF_INDEX_PAGE * h)) return -1;
            c = txio::crc32(c, pz, sizeof pz);
        }
    }
    *seal = c;
    return 0;
}

int o_setup() {
    auto& t = T();
    char name[LOGFILELEN + USERIDLEN + 8];
    const char* log = txs::dblog();
    std::size_t n = std::strlen(log);
    if (n == 0)
        std::snprintf(name, sizeof name, "%s.log", txs::userid());
    else if (log[n - 1] == '/')
        std::snprintf(name, sizeof name, "%s%s.log", log, txs::userid());
    else
        std::snprintf(name, sizeof name, "%s", log);
    std::string path = txs::with_wdir(name);
    // The name must fit the activity file's entry as well: a commit could
    // not record it there after its commit point.
    if (path.size() >= FILENMLEN || path.size() >= TAF_NAME) return tx_err(DBE_NAMELEN, 700, "");

    txs::set_ovf_entry(path.c_str(), OVF_PAGE);
    tjf_forget_slots();  // the task's file numbers may have changed

    int files = txs::nfiles();
    if (files > t.o_nfiles) {
        auto* nt = static_cast<o_fileinfo*>(
            std::realloc(t.o_files, sizeof(o_fileinfo) * static_cast<std::size_t>(files)));
        if (!nt) return tx_err(DBE_NOMEMORY, 701, "");
        for (int i = t.o_nfiles; i < files; ++i) nt[i] = o_fileinfo{};
        t.o_files = nt;
        t.o_nfiles = files;
    }
    t.o_hdr_written = 0;
    t.o_entries = OVF_HEAD + static_cast<std::int64_t>(OVF_DESC_SIZE) * files;
    t.o_first = t.o_entries + static_cast<std::int64_t>(OVF_ENTRY_SIZE) * files;
    t.o_next = t.o_first;
    t.o_used = 0;
    return 0;
}

int o_init() {
    auto& t = T();
    if (!t.o_hdr_written) {
        if (int st = write_header(); st != 0) return st;
    }
    forget_areas();
    // Index pages cached for the previous transaction describe positions
    // that this one reuses: a late write of one would clobber new page
    // copies, so they are dropped.
    dio_ixclear();
    t.o_next = t.o_first;
    t.o_used = 0;
    return 0;
}

int o_fileinit(int file) {
    if (!txs::in_trans()) return 0;
    o_fileinfo* fi = info(file);
    if (!fi || fi->area != 0) return 0;
    std::int64_t s = dio_pznext(file);
    if (s < 0) return static_cast<int>(s);
    std::int64_t p;
    if (txs::ftype(file) == KEY_FILE)
        p = s > 0 ? s - 1 : 0;
    else
        p = s <= 1 ? 1 : (s - 2) / (txs::fspp(file) > 0 ? txs::fspp(file) : 1) + 1;
    std::int64_t b = o_bitmap_bytes(p);
    if (b > 0x7FFFFFFE) return tx_err(DBE_SYSERR, 360, "");
    std::uint32_t* bm = nullptr;
    if (b > 0) {
        bm = static_cast<std::uint32_t*>(std::calloc(static_cast<std::size_t>(b), 1));
        if (!bm) return tx_err(DBE_NOMEMORY, 361, "");
    }
    auto& t = T();
    if (t.o_next > OVF_POS_MAX - o_area_size(p)) {
        std::free(bm);
        return tx_err(DBE_NOSPACE, 367, "");
    }
    fi->pages = p;
    fi->area = t.o_next;
    fi->pzsaved = 0;
    fi->bitmap = bm;
    t.o_next += o_area_size(p);
    dio_pzsetts(file);
    return 0;
}

std::int64_t o_pages(int file) {
    o_fileinfo* fi = info(file);
    return fi ? fi->pages : 0;
}

int o_search(int file, std::int64_t page, std::int64_t* position) {
    *position = 0;
    o_fileinfo* fi = info(file);
    if (!fi || fi->area == 0 || page < 1 || page > fi->pages) return 0;
    std::int64_t k = (page - 1) / OVF_INDEX_ENTRIES;
    if (!o_bit(fi->bitmap, k)) return 0;
    PAGE_ENTRY* ipg = nullptr;
    if (int st = index_page(*fi, k, 362, ipg); st != 0) return st;
    *position = o_index_get(ipg->buff, page - 1 - OVF_INDEX_ENTRIES * k);
    return 0;
}

int o_place(PAGE_ENTRY* pg, LOOKUP_ENTRY* lu, std::int64_t* position) {
    assert(txs::in_trans() && "the overflow file takes pages only during a transaction");
    auto& t = T();
    *position = 0;
    const int file = lu->file;
    const std::int64_t page = lu->pageno;
    const int size = txs::fpgsize(file);
    o_fileinfo* fi = info(file);
    if (pg->ovfl_addr != 0) {
        // Its place for the rest of the transaction.
        t.o_used = 1;
        *position = pg->ovfl_addr;
        return note_copy(*position, pg->buff, size);
    }
    if (!fi || fi->area == 0 || page > fi->pages) return 0;
    const std::int64_t pos = t.o_next;
    if (pos > OVF_POS_MAX - size) return tx_err(DBE_NOSPACE, 364, "");
    const std::int64_t k = (page - 1) / OVF_INDEX_ENTRIES;
    PAGE_ENTRY* ipg = nullptr;
    if (o_bit(fi->bitmap, k)) {
        if (int st = index_page(*fi, k, 363, ipg); st != 0) return st;
    } else {
        // A new index page: nothing of it is in the file yet.
        const std::int64_t at = fi->area + o_bitmap_bytes(fi->pages) + OVF_INDEX_PAGE * k;
        if (int st = dio_ixfresh(at, &ipg); st != 0) return st;
        if (!ipg || !ipg->buff) return tx_err(DBE_INVPTR, 363, "");
        o_setbit(fi->bitmap, k);
    }
    o_index_put(ipg->buff, page - 1 - OVF_INDEX_ENTRIES * k, pos);
    ipg->modified = 1;
    if (int st = note_copy(pos, pg->buff, size); st != 0) return st;
    pg->ovfl_addr = pos;
    t.o_next += size;
    t.o_used = 1;
    *position = pos;
    return 0;
}

int o_write(PAGE_ENTRY* pg, LOOKUP_ENTRY* lu) {
    std::int64_t pos = 0;
    if (int st = o_place(pg, lu, &pos); st != 0) return st;
    return dio_out(pg, lu, 1, 1);  // to its position, or to the database file
}

int o_defer(std::int64_t position, const char* bytes, int size) {
    auto& t = T();
    if (!room(t.o_pend, t.o_pendcap, t.o_npend + 1)) return tx_err(DBE_NOMEMORY, 361, "");
    t.o_pend[t.o_npend++] = {position, bytes, size};
    return 0;
}

int o_write_pending() {
    auto& t = T();
    if (t.o_npend == 0) {
        bool any = false;
        for (int i = 0; i < t.o_nfiles && !any; ++i) any = t.o_files[i].pzdirty != 0;
        if (!any) return 0;
    }
    int fd = -1;
    if (int st = ovf_fd(fd); st != 0) return st;
    static std::vector<dio_piece> pieces;
    pieces.clear();
    pending_pieces(pieces);
    if (write_pieces(fd, pieces) != 0) return tx_err(DBE_NOSPACE, 365, "");
    pending_written();
    ovf_done();
    return 0;
}

int o_pzwrite(int file) {
    o_fileinfo* fi = info(file);
    if (!fi) return tx_err(DBE_SYSERR, 365, "");
    if (fi->area == 0) {
        if (int st = o_fileinit(file); st != 0) return st;
        if (fi->area == 0) return 0;
    }
    // Written with the overflow file's completion (or o_write_pending).
    txs::pgzero_record(file, fi->pzrec);
    fi->pzsaved = 1;
    fi->pzdirty = 1;
    return 0;
}

namespace {

// The seal of file i's record (o_seal) from what this transaction writes:
// the header and the file's description by their checksums, the entry, and
// the area as written: bitmap, index pages with the checksums of the page
// copies they name, the saved page-zero record.  A copy whose checksum is
// not known here is read back.
int seal_of(int fd, int i, const unsigned char* entry, std::uint32_t* seal) {
    auto& t = T();
    std::uint32_t c = txio::crc32(0, t.o_head, OVF_HEAD);
    c = txio::crc32_combine(c, t.o_desc_crc[i], 2 + OVF_DESC_SIZE);
    c = txio::crc32(c, entry, OVF_E_SEAL);
    if (i < t.o_nfiles && t.o_files[i].area != 0) {
        const o_fileinfo& fi = t.o_files[i];
        const int pgsize = txs::fpgsize(i);
        const std::int64_t b = o_bitmap_bytes(fi.pages), h = o_index_pages(fi.pages);
        c = txio::crc32(c, fi.bitmap, static_cast<std::size_t>(b));
        std::vector<unsigned char> page;
        for (std::int64_t k = 0; k < h; ++k) {
            if (!o_bit(fi.bitmap, k)) continue;
            PAGE_ENTRY* ipg = nullptr;
            if (int st = index_page(fi, k, 376, ipg); st != 0) return st;
            const char* ix = ipg->buff;
            c = txio::crc32(c, ix, OVF_INDEX_PAGE);
            for (int j = 0; j < OVF_INDEX_ENTRIES; ++j) {
                std::int64_t pos = o_index_get(ix, j);
                if (pos == 0) continue;
                std::uint32_t pc = 0;
                if (copy_crc(pos, pc)) {
                    c = txio::crc32_combine(c, pc, static_cast<std::uint64_t>(pgsize));
                    continue;
                }
                page.resize(static_cast<std::size_t>(pgsize));
                if (pos < 0 || txio::pread_full(fd, page.data(), page.size(), pos) != pgsize)
                    return tx_err(DBE_READ, 376, "");
                c = txio::crc32(c, page.data(), page.size());
            }
        }
        if (fi.pzsaved == 1) c = txio::crc32(c, fi.pzrec, OVF_PZ_SIZE);
    }
    *seal = c;
    return 0;
}

}  // namespace

// Completes the file for the commit in one write: the header (with the
// journal transaction number) and the file descriptions, the N 24-byte
// per-file entries (P, area position, page-zero flag, and the seal of the
// file's record, o_seal), each changed file's bitmap at the start of its
// area, its saved page-zero record, the changed index pages and the page
// copies still waiting; then forces it to disk, or leaves that to the caller
// when `sync_fd` is given (*sync_fd: the descriptor to force, -1 when it was
// forced here).
int o_flush(int* sync_fd) {
    auto& t = T();
    if (sync_fd) *sync_fd = -1;
    if (txs::opts() & txs::OPT_READONLY) return tx_err(DBE_READONLY, 366, "");
    // The header names the journal transaction by its number.
    if (int st = tjf_start_now(); st != 0) return st;
    if (!t.o_hdr_written) {
        if (int st = write_header(); st != 0) return st;
    }
    int fd = -1;
    if (int st = ovf_fd(fd); st != 0) return st;
    put<std::int16_t>(t.o_head, OVF_H_NFILES, static_cast<std::int16_t>(t.o_hdr_nfiles));
    put<std::uint32_t>(t.o_head, OVF_H_TID, t.tjf_tid);
    const int n = t.o_hdr_nfiles;
    static std::vector<unsigned char> ents;
    ents.assign(static_cast<std::size_t>(n) * OVF_ENTRY_SIZE, 0);
    for (int i = 0; i < n; ++i) {
        unsigned char* e = ents.data() + static_cast<std::size_t>(i) * OVF_ENTRY_SIZE;
        if (i < t.o_nfiles) {
            put<ovf_num>(e, OVF_E_PAGES, static_cast<ovf_num>(t.o_files[i].pages));
            put<ovf_num>(e, OVF_E_AREA, static_cast<ovf_num>(t.o_files[i].area));
            put<std::int32_t>(e, OVF_E_PZFLAG, t.o_files[i].pzsaved);
        }
        std::uint32_t seal = 0;
        if (int st = seal_of(fd, i, e, &seal); st != 0) return st;
        put<std::uint32_t>(e, OVF_E_SEAL, seal);
    }
    // The seals may have fetched index pages: the cache's buffers hold
    // still from here to the write.
    static std::vector<dio_piece> pieces;
    pieces.clear();
    pieces.push_back({0, t.o_head, static_cast<std::size_t>(t.o_entries)});
    if (n) pieces.push_back({t.o_entries, ents.data(), ents.size()});
    for (int i = 0; i < t.o_nfiles; ++i) {
        const o_fileinfo& fi = t.o_files[i];
        if (fi.area == 0) continue;
        std::int64_t b = o_bitmap_bytes(fi.pages);
        if (b > 0x7FFFFFFE) return tx_err(DBE_SYSERR, 372, "");
        if (b) pieces.push_back({fi.area, fi.bitmap, static_cast<std::size_t>(b)});
    }
    if (int st = dio_ixpieces(pieces); st != 0) return st;
    pending_pieces(pieces);
    close_gaps(pieces);
    if (write_pieces(fd, pieces) != 0) return tx_err(DBE_NOSPACE, 370, "");
    dio_ixwritten();
    pending_written();
    if (sync_fd && !(txs::opts() & txs::OPT_CLOSE)) {
        *sync_fd = fd;
        return 0;
    }
    int st = commit_file(ovf(), fd);
    ovf_done();
    return st;
}

int o_fd() {
    int fd = -1;
    return ovf_fd(fd) == 0 ? fd : -1;
}

// Guarantees: every page the transaction indexed is in its database file or
// marked changed in the cache for the flush that follows; the working file
// is restored and the overflow file closed.
int o_update() {
    auto& t = T();
    if (txs::opts() & txs::OPT_READONLY) return tx_err(DBE_READONLY, 374, "");
    ovf_num idx[OVF_INDEX_ENTRIES];
    std::int16_t saved_working = working_file;
    int st = 0;
    for (int f = 0; f < t.o_nfiles && st == 0; ++f) {
        o_fileinfo& fi = t.o_files[f];
        if (fi.area == 0) continue;
        int pgsize = txs::fpgsize(f);
        std::int64_t h = o_index_pages(fi.pages);
        for (std::int64_t k = 0; k < h && st == 0; ++k) {
            if (!o_bit(fi.bitmap, k)) continue;
            PAGE_ENTRY* ipg = nullptr;
            if ((st = index_page(fi, k, 375, ipg)) != 0) break;
            std::memcpy(idx, ipg->buff, OVF_INDEX_PAGE);
            for (int j = 0; j < OVF_INDEX_ENTRIES && st == 0; ++j) {
                if (idx[j] == 0) continue;
                std::int64_t p = OVF_INDEX_ENTRIES * k + j + 1;
                PAGE_ENTRY* pg = nullptr;
                LOOKUP_ENTRY* lu = nullptr;
                if (dio_findpg(f, p, nullptr, &pg, &lu) == 0 && pg) {
                    // The cached copy is the newest: the flush that follows
                    // writes it to the database file.
                    dio_setdef(f);
                    st = dio_touch(p);
                    continue;
                }
                if (dbpgbuff_size < pgsize) {
                    st = tx_err(DBE_NOMEMORY, 377, "");
                    break;
                }
                int ofd = -1;
                if ((st = ovf_fd(ofd)) != 0) break;
                if (txio::pread_full(ofd, dbpgbuff, static_cast<std::size_t>(pgsize), idx[j]) !=
                    pgsize) {
                    st = tx_err(DBE_READ, 377, "");
                    break;
                }
                put_be32(dbpgbuff, static_cast<std::uint32_t>(std::time(nullptr)));
                if ((st = dio_open(f)) != 0) break;
                int dfd = txs::fdesc(f);
                long long off = p * pgsize;
                if (txio::pwrite_full(dfd, dbpgbuff, static_cast<std::size_t>(pgsize), off) !=
                    pgsize) {
                    st = tx_err(DBE_NOSPACE, 379, "O_update: write of %s @ %lld failed: %d\n",
                                txs::fname(f), off, errno);
                    break;
                }
                txs::set_fflag(f, txs::FILE_WRITTEN, true);
                if (txs::opts() & txs::OPT_CLOSE) dio_close(f);
            }
        }
    }
    dio_setdef(saved_working);
    // The overflow file stays open for the next transaction, unless every
    // write closes it (OPT_CLOSE).
    ovf_done();
    return st;
}

void o_free(int dbn) {
    auto& t = T();
    tjf_forget_slots();
    dio_close(ovf());
    dio_ixclear();
    int first = 0, count = 0;
    if (!txs::db_files(dbn, first, count)) {
        forget_areas();
        std::free(t.o_files);
        t.o_files = nullptr;
        t.o_nfiles = 0;
        t.o_hdr_written = 0;
        std::free(t.o_head);
        std::free(t.o_desc_crc);
        std::free(t.o_crcs);
        std::free(t.o_pend);
        t.o_head = nullptr;
        t.o_desc_crc = nullptr;
        t.o_crcs = nullptr;
        t.o_pend = nullptr;
        t.o_crccap = t.o_pendcap = t.o_ncrcs = t.o_npend = 0;
        return;
    }
    if (first < 0 || count <= 0 || first + count > t.o_nfiles) return;
    for (int i = first; i < first + count; ++i) std::free(t.o_files[i].bitmap);
    std::memmove(t.o_files + first, t.o_files + first + count,
                 sizeof(o_fileinfo) * static_cast<std::size_t>(t.o_nfiles - first - count));
    t.o_nfiles -= count;
    t.o_hdr_written = 0;
}

int o_close() {
    return dio_close(ovf());
}
