// The calls that go to a host's location broker rather than to its
// administration server: the client list, host information and registry
// configuration changes.
#include <cstring>

#include "adm/adm_client.h"
#include "adm_internal.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_hostinfo.h"
#include "brenx/brenx_rgy_calls.h"
#include "ks/stg.h"
#include "tbs/status.h"

using adm_detail::broker_ref;

namespace {

// The hostinfo strings are handled as one array of CLNT_HOSTINFO_STRINGS pointers that starts at
// host. This holds only while host is the first of that many adjacent char* members, so reordering
// the struct breaks both the copying and the freeing.
char** strings_of(clnt_hostinfo_t* info) {
    return &info->host;
}

// Releases the strings and leaves the entry itself. Each slot is nulled, so a second pass finds no
// stale pointers.
void free_strings(clnt_entry_t* e) {
    char** s = strings_of(&e->info);
    for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i) {
        stg_free(s[i]);
        s[i] = nullptr;
    }
}

}  // namespace

// Makes a deep copy whose strings come from stg_strdup. The two entries must be distinct, because
// the target's string slots are nulled before the source's are read.
tbs_status_t adm_copy_clnt_entry(const clnt_entry_t* from, clnt_entry_t* to) {
    if (from == nullptr || to == nullptr) return TBS_ST_EINVAL;
    *to = *from;
    const char* const* src = &from->info.host;
    char** dst = strings_of(&to->info);
    // The struct assignment left the source's own pointers in the target. All are cleared before
    // the first duplicate, so that a failure halfway frees only strings made here.
    for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i) dst[i] = nullptr;
    for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i) {
        if (src[i] == nullptr) continue;
        dst[i] = stg_strdup(src[i]);
        if (dst[i] == nullptr) {
            free_strings(to);
            return TBS_ST_ERROR;
        }
    }
    return TBS_STATUS_OK;
}

// The count must match the array, since it decides how many entries have their strings released
// before the block itself goes.
void adm_clnt_list_free(std::uint32_t count, clnt_entry_t** entries) {
    if (entries == nullptr || *entries == nullptr) return;
    for (std::uint32_t i = 0; i < count; ++i) free_strings(&(*entries)[i]);
    stg_free(*entries);
    *entries = nullptr;
}

// Gathers the broker's chunks into one array that the caller releases with adm_clnt_list_free. An
// empty list succeeds with count 0 and a null array.
tbs_status_t adm_clnt_list_get(const char* host, int selector, std::uint32_t* count,
                               clnt_entry_t** entries) {
    if (count == nullptr || entries == nullptr) return TBS_ST_EINVAL;
    *count = 0;
    *entries = nullptr;
    broker_ref broker;
    if (brenx_get_handle(host, &broker.h) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    // What was collected goes if anything fails, a raise included.
    struct collected {
        std::uint32_t n = 0;
        clnt_entry_t* all = nullptr;
        ~collected() { adm_clnt_list_free(n, &all); }
    } got;
    int cursor = 0;
    for (;;) {
        int done = 0;
        std::uint32_t n = 0;
        clnt_entry_t* chunk = nullptr;
        const tbs_status_t st =
            brenx_clnt_list_get(broker.h, selector, ADM_CLNT_LIST_CHUNK, &cursor, &done, &n, &chunk);
        if (st != TBS_STATUS_OK) return st;
        tbs_status_t copied = TBS_STATUS_OK;
        if (n > 0) {
            // The sum is done in 64 bits because stg_realloc is given a 32-bit size. A total above
            // 0xffffffff is treated as a failed allocation instead of being cut short.
            const std::uint64_t want = (static_cast<std::uint64_t>(got.n) + n) * sizeof(clnt_entry_t);
            auto* grown = want <= 0xffffffffu
                              ? static_cast<clnt_entry_t*>(
                                    stg_realloc(got.all, static_cast<std::uint32_t>(want)))
                              : nullptr;
            if (grown == nullptr) {
                copied = TBS_ST_ERROR;
            } else {
                // Stored before the copying starts, since the old block may have moved and the
                // destructor must see the new one.
                got.all = grown;
                for (std::uint32_t i = 0; i < n && copied == TBS_STATUS_OK; ++i) {
                    copied = adm_copy_clnt_entry(&chunk[i], &got.all[got.n]);
                    // Counted only once the copy is complete, so the destructor never walks an
                    // unfilled slot.
                    if (copied == TBS_STATUS_OK) ++got.n;
                }
            }
        }
        // The broker's chunk goes back before the copy status is looked at, so success and failure
        // both release it.
        brenx_clnt_list_get_free(broker.h, n, &chunk);
        if (copied != TBS_STATUS_OK) return copied;
        // An empty chunk ends the loop even when done is not set, which keeps a broker that
        // returns nothing from holding it forever.
        if (n == 0 || done != 0) break;
    }
    *count = got.n;
    *entries = got.all;
    // Emptying the collector passes the array to the caller; otherwise its destructor would free
    // what was just returned.
    got.n = 0;
    got.all = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t adm_clnt_list_lookup(const char* host, const char* client, clnt_entry_t* entry) {
    if (entry == nullptr) return TBS_ST_EINVAL;
    broker_ref broker;
    if (brenx_get_handle(host, &broker.h) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    clnt_entry_t found{};
    tbs_status_t st = brenx_clnt_list_lookup(broker.h, client, &found);
    if (st == TBS_STATUS_OK) st = adm_copy_clnt_entry(&found, entry);
    // Runs after a failed lookup too, which is why found starts zeroed. The caller keeps only the
    // copy.
    brenx_clnt_list_lookup_free(broker.h, &found);
    return st;
}

void adm_clnt_list_lookup_free(clnt_entry_t* entry) {
    if (entry != nullptr) free_strings(entry);
}

tbs_status_t adm_hostinfo(const char* host, clnt_hostinfo_t* info) {
    return brenx_hostinfo(host, info);
}

void adm_hostinfo_free(clnt_hostinfo_t* info) {
    brenx_hostinfo_free(info);
}

tbs_status_t adm_rgy_svr_conf_change(const char* host, int operation) {
    broker_ref broker;
    if (brenx_get_handle(host, &broker.h) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    return brenx_rgy_svr_conf_change(broker.h, 3, operation, "");
}

tbs_status_t adm_rgy_clnt_conf_change(const char* host, int operation, const char* text) {
    broker_ref broker;
    if (brenx_get_handle(host, &broker.h) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    return brenx_rgy_clnt_conf_change(broker.h, 3, operation, text);
}
