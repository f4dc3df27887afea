// Whether only the master of an object may change it.
#include "qib/obj.h"
#include "qib/obj_master.h"

tbs_status_t obj_get_mod_master(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return obj_get_flag(qibh, dbid, OBJ_FLAG_MOD_MASTER, flag);
}
