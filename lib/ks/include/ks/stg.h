// Storage areas and the guarded heap.
//
// A storage area is an arena: blocks are carved one after another out of
// large chunks, never released one by one, and go together when the area is
// cleared (stg_free_area) or deleted (stg_delete_area).  Every block is
// 8-byte aligned and carries no header.  The fresh bytes of a chunk hold the
// area's fill byte (0xFF, or 0x00 after stg_set_zero).
//
// The guarded heap (stg_malloc, stg_realloc, stg_free, stg_strdup) hands out
// single blocks that their owner frees.  While "ks/stg" is traced at level 1
// or more every new block gets a guard header and trailer, checked when the
// block is reallocated or freed, and is scrubbed when freed.  Each block
// keeps the mode it was allocated in, so a change of the tracing state in
// between can never release a block the wrong way.
//
// Exhaustion prints "No more memory available." as an error, sets errno to
// ENOMEM and returns null; it never raises.
//
// The _nr forms print no trace line and run no overwrite check; the thread
// layer keeps its per-thread storage with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/imsg.h"

struct stg_area_rec;
using stg_area = stg_area_rec*;

#define STG_AREA_NULL (static_cast<stg_area>(nullptr))
// The heap marker: stg_alloc on it takes a guarded-heap block (freed with
// stg_free); a growable array owned by it lives on the heap.
#define STG_AREA_HEAP (reinterpret_cast<stg_area>(std::uintptr_t{1}))

// The storage messages ("ks_lib", "ks/stg", set 6, 14 messages).
extern const imsg_msg_table _stg_ks_msg_table;

// ---- Areas -----------------------------------------------------------------

// A new empty area; null when its record cannot be allocated.  Chunk sizes:
// the first chunk has the initial size, later ones the increment (the initial
// size unless stg_set_incr changed it) or, with a growth factor, the newest
// chunk's size times the factor; each is capped at 102,400 bytes, and a
// request over seven tenths of that gets room of its own beside it.
stg_area stg_create_area(std::uint32_t initial_size);
stg_area stg_create_area_nr(std::uint32_t initial_size);
// Size of later chunks (the first keeps the initial size).
void stg_set_incr(stg_area area, std::uint32_t increment);
// Chunks grow by the factor (over 1.0; 1.0 or less is ignored).
void stg_set_growth(stg_area area, double factor);
// Fill fresh chunk bytes with 0x00 instead of 0xFF; call before the first block.
void stg_set_zero(stg_area area);

// A block of len bytes (8-byte aligned, len rounded up to a multiple of 8);
// from the guarded heap for STG_AREA_HEAP.  Null on exhaustion.
void* stg_alloc(stg_area area, std::uint32_t len);
void* stg_alloc_nr(stg_area area, std::uint32_t len);
// A copy of str in the area; null for a null string or on exhaustion.
char* stg_area_strdup(stg_area area, const char* str);

// Releases every block.  keep_first != 0 keeps the oldest chunk, emptied.
void stg_free_area(stg_area area, int keep_first);
void stg_free_area_nr(stg_area area, int keep_first);
// Releases the area and sets *area to STG_AREA_NULL.  No other thread may
// use the area meanwhile.
void stg_delete_area(stg_area* area);
void stg_delete_area_nr(stg_area* area);

// Summary line and one line per chunk, as plain output.
void stg_dump_area(stg_area area);
// The same for every area alive, in table-slot order.
void stg_dump();

// ---- Guarded heap ----------------------------------------------------------

// A block of len bytes (1 for 0), null on exhaustion.
void* stg_malloc(std::uint32_t len);
// The block resized (1 byte for 0); null in makes a new block.  On
// exhaustion null and the old block stays valid.
void* stg_realloc(void* block, std::uint32_t len);
// Releases a block of stg_malloc / stg_realloc / stg_strdup; null is ignored.
void stg_free(void* block);
// A heap copy of str (not null); null on exhaustion.
char* stg_strdup(const char* str);

// ---- Growable arrays -------------------------------------------------------

// The header in front of an array's elements (16 bytes; the elements start
// on an 8-byte boundary right behind it).
struct stg_array {
    std::uint32_t capacity;
    std::uint32_t elsize;
    stg_area area;  // owner: an area, or STG_AREA_HEAP
};

// A new array of capacity elements of elsize bytes from owner; returns the
// address of the first element (contents not set), null on exhaustion.
void* stg_array_create(stg_area owner, std::uint32_t elsize, std::uint32_t capacity);
// The header of the array whose first element is at elems.
stg_array* stg_array_header(void* elems);
const stg_array* stg_array_header(const void* elems);
std::uint32_t stg_array_capacity(const void* elems);
// Makes room for index: when index >= capacity, a new block from the same
// owner of capacity max(2 * capacity, index + 1) gets the old elements; the
// old block is freed when the owner is the heap.  Returns the (possibly new)
// first element, null on exhaustion (the array is then left as it was).
void* stg_array_ensure(void* elems, std::uint32_t index);
// Copies one element (elsize bytes from elem) to index, growing first as
// stg_array_ensure does; *elems is updated.  0, or ENOMEM when it could not
// grow.
int stg_array_store(void** elems, std::uint32_t index, const void* elem);
// Frees a heap array; an array in an area goes with its area.  Null is ignored.
void stg_array_free(void* elems);

// ---- Diagnostics -----------------------------------------------------------

// Figures of one area, for tests and tools.
struct stg_area_info {
    std::uint32_t initial_size;
    std::uint32_t increment;
    std::uint32_t nominal;  // the "des" figure of the dump
    float growth;
    std::uint32_t slot;
    int chunks;
    std::uint32_t allocd;  // sum of chunk sizes
    std::uint32_t used;    // sum of used offsets
};
void stg_area_get_info(stg_area area, stg_area_info* info);
// Size and used offset of the area's n-th chunk, newest first (n = 0); 0 when
// there is such a chunk, else -1.
int stg_area_chunk(stg_area area, int n, std::uint32_t* size, std::uint32_t* used, void** data);
// Number of areas registered in the area table.
int stg_area_count();
