// What the sources of the type module share: its message table, the frame
// of its queries in "qib/type", its argument checks and the internal error
// "Unexpected error.".
#pragma once

#include "common/query_frame.h"
#include "ks/imsg.h"
#include "qib/limits.h"
#include "qib/ob.h"
#include "qib/type.h"

// Messages of "qib/type" (0-based indexes; catalog numbers are the indexes
// plus one).
extern const imsg_msg_table _type_qib_msg_table;
enum : int {
    TYPE_MSG_OBSOLETE = 0,
    TYPE_MSG_TROUBLE_GLOBAL = 9,
    TYPE_MSG_TOO_MANY_GLOBAL = 10,
    TYPE_MSG_UNSUPPORTED_MTYPE = 18,
    TYPE_MSG_DUPLICATE_GLOBAL = 22,
    TYPE_MSG_COUNT = 23,
};

namespace type_internal {

inline constexpr const char* source = "lib/qib/type";

class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query) : qib_query::frame(qibh, TYPE_SUBSYS, query, source) {}
};

inline void called(const char* query) {
    qib_query::called(TYPE_SUBSYS, query);
}

// "Invalid input arguments to "%s"." naming the query; the status given.
inline tbs_status_t bad_args(const char* query, int line, tbs_status_t status = 1072) {
    return qib_query::bad_args(TYPE_SUBSYS, query, source, line, status);
}

// The internal error "Unexpected error."; 1001.
tbs_status_t unexpected(int line);

// The check of a type argument: given, and an object of a type meta-type
// (the internal errors of the frame, 1001).  Unless always, only while
// "qib/type" is traced at level 1.
tbs_status_t check_type(qibinfo* qibh, tbs_dbid_t type, const char* query, int line,
                        bool always = false);

// The globalness a type's flags give it.
inline std::uint32_t globalness_of(std::uint32_t flags) {
    return (flags & TYPE_FLAG_GLOBAL) != 0       ? TYPE_GLOBAL
           : (flags & TYPE_FLAG_LOCAL_COPY) != 0 ? TYPE_LOCAL_COPY
                                                 : TYPE_ORDINARY;
}

// Scans every object of the meta-type in batches of Batch, calling
// one(obj, &stop) until it stops the scan (the cursor then closed) or fails
// (its status returned, the cursor closed).
template <int Batch, class One>
tbs_status_t scan_objs(qibinfo* qibh, qib_mtype_t mtype, One one) {
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[Batch];
    do {
        int n = 0;
        tbs_status_t st = ob_next_objs(qibh, mtype, &cursor, Batch, batch, &n);
        if (st != TBS_STATUS_OK) {
            ob_cursor_close(qibh, &cursor);
            return st;
        }
        if (cursor == nullptr) break;
        for (int i = 0; i < n; ++i) {
            bool stop = false;
            if ((st = one(batch[i], &stop)) != TBS_STATUS_OK || stop) {
                ob_cursor_close(qibh, &cursor);
                return st;
            }
        }
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

// Walks the chain above type, calling seen(supertype) for each until it
// answers true or the chain ends; more than QIB_LINK_WALK_MAX steps is a
// damaged hierarchy: "Unexpected error." and 1001.
template <class Seen>
tbs_status_t walk_up(qibinfo* qibh, tbs_dbid_t type, Seen seen) {
    tbs_dbid_t at = type;
    for (std::uint32_t step = 0;; ++step) {
        tbs_dbid_t up = 0;
        const tbs_status_t st = type_get_supertype(qibh, at, &up);
        if (st != TBS_STATUS_OK) return st;
        if (up == 0) return TBS_STATUS_OK;
        if (step == QIB_LINK_WALK_MAX) return unexpected(__LINE__);
        if (seen(up)) return TBS_STATUS_OK;
        at = up;
    }
}

}  // namespace type_internal
