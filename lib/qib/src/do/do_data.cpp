// The path name of a derived object's data (its own source, so that a
// program may stand in for it without the rest of the module).
#include "db/db_obj.h"
#include "do_internal.h"
#include "qib/map_cache.h"
#include "qib/pool.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "tbs/status.h"

using do_internal::DERIVED;
using qib_info::read_frame;

namespace {

constexpr const char* source = "lib/qib/src/do/do_data.cpp";

}  // namespace

tbs_status_t do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int relative, int size, char* buf) {
    read_frame f(qibh, DO_SUBSYS, "do_get_data", source);
    if (buf == nullptr || size <= 0 || dobj == 0) {
        qib_info::called(DO_SUBSYS, "do_get_data");
        return f.bad_args(__LINE__);
    }
    buf[0] = '\0';
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dobj, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (m == 6) return f.quiet_status(ver_get_data(qibh, dobj, relative, size, buf), __LINE__);
    if (!DERIVED.has(m)) {
        qib_query::not_supported(DO_SUBSYS, "do_get_data", m, source, __LINE__);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    int kind = 0;
    tbs_dbid_t pool = 0, container = 0;
    if ((st = do_internal::locn_info(qibh, &kind, dobj, &pool, &container)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Data in a view, or none: no path here.
    if (kind != 1 || container == 0) return f.quiet_status(TBS_ST_NOT_FOUND, __LINE__);
    char dir[DO_TEXT_SIZE], leaf[DO_TEXT_SIZE];
    if ((st = pool_get_pname(qibh, pool, relative, sizeof dir, dir)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    const int r = db_container_get_pname(f.dbh(), container, sizeof leaf, leaf);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = utl_concat_pname(dir, leaf, static_cast<std::size_t>(size), buf)) != TBS_STATUS_OK) {
        buf[0] = '\0';
        return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

