// Page zero of every data and key file: the task's page-zero table, slot and
// node allocation and release, the timestamp counter, writing the entries
// back, and the creation of empty files.

#include <cassert>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "btree.h"
#include "dio_internal.h"
#include "dbcall.h"
#include "dio.h"
#include "dbint.h"
#include "engine/engine.h"
#include "overflow.h"
#include "slot.h"
#include "tjf.h"
#include "tx_state.h"

using dio_io::pread_full;
using dio_io::pwrite_full;

namespace {

bool needs_write_lock(int file) {
    return db_shared() && !db_in_trans() && !dio_has_write_lock(file);
}

// The record entry of the system record held by a file, or null.
const RECORD_ENTRY* system_record_of(int file, int* rec_no) {
    const DB_ENTRY& db = *db_global.curr_db_table;
    for (int r = 0; r < db.Size_rt; ++r) {
        const RECORD_ENTRY& re = db_global.record_table[db.rt_offset + r];
        if (re.rt_fdtot == -1 && re.rt_file == file) {
            *rec_no = r;
            return &re;
        }
    }
    return nullptr;
}

// Guarantees: on success the file is empty (page zero, and page 1 where it
// holds the root node or the system record), closed, and its page zero known.
int initfile(int fno) {
    ENGINE_STATE& g = db_global;
    if (g.dboptions & DBO_READONLY) return dberr_code(DBE_READONLY, 466, "");
    const DB_ENTRY& db = *g.curr_db_table;
    if (fno < 0 || fno >= db.Size_ft) return dberr_code(DBE_NOFILE, 467, "");
    int file = db.ft_offset + fno;
    if (db_shared() && !dio_has_write_lock(file)) return dberr_code(DBE_EXCLUSIVE, 468, "");
    FILE_ENTRY& ft = g.file_table[file];
    if (ft.ft_status != 'c') {
        if (int st = dio_close(file); st != 0) return st;
    } else if (g.cnt_open_files >= g.max_open_files) {
        dio_closelru();
    }
    if (int st = dio_clrfile(file); st != 0) return st;
    // The nodes of an emptied key file are gone: its cursors on an entry
    // find their place again before they move.
    key_reset(file);
    int fd = open_b(ft.ft_name, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return dberr_code(DBE_NOFILE, 469, "%s", ft.ft_name);
    std::vector<unsigned char> page;
    try {
        page.assign(static_cast<std::size_t>(ft.ft_pgsize), 0);
    } catch (...) {
        ::close(fd);
        return dberr_code(DBE_NOMEMORY, 470, "");
    }
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    int rec_no = -1;
    const RECORD_ENTRY* sys = ft.ft_type == DATA_FILE ? system_record_of(file, &rec_no) : nullptr;
    PGZERO pz{};
    if (ft.ft_type == KEY_FILE) {
        pz = {-1, 2, 0, 0};
    } else {
        pz = {0, sys != nullptr ? 2 : 1, 1, 0};
    }
    pgzero_encode(pz, page.data());
    put_be32(page.data() + PZ_CRTIME, now);
    put_be32(page.data() + PZ_CRTIME + 4, 0);
    std::memcpy(page.data() + PZ_VERSION_AT, PZ_VERSION, sizeof PZ_VERSION);
    int st = db_write(fd, page.data(), ft.ft_pgsize);
    if (st == 0 && (ft.ft_type == KEY_FILE || sys != nullptr)) {
        std::fill(page.begin(), page.end(), 0);
        put_be32(page.data(), now);
        if (ft.ft_type == KEY_FILE) {
            put_be16(page.data() + 4, 0);
            put_dbnum(page.data() + 6, -1);
        } else {
            put_be16(page.data() + 4, static_cast<std::uint16_t>(rec_no));
            put_dba(page.data() + 4 + SLOT_DBA, make_dba(fno, 1));
            if (sys->rt_flags & RT_TIMESTAMP) {
                put_be32(page.data() + 4 + SLOT_CRTS, 1);
                put_be32(page.data() + 4 + SLOT_UPTS, 1);
            }
        }
        st = db_write(fd, page.data(), ft.ft_pgsize);
    }
    if (::close(fd) != 0 && st == 0) st = dberr_code(DBE_WRITE, 471, "");
    if (st != 0) return st;
    return dio_pzread(file);
}

// Page zero's counts against the file's size: the next unused slot or node
// may count pages no write has reached yet (a host that stopped between a
// flush's writes), but not more than DIO_PZ_PAGES_PAST_END of them, and the
// chain head must lie below it.  A damaged page zero is refused here, before
// a scan walks (or an allocation trusts) the slots it claims.
int pz_fits_file(int file, const PGZERO& pz) {
    const FILE_ENTRY& ft = db_global.file_table[file];
    struct stat sb {};
    if (::fstat(ft.ft_desc, &sb) != 0) return dberr_code(DBE_READ, 66, "%s", ft.ft_name);
    const std::int64_t pgsize = ft.ft_pgsize;
    const std::int64_t have = sb.st_size <= pgsize ? 0 : (sb.st_size + pgsize - 1) / pgsize - 1;
    const std::int64_t next = pz.pz_next;
    bool sound;
    std::int64_t need = 0;
    if (ft.ft_type == KEY_FILE) {
        sound = next >= 2 && (pz.pz_dchain == -1 || (pz.pz_dchain >= 1 && pz.pz_dchain < next));
        if (sound) need = next - 1;
    } else {
        sound = next >= 1 && ft.ft_slots > 0 && pz.pz_dchain >= 0 && pz.pz_dchain < next;
        if (sound) need = next <= 1 ? 0 : (next - 2) / ft.ft_slots + 1;
    }
    if (sound && need - have <= DIO_PZ_PAGES_PAST_END) return 0;
    return dberr_code(DBE_INVFILE, 714,
                      "page zero of %s is damaged: next %s %lld, delete chain %lld, for a file "
                      "of %lld bytes",
                      ft.ft_name, ft.ft_type == KEY_FILE ? "node" : "slot",
                      static_cast<long long>(next), static_cast<long long>(pz.pz_dchain),
                      static_cast<long long>(sb.st_size));
}

}  // namespace

void pgzero_encode(const PGZERO& pz, unsigned char out[PGZEROSZ]) {
    put_dbnum(out, pz.pz_dchain);
    put_dbnum(out + DBA_SIZE, pz.pz_next);
    put_be32(out + 2 * DBA_SIZE, pz.pz_timestamp);
}

void pgzero_decode(const unsigned char in[PGZEROSZ], PGZERO* pz) {
    pz->pz_dchain = get_dbnum(in);
    pz->pz_next = get_dbnum(in + DBA_SIZE);
    pz->pz_timestamp = get_be32(in + 2 * DBA_SIZE);
    pz->pz_modified = 0;
}

int dio_pzensure(int file) {
    const ENGINE_STATE& g = db_global;
    if (g.pgzero != nullptr && file < g.pgzero_size && g.pgzero[file].pz_next != 0) return 0;
    return dio_pzread(file);
}

int dio_pzinit() {
    ENGINE_STATE& g = db_global;
    if (g.pgzero != nullptr && g.pgzero_size >= g.size_ft) return 0;
    if (alloc_table(&g.pgzero, sizeof(PGZERO) * g.size_ft, sizeof(PGZERO) * g.pgzero_size) != 0)
        return db_status;
    g.pgzero_size = g.size_ft;
    return 0;
}

int dio_pzread(int file) {
    ENGINE_STATE& g = db_global;
    if (file < 0 || file >= g.size_ft || file >= g.pgzero_size)
        return dberr_code(DBE_SYSERR, 64, "");
    PGZERO& pz = g.pgzero[file];
    if (int st = dio_open(file); st != 0) {
        pz = PGZERO{};
        return st;
    }
    // The version text is read with the record, in the same read: a file of
    // the other address width has it elsewhere and is refused.
    unsigned char buf[PZ_HEAD];
    if (!pread_full(g.file_table[file].ft_desc, buf, sizeof buf, 0)) {
        pz = PGZERO{};
        return dberr_code(DBE_READ, 66, "%s", g.file_table[file].ft_name);
    }
    if (std::memcmp(buf + PZ_VERSION_AT, PZ_VERSION, sizeof PZ_VERSION) != 0) {
        pz = PGZERO{};
        return dberr_code(DBE_INCOMPAT, 65, "%s", g.file_table[file].ft_name);
    }
    pgzero_decode(buf, &pz);
    if (int st = pz_fits_file(file, pz); st != 0) {
        pz = PGZERO{};
        return st;
    }
    if (g.dboptions & DBO_CLOSE) dio_close(file);
    return 0;
}

std::int64_t dio_pznext(int file) {
    if (int st = dio_pzensure(file); st != 0) return st;
    return db_global.pgzero[file].pz_next;
}

// Guarantees: on success *loc is a slot or node no record or node uses, taken
// from the chain or the file's end, and the entry is marked modified; on
// failure the chain head is unchanged.
int dio_pzalloc(int file, std::int64_t* loc) {
    ENGINE_STATE& g = db_global;
    if (file >= 0 && file < g.size_ft && needs_write_lock(file))
        return dberr_code(DBE_NOTRANS, 67, "");
    if (file < 0 || file >= g.size_ft) return dberr_code(DBE_SYSERR, 68, "");
    if (int st = dio_pzensure(file); st != 0) return st;
    PGZERO& pz = g.pgzero[file];
    const FILE_ENTRY& ft = g.file_table[file];
    bool reuse = (g.dboptions & DBO_DELREUSE) != 0;
    std::int64_t number;
    if (ft.ft_type == KEY_FILE) {
        if (working_file != file) return dberr_code(DBE_NOWORK, 69, "");
        if (pz.pz_dchain == -1 || !reuse) {
            if (pz.pz_next > DB_SLOT_MAX || pz.pz_next >= DB_OFFSET_MAX / ft.ft_pgsize)
                return dberr_code(DBE_RECLIMIT, 70, "");
            number = pz.pz_next++;
        } else {
            number = pz.pz_dchain;
            if (number < 1 || number >= pz.pz_next) return dberr_code(DBE_SYSERR, 72, "");
            char* node = nullptr;
            if (int st = dio_get(number, &node, 0); st != 0) return st;
            std::int64_t link = get_dbnum(node + 6);
            if ((link < 1 && link != -1) || link >= pz.pz_next)
                return dberr_code(DBE_SYSERR, 72, "");
            pz.pz_dchain = link;
        }
    } else {
        std::int64_t most = std::int64_t(ft.ft_slots) * (DB_OFFSET_MAX / ft.ft_pgsize - 1);
        if (pz.pz_dchain == 0 || !reuse) {
            if (pz.pz_next > DB_SLOT_MAX || pz.pz_next > most)
                return dberr_code(DBE_RECLIMIT, 71, "");
            number = pz.pz_next++;
        } else {
            number = pz.pz_dchain;
            if (number < 1 || number >= pz.pz_next || g.curr_db_table == nullptr)
                return dberr_code(DBE_SYSERR, 72, "");
            char* slot = nullptr;
            DB_ADDR dba = make_dba(file - g.curr_db_table->ft_offset, number);
            if (int st = dio_read(dba, &slot, 0); st != 0) return st;
            auto rid = static_cast<std::int16_t>(get_be16(slot));
            std::int64_t link = get_dbnum(slot + 2);
            if (rid >= 0 || link < 0 || link >= pz.pz_next || link == number)
                return dberr_code(DBE_SYSERR, 72, "");
            pz.pz_dchain = link;
        }
    }
    if (number < 1) return dberr_code(DBE_SYSERR, 72, "");
    pz.pz_modified = 1;
    *loc = number;
    return 0;
}

// Guarantees: on success the slot or node heads the free chain (a slot joins
// its page's other deleted slots), the change is journalled and the page is
// released; freeing a free slot changes nothing.
int dio_pzdel(int file, std::int64_t loc) {
    ENGINE_STATE& g = db_global;
    if (file >= 0 && file < g.size_ft && needs_write_lock(file))
        return dberr_code(DBE_NOTRANS, 73, "");
    if (file < 0 || file >= g.size_ft) return dberr_code(DBE_SYSERR, 74, "");
    if (int st = dio_pzensure(file); st != 0) return st;
    PGZERO& pz = g.pgzero[file];
    const FILE_ENTRY& ft = g.file_table[file];
    if (ft.ft_type == KEY_FILE) {
        if (working_file != file) return dberr_code(DBE_NOWORK, 75, "");
        if (loc < 1 || loc >= pz.pz_next) return dberr_code(DBE_SYSERR, 75, "");
        char* node = nullptr;
        if (int st = dio_get(loc, &node, 1); st != 0) return st;
        put_dbnum(node + 6, pz.pz_dchain);
        int jst = tjf_journal_pg(file, node, node + 6, DBA_SIZE, loc, 3);
        pz.pz_dchain = loc;
        int st = dio_touch(loc);
        pz.pz_modified = 1;
        return st != 0 ? st : jst;
    }
    if (loc < 1 || loc >= pz.pz_next) return dberr_code(DBE_SYSERR, 76, "");
    std::int16_t saved = working_file;
    dio_setdef(file);
    std::int64_t page = (loc - 1) / ft.ft_slots + 1;
    char* buf = nullptr;
    if (int st = dio_get(page, &buf, 1); st != 0) {
        dio_setdef(saved);
        return st;
    }
    int index = static_cast<int>((loc - 1) % ft.ft_slots);
    char* slot = buf + 4 + ft.ft_slsize * index;
    auto rid = static_cast<std::int16_t>(get_be16(slot));
    if (rid < 0) {
        dio_unget(page);
        dio_setdef(saved);
        return dberr_code(DBE_SYSERR, 76, "");
    }
    put_be16(slot, static_cast<std::uint16_t>(~(rid & ~RLBMASK)));
    // A deleted slot already on this page: link the freed one right behind it.
    char* first = nullptr;
    std::int64_t first_no = (page - 1) * ft.ft_slots;
    for (int i = 0; i < ft.ft_slots; ++i) {
        if (i == index || first_no + i + 1 >= pz.pz_next) continue;
        char* other = buf + 4 + ft.ft_slsize * i;
        if (static_cast<std::int16_t>(get_be16(other)) < 0) {
            first = other;
            break;
        }
    }
    int jst = 0;
    if (first != nullptr) {
        std::memcpy(slot + 2, first + 2, DBA_SIZE);
        put_dbnum(first + 2, loc);
        jst = tjf_journal_pg(file, buf, first + 2, DBA_SIZE, page, 4);
        int j2 = tjf_journal_pg(file, buf, slot, 2 + DBA_SIZE, page, 4);
        if (jst == 0) jst = j2;
    } else {
        put_dbnum(slot + 2, pz.pz_dchain);
        pz.pz_dchain = loc;
        pz.pz_modified = 1;
        jst = tjf_journal_pg(file, buf, slot, 2 + DBA_SIZE, page, 4);
    }
    int st = dio_touch(page);
    dio_setdef(saved);
    return st != 0 ? st : jst;
}

std::uint32_t dio_pzsetts(int file) {
    ENGINE_STATE& g = db_global;
    if (!g.db_tsrecs && !g.db_tssets) return 0;
    if (file < 0 || file >= g.size_ft || dio_pzensure(file) != 0) return 0;
    PGZERO& pz = g.pgzero[file];
    ++pz.pz_timestamp;
    pz.pz_modified = 1;
    return pz.pz_timestamp;
}

int dio_pzgetts(int file, std::uint32_t* ts) {
    ENGINE_STATE& g = db_global;
    if (file < 0 || file >= g.size_ft) return dberr_code(DBE_SYSERR, 64, "");
    if (int st = dio_pzensure(file); st != 0) return st;
    if (db_in_trans())
        if (int st = o_fileinit(file); st != 0) return st;
    *ts = g.pgzero[file].pz_timestamp;
    return 0;
}

int dio_pzflush() {
    ENGINE_STATE& g = db_global;
    if (g.pgzero == nullptr) return 0;
    assert((g.dboptions & DBO_RECOVER) && db_in_trans() && !trcommit);
    int n = g.size_ft < g.pgzero_size ? g.size_ft : g.pgzero_size;
    for (int f = 0; f < n; ++f) {
        if (!g.pgzero[f].pz_modified) continue;
        if (int st = o_pzwrite(f); st != 0) return st;
        unsigned char rec[PGZEROSZ];
        pgzero_encode(g.pgzero[f], rec);
        if (int st = tjf_journal(f, 0, rec, PGZEROSZ, 39); st != 0) return st;
    }
    return 0;
}

void dio_pzclr() {
    ENGINE_STATE& g = db_global;
    for (int f = 0; g.pgzero != nullptr && f < g.pgzero_size; ++f) {
        if (!g.pgzero[f].pz_modified) continue;
        g.pgzero[f].pz_next = 0;
        g.pgzero[f].pz_modified = 0;
    }
}

int dt_initialize(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.dboptions & DBO_READONLY) return dberr_code(DBE_READONLY, 464, "");
    if (db_global.db_open != 2) return dberr_code(DBE_EXCLUSIVE, 465, "");
    for (int f = 0; f < db_global.curr_db_table->Size_ft; ++f)
        if (int st = initfile(f); st != 0) return st;
    return db_status;
}

int dt_initfile(std::int16_t fno, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    initfile(fno);
    return db_status;
}
