// Work items of views.
#include "qib/work.h"

#include <cstdint>

#include "common/query_frame.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "qib/ob_work.h"

namespace {

// Reads the work entries of a view. One function pages through the items by passing the caller's
// cursor on to ob_next_work; the other only tells whether an entry exists, by turning the view's
// uuid into its dbid and scanning inside one frame.
constexpr const char* source = "lib/qib/src/work/work.cpp";

}  // namespace

tbs_status_t work_next_view_items(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                                  qib_cursor_h_t* cursor, int max, qib_work_item_t* items,
                                  int* count) {
    qib_query::called(WORK_SUBSYS, "work_next_view_items");
    return ob_next_work(qibh, user, view, 0, cursor, max, items, count);
}

// One entry is enough: the scan is read one entry a batch and abandoned at
// the first.
tbs_status_t work_view_has_work(qibinfo* qibh, const tbs_uuid_t* view, tbs_boolean_t* flag) {
    constexpr const char* op = "work_view_has_work";
    qib_query::called(WORK_SUBSYS, op);
    if (qibh == nullptr || flag == nullptr || view == nullptr)
        return qib_query::bad_args(WORK_SUBSYS, op, source, __LINE__, TBS_ST_EINVAL);
    *flag = 0;
    qib_query::frame f(qibh, WORK_SUBSYS, op, source);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t view_dbid = 0;
    int r = db_view_find(f.dbh(), view, &view_dbid);
    // An unknown view is not an error: the frame ends normally and the flag stays 0.
    if (r == DB_NOT_FOUND) return f.end(__LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    std::uint32_t token = 0;
    do {
        tbs_dbid_t entry = 0;
        int n = 0;
        r = db_work_next_entries(f.dbh(), 0, 0, view_dbid, &token, 1, &entry, &n);
        if (r != DB_OK) {
            if (token != 0) db_cursor_close(f.dbh(), &token);
            return f.fail_db(r, __LINE__);
        }
        // An empty batch does not end the scan by itself; the loop goes on until the token is 0.
        if (n > 0) {
            *flag = 1;
            // Leaving early can leave the scan open, so it is closed here; if that fails, the flag
            // is taken back before the error is returned.
            if (token != 0 && (r = db_cursor_close(f.dbh(), &token)) != DB_OK) {
                *flag = 0;
                return f.fail_db(r, __LINE__);
            }
            break;
        }
    } while (token != 0);
    return f.end(__LINE__);
}
