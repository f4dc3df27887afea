// The file-transfer client: broker look-up, contact, and the RPC calls whose
// replies the socket-transfer stream follows.
#include "zephfs/zephfs.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "credmap/credmap.h"
#include "ks/imsg.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "tbs/status.h"
#include "zephfs/zephfs_msgs.h"
#include "zephfs/zephfs_proto.h"
#include "zephfs/zephfs_sockutl.h"

struct zephfs_handle {
    CLIENT* clnt = nullptr;
    int fd = -1;
    brenx_sockaddr_t addr{};
    std::uint32_t prog = ZEPHFS_PROGRAM_SHARED;
    tbs_uuid_t uuid{};
    bool has_uuid = false;  // made for a storage directory (not from an address)
    std::uint32_t attr = 0;
    std::string host;
    std::int32_t stamp = 0;
    std::uint32_t xfer_id = 0;
    bool broken = false;  // a transfer or call left the connection unusable

    ~zephfs_handle();
};

namespace {

int call_ms = ZEPHFS_CALL_TIMEOUT_MS;
int data_ms = ZEPHFS_DATA_TIMEOUT_MS;

struct timeval call_timeout() {
    return timeval{call_ms / 1000, (call_ms % 1000) * 1000};
}

void fill_hdr(zephfs_handle* h, zephfs_hdr_req_t* hdr) {
    hdr->stamp = h->stamp;
    hdr->xfer_id = ++h->xfer_id;
}

// One call: 0 with the reply decoded, or 1004 (the connection is then
// unusable) after the RPC error.
template <class Req, class Reply>
tbs_status_t call(zephfs_handle* h, std::uint32_t proc, const char* name,
                  bool_t (*xreq)(XDR*, Req*), Req* req, bool_t (*xreply)(XDR*, Reply*),
                  Reply* reply, bool quiet = false) {
    if (h->broken || h->clnt == nullptr) return TBS_ST_TIMEOUT;
    fill_hdr(h, &req->hdr);
    std::memset(static_cast<void*>(reply), 0, sizeof *reply);
    const enum clnt_stat cs = clnt_call(h->clnt, proc, reinterpret_cast<xdrproc_t>(xreq),
                                        reinterpret_cast<char*>(req),
                                        reinterpret_cast<xdrproc_t>(xreply),
                                        reinterpret_cast<char*>(reply), call_timeout());
    if (cs != RPC_SUCCESS) {
        if (!quiet) ks_clnt_perror(h->clnt, (std::string(name) + " call failed").c_str());
        h->broken = true;
        return TBS_ST_TIMEOUT;
    }
    return TBS_STATUS_OK;
}

tbs_status_t set_auth(zephfs_handle* h, const credutl_sid_credentials_t* creds) {
    AUTH* auth = creds == nullptr ? credmap_auth_create_default(h->host.c_str())
                                  : credmap_auth_create(h->host.c_str(), creds);
    if (auth == nullptr) return TBS_ST_EACCES;
    if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
    h->clnt->cl_auth = auth;
    return TBS_STATUS_OK;
}

void disconnect(zephfs_handle* h) {
    if (h->clnt != nullptr) {
        if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
        h->clnt->cl_auth = nullptr;
        clnt_destroy(h->clnt);
    }
    h->clnt = nullptr;
    h->fd = -1;
    h->broken = false;
}

// Quiet: a refused address is tried again by the caller.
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

tbs_status_t contact(zephfs_handle* h, bool quiet = false) {
    zephfs_contact_req_t req{};
    req.version = ZEPHFS_PROTOCOL;
    req.uuid = h->uuid;
    zephfs_contact_reply_t reply;
    tbs_status_t st = call(h, ZEPHFS_PROC_CONTACT, "zephfs_contact", xdr_zephfs_contact_req_t,
                           &req, xdr_zephfs_contact_reply_t, &reply, quiet);
    if (st != TBS_STATUS_OK) return st;
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    if (reply.version != ZEPHFS_PROTOCOL) return TBS_ST_INCOMPATIBLE;
    // A server of this protocol comes with its unshared program beside it.
    h->attr = ZEPHFS_ATTR_FLAGS2;
    return TBS_STATUS_OK;
}

tbs_status_t ping(zephfs_handle* h, bool quiet = false) {
    zephfs_null_req_t req{};
    zephfs_null_reply_t reply;
    return call(h, ZEPHFS_PROC_NULL, "zephfs_null", xdr_zephfs_null_req_t, &req,
                xdr_zephfs_null_reply_t, &reply, quiet);
}

bool usable(zephfs_handle* h) {
    return h != nullptr && h->clnt != nullptr;
}

bool path_ok(const char* p) {
    return p != nullptr && *p != '\0' && std::strlen(p) <= static_cast<std::size_t>(ZEPHFS_PNAME_MAX);
}

// The stream after a reply of status 0; a failure leaves the connection
// unusable, since the peer's end of the stream is unknown.
tbs_status_t stream(zephfs_handle* h, const char* local, int direction, const tbs_fstat_db_t& fs) {
    zephfs_sockutl_xfer* x = nullptr;
    tbs_status_t st = zephfs_sockutl_xfer_allocate(
        h->fd, local, fs.kind == 0 ? 1 : 0, 1, direction, static_cast<std::uint64_t>(fs.size),
        fs.mode, ZEPHFS_XFER_CHUNK, &x);
    if (st == TBS_STATUS_OK) {
        std::uint64_t bytes = 0;
        st = zephfs_sockutl_xfer_run(x, data_ms, &bytes);
        zephfs_sockutl_xfer_free(x);
    }
    if (st != TBS_STATUS_OK) h->broken = true;
    return st;
}

}  // namespace

