// Policy reads that are not served here yet: the read fails with 1001 after
// an internal error naming it; the free releases what a record holds.
#include "qib/policy.h"

#include "qib/unavailable.h"
#include "tbs/acl.h"

tbs_status_t policy_get_info(qibinfo*, tbs_dbid_t, int, qib_policy_info_t* info) {
    if (info != nullptr) *info = qib_policy_info_t{};
    return qib_unavailable("qib/policy", "policy_get_info", __FILE__, __LINE__);
}

void policy_free_info(qib_policy_info_t* info) {
    if (info == nullptr) return;
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    *info = qib_policy_info_t{};
}
