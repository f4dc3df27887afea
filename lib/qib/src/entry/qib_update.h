// One update transaction on the objects area around a database call, for
// the tools' deleting and trimming entries.
#pragma once

#include "db/db.h"
#include "qib/map_db.h"
#include "tbs/types.h"

struct qibinfo;

// A refused start (1020 while the lock area is locked) changes nothing; a
// failed call is reported and its transaction aborted.
template <typename Call>
tbs_status_t qib_in_update(qibinfo* qibh, Call call) {
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_UPDATE, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = call(dbh);
    if (r != DB_OK) {
        st = map_db_report_error(qibh, r);
        map_db_abort_trans(qibh, &dbh);
        return st;
    }
    return map_db_end_trans(qibh, &dbh);
}
