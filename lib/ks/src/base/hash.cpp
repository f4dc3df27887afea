// Chained hash tables in a storage area of their own.
#include "ks/hash.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/pfm.h"
#include "ks/strutl.h"

// Maps integer, string or fixed-length keys to data blocks through chained buckets. The typed
// enter, lookup and free calls pass through int_op, str_op or flen_op into entry_op, which finds
// the key once and then links, reports or unlinks its cell. Cells and copied keys live in the
// table's own area, while the bucket array is a separate heap block so that grow can replace it.
// Removed cells go to a free list and are used again with their old bytes. Walks keep their place
// in a heap cursor that is released at the end. Nothing here locks, so callers sharing a table
// must serialise their calls.
const std::uint32_t hash_prime_sizes[HASH_PRIME_COUNT] = {
    1,        2,        3,        7,         17,        31,        61,      127,
    257,      509,      1021,     2053,      4093,      8191,      16381,   32771,
    65537,    131071,   262147,   524287,    1048573,   2097143,   4194301, 8388617,
    16777213, 33554467, 67108859, 134217757, 268435459, 536870909,
};

namespace {

// Links of an ordered table, just in front of each cell.
struct order_links {
    hash_cell* next;
    hash_cell* prev;
};

// Rounds up to a multiple of 8 so that the data behind the cell starts on an 8-byte offset: 20
// would become 24, and 24 stays 24.
constexpr std::uint32_t cell_header = (sizeof(hash_cell) + 7u) & ~7u;

order_links* links(hash_cell* c) {
    // Valid only for cells of an ordered table; other cells have no links in front, and this would
    // address foreign memory.
    return reinterpret_cast<order_links*>(c) - 1;
}

unsigned char* data_of(hash_cell* c) {
    return reinterpret_cast<unsigned char*>(c) + cell_header;
}

// h mod bucket_count without a division (exact for every 32-bit h and
// divisor; see Lemire, Kaser and Kurz, "Faster remainder by direct
// computation").
std::uint64_t reduce_constant(std::uint32_t divisor) {
    // The divisor must not be 0. For 1 the sum wraps to 0, which makes bucket_of answer 0 for any
    // hash, as it should.
    return ~std::uint64_t{0} / divisor + 1;
}

inline std::uint32_t bucket_of(const hash_table* t, std::uint32_t h) {
    // The product is meant to wrap: what remains is the fractional part of h / bucket_count,
    // scaled by 2^64. Multiplying it by the count leaves the remainder in the upper 64 bits. For 7
    // buckets and h 10 the fraction is 3/7, and times 7 gives bucket 3.
    std::uint64_t low = t->bucket_reduce * h;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * t->bucket_count) >>
                                      64);
}

// Count and constant must change together, or bucket_of would look in the wrong chains.
void set_bucket_count(hash_table* t, std::uint32_t n) {
    t->bucket_count = n;
    t->bucket_reduce = reduce_constant(n);
}

// The first prime of the list at or above n, looking at the first 29 only.
std::uint32_t prime_at_or_above(std::uint32_t n) {
    // 0 gives 1, 100 gives 127 and 128 gives 257; a request beyond the range gets the last prime
    // looked at.
    for (int i = 0; i < HASH_PRIME_COUNT - 1; ++i) {
        if (hash_prime_sizes[i] >= n) return hash_prime_sizes[i];
    }
    return hash_prime_sizes[HASH_PRIME_COUNT - 2];
}

void report_null_key() {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_HASH_UNEXPECTED);
}

// The default functions are called directly: the indirect call costs more
// than the work on the common int and string keys.
inline std::uint32_t hash_of(const hash_table* t, const void* key) {
    // This shortcut must give the same value as hash_int_hash_key_fn, which it stands in for.
    if (t->hash_fn == hash_int_hash_key_fn)
        return static_cast<std::uint32_t>(*static_cast<const long*>(key) >> 2);
    if (t->hash_fn == hash_str_hash_key_fn) return hash_str_hash_key_fn(key);
    if (t->hash_fn != nullptr) return t->hash_fn(key);
    // Without a hash function the key is hashed as key_bytes raw bytes, the counterpart of the
    // memcmp in keys_equal.
    return hash_flen_hash_bytes(key, t->key_bytes);
}

