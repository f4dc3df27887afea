// Storage areas and the guarded heap.
#include "ks/stg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "ks/imsg_hooks.h"
#include "ks/pfm.h"
#include "ks/testing.h"
#include "ks/zephthread.h"

namespace {

const char* const stg_texts[] = {
    "Storage area 0x%08lX: corrupted at 0x%08lX.\n",
    "No more memory available.\n",
    "Heap block 0x%08lX: end overwritten at 0x%08lX.\n",
    "(stg) Heap block 0x%08lX: allocated (size %u).\n",
    "(stg) Heap block 0x%08lX: freeing block.\n",
    "(stg) Area 0x%08lX: allocated 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: created chunk 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: freeing chunk 0x%08lX.\n",
    "(stg) Area 0x%08lX: clearing area.\n",
    "(stg) Area 0x%08lX: created area.\n",
    "(stg) Area 0x%08lX: deleting area.\n",
    "(stg) area 0x%08lX: allocd=%lu used=%lu #chks=%d 1st=%lu base=%lu des=%lu gf=%.2f\n",
    "(stg)   chunk 0x%08lX: size=%lu avail=%lu data=0x%08lX prev=0x%08lX\n",
    "(stg) Heap block 0x%08lX: reallocated as 0x%08lX: (size %u).\n",
};
const std::int16_t stg_numbers[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

const imsg_msg_table _stg_ks_msg_table = {
    "ks_lib", "ks/stg", 6, 14, stg_texts, stg_numbers,
};

// The lock of the area table; of the kind that does not inhibit raises.
zephthread_mutex stg_area_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;

// One stretch of area memory, handed out from the front: bytes below used are taken, the rest
// still hold the fill byte. The record and its data are separate heap blocks, and free_chunk
// releases both.
struct stg_chunk {
    std::uint32_t used;
    stg_chunk* older;
    std::uint32_t size;
    unsigned char* data;
};

struct stg_area_rec {
    stg_chunk* newest;
    std::uint32_t initial_size;
    std::uint32_t increment;
    // Sum of the planned chunk sizes, before the extra for a large request and before rounding.
    // The first chunk is left out when an increment was set.
    std::uint32_t nominal;
    float growth;
    std::uint32_t slot;
    int zero_fill;
    // Tells an increment set by the caller from the default, a copy of initial_size; new_chunk and
    // the nominal count depend on the difference.
    int incr_set;
    zephthread_mutex lock;
};

namespace {

enum : int {
    MSG_AREA_CORRUPTED = 0,
    MSG_NO_MEMORY = 1,
    MSG_HEAP_OVERWRITTEN = 2,
    MSG_HEAP_ALLOCATED = 3,
    MSG_HEAP_FREEING = 4,
    MSG_AREA_ALLOCATED = 5,
    MSG_CHUNK_CREATED = 6,
    MSG_CHUNK_FREEING = 7,
    MSG_AREA_CLEARING = 8,
    MSG_AREA_CREATED = 9,
    MSG_AREA_DELETING = 10,
    MSG_DUMP_AREA = 11,
    MSG_DUMP_CHUNK = 12,
    MSG_HEAP_REALLOCATED = 13,
};

constexpr std::uint32_t chunk_cap = 100 * 1024;
constexpr std::uint32_t no_slot = 0xFFFFFFFFu;
constexpr unsigned char trailer_byte = 0xAA;
constexpr std::size_t guard_header = 8;
constexpr std::size_t array_header = 16;  // header plus padding to 8 bytes
constexpr std::size_t array_spare = 8;
constexpr double scrub_value = 3735928559.0;

static_assert(sizeof(stg_array) <= array_header);

// Trace modes: a call in no-trace mode prints no trace line and runs no
// overwrite check.  The trace test itself may take heap blocks (the first
// test reads the subsystem list from the environment into a heap copy);
// those are made untraced instead of asking again.
bool traced(int level, bool nr) {
    static thread_local bool asking = false;
    if (nr || asking) return false;
    asking = true;
    bool on = imsg_hook_should_trace("ks/stg", level) != 0;
    asking = false;
    return on;
}

unsigned long addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays. The result is 64 bits wide, so a
// length near the 32-bit limit does not wrap to 0 and callers can test it.
std::uint64_t round8(std::uint64_t n) {
    return (n + 7u) & ~std::uint64_t{7};
}

void no_memory() {
    imsg_print(IMSG_ERROR, &_stg_ks_msg_table, MSG_NO_MEMORY);
    // Set after the message, since printing may change errno.
    errno = ENOMEM;
}

// ---- System allocator ------------------------------------------------------

std::atomic<void* (*)(std::size_t)> sys_malloc{std::malloc};
std::atomic<void* (*)(void*, std::size_t)> sys_realloc{std::realloc};
std::atomic<void (*)(void*)> sys_free{std::free};

// ---- Guard mode per block --------------------------------------------------
//
// Whether a block is guarded is decided when it is made, from the tracing
// state then.  The tracing state may change before the block is released, so
// the guarded blocks are recorded here and each block is reallocated and
// freed in the mode it was made in.  Plain blocks are plain system blocks;
// while no guarded block is alive the record costs one atomic read.

struct guard_registry {
    std::mutex mu;
    std::unordered_set<const void*> blocks;
    // Mirrors blocks.size() so that is_guarded can skip the mutex while the set is empty.
    std::atomic<std::size_t> count{0};
};

guard_registry& guards() {
    static guard_registry* r = new guard_registry;  // lives until exit
    return *r;
}

bool is_guarded(const void* block) {
    guard_registry& g = guards();
    // The unlocked read does not mislead a caller asking about its own live block: guard_add
    // stored the count before the block was handed out.
    if (g.count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> l(g.mu);
    return g.blocks.count(block) != 0;
}

void guard_add(const void* block) {
    guard_registry& g = guards();
    std::lock_guard<std::mutex> l(g.mu);
    g.blocks.insert(block);
    g.count.store(g.blocks.size(), std::memory_order_release);
}

void guard_remove(const void* block) {
    guard_registry& g = guards();
    std::lock_guard<std::mutex> l(g.mu);
    g.blocks.erase(block);
    g.count.store(g.blocks.size(), std::memory_order_release);
}

// Only for guarded blocks: a plain block has no header in front of it, so heap_realloc and
// heap_free ask is_guarded first.
unsigned char* sys_of(void* block) {
    return static_cast<unsigned char*>(block) - guard_header;
}

std::uint32_t guarded_len(void* block) {
    std::uint32_t len;
    std::memcpy(&len, sys_of(block), sizeof len);
    return len;
}

// A header of 8, the data rounded up, and 8 more for the trailer. For 5 bytes that is 8 + 16 = 24,
// of which 3 + 8 = 11 are trailer.
std::size_t guarded_total(std::uint32_t len) {
    return round8(len) + 16;
}

// The trailer starts right after the last byte asked for, not at the rounded end, so an overrun by
// a single byte already lands in it.
void write_guard(unsigned char* sys, std::uint32_t len) {
    std::memcpy(sys, &len, sizeof len);
    std::memset(sys + sizeof len, 0, guard_header - sizeof len);
    unsigned char* trailer = sys + guard_header + len;
    std::memset(trailer, trailer_byte, round8(len) - len + 8);
}

// Reports the first trailer byte that lost its 0xAA.
void check_trailer(void* block) {
    std::uint32_t len = guarded_len(block);
    const unsigned char* trailer = static_cast<unsigned char*>(block) + len;
    std::size_t n = round8(len) - len + 8;
    for (std::size_t i = 0; i < n; ++i) {
        if (trailer[i] != trailer_byte) {
            imsg_print(IMSG_ERROR, &_stg_ks_msg_table, MSG_HEAP_OVERWRITTEN, addr(block),
                       addr(trailer + i));
            return;
        }
    }
}

// announce: print the allocation line (stg_realloc of null prints its own).
void* heap_malloc(std::uint32_t len, bool nr, bool announce = true) {
    if (len == 0) len = 1;
    void* block;
    bool guarded = traced(1, nr);
    if (guarded) {
        auto* sys = static_cast<unsigned char*>(sys_malloc.load()(guarded_total(len)));
        if (sys == nullptr) {
            no_memory();
            return nullptr;
        }
        write_guard(sys, len);
        block = sys + guard_header;
        std::memset(block, 0xFF, len);
        guard_add(block);
    } else {
        block = sys_malloc.load()(len);
        if (block == nullptr) {
            no_memory();
            return nullptr;
        }
    }
    if (announce && guarded && traced(5, nr))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_HEAP_ALLOCATED, addr(block), len);
    return block;
}

// Keeps a block in the mode it was made in, whatever the tracing state is now. On failure null is
// returned and the old block stays valid. Bytes gained by growing are not filled, and a length of
// 0 resizes to 1 byte instead of freeing.
void* heap_realloc(void* block, std::uint32_t len, bool nr) {
    if (len == 0) len = 1;
    void* moved;
    if (block == nullptr) {
        // A new block, announced as a reallocation of null.
        moved = heap_malloc(len, nr, false);
        if (moved == nullptr) return nullptr;
    } else if (is_guarded(block)) {
        // The old trailer is looked at now because write_guard lays a new one at the new length.
        if (!nr) check_trailer(block);
        // Off the record before the system may reuse the address.
        guard_remove(block);
        auto* sys =
            static_cast<unsigned char*>(sys_realloc.load()(sys_of(block), guarded_total(len)));
        if (sys == nullptr) {
            // A failed resize leaves the old block in place, so it goes back on the record;
            // otherwise heap_free would pass the system an address 8 bytes too high.
            guard_add(block);
            no_memory();
            return nullptr;
        }
        write_guard(sys, len);
        moved = sys + guard_header;
        guard_add(moved);
    } else {
        moved = sys_realloc.load()(block, len);
        if (moved == nullptr) {
            no_memory();
            return nullptr;
        }
    }
    if (traced(5, nr))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_HEAP_REALLOCATED, addr(block), addr(moved),
                   len);
    return moved;
}

void heap_free(void* block, bool nr) {
    if (traced(5, nr)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_HEAP_FREEING, addr(block));
    if (block == nullptr) return;
    if (!is_guarded(block)) {
        sys_free.load()(block);
        return;
    }
    if (!nr) check_trailer(block);
    unsigned char* sys = sys_of(block);
    // Read before the scrub, which overwrites the length in the header.
    std::size_t total = guarded_total(guarded_len(block));
    // Ahead of the system free, after which another thread may get the same address for a block of
    // its own.
    guard_remove(block);
    // total is a multiple of 8, so the 8-byte steps cover header, data and trailer exactly: 24
    // bytes take three copies.
    for (std::size_t off = 0; off + sizeof scrub_value <= total; off += sizeof scrub_value)
        std::memcpy(sys + off, &scrub_value, sizeof scrub_value);
    sys_free.load()(sys);
}

// ---- Area table ------------------------------------------------------------
//
// Plain system memory, outside the guarded heap; under stg_area_crit.

struct area_table {
    // Indexed by slot, with one bit per slot in bits that is set while the slot is taken. After a
    // failed growth the bits may cover more slots than capacity, so a reader has to check both.
    stg_area* areas = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t* bits = nullptr;
    std::uint32_t words = 0;
};

area_table table;

class crit_lock {
public:
    explicit crit_lock(zephthread_mutex* m) : m_(m) { zephthread_mutex_lock(m_); }
    ~crit_lock() { zephthread_mutex_unlock(m_); }
    crit_lock(const crit_lock&) = delete;
    crit_lock& operator=(const crit_lock&) = delete;

private:
    zephthread_mutex* m_;
};

bool bit_set(std::uint32_t slot) {
    return (table.bits[slot / 32] >> (slot % 32)) & 1u;
}

// Lists the area in the table; an area that finds no room (no memory for the
// table) works unlisted.
void register_area(stg_area area) {
    crit_lock l(&stg_area_crit);
    if (table.areas == nullptr) {
        table.areas = static_cast<stg_area*>(std::calloc(512, sizeof(stg_area)));
        table.bits = static_cast<std::uint32_t*>(std::calloc(16, sizeof(std::uint32_t)));
        if (table.areas == nullptr || table.bits == nullptr) {
            std::free(table.areas);
            std::free(table.bits);
            table.areas = nullptr;
            table.bits = nullptr;
            return;
        }
        table.capacity = 512;
        table.words = 16;
    }
    std::uint32_t slot = no_slot;
    for (std::uint32_t w = 0; w < table.words && slot == no_slot; ++w) {
        if (table.bits[w] == 0xFFFFFFFFu) continue;
        for (std::uint32_t b = 0; b < 32; ++b)
            if (!((table.bits[w] >> b) & 1u)) {
                slot = 32 * w + b;
                break;
            }
    }
    // All words are full: the bitmap doubles and the new area gets the first bit of the new half,
    // such as slot 512 when 16 words become 32.
    if (slot == no_slot) {
        std::uint32_t words = table.words * 2;
        auto* bits =
            static_cast<std::uint32_t*>(std::realloc(table.bits, words * sizeof(std::uint32_t)));
        if (bits == nullptr) return;
        std::memset(bits + table.words, 0, (words - table.words) * sizeof(std::uint32_t));
        slot = 32 * table.words;
        table.bits = bits;
        table.words = words;
    }
    // Tested apart from the bitmap's growth. If the bitmap grew earlier but the pointer array
    // could not, the next area arrives here with slot 512 at capacity 512 and tries again.
    if (slot >= table.capacity) {
        std::uint32_t cap = std::max(2 * table.capacity, slot + 1);
        auto* areas = static_cast<stg_area*>(std::realloc(table.areas, cap * sizeof(stg_area)));
        if (areas == nullptr) return;
        std::memset(areas + table.capacity, 0, (cap - table.capacity) * sizeof(stg_area));
        table.areas = areas;
        table.capacity = cap;
    }
    table.areas[slot] = area;
    table.bits[slot / 32] |= 1u << (slot % 32);
    area->slot = slot;
}

// Once this returns no stg_dump can still be reading the area, because the dump holds
// stg_area_crit for its whole walk. delete_area depends on that.
void unregister_area(stg_area area) {
    crit_lock l(&stg_area_crit);
    std::uint32_t slot = area->slot;
    if (slot == no_slot || table.areas == nullptr || slot >= table.capacity) return;
    table.areas[slot] = STG_AREA_NULL;
    table.bits[slot / 32] &= ~(1u << (slot % 32));
}

bool real_area(stg_area area) {
    return area != STG_AREA_NULL && area != STG_AREA_HEAP;
}

// ---- Areas -----------------------------------------------------------------

stg_area create_area(std::uint32_t initial, bool nr) {
    auto* area = static_cast<stg_area>(heap_malloc(sizeof(stg_area_rec), nr));
    if (area == nullptr) return STG_AREA_NULL;
    area->newest = nullptr;
    area->initial_size = initial;
    area->increment = initial;
    area->nominal = 0;
    area->growth = 0.0f;
    area->slot = no_slot;
    area->zero_fill = 0;
    area->incr_set = 0;
    zephthread_mutex_init(&area->lock);
    // Listed after the fields and the lock are set up, since a dump on another thread can lock the
    // area as soon as it is in the table.
    register_area(area);
    if (traced(4, nr)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_AREA_CREATED, addr(area));
    return area;
}

unsigned char fill_byte(stg_area area) {
    return area->zero_fill ? 0x00 : 0xFF;
}

// A new chunk with room for len8 bytes, pushed on the chain; the area's lock
// is held.  Null when the heap is exhausted (the area is left as it was).
stg_chunk* new_chunk(stg_area area, std::uint32_t len8, bool nr) {
    std::uint32_t c;
    if (area->newest == nullptr) {
        c = area->initial_size;
    } else if (area->growth > 0.0f) {
        // With an increment set, the second chunk takes it as its planned size and growth applies
        // from the third on; without one, growth applies from the second.
        if (area->incr_set && area->newest->older == nullptr) {
            c = area->increment;
        } else {
            float grown = static_cast<float>(area->newest->size) * area->growth;
            c = grown >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(grown);
        }
    } else {
        c = area->increment;
    }
    std::uint32_t f = std::min(c, chunk_cap);
    std::uint64_t size = f;
    // A request over 70 percent of the planned size is added on top. With 1000 planned, 800 bytes
    // give a chunk of 1800, while 600 bytes fit in the 1000. Either way the chunk has room for the
    // request.
    if (static_cast<double>(len8) > 0.7 * static_cast<double>(f)) size += len8;
    size = round8(size);
    if (size > 0xFFFFFFF0u) {
        no_memory();
        return nullptr;
    }
    auto* chunk = static_cast<stg_chunk*>(heap_malloc(sizeof(stg_chunk), nr));
    if (chunk == nullptr) return nullptr;
    auto* data = static_cast<unsigned char*>(heap_malloc(static_cast<std::uint32_t>(size), nr));
    if (data == nullptr) {
        heap_free(chunk, nr);
        return nullptr;
    }
    bool first = area->newest == nullptr;
    if (!(first && area->incr_set)) area->nominal += f;
    // check_fill expects this byte in unused space, and allocations from a zero-fill area get
    // their zeros from here, as area_alloc itself clears nothing.
    std::memset(data, fill_byte(area), size);
    chunk->used = 0;
    chunk->size = static_cast<std::uint32_t>(size);
    chunk->data = data;
    chunk->older = area->newest;
    if (traced(4, nr))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_CHUNK_CREATED, addr(area), addr(chunk),
                   chunk->size);
    area->newest = chunk;
    return chunk;
}

bool fits(const stg_chunk* c, std::uint32_t len8) {
    return static_cast<std::uint64_t>(c->used) + len8 <= c->size;
}

// Unused chunk space should still hold the fill byte, so a different one points to a stray write.
// With level 2 traced the whole rest of the chunk is examined, otherwise just the len8 bytes about
// to go out. The first bad byte is reported and ends the check.
void check_fill(stg_area area, const stg_chunk* chunk, std::uint32_t len8) {
    std::uint32_t n = traced(2, false) ? chunk->size - chunk->used : len8;
    const unsigned char fill = fill_byte(area);
    const unsigned char* p = chunk->data + chunk->used;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (p[i] != fill) {
            imsg_print(IMSG_ERROR, &_stg_ks_msg_table, MSG_AREA_CORRUPTED, addr(area), addr(p + i));
            return;
        }
    }
}

