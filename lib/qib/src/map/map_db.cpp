// The database connection of a handle: open with its intent, close and its
// refusals, the idle close, the process-wide closes, the database handle for
// the object layer, and the status mapping of database results.
#include <cstring>

#include "db/db_registry.h"
#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_db.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Intent 3 is a value of this layer alone: the handle stores it as 3, but the database library is
// given DB_INTENT_UPDATE. Every other intent passes through unchanged.
int db_intent(int intent) {
    return intent == 3 ? DB_INTENT_UPDATE : intent;
}

void trace_failure(const char* file, int line) {
    trace(1, "Failure at \"%s\":%d.\n", file, line);
}

// The database library asks the registry for the host and local path of a
// replica when it opens a database; it asks the broker's registry, as this
// layer does, unless a program chose a client of its own.
void use_same_registry() {
    if (db_registry_client_is_default()) db_set_registry_client(db_registry_broker_client());
}

}  // namespace

void map_db_reset_process_state() {
    map_trans_reset_process_state();
}

// Cancelling first means a handle holds at most one timer, so calling this again restarts the wait
// instead of adding a second callback. With idle_close_on zero the handle is left with no timer.
void map_db_arm_idle_close(qibinfo* qibh) {
    unsched(qibh->idle_timer);
    qibh->idle_timer = nullptr;
    if (qibh->idle_close_on)
        qibh->idle_timer = sched_seconds(map_db_tmo_callback, qibh, MAP_IDLE_CLOSE_SECONDS);
}

void map_db_disarm_idle_close(qibinfo* qibh) {
    unsched(qibh->idle_timer);
    qibh->idle_timer = nullptr;
}

// ---- Status mapping -------------------------------------------------------------------

namespace {

enum class report { none, error, internal };

// The kind picks the reporting call, int_error() for internal and error() for error, and the
// status is what the caller of map_db_report_error gets back.
struct status_row {
    report kind;
    int message;
    tbs_status_t status;
};

// The database results 0 to 17, one row each; any other result is
// message 18 with the number.
constexpr status_row status_rows[] = {
    {report::none, -1, TBS_STATUS_OK},                                 // 0
    {report::error, MAP_MSG_DB_ERROR, TBS_ST_ERROR},                   // 1 failure reported
    {report::internal, MAP_MSG_DB_NOT_FOUND, TBS_ST_NOT_FOUND},        // 2 not found
    {report::internal, MAP_MSG_DB_DEADLOCK, TBS_ST_ERROR},             // 3 deadlock
    {report::error, MAP_MSG_DB_TIMEOUT, 1031},                         // 4 lock time-out
    {report::error, MAP_MSG_DB_TOO_OLD, TBS_ST_ERROR},                 // 5 schema too old
    {report::error, MAP_MSG_DB_TOO_NEW, TBS_ST_ERROR},                 // 6 schema too new
    {report::internal, MAP_MSG_DB_INCOMPLETE, TBS_ST_ERROR},           // 7 unknown state
    {report::error, MAP_MSG_DB_NO_DBID, TBS_ST_NO_SUCH_OBJECT},        // 8 no such dbid
    {report::error, MAP_MSG_DB_NEEDS_RECOVERY, 1019},                  // 9 needs recovery
    {report::error, MAP_MSG_DB_NO_RECOVERY, TBS_ST_ERROR},             // 10 no recovery needed
    {report::error, MAP_MSG_DB_WRITE_LOCKED, 1020},                    // 11 area locked
    {report::error, MAP_MSG_DB_INCOMPATIBLE, TBS_ST_INCOMPATIBLE},     // 12 incompatible
    {report::error, MAP_MSG_DB_COMM, TBS_ST_ERROR},                    // 13 communication
    {report::error, MAP_MSG_DB_NAME_TOO_LONG, TBS_ST_ERROR},           // 14 name too long
    {report::error, MAP_MSG_DB_IN_USE, TBS_ST_ERROR},                  // 15 referenced
    {report::error, MAP_MSG_DB_EXISTS, TBS_ST_ERROR},                  // 16 already exists
    {report::error, MAP_MSG_DB_NO_PERMISSION, TBS_ST_ERROR},           // 17 no permission
};
// The database result is used directly as the row index, so the rows must stay in numeric order.
// This assertion catches a missing or extra row but not two swapped ones.
static_assert(sizeof status_rows / sizeof status_rows[0] == 18);
constexpr int db_result_comm = 13;

}  // namespace

