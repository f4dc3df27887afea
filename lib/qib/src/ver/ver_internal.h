// The version module's frame and the pieces its sources share.
#pragma once

#include "common/info_frame.h"
#include "common/query_frame.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/map_cache.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace ver_internal {

inline constexpr qib_info::mtypes VERSION{8, 3, 6};

inline bool is_version(qib_mtype_t m) {
    return m == 8 || m == 3 || m == 6;
}

// The version frame: the check of a version argument runs only while the
// module is traced.
class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query, const char* source)
        : qib_query::frame(qibh, VER_SUBSYS, query, source) {}

    // Steps 1 and 2.
    tbs_status_t enter() {
        qib_query::called(subsys_, query_);
        return start();
    }
    // Steps 1 to 3 for a query of one version.
    tbs_status_t enter(tbs_dbid_t ver, int line) {
        const tbs_status_t st = enter();
        return st != TBS_STATUS_OK ? st : check(ver, line);
    }
    // Step 3 for one version.
    tbs_status_t check(tbs_dbid_t ver, int line) {
        if (!qib_query::tracing(subsys_, 1)) return TBS_STATUS_OK;
        return check_always(ver, line);
    }
    tbs_status_t check_always(tbs_dbid_t ver, int line) {
        if (ver == 0)
            return fail(qib_query::bad_args(subsys_, query_, source_, line, TBS_ST_ERROR), line);
        qib_mtype_t m = 0;
        tbs_status_t st = map_obj_get_mtype(qibh_, ver, &m);
        if (st != TBS_STATUS_OK) return fail(st, line);
        if (!is_version(m))
            return fail(qib_query::not_supported(subsys_, query_, m, source_, line), line);
        return TBS_STATUS_OK;
    }
    tbs_status_t check_all(int n, const tbs_dbid_t* vers, int line) {
        if (!qib_query::tracing(subsys_, 1)) return TBS_STATUS_OK;
        for (int i = 0; i < n; ++i) {
            const tbs_status_t st = check_always(vers[i], line);
            if (st != TBS_STATUS_OK) return st;
        }
        return TBS_STATUS_OK;
    }
    // A status of a called operation: 0 ends the transaction.
    tbs_status_t done(tbs_status_t st, int line) {
        if (st != TBS_STATUS_OK) return fail(st, line);
        return end(line);
    }
};

inline tbs_status_t bad_args(const char* source, const char* query, int line,
                             tbs_status_t status = TBS_ST_ERROR) {
    qib_query::called(VER_SUBSYS, query);
    return qib_query::bad_args(VER_SUBSYS, query, source, line, status);
}

// The internal error "Unexpected error."; 1001.
inline tbs_status_t unexpected(const char* source, int line) {
    tbs_log_int_error(VER_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

inline tbs_status_t too_small(const char* source, int line) {
    tbs_log_int_error(VER_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source, line,
                      nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// The number in an open transaction: 1002 for a checked-out version.
inline tbs_status_t ver_num_in(frame& f, tbs_dbid_t ver, qib_ver_num_t* num, int* db_result) {
    std::int32_t n = 0;
    int r = db_ver_get_ver_num(f.dbh(), ver, &n);
    *db_result = r;
    if (r != DB_OK) return -1;
    *num = static_cast<qib_ver_num_t>(n);
    if (*num != VER_NUM_NONE) return TBS_STATUS_OK;
    tbs_dbid_t ckout = 0;
    r = db_ver_get_ckout(f.dbh(), ver, &ckout);
    *db_result = r;
    if (r == DB_OK) return TBS_ST_NOT_FOUND;
    if (r == DB_NOT_FOUND) return TBS_STATUS_OK;
    return -1;
}

}  // namespace ver_internal
