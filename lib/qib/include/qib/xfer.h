// Container data moved through the file-transfer service, for a qib whose
// storage this host does not reach directly.  Pathnames on the storage side
// are relative to the storage directory.
#pragma once

#include <cstddef>

#include "qib/handle.h"
#include "tbs/types.h"

// The storage file's status; 0 when it exists.
tbs_status_t qib_xfer_get_fstat(qibinfo* qibh, const char* rel_pname, int flag, tbs_fstat_t* fstat);
// Fetches the storage file into the local file named in local (size bytes).
tbs_status_t qib_xfer_recvfile(qibinfo* qibh, const char* rel_pname, int size, char* local,
                               void* reserved);
// Stores the local file as the storage file.
tbs_status_t qib_xfer_sendfile(qibinfo* qibh, const char* local, const char* rel_pname,
                               void* reserved);
