// The handle layer's feature-level getter as this module needs it while the
// handle layer has none of its own: the level that the outermost
// transaction start of the handle read with the repository object.  It is
// weak, so that the handle layer's own getter, with its refresh rules,
// takes its place as soon as it is linked.
#include "qib/map_db.h"
#include "utl/utl_internal.h"

__attribute__((weak)) tbs_status_t map_get_feature_level(qibinfo* qibh, std::int32_t* level) {
    if (level != nullptr) *level = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    db_handle* dbh = nullptr;
    st = map_db_start_trans(qibh, DB_AREA_OBJECTS, 1, &dbh);
    if (st != TBS_STATUS_OK) return st;
    if (level != nullptr) *level = qibh->feature_level;
    return map_db_end_trans(qibh, &dbh);
}
