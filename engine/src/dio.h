// Database files, descriptors, the page cache and page zero.
//
// This header owns:
//  - opening files on demand under the task's open-file limit with the
//    descriptor clock, and the small file primitives (open_b, commit_file,
//    sync_file, fsblock_size, db_write, tarvo_sleep);
//  - the process-wide page cache: the data-page table (pages of data and key
//    files) and the overflow-index table, both tables of lookup entries and
//    page entries, with their counters, the cache callback and the spare page
//    buffer;
//  - page zero of every file: the page-zero table of the task, slot and node
//    allocation and release, the timestamp counter, and file initialisation.
//
// Record-slot calls take an address of the current database; page-number
// calls act on the working file (dio_setdef).  All return a status (0 or the
// reported failure) unless stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbstate.h"

// ---- Files and descriptors ----------------------------------------------------------
int dio_open(int file);  // file == size_ft is the overflow file
int dio_close(int file);
int dio_closelru();                       // 1 closed one, 0 none to close, <0 failure
void dio_iclose(int dbn);                 // drop the database's file timestamps (-1: free all)
int fdtm_table_open();                    // grow the file timestamp table to the file total
int open_b(const char* path, int flags);  // descriptor or -1
// The folder of an engine file must be writable by its owner alone: a link
// planted in a folder others can write would turn the engine's writes to
// another file.  0, or -905 reported with the folder's name.
int dio_check_folder(const char* path);
int commit_file(int file, int fd);        // fdatasync with option 0x0010
// Forces every file of the task written since it was last forced (its
// written flag) to disk, all at once (with option 0x0010), and clears
// their flags.
int dio_commit_written();
int sync_file(int fd);
int fsblock_size(int fd, long* size);
int fsblock_value(long bsize, long* size);  // the rule of fsblock_size for one block size
int db_write(int fd, const void* buf, int len);
void tarvo_sleep(long secs, long usecs);
int renfiles();  // apply the rename list to the new databases

// Descriptor-table growth to cover a descriptor (free entries).
int desc_cover(int high);

// ---- Forcing files to disk, vectored writes (dio_sync.cpp) -------------------------
// fdatasync (the data and what reading it back needs, the size included)
// and fsync, repeated when interrupted: 0, or -1 with errno set.
int dio_datasync(int fd);
int dio_fullsync(int fd);
// Forces n files with fdatasync at once: for files whose syncs nothing
// orders.  0, or -1 with errno of the first failing file (its index in
// *failed when failed is given).
int dio_datasync_all(const int* fds, int n, int* failed);
// The same for files that every process of a database writes (the journal,
// the activity file): a forcing of another process that started after this
// process's writes to a file may stand for this one's (dio_share.cpp).
// `frc` is the database's forcings file; null forces as dio_datasync_all.
int dio_datasync_shared(const int* fds, int n, const char* frc, int* failed);
// A piece of a file to write: `size` bytes from `bytes` at `off`.
struct dio_piece {
    long long off;
    const void* bytes;
    std::size_t size;
};
// Writes the pieces (sorted here by offset; they must not overlap), each
// run of adjacent pieces in one vectored write: 0, or -1 with errno set
// (ENOSPC when the device took no more).
int dio_write_pieces(int fd, dio_piece* pieces, int n);

// ---- Page cache ----------------------------------------------------------------------
// The fields a look-up compares come first, so that they mostly share one
// cache line.
struct LOOKUP_ENTRY {
    std::int64_t pageno;     // -1 free
    TASK task;               // owning task
    std::int16_t file;       // -1 free
    std::int32_t next_hash;  // next in bucket, -1 end
    std::int32_t pg_ptr;     // index of its page entry
    std::int32_t next_lru;   // in-use chain (data table), -1 end
    std::int32_t prev_lru;
    std::int32_t next_clr;  // temporary clearing list, -1 end
    // Modified pages of the data table (any task), -1 end: a flush visits
    // these, not the whole cache.
    std::int32_t next_dirty;
    std::int32_t prev_dirty;
};

struct PAGE_ENTRY {
    std::int32_t recently_used;  // clock's used mark (overflow-index table only: the data
                                 // table keeps its marks beside its slot identities)
    std::int32_t modified;
    std::int16_t holdcnt;
    std::int32_t lu_ptr;     // index of its lookup entry
    std::int64_t ovfl_addr;  // position in the overflow file, 0 none
    char* buff;              // page buffer
    std::int32_t buff_size;
};

