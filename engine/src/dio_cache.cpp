// The process-wide page cache: the data-page table (pages of data and key
// files) and the overflow-index table, their hash buckets, the clock that
// picks a slot to reuse, page reads and writes, the record-slot and
// page-number calls, dropping pages, record-lock bits and statistics.

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "dio_internal.h"
#include "engine_testing.h"
#include "dbcall.h"
#include "dio.h"
#include "lock_task.h"
#include "overflow.h"
#include "task.h"
#include "tx_state.h"

LOOKUP_ENTRY* db_lookup = nullptr;
PAGE_ENTRY* dbpg_table = nullptr;
LOOKUP_ENTRY* ix_lookup = nullptr;
PAGE_ENTRY* ixpg_table = nullptr;
int db_pgtab_sz = 16;
std::uint64_t dio_page_epoch = 1;
int ix_pgtab_sz = 4;
char* dbpgbuff = nullptr;
int dbpgbuff_size = 0;
std::int16_t working_file = -1;

int num_cache_accesses = 0;
int num_redundant_cache_accesses = 0;
int num_cache_misses = 0;
cache_callback cache_callback_p = nullptr;
void* cache_callback_handle = nullptr;

using dio_io::pread_all;
using dio_io::pwrite_all;

namespace {

// Hash heads of each table, sized with its slot count when the tables are
// made: a power of two with at least twice as many heads as slots, so that
// a chain holds about one entry however large the cache is set.
int* db_heads = nullptr;
int* ix_heads = nullptr;
std::uint64_t db_head_mask = 0;
std::uint64_t ix_head_mask = 0;

// Buffers of a large data table come from one mapping made with the
// tables, one piece per slot of the largest page size known then, asked for
// in large pages: a random page look-up then costs no address-translation
// miss of its own.  A slot whose page needs a larger buffer, and every slot
// of a table smaller than one large page, gets its buffer from the heap.
char* db_slab = nullptr;
std::size_t db_slab_bytes = 0;
int db_slab_piece = 0;

void slab_make(int piece) {
    db_slab_piece = 0;
    if (piece <= 0) return;
    constexpr std::size_t LARGE = std::size_t{2} << 20;
    std::size_t bytes = static_cast<std::size_t>(db_pgtab_sz) * static_cast<std::size_t>(piece);
    if (bytes < LARGE) return;
    bytes = (bytes + LARGE - 1) / LARGE * LARGE;
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;  // the heap serves every buffer then
    ::madvise(m, bytes, MADV_HUGEPAGE);
    db_slab = static_cast<char*>(m);
    db_slab_bytes = bytes;
    db_slab_piece = piece;
}

void slab_free() {
    if (db_slab != nullptr) ::munmap(db_slab, db_slab_bytes);
    db_slab = nullptr;
    db_slab_bytes = 0;
    db_slab_piece = 0;
}

bool in_slab(const char* buf) {
    return db_slab != nullptr && buf >= db_slab && buf < db_slab + db_slab_bytes;
}

// A page buffer of at least `size` bytes for slot i of a table (zeroed
// when new), null when memory runs out.
char* buffer_for(bool data, int i, int size) {
    if (data && db_slab != nullptr && size <= db_slab_piece)
        return db_slab + static_cast<std::size_t>(i) * static_cast<std::size_t>(db_slab_piece);
    return static_cast<char*>(d_calloc(static_cast<std::size_t>(size), 1));
}

void free_buffer(PAGE_ENTRY& pg) {
    if (in_slab(pg.buff))
        pg.buff = nullptr;
    else
        d_free(&pg.buff);
}

// The data table's arrays of a large cache are mapped in large pages too:
// every look-up reads them at random.  Smaller ones come from the heap.
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

std::size_t mapped_bytes(std::size_t bytes) {
    return (bytes + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
}

template <class T>
T* table_alloc(std::size_t count) {
    std::size_t bytes = count * sizeof(T);
    if (bytes < LARGE_PAGE) return static_cast<T*>(d_calloc(count, sizeof(T)));
    void* m = ::mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    ::madvise(m, mapped_bytes(bytes), MADV_HUGEPAGE);
    return static_cast<T*>(m);
}

template <class T>
void table_free(T** cell, std::size_t count) {
    if (*cell == nullptr) return;
    std::size_t bytes = count * sizeof(T);
    if (bytes < LARGE_PAGE)
        d_free(cell);
    else
        ::munmap(*cell, mapped_bytes(bytes));
    *cell = nullptr;
}

// Per data-table slot, in two small dense arrays beside the lookup and
// page entries (which lie far apart in a large cache and would cost a
// distinct line and page each on every look-up):
//  - its generation: moves on whenever the slot is named anew (loaded with
//    a page, made free) or gets another buffer (name_slot), so that a hint
//    that kept the generation it saw is confirmed by this word alone.  Bit 0
//    tells that the slot's buffer is its own piece of the slab (its place
//    follows from the slot's index);
//  - its used mark (the clock's; the overflow-index table keeps its marks in
//    its page entries).
std::uint32_t* db_gen = nullptr;
std::uint8_t* db_used = nullptr;
constexpr std::uint32_t GEN_SLAB = 1;

std::uint64_t heads_for(int slots, int least) {
    std::uint64_t n = static_cast<std::uint64_t>(least);
    while (n < 2 * static_cast<std::uint64_t>(slots)) n <<= 1;
    return n;
}

int db_lru_head = -1;    // in-use chain of data lookup entries, newest first
int db_dirty_head = -1;  // modified data pages (any task)
int db_clock = 0;
int ix_clock = 0;
int no_modheld = 0;  // data pages held or modified

// The last data page found or loaded.
struct {
    ENGINE_STATE* task;
    int file;
    std::int64_t page;
    int slot;
} last_lu{nullptr, -1, -1, -1};

// Where each data page of a task's files was last found: per task-wide file
// a page-number-indexed array of data-table slots (-1 none), each with the
// slot's generation when it held the page.  Only a place to look before the
// hash chain: a slot is taken when its generation is still the hint's (it
// has held that page, in that buffer, ever since), so a hint left behind by
// a page that has since gone does no harm and nothing has to keep the hints
// exact.  A hit counts as the hash search it stands for would.  The page number
// indexes an array that stays in the processor's nearer caches for files
// of many thousand pages, where the chain heads and entries of a large
// cache do not.
struct page_hint {
    std::int32_t slot;  // -1 none
    std::uint32_t gen;  // the slot's generation then
};
struct page_hints {
    ENGINE_STATE* task = nullptr;
    std::vector<std::vector<page_hint>> files;
};
std::vector<std::unique_ptr<page_hints>> hint_sets;  // one per task
page_hints* cur_hints = nullptr;                     // of the task that last used one
// Files of more pages are looked up by hash beyond this page.
constexpr std::int64_t HINT_PAGES_MAX = std::int64_t{1} << 22;

// The hint of a page of the current task ({-1, 0} when none).
inline page_hint hint_of(int file, std::int64_t page) {
    const page_hints* h = cur_hints;
    if (h == nullptr || h->task != Tarvotask.v) return {-1, 0};
    if (static_cast<std::size_t>(file) >= h->files.size()) return {-1, 0};
    const std::vector<page_hint>& v = h->files[static_cast<std::size_t>(file)];
    if (static_cast<std::uint64_t>(page) >= v.size()) return {-1, 0};
    return v[static_cast<std::size_t>(page)];
}

void record_hint(ENGINE_STATE* task, int file, std::int64_t page, int slot) {
    if (page < 0 || page >= HINT_PAGES_MAX || file < 0) return;
    try {
        if (cur_hints == nullptr || cur_hints->task != task) {
            cur_hints = nullptr;
            for (auto& h : hint_sets)
                if (h->task == task) cur_hints = h.get();
            if (cur_hints == nullptr) {
                hint_sets.push_back(std::make_unique<page_hints>());
                cur_hints = hint_sets.back().get();
                cur_hints->task = task;
            }
        }
        auto& files = cur_hints->files;
        if (static_cast<std::size_t>(file) >= files.size())
            files.resize(static_cast<std::size_t>(file) + 1);
        std::vector<page_hint>& v = files[static_cast<std::size_t>(file)];
        auto at = static_cast<std::size_t>(page);
        if (at >= v.size())
            v.resize(std::min<std::size_t>(std::max<std::size_t>(at + 1, 2 * v.size()),
                                           static_cast<std::size_t>(HINT_PAGES_MAX)),
                     page_hint{-1, 0});
        v[at] = {slot, db_gen[slot]};
    } catch (...) {
        // Without memory for a hint the page is found by its hash chain.
    }
}

// Drops the hints of a task (null: of every task).
void drop_hints(const ENGINE_STATE* task) {
    cur_hints = nullptr;
    std::erase_if(hint_sets, [&](const std::unique_ptr<page_hints>& h) {
        return task == nullptr || h->task == task;
    });
}

bool clr_round_sorted = false;  // dio_clrfile_cond lists built in this round
int clr_heads[32];

bool is_ix(const LOOKUP_ENTRY* table) {
    return table == ix_lookup;
}

int table_size(const LOOKUP_ENTRY* table) {
    return is_ix(table) ? ix_pgtab_sz : db_pgtab_sz;
}
PAGE_ENTRY* pages_of(const LOOKUP_ENTRY* table) {
    return is_ix(table) ? ixpg_table : dbpg_table;
}

// The chain head of (file, page).  File and page are mixed by one
// multiplication, whose high bits spread neighbouring pages of one file
// over the whole head array.
std::uint64_t page_hash(int file, std::int64_t page) {
    std::uint64_t key = (static_cast<std::uint64_t>(page) << 8) ^ static_cast<std::uint16_t>(file);
    return (key * 0x9E3779B97F4A7C15ull) >> 32;
}

int* bucket(const LOOKUP_ENTRY* table, int file, std::int64_t page) {
    std::uint64_t h = page_hash(file, page);
    return is_ix(table) ? &ix_heads[h & ix_head_mask] : &db_heads[h & db_head_mask];
}

void forget_last() {
    last_lu = {nullptr, -1, -1, -1};
}

// A data page found by its hash chain or loaded at slot i becomes the last
// lookup and the page's hint.
void remember_found(ENGINE_STATE* task, int file, std::int64_t page, int i) {
    last_lu = {task, file, page, i};
    record_hint(task, file, page, i);
}

// The modified data pages are linked (next_dirty, prev_dirty of their
// lookup entries) while their modified flag is set: a page becomes modified
// and leaves the chain only through the three calls below and
// write_for_reuse.
void dirty_link(int idx) {
    LOOKUP_ENTRY& lu = db_lookup[idx];
    lu.prev_dirty = -1;
    lu.next_dirty = db_dirty_head;
    if (db_dirty_head >= 0) db_lookup[db_dirty_head].prev_dirty = idx;
    db_dirty_head = idx;
}
void dirty_unlink(int idx) {
    LOOKUP_ENTRY& lu = db_lookup[idx];
    if (lu.prev_dirty >= 0)
        db_lookup[lu.prev_dirty].next_dirty = lu.next_dirty;
    else if (db_dirty_head == idx)
        db_dirty_head = lu.next_dirty;
    if (lu.next_dirty >= 0) db_lookup[lu.next_dirty].prev_dirty = lu.prev_dirty;
    lu.next_dirty = lu.prev_dirty = -1;
}

void count_hold(PAGE_ENTRY& pg) {
    if (pg.holdcnt == 0 && !pg.modified) ++no_modheld;
    ++pg.holdcnt;
}
void count_unhold(PAGE_ENTRY& pg) {
    if (pg.holdcnt > 0 && --pg.holdcnt == 0 && !pg.modified) --no_modheld;
}
void count_modify(PAGE_ENTRY& pg) {
    ++dio_page_epoch;
    if (!pg.modified) {
        if (pg.holdcnt == 0) ++no_modheld;
        dirty_link(pg.lu_ptr);
    }
    pg.modified = 1;
}
// The page becomes unmodified with no holds.
void count_clean(PAGE_ENTRY& pg) {
    if (pg.modified || pg.holdcnt > 0) --no_modheld;
    if (pg.modified) dirty_unlink(pg.lu_ptr);
    pg.modified = 0;
    pg.holdcnt = 0;
}

// Takes an entry out of its hash bucket.
int unhashlu(LOOKUP_ENTRY* table, int idx) {
    LOOKUP_ENTRY& lu = table[idx];
    if (lu.file < 0) return 0;
    int* link = bucket(table, lu.file, lu.pageno);
    while (*link != -1 && *link != idx) {
        LOOKUP_ENTRY& other = table[*link];
        if (other.file == lu.file && other.pageno == lu.pageno && other.task.v == lu.task.v)
            return dberr_code(DBE_SYSERR, 46, "");
        link = &other.next_hash;
    }
    if (*link != idx) return dberr_code(DBE_SYSERR, 45, "");
    *link = lu.next_hash;
    lu.next_hash = -1;
    return 0;
}

void lru_unlink(int idx) {
    LOOKUP_ENTRY& lu = db_lookup[idx];
    if (lu.prev_lru >= 0)
        db_lookup[lu.prev_lru].next_lru = lu.next_lru;
    else if (db_lru_head == idx)
        db_lru_head = lu.next_lru;
    if (lu.next_lru >= 0) db_lookup[lu.next_lru].prev_lru = lu.prev_lru;
    lu.next_lru = lu.prev_lru = -1;
}

void lru_push(int idx) {
    LOOKUP_ENTRY& lu = db_lookup[idx];
    lu.prev_lru = -1;
    lu.next_lru = db_lru_head;
    if (db_lru_head >= 0) db_lookup[db_lru_head].prev_lru = idx;
    db_lru_head = idx;
}

// Moves data slot i's generation on.  When the count wraps, no hint may
// keep a generation it could meet again: all hints go.
void next_gen(int i) {
    std::uint32_t n = (db_gen[i] >> 1) + 1;
    if (n > (~std::uint32_t{0} >> 1)) {
        drop_hints(nullptr);
        n = 1;
    }
    db_gen[i] = n << 1 | (in_slab(dbpg_table[i].buff) ? GEN_SLAB : 0);
}

// Names what slot idx of a table holds (file -1, page -1, no task: free),
// in its lookup entry and, for the data table, in its identity.
void name_slot(LOOKUP_ENTRY* table, int idx, TASK task, int file, std::int64_t page) {
    LOOKUP_ENTRY& lu = table[idx];
    lu.task = task;
    lu.file = static_cast<std::int16_t>(file);
    lu.pageno = page;
    if (!is_ix(table)) next_gen(idx);
}

// The clock's used mark of slot idx of a table.
bool used_mark(const LOOKUP_ENTRY* table, int idx) {
    return is_ix(table) ? ixpg_table[ix_lookup[idx].pg_ptr].recently_used != 0 : db_used[idx] != 0;
}
void set_used(const LOOKUP_ENTRY* table, int idx, bool on) {
    if (is_ix(table))
        ixpg_table[ix_lookup[idx].pg_ptr].recently_used = on ? 1 : 0;
    else
        db_used[idx] = on ? 1 : 0;
}

void make_free(LOOKUP_ENTRY* table, int idx) {
    LOOKUP_ENTRY& lu = table[idx];
    assert((is_ix(table) || !dbpg_table[lu.pg_ptr].modified) && "a modified page cannot be freed");
    if (!is_ix(table) && lu.file >= 0) lru_unlink(idx);
    name_slot(table, idx, TASK{nullptr, nullptr}, -1, -1);
    lu.next_hash = -1;
    lu.next_clr = -1;
}

bool readonly() {
    return (db_global.dboptions & DBO_READONLY) != 0;
}

int close_if_asked(int file) {
    return (db_global.dboptions & DBO_CLOSE) ? dio_close(file) : 0;
}

void stamp(char* page) {
    put_be32(page, static_cast<std::uint32_t>(std::time(nullptr)));
}

}  // namespace

template <bool DataOnly>
int findpg_in(int file, std::int64_t page_no, LOOKUP_ENTRY* lu_table, PAGE_ENTRY** xpg_ptr,
              LOOKUP_ENTRY** xlu_ptr, int at);

namespace {

// The buffer of a data page entry.  A slot's buffer is mostly its own piece
// of the mapping, whose place follows from the slot's index: taking that
// place when the entry confirms it lets the processor reach the page before
// the entry itself has arrived.
// The buffer of data slot i whose generation is `gen`.
[[gnu::always_inline]] inline char* slot_buffer(int i, std::uint32_t gen) {
    if (__builtin_expect(gen & GEN_SLAB, 1))
        return db_slab + static_cast<std::size_t>(i) * static_cast<std::size_t>(db_slab_piece);
    return dbpg_table[i].buff;
}
char* buffer_of(const PAGE_ENTRY* pg) {
    auto i = static_cast<int>(pg - dbpg_table);
    return slot_buffer(i, db_gen[i]);
}

// The used marks of a page found for a call (at data-table slot i) and of
// its file's descriptor.
[[gnu::always_inline]] inline void mark_used_at(const ENGINE_STATE& g, int file, int i) {
    db_used[i] = 1;
    int d = g.file_table[file].ft_desc;
    if (d >= 0 && d <= g.desc_high && g.desc_table != nullptr) g.desc_table[d].used = 1;
}
void mark_used(int file, PAGE_ENTRY& pg) {
    mark_used_at(db_global, file, static_cast<int>(&pg - dbpg_table));
}

// The slot a hint names, when it still holds the hinted page; -1 when not.
[[gnu::always_inline]] inline int confirmed(page_hint h) {
    assert(h.slot < db_pgtab_sz && "hints name slots of the tables made now");
    return h.slot >= 0 && db_gen[h.slot] == h.gen ? h.slot : -1;
}

// Data-table slot i holds the page of the current task (its lookup entry
// says so).
inline bool names_page(int i, int file, std::int64_t page) {
    const LOOKUP_ENTRY& lu = db_lookup[i];
    return lu.pageno == page && lu.file == file && lu.task.v == Tarvotask.v;
}

// Makes the page present in the data table for a record-slot or page call
// and gives it and its descriptor the used mark.
int find_marked(int file, std::int64_t page, int nobuf_msg, PAGE_ENTRY** pg_out, char** buf_out,
                int at) {
    PAGE_ENTRY* pg = nullptr;
    LOOKUP_ENTRY* lu = nullptr;
    if (int st = findpg_in<true>(file, page, db_lookup, &pg, &lu, at); st != 0) return st;
    char* buf = buffer_of(pg);
    if (buf == nullptr) return dberr_code(DBE_INVPTR, nobuf_msg, "");
    mark_used(file, *pg);
    *pg_out = pg;
    *buf_out = buf;
    return 0;
}

// The data-table slot of a page of the current task when the last lookup or
// the page's hint names it and its buffer is there: the look-up of
// dio_findpg without its chain, counted as dio_findpg counts it.  -1 when
// neither names it (nothing counted: the caller takes dio_findpg).
[[gnu::always_inline]] inline int quick_slot(int file, std::int64_t page, char** buf) {
    if (db_gen == nullptr) return -1;
    int i;
    if (last_lu.task == Tarvotask.v && last_lu.file == file && last_lu.page == page &&
        last_lu.slot >= 0) {
        i = last_lu.slot;
        if ((*buf = slot_buffer(i, db_gen[i])) == nullptr) return -1;
        ++num_redundant_cache_accesses;
    } else {
        page_hint h = hint_of(file, page);
        if ((i = confirmed(h)) < 0 || (*buf = slot_buffer(i, h.gen)) == nullptr) return -1;
        last_lu = {Tarvotask.v, file, page, i};
    }
    ++num_cache_accesses;
    return i;
}

// Task-wide file of an address of the current database; -1 when the address
// names no file of it.
int addr_file(DB_ADDR dba) {
    int f = dba_file(dba);
    if (db_global.curr_db_table == nullptr || f >= db_global.curr_db_table->Size_ft) return -1;
    return db_global.curr_db_table->ft_offset + f;
}

// Page and offset of a slot.  Slot numbers of files below four thousand
// million slots divide in 32 bits, which is several times quicker.
// A 32-bit division by a divisor that mostly stays the same from one call
// to the next, done as a multiplication by its reciprocal: the quotient of
// any 32-bit n by d is the high 64 bits of n * ceil(2^64 / d).
struct reciprocal {
    std::uint32_t d = 0;
    std::uint64_t m = 0;
    std::uint32_t div(std::uint32_t n) {
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(m) * n) >> 64);
    }
};
// By file (task-wide index, folded): the files of one task mostly differ.
std::array<reciprocal, 32> slots_per_page;

