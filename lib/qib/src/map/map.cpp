// The qib handle record, the process tables, the handle check and the
// registrations that find or make a handle.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "map_internal.h"
#include "qib/acc.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_teskm.h"
#include "qib/map_testing.h"
#include "qib/ob.h"
#include "qib/qibsvr.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "tbs/status.h"

// Makes, finds, registers and frees the process's qib handles. A new handle goes on map_qib_list,
// and map_add_oid_qibinfo enters it in one hash table under both its replica uuid and its qib oid.
// A registration looks the replica up, makes a handle if there is none, fills in its names and
// runs the open check unless told to skip it. Lookups by oid, tag or storage path gather
// identifiers and path names from teskm, the registry or the storage directory, then end in such a
// registration unless the table already holds a handle that will do.
list_t* map_qib_list = nullptr;
// One table serves two kinds of key, replica uuids and qib oids, which have the same size. An
// entry can hold a null pointer after map_unregister_qib, so finding a key is not yet finding a
// handle.
hash_table* map_oid_qib_ht = nullptr;
int map_is_server = 0;

namespace map_internal {

namespace {

std::int32_t system_clock() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

map_clock_fn clock_fn = system_clock;
const map_timer_ops event_loop_timers = {rt_sched_rel, rt_unsched};
// Scheduling and cancelling both go through this pointer, so a timer must be cancelled under the
// same table that scheduled it. map_reset_for_test cancels the handles' timers before it puts the
// event loop's table back.
const map_timer_ops* timers = &event_loop_timers;

}  // namespace

std::int32_t now() {
    return clock_fn();
}

rt_event* sched_rel(rt_callback_t callback, void* arg, const struct timeval* interval) {
    return timers->sched_rel(callback, arg, interval);
}

rt_event* sched_seconds(rt_callback_t callback, void* arg, int seconds) {
    const struct timeval tv = {seconds, 0};
    return timers->sched_rel(callback, arg, &tv);
}

// A null event counts as already cancelled and gives 0, so callers can pass a timer field without
// testing it.
int unsched(rt_event* event) {
    return event != nullptr ? timers->unsched(event) : 0;
}

// The copy is made before the old string is freed. If memory runs out the field keeps its old
// value and the result is false, and a value that points into the field itself is still readable
// when it is copied. A null value clears the field.
bool set_string(char** field, const char* value) {
    char* copy = nullptr;
    if (value != nullptr) {
        copy = stg_strdup(value);
        if (copy == nullptr) return false;
    }
    stg_free(*field);
    *field = copy;
    return true;
}

bool same_string(const char* a, const char* b) {
    // Two null strings are equal, but null and an empty string are not.
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

id_text::id_text(const tbs_uuid_t* id) {
    tbs_uuid_to_str(id, buf);
}

}  // namespace map_internal

using namespace map_internal;

void map_set_clock_for_test(map_clock_fn clock) {
    map_internal::clock_fn = clock != nullptr ? clock : map_internal::system_clock;
}

void map_set_timers_for_test(const map_timer_ops* ops) {
    map_internal::timers = ops != nullptr ? ops : &map_internal::event_loop_timers;
}

// Tears down the state that the process holds for qib handles, in an order that matters: handles
// first, while the list and the timer table they use still exist, then the tables, then the cache
// and database state, and last the replaceable hooks.
void map_reset_for_test() {
    // map_free_qibinfo takes the handle off the list, so each pass finds a new first node and the
    // loop ends when the list is empty.
    while (map_qib_list != nullptr && map_qib_list->first != nullptr) {
        auto* h = static_cast<qibinfo*>(map_qib_list->first->data);
        // The database and the timers are dealt with here because map_free_qibinfo touches
        // neither. An open transaction is aborted before its database is closed.
        if (h->dbh != nullptr) {
            if (h->in_trans) db_abort_trans(h->dbh);
            db_close_db(h->dbh);
            h->dbh = nullptr;
        }
        unsched(h->idle_timer);
        unsched(h->group_timer);
        h->idle_timer = h->group_timer = nullptr;
        if (h->saved_suspend != 0 && pfm_inhibit_suspend_count() == h->saved_suspend)
            pfm_enable_suspend();
        map_free_qibinfo(h);
    }
    list_destroy(map_qib_list);
    map_qib_list = nullptr;
    // Until this call the table still holds pointers to the handles freed above, so nothing may
    // look up an id in between.
    hash_delete_ht(&map_oid_qib_ht);
    map_is_server = 0;
    map_cache_reset_process_state();
    map_db_reset_process_state();
    map_set_clock_for_test(nullptr);
    map_set_timers_for_test(nullptr);
    map_set_open_check_for_test(nullptr);
}

// ---- The handle check ----------------------------------------------------------

tbs_status_t map_check_qibh(const qibinfo* qibh) {
    if (qibh == nullptr) {
        int_error(__FILE__, __LINE__, MAP_MSG_NULL_QIBH);
        return TBS_ST_ERROR;
    }
    // The magic is set by map_new_qibinfo and zeroed by map_free_qibinfo just before the memory is
    // released, so a record that never went through the first one fails here.
    if (qibh->magic != QIB_MAGIC) {
        int_error(__FILE__, __LINE__, MAP_MSG_BAD_QIBH,
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(qibh)));
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// ---- Records ---------------------------------------------------------------------

qibinfo* map_new_qibinfo() {
    // Gives a zeroed record with its non-zero defaults, already on map_qib_list but not yet in the
    // id table; find_or_make sets the two ids and then calls map_add_oid_qibinfo. Returns null
    // when memory runs out.
    inhibit held;
    auto* h = static_cast<qibinfo*>(stg_malloc(sizeof(qibinfo)));
    if (h == nullptr) return nullptr;
    std::memset(h, 0, sizeof *h);
    h->magic = QIB_MAGIC;
    h->gen_num = MAP_GEN_NUM_UNKNOWN;
    h->idle_close_on = 1;
    h->owner_sid.user_sid = CREDUTL_SID_NOBODY;
    h->owner_sid.group_sid = CREDUTL_SID_NOBODY;
    // The memset left 0 here, which on Unix is the superuser's id, so the unknown owner is marked
    // with -1 instead.
    h->owner_creds.uid = -1;
    h->owner_creds.gid = -1;
    h->objperm_creds.user_sid = CREDUTL_SID_NOBODY;
    h->objperm_creds.group_sid = CREDUTL_SID_NOBODY;
    h->wcred_support = 1;
    // Nothing of the repository object is known yet (its feature level
    // reads 0): whatever opens the database first, the first start on the
    // objects area must read it.
    h->refresh_needed = 1;
    // Has to come after the memset, which would otherwise wipe the enable flags that this call
    // sets.
    map_cache_init_handle(h);
    if (map_qib_list == nullptr) map_qib_list = list_create(STG_AREA_HEAP, 0);
    list_append(map_qib_list, h);
    return h;
}

namespace {

bool make_table() {
    if (map_oid_qib_ht == nullptr)
        map_oid_qib_ht = hash_flen_create(20, sizeof(qibinfo*), 1, sizeof(tbs_uuid_t));
    return map_oid_qib_ht != nullptr;
}

// Finds the entry for a uuid or an oid and returns the address of the handle pointer in it, so
// that callers can read, replace or clear it. With make false a missing table or key gives null
// and nothing is created. With make true the entry is added when absent, and callers count on a
// new entry reading as a null pointer.
qibinfo** slot_of(const void* key, bool make) {
    if (!make && map_oid_qib_ht == nullptr) return nullptr;
    if (make && !make_table()) return nullptr;
    void* data = nullptr;
    if (make) {
        hash_flen_enter(map_oid_qib_ht, key, nullptr, &data);
    } else if (hash_flen_lookup(map_oid_qib_ht, key, nullptr, &data) != 1) {
        return nullptr;
    }
    return static_cast<qibinfo**>(data);
}

bool has_text(const char* s) {
    return s != nullptr && *s != '\0';
}

}  // namespace

void map_add_oid_qibinfo(const tbs_uuid_t* replica_uuid, const tbs_oid_t* qib_oid,
                         qibinfo* qibh) {
    inhibit held;
    // The uuid entry should be empty, since find_or_make only gets here when the lookup by uuid
    // found no handle. An occupied entry is reported and then overwritten.
    qibinfo** by_uuid = slot_of(replica_uuid, true);
    if (by_uuid == nullptr) return;
    if (*by_uuid != nullptr) tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
    *by_uuid = qibh;
    qibinfo** by_oid = slot_of(qib_oid, true);
    if (by_oid == nullptr) return;
    const qibinfo* old = *by_oid;
    // A qib can have several replicas but has one oid entry, and a handle with a mount directory
    // keeps it against one without. For example, if replica A is mounted and B is added with no
    // mount_dir yet, the oid still leads to A while B is reachable by its uuid. If A had no
    // mount_dir, B would take the entry over.
    if (old != nullptr && has_text(old->mount_dir) && !has_text(qibh->mount_dir)) return;
    *by_oid = qibh;
}

qibinfo* map_lookup_replica_qibinfo(const tbs_uuid_t* replica_uuid) {
    qibinfo** slot = slot_of(replica_uuid, false);
    if (slot == nullptr || *slot == nullptr) return nullptr;
    // A handle whose own uuid differs from the key it was found under is reported, but still
    // returned.
    if (!tbs_uuid_eq(&(*slot)->replica_uuid, replica_uuid))
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
    return *slot;
}

// Takes the handle out of the id table and frees it, then nulls the caller's pointer. Other copies
// of the pointer are left dangling, so no one else may still hold the handle.
tbs_status_t map_unregister_qib(qibinfo** qibh) {
    const tbs_status_t st = map_check_qibh(qibh != nullptr ? *qibh : nullptr);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    qibinfo* h = *qibh;
    // Only entries that still name this handle are cleared: another replica
    // of the qib may have taken the oid's entry since.
    for (const void* key : {static_cast<const void*>(&h->replica_uuid),
                            static_cast<const void*>(&h->qib_oid)}) {
        qibinfo** slot = slot_of(key, false);
        if (slot != nullptr && *slot == h) *slot = nullptr;
    }
    map_free_qibinfo(h);
    *qibh = nullptr;
    return TBS_STATUS_OK;
}

// Releases what the record owns and then the record. It does not clear the handle's entries in
// map_oid_qib_ht, cancel its timers or close its database, so the caller must have seen to those.
// A null handle is accepted and ignored.
void map_free_qibinfo(qibinfo* qibh) {
    if (qibh == nullptr) return;
    inhibit held;
    if (map_qib_list != nullptr) {
        void* data = nullptr;
        for (list_node* n = list_next(map_qib_list, nullptr, &data); n != nullptr;
             n = list_next(map_qib_list, n, &data)) {
            // The node is removed while the list is being walked, so the loop must stop here and
            // not ask for the node after it.
            if (data == qibh) {
                list_remove(map_qib_list, n);
                break;
            }
        }
    }
    if (qibh->svr_client != nullptr) qibsvr_free_handle(qibh->svr_client);
    qibh->svr_client = nullptr;
    // This must run while the magic is still set, because the cache actions check the handle and
    // would refuse it otherwise. Disabling empties the caches that are switched on; the version
    // caches keep their tables, which map_cache_free_handle then deletes.
    map_all_cache_action(qibh, QIB_CACHE_DISABLE, 0);
    map_cache_free_handle(qibh);
    for (char** s : {&qibh->host_name, &qibh->local_path, &qibh->global_path, &qibh->mount_dir,
                     &qibh->tag, &qibh->pool_dir[1], &qibh->pool_dir[2], &qibh->pool_dir[3],
                     &qibh->domain_name}) {
        stg_free(*s);
        *s = nullptr;
    }
    if (qibh->poolmap_area != STG_AREA_NULL) stg_delete_area(&qibh->poolmap_area);
    qibh->magic = 0;
    stg_free(qibh);
}

// Drops the server client and the caller's pointer, but not the handle: the record stays on the
// list and in the id table, and a later lookup finds it again.
tbs_status_t map_close_resources(qibinfo** qibh) {
    const tbs_status_t st = map_check_qibh(qibh != nullptr ? *qibh : nullptr);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    if ((*qibh)->svr_client != nullptr) qibsvr_free_handle((*qibh)->svr_client);
    (*qibh)->svr_client = nullptr;
    *qibh = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t map_set_server() {
    map_is_server = 1;
    return TBS_STATUS_OK;
}

int map_get_is_server() {
    return map_is_server;
}

namespace {

// Shared body of the id getters. The id is written to the caller before it is tested, so a null id
// is both stored and answered with an error, while a bad handle leaves the output as it was.
tbs_status_t copy_id(const qibinfo* qibh, const tbs_uuid_t& from, tbs_uuid_t* out) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *out = from;
    const tbs_uuid_t null_id{};
    if (tbs_uuid_eq(&from, &null_id)) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t map_get_qib_oid(const qibinfo* qibh, tbs_oid_t* oid) {
    // The argument is evaluated before copy_id gets to check the handle, so a null handle has to
    // be caught here; copy_id then reports it.
    return copy_id(qibh, qibh != nullptr ? qibh->qib_oid : tbs_oid_t{}, oid);
}

tbs_status_t map_get_replica_oid(const qibinfo* qibh, tbs_oid_t* oid) {
    return copy_id(qibh, qibh != nullptr ? qibh->replica_uuid : tbs_uuid_t{}, oid);
}

// Reads the same field as map_get_replica_oid; the two differ only in the type name of the output.
tbs_status_t map_get_replica_uuid(const qibinfo* qibh, tbs_uuid_t* uuid) {
    return copy_id(qibh, qibh != nullptr ? qibh->replica_uuid : tbs_uuid_t{}, uuid);
}

// ---- Registration ------------------------------------------------------------------

namespace {

// Treats a missing pointer and an id of all zero bytes alike.
bool is_null_id(const tbs_uuid_t* id) {
    const tbs_uuid_t null_id{};
    return id == nullptr || tbs_uuid_eq(id, &null_id);
}

// The handle of the replica, made and entered when there is none (raises
// held off by the caller).
qibinfo* find_or_make(const tbs_uuid_t* replica_uuid, const tbs_oid_t* qib_oid) {
    qibinfo* h = map_lookup_replica_qibinfo(replica_uuid);
    if (h != nullptr) return h;
    h = map_new_qibinfo();
    if (h == nullptr) return nullptr;
    h->qib_oid = *qib_oid;
    h->replica_uuid = *replica_uuid;
    map_add_oid_qibinfo(replica_uuid, qib_oid, h);
    return h;
}

// The open check a registration asks (a test's stand-in or the access
// layer's).
map_open_check_fn open_check_fn = nullptr;

// The open check of a registration; the handle stays registered in every
// case.
tbs_status_t open_check(qibinfo* h, int quiet, qibinfo** out) {
    // Starts at 0 so that access is refused unless the check grants it. On a failed check and on a
    // refusal *out is not written.
    int allowed = 0;
    const tbs_status_t st = (open_check_fn != nullptr ? open_check_fn : acc_check_open_qib)(
        h, quiet, &allowed);
    if (st != TBS_STATUS_OK) return st;
    if (allowed) {
        *out = h;
        return TBS_STATUS_OK;
    }
    if (!quiet) {
        tbs_pname_t tag;
        // The message names the qib by its tag when one can be found and otherwise falls back on
        // the oid.
        if (map_get_default_qibtag_by_oid(&h->qib_oid, 1, sizeof tag, tag) == TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_qib_qib_msg_table, QIB_MSG_NOT_ACCESSIBLE_TAG, tag);
        } else {
            const id_text oid(&h->qib_oid);
            imsg_print(IMSG_ERROR, &_qib_qib_msg_table, QIB_MSG_NOT_ACCESSIBLE_OID, oid.c_str());
        }
    }
    return TBS_ST_EACCES;
}

}  // namespace

void map_set_open_check_for_test(map_open_check_fn check) { open_check_fn = check; }

// Finds or makes the replica's handle, refreshes its names and pool maps, and hands it out after
// the open check. An existing handle is refreshed in the same way as a new one. The other
// registrations lean on this for names that they have already gathered, so nothing here asks the
// registry for the replica's identity.
tbs_status_t map_long_register_replica(const tbs_uuid_t* replica_uuid, const tbs_oid_t* qib_oid,
                                       const char* mount_dir, const char* global_path,
                                       const char* host, const char* local_path, int quiet,
                                       int skip_check, qibinfo** qibh) {
    if (is_null_id(qib_oid) || replica_uuid == nullptr) {
        if (!quiet) tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    qibinfo* h = nullptr;
    {
        // The block ends the hold before open_check is called, so raises are held off only while
        // the record and tables are being changed.
        inhibit held;
        h = find_or_make(replica_uuid, qib_oid);
        if (h == nullptr) return TBS_ST_ENOMEM;
        // map_register_replica_from_rgy_host measures from this time whether the names are recent
        // enough to use without asking the registry.
        h->reg_time = now();
        map_fill_in_pnames(h, mount_dir, global_path, host, local_path);
        map_fill_in_poolmaps(h, nullptr, nullptr);
    }
    if (skip_check) {
        *qibh = h;
        return TBS_STATUS_OK;
    }
    return open_check(h, quiet, qibh);
}

// Registers a replica known by its uuid, taking the names from the registry. The family uuid found
// there becomes the qib oid. The host and path arguments serve only the wording of an error
// message and are not stored in the handle.
tbs_status_t map_register_replica_from_rgy_host(const tbs_uuid_t* replica_uuid,
                                                const char* rgy_host, const char* region,
                                                int mode, const char* host, const char* path,
                                                int quiet, qibinfo** qibh) {
    qibinfo* h = map_lookup_replica_qibinfo(replica_uuid);
    tbs_oid_t qib_oid{};
    // The oid is needed only to make a handle. When one exists already, qib_oid stays zero and is
    // not used, since find_or_make is then not called.
    if (h == nullptr) {
        int several = 0;
        const tbs_status_t st = rgy_getuuid_by_uuid(RGY_DB_QIB_OBJECT, rgy_host, nullptr,
                                                    RGY_ITEM_QIB_REPLICA, replica_uuid,
                                                    RGY_ITEM_QIB_FAMILY, &qib_oid, &several);
        if (st != TBS_STATUS_OK) {
            if (!quiet) {
                const id_text u(replica_uuid);
                if (host != nullptr && path != nullptr)
                    error(MAP_MSG_RGY_OBJ_REPLICA_AT, u.c_str(), host, path, tbs_strerror(st));
                else
                    error(MAP_MSG_RGY_OBJ_REPLICA, u.c_str(), tbs_strerror(st));
            }
            return st;
        }
    }
    // Names are reused for 60 seconds, provided that all three are set. A handle registered at
    // time 1000 is still fresh at 1060, where the difference is exactly 60, and is read from the
    // registry again at 1061.
    const bool fresh = h != nullptr && h->global_path != nullptr && h->host_name != nullptr &&
                       h->local_path != nullptr && now() - h->reg_time <= 60;
    if (!fresh) {
        char rhost[TBS_HOSTNAME_SIZE] = "";
        tbs_pname_t rlocal = "";
        tbs_pname_t rgpath = "";
        const tbs_status_t st =
            mode == 1 ? map_rgy_getinfo_from_uuid_long(replica_uuid, quiet, sizeof rhost, rhost, 0,
                                                       sizeof rlocal, rlocal, sizeof rgpath,
                                                       rgpath, 1, rgy_host, region)
                      : map_rgy_getinfo_from_uuid_long(replica_uuid, quiet, sizeof rhost, rhost, 1,
                                                       sizeof rlocal, rlocal, 0, nullptr, 0,
                                                       rgy_host, region);
        if (st != TBS_STATUS_OK) return st;
        // Taken only after the registry has answered, so raises are not held off during that call.
        inhibit held;
        if (h == nullptr) h = find_or_make(replica_uuid, &qib_oid);
        if (h == nullptr) return TBS_ST_ENOMEM;
        h->reg_time = now();
        map_fill_in_pnames(h, nullptr, mode == 1 ? rgpath : nullptr, rhost, rlocal);
        map_fill_in_poolmaps(h, rgy_host, region);
    }
    return open_check(h, quiet, qibh);
}

tbs_status_t map_register_replica_from_rgy(const tbs_uuid_t* replica_uuid, const char* host,
                                           const char* path, int quiet, qibinfo** qibh) {
    return map_register_replica_from_rgy_host(replica_uuid, nullptr, nullptr, 1, host, path,
                                              quiet, qibh);
}

namespace {

enum class route { none, table, mount, registry };

// The common body of the lookups by oid.  use_rgy: the registry route may be
// taken; genl: the differences of the general form.
tbs_status_t oid_to_qibh(const tbs_oid_t* qib_oid, bool use_rgy, bool genl, int quiet,
                         qibinfo** qibh, int* via_rgy, int* unique) {
    const id_text oid_text(qib_oid);
    // Common exit for failures: adds the line naming the oid after any more specific message, and
    // clears *qibh so that the caller never sees a handle along with an error.
    auto fail = [&](tbs_status_t st) {
        if (!quiet) error(MAP_MSG_NO_QIB_WITH_OID, oid_text.c_str());
        *qibh = nullptr;
        return st;
    };
    if (is_null_id(qib_oid)) {
        if (!quiet) tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        *qibh = nullptr;
        return TBS_ST_ERROR;
    }
    qibinfo** slot = slot_of(qib_oid, false);
    qibinfo* found = slot != nullptr ? *slot : nullptr;
    if (found != nullptr && !tbs_uuid_eq(&found->qib_oid, qib_oid))
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
    // A mounted handle is returned at once, without another open check. One that has no mount
    // directory is kept aside, because teskm may know a mount that was made since.
    if (found != nullptr && has_text(found->mount_dir)) {
        *qibh = found;
        return TBS_STATUS_OK;
    }
    if (via_rgy != nullptr) *via_rgy = 0;
    tbs_pname_t mount = "";
    std::uint32_t flag = 0;
    const tbs_status_t mst =
        teskm_qib_oid_to_mount_dir_pname(qib_oid, sizeof mount, mount, &flag);
    if (mst != TBS_STATUS_OK) {
        // The general form with the registry ruled out does not settle for an unmounted handle and
        // goes on to fail with the status from teskm. In the other cases the unmounted handle is
        // good enough.
        if (found != nullptr && (!genl || use_rgy)) {
            *qibh = found;
            return TBS_STATUS_OK;
        }
        if (found == nullptr && use_rgy) {
            // The registry route.
            if (via_rgy != nullptr) *via_rgy = 1;
            const char* region = nullptr;
            tbs_status_t st = rgy_get_default_region(&region);
            if (st != TBS_STATUS_OK) {
                if (!quiet) error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
                return fail(st);
            }
            tbs_uuid_t family{};
            tbs_oid_to_uuid(qib_oid, &family);
            tbs_uuid_t replica{};
            tbs_pname_t tag = "", gpath = "", local = "";
            char host[TBS_NAME_SIZE] = "";
            int several = 0;
            st = map_rgy_getinfo_from_family_uuid(&family, region, quiet, &replica, tag, host,
                                                  local, gpath, &several);
            if (st == TBS_ST_NOT_FOUND) {
                if (!quiet) error(MAP_MSG_NO_REPLICA_IN_RGY, oid_text.c_str());
                return fail(st);
            }
            if (st != TBS_STATUS_OK) return fail(st);
            // The answer is unique when the registry listed a single replica; with several, the
            // handle is for one of them.
            if (unique != nullptr) *unique = several ? 0 : 1;
            st = map_long_register_replica(&replica, qib_oid, tag, gpath, host, local, quiet, 0,
                                           qibh);
            if (st != TBS_STATUS_OK) return fail(st);
            return TBS_STATUS_OK;
        }
        if (genl && !use_rgy) {
            if (quiet) {
                *qibh = nullptr;
                return mst;
            }
            error(MAP_MSG_NOT_MOUNTED);
        }
        return fail(mst);
    }
    // The mount route.
    if (unique != nullptr) *unique = flag != 0 ? 1 : 0;
    tbs_uuid_t replica{};
    tbs_oid_t oid{};
    tbs_pname_t gpath = "", local = "";
    char host[TBS_HOSTNAME_SIZE] = "";
    tbs_status_t st = teskm_mount_pname_to_qib_info(mount, &replica, &oid, sizeof gpath, gpath,
                                                    sizeof host, host, sizeof local, local);
    if (st != TBS_STATUS_OK) return fail(st);
    st = map_long_register_replica(&replica, qib_oid, mount, gpath, host, local, quiet, 0, qibh);
    if (st != TBS_STATUS_OK) return fail(st);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t map_qib_oid_to_qibh(const tbs_oid_t* qib_oid, int quiet, qibinfo** qibh,
                                 int* unique) {
    return oid_to_qibh(qib_oid, true, false, quiet, qibh, nullptr, unique);
}

tbs_status_t map_qib_oid_to_qibh_genl(const tbs_oid_t* qib_oid, int use_rgy, int quiet,
                                      qibinfo** qibh, int* via_rgy, int* unique) {
    return oid_to_qibh(qib_oid, use_rgy != 0, true, quiet, qibh, via_rgy, unique);
}

// Registers the qib stored at a path, reading both ids from the storage directory. The path itself
// is passed on as the global path, and no mount directory, host or local path is given.
tbs_status_t map_stg_pname_to_qibh(const char* stg_pname, int quiet, int skip_check,
                                   qibinfo** qibh) {
    tbs_oid_t qib_oid{};
    tbs_status_t st = map_read_qib_oid(stg_pname, quiet, &qib_oid);
    if (st != TBS_STATUS_OK) return st;
    tbs_uuid_t replica{};
    // The first read is always quiet, because a missing replica uuid is no error here: a new one
    // is generated and used for the registration.
    st = map_read_replica_uuid(stg_pname, 1, &replica);
    if (st == TBS_ST_ENOENT) st = ob_gen_oid(nullptr, &replica);
    if (st != TBS_STATUS_OK) {
        // Reads again with the caller's quiet setting, so that the failure held back above can be
        // printed. The call fails even if this second read succeeds, and then returns the first
        // status.
        const tbs_status_t again = map_read_replica_uuid(stg_pname, quiet, &replica);
        return again != TBS_STATUS_OK ? again : st;
    }
    return map_long_register_replica(&replica, &qib_oid, nullptr, stg_pname, nullptr, nullptr,
                                     quiet, skip_check, qibh);
}

// Goes from tag to replica uuid through the registry of the default region, then registers that
// replica from the registry. *qibh is nulled at the start, so it is null on every failure.
tbs_status_t map_tag_to_qibh(const char* tag, int quiet, qibinfo** qibh) {
    *qibh = nullptr;
    const char* region = nullptr;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) return st;
    rgy_cursor* cursor = nullptr;
    rgy_entry* entry = nullptr;
    int count = 0;
    st = rgy_findbystring_entry(RGY_DB_QIB_TAG, nullptr, region, RGY_ITEM_TAG, tag, &cursor, 1,
                                &entry, &count);
    // The cursor is closed before the status is looked at, so a failed search does not leave it
    // open. The entry is likewise deleted below before the status of reading its uuid is tested.
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (st != TBS_STATUS_OK) return st;
    if (count < 1 || entry == nullptr) return TBS_ST_NOT_FOUND;
    tbs_uuid_t replica{};
    st = rgy_getuuid_from_entry(entry, RGY_ITEM_QIB_REPLICA, &replica);
    rgy_delete_entry(&entry);
    if (st != TBS_STATUS_OK) return st;
    qibinfo* h = nullptr;
    st = map_register_replica_from_rgy_host(&replica, nullptr, region, 1, nullptr, nullptr, quiet,
                                            &h);
    if (st != TBS_STATUS_OK) return st;
    if (h == nullptr) {
        int_error(__FILE__, __LINE__, MAP_MSG_NULL_QIBH);
        return TBS_ST_ERROR;
    }
    inhibit held;
    set_string(&h->tag, tag);
    *qibh = h;
    return TBS_STATUS_OK;
}
