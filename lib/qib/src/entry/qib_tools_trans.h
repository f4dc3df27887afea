// The update transaction the tools' deletion entries run their database
// calls in.
#pragma once

#include "db/db.h"
#include "qib/handle.h"
#include "qib/map_db.h"

namespace qib_tools {

// One update transaction on the area around the database call: a refused
// start (1020 while the lock area is locked) changes nothing; a failed call
// is reported and its transaction aborted.
template <typename Call>
tbs_status_t in_update(qibinfo* qibh, int area, Call call) {
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(qibh, area, DB_INTENT_UPDATE, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = call(dbh);
    if (r != DB_OK) {
        st = map_db_report_error(qibh, r);
        map_db_abort_trans(qibh, &dbh);
        return st;
    }
    return map_db_end_trans(qibh, &dbh);
}

}  // namespace qib_tools