[[gnu::always_inline]] inline void slot_place(const FILE_ENTRY& ft, int file, std::int64_t slot,
                                              std::int64_t* page, int* offset) {
    auto n = static_cast<std::uint64_t>(slot - 1);
    auto per = static_cast<std::uint32_t>(ft.ft_slots);
    std::uint64_t q, r;
    if (n <= 0xffffffffu && per > 1) {
        reciprocal& rc = slots_per_page[static_cast<std::size_t>(file) & 31];
        if (rc.d != per) rc = {per, ~std::uint64_t{0} / per + 1};
        auto n32 = static_cast<std::uint32_t>(n);
        q = rc.div(n32);
        r = n32 - static_cast<std::uint32_t>(q) * per;
    } else if (n <= 0xffffffffu) {
        auto n32 = static_cast<std::uint32_t>(n);
        q = n32 / per;
        r = n32 % per;
    } else {
        q = n / per;
        r = n % per;
    }
    *page = static_cast<std::int64_t>(q) + 1;
    *offset = 4 + ft.ft_slsize * static_cast<int>(r);
}

// Page zero of the file is known to the task (else it is read).
int pz_ready(int file) {
    const ENGINE_STATE& g = db_global;
    if (g.pgzero != nullptr && file < g.pgzero_size && g.pgzero[file].pz_next != 0) return 0;
    return dio_pzensure(file);
}