tbs_status_t map_db_report_error(qibinfo* qibh, int db_result) {
    // The cast lets one comparison catch both ends of the range: a result of -1 becomes a very
    // large unsigned number, lands in the branch for unrecognized results, and is still printed
    // there as -1.
    const auto r = static_cast<unsigned>(db_result);
    if (r == 0) return TBS_STATUS_OK;
    const char* name = map_get_any_qib_name(qibh);
    if (r >= sizeof status_rows / sizeof status_rows[0]) {
        error(MAP_MSG_DB_UNRECOGNIZED, static_cast<long>(db_result), name);
        return TBS_ST_ERROR;
    }
    const status_row& row = status_rows[r];
    if (row.kind == report::internal)
        int_error(__FILE__, __LINE__, row.message, name);
    else
        error(row.message, name);
    // A communication failure gets a second message naming the host. The host is only a help to
    // the reader, so a bad handle or a failed lookup leaves it empty and does not change the
    // status returned.
    if (db_result == db_result_comm) {
        const char* host = nullptr;
        const char* local = nullptr;
        if (!map_qibh_ok(qibh) || map_get_fsname(qibh, &host, &local) != TBS_STATUS_OK ||
            host == nullptr)
            host = "";
        imsg_print(IMSG_OK, &_map_qib_msg_table, MAP_MSG_DB_CHECK_LOG, host);
    }
    return row.status;
}

// The file and line are those of the caller, so the trace points at the failing database call and
// not at this helper. Tracing has no effect on the returned status.
tbs_status_t map_db_report_error_trace(qibinfo* qibh, int db_result, const char* subsys,
                                       const char* file, int line) {
    const tbs_status_t st = map_db_report_error(qibh, db_result);
    if (tracing(1, subsys))
        imsg_print_shared(IMSG_TRACE, subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED_AT, file,
                          line);
    return st;
}

// ---- Open and intent ----------------------------------------------------------------

tbs_status_t map_db_open(qibinfo* qibh, int intent) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) {
        error(MAP_MSG_OPEN_TROUBLE, "?");
        return st;
    }
    // The time is stamped even when the database is already open, because map_db_close_idle
    // measures idleness from it. The idle timer, by contrast, is armed here only by a real open.
    qibh->last_use = now();
    // A second open never opens a second database handle; it becomes a change of intent, with the
    // refusals map_update_intent has for a handle in a transaction.
    if (qibh->dbh != nullptr) return map_update_intent(qibh, intent);
    const char* dir = nullptr;
    const char* host = nullptr;
    const char* local = nullptr;
    st = map_get_stg_item_name(qibh, MAP_STG_DB, 0, 1, &dir);
    if (st == TBS_STATUS_OK) st = map_get_fsname(qibh, &host, &local);
    if (st != TBS_STATUS_OK) {
        error(MAP_MSG_OPEN_TROUBLE, map_get_any_qib_name(qibh));
        return st;
    }
    trace_named(2, "opening database for \"%s\"\n", qibh);
    // This has to come before db_open_db, since the library consults its registry client during
    // the open.
    use_same_registry();
    int r = 0;
    {
        // The guard lives for this block only, so the database call and the fields that record its
        // outcome are covered together, and errors are reported after it is gone. On failure dbh
        // stays null, and a later call tries the open again.
        inhibit held;
        db_handle* dbh = nullptr;
        r = db_open_db(host, dir, db_intent(intent), MAP_DB_CLIENT_VERSION, &dbh);
        if (r == DB_OK) {
            qibh->dbh = dbh;
            qibh->intent = intent;
            qibh->area = 0;
            map_db_arm_idle_close(qibh);
        }
    }
    if (r == DB_OK) return TBS_STATUS_OK;
    st = map_db_report_error(qibh, r);
    trace_failure(__FILE__, __LINE__);
    error(MAP_MSG_OPEN_TROUBLE, map_get_any_qib_name(qibh));
    return st;
}

