// Cleartext construction, first step: the manager found, and for any
// manager but the whole-copy one a new temporary container in the
// cleartext pool.
#include <cstring>

#include "qib/tsop.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"
#include "qib/pool.h"

using namespace tsop_internal;

namespace {

// The operation's name in its messages (the where-is-it step shares them).
constexpr const char* op = "tsop_construct_ver_prep_subr";

}  // namespace

tbs_status_t tsop_construct_ver_prep(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t cltxt_pool,
                                     const tbs_oid_t* ver_oid, const tbs_fstat_db_t* fstat,
                                     int* whole_copy, int name_size, char* mgr_name, int pname_size,
                                     char* tmp_pname) {
    called(op);
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    if (whole_copy == nullptr || mgr_name == nullptr || name_size <= 0 || tmp_pname == nullptr ||
        pname_size <= 0 || ver_oid == nullptr || fstat == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    tmp_pname[0] = '\0';
    *whole_copy = 0;
    int wc = 0;
    tbs_status_t st =
        tsop_find_mgr_name(qibh, eltype, static_cast<std::size_t>(name_size), mgr_name, &wc);
    if (st != TBS_STATUS_OK) return st;
    if (wc) {
        // The source container is the data: nothing to build.
        *whole_copy = 1;
        return TBS_STATUS_OK;
    }
    tbs_fstat_db_t status = *fstat;
    st = pool_create_tmp_cltxt_container(qibh, cltxt_pool, ver_oid, &status, pname_size, tmp_pname);
    if (st != TBS_STATUS_OK) tmp_pname[0] = '\0';
    return st;
}
