// The batch protocol of the cursor queries, the repository-wide scans and
// the change history.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "common/event_legacy.h"
#include "map/map_internal.h"
#include "ob_internal.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/ver.h"
#include "tbs/status.h"

using namespace ob_internal;

namespace {

// Frees the record, counts it off and clears the variable.
void drop(qibinfo* qibh, qib_cursor_h_t* cursor) {
    delete *cursor;
    *cursor = nullptr;
    // Balances the map_new_open_cursor call made in ob_batch_in when the record was created. It
    // must run once per record and only with a live one: deleting a null record would do nothing,
    // but the count would still go down.
    map_removed_open_cursor(qibh);
}

// True when the arguments cannot be used. A null buffer passes when max is 0, since nothing can be
// written to it. Only the address of the cursor variable is tested; a null value inside it is
// normal and means a new scan.
bool bad_scan_args(qibinfo* qibh, const qib_cursor_h_t* cursor, int max, const void* out,
                   const int* count) {
    (void)qibh;
    return cursor == nullptr || max < 0 || (max > 0 && out == nullptr) || count == nullptr;
}

}  // namespace

// ---- The batch protocol -------------------------------------------------------------------

tbs_status_t ob_batch(qibinfo* qibh, const char* query, int area, qib_cursor_h_t* cursor,
                      int* count, const ob_scan_fn& scan) {
    // __FILE__ is expanded here, so failures are reported against this source file whoever calls.
    // Code that wants its own file or subsystem named calls ob_batch_in directly.
    return ob_batch_in(qibh, OB_SUBSYS, __FILE__, query, area, cursor, count, scan);
}

