// Version queries that are not served here yet: each fails with 1001 after
// an internal error naming it.
#include "qib/ver.h"

#include "qib/unavailable.h"

namespace {

constexpr const char* subsys = "qib/ver";

}  // namespace

tbs_status_t ver_ckout_get_info(qibinfo*, tbs_dbid_t, qib_ckout_info_t*) {
    return qib_unavailable(subsys, "ver_ckout_get_info", __FILE__, __LINE__);
}

tbs_status_t ver_get_idstr(qibinfo*, tbs_dbid_t, int, char*) {
    return qib_unavailable(subsys, "ver_get_idstr", __FILE__, __LINE__);
}

tbs_status_t ver_get_data_pname(qibinfo*, tbs_dbid_t, const tbs_oid_t*, tbs_dbid_t, int, int,
                                char*) {
    return qib_unavailable(subsys, "ver_get_data_pname", __FILE__, __LINE__);
}

tbs_status_t ver_check_modmaster(qibinfo*, tbs_dbid_t, int* conflict) {
    if (conflict != nullptr) *conflict = 0;
    return qib_unavailable(subsys, "ver_check_modmaster", __FILE__, __LINE__);
}