void* area_alloc(stg_area area, std::uint32_t len, bool nr) {
    if (area == STG_AREA_HEAP) return heap_malloc(len, nr);
    PFM_ASSERT(area != STG_AREA_NULL);
    std::uint64_t len8_wide = round8(len);
    if (len8_wide > 0xFFFFFFF0u) {
        no_memory();
        return nullptr;
    }
    auto len8 = static_cast<std::uint32_t>(len8_wide);
    crit_lock l(&area->lock);
    stg_chunk* chunk = nullptr;
    // The newest chunk is tried first. Only when it is too full are the older ones searched, so
    // room left in them still serves small requests.
    if (area->newest != nullptr && fits(area->newest, len8)) {
        chunk = area->newest;
    } else {
        for (stg_chunk* c = area->newest != nullptr ? area->newest->older : nullptr; c != nullptr;
             c = c->older)
            if (fits(c, len8)) chunk = c;  // the oldest that fits wins
    }
    if (chunk == nullptr) chunk = new_chunk(area, len8, nr);
    if (chunk == nullptr) return nullptr;
    // Every trace level includes level 1, so a quiet area asks only once.
    bool checked = traced(1, nr);
    if (checked) check_fill(area, chunk, len8);
    void* block = chunk->data + chunk->used;
    // Lengths are multiples of 8, so each block starts at a multiple of 8 within its chunk. A zero
    // length takes no room, and the next call may return the same address.
    chunk->used += len8;
    if (checked && traced(5, nr))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_AREA_ALLOCATED, addr(area), addr(block),
                   len8);
    return block;
}

