// Trigger-type records that are not served here yet: the read fails with
// 1001 after an internal error naming it; the free has nothing to free.
#include "qib/typeinfo.h"
#include "qib/unavailable.h"

tbs_status_t trtype_get_info(qibinfo*, tbs_dbid_t, int, qib_trtype_info_t* info) {
    if (info != nullptr) *info = qib_trtype_info_t{};
    return qib_unavailable("qib/trtype", "trtype_get_info", __FILE__, __LINE__);
}

tbs_status_t trtype_free_info(qib_trtype_info_t* info) {
    if (info != nullptr) *info = qib_trtype_info_t{};
    return 0;
}
