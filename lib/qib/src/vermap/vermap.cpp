// Version maps: label types read through their supertype.
#include "qib/vermap.h"

#include "common/info_frame.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/obj_hlink.h"
#include "qib/type.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Answers questions about label types from their supertype: a label type with a nonzero supertype
// counts as a version map. The two plain queries share one helper for the frame, the type check
// and the read. The version lookup tries the label type itself and then at most one supertype,
// while the removal test looks for hyperlinks of one well-known type. Each operation works inside
// a read frame and gives out its real answer only when the closing frame call reports success.
constexpr const char* source = "lib/qib/src/vermap/vermap.cpp";

// Well-known objects: the label type at which the fallback stops, and the
// hyperlink type whose presence forbids removing a label type.
constexpr int wk_fallback_stop = 75;
constexpr int wk_keep_hltype = 69;

// The label type's supertype in a frame of the operation.
tbs_status_t supertype_of(qibinfo* qibh, const char* op, tbs_dbid_t lbtype, tbs_dbid_t* super) {
    read_frame f(qibh, VERMAP_SUBSYS, op, source);
    *super = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(lbtype, qib_info::LABEL_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
    // Held locally until f.end succeeds, so that a failure at any step leaves *super at 0.
    tbs_dbid_t got = 0;
    if ((st = type_get_supertype(qibh, lbtype, &got)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *super = got;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t vermap_is_vermap(qibinfo* qibh, tbs_dbid_t lbtype, int* flag) {
    if (flag == nullptr) {
        qib_info::called(VERMAP_SUBSYS, "vermap_is_vermap");
        return qib_query::bad_args(VERMAP_SUBSYS, "vermap_is_vermap", source, __LINE__,
                                   TBS_ST_ERROR);
    }
    *flag = 0;
    tbs_dbid_t super = 0;
    const tbs_status_t st = supertype_of(qibh, "vermap_is_vermap", lbtype, &super);
    // A supertype of 412 gives flag 1 and a supertype of 0 gives flag 0; after a failure the flag
    // keeps the 0 set above.
    if (st == TBS_STATUS_OK) *flag = super != 0 ? 1 : 0;
    return st;
}

tbs_status_t vermap_get_info(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t* supertype) {
    if (supertype == nullptr) {
        qib_info::called(VERMAP_SUBSYS, "vermap_get_info");
        return qib_query::bad_args(VERMAP_SUBSYS, "vermap_get_info", source, __LINE__,
                                   TBS_ST_ERROR);
    }
    // A supertype of 0 comes back with TBS_STATUS_OK, so callers must test the value as well as
    // the status.
    return supertype_of(qibh, "vermap_get_info", lbtype, supertype);
}

tbs_status_t vermap_lookup_ver(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t elem,
                               tbs_dbid_t* ver) {
    read_frame f(qibh, VERMAP_SUBSYS, "vermap_lookup_ver", source);
    if (ver == nullptr) {
        qib_info::called(VERMAP_SUBSYS, "vermap_lookup_ver");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    st = elem_get_label_ver(qibh, elem, lbtype, &got);
    // Only "not found" starts the fallback; any other failure goes straight to quiet_status below.
    if (st == TBS_ST_NOT_FOUND) {
        // One step of fallback, to the map's supertype, unless that is the
        // label type at which maps stop.
        tbs_dbid_t stop = 0, super = 0;
        if ((st = map_get_wk_obj(qibh, wk_fallback_stop, &stop)) != TBS_STATUS_OK ||
            (st = type_get_supertype(qibh, lbtype, &super)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // With no supertype, or with the stop type as supertype, the answer stays "not found"
        // without a second lookup. The supertype's own supertype is not tried.
        st = super != 0 && super != stop ? elem_get_label_ver(qibh, elem, super, &got)
                                         : TBS_ST_NOT_FOUND;
    }
    // Not finding a version is an ordinary outcome here, so the status goes through quiet_status
    // and not fail. *ver is left untouched unless the result is TBS_STATUS_OK.
    if ((st = f.quiet_status(st, __LINE__)) == TBS_STATUS_OK) *ver = got;
    return st;
}

tbs_status_t vermap_ok_to_remove_lbtype(qibinfo* qibh, tbs_dbid_t lbtype, int* flag) {
    read_frame f(qibh, VERMAP_SUBSYS, "vermap_ok_to_remove_lbtype", source);
    if (flag == nullptr) {
        qib_info::called(VERMAP_SUBSYS, "vermap_ok_to_remove_lbtype");
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(lbtype, qib_info::LABEL_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(qibh, wk_keep_hltype, &hltype)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // A null cursor starts a new scan. One batch is enough, because only whether it holds an entry
    // matters, not how many there are.
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t arrows[VERMAP_REMOVE_HLINK_BATCH];
    int n = 0;
    st = obj_next_hlinks(qibh, lbtype, hltype, 0, &cursor, VERMAP_REMOVE_HLINK_BATCH, arrows, &n);
    // Comes before the status test, so that a cursor left open by a failed scan is closed too.
    if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = n == 0 ? 1 : 0;
    return TBS_STATUS_OK;
}
