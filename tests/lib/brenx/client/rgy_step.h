// One keyed lookup step through a binding and its entry cache, made the way
// the registry's keyed lookups make theirs: bind for lookups, ask the
// database's cache, else ask the broker and hand a step of at most one entry
// to the cache.
#pragma once

#include <string>
#include <vector>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx/rgy_cursor.h"
#include "tbs/status.h"

namespace rgy_step {

struct result {
    tbs_status_t status = TBS_STATUS_OK;
    bool from_cache = false;
    std::vector<std::string> texts;
};

// key_text for a by-string step, key_uuid (key_text null) for a by-uuid one.
inline result keyed(const char* host, int db, const char* region, int item, const char* key_text,
                    const tbs_uuid_t* key_uuid, rgy_cursor* cursor, int max) {
    result r;
    rgy_lock_guard lock;
    rgy_rpc_handle_t h = RGY_RPC_HANDLE_NULL;
    r.status = rgy_bind_handle(host, &h, RGY_MODE_LOOKUP, db);
    if (r.status != TBS_STATUS_OK) return r;
    rgy_db_cache* cache = rgy_rpc_get_cache(&h, db);
    rgy_cache_ent* ent = nullptr;
    const int found =
        key_text != nullptr
            ? rgy_rpc_cache_find_string(cache, key_text, region, item, cursor, max, &ent)
            : rgy_rpc_cache_find_uuid(cache, key_uuid, region, item, cursor, max, &ent);
    if (found == 1) {
        cursor->svr_cursor = ent->svr_cursor_after;
        cursor->id = ent->id_after;
        for (int i = 0; i < ent->count; ++i) r.texts.push_back(ent->elist[i].text);
        r.from_cache = true;
        rgy_unbind_handle(&h);
        return r;
    }
    rgy_svr_entry_t* elist = rgy_elist_alloc(max);
    const rgy_svr_cursor_h_t before = cursor->svr_cursor;
    const rgy_id_t id_before = cursor->id;
    int count = 0;
    const char* name = registry_item_name(static_cast<unsigned>(item));
    r.status =
        key_text != nullptr
            ? brenx_rgy_findbystring_entry(rgy_brenx_handle(&h), db, 3,
                                           region != nullptr ? region : "", name, key_text,
                                           &cursor->id, &cursor->svr_cursor, max, elist, &count)
            : brenx_rgy_findbyuuid_entry(rgy_brenx_handle(&h), db, 3,
                                         region != nullptr ? region : "", name, key_uuid,
                                         &cursor->id, &cursor->svr_cursor, max, elist, &count);
    rgy_unbind_handle(&h);
    if (r.status != TBS_STATUS_OK) {
        rgy_elist_free(elist, max);
        return r;
    }
    for (int i = 0; i < count; ++i) r.texts.push_back(elist[i].text);
    if (count > 1) {
        rgy_elist_free(elist, max);
    } else if (key_text != nullptr) {
        rgy_rpc_cache_add_string(cache, key_text, region, item, max, count, before,
                                 cursor->svr_cursor, &id_before, &cursor->id, elist);
    } else {
        rgy_rpc_cache_add_uuid(cache, key_uuid, region, item, max, count, before,
                               cursor->svr_cursor, &id_before, &cursor->id, elist);
    }
    return r;
}

// A by-string step of a fresh cursor.
inline result by_string(const char* host, int db, const char* region, int item, const char* key,
                        int max = 1) {
    rgy_cursor c{};
    c.tag = RGY_CURSOR_TAG;
    return keyed(host, db, region, item, key, nullptr, &c, max);
}

}  // namespace rgy_step