inline bool keys_equal(const hash_table* t, const void* stored, const void* probe) {
    if (t->compare_fn == hash_int_compare_keys_fn)
        return *static_cast<const long*>(stored) == *static_cast<const long*>(probe);
    if (t->compare_fn == hash_str_compare_keys_fn)
        return std::strcmp(static_cast<const char*>(stored), static_cast<const char*>(probe)) == 0;
    // A compare function answers non-zero for equal keys, the reverse of strcmp, and gets the
    // stored key first.
    if (t->compare_fn != nullptr) return t->compare_fn(stored, probe) != 0;
    // Each of the key_bytes counts, so padding inside a structure used as a key must be filled the
    // same way in stored and probe keys.
    return std::memcmp(stored, probe, t->key_bytes) == 0;
}

// The probe form of a cell's key: the address of the integer for int keys,
// the stored pointer otherwise.
const void* stored_key(hash_cell* c, int kind) {
    return kind == HASH_KEY_INT ? static_cast<const void*>(&c->key.i) : c->key.p;
}

// Result of one search. It carries what the following step needs: before lets remove_entry unlink
// without a second pass, and hval, set even on a miss, spares a new entry a second hashing.
struct found {
    hash_cell* cell;
    hash_cell* before;  // the cell before it in the chain, null at the head
    std::uint32_t hval;
};

found find(const hash_table* t, const void* probe) {
    found f{nullptr, nullptr, hash_of(t, probe)};
    hash_cell* prev = nullptr;
    for (hash_cell* c = t->buckets[bucket_of(t, f.hval)]; c != nullptr; c = c->next) {
        // Integer keys are compared directly. For the other kinds the stored hash is compared
        // first, so most unequal keys never reach the compare function. Keys that the compare
        // function calls equal must therefore also hash equal, or they are not found.
        bool match = t->key_kind == HASH_KEY_INT
                         ? keys_equal(t, &c->key.i, probe)
                         : c->hval == f.hval && keys_equal(t, c->key.p, probe);
        if (match) {
            f.cell = c;
            f.before = prev;
            return f;
        }
        prev = c;
    }
    return f;
}

// Moves the table to the next prime size, for example from 127 to 257 buckets. Cells are relinked,
// not copied, so pointers to keys and data stay good. At the largest size nothing happens.
void grow(hash_table* t) {
    if (t->bucket_count >= HASH_MAX_BUCKETS) return;
    std::uint32_t n = prime_at_or_above(t->bucket_count + 1);
    if (n > HASH_MAX_BUCKETS) n = HASH_MAX_BUCKETS;
    auto** nb =
        static_cast<hash_cell**>(stg_malloc(n * static_cast<std::uint32_t>(sizeof(hash_cell*))));
    if (nb == nullptr) return;  // keep the old array; lookups stay correct
    std::memset(nb, 0, n * sizeof(hash_cell*));
    // Kept apart from the table's own constant, because the table still describes the old array
    // until the move is finished.
    const std::uint64_t reduce = reduce_constant(n);
    for (std::uint32_t b = 0; b < t->bucket_count; ++b) {
        hash_cell* c = t->buckets[b];
        while (c != nullptr) {
            // Read before the cell is relinked, which overwrites next.
            hash_cell* next = c->next;
            // The same reduction as bucket_of, with the new size. It uses the stored hash, so keys
            // are neither read nor hashed again.
            std::uint32_t nbk = static_cast<std::uint32_t>(
                (static_cast<unsigned __int128>(reduce * c->hval) * n) >> 64);
            c->next = nb[nbk];
            nb[nbk] = c;
            c = next;
        }
    }
    stg_free(t->buckets);
    t->buckets = nb;
    set_bucket_count(t, n);
    // The entry limit follows the new size; with limit 0 it stays 0 and after_entry does not grow
    // the table.
    t->climit = n * t->limit;
}

[[noreturn]] void out_of_memory() {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OUT_OF_MEMORY);
    pfm_raise(ENOMEM);
    // pfm_raise returns only when it forwards a raise elsewhere; this thread
    // must not go on with a cell it does not have.
    PFM_PANIC();
}

