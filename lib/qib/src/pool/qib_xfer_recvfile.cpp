// The file-transfer service is not reached from here yet: 1001 after an
// internal error naming the call, nothing fetched.
#include "qib/xfer.h"

#include "qib/unavailable.h"

tbs_status_t qib_xfer_recvfile(qibinfo* /*qibh*/, const char* /*rel_pname*/, int /*size*/,
                               char* /*local*/, void* /*reserved*/) {
    return qib_unavailable("qib/xfer", "qib_xfer_recvfile", __FILE__, __LINE__);
}
