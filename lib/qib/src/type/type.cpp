// Type queries that are not served here yet: each fails with 1001 after an
// internal error naming it.
#include "qib/type.h"

#include "qib/unavailable.h"

namespace {

constexpr const char* subsys = "qib/type";

}  // namespace

tbs_status_t type_lookup(qibinfo*, qib_mtype_t, const char*, int, tbs_dbid_t* type) {
    if (type != nullptr) *type = 0;
    return qib_unavailable(subsys, "type_lookup", __FILE__, __LINE__);
}

tbs_status_t type_get_supertype(qibinfo*, tbs_dbid_t, tbs_dbid_t* supertype) {
    if (supertype != nullptr) *supertype = 0;
    return qib_unavailable(subsys, "type_get_supertype", __FILE__, __LINE__);
}

tbs_status_t type_has_supertype(qibinfo*, tbs_dbid_t, tbs_dbid_t, int* flag) {
    if (flag != nullptr) *flag = 0;
    return qib_unavailable(subsys, "type_has_supertype", __FILE__, __LINE__);
}

tbs_status_t type_get_root_type(qibinfo*, tbs_dbid_t, tbs_dbid_t* root) {
    if (root != nullptr) *root = 0;
    return qib_unavailable(subsys, "type_get_root_type", __FILE__, __LINE__);
}
