// The per-handle caches and the cache actions.
//
// Hash caches are insertion-ordered integer-keyed tables of the base
// runtime: a save of a present key overwrites its value in place, a new key
// past the cache's bound pushes the oldest entry out (first in, first out;
// lookups move nothing).  Slot caches are small arrays, newest first.  The
// caches that the design leaves unbounded (names, the versions' elements
// and branches) are bounded at QIB_CACHE_MAX_ENTRIES the same way, so a
// client that switched caching on cannot make a server grow without end.
#include <cstring>
#include <vector>

#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_limits.h"
#include "tbs/acl.h"
#include "tbs/status.h"

// Remembers facts about a qib's objects for each handle, and switches, empties and reports on
// those caches. The hash caches share save, lookup, drop and evict_oldest; the switchable ones act
// through hash_action or ver_action, and the slot caches through slot_action. map_all_cache_action
// runs the whole set of actions on one handle or on the handles in map_qib_list, and keeps a stack
// of pushed states. map_enable_caching is the default that a new handle takes in
// map_cache_init_handle, so apply_state changes the existing handles together with it. A save into
// a disabled cache does nothing.
int map_enable_caching = 0;

using namespace map_internal;

namespace {

std::vector<int> qib_cache_stack;  // made on the first push
// Index of the state now in force. 0 means that nothing is pushed; slot 0 is kept for the default
// that was in force before the first push.
int stack_ptr = 0;

using release_fn = void (*)(void* data);

void release_name(void* data) {
    auto* e = static_cast<map_name_entry_t*>(data);
    stg_free(e->name);
    e->name = nullptr;
}

// Frees the ACL copies that an entry owns. Entries without an ACL for some policy hold null there
// and are skipped.
void release_eacl(void* data) {
    auto* info = static_cast<qib_eacl_info_t*>(data);
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    info->n = 0;
}

// The int-keyed tables grow once they hold as many entries as buckets: a
// hit walks a chain of one or two cells.
constexpr std::uint32_t table_load = 1;

// Insertion order has to be switched on, because evict_oldest takes the table's first cell for the
// oldest entry and drop walks the entries in that order.
hash_table* make_table(std::uint32_t value_bytes) {
    hash_table* t = hash_int_create(32, value_bytes);
    if (t == nullptr) return nullptr;
    hash_set_order(t);
    hash_set_dynamic(t, table_load);
    return t;
}

// The key under which a dbid is stored.  The tables hash an int key by
// dropping its two low bits, which would put four consecutive dbids in one
// chain; the dbid shifted up keeps each on its own.
long key_of(tbs_dbid_t dbid) {
    return static_cast<long>(dbid) << 2;
}
int tlookup(hash_table* t, tbs_dbid_t dbid, void** data) {
    return hash_int_lookup(t, key_of(dbid), nullptr, data);
}

// Deletes the table, so that the next save makes a new one. What the entries point to has to be
// released first, while the table can still be walked. The hit and probe counters are kept, so
// statistics run on across a flush.
void drop(map_hash_cache_t* c, release_fn release = nullptr) {
    if (c->table != nullptr && release != nullptr) {
        hash_scan* scan = nullptr;
        long* key = nullptr;
        void* data = nullptr;
        while (hash_int_next_in_order(c->table, &scan, &key, &data) == 1) release(data);
    }
    hash_delete_ht(&c->table);
    c->count = 0;
}

// Finds an entry and keeps the statistics. A disabled cache counts nothing, while an enabled one
// without a table counts a probe and no hit. The result points into the table and is good only
// until the entry is overwritten or removed.
bool lookup(map_hash_cache_t* c, tbs_dbid_t key, void** data) {
    if (!c->enabled) return false;
    ++c->probes;
    if (c->table == nullptr || tlookup(c->table, key, data) != 1) return false;
    ++c->hits;
    return true;
}

void evict_oldest(map_hash_cache_t* c, release_fn release) {
    hash_cell* oldest = c->table->first_cell;
    if (oldest == nullptr) return;
    // The key is read from the cell as stored, already shifted, so it must not go through key_of
    // again. The value is released before the cell that holds it is freed.
    const long key = oldest->key.i;
    if (release != nullptr) release(hash_cell_data(oldest));
    hash_int_free(c->table, key, nullptr, nullptr);
}

// Saves the value under the key; the entry's old value is released first.
void save(map_hash_cache_t* c, int bound, tbs_dbid_t key, const void* value, std::uint32_t bytes,
          release_fn release = nullptr) {
    if (!c->enabled) return;
    inhibit held;
    if (c->table == nullptr) {
        // The first save fixes the size of a value for the life of the table, so one cache must
        // always be given values of the same type.
        c->table = make_table(bytes);
        c->count = 0;
        if (c->table == nullptr) return;
    }
    void* data = nullptr;
    // A result of 1 means that the key was there and data holds a live value, which is released
    // before being overwritten. A new entry holds nothing to release.
    if (hash_int_enter(c->table, key_of(key), nullptr, &data) == 1) {
        if (release != nullptr) release(data);
        std::memcpy(data, value, bytes);
        return;
    }
    std::memcpy(data, value, bytes);
    if (c->count < bound) {
        ++c->count;
        return;
    }
    // The new entry is already in the table here, one above the bound. Removing the oldest brings
    // it back, so count stays as it is.
    evict_oldest(c, release);
}

int rate(int hits, int probes) {
    // Whole percent, rounded down: 7 hits in 9 probes give 700 / 9 = 77. The product is formed in
    // 64 bits because 100 times the hits passes the range of a 32-bit int beyond about 21 million.
    // No probes gives 0 and avoids a division by zero.
    return probes == 0 ? 0 : static_cast<int>(static_cast<long long>(hits) * 100 / probes);
}

void stats_line(int message, int hits, int probes) {
    imsg_print(IMSG_OK, &_map_qib_msg_table, message, hits, probes, rate(hits, probes));
}

tbs_status_t bad_action(const char* op) {
    tbs_int_error(__FILE__, __LINE__, TBS_MSG_INVALID_ARGS, op);
    return TBS_ST_ERROR;
}

void reset_recorded_creds(qibinfo* qibh);

// The actions of a hash cache with an enable switch.  flush_always: a flush
// empties the cache also while it is disabled; emptied runs after every
// emptying.
tbs_status_t hash_action(qibinfo* qibh, map_hash_cache_t* c, int action, int message,
                         const char* op, release_fn release = nullptr, bool flush_always = false,
                         void (*emptied)(qibinfo*) = nullptr) {
    // Callers may pass a null cache along with a null handle, so the cache must not be touched
    // before this check has passed.
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    auto empty = [&] {
        drop(c, release);
        if (emptied != nullptr) emptied(qibh);
    };
    switch (action) {
    case QIB_CACHE_ENABLE:
        c->enabled = 1;
        return TBS_STATUS_OK;
    case QIB_CACHE_DISABLE:
        // Disabling empties the cache, so enabling it later starts without stale values. Repeating
        // either action changes nothing: a second enable keeps the entries.
        if (c->enabled) {
            c->enabled = 0;
            empty();
        }
        return TBS_STATUS_OK;
    case QIB_CACHE_FLUSH:
        if (c->enabled || flush_always) empty();
        return TBS_STATUS_OK;
    case QIB_CACHE_PRINT_STATS:
        stats_line(message, c->hits, c->probes);
        return TBS_STATUS_OK;
    default:
        return bad_action(op);
    }
}

template <class Slot>
tbs_status_t slot_action(qibinfo* qibh, Slot* slots, int n, map_slot_stats_t* s, int action,
                         int message, const char* op, void (*empty)(Slot*)) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    auto clear = [&] {
        for (int i = 0; i < n; ++i) empty(&slots[i]);
    };
    switch (action) {
    case QIB_CACHE_ENABLE:
        s->enabled = 1;
        return TBS_STATUS_OK;
    case QIB_CACHE_DISABLE:
        if (s->enabled) {
            s->enabled = 0;
            clear();
        }
        return TBS_STATUS_OK;
    case QIB_CACHE_FLUSH:
        if (s->enabled) clear();
        return TBS_STATUS_OK;
    case QIB_CACHE_PRINT_STATS:
        stats_line(message, s->hits, s->probes);
        return TBS_STATUS_OK;
    default:
        return bad_action(op);
    }
}

