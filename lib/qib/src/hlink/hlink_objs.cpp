// The resolution of arrow ends is not served here yet: it fails with 1001
// after an internal error naming it.  A file of its own, so that a program
// that defines it takes its own.
#include "qib/hlink.h"

#include "qib/unavailable.h"

tbs_status_t hlink_hlinkhs_get_objs(qibinfo*, const tbs_dbid_t*, int, int, int, int, qibinfo**,
                                    tbs_dbid_t*, int*) {
    return qib_unavailable("qib/hlink", "hlink_hlinkhs_get_objs", __FILE__, __LINE__);
}
