// Hyperlink information and the ends of arrows across qibs.  An end whose
// qib cannot be reached (not registered, its open refused, its database of
// incompatible versions) or whose object is missing is marked unavailable
// instead of failing, so the hyperlink can still be listed.
#include <vector>

#include "db/db_meta.h"
#include "hlink_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/obj.h"

using namespace hlink_internal;

namespace {

// An end lookup of the information record: its qib, or a mark.
struct end_qib {
    qibinfo* qibh = nullptr;
    bool unavail = false;
};

// A nil oid gives neither a qib nor a mark, meaning there is nothing to find; any failed lookup
// gives the mark. A null qibh alone therefore does not mean unavailable.
end_qib find_qib(qibinfo* qibh, const tbs_oid_t& oid, int quiet) {
    end_qib e;
    if (nil(oid)) return e;
    if (hlink_qib_oid_to_qibh(qibh, &oid, quiet, &e.qibh, nullptr) != TBS_STATUS_OK) {
        e.qibh = nullptr;
        e.unavail = true;
    }
    return e;
}

qib_hlinkh_t* new_handle(stg_area area) {
    void* p = area == STG_AREA_HEAP ? stg_malloc(sizeof(qib_hlinkh_t))
                                    : stg_alloc(area, sizeof(qib_hlinkh_t));
    return static_cast<qib_hlinkh_t*>(p);
}

// The two statuses that an object lookup turns into an unavailable mark; others are passed on as
// errors.
bool gone(tbs_status_t st) { return st == TBS_ST_NOT_FOUND || st == TBS_ST_INCOMPATIBLE; }

// One end of the record (from: true for the from end), with the handle of
// the caller's arrow (mine).
tbs_status_t fill_end(qibinfo* qibh, stg_area area, bool from, qib_hlinkh_t* mine,
                      qib_hlink_info_t* info) {
    qibinfo* q = from ? info->from_qibh : info->to_qibh;
    // Either the arrow has no such end or its qib was already marked unavailable, so there is
    // nothing more to fill in.
    if (q == nullptr) return TBS_STATUS_OK;
    qib_hlinkh_t** arrow = from ? &info->from_arrow : &info->to_arrow;
    int* unavail = from ? &info->from_unavail : &info->to_unavail;
    tbs_dbid_t* type = from ? &info->from_type : &info->to_type;
    tbs_dbid_t* obj = from ? &info->from : &info->to;
    if (q == qibh) {
        *arrow = mine;
    } else {
        tbs_dbid_t other = 0;
        tbs_status_t st = on(qibh, q, [&] { return hlink_find_arrow(q, &mine->hlink, &other); });
        // The other qib lacks its arrow: the handle stays null and the type is not set, but the
        // object is still looked up below by the oid from the caller's arrow.
        if (st == TBS_ST_NOT_FOUND) {
            info->arrow_missing = 1;
        } else if (st != TBS_STATUS_OK) {
            return st;
        } else {
            qib_hlinkh_t* h = new_handle(area);
            if (h == nullptr) return TBS_ST_ENOMEM;
            st = on(qibh, q, [&] { return hlink_hlinkh_get_arrow(q, other, h); });
            if (st != TBS_STATUS_OK) {
                // The handle is not yet in the record, so the caller's cleanup could not find it;
                // it must be released here.
                free_in(area, h);
                return st;
            }
            *arrow = h;
            // Each qib's arrow is trusted for the end that lies in it.
            if (from) {
                // The from pass runs first, so in the to pass mine->from already holds the value
                // taken from the from end's qib.
                mine->from = h->from;
                h->to = mine->to;
            } else {
                mine->to = h->to;
                h->from = mine->from;
            }
        }
    }
    // The type is a dbid of the qib whose arrow was read, so it belongs with that end's qibh and
    // may differ between the two ends.
    if (*arrow != nullptr) *type = (*arrow)->hltype;
    // Taken only after the exchange above, so that the lookup uses the oid from the end's own qib
    // where its arrow was found.
    const tbs_oid_t& oid = from ? mine->from : mine->to;
    tbs_dbid_t d = 0;
    const tbs_status_t st = on(qibh, q, [&] { return map_obj_oid_to_dbid(q, &oid, &d); });
    if (gone(st)) {
        *unavail = 1;
    } else if (st != TBS_STATUS_OK) {
        return st;
    } else {
        *obj = d;
    }
    return TBS_STATUS_OK;
}

tbs_status_t read_text(qibinfo* qibh, stg_area area, qib_hlink_info_t* info, bool from) {
    char* t = nullptr;
    qibinfo* q = info->hlink_qibh;
    const tbs_status_t st =
        on(qibh, q, [&] { return hlink_get_text(q, info->hlink, area, from ? 1 : 0, &t); });
    // A hyperlink without text for this end is normal; the pointer stays null and the display
    // lines leave the quotes out.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    (from ? info->from_text : info->to_text) = t;
    return TBS_STATUS_OK;
}

tbs_status_t get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area, int quiet,
                      qib_hlink_info_t* info, bool* at_to) {
    // Works in a fixed order: the caller's arrow, the qibs of the hyperlink and both ends, the
    // hyperlink's dbid, its texts, then the from end and the to end. Until fill_end puts mine into
    // the record, each early return must release it itself.
    qib_hlinkh_t* mine = new_handle(area);
    if (mine == nullptr) return TBS_ST_ENOMEM;
    info->from_arrow = mine;  // owned by the record from here on
    tbs_status_t st = hlink_hlinkh_get_arrow(qibh, arrow, mine);
    if (st != TBS_STATUS_OK) {
        info->from_arrow = nullptr;
        free_in(area, mine);
        return st;
    }
    info->from_arrow = nullptr;
    const end_qib hq = find_qib(qibh, mine->hlink_qib, quiet);
    info->hlink_qibh = hq.qibh;
    info->hlink_unavail = hq.unavail ? 1 : 0;
    auto end_of = [&](const tbs_oid_t& oid, qibinfo** out, int* unavail) {
        if (nil(oid)) return;
        // An end in the hyperlink's own qib reuses that lookup's result, mark included, instead of
        // finding the same qib again.
        if (!nil(mine->hlink_qib) && same(oid, mine->hlink_qib)) {
            *out = info->hlink_qibh;
            *unavail = info->hlink_unavail;
            return;
        }
        const end_qib e = find_qib(qibh, oid, quiet);
        *out = e.qibh;
        *unavail = e.unavail ? 1 : 0;
    };
    end_of(mine->from_qib, &info->from_qibh, &info->from_unavail);
    end_of(mine->to_qib, &info->to_qibh, &info->to_unavail);
    if (info->hlink_qibh != nullptr) {
        qibinfo* q = info->hlink_qibh;
        tbs_dbid_t d = 0;
        st = on(qibh, q, [&] { return map_obj_oid_to_dbid(q, &mine->hlink, &d); });
        // Only the hyperlink is marked here; its qibh stays set, so the text step tests
        // hlink_unavail as well.
        if (gone(st)) {
            info->hlink_unavail = 1;
        } else if (st != TBS_STATUS_OK) {
            free_in(area, mine);
            return st;
        } else {
            info->hlink = d;
        }
    }
    if (info->hlink_qibh != nullptr && info->hlink_unavail == 0) {
        if ((st = read_text(qibh, area, info, true)) != TBS_STATUS_OK ||
            (st = read_text(qibh, area, info, false)) != TBS_STATUS_OK) {
            // A from text already read stays in the record; hlink_hlinkh_get_info releases it for
            // the heap when it cleans up after the error.
            free_in(area, mine);
            return st;
        }
    }
    // at_to is raised between the two calls so that the caller knows which end an incompatible
    // status belongs to.
    st = fill_end(qibh, area, true, mine, info);
    if (st == TBS_STATUS_OK) {
        *at_to = true;
        st = fill_end(qibh, area, false, mine, info);
    }
    // The caller's own arrow belongs to the record only through an end.
    if (info->from_arrow != mine && info->to_arrow != mine) free_in(area, mine);
    return st;
}

}  // namespace

