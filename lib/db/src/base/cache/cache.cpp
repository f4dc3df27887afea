// The hash cache with a byte budget.
#include "base/cache/cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/core/err.h"
#include "ks/imsg.h"
#include "ks/trace.h"

namespace {

// Keeps entries that are linked twice: in a bucket chain for look-up by hash, and in a list
// ordered by last use for eviction. Adding charges the new entry, evicts from the old end until
// the budget holds, and only then allocates and links it. A find that hits moves its entry to the
// front of the use list, so both paths keep the order that eviction relies on. Each entry is a
// single malloc block that also holds any copied key and data, so one free releases it all.
constexpr std::uint64_t entry_overhead = 8;  // charged beside key and data

// Rounds up to a multiple of 8: 13 becomes 20, and clearing the low three bits gives 16; 0 and 16
// stay as they are.
std::size_t round8(std::size_t n) {
    return (n + 7) & ~static_cast<std::size_t>(7);
}

// With 8 buckets the mask is 7 and hash 29 lands in bucket 29 & 7 = 5. With 4093 the mask is 0 and
// hash 5000 lands in 5000 % 4093 = 907. A single bucket also has mask 0, and the remainder is then
// 0.
std::uint32_t bucket_of(const db_cache* c, std::uint32_t hash) {
    return c->bucket_mask != 0 ? hash & c->bucket_mask : hash % c->bucket_count;
}

void unlink_lru(db_cache* c, db_cache_entry* e) {
    if (e->newer != nullptr) {
        e->newer->older = e->older;
    } else {
        c->mru = e->older;
    }
    if (e->older != nullptr) {
        e->older->newer = e->newer;
    } else {
        c->lru = e->newer;
    }
    e->older = nullptr;
    e->newer = nullptr;
}

void push_mru(db_cache* c, db_cache_entry* e) {
    e->newer = nullptr;
    e->older = c->mru;
    if (c->mru != nullptr) {
        c->mru->newer = e;
    } else {
        c->lru = e;
    }
    c->mru = e;
}

// Walks the links rather than the entries, so the head of a bucket needs no special case. The
// stored hash must be unchanged since the entry was added, or the wrong chain is searched.
void unlink_chain(db_cache* c, db_cache_entry* e) {
    db_cache_entry** at = &c->buckets[bucket_of(c, e->hash)];
    while (*at != nullptr && *at != e) at = &(*at)->chain;
    DB_ASSERT(*at == e);
    *at = e->chain;
}

// Needs at least one entry in the cache, since lru is used unchecked.
void evict_lru(db_cache* c, bool tracing) {
    db_cache_entry* e = c->lru;
    unlink_lru(c, e);
    unlink_chain(c, e);
    c->bytes_in_use -= e->charge;
    // Runs before the free because a copied key and data lie inside the entry's own block.
    if (c->free_entry != nullptr) c->free_entry(e->key, e->data);
    if (tracing)
        imsg_print(IMSG_TRACE, "shrink: dumping entry sized %#lx\n", -1,
                   static_cast<unsigned long>(e->charge));
    std::free(e);
    --c->entries;
}

}  // namespace

db_cache* db__cache_alloc(int bucket_count, std::uint32_t budget, int copy_keys, int copy_data,
                          db_cache_hash_fn hash, db_cache_compare_fn compare,
                          db_cache_free_fn free_entry) {
    DB_ASSERT(bucket_count >= 1 && hash != nullptr && compare != nullptr);
    auto* c = new (std::nothrow) db_cache{};
    if (c == nullptr) DB_INTERNAL_ERROR();
    const auto n = static_cast<std::uint32_t>(bucket_count);
    c->buckets = new (std::nothrow) db_cache_entry* [n] {};
    if (c->buckets == nullptr) DB_INTERNAL_ERROR();
    c->bucket_count = n;
    // n & (n - 1) clears the lowest set bit, so it is 0 just for powers of two: 8 & 7 is 0, 12 &
    // 11 is 8.
    c->bucket_mask = (n & (n - 1)) == 0 ? n - 1 : 0;
    c->budget = budget;
    c->hash = hash;
    c->compare = compare;
    c->free_entry = free_entry;
    c->copy_keys = copy_keys;
    c->copy_data = copy_data;
    return c;
}

