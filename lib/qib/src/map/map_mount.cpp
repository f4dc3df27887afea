// A handle by mount directory: the mount route's identity and names, then
// the replica registered under them.
#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_teskm.h"
#include "tbs/status.h"

// Weak: a server's own definition takes its place (qib/map_teskm.h).
__attribute__((weak)) tbs_status_t map_mount_pname_to_qibh(const char* mount_dir, int skip_check,
                                                           int quiet, qibinfo** qibh) {
    if (qibh == nullptr) return TBS_ST_EINVAL;
    *qibh = nullptr;
    if (mount_dir == nullptr) return TBS_ST_EINVAL;
    tbs_uuid_t replica{};
    tbs_oid_t oid{};
    tbs_pname_t gpath = "", local = "";
    char host[TBS_HOSTNAME_SIZE] = "";
    const tbs_status_t st = teskm_mount_pname_to_qib_info(
        mount_dir, &replica, &oid, sizeof gpath, gpath, sizeof host, host, sizeof local, local);
    if (st != TBS_STATUS_OK) return st;
    return map_long_register_replica(&replica, &oid, mount_dir, gpath, host, local, quiet,
                                     skip_check, qibh);
}
