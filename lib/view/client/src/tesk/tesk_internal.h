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

// The view of a pathname inside a snapshot view, from its workspace and the
// registry: the view uuid and the tag, global path, host and local path
// (buffers may be null).
tbs_status_t ws_view_answer(const char* pname, tbs_uuid_t* uuid, char* tag,
                            std::uint32_t tag_size, char* global_path, std::uint32_t global_size,
                            char* host, std::uint32_t host_size, char* local_path,
                            std::uint32_t local_size);

// The snapshot-view lookup of an absolute pathname that the fallbacks use.
tbs_status_t ws_lookup_abs(const char* pname, int follow, view_fhandle_t* fh, view_vstat_t* vstat,
                           tbs_oid_t* qib_oid, tbs_uuid_t* view_uuid);

}  // namespace view_tesk_detail