// Drops one data entry of the current task (changes discarded).
int drop_entry(int idx) {
    ++dio_page_epoch;
    LOOKUP_ENTRY& lu = db_lookup[idx];
    PAGE_ENTRY& pg = dbpg_table[lu.pg_ptr];
    pg.ovfl_addr = 0;
    set_used(db_lookup, idx, false);
    count_clean(pg);
    if (int st = unhashlu(db_lookup, idx); st != 0) return st;
    make_free(db_lookup, idx);
    return 0;
}

// Marks the page-zero entries of a file (or all, -1) as not read and clears
// the written flag of those files.
void forget_pz(int file) {
    ENGINE_STATE& g = db_global;
    int first = file < 0 ? 0 : file, last = file < 0 ? g.size_ft : file + 1;
    for (int f = first; f < last; ++f) {
        if (g.pgzero != nullptr && f < g.pgzero_size) {
            g.pgzero[f].pz_next = 0;
            g.pgzero[f].pz_modified = 0;
        }
        if (g.file_table != nullptr && g.file_table[f].ft_status == 'o')
            g.file_table[f].ft_flags =
                static_cast<std::int16_t>(g.file_table[f].ft_flags & ~FT_WRITTEN);
    }
}

int clear_cache(int file, bool keep_locked = true) {
    forget_last();
    ENGINE_STATE& g = db_global;
    if (file >= g.size_ft) return dberr_code(DBE_SYSERR, 15, "");
    if (dbpg_table == nullptr) {
        forget_pz(file);
        return 0;
    }
    for (int i = db_lru_head; i >= 0;) {
        LOOKUP_ENTRY& lu = db_lookup[i];
        int next = lu.next_lru;
        if (lu.task.v == Tarvotask.v && (file < 0 || lu.file == file) && lu.file < g.size_ft) {
            bool keep = keep_locked && db_shared() &&
                        (dio_is_static(lu.file) || dio_has_read_lock(lu.file));
            if (!keep)
                if (int st = drop_entry(i); st != 0) return st;
        }
        i = next;
    }
    forget_pz(file);
    return 0;
}

// Writes a modified page that its slot's reuse needs, in the context of
// the task that loaded it.  *written tells whether it went anywhere.
int write_for_reuse(LOOKUP_ENTRY* table, LOOKUP_ENTRY& lu, PAGE_ENTRY& pg, bool* written) {
    *written = false;
    TASK current = Tarvotask;
    TASK owner = lu.task;
    bool switched = owner.v != nullptr && owner.v != current.v;
    if (switched)
        if (int st = task_switch(&owner); st != 0) return st;
    int st = 0;
    if (is_ix(table)) {
        st = dio_out(&pg, &lu, 1, 0);
        *written = st == 0;
    } else if (!db_in_trans() && (db_global.db_open != 1 || dio_has_write_lock(lu.file))) {
        st = dio_out(&pg, &lu, 1, 1);
        *written = st == 0;
    } else if (db_global.tx.o_used || (db_in_trans() && no_modheld >= db_pgtab_sz)) {
        db_global.tx.o_used = 1;
        st = o_write(&pg, &lu);
        if (st == 0) {
            *written = true;
            if (lu.pageno > o_pages(lu.file)) db_global.file_table[lu.file].ft_flags |= FT_WRITTEN;
        }
    }
    if (switched) {
        int sst = task_switch(&current);
        if (st == 0) st = sst;
    }
    if (*written && !is_ix(table)) {
        if (pg.modified && pg.holdcnt == 0) --no_modheld;
        if (pg.modified) dirty_unlink(pg.lu_ptr);
        pg.modified = 0;
    } else if (*written) {
        pg.modified = 0;
    }
    return st;
}

}  // namespace

// ---- Lock tests of the shared mode ---------------------------------------------------------

bool dio_is_static(int file) {
    return (db_global.file_table[file].ft_flags & FT_STATIC) != 0;
}

bool dio_has_read_lock(int file) {
    const lock_task_state& lk = db_global.lk;
    return lk.read_count != nullptr && file < lk.nfile_entries && lk.read_count[file] > 0;
}

bool dio_has_write_lock(int file) {
    const lock_task_state& lk = db_global.lk;
    if (lk.read_count == nullptr || file >= lk.nfile_entries) return false;
    return lk.read_count[file] == -1 || (lk.excl_count != nullptr && lk.excl_count[file] > 0);
}

bool dio_trans_may_write(int file) {
    const lock_task_state& lk = db_global.lk;
    return lk.read_count == nullptr || lk.read_count[file] < 0 || dio_has_write_lock(file);
}

bool dio_has_lock(int file) {
    const lock_task_state& lk = db_global.lk;
    if (lk.read_count == nullptr || file >= lk.nfile_entries) return false;
    return lk.read_count[file] != 0 || (lk.excl_count != nullptr && lk.excl_count[file] > 0);
}

// ---- Set-up and release ----------------------------------------------------------------------

// Guarantees: the cache tables, the spare buffer of the largest page size
// and the page-zero table exist; a failure leaves no half-made table.
int dio_init() {
    ENGINE_STATE& g = db_global;
    if (dbpg_table == nullptr) {
        const auto dbn = static_cast<std::size_t>(db_pgtab_sz);
        const std::uint64_t dbh = heads_for(db_pgtab_sz, 1024), ixh = heads_for(ix_pgtab_sz, 4);
        auto free_all = [&] {
            table_free(&db_lookup, dbn);
            table_free(&dbpg_table, dbn);
            table_free(&db_gen, dbn);
            table_free(&db_used, dbn);
            table_free(&db_heads, dbh);
            d_free(&ix_lookup);
            d_free(&ixpg_table);
            d_free(&ix_heads);
            d_free(&dbpgbuff);
        };
        db_lookup = table_alloc<LOOKUP_ENTRY>(dbn);
        dbpg_table = table_alloc<PAGE_ENTRY>(dbn);
        db_gen = table_alloc<std::uint32_t>(dbn);
        db_used = table_alloc<std::uint8_t>(dbn);
        if (db_lookup == nullptr || dbpg_table == nullptr || db_gen == nullptr ||
            db_used == nullptr) {
            free_all();
            return dberr_code(DBE_NOMEMORY, 11, "");
        }
        ix_lookup = static_cast<LOOKUP_ENTRY*>(d_calloc(ix_pgtab_sz, sizeof(LOOKUP_ENTRY)));
        ixpg_table = static_cast<PAGE_ENTRY*>(d_calloc(ix_pgtab_sz, sizeof(PAGE_ENTRY)));
        if (ix_lookup == nullptr || ixpg_table == nullptr) {
            free_all();
            return dberr_code(DBE_NOMEMORY, 12, "");
        }
        for (int t = 0; t < 2; ++t) {
            LOOKUP_ENTRY* lus = t == 0 ? db_lookup : ix_lookup;
            PAGE_ENTRY* pgs = t == 0 ? dbpg_table : ixpg_table;
            int n = t == 0 ? db_pgtab_sz : ix_pgtab_sz;
            for (int i = 0; i < n; ++i) {
                lus[i].file = -1;
                lus[i].pageno = -1;
                lus[i].pg_ptr = i;
                lus[i].next_lru = lus[i].prev_lru = lus[i].next_hash = lus[i].next_clr = -1;
                lus[i].next_dirty = lus[i].prev_dirty = -1;
                pgs[i].lu_ptr = i;
            }
        }
        db_heads = table_alloc<int>(dbh);
        ix_heads = static_cast<int*>(d_alloc(ixh * sizeof(int)));
        dbpgbuff = static_cast<char*>(d_calloc(g.page_size, 1));
        if (dbpgbuff == nullptr || db_heads == nullptr || ix_heads == nullptr) {
            free_all();
            return dberr_code(DBE_NOMEMORY, 13, "");
        }
        dbpgbuff_size = g.page_size;
        slab_make(g.page_size);
        std::fill_n(db_heads, dbh, -1);
        std::fill_n(ix_heads, ixh, -1);
        db_head_mask = dbh - 1;
        ix_head_mask = ixh - 1;
        db_clock = ix_clock = 0;
        db_lru_head = -1;
        db_dirty_head = -1;
        no_modheld = 0;
        forget_last();
        g.last_file = 0;
        working_file = -1;
    } else if (g.page_size > dbpgbuff_size) {
        char* buf = static_cast<char*>(d_calloc(g.page_size, 1));
        if (buf == nullptr) return dberr_code(DBE_NOMEMORY, 10, "");
        d_free(&dbpgbuff);
        dbpgbuff = buf;
        dbpgbuff_size = g.page_size;
    }
    return dio_pzinit();
}