// A cell for a new entry: a removed entry's cell (with its bytes) or a new
// zeroed one.  Nothing is linked yet, so a failure leaves the table as it was.
hash_cell* take_cell(hash_table* t) {
    hash_cell* c = t->free_cells;
    if (c != nullptr) {
        t->free_cells = c->next;
        // The data bytes are still those of the removed entry, so a caller that enters a key must
        // set them itself and cannot count on zeros.
        return c;
    }
    std::uint32_t size = cell_header + t->data_bytes;
    // An ordered table's cell gets its links in the same block: with 16 bytes of links the cell
    // starts at block + 16, and links() steps back to block.
    std::uint32_t front = t->ordered ? static_cast<std::uint32_t>(sizeof(order_links)) : 0;
    auto* block = static_cast<unsigned char*>(stg_alloc(t->area, front + size));
    if (block == nullptr) out_of_memory();
    std::memset(block, 0, front + size);
    return reinterpret_cast<hash_cell*>(block + front);
}

// Gives a cell back unused.
void return_cell(hash_table* t, hash_cell* c) {
    c->next = t->free_cells;
    t->free_cells = c;
}

// Links a cell as a new entry of hash value hval.
void link_cell(hash_table* t, hash_cell* c, std::uint32_t hval) {
    if (t->ordered) {
        order_links* l = links(c);
        // New entries go to the tail of the order list, so the ordered walk gives them in the
        // order they were entered.
        l->next = nullptr;
        l->prev = t->last_cell;
        if (t->last_cell != nullptr)
            links(t->last_cell)->next = c;
        else
            t->first_cell = c;
        t->last_cell = c;
    }
    c->hval = hval;
    std::uint32_t b = bucket_of(t, hval);
    // Goes to the head of its chain, so the newest entry of a bucket is met first.
    c->next = t->buckets[b];
    t->buckets[b] = c;
    ++t->count;
}

void after_entry(hash_table* t) {
    // With limit 2 and 7 buckets climit is 14: the 15th entry takes the table to 17 buckets and
    // climit to 34. Limit 0 keeps the size fixed.
    if (t->limit != 0 && t->count > t->climit && t->bucket_count < HASH_MAX_BUCKETS) grow(t);
}

// Takes the found cell out of the order list and its chain. f must come from a find on the table
// as it is now, since a stale before would cut the wrong link.
void remove_entry(hash_table* t, const found& f) {
    hash_cell* c = f.cell;
    if (t->ordered) {
        order_links* l = links(c);
        if (l->prev != nullptr)
            links(l->prev)->next = l->next;
        else
            t->first_cell = l->next;
        if (l->next != nullptr)
            links(l->next)->prev = l->prev;
        else
            t->last_cell = l->prev;
        l->next = l->prev = nullptr;
    }
    if (f.before != nullptr)
        f.before->next = c->next;
    else
        t->buckets[bucket_of(t, f.hval)] = c->next;
    // Key and data bytes are left alone, so entry_op can still hand them out, and flen_op finds
    // its key buffer again when the cell is reused.
    c->next = t->free_cells;
    t->free_cells = c;
    --t->count;
}

template <typename K>
void hand_out(hash_cell* c, int kind, K** key_out, void** data_out) {
    if (key_out != nullptr) {
        if (c == nullptr)
            *key_out = nullptr;
        else
            *key_out = const_cast<K*>(static_cast<const K*>(stored_key(c, kind)));
    }
    if (data_out != nullptr) *data_out = c != nullptr ? data_of(c) : nullptr;
}

// The key-kind independent core of enter, lookup and free.  probe is the
// probe form of the key; store_key fills a new cell's key and answers false
// when memory runs out.
enum class op { enter, lookup, remove };

// Answers 1 when the key was present before the call and 0 when it was not, so enter gives 0 for a
// new entry and free gives 1 for a removed one.
template <typename K, typename Store>
int entry_op(hash_table* t, op what, const void* probe, K** key_out, void** data_out,
             Store store_key) {
    found f = find(t, probe);
    if (f.cell != nullptr) {
        // The outputs then point into a cell on the free list; they hold until a later enter takes
        // that cell.
        if (what == op::remove) remove_entry(t, f);
        hand_out(f.cell, t->key_kind, key_out, data_out);
        return 1;
    }
    if (what != op::enter) {
        hand_out<K>(nullptr, t->key_kind, key_out, data_out);
        return 0;
    }
    hash_cell* c = take_cell(t);
    // The key is stored before the cell is linked, so a failed copy leaves no entry without a key
    // in the table.
    if (!store_key(c)) {
        return_cell(t, c);
        out_of_memory();
    }
    link_cell(t, c, f.hval);
    hand_out(c, t->key_kind, key_out, data_out);
    // Comes after the outputs are set, which is harmless because growing does not move cells.
    after_entry(t);
    return 0;
}

