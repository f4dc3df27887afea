// What the sources of the repository-wide queries share: their message
// table and the frame of their queries.
#pragma once

#include "common/query_frame.h"
#include "db/db_admin.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/ob.h"

// Messages of "qib/ob" (0-based indexes; catalog numbers are the indexes
// plus one).
extern const imsg_msg_table _ob_qib_msg_table;
enum : int {
    OB_MSG_TRANS_INCONSISTENT = 10,
    OB_MSG_NOT_LOCKED_CONSISTENTLY = 11,
    OB_MSG_QIB_LOCKED_SOME = 12,
    OB_MSG_QIB_LOCKED = 13,
    OB_MSG_QIB_UNLOCKED = 14,
    OB_MSG_MAIN_AREA_LOCKED = 15,
    OB_MSG_MAIN_AREA_UNLOCKED = 16,
    OB_MSG_DO_AREA_LOCKED = 17,
    OB_MSG_DO_AREA_UNLOCKED = 18,
    OB_MSG_UNLOCK_ADVICE = 19,
    OB_MSG_NO_ADMIN_QIB = 60,   // "Unable to access administrative QIB "%s" of QIB "%s"."
    OB_MSG_NO_ADMIN_OF = 61,    // "Unable to determine administrative QIB of QIB "%s"."
    OB_MSG_NO_CLIENT_QIB = 71,  // "Unable to access client QIB "%s" of QIB "%s"."
    OB_MSG_NO_CLIENT_OF = 72,   // "Unable to determine client QIB of QIB "%s"."
    OB_MSG_NO_EVIL_TWIN_SEARCH = 99,
    OB_MSG_MTYPE_NOT_AVAILABLE = 106,
    OB_MSG_COUNT = 107,
};

namespace ob_internal {

// A query's frame in "qib/ob".
class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query) : qib_query::frame(qibh, OB_SUBSYS, query, __FILE__) {}
};

inline void called(const char* query) {
    qib_query::called(OB_SUBSYS, query);
}

// The view a scan selects by uuid: dbid 0 for every view (a null or null
// uuid); a uuid the qib does not know sets *missing (the scan then ends,
// closed, with 0).  A database result.
inline int selected_view(db_handle* dbh, const tbs_uuid_t* view, tbs_dbid_t* dbid, bool* missing) {
    const tbs_uuid_t none{};
    *dbid = 0;
    if (view == nullptr || tbs_uuid_eq(view, &none)) return DB_OK;
    const int r = db_view_find(dbh, view, dbid);
    if (r != DB_NOT_FOUND) return r;
    *missing = true;
    return DB_OK;
}

// The meta-type bound of the qib's feature level: 1001 with message 106
// for a meta-type at or above it.
tbs_status_t check_mtype(qibinfo* qibh, qib_mtype_t mtype, std::int32_t* feature_level);

}  // namespace ob_internal