void dio_free() {
    ++dio_page_epoch;
    forget_last();
    drop_hints(db_current);
    d_free(&db_global.pgzero);
    db_global.pgzero_size = 0;
    if (dbpg_table == nullptr) return;
    // The tables stay while another task may still use them: one with pages
    // in the cache or with a database open.
    bool others = false;
    for (int i = 0; i < db_pgtab_sz && !others; ++i)
        others = db_lookup[i].file >= 0 && db_lookup[i].task.v != Tarvotask.v;
    for (int i = 0; i < ix_pgtab_sz && !others; ++i)
        others = ix_lookup[i].file >= 0 && ix_lookup[i].task.v != Tarvotask.v;
    auto open_elsewhere = [](const TASK* t) {
        if (t == nullptr || t->v == nullptr || t->v == Tarvotask.v) return false;
        const ENGINE_STATE* b = task_block(t);
        return b != nullptr && b->db_open != 0;
    };
    if (!others) others = open_elsewhere(&Orgtask);
    for (int i = 0; i < task_count && !others; ++i) others = open_elsewhere(Db_task_table[i]);
    if (others) return;
    drop_hints(nullptr);
    for (int i = 0; i < db_pgtab_sz; ++i) free_buffer(dbpg_table[i]);
    slab_free();
    for (int i = 0; i < ix_pgtab_sz; ++i) d_free(&ixpg_table[i].buff);
    table_free(&db_lookup, static_cast<std::size_t>(db_pgtab_sz));
    table_free(&dbpg_table, static_cast<std::size_t>(db_pgtab_sz));
    table_free(&db_gen, static_cast<std::size_t>(db_pgtab_sz));
    table_free(&db_used, static_cast<std::size_t>(db_pgtab_sz));
    table_free(&db_heads, db_head_mask + 1);
    d_free(&ix_lookup);
    d_free(&ixpg_table);
    d_free(&dbpgbuff);
    d_free(&ix_heads);
    dbpgbuff_size = 0;
    db_lru_head = -1;
    db_dirty_head = -1;
    no_modheld = 0;
    working_file = -1;
}

// ---- Finding and loading pages -------------------------------------------------------------------

// Loads a page that its table does not hold (dio_findpg from the miss on;
// `head` is the page's chain head).  Kept out of line, so that the look-up
// of a cached page stays short.
// `fresh`: the page has never been written (a new overflow index page): it
// is given a zero-filled buffer instead of being read.
[[gnu::noinline]] static int findpg_load(int file, std::int64_t page_no, LOOKUP_ENTRY* table,
                                         int* head, PAGE_ENTRY** xpg_ptr, LOOKUP_ENTRY** xlu_ptr,
                                         bool fresh = false);

int dio_findpg(int file, std::int64_t page_no, LOOKUP_ENTRY* lu_table, PAGE_ENTRY** xpg_ptr,
               LOOKUP_ENTRY** xlu_ptr) {
    return findpg_in<false>(file, page_no, lu_table, xpg_ptr, xlu_ptr, -1);
}

// dio_findpg for a caller that will read the page at byte `at` (-1: none
// said): the first entry of the page's chain is most likely the page, so
// its buffer's bytes there are asked for while the entry is still on its
// way.  DataOnly: the caller looks in the data table (the record-slot and
// page calls), so nothing is asked about the table.
template <bool DataOnly>
int findpg_in(int file, std::int64_t page_no, LOOKUP_ENTRY* lu_table, PAGE_ENTRY** xpg_ptr,
              LOOKUP_ENTRY** xlu_ptr, int at) {
    if (file < 0 || file > db_global.size_ft) return dberr_code(DBE_SYSERR, 42, "");
    if (dbpg_table == nullptr) return dberr_code(DBE_SYSERR, 42, "");
    bool probe = !DataOnly && lu_table == nullptr;
    LOOKUP_ENTRY* table = DataOnly || probe ? db_lookup : lu_table;
    PAGE_ENTRY* pages = DataOnly ? dbpg_table : pages_of(table);
    bool data = DataOnly || !is_ix(table);
    if (data) ++num_cache_accesses;

    if (data && last_lu.task == Tarvotask.v && last_lu.file == file && last_lu.page == page_no &&
        last_lu.slot >= 0) {
        ++num_redundant_cache_accesses;
        *xlu_ptr = &table[last_lu.slot];
        *xpg_ptr = &pages[table[last_lu.slot].pg_ptr];
        return 0;
    }
    if (data) {
        if (int i = confirmed(hint_of(file, page_no)); i >= 0) {
            last_lu = {Tarvotask.v, file, page_no, i};
            *xlu_ptr = &table[i];
            *xpg_ptr = &pages[i];
            return 0;
        }
    }
    int* head = DataOnly ? &db_heads[page_hash(file, page_no) & db_head_mask]
                         : bucket(table, file, page_no);
    if (at >= 0 && *head >= 0 && data && db_slab != nullptr)
        __builtin_prefetch(
            db_slab + static_cast<std::size_t>(*head) * static_cast<std::size_t>(db_slab_piece) +
            at);
    for (int i = *head; i != -1; i = table[i].next_hash) {
        // A lookup entry and its page entry share their index, so the page
        // entry is fetched alongside the lookup entry, not after it.
        __builtin_prefetch(&pages[i]);
        LOOKUP_ENTRY& lu = table[i];
        if (lu.file == file && lu.pageno == page_no && lu.task.v == Tarvotask.v) {
            assert(lu.pg_ptr == i);
            if (data) remember_found(Tarvotask.v, file, page_no, i);
            *xlu_ptr = &lu;
            *xpg_ptr = &pages[i];
            return 0;
        }
    }
    if (probe) {
        *xlu_ptr = nullptr;
        *xpg_ptr = nullptr;
        return DBS_NOTFOUND;
    }
    return findpg_load(file, page_no, table, head, xpg_ptr, xlu_ptr);
}

static int findpg_load(int file, std::int64_t page_no, LOOKUP_ENTRY* table, int* head,
                       PAGE_ENTRY** xpg_ptr, LOOKUP_ENTRY** xlu_ptr, bool fresh) {
    ENGINE_STATE& g = db_global;
    PAGE_ENTRY* pages = pages_of(table);
    bool data = !is_ix(table);
    if (data) {
        ++num_cache_misses;
        if (cache_callback_p != nullptr) cache_callback_p(cache_callback_handle, 0, file, page_no);
    }

    // Where the page's newest image lies when the overflow file holds it.
    std::int64_t ovfl = 0;
    if (data && file != g.size_ft) {
        if (db_in_trans() && no_modheld >= db_pgtab_sz) g.tx.o_used = 1;
        if (g.tx.o_used)
            if (int st = o_search(file, page_no, &ovfl); st != 0) return st;
        // A page read back from the overflow file keeps its position while
        // clean: the next flush takes it away (dio_flush).
        if (ovfl != 0) g.tx.o_reloaded = 1;
    }

    // Choose a slot by the clock.
    int n = table_size(table);
    int& clock = data ? db_clock : ix_clock;
    int chosen = -1;
    for (int step = 0; step < 2 * n; ++step) {
        int i = clock;
        clock = (clock + 1) % n;
        LOOKUP_ENTRY& lu = table[i];
        PAGE_ENTRY& pg = pages[lu.pg_ptr];
        if (pg.holdcnt > 0) continue;
        if (used_mark(table, i)) {
            set_used(table, i, false);
            continue;
        }
        if (lu.file >= 0 && pg.modified) {
            bool written = false;
            if (int st = write_for_reuse(table, lu, pg, &written); st != 0) return st;
            if (!written) continue;
        }
        chosen = i;
        break;
    }
    if (chosen < 0) return dberr_code(DBE_FAULT, 43, "");

    LOOKUP_ENTRY& lu = table[chosen];
    PAGE_ENTRY& pg = pages[lu.pg_ptr];
    set_used(table, chosen, true);
    pg.ovfl_addr = ovfl;
    clock = (chosen + 1) % n;
    const bool was_free = lu.file < 0;
    if (!was_free) {
        if (int st = unhashlu(table, chosen); st != 0) return st;
        if (data && last_lu.slot == chosen) forget_last();
    }
    int need = data ? g.file_table[file].ft_pgsize : OVF_INDEX_PAGE;
    if (pg.buff == nullptr || pg.buff_size < need) {
        int size = g.page_size > need ? g.page_size : need;
        char* buf = buffer_for(data, chosen, size);
        if (buf == nullptr) {
            // The slot is left free (and out of the in-use chain, which a
            // free slot only enters when it is loaded).
            make_free(table, chosen);
            set_used(table, chosen, false);
            pg.ovfl_addr = 0;
            return dberr_code(DBE_NOMEMORY, 44, "");
        }
        if (in_slab(buf)) size = db_slab_piece;
        free_buffer(pg);
        pg.buff = buf;
        pg.buff_size = size;
    }
    if (was_free && data) lru_push(chosen);
    name_slot(table, chosen, Tarvotask, file, page_no);
    lu.next_hash = -1;
    if (data) remember_found(Tarvotask.v, file, page_no, chosen);
    if (fresh) {
        std::memset(pg.buff, 0, static_cast<std::size_t>(need));
    } else if (int st = dio_in(&pg, &lu, data ? 1 : 0); st != 0) {
        // A failed read leaves the slot free; nothing may find it again.
        make_free(table, chosen);
        set_used(table, chosen, false);
        pg.ovfl_addr = 0;
        forget_last();
        return st;
    }
    lu.next_hash = *head;
    *head = chosen;
    *xlu_ptr = &lu;
    *xpg_ptr = &pg;
    return 0;
}

