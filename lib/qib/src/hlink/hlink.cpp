// Hyperlink operations that are not served here yet: each fails with 1001
// after an internal error naming it.
#include "qib/hlink.h"

#include "qib/unavailable.h"

namespace {

constexpr const char* subsys = "qib/hlink";

}  // namespace

tbs_status_t hlink_hlinkh_get_info(qibinfo*, tbs_dbid_t, stg_area, int, qib_hlink_info_t* info) {
    if (info != nullptr) *info = qib_hlink_info_t{};
    return qib_unavailable(subsys, "hlink_hlinkh_get_info", __FILE__, __LINE__);
}

void hlink_free_hlink_info(qib_hlink_info_t* info) {
    if (info != nullptr) *info = qib_hlink_info_t{};
}