tbs_status_t map_update_intent(qibinfo* qibh, int intent) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Intent 3 counts as 2 when compared, because both already give update access. A handle
    // holding 3 that is asked for 2 has current 2, so only the stored number changes and the
    // database is not called.
    const int current = qibh->intent == 3 ? 2 : qibh->intent;
    if (intent == 3) {
        if (current == 2) {
            qibh->intent = 3;
            return TBS_STATUS_OK;
        }
        // Reaching this point means going from a lower intent up to 3, which needs db_set_intent,
        // and that is not done inside a transaction.
        if (qibh->in_trans) {
            int_error(__FILE__, __LINE__, MAP_MSG_INTENT_IN_TRANS);
            return TBS_ST_ERROR;
        }
    } else {
        if (intent == current) {
            qibh->intent = intent;
            return TBS_STATUS_OK;
        }
        if (qibh->in_trans) {
            if (intent == 1) return TBS_STATUS_OK;  // the write intent stays in force
            int_error(__FILE__, __LINE__, MAP_MSG_INTENT_IN_TRANS);
            return TBS_ST_ERROR;
        }
    }
    // With no database open the intent is only noted. The next map_db_open overwrites it with the
    // intent it is given.
    if (qibh->dbh == nullptr) {
        qibh->intent = intent;
        return TBS_STATUS_OK;
    }
    trace(4, "changing intent\n");
    int r = 0;
    {
        inhibit held;
        // The handle takes the new intent only after the database has accepted it, so a refused
        // change leaves the two in agreement.
        r = db_set_intent(qibh->dbh, db_intent(intent));
        if (r == DB_OK) qibh->intent = intent;
    }
    if (r == DB_OK) return TBS_STATUS_OK;
    st = map_db_report_error(qibh, r);
    trace_failure(__FILE__, __LINE__);
    return st;
}

// ---- Closes ---------------------------------------------------------------------------

tbs_status_t map_db_close(qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Closing a handle that is already closed succeeds, so callers need not test for it first.
    if (qibh->dbh == nullptr) return TBS_STATUS_OK;
    // The count is kept by map_new_open_cursor and map_removed_open_cursor. One missed removal is
    // enough to make every later close of this handle fail here.
    if (qibh->open_cursors > 0) {
        error(MAP_MSG_OPEN_CURSORS, map_get_any_qib_name(qibh));
        return TBS_ST_ERROR;
    }
    if (qibh->in_trans) {
        int_error(__FILE__, __LINE__, MAP_MSG_CLOSE_IN_TRANS, map_get_any_qib_name(qibh));
        return TBS_ST_ERROR;
    }
    trace_named(2, "closing database for \"%s\"\n", qibh);
    int r = 0;
    {
        inhibit held;
        r = db_close_db(qibh->dbh);
        // The fields are cleared whatever db_close_db answered, so the handle counts as closed
        // from here on. That is why a failed close is reported in messages but the function still
        // returns OK.
        qibh->dbh = nullptr;
        qibh->intent = 0;
        qibh->area = 0;
        map_db_disarm_idle_close(qibh);
    }
    if (r != DB_OK) {
        map_db_report_error(qibh, r);
        trace_failure(__FILE__, __LINE__);
        error(MAP_MSG_CLOSE_TROUBLE, map_get_any_qib_name(qibh));
    }
    return TBS_STATUS_OK;
}

// A refused close, for open cursors or a transaction, returns before map_close_resources, so the
// handle keeps its resources along with its open database.
tbs_status_t map_db_close_resources(qibinfo** qibh) {
    const tbs_status_t st = map_db_close(qibh != nullptr ? *qibh : nullptr);
    if (st != TBS_STATUS_OK) return st;
    return map_close_resources(qibh);
}

tbs_status_t map_db_close_qib(qibinfo** qibh) {
    const tbs_status_t st = map_db_close(qibh != nullptr ? *qibh : nullptr);
    if (st != TBS_STATUS_OK) return st;
    return map_unregister_qib(qibh);
}