void free_chunk(stg_area area, stg_chunk* chunk, bool nr) {
    if (traced(4, nr))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_CHUNK_FREEING, addr(area), addr(chunk));
    heap_free(chunk->data, nr);
    heap_free(chunk, nr);
}

// Releases the chunks from the newest down. With keep_first non-zero the walk stops at the oldest,
// which is emptied for reuse, so pointers into the area are void in both cases.
void free_area(stg_area area, int keep_first, bool nr) {
    if (!real_area(area)) return;
    crit_lock l(&area->lock);
    if (traced(4, nr)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_AREA_CLEARING, addr(area));
    stg_chunk* c = area->newest;
    while (c != nullptr && (keep_first == 0 || c->older != nullptr)) {
        stg_chunk* older = c->older;
        free_chunk(area, c, nr);
        c = older;
    }
    area->newest = c;  // the oldest when kept, else null
    if (c != nullptr) {
        c->used = 0;
        // Refilled so that check_fill finds the space as in a new chunk and a zero-fill area hands
        // out zeros again.
        std::memset(c->data, fill_byte(area), c->size);
        area->nominal = area->incr_set ? 0 : area->initial_size;
    } else {
        area->nominal = 0;
    }
}

// Order matters: the area leaves the table first so that no dump can reach it, then the chunks go,
// then the lock, which free_area has released, then the record. The handle becomes null, which
// makes a second call through it do nothing. No other thread may be using the area by then.
void delete_area(stg_area* handle, bool nr) {
    if (handle == nullptr || !real_area(*handle)) return;
    stg_area area = *handle;
    if (traced(4, nr)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, MSG_AREA_DELETING, addr(area));
    unregister_area(area);
    free_area(area, 0, nr);
    zephthread_mutex_destroy(&area->lock);
    heap_free(area, nr);
    *handle = STG_AREA_NULL;
}

