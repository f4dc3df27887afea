// Event operations that are not served here yet: each fails with 1001
// after an internal error naming it.
#include "qib/event.h"

#include "qib/unavailable.h"

namespace {

constexpr const char* subsys = "qib/event";

}  // namespace

tbs_status_t event_get_info(qibinfo*, tbs_dbid_t, stg_area, qib_event_info_t*) {
    return qib_unavailable(subsys, "event_get_info", __FILE__, __LINE__);
}

tbs_status_t event_info_free(qibinfo*, qib_event_info_t*) {
    return qib_unavailable(subsys, "event_info_free", __FILE__, __LINE__);
}

tbs_status_t event_realloc(qibinfo*, qib_event_info_t*, stg_area, int) {
    return qib_unavailable(subsys, "event_realloc", __FILE__, __LINE__);
}
