// The lock objects of an object: a default answering 1001 until the check that
// serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_collect_lock_objs(qibinfo*, tbs_dbid_t, int) {
    return qib_unavailable("qib/acc", "acc_collect_lock_objs", __FILE__, __LINE__);
}