// Shared answer for a null key: an error message, cleared outputs and -1, which callers can tell
// from absent (0) and present (1).
template <typename K>
int null_key(K** key_out, void** data_out) {
    report_null_key();
    if (key_out != nullptr) *key_out = nullptr;
    if (data_out != nullptr) *data_out = nullptr;
    return -1;
}

int str_op(hash_table* t, op what, const char* key, const char** key_out, void** data_out) {
    // Must come before entry_op, which hashes the key at once and would read through the null
    // pointer.
    if (key == nullptr) return null_key(key_out, data_out);
    return entry_op(t, what, key, key_out, data_out, [t, key](hash_cell* c) {
        // Every new entry gets a new copy; a reused cell's copy stays behind.
        const char* stored = t->copy_keys ? stg_area_strdup(t->area, key) : key;
        if (stored == nullptr) return false;
        c->key.p = stored;
        return true;
    });
}

int flen_op(hash_table* t, op what, const void* key, const void** key_out, void** data_out) {
    if (key == nullptr) return null_key(key_out, data_out);
    return entry_op(t, what, key, key_out, data_out, [t, key](hash_cell* c) {
        if (!t->copy_keys) {
            // Without copying, the caller's key must stay alive and unchanged for as long as the
            // entry is in the table.
            c->key.p = key;
            return true;
        }
        // The key buffer is made with the cell's first use and kept for its
        // later uses.
        void* buf = const_cast<void*>(c->key.p);
        if (buf == nullptr) buf = stg_alloc(t->area, t->key_bytes);
        if (buf == nullptr) return false;
        std::memcpy(buf, key, t->key_bytes);
        c->key.p = buf;
        return true;
    });
}

int int_op(hash_table* t, op what, long key, long** key_out, void** data_out) {
    // The address of the parameter serves as the probe during this call only; the cell gets the
    // value, and key_out the address inside the cell.
    return entry_op(t, what, &key, key_out, data_out, [key](hash_cell* c) {
        c->key.i = key;
        return true;
    });
}

}  // namespace

// ---- key functions ---------------------------------------------------------

std::uint32_t hash_flen_hash_bytes(const void* key, std::uint32_t key_bytes) {
    const auto* p = static_cast<const unsigned char*>(key);
    std::uint32_t h = 0;
    // Unsigned arithmetic, so overflow simply wraps. The bytes 97, 98 give 97 first, then 97 +
    // ((97 << 7) ^ 98) = 97 + 12514 = 12611. A length of 0 gives 0.
    for (std::uint32_t i = 0; i < key_bytes; ++i) h = h + ((h << 7) ^ p[i]);
    return h;
}

std::uint32_t hash_int_hash_key_fn(const void* key) {
    // Four neighbouring integers share a value: 4 to 7 all give 1. They fall into one chain, where
    // the key comparison tells them apart.
    return static_cast<std::uint32_t>(*static_cast<const long*>(key) >> 2);
}

int hash_int_compare_keys_fn(const void* stored, const void* probe) {
    return *static_cast<const long*>(stored) == *static_cast<const long*>(probe) ? 1 : 0;
}

std::uint32_t hash_str_hash_key_fn(const void* key) {
    std::uint32_t h = 0;
    for (const char* p = static_cast<const char*>(key); *p != '\0'; ++p) {
        // Bytes above 127 are sign-extended whatever the platform's plain char is: 0xE9 enters as
        // 0xFFFFFFE9. Such strings hash differently here than in the functions that read unsigned
        // bytes.
        auto v =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
        h = h + ((h << 7) ^ v);
    }
    return h;
}

int hash_str_compare_keys_fn(const void* stored, const void* probe) {
    return std::strcmp(static_cast<const char*>(stored), static_cast<const char*>(probe)) == 0 ? 1
                                                                                               : 0;
}

