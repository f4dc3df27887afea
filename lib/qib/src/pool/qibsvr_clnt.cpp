// The storage-pool server's client: handles found through the broker,
// proved by a contact, and one RPC call per container operation.
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "credmap/credmap.h"
#include "credmap/credmap_convert.h"
#include "credmap/credmap_map.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "qib/qibsvr.h"
#include "qib/qibsvr_msgs.h"
#include "tbs/status.h"

// Speaks to the storage-pool server by RPC over TCP or UDP. qibsvr_get_handle asks the broker for
// addresses, connects, settles a protocol version in a contact exchange and returns a heap handle,
// which the caller releases with qibsvr_free_handle. The operations fill a request, run it through
// call(), which stamps the header and tells RPC failures from server statuses, and copy out the
// results. The settled version decides which request forms may be sent. Sequence number and last
// failure change without a lock, so two threads must not use one handle at once.
struct qibsvr_handle {
    struct timeval timeout {};  // reply time-out of the calls
    int version = 0;            // the server's protocol version
    std::int32_t stamp = 0;     // sent in every request header
    std::uint32_t seq = 0;      // the next call's sequence number
    brenx_addr_block_t addrs{};  // from the broker
    int addr_index = 0;         // the address connected to
    tbs_uuid_t uuid{};          // replica uuid of the qib
    int fd = -1;                // the connection's socket
    tbs_status_t last = 0;      // 0, 1004 or 1113
    CLIENT* clnt = nullptr;
    bool tcp = false;
    char* host = nullptr;       // the server host (heap)
};

namespace {

// Both waits are kept in milliseconds so that the test setters can go below a second; they apply
// to all handles of the process.
int contact_ms = QIBSVR_CONTACT_TIMEOUT * 1000;
int lock_wait_ms = QIBSVR_LOCK_WAIT * 1000;

// The whole value must be a positive decimal number: "90" counts, while "90s", "0", "-5" and a
// number too large for long give the default. A valid number above the maximum is cut down to it.
int configured_timeout() {
    const char* v = std::getenv("CORVANDEL_QIBSVR_CLNT_TIMEOUT");
    if (v == nullptr || *v == '\0') return QIBSVR_DEFAULT_TIMEOUT;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || errno != 0 || n <= 0) return QIBSVR_DEFAULT_TIMEOUT;
    return n > QIBSVR_MAX_TIMEOUT ? QIBSVR_MAX_TIMEOUT : static_cast<int>(n);
}

// The authentication goes first because it is reached through the client, and clnt_destroy does
// not release it. Clearing both pointers makes a second call harmless, which matters as
// make_handle may run this before free_record does.
void destroy_client(qibsvr_handle* h) {
    if (h->clnt != nullptr) {
        if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
        h->clnt->cl_auth = nullptr;
        clnt_destroy(h->clnt);
        h->clnt = nullptr;
    }
    h->fd = -1;
}

// Works on a half-built record too: the client and the host may still be null.
void free_record(qibsvr_handle* h) {
    if (h == nullptr) return;
    destroy_client(h);
    std::free(h->host);
    delete h;
}

