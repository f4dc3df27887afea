// The per-handle caches and the cache actions.
#include <cstring>

#include "map_internal.h"
#include "qib/map_cache.h"
#include "tbs/status.h"

int map_enable_caching = 0;

using namespace map_internal;

namespace {

void drop(map_hash_cache_t* c) {
    hash_delete_ht(&c->table);
    c->count = 0;
}

map_hash_cache_t* hash_caches(qibinfo* h, int i) {
    map_hash_cache_t* all[] = {&h->mtype_cache,  &h->name_cache,    &h->dbid_cache,
                               &h->objflags_cache, &h->objperm_cache, &h->objtype_cache,
                               &h->fstat_cache,  &h->eacl_cache,    &h->ver_elem_cache,
                               &h->ver_branch_cache};
    return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

}  // namespace

void map_cache_init_handle(qibinfo* h) {
    for (int i = 0; map_hash_cache_t* c = hash_caches(h, i); ++i) c->enabled = map_enable_caching;
    h->poolkind_stats.enabled = h->tsop_wc_stats.enabled = h->master_stats.enabled =
        h->userobj_stats.enabled = map_enable_caching;
}

void map_cache_free_handle(qibinfo* h) {
    for (int i = 0; map_hash_cache_t* c = hash_caches(h, i); ++i) drop(c);
    hash_delete_ht(&h->oid_cache);
    hash_delete_ht(&h->preserve_mode_cache);
    if (h->name_area != STG_AREA_NULL) stg_delete_area(&h->name_area);
    for (map_userobj_slot_t& s : h->userobj) {
        stg_free(s.name);
        s.name = nullptr;
    }
    credutl_free_whole_credentials(&h->objperm_creds);
}

void map_cache_reset_process_state() {
    map_enable_caching = 0;
}

tbs_status_t map_all_cache_action(qibinfo* qibh, int action, int /*set_default*/) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (action != QIB_CACHE_DISABLE) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_INVALID_ARGS, "map_all_cache_action");
        return TBS_ST_ERROR;
    }
    inhibit held;
    for (int i = 0; map_hash_cache_t* c = hash_caches(qibh, i); ++i) {
        c->enabled = 0;
        drop(c);
    }
    return TBS_STATUS_OK;
}
