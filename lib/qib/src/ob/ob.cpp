// Repository-wide facts of a qib.
#include "qib/ob.h"

#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "uuidgen/uuidgen.h"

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
