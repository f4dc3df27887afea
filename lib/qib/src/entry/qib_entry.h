// The frame every public qib_* entry runs its inner operation in.
//
// A guarded entry traces its call, arms a raise frame and runs the
// operation; afterwards a transaction the operation left open (the caller
// holding no explicit one) is aborted and the entry answers 1001.  A raise
// inside the operation aborts every transaction level of the handle, the
// caller's explicit one included, traces where it was handled and goes on
// to the caller's frame with its status unchanged.  A thin entry only
// traces its call; a bare one is a plain call.
//
// The handle is read from a cell after the operation (and on a raise), so
// that an entry whose operation moves to another handle (a global type's
// copy in the administrative qib) has the frame act on that handle.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/trace.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "tbs/status.h"
#include "tbs/types.h"

struct qibinfo;

// The subsystem word of the entries' traces.
inline constexpr const char* QIB_ENTRY_SUBSYS = "qib";

// "%s called\n" at verbosity 3 when "qib" is traced.  The verbosity is
// asked first: an untraced call costs one cheap call.
inline void qib_entry_trace_call(const char* name) {
    if (imsg_get_desired_verbosity() >= 3 && imsg_should_trace(QIB_ENTRY_SUBSYS, 3))
        imsg_print_shared(IMSG_TRACE, QIB_ENTRY_SUBSYS, &_qib_qib_msg_table, QIB_MSG_CALLED, name);
}

// A trace at the given level with a literal format (the entries' few
// traces that stand outside the message table).
template <typename... A>
void qib_entry_trace_text(int level, const char* format, A... args) {
    if (imsg_get_desired_verbosity() >= level && imsg_should_trace(QIB_ENTRY_SUBSYS, level))
        imsg_print(IMSG_TRACE, format, -1, args...);
}

inline void qib_entry_trace_raise(const char* file, int line) {
    if (imsg_get_desired_verbosity() >= 1 && imsg_should_trace(QIB_ENTRY_SUBSYS, 1))
        imsg_print(IMSG_TRACE, &_qib_qib_msg_table, QIB_MSG_HANDLING_SIGNAL, file, line);
}

template <typename Op>
tbs_status_t qib_entry_guarded_in(qibinfo* const* cell, const char* name, const char* file,
                                  int line, Op&& op) {
    qib_entry_trace_call(name);
    tbs_status_t result = TBS_STATUS_OK;
    PFM_TRY {
        result = op();
        if (map_db_abort_if_trans(*cell) != TBS_STATUS_OK) result = TBS_ST_ERROR;
    }
    PFM_CATCH(raised) {
        qib_entry_trace_raise(file, line);
        map_db_abort_all_trans(*cell);
        pfm_raise(raised);
        // Only when the raise was handed to another thread.
        return TBS_ST_ERROR;
    }
    PFM_END;
    return result;
}

template <typename Op>
tbs_status_t qib_entry_guarded(qibinfo* qibh, const char* name, const char* file, int line,
                               Op&& op) {
    return qib_entry_guarded_in(&qibh, name, file, line, static_cast<Op&&>(op));
}

// The body of a guarded entry whose operation works on the handle given.
#define QIB_ENTRY_GUARDED(qibh, call)                                                              \
    qib_entry_guarded((qibh), __func__, __FILE__, __LINE__, [&]() -> tbs_status_t { return call; })
// The same where the operation may replace the handle in the cell.
#define QIB_ENTRY_GUARDED_IN(cell, body)                                                           \
    qib_entry_guarded_in((cell), __func__, __FILE__, __LINE__, [&]() -> tbs_status_t body)

// The copying rule: a string the handle keeps goes into the caller's
// buffer of size bytes, always terminated; one that does not fit is the
// internal error "String buffer too small.\n" and 1084.
tbs_status_t qib_entry_copy_out(const char* text, std::uint32_t size, char* buf, const char* file,
                                int line);
#define QIB_ENTRY_COPY_OUT(text, size, buf)                                                        \
    qib_entry_copy_out((text), (size), (buf), __FILE__, __LINE__)
