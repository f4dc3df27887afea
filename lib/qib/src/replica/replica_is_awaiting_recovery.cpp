// Whether a replica waits for recovery after a restore (its flag 0x800):
// the access checks let no lock through while this replica does.
#include "common/query_frame.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/replica.h"
#include "tbs/status.h"

namespace {

// Reads one flag bit of a replica inside a query frame and hands it back as the answer. The frame
// is started before anything is looked up, and each exit after a good start passes through its
// fail or end. The caller's flag is zeroed early and gets the real value only once the frame has
// ended well, so a failure past the null check leaves 0.
constexpr const char* SUBSYS = "qib/replica";
constexpr const char* source = "lib/qib/src/replica/replica_is_awaiting_recovery.cpp";
constexpr qib_mtype_t MT_REPLICA = 24;

}  // namespace

tbs_status_t replica_is_awaiting_recovery(qibinfo* qibh, tbs_dbid_t replica, int* flag) {
    constexpr const char* op = "replica_is_awaiting_recovery";
    qib_query::called(SUBSYS, op);
    if (flag == nullptr) return qib_query::bad_args(SUBSYS, op, source, __LINE__, TBS_ST_ERROR);
    *flag = 0;
    qib_query::frame f(qibh, SUBSYS, op, source);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    // The type check needs another lookup and runs only while tracing is on; otherwise the object
    // goes to obj_get_flag unchecked.
    if (qib_query::tracing(SUBSYS, 1)) {
        if (replica == 0)
            return f.fail(qib_query::bad_args(SUBSYS, op, source, __LINE__, TBS_ST_ERROR),
                          __LINE__);
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, replica, &m)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (m != MT_REPLICA)
            return f.fail(qib_query::not_supported(SUBSYS, op, m, source, __LINE__), __LINE__);
    }
    int set = 0;
    if ((st = obj_get_flag(qibh, replica, REPLICA_FLAG_AWAITING_RECOVERY, &set)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = set;
    return TBS_STATUS_OK;
}
