// The existence tests of the type modules (attribute, hyperlink, label and
// trigger types): one of the type's scans run one entry per batch until an
// entry comes back or the scan ends.
#pragma once

#include "common/info_frame.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace qib_info {

// next(&cursor, &entry, &n) runs one batch of at most one entry.  *flag is
// 1 when an entry came back (the scan then closed, the close's status
// returned), 0 when the scan ended without one.  A failed batch's status
// is returned with its cursor closed, so that no cursor outlives the test.
template <class Next>
tbs_status_t any_in_scan(qibinfo* qibh, const char* subsys, const char* op, const char* source,
                         int* flag, Next&& next) {
    called(subsys, op);
    if (flag == nullptr) return qib_query::bad_args(subsys, op, source, __LINE__, TBS_ST_EINVAL);
    *flag = 0;
    qib_cursor_h_t cursor = nullptr;
    do {
        tbs_dbid_t entry = 0;
        int n = 0;
        const tbs_status_t st = next(&cursor, &entry, &n);
        if (st != TBS_STATUS_OK) {
            ob_cursor_close(qibh, &cursor);
            return st;
        }
        if (n > 0) {
            *flag = 1;
            return ob_cursor_close(qibh, &cursor);
        }
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

}  // namespace qib_info