std::uint32_t hash_str_hash_key_ignore_whitespace_fn(const void* key) {
    std::uint32_t h = 0;
    for (const auto* p = static_cast<const unsigned char*>(key); *p != '\0'; ++p) {
        // "a b" and "ab" must hash alike because the matching compare function treats them as
        // equal. Reading unsigned bytes keeps the argument within the range isspace accepts.
        if (std::isspace(*p)) continue;
        h = h + ((h << 7) ^ *p);
    }
    return h;
}

int hash_str_compare_keys_ignore_whitespace_fn(const void* stored, const void* probe) {
    return strutl_cmp_ignore_whitespace(static_cast<const char*>(stored),
                                        static_cast<const char*>(probe)) == 0
               ? 1
               : 0;
}

// ---- creation and settings -------------------------------------------------

hash_table* hash_create_ht(std::uint32_t size, std::uint32_t data_bytes, int key_kind,
                           int copy_keys, std::uint32_t key_bytes, hash_key_fn_t hash_fn,
                           hash_compare_fn_t compare_fn) {
    std::uint32_t p = prime_at_or_above(size);
    stg_area area = stg_create_area(4 * p);
    if (area == STG_AREA_NULL) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    stg_set_zero(area);
    stg_set_growth(area, 1.5);
    // The table record lives in its own area, so deleting the area also releases the record, its
    // cells and its copied keys.
    auto* t = static_cast<hash_table*>(stg_alloc(area, sizeof(hash_table)));
    if (t == nullptr) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OUT_OF_MEMORY);
        stg_delete_area(&area);
        return nullptr;
    }
    // Zero gives an empty free list and order list, no growth and no ordering; hash_set_dynamic
    // and hash_set_order turn the last two on.
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    // Missing functions are filled in for integer and string keys. For fixed-length keys null
    // stays null and selects the byte-wise hash and comparison.
    if (key_kind == HASH_KEY_INT) {
        if (hash_fn == nullptr) hash_fn = hash_int_hash_key_fn;
        if (compare_fn == nullptr) compare_fn = hash_int_compare_keys_fn;
    } else if (key_kind == HASH_KEY_STR) {
        if (hash_fn == nullptr) hash_fn = hash_str_hash_key_fn;
        if (compare_fn == nullptr) compare_fn = hash_str_compare_keys_fn;
    }
    t->area = area;
    t->data_bytes = data_bytes;
    t->key_bytes = key_kind == HASH_KEY_FLEN ? key_bytes : 0;
    t->key_kind = key_kind;
    t->copy_keys = copy_keys;
    set_bucket_count(t, p < HASH_MAX_BUCKETS ? p : HASH_MAX_BUCKETS);
    t->hash_fn = hash_fn;
    t->compare_fn = compare_fn;
    // Taken from the heap, not from the area, because grow frees the old array; hash_delete_ht
    // must therefore free it separately.
    t->buckets = static_cast<hash_cell**>(
        stg_malloc(t->bucket_count * static_cast<std::uint32_t>(sizeof(hash_cell*))));
    if (t->buckets == nullptr) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OUT_OF_MEMORY);
        stg_delete_area(&area);
        return nullptr;
    }
    std::memset(t->buckets, 0, t->bucket_count * sizeof(hash_cell*));
    return t;
}

hash_table* hash_int_create(std::uint32_t size, std::uint32_t data_bytes) {
    return hash_create_ht(size, data_bytes, HASH_KEY_INT, 1, 0, hash_int_hash_key_fn,
                          hash_int_compare_keys_fn);
}

hash_table* hash_str_create(std::uint32_t size, std::uint32_t data_bytes, int copy_keys) {
    return hash_create_ht(size, data_bytes, HASH_KEY_STR, copy_keys, 0, hash_str_hash_key_fn,
                          hash_str_compare_keys_fn);
}

hash_table* hash_flen_create(std::uint32_t size, std::uint32_t data_bytes, int copy_keys,
                             std::uint32_t key_bytes) {
    return hash_create_ht(size, data_bytes, HASH_KEY_FLEN, copy_keys, key_bytes, nullptr, nullptr);
}