template <class Slot>
void zero_slot(Slot* s) {
    *s = Slot{};
}

void empty_userobj(map_userobj_slot_t* s) {
    // The name belongs to the slot and must go before the assignment below overwrites the pointer.
    stg_free(s->name);
    *s = map_userobj_slot_t{};
}

// Frees the recorded credentials and puts back the state that map_new_qibinfo sets up, with user
// and group as nobody, so zeroed ids are not mistaken for recorded ones.
void reset_recorded_creds(qibinfo* qibh) {
    credutl_free_whole_credentials(&qibh->objperm_creds);
    qibh->objperm_creds = credutl_whole_credentials_t{};
    qibh->objperm_creds.user_sid = CREDUTL_SID_NOBODY;
    qibh->objperm_creds.group_sid = CREDUTL_SID_NOBODY;
}

// The version caches, which count probes also while disabled and keep their
// tables when disabled.
tbs_status_t ver_action(qibinfo* qibh, map_hash_cache_t* c, int action, int message) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    switch (action) {
    case QIB_CACHE_ENABLE:
        c->enabled = 1;
        break;
    case QIB_CACHE_DISABLE:
        // Entries stay in the table but are out of reach, since map_ver_cache_lookup refuses while
        // disabled. Enabling the cache again brings them back; only a flush removes them.
        c->enabled = 0;
        break;
    case QIB_CACHE_FLUSH:
        drop(c);
        break;
    case QIB_CACHE_PRINT_STATS:
        stats_line(message, c->hits, c->probes);
        break;
    default:
        break;
    }
    return TBS_STATUS_OK;
}

