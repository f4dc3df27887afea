// The file-transfer calls on a handle: status queries and whole-file
// transfers, the file's bytes following the reply on the same connection.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zephfs/zephfs_sockutl.h"
#include "zephfs_conn.h"

using namespace zephfs_detail;

namespace {

// Carries out file-transfer requests on an open handle. The queries and transfers check their
// arguments, make one RPC through call, and return its failure first, then the status inside the
// server's reply. Retrieve and store go on to stream, which moves the file's bytes over the same
// socket. Once that stream is due, a failure marks the handle broken, while a refusal in the reply
// comes before any bytes and does not.
bool usable(zephfs_handle* h) {
    return h != nullptr && h->clnt != nullptr;
}

// strlen leaves out the NUL, so a path of 1023 bytes passes and one of 1024 is refused.
bool path_ok(const char* p) {
    return p != nullptr && *p != '\0' && std::strlen(p) <= static_cast<std::size_t>(ZEPHFS_PNAME_MAX);
}

// The stream after a reply of status 0; a failure leaves the connection
// unusable, since the peer's end of the stream is unknown.
tbs_status_t stream(zephfs_handle* h, const char* local, int direction, const tbs_fstat_db_t& fs) {
    zephfs_sockutl_xfer* x = nullptr;
    // The size becomes unsigned here, so both callers must turn away negative sizes first.
    tbs_status_t st = zephfs_sockutl_xfer_allocate(
        h->fd, local, fs.kind == 0 ? 1 : 0, 1, direction, static_cast<std::uint64_t>(fs.size),
        fs.mode, ZEPHFS_XFER_CHUNK, &x);
    if (st == TBS_STATUS_OK) {
        std::uint64_t bytes = 0;
        st = zephfs_sockutl_xfer_run(x, data_ms, &bytes);
        // Needed after a failed run as well: it removes a partly received file and leaves the
        // socket open.
        zephfs_sockutl_xfer_free(x);
    }
    // A failed allocation counts too: the server has already answered 0 and expects the stream,
    // even though no byte has moved.
    if (st != TBS_STATUS_OK) h->broken = true;
    return st;
}

}  // namespace

tbs_status_t zephfs_get_addr(zephfs_handle* client, struct sockaddr* addr) {
    if (!usable(client) || addr == nullptr) return TBS_ST_EINVAL;
    // Copies the whole stored address, so the caller's buffer needs room for ZEPHFS_ADDR_SIZE
    // bytes, not just a struct sockaddr.
    std::memcpy(addr, &client->addr, sizeof client->addr);
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_attribute(zephfs_handle* client, std::uint32_t* flags) {
    // Cleared before the handle is checked, so an unusable handle still leaves 0 here.
    if (flags != nullptr) *flags = 0;
    if (!usable(client) || flags == nullptr) return TBS_ST_EINVAL;
    *flags = client->attr;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_contact(zephfs_handle* client) {
    if (!usable(client)) return TBS_ST_EINVAL;
    // A test: a handle that no longer answers is replaced without a word.
    return client->has_uuid ? contact(client, true) : ping(client, true);
}

tbs_status_t zephfs_retrieve_file(zephfs_handle* client, const char* storage_path,
                                  const char* local_path) {
    if (!usable(client) || !path_ok(storage_path) || local_path == nullptr || *local_path == '\0')
        return TBS_ST_EINVAL;
    zephfs_retrieve_req_t req{};
    req.path = const_cast<char*>(storage_path);
    // Left unset: it is read only after call succeeds, and its fstat only when the reply's status
    // is 0, since otherwise none is sent.
    zephfs_retrieve_reply_t reply;
    tbs_status_t st = call(client, ZEPHFS_PROC_RETRIEVE, "zephfs_retrieve_file",
                           xdr_zephfs_retrieve_req_t, &req, xdr_zephfs_retrieve_reply_t, &reply);
    if (st != TBS_STATUS_OK) return st;
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    // A size of -1 would turn into 2^64-1 in stream. The server's bytes are already due on the
    // connection, so the handle cannot carry another call.
    if (reply.fstat.size < 0) {
        client->broken = true;
        return TBS_ST_ERROR;
    }
    return stream(client, local_path, ZEPHFS_XFER_RECEIVE, reply.fstat);
}

tbs_status_t zephfs_store_file(zephfs_handle* client, const char* local_path,
                               const char* storage_path, const tbs_fstat_db_t* fstat) {
    // A negative size is refused before anything is sent, so the handle stays as it was.
    if (!usable(client) || !path_ok(storage_path) || local_path == nullptr ||
        *local_path == '\0' || fstat == nullptr || fstat->size < 0)
        return TBS_ST_EINVAL;
    // Refused here, before the server makes anything.
    if (::access(local_path, R_OK) != 0) return tbs_errno2status(errno);
    zephfs_store_req_t req{};
    req.path = const_cast<char*>(storage_path);
    req.fstat = *fstat;
    zephfs_store_reply_t reply;
    tbs_status_t st = call(client, ZEPHFS_PROC_STORE, "zephfs_store_file", xdr_zephfs_store_req_t,
                           &req, xdr_zephfs_store_reply_t, &reply);
    if (st != TBS_STATUS_OK) return st;
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    // The size sent in the request is also the one given to the stream, as the receiver refuses a
    // transfer whose two sizes differ.
    return stream(client, local_path, ZEPHFS_XFER_SEND, *fstat);
}

tbs_status_t zephfs_get_fstat(zephfs_handle* client, const char* storage_path, int flag,
                              tbs_fstat_db_t* fstat) {
    if (!usable(client) || !path_ok(storage_path) || fstat == nullptr) return TBS_ST_EINVAL;
    zephfs_get_fstat_req_t req{};
    req.flag = flag;
    req.path = const_cast<char*>(storage_path);
    zephfs_get_fstat_reply_t reply;
    tbs_status_t st = call(client, ZEPHFS_PROC_GET_FSTAT, "zephfs_get_fstat",
                           xdr_zephfs_get_fstat_req_t, &req, xdr_zephfs_get_fstat_reply_t, &reply);
    if (st != TBS_STATUS_OK) return st;
    // On a refusal the caller's record is left untouched.
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    *fstat = reply.fstat;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_handle_set_credentials(zephfs_handle* client,
                                           const credutl_sid_credentials_t* creds) {
    // Null creds are no argument error; they go on to set_auth, which restores the process's own.
    if (!usable(client)) return TBS_ST_EINVAL;
    return set_auth(client, creds);
}
