// Registry cursors, lookups and their shortcuts.
#include "brenx/rgy_cursor.h"

#include <cstring>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx_client_util.h"
#include "ks/stg.h"
#include "tbs/status.h"

using brenx_client::rgy_bound;
using brenx_client::rgy_op_failed;
using brenx_client::RGY_THREE;
using brenx_client::rgy_trouble;
using brenx_client::rgy_valid_db;

namespace {

// What one lookup selects.
struct selection {
    // A default selection has kind all, which is why rgy_get_entry and rgy_get_entry_unexpanded
    // can pass selection{} as it stands. The kind decides which of the fields below are read;
    // fields that belong to another kind keep their zero or null defaults.
    enum kind_t { by_string, by_uuid, by_attr, all, by_pattern } kind = all;
    int item = 0;
    const char* text = nullptr;  // by string: the key; by attribute: the first text
    // The key, text and pattern pointers are borrowed from the caller and not copied here, so they
    // must stay valid until the lookup call returns.
    const tbs_uuid_t* uuid = nullptr;
    const char* text2 = nullptr;
    const char* const* patterns = nullptr;
    int pattern_count = 0;

    // Only keyed selections go through the cache. cache_find and cache_add treat whatever is not
    // by_string as by_uuid, so they rely on this test having been made first.
    bool keyed() const { return kind == by_string || kind == by_uuid; }
    const char* item_name() const { return registry_item_name(static_cast<unsigned>(item)); }
};

// A null key is accepted here and turned down later, when step() tests the text or uuid against
// the kind.
selection string_key(int item, const char* key) {
    selection s;
    s.kind = selection::by_string;
    s.item = item;
    s.text = key;
    return s;
}

selection uuid_key(int item, const tbs_uuid_t* key) {
    selection s;
    s.kind = selection::by_uuid;
    s.item = item;
    s.uuid = key;
    return s;
}

// The tag is set when step() makes a cursor and cleared when free_cursor gives it back, so a live
// cursor is told by its tag and not by its contents.
bool valid_cursor(const rgy_cursor* c) {
    return c != nullptr && c->tag == RGY_CURSOR_TAG;
}

// Expects a cursor that has already passed valid_cursor, as nothing is tested here. Setting the
// caller's pointer to null also serves as the end-of-walk signal that step() gives.
void free_cursor(rgy_cursor** c) {
    stg_free((*c)->host);
    (*c)->tag = 0;
    stg_free(*c);
    *c = nullptr;
}

// The cursor's host: the first host it is given (or the registry host) for
// the whole walk.
tbs_status_t rgy_choose_hostname_for_cursor(rgy_cursor* c, const char* host) {
    // A walk cannot change hosts midway, because the position held in the cursor came from the
    // first one. Later steps may pass null to keep that host. The comparison is on exact text, so
    // another spelling of the same host gives TBS_ST_EINVAL.
    if (c->host != nullptr)
        return host == nullptr || std::strcmp(host, c->host) == 0 ? TBS_STATUS_OK : TBS_ST_EINVAL;
    if (host == nullptr) {
        // When this fails the cursor's host stays null, so a later step with the same cursor
        // chooses again.
        const tbs_status_t st = rgy_load_svrloc(&host);
        if (st != TBS_STATUS_OK) return st;
    }
    // The cursor needs its own copy because it outlives the caller's string between steps;
    // free_cursor releases it.
    c->host = stg_strdup(host);
    return c->host != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

// Turns a selection into the one server call that fits its kind. Each call gets the cursor's id
// and server position by address, so they can move during the call; fetch() has saved both and
// puts them back on failure.
tbs_status_t call_broker(brenx_handle* h, int db, const char* region, const selection& s,
                         rgy_cursor* c, int max, rgy_svr_entry_t* elist, int* count) {
    // A null region is sent as the empty string. The cache functions, in contrast, are given the
    // region pointer unchanged.
    const char* r = region != nullptr ? region : "";
    switch (s.kind) {
    case selection::by_string:
        return brenx_rgy_findbystring_entry(h, db, RGY_THREE, r, s.item_name(), s.text, &c->id,
                                            &c->svr_cursor, max, elist, count);
    case selection::by_uuid:
        return brenx_rgy_findbyuuid_entry(h, db, RGY_THREE, r, s.item_name(), s.uuid, &c->id,
                                          &c->svr_cursor, max, elist, count);
    case selection::by_attr:
        return brenx_rgy_findbyattr_entry(h, db, RGY_THREE, r, s.item_name(), s.text, s.text2,
                                          &c->id, &c->svr_cursor, max, elist, count);
    case selection::all:
        return brenx_rgy_get_entry(h, db, RGY_THREE, r, &c->id, &c->svr_cursor, max, elist, count);
    case selection::by_pattern:
        return brenx_rgy_get_pattern_entry(h, db, RGY_THREE, r, &c->id, &c->svr_cursor, s.patterns,
                                           s.pattern_count, max, elist, count);
    }
    // Reached only for a kind outside the five enumerators, since each case above returns.
    return TBS_ST_EINVAL;
}

// A result of 1 is a hit, with *ent set to the cached answer. The cursor and max go into the
// lookup beside the key, region and item, because an answer belongs to one position in a walk and
// one batch size.
int cache_find(rgy_db_cache* cache, const selection& s, const char* region, const rgy_cursor* c,
               int max, rgy_cache_ent** ent) {
    return s.kind == selection::by_string
               ? rgy_rpc_cache_find_string(cache, s.text, region, s.item, c, max, ent)
               : rgy_rpc_cache_find_uuid(cache, s.uuid, region, s.item, c, max, ent);
}

// Stores the answer with the cursor position before and after it, so a later hit can move a cursor
// just as the server call did. The caller gives up elist: fetch() neither uses nor frees it after
// this call.
void cache_add(rgy_db_cache* cache, const selection& s, const char* region, int max, int count,
               rgy_svr_cursor_h_t before, const rgy_id_t& id_before, const rgy_cursor* c,
               rgy_svr_entry_t* elist) {
    if (s.kind == selection::by_string)
        rgy_rpc_cache_add_string(cache, s.text, region, s.item, max, count, before, c->svr_cursor,
                                 &id_before, &c->id, elist);
    else
        rgy_rpc_cache_add_uuid(cache, s.uuid, region, s.item, max, count, before, c->svr_cursor,
                               &id_before, &c->id, elist);
}

// Where a step's answer goes: entries made from the records, or the raw
// records themselves.
struct step_out {
    // entry_step fills in entries and rgy_get_entry_unexpanded fills in records. A non-null
    // records pointer is what switches fetch() to raw mode, and step() refuses a call where both
    // are null.
    rgy_entry** entries = nullptr;
    rgy_svr_entry_t* records = nullptr;
};

// The server part of one step, under registry_cache_lock; n is the number
// of entries the batch had.
tbs_status_t fetch(int db, const char* region, const selection& s, rgy_cursor* c, int max,
                   const step_out& out, int* count, int* n) {
    const bool raw = out.records != nullptr;
    // The guard is declared before the binding, so the binding is destroyed first, while the lock
    // is still held. The lock spans the cache lookup, the server call and the cache update.
    rgy_lock_guard lock;
    rgy_bound b;
    tbs_status_t st = rgy_bind_handle(c->host, b.handle(), RGY_MODE_LOOKUP, db);
    if (st != TBS_STATUS_OK) {
        // Entry lookups hand back the bind status itself, while raw reads report the trouble here
        // and give the general error.
        if (!raw) return st;
        rgy_trouble(c->host, st);
        return TBS_ST_ERROR;
    }
    // These copies serve two ends: they undo the cursor's movement when the step fails, and they
    // tell the cache which position the answer started from.
    const rgy_svr_cursor_h_t before = c->svr_cursor;
    const rgy_id_t id_before = c->id;
    // A null cache, whether the selection is unkeyed or no cache was obtained, sends the step
    // straight to the server and keeps its answer from being stored.
    rgy_db_cache* cache = s.keyed() ? rgy_rpc_get_cache(b.handle(), db) : nullptr;
    rgy_cache_ent* ent = nullptr;
    if (cache != nullptr && cache_find(cache, s, region, c, max, &ent) == 1) {
        // The cursor moves before the conversion because rgy_process_fetch_reply takes the id as
        // it stands after the answer, on this path as on the server path.
        c->svr_cursor = ent->svr_cursor_after;
        c->id = ent->id_after;
        b.unbind();
        // The cached records stay with the cache and are only read here, still under the lock. A
        // cached count of zero converts nothing and is a success.
        st = rgy_process_fetch_reply(c->host, db, &c->id, ent->elist, out.entries, ent->count);
        if (st != TBS_STATUS_OK) {
            // Without this the cursor would already be past a batch the caller never received, and
            // a retry would skip it.
            c->svr_cursor = before;
            c->id = id_before;
            return st;
        }
        *count = *n = ent->count;
        return TBS_STATUS_OK;
    }
    rgy_svr_entry_t* elist = rgy_elist_alloc(max);
    if (elist == nullptr) {
        b.unbind();
        rgy_trouble(c->host, TBS_ST_ENOMEM);
        return TBS_ST_ERROR;
    }
    int got = 0;
    st = call_broker(b.broker(), db, region, s, c, max, elist, &got);
    b.unbind();
    // Two kinds of failure meet below. One from the server is normally reported and reduced to
    // TBS_ST_ERROR, while one from the conversion is returned with its own status, so the origin
    // is noted before st is overwritten.
    const bool server_failed = st != TBS_STATUS_OK;
    if (!server_failed && !raw)
        st = rgy_process_fetch_reply(c->host, db, &c->id, elist, out.entries, got);
    if (st != TBS_STATUS_OK) {
        // A failed step leaves the cursor where it was.
        c->svr_cursor = before;
        c->id = id_before;
        rgy_elist_free(elist, max);
        // A pattern request that meets TBS_ST_INCOMPATIBLE returns that status without reporting
        // trouble, so its caller can tell it from other failures. The same status from an
        // attribute lookup is reported and becomes TBS_ST_ERROR.
        if (!server_failed || (st == TBS_ST_INCOMPATIBLE && s.kind == selection::by_pattern))
            return st;
        rgy_trouble(c->host, st);
        return TBS_ST_ERROR;
    }
    if (raw) {
        for (int i = 0; i < got; ++i) {
            // The struct copy shares the text pointer, so clearing it in elist leaves the caller
            // as the sole holder. Otherwise freeing elist could release text that the caller's
            // record still points to.
            out.records[i] = elist[i];
            elist[i].text = nullptr;
        }
        rgy_elist_free(elist, max);
    } else if (cache != nullptr && got <= 1) {
        // Answers of zero or one record are stored, so a key that was not found is remembered too.
        // A keyed batch of two or more takes the branch below and is freed.
        cache_add(cache, s, region, max, got, before, id_before, c, elist);
    } else {
        rgy_elist_free(elist, max);
    }
    *count = *n = got;
    return TBS_STATUS_OK;
}

// One step of a walk.
tbs_status_t step(int db, const char* host, const char* region, const selection& s,
                  rgy_cursor** cursor, int max, const step_out& out, int* count) {
    // All arguments are tested before a cursor is made, so a refused call leaves *cursor as it
    // was. A batch may hold from 1 to RGY_ELIST_MAX entries.
    if (cursor == nullptr || count == nullptr || max < 1 || max > RGY_ELIST_MAX ||
        (out.entries == nullptr && out.records == nullptr) || !rgy_valid_db(db) ||
        (s.kind == selection::by_string && s.text == nullptr) ||
        (s.kind == selection::by_uuid && s.uuid == nullptr))
        return TBS_ST_EINVAL;
    // A null cursor starts a new walk. The cursor made here stays with the caller even if the rest
    // of this step fails, so it must still be closed then.
    if (*cursor == nullptr) {
        auto* c = static_cast<rgy_cursor*>(stg_malloc(sizeof(rgy_cursor)));
        if (c == nullptr) return TBS_ST_ENOMEM;
        // Zeroing gives the starting state: no host chosen, server position 0 and not finished.
        std::memset(c, 0, sizeof *c);
        c->tag = RGY_CURSOR_TAG;
        *cursor = c;
    } else if (!valid_cursor(*cursor)) {
        return TBS_ST_EINVAL;
    }
    rgy_cursor* c = *cursor;
    // The previous step delivered the last batch, so no server call is made. The null pointer left
    // behind tells the caller that the walk is over.
    if (c->finished) {
        free_cursor(cursor);
        return TBS_STATUS_OK;
    }
    tbs_status_t st = rgy_choose_hostname_for_cursor(c, host);
    if (st != TBS_STATUS_OK) return st;
    int n = 0;
    st = fetch(db, region, s, c, max, out, count, &n);
    if (st != TBS_STATUS_OK) return st;
    // Position 0 after a fetch means the server has nothing further. If it answers 2 entries with
    // a non-zero position and then 1 entry with position 0, the second step marks the cursor
    // finished and the third frees it. A last batch without entries frees it at once.
    if (c->svr_cursor == 0) {
        if (n > 0)
            c->finished = 1;
        else
            free_cursor(cursor);
    }
    return TBS_STATUS_OK;
}

tbs_status_t entry_step(int db, const char* host, const char* region, const selection& s,
                        rgy_cursor** cursor, int max, rgy_entry** entries, int* count) {
    step_out out;
    out.entries = entries;
    return step(db, host, region, s, cursor, max, out, count);
}

// What a shortcut collected, given back when it returns.
struct collected {
    rgy_cursor* cursor = nullptr;
    // Two slots are enough, because the shortcuts use the first entry and at most need to know
    // whether a second exists.
    rgy_entry* entries[2] = {};
    int total = 0;
    int* multiple;

    explicit collected(int* m) : multiple(m) {
        if (multiple != nullptr) *multiple = 0;
    }
    // Runs on each way out of a shortcut, so *multiple is settled even after an error: a total of
    // 2 gives 1, a total of 0 or 1 gives 0. The cursor is often still open here, as a shortcut may
    // stop before the walk ends.
    ~collected() {
        if (multiple != nullptr) *multiple = total > 1 ? 1 : 0;
        rgy_close_cursor_loudly(&cursor);
        rgy_delete_entries_loudly(2, entries);
    }
    // A copy would close the same cursor and delete the same entries a second time.
    collected(const collected&) = delete;
    collected& operator=(const collected&) = delete;
};

// One step of max entries into the collection; a failed step is reported
// under the lookup's name and its status returned.
tbs_status_t collect_once(int db, const char* host, const char* region, const selection& s, int max,
                          const char* op, collected* w) {
    // Stays 0 when the step fails, since fetch() sets the count only on success. The caller's max
    // must not exceed 2, the number of slots in the collection.
    int n = 0;
    const tbs_status_t st = entry_step(db, host, region, s, &w->cursor, max, w->entries, &n);
    if (st != TBS_STATUS_OK) rgy_op_failed(op, st);
    w->total = n;
    return st;
}

// Steps of one entry until two are collected or the walk ends; a failed
// step is reported under the lookup's name and gives 1001.
tbs_status_t collect_two(int db, const char* host, const char* region, const selection& s,
                         const char* op, collected* w) {
    for (;;) {
        const rgy_svr_cursor_h_t before = w->cursor != nullptr ? w->cursor->svr_cursor : 0;
        int n = 0;
        // The total is 0 or 1 whenever this runs, because the loop returns at 2, so the slot is
        // inside the array.
        tbs_status_t st = entry_step(db, host, region, s, &w->cursor, 1, &w->entries[w->total], &n);
        // A server that hands back no entry and the same position would be
        // asked for ever.
        if (st == TBS_STATUS_OK && n == 0 && w->cursor != nullptr &&
            w->cursor->svr_cursor == before)
            st = TBS_ST_ERROR;
        if (st != TBS_STATUS_OK) {
            rgy_op_failed(op, st);
            return TBS_ST_ERROR;
        }
        w->total += n;
        // A null cursor marks the end of the walk. With a single match, the first step gives total
        // 1 and a finished cursor; the second step adds nothing and frees the cursor, and the
        // lookup succeeds with that one entry.
        if (w->cursor == nullptr) return w->total == 0 ? TBS_ST_NOT_FOUND : TBS_STATUS_OK;
        // A second entry already settles *multiple, so the rest of the walk is dropped and the
        // destructor closes the cursor.
        if (w->total >= 2) return TBS_STATUS_OK;
    }
}

constexpr const char* FIND_STRING = "rgy_findbystring_entry";
constexpr const char* FIND_UUID = "rgy_findbyuuid_entry";

}  // namespace

// ---- Cursor lookups ---------------------------------------------------------------

tbs_status_t rgy_findbystring_entry(int db, const char* host, const char* region, int item,
                                    const char* key, rgy_cursor** cursor, int max,
                                    rgy_entry** entries, int* count) {
    // Start with *cursor null and repeat with the same arguments until it is null again. A caller
    // that stops earlier has to close the cursor.
    return entry_step(db, host, region, string_key(item, key), cursor, max, entries, count);
}

tbs_status_t rgy_findbyuuid_entry(int db, const char* host, const char* region, int item,
                                  const tbs_uuid_t* key, rgy_cursor** cursor, int max,
                                  rgy_entry** entries, int* count) {
    return entry_step(db, host, region, uuid_key(item, key), cursor, max, entries, count);
}

tbs_status_t rgy_findbyattr_entry(int db, const char* host, const char* region, int item,
                                  const char* text1, const char* text2, rgy_cursor** cursor,
                                  int max, rgy_entry** entries, int* count) {
    selection s;
    s.kind = selection::by_attr;
    s.item = item;
    s.text = text1;
    s.text2 = text2;
    return entry_step(db, host, region, s, cursor, max, entries, count);
}

tbs_status_t rgy_get_entry(int db, const char* host, const char* region, rgy_cursor** cursor,
                           int max, rgy_entry** entries, int* count) {
    return entry_step(db, host, region, selection{}, cursor, max, entries, count);
}

tbs_status_t rgy_get_pattern_entry(int db, const char* host, const char* region,
                                   rgy_cursor** cursor, const char* const* patterns,
                                   int pattern_count, int max, rgy_entry** entries, int* count) {
    selection s;
    s.kind = selection::by_pattern;
    s.patterns = patterns;
    s.pattern_count = pattern_count;
    return entry_step(db, host, region, s, cursor, max, entries, count);
}

// The records are handed over as the server gave them, and the caller takes over the text each one
// holds.
tbs_status_t rgy_get_entry_unexpanded(int db, const char* host, const char* region,
                                      rgy_cursor** cursor, int max, rgy_svr_entry_t* records,
                                      int* count) {
    step_out out;
    out.records = records;
    return step(db, host, region, selection{}, cursor, max, out, count);
}

// ---- Cursors and entries ----------------------------------------------------------

tbs_status_t rgy_close_cursor(rgy_cursor** cursor) {
    if (cursor == nullptr || !valid_cursor(*cursor)) return TBS_ST_EINVAL;
    free_cursor(cursor);
    return TBS_STATUS_OK;
}

tbs_status_t rgy_close_cursor_loudly(rgy_cursor** cursor) {
    // Unlike rgy_close_cursor, a null cursor counts as success here. The destructor of collected
    // depends on that, since a completed walk has already cleared its cursor.
    if (cursor == nullptr || *cursor == nullptr) return TBS_STATUS_OK;
    const tbs_status_t st = rgy_close_cursor(cursor);
    if (st != TBS_STATUS_OK) rgy_op_failed("rgy_close_cursor", st);
    return st;
}

tbs_status_t rgy_delete_entries_loudly(int count, rgy_entry** entries) {
    if (entries == nullptr) return TBS_STATUS_OK;
    for (int i = 0; i < count; ++i) {
        // Empty slots are normal: a shortcut that found one entry still passes both of its slots.
        if (entries[i] == nullptr) continue;
        const tbs_status_t st = rgy_delete_entry(&entries[i]);
        if (st != TBS_STATUS_OK) {
            rgy_op_failed("rgy_delete_entry", st);
            return st;
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t rgy_process_fetch_reply(const char* host, int, const rgy_id_t* id,
                                     const rgy_svr_entry_t* records, rgy_entry** entries,
                                     int count) {
    const char* registry = nullptr;
    // The registry host has to be obtainable before conversion starts; if it is not, no entry has
    // been made yet.
    tbs_status_t st = rgy_load_svrloc(&registry);
    if (st != TBS_STATUS_OK) return st;
    for (int i = 0; i < count; ++i) {
        st = rgy_process_entry(host, id, &records[i], &entries[i]);
        if (st != TBS_STATUS_OK) {
            // The conversion is all or nothing. A failure at i = 2 deletes entries 0 and 1, so the
            // caller has none to release.
            rgy_delete_entries_loudly(i, entries);
            return st;
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t rgy_extract_info(const rgy_entry* entry, int host_size, char* host, int local_size,
                              char* local_path, int global_size, char* global_path) {
    struct wanted {
        rgy_item_t item;
        int size;
        char* buf;
    };
    const wanted items[] = {{RGY_ITEM_HOSTNAME, host_size, host},
                            {RGY_ITEM_LOCAL_PATH, local_size, local_path},
                            {RGY_ITEM_GLOBAL_PATH, global_size, global_path}};
    for (const wanted& w : items) {
        // A size of 0 or a null buffer means the caller does not want that item, so asking for the
        // host name alone is fine.
        if (w.size == 0 || w.buf == nullptr) continue;
        const tbs_status_t st = rgy_getstring_from_entry(entry, w.item, w.size, w.buf);
        // The first failure ends the loop, and buffers filled before it keep their text.
        if (st != TBS_STATUS_OK) {
            rgy_op_failed("rgy_getstring_from_entry", st);
            return st;
        }
    }
    return TBS_STATUS_OK;
}

// ---- Shortcuts --------------------------------------------------------------------

tbs_status_t rgy_getinfo_by_string(int db, const char* host, const char* region, int item,
                                   const char* key, int host_size, char* hostname, int local_size,
                                   char* local_path, int global_size, char* global_path) {
    collected w(nullptr);
    // A failed step of whatever kind becomes TBS_ST_ERROR here, whereas rgy_getinfo_by_uuid passes
    // the step's own status on.
    if (collect_once(db, host, region, string_key(item, key), 1, FIND_STRING, &w) != 0)
        return TBS_ST_ERROR;
    if (w.total == 0) return TBS_ST_NOT_FOUND;
    return rgy_extract_info(w.entries[0], host_size, hostname, local_size, local_path, global_size,
                            global_path);
}

tbs_status_t rgy_getinfo_by_uuid(int db, const char* host, const char* region, int item,
                                 const tbs_uuid_t* key, int host_size, char* hostname,
                                 int local_size, char* local_path, int global_size,
                                 char* global_path, int options_size, char* mount_options) {
    collected w(nullptr);
    tbs_status_t st = collect_once(db, host, region, uuid_key(item, key), 1, FIND_UUID, &w);
    if (st != TBS_STATUS_OK) return st;
    if (w.total == 0) return TBS_ST_NOT_FOUND;
    st = rgy_extract_info(w.entries[0], host_size, hostname, local_size, local_path, global_size,
                          global_path);
    // The mount options are read only after the other items succeeded. A null buffer alone skips
    // them; options_size is not tested here.
    if (st == TBS_STATUS_OK && mount_options != nullptr)
        st = rgy_getstring_from_entry(w.entries[0], RGY_ITEM_MOUNT_OPTIONS, options_size,
                                      mount_options);
    return st;
}

tbs_status_t rgy_getstring_by_string(int db, const char* host, const char* region, int item,
                                     const char* key, int wanted, int size, char* buf,
                                     int* multiple) {
    collected w(multiple);
    const tbs_status_t st = collect_two(db, host, region, string_key(item, key), FIND_STRING, &w);
    if (st != TBS_STATUS_OK) return st;
    // collect_two succeeds only with at least one entry collected, so the first slot is filled and
    // needs no test.
    return rgy_getstring_from_entry(w.entries[0], static_cast<unsigned>(wanted), size, buf);
}

tbs_status_t rgy_getstring_by_uuid(int db, const char* host, const char* region, int item,
                                   const tbs_uuid_t* key, int wanted, int size, char* buf,
                                   int* multiple) {
    collected w(multiple);
    // Asks for up to two entries in a single step, where the string lookup takes steps of one. A
    // total of 2 is what sets *multiple.
    if (collect_once(db, host, region, uuid_key(item, key), 2, FIND_UUID, &w) != 0)
        return TBS_ST_ERROR;
    if (w.total == 0) return TBS_ST_NOT_FOUND;
    return rgy_getstring_from_entry(w.entries[0], static_cast<unsigned>(wanted), size, buf);
}

tbs_status_t rgy_getuuid_by_uuid(int db, const char* host, const char* region, int item,
                                 const tbs_uuid_t* key, int wanted, tbs_uuid_t* out,
                                 int* multiple) {
    collected w(multiple);
    const tbs_status_t st = collect_two(db, host, region, uuid_key(item, key), FIND_UUID, &w);
    if (st != TBS_STATUS_OK) return st;
    // The entry is read before w is destroyed, so it is still alive during this call.
    return rgy_getuuid_from_entry_fast(w.entries[0], static_cast<unsigned>(wanted), out);
}

tbs_status_t rgy_getuuid_by_string(int db, const char* host, const char* region, int item,
                                   const char* key, int wanted, tbs_uuid_t* out, int* multiple) {
    collected w(multiple);
    const tbs_status_t st = collect_two(db, host, region, string_key(item, key), FIND_STRING, &w);
    if (st != TBS_STATUS_OK) return st;
    return rgy_getuuid_from_entry_fast(w.entries[0], static_cast<unsigned>(wanted), out);
}
