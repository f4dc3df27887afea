// Registry bindings, the registry host with fail-over, and the default
// region.
#include "brenx/rgy_binding.h"

#include <cstring>
#include <memory>

#include "brenx/rgy_cache.h"
#include "brenx/rgy_prop.h"
#include "brenx_client_util.h"
#include "ks/envutl.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/pfm_signal.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs/status.h"

using brenx_client::inhibit;
using brenx_client::mutex_guard;
using brenx_client::rgy_tls_get;

// Keeps a table of server bindings shared by host and mode, and resolves which registry host and
// region to use by default. A handle given to callers is only an index into the table, so the
// table can grow and move while handles stay good; pointers to rows do not survive growth. Binding
// raises a row's count and unbinding lowers it, but an unused row keeps its connection and caches
// until its place is wanted. Binding and unbinding take no lock themselves, so callers must
// serialize them; the cached host name has its own mutex.
rgy_binding* rpc_binding = nullptr;
int rpc_binding_count = 0;
zephthread_mutex registry_cache_lock = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

zephthread_mutex rgy_hostname_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;
char master[RGY_HOSTNAME_SIZE];
// Null means that master is not loaded; otherwise it points at master.
const char* registry_hostname_p = nullptr;
bool exit_cleanup_registered = false;

// Colons and semicolons separate names as blanks do: "a:b; c" gives a, b and c.
constexpr const char* BACKUP_DELIMS = " \n\t:;";

void destroy_caches(rgy_binding* row, int db) {
    inhibit in;
    if (db == RGY_DB_ALL) {
        for (rgy_db_cache*& c : row->caches) rgy_rpc_destroy_cache(&c);
    } else if (db >= 0 && db < RGY_DB_COUNT) {
        rgy_rpc_destroy_cache(&row->caches[db]);
    }
}

// Frees what a row holds and leaves it free.
void clear_row(rgy_binding* row) {
    // The caches and the handle go before the memset, which wipes the only pointers to them. A
    // null brenx_handle afterwards is what marks the row as free to rgy_bind_handle.
    destroy_caches(row, RGY_DB_ALL);
    brenx_free_handle(row->brenx_handle);
    std::memset(row, 0, sizeof *row);
}

// Doubles the table: 4 rows would become 8, then 16. The old rows move bytewise with what they
// own, and the new ones are zeroed, hence free. On failure the old table stays as it was.
tbs_status_t rgy_allocate_more_bindings() {
    const int count = rpc_binding_count == 0 ? RGY_BINDING_FIRST_ROWS : 2 * rpc_binding_count;
    auto* rows = static_cast<rgy_binding*>(
        stg_malloc(static_cast<std::uint32_t>(count * sizeof(rgy_binding))));
    if (rows == nullptr) return TBS_ST_ENOMEM;
    std::memset(rows, 0, static_cast<std::size_t>(count) * sizeof(rgy_binding));
    if (rpc_binding != nullptr)
        std::memcpy(rows, rpc_binding,
                    static_cast<std::size_t>(rpc_binding_count) * sizeof(rgy_binding));
    stg_free(rpc_binding);
    rpc_binding = rows;
    rpc_binding_count = count;
    // The flag is not reset when the table is freed, so a table built again later does not
    // register the exit handler twice.
    if (!exit_cleanup_registered) {
        exit_cleanup_registered = true;
        pfm_on_exit([](int, void*) { rgy_deallocate_bindings(); }, nullptr);
    }
    return TBS_STATUS_OK;
}

// Expects a row that owns nothing, since the memset would lose its pointers. When no handle can be
// had the row is zeroed again and so stays free.
tbs_status_t rgy_save_binding(rgy_binding* row, const char* host, int mode) {
    std::memset(row, 0, sizeof *row);
    strutl_cpy_buf(row->host, host, sizeof row->host);
    brenx_handle* h = nullptr;
    const tbs_status_t st = brenx_get_handle_prim(host, mode, &h);
    if (st != TBS_STATUS_OK) {
        std::memset(row, 0, sizeof *row);
        return st;
    }
    row->brenx_handle = h;
    row->mode = mode;
    row->refcount = 1;
    return TBS_STATUS_OK;
}

// The pointer holds only until the table next grows or is freed.
rgy_binding* row_of(const rgy_rpc_handle_t* handle) {
    PFM_ASSERT(handle != nullptr && rpc_binding != nullptr && handle->index >= 0 &&
               handle->index < rpc_binding_count);
    return &rpc_binding[handle->index];
}

}  // namespace