void db__cache_add_entry(db_cache* c, const void* key, std::uint32_t key_len,
                         std::uint32_t data_len, void*** key_out, void*** data_out) {
    DB_ASSERT(c != nullptr);
    // The sum is made in 64 bits, so two large 32-bit lengths cannot wrap to a small charge.
    const std::uint64_t charge = std::uint64_t{key_len} + data_len + entry_overhead;
    // The new entry is charged but not yet linked, so the eviction below cannot pick it. With a
    // budget of 100, entries of 40 (oldest) and 50, and a new charge of 30, the total of 120 drops
    // to 80 after one eviction.
    c->bytes_in_use += charge;
    if (c->bytes_in_use > c->budget && c->entries > 0) {
        const bool tracing = imsg_get_desired_verbosity() >= 3 && imsg_should_trace("libdb", 3);
        while (c->bytes_in_use > c->budget && c->entries > 0) evict_lru(c, tracing);
    }
    const std::size_t key_room = c->copy_keys ? round8(key_len) : 0;
    const std::size_t size = sizeof(db_cache_entry) + key_room + (c->copy_data ? data_len : 0);
    auto* e = static_cast<db_cache_entry*>(std::malloc(size));
    if (e == nullptr) DB_INTERNAL_ERROR();
    unsigned char* room = reinterpret_cast<unsigned char*>(e + 1);
    e->charge = charge;
    if (charge > c->largest_charge) c->largest_charge = charge;
    if (c->copy_keys) {
        if (key_len != 0) std::memcpy(room, key, key_len);
        e->key = room;
    } else {
        e->key = const_cast<void*>(key);
    }
    e->data = c->copy_data ? room + key_room : nullptr;
    e->hash = c->hash(e->key);
    const std::uint32_t b = bucket_of(c, e->hash);
    // Going in at the head of the chain is what makes a find meet the newest of several equal keys
    // first.
    e->chain = c->buckets[b];
    c->buckets[b] = e;
    push_mru(c, e);
    ++c->entries;
    // These addresses point into the entry, so they are good only until it is evicted or the cache
    // is freed.
    if (key_out != nullptr) *key_out = &e->key;
    if (data_out != nullptr) *data_out = &e->data;
}

int db__cache_find_entry(db_cache* c, const void* key, void** data_out) {
    DB_ASSERT(c != nullptr);
    ++c->probes;
    const std::uint32_t hash = c->hash(key);
    for (db_cache_entry* e = c->buckets[bucket_of(c, hash)]; e != nullptr; e = e->chain) {
        // The compare function returns nonzero for equal keys, so 0 means go on along the chain.
        if (e->hash != hash || c->compare(key, e->key) == 0) continue;
        if (data_out != nullptr) *data_out = e->data;
        if (c->mru != e) {
            unlink_lru(c, e);
            push_mru(c, e);
        }
        ++c->hits;
        return 1;
    }
    return 0;
}

void db__cache_stats(const db_cache* c, std::uint64_t* bytes_in_use, std::uint64_t* largest_charge,
                     std::uint32_t* entries, std::uint64_t* probes, std::uint64_t* hits) {
    DB_ASSERT(c != nullptr);
    if (bytes_in_use != nullptr) *bytes_in_use = c->bytes_in_use;
    if (largest_charge != nullptr) *largest_charge = c->largest_charge;
    if (entries != nullptr) *entries = c->entries;
    if (probes != nullptr) *probes = c->probes;
    if (hits != nullptr) *hits = c->hits;
}

void db__cache_free(db_cache** cp) {
    db_cache* c = *cp;
    *cp = nullptr;
    if (c == nullptr) return;
    for (db_cache_entry* e = c->mru; e != nullptr;) {
        // Saved first, because the entry is gone after the free.
        db_cache_entry* older = e->older;
        if (c->free_entry != nullptr) c->free_entry(e->key, e->data);
        std::free(e);
        e = older;
    }
    delete[] c->buckets;
    delete c;
}
