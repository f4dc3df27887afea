// The metadata hung on an object: attribute values, hyperlink arrows from
// and to it, trigger types attached to it.
#include <cstring>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "obj_internal.h"
#include "qib/attype.h"
#include "qib/hlink.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/val.h"

using namespace obj_internal;

namespace {

// Compared in check_hltype and again in obj_find_hlink, which tests the type of its argument
// itself.
constexpr qib_mtype_t hltype_mtype = 16;

// The well-known indexes whose object is a hyperlink type.
constexpr qib_wkobj_t wk_hltypes[] = {13, 23, 24, 25, 26, 27, 28, 29, 30,
                                      31, 32, 35, 36, 66, 67, 68, 69, 76};

// Type 0 passes because to the scans it means arrows of every type. The line comes from the
// caller, so a report points to the query concerned and not to this helper.
tbs_status_t check_hltype(qibinfo* qibh, tbs_dbid_t hltype, const char* query, int line) {
    if (hltype == 0) return TBS_STATUS_OK;
    return traced_mtype(qibh, hltype, query, line, [](qib_mtype_t m) { return m == hltype_mtype; });
}

// A value converted from the database form and copied into the area; the
// temporary and the database value are freed whatever happens.
tbs_status_t value_from_db(qibinfo* qibh, tbs_dbid_t attype, db_attr_value_t* dbv, stg_area area,
                           qib_value_t* out) {
    // The value type is kept with the attribute type, not with the value, so it must be known
    // before the database form can be converted.
    qib_vtype_t kind = 0;
    tbs_status_t st = attype_get_vtype(qibh, attype, &kind);
    if (st == TBS_STATUS_OK) {
        qib_value_t tmp{};
        if ((st = val_dbvalue_to_value(qibh, kind, dbv, &tmp)) == TBS_STATUS_OK) {
            // The converted value is only a stepping stone: out gets its own copy in the area, and
            // tmp is freed whether or not the copy succeeded.
            st = val_copy_value(&tmp, area, out);
            val_free_value(&tmp);
        }
    }
    const tbs_status_t freed = val_free_dbvalue(qibh, dbv);
    // An earlier failure keeps its status. When freeing is the only thing that failed, the
    // finished copy must go as well, as the caller will not use it; that is done only on the heap,
    // since copies in another area belong to the area.
    if (st == TBS_STATUS_OK && freed != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) val_free_value(out);
        st = freed;
    }
    return st;
}

// Closes a cursor a search leaves behind; a failure of the close is the
// search's when it had none of its own.
tbs_status_t close_cursor(qibinfo* qibh, qib_cursor_h_t* cursor, tbs_status_t st) {
    const tbs_status_t closed = ob_cursor_close(qibh, cursor);
    return st == TBS_STATUS_OK ? closed : st;
}

}  // namespace

bool obj_wk_is_hltype(qib_wkobj_t index) {
    // Index 0 is not in the table and so gives false, as do gaps such as 33 and 34.
    for (qib_wkobj_t w : wk_hltypes)
        if (w == index) return true;
    return false;
}

// ---- Attributes -------------------------------------------------------------------------------