// Lists the hash caches that follow the caching default, and returns null past the end, which is
// what stops the loops over it. A new cache must be added here to be initialised and freed. The
// preserve-mode cache is left out and handled separately, as its enable flag does not follow the
// default.
map_hash_cache_t* hash_caches(qibinfo* h, int i) {
    map_hash_cache_t* all[] = {&h->mtype_cache,    &h->name_cache,    &h->dbid_cache,
                               &h->objflags_cache, &h->objperm_cache, &h->objtype_cache,
                               &h->fstat_cache,    &h->eacl_cache,    &h->ver_elem_cache,
                               &h->ver_branch_cache};
    return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

using cache_action_fn = tbs_status_t (*)(qibinfo*, int);
// The order here is the order in which the actions run and the statistics are printed.
// map_wkobj_cache_action comes first and rejects actions that it does not know, so an invalid one
// stops before any other cache is reached.
constexpr cache_action_fn cache_actions[] = {
    map_wkobj_cache_action,         map_mtype_cache_action,
    map_poolkind_cache_action,      map_tsop_wc_mgr_cache_action,
    map_name_cache_action,          map_oid_cache_action,
    map_userobj_cache_action,       map_objflags_cache_action,
    map_objtype_cache_action,       map_fstat_cache_action,
    map_master_cache_action,        map_acl_enforcement_cache_action,
    map_feature_level_cache_action, map_wndx_preserve_mode_cache_action,
    map_effective_acl_cache_action, map_objperm_cache_action,
    map_ver_get_elem_cache_action,  map_ver_get_branch_cache_action,
};

// Stops at the first action that fails; the caches after it are then left as they were.
tbs_status_t apply_to_handle(qibinfo* qibh, int action) {
    for (cache_action_fn f : cache_actions) {
        const tbs_status_t st = f(qibh, action);
        if (st != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t apply_to_all(int action) {
    if (map_qib_list == nullptr) return TBS_STATUS_OK;
    void* data = nullptr;
    for (list_node* n = list_next(map_qib_list, nullptr, &data); n != nullptr;
         n = list_next(map_qib_list, n, &data)) {
        auto* h = static_cast<qibinfo*>(data);
        // Prints a name ahead of the figures, so that the lines of several handles can be told
        // apart.
        if (action == QIB_CACHE_PRINT_STATS)
            imsg_print(IMSG_OK, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_STRING_LINE,
                       map_get_any_qib_name(h));
        const tbs_status_t st = apply_to_handle(h, action);
        if (st != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

// Applies a state (1 enabled, 2 disabled) to every handle and makes it the
// default once all took it.
tbs_status_t apply_state(int state) {
    const tbs_status_t st = apply_to_all(state);
    if (st != TBS_STATUS_OK) return st;
    map_enable_caching = state == QIB_CACHE_ENABLE ? 1 : 0;
    return TBS_STATUS_OK;
}

}  // namespace

// ---- Handle life -------------------------------------------------------------------

void map_cache_init_handle(qibinfo* h) {
    // This cache is switched on whatever the default is, and its action function answers enable
    // and disable without changing anything.
    h->preserve_mode_cache.enabled = 1;
    for (int i = 0; map_hash_cache_t* c = hash_caches(h, i); ++i) c->enabled = map_enable_caching;
    h->poolkind_stats.enabled = h->tsop_wc_stats.enabled = h->master_stats.enabled =
        h->userobj_stats.enabled = map_enable_caching;
}

// Frees what the caches hold, whether they are enabled or not. That also covers the version
// caches, whose tables outlive a disable.
void map_cache_free_handle(qibinfo* h) {
    // Names and ACLs need their release functions, which the general loop below does not pass, so
    // these two must be emptied before it.
    drop(&h->name_cache, release_name);
    drop(&h->eacl_cache, release_eacl);
    for (int i = 0; map_hash_cache_t* c = hash_caches(h, i); ++i) drop(c);
    hash_delete_ht(&h->oid_cache);
    drop(&h->preserve_mode_cache);
    if (h->name_area != STG_AREA_NULL) stg_delete_area(&h->name_area);
    for (map_userobj_slot_t& s : h->userobj) empty_userobj(&s);
    credutl_free_whole_credentials(&h->objperm_creds);
}

void map_cache_reset_process_state() {
    map_enable_caching = 0;
    qib_cache_stack.clear();
    qib_cache_stack.shrink_to_fit();
    stack_ptr = 0;
}

int map_cache_stack_ptr() {
    return stack_ptr;
}

// Reads any allocated slot, including those above the current top, and gives 0 for an index
// outside the stack.
int map_cache_stack_entry(int index) {
    return index >= 0 && index < static_cast<int>(qib_cache_stack.size()) ? qib_cache_stack[index]
                                                                           : 0;
}

// ---- Actions -------------------------------------------------------------------------

tbs_status_t map_wkobj_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    switch (action) {
    case QIB_CACHE_ENABLE:
    case QIB_CACHE_DISABLE:
        return TBS_STATUS_OK;
    case QIB_CACHE_FLUSH:
        std::memset(qibh->wkobj, 0, sizeof qibh->wkobj);
        return TBS_STATUS_OK;
    case QIB_CACHE_PRINT_STATS:
        stats_line(MAP_MSG_WKOBJ_CACHE_STATS, qibh->wkobj_hits, qibh->wkobj_probes);
        return TBS_STATUS_OK;
    default:
        return bad_action("map_wkobj_cache_action");
    }
}

tbs_status_t map_mtype_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->mtype_cache : nullptr, action,
                       MAP_MSG_MTYPE_CACHE_STATS, "map_mtype_cache_action");
}

tbs_status_t map_poolkind_cache_action(qibinfo* qibh, int action) {
    // The handle is checked here as well as in slot_action, because the arguments below read its
    // fields. The other slot caches do the same.
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return slot_action(qibh, qibh->poolkind, MAP_POOLKIND_SLOTS, &qibh->poolkind_stats, action,
                       MAP_MSG_POOLKIND_CACHE_STATS, "map_poolkind_cache_action",
                       zero_slot<map_poolkind_slot_t>);
}

tbs_status_t map_tsop_wc_mgr_cache_action(qibinfo* qibh, int action) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return slot_action(qibh, qibh->tsop_wc, MAP_TSOP_WC_SLOTS, &qibh->tsop_wc_stats, action,
                       MAP_MSG_TSOP_WC_CACHE_STATS, "map_tsop_wc_mgr_cache_action",
                       zero_slot<map_tsop_wc_slot_t>);
}

// The entries are emptied by hash_action; the storage area that goes with the names is deleted
// once no table is left.
tbs_status_t map_name_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st =
        hash_action(qibh, qibh != nullptr ? &qibh->name_cache : nullptr, action,
                    MAP_MSG_NAME_CACHE_STATS, "map_name_cache_action", release_name);
    if (st == TBS_STATUS_OK && qibh->name_cache.table == nullptr &&
        qibh->name_area != STG_AREA_NULL)
        stg_delete_area(&qibh->name_area);
    return st;
}

tbs_status_t map_oid_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st = hash_action(qibh, qibh != nullptr ? &qibh->dbid_cache : nullptr,
                                        action, MAP_MSG_OID_CACHE_STATS, "map_oid_cache_action");
    // The oid table points at entries inside the dbid table, so it has to go whenever that table
    // is gone, or its pointers would lead to freed memory.
    if (st == TBS_STATUS_OK && qibh->dbid_cache.table == nullptr)
        hash_delete_ht(&qibh->oid_cache);
    return st;
}