void dump_locked(stg_area area) {
    unsigned long allocd = 0, used = 0;
    int chunks = 0;
    for (const stg_chunk* c = area->newest; c != nullptr; c = c->older) {
        allocd += c->size;
        used += c->used;
        ++chunks;
    }
    imsg_print(IMSG_OK, &_stg_ks_msg_table, MSG_DUMP_AREA, addr(area), allocd, used, chunks,
               static_cast<unsigned long>(area->initial_size),
               static_cast<unsigned long>(area->increment),
               static_cast<unsigned long>(area->nominal), static_cast<double>(area->growth));
    for (const stg_chunk* c = area->newest; c != nullptr; c = c->older)
        imsg_print(IMSG_OK, &_stg_ks_msg_table, MSG_DUMP_CHUNK, addr(c),
                   static_cast<unsigned long>(c->size), static_cast<unsigned long>(c->used),
                   addr(c->data), addr(c->older));
}

}  // namespace

// ---- Public entries --------------------------------------------------------

stg_area stg_create_area(std::uint32_t initial_size) {
    return create_area(initial_size, false);
}
// Blocks made by the _nr calls are unguarded, since traced answers false for them, but running out
// of memory is still reported.
stg_area stg_create_area_nr(std::uint32_t initial_size) {
    return create_area(initial_size, true);
}

