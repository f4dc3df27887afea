// The frame of the read queries.
#include "common/query_frame.h"

#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace qib_query {

// Carries the tracing and error helpers of the read queries and the life of their transaction.
// start puts the handle in dbh_, and end, abort and both failure tails clear it, so null means
// that nothing is open. The destructor's abort therefore acts only on a query that returned
// without closing its level.
bool tracing(const char* subsys, int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(subsys, level) != 0;
}

void called(const char* subsys, const char* query) {
    // Above 2 means at least 3, so this is the same condition as tracing(subsys, 3).
    if (imsg_get_desired_verbosity() > 2 && imsg_should_trace(subsys, 3) != 0)
        imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table, QIB_MSG_CALLED, query);
}

tbs_status_t bad_args(const char* subsys, const char* query, const char* file, int line,
                      tbs_status_t status) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, file, line, nullptr,
                      query);
    return status;
}

const char* mtype_word(qib_mtype_t mtype) {
    return utl_mtype_to_str(mtype);
}

tbs_status_t not_supported(const char* subsys, const char* query, qib_mtype_t mtype,
                           const char* file, int line) {
    tbs_log_int_error(subsys, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, file, line, nullptr,
                      query, mtype_word(mtype));
    return TBS_ST_ERROR;
}

tbs_status_t frame::start(int area) {
    dbh_ = nullptr;
    const tbs_status_t st = map_db_start_trans(qibh_, area, DB_INTENT_READ, &dbh_);
    // Cleared again so that a later abort cannot act on a handle from a failed start.
    if (st != TBS_STATUS_OK) dbh_ = nullptr;
    return st;
}

tbs_status_t frame::end(int line) {
    const tbs_status_t st = map_db_end_trans(qibh_, &dbh_);
    // Cleared even when the end fails, so neither abort nor the destructor touches this level
    // again.
    dbh_ = nullptr;
    if (st != TBS_STATUS_OK) traces(false, line);
    return st;
}

void frame::traces(bool not_found, int line) const {
    if (!tracing(subsys_, 1)) return;
    imsg_print_shared(IMSG_TRACE, subsys_, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, query_,
                      source_, line);
    if (not_found)
        imsg_print_shared(IMSG_TRACE, subsys_, &_qib_qib_msg_table, QIB_MSG_ABORT_NOT_FOUND,
                          query_);
}

tbs_status_t frame::fail_db(int db_result, int line) {
    traces(db_result == DB_NOT_FOUND, line);
    // The result is mapped and reported while the level is still open; the abort comes after and
    // cannot change the status returned.
    const tbs_status_t st = map_db_report_error_trace(qibh_, db_result, subsys_, source_, line);
    abort();
    return st;
}

tbs_status_t frame::fail(tbs_status_t status, int line) {
    // Only traces are written here; unlike fail_db, this tail reports no error of its own.
    traces(status == TBS_ST_NOT_FOUND, line);
    abort();
    return status;
}

void frame::abort() {
    if (dbh_ != nullptr) map_db_abort_trans(qibh_, &dbh_);
    dbh_ = nullptr;
}

}  // namespace qib_query
