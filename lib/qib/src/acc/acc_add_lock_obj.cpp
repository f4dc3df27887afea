// A default of acc_add_lock_obj answering 1001 until the lock and
// mastership checks serve it.
#include "acc/acc_pending.h"
#include "qib/unavailable.h"

tbs_status_t acc_add_lock_obj(tbs_dbid_t) {
    return qib_unavailable("qib/acc", "acc_add_lock_obj", __FILE__, __LINE__);
}