// Counts for chunks made from now on; with growth set as well, it governs just the second chunk.
void stg_set_incr(stg_area area, std::uint32_t increment) {
    if (!real_area(area)) return;
    crit_lock l(&area->lock);
    area->increment = increment;
    area->incr_set = 1;
}

void stg_set_growth(stg_area area, double factor) {
    // Written as a negation so that NaN is refused along with factors of 1 or less.
    if (!real_area(area) || !(factor > 1.0)) return;
    crit_lock l(&area->lock);
    area->growth = static_cast<float>(factor);
}

// Changes no chunk by itself: the zeros appear in new chunks and in the kept one when free_area
// refills it. Call it before the first allocation, so that the area's chunks and check_fill agree
// on the fill byte.
void stg_set_zero(stg_area area) {
    if (!real_area(area)) return;
    crit_lock l(&area->lock);
    area->zero_fill = 1;
}

void* stg_alloc(stg_area area, std::uint32_t len) {
    return area_alloc(area, len, false);
}
void* stg_alloc_nr(stg_area area, std::uint32_t len) {
    return area_alloc(area, len, true);
}

char* stg_area_strdup(stg_area area, const char* str) {
    if (str == nullptr) return nullptr;
    std::size_t n = std::strlen(str) + 1;
    // Checked before the cast, which would drop the high bits and give a block too short for the
    // copy below.
    if (n > 0xFFFFFFF0u) {
        no_memory();
        return nullptr;
    }
    auto* copy = static_cast<char*>(stg_alloc(area, static_cast<std::uint32_t>(n)));
    if (copy != nullptr) std::memcpy(copy, str, n);
    return copy;
}