// Shares a live row when it can, otherwise takes a free row, then an unused one, then grows the
// table. On success the caller holds one count, to be given back with rgy_unbind_handle.
tbs_status_t rgy_bind_handle(const char* host, rgy_rpc_handle_t* out, int mode, int db) {
    if (out == nullptr) return TBS_ST_EINVAL;
    *out = RGY_RPC_HANDLE_NULL;
    if (host == nullptr || *host == '\0' || std::strlen(host) >= RGY_HOSTNAME_SIZE)
        return TBS_ST_EINVAL;
    // An update is coming: what is cached of the database on this host may
    // be about to change.
    if (mode != RGY_MODE_LOOKUP)
        for (int i = 0; i < rpc_binding_count; ++i)
            if (rpc_binding[i].brenx_handle != nullptr &&
                std::strcmp(rpc_binding[i].host, host) == 0)
                destroy_caches(&rpc_binding[i], db);
    for (int i = 0; i < rpc_binding_count; ++i) {
        rgy_binding& row = rpc_binding[i];
        if (row.brenx_handle == nullptr || std::strcmp(row.host, host) != 0) continue;
        // A lookup can use a row of whatever mode, but another mode needs its own. So a host bound
        // for lookup gets a second row when an update is asked for, while an update row also
        // serves later lookups.
        if (mode == RGY_MODE_LOOKUP || row.mode == mode) {
            row.refcount += 1;
            out->index = i;
            return TBS_STATUS_OK;
        }
    }
    int index = -1;
    for (int i = 0; i < rpc_binding_count && index < 0; ++i)
        if (rpc_binding[i].brenx_handle == nullptr) index = i;
    // Only when no row is free is an idle one evicted, so that connections and caches of unused
    // hosts last as long as there is room.
    for (int i = 0; i < rpc_binding_count && index < 0; ++i)
        if (rpc_binding[i].refcount == 0) {
            clear_row(&rpc_binding[i]);
            index = i;
        }
    if (index < 0) {
        // Taken before the growth: the old count is the index of the first new row.
        index = rpc_binding_count;
        const tbs_status_t st = rgy_allocate_more_bindings();
        if (st != TBS_STATUS_OK) return st;
    }
    const tbs_status_t st = rgy_save_binding(&rpc_binding[index], host, mode);
    if (st != TBS_STATUS_OK) return st;
    out->index = index;
    return TBS_STATUS_OK;
}

void rgy_unbind_handle(rgy_rpc_handle_t* handle) {
    if (handle == nullptr) return;
    if (handle->index >= 0 && handle->index < rpc_binding_count) {
        rgy_binding& row = rpc_binding[handle->index];
        // The row stays bound at count 0, so the next bind to the host finds its connection and
        // caches. The test keeps the count from going negative.
        if (row.brenx_handle != nullptr && row.refcount > 0) row.refcount -= 1;
    }
    *handle = RGY_RPC_HANDLE_NULL;
}

tbs_status_t rgy_bind_handle_or_default(const char** host, rgy_rpc_handle_t* out, int mode,
                                        int db) {
    if (out != nullptr) *out = RGY_RPC_HANDLE_NULL;
    if (host == nullptr) return TBS_ST_EINVAL;
    // A host the caller names is tried alone; fail-over is only for the default host.
    if (*host != nullptr) return rgy_bind_handle(*host, out, mode, db);
    tbs_status_t st = rgy_load_svrloc(host);
    if (st != TBS_STATUS_OK) return st;
    st = rgy_bind_handle(*host, out, mode, db);
    char* list = nullptr;
    bool first = true;
    // Only a timeout or a host that is no registry server moves on to the next backup. Another
    // failure ends the search with its own status.
    while (st == TBS_ST_TIMEOUT || st == RGY_ST_NOT_REGISTRY_SERVER) {
        const char* next = nullptr;
        if (first) {
            first = false;
            *host = nullptr;
            st = rgy_get_cached_backup_list(&list);
            if (st != TBS_STATUS_OK) break;
            next = strutl_tokenize(list, BACKUP_DELIMS);
        } else {
            next = strutl_tokenize(nullptr, BACKUP_DELIMS);
        }
        if (next == nullptr) {
            *host = nullptr;
            // The backups are used up: the caller gets a general error and no host name, not the
            // status of the last try.
            st = TBS_ST_ERROR;
            break;
        }
        // The list copy goes at the end: the host named back to the caller
        // lives in the thread's own buffer.
        char* buf = rgy_tls_get()->host;
        strutl_cpy_buf(buf, next, RGY_HOSTNAME_SIZE);
        *host = buf;
        // A name too long for the buffer was cut by the copy, so it is refused rather than bound
        // under a different name.
        st = std::strlen(next) >= RGY_HOSTNAME_SIZE ? TBS_ST_EINVAL
                                                    : rgy_bind_handle(buf, out, mode, db);
    }
    stg_free(list);
    return st;
}

brenx_handle* rgy_brenx_handle(const rgy_rpc_handle_t* handle) {
    return row_of(handle)->brenx_handle;
}

