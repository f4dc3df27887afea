// The dictionary reader: ".dbd" files into the seven task-wide tables, the
// rebasing of their cross-references, and the currency set-up of newly
// opened databases.

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dbcall.h"
#include "dbint.h"
#include "dio.h"
#include "btree.h"
#include "slot.h"

// Loads the dictionaries of newly opened databases into tables shared by the whole task and sets
// up their starting currency. inittab goes twice over the databases from old_no_of_dbs up: the
// first pass reads the headers and gives each database its offsets into the tables, then the
// tables grow, and the second pass reads the entries, lets check_dict examine them while their
// indexes are still database-relative, and adds the offsets. initcurr runs last because it needs
// the rebased records and sets. The state they share is db_global, and a failing step returns its
// status at once without undoing earlier ones.
const char* const compat_dbd[] = {"V3.00"};
// Number of texts in compat_dbd; the two must change together. The builder's emit writes the first
// text, so that one has to stay readable.
const int size_compat = 1;

// Index of the first new database. inittab and initcurr leave the entries below it as they are, so
// it must be set before they run.
int old_no_of_dbs = 0;
// Table sizes before the open. initcurr uses the set count to tell how much of the currency tables
// is old content.
int old_size_ft = 0, old_size_rt = 0, old_size_fd = 0, old_size_st = 0, old_size_mt = 0,
    old_size_srt = 0, old_size_kt = 0;