// One client to the first address that takes it.
bool connect_any(qibsvr_handle* h) {
    // At most two addresses are tried, in the broker's order. The index of the one that worked is
    // kept for qibsvr_get_addr.
    for (std::uint32_t i = 0; i < h->addrs.count && i < 2; ++i) {
        int fd = -1;
        CLIENT* c = h->tcp ? sysutl_clnttcp_create(&h->addrs.addrs[i].sa, QIBSVR_PROGRAM,
                                                   QIBSVR_VERSION, &fd, 0, 0)
                           : sysutl_clntudp_create(&h->addrs.addrs[i].sa, QIBSVR_PROGRAM,
                                                   QIBSVR_VERSION,
                                                   timeval{QIBSVR_UDP_RETRY, 0}, &fd);
        if (c != nullptr) {
            h->clnt = c;
            h->fd = fd;
            h->addr_index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// For example, 1500 ms becomes 1 s and 500000 us.
struct timeval ms_to_tv(int ms) {
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

void fill_hdr(qibsvr_handle* h, qibsvr_hdr_req_t* hdr) {
    hdr->stamp = h->stamp;
    // The number is taken and then advanced, so a new handle's first request carries 0. It also
    // advances for requests that fail, and being unsigned it wraps to 0.
    hdr->seq = h->seq++;
    hdr->uuid = h->uuid;
}

// Kept apart from call() because make_handle needs the raw RPC status to tell a server that may
// still be starting from a hard failure, and because h->host is not set yet at that point.
enum clnt_stat contact(qibsvr_handle* h, std::uint32_t offer, qibsvr_contact_reply_t* reply,
                       struct timeval timeout) {
    qibsvr_contact_req_t req{};
    fill_hdr(h, &req.hdr);
    req.version = offer;
    *reply = qibsvr_contact_reply_t{};
    return clnt_call(h->clnt, QIBSVR_PROC_CONTACT,
                     reinterpret_cast<xdrproc_t>(xdr_qibsvr_contact_req_t),
                     reinterpret_cast<char*>(&req),
                     reinterpret_cast<xdrproc_t>(xdr_qibsvr_contact_reply_t),
                     reinterpret_cast<char*>(reply), timeout);
}

// Flags of a call's special handling.
constexpr unsigned QUIET_EXISTS = 1;     // 1067 without message
constexpr unsigned QUIET_ACL = 2;        // 1112 without message
constexpr unsigned UDP_TOO_BIG = 4;      // RPC_CANTENCODEARGS over UDP: 1113
constexpr unsigned PROC_NEW = 8;         // RPC_PROCUNAVAIL: 1007

struct call_spec {
    rpcproc_t proc;
    const char* name;       // "<name> call failed"
    // Null suppresses the message for a server status. The contact and lock calls use this; for a
    // lock, busy is an ordinary answer.
    const char* operation;  // in the server-failure message
    // Single bits, so that a call can combine them: QUIET_EXISTS, QUIET_ACL and UDP_TOO_BIG
    // together give 1 + 2 + 4 = 7.
    unsigned flags;
};

// The call frame: header, call, RPC failure, the server's status.  The
// reply stays for the caller to read and free (free_reply).
template <class Req, class Reply>
tbs_status_t call(qibsvr_handle* h, const call_spec& spec, bool_t (*xreq)(XDR*, Req*), Req* req,
                  bool_t (*xreply)(XDR*, Reply*), Reply* reply, struct timeval timeout) {
    fill_hdr(h, &req->hdr);
    // XDR decoding allocates strings where it finds a null pointer and would write through
    // anything else, so the reply must start zeroed. The callers rely on this and leave theirs
    // uninitialised.
    std::memset(static_cast<void*>(reply), 0, sizeof *reply);
    const enum clnt_stat cs = clnt_call(
        h->clnt, spec.proc, reinterpret_cast<xdrproc_t>(xreq), reinterpret_cast<char*>(req),
        reinterpret_cast<xdrproc_t>(xreply), reinterpret_cast<char*>(reply), timeout);
    if (cs != RPC_SUCCESS) {
        // The two expected failures are sorted out first and return without a message, since the
        // caller can act on them. The size case applies to UDP alone; over TCP the same RPC status
        // falls through to the general failure.
        if ((spec.flags & UDP_TOO_BIG) != 0 && cs == RPC_CANTENCODEARGS && !h->tcp) {
            h->last = QIBSVR_ST_TOO_BIG_FOR_UDP;
            return QIBSVR_ST_TOO_BIG_FOR_UDP;
        }
        if ((spec.flags & PROC_NEW) != 0 && cs == RPC_PROCUNAVAIL) {
            h->last = TBS_ST_INCOMPATIBLE;
            return TBS_ST_INCOMPATIBLE;
        }
        // Every other RPC failure, whatever its cause, is printed and reported as a time-out.
        ks_clnt_perror(h->clnt, (std::string(spec.name) + " call failed").c_str());
        h->last = TBS_ST_TIMEOUT;
        return TBS_ST_TIMEOUT;
    }
    // The RPC itself went through, so what follows is the server's own verdict. It is returned but
    // not stored in last, which is how callers tell a refusal from a broken connection.
    const tbs_status_t st = reply->hdr.status;
    if (st != TBS_STATUS_OK && spec.operation != nullptr &&
        !((spec.flags & QUIET_EXISTS) != 0 && st == TBS_ST_EEXIST) &&
        !((spec.flags & QUIET_ACL) != 0 && st == QIBSVR_ST_ACL_REFUSED))
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_OPERATION_FAILED,
                   spec.operation, h->host);
    return st;
}

template <class Reply>
void free_reply(qibsvr_handle* h, bool_t (*xreply)(XDR*, Reply*), Reply* reply) {
    // Releases what the decoder allocated inside the reply; strings the caller wants to keep must
    // be copied before this.
    clnt_freeres(h->clnt, reinterpret_cast<xdrproc_t>(xreply), reinterpret_cast<char*>(reply));
}

template <class Req, class Reply>
tbs_status_t call(qibsvr_handle* h, const call_spec& spec, bool_t (*xreq)(XDR*, Req*), Req* req,
                  bool_t (*xreply)(XDR*, Reply*), Reply* reply) {
    // The ordinary form takes the handle's own time-out; the longer one is for calls that need a
    // different wait.
    return call(h, spec, xreq, req, xreply, reply, h->timeout);
}

// A call whose reply is the header alone.
template <class Req>
tbs_status_t simple(qibsvr_handle* h, const call_spec& spec, bool_t (*xreq)(XDR*, Req*),
                    Req* req) {
    // The reply goes unfreed because a bare header holds nothing the decoder allocated.
    qibsvr_null_reply_t reply;
    const tbs_status_t st = call(h, spec, xreq, req, xdr_qibsvr_null_reply_t, &reply);
    return st;
}

bool usable(qibsvr_handle* h) {
    return h != nullptr && h->clnt != nullptr;
}

// Owner credentials in the server host's form.
bool map_owner(qibsvr_handle* h, const credutl_sid_credentials_t* local,
               credutl_sid_credentials_t* remote) {
    // No owner is sent as zeroed credentials and counts as success; only a failed mapping returns
    // false, and the callers then give up before sending anything.
    if (local == nullptr) {
        *remote = credutl_sid_credentials_t{};
        return true;
    }
    return credmap_local_to_remote_sid(local, h->host, remote) == TBS_STATUS_OK;
}

// The effective ACL in the server host's form; free_acl releases the copy.
class mapped_eacl {
public:
    bool map(qibsvr_handle* h, const qib_eacl_obj_mappable_t* e) {
        if (qib_eacl_obj_is_null(e)) {
            rec = qib_eacl_obj_mappable_t_NULL;
            return true;
        }
        // The record is copied flat, and the ACL pointer is cleared at once because it still
        // belongs to the caller. The destructor therefore frees only an ACL made by the mapping.
        rec = *e;
        rec.obj_acl.acl = nullptr;
        if (e->obj_acl.acl == nullptr) return true;
        return credmap_sid_acl_local_to_remote(h->host, e->obj_acl.acl, &rec.obj_acl.acl) ==
               TBS_STATUS_OK;
    }
    ~mapped_eacl() {
        // Requests take rec by value and share its ACL pointer, so the mapped_eacl object must
        // live until the call has returned.
        if (rec.obj_acl.acl != nullptr) tbs_sid_acl_free(&rec.obj_acl.acl);
    }
    qib_eacl_obj_mappable_t rec = qib_eacl_obj_mappable_t_NULL;
};

char* heap_copy(const char* s) {
    return s == nullptr ? nullptr : stg_strdup(s);
}

// A caller that gives no buffer does not want the path, which is success. Otherwise the terminator
// must fit too: a path of 8 characters needs a size of 9, and with 8 the buffer is emptied and
// TBS_ST_ENAMETOOLONG returned, never a cut path.
tbs_status_t copy_path(const char* path, int size, char* buf) {
    if (buf == nullptr || size <= 0) return TBS_STATUS_OK;
    const char* p = path != nullptr ? path : "";
    const std::size_t n = std::strlen(p);
    if (n + 1 > static_cast<std::size_t>(size)) {
        buf[0] = '\0';
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(buf, p, n + 1);
    return TBS_STATUS_OK;
}

// One handle: look-ups and contacts, at most QIBSVR_CONNECT_ATTEMPTS.
tbs_status_t make_handle(qibsvr_handle* h, brenx_handle* broker, const char* host,
                         const char* path) {
    const brenx_rpc_trait_t trait{QIBSVR_PROGRAM, QIBSVR_VERSION,
                                  h->tcp ? BRENX_PROTOCOL_TCP : BRENX_PROTOCOL_UDP};
    // Each round starts again from the broker, as the server may have come up at another address
    // since. Only a contact that could not be sent or timed out leads to another round; all other
    // failures return at once.
    for (int attempt = 0; attempt < QIBSVR_CONNECT_ATTEMPTS; ++attempt) {
        tbs_status_t st = brenx_find_server(broker, &trait, &h->uuid, path, &h->addrs);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_PROBLEM_STARTING, host, path);
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_SEE_LOGS, host);
            return st;
        }
        h->timeout = timeval{QIBSVR_CONTACT_TIMEOUT, 0};
        h->fd = -1;
        if (!connect_any(h)) {
            ks_clnt_pcreateerror(h->tcp ? "ks_clnttcp_create" : "ks_clntudp_create");
            return TBS_ST_ERROR;
        }
        // Set before the contact, because fill_hdr already sends it there. Each round draws a new
        // one for its new connection.
        h->stamp = static_cast<std::int32_t>(sysutl_sock_port_uniquifier());
        // The process's own credentials, so that the server can tell who
        // asks; the owner credentials in the bodies stay as they are.
        AUTH* auth = credmap_auth_create_default(host);
        // Without credentials there is no point in another round, so the client is dropped and
        // access refused.
        if (auth == nullptr) {
            destroy_client(h);
            return TBS_ST_EACCES;
        }
        // The client comes with an authentication of its own, and this is the last place it can be
        // reached, so it is released before being replaced.
        if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
        h->clnt->cl_auth = auth;
        std::uint32_t offer = QIBSVR_PROTOCOL_V5;
        for (;;) {
            qibsvr_contact_reply_t reply;
            const enum clnt_stat cs = contact(h, offer, &reply, ms_to_tv(contact_ms));
            // The client is destroyed before leaving the inner loop, since the next round's
            // connect_any overwrites h->clnt.
            if (cs == RPC_CANTSEND || cs == RPC_TIMEDOUT) {
                destroy_client(h);
                break;
            }
            // Returning with the client still in place is fine here and below: qibsvr_get_handle
            // passes the record to free_record, which destroys it.
            if (cs != RPC_SUCCESS) {
                ks_clnt_perror(h->clnt, "qibsvr_contact_call call failed");
                return TBS_ST_ERROR;
            }
            // A server that knows only the older protocol refuses the first offer and names its
            // version. The offer is lowered on the same connection; as the test requires the newer
            // offer, this can happen just once per round.
            if (reply.hdr.status == TBS_ST_INCOMPATIBLE && reply.version == QIBSVR_PROTOCOL_V4 &&
                offer == QIBSVR_PROTOCOL_V5) {
                offer = QIBSVR_PROTOCOL_V4;
                continue;
            }
            if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
            if (reply.version != QIBSVR_PROTOCOL_V4 && reply.version != QIBSVR_PROTOCOL_V5)
                return TBS_ST_INCOMPATIBLE;
            // A server may answer at the address and yet serve another qib. Comparing the replica
            // uuid keeps container operations from reaching the wrong storage.
            if (tbs_uuid_eq(&reply.replica_uuid, &h->uuid) == 0) {
                char text[TBS_UUID_STR_SIZE];
                imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_WRONG_SERVER,
                           tbs_uuid_to_str(&reply.replica_uuid, text));
                return TBS_ST_ERROR;
            }
            h->version = static_cast<int>(reply.version);
            return TBS_STATUS_OK;
        }
    }
    // Reached only when every round ended in a contact that was not sent or not answered.
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_TIMED_OUT_STARTING, host, path);
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_SEE_LOGS, host);
    return TBS_ST_ERROR;
}

}  // namespace

