// The storage directory's identity files, read through the handle layer,
// with the entries' own names traced.
#include "qib/qib_ob_stg.h"

#include "common/query_frame.h"
#include "qib/map.h"
#include "tbs/log.h"

tbs_status_t qib_ob_stg_pname_to_qib_uuid(const char* stg_pname, tbs_uuid_t* uuid) {
    qib_query::called("qib", "qib_ob_stg_pname_to_qib_uuid");
    return map_stg_pname_to_qib_uuid(stg_pname, uuid);
}

tbs_status_t qib_ob_stg_pname_to_replica_uuid(const char* stg_pname, tbs_uuid_t* uuid) {
    qib_query::called("qib", "qib_ob_stg_pname_to_replica_uuid");
    return map_stg_pname_to_replica_uuid(stg_pname, uuid);
}
