// Where a version's cleartext is: the source container itself for a
// whole-copy manager.  Nothing is created.
#include "qib/tsop.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

tbs_status_t tsop_get_use_src_cont(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t /*cltxt_pool*/,
                                   int /*reserved*/, int* use_src) {
    constexpr const char* op = "tsop_construct_ver_prep_subr";
    called(op);
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    if (use_src == nullptr) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    *use_src = 0;
    char mgr[TSOP_PNAME_SIZE] = "";
    int wc = 0;
    const tbs_status_t st = tsop_find_mgr_name(qibh, eltype, sizeof mgr, mgr, &wc);
    if (st != TBS_STATUS_OK) return st;
    *use_src = wc;
    return TBS_STATUS_OK;
}
