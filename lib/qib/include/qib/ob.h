// Repository-wide facts of a qib.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// Bit of the repository object's flags that refuses privileged access from
// other hosts.
inline constexpr std::uint32_t OB_FLAG_NO_REMOTE_PRIVILEGED = 0x800000;

// A new oid from the uuid generator (the handle is not used): 0, or the
// generator's status with the null oid.
tbs_status_t ob_gen_oid(qibinfo* qibh, tbs_oid_t* oid);
// 1 when privileged users on other hosts may work as such on the qib:
// always while the handle replays an import; otherwise unless the
// repository object refuses it (also 1 when that object cannot be had).
int ob_remote_privileged_allowed(qibinfo* qibh);
// The lowest client feature level the qib admits, as its database records
// it; below feature level 7 nothing is recorded: 0 with *level untouched.
tbs_status_t ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level);
