// Database files opened on demand under the task's open-file limit, the
// descriptor clock, the small file primitives, forcing files to disk, the
// rename list and the statistics of one file.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "dbcall.h"
#include "dbint.h"
#include "dio.h"
#include "dio_internal.h"
#include "engine/engine.h"
#include "taf.h"

namespace {

// Folds every dio_datasync failure into DBE_WRITE. It reports nothing itself, so close_file can
// finish the close before deciding whether the error is worth raising.
int fsync_nr(int fd) {
    return dio_datasync(fd) != 0 ? DBE_WRITE : 0;
}

// Closes an open file of the task and frees its descriptor entry.  A file
// written since it was last forced to disk is committed first; that status
// is reported only when the close itself went well and nothing else failed.
int close_file(int file) {
    FILE_ENTRY& ft = db_global.file_table[file];
    if (ft.ft_status != 'o' || ft.ft_desc < 0) return 0;
    int fd = ft.ft_desc;
    int commit_st = 0;
    // The commit needs the descriptor, so it has to come before the close. The mark is dropped
    // whether or not DBO_SYNC asks for the data to be forced.
    if (ft.ft_flags & FT_WRITTEN) {
        ft.ft_flags = static_cast<std::int16_t>(ft.ft_flags & ~FT_WRITTEN);
        if (db_global.dboptions & DBO_SYNC) commit_st = fsync_nr(fd);
    }
    // All bookkeeping is undone before the system call, so even a failing close leaves the entry
    // marked 'c', out of the open count and without a clock slot. A later dio_open then starts
    // afresh.
    ft.ft_desc = -1;
    ft.ft_status = 'c';
    --db_global.cnt_open_files;
    if (db_global.desc_table != nullptr && fd <= db_global.desc_high) {
        db_global.desc_table[fd].file = -1;
        db_global.desc_table[fd].used = 0;
    }
    if (::close(fd) != 0) {
        std::fprintf(stderr, "dio_close() of %s failed: %d\n", ft.ft_name, errno);
        return dberr_code(DBE_WRITE, 9, "");
    }
    if (commit_st != 0 && db_status == 0) return dberr_code(commit_st, 383, "");
    return 0;
}

// The clock: the first entry that names a file and carries no used mark,
// clearing the marks it passes.  -1 when no file is open.
int clock_victim() {
    ENGINE_STATE& g = db_global;
    if (g.desc_table == nullptr || g.cnt_open_files <= 0) return -1;
    int n = g.desc_high + 1;
    // The hand may lie outside the table, so it is brought back to slot 0 before it is used as an
    // index.
    if (g.last_file < 0 || g.last_file >= n) g.last_file = 0;
    // Two rounds are enough, since the first clears the marks that the second would otherwise stop
    // at. With three slots all used and the hand on 1, slots 1, 2 and 0 lose their marks and slot
    // 1 is returned on the fourth step.
    for (int step = 0; step <= 2 * n; ++step) {
        DESC_ENTRY& e = g.desc_table[g.last_file];
        if (e.file >= 0 && !e.used) return g.last_file;
        e.used = 0;
        g.last_file = (g.last_file + 1) % n;
    }
    return -1;
}

// Closes the clock's victim; *closed tells whether there was one.
int close_lru(bool* closed) {
    int slot = clock_victim();
    *closed = slot >= 0;
    if (slot < 0) return 0;
    int file = db_global.desc_table[slot].file;
    // The slot is emptied and the hand moved past it before the close, so the next search begins
    // at the neighbour whatever close_file returns.
    db_global.desc_table[slot].file = -1;
    db_global.desc_table[slot].used = 0;
    db_global.last_file = (slot + 1) % (db_global.desc_high + 1);
    return close_file(file);
}

}  // namespace

