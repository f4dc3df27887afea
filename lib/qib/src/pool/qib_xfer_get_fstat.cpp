// The file-transfer service is not reached from here yet: 1001 after an
// internal error naming the call.
#include "qib/xfer.h"

#include "qib/unavailable.h"

tbs_status_t qib_xfer_get_fstat(qibinfo* /*qibh*/, const char* /*rel_pname*/, int /*flag*/,
                                tbs_fstat_t* /*fstat*/) {
    return qib_unavailable("qib/xfer", "qib_xfer_get_fstat", __FILE__, __LINE__);
}
