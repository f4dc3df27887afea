// The pathname of a pool's directory.  A source of its own: the handle
// layer's tests stand it in while they take the rest of the pool module.
#include <string>

#include "common/query_frame.h"
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "qib/pool.h"
#include "tbs/status.h"

tbs_status_t pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(pool_int::subsys, "pool_get_pname");
    if ((st = pool_int::check_pool(qibh, pool, "pool_get_pname", __LINE__)) != TBS_STATUS_OK)
        return st;
    qib_query::frame f(qibh, pool_int::subsys, "pool_get_pname", "lib/qib/pool");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::string dir;
    if ((st = pool_int::pool_dir(qibh, pool, relative, &dir)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = pool_int::copy_out(dir, size, buf)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    return f.end(__LINE__);
}
