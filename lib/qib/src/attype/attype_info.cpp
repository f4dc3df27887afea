// Attribute-type value information that is not served here yet: the read
// fails with 1001 after an internal error naming it; nothing compares as
// the same.
#include "qib/typeinfo.h"
#include "qib/unavailable.h"

tbs_status_t attype_get_info(qibinfo*, tbs_dbid_t, int, qib_attype_vinfo_t* info) {
    if (info != nullptr) *info = qib_attype_vinfo_t{};
    return qib_unavailable("qib/attype", "attype_get_info", __FILE__, __LINE__);
}

void attype_free_info(qib_attype_vinfo_t* info) {
    if (info != nullptr) *info = qib_attype_vinfo_t{};
}

bool attype_cmp_info(const qib_attype_vinfo_t*, const qib_attype_vinfo_t*) {
    return false;
}
