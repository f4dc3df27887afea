// The read frame of the object-information operations.
#include "common/info_frame.h"

#include "qib/map_cache.h"
#include "tbs/status.h"

namespace qib_info {

// Supplies the steps that surround the database call of a read operation. enter opens the
// transaction, check tests an object argument, and quiet, reported or quiet_status turns the
// outcome into an end or an abort. A step that fails has already closed the transaction, so the
// caller just returns its status. The object test stands apart from the class because the cursor
// frame runs it too.
tbs_status_t check_obj(qibinfo* qibh, const char* subsys, const char* op, const char* source,
                       int line, tbs_dbid_t obj, const mtypes& accepted) {
    if (obj == 0) return qib_query::bad_args(subsys, op, source, line, TBS_ST_ERROR);
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, obj, &m);
    if (st != TBS_STATUS_OK) return st;
    if (!accepted.has(m)) return qib_query::not_supported(subsys, op, m, source, line);
    return TBS_STATUS_OK;
}

tbs_status_t read_frame::enter(int line, int area) {
    called(subsys_, query_);
    const tbs_status_t st = start(area);
    // A failed start leaves no open handle, so the tail only traces here and has nothing to abort.
    if (st != TBS_STATUS_OK) return fail(st, line);
    return TBS_STATUS_OK;
}

tbs_status_t read_frame::check(tbs_dbid_t obj, const mtypes& accepted, int line) {
    const tbs_status_t st = check_obj(qibh_, subsys_, query_, source_, line, obj, accepted);
    if (st != TBS_STATUS_OK) return fail(st, line);
    return TBS_STATUS_OK;
}

tbs_status_t read_frame::quiet(int db_result, int line) {
    if (db_result == DB_OK) return end(line);
    if (db_result == DB_NOT_FOUND) {
        const tbs_status_t st = end(line);
        // A failing end outranks not-found, so TBS_ST_NOT_FOUND also tells the caller that the
        // transaction ended properly.
        return st != TBS_STATUS_OK ? st : TBS_ST_NOT_FOUND;
    }
    return fail_db(db_result, line);
}

tbs_status_t read_frame::reported(int db_result, int line) {
    if (db_result == DB_OK) return end(line);
    return fail_db(db_result, line);
}

tbs_status_t read_frame::quiet_status(tbs_status_t status, int line) {
    if (status == TBS_STATUS_OK) return end(line);
    if (status == TBS_ST_NOT_FOUND) {
        const tbs_status_t st = end(line);
        return st != TBS_STATUS_OK ? st : TBS_ST_NOT_FOUND;
    }
    // The status is already a mapped one, so it takes fail and not fail_db, which expects a
    // database result.
    return fail(status, line);
}

tbs_status_t read_frame::bad_args(int line, tbs_status_t status) const {
    return qib_query::bad_args(subsys_, query_, source_, line, status);
}

}  // namespace qib_info
