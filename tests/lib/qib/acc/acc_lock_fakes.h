// Stand-ins of the lock-object list and the lock, mastership and
// predefined-object checks, which this build has only as defaults
// answering 1001.  They record what an operation check collects, in order,
// and block, refuse or pass as the test sets them, so the tests see each
// check's own choices.  Included by exactly one source of a test program,
// so that the program's definitions replace the defaults.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "qib/acc_master.h"
#include "qib/utl_lock.h"
#include "qib/acc_msgs.h"
#include "ks/imsg.h"
#include "tbs/status.h"

namespace acc_fakes {

// One entry of the list: how it came there ('c' collected, with or without
// the element's pool; 'a' added alone; 'r' a controlling role map's,
// naming the object and the role map given).
struct entry {
    char how;
    tbs_dbid_t obj;
    int pool;
    tbs_dbid_t rolemap;
    bool operator==(const entry&) const = default;
};
inline std::vector<entry> list;
// What acc_check_locks saw last: the operation and the list.
inline qib_op_t locks_op = -1;
inline std::vector<entry> locks_list;
inline int locks_calls = 0;
// Objects whose lock blocks (for collected entries, 0 stands for the qib
// object, which every collection includes).
inline std::set<tbs_dbid_t> locked;
// Objects not mastered here, and the objects asked about in order.
inline std::set<tbs_dbid_t> unmastered;
inline std::vector<tbs_dbid_t> mastered_asked;
inline std::set<tbs_dbid_t> predefined;

inline void reset() {
    list.clear();
    locks_list.clear();
    locks_op = -1;
    locks_calls = 0;
    locked.clear();
    unmastered.clear();
    mastered_asked.clear();
    predefined.clear();
}

// The list's count: the checks empty the list through acc_empty_lock_objs.
inline int count = 0;
inline std::vector<tbs_dbid_t> dbids;

inline void push(const entry& e) {
    list.resize(static_cast<std::size_t>(count));
    list.push_back(e);
    count = static_cast<int>(list.size());
}

}  // namespace acc_fakes

// The whole lock-object list of the lock module, stood in so that none of
// its sources joins the program.
void acc_empty_lock_objs() {
    acc_fakes::count = 0;
}
const tbs_dbid_t* acc_lock_objs(int* count) {
    acc_fakes::dbids.clear();
    for (int i = 0; i < acc_fakes::count; ++i)
        acc_fakes::dbids.push_back(acc_fakes::list[static_cast<std::size_t>(i)].obj);
    *count = acc_fakes::count;
    return acc_fakes::dbids.data();
}
tbs_status_t acc_add_type_obj(tbs_dbid_t) {
    return TBS_STATUS_OK;
}
bool acc_type_is_locked_checked(tbs_dbid_t) {
    return false;
}
int acc_type_locked_count() {
    return 0;
}
void acc_restore_type_locked_count(int) {}
int acc_get_flush_lock_cache() {
    return 0;
}
void acc_set_flush_lock_cache(int) {}
void acc_clear_type_locked() {}

tbs_status_t acc_add_lock_obj(tbs_dbid_t dbid) {
    acc_fakes::push({'a', dbid, 0, 0});
    return TBS_STATUS_OK;
}

tbs_status_t acc_collect_lock_objs(qibinfo*, tbs_dbid_t obj, int include_pool) {
    acc_fakes::push({'c', obj, include_pool, 0});
    return TBS_STATUS_OK;
}

tbs_status_t acc_collect_controlling_rolemap_locks(qibinfo*, tbs_dbid_t obj, qib_mtype_t,
                                                   tbs_dbid_t rolemap, int include_pool) {
    acc_fakes::push({'r', obj, include_pool, rolemap});
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_locks(qibinfo*, qib_op_t op, const credutl_whole_credentials_t*) {
    acc_fakes::list.resize(static_cast<std::size_t>(acc_fakes::count));
    acc_fakes::locks_op = op;
    acc_fakes::locks_list = acc_fakes::list;
    ++acc_fakes::locks_calls;
    for (const acc_fakes::entry& e : acc_fakes::list) {
        if (acc_fakes::locked.count(e.obj) != 0 ||
            (e.how != 'a' && acc_fakes::locked.count(0) != 0))
            return 1040;
    }
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_master(qibinfo*, tbs_dbid_t obj, qib_op_t, tbs_dbid_t) {
    acc_fakes::mastered_asked.push_back(obj);
    return acc_fakes::unmastered.count(obj) != 0 ? TBS_ST_ERROR : TBS_STATUS_OK;
}

tbs_status_t acc_check_predefined(qibinfo*, tbs_dbid_t obj, qib_op_t) {
    return acc_fakes::predefined.count(obj) != 0 ? TBS_ST_ERROR : TBS_STATUS_OK;
}
