// Where a version's data lives: not served here yet, fails with 1001 after
// an internal error naming it.
#include "qib/unavailable.h"
#include "qib/ver.h"

tbs_status_t ver_get_data_pname(qibinfo*, tbs_dbid_t, const tbs_oid_t*, tbs_dbid_t, int, int,
                                char*) {
    return qib_unavailable(VER_SUBSYS, "ver_get_data_pname", __FILE__, __LINE__);
}
