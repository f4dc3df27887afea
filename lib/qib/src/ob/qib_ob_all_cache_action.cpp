// The cache-action entry until the public entry frame comes: it does
// nothing and says so.  The entry frame passes the action on to the
// handles' caches and to view_clnt_cache_all_action of the view client.
#include "qib/qib_ob_cache.h"

#include "tbs/status.h"

tbs_status_t qib_ob_all_cache_action(qibinfo* qibh, qib_cache_actn_t action, tbs_boolean_t flag) {
    (void)qibh;
    (void)action;
    (void)flag;
    return TBS_ST_ERROR;
}