void qibsvr_set_contact_timeout_for_test(int ms) {
    // Zero or a negative value puts the normal wait back, so a test can undo its change.
    contact_ms = ms > 0 ? ms : QIBSVR_CONTACT_TIMEOUT * 1000;
}

void qibsvr_set_lock_wait_for_test(int ms) {
    lock_wait_ms = ms > 0 ? ms : QIBSVR_LOCK_WAIT * 1000;
}

tbs_status_t qibsvr_get_handle(const char* host, const char* stg_path,
                               const tbs_uuid_t* replica_uuid, int tcp, qibsvr_handle** client) {
    const int seconds = configured_timeout();
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    if (host == nullptr || stg_path == nullptr || replica_uuid == nullptr) return TBS_ST_EINVAL;
    auto* h = new (std::nothrow) qibsvr_handle;
    if (h == nullptr) return TBS_ST_ENOMEM;
    h->tcp = tcp != 0;
    h->uuid = *replica_uuid;
    brenx_handle* broker = nullptr;
    // Any failure to reach the broker, whatever its status, is reported as not found.
    if (brenx_get_handle(host, &broker) != TBS_STATUS_OK) {
        free_record(h);
        return TBS_ST_NOT_FOUND;
    }
    const tbs_status_t st = make_handle(h, broker, host, stg_path);
    brenx_free_handle(broker);
    // The host is copied only if the handle was made, since || stops at the first failure. The
    // next lines rely on that: a good st means that the copy ran out of memory.
    if (st != TBS_STATUS_OK || (h->host = stg_strdup(host)) == nullptr) {
        free_record(h);
        return st != TBS_STATUS_OK ? st : TBS_ST_ENOMEM;
    }
    // The configured time-out replaces the contact one only now, when the handle is ready. last is
    // cleared here as well; call() itself only writes failures to it.
    h->timeout = timeval{seconds, 0};
    h->last = TBS_STATUS_OK;
    *client = h;
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_get_handle_locked(const char* host, const char* stg_path,
                                      const tbs_uuid_t* replica_uuid, qibsvr_handle** client) {
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    // Each round gets a new handle, because QIBSVR_ST_LOCK_RELEASED means that the old connection
    // gave a sign of life or closing while waiting. There is no limit on the rounds; any other
    // failure ends the loop, with the handle already freed.
    for (;;) {
        qibsvr_handle* h = nullptr;
        // TCP is asked for because qibsvr_lock_server refuses a UDP handle.
        tbs_status_t st = qibsvr_get_handle(host, stg_path, replica_uuid, 1, &h);
        if (st != TBS_STATUS_OK) return st;
        st = qibsvr_lock_server(h);
        if (st == TBS_STATUS_OK) {
            *client = h;
            return st;
        }
        qibsvr_free_handle(h);
        if (st != QIBSVR_ST_LOCK_RELEASED) return st;
    }
}

void qibsvr_free_handle(qibsvr_handle* client) {
    free_record(client);
}

tbs_status_t qibsvr_geterror(qibsvr_handle* client) {
    // Tells of transport failures alone; a status sent by the server does not show up here.
    return client == nullptr ? TBS_ST_EINVAL : client->last;
}

tbs_status_t qibsvr_get_addr(qibsvr_handle* client, brenx_sockaddr_t* addr) {
    if (client == nullptr || addr == nullptr) return TBS_ST_EINVAL;
    *addr = client->addrs.addrs[client->addr_index];
    return TBS_STATUS_OK;
}

int qibsvr_get_protocol(qibsvr_handle* client) {
    if (!usable(client)) return QIBSVR_PROTO_ANY;
    return client->tcp ? QIBSVR_PROTO_TCP : QIBSVR_PROTO_UDP;
}

int qibsvr_get_server_version(qibsvr_handle* client) {
    return client == nullptr ? 0 : client->version;
}

int qibsvr_get_timeout(qibsvr_handle* client) {
    return client == nullptr ? 0 : static_cast<int>(client->timeout.tv_sec);
}

tbs_status_t qibsvr_contact_call(qibsvr_handle* client) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_contact_req_t req{};
    // Offers the version settled when the handle was made, so there is no new negotiation. The
    // reply's version and uuid are not compared again; the caller learns only whether the server
    // answers and with what status.
    req.version = static_cast<std::uint32_t>(client->version);
    qibsvr_contact_reply_t reply;
    return call(client, {QIBSVR_PROC_CONTACT, "qibsvr_contact_call", nullptr, 0},
                xdr_qibsvr_contact_req_t, &req, xdr_qibsvr_contact_reply_t, &reply,
                ms_to_tv(contact_ms));
}

