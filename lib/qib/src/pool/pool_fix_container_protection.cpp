// The protection of one container, from its object's file status and
// effective ACL.  A file of its own, so that a test can stand in for it.
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "tbs/status.h"

using namespace pool_int;

tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t obj,
                                           const qib_eacl_obj_mappable_t* eacl,
                                           const char* rel) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (rel == nullptr) return bad_args("pool_fix_container_protection", __LINE__, TBS_ST_EINVAL);
    protection_inputs in;
    if ((st = protection_inputs_of(qibh, obj, eacl, rel, &in)) != TBS_STATUS_OK) return st;
    return pool_fix_container_protection_array(qibh, STG_AREA_HEAP, 1, &pool, &in.creds,
                                               in.fstat.mode, in.flag, in.level, in.eacl, &rel);
}
