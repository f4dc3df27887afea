// The public entries on the work the qib records for views, module
// qib_work.

#include "entry/qib_entry.h"
#include "qib/qib_ver.h"

tbs_status_t qib_work_next_view_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                                     qib_cursor_h_t* cursor, int max, qib_work_item_t* items,
                                     int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             work_next_view_items(qibh, user, view, cursor, max, items, count));
}

tbs_status_t qib_work_view_has_work(qibinfo* qibh, const tbs_uuid_t* view, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, work_view_has_work(qibh, view, flag));
}
