// Whether the caller may change the containers of a pool: only locks can
// stop it.  A cleartext pool's containers are a cache of what the source
// pools hold, so a lock on the qib does not stop them; a lock on the
// cleartext pool itself does.
#include "acc/acc_frame.h"
#include "qib/acc.h"
#include "qib/map_cache.h"
#include "qib/pool.h"
#include "tbs/status.h"

tbs_status_t acc_check_modpool_data(qibinfo* qibh, tbs_dbid_t pool) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t creds{};
    if ((st = acc_internal::caller_creds(&creds)) != TBS_STATUS_OK) return st;
    std::int32_t kind = 0;
    if ((st = pool_get_poolkind(qibh, pool, &kind)) != TBS_STATUS_OK) return st;
    if (kind != POOL_KIND_CLEARTEXT)
        return acc_internal::check_locks_of(qibh, 0, &creds, {{pool, 0}});
    acc_empty_lock_objs();
    if ((st = acc_add_lock_obj(pool)) != TBS_STATUS_OK) return st;
    return acc_check_locks(qibh, 0, &creds);
}
