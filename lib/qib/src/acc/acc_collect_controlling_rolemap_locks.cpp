// The lock objects of the role map that controls an object: a default answering
// 1001 until the check that serves it lands.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_collect_controlling_rolemap_locks(qibinfo*, tbs_dbid_t, qib_mtype_t, tbs_dbid_t, int) {
    return qib_unavailable("qib/acc", "acc_collect_controlling_rolemap_locks", __FILE__, __LINE__);
}