int dio_in(PAGE_ENTRY* pg, LOOKUP_ENTRY* lu, int db_page) {
    ENGINE_STATE& g = db_global;
    int file = lu->file;
    int ov = g.size_ft;
    bool from_ovfl = !db_page || pg->ovfl_addr != 0;
    int rfile = from_ovfl ? ov : file;
    int size = db_page ? g.file_table[file].ft_pgsize : OVF_INDEX_PAGE;
    off_t pos = !db_page             ? static_cast<off_t>(lu->pageno)
                : pg->ovfl_addr != 0 ? static_cast<off_t>(pg->ovfl_addr)
                                     : static_cast<off_t>(lu->pageno) * size;
    if (int st = dio_open(rfile); st != 0) return st;
    int fd = g.file_table[rfile].ft_desc;
    int err = 0;
    long long got = pread_all(fd, pg->buff, static_cast<std::size_t>(size), pos, &err);
    for (int retry = 0; got < size && err == EINVAL && retry < 5; ++retry) {
        errno = 0;
        got = pread_all(fd, pg->buff, static_cast<std::size_t>(size), pos, &err);
    }
    if (got < size) {
        if (err != 0) return dberr_code(DBE_SYSERR, 61, "");
        if (from_ovfl && db_page) return dberr_code(DBE_SYSERR, 61, "");
        // A page past the end of its file (an index page not written yet,
        // or a page the file's page zero counts but that no write reached)
        // is all zeros.  A read never extends the file: the page reaches
        // it when it is written.
        std::memset(pg->buff + got, 0, static_cast<std::size_t>(size - got));
    }
    return close_if_asked(rfile);
}

int dio_out(PAGE_ENTRY* pg, LOOKUP_ENTRY* lu, int keep_open, int db_page) {
    ENGINE_STATE& g = db_global;
    if (readonly()) return dberr_code(DBE_READONLY, 47, "");
    if (pg->buff == nullptr) return dberr_code(DBE_INVPTR, 48, "");
    int file = lu->file;
    int ov = g.size_ft;
    bool to_ovfl = !db_page || pg->ovfl_addr != 0;
    int wfile = to_ovfl ? ov : file;
    int size = db_page ? g.file_table[file].ft_pgsize : OVF_INDEX_PAGE;
    off_t pos = !db_page             ? static_cast<off_t>(lu->pageno)
                : pg->ovfl_addr != 0 ? static_cast<off_t>(pg->ovfl_addr)
                                     : static_cast<off_t>(lu->pageno) * size;
    // Index pages are the overflow code's own records: no time stamp.
    if (db_page && pg->ovfl_addr == 0) stamp(pg->buff);
    int fd;
    bool own = !keep_open;
    if (own) {
        fd = open_b(g.file_table[wfile].ft_name, O_RDWR);
        if (fd < 0) return dberr_code(DBE_NOFILE, 50, "%s", g.file_table[wfile].ft_name);
    } else {
        if (int st = dio_open(wfile); st != 0) return st;
        fd = g.file_table[wfile].ft_desc;
    }
    long long w = pwrite_all(fd, pg->buff, static_cast<std::size_t>(size), pos);
    if (own) ::close(fd);
    if (w != size) return dberr_code(DBE_NOSPACE, 50, "");
    if (to_ovfl && g.tx.o_alloc < pos + size) g.tx.o_alloc = pos + size;
    if (!to_ovfl) g.file_table[file].ft_flags |= FT_WRITTEN;
    if (!own)
        if (int st = close_if_asked(wfile); st != 0) return st;
    if (db_page && cache_callback_p != nullptr)
        cache_callback_p(cache_callback_handle, 1, file, lu->pageno);
    return 0;
}

void dio_lock(LOOKUP_ENTRY* lu) {
    if (lu == nullptr || db_lookup == nullptr) return;
    last_lu = {lu->task.v, lu->file, lu->pageno, static_cast<int>(lu - db_lookup)};
}

void dio_unlock() {
    forget_last();
}

// ---- Record slots -------------------------------------------------------------------------------------

void dio_prefetch(DB_ADDR dba) {
    const ENGINE_STATE& g = db_global;
    if (db_slab == nullptr) return;  // no slab: no table large enough to miss
    int file = addr_file(dba);
    if (file < 0 || g.pgzero == nullptr || file >= g.pgzero_size) return;
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return;
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    // The slot the page was last seen in most likely still holds it: its
    // bytes (a slot mostly spans two lines) and the identity that confirms
    // it are asked for without waiting to know.  Without a hint the first
    // entry of the page's chain stands in, and its lookup entry confirms.
    page_hint h = hint_of(file, page);
    int i = h.slot;
    const void* confirm;
    if (i >= 0) {
        confirm = &db_gen[i];
        if (!(h.gen & GEN_SLAB)) {
            __builtin_prefetch(confirm);
            return;
        }
    } else {
        i = *bucket(db_lookup, file, page);
        if (i < 0) return;
        confirm = &db_lookup[i];
    }
    const char* p =
        db_slab + static_cast<std::size_t>(i) * static_cast<std::size_t>(db_slab_piece) + offset;
    __builtin_prefetch(p);
    const char* last = p + ft.ft_slsize - 1;
    if ((reinterpret_cast<std::uintptr_t>(p) ^ reinterpret_cast<std::uintptr_t>(last)) >= 64)
        __builtin_prefetch(last);
    __builtin_prefetch(confirm);
}

dio_place dio_last_place() {
    return {last_lu.task, last_lu.file, last_lu.page, last_lu.slot, dio_page_epoch};
}

namespace {

// The lock test of shared mode for a record read (dio_read's): 0, or -24
// reported with message 22.
inline int read_lock_check(const ENGINE_STATE& g, int file) {
    if (__builtin_expect(g.db_open == 1, 0) && !dio_has_lock(file) && !dio_is_static(file))
        return dberr_code(DBE_NOTLOCKED, 22, "");
    return 0;
}

// The slot's file of the current database, when page zero is known to the
// task: the first checks of dio_read.  -1 otherwise.
inline int known_file(const ENGINE_STATE& g, DB_ADDR dba) {
    const DB_ENTRY* db = g.curr_db_table;
    int f = dba_file(dba);
    if (db == nullptr || f < 0 || f >= db->Size_ft) return -1;
    f += db->ft_offset;
    if (g.pgzero == nullptr || f >= g.pgzero_size || g.pgzero[f].pz_next == 0) return -1;
    return f;
}

// dio_reread.
[[gnu::always_inline]] inline int reread(const ENGINE_STATE& g, const void* task, DB_ADDR dba,
                                         const dio_place& at) {
    // Unchanged pages, and the page still the last one found: the slot
    // holds what the caller kept, and finding it would take the last-lookup
    // path.
    if (at.epoch != dio_page_epoch || at.slot < 0 || last_lu.slot != at.slot ||
        last_lu.page != at.page || last_lu.file != at.file || at.task != task ||
        last_lu.task != at.task)
        return 1;
    int file = known_file(g, dba);
    if (file != at.file) return 1;
    // What dio_read would check and count, in its order.
    if (int st = read_lock_check(g, file); st != 0) return st;
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return dberr_code(DBE_INVADDR, 23, "");
    if (buffer_of(&dbpg_table[at.slot]) == nullptr) return 1;
    ++num_cache_accesses;
    ++num_redundant_cache_accesses;
    mark_used_at(g, file, at.slot);
    return 0;
}

// dio_read without hold, and where it found the page.
[[gnu::noinline]] int read_placed(DB_ADDR dba, char** recptr, dio_place* at) {
    int st = dio_read(dba, recptr, 0);
    if (st == 0 && at != nullptr) *at = dio_last_place();
    return st;
}

// dio_walk_read; `at` (when given) gets the place of the page found.
// `checked` is a task-wide file whose page zero is known and whose lock
// check has just passed (-1: none): an address of it needs neither again.
[[gnu::always_inline]] inline int walk_read(const ENGINE_STATE& g, const void* task, DB_ADDR dba,
                                            const dio_slot_ref& ref, char** recptr, dio_place* at,
                                            int checked = -1) {
    if (ref.dba != dba || ref.slot < 0 || ref.slot >= db_pgtab_sz || ref.task != task ||
        ref.db != g.curr_db_table)
        return read_placed(dba, recptr, at);
    const bool same = checked >= 0 && dba_file(dba) + g.curr_db_table->ft_offset == checked;
    int file = same ? checked : known_file(g, dba);
    if (file != ref.file) return read_placed(dba, recptr, at);
    const FILE_ENTRY& ft = g.file_table[file];
    if (ft.ft_slots != ref.per || ft.ft_slsize != ref.slsize) return read_placed(dba, recptr, at);
    if (!same)
        if (int st = read_lock_check(g, file); st != 0) return st;
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return dberr_code(DBE_INVADDR, 23, "");
    // The page look-up of dio_findpg: the last lookup, else the slot the
    // page was seen in when its lookup entry still names it.
    int i;
    bool redundant = last_lu.slot >= 0 && last_lu.page == ref.page && last_lu.file == file &&
                     last_lu.task == task;
    if (redundant) {
        i = last_lu.slot;
    } else {
        if (!names_page(ref.slot, file, ref.page)) return read_placed(dba, recptr, at);
        i = ref.slot;
    }
    char* buf = buffer_of(&dbpg_table[i]);
    if (buf == nullptr) return read_placed(dba, recptr, at);
    ++num_cache_accesses;
    if (redundant)
        ++num_redundant_cache_accesses;
    else
        last_lu = {Tarvotask.v, file, ref.page, i};
    mark_used_at(g, file, i);
    *recptr = buf + ref.offset;
    if (at != nullptr) *at = {task, file, ref.page, i, dio_page_epoch};
    return 0;
}

}  // namespace

