// The directories that name an object and the object's events: the scans
// over them and the searches for one event.
#include <vector>

#include "common/event_legacy.h"
#include "db/db_meta.h"
#include "obj_internal.h"
#include "qib/event.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"

using namespace obj_internal;

namespace {

// Lists the directories that name an object and reads or searches its events. The scans check
// their arguments, cap the batch size and give batch a lambda holding the database call, with the
// caller's cursor carrying the position from one call to the next. The two searches open a frame
// and pass it to find_event, which pages through obj_next_evenths and reads one record at a time
// until one matches. Records read on the heap have to be freed or handed over on each way out, and
// that governs the order of the steps in the search.
constexpr qib_evkind_t kind_create = 1;
constexpr qib_evkind_t kind_checkout = 3;

// Elements and symbolic links have parents.
bool has_parents(qib_mtype_t m) {
    return is_element(m) || m == 7;
}

// The argument tests of the parent scans: a null object and, while traced,
// an object that is no element or symbolic link give 1001.
tbs_status_t check_parent_scan(qibinfo* qibh, tbs_dbid_t dbid, const char* query, int line) {
    // While tracing is off the object is not looked at here, so even a zero dbid goes on to the
    // database query.
    if (!qib_query::tracing(OBJ_SUBSYS, 1)) return TBS_STATUS_OK;
    if (dbid == 0) return bad_args(query, line, TBS_ST_ERROR);
    return traced_mtype(qibh, dbid, query, line, has_parents);
}

// What an event search matches.
struct wanted {
    // Selects which of the other fields count: true compares kind alone, false compares op and rel
    // together. With {true, 3, 0, 0} an event of kind 3 matches whatever its op and related object
    // are.
    bool by_kind;
    qib_evkind_t kind;
    qib_op_t op;
    tbs_dbid_t rel;
    bool matches(const qib_event_info_t& e) const {
        // The conditional binds more loosely than &&, so its last arm is the whole test of op and
        // rel.
        return by_kind ? e.kind == kind : e.op == op && e.rel_obj == rel;
    }
};

// The first event of the object that matches, in batches of 16 handles read
// in the order given, each filled on the heap until one matches.
tbs_status_t find_event(qibinfo* qibh, frame& f, tbs_dbid_t dbid, int order, const wanted& w,
                        stg_area area, tbs_dbid_t* event, qib_event_info_t* info) {
    // The null cursor starts a new scan; obj_next_evenths moves it on with each batch.
    qib_cursor_h_t cursor = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    do {
        tbs_dbid_t handles[OBJ_EVENT_SEARCH_BATCH];
        int n = 0;
        if ((st = obj_next_evenths(qibh, dbid, order, &cursor, OBJ_EVENT_SEARCH_BATCH, handles,
                                   &n)) != TBS_STATUS_OK)
            break;
        // A null cursor after a good read ends the search. st is still OK here, so the last return
        // turns the outcome into TBS_ST_NOT_FOUND.
        if (cursor == nullptr) break;
        for (int i = 0; i < n; ++i) {
            qib_event_info_t rec{};
            // Read on the heap whatever area the caller named, so that a rejected record can be
            // given back at once. The break leaves only the inner loop; the bad st then ends the
            // outer one.
            if ((st = event_get_info(qibh, handles[i], STG_AREA_HEAP, &rec)) != TBS_STATUS_OK)
                break;
            if (!w.matches(rec)) {
                // Freed before the next read, so a long history holds no more than one record at a
                // time.
                event_info_free(qibh, &rec);
                continue;
            }
            // A caller without info wants just the handle, so the record goes now. Otherwise it is
            // moved to the caller's area, unless that is the heap, where it already lies.
            if (info == nullptr) {
                event_info_free(qibh, &rec);
            } else if (area != STG_AREA_HEAP &&
                       (st = event_realloc(qibh, &rec, area, 1)) != TBS_STATUS_OK) {
                // When the move fails the record is still released here, and st carries the
                // failure out through both loops.
                event_info_free(qibh, &rec);
                break;
            }
            // The match usually comes in mid-scan with the cursor still open, so it is closed
            // before the frame ends.
            if ((st = ob_cursor_close(qibh, &cursor)) != TBS_STATUS_OK) {
                // From the move onwards rec needs freeing only if info is wanted and the area is
                // the heap: without info it is already gone, and a moved record belongs to the
                // caller's area.
                if (info != nullptr && area == STG_AREA_HEAP) event_info_free(qibh, &rec);
                return f.fail(st, __LINE__);
            }
            // The frame ends before event and info are written, so a failure here leaves info
            // untouched and event at the 0 set by the callers.
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
                if (info != nullptr && area == STG_AREA_HEAP) event_info_free(qibh, &rec);
                return st;
            }
            if (event != nullptr) *event = handles[i];
            if (info != nullptr) *info = rec;
            return TBS_STATUS_OK;
        }
    } while (st == TBS_STATUS_OK && cursor != nullptr);
    // Reached on a failure or with no match. The status of this close is dropped so that the
    // earlier one in st is reported.
    if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
    return f.fail(st != TBS_STATUS_OK ? st : TBS_ST_NOT_FOUND, __LINE__);
}

}  // namespace

