// The storage-server client.  No storage server is reached from here yet:
// every call fails with 1001 after an internal error naming it, so no
// client is made and none is kept in a handle.
#include "qib/qibsvr.h"

#include "qib/unavailable.h"

namespace {

// Gives the whole storage-server interface one shared ending: each entry passes its own name and
// line to unavailable(), which adds the subsystem and returns what qib_unavailable gives.
// Arguments are not examined, apart from the output pointers that are cleared and the null test
// when freeing.
constexpr const char* subsys = "qib/pool";

tbs_status_t unavailable(const char* call, int line) {
    return qib_unavailable(subsys, call, __FILE__, line);
}

}  // namespace

tbs_status_t qibsvr_get_handle(const char*, const char*, const tbs_uuid_t*, int,
                               qibsvr_handle** client) {
    // Cleared before the failure is reported, so a caller that frees its client without looking at
    // the status passes null and not a stray pointer.
    if (client != nullptr) *client = nullptr;
    return unavailable("qibsvr_get_handle", __LINE__);
}

tbs_status_t qibsvr_get_handle_locked(const char*, const char*, const tbs_uuid_t*,
                                      qibsvr_handle** client) {
    if (client != nullptr) *client = nullptr;
    return unavailable("qibsvr_get_handle_locked", __LINE__);
}

void qibsvr_free_handle(qibsvr_handle* client) {
    // Freeing null stays silent, which keeps common clean-up paths out of the log; the status is
    // dropped as there is no way to return it.
    if (client != nullptr) unavailable("qibsvr_free_handle", __LINE__);
}

tbs_status_t qibsvr_geterror(qibsvr_handle*) {
    return unavailable("qibsvr_geterror", __LINE__);
}

int qibsvr_get_protocol(qibsvr_handle*) {
    // The result is a protocol and not a status, so the failure shows only in the log and the
    // caller gets the neutral value.
    unavailable("qibsvr_get_protocol", __LINE__);
    return QIBSVR_PROTO_ANY;
}

tbs_status_t qibsvr_contact_call(qibsvr_handle*) {
    return unavailable("qibsvr_contact_call", __LINE__);
}

tbs_status_t qibsvr_lock_server(qibsvr_handle*) {
    return unavailable("qibsvr_lock_server", __LINE__);
}

tbs_status_t qibsvr_exit(qibsvr_handle*) {
    return unavailable("qibsvr_exit", __LINE__);
}

tbs_status_t qibsvr_get_qib_owner(qibsvr_handle*, credutl_sid_credentials_t*) {
    return unavailable("qibsvr_get_qib_owner", __LINE__);
}

tbs_status_t qibsvr_get_time(qibsvr_handle*, struct timeval*) {
    return unavailable("qibsvr_get_time", __LINE__);
}

tbs_status_t qibsvr_create_container(qibsvr_handle*, const char*, int,
                                     const credutl_sid_credentials_t*, int, int, int, char*) {
    return unavailable("qibsvr_create_container", __LINE__);
}

tbs_status_t qibsvr_symlink(qibsvr_handle*, const char*, const char*) {
    return unavailable("qibsvr_symlink", __LINE__);
}

tbs_status_t qibsvr_remove_container(qibsvr_handle*, const char*) {
    return unavailable("qibsvr_remove_container", __LINE__);
}
