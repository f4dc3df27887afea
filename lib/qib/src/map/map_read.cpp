// What the getters share: the entry trace, the argument check, the read
// transaction with its failure tail, and the caller's side of the ACL
// checks.
#include "db/db.h"
#include "map_internal.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_priv.h"
#include "tbs/status.h"

namespace map_internal {

// Gives the getters a common way to trace their entry, report bad arguments, run a read
// transaction and decide whether ACLs apply to the caller. A read_txn runs from start to end, and
// a failure in either goes through tail, which traces it, picks the status and aborts. The
// destructor aborts what is still open, so an early return leaves no transaction behind.
void trace_named(int level, const char* format, qibinfo* qibh) {
    // The name is worked out only when it will be printed, since map_get_any_qib_name may have to
    // ask the registry.
    if (tracing(level))
        imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, format, -1, map_get_any_qib_name(qibh));
}

void called(const char* getter) {
    if (tracing(3))
        imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_CALLED, getter);
}

tbs_status_t bad_args(const char* getter) {
    // The file and line are those of this helper, so the getter's name is what locates the bad
    // call.
    tbs_int_error(__FILE__, __LINE__, TBS_MSG_INVALID_ARGS, getter);
    return TBS_ST_ERROR;
}

read_txn::~read_txn() {
    abort();
}

void read_txn::abort() {
    // Clearing dbh_ makes a second abort do nothing, as when the destructor runs after tail.
    if (dbh_ != nullptr) map_db_abort_trans(qibh_, &dbh_);
    dbh_ = nullptr;
}

tbs_status_t read_txn::start(int line) {
    const tbs_status_t st = map_db_start_trans(qibh_, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh_);
    if (st != TBS_STATUS_OK) {
        // Nothing was started, so the handle is cleared before tail calls abort.
        dbh_ = nullptr;
        return tail(st, -1, line);
    }
    return TBS_STATUS_OK;
}

tbs_status_t read_txn::end(int line) {
    const tbs_status_t st = map_db_end_trans(qibh_, &dbh_);
    return st != TBS_STATUS_OK ? tail(st, -1, line) : TBS_STATUS_OK;
}

tbs_status_t read_txn::tail(tbs_status_t st, int db_result, int line) {
    if (tracing(1)) {
        imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, getter_,
                          file_, line);
        if (db_result == DB_NOT_FOUND || st == TBS_ST_NOT_FOUND)
            imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, &_qib_qib_msg_table,
                              QIB_MSG_ABORT_NOT_FOUND, getter_);
    }
    // A db_result of 0 or more is a database result, and its report supplies the status. The -1
    // passed by start and end keeps st as given.
    if (db_result >= 0) st = map_db_report_error_trace(qibh_, db_result, MAP_SUBSYS, file_, line);
    abort();
    return st;
}

tbs_status_t acls_apply(qibinfo* qibh, qib_mtype_t mtype, bool* apply) {
    *apply = false;
    int enforced = 0;
    const tbs_status_t st = acc_check_acls_enforced(qibh, mtype, &enforced);
    if (st != TBS_STATUS_OK) return st;
    if (!enforced || map_is_replaying(qibh)) return TBS_STATUS_OK;
    // A repository server passes its own checks only outside any request;
    // inside one it decides for the request's caller.
    if (map_get_is_server() && !qib_caller_in_request()) return TBS_STATUS_OK;
    *apply = !map_is_privileged_local_in_recovery(qibh);
    return TBS_STATUS_OK;
}

tbs_status_t caller_whole(credutl_whole_credentials_t* whole) {
    const qib_caller_t* caller = qib_caller_current();
    if (!caller->nobody) {
        *whole = caller->whole;
        return TBS_STATUS_OK;
    }
    // A caller without credentials is acceptable only inside a request, where it becomes the
    // nobody user and group. Outside one it is a failure.
    if (!caller->in_request) return TBS_ST_ERROR;
    *whole = credutl_whole_credentials_t{};
    whole->user_sid = CREDUTL_SID_NOBODY;
    whole->group_sid = CREDUTL_SID_NOBODY;
    return TBS_STATUS_OK;
}

bool caller_and_qib_local(qibinfo* qibh) {
    // Both halves are needed: a local caller working on a qib of another host does not count.
    return qib_caller_current()->local && map_is_local_qib(qibh);
}

}  // namespace map_internal
