// The file-transfer client.  No file-transfer service is reached from here
// yet: every call fails with 1001 after an internal error naming it.
#include "qib/zephfs.h"

#include "qib/unavailable.h"

namespace {

tbs_status_t unavailable(const char* call, int line) {
    return qib_unavailable("qib/pool", call, __FILE__, line);
}

}  // namespace

tbs_status_t zephfs_get_handle_flags(const char*, const tbs_uuid_t*, const char*, int, int,
                                     zephfs_handle** client) {
    if (client != nullptr) *client = nullptr;
    return unavailable("zephfs_get_handle_flags", __LINE__);
}

tbs_status_t zephfs_get_handle_addr(const struct sockaddr*, zephfs_handle** client) {
    if (client != nullptr) *client = nullptr;
    return unavailable("zephfs_get_handle_addr", __LINE__);
}

tbs_status_t zephfs_get_addr(zephfs_handle*, struct sockaddr*) {
    return unavailable("zephfs_get_addr", __LINE__);
}

tbs_status_t zephfs_get_attribute(zephfs_handle*, std::uint32_t* flags) {
    if (flags != nullptr) *flags = 0;
    return unavailable("zephfs_get_attribute", __LINE__);
}

void zephfs_free_handle(zephfs_handle* client) {
    if (client != nullptr) unavailable("zephfs_free_handle", __LINE__);
}