zephfs_handle::~zephfs_handle() {
    disconnect(this);
}

void zephfs_set_timeouts_for_test(int call, int data) {
    call_ms = call > 0 ? call : ZEPHFS_CALL_TIMEOUT_MS;
    data_ms = data > 0 ? data : ZEPHFS_DATA_TIMEOUT_MS;
}

tbs_status_t zephfs_get_handle_flags(const char* host, const tbs_uuid_t* replica_uuid,
                                     const char* path, int flags, int /*test_only*/,
                                     zephfs_handle** client) {
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    if (host == nullptr || *host == '\0' || replica_uuid == nullptr || path == nullptr)
        return TBS_ST_EINVAL;
    auto* h = new (std::nothrow) zephfs_handle;
    if (h == nullptr) return TBS_ST_ENOMEM;
    h->prog = (flags & ZEPHFS_FLAGS_UNSHARED) != 0 ? ZEPHFS_PROGRAM_UNSHARED
                                                   : ZEPHFS_PROGRAM_SHARED;
    h->uuid = *replica_uuid;
    h->has_uuid = true;
    h->host = host;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(host, &broker) != TBS_STATUS_OK) {
        delete h;
        return TBS_ST_NOT_FOUND;
    }
    const brenx_rpc_trait_t trait{h->prog, ZEPHFS_VERSION, BRENX_PROTOCOL_TCP};
    tbs_status_t st = TBS_ST_NOT_FOUND;
    bool contacted = true;  // a contact answered (its status is the result)
    bool reached = false;   // some address took the connection
    // A server that has just ended (idle, or killed) may still be known to
    // the broker for a moment: its address refuses, and the next look-up
    // starts another.
    for (int attempt = 0; attempt < ZEPHFS_CONNECT_ATTEMPTS; ++attempt) {
        if (attempt > 0) ::poll(nullptr, 0, ZEPHFS_CONNECT_PAUSE_MS);
        brenx_addr_block_t addrs{};
        if (brenx_find_server(broker, &trait, replica_uuid, path, &addrs) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_PROBLEM_STARTING, host);
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_SEE_LOGS, host);
            brenx_free_handle(broker);
            delete h;
            return TBS_ST_NOT_FOUND;
        }
        st = TBS_ST_NOT_FOUND;
        for (std::uint32_t i = 0; i < addrs.count && i < 2; ++i)
            if ((st = connect_to(h, addrs.addrs[i])) == TBS_STATUS_OK) break;
        if (st != TBS_STATUS_OK) {
            contacted = false;
            continue;
        }
        reached = true;
        // The last attempt's failure is told; one before it is tried again.
        const bool last = attempt + 1 == ZEPHFS_CONNECT_ATTEMPTS;
        if ((st = set_auth(h, nullptr)) == TBS_STATUS_OK) st = contact(h, !last);
        if (st != TBS_ST_TIMEOUT) break;
        disconnect(h);
        st = TBS_ST_NOT_FOUND;
        contacted = false;
    }
    brenx_free_handle(broker);
    if (st == TBS_ST_NOT_FOUND && !contacted) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table,
                   reached ? ZEPHFS_MSG_CANNOT_CONTACT : ZEPHFS_MSG_TIMED_OUT_STARTING, host);
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_SEE_LOGS, host);
    }
    if (st != TBS_STATUS_OK) {
        delete h;
        return st;
    }
    *client = h;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_handle_addr(const struct sockaddr* addr, zephfs_handle** client) {
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    if (addr == nullptr) return TBS_ST_EINVAL;
    brenx_sockaddr_t a{};
    if (addr->sa_family == AF_INET)
        std::memcpy(&a.in4, addr, sizeof a.in4);
    else if (addr->sa_family == AF_INET6)
        std::memcpy(&a.in6, addr, sizeof a.in6);
    else
        return TBS_ST_EINVAL;
    auto* h = new (std::nothrow) zephfs_handle;
    if (h == nullptr) return TBS_ST_ENOMEM;
    // The address as text names the server's host for its credentials.
    char name[INET6_ADDRSTRLEN] = "";
    const void* in = addr->sa_family == AF_INET ? static_cast<const void*>(&a.in4.sin_addr)
                                                : static_cast<const void*>(&a.in6.sin6_addr);
    h->host = ::inet_ntop(addr->sa_family, in, name, sizeof name) != nullptr ? name : "localhost";
    tbs_status_t st = connect_to(h, a);
    if (st == TBS_STATUS_OK) st = set_auth(h, nullptr);
    if (st == TBS_STATUS_OK) st = ping(h);
    if (st != TBS_STATUS_OK) {
        delete h;
        return TBS_ST_NOT_FOUND;
    }
    h->attr = ZEPHFS_ATTR_FLAGS2;
    *client = h;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_addr(zephfs_handle* client, struct sockaddr* addr) {
    if (!usable(client) || addr == nullptr) return TBS_ST_EINVAL;
    std::memcpy(addr, &client->addr, sizeof client->addr);
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_attribute(zephfs_handle* client, std::uint32_t* flags) {
    if (flags != nullptr) *flags = 0;
    if (!usable(client) || flags == nullptr) return TBS_ST_EINVAL;
    *flags = client->attr;
    return TBS_STATUS_OK;
}

void zephfs_free_handle(zephfs_handle* client) {
    delete client;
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
    zephfs_retrieve_reply_t reply;
    tbs_status_t st = call(client, ZEPHFS_PROC_RETRIEVE, "zephfs_retrieve_file",
                           xdr_zephfs_retrieve_req_t, &req, xdr_zephfs_retrieve_reply_t, &reply);
    if (st != TBS_STATUS_OK) return st;
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    if (reply.fstat.size < 0) {
        client->broken = true;
        return TBS_ST_ERROR;
    }
    return stream(client, local_path, ZEPHFS_XFER_RECEIVE, reply.fstat);
}

tbs_status_t zephfs_store_file(zephfs_handle* client, const char* local_path,
                               const char* storage_path, const tbs_fstat_db_t* fstat) {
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
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    *fstat = reply.fstat;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_handle_set_credentials(zephfs_handle* client,
                                           const credutl_sid_credentials_t* creds) {
    if (!usable(client)) return TBS_ST_EINVAL;
    return set_auth(client, creds);
}