tbs_status_t map_userobj_cache_action(qibinfo* qibh, int action) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return slot_action(qibh, qibh->userobj, MAP_USEROBJ_SLOTS, &qibh->userobj_stats, action,
                       MAP_MSG_USEROBJ_CACHE_STATS, "map_userobj_cache_action", empty_userobj);
}

tbs_status_t map_objflags_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->objflags_cache : nullptr, action,
                       MAP_MSG_OBJFLAGS_CACHE_STATS, "map_objflags_cache_action");
}

tbs_status_t map_objtype_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->objtype_cache : nullptr, action,
                       MAP_MSG_OBJTYPE_CACHE_STATS, "map_objtype_cache_action");
}

tbs_status_t map_fstat_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->fstat_cache : nullptr, action,
                       MAP_MSG_FSTAT_CACHE_STATS, "map_fstat_cache_action");
}

tbs_status_t map_master_cache_action(qibinfo* qibh, int action) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return slot_action(qibh, qibh->master, MAP_MASTER_SLOTS, &qibh->master_stats, action,
                       MAP_MSG_MASTER_CACHE_STATS, "map_master_cache_action",
                       zero_slot<map_master_slot_t>);
}

// Only a flush does anything: it zeroes the remembered value. Other actions succeed quietly,
// statistics included, so that a sweep over all caches can go on.
tbs_status_t map_acl_enforcement_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (action == QIB_CACHE_FLUSH) qibh->acl_enforcement = 0;
    return TBS_STATUS_OK;
}

