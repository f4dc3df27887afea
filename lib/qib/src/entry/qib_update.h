// One update transaction around a database call, for the tools' deleting
// and trimming entries: on the objects area, or on the area given.
#pragma once

#include "db/db.h"
#include "qib/map_db.h"
#include "tbs/types.h"

struct qibinfo;

// A refused start (1020 while the lock area is locked) changes nothing; a
// failed call is reported and its transaction aborted.
template <typename Call>
tbs_status_t qib_in_update(qibinfo* qibh, int area, Call call) {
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

template <typename Call>
tbs_status_t qib_in_update(qibinfo* qibh, Call call) {
    return qib_in_update(qibh, DB_AREA_OBJECTS, call);
}

// Whether the qib's lock area (the objects') is locked now, in a read
// transaction of its own.
inline tbs_status_t qib_area_locked(qibinfo* qibh, int* locked) {
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_area_get_lock(dbh, DB_AREA_OBJECTS, locked);
    if (r != DB_OK) {
        st = map_db_report_error(qibh, r);
        map_db_abort_trans(qibh, &dbh);
        return st;
    }
    return map_db_end_trans(qibh, &dbh);
}