void stg_free_area(stg_area area, int keep_first) {
    free_area(area, keep_first, false);
}
void stg_free_area_nr(stg_area area, int keep_first) {
    free_area(area, keep_first, true);
}
void stg_delete_area(stg_area* area) {
    delete_area(area, false);
}
void stg_delete_area_nr(stg_area* area) {
    delete_area(area, true);
}

void stg_dump_area(stg_area area) {
    if (!real_area(area)) return;
    crit_lock l(&area->lock);
    dump_locked(area);
}

void stg_dump() {
    // stg_area_crit does not inhibit raises by itself, so the inhibit is taken by hand around the
    // whole walk.
    pfm_inhibit();
    {
        crit_lock l(&stg_area_crit);
        for (std::uint32_t slot = 0; table.areas != nullptr && slot < table.words * 32; ++slot) {
            if (!bit_set(slot) || slot >= table.capacity) continue;
            stg_area area = table.areas[slot];
            // Table lock first, area lock second. Code that holds an area's lock must not take
            // stg_area_crit, or the two could deadlock.
            crit_lock al(&area->lock);
            dump_locked(area);
        }
    }
    pfm_enable();
}

void* stg_malloc(std::uint32_t len) {
    return heap_malloc(len, false);
}
void* stg_realloc(void* block, std::uint32_t len) {
    return heap_realloc(block, len, false);
}
void stg_free(void* block) {
    heap_free(block, false);
}