hash_table* hash_flen_create_with_fns(std::uint32_t size, std::uint32_t data_bytes, int copy_keys,
                                      std::uint32_t key_bytes, hash_key_fn_t hash_fn,
                                      hash_compare_fn_t compare_fn) {
    return hash_create_ht(size, data_bytes, HASH_KEY_FLEN, copy_keys, key_bytes, hash_fn,
                          compare_fn);
}

// Call this before the first entry: cells keep the hash made when they were entered, and the new
// function would look for them under other values.
void hash_str_ignore_spaces(hash_table* t) {
    t->hash_fn = hash_str_hash_key_ignore_whitespace_fn;
    t->compare_fn = hash_str_compare_keys_ignore_whitespace_fn;
}

// Sets the average chain length above which the table grows; 0 turns growth off. A table already
// over the limit grows at the next new entry, not here.
void hash_set_dynamic(hash_table* t, std::uint32_t factor) {
    t->limit = factor;
    t->climit = factor * t->bucket_count;
}

// Must be set while the table has no cells, free ones included: cells made earlier have no room
// for links in front of them.
void hash_set_order(hash_table* t) {
    t->ordered = 1;
}

// Grows by one prime step whatever the limit is. When memory runs out the table silently keeps its
// size.
void hash_resize(hash_table* t) {
    grow(t);
}

std::uint32_t hash_get_key_bytes(const hash_table* t) {
    return t->key_bytes;
}

void hash_delete_ht(hash_table** t) {
    if (t == nullptr || *t == nullptr) return;
    // Copied out first, because the record that holds it goes away with the area. The buckets are
    // freed before that for the same reason.
    stg_area area = (*t)->area;
    stg_free((*t)->buckets);
    stg_delete_area(&area);
    *t = nullptr;
}

// ---- entries ---------------------------------------------------------------

int hash_int_enter(hash_table* t, long key, long** key_out, void** data_out) {
    return int_op(t, op::enter, key, key_out, data_out);
}
int hash_int_lookup(hash_table* t, long key, long** key_out, void** data_out) {
    return int_op(t, op::lookup, key, key_out, data_out);
}
int hash_int_free(hash_table* t, long key, long** key_out, void** data_out) {
    return int_op(t, op::remove, key, key_out, data_out);
}

int hash_str_enter(hash_table* t, const char* key, const char** key_out, void** data_out) {
    return str_op(t, op::enter, key, key_out, data_out);
}
int hash_str_lookup(hash_table* t, const char* key, const char** key_out, void** data_out) {
    return str_op(t, op::lookup, key, key_out, data_out);
}
int hash_str_free(hash_table* t, const char* key, const char** key_out, void** data_out) {
    // The copied string stays in the area until the table is deleted, so entering and freeing over
    // and over uses more and more memory. The entry is removed all the same.
    if (key != nullptr && t->copy_keys)
        imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_HASH_COPIED_KEYS);
    return str_op(t, op::remove, key, key_out, data_out);
}

int hash_str_enter_list(hash_table* t, list_t* strings) {
    // Stays 1 only when each string was already present, so an empty list gives 1. A string listed
    // twice is new the first time and present the second; a null string gives -1 and clears the
    // flag.
    int all_present = 1;
    void* data = nullptr;
    for (list_node* n = list_next(strings, nullptr, &data); n != nullptr;
         n = list_next(strings, n, &data)) {
        if (hash_str_enter(t, static_cast<const char*>(data), nullptr, nullptr) != 1)
            all_present = 0;
    }
    return all_present;
}

int hash_flen_enter(hash_table* t, const void* key, const void** key_out, void** data_out) {
    return flen_op(t, op::enter, key, key_out, data_out);
}
int hash_flen_lookup(hash_table* t, const void* key, const void** key_out, void** data_out) {
    return flen_op(t, op::lookup, key, key_out, data_out);
}
int hash_flen_free(hash_table* t, const void* key, const void** key_out, void** data_out) {
    return flen_op(t, op::remove, key, key_out, data_out);
}

// ---- walks -----------------------------------------------------------------

void* hash_cell_data(hash_cell* cell) {
    return data_of(cell);
}

// Needed when a walk is left early; a walk that reaches its end releases the cursor itself.
void hash_term_scan(hash_scan** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return;
    stg_free(*cursor);
    *cursor = nullptr;
}

