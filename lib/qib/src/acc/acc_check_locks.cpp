// Whether the collected locks block an operation: a default answering 1001
// until the check that serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_check_locks(qibinfo*, qib_op_t, const credutl_whole_credentials_t*) {
    return qib_unavailable("qib/acc", "acc_check_locks", __FILE__, __LINE__);
}
