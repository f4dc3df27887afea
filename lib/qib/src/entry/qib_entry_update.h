// One transaction around a database call, for the tools' deleting and
// trimming entries: an update on the objects area or on the area given, a
// read, and a look at the qib's lock area.
#pragma once

#include "db/db.h"
#include "qib/handle.h"
#include "qib/map_db.h"
#include "tbs/types.h"

// A refused start (1020 for an update while the lock area is locked)
// changes nothing; a failed call is reported and its transaction aborted.
template <typename Call>
tbs_status_t qib_entry_in_trans(qibinfo* qibh, int area, int intent, Call call) {
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(qibh, area, intent, &dbh);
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
tbs_status_t qib_entry_in_update(qibinfo* qibh, int area, Call call) {
    return qib_entry_in_trans(qibh, area, DB_INTENT_UPDATE, call);
}

template <typename Call>
tbs_status_t qib_entry_in_update(qibinfo* qibh, Call call) {
    return qib_entry_in_update(qibh, DB_AREA_OBJECTS, call);
}

// Whether the qib's lock area (the objects') is locked now.  Each look is
// a read transaction of its own (or the caller's): the lock it takes lets
// the database see what other processes changed since, also in a database
// this process keeps open.
inline tbs_status_t qib_entry_area_locked(qibinfo* qibh, int* locked) {
    return qib_entry_in_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, [&](db_handle* dbh) {
        return db_area_get_lock(dbh, DB_AREA_OBJECTS, locked);
    });
}

// 1020 (reported as a refused start is) while the qib is locked, else 0.
inline tbs_status_t qib_entry_refuse_if_locked(qibinfo* qibh) {
    int locked = 0;
    const tbs_status_t st = qib_entry_area_locked(qibh, &locked);
    if (st != TBS_STATUS_OK) return st;
    return locked != 0 ? map_db_report_error(qibh, DB_AREA_LOCKED) : TBS_STATUS_OK;
}