namespace {

hash_scan* new_cursor() {
    auto* c = static_cast<hash_scan*>(stg_malloc(sizeof(hash_scan)));
    if (c == nullptr) out_of_memory();
    c->bucket = 0;
    c->cell = nullptr;
    return c;
}

hash_cell* end_walk(hash_scan** cursor) {
    hash_term_scan(cursor);
    return nullptr;
}

template <typename K>
int typed(hash_cell* c, int kind, K** key_out, void** data_out) {
    hand_out(c, kind, key_out, data_out);
    return c != nullptr ? 1 : 0;
}

}  // namespace

// Walks bucket by bucket from a null *cursor. At the end the cursor is null again, so one more
// call would start over. Between calls the cell under the cursor must not be removed, since its
// next link then leads into the free list, and the table must not grow, since the remembered
// bucket would no longer fit.
hash_cell* hash_next(hash_table* t, hash_scan** cursor) {
    std::uint32_t b = 0;
    hash_cell* c = nullptr;
    if (*cursor == nullptr) {
        c = t->buckets[0];
    } else {
        b = (*cursor)->bucket;
        c = (*cursor)->cell != nullptr ? (*cursor)->cell->next : nullptr;
    }
    while (c == nullptr && ++b < t->bucket_count) c = t->buckets[b];
    if (c == nullptr) return end_walk(cursor);
    // Made once a first cell is found, so walking an empty table allocates nothing.
    if (*cursor == nullptr) *cursor = new_cursor();
    (*cursor)->bucket = b;
    (*cursor)->cell = c;
    return c;
}

hash_cell* hash_next_in_order(hash_table* t, hash_scan** cursor) {
    // A table without order links gives an empty walk.
    if (!t->ordered) return end_walk(cursor);
    // Follows the links alone and ignores the bucket, so growth does not disturb this walk, and
    // entries added meanwhile turn up at its end. Removing the cell under the cursor clears its
    // links and ends the walk early.
    hash_cell* c = *cursor == nullptr           ? t->first_cell
                   : (*cursor)->cell != nullptr ? links((*cursor)->cell)->next
                                                : nullptr;
    if (c == nullptr) return end_walk(cursor);
    if (*cursor == nullptr) *cursor = new_cursor();
    (*cursor)->cell = c;
    return c;
}

int hash_int_next(hash_table* t, hash_scan** cursor, long** key_out, void** data_out) {
    return typed(hash_next(t, cursor), t->key_kind, key_out, data_out);
}
int hash_str_next(hash_table* t, hash_scan** cursor, const char** key_out, void** data_out) {
    return typed(hash_next(t, cursor), t->key_kind, key_out, data_out);
}
int hash_flen_next(hash_table* t, hash_scan** cursor, const void** key_out, void** data_out) {
    return typed(hash_next(t, cursor), t->key_kind, key_out, data_out);
}
int hash_int_next_in_order(hash_table* t, hash_scan** cursor, long** key_out, void** data_out) {
    return typed(hash_next_in_order(t, cursor), t->key_kind, key_out, data_out);
}
int hash_str_next_in_order(hash_table* t, hash_scan** cursor, const char** key_out,
                           void** data_out) {
    return typed(hash_next_in_order(t, cursor), t->key_kind, key_out, data_out);
}
int hash_flen_next_in_order(hash_table* t, hash_scan** cursor, const void** key_out,
                            void** data_out) {
    return typed(hash_next_in_order(t, cursor), t->key_kind, key_out, data_out);
}

// ---- diagnostics -----------------------------------------------------------

namespace {

unsigned long addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

const char* kind_name(int kind) {
    switch (kind) {
    case HASH_KEY_INT: return "HASH_KEY_INT";
    case HASH_KEY_STR: return "HASH_KEY_STR";
    case HASH_KEY_FLEN: return "HASH_KEY_FLEN";
    default: return "*unknown*";
    }
}

}  // namespace

