// Chained hash tables mapping keys to fixed-size data records.
//
// A table lives wholly in its own storage area (record, cells, copied keys),
// apart from its bucket array on the guarded heap, so hash_delete_ht releases
// every entry at once.  The bucket count is the first of a list of primes at
// or above the size asked (at most 1,048,573) and, with a growth factor set,
// grows to the next prime when the entries outnumber factor x buckets.
//
// Keys come in three kinds, each with its family of calls: integers
// (HASH_KEY_INT), null-terminated strings (HASH_KEY_STR) and byte strings of
// a fixed length (HASH_KEY_FLEN).  Every entry call returns an int and hands
// out the entry's key and the address of its data record, which the caller
// fills or reads in place:
//
//   enter   1: present, nothing changes    0: a new entry (data zeroed, or
//                                             the bytes of a removed entry)
//   lookup  1: present                     0: absent, both outs null
//   free    1: removed (key and data stay  0: absent, both outs null
//              readable until the next entry is made)
//
// A null string or byte-string key is reported ("Unexpected error in hash
// package.") and the call returns -1 with both outs null.  When a new cell
// cannot be allocated, enter prints "Out of memory" and raises ENOMEM; the
// table is left as it was.
//
// A table takes no lock: callers serialise all use of one table.
#pragma once

#include <cstdint>

#include "ks/list.h"
#include "ks/stg.h"

enum hash_key_kind_t {
    HASH_KEY_INT = 0,
    HASH_KEY_STR = 1,
    HASH_KEY_FLEN = 2,
};

// A hash function takes a pointer to the key (for integer keys the address
// of the integer, for string keys the string, for fixed-length keys the key
// bytes); a compare function takes a stored key and a probe key in the same
// form and returns non-zero when they are equal.
using hash_key_fn_t = std::uint32_t (*)(const void* key);
using hash_compare_fn_t = int (*)(const void* stored, const void* probe);

// A cell: one entry.  In an ordered table two insertion-order links come in
// front of it.  The data record follows the cell on an 8-byte boundary.
struct hash_cell {
    hash_cell* next;  // bucket chain
    union {
        long i;         // HASH_KEY_INT
        const void* p;  // the string or key bytes (the caller's, or the table's copy)
    } key;
    std::uint32_t hval;  // full hash value, before reduction to a bucket
};

struct hash_table {
    hash_cell** buckets;
    stg_area area;
    std::uint32_t count;
    hash_cell* first_cell;  // insertion order (ordered tables)
    hash_cell* last_cell;
    hash_cell* free_cells;
    std::uint32_t data_bytes;
    std::uint32_t key_bytes;
    std::uint32_t bucket_count;
    std::uint32_t limit;   // growth factor; 0 keeps the bucket count
    std::uint32_t climit;  // limit x bucket count
    int key_kind;
    int copy_keys;
    int ordered;
    hash_key_fn_t hash_fn;
    hash_compare_fn_t compare_fn;
    // Private: the constant that reduces a hash value modulo bucket_count by
    // multiplication (kept with bucket_count by the table's own code).
    std::uint64_t bucket_reduce;
};

// A walk's position, owned by the caller through a pointer that is null
// before the first call and set back to null when the walk ends.
struct hash_scan {
    std::uint32_t bucket;
    hash_cell* cell;
};

inline constexpr int HASH_PRIME_COUNT = 30;
extern const std::uint32_t hash_prime_sizes[HASH_PRIME_COUNT];
inline constexpr std::uint32_t HASH_MAX_BUCKETS = 1048573;

// ---- creation and settings -------------------------------------------------

// Null when memory runs out ("Out of memory" is printed).  Null functions
// take the kind's defaults (fixed-length keys: the built-in byte hash and a
// byte comparison).
hash_table* hash_create_ht(std::uint32_t size, std::uint32_t data_bytes, int key_kind,
                           int copy_keys, std::uint32_t key_bytes, hash_key_fn_t hash_fn,
                           hash_compare_fn_t compare_fn);