tbs_status_t obj_get_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, stg_area area,
                          qib_value_t* value) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_attr");
    // The null area is refused because the value needs somewhere to live after the call.
    if (dbid == 0 || attype == 0 || area == STG_AREA_NULL || value == nullptr)
        return bad_args("obj_get_attr", __LINE__);
    *value = qib_value_t{};
    frame f(qibh, "obj_get_attr");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    db_attr_value_t dbv{};
    const int r = db_obj_get_attr(f.dbh(), dbid, attype, &dbv);
    // A missing attribute leaves through fail with NOT_FOUND, and obj_has_attr_value relies on
    // exactly this status to answer no.
    if (r == DB_NOT_FOUND) return f.fail(TBS_ST_NOT_FOUND, __LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    qib_value_t got{};
    // The database value is freed inside value_from_db on success and failure alike, so no way out
    // below has to deal with dbv.
    if ((st = value_from_db(qibh, attype, &dbv, area, &got)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The copy already exists when the transaction ends. If the end fails the caller gets no
    // value, so a heap copy has to be freed here or it would leak.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) val_free_value(&got);
        return st;
    }
    *value = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_has_attr_value(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype,
                                const qib_value_t* value, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // One body serves two queries, and a null value marks the call as coming for obj_has_attr. The
    // name is chosen so that traces and errors show the query meant.
    const char* const query = value != nullptr ? "obj_has_attr_value" : "obj_has_attr";
    called(query);
    if (flag == nullptr) return bad_args(query, __LINE__);
    *flag = 0;
    frame f(qibh, query);
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_value_t found{};
    // The heap is chosen so that the value can be freed right after the comparison. Zero dbids are
    // not tested here: obj_get_attr refuses them, and the failure comes out below.
    st = obj_get_attr(qibh, dbid, attype, STG_AREA_HEAP, &found);
    // An object without the attribute is a plain no: the flag stays 0 and the call succeeds.
    if (st == TBS_ST_NOT_FOUND) return f.end(__LINE__);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Starts as equal, so with no value to compare the mere presence of the attribute gives flag
    // 1.
    int equal = 1;
    if (value != nullptr) st = val_eq_value(&found, value, &equal);
    // Freed before the status of the comparison is tested, so that a failed comparison does not
    // leak the value.
    val_free_value(&found);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = equal ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t obj_has_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, int* flag) {
    // The null value asks for presence only.
    return obj_has_attr_value(qibh, dbid, attype, nullptr, flag);
}

tbs_status_t obj_next_attrs(qibinfo* qibh, tbs_dbid_t dbid, stg_area area, qib_cursor_h_t* cursor,
                            int max, tbs_dbid_t* attypes, qib_value_t* values, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_attrs");
    if (dbid == 0 || area == STG_AREA_NULL || cursor == nullptr || max <= 0 || attypes == nullptr ||
        values == nullptr || count == nullptr)
        return bad_args("obj_next_attrs", __LINE__);
    // The capped number sizes the vector of database values as well as the read, so the database
    // cannot return more than either array holds.
    const int n_max = capped(max);
    return batch(qibh, "obj_next_attrs", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
                     // Zeroed anew for each call of the batch; the values in it are owned here
                     // until value_from_db or the cleanup loop frees them.
                     std::vector<db_attr_value_t> dbvs(static_cast<std::size_t>(n_max));
                     int got = 0;
                     // The attribute types go straight into the caller's array, side by side with
                     // dbvs: attypes[i] is what the conversion of dbvs[i] needs below.
                     const int r =
                         db_obj_next_attrs(dbh, dbid, token, n_max, attypes, dbvs.data(), &got);
                     if (r != DB_OK) return r;
                     for (int i = 0; i < got; ++i) {
                         const tbs_status_t s =
                             value_from_db(qibh, attypes[i], &dbvs[static_cast<std::size_t>(i)],
                                           area, &values[i]);
                         // The cleanup starts at i + 1 because value_from_db has already freed
                         // value i. With 5 read and a failure at i = 2, database values 3 and 4
                         // are freed here, and on the heap the copies 0 and 1 too.
                         if (s != TBS_STATUS_OK) {
                             // Nothing of this batch stays behind: the
                             // database values not reached and the copies
                             // made on the heap go.
                             for (int j = i + 1; j < got; ++j)
                                 val_free_dbvalue(qibh, &dbvs[static_cast<std::size_t>(j)]);
                             if (area == STG_AREA_HEAP)
                                 for (int j = 0; j < i; ++j) val_free_value(&values[j]);
                             *own = s;
                             // The status to return is in *own; -1 only stops the batch. The count
                             // *n is not written on this path.
                             return -1;
                         }
                     }
                     *n = got;
                     // The count is set only when all the values read have been converted.
                     return DB_OK;
                 });
}

// ---- Hyperlinks ------------------------------------------------------------------------------

tbs_status_t obj_next_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                             qib_cursor_h_t* cursor, int max, tbs_dbid_t* arrows, int* count) {
    // Direction 1 follows the arrows leaving the object and 0 those arriving at it, which is how
    // the searches further down use it. Type 0 puts no limit on the type.
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_hlinks");
    if (dbid == 0 || cursor == nullptr || max <= 0 || arrows == nullptr || count == nullptr)
        return bad_args("obj_next_hlinks", __LINE__);
    // This way out lies before the batch, so the count has to be cleared here by hand.
    if ((st = check_hltype(qibh, hltype, "obj_next_hlinks", __LINE__)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    const int n_max = capped(max);
    return batch(qibh, "obj_next_hlinks", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     // The database writes the arrows and their number directly into the caller's
                     // array and *n. There is nothing to convert, so the batch's own status goes
                     // unused.
                     return db_obj_next_arrows(dbh, dbid, direction, hltype, token, n_max, arrows,
                                               n);
                 });
}

// The same scan as obj_next_hlinks, with record_bound handed to the database as a further limit
// beside the number of arrows.
tbs_status_t obj_next_batch_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                   int record_bound, qib_cursor_h_t* cursor, int max,
                                   tbs_dbid_t* arrows, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_batch_hlinks");
    if (dbid == 0 || cursor == nullptr || max <= 0 || arrows == nullptr || count == nullptr)
        return bad_args("obj_next_batch_hlinks", __LINE__);
    if ((st = check_hltype(qibh, hltype, "obj_next_batch_hlinks", __LINE__)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // Asked once and kept, so the start message and the fallback message are governed by the same
    // answer.
    const bool traced = qib_query::tracing(OBJ_SUBSYS, 4);
    if (traced)
        imsg_print_shared(IMSG_TRACE, OBJ_SUBSYS, &_obj_qib_msg_table, OBJ_MSG_BATCH_HLINKS_START,
                          record_bound);
    const int n_max = capped(max);
    return batch(qibh, "obj_next_batch_hlinks", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     const int r = db_obj_next_batch_arrows(dbh, dbid, direction, hltype, token,
                                                            n_max, record_bound, arrows, n);
                     // Only DB_REFUSED leads to the plain call. Success and every other failure
                     // are returned as they are, so a real error is not hidden by a second try.
                     if (r != DB_REFUSED) return r;
                     // A database without the bounded call: the plain one.
                     if (traced)
                         imsg_print_shared(IMSG_TRACE, OBJ_SUBSYS, &_obj_qib_msg_table,
                                           OBJ_MSG_BATCH_HLINKS_FALLBACK);
                     // Goes on with the same token and arguments; only the bound is dropped.
                     return db_obj_next_arrows(dbh, dbid, direction, hltype, token, n_max, arrows,
                                               n);
                 });
}

// Reads one batch of arrows with obj_next_hlinks and then resolves the object at the far end of
// each. The results are parallel arrays: qibhs[i], dbids[i] and not_found[i] belong to the same
// arrow.
tbs_status_t obj_next_hlink_objs_genl(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                      int direction, int tolerance, int open_option,
                                      qib_cursor_h_t* cursor, int max, qibinfo** qibhs,
                                      tbs_dbid_t* dbids, int* not_found, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_hlink_objs_genl");
    if (dbid == 0 || cursor == nullptr || max <= 0 || qibhs == nullptr || dbids == nullptr ||
        not_found == nullptr || count == nullptr)
        return bad_args("obj_next_hlink_objs_genl", __LINE__);
    // This array limits a call to OBJ_HLINK_OBJS_BATCH_MAX arrows however large max is, which is
    // why that limit is handed to capped below.
    tbs_dbid_t arrows[OBJ_HLINK_OBJS_BATCH_MAX];
    int n = 0;
    // The call that ends a scan marked done writes nothing, as every cursor
    // query; one that finds no entries at all says 0.
    const bool ending = *cursor != nullptr && (*cursor)->done != 0;
    st = obj_next_hlinks(qibh, dbid, hltype, direction, cursor,
                         capped(max, OBJ_HLINK_OBJS_BATCH_MAX), arrows, &n);
    // A null cursor after a good call means the scan is over. The count is set to 0 for a failure
    // or for a scan just found empty, but left alone when the cursor had been marked done before
    // the call.
    if (st != TBS_STATUS_OK || *cursor == nullptr) {
        if (st != TBS_STATUS_OK || !ending) *count = 0;
        return st;
    }
    // Cleared before resolving, because a handle still null afterwards is what marks an object as
    // not found.
    for (int i = 0; i < n; ++i) {
        qibhs[i] = nullptr;
        dbids[i] = 0;
    }
    // Required by the call but not passed on; callers learn about single objects through
    // not_found.
    int unavailable = 0;
    st = hlink_hlinkhs_get_objs(qibh, arrows, n, direction, tolerance, open_option, qibhs, dbids,
                                &unavailable);
    // The arrows are already consumed at this point and the cursor has moved on, so a failure here
    // reports none of the batch.
    if (st != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // Derived from the handle alone: with three arrows and only the second unresolved, not_found
    // becomes 0, 1, 0. The count still covers all three, so callers must test each entry.
    for (int i = 0; i < n; ++i) not_found[i] = qibhs[i] == nullptr ? 1 : 0;
    *count = n;
    return TBS_STATUS_OK;
}

tbs_status_t obj_next_hlink_objs(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                 qib_cursor_h_t* cursor, int max, qibinfo** qibhs,
                                 tbs_dbid_t* dbids, int* not_found, int* count) {
    // Traced only for a usable handle. A bad one is not reported here: the general query repeats
    // the test and returns the status.
    if (map_qibh_ok(qibh)) called("obj_next_hlink_objs");
    return obj_next_hlink_objs_genl(qibh, dbid, hltype, direction, 0, 0, cursor, max, qibhs, dbids,
                                    not_found, count);
}

tbs_status_t obj_has_hlink(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                           int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_has_hlink");
    if (dbid == 0 || flag == nullptr) return bad_args("obj_has_hlink", __LINE__);
    *flag = 0;
    qib_cursor_h_t cursor = nullptr;
    // The cursor starts null and is null again once the scan has run out, which ends the loop. A
    // batch may come back empty with the cursor still open, so an empty one alone does not mean
    // no.
    do {
        tbs_dbid_t arrow = 0;
        int n = 0;
        // One arrow a call is enough, since the first one found settles the question.
        if ((st = obj_next_hlinks(qibh, dbid, hltype, direction, &cursor, 1, &arrow, &n)) !=
            TBS_STATUS_OK)
            return close_cursor(qibh, &cursor, st);
        // The arrow counts only while the cursor is open; the call that ends the scan brings none.
        if (cursor != nullptr && n > 0) {
            *flag = 1;
            return close_cursor(qibh, &cursor, TBS_STATUS_OK);
        }
    } while (cursor != nullptr);
    // Nothing to close here: the loop ends only when the cursor is null, and the flag is still 0.
    return TBS_STATUS_OK;
}

// Walks the arrows of the given type that leave the from object, one by one, and compares the far
// end of each with the object asked for. The cost grows with the number of those arrows.
tbs_status_t obj_find_hlink(qibinfo* qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                            tbs_dbid_t hltype, qibinfo** hlink_qibh, tbs_dbid_t* hlink) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_find_hlink");
    if (from == 0 || hlink_qibh == nullptr || hlink == nullptr)
        return bad_args("obj_find_hlink", __LINE__);
    *hlink_qibh = nullptr;
    *hlink = 0;
    // The type is tested whatever the tracing.
    qib_mtype_t m = 0;
    // Type 0 is refused, although the scans would take it as any type. A type that cannot be
    // looked up counts as a bad argument too, so its own status is not seen by the caller.
    if (hltype == 0 || map_obj_get_mtype(qibh, hltype, &m) != TBS_STATUS_OK || m != hltype_mtype)
        return bad_args("obj_find_hlink", __LINE__);
    qib_cursor_h_t cursor = nullptr;
    do {
        tbs_dbid_t arrow = 0;
        int n = 0;
        if ((st = obj_next_hlinks(qibh, from, hltype, 1, &cursor, 1, &arrow, &n)) != TBS_STATUS_OK)
            return close_cursor(qibh, &cursor, st);
        // In a do-while, continue goes to the condition: with a null cursor the loop ends, with an
        // empty batch it asks for the next one.
        if (cursor == nullptr || n == 0) continue;
        qib_hlink_info_t info{};
        if ((st = hlink_hlinkh_get_info(qibh, arrow, STG_AREA_HEAP, 0, &info)) != TBS_STATUS_OK)
            return close_cursor(qibh, &cursor, st);
        // The far end matches only if both the handle and the dbid agree, as a dbid has meaning
        // only within its qib. Handles are compared as pointers, so to_qibh must be the same
        // handle the info carries.
        const bool match = info.to_qibh == to_qibh && info.to == to && info.hlink != 0;
        // Taken out before the info is freed; from then on only these two copies are used.
        qibinfo* q = info.hlink_qibh;
        const tbs_dbid_t h = info.hlink;
        hlink_free_hlink_info(&info);
        if (match) {
            *hlink_qibh = q;
            *hlink = h;
            return close_cursor(qibh, &cursor, TBS_STATUS_OK);
        }
    } while (cursor != nullptr);
    // The cursor is already null here, so there is nothing left to close.
    return TBS_ST_NOT_FOUND;
}

namespace {

// One side of a well-known hyperlink search: the arrows arriving at the to
// object or leaving the from object, ten a batch.
struct side {
    // The handle the scan runs on. The arrows, the type and the cursor of a side are valid only
    // with this handle.
    qibinfo* qibh;
    tbs_dbid_t obj;
    // 0 for arrows arriving at obj, 1 for arrows leaving it. It also decides in find which end
    // counts as the far one.
    int direction;
    // Filled in by obj_find_wk_hlink from the well-known index, and must be non-zero before next
    // is called.
    tbs_dbid_t hltype = 0;
    // Null before the first batch and again after the last. If the search stops in between, its
    // owner has to close it.
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t arrows[OBJ_WK_HLINK_BATCH] = {};
    // How many entries of arrows belong to the current batch; those behind it are stale.
    int n = 0;

    // The next batch; false when the side has run out.
    tbs_status_t next(bool* more) {
        n = 0;
        const tbs_status_t st =
            obj_next_hlinks(qibh, obj, hltype, direction, &cursor, OBJ_WK_HLINK_BATCH, arrows, &n);
        // Once the scan is over the batch is made empty, so a later find looks at nothing. The
        // reverse does not hold: an open cursor may come with n = 0, so callers go by more and not
        // by n.
        if (st == TBS_STATUS_OK && cursor == nullptr) n = 0;
        *more = st == TBS_STATUS_OK && cursor != nullptr;
        return st;
    }
    // The arrow of the batch whose far end is the given one.
    tbs_status_t find(qibinfo* end_qibh, tbs_dbid_t end, qibinfo** hlink_qibh, tbs_dbid_t* hlink,
                      bool* found) {
        *found = false;
        // Stops at the first match. A batch without one returns success with found false, and the
        // caller decides whether to read on.
        for (int i = 0; i < n && !*found; ++i) {
            qib_hlink_info_t info{};
            const tbs_status_t st = hlink_hlinkh_get_info(qibh, arrows[i], STG_AREA_HEAP, 0, &info);
            if (st != TBS_STATUS_OK) return st;
            // An arriving arrow has its far end in the from fields, a leaving one in the to
            // fields.
            const bool match = direction == 0 ? info.from_qibh == end_qibh && info.from == end
                                              : info.to_qibh == end_qibh && info.to == end;
            if (match) {
                *hlink_qibh = info.hlink_qibh;
                *hlink = info.hlink;
                *found = true;
            }
            // Freed in every round, also after a match, because the two results have been copied
            // out by then.
            hlink_free_hlink_info(&info);
        }
        return TBS_STATUS_OK;
    }
};

}  // namespace

// Finds a hyperlink of a well-known type from whichever end looks cheaper. It reads a first batch
// at the to object and searches there if that is small. Otherwise it turns to the from object and
// comes back if a batch there is larger than the first one at the to side. The two objects may lie
// in different qibs, and only one has a transaction open at a time.
tbs_status_t obj_find_wk_hlink(qibinfo* from_qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                               qib_wkobj_t index, qibinfo** hlink_qibh, tbs_dbid_t* hlink) {
    // Both handles are tested before anything is traced or opened, as both are used later on.
    tbs_status_t st = map_check_qibh(from_qibh);
    if (st != TBS_STATUS_OK) return st;
    if ((st = map_check_qibh(to_qibh)) != TBS_STATUS_OK) return st;
    called("obj_find_wk_hlink");
    if (index == 0 || !obj_wk_is_hltype(index) || from == 0 || to == 0 || hlink_qibh == nullptr ||
        hlink == nullptr)
        return bad_args("obj_find_wk_hlink", __LINE__);
    *hlink_qibh = nullptr;
    *hlink = 0;
    side to_side{to_qibh, to, 0};
    side from_side{from_qibh, from, 1};
    // Both frames are built here but neither is started yet. When the two handles are equal,
    // from_f is never started at all.
    frame to_f(to_qibh, "obj_find_wk_hlink");
    frame from_f(from_qibh, "obj_find_wk_hlink");
    // Points to the frame whose transaction is running. It must follow every switch, since leave
    // ends or fails whatever it points to.
    frame* open = &to_f;
    // Every way out closes the cursors still open; a failure aborts the
    // transaction open at that moment (the frames do on leaving).
    const auto leave = [&](tbs_status_t status, int line) {
        // Both closes are made whatever the status, and a side never started still has its null
        // cursor. The status handed in wins over a failed close, and of two failed closes the to
        // side's is reported.
        tbs_status_t a = ob_cursor_close(to_qibh, &to_side.cursor);
        const tbs_status_t b = ob_cursor_close(from_qibh, &from_side.cursor);
        if (status == TBS_STATUS_OK) status = a != TBS_STATUS_OK ? a : b;
        if (status != TBS_STATUS_OK) return open->fail(status, line);
        return open->end(line);
    };
    // Moves the transaction to the other qib when the two differ.
    const auto move_to = [&](frame* target) -> tbs_status_t {
        // Within one qib a single transaction serves both sides, so no switch is needed.
        if (from_qibh == to_qibh || open == target) return TBS_STATUS_OK;
        // The running transaction ends before the other starts. The pointer moves in between, so
        // that if the start fails, leave fails the new frame and not the one already ended.
        const tbs_status_t s = open->end(__LINE__);
        if (s != TBS_STATUS_OK) return s;
        open = target;
        return open->start();
    };
    // Returns directly, without leave: no transaction is running yet and both cursors are null.
    if ((st = to_f.start()) != TBS_STATUS_OK) return st;
    // A qib without the well-known type has no hyperlink of it; its dbid 0
    // would ask for arrows of every type.
    if ((st = map_get_wk_obj(to_qibh, index, &to_side.hltype)) != TBS_STATUS_OK)
        return leave(st, __LINE__);
    if (to_side.hltype == 0) return leave(TBS_ST_NOT_FOUND, __LINE__);
    bool more = false;
    if ((st = to_side.next(&more)) != TBS_STATUS_OK) return leave(st, __LINE__);
    // If no arrow of the type arrives at the to object, the hyperlink cannot exist, and the from
    // side need not be read.
    if (!more) return leave(TBS_ST_NOT_FOUND, __LINE__);
    bool found = false;
    // The to side: its batches in turn until one holds the arrow.
    const auto search_to = [&]() -> tbs_status_t {
        for (;;) {
            // The batch already loaded is searched before the next is read. Both callers depend on
            // this, since the first batch of the to side was fetched above and has not been looked
            // at yet.
            tbs_status_t s = to_side.find(from_qibh, from, hlink_qibh, hlink, &found);
            if (s != TBS_STATUS_OK || found) return s;
            if ((s = to_side.next(&more)) != TBS_STATUS_OK) return s;
            if (!more) return TBS_ST_NOT_FOUND;
        }
    };
    // A first batch of three or fewer is searched on the spot, sparing the switch: 3 arrows stay
    // here, 4 go on to the from side. The search runs before leave is entered, so the cursors are
    // still open during it.
    if (to_side.n <= 3) return leave(search_to(), __LINE__);
    if ((st = move_to(&from_f)) != TBS_STATUS_OK) return leave(st, __LINE__);
    // The index is resolved again because the type may have another dbid in the other qib; the to
    // side's must not be reused.
    if ((st = map_get_wk_obj(from_qibh, index, &from_side.hltype)) != TBS_STATUS_OK)
        return leave(st, __LINE__);
    if (from_side.hltype == 0) return leave(TBS_ST_NOT_FOUND, __LINE__);
    for (;;) {
        if ((st = from_side.next(&more)) != TBS_STATUS_OK) return leave(st, __LINE__);
        if (!more) return leave(TBS_ST_NOT_FOUND, __LINE__);
        // Each batch of the from side is measured against the first batch of the to side. With 4
        // on the to side, a from batch of 6 sends the search back there, while one of 4 or fewer
        // is searched here. With 10 on both sides it stays here.
        if (from_side.n > to_side.n) {
            // The to side has fewer arrows: search there.
            if ((st = move_to(&to_f)) != TBS_STATUS_OK) return leave(st, __LINE__);
            return leave(search_to(), __LINE__);
        }
        // The ends are swapped against search_to: from this side the far end to look for is the to
        // object.
        if ((st = from_side.find(to_qibh, to, hlink_qibh, hlink, &found)) != TBS_STATUS_OK)
            return leave(st, __LINE__);
        // Without a match the loop reads the next batch of this side and compares the sizes again.
        if (found) return leave(TBS_STATUS_OK, __LINE__);
    }
}

// ---- Triggers ----------------------------------------------------------------------------------

tbs_status_t obj_next_triggers(qibinfo* qibh, tbs_dbid_t dbid, int list_kind,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* trtypes, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_triggers");
    if (dbid == 0 || cursor == nullptr || max <= 0 || trtypes == nullptr || count == nullptr)
        return bad_args("obj_next_triggers", __LINE__);
    const int n_max = capped(max);
    return batch(qibh, "obj_next_triggers", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                     // The kind of list is passed to the database unchanged, and it must stay the
                     // same for all calls on one cursor.
                     return db_obj_next_trtypes(dbh, dbid, list_kind, token, n_max, trtypes, n);
                 });
}