int dio_reread(DB_ADDR dba, const dio_place& at) {
    if (dbpg_table == nullptr) return 1;
    return reread(db_global, Tarvotask.v, dba, at);
}

int dio_walk_read(DB_ADDR dba, const dio_slot_ref& ref, char** recptr, dio_place* at) {
    if (dbpg_table == nullptr) return read_placed(dba, recptr, at);
    return walk_read(db_global, Tarvotask.v, dba, ref, recptr, at);
}

int dio_walk_step(DB_ADDR held, const dio_place& held_at, DB_ADDR next, const dio_slot_ref& ref,
                  char** recptr, dio_place* at) {
    if (dbpg_table == nullptr) return 1;
    const ENGINE_STATE& g = db_global;
    const void* task = Tarvotask.v;
    if (int st = reread(g, task, held, held_at); st != 0) return st;
    // The reread found the held member's file known and its lock check
    // passed; the member after it mostly lies in the same file, which then
    // needs neither again.
    return walk_read(g, task, next, ref, recptr, at, held_at.file);
}

void dio_walk_ahead(DB_ADDR dba, dio_slot_ref* ref, int at, int len) {
    ref->dba = NULL_DBA;
    const ENGINE_STATE& g = db_global;
    if (dbpg_table == nullptr || dba == NULL_DBA) return;
    int file = known_file(g, dba);
    if (file < 0) return;
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return;
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    // The members of a walk mostly lie in one file: its reciprocal is kept
    // here rather than looked up.
    static reciprocal per;
    auto n = static_cast<std::uint64_t>(slot - 1);
    if (n <= 0xffffffffu && ft.ft_slots > 1) {
        if (per.d != static_cast<std::uint32_t>(ft.ft_slots))
            per = {static_cast<std::uint32_t>(ft.ft_slots),
                   ~std::uint64_t{0} / static_cast<std::uint32_t>(ft.ft_slots) + 1};
        auto n32 = static_cast<std::uint32_t>(n);
        std::uint32_t q = per.div(n32);
        page = static_cast<std::int64_t>(q) + 1;
        offset = 4 + ft.ft_slsize * static_cast<int>(n32 - q * per.d);
    } else {
        slot_place(ft, file, slot, &page, &offset);
    }
    int i = hint_of(file, page).slot;
    if (i < 0) i = *bucket(db_lookup, file, page);
    if (i >= 0) {
        // The page's buffer is asked for without waiting for its entries to
        // confirm it, and those entries alongside.
        if (db_slab != nullptr) {
            const char* p = db_slab +
                            static_cast<std::size_t>(i) * static_cast<std::size_t>(db_slab_piece) +
                            offset;
            __builtin_prefetch(p);
            if (len > 0 && at >= 0 && at + len <= ft.ft_slsize) {
                __builtin_prefetch(p + at);
                __builtin_prefetch(p + at + len - 1);
            }
        }
        __builtin_prefetch(&db_lookup[i]);
        __builtin_prefetch(&db_gen[i]);
    }
    *ref = {dba, Tarvotask.v, g.curr_db_table, file, ft.ft_slots, ft.ft_slsize, offset, page, i};
}

namespace {
// A slot read whose page the last lookup or its hint finds (quick_slot):
// marked used, held when asked, *recptr set.  False when neither finds it.
[[gnu::always_inline]] inline bool read_quick(const ENGINE_STATE& g, int file, std::int64_t page,
                                              int offset, char** recptr, int hold) {
    char* buf = nullptr;
    int i = quick_slot(file, page, &buf);
    if (i < 0) return false;
    mark_used_at(g, file, i);
    *recptr = buf + offset;
    if (hold) count_hold(dbpg_table[i]);
    return true;
}
}  // namespace

int dio_read(DB_ADDR dba, char** recptr, int hold) {
    ENGINE_STATE& g = db_global;
    int file = addr_file(dba);
    if (file < 0) return dberr_code(DBE_SYSERR, 21, "");
    if (int st = pz_ready(file); st != 0) return st;
    if (db_shared() && !dio_has_lock(file) && !dio_is_static(file))
        return dberr_code(DBE_NOTLOCKED, 22, "");
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return dberr_code(DBE_INVADDR, 23, "");
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    if (read_quick(g, file, page, offset, recptr, hold)) return 0;
    PAGE_ENTRY* pg = nullptr;
    char* buf = nullptr;
    if (int st = find_marked(file, page, 24, &pg, &buf, offset); st != 0) return st;
    *recptr = buf + offset;
    if (hold) count_hold(*pg);
    return 0;
}

int dio_read_nolock(DB_ADDR dba, char** recptr, int hold) {
    ENGINE_STATE& g = db_global;
    // The page of a slot whose page zero is known, found by the last
    // lookup or its hint: dio_read's remaining checks and its look-up
    // without the lock test, here.  Anything else takes dio_read itself,
    // with the open state taken as exclusive for the read.
    if (int file = known_file(g, dba); file >= 0) {
        std::int64_t slot = dba_slot(dba);
        if (slot < 1 || slot >= g.pgzero[file].pz_next) return dberr_code(DBE_INVADDR, 23, "");
        std::int64_t page;
        int offset;
        slot_place(g.file_table[file], file, slot, &page, &offset);
        if (read_quick(g, file, page, offset, recptr, hold)) return 0;
    }
    std::int32_t save = g.db_open;
    g.db_open = 2;
    int st = dio_read(dba, recptr, hold);
    g.db_open = save;
    return st;
}

int dio_write(DB_ADDR dba, const char* recptr, int release) {
    ENGINE_STATE& g = db_global;
    int file = addr_file(dba);
    if (file < 0) return dberr_code(DBE_SYSERR, 25, "");
    if (int st = pz_ready(file); st != 0) return st;
    if (db_in_trans())
        if (int st = o_fileinit(file); st != 0) return st;
    if (db_shared()) {
        if (db_in_trans()) {
            if (!dio_trans_may_write(file)) return dberr_code(DBE_NOTLOCKED, 27, "");
        } else if (!dio_has_write_lock(file)) {
            return dberr_code(DBE_NOTRANS, 26, "");
        }
    }
    std::int64_t slot = dba_slot(dba);
    if (slot < 1 || slot >= g.pgzero[file].pz_next) return dberr_code(DBE_INVADDR, 28, "");
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    PAGE_ENTRY* pg = nullptr;
    char* buf = nullptr;
    if (int st = find_marked(file, page, 29, &pg, &buf, offset); st != 0) return st;
    if (recptr != nullptr) {
        std::memmove(buf + offset, recptr, static_cast<std::size_t>(ft.ft_slsize));
    } else {
        // A slot changed in place: the caller read it with a hold, so the
        // page cannot have left the cache meanwhile, and a live slot still
        // names itself.
        assert(pg->holdcnt > 0 && "a slot changed in place must be held");
        assert((static_cast<std::int16_t>(get_be16(buf + offset)) < 0 ||
                get_dba(buf + offset + 2) == dba) &&
               "a live slot's own address must match its position");
    }
    count_modify(*pg);
    if (release) {
        if (pg->holdcnt <= 0) {
            pg->holdcnt = 0;
            return dberr_code(DBE_SYSERR, 30, "");
        }
        --pg->holdcnt;
    }
    return 0;
}

int dio_release(DB_ADDR dba, int release) {
    int file = addr_file(dba);
    if (file < 0) return dberr_code(DBE_SYSERR, 31, "");
    const FILE_ENTRY& ft = db_global.file_table[file];
    std::int64_t slot = dba_slot(dba);
    if (slot < 1) return dberr_code(DBE_INVADDR, 31, "");
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    PAGE_ENTRY* pg = nullptr;
    LOOKUP_ENTRY* lu = nullptr;
    if (int st = dio_findpg(file, page, db_lookup, &pg, &lu); st != 0) return st;
    if (release) count_unhold(*pg);
    return 0;
}

// ---- Pages of the working file ----------------------------------------------------------------------

void dio_setdef(int file) {
    working_file = static_cast<std::int16_t>(file);
}