tbs_status_t qibsvr_lock_server(qibsvr_handle* client) {
    // The lock wait watches the connection's socket, so a UDP handle is refused. The lock also
    // belongs to the newer protocol, and an older server is turned down without being asked.
    if (client == nullptr || client->clnt == nullptr || !client->tcp) return TBS_ST_EINVAL;
    if (client->version < static_cast<int>(QIBSVR_PROTOCOL_V5)) return TBS_ST_INCOMPATIBLE;
    bool waited = false;
    for (;;) {
        qibsvr_null_req_t req{};
        qibsvr_null_reply_t reply;
        const tbs_status_t st = call(client, {QIBSVR_PROC_LOCK_SERVER, "qibsvr_lock_server",
                                              nullptr, 0},
                                     xdr_qibsvr_null_req_t, &req, xdr_qibsvr_null_reply_t, &reply);
        if (st == TBS_STATUS_OK) {
            if (waited) imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_AVAILABLE);
            return st;
        }
        if (st != TBS_ST_EBUSY) return st;
        // The busy message appears once however long the wait, and the one saying that the server
        // is available only if it was preceded by a busy one.
        if (!waited) imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_BUSY);
        waited = true;
        struct pollfd p = {client->fd, POLLIN | POLLPRI, 0};
        int n;
        // A signal restarts the poll with the full wait. When the wait runs out, n is 0 and the
        // lock is asked for again on the same connection.
        while ((n = ::poll(&p, 1, lock_wait_ms)) < 0 && errno == EINTR) {
        }
        // Something to read, or an event such as a hang-up, means that this connection should be
        // given up; qibsvr_get_handle_locked then starts over with a new handle.
        if (n > 0) return QIBSVR_ST_LOCK_RELEASED;
    }
}

