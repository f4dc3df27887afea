// The connection under a file-transfer handle.
#include "zephfs_conn.h"

#include <ctime>

#include "credmap/credmap.h"
#include "ks/rpc_clnt.h"
#include "ks/sysutl_host.h"

namespace zephfs_detail {

// Sets up, proves and tears down the RPC connection that a handle owns. connect_to comes first and
// stores the client, descriptor, address and stamp; set_auth then needs that client, and contact
// or ping sends a first call through the shared call template. disconnect returns the handle to
// its unconnected state, so the same handle can be connected again. The two timeouts are
// process-wide.
int call_ms = ZEPHFS_CALL_TIMEOUT_MS;
int data_ms = ZEPHFS_DATA_TIMEOUT_MS;

struct timeval call_timeout() {
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    return timeval{call_ms / 1000, (call_ms % 1000) * 1000};
}

void fill_hdr(zephfs_handle* h, zephfs_hdr_req_t* hdr) {
    // The stamp stays the same for one connection while the id grows by one per call, so the first
    // call of a new handle carries 1. Reconnecting does not reset the id.
    hdr->stamp = h->stamp;
    hdr->xfer_id = ++h->xfer_id;
}

tbs_status_t set_auth(zephfs_handle* h, const credutl_sid_credentials_t* creds) {
    AUTH* auth = creds == nullptr ? credmap_auth_create_default(h->host.c_str())
                                  : credmap_auth_create(h->host.c_str(), creds);
    if (auth == nullptr) return TBS_ST_EACCES;
    // The old credentials go only once the new ones exist, so a failure leaves the client as it
    // was.
    if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
    h->clnt->cl_auth = auth;
    return TBS_STATUS_OK;
}

void disconnect(zephfs_handle* h) {
    if (h->clnt != nullptr) {
        // Destroying a client does not release its credentials, so they go first, while the client
        // can still be read.
        if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
        h->clnt->cl_auth = nullptr;
        clnt_destroy(h->clnt);
    }
    h->clnt = nullptr;
    h->fd = -1;
    // call refuses a broken handle, so the mark must go before a reconnect can be used.
    h->broken = false;
}

tbs_status_t connect_to(zephfs_handle* h, const brenx_sockaddr_t& addr) {
    int fd = -1;
    CLIENT* c = sysutl_clnttcp_create(&addr.sa, h->prog, ZEPHFS_VERSION, &fd, 0, 0);
    if (c == nullptr) return TBS_ST_NOT_FOUND;
    h->clnt = c;
    h->fd = fd;
    h->addr = addr;
    h->stamp = static_cast<std::int32_t>(::time(nullptr));
    return TBS_STATUS_OK;
}

tbs_status_t contact(zephfs_handle* h, bool quiet) {
    zephfs_contact_req_t req{};
    req.version = ZEPHFS_PROTOCOL;
    req.uuid = h->uuid;
    zephfs_contact_reply_t reply;
    tbs_status_t st = call(h, ZEPHFS_PROC_CONTACT, "zephfs_contact", xdr_zephfs_contact_req_t,
                           &req, xdr_zephfs_contact_reply_t, &reply, quiet);
    if (st != TBS_STATUS_OK) return st;
    // An answered call can still carry a refusal: the call's own status covers only the transport,
    // the reply header holds the server's verdict.
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    if (reply.version != ZEPHFS_PROTOCOL) return TBS_ST_INCOMPATIBLE;
    // A server of this protocol comes with its unshared program beside it.
    h->attr = ZEPHFS_ATTR_FLAGS2;
    return TBS_STATUS_OK;
}

tbs_status_t ping(zephfs_handle* h, bool quiet) {
    zephfs_null_req_t req{};
    zephfs_null_reply_t reply;
    return call(h, ZEPHFS_PROC_NULL, "zephfs_null", xdr_zephfs_null_req_t, &req,
                xdr_zephfs_null_reply_t, &reply, quiet);
}

}  // namespace zephfs_detail

zephfs_handle::~zephfs_handle() {
    zephfs_detail::disconnect(this);
}

void zephfs_set_timeouts_for_test(int call, int data) {
    // Zero or a negative value brings the default back.
    zephfs_detail::call_ms = call > 0 ? call : ZEPHFS_CALL_TIMEOUT_MS;
    zephfs_detail::data_ms = data > 0 ? data : ZEPHFS_DATA_TIMEOUT_MS;
}