int dio_get(std::int64_t page_no, char** page_ptr, int hold) {
    int file = working_file;
    if (file < 0 || file >= db_global.size_ft) return dberr_code(DBE_NOWORK, 16, "");
    if (db_shared() && !dio_has_lock(file) && !dio_is_static(file))
        return dberr_code(DBE_NOTLOCKED, 16, "");
    if (int st = pz_ready(file); st != 0) return st;
    PAGE_ENTRY* pg = nullptr;
    char* buf = nullptr;
    if (int st = find_marked(file, page_no, 17, &pg, &buf, 0); st != 0) return st;
    if (hold) {
        if (pg->holdcnt > 0) return dberr_code(DBE_SYSERR, 18, "");
        count_hold(*pg);
    }
    *page_ptr = buf;
    return 0;
}

int dio_touch(std::int64_t page_no) {
    ENGINE_STATE& g = db_global;
    int file = working_file;
    if (file < 0 || file >= g.size_ft) return dberr_code(DBE_NOWORK, 19, "");
    if (db_in_trans())
        if (int st = o_fileinit(file); st != 0) return st;
    if (db_shared()) {
        if (db_in_trans()) {
            if (!dio_trans_may_write(file)) return dberr_code(DBE_NOTLOCKED, 20, "");
        } else if (!dio_has_write_lock(file)) {
            return dberr_code(DBE_NOTRANS, 19, "");
        }
    }
    PAGE_ENTRY* pg = nullptr;
    char* buf = nullptr;
    if (int st = find_marked(file, page_no, 17, &pg, &buf, 0); st != 0) return st;
    count_modify(*pg);
    if (pg->holdcnt > 0) --pg->holdcnt;
    return 0;
}

char* dio_regain(std::int64_t page_no, int at) {
    const ENGINE_STATE& g = db_global;
    const int file = working_file;
    if (at < 0 || at >= db_pgtab_sz || db_lookup == nullptr || file < 0 || file >= g.size_ft)
        return nullptr;
    const LOOKUP_ENTRY& lu = db_lookup[at];
    if (lu.pageno != page_no || lu.file != file || lu.task.v != Tarvotask.v) return nullptr;
    if (db_shared() && !dio_has_lock(file) && !dio_is_static(file)) return nullptr;
    if (g.pgzero == nullptr || file >= g.pgzero_size || g.pgzero[file].pz_next == 0) return nullptr;
    PAGE_ENTRY& pg = dbpg_table[lu.pg_ptr];
    char* buf = buffer_of(&pg);
    if (buf == nullptr) return nullptr;
    // Counted as the look-up it stands for: by the last lookup when it is
    // this page, else as found by its hint.
    ++num_cache_accesses;
    if (last_lu.task == Tarvotask.v && last_lu.file == file && last_lu.page == page_no &&
        last_lu.slot >= 0)
        ++num_redundant_cache_accesses;
    else
        last_lu = {Tarvotask.v, file, page_no, at};
    mark_used(file, pg);
    return buf;
}

int dio_holds(std::int64_t page_no) {
    int file = working_file;
    if (file < 0 || file >= db_global.size_ft) return 0;
    PAGE_ENTRY* pg = nullptr;
    LOOKUP_ENTRY* lu = nullptr;
    if (dio_findpg(file, page_no, nullptr, &pg, &lu) != 0 || pg == nullptr) return 0;
    return pg->holdcnt;
}

int dio_unget(std::int64_t page_no) {
    int file = working_file;
    if (file < 0 || file >= db_global.size_ft) return dberr_code(DBE_NOWORK, 16, "");
    PAGE_ENTRY* pg = nullptr;
    LOOKUP_ENTRY* lu = nullptr;
    if (int st = dio_findpg(file, page_no, db_lookup, &pg, &lu); st != 0) return st;
    count_unhold(*pg);
    return 0;
}

// ---- Writing back -----------------------------------------------------------------------------------------

namespace {

// A piece of a database file for the flush's batch: a page (lookup entry
// `lu`) or, with lu -1, the file's page-zero record.
struct flush_item {
    int file;
    int lu;
    dio_piece piece;
};

// Writes the batch file by file, each file's pieces in one vectored write
// (per run of adjacent pieces); then marks what was written.  The pieces of
// a file are left modified when its write fails.
int write_batch(std::vector<flush_item>& items) {
    ENGINE_STATE& g = db_global;
    std::sort(items.begin(), items.end(),
              [](const flush_item& a, const flush_item& b) { return a.file < b.file; });
    static std::vector<dio_piece> pieces;
    for (std::size_t i = 0; i < items.size();) {
        const int file = items[i].file;
        std::size_t j = i;
        bool pages = false;
        pieces.clear();
        dio_piece pz{};
        bool has_pz = false;
        for (; j < items.size() && items[j].file == file; ++j) {
            if (items[j].lu < 0) {
                pz = items[j].piece;
                has_pz = true;
                continue;
            }
            pieces.push_back(items[j].piece);
            pages = true;
        }
        if (int st = dio_open(file); st != 0) return st;
        // Page zero goes after the pages: a write that fails (a full disk)
        // leaves it counting no page the file lacks.
        const int fd = g.file_table[file].ft_desc;
        if (pages && dio_write_pieces(fd, pieces.data(), static_cast<int>(pieces.size())) != 0)
            return dberr_code(DBE_NOSPACE, 50, "");
        if (has_pz && dio_write_pieces(fd, &pz, 1) != 0)
            return dberr_code(DBE_WRITE, 63, "");
        g.file_table[file].ft_flags |= FT_WRITTEN;
        for (std::size_t k = i; k < j; ++k) {
            if (items[k].lu < 0) {
                g.pgzero[file].pz_modified = 0;
                continue;
            }
            LOOKUP_ENTRY& lu = db_lookup[items[k].lu];
            count_clean(dbpg_table[lu.pg_ptr]);
            if (cache_callback_p != nullptr)
                cache_callback_p(cache_callback_handle, 1, file, lu.pageno);
        }
        if (int st = close_if_asked(file); st != 0) return st;
        i = j;
    }
    return 0;
}

}  // namespace

int dio_flush(bool defer_overflow) {
    ENGINE_STATE& g = db_global;
    const bool to_overflow = (g.dboptions & DBO_RECOVER) && db_in_trans() && !trcommit;
    static std::vector<flush_item> items;
    static std::vector<int> todo;
    items.clear();
    todo.clear();
    // Copies left waiting by an earlier flush that went no further are
    // placed again below (their pages are still modified).
    if (to_overflow) g.tx.o_npend = 0;
    if (dbpg_table != nullptr) {
        // Clean pages keep an overflow position only when they were read
        // back from the overflow file: the whole chain is walked then.
        if (g.tx.o_reloaded) {
            for (int i = db_lru_head; i >= 0; i = db_lookup[i].next_lru) {
                const LOOKUP_ENTRY& lu = db_lookup[i];
                if (lu.task.v != Tarvotask.v || lu.file < 0 || lu.file >= g.size_ft) continue;
                PAGE_ENTRY& pg = dbpg_table[lu.pg_ptr];
                if (!pg.modified) pg.ovfl_addr = 0;
            }
            g.tx.o_reloaded = 0;
        }
        for (int i = db_dirty_head; i >= 0; i = db_lookup[i].next_dirty) {
            const LOOKUP_ENTRY& lu = db_lookup[i];
            if (lu.task.v == Tarvotask.v && lu.file >= 0 && lu.file < g.size_ft) todo.push_back(i);
        }
        for (int i : todo) {
            LOOKUP_ENTRY& lu = db_lookup[i];
            PAGE_ENTRY& pg = dbpg_table[lu.pg_ptr];
            const int size = g.file_table[lu.file].ft_pgsize;
            if (to_overflow) {
                // Pages within the file's page count at its first change go
                // to the overflow file and stay modified for the copy back;
                // the others go to the database file and count as written.
                std::int64_t pos = 0;
                if (int st = o_place(&pg, &lu, &pos); st != 0) return st;
                if (pos != 0) {
                    o_defer(pos, pg.buff, size);
                    continue;
                }
            } else {
                pg.ovfl_addr = 0;
            }
            if (readonly()) return dberr_code(DBE_READONLY, 47, "");
            if (pg.buff == nullptr) return dberr_code(DBE_INVPTR, 48, "");
            stamp(pg.buff);
            items.push_back(
                {lu.file, i, {lu.pageno * size, pg.buff, static_cast<std::size_t>(size)}});
        }
    }
    forget_last();
    if (to_overflow) {
        if (int st = write_batch(items); st != 0) return st;
        if (int st = dio_pzflush(); st != 0) return st;
        return defer_overflow ? 0 : o_write_pending();
    }
    // Page zero goes with the pages of its file.
    static std::vector<std::array<unsigned char, PGZEROSZ>> pz;
    const int n = g.pgzero == nullptr ? 0 : std::min<int>(g.size_ft, g.pgzero_size);
    if (static_cast<int>(pz.size()) < n) pz.resize(static_cast<std::size_t>(n));
    for (int f = 0; f < n; ++f) {
        if (!g.pgzero[f].pz_modified) continue;
        if (readonly()) return dberr_code(DBE_READONLY, 63, "");
        pgzero_encode(g.pgzero[f], pz[static_cast<std::size_t>(f)].data());
        items.push_back({f, -1, {0, pz[static_cast<std::size_t>(f)].data(), PGZEROSZ}});
    }
    if (int st = write_batch(items); st != 0) return st;
    return dio_commit_written();
}

// ---- Dropping pages -----------------------------------------------------------------------------------------

int dio_clear() {
    return clear_cache(-1);
}

int dio_clear_all() {
    return clear_cache(-1, false);
}

int dio_clrfile(int file) {
    return clear_cache(file);
}

void dio_clrfile_cond_prep() {
    clr_round_sorted = false;
}

