// What the commands to the versioning file system share with the cleartext
// handles.
#pragma once

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"
#include "view/view_proto.h"

namespace view_tesk_detail {

// The file status of a local pathname (following a final link or not); 0,
// or the system error's status.
tbs_status_t read_fstat(const char* pname, int follow, tbs_fstat_db_t* out);

// The snapshot-view lookup of an absolute pathname that the fallbacks use.
tbs_status_t ws_lookup_abs(const char* pname, int follow, view_fhandle_t* fh, view_vstat_t* vstat,
                           tbs_uuid_t* replica, tbs_uuid_t* view_uuid);

}  // namespace view_tesk_detail