tbs_status_t qibsvr_exit(qibsvr_handle* client) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_null_req_t req{};
    qibsvr_null_reply_t reply;
    const tbs_status_t st = call(client, {QIBSVR_PROC_EXIT, "qibsvr_exit", "Exit", 0},
                                 xdr_qibsvr_null_req_t, &req, xdr_qibsvr_null_reply_t, &reply);
    // Gives the server its second to go before the caller looks again.
    if (client->last == TBS_STATUS_OK) ::sleep(1);
    return st;
}

tbs_status_t qibsvr_get_time(qibsvr_handle* client, struct timeval* now) {
    if (!usable(client) || now == nullptr) return TBS_ST_EINVAL;
    qibsvr_null_req_t req{};
    qibsvr_get_time_reply_t reply;
    const tbs_status_t st = call(client, {QIBSVR_PROC_GET_TIME, "qibsvr_get_time", "Get Time", 0},
                                 xdr_qibsvr_null_req_t, &req, xdr_qibsvr_get_time_reply_t, &reply);
    // The caller's value is touched only on success. The seconds and microseconds are put into the
    // platform's timeval one by one.
    if (st == TBS_STATUS_OK) *now = timeval{reply.time.tv_sec, reply.time.tv_usec};
    return st;
}

tbs_status_t qibsvr_rename_container(qibsvr_handle* client, const char* from, const char* to) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_rename_container_req_t req{};
    // The generated request types hold plain char pointers; encoding only reads them, which is why
    // dropping const is sound here and in the other operations.
    req.from = const_cast<char*>(from);
    req.to = const_cast<char*>(to);
    // An existing target is returned as TBS_ST_EEXIST without a message, leaving it to the caller
    // to decide whether that is an error.
    return simple(client, {QIBSVR_PROC_RENAME_CONTAINER, "qibsvr_rename_container",
                           "Rename Container", QUIET_EXISTS},
                  xdr_qibsvr_rename_container_req_t, &req);
}

tbs_status_t qibsvr_fsync_container(qibsvr_handle* client, const char* path) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_fsync_container_req_t req{};
    req.path = const_cast<char*>(path);
    return simple(client, {QIBSVR_PROC_FSYNC_CONTAINER, "qibsvr_fsync_container",
                           "Fsync Container", 0},
                  xdr_qibsvr_fsync_container_req_t, &req);
}

tbs_status_t qibsvr_symlink(qibsvr_handle* client, const char* text, const char* rel_path) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_symlink_req_t req{};
    req.text = const_cast<char*>(text);
    req.path = const_cast<char*>(rel_path);
    return simple(client, {QIBSVR_PROC_SYMLINK, "qibsvr_symlink", "Symlink", 0},
                  xdr_qibsvr_symlink_req_t, &req);
}

tbs_status_t qibsvr_feature_check(qibsvr_handle* client, const char* feature, int version,
                                  int* answer, char** text) {
    // Cleared before the argument checks, so that text is null after any failure and there is
    // nothing for the caller to release.
    if (text != nullptr) *text = nullptr;
    if (!usable(client) || answer == nullptr) return TBS_ST_EINVAL;
    qibsvr_feature_check_req_t req{};
    req.name = const_cast<char*>(feature);
    req.version = version;
    qibsvr_feature_check_reply_t reply;
    const tbs_status_t st = call(client, {QIBSVR_PROC_FEATURE_CHECK, "qibsvr_feature_check",
                                          "Feature Check", 0},
                                 xdr_qibsvr_feature_check_req_t, &req,
                                 xdr_qibsvr_feature_check_reply_t, &reply);
    // When the RPC itself fails, call() returns the code it has just put into last. No usable
    // reply exists then, so it is neither read nor freed.
    if (client->last != TBS_STATUS_OK && st == client->last) return st;
    if (st == TBS_STATUS_OK) {
        *answer = reply.answer;
        // The copy belongs to the caller and must be made before free_reply releases the original.
        // It is null when the server sent no text, even though the status is good.
        if (text != nullptr) *text = heap_copy(reply.text);
    }
    free_reply(client, xdr_qibsvr_feature_check_reply_t, &reply);
    return st;
}

tbs_status_t qibsvr_remove_container(qibsvr_handle* client, const char* rel_path) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_remove_container_req_t req{};
    req.path = const_cast<char*>(rel_path);
    return simple(client, {QIBSVR_PROC_REMOVE_CONTAINER, "qibsvr_remove_container",
                           "Remove Container", 0},
                  xdr_qibsvr_remove_container_req_t, &req);
}

tbs_status_t qibsvr_replace_container(qibsvr_handle* client, const char* replaced,
                                      const char* replacement) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_replace_container_req_t req{};
    req.replaced = const_cast<char*>(replaced);
    req.replacement = const_cast<char*>(replacement);
    return simple(client, {QIBSVR_PROC_REPLACE_CONTAINER, "qibsvr_replace_container",
                           "Replace Container", 0},
                  xdr_qibsvr_replace_container_req_t, &req);
}