tbs_status_t map_feature_level_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Nothing is emptied; the flag marks the repository object's data as due to be read again, as
    // it is on a new handle.
    if (action == QIB_CACHE_FLUSH) qibh->refresh_needed = 1;
    return TBS_STATUS_OK;
}

tbs_status_t map_wndx_preserve_mode_cache_action(qibinfo* qibh, int action) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (action == QIB_CACHE_FLUSH) {
        inhibit held;
        drop(&qibh->preserve_mode_cache);
    }
    return TBS_STATUS_OK;
}

tbs_status_t map_effective_acl_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->eacl_cache : nullptr, action,
                       MAP_MSG_EACL_CACHE_STATS, "map_effective_acl_cache_action", release_eacl,
                       true);
}

// Flushing also resets the recorded credentials, and does so while the cache is disabled too.
// Permissions and the credentials kept with them are thus dropped together.
tbs_status_t map_objperm_cache_action(qibinfo* qibh, int action) {
    return hash_action(qibh, qibh != nullptr ? &qibh->objperm_cache : nullptr, action,
                       MAP_MSG_OBJPERM_CACHE_STATS, "map_objperm_cache_action", nullptr, true,
                       reset_recorded_creds);
}

tbs_status_t map_ver_get_elem_cache_action(qibinfo* qibh, int action) {
    return ver_action(qibh, qibh != nullptr ? &qibh->ver_elem_cache : nullptr, action,
                      MAP_MSG_VERELEM_CACHE_STATS);
}

tbs_status_t map_ver_get_branch_cache_action(qibinfo* qibh, int action) {
    return ver_action(qibh, qibh != nullptr ? &qibh->ver_branch_cache : nullptr, action,
                      MAP_MSG_VERBRANCH_CACHE_STATS);
}

// With a handle, the action goes to that handle alone and set_default is ignored. Without one it
// goes to every listed handle, and set_default says whether the process default moves as well.
// Push and pop are accepted only in that last form.
tbs_status_t map_all_cache_action(qibinfo* qibh, int action, int set_default) {
    if (qibh != nullptr) {
        if (action == QIB_CACHE_PUSH_ENABLE || action == QIB_CACHE_PUSH_DISABLE ||
            action == QIB_CACHE_POP)
            return bad_action("map_all_cache_action");
        return apply_to_handle(qibh, action);
    }
    switch (action) {
    case QIB_CACHE_ENABLE:
    case QIB_CACHE_DISABLE:
        if (!set_default) return apply_to_all(action);
        // While something is pushed, a new default replaces the top entry, so a later pop still
        // returns to the state beneath it. With nothing pushed there is no need to record it,
        // since the next push writes the default into slot 0.
        if (stack_ptr > 0) qib_cache_stack[stack_ptr] = action;
        return apply_state(action);
    case QIB_CACHE_PUSH_ENABLE:
    case QIB_CACHE_PUSH_DISABLE: {
        if (!set_default) return bad_action("map_all_cache_action");
        if (qib_cache_stack.empty()) qib_cache_stack.resize(4);
        // If caching is off, a push of enable writes 2 to slot 0 and 1 to slot 1, and applies 1.
        // The matching pop moves back to slot 0 and applies 2, which switches caching off again.
        if (stack_ptr == 0) qib_cache_stack[0] = map_enable_caching ? 1 : 2;
        ++stack_ptr;
        // The pointer must stay inside the vector: with 4 slots, the fourth push moves it to 4 and
        // the vector grows to 8 before slot 4 is written.
        if (stack_ptr >= static_cast<int>(qib_cache_stack.size()))
            qib_cache_stack.resize(qib_cache_stack.size() * 2);
        const int state = action == QIB_CACHE_PUSH_ENABLE ? 1 : 2;
        qib_cache_stack[stack_ptr] = state;
        return apply_state(state);
    }
    case QIB_CACHE_POP:
        if (!set_default || qib_cache_stack.empty() || stack_ptr <= 0)
            return bad_action("map_all_cache_action");
        --stack_ptr;
        // The entry now on top is applied; the one popped stays in the vector until a later push
        // overwrites it.
        return apply_state(qib_cache_stack[stack_ptr]);
    default:
        return apply_to_all(action);
    }
}

