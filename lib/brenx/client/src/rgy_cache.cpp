// The registry entry cache.
#include "brenx/rgy_cache.h"

#include <cstring>

#include "brenx/brenx_msgs.h"
#include "brenx_client_util.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/trace.h"
#include "tbs/status.h"

using brenx_client::inhibit;

// Remembers, per database and binding, the answers to single cursor steps, keyed by text or by
// uuid. A caller gets the cache with rgy_rpc_get_cache and tries a find; after a miss it may add
// the server's answer, which the cache then owns. Each key holds one step, so a different step
// under the same key replaces it. Entries are judged by age and by the ids stored with them, and
// switching the cache off makes what it holds stale. The caches hang on the rows of rpc_binding,
// and the counters are shared by the whole process.
int rgy_cache_enabled = 1;
int rgy_cache_ent_lifetime = RGY_CACHE_ENT_LIFETIME;
int rgy_cache_idle_lifetime = RGY_CACHE_IDLE_LIFETIME;
rgy_rpc_stats_t rgy_rpc_stats{};

namespace {

// When the cache was last switched off; zero until then, so that real times count as later.
struct timeval state_change_time {};
rgy_cache_clock_fn test_clock = nullptr;

constexpr std::uint32_t CACHE_TABLE_SIZE = 16;
// Stands for a null region in traces only; regions_match compares the pointers themselves.
constexpr const char* NO_REGION = "<NR>";

struct timeval now() {
    struct timeval tv {};
    if (test_clock != nullptr)
        test_clock(&tv);
    else
        date_get_timeval(&tv);
    return tv;
}

// The parts are subtracted before the conversion to float, which could not hold a full time of day
// exactly. The microseconds may come out negative: from 9.9 to 10.1 is 1 - 0.8 = 0.2.
float seconds_between(const struct timeval& later, const struct timeval& earlier) {
    return static_cast<float>(later.tv_sec - earlier.tv_sec) +
           static_cast<float>(later.tv_usec - earlier.tv_usec) * 0.000001f;
}

// The age is in whole seconds and the limit is inclusive: with a lifetime of 120, a time 120
// seconds back is still fresh and 121 is not. A time equal to the last switch-off is already
// stale.
bool fresh(const struct timeval& t, int lifetime) {
    const struct timeval n = now();
    if (seconds_between(n, t) < 0) return false;                     // the clock went back
    if (!(seconds_between(state_change_time, t) < 0)) return false;  // switched off since
    const unsigned long age =
        n.tv_sec > t.tv_sec ? static_cast<unsigned long>(n.tv_sec - t.tv_sec) : 0;
    return age <= static_cast<unsigned long>(lifetime);
}

bool traced_steps() {
    return imsg_get_desired_verbosity() > 4 && imsg_should_trace(RGY_SUBSYS, 5);
}

bool id_eq(const rgy_id_t& a, const rgy_id_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool uuid_eq(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const char* region_text(const char* region) {
    return region != nullptr ? region : NO_REGION;
}

// The kind of key: texts or uuids, with their counters and table.
struct key_kind {
    const char* word;
    rgy_cache_counters* counters;
    // Pointer to member, so that one find and one add serve both tables of a cache.
    hash_table* rgy_db_cache::*table;
    // Chooses the hash calls and also the ownership: text keys are heap copies to be freed here,
    // uuid keys are not.
    bool strings;
};
const key_kind string_kind{"string", &rgy_rpc_stats.strings, &rgy_db_cache::string_hash, true};
const key_kind uuid_kind{"uuid", &rgy_rpc_stats.uuids, &rgy_db_cache::uuid_hash, false};

// The key as a text for traces.
struct key_text {
    char buf[TBS_UUID_STR_SIZE];
    // Points at the caller's key or into this object's own buf, so the object must not outlive the
    // key or be copied.
    const char* text;
    key_text(const key_kind& k, const void* key) {
        if (k.strings) {
            text = static_cast<const char*>(key);
        } else {
            text = tbs_uuid_to_str(static_cast<const tbs_uuid_t*>(key), buf) != nullptr ? buf : "";
        }
    }
};

// Traces a step found or missing in the cache.
void trace_step(int index, const key_kind& k, int item, const key_text& kt, const char* region,
                const rgy_cursor* cursor, int max) {
    if (traced_steps())
        imsg_print(IMSG_TRACE, &_registry_brenx_msg_table, index, k.word,
                   registry_item_name(static_cast<unsigned>(item)), kt.text, region_text(region),
                   static_cast<unsigned long>(cursor->svr_cursor), static_cast<long>(max));
}

// Frees what the entry owns but not the entry, which lives in its hash cell. The list is freed by
// max, not by count, so max must be the value the list came with.
void free_ent(rgy_cache_ent* e) {
    rgy_elist_free(e->elist, e->max);
    e->elist = nullptr;
    stg_free(e->region);
    e->region = nullptr;
}

// A null table is accepted, which lets a half-built cache be destroyed.
void free_table(hash_table** table, bool owns_keys) {
    if (*table == nullptr) return;
    hash_scan* scan = nullptr;
    hash_cell* cell;
    while ((cell = hash_next(*table, &scan)) != nullptr) {
        auto* e = static_cast<rgy_cache_ent*>(hash_cell_data(cell));
        free_ent(e);
        if (owns_keys) stg_free(const_cast<void*>(cell->key.p));
    }
    hash_delete_ht(table);
}

// Returns 1 when the key is there, with the entry still owned by the table.
int lookup(const key_kind& k, hash_table* t, const void* key, rgy_cache_ent** ent) {
    if (k.strings) {
        const char* kp = nullptr;
        void* data = nullptr;
        const int rc = hash_str_lookup(t, static_cast<const char*>(key), &kp, &data);
        *ent = static_cast<rgy_cache_ent*>(data);
        return rc;
    }
    const void* kp = nullptr;
    void* data = nullptr;
    const int rc = hash_flen_lookup(t, key, &kp, &data);
    *ent = static_cast<rgy_cache_ent*>(data);
    return rc;
}

// Drops only the cell and, for texts, the key copy that add made. The entry's own memory must be
// freed first, since it cannot be reached afterwards.
void remove(const key_kind& k, hash_table* t, const void* key) {
    if (k.strings) {
        const char* kp = nullptr;
        void* data = nullptr;
        if (hash_str_free(t, static_cast<const char*>(key), &kp, &data) == 1)
            stg_free(const_cast<char*>(kp));
        return;
    }
    const void* kp = nullptr;
    void* data = nullptr;
    hash_flen_free(t, key, &kp, &data);
}

bool regions_match(const char* a, const char* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return std::strcmp(a, b) == 0;
}

// Whether a stored step answers the cursor's step, counting why not.
bool rgy_rpc_cache_ent_valid(rgy_db_cache* cache, rgy_cache_ent* e, const key_kind& k,
                             const char* region, int item, const rgy_cursor* cursor, int max) {
    rgy_cache_counters& c = *k.counters;
    // The cache carries the id of the answer last added. An entry with another svr_dtm comes from
    // a different state of the server and is refused whatever its age.
    if (!uuid_eq(cache->id.svr_dtm, e->id_after.svr_dtm)) {
        c.svrdtm += 1;
        return false;
    }
    // An entry too old by itself is still good if the cache was filled recently, because the check
    // above showed the same svr_dtm in both. With a lifetime of 120, an entry stored at 100 and a
    // cache filled at 250, a find at 300 succeeds and moves the entry's time to 250, not to 300.
    if (!fresh(e->stored_time, rgy_cache_ent_lifetime)) {
        if (!fresh(cache->fill_time, rgy_cache_ent_lifetime)) {
            c.timo += 1;
            return false;
        }
        e->stored_time = cache->fill_time;
        c.dtmsave += 1;
    }
    if (item != e->item) {
        c.itemcoll += 1;
        return false;
    }
    // The step must start from the same id as the stored one did, compared byte for byte.
    if (!id_eq(cursor->id, e->id_before)) {
        c.dtm += 1;
        return false;
    }
    // A different position, size or region has no counter of its own; find still counts the miss
    // and the replacement.
    if (cursor->svr_cursor != e->svr_cursor_before || max != e->max) return false;
    return regions_match(region, e->region);
}

// Returns 1 with an entry that the cache keeps owning, so the caller must not free it. A miss
// returns 0 and leaves *out null; a null cache is a miss that is not counted.
int find(const key_kind& k, rgy_db_cache* cache, const void* key, const char* region, int item,
         const rgy_cursor* cursor, int max, rgy_cache_ent** out) {
    *out = nullptr;
    if (cache == nullptr || key == nullptr || cursor == nullptr) return 0;
    rgy_cache_counters& c = *k.counters;
    hash_table* t = cache->*k.table;
    const key_text kt(k, key);
    rgy_cache_ent* e = nullptr;
    if (lookup(k, t, key, &e) != 1) {
        trace_step(RGY_MSG_CACHE_MISSING, k, item, kt, region, cursor, max);
        // A fill is a key not yet there, while repl below counts a key whose entry was unusable.
        // Both are also misses.
        c.fills += 1;
        c.misses += 1;
        return 0;
    }
    if (rgy_rpc_cache_ent_valid(cache, e, k, region, item, cursor, max)) {
        trace_step(RGY_MSG_CACHE_FOUND, k, item, kt, region, cursor, max);
        c.hits += 1;
        *out = e;
        return 1;
    }
    // Traced before the entry is freed, since the message shows its region and cursor.
    if (traced_steps())
        imsg_print(IMSG_TRACE, &_registry_brenx_msg_table, RGY_MSG_CACHE_STALE, k.word,
                   registry_item_name(static_cast<unsigned>(item)), kt.text, region_text(region),
                   static_cast<unsigned long>(cursor->svr_cursor), static_cast<long>(max),
                   static_cast<unsigned long>(e->svr_cursor_before), static_cast<long>(e->max),
                   region_text(e->region));
    {
        inhibit in;
        // The stale entry goes at once: add asserts that the key is not in the table.
        free_ent(e);
        remove(k, t, key);
    }
    c.repl += 1;
    c.misses += 1;
    return 0;
}

// Takes over elist on every path, kept or not, so the caller must not touch it afterwards except
// through the cache. The key must be absent, which a find that returned 0 on this cache ensures.
void add(const key_kind& k, rgy_db_cache* cache, const void* key, const char* region, int item,
         int max, int count, rgy_svr_cursor_h_t before, rgy_svr_cursor_h_t after,
         const rgy_id_t* id_before, const rgy_id_t* id_after, rgy_svr_entry_t* elist) {
    if (!rgy_cache_enabled || cache == nullptr || key == nullptr) {
        rgy_elist_free(elist, max);
        return;
    }
    inhibit in;
    char* region_copy = nullptr;
    if (region != nullptr && (region_copy = stg_strdup(region)) == nullptr) {
        // Without the region the step cannot be told apart: it is not kept.
        rgy_elist_free(elist, max);
        return;
    }
    hash_table* t = cache->*k.table;
    const void* stored_key = nullptr;
    void* data = nullptr;
    int rc;
    if (k.strings) {
        // The table keeps the pointer it is given, so the key must be a copy that outlives the
        // caller's text.
        char* copy = stg_strdup(static_cast<const char*>(key));
        if (copy == nullptr) {
            stg_free(region_copy);
            rgy_elist_free(elist, max);
            return;
        }
        const char* kp = nullptr;
        rc = hash_str_enter(t, copy, &kp, &data);
        // Here the key was already present and the table kept its older copy, so the new one is
        // not needed.
        if (rc == 1) stg_free(copy);
        stored_key = kp;
    } else {
        rc = hash_flen_enter(t, key, &stored_key, &data);
    }
    PFM_ASSERT(rc == 0);
    auto* e = static_cast<rgy_cache_ent*>(data);
    e->stored_time = now();
    e->region = region_copy;
    e->item = item;
    e->key = stored_key;
    e->max = max;
    e->count = count;
    e->svr_cursor_before = before;
    e->svr_cursor_after = after;
    e->id_before = *id_before;
    e->id_after = *id_after;
    e->elist = elist;
    // Each add renews the whole cache: it puts off the idle flush and lets older entries with the
    // same svr_dtm live on. The id must be set along with the time, as the validity check relies
    // on both.
    cache->fill_time = e->stored_time;
    cache->id = *id_after;
}

rgy_db_cache* new_cache() {
    auto* c = static_cast<rgy_db_cache*>(stg_malloc(sizeof(rgy_db_cache)));
    if (c == nullptr) return nullptr;
    // Zeroed so that the destroy below can cope with a table that was not created.
    std::memset(c, 0, sizeof *c);
    c->uuid_hash = hash_flen_create(CACHE_TABLE_SIZE, sizeof(rgy_cache_ent), 1, sizeof(tbs_uuid_t));
    c->string_hash = hash_str_create(CACHE_TABLE_SIZE, sizeof(rgy_cache_ent), 0);
    if (c->uuid_hash == nullptr || c->string_hash == nullptr) {
        rgy_rpc_destroy_cache(&c);
        return nullptr;
    }
    hash_set_order(c->uuid_hash);
    hash_set_order(c->string_hash);
    return c;
}

}  // namespace

// Frees the entries, the text keys and both tables, then clears the slot so that no row keeps a
// dangling pointer. An empty slot is fine.
void rgy_rpc_destroy_cache(rgy_db_cache** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    rgy_db_cache* c = *slot;
    free_table(&c->uuid_hash, false);
    free_table(&c->string_hash, true);
    stg_free(c);
    *slot = nullptr;
}

// Returns null for a database out of range, when the cache is off or when memory runs out; find
// and add both accept that null. A later call may destroy an idle cache, so the pointer should be
// fetched anew for each use and not kept.
rgy_db_cache* rgy_rpc_get_cache(const rgy_rpc_handle_t* handle, int db) {
    if (db < 0 || db >= RGY_DB_COUNT) return nullptr;
    PFM_ASSERT(handle != nullptr && rpc_binding != nullptr && handle->index >= 0 &&
               handle->index < rpc_binding_count);
    inhibit in;
    rgy_db_cache*& slot = rpc_binding[handle->index].caches[db];
    // Idleness is measured from the last add, not from the last hit. A switch-off also fails this
    // test, so a cache from before it is dropped here.
    if (slot != nullptr && fresh(slot->fill_time, rgy_cache_idle_lifetime)) return slot;
    if (slot != nullptr) {
        rgy_rpc_destroy_cache(&slot);
        rgy_rpc_stats.idleflush += 1;
    }
    if (rgy_cache_enabled) slot = new_cache();
    return slot;
}

int rgy_rpc_cache_find_string(rgy_db_cache* cache, const char* key, const char* region, int item,
                              const rgy_cursor* cursor, int max, rgy_cache_ent** ent) {
    return find(string_kind, cache, key, region, item, cursor, max, ent);
}

int rgy_rpc_cache_find_uuid(rgy_db_cache* cache, const tbs_uuid_t* key, const char* region,
                            int item, const rgy_cursor* cursor, int max, rgy_cache_ent** ent) {
    return find(uuid_kind, cache, key, region, item, cursor, max, ent);
}

void rgy_rpc_cache_add_string(rgy_db_cache* cache, const char* key, const char* region, int item,
                              int max, int count, rgy_svr_cursor_h_t before,
                              rgy_svr_cursor_h_t after, const rgy_id_t* id_before,
                              const rgy_id_t* id_after, rgy_svr_entry_t* elist) {
    add(string_kind, cache, key, region, item, max, count, before, after, id_before, id_after,
        elist);
}

void rgy_rpc_cache_add_uuid(rgy_db_cache* cache, const tbs_uuid_t* key, const char* region,
                            int item, int max, int count, rgy_svr_cursor_h_t before,
                            rgy_svr_cursor_h_t after, const rgy_id_t* id_before,
                            const rgy_id_t* id_after, rgy_svr_entry_t* elist) {
    add(uuid_kind, cache, key, region, item, max, count, before, after, id_before, id_after, elist);
}

// One host can have several rows, one per mode, each with its own caches. The database is dropped
// from them all, or a lookup through another row could still return old entries.
void rgy_rpc_flush_cache(const rgy_rpc_handle_t* handle, int db) {
    if (db < 0 || db >= RGY_DB_COUNT) return;
    PFM_ASSERT(handle != nullptr && rpc_binding != nullptr && handle->index >= 0 &&
               handle->index < rpc_binding_count);
    inhibit in;
    const rgy_binding& given = rpc_binding[handle->index];
    for (int i = 0; i < rpc_binding_count; ++i) {
        rgy_binding& row = rpc_binding[i];
        if (i == handle->index ||
            (row.brenx_handle != nullptr && std::strcmp(row.host, given.host) == 0))
            rgy_rpc_destroy_cache(&row.caches[db]);
    }
    // Counts calls, not caches, even when there was nothing to drop.
    rgy_rpc_stats.tsflush += 1;
}

// Returns the former setting so that the caller can restore it. Nothing is freed here: the time
// stamp makes stored entries stale, and switching on again does not revive them.
int rgy_cache_action(int enable) {
    rgy_lock_guard lock;
    const int previous = rgy_cache_enabled;
    if (enable == 0) state_change_time = now();
    rgy_cache_enabled = enable;
    return previous;
}

void rgy_rpc_trace_stats() {
    // Checked first, so that nothing is printed unless both the verbosity and the trace level ask
    // for it.
    if (!(imsg_get_desired_verbosity() > 2 && imsg_should_trace(RGY_SUBSYS, 3))) return;
    const rgy_cache_counters& s = rgy_rpc_stats.strings;
    const rgy_cache_counters& u = rgy_rpc_stats.uuids;
    // The values go by position: nine for texts, the same nine for uuids, then the two flush
    // counts.
    imsg_print(IMSG_TRACE, &_registry_brenx_msg_table, RGY_MSG_CACHE_STATS, long{s.hits},
               long{s.misses}, long{s.timo}, long{s.dtm}, long{s.svrdtm}, long{s.dtmsave},
               long{s.itemcoll}, long{s.fills}, long{s.repl}, long{u.hits}, long{u.misses},
               long{u.timo}, long{u.dtm}, long{u.svrdtm}, long{u.dtmsave}, long{u.itemcoll},
               long{u.fills}, long{u.repl}, long{rgy_rpc_stats.idleflush},
               long{rgy_rpc_stats.tsflush});
}

// A null function brings back the real clock.
void rgy_cache_set_clock_for_test(rgy_cache_clock_fn fn) {
    rgy_lock_guard lock;
    test_clock = fn;
}

// Resets the counters and switches only. Cached entries and the test clock stay, and with the
// switch-off time back at zero, entries it had made stale are judged by age and ids alone.
void rgy_cache_reset_for_test() {
    rgy_lock_guard lock;
    rgy_rpc_stats = rgy_rpc_stats_t{};
    rgy_cache_enabled = 1;
    state_change_time = {};
}