tbs_status_t obj_has_trigger(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t trtype, int list_kind,
                             int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_has_trigger");
    if (dbid == 0 || flag == nullptr) return bad_args("obj_has_trigger", __LINE__);
    *flag = 0;
    // The whole scan runs inside this frame, so each way out below has to end or fail it.
    // obj_has_hlink opens no frame of its own.
    frame f(qibh, "obj_has_trigger");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_cursor_h_t cursor = nullptr;
    do {
        tbs_dbid_t got[OBJ_TRIGGER_BATCH];
        int n = 0;
        if ((st = obj_next_triggers(qibh, dbid, list_kind, &cursor, OBJ_TRIGGER_BATCH, got, &n)) !=
            TBS_STATUS_OK)
            return f.fail(close_cursor(qibh, &cursor, st), __LINE__);
        // Must come before the loop over got: the call that ends the scan delivers no entries.
        if (cursor == nullptr) break;
        for (int i = 0; i < n; ++i) {
            if (got[i] != trtype) continue;
            *flag = 1;
            // The scan stops in the middle, so unlike at its natural end the cursor is still open
            // and has to be closed before the frame ends.
            if ((st = close_cursor(qibh, &cursor, TBS_STATUS_OK)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            return f.end(__LINE__);
        }
    } while (cursor != nullptr);
    // Reached when the list is exhausted: the trigger type is not attached, and the answer is flag
    // 0 with the status of the end.
    return f.end(__LINE__);
}
