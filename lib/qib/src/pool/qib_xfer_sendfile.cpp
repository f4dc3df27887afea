// The file-transfer service is not reached from here yet: 1001 after an
// internal error naming the call, nothing stored.
#include "qib/xfer.h"

#include "qib/unavailable.h"

tbs_status_t qib_xfer_sendfile(qibinfo* /*qibh*/, const char* /*local*/, const char* /*rel_pname*/,
                               void* /*reserved*/) {
    return qib_unavailable("qib/xfer", "qib_xfer_sendfile", __FILE__, __LINE__);
}
