// Whether this replica may change a label type.  A source of its own:
// tests of the modules that call it stand it in.
#include "qib/lbtype.h"

#include "common/info_frame.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

// Well-known index of this replica.
constexpr int WK_THIS_REPLICA = 21;

}  // namespace

tbs_status_t lbtype_check_modmaster(qibinfo* qibh, tbs_dbid_t lbtype, int* blocked) {
    qib_info::read_frame f(qibh, LBTYPE_SUBSYS, "lbtype_check_modmaster",
                           "lib/qib/src/lbtype/lbtype.cpp");
    if (blocked == nullptr) {
        qib_info::called(LBTYPE_SUBSYS, "lbtype_check_modmaster");
        return f.bad_args(__LINE__);
    }
    *blocked = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Any object may be asked about (its flags decide); none is refused.
    if (lbtype == 0) return f.fail(f.bad_args(__LINE__), __LINE__);
    int replicated = 0, mod_master = 0;
    if ((st = map_is_replicated(qibh, &replicated)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (!replicated) return f.end(__LINE__);
    if ((st = obj_get_mod_master(qibh, lbtype, &mod_master)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (!mod_master) return f.end(__LINE__);
    tbs_dbid_t here = 0, master = 0;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &here)) != TBS_STATUS_OK ||
        (st = obj_get_master(qibh, lbtype, 1, &master)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (master == here) return f.end(__LINE__);
    char name[TYPE_NAME_MAX] = "";
    if ((st = obj_get_name_sil(qibh, lbtype, sizeof name, name)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    imsg_print_shared(IMSG_WARNING, LBTYPE_SUBSYS, &_lbtype_qib_msg_table,
                      LBTYPE_MSG_REMOTE_MODMASTER, name);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *blocked = 1;
    return TBS_STATUS_OK;
}