tbs_status_t qibsvr_preserving_container(qibsvr_handle* client, const char* path,
                                         int* preserving) {
    if (!usable(client) || preserving == nullptr) return TBS_ST_EINVAL;
    qibsvr_preserving_container_req_t req{};
    req.path = const_cast<char*>(path);
    qibsvr_preserving_container_reply_t reply;
    const tbs_status_t st = call(client, {QIBSVR_PROC_PRESERVING_CONTAINER,
                                          "qibsvr_preserving_container", "Preserving Container", 0},
                                 xdr_qibsvr_preserving_container_req_t, &req,
                                 xdr_qibsvr_preserving_container_reply_t, &reply);
    // On failure the caller's value is left as it was, so the status has to be checked first.
    if (st == TBS_STATUS_OK) *preserving = reply.preserving;
    return st;
}

tbs_status_t qibsvr_setup(qibsvr_handle* client, int arg) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_setup_req_t req{};
    req.arg = arg;
    return simple(client, {QIBSVR_PROC_SETUP, "qibsvr_setup", "Setup", 0}, xdr_qibsvr_setup_req_t,
                  &req);
}

tbs_status_t qibsvr_create_container(qibsvr_handle* client, const char* rel_path, int unique,
                                     const credutl_sid_credentials_t* owner, int kind, int mode,
                                     int size, char* final_path) {
    // Emptied before any check, so every failure leaves a valid, empty string in a buffer that was
    // given.
    if (final_path != nullptr && size > 0) final_path[0] = '\0';
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_create_container_req_t req{};
    // Credentials differ between hosts, so the owner is translated to the server's form. If that
    // fails, nothing is sent and nothing is created.
    if (!map_owner(client, owner, &req.owner)) return TBS_ST_ERROR;
    req.path = const_cast<char*>(rel_path);
    req.unique = unique != 0 ? TRUE : FALSE;
    req.kind = static_cast<std::uint32_t>(kind);
    req.mode = static_cast<std::uint32_t>(mode);
    // The server is told how much room the caller has for the final path; a negative size is sent
    // as 0 and not as a huge unsigned number.
    req.size = size > 0 ? static_cast<std::uint32_t>(size) : 0;
    qibsvr_create_container_reply_t reply;
    tbs_status_t st = call(client, {QIBSVR_PROC_CREATE_CONTAINER, "qibsvr_create_container",
                                    "Create Container", QUIET_EXISTS},
                           xdr_qibsvr_create_container_req_t, &req,
                           xdr_qibsvr_create_container_reply_t, &reply);
    if (client->last != TBS_STATUS_OK && st == client->last) return st;
    // A good status can still turn into TBS_ST_ENAMETOOLONG here. The server has reported success
    // by then, so the container exists although its path did not fit.
    if (st == TBS_STATUS_OK) st = copy_path(reply.path, size, final_path);
    free_reply(client, xdr_qibsvr_create_container_reply_t, &reply);
    return st;
}

tbs_status_t qibsvr_protect_container(qibsvr_handle* client, const char* path,
                                      const credutl_sid_credentials_t* owner, int mode,
                                      const qib_eacl_obj_mappable_t* eacl) {
    if (!usable(client)) return TBS_ST_EINVAL;
    // The procedure follows the settled version, and its number must match the request type chosen
    // below: each procedure has its own XDR form.
    const call_spec spec{client->version >= 5 ? QIBSVR_PROC_PROTECT_CONTAINER
                                              : QIBSVR_PROC_PROTECT_CONTAINER_V8,
                         "qibsvr_protect_container", "Protect Container", QUIET_ACL | UDP_TOO_BIG};
    if (client->version < 5) {
        // The older request has no field for an effective ACL. Refusing is better than sending
        // only owner and mode, which would drop the ACL without a word.
        if (!qib_eacl_obj_is_null(eacl)) return TBS_ST_INCOMPATIBLE;
        qibsvr_protect_container_v8_req_t req{};
        if (!map_owner(client, owner, &req.owner)) return TBS_ST_ERROR;
        req.path = const_cast<char*>(path);
        req.mode = static_cast<std::uint32_t>(mode);
        return simple(client, spec, xdr_qibsvr_protect_container_v8_req_t, &req);
    }
    qibsvr_protect_container_req_t req{};
    mapped_eacl acl;
    if (!map_owner(client, owner, &req.owner) || !acl.map(client, eacl)) return TBS_ST_ERROR;
    req.path = const_cast<char*>(path);
    req.mode = static_cast<std::uint32_t>(mode);
    // Shares the mapped ACL with acl, which is declared in the same scope and so outlives the
    // call.
    req.eacl = acl.rec;
    return simple(client, spec, xdr_qibsvr_protect_container_req_t, &req);
}

