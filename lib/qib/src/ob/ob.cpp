// Repository-wide facts of a qib.
#include "qib/ob.h"

#include "db/db_qib.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "tbs/status.h"
#include "uuidgen/uuidgen.h"

namespace {

constexpr const char* subsys = "qib/ob";

bool tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(subsys, level) != 0;
}

// The failure of a query: the traces, the database result mapped and
// reported, the query's own level aborted.
tbs_status_t failed(qibinfo* qibh, db_handle** dbh, const char* query, int db_result, int line) {
    if (tracing(1))
        imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, query,
                          __FILE__, line);
    const tbs_status_t st = map_db_report_error_trace(qibh, db_result, subsys, __FILE__, line);
    if (*dbh != nullptr) map_db_abort_trans(qibh, dbh);
    return st;
}

}  // namespace

tbs_status_t ob_gen_oid(qibinfo* /*qibh*/, tbs_oid_t* oid) {
    const tbs_status_t st = tbs_uuid_gen(oid);
    if (st != TBS_STATUS_OK) *oid = tbs_oid_t{};
    return st;
}

int ob_remote_privileged_allowed(qibinfo* qibh) {
    if (map_is_replaying(qibh)) return 1;
    tbs_dbid_t repository = 0;
    std::uint32_t flags = 0;
    if (map_get_wk_obj(qibh, 1, &repository) != TBS_STATUS_OK || repository == 0 ||
        map_obj_get_flags(qibh, repository, &flags) != TBS_STATUS_OK)
        return 1;
    return (flags & OB_FLAG_NO_REMOTE_PRIVILEGED) != 0 ? 0 : 1;
}

tbs_status_t ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (tracing(3))
        imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table, QIB_MSG_CALLED,
                          "ob_get_min_client_flevel");
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    if (fl < 7) return TBS_STATUS_OK;
    db_handle* dbh = nullptr;
    if ((st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh)) != TBS_STATUS_OK)
        return st;
    std::int32_t got = 0;
    const int r = db_qib_get_min_client_fl(dbh, &got);
    if (r != DB_OK) return failed(qibh, &dbh, "ob_get_min_client_flevel", r, __LINE__);
    if ((st = map_db_end_trans(qibh, &dbh)) != TBS_STATUS_OK) {
        if (dbh != nullptr) map_db_abort_trans(qibh, &dbh);
        return st;
    }
    *level = got;
    return TBS_STATUS_OK;
}
