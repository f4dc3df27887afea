// Whether an object is a predefined one that the operation may not touch: a
// default answering 1001 until the check that serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_predefined(qibinfo*, tbs_dbid_t, qib_op_t) {
    return qib_unavailable("qib/acc", "acc_check_predefined", __FILE__, __LINE__);
}