// ---- Saves and lookups ------------------------------------------------------------

void map_mtype_cache_save(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype) {
    save(&qibh->mtype_cache, MAP_MTYPE_CACHE_MAX, dbid, &mtype, sizeof mtype);
}

void map_objflags_cache_save(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t flags) {
    save(&qibh->objflags_cache, MAP_OBJFLAGS_CACHE_MAX, dbid, &flags, sizeof flags);
}

void map_objtype_cache_save(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t type) {
    save(&qibh->objtype_cache, MAP_OBJTYPE_CACHE_MAX, dbid, &type, sizeof type);
}

void map_objperm_cache_save(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t perms) {
    save(&qibh->objperm_cache, MAP_OBJPERM_CACHE_MAX, dbid, &perms, sizeof perms);
}

// Stores a copy of the whole structure, so the caller's own may change or go away afterwards.
void map_fstat_cache_save(qibinfo* qibh, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat) {
    save(&qibh->fstat_cache, MAP_FSTAT_CACHE_MAX, dbid, fstat, sizeof *fstat);
}

// Stores a deep copy, so the caller keeps its own ACLs. An entry already present is left alone,
// unlike in the other caches: new values for a rolemap get in only after
// map_effective_acl_info_cache_invalidate or a flush.
void map_effective_acl_info_cache_save(qibinfo* qibh, tbs_dbid_t rolemap,
                                       const qib_eacl_info_t* info) {
    map_hash_cache_t* c = &qibh->eacl_cache;
    // Tested ahead of the copying, since save would turn a disabled cache away and leave the
    // copied ACLs without an owner.
    if (!c->enabled) return;
    void* data = nullptr;
    if (c->table != nullptr && tlookup(c->table, rolemap, &data) == 1) return;
    qib_eacl_info_t copy{};
    copy.n = info->n;
    for (int i = 0; i < QIB_POLICY_ACLS; ++i) {
        copy.acls[i].mtype = info->acls[i].mtype;
        if (info->acls[i].acl != nullptr &&
            tbs_sid_acl_copy(info->acls[i].acl, &copy.acls[i].acl) != TBS_STATUS_OK) {
            // Frees the ACLs copied before the one that failed; the rest are still null from the
            // initialisation.
            release_eacl(&copy);
            return;
        }
    }
    save(c, MAP_EACL_CACHE_MAX, rolemap, &copy, sizeof copy, release_eacl);
}

namespace {

// Value of the dbid table. It repeats the dbid because lookups by oid arrive here through a
// pointer from the oid table and need the number back.
struct dbid_entry {
    tbs_dbid_t dbid;
    tbs_oid_t oid;
};

}  // namespace

// Keeps two tables in step: dbid_cache owns the entries and oid_cache maps an oid to a pointer to
// its entry. This relies on entries keeping their address while the dbid table grows. The generic
// save is not used because it knows nothing of the second table.
void map_oid_cache_save(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid) {
    map_hash_cache_t* c = &qibh->dbid_cache;
    if (!c->enabled) return;
    inhibit held;
    if (c->table == nullptr) {
        c->table = make_table(sizeof(dbid_entry));
        c->count = 0;
    }
    if (qibh->oid_cache == nullptr) {
        qibh->oid_cache = hash_flen_create(32, sizeof(dbid_entry*), 1, sizeof(tbs_oid_t));
        if (qibh->oid_cache != nullptr) hash_set_dynamic(qibh->oid_cache, table_load);
    }
    if (c->table == nullptr || qibh->oid_cache == nullptr) return;
    void* data = nullptr;
    const bool present = hash_int_enter(c->table, key_of(dbid), nullptr, &data) == 1;
    auto* e = static_cast<dbid_entry*>(data);
    void* slot = nullptr;
    if (present) {
        if (tracing(4))
            trace(4, "refreshing dbid %ld, was %s\n", static_cast<long>(dbid),
                  id_text(&e->oid).c_str());
        // The old oid is the key of the entry to remove, so this must come before the entry's oid
        // is overwritten. The new oid is then entered with a pointer to the same entry.
        hash_flen_free(qibh->oid_cache, &e->oid, nullptr, nullptr);
        e->oid = *oid;
        hash_flen_enter(qibh->oid_cache, &e->oid, nullptr, &slot);
        *static_cast<dbid_entry**>(slot) = e;
        if (tracing(4))
            trace(4, "refreshed dbid %ld, is %s\n", static_cast<long>(dbid), id_text(oid).c_str());
        return;
    }
    if (tracing(4))
        trace(4, "adding dbid %ld, is %s\n", static_cast<long>(dbid), id_text(oid).c_str());
    e->dbid = dbid;
    e->oid = *oid;
    // If another dbid already has this oid, its slot is overwritten: the oid then leads to the
    // newest dbid, while both dbids still lead to the oid.
    hash_flen_enter(qibh->oid_cache, &e->oid, nullptr, &slot);
    *static_cast<dbid_entry**>(slot) = e;
    if (c->count < MAP_OID_CACHE_MAX) {
        ++c->count;
        return;
    }
    // The new entry was appended last, so the first cell is the oldest. The oid side is cleaned up
    // before the dbid cell is freed, because the old entry lives in that cell.
    hash_cell* oldest = c->table->first_cell;
    auto* old = static_cast<dbid_entry*>(hash_cell_data(oldest));
    if (tracing(4))
        trace(4, "dropped dbid %ld, was %s\n", static_cast<long>(old->dbid),
              id_text(&old->oid).c_str());
    void* oslot = nullptr;
    // Another dbid may have taken the oid's entry since: it stays.
    if (hash_flen_lookup(qibh->oid_cache, &old->oid, nullptr, &oslot) == 1 &&
        *static_cast<dbid_entry**>(oslot) == old)
        hash_flen_free(qibh->oid_cache, &old->oid, nullptr, nullptr);
    hash_int_free(c->table, oldest->key.i, nullptr, nullptr);
}

