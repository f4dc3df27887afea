// The file-transfer server makes no file-transfer connections of its own:
// the repository library linked into it gets none.
#include "zephfs/zephfs.h"

tbs_status_t zephfs_get_handle_flags(const char*, const tbs_uuid_t*, const char*, int, int,
                                     zephfs_handle** client) {
    if (client != nullptr) *client = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_handle_addr(const struct sockaddr*, zephfs_handle** client) {
    if (client != nullptr) *client = nullptr;
    return TBS_STATUS_OK;
}

void zephfs_free_handle(zephfs_handle*) {}
