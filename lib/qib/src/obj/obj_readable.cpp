// Whether the caller may read an object: without a check below feature
// level 8 or with ACL enforcement below 2, else by the access layer's read
// check.  On its own, so that what calls it can stand it in.
#include "obj_internal.h"
#include "qib/acc.h"
#include "qib/map_perm.h"
#include "qib/obj_access.h"
#include "tbs/status.h"

using namespace obj_internal;

namespace {

// ACLs exist from this feature level on.
constexpr std::int32_t acl_level = 8;
// ACL enforcement from which reads are checked.
constexpr std::int32_t read_checked_enforcement = 2;

}  // namespace

tbs_status_t obj_is_readable(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_is_readable");
    if (flag == nullptr) return bad_args("obj_is_readable", __LINE__);
    *flag = 0;
    std::int32_t fl = 0, enforcement = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    if (fl >= acl_level && (st = map_get_acl_enforcement(qibh, &enforcement)) != TBS_STATUS_OK)
        return st;
    if (fl < acl_level || enforcement < read_checked_enforcement) {
        *flag = 1;
        return TBS_STATUS_OK;
    }
    frame f(qibh, "obj_is_readable");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    const tbs_status_t check = acc_check_obj_readability(qibh, obj, kind, 1, flag);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return check;
}