tbs_status_t map_db_close_all() {
    if (map_qib_list == nullptr) return TBS_STATUS_OK;
    void* data = nullptr;
    for (list_node* n = list_next(map_qib_list, nullptr, &data); n != nullptr;
         n = list_next(map_qib_list, n, &data)) {
        auto* h = static_cast<qibinfo*>(data);
        if (h->dbh == nullptr) continue;
        const tbs_status_t st = map_db_close(h);
        // The first refusal ends the walk, and handles later in the list stay open.
        // map_db_close_idle differs: it passes over a handle that will not close and goes on.
        if (st != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t map_db_close_idle() {
    if (map_qib_list == nullptr) return TBS_STATUS_OK;
    const std::int32_t t = now();
    void* data = nullptr;
    for (list_node* n = list_next(map_qib_list, nullptr, &data); n != nullptr;
         n = list_next(map_qib_list, n, &data)) {
        auto* h = static_cast<qibinfo*>(data);
        // The limit itself does not count as idle: a handle last used exactly
        // MAP_IDLE_SWEEP_SECONDS ago is kept, and one second more makes it eligible.
        if (h->dbh == nullptr || h->in_trans || t - h->last_use <= MAP_IDLE_SWEEP_SECONDS)
            continue;
        if (map_db_close(h) != TBS_STATUS_OK) continue;
        // map_close_resources takes the address of a handle pointer, so it is given a local copy
        // rather than the pointer held by the list.
        qibinfo* cell = h;
        map_close_resources(&cell);
    }
    return TBS_STATUS_OK;
}

qibinfo* map_db_enable_idle_timeout(qibinfo* qibh, int on) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return qibh;
    // Any nonzero request is reduced to 1 before the comparison, so asking for 5 when the setting
    // is already 1 changes nothing and does not restart a running timer.
    const int value = on != 0 ? 1 : 0;
    if (value == qibh->idle_close_on) return qibh;
    inhibit held;
    qibh->idle_close_on = value;
    if (!value)
        map_db_disarm_idle_close(qibh);
    else if (qibh->dbh != nullptr && !qibh->in_trans)
        map_db_arm_idle_close(qibh);
    return qibh;
}

void map_db_tmo_callback(void* arg) {
    auto* qibh = static_cast<qibinfo*>(arg);
    if (!map_qibh_ok(qibh)) return;
    // The timer has fired, so its pointer is dropped before map_db_close gets to
    // map_db_disarm_idle_close, which would otherwise cancel a timer that has already run.
    qibh->idle_timer = nullptr;
    // Testing for a transaction here keeps the timer from raising the internal error that
    // map_db_close reports in that case.
    if (qibh->dbh != nullptr && !qibh->in_trans) map_db_close(qibh);
}

tbs_status_t map_get_dbh(qibinfo* qibh, int open_if_closed, int require_trans,
                         db_handle** dbh) {
    *dbh = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Without open_if_closed a closed handle gives OK and a null *dbh, so such callers must test
    // the pointer. An open made here uses intent 1.
    if (open_if_closed && qibh->dbh == nullptr) {
        st = map_db_open(qibh, 1);
        if (st != TBS_STATUS_OK) return st;
    }
    // This check follows the open, so a call refused for want of a transaction may still have left
    // the database open.
    if (require_trans && !qibh->in_trans) {
        int_error(__FILE__, __LINE__, MAP_MSG_NO_TRANS_FOR_DBH);
        return TBS_ST_ERROR;
    }
    *dbh = qibh->dbh;
    return TBS_STATUS_OK;
}

tbs_status_t map_new_open_cursor(qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st == TBS_STATUS_OK) ++qibh->open_cursors;
    return st;
}

void map_removed_open_cursor(qibinfo* qibh) {
    // The count stops at zero, so a surplus removal cannot drive it negative and hide a cursor
    // opened later.
    if (map_check_qibh(qibh) == TBS_STATUS_OK && qibh->open_cursors > 0) --qibh->open_cursors;
}
