// One end of an arrow, and the ends of lists of arrows in batches of at most
// 50 per read transaction.
#include <algorithm>
#include <vector>

#include "db/db_meta.h"
#include "hlink_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"

using namespace hlink_internal;

namespace {

// Resolves the ends of arrows to objects, one arrow at a time or in lists. The single lookup reads
// the arrow's record, finds the qib of the wanted end by oid and maps the object's oid to a dbid
// there, preferring that qib's own record of the arrow when it is another qib. The list functions
// run through in_batches, which closes one read transaction before it opens the next, so results
// of finished batches stay in the caller's arrays when a later batch fails. In arrows_objs a zero
// dbid means the end was not found in this qib, and the oids then tell where it lies.
constexpr const char* source = "lib/qib/hlink";

}  // namespace

tbs_status_t hlink_hlinkh_get_one_obj(qibinfo* qibh, tbs_dbid_t arrow, int end, int tolerant,
                                      int quiet, qibinfo** end_qibh, tbs_dbid_t* obj,
                                      int* unavailable) {
    if (qibh == nullptr || arrow == 0 || end_qibh == nullptr || obj == nullptr ||
        unavailable == nullptr)
        return bad_args("hlink_hlinkh_get_one_obj", __LINE__);
    *end_qibh = nullptr;
    *obj = 0;
    *unavailable = 0;
    qib_hlinkh_t a{};
    tbs_status_t st = hlink_hlinkh_get_arrow(qibh, arrow, &a);
    if (st != TBS_STATUS_OK) return st;
    const tbs_oid_t& qib_oid = end == 0 ? a.from_qib : a.to_qib;
    tbs_oid_t obj_oid = end == 0 ? a.from : a.to;
    // An arrow without this end is a success with null qib, zero object and no unavailable mark,
    // which callers can tell apart from an end that exists but cannot be reached.
    if (nil(qib_oid)) return TBS_STATUS_OK;
    qibinfo* q = nullptr;
    // Any failure to reach the qib becomes the mark, whatever tolerant says; tolerant only matters
    // for the arrow read in the other qib below.
    if (hlink_qib_oid_to_qibh(qibh, &qib_oid, quiet, &q, nullptr) != TBS_STATUS_OK) {
        *unavailable = 1;
        return TBS_STATUS_OK;
    }
    if (q != qibh) {
        qib_hlinkh_t other{};
        // The other qib is read by the hyperlink's oid, since dbids hold only within one qib. Its
        // record decides the object; if it has no such arrow, the oid from this qib's record is
        // kept and still tried.
        st = suspended(qibh, [&] { return hlink_oid_get_arrow(q, &a.hlink, &other); });
        if (st == TBS_STATUS_OK) {
            obj_oid = end == 0 ? other.from : other.to;
        } else if (st != TBS_ST_NOT_FOUND) {
            if (st == TBS_ST_INCOMPATIBLE || tolerant != 0) {
                *unavailable = 1;
                return TBS_STATUS_OK;
            }
            return st;
        }
    }
    // The qib is known but names no object: it is handed back with a zero dbid, and this is not
    // counted as unavailable.
    if (nil(obj_oid)) {
        *end_qibh = q;
        return TBS_STATUS_OK;
    }
    tbs_dbid_t d = 0;
    st = on(qibh, q, [&] { return map_obj_oid_to_dbid(q, &obj_oid, &d); });
    if (st == TBS_ST_NOT_FOUND) {
        *unavailable = 1;
        return TBS_STATUS_OK;
    }
    if (st != TBS_STATUS_OK) return st;
    *end_qibh = q;
    *obj = d;
    return TBS_STATUS_OK;
}

