// The lock-object list and the locked-type cache: process-wide growable
// arrays of dbids without duplicates.  Emptying sets the count to 0 and
// keeps the entries, so that a count saved around a look-up that commits
// (and so empties the cache) can be restored.
#include <algorithm>
#include <new>
#include <vector>

#include "qib/acc.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

struct dbid_list {
    std::vector<tbs_dbid_t> room;
    int count = 0;

    bool has(tbs_dbid_t dbid) const {
        return std::find(room.begin(), room.begin() + count, dbid) != room.begin() + count;
    }
    tbs_status_t add(tbs_dbid_t dbid) {
        if (has(dbid)) return TBS_STATUS_OK;
        try {
            if (room.capacity() == 0) room.reserve(ACC_LOCK_LIST_FIRST);
            const auto n = static_cast<std::size_t>(count);
            if (n < room.size()) {
                room[n] = dbid;
            } else {
                if (room.size() == room.capacity())
                    room.reserve(std::max(room.capacity() * 2, room.size() + 1));
                room.push_back(dbid);
            }
        } catch (const std::bad_alloc&) {
            return TBS_ST_ENOMEM;
        }
        ++count;
        return TBS_STATUS_OK;
    }
};

dbid_list lock_objs;
dbid_list type_locked;
int type_locked_flush = 1;

}  // namespace

tbs_status_t acc_add_lock_obj(tbs_dbid_t dbid) {
    return lock_objs.add(dbid);
}

tbs_status_t acc_add_type_obj(tbs_dbid_t dbid) {
    return type_locked.add(dbid);
}

void acc_empty_lock_objs() {
    lock_objs.count = 0;
}

const tbs_dbid_t* acc_lock_objs(int* count) {
    *count = lock_objs.count;
    return lock_objs.room.data();
}

bool acc_type_is_locked_checked(tbs_dbid_t dbid) {
    return type_locked.has(dbid);
}

int acc_type_locked_count() {
    return type_locked.count;
}

void acc_restore_type_locked_count(int count) {
    const int stored = static_cast<int>(type_locked.room.size());
    type_locked.count = std::clamp(count, 0, stored);
}

int acc_get_flush_lock_cache() {
    return type_locked_flush;
}

void acc_set_flush_lock_cache(int flag) {
    type_locked_flush = flag;
}

void acc_clear_type_locked() {
    if (type_locked_flush) type_locked.count = 0;
}