tbs_status_t qibsvr_check_container_protections(qibsvr_handle* client, const char* path,
                                                const credutl_sid_credentials_t* owner, int mode,
                                                const qib_eacl_obj_mappable_t* eacl,
                                                std::uint32_t* misprotected, char** report) {
    if (report != nullptr) *report = nullptr;
    if (!usable(client) || misprotected == nullptr) return TBS_ST_EINVAL;
    *misprotected = 0;
    if (client->version < 5) {
        // As with protecting, the older form cannot carry an effective ACL; a check that ignored
        // it would give a misleading answer.
        if (!qib_eacl_obj_is_null(eacl)) return TBS_ST_INCOMPATIBLE;
        qibsvr_check_container_protections_v8_req_t req{};
        if (!map_owner(client, owner, &req.owner)) return TBS_ST_ERROR;
        req.path = const_cast<char*>(path);
        req.mode = static_cast<std::uint32_t>(mode);
        qibsvr_check_container_protections_v8_reply_t reply;
        const tbs_status_t st =
            call(client, {QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS_V8,
                          "qibsvr_check_container_protections_v8", "Check Protections", 0},
                 xdr_qibsvr_check_container_protections_v8_req_t, &req,
                 xdr_qibsvr_check_container_protections_v8_reply_t, &reply);
        if (client->last != TBS_STATUS_OK && st == client->last) return st;
        if (st == TBS_STATUS_OK) {
            *misprotected = reply.flags;
            // The report is copied for the caller as it came; the older reply has no mark for a
            // shortened text.
            if (report != nullptr) *report = heap_copy(reply.report);
        }
        free_reply(client, xdr_qibsvr_check_container_protections_v8_reply_t, &reply);
        return st;
    }
    qibsvr_check_container_protections_req_t req{};
    mapped_eacl acl;
    if (!map_owner(client, owner, &req.owner) || !acl.map(client, eacl)) return TBS_ST_ERROR;
    req.path = const_cast<char*>(path);
    req.mode = static_cast<std::uint32_t>(mode);
    req.eacl = acl.rec;
    qibsvr_check_container_protections_reply_t reply;
    const tbs_status_t st =
        call(client, {QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS, "qibsvr_check_container_protections",
                      "Check Protections", UDP_TOO_BIG},
             xdr_qibsvr_check_container_protections_req_t, &req,
             xdr_qibsvr_check_container_protections_reply_t, &reply);
    if (client->last != TBS_STATUS_OK && st == client->last) return st;
    if (st == TBS_STATUS_OK) {
        *misprotected = reply.flags;
        if (report != nullptr) {
            std::string text = reply.report != nullptr ? reply.report : "";
            // The server marks a report it had to shorten. A line saying so, with the host's name,
            // is added; if that message cannot be formatted, the fixed text takes its place, so
            // the cut is told in either case.
            if (reply.truncated != 0) {
                char* more = nullptr;
                const int n = imsg_dynamic_len_snprintf(&more, 256, 4096, &_qibsvr_qib_msg_table,
                                                        QIBSVR_MSG_TRUNCATED, client->host);
                text += n >= 0 && more != nullptr ? more : "...\n<truncated by QIB server>\n";
                stg_free(more);
            }
            *report = reply.report != nullptr || reply.truncated != 0 ? heap_copy(text.c_str())
                                                                      : nullptr;
        }
    }
    free_reply(client, xdr_qibsvr_check_container_protections_reply_t, &reply);
    return st;
}

tbs_status_t qibsvr_get_qib_owner(qibsvr_handle* client, credutl_sid_credentials_t* owner) {
    if (!usable(client) || owner == nullptr) return TBS_ST_EINVAL;
    qibsvr_null_req_t req{};
    qibsvr_get_qib_owner_reply_t reply;
    tbs_status_t st = call(client, {QIBSVR_PROC_GET_QIB_OWNER, "qibsvr_get_qib_owner",
                                    "Get Qib Owner", 0},
                           xdr_qibsvr_null_req_t, &req, xdr_qibsvr_get_qib_owner_reply_t, &reply);
    // The owner arrives in the server host's form and is mapped back, the reverse of map_owner. If
    // the mapping fails the whole call fails, even though the server answered well.
    if (st == TBS_STATUS_OK &&
        credmap_remote_to_local_sid(&reply.owner, client->host, owner) != TBS_STATUS_OK)
        st = TBS_ST_ERROR;
    return st;
}

tbs_status_t qibsvr_remove_container_rights(qibsvr_handle* client, const char* path,
                                            std::uint32_t rights) {
    if (!usable(client)) return TBS_ST_EINVAL;
    qibsvr_remove_container_rights_req_t req{};
    req.path = const_cast<char*>(path);
    // The rights bits are sent unchanged; no mapping to the server's form is made for them.
    req.rights = rights;
    return simple(client, {QIBSVR_PROC_REMOVE_CONTAINER_RIGHTS, "qibsvr_remove_container_rights",
                           "Remove Container Rights", 0},
                  xdr_qibsvr_remove_container_rights_req_t, &req);
}