namespace {

// The list in batches of at most HLINK_ARROW_BATCH, each in a read
// transaction of its own with one database call: call(dbh, done, n, &got)
// answers a database result and how many entries it handled.
template <class F>
tbs_status_t in_batches(qibinfo* qibh, int count, int line, F&& call) {
    // With 120 entries and batches of 50, the passes start at 0, 50 and 100 and ask for 50, 50 and
    // 20. A call that handles only 30 of its 50 makes the next pass start at 30.
    for (int done = 0; done < count;) {
        db_handle* dbh = nullptr;
        tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, 1, &dbh);
        if (st != TBS_STATUS_OK) return st;
        int got = 0;
        const int r = call(dbh, done, std::min(count - done, HLINK_ARROW_BATCH), &got);
        // A call that succeeds but handles nothing would leave done unchanged and loop forever, so
        // it is reported as DB_FAILED.
        if (r != DB_OK || got <= 0) {
            st = map_db_report_error_trace(qibh, r != DB_OK ? r : DB_FAILED, HLINK_SUBSYS, source,
                                           line);
            map_db_abort_trans(qibh, &dbh);
            return st;
        }
        if ((st = map_db_end_trans(qibh, &dbh)) != TBS_STATUS_OK) return st;
        done += got;
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t hlink_internal::arrows_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                        int end, tbs_dbid_t* objs, tbs_oid_t* qib_oids,
                                        tbs_oid_t* obj_oids, tbs_oid_t* hlink_oids,
                                        bool here_oids) {
    tbs_dbid_t types[HLINK_ARROW_BATCH];
    tbs_oid_t hlinks[HLINK_ARROW_BATCH];
    return in_batches(qibh, count, __LINE__, [&](db_handle* dbh, int done, int n, int* got) {
        tbs_oid_t* h = hlink_oids != nullptr ? hlink_oids + done : hlinks;
        // The database call takes the opposite sense of end: end 0, the from end, is passed as 1.
        int r = db_arrows_get_objs(dbh, arrows + done, n, end == 0 ? 1 : 0, objs + done, types,
                                   obj_oids + done, h, got);
        // The end's qib: this one for an end here, else the arrow's record.
        for (int i = 0; r == DB_OK && i < *got; ++i) {
            // With here_oids false, an end found here skips the record read, which saves one
            // database call per such arrow. A failed read ends the loop through r, and in_batches
            // then aborts the transaction.
            if (!here_oids && objs[done + i] != 0) continue;
            qib_hlinkh_t a{};
            r = db_arrow_get(dbh, arrows[done + i], &a.hltype, &a.hlink_qib, &a.hlink, &a.from_qib,
                             &a.from, &a.to_qib, &a.to);
            qib_oids[done + i] = end == 0 ? a.from_qib : a.to_qib;
            if (objs[done + i] != 0) obj_oids[done + i] = end == 0 ? a.from : a.to;
            // h already includes the offset done, so it is indexed by i alone; without hlink_oids
            // it is the scratch array, overwritten by each batch.
            h[i] = a.hlink;
        }
        return r;
    });
}

tbs_status_t hlink_hlinkh_get_arrows_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                          int end, tbs_dbid_t* objs, tbs_oid_t* qib_oids,
                                          tbs_oid_t* obj_oids) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Null arrays are accepted when count is 0; the batch loop then never runs and no transaction
    // is opened.
    if (count < 0 || (count > 0 && (arrows == nullptr || objs == nullptr || qib_oids == nullptr ||
                                    obj_oids == nullptr)))
        return bad_args("hlink_hlinkh_get_arrows_objs", __LINE__);
    return arrows_objs(qibh, arrows, count, end, objs, qib_oids, obj_oids, nullptr);
}

tbs_status_t hlink_hlinkh_oids_get_objs(qibinfo* qibh, const tbs_oid_t* hlinks, int count, int end,
                                        tbs_dbid_t* objs, tbs_oid_t* end_oids,
                                        tbs_oid_t* hlink_oids) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (count < 0 || (count > 0 && (hlinks == nullptr || objs == nullptr || end_oids == nullptr ||
                                    hlink_oids == nullptr)))
        return bad_args("hlink_hlinkh_oids_get_objs", __LINE__);
    tbs_dbid_t types[HLINK_ARROW_BATCH];
    return in_batches(qibh, count, __LINE__, [&](db_handle* dbh, int done, int n, int* got) {
        return db_arrows_oids_get_objs(dbh, hlinks + done, n, end == 0 ? 1 : 0, objs + done, types,
                                       end_oids + done, hlink_oids + done, got);
    });
}

