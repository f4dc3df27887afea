// What the sources of the object queries share: the frame of their queries
// in "qib/obj", their argument check, the meta-type sets they test, and the
// walk over a batch of dbids that renews its read transaction.
#pragma once

#include "common/query_frame.h"
#include "qib/obj.h"
#include "tbs/status.h"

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

}  // namespace obj_internal