// On a miss or a disabled cache the result is false and *mtype is not written. The lookups below
// for flags, types, permissions and file status work the same way.
bool map_mtype_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype) {
    void* data = nullptr;
    if (!lookup(&qibh->mtype_cache, dbid, &data)) return false;
    *mtype = *static_cast<qib_mtype_t*>(data);
    return true;
}

bool map_objflags_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags) {
    void* data = nullptr;
    if (!lookup(&qibh->objflags_cache, dbid, &data)) return false;
    *flags = *static_cast<std::uint32_t*>(data);
    return true;
}

bool map_objtype_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type) {
    void* data = nullptr;
    if (!lookup(&qibh->objtype_cache, dbid, &data)) return false;
    *type = *static_cast<tbs_dbid_t*>(data);
    return true;
}

bool map_objperm_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* perms) {
    void* data = nullptr;
    if (!lookup(&qibh->objperm_cache, dbid, &data)) return false;
    *perms = *static_cast<std::uint32_t*>(data);
    return true;
}

bool map_fstat_cache_lookup(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    void* data = nullptr;
    if (!lookup(&qibh->fstat_cache, dbid, &data)) return false;
    *fstat = *static_cast<tbs_fstat_db_t*>(data);
    return true;
}

// Copies the oid out of the entry, so the caller's value stays good when the entry is later
// refreshed or pushed out.
bool map_oid_cache_lookup_by_dbid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid) {
    void* data = nullptr;
    if (!lookup(&qibh->dbid_cache, dbid, &data)) return false;
    *oid = static_cast<dbid_entry*>(data)->oid;
    return true;
}

// Counts its probes and hits in dbid_cache, so the statistics cover both directions together. The
// enable switch is that cache's too; the oid table has none.
bool map_oid_cache_lookup_by_oid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid) {
    map_hash_cache_t* c = &qibh->dbid_cache;
    if (!c->enabled) return false;
    ++c->probes;
    void* slot = nullptr;
    if (qibh->oid_cache == nullptr || hash_flen_lookup(qibh->oid_cache, oid, nullptr, &slot) != 1)
        return false;
    ++c->hits;
    *dbid = (*static_cast<dbid_entry**>(slot))->dbid;
    return true;
}

// ---- Enters --------------------------------------------------------------------------

#define MAP_CACHE_ENTER(name, type)                                                         \
    tbs_status_t map_##name##_cache_enter(qibinfo* qibh, tbs_dbid_t dbid, type value) {     \
        const tbs_status_t st = map_check_qibh(qibh);                                       \
        if (st != TBS_STATUS_OK) return st;                                                 \
        map_##name##_cache_save(qibh, dbid, value);                                         \
        return TBS_STATUS_OK;                                                               \
    }
