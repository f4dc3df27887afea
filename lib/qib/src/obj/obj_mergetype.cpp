// The merge type kept in an object's flags, in a source of its own so that
// tests of its callers can stand it in.
#include "ks/imsg.h"
#include "obj_internal.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/obj.h"
#include "tbs/status.h"

using namespace obj_internal;

tbs_status_t obj_get_mergetype(qibinfo* qibh, tbs_dbid_t obj, std::int32_t* mergetype) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_mergetype");
    if (mergetype == nullptr) return bad_args("obj_get_mergetype", __LINE__, TBS_ST_ERROR);
    std::uint32_t flags = 0;
    if ((st = map_obj_get_flags(qibh, obj, &flags)) != TBS_STATUS_OK) return st;
    if ((flags & OBJ_FLAG_NEWER_MERGETYPE) != 0) {
        imsg_print_shared(IMSG_ERROR, OBJ_SUBSYS, &_obj_qib_msg_table, OBJ_MSG_UNKNOWN_MERGETYPE);
        return TBS_ST_ERROR;
    }
    *mergetype = static_cast<std::int32_t>((flags >> OBJ_MERGETYPE_SHIFT) & 0x3u);
    return TBS_STATUS_OK;
}