// Makes desc_table cover descriptors 0 to high. It never shrinks the table, and existing entries
// keep their index because the descriptor itself is the index. New slots start with file -1, which
// the clock takes as empty.
int desc_cover(int high) {
    ENGINE_STATE& g = db_global;
    int have = g.desc_table != nullptr ? g.desc_high + 1 : 0;
    int want = high + 1 > have ? high + 1 : have;
    if (g.desc_table != nullptr && want == have) return 0;
    // The new table is complete before the old one is freed, so running out of memory leaves the
    // old table and desc_high untouched.
    auto* table = static_cast<DESC_ENTRY*>(d_alloc(sizeof(DESC_ENTRY) * want));
    if (table == nullptr) return dberr_code(DBE_NOMEMORY, 153, "");
    for (int i = 0; i < want; ++i) table[i] = i < have ? g.desc_table[i] : DESC_ENTRY{-1, 0};
    d_free(&g.desc_table);
    g.desc_table = table;
    g.desc_high = want - 1;
    return 0;
}

// Makes sure a file table entry has a descriptor. Any status other than 'c' returns at once
// without touching the clock. Otherwise room is made under the limit, the file is opened, and the
// descriptor is entered in both tables. A later open may close this file again, so callers should
// fetch ft_desc afresh rather than keep it.
int dio_open(int file) {
    ENGINE_STATE& g = db_global;
    if (file < 0 || file > g.size_ft || g.file_table == nullptr)
        return dberr_code(DBE_SYSERR, 7, "");
    FILE_ENTRY& ft = g.file_table[file];
    if (ft.ft_status != 'c') return 0;
    while (g.cnt_open_files >= g.max_open_files) {
        bool closed = false;
        if (int st = close_lru(&closed); st != 0) return st;
        // With nothing left to close, the open is tried anyway and the system decides.
        if (!closed) break;
    }
    int fd;
    for (;;) {
        fd = open_b(ft.ft_name, O_RDWR);
        if (fd >= 0) break;
        // Running out of descriptors can happen below the task's own limit, because other code in
        // the process or other processes hold some too. Each such failure closes one file and
        // tries again. The loop ends because the supply of victims does, and any other error is
        // final.
        if (errno != EMFILE && errno != ENFILE) return dberr_code(DBE_NOFILE, 8, "%s", ft.ft_name);
        bool closed = false;
        if (int st = close_lru(&closed); st != 0) return st;
        if (!closed) return dberr_code(DBE_NOFILE, 8, "%s", ft.ft_name);
    }
    if (g.desc_table == nullptr || fd > g.desc_high) {
        // A descriptor beyond the table grows it with some room to spare: descriptor 12 with
        // desc_high 9 extends it to index 16. When there is no table yet and the descriptor fits,
        // it is created up to desc_high.
        if (int st = desc_cover(fd > g.desc_high ? fd + 4 : g.desc_high); st != 0) {
            ::close(fd);
            return st;
        }
    }
    g.desc_table[fd].file = file;
    g.desc_table[fd].used = 1;
    ft.ft_desc = static_cast<std::int16_t>(fd);
    ft.ft_status = 'o';
    ++g.cnt_open_files;
    return 0;
}

int dio_close(int file) {
    if (db_global.file_table == nullptr || file < 0 || file > db_global.size_ft) return 0;
    return close_file(file);
}

// Returns 1 when a victim was found and 0 when there was none. The status of the close itself is
// not part of the result.
int dio_closelru() {
    bool closed = false;
    close_lru(&closed);
    return closed ? 1 : 0;
}

// A negative dbn drops the whole file_ts table. Otherwise one database's section is cut out, which
// needs its ft_offset and Size_ft still in place in db_table.
void dio_iclose(int dbn) {
    ENGINE_STATE& g = db_global;
    if (dbn < 0) {
        d_free(&g.file_ts);
        g.size_fts = 0;
        return;
    }
    const DB_ENTRY& db = g.db_table[dbn];
    if (g.file_ts == nullptr || db.ft_offset + db.Size_ft > g.size_fts) return;
    // Later sections slide down over the gap. With offset 3, size 2 and nine entries, the four
    // entries from index 5 move to index 3 and seven remain. The ranges may overlap, hence
    // memmove.
    std::memmove(g.file_ts + db.ft_offset, g.file_ts + db.ft_offset + db.Size_ft,
                 sizeof(std::uint32_t) * (g.size_fts - db.ft_offset - db.Size_ft));
    g.size_fts -= db.Size_ft;
}

