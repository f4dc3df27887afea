// Supplementary groups of the process and group lists of users.
#include "ks/sysutl_grouplist.h"

#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "ks/credutl_sid.h"
#include "ks/sysutl_msgs.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"
#include "sys/sysutl_user_internal.h"

namespace {

// Reads the group ids of the running process and builds the group list of a given user. The
// lookups by uid and by name first settle a primary gid, then hand over to sysutl_getgrouplist,
// which calls the system's getgrouplist through a pointer found at run time and kept in
// process-wide atomics. The process's own groups come straight from getgroups, asked once for the
// size and once for the ids.
constexpr int fixed_max = 32;

zephthread_mutex getgrouplist_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> getgrouplist_looked_up{false};
std::atomic<sysutl_getgrouplist_fn> getgrouplist_addr{nullptr};

// Double-checked lookup: the flag is stored with release order after the address, so a thread that
// sees it set without taking the lock also sees the address. A null result is remembered too, so a
// failed dlsym is not repeated.
sysutl_getgrouplist_fn find_getgrouplist() {
    if (!getgrouplist_looked_up.load(std::memory_order_acquire)) {
        ks_detail::hold h(&getgrouplist_crit);
        if (!getgrouplist_looked_up.load(std::memory_order_relaxed)) {
            void* sym = dlsym(RTLD_DEFAULT, "getgrouplist");
            getgrouplist_addr.store(reinterpret_cast<sysutl_getgrouplist_fn>(sym),
                                    std::memory_order_relaxed);
            getgrouplist_looked_up.store(true, std::memory_order_release);
        }
    }
    return getgrouplist_addr.load(std::memory_order_acquire);
}

gid_t* area_array(stg_area area, int n) {
    return static_cast<gid_t*>(stg_alloc(area, static_cast<std::uint32_t>(n) * sizeof(gid_t)));
}

}  // namespace

// Passing null makes sysutl_getgrouplist report the function as unavailable, because the set flag
// keeps dlsym from running.
void sysutl_getgrouplist_set_for_test(sysutl_getgrouplist_fn fn) {
    ks_detail::hold h(&getgrouplist_crit);
    getgrouplist_addr.store(fn);
    getgrouplist_looked_up.store(true);
}

void sysutl_getgrouplist_reset_for_test() {
    ks_detail::hold h(&getgrouplist_crit);
    getgrouplist_addr.store(nullptr);
    getgrouplist_looked_up.store(false);
}

int sysutl_getgroups(int max, int* count, gid_t* gids) {
    const int n = getgroups(0, nullptr);
    // A max of 0 asks for the size only: gids is not touched, and the return value is 1 although
    // nothing need have failed.
    if (max == 0) {
        *count = n;
        return 1;
    }
    if (n < 0) {
        *count = n;
        return errno;
    }
    auto* all = static_cast<gid_t*>(stg_malloc(static_cast<std::uint32_t>(n + 1) * sizeof(gid_t)));
    if (all == nullptr) return ENOMEM;
    const int got = getgroups(n, all);
    if (got < 0) {
        // Saved first because freeing the buffer may change errno.
        const int err = errno;
        *count = got;
        stg_free(all);
        return err;
    }
    // With 40 groups and a max of 100, 32 ids are copied; a negative max copies none.
    const int kept = std::max(std::min({max, fixed_max, got}), 0);
    std::copy(all, all + kept, gids);
    *count = kept;
    stg_free(all);
    return 0;
}

int sysutl_getgroups_wexa(int* count, gid_t** gids) {
    *count = 0;
    *gids = nullptr;
    const int n = getgroups(0, nullptr);
    if (n < 0) return errno;
    auto* arr = static_cast<gid_t*>(stg_malloc(static_cast<std::uint32_t>(n + 1) * sizeof(gid_t)));
    if (arr == nullptr) return ENOMEM;
    // If n is 0 this call only reports a size and writes no ids, so the count below takes the
    // smaller of n and got.
    const int got = getgroups(n, arr);
    if (got < 0) {
        const int err = errno;
        stg_free(arr);
        return err;
    }
    *count = std::min(n, got);
    *gids = arr;
    return 0;
}

int sysutl_getgrouplist(stg_area area, const char* user, gid_t base_gid, int* count, gid_t** gids) {
    *count = 0;
    *gids = nullptr;
    sysutl_getgrouplist_fn fn = find_getgrouplist();
    if (fn == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_NO_GETGROUPLIST);
        return 1;
    }
    gid_t one[1];
    int needed = 1;
    // A one-entry probe. For a user in 5 groups it fails and sets needed to 5, so the second call
    // offers room for 6.
    if (fn(user, base_gid, one, &needed) >= 0) {
        gid_t* arr = area_array(area, 1);
        if (arr == nullptr) return 1;
        arr[0] = one[0];
        *gids = arr;
        *count = 1;
        return 0;
    }
    // The system reported how many it needs; one more keeps a list that grew
    // meanwhile by one from failing.
    int offered = std::max(needed, 1) + 1;
    gid_t* arr = area_array(area, offered);
    if (arr == nullptr) return 1;
    int reported = offered;
    if (fn(user, base_gid, arr, &reported) < 0) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, SYSUTL_MSG_GETGROUPLIST_FAILED, offered,
                   reported);
        // Only a heap block is released here; memory from another area is left to that area.
        if (area == STG_AREA_HEAP) stg_free(arr);
        return 1;
    }
    *gids = arr;
    *count = reported;
    return 0;
}

int sysutl_getgrouplist_byuid(stg_area area, uid_t uid, gid_t* primary_gid, int* count,
                              gid_t** gids) {
    *count = 0;
    *gids = nullptr;
    // The entry's gid is stored for the caller even when the uid was not found.
    sysutl_detail::uid_entry e = sysutl_detail::uid_cache_lookup(uid);
    *primary_gid = e.gid;
    if (!e.found) return 1;
    std::string name(e.name);  // the cache entry may change while the list is read
    return sysutl_getgrouplist(area, name.c_str(), e.gid, count, gids);
}

int sysutl_getgrouplist_byname(stg_area area, const char* user, gid_t* primary_gid, int* count,
                               gid_t** gids) {
    *count = 0;
    *gids = nullptr;
    credutl_sid_t sid;
    // The text is tried as a written SID first and looked up as a user name only if that fails.
    if (user == nullptr || credutl_str_to_sid(user, &sid) != 0) {
        int rc = sysutl_user_to_gsid(user, 0, &sid);
        if (rc != 0) return rc;
    }
    const auto gid = static_cast<gid_t>(credutl_sid_to_gid(&sid));
    *primary_gid = gid;
    return sysutl_getgrouplist(area, user, gid, count, gids);
}

// Reports failure as 1, not as an errno value the way sysutl_getgroups does.
int sysutl_initgroups(const char* user, gid_t gid) {
    return initgroups(user, gid) == 0 ? 0 : 1;
}

int sysutl_init_security() {
    return 0;
}