// Tables (process-wide).  db_* is the data-page table, ix_* the
// overflow-index table.
//
// Who owns the overflow file's index pages: their content (which position
// of the overflow file holds which database page, which index pages exist)
// belongs to the overflow file (overflow.h), which alone reads and changes
// it and decides when they are written (o_flush at commit) or forgotten
// (o_init, abort).  The page cache owns only their buffers: it keeps them in
// the overflow-index table, reads a missing one from the overflow file at its
// byte position, and writes a changed one back there when its slot is
// reused (dio_findpg), when the overflow file completes them (dio_ixflush)
// or never, when they are dropped (dio_ixclear).
extern LOOKUP_ENTRY* db_lookup;
extern PAGE_ENTRY* dbpg_table;
extern LOOKUP_ENTRY* ix_lookup;
extern PAGE_ENTRY* ixpg_table;
extern int db_pgtab_sz;  // data-page slots (default 16, at least 8)
extern int ix_pgtab_sz;  // overflow-index slots (default 4, at least 2)
extern char* dbpgbuff;   // spare page buffer of the largest page size
extern int dbpgbuff_size;
extern std::int16_t working_file;  // file of the page-number calls, -1 none

// Moves on whenever the contents of a cached data or key page may change: a
// page made modified, or a page dropped from the cache (a later read may
// bring other contents).  A key cursor that settled at one value of it can
// trust its path through the tree while the value holds.
extern std::uint64_t dio_page_epoch;

// Statistics and callback (data-table lookups only).
extern int num_cache_accesses;
extern int num_redundant_cache_accesses;
extern int num_cache_misses;
// (cache_callback and the statistics calls are engine/engine.h's.)
extern cache_callback cache_callback_p;
extern void* cache_callback_handle;

// Counts what finding the page of the last dio_read once more would count
// (one access, a redundant one), for a caller that has no need to find it
// again: a read with hold followed at once by dio_release of the same slot
// is a read without hold and this.
inline void dio_count_refind() {
    ++num_cache_accesses;
    ++num_redundant_cache_accesses;
}

int dio_init();
void dio_free();

int dio_read(DB_ADDR dba, char** recptr, int hold);
// dio_read for the calls that read a slot only to look at it: the lock
// test of the shared mode is not made (as with the open state taken as
// exclusive for the read); the other checks, statuses, messages, counts,
// holds and used marks are dio_read's.
int dio_read_nolock(DB_ADDR dba, char** recptr, int hold);
// Asks the processor to start fetching a slot that a call is about to read,
// when its page is cached; reads nothing else, counts nothing, loads
// nothing, and does nothing for an address it cannot place.
void dio_prefetch(DB_ADDR dba);
// The last data page found, and the page epoch then: enough for a caller
// that keeps what it read of a slot on that page to account a read of the
// same slot again with dio_reread.
struct dio_place {
    const void* task;
    int file;
    std::int64_t page;
    int slot;
    std::uint64_t epoch;
};
dio_place dio_last_place();
// A dio_read without hold of dba, a slot on the page `at` names, whose
// contents the caller kept from its read there.  When no page has changed
// since and that page is still the last one found, the slot holds what was
// kept: does dio_read's checks (its status and message on failure), counts
// and marks as it would, and returns 0.  Returns 1 when the caller must read
// the slot.
int dio_reread(DB_ADDR dba, const dio_place& at);
// Where a slot that a set walk reads next lies, worked out when its address
// became known (dio_walk_ahead): its file, page, offset and the data-table
// slot its page was last seen in.  Nothing in it is trusted on its own:
// dio_walk_read takes it only for the same task, database, address and
// file layout, and the data-table slot only when its lookup entry names the
// page.
struct dio_slot_ref {
    DB_ADDR dba = NULL_DBA;
    const void* task = nullptr;
    const void* db = nullptr;
    int file = -1;
    int per = 0;  // slots per page and slot size of the file then
    int slsize = 0;
    int offset = 0;
    std::int64_t page = -1;
    int slot = -1;
};
// dio_prefetch that also keeps where the slot lies in `ref` (ref->dba is
// null when it cannot place the slot).  The bytes `[at, at + len)` of the
// slot are fetched too (len 0: none): a slot mostly spans two cache lines,
// and the caller wants more of it than its first bytes.
void dio_walk_ahead(DB_ADDR dba, dio_slot_ref* ref, int at = 0, int len = 0);
// dio_read(dba, recptr, 0), taking the page and offset from `ref` when it
// still holds for dba: the same checks, statuses, messages, counts and used
// marks; `at` (when given) gets what dio_last_place would give after it.
int dio_walk_read(DB_ADDR dba, const dio_slot_ref& ref, char** recptr, dio_place* at);
// One step of a walk whose member `held` was read at `held_at`: dio_reread
// of it (its status when not 0; 1: the caller must read it), then
// dio_walk_read of the member after it, `next`.
int dio_walk_step(DB_ADDR held, const dio_place& held_at, DB_ADDR next, const dio_slot_ref& ref,
                  char** recptr, dio_place* at);
