// Simple operations on the qib: a default answering 1001 until the check that
// serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_simple(qib_op_t, qibinfo*) {
    return qib_unavailable("qib/acc", "acc_check_simple", __FILE__, __LINE__);
}