// Runs one batch; the caller repeats the call until its cursor variable is null again. Say the
// first call finds 3 rows and the token comes back 0: it returns count 3 with the record marked
// done. The second call frees the record and returns without scanning, count still 3. So the
// caller must look at the cursor before using the count, and a further call would start the scan
// again from the beginning.
tbs_status_t ob_batch_in(qibinfo* qibh, const char* subsys, const char* source, const char* query,
                         int area, qib_cursor_h_t* cursor, int* count, const ob_scan_fn& scan) {
    // A record marked done ends the scan; the caller's count stays.
    if (*cursor != nullptr && (*cursor)->done) {
        // No database call is needed here: a record is marked done only when its token is already
        // 0, so nothing remains open on that side.
        drop(qibh, cursor);
        return TBS_STATUS_OK;
    }
    *count = 0;
    // Token 0 stands both for a scan not yet begun and for one that has run out. The done flag
    // tells them apart; without it the call after the last batch would begin again at the first
    // row.
    if (*cursor == nullptr) {
        // A record that cannot be had leaves the caller's variable alone.
        auto* rec = new (std::nothrow) qib_cursor_rec{0, 0};
        if (rec == nullptr) return TBS_ST_ENOMEM;
        const tbs_status_t st = map_new_open_cursor(qibh);
        if (st != TBS_STATUS_OK) {
            // Deleted directly and not through drop, because the open count was never raised for
            // this record.
            delete rec;
            return st;
        }
        *cursor = rec;
    }
    qib_query::frame f(qibh, subsys, query, source);
    tbs_status_t st = f.start(area);
    // From here on a failure leaves the record in the caller's variable, even one created a moment
    // ago, so the caller still has to close it.
    if (st != TBS_STATUS_OK) return st;
    // The scan writes to a local, and the caller's count stays 0 until the frame has ended well.
    int got = 0;
    tbs_status_t own = TBS_STATUS_OK;
    const int r = scan(f.dbh(), &(*cursor)->db_cursor, &got, &own);
    if (r != DB_OK) {
        // The record stays for ob_cursor_close.
        *count = 0;
        // The sign tells who failed. A negative result is the scan's own failure, with the status
        // left in own, as when ob_next_ckouts returns -1; a positive one is a database code for
        // fail_db to translate.
        return r < 0 ? f.fail(own, __LINE__) : f.fail_db(r, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *count = got;
    if ((*cursor)->db_cursor == 0) {
        // Rows and the end of the scan can arrive together. The record is then kept for one more
        // call, so a null cursor never comes with fresh rows. With no rows it goes at once. A
        // count of 0 with the cursor still set is not the end: the token is nonzero and the scan
        // goes on.
        if (got > 0)
            (*cursor)->done = 1;
        else
            drop(qibh, cursor);
    }
    return TBS_STATUS_OK;
}

// Ends a scan early or after a failure. A null pointer or null variable is accepted and does
// nothing. Once the qib check has passed, the record is freed and the variable cleared even if the
// database part fails; the status only reports that failure.
tbs_status_t ob_cursor_close(qibinfo* qibh, qib_cursor_h_t* cursor) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_cursor_close");
    if (cursor == nullptr || *cursor == nullptr) return TBS_STATUS_OK;
    map_internal::inhibit held;
    // A token of 0 means the database holds no position for this scan, so no handle is fetched.
    if ((*cursor)->db_cursor != 0) {
        db_handle* dbh = nullptr;
        st = map_get_dbh(qibh, 0, 0, &dbh);
        if (st == TBS_STATUS_OK && dbh != nullptr) {
            // A database that cannot close the cursor is reported; the
            // record goes all the same, and the process goes on.
            const int r = db_cursor_close(dbh, &(*cursor)->db_cursor);
            if (r != DB_OK) st = map_db_report_error(qibh, r);
        }
    }
    drop(qibh, cursor);
    return st;
}

// ---- Scans ------------------------------------------------------------------------------

tbs_status_t ob_next_objs(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                          tbs_dbid_t* dbids, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_objs");
    if (bad_scan_args(qibh, cursor, max, dbids, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_objs", __FILE__, __LINE__, TBS_ST_EINVAL);
    std::int32_t fl = 0;
    // This return comes before ob_batch has cleared the count, so it is cleared by hand. A cursor
    // already open is left as it was.
    if ((st = check_mtype(qibh, mtype, &fl)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    return ob_batch(qibh, "ob_next_objs", DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_next_objs(dbh, mtype, token, max, dbids, n);
                    });
}

tbs_status_t ob_next_objs_visible(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* dbids, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_objs_visible");
    if (bad_scan_args(qibh, cursor, max, dbids, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_objs_visible", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    std::int32_t fl = 0;
    if ((st = check_mtype(qibh, mtype, &fl)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // Every object for a qib without ACLs and for the privileged local
    // user in recovery mode; otherwise those the caller may see.
    const bool filtered = fl >= 8 && !map_is_privileged_local_in_recovery(qibh);
    credutl_whole_credentials_t whole{};
    // The credentials are fetched anew for each batch, since the cursor record carries only the
    // token and the done flag.
    if (filtered && (st = map_internal::caller_whole(&whole)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    return ob_batch(
        qibh, "ob_next_objs_visible", DB_AREA_OBJECTS, cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            if (!filtered) return db_next_objs(dbh, mtype, token, max, dbids, n);
            std::uint32_t got = 0;
            // Two forms of the same query, one for whole credentials and one for SID credentials.
            // Both use the same token, buffer and got, so the code below need not know which one
            // ran.
            const int r = map_internal::cred_read(
                qibh, &whole,
                [&](const credutl_whole_credentials_t* w) {
                    return db_next_objs_visible_whole(dbh, mtype, token, max, w, OB_PERM_VISIBLE,
                                                      dbids, &got);
                },
                [&](const credutl_sid_credentials_t* c) {
                    return db_next_objs_visible(dbh, mtype, token, max, c, OB_PERM_VISIBLE, dbids,
                                                &got);
                });
            *n = static_cast<int>(got);
            return r;
        });
}

tbs_status_t ob_next_locked_objs(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                 tbs_dbid_t* dbids, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_locked_objs");
    if (bad_scan_args(qibh, cursor, max, dbids, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_locked_objs", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    return ob_batch(qibh, "ob_next_locked_objs", DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_next_locked_objs(dbh, token, max, dbids, n);
                    });
}

tbs_status_t ob_next_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_dbid_t* views,
                           int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_views");
    if (bad_scan_args(qibh, cursor, max, views, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_views", __FILE__, __LINE__, TBS_ST_EINVAL);
    return ob_batch(qibh, "ob_next_views", DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_next_views(dbh, nullptr, nullptr, token, max, views, n);
                    });
}

tbs_status_t ob_next_ckouts(qibinfo* qibh, const tbs_uuid_t* view, qib_cursor_h_t* cursor,
                            int max, qib_ckout_info_t* ckouts, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_ckouts");
    if (bad_scan_args(qibh, cursor, max, ckouts, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_ckouts", __FILE__, __LINE__, TBS_ST_EINVAL);
    // A caller asking for more than OB_CKOUT_BATCH_MAX gets at most that many in one call, and the
    // token carries the rest over to the next. A short batch therefore does not mean the end.
    const int batch = max < OB_CKOUT_BATCH_MAX ? max : OB_CKOUT_BATCH_MAX;
    bool no_such_view = false;
    const tbs_status_t scanned = ob_batch(
        qibh, "ob_next_ckouts", DB_AREA_OBJECTS, cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            tbs_dbid_t view_dbid = 0;
            *n = 0;
            const int found = ob_internal::selected_view(dbh, view, &view_dbid, &no_such_view);
            // An unknown view returns DB_OK with no rows, so the frame ends normally; the flag
            // carries the news out to the check after ob_batch.
            if (found != DB_OK || no_such_view) return found;
            // At least one element, so that data() gives a usable pointer when max is 0.
            std::vector<tbs_dbid_t> ids(static_cast<std::size_t>(batch > 0 ? batch : 1));
            int got = 0;
            const int r = db_next_ckouts(dbh, 0, view_dbid, token, batch, ids.data(), &got);
            if (r != DB_OK) return r;
            for (int i = 0; i < got; ++i) {
                // A failure part way leaves *n at 0, so the caller sees no rows although earlier
                // entries of ckouts have been filled in.
                if ((*own = ver_ckout_get_info(qibh, ids[static_cast<std::size_t>(i)],
                                               &ckouts[i])) != TBS_STATUS_OK)
                    return -1;
            }
            *n = got;
            return DB_OK;
        });
    // A view the qib does not know ends the scan: the cursor is closed.
    if (scanned == TBS_STATUS_OK && no_such_view) {
        *count = 0;
        // ob_batch may already have dropped the record, if the token was still 0; the close then
        // finds a null variable and returns OK.
        return ob_cursor_close(qibh, cursor);
    }
    return scanned;
}

tbs_status_t ob_next_long_events(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                 qib_event_long_info_t* events, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_next_long_events");
    if (bad_scan_args(qibh, cursor, max, events, count))
        return qib_query::bad_args(OB_SUBSYS, "ob_next_long_events", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    const bool filtered = fl >= 8 && !map_is_privileged_local_in_recovery(qibh);
    credutl_sid_credentials_t sid{};
    if (filtered) {
        credutl_whole_credentials_t whole{};
        if ((st = map_internal::caller_whole(&whole)) != TBS_STATUS_OK) {
            *count = 0;
            return st;
        }
        credutl_whole_credentials_to_sid(&whole, 1, &sid);
    }
    return ob_batch(qibh, "ob_next_long_events", DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        // Level 6 and below reads legacy records, level 7 reads the current form
                        // unfiltered, and level 8 up filters by the caller's credentials.
                        // Filtering needs level 8, so the legacy branch never has to consider it.
                        if (fl > 6) {
                            if (!filtered) return db_next_lh_events(dbh, token, max, events, n);
                            return db_next_lh_events_visible(dbh, token, max, &sid,
                                                             OB_PERM_VISIBLE, OB_PERM_READ_INFO,
                                                             events, n);
                        }
                        std::vector<qib_event_legacy_long_info_t> legacy(
                            static_cast<std::size_t>(max > 0 ? max : 1));
                        const int r = db_next_lh_events_legacy(dbh, token, max, legacy.data(), n);
                        // Converted only on success, because *n counts valid legacy entries only
                        // then.
                        if (r == DB_OK)
                            for (int i = 0; i < *n; ++i)
                                qib_query::event_from_legacy(legacy[static_cast<std::size_t>(i)],
                                                             &events[i]);
                        return r;
                    });
}

// Keeps no cursor record: each call stands alone and the caller gives the position in start. The
// events buffer may have been written even when the call fails, but the count is then 0.
tbs_status_t ob_what_changed(qibinfo* qibh, int backward, qib_event_order_key_t start, int max,
                             qib_event_long_info_t* events, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_what_changed");
    if (max < 0 || (max > 0 && events == nullptr) || count == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_what_changed", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    *count = 0;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    frame f(qibh, "ob_what_changed");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    int got = 0;
    int r = DB_OK;
    if (fl > 6) {
        r = db_next_events(f.dbh(), backward, start, max, events, &got);
    } else {
        std::vector<qib_event_legacy_long_info_t> legacy(static_cast<std::size_t>(max > 0 ? max : 1));
        r = db_next_events_legacy(f.dbh(), backward, start, max, legacy.data(), &got);
        if (r == DB_OK)
            for (int i = 0; i < got; ++i)
                qib_query::event_from_legacy(legacy[static_cast<std::size_t>(i)], &events[i]);
    }
    // No sign test as in ob_batch_in, since r comes straight from the database calls here.
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *count = got;
    return TBS_STATUS_OK;
}
