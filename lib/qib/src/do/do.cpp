// Derived-object operations that are not served here yet: each fails with
// 1001 after an internal error naming it.
#include "qib/do.h"

#include "qib/unavailable.h"

namespace {

constexpr const char* subsys = "qib/do";

}  // namespace

tbs_status_t do_get_idstr(qibinfo*, tbs_dbid_t, int, char*) {
    return qib_unavailable(subsys, "do_get_idstr", __FILE__, __LINE__);
}

tbs_status_t do_get_data(qibinfo*, tbs_dbid_t, int, int, char*) {
    return qib_unavailable(subsys, "do_get_data", __FILE__, __LINE__);
}