namespace {

// Closes a descriptor when it goes out of scope.
struct fd_guard {
    // Negative means nothing to close. inittab creates the guard with -1 and lets open_dict fill
    // it, so an early return after the open still closes the file.
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// read may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
// until n bytes are in. End of file before that is a failure, and n = 0 succeeds without reading.
bool read_full(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// The signed cast matters: FF FF must become -1, the mark of a system record's field count, and a
// count above 32767 turns negative and is refused.
std::int16_t be16(const unsigned char* p) {
    return static_cast<std::int16_t>(get_be16(p));
}

// Path of database i's dictionary.
int dict_path(int i, char* path, int msg) {
    const DB_ENTRY& db = db_global.db_table[i];
    std::string name = std::string(db.db_path) + db.db_name;
    if (name.size() > 1020) return dberr_code(DBE_NAMELEN, 455, "");
    // The database number also selects the element of dbdpath, so the order of the path list has
    // to follow the order of the databases.
    int st = con_dbd(path, name.c_str(), get_element(db_global.dbdpath, i));
    if (st != 0) return dberr_code(st, msg, "");
    return 0;
}

// Both passes of inittab open the dictionary through here with different message numbers, so a
// report tells which pass failed. On success the caller owns *fd.
int open_dict(int i, int path_msg, int open_msg, int* fd) {
    char path[PATHLEN];
    if (int st = dict_path(i, path, path_msg); st != 0) return st;
    if (int st = dio_check_folder(path); st != 0) return st;
    *fd = open_b(path, O_RDWR);
    if (*fd < 0) return dberr_code(DBE_INVDB, open_msg, "%s", path);
    return 0;
}

void decode_file(const unsigned char* p, FILE_ENTRY* e) {
    std::memcpy(e->ft_name, p, FILENMLEN);
    // The stored name may fill the field without a NUL; the last byte is cut so that later string
    // calls stop.
    e->ft_name[FILENMLEN - 1] = '\0';
    // A freshly read entry is a closed file; the descriptor and status bytes in the dictionary,
    // just before the type at 1029, are ignored.
    e->ft_desc = -1;
    e->ft_status = 'c';
    e->ft_type = static_cast<char>(p[1029]);
    e->ft_slots = be16(p + 1030);
    e->ft_slsize = be16(p + 1032);
    e->ft_pgsize = be16(p + 1034);
    // Run-time bits are never taken from the file.
    e->ft_flags = static_cast<std::int16_t>(be16(p + 1036) & ~(FT_WRITTEN | FT_JOURNALED));
}

void decode_record(const unsigned char* p, RECORD_ENTRY* e) {
    e->rt_file = be16(p);
    e->rt_len = be16(p + 2);
    e->rt_data = be16(p + 4);
    e->rt_fields = be16(p + 6);
    // -1 here marks a system record and must survive decoding.
    e->rt_fdtot = be16(p + 8);
    e->rt_flags = be16(p + 10);
}

void decode_field(const unsigned char* p, FIELD_ENTRY* e) {
    e->fd_key = static_cast<char>(p[0]);
    e->fd_type = static_cast<char>(p[1]);
    e->fd_len = be16(p + 2);
    for (int d = 0; d < 3; ++d) e->fd_dim[d] = be16(p + 4 + 2 * d);
    e->fd_keyfile = be16(p + 10);
    e->fd_keyno = be16(p + 12);
    e->fd_ptr = be16(p + 14);
    e->fd_rec = be16(p + 16);
    // The flags are a bit set, so they are taken without the signed cast used for the numbers.
    e->fd_flags = get_be16(p + 18);
}

void decode_set(const unsigned char* p, SET_ENTRY* e) {
    e->st_order = be16(p);
    e->st_own_rt = be16(p + 2);
    e->st_own_ptr = be16(p + 4);
    e->st_members = be16(p + 6);
    e->st_memtot = be16(p + 8);
    e->st_flags = be16(p + 10);
}

void decode_member(const unsigned char* p, MEMBER_ENTRY* e) {
    e->mt_record = be16(p);
    e->mt_mem_ptr = be16(p + 2);
    e->mt_sort_fld = be16(p + 4);
    e->mt_totsf = be16(p + 6);
}

void decode_sort(const unsigned char* p, SORT_ENTRY* e) {
    e->se_fld = be16(p);
    e->se_set = be16(p + 2);
}

void decode_key(const unsigned char* p, KEY_ENTRY* e) {
    e->kt_key = be16(p);
    e->kt_field = be16(p + 2);
    e->kt_ptr = be16(p + 4);
    e->kt_sort = be16(p + 6);
}

// Reads `count` entries of `size` bytes into table[first ...].
template <class T>
int read_entries(int fd, int count, int size, T* table, int first,
                 void (*decode)(const unsigned char*, T*)) {
    // The caller must have grown the table to hold first + count entries. The section is read from
    // the current file position in one piece, so sections have to be read in the order they are
    // stored.
    std::vector<unsigned char> buf(static_cast<std::size_t>(count) * size);
    if (!read_full(fd, buf.data(), buf.size())) return dberr_code(DBE_READ, 461, "");
    for (int i = 0; i < count; ++i)
        decode(buf.data() + static_cast<std::size_t>(i) * size, &table[first + i]);
    return 0;
}

bool in(int v, int n) {
    return v >= 0 && v < n;
}

// Checks one database's entries (still database-relative) before they are
// used: every cross-reference must stay inside the database's own tables and
// every size inside the pages, or a damaged dictionary would make later
// calls read and write outside their buffers.
// Guarantees: 0 only when every index and size of the database stays inside
// its own tables and pages.
int check_dict(const DB_ENTRY& db) {
    const ENGINE_STATE& g = db_global;
    // Reports the damage and returns the status, so a check can return it directly. The number
    // printed is the index within this database, not the task-wide one.
    auto bad = [&](const char* what, int n) {
        return dberr_code(DBE_INCOMPAT, 482, "%s %d of %s%s", what, n, db.db_path, db.db_name);
    };
    // Files are checked first because the record and key checks below compare against their types
    // and slot sizes.
    for (int i = 0; i < db.Size_ft; ++i) {
        const FILE_ENTRY& f = g.file_table[db.ft_offset + i];
        if (f.ft_type != DATA_FILE && f.ft_type != KEY_FILE) return bad("file type of file", i);
        if (f.ft_pgsize <= 0 || f.ft_pgsize > db.Page_size) return bad("page size of file", i);
        if (f.ft_slots <= 0 || f.ft_slsize <= 0) return bad("slot layout of file", i);
        long used = f.ft_type == DATA_FILE ? 4L + long(f.ft_slots) * f.ft_slsize
                                           : 6L + long(f.ft_slots) * f.ft_slsize + DBA_SIZE;
        // Page header, slots and, for key files, one more address must fit: on a 512-byte data
        // page 10 slots of 50 use 504 bytes and pass, 10 slots of 51 use 514 and fail.
        if (used > f.ft_pgsize) return bad("slots exceed the page of file", i);
        if (f.ft_type == DATA_FILE && f.ft_slsize < SLOT_CRTS) return bad("slot size of file", i);
    }
    for (int i = 0; i < db.Size_rt; ++i) {
        const RECORD_ENTRY& r = g.record_table[db.rt_offset + i];
        if (!in(r.rt_file, db.Size_ft) ||
            g.file_table[db.ft_offset + r.rt_file].ft_type != DATA_FILE)
            return bad("data file of record", i);
        if (r.rt_len < SLOT_CRTS || r.rt_len > g.file_table[db.ft_offset + r.rt_file].ft_slsize)
            return bad("slot length of record", i);
        if (r.rt_data < SLOT_CRTS || r.rt_data > r.rt_len) return bad("data offset of record", i);
        // -1 is a system record and 0 a record without fields; for both the first index is not
        // used and so not checked. Otherwise the whole range must fit: 3 fields from index 8 in a
        // table of 10 reach 11 and fail.
        if (r.rt_fdtot < -1 || (r.rt_fdtot > 0 && (!in(r.rt_fields, db.Size_fd) ||
                                                   r.rt_fields + r.rt_fdtot > db.Size_fd)))
            return bad("fields of record", i);
    }
    // The keys are counted before the fields are checked, since a key number must lie below the
    // total. inittab advances key_total by the same count, so numbers of different databases do
    // not run into each other.
    int nkeys = 0;
    for (int i = 0; i < db.Size_fd; ++i)
        if (g.field_table[db.fd_offset + i].fd_key != NOKEY) ++nkeys;
    for (int i = 0; i < db.Size_fd; ++i) {
        const FIELD_ENTRY& f = g.field_table[db.fd_offset + i];
        if (!in(f.fd_rec, db.Size_rt)) return bad("record of field", i);
        if (f.fd_key != NOKEY && !in(f.fd_keyno, nkeys)) return bad("key number of field", i);
        // Safe to index only after fd_rec was checked above; the rebased tables are not available
        // yet, so the database's offset is added by hand.
        const RECORD_ENTRY& r = g.record_table[db.rt_offset + f.fd_rec];
        if (f.fd_len < 0) return bad("length of field", i);
        // The pointer of a compound key is an index into the key table, while for other fields it
        // is an offset in the slot and the whole field must end within the record.
        if (f.fd_type == COMKEY) {
            if (!in(f.fd_ptr, db.Size_kt)) return bad("key entries of compound key", i);
        } else if (f.fd_ptr < 0 || f.fd_ptr + f.fd_len > r.rt_len) {
            return bad("offset of field", i);
        }
        if (f.fd_key != NOKEY) {
            if (f.fd_len > KEY_MAXLEN) return bad("key longer than 256 bytes: field", i);
            if (!in(f.fd_keyfile, db.Size_ft) ||
                g.file_table[db.ft_offset + f.fd_keyfile].ft_type != KEY_FILE)
                return bad("key file of field", i);
            // The same sum by which the builder sizes a key slot: the part before the value, the
            // longest key and an address.
            if (g.file_table[db.ft_offset + f.fd_keyfile].ft_slsize <
                key_data + f.fd_len + DBA_SIZE)
                return bad("key slot too short for field", i);
        }
    }
    for (int i = 0; i < db.Size_st; ++i) {
        const SET_ENTRY& s = g.set_table[db.st_offset + i];
        if (!in(s.st_own_rt, db.Size_rt)) return bad("owner of set", i);
        // A timestamped set has a larger owner pointer, so the flag decides how many bytes must
        // fit in the owner's slot.
        int plen = (s.st_flags & ST_TIMESTAMP) ? SETPSIZE_TS : SETPSIZE;
        if (s.st_own_ptr < SLOT_CRTS ||
            s.st_own_ptr + plen > g.record_table[db.rt_offset + s.st_own_rt].rt_len)
            return bad("owner pointer of set", i);
        if (s.st_memtot < 0 || (s.st_memtot > 0 && (!in(s.st_members, db.Size_mt) ||
                                                    s.st_members + s.st_memtot > db.Size_mt)))
            return bad("members of set", i);
    }
    for (int i = 0; i < db.Size_mt; ++i) {
        const MEMBER_ENTRY& m = g.member_table[db.mt_offset + i];
        if (!in(m.mt_record, db.Size_rt)) return bad("record of member", i);
        // The pointer may not reach into the fixed slot header below SLOT_CRTS nor past the end of
        // the member's record.
        if (m.mt_mem_ptr < SLOT_CRTS ||
            m.mt_mem_ptr + MEMPSIZE > g.record_table[db.rt_offset + m.mt_record].rt_len)
            return bad("member pointer of member", i);
        if (m.mt_totsf < 0 || (m.mt_totsf > 0 && (!in(m.mt_sort_fld, db.Size_srt) ||
                                                  m.mt_sort_fld + m.mt_totsf > db.Size_srt)))
            return bad("sort fields of member", i);
    }
    for (int i = 0; i < db.Size_srt; ++i) {
        const SORT_ENTRY& s = g.sort_table[db.srt_offset + i];
        if (!in(s.se_fld, db.Size_fd) || !in(s.se_set, db.Size_st)) return bad("sort entry", i);
    }
    for (int i = 0; i < db.Size_kt; ++i) {
        const KEY_ENTRY& k = g.key_table[db.kt_offset + i];
        if (!in(k.kt_key, db.Size_fd) || !in(k.kt_field, db.Size_fd)) return bad("key entry", i);
        const FIELD_ENTRY& key = g.field_table[db.fd_offset + k.kt_key];
        const FIELD_ENTRY& comp = g.field_table[db.fd_offset + k.kt_field];
        // A component must lie within the key value: 4 bytes at offset 4 need 8 and do not fit a
        // key of 6.
        if (k.kt_ptr < 0 || k.kt_ptr + comp.fd_len > key.fd_len)
            return bad("component offset of key entry", i);
    }
    return 0;
}

}  // namespace

// Guarantees: on success the dictionaries of the new databases are in the
// task-wide tables, checked and rebased, and currency is set up; on failure
// the tables may have grown but the open undoes that.
int inittab() {
    ENGINE_STATE& g = db_global;
    // Running totals of the first pass. The sizes in db_global change only once the matching table
    // has grown.
    int tot_ft = g.size_ft, tot_rt = g.size_rt, tot_fd = g.size_fd, tot_st = g.size_st,
        tot_mt = g.size_mt, tot_srt = g.size_srt, tot_kt = g.size_kt;

    // First pass: headers.
    for (int i = old_no_of_dbs; i < g.no_of_dbs; ++i) {
        DB_ENTRY& db = g.db_table[i];
        fd_guard f{-1};
        if (int st = open_dict(i, 516, 456, &f.fd); st != 0) return st;
        char version[DBD_VERSION_LEN + 1] = {};
        // A file too short for the version text leaves got false and is refused like an unknown
        // version, not reported as a read error.
        bool got = read_full(f.fd, version, DBD_VERSION_LEN);
        version[DBD_VERSION_LEN] = '\0';
        bool ok = false;
        for (int v = 0; got && v < size_compat; ++v)
            if (std::strcmp(version, compat_dbd[v]) == 0) ok = true;
        if (!ok) return dberr_code(DBE_INCOMPAT, 457, "");
        unsigned char hdr[16];
        if (!read_full(f.fd, hdr, sizeof hdr)) return dberr_code(DBE_READ, 461, "");
        // The order of these eight counts is the order in which the builder's emit writes them.
        db.Page_size = be16(hdr);
        db.Size_ft = be16(hdr + 2);
        db.Size_rt = be16(hdr + 4);
        db.Size_fd = be16(hdr + 6);
        db.Size_st = be16(hdr + 8);
        db.Size_mt = be16(hdr + 10);
        db.Size_srt = be16(hdr + 12);
        db.Size_kt = be16(hdr + 14);
        // Totals are 16-bit and the largest page size sizes every buffer.
        long sum_ft = long(tot_ft) + db.Size_ft + 1, sum_rt = long(tot_rt) + db.Size_rt,
             sum_fd = long(tot_fd) + db.Size_fd, sum_st = long(tot_st) + db.Size_st,
             sum_mt = long(tot_mt) + db.Size_mt, sum_srt = long(tot_srt) + db.Size_srt,
             sum_kt = long(tot_kt) + db.Size_kt;
        // The offsets and sizes are stored in 16 bits, so the totals over all open databases are
        // limited too, not just this one's counts. The file total includes the spare entry.
        if (db.Page_size < 50 || db.Size_ft < 0 || db.Size_rt < 0 || db.Size_fd < 0 ||
            db.Size_st < 0 || db.Size_mt < 0 || db.Size_srt < 0 || db.Size_kt < 0 ||
            db.Size_ft > 256 || sum_ft > 32767 || sum_rt > 32767 || sum_fd > 32767 ||
            sum_st > 32767 || sum_mt > 32767 || sum_srt > 32767 || sum_kt > 32767)
            return dberr_code(DBE_INCOMPAT, 482, "bad header counts of %s%s", db.db_path,
                              db.db_name);
        if (db.Page_size > g.page_size) g.page_size = db.Page_size;
        // The base is the total before this database is added: if 3 files are already there,
        // ft_offset is 3 and its file 1 becomes file 4 of the task.
        db.ft_offset = static_cast<std::int16_t>(tot_ft);
        tot_ft += db.Size_ft;
        db.rt_offset = static_cast<std::int16_t>(tot_rt);
        tot_rt += db.Size_rt;
        db.fd_offset = static_cast<std::int16_t>(tot_fd);
        tot_fd += db.Size_fd;
        db.st_offset = static_cast<std::int16_t>(tot_st);
        tot_st += db.Size_st;
        db.mt_offset = static_cast<std::int16_t>(tot_mt);
        tot_mt += db.Size_mt;
        db.srt_offset = static_cast<std::int16_t>(tot_srt);
        tot_srt += db.Size_srt;
        db.kt_offset = static_cast<std::int16_t>(tot_kt);
        tot_kt += db.Size_kt;
    }

    // Grow the tables (the file table keeps a spare entry for the overflow file).
    if (alloc_table(&g.file_table, sizeof(FILE_ENTRY) * (tot_ft + 1),
                    g.file_table ? sizeof(FILE_ENTRY) * (g.size_ft + 1) : 0) != 0)
        return db_status;
    // The new entries, and the spare entry behind them, are closed files
    // until their names are read and the overflow file's entry is filled
    // (o_setup): a zero entry would claim descriptor 0 as its own, and a
    // failed open that closes every file would close it.
    for (int f = g.size_ft; f <= tot_ft; ++f) {
        g.file_table[f].ft_desc = -1;
        g.file_table[f].ft_status = 'c';
    }
    // Each size is stored right after its table has grown, so when a later allocation fails, the
    // sizes still match the tables.
    g.size_ft = static_cast<std::int16_t>(tot_ft);
    if (alloc_table(&g.record_table, sizeof(RECORD_ENTRY) * tot_rt,
                    sizeof(RECORD_ENTRY) * g.size_rt) != 0)
        return db_status;
    g.size_rt = static_cast<std::int16_t>(tot_rt);
    if (alloc_table(&g.field_table, sizeof(FIELD_ENTRY) * tot_fd,
                    sizeof(FIELD_ENTRY) * g.size_fd) != 0)
        return db_status;
    g.size_fd = static_cast<std::int16_t>(tot_fd);
    // Sets, members, sort and key entries may be absent from all databases; then the table is not
    // allocated and its size stays as it was.
    if (tot_st > 0) {
        if (alloc_table(&g.set_table, sizeof(SET_ENTRY) * tot_st, sizeof(SET_ENTRY) * g.size_st) !=
            0)
            return db_status;
        g.size_st = static_cast<std::int16_t>(tot_st);
    }
    if (tot_mt > 0) {
        if (alloc_table(&g.member_table, sizeof(MEMBER_ENTRY) * tot_mt,
                        sizeof(MEMBER_ENTRY) * g.size_mt) != 0)
            return db_status;
        g.size_mt = static_cast<std::int16_t>(tot_mt);
    }
    if (tot_srt > 0) {
        if (alloc_table(&g.sort_table, sizeof(SORT_ENTRY) * tot_srt,
                        sizeof(SORT_ENTRY) * g.size_srt) != 0)
            return db_status;
        g.size_srt = static_cast<std::int16_t>(tot_srt);
    }
    if (tot_kt > 0) {
        if (alloc_table(&g.key_table, sizeof(KEY_ENTRY) * tot_kt, sizeof(KEY_ENTRY) * g.size_kt) !=
            0)
            return db_status;
        g.size_kt = static_cast<std::int16_t>(tot_kt);
    }

    // Second pass: the entries.
    for (int i = old_no_of_dbs; i < g.no_of_dbs; ++i) {
        DB_ENTRY& db = g.db_table[i];
        fd_guard f{-1};
        if (int st = open_dict(i, 517, 458, &f.fd); st != 0) return st;
        // Skips the version text and the counts, which the first pass has already taken.
        if (::lseek(f.fd, DBD_HEADER_SIZE, SEEK_SET) != DBD_HEADER_SIZE)
            return dberr_code(DBE_SEEK, 459, "");
        // A database needs at least one file and one record; the sections after these two may be
        // empty.
        if (db.Size_ft == 0 || db.Size_rt == 0) return dberr_code(DBE_READ, 461, "");
        // The sections follow one another in the file, so this order is fixed. Once st is set, the
        // remaining reads are skipped.
        int st = read_entries(f.fd, db.Size_ft, DBD_FILE_ENTRY_SIZE, g.file_table, db.ft_offset,
                              decode_file);
        if (st == 0)
            st = read_entries(f.fd, db.Size_rt, DBD_RECORD_ENTRY_SIZE, g.record_table, db.rt_offset,
                              decode_record);
        if (st == 0 && db.Size_fd != 0)
            st = read_entries(f.fd, db.Size_fd, DBD_FIELD_ENTRY_SIZE, g.field_table, db.fd_offset,
                              decode_field);
        if (st == 0 && db.Size_st != 0)
            st = read_entries(f.fd, db.Size_st, DBD_SET_ENTRY_SIZE, g.set_table, db.st_offset,
                              decode_set);
        if (st == 0 && db.Size_mt != 0)
            st = read_entries(f.fd, db.Size_mt, DBD_MEMBER_ENTRY_SIZE, g.member_table, db.mt_offset,
                              decode_member);
        if (st == 0 && db.Size_srt != 0)
            st = read_entries(f.fd, db.Size_srt, DBD_SORT_ENTRY_SIZE, g.sort_table, db.srt_offset,
                              decode_sort);
        if (st == 0 && db.Size_kt != 0)
            st = read_entries(f.fd, db.Size_kt, DBD_KEY_ENTRY_SIZE, g.key_table, db.kt_offset,
                              decode_key);
        if (st != 0) return st;
        // Must come before the rebasing below, since the check compares with this database's own
        // table sizes, and before the loops that use the indexes.
        if (int c = check_dict(db); c != 0) return c;

        // Key-number base, and this database's key fields added to the total.
        db.key_offset = g.key_total;
        int nkeys = 0;
        for (int k = 0; k < db.Size_fd; ++k)
            if (g.field_table[db.fd_offset + k].fd_key != NOKEY) ++nkeys;

        // Complete the file names.
        if (db.db_path[0] != '\0' || g.dbfpath[0] != '\0' || g.dbwdir[0] != '\0') {
            // Without a database path, dbfpath or dbwdir the names stay as the dictionary has
            // them.
            std::string dbname = std::string(db.db_path) + db.db_name;
            if (dbname.size() > PATHLEN - 1) return dberr_code(DBE_NAMELEN, 460, "");
            for (int k = 0; k < db.Size_ft; ++k) {
                FILE_ENTRY& fe = g.file_table[db.ft_offset + k];
                char path[PATHLEN];
                // The result goes to a separate buffer because the stored name is itself an input,
                // and is then copied back within the size of ft_name.
                int cst = con_dbf(path, fe.ft_name, dbname.c_str(), get_element(g.dbfpath, i));
                if (cst != 0) return dberr_code(cst, 518, "%s", fe.ft_name);
                vpathcpy(fe.ft_name, path, sizeof fe.ft_name);
            }
        }

        // Rebase to task-wide indexes.
        for (int k = 0; k < db.Size_rt; ++k) {
            RECORD_ENTRY& r = g.record_table[db.rt_offset + k];
            r.rt_file = static_cast<std::int16_t>(r.rt_file + db.ft_offset);
            r.rt_fields = static_cast<std::int16_t>(r.rt_fields + db.fd_offset);
            // Remembered for the whole task; initcurr reads this flag and db_tssets to decide
            // which timestamp tables it needs.
            if (r.rt_flags & RT_TIMESTAMP) g.db_tsrecs = 1;
        }
        for (int k = 0; k < db.Size_fd; ++k) {
            FIELD_ENTRY& fe = g.field_table[db.fd_offset + k];
            fe.fd_rec = static_cast<std::int16_t>(fe.fd_rec + db.rt_offset);
            // Fields that are not keys keep the key file and key number they were read with, which
            // the builder writes as -1; adding an offset would turn that into a valid-looking
            // index.
            if (fe.fd_key != NOKEY) {
                fe.fd_keyno = static_cast<std::int16_t>(fe.fd_keyno + db.key_offset);
                fe.fd_keyfile = static_cast<std::int16_t>(fe.fd_keyfile + db.ft_offset);
                // Only a compound key's pointer is a table index. Ordinary fields hold a slot
                // offset, which must not be shifted.
                if (fe.fd_type == COMKEY)
                    fe.fd_ptr = static_cast<std::int16_t>(fe.fd_ptr + db.kt_offset);
            }
        }
        for (int k = 0; k < db.Size_st; ++k) {
            SET_ENTRY& s = g.set_table[db.st_offset + k];
            s.st_own_rt = static_cast<std::int16_t>(s.st_own_rt + db.rt_offset);
            s.st_members = static_cast<std::int16_t>(s.st_members + db.mt_offset);
            if (s.st_flags & ST_TIMESTAMP) g.db_tssets = 1;
        }
        for (int k = 0; k < db.Size_mt; ++k) {
            MEMBER_ENTRY& m = g.member_table[db.mt_offset + k];
            m.mt_record = static_cast<std::int16_t>(m.mt_record + db.rt_offset);
            m.mt_sort_fld = static_cast<std::int16_t>(m.mt_sort_fld + db.srt_offset);
        }
        for (int k = 0; k < db.Size_srt; ++k) {
            SORT_ENTRY& s = g.sort_table[db.srt_offset + k];
            s.se_fld = static_cast<std::int16_t>(s.se_fld + db.fd_offset);
            s.se_set = static_cast<std::int16_t>(s.se_set + db.st_offset);
        }
        for (int k = 0; k < db.Size_kt; ++k) {
            KEY_ENTRY& ke = g.key_table[db.kt_offset + k];
            ke.kt_key = static_cast<std::int16_t>(ke.kt_key + db.fd_offset);
            ke.kt_field = static_cast<std::int16_t>(ke.kt_field + db.fd_offset);
        }
        // Moves on after this database's keys were renumbered, so the next database starts behind
        // them.
        g.key_total = static_cast<std::int16_t>(g.key_total + nkeys);
    }

    if (int st = desc_cover(g.desc_high); st != 0) return st;
    return initcurr();
}

// Resets the currency of the new databases, grows the per-set currency tables and makes the first
// new database current. There must be at least one new database, since the entry at old_no_of_dbs
// is used without a check.
int initcurr() {
    ENGINE_STATE& g = db_global;
    for (int i = old_no_of_dbs; i < g.no_of_dbs; ++i) {
        g.db_table[i].curr_dbt_rec = NULL_DBA;
        g.rn_table[i].rn_type = -1;
        g.rn_table[i].rn_dba = NULL_DBA;
    }
    if (g.size_st > 0) {
        // The currency tables are indexed by task-wide set number, so the entries of sets already
        // open must be kept when they grow.
        std::size_t nsz = sizeof(DB_ADDR) * g.size_st, osz = sizeof(DB_ADDR) * old_size_st;
        if (alloc_table(&g.curr_own, nsz, g.curr_own ? osz : 0) != 0) return db_status;
        if (alloc_table(&g.curr_mem, nsz, g.curr_mem ? osz : 0) != 0) return db_status;
        std::size_t tnsz = sizeof(std::uint32_t) * g.size_st,
                    tosz = sizeof(std::uint32_t) * old_size_st;
        // A timestamp table can be missing although older sets exist, when the first timestamped
        // record type arrives with a later open. The old size is then passed as 0, because there
        // is nothing to keep.
        if (g.db_tsrecs) {
            if (alloc_table(&g.co_time, tnsz, g.co_time ? tosz : 0) != 0) return db_status;
            if (alloc_table(&g.cm_time, tnsz, g.cm_time ? tosz : 0) != 0) return db_status;
        }
        if (g.db_tssets && alloc_table(&g.cs_time, tnsz, g.cs_time ? tosz : 0) != 0)
            return db_status;
    }
    for (int i = old_no_of_dbs; i < g.no_of_dbs; ++i) {
        DB_ENTRY& db = g.db_table[i];
        db.sysdba = NULL_DBA;
        for (int r = 0; r < db.Size_rt; ++r) {
            const RECORD_ENTRY& re = g.record_table[db.rt_offset + r];
            // Looks for the system record, marked by a field count of -1. The loop ends at the
            // first one, and a database without one keeps null addresses.
            if (re.rt_fdtot != -1) continue;
            // Addresses carry the file number within the database, so the offset added by the
            // rebasing is taken off again: rt_file 4 with ft_offset 3 gives file 1, slot 1.
            DB_ADDR sys = make_dba(re.rt_file - db.ft_offset, 1);
            for (int s = 0; s < db.Size_st; ++s)
                if (g.set_table[db.st_offset + s].st_own_rt == db.rt_offset + r)
                    g.curr_own[db.st_offset + s] = sys;
            db.sysdba = sys;
            db.curr_dbt_rec = sys;
            break;
        }
    }
    // curr_rec holds the current record of the database that was current until now. It must be
    // saved in that database's entry before curr_db and curr_rec are overwritten below.
    if (g.curr_db >= 0 && g.curr_db < old_no_of_dbs)
        g.db_table[g.curr_db].curr_dbt_rec = g.curr_rec;
    // The first new database becomes both the current one and the default. The cached pointers and
    // curr_rec must follow curr_db, as db_enter does no further work when the requested database
    // equals it.
    g.curr_db = g.dflt_db = old_no_of_dbs;
    g.curr_db_table = &g.db_table[g.curr_db];
    g.curr_rn_table = &g.rn_table[g.curr_db];
    g.curr_rec = g.curr_db_table->curr_dbt_rec;
    return 0;
}
