// The access checks of a request for mastership: defaults answering 1001
// until the access checks serve them.
#include "qib/obj_reqmaster.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_reqmaster(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int, tbs_oid_t*,
                                 int* n_oids) {
    if (n_oids != nullptr) *n_oids = 0;
    return qib_unavailable("qib/acc", "acc_check_reqmaster", __FILE__, __LINE__);
}

tbs_status_t acc_check_locks_on_obj_genl(qibinfo*, tbs_dbid_t, int) {
    return qib_unavailable("qib/acc", "acc_check_locks_on_obj_genl", __FILE__, __LINE__);
}
