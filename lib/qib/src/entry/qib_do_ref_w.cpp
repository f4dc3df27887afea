// The public entries on the per-view reference counts of derived objects,
// module qib_do_ref_w.

#include "entry/qib_entry.h"
#include "qib/qib_vtree.h"

tbs_status_t qib_do_oid_update_ref(qibinfo* qibh, const tbs_oid_t* oid, const tbs_uuid_t* view,
                                   std::int32_t change) {
    return QIB_ENTRY_GUARDED(qibh, do_oid_update_ref(qibh, oid, view, change));
}

// One frame surrounds the batch, so a raise partway ends it and aborts every open transaction
// level of the handle. There is one view for all n objects.
tbs_status_t qib_do_oid_update_ref_batch(qibinfo* qibh, const tbs_oid_t* oids,
                                         const tbs_uuid_t* view, const std::int32_t* changes,
                                         int n) {
    return QIB_ENTRY_GUARDED(qibh, do_oid_update_ref_batch(qibh, oids, view, changes, n));
}

// counts is the array of link counts and count the number of entries given back; the names differ
// by one letter and both are pointers to integers.
tbs_status_t qib_do_lc_next_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view,
                                             qib_cursor_h_t* cursor, int max, tbs_oid_t* oids,
                                             std::int32_t* counts, int* count) {
    return QIB_ENTRY_GUARDED(
        qibh, do_lc_next_view_link_counts(qibh, view, cursor, max, oids, counts, count));
}