void hash_dump_stats(const hash_table* t) {
    constexpr int tracked = 50;
    // by_length[n] counts the buckets whose chain has n cells, with empty ones at 0. Chains of 50
    // or more cells are left out of this tally but still get their own bucket line.
    int by_length[tracked] = {};
    imsg_print(IMSG_OK_NP,
               "-------------------------- Hash Table Statistics ------------------------------\n",
               -1);
    for (std::uint32_t b = 0; b < t->bucket_count; ++b) {
        int n = 0;
        for (hash_cell* c = t->buckets[b]; c != nullptr; c = c->next) ++n;
        if (n > 0) imsg_print(IMSG_OK_NP, "bucket %lu: %d\n", -1, static_cast<unsigned long>(b), n);
        if (n < tracked) ++by_length[n];
    }
    int free_count = 0;
    // These are removed cells waiting for reuse; they are not part of count.
    for (hash_cell* c = t->free_cells; c != nullptr; c = c->next) ++free_count;
    if (free_count > 0)
        imsg_print(IMSG_OK_NP, "Number of entries on free list: %d\n", -1, free_count);
    imsg_print(IMSG_OK_NP, "\n", -1);
    imsg_print(IMSG_OK_NP, "number of buckets: %lu\n", -1,
               static_cast<unsigned long>(t->bucket_count));
    imsg_print(IMSG_OK_NP, "number of cells: %lu\n", -1, static_cast<unsigned long>(t->count));
    for (int n = 0; n < tracked; ++n) {
        if (by_length[n] > 0)
            imsg_print(IMSG_OK_NP, "#buckets with %d entries: %d\n", -1, n, by_length[n]);
    }
}

void hash_dump(const hash_table* t) {
    imsg_print(IMSG_OK_NP,
               "-------------------------- Hash Table Dump ------------------------------------\n",
               -1);
    imsg_print(IMSG_OK_NP,
               "(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=%lu, #cells=%lu, dbytes=%lu,\n", -1,
               addr(t), addr(t->buckets), static_cast<unsigned long>(t->bucket_count),
               static_cast<unsigned long>(t->count), static_cast<unsigned long>(t->data_bytes));
    imsg_print(IMSG_OK_NP, "       area=0x%016lx, keytype=%s, copyk=%c", -1, addr(t->area),
               kind_name(t->key_kind), t->copy_keys ? 'T' : 'F');
    if (t->key_kind == HASH_KEY_FLEN)
        imsg_print(IMSG_OK_NP, ", key_bytes=%lu", -1, static_cast<unsigned long>(t->key_bytes));
    imsg_print(IMSG_OK_NP, "\n", -1);
    if (t->limit != 0 || t->ordered) {
        imsg_print(IMSG_OK_NP,
                   "       limit=%lu, climit=%lu, order=%c, 1cell=0x%016lx, lcell=0x%016lx\n", -1,
                   static_cast<unsigned long>(t->limit), static_cast<unsigned long>(t->climit),
                   t->ordered ? 'T' : 'F', addr(t->first_cell), addr(t->last_cell));
    }
    for (std::uint32_t b = 0; b < t->bucket_count; ++b) {
        if (t->buckets[b] == nullptr) continue;
        imsg_print(IMSG_OK_NP, "bucket %lu:\n", -1, static_cast<unsigned long>(b));
        for (hash_cell* c = t->buckets[b]; c != nullptr; c = c->next) {
            imsg_print(IMSG_OK_NP, "  cell 0x%016lx: ", -1, addr(c));
            if (t->key_kind == HASH_KEY_INT) imsg_print(IMSG_OK_NP, "key=%ld, ", -1, c->key.i);
            imsg_print(IMSG_OK_NP, "hval=%u, datap=0x%016lx, next=0x%016lx", -1, c->hval,
                       addr(data_of(c)), addr(c->next));
            // Only ordered tables have links in front of the cell, so links() must not be called
            // for the others.
            if (t->ordered) {
                order_links* l = links(c);
                imsg_print(IMSG_OK_NP, ", order=0x%016lx, back=0x%016lx\n", -1, addr(l->next),
                           addr(l->prev));
            } else {
                imsg_print(IMSG_OK_NP, "\n", -1);
            }
            // The text is read through the stored pointer, so in a table that does not copy keys
            // the caller's strings must still exist. Fixed-length keys are not printed, as they
            // need not be text.
            if (t->key_kind == HASH_KEY_STR)
                imsg_print(IMSG_OK_NP, "    key=\"%s\"\n", -1, static_cast<const char*>(c->key.p));
        }
    }
}
