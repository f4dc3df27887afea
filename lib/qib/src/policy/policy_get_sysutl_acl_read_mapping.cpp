// The element read mapping of containers' file-system ACLs.
#include "qib/policy.h"

#include "tbs/status.h"

namespace {
constexpr tbs_acl_permission_set_t element_sysutl_acl_read_map = 0x4000;
}

// Kinds 2 and 5 get 0x4000; any other kind gets a zeroed map and TBS_ST_NOT_FOUND. A null map asks
// only about support.
tbs_status_t policy_get_sysutl_acl_read_mapping(qib_mtype_t kind, tbs_acl_permission_set_t* map) {
    if (map != nullptr) *map = 0;
    if (kind != 2 && kind != 5) return TBS_ST_NOT_FOUND;
    if (map != nullptr) *map = element_sysutl_acl_read_map;
    return TBS_STATUS_OK;
}
