// What the hyperlink files share: the suspension of the caller's
// transaction, the read transaction of one operation, the oid tests.
#pragma once

#include <cstring>

#include "common/query_frame.h"
#include "db/db.h"
#include "qib/hlink.h"
#include "qib/map_db.h"
#include "tbs/status.h"

namespace hlink_internal {

inline bool nil(const tbs_oid_t& o) {
    static const tbs_oid_t none{};
    return std::memcmp(&o, &none, sizeof o) == 0;
}
inline bool same(const tbs_oid_t& a, const tbs_oid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs body with the caller's transaction on qibh suspended (every level
// ended) when one is open, then starts it again at its level.  The
// restart's failure wins over the body's status.
template <class F>
tbs_status_t suspended(qibinfo* qibh, F&& body) {
    if (qibh == nullptr || map_db_trans_in_progress(qibh) == 0) return body();
    int area = 0, intent = 0, level = 0, levels = 0;
    tbs_status_t st = map_get_curr_trans_info(qibh, &area, &intent, &level);
    if (st != TBS_STATUS_OK) return st;
    if ((st = map_really_end_trans(qibh, &levels)) != TBS_STATUS_OK) return st;
    const tbs_status_t r = body();
    st = map_restart_trans_at_level(qibh, area, intent, levels > 0 ? levels : level);
    return st != TBS_STATUS_OK ? st : r;
}

// body on q: as it is for the caller's own qib, else with the caller's
// transaction suspended.
template <class F>
tbs_status_t on(qibinfo* caller, qibinfo* q, F&& body) {
    if (q == caller) return body();
    return suspended(caller, body);
}

// The database handle of the open transaction (after a suspension the
// handle layer may give another).
inline db_handle* dbh_of(qibinfo* qibh) {
    db_handle* dbh = nullptr;
    map_get_dbh(qibh, 0, 0, &dbh);
    return dbh;
}

inline tbs_status_t bad_args(const char* op, int line) {
    qib_query::called(HLINK_SUBSYS, op);
    return qib_query::bad_args(HLINK_SUBSYS, op, "lib/qib/hlink", line, TBS_ST_EINVAL);
}

// hlink_hlinkh_get_arrows_objs with the hyperlinks' oids as well (into
// hlink_oids when not null), read in the same batches.  Without here_oids
// an end found here gets only its dbid (its qib oid, object oid and
// hyperlink oid left as they were): the arrow's own record is then read
// only for the ends elsewhere.
tbs_status_t arrows_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count, int end,
                         tbs_dbid_t* objs, tbs_oid_t* qib_oids, tbs_oid_t* obj_oids,
                         tbs_oid_t* hlink_oids, bool here_oids = true);

// A copy of text in the area (the heap for STG_AREA_HEAP); null when it
// cannot be had.
char* copy_text(stg_area area, const char* text);
void free_in(stg_area area, void* block);

}  // namespace hlink_internal