// ---- Parents ----------------------------------------------------------------------------------

tbs_status_t obj_next_parent_nsdirs(qibinfo* qibh, tbs_dbid_t dbid, int flag,
                                    qib_cursor_h_t* cursor, int max, tbs_dbid_t* dirs, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_parent_nsdirs");
    // Tested whether or not tracing is on, and before the object check, which writes to count when
    // it fails.
    if (cursor == nullptr || max <= 0 || dirs == nullptr || count == nullptr)
        return bad_args("obj_next_parent_nsdirs", __LINE__);
    if ((st = check_parent_scan(qibh, dbid, "obj_next_parent_nsdirs", __LINE__)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // The query gets this capped number as its limit, so callers should go by count and not expect
    // max entries.
    const int n_max = capped(max);
    // The database writes straight into dirs; token is its scan position and n the number of
    // entries, both supplied by batch.
    return batch(qibh, "obj_next_parent_nsdirs", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     return db_obj_next_parent_nsdirs(dbh, dbid, flag, token, n_max, dirs, n);
                 });
}

// Works as obj_next_parent_nsdirs does, with dir_elem as a further argument to the query. Only
// dbid goes through check_parent_scan; dir_elem is passed on as given.
tbs_status_t obj_next_parent_nsdir_vers_byelem(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t dir_elem,
                                               qib_cursor_h_t* cursor, int max,
                                               tbs_dbid_t* dir_vers, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_parent_nsdir_vers_byelem");
    if (cursor == nullptr || max <= 0 || dir_vers == nullptr || count == nullptr)
        return bad_args("obj_next_parent_nsdir_vers_byelem", __LINE__);
    if ((st = check_parent_scan(qibh, dbid, "obj_next_parent_nsdir_vers_byelem", __LINE__)) !=
        TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    const int n_max = capped(max);
    return batch(qibh, "obj_next_parent_nsdir_vers_byelem", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     return db_obj_next_parent_nsdir_vers_byelem(dbh, dbid, dir_elem, token, n_max,
                                                                 dir_vers, n);
                 });
}

// ---- Events ------------------------------------------------------------------------------------

tbs_status_t obj_next_evenths(qibinfo* qibh, tbs_dbid_t dbid, int order, qib_cursor_h_t* cursor,
                              int max, tbs_dbid_t* events, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_evenths");
    // Unlike the parent scans, this one refuses a null object even when nothing is traced.
    if (dbid == 0 || cursor == nullptr || max <= 0 || events == nullptr || count == nullptr)
        return bad_args("obj_next_evenths", __LINE__);
    const int n_max = capped(max);
    // Yields handles only, with order handed unchanged to the database. find_event uses this scan
    // for its batches.
    return batch(qibh, "obj_next_evenths", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     return db_obj_next_events(dbh, dbid, order, token, n_max, events, n);
                 });
}

// Fetches a batch of handles and then reads the full record of each into infos, in the given area.
// For the heap the caller owns the records of a successful batch; after a failed one it has none
// to free.
tbs_status_t obj_next_events(qibinfo* qibh, tbs_dbid_t dbid, int order, stg_area area,
                             qib_cursor_h_t* cursor, int max, qib_event_info_t* infos, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_events");
    if (dbid == 0 || area == STG_AREA_NULL || cursor == nullptr || max <= 0 || infos == nullptr ||
        count == nullptr)
        return bad_args("obj_next_events", __LINE__);
    // Has a limit of its own, since each handle costs a further read of its record.
    const int n_max = capped(max, OBJ_EVENTS_BATCH_MAX);
    return batch(qibh, "obj_next_events", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
                     // Handles go to a local array because the caller's array holds records, not
                     // handles.
                     std::vector<tbs_dbid_t> handles(static_cast<std::size_t>(n_max));
                     int got = 0;
                     const int r =
                         db_obj_next_events(dbh, dbid, order, token, n_max, handles.data(), &got);
                     if (r != DB_OK) return r;
                     for (int i = 0; i < got; ++i) {
                         // Cleared first, so nothing the caller left in the slot is taken for part
                         // of the record.
                         infos[i] = qib_event_info_t{};
                         const tbs_status_t s = event_get_info(
                             qibh, handles[static_cast<std::size_t>(i)], area, &infos[i]);
                         // If record 2 fails, records 0 and 1 are freed and record 2 is not, as
                         // the loop stops below i. In other areas nothing is freed one by one.
                         if (s != TBS_STATUS_OK) {
                             // The records filled so far go with the batch.
                             if (area == STG_AREA_HEAP)
                                 for (int j = 0; j < i; ++j) event_info_free(qibh, &infos[j]);
                             *own = s;
                             // The failure has a status rather than a database code, so it travels
                             // in own; the -1 just stops the batch.
                             return -1;
                         }
                     }
                     *n = got;
                     return DB_OK;
                 });
}