int fdtm_table_open() {
    ENGINE_STATE& g = db_global;
    // The table only grows here. size_fts is raised after the allocation succeeded, so it never
    // claims entries that do not exist.
    if (g.size_ft <= g.size_fts && g.file_ts != nullptr) return 0;
    if (alloc_table(&g.file_ts, sizeof(std::uint32_t) * g.size_ft,
                    sizeof(std::uint32_t) * g.size_fts) != 0)
        return db_status;
    g.size_fts = g.size_ft;
    return 0;
}

// Opens a file under the task's options. With DBO_READONLY the access mode is replaced and
// creation and truncation are stripped, so a request for O_RDWR becomes O_RDONLY. Failure returns
// -1 with errno set, which dio_open relies on to recognise a descriptor shortage.
int open_b(const char* path, int flags) {
    if (db_global.dboptions & DBO_READONLY)
        flags = (flags & ~(O_ACCMODE | O_CREAT | O_TRUNC)) | O_RDONLY;
    // Never through a link planted under an engine file's name.
    int fd = ::open(path, flags | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    // Programs started by exec do not inherit database files. Descriptors 0 to 2 are left alone,
    // as they are the standard streams.
    if (fd >= 3 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        // The close may overwrite errno, so the reason for the failure is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int dio_check_folder(const char* path) {
    const char* cut = std::strrchr(path, '/');
    // A bare name is judged by the current folder, "/x" by the root, and "/db/x" by "/db".
    std::string dir = cut == nullptr ? "." : cut == path ? "/" : std::string(path, cut);
    struct stat sb {};
    // A folder that cannot be looked at yet is the open's own failure.
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return 0;
    // Group write is how a storage is shared by its identity's group (the
    // programs take only others' write out of their umask); a folder every
    // user may write is refused.
    if ((sb.st_mode & S_IWOTH) == 0) return 0;
    return dberr_code(DBE_NOFILE, 717,
                      "the folder %s of %s is writable by every user: a link planted there could "
                      "turn the engine's writes elsewhere; refused (take the others' write "
                      "permission away)",
                      dir.c_str(), path);
}

// Forces one descriptor only when DBO_SYNC is set. The FT_WRITTEN mark is not changed here.
int commit_file(int, int fd) {
    if ((db_global.dboptions & DBO_SYNC) == 0) return 0;
    if (dio_datasync(fd) != 0) return dberr_code(DBE_WRITE, 383, "");
    return 0;
}

// Commits the files marked FT_WRITTEN as one group. Without DBO_SYNC nothing is forced, but the
// marks are still cleared.
int dio_commit_written() {
    ENGINE_STATE& g = db_global;
    // The vectors are static so that their storage is reused from one commit to the next. They are
    // shared by all calls, so the function must not run twice at the same time.
    static std::vector<int> fds, files;
    fds.clear();
    files.clear();
    for (int f = 0; f < g.size_ft; ++f) {
        if (!(g.file_table[f].ft_flags & FT_WRITTEN)) continue;
        // close_file takes the mark away, so a marked file is normally still open and this returns
        // at once.
        if (int st = dio_open(f); st != 0) return st;
        files.push_back(f);
        fds.push_back(g.file_table[f].ft_desc);
    }
    // Nothing orders these files among themselves: they are forced together.
    if ((g.dboptions & DBO_SYNC) &&
        dio_datasync_all(fds.data(), static_cast<int>(fds.size()), nullptr) != 0)
        return dberr_code(DBE_WRITE, 383, "");
    // Marks go only after the whole group succeeded. After a failure they all stay, and the next
    // commit covers the same files again.
    for (int f : files)
        g.file_table[f].ft_flags =
            static_cast<std::int16_t>(g.file_table[f].ft_flags & ~FT_WRITTEN);
    return 0;
}

// Unlike commit_file, this uses dio_fullsync and does not depend on DBO_SYNC.
int sync_file(int fd) {
    if (dio_fullsync(fd) != 0) return dberr_code(DBE_WRITE, 384, "");
    return 0;
}

int fsblock_value(long bsize, long* size) {
    if (bsize <= 512) {
        *size = 512;
        return 0;
    }
    // A power of two has a single bit set: 4096 & 4095 is 0 and is accepted, while 3072 & 3071 is
    // 2048 and is refused.
    if ((bsize & (bsize - 1)) == 0) {
        *size = bsize;
        return 0;
    }
    return dberr_code(DBE_TAFERR, 387, "filesystem blocksize (%ld) not supported\n", bsize);
}

int fsblock_size(int fd, long* size) {
    struct statvfs sv;
    if (::fstatvfs(fd, &sv) != 0) return dberr_code(DBE_TAFERR, 385, "");
    return fsblock_value(static_cast<long>(sv.f_bsize), size);
}

// Writes at the descriptor's current position until all len bytes are out, since write may take
// only part of them. An interrupted call is repeated. A length of zero or less succeeds without
// writing, and a failure may leave the first part written.
int db_write(int fd, const void* buf, int len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    int done = 0;
    while (done < len) {
        ssize_t w = ::write(fd, p + done, static_cast<std::size_t>(len - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that takes nothing counts as a full disk, like the errno values short_write
            // recognises.
            return w == 0 || dio_io::short_write(errno) ? dberr_code(DBE_NOSPACE, 462, "")
                                                        : dberr_code(DBE_WRITE, 463, "");
        }
        done += static_cast<int>(w);
    }
    return 0;
}

void tarvo_sleep(long secs, long usecs) {
    // select wants tv_usec below one million, so whole seconds are carried over: 1 second and
    // 2500000 microseconds become 3 and 500000. A signal can end the wait early.
    secs += usecs / 1000000;
    usecs %= 1000000;
    struct timeval tv;
    tv.tv_sec = secs;
    tv.tv_usec = usecs;
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

// ---- Forcing files to disk -------------------------------------------------------------

namespace {
int sync_range(int first, int count) {
    // Cached pages must reach the files first, or the sync would force files that lack the latest
    // changes.
    if (int st = dio_flush(); st != 0) return st;
    for (int f = first; f < first + count; ++f) {
        if (int st = dio_open(f); st != 0) return st;
        FILE_ENTRY& ft = db_global.file_table[f];
        if (int st = sync_file(ft.ft_desc); st != 0) return st;
        // Each file loses its mark as soon as it is on disk, so a failure further on leaves marked
        // only what is still to be forced. Opening the next file may close this one, which does no
        // harm now.
        ft.ft_flags = static_cast<std::int16_t>(ft.ft_flags & ~FT_WRITTEN);
    }
    return taf_syncfiles();
}
}  // namespace

int dt_syncfiles(TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_global.no_of_dbs == 0) return db_status;
    if (db_enter(CURR_DB, nullptr) != 0) return db_status;
    if (db_in_trans()) return dberr_code(DBE_TRACTIVE, 157, "");
    sync_range(0, db_global.size_ft);
    return db_status;
}

int dt_isyncfiles(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_in_trans()) return dberr_code(DBE_TRACTIVE, 157, "");
    // With a single database open its files are the whole table, so both cases share the full
    // range.
    if (dbn == CURR_DB || db_global.no_of_dbs == 1)
        sync_range(0, db_global.size_ft);
    else
        sync_range(db_global.curr_db_table->ft_offset, db_global.curr_db_table->Size_ft);
    return db_status;
}

// ---- Renames -------------------------------------------------------------------------------

namespace {
// The copy includes the terminating zero and belongs to the caller, who releases it with d_free.
// Null means there was no memory.
char* dup_text(const char* s) {
    std::size_t n = std::strlen(s);
    auto* p = static_cast<char*>(d_alloc(n + 1));
    if (p != nullptr) std::memcpy(p, s, n + 1);
    return p;
}
}  // namespace

// Registers a new name for file fno of a database that is not open yet; renfiles applies it later.
// An open database gives -1, as its file names are already in use. A second call for the same
// database and file replaces the earlier name instead of adding an entry.
int dt_renfile(const char* dbn_name, std::int16_t fno, const char* fnm, TASK* task) {
    DB_ENTER(NO_DB, task);
    for (int i = 0; i < db_global.no_of_dbs; ++i)
        if (std::strcmp(db_global.db_table[i].db_name, dbn_name) == 0) return -1;
    llist* list = &db_global.ren_list;
    ll_access(list);
    for (void** cell = ll_next(list); cell != nullptr; cell = ll_next(list)) {
        auto* e = static_cast<REN_ENTRY*>(*cell);
        if (e->file_no == fno && std::strcmp(e->ren_db_name, dbn_name) == 0) {
            // The copy is made before the old name is freed, so a lack of memory leaves the
            // earlier rename in force.
            char* name = dup_text(fnm);
            if (name == nullptr) return dberr_code(DBE_NOMEMORY, 316, "");
            d_free(&e->file_name);
            e->file_name = name;
            return db_status;
        }
    }
    auto* e = static_cast<REN_ENTRY*>(d_calloc(1, sizeof(REN_ENTRY)));
    if (e == nullptr) return dberr_code(DBE_NOMEMORY, 314, "");
    e->file_no = fno;
    e->ren_db_name = dup_text(dbn_name);
    if (e->ren_db_name == nullptr) {
        d_free(&e);
        return dberr_code(DBE_NOMEMORY, 315, "");
    }
    e->file_name = dup_text(fnm);
    if (e->file_name == nullptr) {
        d_free(&e->ren_db_name);
        d_free(&e);
        return dberr_code(DBE_NOMEMORY, 316, "");
    }
    // The list owns the entry and both strings only once the append succeeded. Until then each
    // failure path frees what has been allocated so far.
    if (int st = ll_append(list, e); st != 0) {
        d_free(&e->ren_db_name);
        d_free(&e->file_name);
        d_free(&e);
        return st;
    }
    return db_status;
}

// Applies the registered names to the databases from old_no_of_dbs on, leaving earlier ones as
// they are. Entries stay in the list afterwards until ren_list_free. An error stops the walk, with
// names set before it already changed.
int renfiles() {
    ENGINE_STATE& g = db_global;
    llist* list = &g.ren_list;
    ll_access(list);
    for (void** cell = ll_next(list); cell != nullptr; cell = ll_next(list)) {
        auto* e = static_cast<REN_ENTRY*>(*cell);
        for (int i = old_no_of_dbs; i < g.no_of_dbs; ++i) {
            const DB_ENTRY& db = g.db_table[i];
            if (std::strcmp(db.db_name, e->ren_db_name) != 0) continue;
            // file_no counts within its database, so it is checked against Size_ft before the
            // offset is added. File 2 of a database at offset 5 is entry 7 of the file table.
            if (e->file_no < 0 || e->file_no >= db.Size_ft) return dberr_code(DBE_RENAME, 317, "");
            char path[PATHLEN];
            if (std::strlen(e->file_name) > PATHLEN - 1) return dberr_code(DBE_NAMELEN, 317, "");
            // The folder prefix is added to a local copy, so the registered name stays as given.
            // The length check above leaves room for the terminating zero.
            std::strcpy(path, e->file_name);
            if (int st = prefix_dbwdir(path); st != 0) return st;
            vpathcpy(g.file_table[db.ft_offset + e->file_no].ft_name, path, FILENMLEN);
        }
    }
    return 0;
}

void ren_list_free(llist* list) {
    ll_access(list);
    for (void** cell = ll_next(list); cell != nullptr; cell = ll_next(list)) {
        auto* e = static_cast<REN_ENTRY*>(*cell);
        d_free(&e->ren_db_name);
        d_free(&e->file_name);
        // This clears only the local pointer. The cells keep the old addresses until ll_free, so
        // nothing may walk the list in between.
        d_free(&e);
    }
    ll_free(list);
}

int dt_renclean(TASK* task) {
    DB_ENTER(NO_DB, task);
    ren_list_free(&db_global.ren_list);
    return db_status;
}

// ---- Statistics of one file ------------------------------------------------------------------

namespace {

// "/a/b.dat" gives "b.dat", and a name without a slash is returned whole. The result points into
// the argument.
const char* last_component(const char* path) {
    const char* s = std::strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

// n bytes at byte off of a page: from the task's cached image when there is
// one (it may be newer than the file), else from the file.
bool read_in_page(int file, std::int64_t page, int off, void* buf, int n) {
    const FILE_ENTRY& ft = db_global.file_table[file];
    if (const char* img = dio_cached_page(file, page); img != nullptr) {
        std::memcpy(buf, img + off, static_cast<std::size_t>(n));
        return true;
    }
    if (dio_open(file) != 0) return false;
    return dio_io::pread_full(db_global.file_table[file].ft_desc, buf, static_cast<std::size_t>(n),
                              static_cast<off_t>(page * ft.ft_pgsize + off));
}

// The size comes from the file on disk, not from page zero. msg is the message number reported
// when fstat fails, so each caller keeps its own.
int file_size(int file, int msg, std::int64_t* size) {
    if (int st = dio_open(file); st != 0) return st;
    struct stat sb;
    if (::fstat(db_global.file_table[file].ft_desc, &sb) != 0)
        return dberr_code(DBE_TAFERR, msg, "");
    *size = sb.st_size;
    return 0;
}

int check_data_file(int file, DB_FILESTATS* rec) {
    FILE_ENTRY& ft = db_global.file_table[file];
    // The entry as the task knows it: allocations not yet written back stay.
    if (int st = dio_pzensure(file); st != 0) return st;
    std::int64_t size = 0;
    if (int st = file_size(file, 159, &size); st != 0) return st;
    const PGZERO& pz = db_global.pgzero[file];
    std::int64_t deleted = 0;
    std::int64_t slot = pz.pz_dchain;
    // A damaged chain may loop: it cannot be longer than the slots in use.
    while (slot > 0 && slot < pz.pz_next && deleted < pz.pz_next) {
        // Slots count from 1 and page 0 holds none. With 10 slots of 100 bytes to a page, slot 23
        // is the third on page 3: 22 / 10 + 1 is 3, and the offset is 4 + 2 * 100 = 204.
        std::int64_t page = (slot - 1) / ft.ft_slots + 1;
        int off = 4 + static_cast<int>((slot - 1) % ft.ft_slots) * ft.ft_slsize;
        unsigned char buf[2 + DBA_SIZE];
        // An unreadable slot ends the walk without failing the call, and the count reached so far
        // is used.
        if (!read_in_page(file, page, off, buf, sizeof buf)) break;
        // A deleted slot begins with a negative 16-bit number, and the link to the next one
        // follows it. A slot without that sign is reported but still counted and followed.
        if (static_cast<std::int16_t>(get_be16(buf)) >= 0)
            dbout_code(550, 1, "Bad deleted rec (%lld)\n", (long long)slot);
        ++deleted;
        slot = get_dbnum(buf + 2);
    }
    rec->kind = 1;
    // Page 0 is taken off: 40960 bytes in pages of 4096 with 10 slots each give 10 * 9 = 90.
    rec->allocated = std::int64_t(ft.ft_slots) * (size / ft.ft_pgsize - 1);
    // pz_next is one past the highest slot handed out. With pz_next 24 and 3 deleted slots, 20 of
    // the slots 1 to 23 are in use.
    rec->in_use = pz.pz_next - deleted - 1;
    std::int64_t most = std::int64_t(ft.ft_slots) * (DB_OFFSET_MAX / ft.ft_pgsize - 1);
    std::int64_t cap = std::int64_t{1} << DBA_FILESHIFT;
    // Two limits apply, the largest file offset and the slot numbers an address can hold, and the
    // smaller one counts.
    rec->max = most < cap ? most : cap;
    return 0;
}

int check_key_file(int file, DB_FILESTATS* rec) {
    FILE_ENTRY& ft = db_global.file_table[file];
    // The entry as the task knows it: allocations not yet written back stay.
    if (int st = dio_pzensure(file); st != 0) return st;
    std::int64_t size = 0;
    if (int st = file_size(file, 160, &size); st != 0) return st;
    const PGZERO& pz = db_global.pgzero[file];
    std::int64_t deleted = 0;
    std::int64_t node = pz.pz_dchain;
    // Here a chain entry is a page number, so it needs no slot arithmetic. As with data files, the
    // count is bounded in case the links form a loop.
    while (node >= 1 && node < pz.pz_next && deleted < pz.pz_next) {
        unsigned char buf[6 + DBA_SIZE];
        if (!read_in_page(file, node, 0, buf, sizeof buf)) break;
        // A deleted node has zero in bytes 4 and 5, and its link starts at byte 6.
        if (get_be16(buf + 4) != 0)
            dbout_code(551, 1, "Bad deleted node (%lld)\n", (long long)node);
        ++deleted;
        node = get_dbnum(buf + 6);
    }
    rec->kind = 2;
    rec->allocated = size / ft.ft_pgsize - 1;
    // One more is taken off than for data files: pz_next 12 with 3 deleted nodes gives 7.
    rec->in_use = pz.pz_next - deleted - 2;
    rec->max = DB_OFFSET_MAX / ft.ft_pgsize - 1;
    return 0;
}

}  // namespace

// Finds a file of the current database by its last path component and fills stats by file type. An
// empty stats->name marks a failed call.
int dt_getdbfilestats(const char* fname, DB_FILESTATS* stats, int dbn) {
    ENGINE_STATE& g = db_global;
    stats->name[0] = '\0';
    if (g.no_of_dbs == 0) return dberr_code(DBE_DBOPEN, 708, "");
    // Only the current database can be asked about. When just one is open, dbn is not looked at.
    if (g.no_of_dbs >= 2 && dbn != CURR_DB && dbn != g.curr_db)
        return dberr_code(DBE_INVDB, 709, "");
    const DB_ENTRY& db = *g.curr_db_table;
    const char* want = last_component(fname);
    // Folders are ignored on both sides and the first match decides, so a second file of the same
    // name elsewhere is not reached.
    for (int f = db.ft_offset; f < db.ft_offset + db.Size_ft; ++f) {
        if (std::strcmp(last_component(g.file_table[f].ft_name), want) != 0) continue;
        vpathcpy(stats->name, want, sizeof stats->name);
        int st;
        if (g.file_table[f].ft_type == DATA_FILE)
            st = check_data_file(f, stats);
        else if (g.file_table[f].ft_type == KEY_FILE)
            st = check_key_file(f, stats);
        else
            st = dberr_code(DBE_NOFILE, 709, "");
        if (st != 0) stats->name[0] = '\0';
        // db_status is set on success too, so an earlier error does not outlive a good call.
        return db_status = st;
    }
    return dberr_code(DBE_INVDB, 709, "%s", fname);
}