char* stg_strdup(const char* str) {
    if (str == nullptr) return nullptr;
    std::size_t n = std::strlen(str) + 1;
    if (n > 0xFFFFFFF0u) {
        no_memory();
        return nullptr;
    }
    auto* copy = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(n)));
    if (copy != nullptr) std::memcpy(copy, str, n);
    return copy;
}

// ---- Growable arrays -------------------------------------------------------

namespace {

// Lays out a 16-byte header, the elements and 8 spare bytes, and returns the address of the first
// element: 10 elements of 4 bytes take 16 + 40 + 8 = 64. The elements themselves are not set here.
void* array_block(stg_area owner, std::uint32_t elsize, std::uint64_t capacity) {
    std::uint64_t bytes = 0;
    if (capacity > 0xFFFFFFFFu || __builtin_mul_overflow(capacity, std::uint64_t{elsize}, &bytes) ||
        bytes + array_header + array_spare > 0xFFFFFFF0u) {
        no_memory();
        return nullptr;
    }
    bytes += array_header + array_spare;
    auto* block = static_cast<unsigned char*>(stg_alloc(owner, static_cast<std::uint32_t>(bytes)));
    if (block == nullptr) return nullptr;
    auto* hdr = reinterpret_cast<stg_array*>(block);
    hdr->capacity = static_cast<std::uint32_t>(capacity);
    hdr->elsize = elsize;
    hdr->area = owner;
    return block + array_header;
}

}  // namespace

void* stg_array_create(stg_area owner, std::uint32_t elsize, std::uint32_t capacity) {
    PFM_ASSERT(owner != STG_AREA_NULL);
    return array_block(owner, elsize, capacity);
}

stg_array* stg_array_header(void* elems) {
    return reinterpret_cast<stg_array*>(static_cast<unsigned char*>(elems) - array_header);
}

