// State types: the predefined state type a state belongs to.
#include "qib/state.h"

#include "common/info_frame.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/state/state.cpp";

}  // namespace

tbs_status_t state_get_sttype_wkobj(qibinfo* qibh, tbs_dbid_t state, int* index) {
    qib_info::read_frame f(qibh, STATE_SUBSYS, "state_get_sttype_wkobj", source);
    if (qibh == nullptr || state == 0 || index == nullptr) {
        qib_info::called(STATE_SUBSYS, "state_get_sttype_wkobj");
        return f.bad_args(__LINE__, TBS_ST_EINVAL);
    }
    *index = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(state, qib_info::STATE, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t type = 0, root = 0;
    int found = 0;
    if ((st = map_obj_get_type(qibh, state, &type)) != TBS_STATUS_OK ||
        (st = type_get_root_type(qibh, type, &root)) != TBS_STATUS_OK ||
        (st = obj_find_wkobj(qibh, root, &found)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *index = found;
    return TBS_STATUS_OK;
}