int dio_clrfile_cond(int file, std::uint32_t timestamp) {
    ENGINE_STATE& g = db_global;
    if (file < 0 || file >= g.size_ft) return dberr_code(DBE_SYSERR, 15, "");
    bool changed = g.file_ts != nullptr && file < g.size_fts && g.file_ts[file] < timestamp;
    // The round's lists are built at its first changed file: a lock round
    // in which no other process changed a file walks no cached page.
    if (changed && dbpg_table != nullptr && !clr_round_sorted) {
        for (int& h : clr_heads) h = -1;
        for (int i = db_lru_head; i >= 0; i = db_lookup[i].next_lru) {
            LOOKUP_ENTRY& lu = db_lookup[i];
            if (lu.task.v != Tarvotask.v || lu.file < 0) continue;
            int h = lu.file % 32;
            lu.next_clr = clr_heads[h];
            clr_heads[h] = i;
        }
        clr_round_sorted = true;
    }
    if (changed) {
        // Pages of the file that are not cached now come back with the
        // other writer's contents too, so no key path settled before this
        // round may be trusted, whether or not a page is dropped here.
        ++dio_page_epoch;
        forget_last();
        if (dbpg_table != nullptr) {
            // Another process changed the file: its pages go whatever locks
            // the task holds now.
            int* link = &clr_heads[file % 32];
            while (*link != -1) {
                int i = *link;
                LOOKUP_ENTRY& lu = db_lookup[i];
                if (lu.file == file && lu.task.v == Tarvotask.v) {
                    *link = lu.next_clr;
                    if (int st = drop_entry(i); st != 0) return st;
                } else {
                    link = &lu.next_clr;
                }
            }
        }
        forget_pz(file);
    }
    dio_upgrade_fdtm(file, timestamp);
    return 0;
}

void dio_upgrade_fdtm(int file, std::uint32_t timestamp) {
    if (db_global.file_ts != nullptr && file >= 0 && file < db_global.size_fts)
        db_global.file_ts[file] = timestamp;
}

int dio_ixpieces(std::vector<dio_piece>& out) {
    if (ixpg_table == nullptr) return 0;
    const int ov = db_global.size_ft;
    for (int i = 0; i < ix_pgtab_sz; ++i) {
        const LOOKUP_ENTRY& lu = ix_lookup[i];
        if (lu.file != ov || lu.task.v != Tarvotask.v) continue;
        const PAGE_ENTRY& pg = ixpg_table[lu.pg_ptr];
        if (!pg.modified) continue;
        if (pg.buff == nullptr) return dberr_code(DBE_INVPTR, 48, "");
        out.push_back({lu.pageno, pg.buff, OVF_INDEX_PAGE});
    }
    return 0;
}

void dio_ixwritten() {
    if (ixpg_table == nullptr) return;
    const int ov = db_global.size_ft;
    for (int i = 0; i < ix_pgtab_sz; ++i) {
        const LOOKUP_ENTRY& lu = ix_lookup[i];
        if (lu.file == ov && lu.task.v == Tarvotask.v) ixpg_table[lu.pg_ptr].modified = 0;
    }
}

int dio_ixfresh(std::int64_t pos, PAGE_ENTRY** pg_out) {
    *pg_out = nullptr;
    if (ixpg_table == nullptr) return dberr_code(DBE_SYSERR, 42, "");
    const int ov = db_global.size_ft;
    int* head = bucket(ix_lookup, ov, pos);
    for (int i = *head; i != -1; i = ix_lookup[i].next_hash) {
        const LOOKUP_ENTRY& lu = ix_lookup[i];
        if (lu.file == ov && lu.pageno == pos && lu.task.v == Tarvotask.v) {
            PAGE_ENTRY& pg = ixpg_table[lu.pg_ptr];
            if (pg.buff != nullptr) std::memset(pg.buff, 0, OVF_INDEX_PAGE);
            *pg_out = &pg;
            return 0;
        }
    }
    LOOKUP_ENTRY* lu = nullptr;
    return findpg_load(ov, pos, ix_lookup, head, pg_out, &lu, true);
}

int dio_ixclear() {
    if (ixpg_table == nullptr) return 0;
    for (int i = 0; i < ix_pgtab_sz; ++i) {
        LOOKUP_ENTRY& lu = ix_lookup[i];
        if (lu.file < 0 || lu.task.v != Tarvotask.v) continue;
        if (int st = unhashlu(ix_lookup, i); st != 0) return st;
        PAGE_ENTRY& pg = ixpg_table[lu.pg_ptr];
        d_free(&pg.buff);
        pg.buff_size = 0;
        pg.modified = 0;
        pg.holdcnt = 0;
        pg.recently_used = 0;
        pg.ovfl_addr = 0;
        make_free(ix_lookup, i);
    }
    return 0;
}

// ---- Record-lock bits -----------------------------------------------------------------------------------------

int dio_rrlb(DB_ADDR dba, std::int16_t* rid) {
    ENGINE_STATE& g = db_global;
    int file = addr_file(dba);
    if (file < 0) return dberr_code(DBE_SYSERR, 32, "");
    std::int64_t slot = dba_slot(dba);
    if (slot < 1) return dberr_code(DBE_INVADDR, 32, "");
    if (int st = dio_open(file); st != 0) return st;
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    unsigned char b[2] = {0, 0};
    int err = 0;
    // Past the end of the file (a page no write reached yet) the id is 0,
    // as the page reads.
    long long got = pread_all(ft.ft_desc, reinterpret_cast<char*>(b), 2,
                              static_cast<off_t>(page * ft.ft_pgsize + offset), &err);
    if (got != 2 && (err != 0 || got != 0)) return dberr_code(DBE_READ, 34, "");
    *rid = static_cast<std::int16_t>(get_be16(b));
    return close_if_asked(file);
}

int dio_wrlb(DB_ADDR dba, std::int16_t rid) {
    ENGINE_STATE& g = db_global;
    // The journal has no entry kind for a record-lock bit: replaying it
    // would lose the change, so it is refused while journaling.
    if (g.dboptions & DBO_JOURNAL)
        return dberr_code(DBE_TJFERR, 38, "record-lock bits cannot change while journaling");
    if (readonly()) return dberr_code(DBE_READONLY, 35, "");
    int file = addr_file(dba);
    if (file < 0) return dberr_code(DBE_SYSERR, 36, "");
    std::int64_t slot = dba_slot(dba);
    if (slot < 1) return dberr_code(DBE_INVADDR, 36, "");
    const FILE_ENTRY& ft = g.file_table[file];
    std::int64_t page;
    int offset;
    slot_place(ft, file, slot, &page, &offset);
    bool setting = (rid & RLBMASK) != 0;
    if (g.db_open == 2 || dio_has_lock(file)) {
        PAGE_ENTRY* pg = nullptr;
        char* buf = nullptr;
        if (int st = find_marked(file, page, 37, &pg, &buf, offset); st != 0) return st;
        std::uint16_t cached = get_be16(buf + offset);
        cached = static_cast<std::uint16_t>((cached & ~RLBMASK) | (rid & RLBMASK));
        put_be16(buf + offset, cached);
        if (db_in_trans() && !setting) {
            count_modify(*pg);
            return 0;
        }
    }
    if (int st = dio_open(file); st != 0) return st;
    int fd = g.file_table[file].ft_desc;
    off_t pos = static_cast<off_t>(page * ft.ft_pgsize + offset);
    unsigned char b[2];
    int err = 0;
    if (pread_all(fd, reinterpret_cast<char*>(b), 2, pos, &err) != 2)
        return dberr_code(DBE_READ, 39, "");
    std::uint16_t stored = get_be16(b);
    stored = static_cast<std::uint16_t>((stored & ~RLBMASK) | (rid & RLBMASK));
    put_be16(b, stored);
    if (pwrite_all(fd, reinterpret_cast<char*>(b), 2, pos) != 2)
        return dberr_code(DBE_WRITE, 41, "");
    return close_if_asked(file);
}

// ---- Statistics --------------------------------------------------------------------------------------------------

void d_zerocachestats() {
    num_cache_accesses = num_redundant_cache_accesses = num_cache_misses = 0;
}

int d_getcachestats(int* accesses, int* redundant, int* misses) {
    if (accesses) *accesses = num_cache_accesses;
    if (redundant) *redundant = num_redundant_cache_accesses;
    if (misses) *misses = num_cache_misses;
    return 0;
}

int d_cachecallback(cache_callback fn, void* handle) {
    cache_callback_p = fn;
    cache_callback_handle = fn != nullptr ? handle : nullptr;
    return 0;
}

int dio_held_or_modified() {
    return no_modheld;
}

const char* dio_cached_page(int file, std::int64_t page) {
    if (dbpg_table == nullptr || file < 0) return nullptr;
    for (int i = *bucket(db_lookup, file, page); i != -1; i = db_lookup[i].next_hash) {
        const LOOKUP_ENTRY& lu = db_lookup[i];
        if (lu.file == file && lu.pageno == page && lu.task.v == Tarvotask.v)
            return dbpg_table[lu.pg_ptr].buff;
    }
    return nullptr;
}

bool engine_test_used_mark(int slot) {
    return db_used != nullptr && slot >= 0 && slot < db_pgtab_sz && db_used[slot] != 0;
}

void engine_test_set_used_mark(int slot, bool on) {
    if (db_used != nullptr && slot >= 0 && slot < db_pgtab_sz) set_used(db_lookup, slot, on);
}

std::uint32_t engine_test_generation(int slot) {
    return db_gen != nullptr && slot >= 0 && slot < db_pgtab_sz ? db_gen[slot] >> 1 : 0;
}

void engine_test_set_generation(int slot, std::uint32_t count) {
    if (db_gen != nullptr && slot >= 0 && slot < db_pgtab_sz)
        db_gen[slot] = count << 1 | (db_gen[slot] & GEN_SLAB);
}