const stg_array* stg_array_header(const void* elems) {
    return reinterpret_cast<const stg_array*>(static_cast<const unsigned char*>(elems) -
                                              array_header);
}

std::uint32_t stg_array_capacity(const void* elems) {
    return stg_array_header(elems)->capacity;
}

// Returns an array in which index is valid. Growth moves the elements, so the caller must go on
// with the returned pointer; on null the old array is intact.
void* stg_array_ensure(void* elems, std::uint32_t index) {
    stg_array* hdr = stg_array_header(elems);
    if (index < hdr->capacity) return elems;
    // At least doubles: capacity 10 with index 10 gives 20, with index 35 it gives 36. The 64-bit
    // arithmetic keeps both from wrapping, and array_block refuses a capacity beyond 32 bits.
    std::uint64_t cap = std::max<std::uint64_t>(2ull * hdr->capacity, std::uint64_t{index} + 1);
    void* grown = array_block(hdr->area, hdr->elsize, cap);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, elems, static_cast<std::size_t>(hdr->capacity) * hdr->elsize);
    // An array in an area cannot give its old block back; that stays in its chunk until the area
    // is freed.
    if (hdr->area == STG_AREA_HEAP) stg_free(hdr);
    return grown;
}

// Grows the array as needed, then copies the element in. On ENOMEM *elems is untouched. elem must
// not point into the array, whose old block may be freed by the growth before the copy.
int stg_array_store(void** elems, std::uint32_t index, const void* elem) {
    void* arr = stg_array_ensure(*elems, index);
    if (arr == nullptr) return ENOMEM;
    *elems = arr;
    std::uint32_t elsize = stg_array_header(arr)->elsize;
    std::memcpy(static_cast<unsigned char*>(arr) + static_cast<std::size_t>(index) * elsize, elem,
                elsize);
    return 0;
}

void stg_array_free(void* elems) {
    if (elems == nullptr) return;
    stg_array* hdr = stg_array_header(elems);
    if (hdr->area == STG_AREA_HEAP) stg_free(hdr);
}

// ---- Diagnostics -----------------------------------------------------------

void stg_area_get_info(stg_area area, stg_area_info* info) {
    *info = stg_area_info{};
    if (!real_area(area)) return;
    crit_lock l(&area->lock);
    info->initial_size = area->initial_size;
    info->increment = area->increment;
    info->nominal = area->nominal;
    info->growth = area->growth;
    info->slot = area->slot;
    for (const stg_chunk* c = area->newest; c != nullptr; c = c->older) {
        ++info->chunks;
        info->allocd += c->size;
        info->used += c->used;
    }
}

// n counts from the newest chunk, which is 0; past the oldest the result is -1. Null outputs are
// skipped. The data pointer is good only until the chunk is released.
int stg_area_chunk(stg_area area, int n, std::uint32_t* size, std::uint32_t* used, void** data) {
    if (!real_area(area) || n < 0) return -1;
    crit_lock l(&area->lock);
    const stg_chunk* c = area->newest;
    for (int i = 0; i < n && c != nullptr; ++i) c = c->older;
    if (c == nullptr) return -1;
    if (size != nullptr) *size = c->size;
    if (used != nullptr) *used = c->used;
    if (data != nullptr) *data = c->data;
    return 0;
}

// Counts the taken bits of the table, so an area that works unlisted is missing from the number.
int stg_area_count() {
    crit_lock l(&stg_area_crit);
    int n = 0;
    for (std::uint32_t w = 0; table.bits != nullptr && w < table.words; ++w)
        n += __builtin_popcount(table.bits[w]);
    return n;
}

// Null puts the C library's functions back. The guard record notes a block's mode, not its
// allocator, so blocks alive across a swap are resized and freed by the new functions; swap while
// none are alive, or with functions that accept the old blocks.
void stg_set_system_allocator(const stg_system_allocator* allocator) {
    sys_malloc.store(allocator != nullptr ? allocator->malloc_fn : std::malloc);
    sys_realloc.store(allocator != nullptr ? allocator->realloc_fn : std::realloc);
    sys_free.store(allocator != nullptr ? allocator->free_fn : std::free);
}
