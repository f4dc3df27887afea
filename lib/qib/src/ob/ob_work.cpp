// The work entries of a qib: the associations of views with the activities
// (and streams) they work on, by user, view and activity.
#include <algorithm>

#include "common/query_frame.h"
#include "ob_internal.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/ob_work.h"
#include "tbs/status.h"

namespace {

constexpr const char* query = "ob_next_work";

// Entries read a batch, whatever the caller asks.
constexpr int WORK_BATCH_MAX = 128;

// While traced, an argument of another meta-type than asked: 1001.
tbs_status_t check_traced(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t want) {
    // Object 0 means nothing was given and passes. Without tracing the metatype is not looked up
    // either, so a wrong kind of dbid is refused here only while tracing is on.
    if (obj == 0 || !qib_query::tracing(OB_SUBSYS, 1)) return TBS_STATUS_OK;
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, obj, &m);
    if (st != TBS_STATUS_OK) return st;
    if (m == want) return TBS_STATUS_OK;
    return qib_query::not_supported(OB_SUBSYS, query, m, __FILE__, __LINE__);
}

}  // namespace

tbs_status_t ob_next_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                          tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                          qib_work_item_t* work, int* count) {
    qib_query::called(OB_SUBSYS, query);
    if (qibh == nullptr || cursor == nullptr || work == nullptr || count == nullptr || max < 0) {
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(OB_SUBSYS, query, __FILE__, __LINE__, TBS_ST_EINVAL);
    }
    // The first failing test decides the status. The view is no dbid but a uuid, so it is resolved
    // later, inside the batch.
    tbs_status_t st = check_traced(qibh, user, 32);
    if (st == TBS_STATUS_OK) st = check_traced(qibh, activity, 28);
    if (st != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // Caps the read at the size of entries[] in the batch below: a max of 500 reads 128, a max of
    // 5 reads 5.
    const int batch = std::min(max, WORK_BATCH_MAX);
    bool no_such_view = false;
    const tbs_status_t scanned = ob_batch(
        qibh, query, DB_AREA_OBJECTS, cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            tbs_dbid_t view_dbid = 0;
            *n = 0;
            int r = ob_internal::selected_view(dbh, view, &view_dbid, &no_such_view);
            // An unknown view leaves with DB_OK and no entries. The flag set here is what tells
            // that case from an ordinary empty batch after ob_batch returns.
            if (r != DB_OK || no_such_view) return r;
            tbs_dbid_t entries[WORK_BATCH_MAX];
            int got = 0;
            r = db_work_next_entries(dbh, activity, user, view_dbid, token, batch, entries, &got);
            if (r != DB_OK) return r;
            for (int i = 0; i < got; ++i) {
                qib_work_item_t& w = work[i];
                tbs_dbid_t entry_view = 0;
                w = qib_work_item_t{};
                if ((r = db_work_get_entry(dbh, entries[i], &w.dbid1, &w.dbid2, &entry_view)) !=
                    DB_OK)
                    return r;
                // With a view selected, its uuid is already at hand and is copied. Otherwise the
                // entry's own view is asked for its uuid alone, with no room given for host and
                // path.
                if (view_dbid != 0 && entry_view == view_dbid) {
                    w.uuid = *view;
                } else if ((*own = ob_view_get_info(qibh, entry_view, 0, nullptr, 0, nullptr,
                                                    &w.uuid)) != TBS_STATUS_OK) {
                    // The real status is in *own; -1 only marks the batch as failed.
                    return -1;
                }
            }
            *n = got;
            // The count is set after the last entry is filled, so a failure halfway through
            // reports none of them.
            return DB_OK;
        });
    // A view the qib does not know ends the scan: the cursor is closed.
    if (scanned == TBS_STATUS_OK && no_such_view) {
        *count = 0;
        return ob_cursor_close(qibh, cursor);
    }
    return scanned;
}
