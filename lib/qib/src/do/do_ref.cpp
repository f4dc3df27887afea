// The link counts of derived objects, kept in lock area 2: changed in
// single steps inside one update transaction, read, and scanned by
// derived object or by view.
#include <algorithm>
#include <climits>

#include "db/db_meta.h"
#include "do_internal.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "tbs/status.h"

using do_internal::DERIVED;
using qib_info::read_frame;

namespace {

// Changes and reads the counts that tie derived objects to views, all of them in the
// DB_AREA_DO_LINKS area. Changes go through update_frame, so the steps of one call are committed
// together or not at all. Reads of a total go through lc_get, and the two scans hand their cursor
// handling to cursor_batch. Counts are found by oid, which is why do_get_ref needs an extra frame
// to turn a dbid into one.
constexpr const char* source = "lib/qib/src/do/do_ref.cpp";

// The frame of the changes: an update transaction on area 2, committed by
// end(), aborted on every other way out.
class update_frame : public qib_query::frame {
public:
    update_frame(qibinfo* qibh, const char* op) : frame(qibh, DO_SUBSYS, op, source) {}
    // dbh_ is cleared before the start and again when it fails, so the frame never keeps a handle
    // for a transaction that did not begin.
    tbs_status_t enter(int line) {
        qib_query::called(subsys_, query_);
        dbh_ = nullptr;
        const tbs_status_t st =
            map_db_start_trans(qibh_, DB_AREA_DO_LINKS, DB_INTENT_UPDATE, &dbh_);
        if (st != TBS_STATUS_OK) {
            dbh_ = nullptr;
            return fail(st, line);
        }
        return TBS_STATUS_OK;
    }
};

// Records the call as well as the refusal, since it is used where no frame has been entered yet.
// The status is TBS_ST_EINVAL unless given; do_get_ref and do_oid_get_ref pass TBS_ST_ERROR.
tbs_status_t bad(const char* op, int line, tbs_status_t status = TBS_ST_EINVAL) {
    qib_query::called(DO_SUBSYS, op);
    return qib_query::bad_args(DO_SUBSYS, op, source, line, status);
}

// The total of the oid in a read transaction on area 2.
tbs_status_t lc_get(read_frame& f, const tbs_oid_t* oid, std::int32_t* total) {
    tbs_status_t st = f.start(DB_AREA_DO_LINKS);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    std::int32_t got = 0;
    const int r = db_do_lc_get(f.dbh(), oid, &got);
    // Unlike view_data_linked, this does not take a missing count record as a total of 0. The
    // result goes through quiet, and the caller's total keeps its -1.
    if ((st = f.quiet(r, __LINE__)) != TBS_STATUS_OK) return st;
    *total = got;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t do_oid_update_ref(qibinfo* qibh, const tbs_oid_t* oid, const tbs_uuid_t* view,
                               std::int32_t change) {
    if (oid == nullptr || view == nullptr) return bad("do_oid_update_ref", __LINE__);
    // No change needs no transaction, so the area is not locked for it.
    if (change == 0) return TBS_STATUS_OK;
    // INT32_MIN has no count of steps in 32 bits, and every step is one
    // database call under the area's lock: a change past the bound is
    // refused before anything is changed.
    if (change == INT32_MIN || change > DO_LC_CHANGE_MAX || -change > DO_LC_CHANGE_MAX)
        return bad("do_oid_update_ref", __LINE__);
    update_frame f(qibh, "do_oid_update_ref");
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // A change of -3 becomes three calls with step -1. The negation cannot overflow, because
    // INT32_MIN was refused above.
    const int step = change > 0 ? 1 : -1;
    const std::int32_t steps = change > 0 ? change : -change;
    for (std::int32_t i = 0; i < steps; ++i) {
        const int r = db_do_lc_update(f.dbh(), oid, view, step);
        // No count record: the steps made stand.
        if (r == DB_NOT_FOUND) break;
        // Leaving without end() aborts the transaction, so the steps already made are undone. The
        // break above goes on to end() instead, which commits them.
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    return f.end(__LINE__);
}

tbs_status_t do_oid_update_ref_batch(qibinfo* qibh, const tbs_oid_t* oids, const tbs_uuid_t* view,
                                     const std::int32_t* changes, int n) {
    if (view == nullptr || n < 0 || (n > 0 && (oids == nullptr || changes == nullptr)))
        return bad("do_oid_update_ref_batch", __LINE__);
    // The database takes single steps only: anything else is refused here,
    // before a change is made.
    for (int i = 0; i < n; ++i)
        if (changes[i] != 1 && changes[i] != -1) return bad("do_oid_update_ref_batch", __LINE__);
    // An empty batch succeeds without opening a transaction, but only after its arguments have
    // passed the checks.
    if (n == 0) return TBS_STATUS_OK;
    update_frame f(qibh, "do_oid_update_ref_batch");
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // changes is handed to the database as it is, so its elements must have the size of an int.
    static_assert(sizeof(int) == sizeof(std::int32_t));
    const int r = db_do_lc_update_batch(f.dbh(), oids, view, changes, n);
    // As in the single form, a missing count record is no failure, and what the database did is
    // committed.
    if (r != DB_OK && r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    return f.end(__LINE__);
}

tbs_status_t do_get_ref(qibinfo* qibh, tbs_dbid_t dobj, std::int32_t* total) {
    if (total == nullptr) return bad("do_get_ref", __LINE__, TBS_ST_ERROR);
    *total = -1;
    tbs_oid_t oid{};
    {
        // The dbid is checked and turned into an oid in a frame of its own. The block closes that
        // frame before the next one starts on the link area.
        read_frame f(qibh, DO_SUBSYS, "do_get_ref", source);
        tbs_status_t st = f.enter(__LINE__);
        if (st != TBS_STATUS_OK) return st;
        if ((st = f.check(dobj, DERIVED, __LINE__)) != TBS_STATUS_OK) return st;
        if ((st = map_obj_get_oid(qibh, dobj, &oid)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    read_frame f(qibh, DO_SUBSYS, "do_get_ref", source);
    return lc_get(f, &oid, total);
}

tbs_status_t do_oid_get_ref(qibinfo* qibh, const tbs_oid_t* oid, std::int32_t* total) {
    read_frame f(qibh, DO_SUBSYS, "do_oid_get_ref", source);
    if (oid == nullptr || total == nullptr) return bad("do_oid_get_ref", __LINE__, TBS_ST_ERROR);
    *total = -1;
    qib_info::called(DO_SUBSYS, "do_oid_get_ref");
    return lc_get(f, oid, total);
}

// Asks for the counts of one oid in one view, with room for n of them. The number the database
// reports back is not passed on; the caller gets the status only.
tbs_status_t do_get_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view, const tbs_oid_t* oid,
                                     int n, std::int32_t* counts) {
    read_frame f(qibh, DO_SUBSYS, "do_get_view_link_counts", source);
    if (view == nullptr || oid == nullptr || n < 0 || (n > 0 && counts == nullptr))
        return bad("do_get_view_link_counts", __LINE__);
    tbs_status_t st = f.enter(__LINE__, DB_AREA_DO_LINKS);
    if (st != TBS_STATUS_OK) return st;
    int number = 0;
    return f.reported(db_do_get_view_link_counts(f.dbh(), view, oid, n, counts, &number),
                      __LINE__);
}

tbs_status_t do_oid_next_ref_views(qibinfo* qibh, const tbs_oid_t* oid, qib_cursor_h_t* cursor,
                                   int max, tbs_uuid_t* views, std::int32_t* counts, int* count) {
    // counts and oid reach the database only through the lambda and are not among the arguments of
    // cursor_batch, so they have to be checked here.
    if (oid == nullptr || (max > 0 && counts == nullptr)) {
        if (count != nullptr) *count = 0;
        return bad("do_oid_next_ref_views", __LINE__);
    }
    // The database is asked for at most QIB_BATCH_MAX entries at a time, even if the caller has
    // room for more; cursor_batch still gets the caller's own max.
    const int n_max = std::min(max, static_cast<int>(QIB_BATCH_MAX));
    return qib_info::cursor_batch(
        qibh, DO_SUBSYS, "do_oid_next_ref_views", source, 0, nullptr, cursor, max, views, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_do_lc_next_views(dbh, oid, token, n_max, views, counts, n);
        },
        0, nullptr, DB_AREA_DO_LINKS);
}

// The counterpart of do_oid_next_ref_views: here the view is fixed and the oids come back, with
// counts[i] belonging to oids[i].
tbs_status_t do_lc_next_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view,
                                         qib_cursor_h_t* cursor, int max, tbs_oid_t* oids,
                                         std::int32_t* counts, int* count) {
    if (view == nullptr || (max > 0 && counts == nullptr)) {
        if (count != nullptr) *count = 0;
        return bad("do_lc_next_view_link_counts", __LINE__);
    }
    const int n_max = std::min(max, static_cast<int>(QIB_BATCH_MAX));
    return qib_info::cursor_batch(
        qibh, DO_SUBSYS, "do_lc_next_view_link_counts", source, 0, nullptr, cursor, max, oids,
        count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_do_lc_next_view_link_counts(dbh, view, token, n_max, oids, counts, n);
        },
        0, nullptr, DB_AREA_DO_LINKS);
}