// The name is looked up once and then served from master until rgy_hostname_cache_inval. A failed
// lookup is not remembered, so the next call tries again.
tbs_status_t rgy_load_svrloc(const char** host) {
    if (host == nullptr) return TBS_ST_EINVAL;
    char* buf = rgy_tls_get()->host;
    {
        mutex_guard lock(&rgy_hostname_mutex);
        if (registry_hostname_p == nullptr) {
            char backup[RGY_HOSTNAME_SIZE];
            int hlen = 0, blen = 0;
            const tbs_status_t st = registry_prop_get_hostnames_local(
                RGY_HOSTNAME_SIZE, RGY_HOSTNAME_SIZE, &hlen, &blen, master, backup);
            if (st != TBS_STATUS_OK) return st;
            registry_hostname_p = master;
        }
        // Copied under the lock into the thread's buffer, so another thread's reload cannot change
        // the text the caller reads. The thread's next call, or a fail-over, overwrites it.
        std::memcpy(buf, master, RGY_HOSTNAME_SIZE);
    }
    *host = buf;
    return TBS_STATUS_OK;
}

// Unlike rgy_load_svrloc, this hands out a heap copy that the caller must free.
tbs_status_t rgy_get_default_server(char** host) {
    if (host == nullptr) return TBS_ST_EINVAL;
    *host = nullptr;
    const char* name = nullptr;
    const tbs_status_t st = rgy_load_svrloc(&name);
    if (st != TBS_STATUS_OK) return st;
    *host = stg_strdup(name);
    return *host != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

tbs_status_t rgy_get_server_host(char** host) {
    return rgy_get_default_server(host);
}

tbs_status_t rgy_get_server_host_sil(char** host) {
    return rgy_get_default_server(host);
}

tbs_status_t rgy_hostname_cache_inval() {
    mutex_guard lock(&rgy_hostname_mutex);
    registry_hostname_p = nullptr;
    return TBS_STATUS_OK;
}

// Reads the backup names afresh at each call and returns them as one undivided heap string for the
// caller to free.
tbs_status_t rgy_get_cached_backup_list(char** list) {
    if (list == nullptr) return TBS_ST_EINVAL;
    *list = nullptr;
    char host[RGY_HOSTNAME_SIZE], backup[RGY_HOSTNAME_SIZE];
    int hlen = 0, blen = 0;
    const tbs_status_t st = registry_prop_get_hostnames_local(RGY_HOSTNAME_SIZE, RGY_HOSTNAME_SIZE,
                                                              &hlen, &blen, host, backup);
    if (st != TBS_STATUS_OK) return st;
    *list = stg_strdup(backup);
    return *list != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

// The result lives in the thread's buffer and is overwritten by the thread's next call. On failure
// *region is left untouched. In the web GUI with a map file set in the environment, the region
// comes from that file.
tbs_status_t rgy_get_default_region(const char** region) {
    if (region == nullptr) return TBS_ST_EINVAL;
    char* buf = rgy_tls_get()->region;
    tbs_status_t st;
    char map_file[1024];
    if (ks_web_gui() &&
        getenv_safe(RGY_USER_REGION_MAPFILE_ENV, map_file, sizeof map_file, nullptr) != nullptr) {
        st = registry_prop_get_user_region(map_file, RGY_REGION_SIZE, buf);
    } else {
        char second[RGY_REGION_SIZE];
        int l1 = 0, l2 = 0;
        st = registry_prop_get_region_names_local(RGY_REGION_SIZE, RGY_REGION_SIZE, &l1, &l2, buf,
                                                  second);
    }
    if (st == TBS_STATUS_OK) *region = buf;
    return st;
}

tbs_status_t rgy_fetch_default_region(int size, char* buf) {
    if (buf == nullptr) return TBS_ST_EINVAL;
    const char* region = nullptr;
    const tbs_status_t st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) return st;
    // The size includes the ending null: a region of 4 characters needs 5. Sizes of 0 or less are
    // refused first, as a negative one would become huge in the cast.
    if (size <= 0 || std::strlen(region) + 1 > static_cast<std::size_t>(size)) return TBS_ST_EINVAL;
    std::memcpy(buf, region, std::strlen(region) + 1);
    return TBS_STATUS_OK;
}

tbs_status_t rgy_set_process_default_region(const char* region) {
    return registry_prop_set_process_default_region_local(region);
}

// Ends every binding whatever its count, so handles still held must not be used afterwards. The
// null table and zero count let a later bind start afresh.
void rgy_deallocate_bindings() {
    rgy_lock_guard lock;
    for (int i = 0; i < rpc_binding_count; ++i) clear_row(&rpc_binding[i]);
    stg_free(rpc_binding);
    rpc_binding = nullptr;
    rpc_binding_count = 0;
    rgy_rpc_trace_stats();
}

void rgy_reset_bindings_for_test() {
    rgy_deallocate_bindings();
    rgy_hostname_cache_inval();
}