tbs_status_t qibsvr_make_container_permanent(qibsvr_handle* client, const char* tmp_path,
                                             const char* new_path, int unique, int result_size,
                                             char* result, int apply_acl,
                                             const credutl_sid_credentials_t* owner, int mode,
                                             const qib_eacl_obj_mappable_t* eacl,
                                             std::uint64_t* size, struct timeval* when) {
    if (result != nullptr && result_size > 0) result[0] = '\0';
    if (!usable(client)) return TBS_ST_EINVAL;
    struct timeval timeout = client->timeout;
    // Raises a short configured time-out to the minimum for this call alone and keeps a longer
    // one. The handle's own value does not change.
    if (timeout.tv_sec < QIBSVR_PERMANENT_MIN_TIMEOUT)
        timeout = timeval{QIBSVR_PERMANENT_MIN_TIMEOUT, 0};
    const std::uint32_t rsize = result_size > 0 ? static_cast<std::uint32_t>(result_size) : 0;
    qibsvr_make_container_permanent_reply_t reply;
    tbs_status_t st;
    if (client->version < 5) {
        // The older request carries neither owner, mode nor ACL, so those arguments are ignored
        // and a wish to apply an ACL is refused before anything is sent.
        if (apply_acl != 0) return TBS_ST_INCOMPATIBLE;
        qibsvr_make_container_permanent_v8_req_t req{};
        req.tmp_path = const_cast<char*>(tmp_path);
        req.new_path = const_cast<char*>(new_path);
        req.unique = unique != 0 ? TRUE : FALSE;
        req.size = rsize;
        st = call(client, {QIBSVR_PROC_MAKE_CONTAINER_PERMANENT_V8,
                           "qibsvr_make_container_permanent", "Make Container Permanent",
                           QUIET_EXISTS | QUIET_ACL},
                  xdr_qibsvr_make_container_permanent_v8_req_t, &req,
                  xdr_qibsvr_make_container_permanent_reply_t, &reply, timeout);
    } else {
        qibsvr_make_container_permanent_req_t req{};
        mapped_eacl acl;
        // Owner and ACL are mapped even when apply_acl is 0, so a mapping failure stops the call
        // in that case too.
        if (!map_owner(client, owner, &req.owner) || !acl.map(client, eacl)) return TBS_ST_ERROR;
        req.tmp_path = const_cast<char*>(tmp_path);
        req.new_path = const_cast<char*>(new_path);
        req.unique = unique != 0 ? TRUE : FALSE;
        req.size = rsize;
        // Tells the server whether the ACL data is to be used; the fields beside it are filled
        // either way.
        req.apply_acl = apply_acl != 0 ? TRUE : FALSE;
        req.mode = static_cast<std::uint32_t>(mode);
        req.eacl = acl.rec;
        st = call(client, {QIBSVR_PROC_MAKE_CONTAINER_PERMANENT,
                           "qibsvr_make_container_permanent", "Make Container Permanent",
                           QUIET_EXISTS | QUIET_ACL | UDP_TOO_BIG},
                  xdr_qibsvr_make_container_permanent_req_t, &req,
                  xdr_qibsvr_make_container_permanent_reply_t, &reply, timeout);
    }
    if (client->last != TBS_STATUS_OK && st == client->last) return st;
    if (st == TBS_STATUS_OK) {
        // A path too long for the buffer changes the status but not the rest: size and time are
        // still stored, as the server has already reported success.
        st = copy_path(reply.path, result_size, result);
        if (size != nullptr) *size = reply.size;
        if (when != nullptr) *when = timeval{reply.time.tv_sec, reply.time.tv_usec};
    }
    free_reply(client, xdr_qibsvr_make_container_permanent_reply_t, &reply);
    return st;
}

tbs_status_t qibsvr_check_fs_acls(qibsvr_handle* client, const char* path,
                                  const qib_eacl_obj_mappable_t* eacl, int* answer) {
    if (!usable(client) || answer == nullptr) return TBS_ST_EINVAL;
    qibsvr_check_fs_acls_req_t req{};
    mapped_eacl acl;
    // No owner or mode takes part in this check, so the ACL is the only thing to translate.
    if (!acl.map(client, eacl)) return TBS_ST_ERROR;
    req.path = const_cast<char*>(path);
    req.eacl = acl.rec;
    qibsvr_check_fs_acls_reply_t reply;
    const tbs_status_t st = call(client, {QIBSVR_PROC_CHECK_FS_ACLS, "qibsvr_check_fs_acls",
                                          "Check FS ACLs", 0},
                                 xdr_qibsvr_check_fs_acls_req_t, &req,
                                 xdr_qibsvr_check_fs_acls_reply_t, &reply);
    if (st == TBS_STATUS_OK) *answer = reply.answer;
    return st;
}

tbs_status_t qibsvr_protect_container_list(qibsvr_handle* client, int count,
                                           const char* const* paths,
                                           const credutl_sid_credentials_t* owner, int mode,
                                           const qib_eacl_obj_mappable_t* eacl, int* failed) {
    // -1 stands for no index and remains when the call is refused here or fails on its way.
    if (failed != nullptr) *failed = -1;
    // The sign is tested before the cast, which would turn -1 into a huge count. An empty list is
    // allowed, even with null paths, and is still sent to the server.
    if (!usable(client) || count < 0 || static_cast<u_int>(count) > QIBSVR_PROTECT_LIST_MAX ||
        (count > 0 && paths == nullptr))
        return TBS_ST_EINVAL;
    qibsvr_protect_container_list_req_t req{};
    mapped_eacl acl;
    if (!map_owner(client, owner, &req.owner) || !acl.map(client, eacl)) return TBS_ST_ERROR;
    req.mode = static_cast<std::uint32_t>(mode);
    req.eacl = acl.rec;
    req.count = static_cast<std::uint32_t>(count);
    // The array is lent to the request and not copied; it must stay unchanged until the call
    // returns.
    req.paths = const_cast<char**>(paths);
    qibsvr_protect_container_list_reply_t reply;
    const tbs_status_t st =
        call(client, {QIBSVR_PROC_PROTECT_CONTAINER_LIST, "qibsvr_protect_container",
                      "Protect Container", QUIET_ACL | UDP_TOO_BIG | PROC_NEW},
             xdr_qibsvr_protect_container_list_req_t, &req,
             xdr_qibsvr_protect_container_list_reply_t, &reply);
    // Depends on last and not on st, because the index matters most when the server answered with
    // a failure. After an RPC failure the reply holds no answer, and -1 stays.
    if (client->last == TBS_STATUS_OK && failed != nullptr) *failed = reply.index;
    return st;
}
