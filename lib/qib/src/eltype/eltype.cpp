// Element-type records that are not served here yet: each read fails with
// 1001 after an internal error naming it.
#include "qib/typeinfo.h"
#include "qib/unavailable.h"

tbs_status_t eltype_get_info(qibinfo*, tbs_dbid_t, std::int32_t* info, int* flag) {
    if (info != nullptr) *info = 0;
    if (flag != nullptr) *flag = 0;
    return qib_unavailable("qib/eltype", "eltype_get_info", __FILE__, __LINE__);
}

tbs_status_t eltype_get_mergetype(qibinfo*, tbs_dbid_t, std::int32_t* mergetype) {
    if (mergetype != nullptr) *mergetype = 0;
    return qib_unavailable("qib/eltype", "eltype_get_mergetype", __FILE__, __LINE__);
}