int dio_write(DB_ADDR dba, const char* recptr, int release);
int dio_release(DB_ADDR dba, int release);

void dio_setdef(int file);
int dio_get(std::int64_t page_no, char** page_ptr, int hold);
int dio_touch(std::int64_t page_no);
int dio_unget(std::int64_t page_no);
// dio_get without hold of a page of the working file that the caller found
// before at data-table slot `at`: when that slot still holds the page for
// the current task, does what dio_get would (counts, used marks, last
// lookup) and returns the page; otherwise, or when dio_get would fail,
// returns null and the caller gets the page with dio_get.
char* dio_regain(std::int64_t page_no, int at);
// Holds on a cached page of the working file (0 when it is not cached);
// counts nothing and loads nothing.  For the callers' assertions.
int dio_holds(std::int64_t page_no);

// lu_table: db_lookup, ix_lookup, or null to probe the data table only
// (answers 2 on a miss).
int dio_findpg(int file, std::int64_t page_no, LOOKUP_ENTRY* lu_table, PAGE_ENTRY** xpg_ptr,
               LOOKUP_ENTRY** xlu_ptr);
// Writes every modified data page of the current task, then page zero.
// Inside a transaction (before its commit point) the pages go to the
// overflow file; with `defer_overflow` their writes are left to the
// overflow file's completion (o_flush), which writes them in one go with
// its own records.
int dio_flush(bool defer_overflow = false);
int dio_out(PAGE_ENTRY* pg_ptr, LOOKUP_ENTRY* lu_ptr, int keep_open, int db_page);
int dio_in(PAGE_ENTRY* pg_ptr, LOOKUP_ENTRY* lu_ptr, int db_page);
void dio_lock(LOOKUP_ENTRY* lu_ptr);
void dio_unlock();

int dio_clear();
// Drops every page of the current task, also those that the shared mode
// keeps (static or read-locked files): for when file numbers change.
int dio_clear_all();
int dio_clrfile(int file);  // -1 all files
void dio_clrfile_cond_prep();
int dio_clrfile_cond(int file, std::uint32_t timestamp);
void dio_upgrade_fdtm(int file, std::uint32_t timestamp);
int dio_ixclear();
// The changed overflow-index pages of the current task as pieces of the
// overflow file (for the commit's completion of the overflow file; the
// buffers stay valid until the next index-page look-up), and, once they
// are written, marking them unchanged.
int dio_ixpieces(std::vector<dio_piece>& out);
void dio_ixwritten();
// The index page at byte `pos` of the overflow file for a page that was
// never written in this transaction: present and zero-filled, not read.
int dio_ixfresh(std::int64_t pos, PAGE_ENTRY** pg);

int dio_rrlb(DB_ADDR dba, std::int16_t* rid);
int dio_wrlb(DB_ADDR dba, std::int16_t rid);

// Record-lock bit of a slot's record id.
inline constexpr std::int16_t RLBMASK = 0x4000;

// ---- Page zero -------------------------------------------------------------------------
int dio_pzinit();
int dio_pzread(int file);
std::int64_t dio_pznext(int file);  // the number, or a negative status
int dio_pzalloc(int file, std::int64_t* loc);
int dio_pzdel(int file, std::int64_t loc);
std::uint32_t dio_pzsetts(int file);  // new counter, 0 when nothing is timestamped
int dio_pzgetts(int file, std::uint32_t* ts);
// Inside a transaction before its commit point: saves the modified entries
// into the overflow file's areas (o_pzwrite) and journals them (the flush
// of dio_flush writes them to their files otherwise).
int dio_pzflush();
void dio_pzclr();

// The 20 stored bytes of a page-zero entry (big-endian), for the overflow
// and journal code.
void pgzero_encode(const PGZERO& pz, unsigned char out[PGZEROSZ]);
void pgzero_decode(const unsigned char in[PGZEROSZ], PGZERO* pz);