// Releases with stg_free, so it is meant for records filled with STG_AREA_HEAP. The pointers are
// nulled afterwards, which makes a second call on the same record harmless.
void hlink_free_hlink_info(qib_hlink_info_t* info) {
    if (info == nullptr) return;
    stg_free(info->from_text);
    stg_free(info->to_text);
    // When both ends lie in the caller's qib, both fields point to the one handle, and releasing
    // each would free it twice.
    if (info->to_arrow != info->from_arrow) stg_free(info->to_arrow);
    stg_free(info->from_arrow);
    info->from_text = info->to_text = nullptr;
    info->from_arrow = info->to_arrow = nullptr;
}

tbs_status_t hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area, int quiet,
                                   qib_hlink_info_t* info) {
    qib_query::called(HLINK_SUBSYS, "hlink_hlinkh_get_info");
    if (arrow == 0 || area == STG_AREA_NULL || info == nullptr)
        return bad_args("hlink_hlinkh_get_info", __LINE__);
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *info = qib_hlink_info_t{};
    db_handle* dbh = nullptr;
    // This outer level spans the whole record; the on helper suspends and restarts it around each
    // read in another qib.
    if ((st = map_db_start_trans(qibh, DB_AREA_OBJECTS, 1, &dbh)) != TBS_STATUS_OK) return st;
    db_handle* const token = dbh;
    bool at_to = false;
    st = get_info(qibh, arrow, area, quiet, info, &at_to);
    dbh = token;
    if (st == TBS_STATUS_OK) return map_db_end_trans(qibh, &dbh);
    if (st == TBS_ST_INCOMPATIBLE) {
        // A qib of incompatible versions makes the end being worked on
        // unavailable, not the record; the answer is a success, so the
        // level ends normally (an abort would end the caller's outer
        // levels' transaction under it).
        const tbs_status_t e = map_db_end_trans(qibh, &dbh);
        if (e != TBS_STATUS_OK) {
            // For other areas the blocks stay with the area; the record is reset in both cases, so
            // the caller is left with no stale pointers.
            if (area == STG_AREA_HEAP) hlink_free_hlink_info(info);
            *info = qib_hlink_info_t{};
            return e;
        }
        // If the from end was filled and the to end then met an incompatible qib, only the to end
        // is marked and the from end's data is kept.
        if (at_to) {
            info->to_unavail = 1;
            info->to_qibh = nullptr;
        } else {
            info->from_unavail = 1;
            info->from_qibh = nullptr;
        }
        return TBS_STATUS_OK;
    }
    map_db_abort_trans(qibh, &dbh);
    if (area == STG_AREA_HEAP) hlink_free_hlink_info(info);
    *info = qib_hlink_info_t{};
    return st;
}

tbs_status_t hlink_get_info(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int quiet,
                            qib_hlink_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(HLINK_SUBSYS, "hlink_get_info");
    if (hlink == 0 || info == nullptr) return bad_args("hlink_get_info", __LINE__);
    tbs_oid_t oid{};
    // The arrow is found by the hyperlink's oid in this same qib. The area is not checked here but
    // in hlink_hlinkh_get_info, to which the rest is handed.
    if ((st = map_obj_get_oid(qibh, hlink, &oid)) != TBS_STATUS_OK) return st;
    tbs_dbid_t arrow = 0;
    if ((st = hlink_find_arrow(qibh, &oid, &arrow)) != TBS_STATUS_OK) return st;
    return hlink_hlinkh_get_info(qibh, arrow, area, quiet, info);
}

