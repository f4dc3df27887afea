// The protection of one container, from its object's file status and
// effective ACL.  A file of its own, so that a test can stand in for it.
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "qib/map_perm.h"
#include "tbs/acl.h"
#include "tbs/status.h"

using namespace pool_int;

tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t obj,
                                           const qib_eacl_obj_mappable_t* eacl,
                                           const char* rel) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (rel == nullptr) return bad_args("pool_fix_container_protection", __LINE__, TBS_ST_EINVAL);
    tbs_fstat_db_t fstat{};
    if ((st = map_obj_get_fstat_db_no_perm(qibh, obj, &fstat)) != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t creds = owner_creds(fstat.owner, fstat.group);
    std::int32_t level = 0;
    int flag = 0;
    if ((st = acl_flag(qibh, &level, &flag)) != TBS_STATUS_OK) return st;
    qib_eacl_obj_mappable_t computed = qib_eacl_obj_mappable_t_NULL;
    if (flag != 0 && eacl == nullptr) {
        if ((st = pool_eacl_from_obj(qibh, obj, nullptr, 0, &computed)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_NO_EACL, rel, tbs_strerror(st));
            pool_log_problematic_container(rel);
            return st;
        }
        eacl = &computed;
    }
    st = pool_fix_container_protection_array(qibh, STG_AREA_HEAP, 1, &pool, &creds, fstat.mode,
                                             flag, level, eacl, &rel);
    if (computed.obj_acl.acl != nullptr) tbs_sid_acl_free(&computed.obj_acl.acl);
    return st;
}
