// The two frames of the object-information operations (elements, branches,
// version maps, states, events and the modules after them).
//
// The read frame: the entry trace "%s called", a read transaction on the
// handle (nested in any the caller holds), the check of the object
// arguments, the database call, and the failure tail (traces naming the
// operation and our source line, a database result mapped and reported
// naming the qib, the transaction aborted).  The object arguments come
// from the wire, so they are checked in every build whatever the tracing:
// a null dbid is the internal error "Invalid input arguments to "%s"." and
// 1001, an object of another meta-type the internal error "Operation "%s"
// not supported for object of type "%s"." and 1001, and a dbid the qib
// does not have is the handle layer's reported status for it; none of them
// reaches the database call.
//
// The cursor frame: one batch of a cursor iteration per call (the next_*
// operations), over the batch protocol of qib/ob.h: the record made on the
// first call and counted on the handle, one read transaction per batch, the
// record freed with the last batch, or at once for an empty list; a record
// marked done ends the iteration with count 0 and no transaction.  A failed
// batch leaves its record with the caller (ob_cursor_close ends it), except
// that a batch refused for its object argument on the call that made the
// record takes the record back, so that bad input leaves nothing behind.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "common/query_frame.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace qib_info {

// The meta-types an operation accepts for one argument.
class mtypes {
public:
    constexpr mtypes(std::initializer_list<qib_mtype_t> list) {
        for (qib_mtype_t m : list)
            if (n_ < 8) m_[n_++] = m;
    }
    constexpr bool has(qib_mtype_t m) const {
        for (int i = 0; i < n_; ++i)
            if (m_[i] == m) return true;
        return false;
    }

private:
    qib_mtype_t m_[8] = {};
    int n_ = 0;
};

inline constexpr mtypes ELEMENT{2, 5};
inline constexpr mtypes BRANCH{11};
inline constexpr mtypes BRANCH_TYPE{14};
inline constexpr mtypes LABEL_TYPE{20};
inline constexpr mtypes STATE{30};

// The object check of both frames (see above); 0 when the object is one
// of the accepted meta-types.
tbs_status_t check_obj(qibinfo* qibh, const char* subsys, const char* op, const char* source,
                       int line, tbs_dbid_t obj, const mtypes& accepted);

class read_frame : public qib_query::frame {
public:
    read_frame(qibinfo* qibh, const char* subsys, const char* op, const char* source)
        : qib_query::frame(qibh, subsys, op, source) {}

    // Steps 1 and 2: the entry trace and the transaction; a failure to start
    // is returned through the tail.
    tbs_status_t enter(int line, int area = DB_AREA_OBJECTS);
    // Step 3 for one object argument; a refusal goes through the tail.
    tbs_status_t check(tbs_dbid_t obj, const mtypes& accepted, int line);
    // Step 4 where not-found is quiet: 0 ends the transaction; 2 ends it
    // normally and gives 1002; any other result is the reported failure.
    tbs_status_t quiet(int db_result, int line);
    // Step 4 where not-found is reported like any other failure.
    tbs_status_t reported(int db_result, int line);
    // A status of a called operation: 0 ends the transaction, 1002 ends it
    // normally and is returned, anything else goes through the tail.
    tbs_status_t quiet_status(tbs_status_t st, int line);

    qibinfo* qibh() const { return qibh_; }
    const char* subsys() const { return subsys_; }
    const char* op() const { return query_; }
    const char* source() const { return source_; }
    // The internal error "Invalid input arguments to "%s"." naming the
    // operation, with the status given.
    tbs_status_t bad_args(int line, tbs_status_t status = TBS_ST_ERROR) const;
};

// The trace of an operation that runs without the read frame.
inline void called(const char* subsys, const char* op) {
    qib_query::called(subsys, op);
}

// The cursor frame around one database scan: scan(dbh, &token, &count,
// &status) runs in the batch's read transaction after the object check and
// answers a database result, or -1 with a status of its own in *status.  A
// null cursor pointer or count, a negative maximum, or entries asked into a
// null array are "Invalid input arguments" and 1072.  With accepted null
// the object is not checked (an iteration over no object); a second
// object argument, when given (obj2 not 0), is checked the same way.
template <class Scan>
tbs_status_t cursor_batch(qibinfo* qibh, const char* subsys, const char* op, const char* source,
                          tbs_dbid_t obj, const mtypes* accepted, qib_cursor_h_t* cursor, int max,
                          const void* out, int* count, Scan&& scan, tbs_dbid_t obj2 = 0,
                          const mtypes* accepted2 = nullptr, int area = DB_AREA_OBJECTS) {
    called(subsys, op);
    if (cursor == nullptr || count == nullptr || max < 0 || (max > 0 && out == nullptr)) {
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(subsys, op, source, __LINE__, TBS_ST_EINVAL);
    }
    const bool was_done = *cursor != nullptr && (*cursor)->done != 0;
    const bool fresh = *cursor == nullptr;
    bool refused = false;
    const tbs_status_t st = ob_batch_in(
        qibh, subsys, source, op, area, cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) -> int {
            if (accepted != nullptr) {
                *own = check_obj(qibh, subsys, op, source, __LINE__, obj, *accepted);
                if (*own == TBS_STATUS_OK && obj2 != 0 && accepted2 != nullptr)
                    *own = check_obj(qibh, subsys, op, source, __LINE__, obj2, *accepted2);
                if (*own != TBS_STATUS_OK) {
                    refused = true;
                    return -1;
                }
            }
            return scan(dbh, token, n, own);
        });
    if (was_done) *count = 0;
    if (st != TBS_STATUS_OK) {
        *count = 0;
        if (refused && fresh && *cursor != nullptr) ob_cursor_close(qibh, cursor);
    }
    return st;
}

// A mastership scan in one read transaction: flag 0, and nothing read
// unless the qib is replicated with mastership checks on; else the walk of
// one iteration, next(&cursor, entries, &n) giving each batch of at most
// Batch, with check(entry index, &refused) run on each entry in order until
// one refuses.  The cursor is closed when the walk stops early or fails.
template <int Batch, class Next, class Check>
tbs_status_t modmaster_scan(qibinfo* qibh, const char* subsys, const char* op, const char* source,
                            tbs_dbid_t obj, const mtypes& accepted, int* flag, Next&& next,
                            Check&& check) {
    read_frame f(qibh, subsys, op, source);
    if (flag == nullptr) {
        called(subsys, op);
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(obj, accepted, __LINE__)) != TBS_STATUS_OK) return st;
    int replicated = 0, enabled = 0;
    if ((st = map_is_replicated(qibh, &replicated)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (replicated && (st = ob_is_mod_master_enabled(qibh, &enabled)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (!replicated || !enabled) return f.end(__LINE__);
    qib_cursor_h_t cursor = nullptr;
    int found = 0;
    do {
        int n = 0;
        if ((st = next(&cursor, Batch, &n)) != TBS_STATUS_OK) break;
        for (int i = 0; i < n && !found; ++i)
            if ((st = check(i, &found)) != TBS_STATUS_OK) break;
    } while (st == TBS_STATUS_OK && !found && cursor != nullptr);
    if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = found ? 1 : 0;
    return TBS_STATUS_OK;
}

}  // namespace qib_info