hash_table* hash_int_create(std::uint32_t size, std::uint32_t data_bytes);
hash_table* hash_str_create(std::uint32_t size, std::uint32_t data_bytes, int copy_keys);
hash_table* hash_flen_create(std::uint32_t size, std::uint32_t data_bytes, int copy_keys,
                             std::uint32_t key_bytes);
hash_table* hash_flen_create_with_fns(std::uint32_t size, std::uint32_t data_bytes, int copy_keys,
                                      std::uint32_t key_bytes, hash_key_fn_t hash_fn,
                                      hash_compare_fn_t compare_fn);
// Settings, made right after creation.
void hash_str_ignore_spaces(hash_table* t);
void hash_set_dynamic(hash_table* t, std::uint32_t factor);
void hash_set_order(hash_table* t);
// Grows the bucket array one step now.
void hash_resize(hash_table* t);
std::uint32_t hash_get_key_bytes(const hash_table* t);
// Frees everything and sets *t to null; a null handle is ignored.
void hash_delete_ht(hash_table** t);

// ---- key functions ---------------------------------------------------------

std::uint32_t hash_int_hash_key_fn(const void* key);
int hash_int_compare_keys_fn(const void* stored, const void* probe);
std::uint32_t hash_str_hash_key_fn(const void* key);
int hash_str_compare_keys_fn(const void* stored, const void* probe);
std::uint32_t hash_str_hash_key_ignore_whitespace_fn(const void* key);
int hash_str_compare_keys_ignore_whitespace_fn(const void* stored, const void* probe);
// The built-in hash of fixed-length keys over key_bytes bytes.
std::uint32_t hash_flen_hash_bytes(const void* key, std::uint32_t key_bytes);

// ---- entries ---------------------------------------------------------------
// Out-arguments may be null when not wanted.

int hash_int_enter(hash_table* t, long key, long** key_out, void** data_out);
int hash_int_lookup(hash_table* t, long key, long** key_out, void** data_out);
int hash_int_free(hash_table* t, long key, long** key_out, void** data_out);

int hash_str_enter(hash_table* t, const char* key, const char** key_out, void** data_out);
int hash_str_lookup(hash_table* t, const char* key, const char** key_out, void** data_out);
int hash_str_free(hash_table* t, const char* key, const char** key_out, void** data_out);
// Enters every string of the list; 1 when all were present (or the list is
// empty), 0 when at least one entry is new.
int hash_str_enter_list(hash_table* t, list_t* strings);

int hash_flen_enter(hash_table* t, const void* key, const void** key_out, void** data_out);
int hash_flen_lookup(hash_table* t, const void* key, const void** key_out, void** data_out);
int hash_flen_free(hash_table* t, const void* key, const void** key_out, void** data_out);

// ---- walks -----------------------------------------------------------------
// 1 while an entry is handed out; 0 at the end (outs null, cursor freed and
// null).  Entries made or removed during a walk may or may not be seen; the
// current entry must not be removed.

int hash_int_next(hash_table* t, hash_scan** cursor, long** key_out, void** data_out);
int hash_str_next(hash_table* t, hash_scan** cursor, const char** key_out, void** data_out);
int hash_flen_next(hash_table* t, hash_scan** cursor, const void** key_out, void** data_out);
int hash_int_next_in_order(hash_table* t, hash_scan** cursor, long** key_out, void** data_out);
int hash_str_next_in_order(hash_table* t, hash_scan** cursor, const char** key_out,
                           void** data_out);
int hash_flen_next_in_order(hash_table* t, hash_scan** cursor, const void** key_out,
                            void** data_out);
// The untyped walks: the next cell, null at the end.
hash_cell* hash_next(hash_table* t, hash_scan** cursor);
hash_cell* hash_next_in_order(hash_table* t, hash_scan** cursor);
// Ends a walk early; a null cursor is ignored.
void hash_term_scan(hash_scan** cursor);

// The data record of a cell.
void* hash_cell_data(hash_cell* cell);

// ---- diagnostics (standard output) -----------------------------------------

void hash_dump_stats(const hash_table* t);
void hash_dump(const hash_table* t);
