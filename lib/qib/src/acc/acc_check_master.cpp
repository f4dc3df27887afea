// Whether this replica masters an object: a default answering 1001 until the
// check that serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_master(qibinfo*, tbs_dbid_t, qib_op_t, tbs_dbid_t) {
    return qib_unavailable("qib/acc", "acc_check_master", __FILE__, __LINE__);
}
