// A small cache keyed by the caller's keys, bounded by a byte budget and
// evicting the least recently used entries.
//
// The dump and load programs remember with it which strings they have
// already written or read: they copy keys and data into the entries and
// hash and compare the keys with functions of their own.
//
//     db_cache* c = db__cache_alloc(4093, 512 * 1024, 1, 1, hash, equal, nullptr);
//     void* found = nullptr;
//     if (db__cache_find_entry(c, key, &found)) {
//         ... *static_cast<value_t*>(found) ...
//     } else {
//         void** data = nullptr;
//         db__cache_add_entry(c, key, key_len, sizeof value, nullptr, &data);
//         std::memcpy(*data, &value, sizeof value);
//     }
//     db__cache_free(&c);
//
// An entry is charged key length + data length + 8 bytes.  Adding charges
// the new entry first and then evicts from the least recently used end
// while the charges exceed the budget, so an entry larger than the budget
// empties the cache and is still added.  A find that hits moves its entry
// to the most recently used end.  Adding does not look for an equal key: a
// newer entry hides an older equal one, which stays until it is evicted.
//
// A cache belongs to one thread.  An allocation that fails is an internal
// error.
#pragma once

#include <cstdint>

// key -> hash value; (key, entry's key) -> nonzero when equal; (entry's key,
// entry's data) on eviction and at free.
using db_cache_hash_fn = std::uint32_t (*)(const void* key);
using db_cache_compare_fn = int (*)(const void* key, const void* entry_key);
using db_cache_free_fn = void (*)(void* entry_key, void* entry_data);

// An entry: its links, its charge and where its key and data are; then,
// when copied, the key bytes and, at the next multiple of 8 bytes, room for
// the data bytes.
struct db_cache_entry {
    db_cache_entry* older;  // towards the least recently used end
    db_cache_entry* newer;  // towards the most recently used end
    db_cache_entry* chain;  // next in its bucket
    std::uint32_t hash;     // of its key: compared before the key, and its bucket
    std::uint64_t charge;
    void* data;
    void* key;
};

struct db_cache {
    std::uint32_t bucket_count;  // at least 1
    std::uint32_t bucket_mask;   // bucket_count - 1 for a power of two above 1, else 0
    std::uint32_t budget;
    db_cache_hash_fn hash;
    db_cache_compare_fn compare;
    db_cache_free_fn free_entry;  // or null
    db_cache_entry** buckets;
    db_cache_entry* mru;
    db_cache_entry* lru;
    std::uint64_t bytes_in_use;  // charges of the entries (and of one being added)
    std::uint64_t largest_charge;
    std::uint32_t entries;
    std::uint64_t probes;
    std::uint64_t hits;
    int copy_keys;
    int copy_data;
};

db_cache* db__cache_alloc(int bucket_count, std::uint32_t budget, int copy_keys, int copy_data,
                          db_cache_hash_fn hash, db_cache_compare_fn compare,
                          db_cache_free_fn free_entry);
// Adds an entry and hands out the addresses of its key and data pointers
// (either out may be null).  With copied data the caller writes the data
// into the room the data pointer points at; without, it stores a pointer of
// its own in the data pointer.
void db__cache_add_entry(db_cache* c, const void* key, std::uint32_t key_len,
                         std::uint32_t data_len, void*** key_out, void*** data_out);
// 1 and the entry's data pointer when the key is there, else 0.
int db__cache_find_entry(db_cache* c, const void* key, void** data_out);
void db__cache_stats(const db_cache* c, std::uint64_t* bytes_in_use, std::uint64_t* largest_charge,
                     std::uint32_t* entries, std::uint64_t* probes, std::uint64_t* hits);
// Calls the free callback on every entry, frees the cache, *c becomes null.
void db__cache_free(db_cache** c);