tbs_status_t obj_next_long_events(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype,
                                  std::uint32_t start, std::uint32_t stop, int elem_flag,
                                  qib_cursor_h_t* cursor, int max, qib_event_long_info_t* events,
                                  int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_long_events");
    if (dbid == 0 || cursor == nullptr || max <= 0 || events == nullptr || count == nullptr)
        return bad_args("obj_next_long_events", __LINE__);
    const int n_max = capped(max);
    return batch(
        qibh, "obj_next_long_events", cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            std::int32_t fl = 0;
            // The feature level decides which query the database is asked, so failing to learn it
            // ends the batch, with the status in own.
            if ((*own = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return -1;
            if (fl >= 7)
                return db_obj_next_long_events(dbh, dbid, mtype, token, start, stop, n_max,
                                               elem_flag, events, n);
            // Below level 7 the query fills records of another layout. They are collected here and
            // converted one by one into events: level 6 takes this path, level 7 the direct one.
            std::vector<qib_event_legacy_long_info_t> legacy(static_cast<std::size_t>(n_max));
            const int r = db_obj_next_long_events_legacy(dbh, dbid, mtype, token, start, stop,
                                                         n_max, elem_flag, legacy.data(), n);
            // Converted only on success, since n and the legacy records have no meaning otherwise.
            if (r == DB_OK)
                for (int i = 0; i < *n; ++i)
                    qib_query::event_from_legacy(legacy[static_cast<std::size_t>(i)], &events[i]);
            return r;
        });
}

tbs_status_t obj_find_event(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind, stg_area area,
                            tbs_dbid_t* event, qib_event_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_find_event");
    if (dbid == 0) return bad_args("obj_find_event", __LINE__);
    // Cleared before the frame starts, so event reads 0 after a failure from here on, a search
    // without a match included.
    if (event != nullptr) *event = 0;
    frame f(qibh, "obj_find_event");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // An object the caller may not read has no events to show.
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    int readable = 0;
    if ((st = obj_is_readable(qibh, dbid, m, &readable)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The same answer as for an object without a matching event, so callers cannot tell the two
    // apart.
    if (!readable) return f.fail(TBS_ST_NOT_FOUND, __LINE__);
    // A null area matters only if a record is wanted. The test sits inside the frame, after the
    // read check, so an unreadable object gives not found first.
    if (info != nullptr && area == STG_AREA_NULL) {
        // bad_args knows nothing of the frame, so it is closed by hand before the return.
        f.abort();
        return bad_args("obj_find_event", __LINE__, TBS_ST_ERROR);
    }
    // Creations and checkouts are looked for from the oldest event on.
    const int order = kind == kind_create || kind == kind_checkout ? 0 : 1;
    // The zeros for op and rel are ignored in a search by kind. find_event ends or fails the frame
    // on each of its paths, so f must not be used after it.
    return find_event(qibh, f, dbid, order, wanted{true, kind, 0, 0}, area, event, info);
}

tbs_status_t obj_find_md_event(qibinfo* qibh, tbs_dbid_t dbid, qib_op_t op, tbs_dbid_t rel,
                               stg_area area, tbs_dbid_t* event, qib_event_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_find_md_event");
    if (dbid == 0) return bad_args("obj_find_md_event", __LINE__);
    if (event != nullptr) *event = 0;
    // Tested before the frame exists, so unlike in obj_find_event there is nothing to abort.
    if (info != nullptr && area == STG_AREA_NULL)
        return bad_args("obj_find_md_event", __LINE__, TBS_ST_ERROR);
    frame f(qibh, "obj_find_md_event");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // Order is fixed at 1 and the kind of 0 is ignored, because op and rel decide the match. The
    // frame is again finished by find_event.
    return find_event(qibh, f, dbid, 1, wanted{false, 0, op, rel}, area, event, info);
}
