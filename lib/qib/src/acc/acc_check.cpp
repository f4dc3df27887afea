// The checks of the caller on one object that are not served here yet:
// each fails with 1001 after an internal error naming it and allows
// nothing.
#include "qib/acc.h"
#include "qib/unavailable.h"

namespace {

tbs_status_t refused(int* flag, const char* call, int line) {
    if (flag != nullptr) *flag = 0;
    return qib_unavailable("qib/acc", call, __FILE__, line);
}

}  // namespace

tbs_status_t acc_check_get_rolemap(qibinfo*, tbs_dbid_t, qib_mtype_t, int, int* allowed) {
    return refused(allowed, "acc_check_get_rolemap", __LINE__);
}

tbs_status_t acc_check_mkrolemap(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int* allowed) {
    return refused(allowed, "acc_check_mkrolemap", __LINE__);
}

tbs_status_t acc_check_mktype(qibinfo*, qib_mtype_t, tbs_dbid_t) {
    return refused(nullptr, "acc_check_mktype", __LINE__);
}

tbs_status_t acc_check_obj_readability(qibinfo*, tbs_dbid_t, std::int32_t, int, int* readable) {
    return refused(readable, "acc_check_obj_readability", __LINE__);
}

tbs_status_t acc_check_obj_visibility(qibinfo*, tbs_dbid_t, std::int32_t, int, int* visible) {
    return refused(visible, "acc_check_obj_visibility", __LINE__);
}