// Each line makes a map_..._cache_enter function that checks the handle and calls the save of the
// same name. The status reports only the handle: a save skipped because the cache is disabled
// still returns TBS_STATUS_OK.
MAP_CACHE_ENTER(mtype, qib_mtype_t)
MAP_CACHE_ENTER(oid, const tbs_oid_t*)
MAP_CACHE_ENTER(objflags, std::uint32_t)
MAP_CACHE_ENTER(objtype, tbs_dbid_t)
MAP_CACHE_ENTER(objperm, std::uint32_t)
MAP_CACHE_ENTER(fstat, const tbs_fstat_db_t*)
#undef MAP_CACHE_ENTER

// ---- Names and versions ------------------------------------------------------------

tbs_status_t map_add_nce(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, const char* name) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Nothing to remember is no error, so a disabled cache or a null name succeeds. Testing the
    // switch first also means that no string is copied for save to turn away.
    if (!qibh->name_cache.enabled || name == nullptr) return TBS_STATUS_OK;
    map_name_entry_t e{dbid, mtype, stg_strdup(name)};
    if (e.name == nullptr) return TBS_ST_ENOMEM;
    // The entry is copied into the table along with its pointer, so the cache owns the string from
    // here on and frees it through release_name.
    save(&qibh->name_cache, QIB_CACHE_MAX_ENTRIES, dbid, &e, sizeof e, release_name);
    return TBS_STATUS_OK;
}

// Counts neither probes nor hits, so it leaves the statistics to its callers. The pointer leads
// into the table; it and its name are good only until the entry is replaced, pushed out or
// flushed.
map_name_entry_t* map_name_cache_find(qibinfo* qibh, tbs_dbid_t dbid) {
    void* data = nullptr;
    if (qibh->name_cache.table == nullptr ||
        tlookup(qibh->name_cache.table, dbid, &data) != 1)
        return nullptr;
    return static_cast<map_name_entry_t*>(data);
}

// Differs from lookup in counting the probe before it looks at the switch, so the hit rate falls
// while the cache is off. Its tables survive a disable, so the switch has to be tested separately
// from the table.
bool map_ver_cache_lookup(map_hash_cache_t* cache, tbs_dbid_t version, tbs_dbid_t* value) {
    ++cache->probes;  // also while disabled
    if (!cache->enabled || cache->table == nullptr) return false;
    void* data = nullptr;
    if (tlookup(cache->table, version, &data) != 1) return false;
    ++cache->hits;
    *value = *static_cast<tbs_dbid_t*>(data);
    return true;
}

void map_ver_cache_save(map_hash_cache_t* cache, tbs_dbid_t version, tbs_dbid_t value) {
    save(cache, QIB_CACHE_MAX_ENTRIES, version, &value, sizeof value);
}

// Keeps no statistics and does not test the switch, which map_cache_init_handle always turns on.
// False means that the mode was not saved or has been flushed.
bool map_preserve_mode_lookup(qibinfo* qibh, tbs_dbid_t replica, std::int32_t* mode) {
    const map_hash_cache_t* c = &qibh->preserve_mode_cache;
    void* data = nullptr;
    if (c->table == nullptr || tlookup(c->table, replica, &data) != 1) return false;
    *mode = *static_cast<std::int32_t*>(data);
    return true;
}

void map_preserve_mode_save(qibinfo* qibh, tbs_dbid_t replica, std::int32_t mode) {
    save(&qibh->preserve_mode_cache, QIB_CACHE_MAX_ENTRIES, replica, &mode, sizeof mode);
}

// ---- Effective ACLs ------------------------------------------------------------------

const qib_eacl_info_t* map_eacl_cache_lookup(qibinfo* qibh, tbs_dbid_t rolemap) {
    void* data = nullptr;
    if (!lookup(&qibh->eacl_cache, rolemap, &data)) return nullptr;
    return static_cast<const qib_eacl_info_t*>(data);
}

// Removes one rolemap's entry so that the next save can store new values. TBS_ST_NOT_FOUND means
// that there was nothing to remove, which is also the answer when the cache is disabled.
tbs_status_t map_effective_acl_info_cache_invalidate(qibinfo* qibh, tbs_dbid_t rolemap) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    map_hash_cache_t* c = &qibh->eacl_cache;
    void* data = nullptr;
    if (!c->enabled || c->table == nullptr ||
        tlookup(c->table, rolemap, &data) != 1)
        return TBS_ST_NOT_FOUND;
    inhibit held;
    // The ACLs must be released while the cell still exists; freeing the cell gives back only the
    // entry's own bytes.
    release_eacl(data);
    hash_int_free(c->table, key_of(rolemap), nullptr, nullptr);
    // Keeps count equal to the number of entries. If it stayed too high, later saves would push
    // out old entries before the cache was full.
    --c->count;
    return TBS_STATUS_OK;
}
