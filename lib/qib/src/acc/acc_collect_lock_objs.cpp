// A default of acc_collect_lock_objs answering 1001 until the lock and
// mastership checks serve it.
#include "acc/acc_pending.h"
#include "qib/unavailable.h"

tbs_status_t acc_collect_lock_objs(qibinfo*, tbs_dbid_t, int) {
    return qib_unavailable("qib/acc", "acc_collect_lock_objs", __FILE__, __LINE__);
}
