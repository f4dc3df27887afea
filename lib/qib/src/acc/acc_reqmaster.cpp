// The access check of a request for mastership: a default answering 1001
// until the mastership checks serve it.
#include "qib/obj_reqmaster.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_reqmaster(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int, tbs_oid_t*,
                                 int* n_oids) {
    if (n_oids != nullptr) *n_oids = 0;
    return qib_unavailable("qib/acc", "acc_check_reqmaster", __FILE__, __LINE__);
}
