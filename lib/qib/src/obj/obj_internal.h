// What the sources of the object queries share: the frame of their queries
// in "qib/obj", their argument check, the meta-type sets they test, and the
// walk over a batch of dbids that renews its read transaction.
#pragma once

#include <functional>

#include "common/query_frame.h"
#include "qib/map_cache.h"
#include "ks/imsg.h"
#include "qib/limits.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "tbs/status.h"

// Messages of "qib/obj" (0-based indexes; catalog numbers are the indexes
// plus one).
extern const imsg_msg_table _obj_qib_msg_table;
enum : int {
    OBJ_MSG_BATCH_HLINKS_START = 99,
    OBJ_MSG_BATCH_HLINKS_FALLBACK = 100,
    OBJ_MSG_UNKNOWN_MERGETYPE = 101,  // "Unknown mergetype - possibly set by newer client.\n"
    OBJ_MSG_COUNT = 102,
};

namespace obj_internal {

inline constexpr const char* source = "lib/qib/obj";

class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query) : qib_query::frame(qibh, OBJ_SUBSYS, query, source) {}
};

inline void called(const char* query) {
    qib_query::called(OBJ_SUBSYS, query);
}

inline tbs_status_t bad_args(const char* query, int line) {
    return qib_query::bad_args(OBJ_SUBSYS, query, source, line, TBS_ST_EINVAL);
}

// The internal error naming the query, with the status of the caller's
// choice.
inline tbs_status_t bad_args(const char* query, int line, tbs_status_t status) {
    return qib_query::bad_args(OBJ_SUBSYS, query, source, line, status);
}

// The largest batch the arrays of a scan the caller sizes are made for.
inline int capped(int max, int cap = static_cast<int>(QIB_BATCH_MAX)) {
    return max < cap ? max : cap;
}

// One call of a cursor query on the object in the frame of "qib/obj".
inline tbs_status_t batch(qibinfo* qibh, const char* query, qib_cursor_h_t* cursor, int* count,
                          const ob_scan_fn& scan) {
    return ob_batch_in(qibh, OBJ_SUBSYS, source, query, DB_AREA_OBJECTS, cursor, count, scan);
}

// The meta-type test the queries make of an argument while "qib/obj" is
// traced at level 1: the internal error "Operation not supported" and
// 1001 when the object's meta-type is not one that ok accepts.
template <class Ok>
tbs_status_t traced_mtype(qibinfo* qibh, tbs_dbid_t dbid, const char* query, int line, Ok ok) {
    if (!qib_query::tracing(OBJ_SUBSYS, 1)) return TBS_STATUS_OK;
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, dbid, &m);
    if (st != TBS_STATUS_OK) return st;
    return ok(m) ? TBS_STATUS_OK : qib_query::not_supported(OBJ_SUBSYS, query, m, source, line);
}

inline bool is_version(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}

inline bool is_element(qib_mtype_t m) {
    return m == 2 || m == 5;
}

// Runs one(i) for every slot whose dbid is not 0, inside a read transaction
// of f opened before the first lookup and renewed after OBJ_BATCH_RENEW
// successful ones; a failed lookup aborts the transaction and the walk goes
// on.  Only a failure to open or end a transaction fails the walk.
template <class One>
tbs_status_t renewing_walk(frame& f, const tbs_dbid_t* dbids, int count, One one) {
    tbs_status_t st = TBS_STATUS_OK;
    int in_txn = 0;
    for (int i = 0; i < count; ++i) {
        if (dbids[i] == 0) continue;
        if (!f.open()) {
            if ((st = f.start()) != TBS_STATUS_OK) return st;
            in_txn = 0;
        }
        if (!one(i)) {
            f.abort();
            continue;
        }
        if (++in_txn == OBJ_BATCH_RENEW && (st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    return f.open() ? f.end(__LINE__) : TBS_STATUS_OK;
}

// One batch of the object's tasks (none below feature level 7), each record
// handed to take with its index before the database's texts are released;
// out is the caller's array, checked like the other arguments.
tbs_status_t task_batch(qibinfo* qibh, const char* query, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                        int max, const void* out, int* count,
                        const std::function<void(int, const qib_task_info_t&)>& take);

}  // namespace obj_internal
